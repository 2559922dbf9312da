// quiet_stdout.h: standard output for fuzz targets whose code logs every line with a flush:
// a stream that drops what it is given, so that a line costs no system call.
#ifndef TESTS_FUZZ_QUIET_STDOUT_H
#define TESTS_FUZZ_QUIET_STDOUT_H

#include <cstdio>
#include <sys/types.h>

inline void quiet_stdout()
{
    cookie_io_functions_t drop = {};
    drop.write = [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    if (FILE* stream = fopencookie(nullptr, "w", drop))
        stdout = stream;
}

#endif
