// page_jobs.cpp: the job list reply of the torrent page: jobs sorted into their groups, each
// with its partition, free space, name, status and figures; names decoded to clean UTF-8.
#include "charset.h"
#include "checked.h"
#include "pages.h"
#include "pordix.h"
#include "replies.h"

#include <uchardet/uchardet.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

constexpr const char* UNRECOGNIZED = "unrecognized name";
constexpr uint32_t REPLACEMENT = 0xFFFD;

// The length of the valid UTF-8 sequence at p (of n bytes), or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are not); *code its value.
size_t utf8_sequence(const unsigned char* p, size_t n, uint32_t* code)
{
    const unsigned char c = p[0];
    size_t len;
    uint32_t min;
    if (c < 0x80) {
        *code = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80, *code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, *code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, *code = c & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        *code = *code << 6 | (p[i] & 0x3F);
    }
    if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF))
        return 0;
    return len;
}

void put_utf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Walks text as UTF-8: each character (or U+FFFD for an invalid byte) goes to emit, control
// characters and the XML non-characters U+FFFE and U+FFFF as a space.
template <typename Emit>
void walk_clean(std::string_view text, Emit emit)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    while (n > 0) {
        uint32_t code;
        size_t len = utf8_sequence(p, n, &code);
        if (len == 0) {
            code = REPLACEMENT;
            len = 1;
        }
        if (code < 0x20 || code == 0x7F || code == 0xFFFE || code == 0xFFFF)
            code = ' ';
        emit(code);
        p += len;
        n -= len;
    }
}

// Sort group of a job: smaller is listed first.
int job_group(const bt_jobitem* job)
{
    if (job->state == BT_DOWNLOADING || job->state == BT_STARTED)
        return 0;
    if (job->state != BT_INACTIVE)
        return 1;
    const int32_t f = job->flags;
    if (f & 0x02)
        return 2;
    if (f & 0x04)
        return 3;
    if (f & 0x20)
        return 4;
    if (f & 0x08)
        return 5;
    if (f & 0x10)
        return 6;
    return 2;
}

// Insertion into a new chain: a job goes in front of the first one of a greater group, or of
// the same group with a priority not above its own (unsigned), else to the end.
bt_jobitem* sort_jobs(bt_jobitem* head)
{
    if (!head)
        return nullptr;
    bt_jobitem* sorted = head;
    bt_jobitem* rest = head->next;
    sorted->next = nullptr;
    while (rest) {
        bt_jobitem* job = rest;
        rest = rest->next;
        const int group = job_group(job);
        bt_jobitem** at = &sorted;
        while (*at) {
            const int g = job_group(*at);
            if (g > group || (g == group && static_cast<uint32_t>((*at)->priority) <= static_cast<uint32_t>(job->priority)))
                break;
            at = &(*at)->next;
        }
        job->next = *at;
        *at = job;
    }
    return sorted;
}

const char* inactive_word(int32_t flags)
{
    if (flags & 0x20)
        return "wait seeding";
    if (flags & 0x10)
        return "error";
    if (flags & 0x08)
        return "finished";
    if (flags & 0x04)
        return "stopped";
    return "paused";
}

// MiB or KiB of a 64-bit count in single precision, as the browser pages show them.
float in_mib(int64_t bytes)
{
    return static_cast<float>(bytes) * 0.0009765625f * 0.0009765625f;
}

// Converts name from charset into UTF-8; "" when the conversion fails (logged for a charset
// that came from the detector).
std::string convert_name(const char* name, int charset, bool guessed)
{
    // Each byte gives at most one character of at most three bytes (U+FFFD included).
    std::vector<char> out(strlen(name) * 3 + 4);
    int n = FontCharsetCodec::charset_convert(static_cast<char>(charset), CHARSET_UTF8, name, out.data(),
                                              static_cast<unsigned>(out.size()));
    if (n == 0) {
        if (guessed)
            pordix_log("[charset_convert]failed, from %d to %d\n", charset, CHARSET_UTF8);
        return {};
    }
    return std::string(out.data());
}

// Whether a converted name shows that its first character was not in the charset.
bool unreadable(const std::string& converted)
{
    return converted.empty() || converted.compare(0, 3, "\xEF\xBF\xBD") == 0;
}

void write_job(void* detector, bt_jobitem* job)
{
    fputs("<job>\r\n", stdout);
    printf("<id>%d</id>\r\n", job->num);
    printf("<priority>%d</priority>\r\n", job->priority);
    const int part = part_to_a(job->dir);
    if (part < 0)
        fputs("<partition>NONE</partition>\r\n", stdout);
    else
        printf("<partition>%s</partition>\r\n", storage_name(part).c_str());
    printf("<space>%" PRId64 "</space>\r\n", part_free(job->dir));

    printf("<name>%s</name>\n", job_name_text(detector, job->name).c_str());
    uchardet_reset(static_cast<uchardet_t>(detector));

    if (job->state != BT_INACTIVE)
        printf("<status>%s</status>\r\n", state_to_a(job->state));
    else
        printf("<status>%s/%s</status>\r\n", "inactive", inactive_word(job->flags));
    printf("<size>%.2f</size>\r\n", in_mib(job->content_size));
    printf("<downloaded>%.2f</downloaded>\r\n", in_mib(job->content_got));
    if (job->content_got == job->content_size) {
        fputs("<timeleft>00:00:00</timeleft>\r\n", stdout);
        fputs("<percent>100%</percent>\r\n", stdout);
    } else {
        // 64-bit checked figures: a slow rate on a large job has more hours than an int, and
        // a difference that does not fit, or a job past its size, has no time left to show.
        int64_t rest = 0, left = 0;
        if (job->rate_down > 0 && checked_sub(job->content_size, job->content_got, rest) && rest >= 0 &&
            checked_div(rest, job->rate_down, left)) {
            printf("<timeleft>%" PRId64 ":%" PRId64 ":%" PRId64 "</timeleft>\r\n", left / 3600, left % 3600 / 60,
                   left % 60);
        } else {
            fputs("<timeleft>99:99:99</timeleft>\r\n", stdout);
        }
        // A size of 0 or less, or a count past it, gives no meaningful share: kept in range.
        const float share = static_cast<float>(job->content_got) * 100.0f / static_cast<float>(job->content_size);
        const int percent = std::isfinite(share) && share > static_cast<float>(INT_MIN) &&
                                    share < static_cast<float>(INT_MAX)
                                ? static_cast<int>(share)
                                : 0;
        printf("<percent>%d%%</percent>\r\n", percent);
    }
    printf("<dwrate>%.2f kB/s</dwrate>\r\n", static_cast<float>(job->rate_down) * 0.0009765625f);
    printf("<uprate>%.2f kB/s</uprate>\r\n", static_cast<float>(job->rate_up) * 0.0009765625f);
    printf("<npeers>%d</npeers>\r\n", job->peer_count);
    fputs("</job>\r\n", stdout);
}

}  // namespace

std::string clean_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    walk_clean(text, [&out](uint32_t c) { put_utf8(out, c); });
    return out;
}

std::string xml_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    walk_clean(text, [&out](uint32_t c) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: put_utf8(out, c);
        }
    });
    return out;
}

int Is_UTF8(const char* text)
{
    unsigned char prev = 0;
    bool first = true;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        const unsigned char c = *p;
        if ((c & 0xC0) != 0x80) {
            if (!first && (prev & 0xC0) == 0xC0)
                return 0;
        } else if (first || prev < 0x80) {
            return 0;
        }
        prev = c;
        first = false;
    }
    return 1;
}

std::string job_name_text(void* detector, const char* name)
{
    auto* ud = static_cast<uchardet_t>(detector);
    // The whole name goes to the detector, however long it is.
    uchardet_handle_data(ud, name, strlen(name));
    uchardet_data_end(ud);
    const char* guess = uchardet_get_charset(ud);

    std::string text;
    int charset = -1;
    bool guessed = true;
    if (guess && *guess) {
        // The detector names sets in capitals ("BIG5", "GB18030"); pure ASCII is UTF-8 too.
        if (strcasecmp(guess, "UTF-8") == 0 || strcasecmp(guess, "ASCII") == 0)
            text = name;
        else if (strcasecmp(guess, "Big5") == 0)
            charset = CHARSET_BIG5;
        else
            charset = CHARSET_GBK;
    } else if (Is_UTF8(name)) {
        text = name;
    } else {
        pordix_log("charset guess it is a acsii but acutalllt it is not UTF8 and is not ascii so try to convert\n");
        charset = CHARSET_GBK;
        guessed = false;
    }
    if (charset >= 0) {
        text = convert_name(name, charset, guessed);
        if (text.empty())
            return UNRECOGNIZED;  // the conversion failed
        // An unknown first character (U+FFFD now, where it once ended the text) means the
        // guess was wrong: Big5 is tried once more.
        if (unreadable(text)) {
            text = convert_name(name, CHARSET_BIG5, false);
            if (unreadable(text))
                return UNRECOGNIZED;
        }
    }
    std::string out;
    out.reserve(text.size());
    walk_clean(text, [&out](uint32_t c) {
        if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'')
            c = ' ';
        put_utf8(out, c);
    });
    return out;
}

void html_bt(int, bt_jobitems* jobs)
{
    uchardet_t detector = uchardet_new();
    fputs("<operation><command>List</command>\r\n<return>OK</return></operation>\r\n<daemon>\r\n"
          "<status>active</status>\r\n</daemon>\r\n",
          stdout);
    if (!jobs || !jobs->head || jobs->count == 0) {
        printf("<torrent><total>%d</total>\r\n", 0);
        fputs("</torrent></report>\r\n", stdout);
        uchardet_delete(detector);
        return;
    }
    jobs->head = sort_jobs(jobs->head);
    printf("<torrent><total>%d</total>\r\n", jobs->count);
    for (bt_jobitem* job = jobs->head; job; job = job->next)
        if (job->state != BT_STOPPED)
            write_job(detector, job);
    fputs("</torrent></report>\r\n", stdout);
    uchardet_delete(detector);
}

void do_torrent_list(int32_t num)
{
    bt_jobitems* jobs = bt_torrent_list(num);
    if (!jobs) {
        // No daemon: the report is closed, so the reply stays well-formed XML.
        html_done_body();
        return;
    }
    html_bt(0, jobs);
    bt_free_jobs(jobs);
}
