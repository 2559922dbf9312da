// replies.cpp: the XML and HTML replies of the torrent page, written piecewise on standard
// output, and the texts of command and state numbers.
#include "replies.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

// Writes CGI replies to standard output piece by piece, so the order of calls decides whether the
// document is well formed. An XML reply starts with html_header, which sends the content type and
// opens the report element; a display function then adds its part. html_end, html_setting and
// html_display_add close the report themselves, while html_installbt and html_nobt leave that to
// html_done_body. The two post_response pages send their own content type and a whole HTML page,
// so they do not go with html_header. Command and state numbers outside their tables become a
// fixed word.
const char* cmd_to_a(int cmd)
{
    static const char* const NAMES[] = {"List", "Pause", "Start", "Kill", "Delete", "DeleteFile", "Add", nullptr,
                                        "Version", "FileAdd", "Display_install", "Install", "Launch",
                                        "get_setting", "set_setting"};
    // The bounds are tested before the table is read. Number 7 is inside the range but has a null
    // entry, so it gives "unknown", as do 15 and BT_CMD_INPUT_ERROR (16).
    if (cmd < 0 || cmd > 14 || !NAMES[cmd])
        return "unknown";
    return NAMES[cmd];
}

const char* state_to_a(int state)
{
    static const char* const NAMES[] = {"inactive", "started", "stopped", "downloading", "seeding"};
    // 4 gives "seeding"; -1 and 5 both give "error".
    return state >= 0 && state <= 4 ? NAMES[state] : "error";
}

std::string storage_name(int part)
{
    if (part < 0)
        return "NONE";
    // 100 is the last USB number: 0 gives "USB0", 100 gives "USB100" and 101 gives "HDD1".
    return part <= 100 ? "USB" + std::to_string(part) : "HDD" + std::to_string(part - 100);
}

void html_header()
{
    // 13 and 10 are CR and LF, which end the header line; the line feed after them makes the empty
    // line that separates the headers from the body.
    printf("Content-Type:application/xml;%c%c\n", 13, 10);
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", stdout);
    fputs("<report>\r\n", stdout);
}

void html_done_head() {}

void html_done_body()
{
    fputs("</report>\r\n", stdout);
}

void html_end(const char* message, int, int cmd, int status)
{
    printf("<operation><command>%s</command>", cmd_to_a(cmd));
    // Any status other than OP_OK and OP_FAILED is reported as Error, not just OP_ERROR.
    fputs(status == OP_OK ? "<return>OK</return>\r\n"
          : status == OP_FAILED ? "<return>Failed</return>\r\n"
                                : "<return>Error</return>\r\n",
          stdout);
    printf("<string>%s</string></operation>\r\n", message);
    fputs("</report>\r\n", stdout);
    fflush(stdout);
    // The exit status is 1 even when the reply says OK, so the result can be read only from the
    // XML.
    exit(1);
}

namespace {

// One partition of the settings and install replies.
void write_partition(const partition_item* p)
{
    // Reads p without a check, so callers pass only non-null list nodes.
    fputs("<partition>\r\n", stdout);
    int part = part_to_a(p->mount);
    if (part < 0)
        fputs("<name>NONE</name>\r\n", stdout);
    else
        printf("<name>%s</name>\r\n", storage_name(part).c_str());
    printf("<size>%" PRId64 "</size>\r\n", part_free(p->mount));
    fputs(p->btready ? "<btready>yes</btready>\r\n" : "<btready>no</btready>\r\n", stdout);
    fputs("</partition>\n", stdout);
}

// Leaves the storage element open: the caller has to write the partitions, if there are any, and
// then the closing tag.
void write_inactive_head(const char* command)
{
    fputs("<operation>\n", stdout);
    printf("<command>%s</command>\r\n", command);
    fputs("<return>OK</return>\n</operation>\r\n<daemon>\r\n<status>inactive</status>\r\n</daemon>\r\n"
          "<storage>\r\n",
          stdout);
}

}  // namespace

void html_setting(const bt_setting& s, const partition_item* parts, int current)
{
    printf("<operation><command>%s</command>", "get_setting");
    fputs("<return>OK</return></operation>\r\n<daemon>\r\n", stdout);
    printf("<upload>%d</upload>\r\n", s.upload);
    printf("<download>%d</download>\r\n", s.download);
    // Other values are divided by 60 and rounded down, so 3600 is shown as 60. The division is
    // unsigned: a negative value comes out as a large positive number, -60 as 71582787.
    if (s.maxseedtime == 1)
        fputs("<maxseedtime>0</maxseedtime>\r\n", stdout);
    else
        printf("<maxseedtime>%d</maxseedtime>\r\n", static_cast<int>(static_cast<uint32_t>(s.maxseedtime) / 60));
    printf("<maxactivetr>%d</maxactivetr>\r\n", s.maxactivetr);
    printf("<maxinactivetm>%d</maxinactivetm>\r\n", static_cast<int>(static_cast<uint32_t>(s.maxinactivetm) / 60));
    printf("<autodelfinish>%d</autodelfinish>\r\n", s.autodelfinish);
    fputs("</daemon>\r\n<currstorage>\r\n", stdout);
    // Without a current storage the report ends here, with an empty currstorage and no storage
    // element, even if parts holds partitions.
    if (current < 0) {
        fputs("</currstorage>\r\n</report>\r\n", stdout);
        return;
    }
    printf("<name>%s</name>\r\n", storage_name(current).c_str());
    fputs("</currstorage>\r\n<storage>\r\n", stdout);
    if (!parts) {
        fputs("</storage>\r\n</report>\r\n", stdout);
        return;
    }
    for (const partition_item* p = parts; p; p = p->next)
        write_partition(p);
    fputs("</storage>\r\n</report>\r\n", stdout);
}

void html_installbt(const partition_item* parts)
{
    write_inactive_head("Display_install");
    if (!parts) {
        fputs("</storage>\r\n", stdout);
        return;
    }
    for (const partition_item* p = parts; p; p = p->next)
        write_partition(p);
    fputs("</storage>", stdout);
}

void html_display_add(const char* target)
{
    write_inactive_head("FileAdd");
    fputs("<partition>\r\n", stdout);
    int part = part_to_a(target);
    if (part < 0)
        fputs("<name>NONE</name>\r\n", stdout);
    else
        printf("<name>%s</name>\r\n", storage_name(part).c_str());
    printf("<size>%" PRId64 "</size>\r\n", part_free(download_dflt));
    fputs("</partition>\n</storage></report>", stdout);
}

void html_nobt(const partition_item* parts)
{
    write_inactive_head("List");
    if (!parts) {
        // An empty list still yields one empty partition element, whereas html_installbt writes
        // none.
        fputs("<partition>\r\n</partition>\r\n</storage>\r\n", stdout);
        return;
    }
    for (const partition_item* p = parts; p; p = p->next)
        write_partition(p);
    fputs("</storage>", stdout);
}

namespace {

// The message inside the double-quoted JavaScript string of the alert: quotes, backslashes
// and line ends escaped, so the string and the redirect after it stay intact; '<' escaped
// so that no "</script>" can end the script.
std::string js_string(const char* message)
{
    std::string out;
    for (const char* p = message; *p; p++) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
        // characters below and be escaped, which would break UTF-8 text.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\x3C"; break;
        default:
            // The remaining control characters become four-character escapes: a tab turns into
            // \x09. Bytes from 0x80 up are copied unchanged.
            if (c < 0x20 || c == 0x7F) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace

void post_response(const char* message, int, int, int)
{
    printf("Content-Type:text/html;%c%c\n", 13, 10);
    fputs("<html><head><title>torrent client webcontrol</title>\n", stdout);
    fputs("<script language=\"javascript\">", stdout);
    fputs("function k(){", stdout);
    // The alert holds the script until the user dismisses it, so the redirect written next happens
    // only afterwards.
    printf("alert(\"%s,press OK to homepage\");", js_string(message).c_str());
    fputs("window.location=\"/WebTorrentHome.html\";}</script>", stdout);
    printf("</head><body onLoad=\"k()\"><h4>%s. You will automatically redirect to  webtorrenthome page</h4>"
           "</body></html>",
           message);
    fflush(stdout);
    exit(1);
}

// Unlike post_response it returns to its caller and uses none of its arguments; the page moves on
// by itself after 3 seconds.
void post_response_ok(const char*, int, int, int)
{
    printf("Content-Type:text/html;%c%c\n", 13, 10);
    fputs("<style type=\"text/css\">"
          "<!--"
          "body {"
          "\tbackground-color: #000000;"
          "}"
          "-->"
          "</style>"
          "<html><head><title>VA Doviru</title></head> "
          "<meta HTTP-EQUIV=\"REFRESH\" CONTENT=\"3; URL=/WebTorrentHome.html\"><body>"
          "<table width=\"800\" height=\"400\"  border=\"0\" align=\"center\" cellpadding=\"0\" "
          "cellspacing=\"0\"><tr><td><div align=\"center\"><img src=\"/image/loading.gif\" width=\"150\" "
          "height=\"140\"></div></td>"
          " </tr></table></body>"
          "</html>",
          stdout);
}
