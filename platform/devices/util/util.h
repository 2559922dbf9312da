// util.h: utility functions of the player's media code: a time trace, the global debug flag
// word, DVD profile recognition, file probes with the IFO-to-BUP fallback, classification
// of a path or URL into a media source kind and media type, recursive directory creation,
// a UTF-16 line reader and a case-insensitive suffix test.
#ifndef PLATFORM_DEVICES_UTIL_UTIL_H
#define PLATFORM_DEVICES_UTIL_UTIL_H

#include <atomic>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// Time trace: with start 1 the current time first becomes the start stamp. Answers the
// microseconds since the start stamp (millisecond steps, monotonic clock, clamped to 32
// bits) and prints "<label> elips <n> us  <---------------".
int32_t traceElapsed(const char* label, int start);

// The debug flag word: bit 31 level-filtered messages on, bit 29 category messages on,
// bits 0-7 the level. 0 at start.
extern std::atomic<uint32_t> g_debugFlag;
void setDebugFlag(uint32_t flags);
// 1 when a message with this flag word is shown: bit 30 always; bit 29 when set in both;
// bit 31 when set in both and the flag word's level is at least the message's level.
int debugFlagMatch(uint32_t messageFlags);

// A writable name text, "Global" at start.
char* getGlobalName();

// 1 when the low 16 bits are a DVD profile of the MMC standard (0x10-0x18, 0x1A, 0x1B, 0x2A, 0x2B).
int isDvdProfile(uint32_t profile);

// Changes a final "IFO" to "BUP" or "ifo" to "bup" in place and answers 1; else 0.
int ifoToBup(char* path);

// Access modes of a media path: 0 and 2 through the file system, 1 through the disc library.
#define MEDIA_ACCESS_FILE 0
#define MEDIA_ACCESS_DISC 1
#define MEDIA_ACCESS_FILE_UDF 2

// 1 when the file opens for reading (a FIFO or device does not block the probe). In modes 0
// and 2 a failed open of a path ending in IFO is retried with BUP, and path keeps the BUP
// form. Mode 1 opens the file on the disc in the slot (the path begins with "./DVD" or
// "/dev/cdrom0", the rest is the path on the disc), with the same fallback. Other modes: 0.
int mediaFileExists(char* path, int mode, int slot);
int fileExists(const char* path);

// The slot of the disc in "/dev/dvd": the open one, or one opened here (then *opened = 1);
// -1 when no disc opens (*opened untouched).
int openDVDHandle(int* opened);
// Closes the slot when openDVDHandle opened it (the result of the close); otherwise 1.
int closeDVDHandle(int opened, int slot);

// Source kind and media type of a text: result[0] = kind, result[1] = type (0 = none).
// Always answers 0.
int classifyMediaSource(const char* text, int32_t result[2]);

// Flags of classifyMediaPath, one per extension table.
#define MEDIA_FLAG_VIDEO 0x10000u
#define MEDIA_FLAG_AUDIO 0x20000u
#define MEDIA_FLAG_IMAGE 0x80000u

struct MediaPathInfo {
    uint32_t flags;
    int32_t mediaType;
    int32_t sourceKind;
};

// Clears info, takes the source kind from classifyMediaSource, then every extension row
// (image, audio, video tables) that the path ends with sets its table's flag and its type.
void classifyMediaPath(const char* path, MediaPathInfo* info);

// Creates path and its missing parents: 2 created, 1 already a directory, -1 failure.
int mkdirRecursive(const char* path, mode_t mode);

// Reads one line into buffer of size bytes. Charsets 1 (UTF-16LE) and 2 (UTF-16BE, ids of
// FontCharset): 2-byte units up to and including the newline unit, ended with two zero bytes,
// at most size - 2 bytes of text rounded down to whole units; none when no unit was read or
// size is below 4. Other charsets: fgets. Answers buffer or null.
char* readLineUtf16(char* buffer, int size, FILE* stream, int charset);

// 1 when text ends with suffix, ignoring case.
int hasSuffix(const char* text, const char* suffix);

int utilTrue();

#endif
