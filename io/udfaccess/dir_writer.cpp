// dir_writer.cpp: the file structure: File Set Descriptor, File Entries with their
// extended attributes, File Identifier Descriptors, both path tables and the ISO9660
// directory records, streamed into whole ECC blocks at the blocks the layout gave.
#include "atapi.h"
#include "cfg.h"
#include "udf_fields.h"
#include "writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Writes a laid-out tree to the disc in one forward pass: the File Set Descriptor and its
// terminator, File Entries with their folders' identifiers, the little- and big-endian path
// tables, then the ISO9660 records. WriteFileStructure runs WriteDirArea, whose DirWriter formats
// descriptors into small stack buffers and hands them to an EccStream that collects them into ECC
// blocks. Positions come from the layout pass, which must have run first, and a stage that finds
// the stream elsewhere than planned fails. The path tables must precede the ISO9660 records, since
// they gather the names those records use.
constexpr uint32_t kEccBytes = kEccBlocks * kBlockSize;
// The tag checksum covers what follows the 16-byte tag, so a 512-byte descriptor gives 512 - 16 =
// 496.
constexpr uint16_t kCrc496 = 496;
// A 24-byte header, a 52-byte attribute and a 56-byte attribute, as WriteEaSpace lays them out: 24
// + 52 + 56 = 132.
constexpr uint32_t kEaLength = 132;

// Bytes written at a running position, sent to the drive one whole ECC block at a time.
class EccStream {
public:
    explicit EccStream(DvdDisc* disc) : disc_(disc) {}
    bool ok() const { return buf_ != nullptr; }
    // Must succeed before the first write, which copies into the buffer without checking it. The
    // buffer starts zeroed so that bytes skipped by a seek reach the disc as zeros.
    bool alloc()
    {
        buf_.reset(new (std::nothrow) uint8_t[kEccBytes]);
        if (buf_)
            memset(buf_.get(), 0, kEccBytes);
        return ok();
    }
    uint64_t pos() const { return pos_; }
    uint32_t block() const { return static_cast<uint32_t>(pos_ / kBlockSize); }
    // Sets the position without flushing, so it belongs before the first write. A flush sends the
    // whole ECC block, so blocks in front of the start within that ECC block go out as zeros.
    void start(uint32_t block) { pos_ = static_cast<uint64_t>(block) * kBlockSize; }

    // Moves to a later position; ECC blocks left behind are written out.
    bool seek(uint64_t to)
    {
        // A move within the same ECC block just leaves a gap of zeros in the buffer.
        if (to / kEccBytes != pos_ / kEccBytes && !flush())
            return false;
        pos_ = to;
        return true;
    }
    bool seekBlock(uint32_t block) { return seek(static_cast<uint64_t>(block) * kBlockSize); }
    // To the start of the next block unless at one.
    bool alignBlock() { return seek((pos_ + kBlockSize - 1) / kBlockSize * kBlockSize); }
    // Leaving a partly filled ECC block flushes it with its tail zeroed. A position already on the
    // boundary stays where it is.
    bool alignEcc() { return seek((pos_ + kEccBytes - 1) / kEccBytes * kEccBytes); }

    bool write(const uint8_t* data, size_t len)
    {
        while (len > 0) {
            // Data that spans an ECC boundary is split here: the first piece fills the current
            // buffer, which is flushed, and the loop goes on at offset 0 of the next.
            size_t off = pos_ % kEccBytes;
            size_t n = std::min(len, static_cast<size_t>(kEccBytes - off));
            memcpy(buf_.get() + off, data, n);
            dirty_ = true;
            data += n;
            len -= n;
            if (off + n == kEccBytes) {
                if (!flush())
                    return false;
            }
            pos_ += n;
        }
        return true;
    }

    bool flush()
    {
        if (!dirty_)
            return true;
        // While bytes are buffered the position lies in their ECC block: a write that fills
        // it flushes before moving on, and a seek flushes before it leaves.
        uint32_t first = static_cast<uint32_t>(pos_ / kEccBytes * kEccBlocks);
        fprintf(stderr, "write addr =%x\n", first);
        bool ok = atapiWrite(disc_->fd, disc_, buf_.get(), kEccBlocks, first, 0) > 0;
        // Cleared even when the write failed, so the failed block is not sent again by a later
        // flush and callers must stop on false.
        memset(buf_.get(), 0, kEccBytes);
        dirty_ = false;
        return ok;
    }

private:
    DvdDisc* disc_;
    std::unique_ptr<uint8_t[]> buf_;
    // Absolute byte offset on the disc, not within the buffer; 64 bits, because a block number
    // times the block size can exceed 32 bits.
    uint64_t pos_ = 0;
    bool dirty_ = false;
};



// Rounds up: 0 bytes take 0 blocks and 1 byte takes 1. The 64-bit argument keeps the addition from
// wrapping for lengths near 4 GiB.
uint32_t blocksOf(uint64_t bytes) { return static_cast<uint32_t>((bytes + kBlockSize - 1) / kBlockSize); }

struct DirWriter {
    explicit DirWriter(DvdDisc* d) : disc(d), out(d) {}
    DvdDisc* disc;
    EccStream out;
    uint64_t uniqueId = kFirstUniqueId;

    bool block(const uint8_t* d) { return out.write(d, kBlockSize); }

    bool fileEntry(const UdfNode* node)
    {
        uint8_t d[kBlockSize];
        uint32_t at = out.block();
        if (at != node->entryLoc) {
            fprintf(stderr, "File Entry isn't at right location %d %d\n", static_cast<int>(node->entryLoc),
                    static_cast<int>(at));
            return false;
        }
        // The root takes 0; other File Entries number upwards from kFirstUniqueId in walk order.
        // Names that share an entry through a hard link use up one number between them.
        uint64_t id = node == &disc->rootNode ? 0 : uniqueId++;
        // Tags and descriptors inside the partition hold block numbers counted from its start,
        // while the stream counts from the start of the disc.
        WriteFileEntry(disc, d, node, at - disc->partitionStart, id);
        return block(d);
    }

    bool identifiers(const UdfNode* dir, const UdfNode* parent)
    {
        uint8_t d[512];
        // 0x0A is the directory bit 0x02 plus the parent bit 0x08, which makes WriteFid leave the
        // name out. Identifiers may straddle blocks, and each one's tag takes the block it begins
        // in.
        uint32_t n = WriteFid(d, 0x0A, parent, out.block() - disc->partitionStart, disc->partitionStart);
        if (!out.write(d, n))
            return false;
        for (const UdfNode* c = dir->child; c; c = c->sibling) {
            n = WriteFid(d, c->type == kNodeDirectory ? 0x02 : 0x00, c, out.block() - disc->partitionStart,
                         disc->partitionStart);
            if (!out.write(d, n))
                return false;
        }
        return out.alignBlock();
    }

    // File Entries and identifiers in the layout's pre-order; siblings are iterated, not recursed.
    bool WriteUdfNodes()
    {
        return WalkTree(&disc->rootNode, [&](const UdfNode* node, const UdfNode* parent) {
            // In a hard-link ring just the owner gets a File Entry. The other names appear as
            // identifiers in their folders, pointing at their own entryLoc.
            bool entry = node->type == kNodeDirectory || !node->nextLink || node->linkOwner;
            if (!entry)
                return true;
            if (!out.seekBlock(node->entryLoc))
                return false;
            fprintf(stderr, "%x id(file entry)", out.block());
            PrintName16(node->id, node->id_len);
            if (!fileEntry(node))
                return false;
            // A folder's identifiers must follow its File Entry directly, because WriteFileEntry
            // records the block after the entry as the folder's data.
            return node->type != kNodeDirectory || identifiers(node, parent);
        }) && out.alignEcc();
    }

    // One path table, type L (little) or M.
    bool WritePathRecords(bool little)
    {
        std::unordered_map<const UdfNode*, uint32_t> number;
        // Path table numbers start at 1 and follow dirList order, so the root at index 0 is
        // directory 1.
        for (uint32_t i = 0; i < disc->dirCount; i++)
            number[disc->dirList[i]] = i + 1;
        uint32_t written = 0;
        for (uint32_t i = 0; i < disc->dirCount; i++) {
            const UdfNode* dir = disc->dirList[i];
            uint8_t r[300] = {};
            uint32_t extent = dir->off9660 + disc->rootLoc9660;
            // The root's name is a single zero byte, with length 1.
            std::string name = i == 0 ? std::string(1, '\0') : isoNames_.at(dir);
            r[0] = static_cast<uint8_t>(name.size());
            if (little)
                PutLE32(r + 2, extent);
            else
                PutBE32(r + 2, extent);
            // The root has no entry in parents_ and so names itself, number 1, as its parent.
            uint32_t pnum = parents_.count(dir) ? number[parents_[dir]] : 1;
            if (little)
                PutLE16(r + 6, pnum);
            else
                PutBE16(r + 6, pnum);
            memcpy(r + 8, name.data(), name.size());
            uint32_t len = 8 + static_cast<uint32_t>(name.size());
            // Records have even length: a 3-character name gives 8 + 3 = 11, padded to 12 with a
            // zero from the cleared buffer.
            len += len & 1;
            // Within the size the layout gave the table (the M table follows the L one).
            if (written + len > disc->pathTableSize || !out.write(r, len))
                return false;
            written += len;
        }
        // A table shorter than planned fails too, since its recorded size would then cover bytes
        // that are no records.
        return written == disc->pathTableSize;
    }

    bool WritePathTables()
    {
        for (uint32_t i = 0; i < disc->dirCount; i++) {
            // Identifiers come back in child-list order, so a running index pairs them with the
            // children. They are computed once here and kept for both tables and for WriteIsoDirs.
            std::vector<std::string> ids = IsoIdentifiers(disc->dirList[i]);
            size_t k = 0;
            for (const UdfNode* c = disc->dirList[i]->child; c; c = c->sibling) {
                isoNames_[c] = ids[k++];
                if (c->type == kNodeDirectory)
                    parents_[c] = disc->dirList[i];
            }
        }
        if (!WritePathRecords(true) || !out.seekBlock(disc->lPathLoc + blocksOf(disc->pathTableSize)))
            return false;
        // The M table starts on the first block after those the L table occupies, and the volume
        // descriptors' idea of that place must agree with the stream.
        if (out.block() != disc->mPathLoc)
            return false;
        return WritePathRecords(false) && out.alignEcc();
    }

    bool isoRecord(uint32_t extent, uint32_t size, int64_t when, uint8_t flags, const std::string& name, int8_t cgms,
                   int8_t pSysType)
    {
        uint8_t r[300];
        uint32_t n = WriteIsoRecord(r, extent, size, when, flags, name.data(), static_cast<uint32_t>(name.size()), cgms,
                                    pSysType);
        // A record never crosses a sector, nor reaches past the size its folder was laid out
        // with (the next folder's records).
        uint64_t at = out.pos() % kBlockSize + n > kBlockSize ? (out.pos() + kBlockSize - 1) / kBlockSize * kBlockSize
                                                              : out.pos();
        // Tested with the offset already moved to the next sector, before anything is written, so
        // a record that does not fit leaves the stream untouched.
        if (at + n > folderEnd_) {
            fprintf(stderr, "ISO9660 records past their folder's size\n");
            return false;
        }
        // The rest of the sector stays zero, and a zero length byte tells readers that no more
        // records follow in it.
        if (at != out.pos() && !out.alignBlock())
            return false;
        return out.write(r, n);
    }

    // A folder's own record and its parent's.
    bool WriteDotRecords(const UdfNode* dir, const UdfNode* parent)
    {
        // The identifiers are the single bytes 0 and 1. WalkTree passes the root as its own
        // parent, so both of the root's records describe the root.
        return isoRecord(dir->off9660 + disc->rootLoc9660, dir->size9660, dir->time, 2, std::string(1, '\0'),
                         dir->cgms, dir->pSysType) &&
               isoRecord(parent->off9660 + disc->rootLoc9660, parent->size9660, parent->time, 2,
                         std::string(1, '\1'), parent->cgms, parent->pSysType);
    }

    bool WriteIsoDirs()
    {
        return WalkTree(&disc->rootNode, [&](const UdfNode* dir, const UdfNode* parent) {
            if (dir->type != kNodeDirectory)
                return true;
            if (!out.seekBlock(disc->rootLoc9660 + dir->off9660))
                return false;
            // Set before the dot records, because isoRecord checks those against it as well.
            folderEnd_ = out.pos() + dir->size9660;
            if (!WriteDotRecords(dir, parent))
                return false;
            for (const UdfNode* c = dir->child; c; c = c->sibling) {
                bool isDir = c->type == kNodeDirectory;
                // A folder's off9660 counts from the root's records, a file's is used as an
                // absolute block. Empty files record extent 0.
                uint32_t extent = isDir ? c->off9660 + disc->rootLoc9660 : (c->len ? c->off9660 : 0);
                if (!isoRecord(extent, c->size9660, c->time, isDir ? 2 : 0, isoNames_.at(c), c->cgms, c->pSysType))
                    return false;
            }
            return out.alignBlock();
        }) && out.alignEcc() && out.flush();
    }

    std::unordered_map<const UdfNode*, const UdfNode*> parents_;
    // Byte position just past the current folder's records.
    uint64_t folderEnd_ = 0;
    // Every node's ISO9660 identifier, as the layout sized it.
    std::unordered_map<const UdfNode*, std::string> isoNames_;
};

}  // namespace

// Sums the 48 bytes in front of the checksum field, including the identifier at offset 16, so
// those must be filled in first.
uint16_t EaHeaderChecksum(const uint8_t* attribute)
{
    uint32_t sum = 0;
    for (int i = 0; i < 48; i++)
        sum += attribute[i];
    return static_cast<uint16_t>(sum);
}

void WriteEaSpace(uint8_t* ea, uint32_t at, int8_t cgms, int8_t pSysType)
{
    static const uint8_t rev[] = {0x02, 0x01};
    memset(ea, 0, kEaLength);
    PutLE32(ea + 16, 24);
    PutLE32(ea + 20, kEaLength);
    // Seals the header alone: 8 bytes of offsets after the 16-byte tag. The attributes behind it
    // carry their own checksums.
    SealTag(ea, kTagEaHeader, at, 8);
    uint8_t* free = ea + 24;
    PutLE32(free, 2048);
    free[4] = 1;
    PutLE32(free + 8, 52);
    PutLE32(free + 12, 4);
    PutRegid(free + 16, 0, "*UDF FreeEASpace", rev, sizeof rev);
    PutLE16(free + 48, EaHeaderChecksum(free));
    uint8_t* cg = ea + 76;
    PutLE32(cg, 2048);
    cg[4] = 1;
    PutLE32(cg + 8, 56);
    PutLE32(cg + 12, 8);
    PutRegid(cg + 16, 0, "*UDF DVD CGMS Info", rev, sizeof rev);
    PutLE16(cg + 48, EaHeaderChecksum(cg));
    // The two low bits move to bits 4 and 5, so a value of 3 is stored as 0x30.
    cg[50] = static_cast<uint8_t>((cgms & 3) << 4);
    cg[52] = static_cast<uint8_t>(pSysType);
}

// Fills a whole block and returns the bytes used: with the attributes and one descriptor, 176 +
// 132 + 8 = 316.
uint32_t WriteFileEntry(DvdDisc* disc, uint8_t* d, const UdfNode* node, uint32_t at, uint64_t uniqueId)
{
    memset(d, 0, kBlockSize);
    PutLE16(d + 20, 4);
    PutLE16(d + 24, 1);
    d[27] = node->type;
    PutLE16(d + 34, 0x0230);
    PutLE32(d + 36, 0xFFFFFFFF);
    PutLE32(d + 40, 0xFFFFFFFF);
    bool dir = node->type == kNodeDirectory;
    // Both values grant read to owner, group and others; the folder's adds the three execute bits,
    // which allow searching it.
    PutLE32(d + 44, dir ? 0x14A5 : 0x1084);
    PutLE16(d + 48, node->lnkCnt);
    PutLE64(d + 56, node->len);
    PutLE64(d + 64, blocksOf(node->len));
    MakeTimestamps(node->time, d + 72, nullptr, nullptr);
    memcpy(d + 84, d + 72, 12);
    memcpy(d + 96, d + 72, 12);
    PutLE32(d + 108, 1);
    PutImplId(d + 128);
    PutLE64(d + 160, uniqueId);
    // A negative cgms means no extended attributes, and the allocation descriptors then start at
    // offset 176.
    uint32_t ea = node->cgms >= 0 ? kEaLength : 0;
    PutLE32(d + 168, ea);
    if (ea)
        WriteEaSpace(d + 176, at, node->cgms, node->pSysType);
    // One short descriptor per extent of at most a 30-bit length; an empty file has none
    // recorded (length 0, position 0).
    uint32_t position = dir ? at + 1 : (node->len ? node->loc - disc->partitionStart : 0);
    uint32_t left = node->len;
    uint32_t ads = 0;
    uint8_t* ad = d + 176 + ea;
    // Runs at least once, which gives an empty file its zero descriptor. A file one byte longer
    // than kMaxExtentBytes gets two, the second of length 1.
    do {
        uint32_t n = left > kMaxExtentBytes ? kMaxExtentBytes : left;
        PutLE32(ad + 8 * ads, n);
        PutLE32(ad + 8 * ads + 4, position);
        position += blocksOf(n);
        left -= n;
        ads++;
    } while (left > 0);
    PutLE32(d + 172, 8 * ads);
    uint16_t crcLength = static_cast<uint16_t>(160 + ea + 8 * ads);
    SealTag(d, kTagFileEntry, at, crcLength);
    return crcLength + 16u;
}

// Needs a buffer of 512 bytes, which it clears in full. The longest name, 127 wide characters,
// takes 38 + 1 + 254 = 293 bytes, padded to 296.
uint32_t WriteFid(uint8_t* d, uint8_t characteristics, const UdfNode* node, uint32_t at, uint32_t partitionStart)
{
    memset(d, 0, 512);
    PutLE16(d + 16, 1);
    d[18] = characteristics;
    PutLE32(d + 20, kBlockSize);
    PutLE32(d + 24, node->entryLoc - partitionStart);
    uint32_t idLen = 0;
    if (!(characteristics & 0x08)) {
        uint32_t chars = node->id_len / 2u;
        // The leading byte gives the bits per character, 8 or 16, and counts in the length: "abc"
        // is 4 bytes narrow, and a wide name of three characters is 7.
        if (NameIsWide(node->id, node->id_len)) {
            d[38] = 16;
            memcpy(d + 39, node->id, node->id_len);
            idLen = 1 + 2 * chars;
        } else {
            d[38] = 8;
            Name16To8(reinterpret_cast<char*>(d + 39), node->id, chars);
            d[39 + chars] = 0;
            idLen = 1 + chars;
        }
    }
    d[19] = static_cast<uint8_t>(idLen);
    // Rounded up to a multiple of 4: a parent entry without a name takes 40 bytes, the narrow name
    // "abc" 38 + 4 = 42, padded to 44.
    uint32_t padded = (38 + idLen + 3) / 4 * 4;
    SealTag(d, kTagFid, at, static_cast<uint16_t>(padded - 16));
    return padded;
}

uint32_t WriteIsoRecord(uint8_t* d, uint32_t extent, uint32_t size, int64_t when, uint8_t flags, const char* name,
                        uint32_t nameLen, int8_t cgms, int8_t pSysType)
{
    // An empty name is recorded as one zero byte, the identifier of the folder itself.
    uint32_t idLen = nameLen ? nameLen : 1;
    uint32_t len = 33 + idLen;
    len += len & 1;
    // Six more bytes follow the padded record when cgms is not negative: a 4-character name takes
    // 37, padded to 38, then 44 in all. The total must fit the single length byte.
    uint32_t total = len + (cgms >= 0 ? 6 : 0);
    memset(d, 0, total);
    d[0] = static_cast<uint8_t>(total);
    PutLE32(d + 2, extent);
    PutBE32(d + 6, extent);
    PutLE32(d + 10, size);
    PutBE32(d + 14, size);
    MakeTimestamps(when, nullptr, nullptr, d + 18);
    d[25] = flags;
    PutLE16(d + 28, 1);
    PutBE16(d + 30, 1);
    d[32] = static_cast<uint8_t>(idLen);
    if (nameLen)
        memcpy(d + 33, name, nameLen);
    if (cgms >= 0) {
        d[len] = static_cast<uint8_t>((cgms & 3) << 4);
        d[len + 2] = static_cast<uint8_t>(pSysType);
    }
    return total;
}

int WriteFsd(DvdDisc* disc, uint8_t* d, uint32_t block)
{
    if (block != disc->partitionStart + disc->fsdLoc) {
        fprintf(stderr, "Fatal Error: Partition Starting Location = %d Current Logical Sector = %d\n",
                static_cast<int>(disc->partitionStart + disc->fsdLoc), static_cast<int>(block));
        return -1;
    }
    memset(d, 0, kBlockSize);
    MakeTimestamps(disc->createTime, d + 16, nullptr, nullptr);
    PutLE16(d + 28, 3);
    PutLE16(d + 30, 3);
    PutLE32(d + 32, 1);
    PutLE32(d + 36, 1);
    PutCharspec(d + 48);
    PutDstring(d + 112, 128, disc->volumeId);
    PutCharspec(d + 240);
    PutDstring(d + 304, 32, disc->volumeId);
    PutLE32(d + 400, kBlockSize);
    // The root's File Entry lies two blocks on, behind this descriptor and the terminator
    // WriteDirArea writes next.
    PutLE32(d + 404, disc->fsdLoc + 2);
    PutDomainId(d + 416);
    SealTag(d, kTagFsd, disc->fsdLoc, kCrc496);
    return 0;
}

int WriteDirArea(DvdDisc* disc)
{
    DirWriter w(disc);
    if (!w.out.alloc()) {
        fprintf(stderr, "No enough memory for directory writing buffer\n");
        return -1;
    }
    uint32_t fsd = disc->partitionStart + disc->fsdLoc;
    w.out.start(fsd);
    uint8_t d[kBlockSize];
    if (WriteFsd(disc, d, fsd) < 0 || !w.block(d))
        return -1;
    WriteTd(d, disc->fsdLoc + 1);
    if (!w.block(d) || !w.WriteUdfNodes())
        return -1;
    // WriteUdfNodes ends on an ECC boundary, so the layout must have rounded the same way.
    if (w.out.block() != disc->lPathLoc) {
        fprintf(stderr, "L Path Table isn't at right location %d %d\n", static_cast<int>(disc->lPathLoc),
                static_cast<int>(w.out.block()));
        return -1;
    }
    if (!w.WritePathTables())
        return -1;
    if (w.out.block() != disc->rootLoc9660) {
        fprintf(stderr, "Directory Record of Root isn't at right location\n");
        return -1;
    }
    if (!w.WriteIsoDirs())
        return -1;
    fprintf(stderr, "curSector=%d  predict end LSN=%d\n", static_cast<int>(w.out.block()),
            static_cast<int>(disc->rootLoc9660 + disc->dirAreaOffset));
    return 0;
}

int WriteFileStructure(DvdDisc* disc)
{
    int rc = WriteDirArea(disc);
    // Freed on failure as well, so another attempt needs a new layout pass to rebuild the list.
    FreeDirList(disc);
    return rc;
}
