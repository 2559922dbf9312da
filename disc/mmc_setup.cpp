// mmc_setup.cpp: write parameters per profile, power calibration, the write speed (SET
// STREAMING or SET CD SPEED), the tray's eject and load, and the medium lock.
#include "mmc.h"

#include "bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Prepares the drive for writing: sets write parameters, runs power calibration, picks a write
// speed, moves the tray and locks the medium. The write parameters are read as a mode page, edited
// and sent back. Both speed setters choose the offered speed nearest to the request, refresh the
// caller's capabilities page and check that the drive took the speed, so that page must already
// hold a MODE SENSE answer when they are called. The tray and lock functions share small command
// helpers and wait for the drive where the tray moves.
constexpr double kDvdSpeedUnit = 1385.0;  // kB/s of one DVD speed
constexpr uint32_t kPerformanceMax = 264;  // header and 16 descriptors

// Write parameters page bytes per profile.
struct WriteParameters {
    // Two profiles can share a row; a row for a single profile names it twice.
    uint16_t profiles[2];
    uint8_t byte2, byte3, byte4, linkSize;
    uint32_t packetSize;
};

const WriteParameters kWriteParameters[] = {
    {{0x1A, 0x1B}, 0x60, 0xE0, 0x08, 16, 16},
    {{0x2B, 0x2B}, 0x60, 0xE0, 0x08, 16, 16},
    {{0x13, 0x13}, 0x40, 0xC0, 0x08, 7, 16},
    {{0x14, 0x14}, 0x60, 0xC0, 0x08, 16, 16},
    {{0x11, 0x15}, 0x60, 0x25, 0x08, 16, 16},
};

// Returns the raw result, nonzero on failure. Bit 0 of value prevents removal and bit 1 selects
// the persistent prevention, so 1 and 3 lock while 0 and 2 release. The form without a label is
// for callers that ignore the result.
int preventAllow(int32_t fd, uint8_t value, const char* label)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x1E;
    cmd.cmdByte(4) = value;
    if (!label)
        return cmd.transport(CGC_DATA_NONE, nullptr, 0);
    return mmcSend(cmd, CGC_DATA_NONE, nullptr, 0, label);
}

// Byte 1 lets the drive answer before the tray has moved, so callers wait for unit ready
// afterwards. Value 2 ejects and 3 loads.
int startStop(int32_t fd, uint8_t value)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x1B;
    cmd.cmdByte(1) = 0x01;
    cmd.cmdByte(4) = value;
    return cmd.transport(CGC_DATA_NONE, nullptr, 0);
}

// buffer must hold length bytes. The 0x08 asks the drive to leave out block descriptors; callers
// still check for them or skip over them.
int modeSense2A(int32_t fd, unsigned char* buffer, uint32_t length, const char* label)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x5A;
    cmd.cmdByte(1) = 0x08;
    cmd.cmdByte(2) = 0x2A;
    putBe16(&cmd.cmdByte(7), length);
    return mmcSend(cmd, CGC_DATA_READ, buffer, length, label) ? -1 : 0;
}

// GET PERFORMANCE: write speed descriptors (type 3) or the current write performance (type 0).
int getPerformance(int32_t fd, bool current, uint32_t count, unsigned char* buffer, const char* label)
{
    // buffer must hold the 8-byte header and 16 bytes per descriptor: 24 for one, kPerformanceMax
    // for 16.
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0xAC;
    cmd.cmdByte(1) = current ? 0x04 : 0;
    putBe16(&cmd.cmdByte(8), count);
    cmd.cmdByte(10) = current ? 0 : 3;
    return mmcSend(cmd, CGC_DATA_READ, buffer, 8 + 16 * count, label) ? -1 : 0;
}

// The capabilities page inside a MODE SENSE answer of size bytes, or null when the answer
// is too small for the speed fields.
const unsigned char* capabilities(const unsigned char* buffer, uint32_t size)
{
    uint32_t descriptors = be16(buffer + 6);
    uint64_t modeData = be16(buffer) + 2ull;
    // The page must reach byte 31, the end of its descriptor count: 8 header bytes and 32 page
    // bytes make 40, and a page length of 0x1E plus 2 is 32. The size test comes first so that the
    // page length byte is read inside the buffer.
    if (size < 8 + descriptors + 32ull || modeData < descriptors + 40ull || buffer[8 + descriptors + 1] < 0x1E) {
        fprintf(stderr, ":-( capabilities page too small\n");
        return nullptr;
    }
    return buffer + 8 + descriptors;
}

// The write speed descriptors (4 bytes each from page byte 32) that the page really holds.
uint32_t speedDescriptors(const unsigned char* page, const unsigned char* buffer, uint32_t size)
{
    // The smallest of the claimed count, the page length and the buffer's room wins. A page length
    // of 42 leaves (42 + 2 - 32) / 4 = 3 descriptors. page must come from capabilities(), which
    // ensures that its first 32 bytes lie in the buffer.
    uint32_t claimed = be16(page + 30);
    uint32_t inPage = page[1] + 2u >= 32 ? (page[1] + 2u - 32) / 4 : 0;
    uint32_t inBuffer = static_cast<uint32_t>((buffer + size - (page + 32)) / 4);
    return std::min(claimed, std::min(inPage, inBuffer));
}

// Subtracts the smaller value, because an unsigned difference would otherwise wrap.
uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

int mmcSetWriteParameters(int32_t fd, uint8_t byte2, uint8_t byte3, uint8_t byte4, uint8_t linkSize,
                          uint32_t packetSize)
{
    unsigned char data[64];
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x5A;
    cmd.cmdByte(1) = 0x08;
    cmd.cmdByte(2) = 0x05;
    cmd.cmdByte(8) = 64;
    if (mmcSend(cmd, CGC_DATA_READ, data, sizeof data, "MODE SENSE"))
        return -1;
    uint32_t length = be16(data) + 2;
    const char* problem = nullptr;
    // 64 is the size of data. The page length plus 10 (8 header bytes, 2 page header bytes) must
    // give the total, and 22 bytes are needed to reach the packet size in page bytes 10-13.
    if (length > 64)
        problem = ":-( memory exhausted\n";
    else if (be16(data + 6) != 0)
        problem = ":-( Block Descriptor Length != 0\n";
    else if (data[9] + 10u != length)
        problem = ":-( Mode Data Length != Page Length\n";
    else if (length < 22)
        problem = ":-( LUN is impossible to bear with...\n";
    if (problem) {
        fprintf(stderr, "%s", problem);
        return -1;
    }
    // Only the header is cleared; page bytes not set below go back with the values the drive sent.
    memset(data, 0, 8);
    unsigned char* page = data + 8;
    page[2] = byte2;
    page[3] = byte3;
    page[4] = byte4;
    // linkSize counts only when byte2 has bit 0x20: 0x60 uses the row's 16, while 0x40 gives 7.
    page[5] = (byte2 & 0x20) ? linkSize : 7;
    putBe32(page + 10, packetSize);
    cmd.cmdByte(0) = 0x55;
    cmd.cmdByte(1) = (page[0] & 0x80) ? 0x10 : 0;
    putBe16(&cmd.cmdByte(7), length);
    return mmcSend(cmd, CGC_DATA_WRITE, data, length, "MODE SELECT") ? -1 : 0;
}

int mmcSetupWriteParameters(int32_t fd, uint32_t profile)
{
    uint32_t p = profile & 0xFFFF;
    for (const WriteParameters& w : kWriteParameters) {
        if (p != w.profiles[0] && p != w.profiles[1])
            continue;
        if (mmcSetWriteParameters(fd, w.byte2, w.byte3, w.byte4, w.linkSize, w.packetSize) < 0) {
            fprintf(stderr, "Setup Write Parameters Mode Page Error\n");
            return -1;
        }
        return 0;
    }
    // A profile without a row gets no parameters and counts as success.
    return 0;
}

int mmcPerformOpc(int32_t fd, DvdDisc* disc)
{
    fprintf(stderr, "Run OPC\n");
    unsigned char info[8];
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x51;
    cmd.cmdByte(8) = 8;
    if (mmcSend(cmd, CGC_DATA_READ, info, sizeof info, "READ DISC INFORMATION"))
        return -1;
    // The fixed part of the answer has length 0x20. Anything longer carries calibration entries,
    // so calibration is skipped and opcDone stays as it was.
    if (be16(info) < 0x21) {
        fprintf(stderr, ":execute OPC\n");
        cmd.cmdByte(0) = 0x54;
        cmd.cmdByte(1) = 0x01;
        cmd.setTimeout(120);
        if (mmcSend(cmd, CGC_DATA_NONE, nullptr, 0, "PERFORM OPC"))
            return -1;
        disc->opcDone = 1;
    }
    return 0;
}

// Returns the answer's total length, or -1. The 8-byte header is read first to learn the length,
// so nothing larger than size is ever requested; a page length of 54 must come with a total of 64.
int mmcModeSense2A(int32_t fd, unsigned char* buffer, uint32_t size)
{
    unsigned char head[8];
    if (modeSense2A(fd, head, sizeof head, "MODE SENSE#2A") < 0)
        return -1;
    uint32_t length = be16(head) + 2;
    // Without block descriptors the page starts at byte 8, which the check of buffer[9] below
    // depends on.
    if (be16(head + 6) != 0) {
        fprintf(stderr, "Block Descriptor Length != 0\n");
        return -1;
    }
    if (length > size) {
        fprintf(stderr, "Mode Data Length(%i) > page2A buffer size(%i)\n", static_cast<int>(length),
                static_cast<int>(size));
        return -1;
    }
    if (modeSense2A(fd, buffer, length, "MODE SENSE#2A") < 0)
        return -1;
    if (length < 10 || buffer[9] + 10u != length) {
        fprintf(stderr, "Mode Data Length != Page Length\n");
        return -1;
    }
    return static_cast<int>(length);
}

// performance24 is an answer read for one descriptor. With several descriptors *speed is raised
// rather than overwritten, so the caller must start it at 0.
int mmcCurrentWriteSpeed(int32_t fd, const unsigned char* performance24, uint32_t* speed)
{
    uint64_t length = be32(performance24);
    // The length excludes its own 4 bytes: 20 is the rest of the header plus one 16-byte
    // descriptor, and 52 means (52 - 4) / 16 = 3 descriptors.
    if (length < 20 || (length - 4) % 16 != 0)
        return -1;
    if (length + 4 == 24) {
        *speed = std::max(be32(performance24 + 8 + 4), be32(performance24 + 8 + 12));
        return 0;
    }
    if (length + 4 > kPerformanceMax) {
        fprintf(stderr, ":-( memory exhausted\n");
        return -1;
    }
    uint32_t count = static_cast<uint32_t>((length - 4) / 16);
    unsigned char all[kPerformanceMax];
    if (getPerformance(fd, true, count, all, "GET CURRENT PERFORMANCE") < 0)
        return -1;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char* d = all + 8 + 16 * i;
        *speed = std::max(*speed, std::max(be32(d + 4), be32(d + 12)));
    }
    return 0;
}

// Returns the chosen speed in kB/s, 0 if *factor was 0 and only *current was wanted, or -1.
// *factor is reset to 0 once a speed is chosen; failures before that leave it intact, so the
// request can still be given to mmcSetCdSpeed.
int mmcSetStreamingSpeed(int32_t fd, unsigned char* page, uint32_t pageSize, double* factor, uint32_t* current,
                         uint32_t capacity)
{
    fprintf(stderr, ":-( SET SPEED B6H\n");
    unsigned char speeds[kPerformanceMax];
    if (getPerformance(fd, false, 1, speeds, "GET PERFORMANCE") < 0) {
        fprintf(stderr, ":-( falling down to SET CD SPEED\n");
        return -1;
    }
    uint64_t length = be32(speeds);
    if (length < 4 || (length - 4) % 16 != 0) {
        fprintf(stderr, ":-( GET PERFORMANCE: insane Performance Data Length\n");
        return -1;
    }
    if (length + 4 > kPerformanceMax) {
        fprintf(stderr, ":-( memory exhausted\n");
        return -1;
    }
    fprintf(stderr, ":-( get performance\n");
    uint32_t count = static_cast<uint32_t>((length - 4) / 16);
    if (count == 0) {
        fprintf(stderr, ":-( no write speed descriptors\n");
        return -1;
    }
    if (count > 1 && getPerformance(fd, false, count, speeds, "GET PERFORMANCE") < 0)
        return -1;
    uint32_t chosen = 0;
    bool failedVerification = false;
    // The first pass chooses and sends a speed, the second compares. On a mismatch a third pass
    // takes the speed from the capabilities page instead of GET PERFORMANCE, and only a second
    // mismatch fails.
    for (;;) {
        unsigned char perf[24];
        uint32_t speed = 0;
        bool known = !failedVerification && getPerformance(fd, true, 1, perf, "GET CURRENT PERFORMANCE") == 0 &&
                     mmcCurrentWriteSpeed(fd, perf, &speed) == 0;
        if (!known) {
            const unsigned char* caps = capabilities(page, pageSize);
            if (!caps)
                return -1;
            speed = be16(caps + 28);
        }
        *current = speed;
        fprintf(stderr, ":-( get max.\n");
        if (*factor == 0) {
            if (chosen == 0 || *current == chosen)
                break;
            if (failedVerification) {
                fprintf(stderr, ":-( Failed to change write speed: %d->%d\n", static_cast<int>(*current),
                        static_cast<int>(chosen));
                return -1;
            }
            failedVerification = true;
            continue;
        }
        // Adding 0.5 rounds to the nearest kB/s: factor 4 wants 5540. Only a strictly smaller
        // distance replaces best, so the first listed speed wins a tie.
        uint32_t wanted = static_cast<uint32_t>(*factor * kDvdSpeedUnit + 0.5);
        const unsigned char* best = speeds + 8;
        for (uint32_t i = 1; i < count; i++)
            if (distance(be32(speeds + 8 + 16 * i + 12), wanted) < distance(be32(best + 12), wanted))
                best = speeds + 8 + 16 * i;
        chosen = be32(best + 12);
        *factor = 0;
        if (*current == chosen) {
            fprintf(stderr, ":-( already in shape, nothing to do...\n");
            break;
        }
        unsigned char descriptor[28] = {};
        descriptor[0] = best[0];
        // The range runs from block 0 to the last block; capacity 0 is kept at 0 since subtracting
        // 1 would wrap.
        putBe32(descriptor + 8, capacity ? capacity - 1 : 0);
        putBe32(descriptor + 12, be32(best + 8));
        // Speeds are given as an amount per time, so kB per 1000 ms equals the kB/s values of the
        // descriptor.
        putBe32(descriptor + 16, 1000);
        putBe32(descriptor + 20, chosen);
        putBe32(descriptor + 24, 1000);
        PacketCommand cmd(fd);
        cmd.cmdByte(0) = 0xB6;
        cmd.cmdByte(10) = sizeof descriptor;
        if (mmcSend(cmd, CGC_DATA_WRITE, descriptor, sizeof descriptor, "SET STREAMING"))
            return -1;
        // The page is read again in place, as the next pass may need its current speed; the length
        // is the one its old header states.
        uint32_t again = be16(page) + 2;
        if (again > pageSize || modeSense2A(fd, page, again, "MODE SENSE#2A") < 0)
            return -1;
    }
    return static_cast<int>(chosen);
}

// Here *factor multiplies the slowest speed the drive lists, not a fixed DVD unit: a slowest of
// 2770 and a factor of 2 want 5540. Results and the reset of *factor follow mmcSetStreamingSpeed.
int mmcSetCdSpeed(int32_t fd, unsigned char* page, uint32_t pageSize, double* factor, uint32_t* current)
{
    uint32_t chosen = 0;
    for (;;) {
        const unsigned char* caps = capabilities(page, pageSize);
        if (!caps)
            return -1;
        *current = be16(caps + 28);
        if (*factor == 0) {
            // chosen is nonzero on the pass after SET CD SPEED, where one mismatch is enough to
            // fail; with 0 the call only reports the current speed.
            if (chosen != 0 && *current != chosen) {
                fprintf(stderr, ":-( Failed to change write speed: %d->%d\n", static_cast<int>(*current),
                        static_cast<int>(chosen));
                return -1;
            }
            break;
        }
        uint32_t count = speedDescriptors(caps, page, pageSize);
        if (count == 0) {
            fprintf(stderr, ":-( no write speed descriptors\n");
            return -1;
        }
        uint32_t slowest = be16(caps + 32 + 2);
        for (uint32_t i = 1; i < count; i++)
            slowest = std::min(slowest, be16(caps + 32 + 4 * i + 2));
        uint32_t wanted = static_cast<uint32_t>(slowest * *factor + 0.5);
        const unsigned char* best = caps + 32;
        for (uint32_t i = 1; i < count; i++)
            if (distance(be16(caps + 32 + 4 * i + 2), wanted) < distance(be16(best + 2), wanted))
                best = caps + 32 + 4 * i;
        chosen = be16(best + 2);
        *factor = 0;
        if (*current == chosen)
            break;
        PacketCommand cmd(fd);
        cmd.cmdByte(0) = 0xBB;
        cmd.cmdByte(1) = best[1];
        // 0xFFFF asks for the highest read speed, so the command limits only writing.
        putBe16(&cmd.cmdByte(2), 0xFFFF);
        putBe16(&cmd.cmdByte(4), chosen);
        if (mmcSend(cmd, CGC_DATA_NONE, nullptr, 0, "SET CD SPEED"))
            return -1;
        uint32_t again = be16(page) + 2;
        // This overwrites the bytes that caps and best point to; chosen was copied out before, and
        // caps is looked up again at the top of the loop.
        if (again > pageSize || modeSense2A(fd, page, again, "MODE SENSE#2A") < 0)
            return -1;
    }
    return static_cast<int>(chosen);
}

// 0 means unlocked; -1 means either locked or that the state could not be read.
int mmcIsLocked(int32_t fd)
{
    unsigned char data[36];
    if (modeSense2A(fd, data, sizeof data, "MODE SENSE") < 0)
        return -1;
    uint32_t page = 8 + be16(data + 6);
    if (page + 6 >= sizeof data)
        return -1;
    return (data[page + 6] & 0x02) ? -1 : 0;
}

int mmcOpenTray(int32_t fd)
{
    fprintf(stderr, "Open Tray\n");
    mmcSyncCache(fd, 0);
    // The persistent and the plain prevention are both lifted first, because a locked drive
    // refuses to eject. Results are ignored here; the tray state read below decides.
    preventAllow(fd, 2, nullptr);
    preventAllow(fd, 0, nullptr);
    startStop(fd, 2);
    mmcWaitUnitReady(fd, nullptr, 30);
    int32_t open = 0, present = 0;
    if (mmcTrayState(fd, &open, &present) == 0 && open)
        return 0;
    fprintf(stderr, "[WARNING] tray is not open, try to eject again...\n");
    startStop(fd, 2);
    mmcWaitUnitReady(fd, nullptr, 30);
    // The tray must really be open: a drive that keeps it shut fails the operation.
    if (mmcTrayState(fd, &open, &present) == 0 && open)
        return 0;
    fprintf(stderr, "[ERROR] tray is still closed\n");
    return -1;
}

int mmcCloseTray(int32_t fd)
{
    fprintf(stderr, "Close Tray\n");
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x00;
    int rc = cmd.transport(CGC_DATA_NONE, nullptr, 0);
    // Loading is tried only when the drive reports no medium; any other answer returns success
    // without moving the tray.
    if (rc != kSenseNoMediumTrayOpen && rc != kSenseNoMedium)
        return 0;
    preventAllow(fd, 0, nullptr);
    startStop(fd, 3);
    int wait = mmcWaitUnitReady(fd, nullptr, 30);
    if (wait < 0)
        return -1;
    // The drive still sees no medium and gets two more seconds. The call succeeds either way, so
    // success does not prove that a disc is in.
    if (wait == kSenseNoMedium || wait == kSenseNoMediumTrayOpen)
        discPause(2000);
    return 0;
}

int mmcLockMedium(int32_t fd)
{
    unsigned char event[8];
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x4A;
    cmd.cmdByte(1) = 0x01;
    cmd.cmdByte(4) = 0x10;
    cmd.cmdByte(8) = 8;
    // Neither the result nor the event data is used, so a failure here does not stop the lock.
    mmcSend(cmd, CGC_DATA_READ, event, sizeof event, "GET Media EVENT");
    // Sets the persistent prevention before the plain one; mmcUnlockMedium has to release both.
    if (preventAllow(fd, 3, "PREVENT MEDIA REMOVAL (lock1)"))
        return -1;
    if (preventAllow(fd, 1, "PREVENT MEDIA REMOVAL (lock2)"))
        return -1;
    return 0;
}

int mmcUnlockMedium(int32_t fd)
{
    if (preventAllow(fd, 0, "PREVENT MEDIA REMOVAL (unlock)"))
        return -1;
    // The lock also set the persistent prevention; without clearing it the medium stays locked.
    if (preventAllow(fd, 2, "PREVENT MEDIA REMOVAL (unlock)"))
        return -1;
    return 0;
}
