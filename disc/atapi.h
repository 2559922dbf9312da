// atapi.h: the ATAPI glue between the disc slots and the MMC commands: device opening, the
// disc query record, the media policy and the write with pseudo-overwrite on write-once DVDs.
#ifndef DISC_ATAPI_H
#define DISC_ATAPI_H

#include "disc_slot.h"

#include <stdint.h>

// Blocks of the reserved first track of a write-once DVD and the start of the second track.
constexpr uint32_t kReservedTrackBlocks = 0x3E00;
constexpr uint32_t kSecondTrackStart = 0x3E10;

// Refreshes the slot's next writable address (and a double-layer disc's layer boundary) on
// write-once DVDs and DVD-RW that are not complete; 0 elsewhere.
int atapiUpdateNwa(int32_t fd, DvdDisc* disc);

// Writes n blocks at lba; on a write-once DVD a write into the reserved track goes to the next
// writable address and its ECC blocks are remapped once it succeeded. The byte count written,
// or 0 or a negative value on failure.
int64_t atapiWrite(int32_t fd, DvdDisc* disc, const void* buffer, uint32_t n, uint32_t lba, int streaming);

#endif
