// disc_slot.h: the records of an open disc: the slot record DvdDisc with its RSAT remap table
// and the nodes of its in-memory file-system tree.
#ifndef DISC_DISC_SLOT_H
#define DISC_DISC_SLOT_H

#include <stdint.h>

#include <unordered_map>
#include <vector>

// Reserved first track of a blank write-once DVD: 992 ECC blocks of 16 blocks.
constexpr uint32_t kEccBlocks = 16;
constexpr uint32_t kRsatEntries = 992;
constexpr uint32_t kBlockSize = 2048;

// Where the current contents of each ECC block of the reserved track live on write-once media.
struct RsatTable {
    uint32_t RSAT;          // 1 when read from or written to the disc
    uint32_t RSAT_COUNT;    // sequence number of the RSAT block read
    uint32_t PREV_RSAT;     // location that block gives for its predecessor
    uint32_t rsatLoc;       // block at which it was found
    uint32_t END_DATA;      // end-of-data block it records
    uint32_t entries[kRsatEntries];  // 0: never redirected
};

// Blocks [first, end) of a disc.
struct BlockExtent {
    uint32_t first;
    uint32_t end;
};

// One file or directory of a slot's tree. Names are 16-bit big-endian characters; children
// are kept sorted, hard links form a ring through nextLink. Times are 64-bit in memory.
struct UdfNode {
    uint8_t* id;          // owned
    uint8_t id_len;       // bytes
    uint32_t entryLoc;
    uint32_t loc;
    uint32_t len;
    uint32_t off9660;
    uint32_t size9660;
    uint8_t type;         // 4 directory, 5 file
    uint32_t lnkCnt;
    uint32_t perm;
    int8_t cgms;          // negative: none
    int8_t pSysType;
    int64_t time;
    uint8_t linkOwner;
    UdfNode* nextLink;
    uint32_t rdCnt;
    uint32_t wrCnt;
    UdfNode* child;       // owned
    UdfNode* sibling;     // owned by the parent's chain
};

enum UdfNodeType : uint8_t { kNodeDirectory = 4, kNodeFile = 5 };

// Pending-operation bits of a slot.
enum : uint32_t {
    kPendingFormat = 0x01,
    kPendingWriteParameters = 0x02,
    kPendingFileSystem = 0x08,
    kPendingCloseSession = 0x10,
    kPendingNoOperation = 0x20,
    kPendingOpc = 0x40,
};

// One open disc.
struct DvdDisc {
    char devicePath[128];
    int32_t fd;
    uint8_t appendable;
    uint32_t profile;          // profile word: profile in the low 16 bits, bit 16 = blank
    uint32_t capacity;         // 2048-byte blocks
    uint32_t discSize;         // 1 = 80 mm
    uint32_t opcDone;
    uint32_t l0Init;
    uint32_t l0Capacity;
    uint32_t overwritable;
    uint32_t nwa;
    uint32_t pending;
    int32_t nextTrack;
    uint8_t discType;
    int8_t discStatus;         // 0 empty, 1 incomplete, 2 complete, 3 other
    uint8_t sectorBuffer[kBlockSize];
    RsatTable rsat;
    uint32_t fsFlags;          // bit 0 ISO9660 volume found, bit 1 UDF volume found
    // The file system of the slot.
    UdfNode rootNode;
    uint32_t maxVolume;
    uint32_t minVolume;
    const char* volumeIdText;  // points into volumeId once set
    uint32_t volumeSpaceSize;
    uint32_t lPathLoc;
    uint32_t mPathLoc;
    uint32_t pathTableSize;
    uint32_t rootLoc9660;
    uint32_t rootSize9660;
    uint32_t dirAreaOffset;
    UdfNode** dirList;         // owned, during layout and writing
    uint8_t volumeId[32];      // dstring head: compression identifier 8, then the text
    uint32_t fileCount;
    uint32_t dirCount;
    uint32_t fsdLoc;
    uint32_t partitionStart;
    uint32_t partitionLength;
    uint32_t mainVdsLoc;
    uint32_t reserveVdsLoc;
    uint32_t lvidLoc;
    uint32_t udfReadRevision;
    uint32_t udfWriteRevision;
    // File Entry blocks read with a link count above 1, each with the first node of its ring
    // (as many as the volume holds).
    std::unordered_map<uint32_t, UdfNode*> shareRings;
    int64_t createTime;
    UdfNode* currentDir;
    uint32_t currentDirDepth;  // levels below the root
    // Blocks the file structure of the volume on the disc takes (FSD to the last ISO9660
    // directory) and its integrity sequence: a medium written in place lays the next volume
    // out elsewhere, so a sync cut short leaves this one whole. 0 when there is none.
    uint32_t oldAreaStart;
    uint32_t oldAreaEnd;
    uint32_t oldLvidLoc;
    // Every block the volume on the disc uses: its file structure, its integrity sequence, the
    // sequences it names away from the two this library writes, and the data of its files,
    // those deleted since included (they belong to that volume until the switch). Empty when
    // there is none.
    std::vector<BlockExtent> oldExtents;
    // On while a sync written in place is before its switch: every write is checked at the
    // block-write layer against oldExtents, and one that would change a block of theirs is not
    // sent (error 12).
    bool guardOn;
    // A block past the data of every file seen (0: not known yet); files growing from it on
    // meet no other.
    uint32_t extentsEnd;
    // The last child of the folder inserted into last: names arriving in order append at once.
    UdfNode* insertDir;
    UdfNode* insertTail;
};

#endif
