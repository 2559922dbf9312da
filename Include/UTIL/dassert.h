// dassert.h: the framework's fatal checks. DASSERT prints "[DASSERT] file:line" and fails a
// standard assertion; UL_ASSERT is a plain standard assertion. Both stay in release builds.
#ifndef INCLUDE_UTIL_DASSERT_H
#define INCLUDE_UTIL_DASSERT_H

#include <assert.h>

// The C library's assertion failure (declared by <assert.h> only without NDEBUG).
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept
    __attribute__((__noreturn__));

// The source file's own name, without its folders.
constexpr const char* dassert_file_name(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}

// Prints "[DASSERT] file:line" on standard output and fails the assertion "0".
[[noreturn]] void dassert_fail(const char* file, int line, const char* function);

// Prints "ERROR_DETECT in file:line" on standard output.
void error_detect(const char* file, int line);

#define DASSERT(expr) \
    ((expr) ? (void)0 : dassert_fail(dassert_file_name(__FILE__), __LINE__, __PRETTY_FUNCTION__))

#define ERROR_DETECT() error_detect(dassert_file_name(__FILE__), __LINE__)

// A standard assertion on the expression's text (macros in it expanded, so NULL reads __null),
// kept whether or not NDEBUG is defined.
#define UL_ASSERT_TEXT(text) #text
#define UL_ASSERT_EXPAND(text) UL_ASSERT_TEXT(text)
#define UL_ASSERT(expr) \
    ((expr) ? (void)0 : __assert_fail(UL_ASSERT_EXPAND(expr), __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif
