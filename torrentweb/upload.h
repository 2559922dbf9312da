// upload.h: reading a multipart/form-data body from standard input part by part: the next
// part's name, and its content streamed through a window of the boundary's size.
#ifndef TORRENTWEB_UPLOAD_H
#define TORRENTWEB_UPLOAD_H

#include <cstdint>
#include <cstdio>
#include <string>

// Results of the content readers beside 0.
enum : int {
    UPLOAD_HEADERS_END = -1,  // the input ended before the field's headers ended
    UPLOAD_FAILED = -2,       // short memory, the input ended before the boundary, a write error
    UPLOAD_TOO_LARGE = -3,    // the content grew beyond the limit
};

// 0 and the next field's name; -1 when standard input ends first; -2 when the field's
// "Content-Disposition" line has no name.
int pordix_get_nextname(std::string& name);

// Copies the current part's content (up to the boundary) into file, at most limit bytes:
// 0 and the count written, or a negative result above with the count 0. Bytes written before
// a failure stay in the file.
int pordix_save_nextvalue_file(FILE* file, int64_t& count, int64_t limit = INT64_MAX);
// The same into a buffer.
int pordix_save_nextvalue_buffer(std::string& buffer, int64_t limit = INT64_MAX);
// Skips header lines up to the empty line: 0, or -1 at the end of the input.
int pordix_find_nextvalue_start();

// The window test over a ring of marker.size() + 2 bytes whose oldest byte is at start: 0
// when it holds exactly "\r\n" and the marker; otherwise -2 and in safe the number of leading
// bytes that cannot begin the boundary.
int pordix_check_end_boundary(const unsigned char* ring, size_t start, const std::string& marker, size_t& safe);

#endif
