// writer.cpp: the fixed volume structures: zero blocks, the ISO9660 primary volume descriptor
// and terminator, the volume recognition sequence, both UDF volume descriptor sequences, the
// integrity sequence and the anchor, each ECC block written whole.
#include "writer.h"

#include "atapi.h"
#include "cfg.h"
#include "mmc.h"
#include "parser.h"
#include "rsat.h"
#include "udf_fields.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint16_t kCrc496 = 496;
constexpr uint16_t kCrcLvd = 430;
constexpr uint16_t kCrcUsd = 8;
constexpr uint16_t kCrcLvid = 118;
constexpr uint32_t kEccBytes = kEccBlocks * kBlockSize;

uint8_t* blockAt(uint8_t* buffer, uint32_t block) { return buffer + static_cast<size_t>(block % kEccBlocks) * kBlockSize; }

bool writeEcc(DvdDisc* disc, const uint8_t* buffer, uint32_t first)
{
    return atapiWrite(disc->fd, disc, buffer, kEccBlocks, first, 0) > 0;
}

void putVolumeSetId(uint8_t* p)
{
    static const uint8_t head[] = {8, '0', '1', '2', '3', '4', '5', '6', '7', '8',
                                   '9', 'A', 'B', 'C', 'D', 'E', 'F', 0};
    PutDstring(p, 128, head);
}

}  // namespace

void WriteIsoPvd(DvdDisc* disc, uint8_t* d)
{
    memset(d, 0, kBlockSize);
    memcpy(d, "\x01" "CD001" "\x01", 7);
    memset(d + 8, ' ', 32);
    memset(d + 40, ' ', 32);
    const char* id = reinterpret_cast<const char*>(disc->volumeId + 1);
    memcpy(d + 40, id, strnlen(id, 30));
    PutLE32(d + 80, disc->volumeSpaceSize);
    PutBE32(d + 84, disc->volumeSpaceSize);
    PutLE16(d + 120, 1);
    PutBE16(d + 122, 1);
    PutLE16(d + 124, 1);
    PutBE16(d + 126, 1);
    PutLE16(d + 128, kBlockSize);
    PutBE16(d + 130, kBlockSize);
    PutLE32(d + 132, disc->pathTableSize);
    PutBE32(d + 136, disc->pathTableSize);
    PutLE32(d + 140, disc->lPathLoc);
    PutBE32(d + 148, disc->mPathLoc);
    uint32_t n = WriteIsoRecord(d + 156, disc->rootLoc9660, disc->rootNode.size9660, disc->rootNode.time, 2, "", 0, -1, 0);
    if (n != 34)
        fprintf(stderr, " Primary Volume Descriptor error\n");
    memset(d + 190, ' ', 813 - 190);
    MakeTimestamps(disc->createTime, nullptr, d + 813, nullptr);
    memcpy(d + 830, d + 813, 17);
    memset(d + 847, '0', 16);
    d[863] = 0;
    memcpy(d + 864, d + 813, 17);
    d[881] = 1;
    memset(d + 883, ' ', 512);
}

void WriteUdfPvd(DvdDisc* disc, uint8_t* d, uint32_t block)
{
    memset(d, 0, kBlockSize);
    PutLE32(d + 16, 0);
    PutLE32(d + 20, 0);
    PutDstring(d + 24, 32, disc->volumeId);
    PutLE16(d + 56, 1);
    PutLE16(d + 58, 1);
    PutLE16(d + 60, 2);
    PutLE16(d + 62, 2);
    PutLE32(d + 64, 1);
    PutLE32(d + 68, 1);
    putVolumeSetId(d + 72);
    PutCharspec(d + 200);
    PutCharspec(d + 264);
    MakeTimestamps(disc->createTime, d + 376, nullptr, nullptr);
    PutImplId(d + 388);
    SealTag(d, kTagPvd, block, kCrc496);
}

void WriteIuvd(DvdDisc* disc, uint8_t* d, uint32_t block)
{
    static const uint8_t rev[] = {0x02, 0x01};
    memset(d, 0, kBlockSize);
    PutLE32(d + 16, 1);
    PutRegid(d + 20, 0, "*UDF LV Info", rev, sizeof rev);
    PutCharspec(d + 52);
    PutDstring(d + 116, 128, disc->volumeId);
    PutImplId(d + 352);
    SealTag(d, kTagIuvd, block, kCrc496);
}

void WritePd(DvdDisc* disc, uint8_t* d, uint32_t block)
{
    static const uint8_t suffix[] = {0x50, 0x01, 0x05, 0, 0, 0, 0, 0};
    memset(d, 0, kBlockSize);
    PutLE32(d + 16, 2);
    PutLE16(d + 20, 1);
    PutLE16(d + 22, 0);
    PutRegid(d + 24, 0x02, "+NSR02", suffix, sizeof suffix);
    PutLE32(d + 184, 1);
    PutLE32(d + 188, disc->partitionStart);
    PutLE32(d + 192, disc->partitionLength);
    PutImplId(d + 196);
    SealTag(d, kTagPd, block, kCrc496);
}

void WriteLvd(DvdDisc* disc, uint8_t* d, uint32_t block)
{
    memset(d, 0, kBlockSize);
    PutLE32(d + 16, 3);
    PutCharspec(d + 20);
    PutDstring(d + 84, 128, disc->volumeId);
    PutLE32(d + 212, kBlockSize);
    PutDomainId(d + 216);
    PutLE32(d + 248, 4096);
    PutLE32(d + 252, disc->fsdLoc);
    PutLE16(d + 256, 0);
    PutLE32(d + 264, 6);
    PutLE32(d + 268, 1);
    PutImplId(d + 272);
    PutLE32(d + 432, 4096);
    PutLE32(d + 436, disc->lvidLoc);
    d[440] = 1;
    d[441] = 6;
    PutLE16(d + 442, 1);
    PutLE16(d + 444, 0);
    SealTag(d, kTagLvd, block, kCrcLvd);
}

void WriteUsd(uint8_t* d, uint32_t block)
{
    memset(d, 0, kBlockSize);
    PutLE32(d + 16, 4);
    PutLE32(d + 20, 0);
    SealTag(d, kTagUsd, block, kCrcUsd);
}

void WriteTd(uint8_t* d, uint32_t location)
{
    memset(d, 0, kBlockSize);
    SealTag(d, kTagTd, location, kCrc496);
}

int WriteLvid(DvdDisc* disc, uint8_t* d, uint32_t block)
{
    if (block != disc->lvidLoc) {
        fprintf(stderr, "Fatal Error: Logical Volume Integrity Descriptor Location = %dCurrent Logical Sector = %d\n",
                static_cast<int>(disc->lvidLoc), static_cast<int>(block));
        return -1;
    }
    memset(d, 0, kBlockSize);
    MakeTimestamps(disc->createTime, d + 16, nullptr, nullptr);
    PutLE32(d + 28, 1);
    PutLE64(d + 40, static_cast<uint64_t>(kFirstUniqueId) + disc->fileCount + disc->dirCount);
    PutLE32(d + 72, 1);
    PutLE32(d + 76, 46);
    PutLE32(d + 80, 0);
    PutLE32(d + 84, disc->partitionLength);
    PutImplId(d + 88);
    PutLE32(d + 120, disc->fileCount);
    PutLE32(d + 124, disc->dirCount);
    PutLE16(d + 128, 0x0102);
    PutLE16(d + 130, 0x0102);
    PutLE16(d + 132, 0x0102);
    SealTag(d, kTagLvid, block, kCrcLvid);
    return 0;
}

void WriteVds(DvdDisc* disc, uint8_t* buffer, uint32_t block)
{
    memset(buffer, 0, kEccBytes);
    WriteUdfPvd(disc, blockAt(buffer, block), block);
    WriteIuvd(disc, blockAt(buffer, block + 1), block + 1);
    WritePd(disc, blockAt(buffer, block + 2), block + 2);
    WriteLvd(disc, blockAt(buffer, block + 3), block + 3);
    WriteUsd(blockAt(buffer, block + 4), block + 4);
    WriteTd(blockAt(buffer, block + 5), block + 5);
}

int WriteVolumeStructures(DvdDisc* disc)
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kEccBytes]);
    std::unique_ptr<uint8_t[]> kept(new (std::nothrow) uint8_t[kEccBytes]);
    if (!buf || !kept) {
        fprintf(stderr, "No enough memory for writing buffer\n");
        return -1;
    }
    uint32_t profile = disc->profile & 0xFFFF;
    if ((profile == 0x13 || profile == 0x1B || profile == 0x2B) && atapiUpdateNwa(disc->fd, disc) != 0)
        return -1;
    if (disc->lvidLoc < kLvidBlock || disc->lvidLoc >= kAnchorBlock || disc->lvidLoc % kEccBlocks)
        disc->lvidLoc = kLvidBlock;
    uint8_t* b = buf.get();
    // Nothing of a volume already on the disc is written over before the switch: an ECC block
    // written before it keeps every block of the disc's own but those this volume records
    // (another tool keeps its File Set Descriptor right after the anchor, its sequences
    // anywhere below it). The integrity sequence goes first (its own place), then the reserve
    // sequence, the main one and the anchor (the UDF volume changes with whichever names the
    // new main sequence first), and last the ISO9660 descriptor.
    bool keepOld = disc->oldAreaEnd != 0;
    auto writeOwn = [&](uint32_t first, uint32_t own) {
        if (!keepOld)
            return writeEcc(disc, b, first);
        uint8_t* k = kept.get();
        if (udfReadBlocks(disc->fd, profile, &disc->rsat, first, kEccBlocks, k) != static_cast<int64_t>(kEccBytes))
            return false;
        memcpy(k, b, static_cast<size_t>(own) * kBlockSize);
        return writeEcc(disc, k, first);
    };

    memset(b, 0, kEccBytes);
    if (!keepOld) {
        if (!writeEcc(disc, b, 0))
            return -1;
        for (uint32_t at = 80; at < kAnchorBlock; at += kEccBlocks)
            if (!writeEcc(disc, b, at))
                return -1;
    }
    memset(b, 0, kEccBytes);
    if (WriteLvid(disc, blockAt(b, disc->lvidLoc), disc->lvidLoc) < 0)
        return -1;
    WriteTd(blockAt(b, disc->lvidLoc + 1), disc->lvidLoc + 1);
    if (!writeOwn(disc->lvidLoc, 2))
        return -1;
    for (uint32_t at : {kReserveVdsBlock, kMainVdsBlock}) {
        WriteVds(disc, b, at);
        if (!writeOwn(at, 6))
            return -1;
    }
    memset(b, 0, kEccBytes);
    WriteAnchor(blockAt(b, kAnchorBlock), kAnchorBlock);
    if (!writeOwn(kAnchorBlock, 1))
        return -1;
    memset(b, 0, kEccBytes);
    WriteIsoPvd(disc, blockAt(b, 16));
    memcpy(blockAt(b, 17), "\xFF" "CD001" "\x01", 7);
    memcpy(blockAt(b, 18), "\x00" "BEA01" "\x01", 7);
    memcpy(blockAt(b, 19), "\x00" "NSR02" "\x01", 7);
    memcpy(blockAt(b, 20), "\x00" "TEA01" "\x01", 7);
    // This write is the ISO9660 switch: what the old descriptor set reached in its own ECC
    // block (another tool's path tables, its root folder) is no longer the volume's once it
    // lands, so the guard of the sync ends with it.
    disc->guardOn = false;
    return writeEcc(disc, b, 16) ? 0 : -1;
}

void WriteAnchor(uint8_t* d, uint32_t location)
{
    memset(d, 0, kBlockSize);
    PutLE32(d + 16, kEccBytes);
    PutLE32(d + 20, kMainVdsBlock);
    PutLE32(d + 24, kEccBytes);
    PutLE32(d + 28, kReserveVdsBlock);
    SealTag(d, kTagAnchor, location, kCrc496);
}

namespace {

// A descriptor's tag is whole and says it lies at location.
bool tagAt(const uint8_t* d, uint32_t location)
{
    return GetLE16(d) != 0 && d[4] == TagChecksum(d) && GetLE32(d + 12) == location;
}

// The same descriptor recorded at another block: only the tag's location and checksum change.
void moveTag(uint8_t* d, uint32_t location)
{
    PutLE32(d + 12, location);
    d[4] = TagChecksum(d);
}

// The ECC block holding the anchor at 256, read as the disc gives it (through the RSAT); false
// when its first block is no anchor.
bool readAnchorBlock(DvdDisc* disc, uint8_t* buffer)
{
    return udfReadBlocks(disc->fd, disc->profile & 0xFFFF, &disc->rsat, kAnchorBlock, kEccBlocks, buffer) ==
               static_cast<int64_t>(kEccBytes) &&
           GetLE16(buffer) == kTagAnchor && tagAt(buffer, kAnchorBlock);
}

}  // namespace

int WriteEndReserve(DvdDisc* disc)
{
    if (!mmcIsWriteOnceDvd(disc->profile & 0xFFFF))
        return 0;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kEccBytes]);
    if (!buf)
        return -1;
    uint8_t* b = buf.get();
    if (atapiUpdateNwa(disc->fd, disc) < 0 || !readAnchorBlock(disc, b))
        return -1;
    uint32_t reserve = GetLE32(b + 28);
    // Not named yet (or its naming cut short in the RSAT): the anchor, remapped, names a
    // reserve right after itself and the RSAT that maps it, while nothing of track 1 is home.
    uint32_t home = 0;
    bool untouched = mmcNextWritable(disc->fd, 1, &home) == 0 && home == 0;
    bool room = disc->nwa % kEccBlocks == 0 && static_cast<uint64_t>(disc->nwa) + 5 * kEccBlocks <= disc->capacity;
    if ((reserve < kSecondTrackStart || reserve > disc->nwa) && untouched) {
        // No room left after the data: the finalisation fails rather than close a disc
        // without the reserve sequence and the end anchor.
        if (!room) {
            fprintf(stderr, "No room for the reserve sequence (next writable address %u, capacity %u)\n", disc->nwa,
                    disc->capacity);
            return -1;
        }
        reserve = disc->nwa + 3 * kEccBlocks;
        PutLE32(b + 28, reserve);
        SealTag(b, kTagAnchor, kAnchorBlock, kCrc496);
        if (!writeEcc(disc, b, kAnchorBlock) || RsatWrite(disc) < 0 || atapiUpdateNwa(disc->fd, disc) < 0)
            return -1;
    }
    if (reserve != disc->nwa)
        return 0;
    // The reserve sequence: the main one's descriptors, each tagged with its new block.
    uint32_t main = GetLE32(b + 20);
    uint32_t blocks = GetLE32(b + 16) / kBlockSize;
    if (blocks == 0 || blocks > kEccBlocks)
        return -1;
    memset(b, 0, kEccBytes);
    if (udfReadBlocks(disc->fd, disc->profile & 0xFFFF, &disc->rsat, main, blocks, b) !=
        static_cast<int64_t>(blocks) * kBlockSize)
        return -1;
    for (uint32_t i = 0; i < blocks; i++)
        if (tagAt(blockAt(b, i), main + i))
            moveTag(blockAt(b, i), reserve + i);
    return writeEcc(disc, b, reserve) ? 0 : -1;
}

int WriteEndAnchors(DvdDisc* disc)
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kEccBytes]());
    std::unique_ptr<uint8_t[]> anchor(new (std::nothrow) uint8_t[kEccBytes]);
    if (!buf || !anchor)
        return -1;
    uint8_t* b = buf.get();
    if (!mmcIsWriteOnceDvd(disc->profile & 0xFFFF))
        return 0;
    if (atapiUpdateNwa(disc->fd, disc) < 0)
        return -1;
    if (disc->nwa % kEccBlocks || disc->nwa < kSecondTrackStart)
        return 0;
    if (static_cast<uint64_t>(disc->nwa) + kEccBlocks > disc->capacity) {
        // Full: done already when the last block written is this anchor (a finalisation cut
        // short at its close); otherwise there is no room for it, and that is a failure.
        if (udfReadBlocks(disc->fd, disc->profile & 0xFFFF, &disc->rsat, disc->nwa - 1, 1, b) == kBlockSize &&
            GetLE16(b) == kTagAnchor && tagAt(b, disc->nwa - 1))
            return 0;
        fprintf(stderr, "No room for the end anchor (next writable address %u, capacity %u)\n", disc->nwa,
                disc->capacity);
        return -1;
    }
    uint32_t last = disc->nwa + kEccBlocks - 1;
    // Every anchor names the same sequences: this one repeats the anchor at 256.
    if (readAnchorBlock(disc, anchor.get())) {
        memcpy(blockAt(b, last), anchor.get(), kBlockSize);
        moveTag(blockAt(b, last), last);
    } else {
        WriteAnchor(blockAt(b, last), last);
    }
    return writeEcc(disc, b, disc->nwa) ? 0 : -1;
}
