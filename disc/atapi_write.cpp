// atapi_write.cpp: the write with pseudo-overwrite: writes into the reserved track of a
// write-once DVD go to the next writable address and are remapped in the slot's RSAT.
#include "atapi.h"

#include "mmc.h"

#include <cstdio>

int64_t atapiWrite(int32_t fd, DvdDisc* disc, const void* buffer, uint32_t n, uint32_t lba, int streaming)
{
    uint32_t profile = disc->profile & 0xFFFF;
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
