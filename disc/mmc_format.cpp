// mmc_format.cpp: blanking and formatting DVD-RW, formatting DVD+RW and following its
// background formatting, and closing sessions, tracks and discs per medium.
#include "mmc.h"

#include "bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Blanks, formats and closes DVD media by building command packets, in several cases after asking
// the drive what state the disc is in. The formats share one FORMAT UNIT helper, and the closes
// share a CLOSE TRACK/SESSION helper whose function code depends on the medium. The low two bits
// of byte 7 in the disc information give the background format state, which steers DVD+RW
// preparing, waiting and closing: 2 is running, 3 is finished. The session, DVD+RW and write-once
// closes flush the cache before they send a close command.
constexpr uint32_t kDeIcePollMs = 300;
// Kept across calls so the spinner continues where it stopped; it must stay in 0..3 to index the
// four characters.
unsigned g_deIceSpinner = 0;

char nextSpinner()
{
    static const char kSpin[] = "|/-\\";
    char c = kSpin[g_deIceSpinner];
    g_deIceSpinner = (g_deIceSpinner + 1) % 4;
    return c;
}

int discInformation(int32_t fd, unsigned char* info)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x51;
    cmd.cmdByte(8) = 32;
    return mmcSend(cmd, CGC_DATA_READ, info, 32, "READ DISC INFORMATION") ? -1 : 0;
}

// CLOSE TRACK/SESSION with a close function (and a track for function 1).
int closeCommand(int32_t fd, uint8_t function, uint32_t track, const char* label)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x5B;
    cmd.cmdByte(2) = function;
    putBe16(&cmd.cmdByte(4), track);
    return mmcSend(cmd, CGC_DATA_NONE, nullptr, 0, label) ? -1 : 0;
}

// FORMAT UNIT with the 12-byte parameter list, then the wait until the drive is done.
int formatUnit(int32_t fd, uint32_t blocks, uint8_t typeByte, uint8_t parameter)
{
    unsigned char list[12] = {};
    list[1] = 0x82;  // FOV, IMMED
    // The list is a 4-byte header and one 8-byte format descriptor, whose length goes here.
    list[3] = 8;
    putBe32(list + 4, blocks);
    // The format type sits in the upper six bits, so type 0x26 is passed as 0x98 and type 0x15 as
    // 0x54.
    list[8] = typeByte;
    list[11] = parameter;
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x04;
    cmd.cmdByte(1) = 0x11;
    if (mmcSend(cmd, CGC_DATA_WRITE, list, sizeof list, "FORMAT"))
        return -1;
    // With IMMED set the drive can answer before the work is over, so this wait is what tells the
    // outcome.
    return mmcWaitUnitReady(fd, nullptr, 0) == 0 ? 0 : -1;
}

}  // namespace

int mmcBlank(int32_t fd, int full)
{
    fprintf(stderr, "DVD-RW Blanking...\n");
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0xA1;
    // Bit 0x10 lets the command return at once, hence the wait below; the low bits pick a full (0)
    // or minimal (1) blank.
    cmd.cmdByte(1) = full ? 0x10 : 0x11;
    if (mmcSend(cmd, CGC_DATA_NONE, nullptr, 0, "BLANK"))
        return -1;
    return mmcWaitUnitReady(fd, nullptr, 0) == 0 ? 0 : -1;
}

int mmcFormatDvdRw(int32_t fd, uint32_t blocks, int grow)
{
    // When growing, blocks is ignored and 16 blocks, one ECC block, are requested.
    uint32_t size = grow ? 16 : blocks;
    int type = grow ? 0x13 : 0x15;
    unsigned char list[256];
    if (mmcReadFormatCapacities(fd, list) < 0)
        return -1;
    // The descriptor is needed only as proof that the drive offers this type; its block count is
    // not used.
    if (!mmcFindFormatDescriptor(list, type)) {
        fprintf(stderr, ":-( can't locate DVD-RW Quick descriptor\n");
        return -1;
    }
    fprintf(stderr, "DVD-RW Formatting...\n");
    return formatUnit(fd, size, grow ? 0x4C : 0x54, 0x10);
}

int mmcFormatDvdPlusRw(int32_t fd, const unsigned char* list, uint8_t restart)
{
    fprintf(stderr, restart ? "restarting DVD+RW format...\n" : "DVD+RW format...\n");
    const unsigned char* d = mmcFindFormatDescriptor(list, 0x26);
    if (!d) {
        fprintf(stderr, ":-( can't locate DVD+RW Basic Format descriptor\n");
        return -1;
    }
    return formatUnit(fd, be32(d), 0x98, restart);
}

int mmcPrepareDvdPlusRw(int32_t fd, int force)
{
    unsigned char info[32];
    if (discInformation(fd, info) < 0)
        return -1;
    int background = info[7] & 0x03;
    if (background == 2)
        return 0;
    unsigned char list[256];
    if (mmcReadFormatCapacities(fd, list) < 0)
        return -1;
    // The capacities have been read by now, so a failure there fails the call even for a finished
    // format.
    if (background == 3 && !force)
        return 0;
    // Type 1 in the first descriptor means unformatted media, which gets a new format (0), as does
    // force; otherwise the earlier format is restarted (1).
    uint8_t restart = ((list[8] & 0x03) == 1 || force) ? 0 : 1;
    return mmcFormatDvdPlusRw(fd, list, restart);
}

int mmcDeIce(int32_t fd, int stop)
{
    fprintf(stderr, "\b%c", nextSpinner());
    // Background formatting ends by itself; a disc that runs none (status 0) or a drive whose
    // status never moves must not keep the caller forever.
    const uint64_t deadline = discClockMs() + kWaitNoLimitMs;
    unsigned char info[32];
    int background;
    for (;;) {
        if (discInformation(fd, info) < 0)
            return -1;
        background = info[7] & 0x03;
        // With stop set one reading is enough; without it, status 2 keeps the loop polling, while
        // 1 and 3 end it.
        if (stop || background == 1 || background == 3)
            break;
        if (background == 0) {
            fprintf(stderr, "\n:-( no background format to wait for\n");
            return -1;
        }
        if (discClockMs() >= deadline) {
            fprintf(stderr, "\n:-( background format status %d did not change\n", background);
            return -1;
        }
        fprintf(stderr, "\b%c", nextSpinner());
        discPause(kDeIcePollMs);
    }
    fprintf(stderr, "\n");
    if (background == 2 && stop) {
        fprintf(stderr, ": stopping de-icing\n");
        if (closeCommand(fd, 0, 0, "STOP DE-ICING") < 0)
            return -1;
        if (mmcWaitUnitReady(fd, nullptr, 0) != 0)
            return -1;
    }
    return 0;
}

int mmcCloseSession(int32_t fd, uint8_t close)
{
    if (!close)
        return 0;
    if (mmcSyncCache(fd, 0) < 0)
        return -1;
    unsigned char info[32];
    if (discInformation(fd, info) < 0)
        return -1;
    // 2 is a complete disc with nothing left to close and 1 an appendable one; an empty disc (0)
    // takes the default and fails.
    switch (info[2] & 0x03) {
    case 2:
        return 0;
    case 1:
        return closeCommand(fd, 2, 0, "CLOSE SESSION");
    default:
        fprintf(stderr, "Not an Incomplete Disc\n");
        return -1;
    }
}

int mmcCloseDvdPlusRw(int32_t fd, int flush, uint8_t leadOut)
{
    unsigned char info[32];
    if (discInformation(fd, info) < 0)
        return -1;
    bool stopping = (info[7] & 0x03) == 2;
    bool failed = false;
    if (flush || stopping) {
        // Every step is tried; a failed one fails the close.
        fprintf(stderr, ": flushing cache\n");
        failed = mmcSyncCache(fd, 0) < 0;
        // Turns false when the wait after stopping fails, and the lead-out is then skipped.
        bool ready = true;
        if (stopping) {
            fprintf(stderr, ": stopping de-icing\n");
            failed |= closeCommand(fd, 0, 0, "STOP DE-ICING") < 0;
            ready = mmcWaitUnitReady(fd, nullptr, 0) == 0;
            failed |= !ready;
        }
        if (leadOut && ready) {
            fprintf(stderr, ": writing lead-out\n");
            fprintf(stderr, ": it will take a long time\n");
            failed |= closeCommand(fd, 2, 0, "CLOSE SESSION") < 0;
        }
    }
    if (failed)
        return -1;
    errno = 0;
    return 0;
}

int mmcCloseWriteOnce(int32_t fd, uint32_t profile, uint8_t finalize)
{
    if (!finalize)
        return mmcSyncCache(fd, 0);
    // Chosen before the first command, so an unsupported profile fails with the disc untouched.
    uint8_t function;
    switch (profile & 0xFFFF) {
    case 0x11:
    case 0x15: function = 2; break;
    case 0x1B: function = 6; break;
    case 0x2B: function = 5; break;
    default:
        fprintf(stderr, ":-( no close function for profile %x\n", profile & 0xFFFF);
        return -1;
    }
    fprintf(stderr, ": flushing cache\n");
    bool failed = mmcSyncCache(fd, 0) < 0;
    unsigned char info[32];
    if (discInformation(fd, info) < 0)
        return -1;
    // Every track and the disc are closed whatever fails on the way; a failure fails the close.
    uint32_t last = info[11] << 8 | info[6];
    // The count joins two bytes: 1 in byte 11 and 2 in byte 6 give 258. With 0 tracks only the
    // disc is closed.
    for (uint32_t t = 1; t <= last; t++) {
        fprintf(stderr, ": closing track %u\n", t);
        failed |= closeCommand(fd, 1, t, "CLOSE TRACK") < 0;
    }
    fprintf(stderr, ": closing disc\n");
    failed |= closeCommand(fd, function, 0, "CLOSE TRACK/ SESSION") < 0;
    failed |= mmcSyncCache(fd, 0) < 0;
    return failed ? -1 : 0;
}
