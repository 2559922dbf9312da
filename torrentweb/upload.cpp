// upload.cpp: multipart/form-data parts read straight from standard input; a part's content
// is streamed through a ring window of the boundary's size, so memory does not grow with it.
#include "upload.h"

#include "pordix.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace {

constexpr size_t LINE_MAX_CHARS = 1024;  // header lines are looked at up to 1,023 characters

// Reads one header line whole, whatever its length: its first LINE_MAX_CHARS - 1 characters
// into line, the rest read and dropped, so a long line never leaves a tail that reads as a
// line of its own. Its whole length goes to length; false at the end of the input.
bool read_header_line(char (&line)[LINE_MAX_CHARS], size_t& length)
{
    length = 0;
    int c;
    while ((c = getc(stdin)) != EOF) {
        if (length < LINE_MAX_CHARS - 1)
            line[length] = static_cast<char>(c);
        length++;
        if (c == '\n')
            break;
    }
    line[std::min(length, LINE_MAX_CHARS - 1)] = '\0';
    return length > 0;
}

// Reads header lines until the empty line: 0, or -1 at the end of the input.
int skip_headers()
{
    char line[LINE_MAX_CHARS];
    size_t length;
    while (read_header_line(line, length))
        if (length == 2 && strcmp(line, "\r\n") == 0)
            return 0;
    return -1;
}

// The content of the current part up to the boundary, handed to sink in pieces.
int stream_part(const std::function<bool(const unsigned char*, size_t)>& sink, int64_t& count, int64_t limit)
{
    count = 0;
    if (skip_headers() != 0)
        return UPLOAD_HEADERS_END;
    const char* boundary = pordx_get_boundary();
    if (!boundary)
        return UPLOAD_FAILED;
    const std::string marker = boundary;
    const size_t n = marker.size() + 2;
    std::unique_ptr<unsigned char[]> ring(new (std::nothrow) unsigned char[n]);
    if (!ring)
        return UPLOAD_FAILED;
    size_t start = 0, fill = 0;
    int64_t written = 0;
    for (;;) {
        while (fill < n) {
            int c = getc(stdin);
            if (c == EOF)
                return UPLOAD_FAILED;
            ring[(start + fill) % n] = static_cast<unsigned char>(c);
            fill++;
        }
        size_t safe = 0;
        if (pordix_check_end_boundary(ring.get(), start, marker, safe) == 0) {
            count = written;
            return 0;
        }
        if (static_cast<int64_t>(safe) > limit - written)
            return UPLOAD_TOO_LARGE;
        // The safe bytes in at most two runs of the ring.
        while (safe > 0) {
            size_t run = std::min(safe, n - start);
            if (!sink(ring.get() + start, run))
                return UPLOAD_FAILED;
            written += static_cast<int64_t>(run);
            start = (start + run) % n;
            fill -= run;
            safe -= run;
        }
    }
}

}  // namespace

int pordix_get_nextname(std::string& name)
{
    char line[LINE_MAX_CHARS];
    size_t length;
    for (;;) {
        if (!read_header_line(line, length))
            return -1;
        if (strstr(line, "Content-Disposition"))
            break;
    }
    const char* p = strstr(line, "name=\"");
    if (!p)
        return -2;
    p += 6;
    const size_t len = strcspn(p, "\"\r\n");
    name.assign(p, len);
    return 0;
}

int pordix_check_end_boundary(const unsigned char* ring, size_t start, const std::string& marker, size_t& safe)
{
    const size_t n = marker.size() + 2;
    auto pattern = [&](size_t k) -> unsigned char {
        return k == 0 ? '\r' : k == 1 ? '\n' : static_cast<unsigned char>(marker[k - 2]);
    };
    auto w = [&](size_t i) { return ring[(start + i) % n]; };
    for (size_t i = 0; i < n; i++) {
        bool match = true;
        for (size_t k = 0; i + k < n && match; k++)
            match = w(i + k) == pattern(k);
        if (match) {
            if (i == 0)
                return 0;
            safe = i;
            return -2;
        }
    }
    safe = n;
    return -2;
}

int pordix_save_nextvalue_file(FILE* file, int64_t& count, int64_t limit)
{
    int r = stream_part(
        [file](const unsigned char* bytes, size_t len) { return fwrite(bytes, 1, len, file) == len; }, count, limit);
    if (r == 0 && (fflush(file) != 0 || ferror(file)))
        r = UPLOAD_FAILED;
    if (r != 0)
        count = 0;
    return r;
}

int pordix_save_nextvalue_buffer(std::string& buffer, int64_t limit)
{
    buffer.clear();
    int64_t count = 0;
    int r = stream_part(
        [&buffer](const unsigned char* bytes, size_t len) {
            try {
                buffer.append(reinterpret_cast<const char*>(bytes), len);
                return true;
            } catch (const std::bad_alloc&) {
                pordix_log("realloc fail\n");
                return false;
            }
        },
        count, limit);
    if (r != 0)
        buffer.clear();
    return r;
}

int pordix_find_nextvalue_start() { return skip_headers(); }
