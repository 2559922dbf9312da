// util_private.h: what the utility sources share, and the arithmetic of the time trace.
#ifndef PLATFORM_DEVICES_UTIL_UTIL_PRIVATE_H
#define PLATFORM_DEVICES_UTIL_UTIL_PRIVATE_H

#include <stdint.h>

// Microseconds from one millisecond stamp to another, clamped to the 32-bit range.
int32_t elapsedMicroseconds(int64_t fromMs, int64_t toMs);

// Disc side: a file on the disc in the slot (path begins with "./DVD" or "/dev/cdrom0"),
// with the IFO-to-BUP fallback; 1 or 0.
int discFileExists(char* path, int slot);
// The access mode the medium in "/dev/dvd" asks for; -1 when the drive cannot be queried.
int driveAccessMode(int* mode);
// True when the first bytes of the CD table say an audio CD ("ACD").
bool cdTocIsAudio(const char* tocPath);

#endif
