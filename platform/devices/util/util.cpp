// util.cpp: the time trace, the debug flag word, the global name, DVD profiles and the
// small text tests.
#include "util.h"
#include "util_private.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <strings.h>

std::atomic<uint32_t> g_debugFlag{0};

namespace {

std::atomic<int64_t> g_traceStartMs{0};
char g_globalName[] = "Global";

int64_t monotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int32_t elapsedMicroseconds(int64_t fromMs, int64_t toMs)
{
    // Millisecond stamps of a monotonic clock: the difference times 1000 cannot overflow 64 bits.
    int64_t micro = (toMs - fromMs) * 1000;
    if (micro > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (micro < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(micro);
}

int32_t traceElapsed(const char* label, int start)
{
    int64_t now = monotonicMs();
    if (start == 1)
        g_traceStartMs.store(now);
    int32_t elapsed = elapsedMicroseconds(g_traceStartMs.load(), now);
    printf("%s elips %d us  <---------------\n", label ? label : "", elapsed);
    return elapsed;
}

void setDebugFlag(uint32_t flags) { g_debugFlag.store(flags); }

int debugFlagMatch(uint32_t messageFlags)
{
    constexpr uint32_t kAlways = 1u << 30, kCategory = 1u << 29, kLevel = 1u << 31;
    uint32_t flags = g_debugFlag.load();
    if (messageFlags & kAlways)
        return 1;
    if (messageFlags & flags & kCategory)
        return 1;
    if ((messageFlags & flags & kLevel) && (flags & 0xFFu) >= (messageFlags & 0xFFu))
        return 1;
    return 0;
}

char* getGlobalName() { return g_globalName; }

int isDvdProfile(uint32_t profile)
{
    switch (profile & 0xFFFFu) {
    case 0x10:  // DVD-ROM
    case 0x11:  // DVD-R sequential
    case 0x12:  // DVD-RAM
    case 0x13:  // DVD-RW restricted overwrite
    case 0x14:  // DVD-RW sequential
    case 0x15:  // DVD-R dual layer sequential
    case 0x16:  // DVD-R dual layer jump
    case 0x17:  // DVD-RW dual layer
    case 0x18:  // DVD-Download
    case 0x1A:  // DVD+RW
    case 0x1B:  // DVD+R
    case 0x2A:  // DVD+RW dual layer
    case 0x2B:  // DVD+R dual layer
        return 1;
    default:
        return 0;
    }
}

int ifoToBup(char* path)
{
    if (!path)
        return 0;
    size_t length = strlen(path);
    if (length < 3)
        return 0;
    char* tail = path + length - 3;
    if (!strcmp(tail, "IFO")) {
        memcpy(tail, "BUP", 3);
        return 1;
    }
    if (!strcmp(tail, "ifo")) {
        memcpy(tail, "bup", 3);
        return 1;
    }
    return 0;
}

int hasSuffix(const char* text, const char* suffix)
{
    if (!text || !suffix)
        return 0;
    size_t length = strlen(text), suffixLength = strlen(suffix);
    return length >= suffixLength && !strcasecmp(text + length - suffixLength, suffix) ? 1 : 0;
}

int utilTrue() { return 1; }
