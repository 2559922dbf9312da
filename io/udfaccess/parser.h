// parser.h: the UDF 1.02 and ISO9660 readers: volume descriptors (ISO9660 primary descriptor,
// anchor, volume descriptor and integrity sequences, file set) and the trees of File Entries
// and identifiers, or of ISO9660 directory records, read into a slot's tree.
#ifndef IO_UDFACCESS_PARSER_H
#define IO_UDFACCESS_PARSER_H

#include "disc_slot.h"

#include <stddef.h>
#include <stdint.h>

// Bounds on what a volume may make the reader do.
constexpr uint32_t kMaxSequenceBlocks = 64;        // a descriptor sequence, whatever its extent says
constexpr uint32_t kMaxDirectoryBytes = 32u << 20; // one folder's identifiers or records
constexpr int kMaxTreeDepth = 256;
constexpr uint32_t kMaxLinkCount = 15;
constexpr uint32_t kMaxIdChars = 30;

// Every block the readers take comes through here: READ(10) through the RSAT on the drive; the
// fuzzer serves them from its input instead. The byte count read, 0 or less on failure.
int64_t udfReadBlocks(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t lba, uint32_t count, void* buffer);

int ParseIsoPvd(const uint8_t* sector, DvdDisc* disc);
int ParseAnchor(const uint8_t* sector, uint32_t* mainLoc, uint32_t* reserveLoc, uint32_t* mainLen = nullptr,
                uint32_t* reserveLen = nullptr);
int FindAnchor(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t capacity, uint32_t* mainLoc,
               uint32_t* reserveLoc, uint32_t* mainLen = nullptr, uint32_t* reserveLen = nullptr);
int ParseVdsDescriptor(const uint8_t* sector, DvdDisc* disc, uint32_t* lvidLoc, uint32_t* tag,
                       uint32_t* lvidLen = nullptr);
int ParseLvid(const uint8_t* sector, uint32_t* tag, uint32_t* readRevision, uint32_t* writeRevision);
int ParseFsd(const uint8_t* sector, const DvdDisc* disc, uint32_t* rootBlock);
int GetCgmsInfo(const uint8_t* ea, uint32_t length);
int ParseFileEntry(DvdDisc* disc, const uint8_t* sector, UdfNode* node, uint32_t partitionStart);
int ParseFid(const uint8_t* bytes, uint32_t available, uint8_t* characteristics, uint32_t* icbBlock,
             uint32_t* idLen, uint32_t* iuLen, uint32_t partitionStart);
int ReadUdfTree(DvdDisc* disc);
// Gives every hard-link ring of the slot's share array the count of the names in it.
void CountFoundLinks(DvdDisc* disc);
int ReadIsoTree(DvdDisc* disc);
// One ISO9660 record of at most `available` bytes into a child of dir: its length, 0 at a zero
// length, minus its length when it could not be taken.
int GetDirectoryRecord(DvdDisc* disc, const uint8_t* record, uint32_t available, UdfNode* dir);

// What the volume descriptors of a session say.
struct VolumeScan {
    uint32_t fsFlags;           // bit 0 ISO9660, bit 1 UDF
    uint32_t mainVdsLocation;
    uint32_t reserveVdsLocation;
    uint32_t lvidLocation;
    uint32_t udfReadRevision;
    uint32_t udfWriteRevision;
    // A descriptor after the ISO9660 primary one names a directory tree of its own (Joliet, or
    // an enhanced descriptor over other records): a tree the ISO9660 reader does not read.
    bool otherIsoTree;
    // An anchor was found but the UDF sequences it names did not read or check: the volume has
    // a UDF tree, just not one read here.
    bool udfUnread;
};
// Reads the ISO9660 primary descriptor at start+16 and the UDF anchor, descriptor sequences and
// integrity sequence of the session at start. With a slot the descriptors fill it (volume
// identifier, partition, file set); without, the query's fields only. Sequences end within
// their extents and kMaxSequenceBlocks.
void ScanVolume(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t capacity, uint32_t start,
                uint8_t* sector, DvdDisc* disc, VolumeScan* out);

#endif
