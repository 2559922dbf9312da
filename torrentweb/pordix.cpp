// pordix.cpp: the request record: reading the CGI request (method, content type and
// length, URL-encoded body, multipart boundary), parameter lookups, URL coding, cookie.
#include "pordix.h"

#include "checked.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

// The one record of the process, shared by all the lookups below. It is null before pordix_init
// and after pordix_deinit, and the public getters check for that.
pordix_request* handle = nullptr;

namespace {

bool starts_with(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Reads exactly size bytes of the body from standard input; false at an early end.
bool read_body(size_t size, std::string& body)
{
    body.resize(size);
    size_t got = 0;
    while (got < size) {
        // A pipe may deliver less than asked for, so reading goes on until the size is reached; a
        // signal only repeats the call, while end of input or an error gives up.
        ssize_t n = read(STDIN_FILENO, body.data() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The "boundary" parameter of a Content-Type, read as a MIME parameter: parameters follow the
// type, each after a ';', as name=token or name="quoted string" (a backslash takes the next
// character as it is); the name in any case. Nothing when it is missing, empty or its quote
// is never closed.
std::optional<std::string> boundary_parameter(std::string_view type)
{
    size_t i = type.find(';');
    // At the top of each round i stands on a ';' or past the text, so the media type before the
    // first ';' is never taken for a parameter.
    while (i != std::string_view::npos && i < type.size()) {
        i++;  // past the ';'
        while (i < type.size() && is_blank(type[i]))
            i++;
        size_t name_end = i;
        while (name_end < type.size() && type[name_end] != '=' && type[name_end] != ';')
            name_end++;
        std::string_view name = type.substr(i, name_end - i);
        while (!name.empty() && is_blank(name.back()))
            name.remove_suffix(1);
        if (name_end >= type.size() || type[name_end] == ';') {
            i = name_end;  // a parameter without a value
            continue;
        }
        size_t v = name_end + 1;
        while (v < type.size() && is_blank(type[v]))
            v++;
        std::string value;
        size_t next;
        if (v < type.size() && type[v] == '"') {
            size_t q = v + 1;
            bool closed = false;
            // Inside quotes a ';' belongs to the value, which is why the search for the next
            // parameter starts only behind the closing quote.
            for (; q < type.size(); q++) {
                if (type[q] == '\\' && q + 1 < type.size()) {
                    value += type[++q];
                } else if (type[q] == '"') {
                    closed = true;
                    break;
                } else {
                    value += type[q];
                }
            }
            if (!closed)
                return std::nullopt;
            next = type.find(';', q + 1);
        } else {
            next = type.find(';', v);
            std::string_view token = type.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v);
            while (!token.empty() && is_blank(token.back()))
                token.remove_suffix(1);
            value = token;
        }
        std::string lowered(name);
        for (char& c : lowered)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // The first boundary parameter decides; an empty one is not made good by a later one.
        if (lowered == "boundary")
            return value.empty() ? std::nullopt : std::optional<std::string>(value);
        i = next;
    }
    return std::nullopt;
}

// The rest of pordix_init once the record exists.
int read_request()
{
    const char* method = getenv("REQUEST_METHOD");
    // A missing method counts as GET. The record then keeps its defaults for type, length and
    // body, and lookups go to the query string.
    if (!method || strcmp(method, "GET") == 0) {
        handle->method = PORDIX_GET;
        return 0;
    }
    if (strncmp(method, "POST", 3) != 0) {
        pordix_log("[pordix_init] unknown method\n");
        return -2;
    }
    handle->method = PORDIX_POST;

    const char* type = getenv("CONTENT_TYPE");
    if (!type || strlen(type) >= PORDIX_ENV_MAX) {
        pordix_log("[pordix_init] bad CONTENT_TYPE\n");
        return -2;
    }
    // A type that is neither of the two named is handled as URL-encoded, so its body is read into
    // memory below.
    if (starts_with(type, "application/x-www-form-urlencoded"))
        handle->content_type = PORDIX_URLENCODED;
    else if (starts_with(type, "multipart/form-data"))
        handle->content_type = PORDIX_MULTIPART;
    else
        handle->content_type = PORDIX_URLENCODED;

    // The length is checked as a 64-bit number before it is trusted with anything.
    const char* length = getenv("CONTENT_LENGTH");
    uint64_t len = 0;
    if (!length || strlen(length) >= PORDIX_ENV_MAX || !parse_decimal(length, INT32_MAX, len) || len == 0) {
        pordix_log("[pordix_init] bad CONTENT_LENGTH\n");
        return -2;
    }
    handle->content_len = static_cast<int32_t>(len);

    // A multipart body is left unread on standard input for the page to stream, so the
    // PORDIX_BODY_MAX limit further down does not apply to it.
    if (handle->content_type == PORDIX_MULTIPART) {
        std::optional<std::string> b = boundary_parameter(type);
        if (!b) {
            pordix_log("[pordix_init] no boundary\n");
            return -2;
        }
        // Delimiter lines in a multipart body begin with two dashes, so "boundary=XyZ" is stored
        // as "--XyZ", ready for comparison.
        handle->boundary = "--" + *b;
        return 0;
    }

    // Must come before read_body, which allocates the full announced length at once.
    if (static_cast<int64_t>(len) > PORDIX_BODY_MAX) {
        pordix_log("[pordix_init] body of %s bytes refused\n", length);
        return -2;
    }
    std::string body;
    if (!read_body(static_cast<size_t>(len), body)) {
        pordix_log("[pordix_init] short body\n");
        return -2;
    }
    // Set only after a complete read: a short body leaves the record without one, and lookups in
    // it fail.
    handle->body = std::move(body);
    return 0;
}

// A C text's view: the bytes before its first NUL.
std::string_view c_text(const std::string& s)
{
    // The view points into s, so s must outlive it and stay unchanged.
    return std::string_view(s.c_str());
}

}  // namespace

// The log is opened first so that later failures can be written to it. When read_request fails,
// the log and the record remain in place until pordix_deinit.
int pordix_init()
{
    int fd = pordix_open_log();
    if (fd < 0) {
        perror("open pordix.log error");
        return -2;
    }
    debugfd = fd;
    pordix_log("*********Pordix log start*********\n");
    handle = new (std::nothrow) pordix_request;
    if (!handle)
        return -2;
    return read_request();
}

// The end banner needs the descriptor still open. Resetting both globals makes later pordix_log
// calls write nothing and later lookups report no request; a record that was never made is no
// problem, as deleting null does nothing.
void pordix_deinit()
{
    pordix_log("*********Pordix log end*********\n");
    if (debugfd >= 0)
        close(debugfd);
    debugfd = -1;
    delete handle;
    handle = nullptr;
}

// Without a record these getters answer with the same defaults as a fresh record.
int32_t pordix_get_method() { return handle ? handle->method : PORDIX_UNKNOWN; }
int32_t pordix_get_content_type() { return handle ? handle->content_type : 2; }
int32_t pordix_get_content_len() { return handle ? handle->content_len : -1; }
// The text belongs to the record and is gone after pordix_deinit.
const char* pordx_get_boundary() { return handle && handle->boundary ? handle->boundary->c_str() : nullptr; }

int pordix_get_svalue(const char* name, std::string& value)
{
    if (!handle)
        return -2;
    // "id" comes from the query string even for a POST, so the page can be chosen while a
    // multipart body is still unread.
    bool is_id = strcmp(name, "id") == 0;
    if (handle->content_type == PORDIX_MULTIPART && !is_id)
        return -2;
    std::string_view source;
    if (handle->method == PORDIX_GET || is_id) {
        const char* query = getenv("QUERY_STRING");
        source = query ? query : "";
    } else if (handle->body) {
        source = c_text(*handle->body);
    } else {
        return -2;
    }

    std::string_view key = name;
    while (true) {
        size_t amp = source.find('&');
        std::string_view pair = source.substr(0, amp);
        // The name must be followed directly by '=', so a lookup of "op" passes over "opid=3" and
        // over a bare "op". Names are compared undecoded, and the first match wins over later
        // duplicates.
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
            std::optional<std::string> decoded = pordix_decode_url(pair.substr(key.size() + 1));
            if (!decoded)
                return -2;
            // "a%00b" yields "a", and "op=" yields an empty text with result 0. On failure value
            // is left untouched.
            value = std::string(c_text(*decoded));
            return 0;
        }
        if (amp == std::string_view::npos)
            return -2;
        source.remove_prefix(amp + 1);
    }
}

int pordix_get_ivalue(const char* name, int32_t& value)
{
    if (handle && handle->content_type == PORDIX_MULTIPART && strcmp(name, "id") != 0)
        return -2;
    std::string text;
    // An empty value is a failure here, although pordix_get_svalue accepts it.
    if (pordix_get_svalue(name, text) != 0 || text.empty())
        return -2;
    bool negative = text[0] == '-';
    std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    // A lone "-" counts as 0 instead of being refused.
    if (negative && digits.empty()) {
        value = 0;
        return 0;
    }
    // Values outside 32 bits are refused rather than wrapped.
    uint64_t magnitude = 0;
    // The negative side reaches one further, so that -2147483648 is accepted. Its magnitude does
    // not fit 32 bits, hence the negation in 64 bits below.
    if (!parse_decimal(digits, negative ? uint64_t(INT32_MAX) + 1 : INT32_MAX, magnitude))
        return -2;
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return 0;
}

int32_t pordix_get_id()
{
    int32_t id = 0;
    // An explicit "id=-1" gives the same result as a missing id.
    return pordix_get_ivalue("id", id) == 0 ? id : -1;
}

const char* pordix_get_cookie()
{
    if (!handle)
        return getenv("HTTP_COOKIE");
    // The copy keeps the returned pointer valid until pordix_deinit, whatever happens to the
    // environment. A missing cookie is not remembered, so the next call asks again.
    if (!handle->cookie) {
        const char* cookie = getenv("HTTP_COOKIE");
        if (!cookie)
            return nullptr;
        handle->cookie = cookie;
    }
    return handle->cookie->c_str();
}

std::optional<std::string> pordix_decode_url(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 1 >= text.size())
                return std::nullopt;
            // Up to two characters after '%', as many as the text still has: "%4" at the
            // end is the byte 4, and nothing past the end is ever read.
            bool two = i + 2 < text.size();
            // The "0x" in front lets strtol read the characters as hexadecimal: "%2F" becomes
            // "0x2F", 47, the byte '/'.
            char hex[5] = {'0', 'x', text[i + 1], two ? text[i + 2] : '\0', '\0'};
            char* end = nullptr;
            errno = 0;
            long v = strtol(hex, &end, 16);
            if (end == hex || errno != 0)
                return std::nullopt;
            out += static_cast<char>(v & 0xff);
            // Stops on the last character used; the loop's own i++ then steps past it.
            i += two ? 2 : 1;
        } else {
            out += c;
        }
    }
    return out;
}

std::string pordix_encode_url(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned, so that bytes above 127 give table positions of 0 to 15 for both halves: 0xE9
    // becomes "%e9".
    for (unsigned char c : text) {
        // Explicit ASCII ranges do not depend on the locale. Punctuation such as '-', '.' and '_'
        // is escaped too, and pordix_decode_url turns it back.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}
