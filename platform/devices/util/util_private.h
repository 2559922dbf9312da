// util_private.h: what the utility sources share, and the arithmetic of the time trace.
#ifndef PLATFORM_DEVICES_UTIL_UTIL_PRIVATE_H
#define PLATFORM_DEVICES_UTIL_UTIL_PRIVATE_H

#include <stdint.h>

// Microseconds from one millisecond stamp to another, clamped to the 32-bit range.
int32_t elapsedMicroseconds(int64_t fromMs, int64_t toMs);

#endif
