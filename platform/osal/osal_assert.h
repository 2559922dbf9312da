// osal_assert.h: the platform layer's fatal assertion: the standard assertion message
// (file, line, function, expression), then abort; never compiled out.
#ifndef PLATFORM_OSAL_OSAL_ASSERT_H
#define PLATFORM_OSAL_OSAL_ASSERT_H

#define OSAL_ASSERT(expr) \
    ((expr) ? (void)0 : osal_assertFailed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

[[noreturn]] void osal_assertFailed(const char* expr, const char* file, int line, const char* function);

#endif
