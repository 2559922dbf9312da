// osal_private.h: helpers shared by the abstraction's sources: the fatal assertion that
// guards wrong use by a caller, and monotonic deadlines.
#ifndef PLATFORM_OSAL_OSAL_PRIVATE_H
#define PLATFORM_OSAL_OSAL_PRIVATE_H

#include <stdint.h>
#include <time.h>

// Like assert(3), with the same message, but never compiled out: a broken invariant here
// would corrupt a lock or a count.
#define OSAL_ASSERT(expr) \
    ((expr) ? (void)0 : osal_assertFailed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

[[noreturn]] void osal_assertFailed(const char* expr, const char* file, int line, const char* function);

// Now on the monotonic clock.
timespec osal_monotonicNow();

// t + milliseconds, with the nanoseconds kept below one second (64-bit arithmetic).
timespec osal_addMilliseconds(timespec t, int64_t milliseconds);

// True once the monotonic clock has reached deadline.
bool osal_reached(const timespec& deadline);

#endif
