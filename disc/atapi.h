// atapi.h: the ATAPI glue between the disc slots and the MMC commands: device opening, the
// disc query record, the media policy and the write with pseudo-overwrite on write-once DVDs.
#ifndef DISC_ATAPI_H
#define DISC_ATAPI_H

#include "disc_slot.h"

#include <stdint.h>

// Blocks of the reserved first track of a write-once DVD and the start of the second track.
constexpr uint32_t kReservedTrackBlocks = 0x3E00;
constexpr uint32_t kSecondTrackStart = 0x3E10;

// What a query of a drive and its medium found (cleared before it is filled).
struct DiscQueryInfo {
    int32_t trayOpen;           // 1 when the tray is open
    int32_t mediumPresent;      // 2 when a medium is present
    uint32_t profile;           // profile word: profile, bit 16 blank
    uint32_t capacity;          // 2048-byte blocks
    int8_t discStatus;          // 0 empty, 1 incomplete, 2 complete, 3 other
    int32_t lastTrack;          // last track of the last session; -1 on a damaged DVD-RW session
    uint8_t discType;           // CD disc type, 0xFF for the other profiles
    uint32_t fsFlags;           // bit 0 ISO9660, bit 1 UDF
    uint32_t udfReadRevision;   // of the integrity descriptor (0x0102 is UDF 1.02)
    uint32_t udfWriteRevision;
    RsatTable rsat;
    uint32_t mainVdsLocation;
    uint32_t reserveVdsLocation;
};

int atapiOpenDevice(const char* path, int synchronous);
int atapiInquiry(const char* path, char* out20);
int atapiLastSession(int32_t fd, uint32_t profile, uint32_t* start);
// Without a record: the or of tray open (1) and medium present (2), or -1. With one: 0 or -1.
int atapiQuery(const char* path, DiscQueryInfo* info);
int atapiOpen(const char* path, uint32_t* profile, uint8_t* discType, int8_t* discStatus, uint32_t* capacity,
              int32_t* lastTrack, int check);
int atapiDiscSize(int32_t fd, DvdDisc* disc);
int atapiReserveTrack(int32_t fd, DvdDisc* disc, uint32_t blocks);
int atapiTrackState(int32_t fd, uint32_t profile, int32_t lastTrack, int32_t firstTrack);
// True when a track state of atapiTrackState says blocks of track 1 were written (its Blank bit
// clear): on a disc using the RSAT, a finalisation began copying the reserved track home.
bool atapiReservedTrackWritten(uint32_t profile, int state);
int atapiWriteParameters(int32_t fd, uint32_t profile);
int atapiOpc(int32_t fd, DvdDisc* disc);
int atapiLayerBreak(int32_t fd, DvdDisc* disc, uint32_t layer0Blocks);
int atapiBlank(int32_t fd, int mode);
int atapiFormat(int32_t fd, uint32_t profile, int mode, DvdDisc* disc);
int atapiTray(int32_t fd, int open);
int atapiSeek(int32_t fd, uint32_t block);
int atapiDeIce(int32_t fd, uint32_t profile, int stop);
int atapiSync(int32_t fd);
int atapiSyncCache(int32_t fd);
int atapiClose(int32_t fd, uint32_t profile, int flushPlusRw, uint8_t close);
int atapiLock(int32_t fd, int lock);

// Refreshes the slot's next writable address (and a double-layer disc's layer boundary) on
// write-once DVDs and DVD-RW that are not complete; 0 elsewhere.
int atapiUpdateNwa(int32_t fd, DvdDisc* disc);

// Writes n blocks at lba; on a write-once DVD a write into the reserved track goes to the next
// writable address and its ECC blocks are remapped once it succeeded. The byte count written,
// or 0 or a negative value on failure.
int64_t atapiWrite(int32_t fd, DvdDisc* disc, const void* buffer, uint32_t n, uint32_t lba, int streaming);

#endif
