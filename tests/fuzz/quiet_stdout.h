// quiet_stdout.h: standard output (and error) for fuzz targets whose code logs every line with
// a flush: a stream that drops what it is given, so that a line costs no system call. The
// sanitizers and libFuzzer write their reports to the descriptors, which stay as they were.
#ifndef TESTS_FUZZ_QUIET_STDOUT_H
#define TESTS_FUZZ_QUIET_STDOUT_H

#include <cstdio>
#include <sys/types.h>

inline FILE* dropping_stream()
{
    cookie_io_functions_t drop = {};
    drop.write = [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    return fopencookie(nullptr, "w", drop);
}

inline void quiet_stdout()
{
    if (FILE* stream = dropping_stream())
        stdout = stream;
}

inline void quiet_stderr()
{
    if (FILE* stream = dropping_stream())
        stderr = stream;
}

#endif
