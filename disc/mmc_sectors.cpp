// mmc_sectors.cpp: sector read (through the RSAT on write-once DVDs) and ECC-block write with
// its busy retries, each in commands the kernel accepts; the read and write test hooks.
#include "mmc.h"

#include "bytes.h"
#include "devio.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>

namespace {

// A hook is active when its file existed in the working folder at the first read or write.
struct TestHook {
    const char* file;
    const char* unavailable;
    bool opened = false;
    int fd = -1;
    uint64_t count = 0;

    void openOnce()
    {
        if (opened)
            return;
        opened = true;
        fd = devio_open(file, O_RDONLY);
        if (fd < 0)
            fprintf(stderr, "%s", unavailable);
    }

    // True when this streaming transfer is to fail: every period-th one while active.
    bool fails(bool streaming, uint64_t period) { return fd > 0 && streaming && ++count % period == 0; }
};

TestHook g_readHook{"atapi_read.txt", ":-( unable to turn read simulation"};
TestHook g_writeHook{"atapi_write.txt", ":-( unable to turn write simulation"};

constexpr uint32_t kReadHookPeriod = 128;
constexpr uint32_t kWriteHookPeriod = 4;
constexpr uint32_t kWriteHookPauseMs = 8000;
constexpr uint32_t kLongWritePauseMs = 200;
constexpr uint32_t kBusyPauseMs = 5000;
// How long one write waits out a drive that stays busy before it gives up.
constexpr uint64_t kBusyWriteLimitMs = 10 * 60 * 1000;

// One READ command of up to kMaxTransferBlocks blocks, retried once on a CRC or sequence error.
bool readCommand(int32_t fd, uint32_t requested, uint32_t address, uint32_t count, unsigned char* buffer,
                 uint32_t flags)
{
    PacketCommand cmd(fd);
    for (int attempt = 0;; attempt++) {
        if (flags & kReadUse10) {
            cmd.cmdByte(0) = 0x28;
            putBe32(&cmd.cmdByte(2), address);
            putBe16(&cmd.cmdByte(7), count);
        } else {
            cmd.cmdByte(0) = 0xA8;
            putBe32(&cmd.cmdByte(2), address);
            putBe32(&cmd.cmdByte(6), count);
            cmd.cmdByte(10) = (flags & kReadStreaming) ? 0x80 : 0;
        }
        int rc = cmd.transport(CGC_DATA_READ, buffer, count * kBlockSize);
        if (rc == 0)
            return true;
        fprintf(stderr, "loc=%d\n", static_cast<int>(requested));
        if (attempt == 0 && rc == kSenseCrcError)
            continue;
        if (attempt == 0 && rc == kSenseSequenceError) {
            mmcSyncCache(fd, 0);
            continue;
        }
        mmcPrintError("Read(10/12)", rc);
        return false;
    }
}

// One WRITE(12) of up to kMaxTransferBlocks blocks, waiting out a busy drive for a bounded time.
bool writeCommand(int32_t fd, uint32_t lba, uint32_t count, const unsigned char* buffer, int streaming)
{
    PacketCommand cmd(fd);
    const uint64_t deadline = discClockMs() + kBusyWriteLimitMs;
    for (;;) {
        cmd.cmdByte(0) = 0xAA;
        putBe32(&cmd.cmdByte(2), lba);
        putBe32(&cmd.cmdByte(6), count);
        cmd.cmdByte(10) = streaming ? 0x80 : 0;
        cmd.setTimeout(180);
        int rc = cmd.transport(CGC_DATA_WRITE, const_cast<unsigned char*>(buffer), count * kBlockSize);
        if (rc == 0)
            return true;
        bool busy = rc == kSenseLongWrite || rc == kSenseFormatInProgress || rc == kSenseOperationInProgress ||
                    rc == kSenseSequenceError;
        if (busy && discClockMs() >= deadline) {
            fprintf(stderr, ":-( drive still busy after %u s\n", static_cast<unsigned>(kBusyWriteLimitMs / 1000));
            busy = false;
        }
        if (busy && rc == kSenseLongWrite) {
            discPause(kLongWritePauseMs);
            continue;
        }
        if (busy) {
            fprintf(stderr, "\b\b\b\bbusy");
            PacketCommand sync(fd);
            sync.cmdByte(0) = 0x35;
            if (sync.transport(CGC_DATA_NONE, nullptr, 0) == 0) {
                discPause(kBusyPauseMs);
                fprintf(stderr, ".");
                continue;
            }
        }
        fprintf(stderr, "lba=%x\n", lba);
        mmcPrintError("WRITE(12)", rc);
        return false;
    }
}

}  // namespace

int64_t mmcReadSectors(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t lba, uint32_t count,
                       void* buffer, uint32_t flags)
{
    g_readHook.openOnce();
    if (count >> 20) {
        fprintf(stderr, "Buffer overflow\n");
        return 0;
    }
    if (g_readHook.fails(flags & kReadStreaming, kReadHookPeriod)) {
        fprintf(stderr, "Simulation read error\n");
        return 0;
    }
    bool remap = rsat && rsat->RSAT && mmcIsWriteOnceDvd(profile);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        uint32_t block = lba + done;
        uint32_t piece = std::min(count - done, kMaxTransferBlocks);
        uint32_t address = block;
        // Every ECC block of the reserved track is remapped on its own.
        if (remap && block / kEccBlocks < kRsatEntries) {
            piece = std::min(piece, kEccBlocks - block % kEccBlocks);
            uint32_t entry = rsat->entries[block / kEccBlocks];
            if (entry > 0)
                address = entry + block % kEccBlocks;
        }
        if (!readCommand(fd, block, address, piece, out + static_cast<size_t>(done) * kBlockSize, flags))
            return 0;
        done += piece;
    }
    return static_cast<int64_t>(count) * kBlockSize;
}

int64_t mmcWriteSectors(int32_t fd, const DvdDisc* disc, const void* buffer, uint32_t count, uint32_t lba,
                        int streaming)
{
    if (lba % kEccBlocks || count % kEccBlocks)
        return -1;
    g_writeHook.openOnce();
    if (static_cast<uint64_t>(lba) + count > disc->capacity) {
        fprintf(stderr, "Invalid Address(lba, nbl, capacity)=(%x, %x, %x)\n", lba, count, disc->capacity);
        return -1;
    }
    if (g_writeHook.fails(streaming, kWriteHookPeriod)) {
        fprintf(stderr, "Simulation write error\n");
        discPause(kWriteHookPauseMs);
        return -1;
    }
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    for (uint32_t done = 0; done < count;) {
        uint32_t piece = std::min(count - done, kMaxTransferBlocks);
        if (!writeCommand(fd, lba + done, piece, in + static_cast<size_t>(done) * kBlockSize, streaming))
            return -1;
        done += piece;
    }
    return static_cast<int64_t>(count) * kBlockSize;
}
