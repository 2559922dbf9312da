// dassert.cpp: the framework's fatal check and its "ERROR_DETECT" line.
#include "dassert.h"

#include <cstdio>

void dassert_fail(const char* file, int line, const char* function)
{
    printf("[DASSERT] %s:%d\n", file, line);
    fflush(stdout);
    __assert_fail("0", file, unsigned(line), function);
}

void error_detect(const char* file, int line)
{
    printf("ERROR_DETECT in %s:%d\n", file, line);
    fflush(stdout);
}
