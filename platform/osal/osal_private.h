// osal_private.h: helpers shared by the abstraction's sources: the fatal assertion that
// guards wrong use by a caller (public in osal_assert.h), and monotonic deadlines.
#ifndef PLATFORM_OSAL_OSAL_PRIVATE_H
#define PLATFORM_OSAL_OSAL_PRIVATE_H

#include <stdint.h>
#include <time.h>

#include "osal_assert.h"

// Now on the monotonic clock.
timespec osal_monotonicNow();

// t + milliseconds, with the nanoseconds kept below one second (64-bit arithmetic).
timespec osal_addMilliseconds(timespec t, int64_t milliseconds);

// True once the monotonic clock has reached deadline.
bool osal_reached(const timespec& deadline);

#endif
