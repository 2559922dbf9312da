// rsat.h: the RSAT pseudo-overwrite table of write-once DVDs: the in-memory remap table, the
// on-disc RSAT block written twice after the data, its search and the finalising copy home.
#ifndef IO_UDFACCESS_RSAT_H
#define IO_UDFACCESS_RSAT_H

#include "disc_slot.h"

#include <stdint.h>

// Bytes of the RSAT block: one ECC block.
constexpr uint32_t kRsatBlockBytes = kEccBlocks * kBlockSize;

void RsatClear(RsatTable* table);
int RsatFind(int32_t fd, uint32_t profile, uint32_t* block, uint8_t* sector, RsatTable* table);
// RsatFind, then, when the three tries fail, the search continues back to the second track
// for the last RSAT block that a sync completed (a sync cut short leaves data after it).
int RsatFindLast(int32_t fd, uint32_t profile, uint32_t* block, uint8_t* sector, RsatTable* table);
int RsatRead(int32_t fd, uint32_t profile, uint32_t location, uint8_t* sector, RsatTable* table);
int RsatWrite(DvdDisc* disc);
int RsatWriteRun(DvdDisc* disc, uint32_t first, uint32_t count, const uint8_t* buffer, int repeat);
int RsatFinalize(DvdDisc* disc);

// Builds the 32 KiB RSAT block of a table into out (cleared first).
void RsatBuildBlock(const RsatTable* table, uint32_t sequence, uint32_t previous, uint32_t endData, uint8_t* out);
// True when every entry is 0 or a whole ECC block from the second track up to below limit.
bool RsatEntriesValid(const uint32_t* entries, uint32_t limit);

#endif
