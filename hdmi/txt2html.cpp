// txt2html.cpp: turns an HDMI test report's text into its HTML page: a fixed frame with a
// table of contents, one heading per section and framed boxes for the array listings.
#include "hdmi_diag.h"

#include "shell.h"

#include <string.h>

namespace {

// Copies a line-based text report into an HTML page that lies beside it. txt2html checks the path,
// writes the constant frame parts in a fixed order, and in between sends the report's lines
// through a small state machine of two flags: one says that a section is open, the other that a
// listing box is. Report text goes out through escaped, directly or by way of listing_line, while
// the constants are written as they stand. txt2html_test wraps the conversion with a log line and
// a sync.
const char kHead[] =
    "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=big5\">\n"
    "<title> Save HDMI Info To Flashdisk </title>\n"
    "<script language=\"JavaScript\" type=\"text/javascript\">\n</script>\n</head>\n<body>\n";

const char kTitleButton[] =
    "<center><a href=\"#Contents\"><button type=\"button\" style=\"font-family: Arial; font-size: 30pt; "
    "width: 600px; height: 160px\">HDMI  Test  Report</button></a></center>\n<br>\n";

const char kStyle[] =
    "<style type=\"text/css\">\n"
    "p, ul, ol { font-family: Verdana; font-size: 10pt }\n"
    "ul { list-style-type: square }\n"
    "h1 { font-family: Verdana; font-size: 18pt; font-weight: bold; color: #000080; text-align: center }\n"
    "h2 { font-family: Verdana; font-size: 14pt; font-weight: bold; color: #000080; background-color: #CCCCCC; "
    "padding: 6px; margin-top: 24px; margin-bottom: 3px }\n"
    "h3 { font-family: Verdana; font-size: 10pt; font-weight: bold; background-color: #CCCCCC; padding: 6px; "
    "margin-top: 24px; margin-bottom: 3px }\n"
    "pre { font-family: \"Courier New\"; font-size: 10pt; background-color: #CCFFCC; margin-left: 24px; "
    "margin-right: 24px }\n"
    "li { margin-top: 6px; margin-bottom: 6px }\n"
    ".Release { background-color: #CCCCCC; font-weight: bold; padding: 6px }\n"
    ".ToolT { font-size: 8pt; color: #808080 }\n"
    ".TinyT { font-size: 8pt; text-align: center }\n"
    "</style>\n";

const char kMailLink[] = "<p align=\"right\"><a href=\"#Note\">Add a note to this report</a></p>\n";

const char kRule[] = "<hr size=\"10\" align=\"center\" noshade width=\"100%\" color=red>\n";

// A link to a section must equal that section's heading line in the report, character for
// character, because txt2html makes the anchor name from the whole line. A heading changed in the
// report needs the same change here.
const char kContents[] =
    "<h2><a name=\"Contents\">Contents</a></h2>\n<ol>\n"
    "<li><a href=\"#[HDMI]: Chk_HotPlug_s ST\">[HDMI]: Chk_HotPlug</a></li>\n"
    "<li><a href=\"#[HDMI]: HDMI_HPD_test_s ST\">HDMI_HPD_test</a></li>\n"
    "<li><a href=\"#[HDMI]: HDMI EDID Test ST\">HDMI_EDID_test</a></li>\n"
    "<li><a href=\"#[HDMI]: Kova ShowRegisterStatus_s ST\">Show Register Status</a></li>\n"
    "<li><a href=\"#[HDMI]: SaveMBR_s ST\">Save MBR</a></li>\n"
    "<li><a href=\"#[HDMI]: ShowSystemStatus ST\">Show System Status</a></li>\n"
    "<li><a href=\"#References\">References</a></li>\n"
    "</ol>\n";

const char kReferences[] =
    "\t<br>\t<h2><a name=\"References\"</a>References</h2>\n"
    "<p><a href=\"#References\">HDMI</a> | <a href=\"#References\">CEA</a> | <a href=\"#References\">VESA</a>"
    " | <a href=\"#References\">I2C</a></p>\n"
    "<ol>\n<li>HDMI Specification 1.3a</li>\n<li>CEA-861-D</li>\n<li>VESA E-EDID</li>\n"
    "<li>VESA E-DDC</li>\n<li>DVI 1.0</li>\n<li>The I2C-bus Specification 2.1</li>\n</ol>\n";

const char kTail[] =
    "<p align=\"center\">\n"
    "<a name=\"Note\"></a><form onsubmit=\"return false\"><textarea name=\"note\" rows=\"4\" cols=\"60\">"
    "</textarea><br>\n<input type=\"submit\" value=\"Send\"> <input type=\"reset\" value=\"Reset\"></form>\n"
    "<p class=\"TinyT\">HDMI test report of the media player</p>\n"
    "<br>\n"
    "<table align=\"center\"><tr><td class=\"ToolT\">HDMI diagnostics</td></tr></table>\n"
    "\t</body>\n\t</html>\n";

// Inside PRE the browser keeps line breaks, so listing lines go out without the br that ordinary
// lines get.
const char kBoxOpen[] =
    "<P align=\"left\"><TABLE BORDER=\"0\" BGCOLOR=\"#E0E0E0\" WIDTH=\"100%\"><TR><TD><PRE CLASS=\"SCREEN\">\n";
const char kBoxClose[] = "</PRE></TD></TR></TABLE></P>\n";

// Writes text with <, > and & (and " when quoted) as entities.
void escaped(FILE* out, const char* text, size_t length, bool quote)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '<')
            fputs("&lt;", out);
        else if (c == '>')
            fputs("&gt;", out);
        else if (c == '&')
            fputs("&amp;", out);
        else if (c == '"' && quote)
            fputs("&quot;", out);
        else
            fputc(c, out);
    }
}

// A listing line as a terminal shows it: each backspace takes back the character before it.
void listing_line(FILE* out, const char* line)
{
    // txt2html hands over at most 254 characters at a time, so 256 bytes hold even a line without
    // backspaces. A new caller must keep to that bound.
    char shown[256];
    size_t n = 0;
    for (const char* p = line; *p; ++p) {
        if (*p == '\b') {
            // A backspace with nothing before it is just dropped: "ab", two backspaces and "c"
            // come out as "c".
            if (n)
                --n;
        } else {
            shown[n++] = *p;
        }
    }
    fputc('\t', out);
    escaped(out, shown, n, false);
}

bool ends_listing(const char* line, size_t length)
{
    // The newline is part of the match, so a closing line that ends the file without one is not
    // recognised here; txt2html closes that box after its loop. The length test keeps the pointer
    // from going before the start of the line.
    if (length >= 3 && strcmp(line + length - 3, "};\n") == 0)
        return true;
    return false;
}

}  // namespace

int txt2html(const char* textPath)
{
    const size_t length = textPath ? strlen(textPath) : 0;
    // A null path counts as length 0 and is refused here. Below 3, the length - 3 further down
    // would wrap around.
    if (length < 3 || length >= 100) {
        printf("[HDMI]: txt2html: report path refused: %s\n", textPath ? textPath : "(null)");
        fflush(stdout);
        return -1;
    }
    char pagePath[100];
    // The last three characters are replaced whatever they are: "/tmp/r.txt" gives "/tmp/r.html".
    // The page path is one character longer than the text path, so the two never name the same
    // string. A text path of 99 characters would need 100 and the zero byte, and is refused.
    if (snprintf(pagePath, sizeof pagePath, "%.*shtml", static_cast<int>(length - 3), textPath) >=
        static_cast<int>(sizeof pagePath)) {
        printf("[HDMI]: txt2html: page path too long for %s\n", textPath);
        fflush(stdout);
        return -1;
    }
    FILE* in = fopen(textPath, "r");
    if (!in)
        return -1;
    FILE* out = fopen(pagePath, "w");
    if (!out) {
        fclose(in);
        return -1;
    }
    fputs(kHead, out);
    fputs(kTitleButton, out);
    fputs(kStyle, out);
    fputs(kMailLink, out);
    fputs(kRule, out);
    fputs(kContents, out);
    fputs(kRule, out);
    fputs("<BIG>", out);

    // With both flags false at the start, the first ordinary line of the report becomes a heading.
    bool inSection = false, inListing = false;
    char line[255];
    while (fgets(line, sizeof line, in)) {
        const size_t n = strlen(line);
        // The line that opens a box goes on to the listing branch below, so it is also the first
        // line shown in it.
        if (strncmp(line, "unsi", 4) == 0) {
            fputs(kBoxOpen, out);
            inListing = true;
        }
        if (strncmp(line, "====", 4) == 0) {
            // frame lines never reach the page
        } else if (strncmp(line, "----", 4) == 0) {
            // The separator itself is not written; it makes the next ordinary line outside a
            // listing a heading.
            inSection = false;
        } else if (inListing) {
            // Blank lines are left out of the box, such as the one that splits a 256-byte array
            // listing.
            if (strcmp(line, "\n") == 0)
                continue;
            listing_line(out, line);
        } else if (!inSection) {
            // The newline is cut off, as it would otherwise become part of the anchor name.
            const size_t name = n && line[n - 1] == '\n' ? n - 1 : n;
            fputs("<h2><a name=\"", out);
            escaped(out, line, name, true);
            fputs("\"</a>", out);
            escaped(out, line, name, false);
            fputs("</h2>\n", out);
            inSection = true;
        } else {
            if (line[0] == '\t') {
                fputs("<small>", out);
                escaped(out, line, n && line[n - 1] == '\n' ? n - 1 : n, false);
                fputs("</small>\n", out);
            } else {
                escaped(out, line, n, false);
            }
            fputs("<br>\n", out);
        }
        // Tested after the line was written, so that the closing brace still stands inside the
        // box.
        if (inListing && ends_listing(line, n)) {
            fputs(kBoxClose, out);
            inListing = false;
        }
    }
    // The error flag has to be read before fclose, after which the stream may not be touched.
    const bool readFailed = ferror(in) != 0;
    fclose(in);
    if (inListing)
        fputs(kBoxClose, out);
    fputs(kReferences, out);
    fputs("</BIG>\n", out);
    fputs(kRule, out);
    fputs(kTail, out);
    // The flush pushes buffered text out so that a full disk shows up here; fclose can still fail
    // and is judged separately, so the stream is closed in either case.
    const bool writeFailed = fflush(out) != 0 || ferror(out);
    const bool closeFailed = fclose(out) != 0;
    return readFailed || writeFailed || closeFailed ? -1 : 0;
}

int txt2html_test(const char* textPath)
{
    printf("[HDMI]: txt2html_test file : %s\n", textPath);
    fflush(stdout);
    txt2html(textPath);
    // Asks the system to write its cached data to storage, so the page does not stay in memory
    // only.
    my_system("sync");
    return 0;
}
