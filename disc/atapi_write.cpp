// atapi_write.cpp: the write with pseudo-overwrite: writes into the reserved track of a
// write-once DVD go to the next writable address and are remapped in the slot's RSAT.
#include "atapi.h"

#include "disc_api.h"
#include "mmc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The guard of a sync before its switch: the blocks a write covers (whole ECC blocks, as the
// drive writes them) against those of the volume on the disc. A block of that volume may only
// be written back with the bytes the disc holds (a read-modify-write of an ECC block it shares):
// each is read and compared. False, with error 12, when the write would change one.
bool guardAllows(int32_t fd, DvdDisc* disc, const void* buffer, uint32_t n, uint32_t lba)
{
    uint64_t first = lba / kEccBlocks * kEccBlocks;
    uint64_t end = (static_cast<uint64_t>(lba) + n + kEccBlocks - 1) / kEccBlocks * kEccBlocks;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (const BlockExtent& old : disc->oldExtents) {
        uint64_t a = std::max<uint64_t>(first, old.first), b = std::min<uint64_t>(end, old.end);
        if (a >= b)
            continue;
        // Blocks of the ECC block the buffer does not carry would be the drive's to fill.
        bool same = a >= lba && b <= static_cast<uint64_t>(lba) + n;
        uint32_t count = static_cast<uint32_t>(b - a);
        std::unique_ptr<uint8_t[]> held(same ? new (std::nothrow) uint8_t[static_cast<size_t>(count) * kBlockSize]
                                             : nullptr);
        same = held && mmcReadSectors(fd, disc->profile, &disc->rsat, static_cast<uint32_t>(a), count, held.get(), 0) ==
                           static_cast<int64_t>(count) * kBlockSize &&
               memcmp(held.get(), in + (a - lba) * kBlockSize, static_cast<size_t>(count) * kBlockSize) == 0;
        if (!same) {
            fprintf(stderr, "The write at %u would change blocks %llu to %llu of the volume on the disc: not sent\n",
                    lba, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b - 1));
            dvdLastError = 12;
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t atapiWrite(int32_t fd, DvdDisc* disc, const void* buffer, uint32_t n, uint32_t lba, int streaming)
{
    uint32_t profile = disc->profile & 0xFFFF;
    if (disc->guardOn && !guardAllows(fd, disc, buffer, n, lba))
        return -1;
    uint32_t target = lba;
    bool redirect = mmcIsWriteOnceDvd(profile) && lba < kSecondTrackStart;
    if (redirect) {
        if (static_cast<uint64_t>(lba) + n >= kReservedTrackBlocks + 1) {
            fprintf(stderr, "Across the LBA = %x\n", kReservedTrackBlocks);
            return -1;
        }
        if (lba % kEccBlocks) {
            fprintf(stderr, "Not ECC boundary\n");
            return -1;
        }
        target = disc->nwa;
    }
    int64_t written = mmcWriteSectors(fd, disc, buffer, n, target, streaming);
    if (written <= 0)
        return written;
    // Only a write that landed moves the ECC blocks: a failed one leaves the old copies mapped.
    if (redirect)
        for (uint32_t g = 0; g * kEccBlocks < n; g++)
            disc->rsat.entries[lba / kEccBlocks + g] = target + g * kEccBlocks;
    if (profile == 0x11 || profile == 0x13 || profile == 0x15 || profile == 0x1B || profile == 0x2B)
        disc->nwa += static_cast<uint32_t>(written / kBlockSize);
    return written;
}
