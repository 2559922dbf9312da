// parser.cpp: UDF 1.02 and ISO9660 readers. Every length read from the disc is bounded by the
// buffer it describes before use; trees are walked with a depth bound and each directory is
// read once, so no volume makes the reader loop, recurse without end or read outside a buffer.
#include "parser.h"

#include "cfg.h"
#include "udf_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint32_t kFeHeader = 176;
constexpr uint16_t kTagExtendedFileEntry = 266;

// Tag checks: checksum, then CRC over a length that stays inside the block.
enum class TagCheck { Ok, Checksum, Crc };
TagCheck checkTag(const uint8_t* d, uint32_t available)
{
    if (TagChecksum(d) != d[4])
        return TagCheck::Checksum;
    uint32_t crcLen = GetLE16(d + 10);
    if (16 + crcLen > available || TagCrc(d + 16, crcLen) != GetLE16(d + 8))
        return TagCheck::Crc;
    return TagCheck::Ok;
}

bool tagOk(const uint8_t* d, uint32_t available, uint16_t id)
{
    return checkTag(d, available) == TagCheck::Ok && GetLE16(d) == id;
}

// Loud tag check of the sequence parsers.
bool tagOkLoud(const uint8_t* d)
{
    switch (checkTag(d, kBlockSize)) {
    case TagCheck::Checksum:
        fprintf(stderr, "Checksum error(%x %x)\n", TagChecksum(d), d[4]);
        return false;
    case TagCheck::Crc:
        fprintf(stderr, "CRC error\n");
        return false;
    default:
        return true;
    }
}

bool readBlocks(DvdDisc* disc, uint32_t lba, uint32_t count, void* buffer)
{
    return udfReadBlocks(disc->fd, disc->profile, &disc->rsat, lba, count, buffer) ==
           static_cast<int64_t>(count) * kBlockSize;
}

// Sets the slot's volume identifier from up to kMaxIdChars 8-bit characters.
void setVolumeText(DvdDisc* disc, const uint8_t* text, size_t n)
{
    if (n > kMaxIdChars)
        n = kMaxIdChars;
    memset(disc->volumeId, 0, sizeof disc->volumeId);
    disc->volumeId[0] = 8;
    memcpy(disc->volumeId + 1, text, n);
    disc->volumeIdText = reinterpret_cast<const char*>(disc->volumeId + 1);
}

void readOnly(DvdDisc* disc, const UdfNode* node, const char* why)
{
    fprintf(stderr, "[io/udfaccess/parser] %s: ", why);
    PrintName16(node->id, node->id_len);
    fprintf(stderr, "the disc opens read-only\n");
    disc->appendable = 0;
}

// What the reader found and the tree cannot hold (a name, a structure): a sync would write a
// volume without it, so the disc takes nothing more.
void readOnlyNamed(DvdDisc* disc, const char* why, const std::string& name)
{
    fprintf(stderr, "[io/udfaccess/parser] %s: %s: the disc opens read-only\n", why, name.c_str());
    disc->appendable = 0;
}

uint32_t blocksOf(uint64_t bytes) { return static_cast<uint32_t>((bytes + kBlockSize - 1) / kBlockSize); }

// A directory's bytes: its extents (or the File Entry's embedded area), bounded.
struct DirData {
    std::vector<uint8_t> bytes;
};

// The allocation of a File Entry: its descriptors walked once.
struct Allocation {
    uint32_t adType = 0;        // 0 short, 1 long, 3 embedded
    const uint8_t* area = nullptr;
    uint32_t areaLen = 0;
    const uint8_t* ea = nullptr;
    uint32_t eaLen = 0;
};

// Where a File Entry's lengths and areas lie: the plain one, or the extended one (tag 266)
// that later revisions write.
struct EntryLayout {
    uint32_t eaLength, adLength, header;
};
EntryLayout layoutOf(const uint8_t* fe)
{
    if (GetLE16(fe) == kTagExtendedFileEntry)
        return {208, 212, 216};
    return {168, 172, kFeHeader};
}

bool allocationOf(const uint8_t* fe, Allocation* a)
{
    EntryLayout l = layoutOf(fe);
    uint32_t ea = GetLE32(fe + l.eaLength), ad = GetLE32(fe + l.adLength);
    if (ea > kBlockSize || ad > kBlockSize || l.header + ea + ad > kBlockSize)
        return false;
    a->adType = GetLE16(fe + 34) & 7;
    a->area = fe + l.header + ea;
    a->areaLen = ad;
    a->ea = fe + l.header;
    a->eaLen = ea;
    return true;
}

class UdfReader {
public:
    explicit UdfReader(DvdDisc* d) : disc_(d) {}

    // Reads the File Entries of a node and its following siblings and, for directories, their
    // children; siblings are iterated, children recursed to a bounded depth.
    bool GetUDFFileStruct(UdfNode* node, bool rootOnlyVideo, int depth)
    {
        if (depth > kMaxTreeDepth) {
            fprintf(stderr, "[io/udfaccess/parser] tree deeper than %d, not read further\n", kMaxTreeDepth);
            return false;
        }
        bool ok = true;
        for (UdfNode* n = node; n; n = n->sibling) {
            if (!entry(n))
                return false;
            if (n->type == kNodeDirectory && !children(n, rootOnlyVideo && n == &disc_->rootNode))
                ok = false;
            if (n->child && !GetUDFFileStruct(n->child, false, depth + 1))
                ok = false;
        }
        return ok;
    }

private:
    // A File Entry block, from the read-ahead of its neighbours when it holds it: a folder's
    // entries mostly lie one after another, and one command then reads many.
    bool readEntry(uint32_t block)
    {
        if (block >= aheadFirst_ && block < aheadFirst_ + aheadCount_) {
            memcpy(disc_->sectorBuffer, ahead_.data() + static_cast<size_t>(block - aheadFirst_) * kBlockSize, kBlockSize);
            return true;
        }
        uint32_t count = kReadAhead;
        if (disc_->capacity && block < disc_->capacity)
            count = std::min(count, disc_->capacity - block);
        ahead_.resize(static_cast<size_t>(kReadAhead) * kBlockSize);
        if (count > 1 && readBlocks(disc_, block, count, ahead_.data())) {
            aheadFirst_ = block;
            aheadCount_ = count;
            memcpy(disc_->sectorBuffer, ahead_.data(), kBlockSize);
            return true;
        }
        aheadCount_ = 0;
        return readBlocks(disc_, block, 1, disc_->sectorBuffer);
    }

    bool entry(UdfNode* n)
    {
        if (!readEntry(n->entryLoc))
            return false;
        uint8_t before = n->type;
        if (ParseFileEntry(disc_, disc_->sectorBuffer, n, disc_->partitionStart) < 0)
            return false;
        // The File Entry decides the kind: keep the counts with it.
        if (before != n->type && (before == kNodeDirectory) != (n->type == kNodeDirectory)) {
            if (n->type == kNodeDirectory) {
                disc_->fileCount--;
                disc_->dirCount++;
            } else {
                disc_->dirCount--;
                disc_->fileCount++;
            }
        }
        memcpy(fe_, disc_->sectorBuffer, kBlockSize);
        return true;
    }

    // The directory's identifier bytes from the File Entry in fe_.
    bool directoryBytes(UdfNode* dir, std::vector<uint8_t>& out)
    {
        Allocation a;
        if (!allocationOf(fe_, &a))
            return false;
        if (a.adType == 3) {
            out.assign(a.area, a.area + a.areaLen);
            return true;
        }
        if (dir->len > kMaxDirectoryBytes || (disc_->capacity && blocksOf(dir->len) > disc_->capacity)) {
            fprintf(stderr, "[io/udfaccess/parser] directory of %u bytes refused\n", dir->len);
            return false;
        }
        uint32_t step = a.adType == 1 ? 16 : 8;
        out.clear();
        for (uint32_t at = 0; at + step <= a.areaLen && out.size() < dir->len; at += step) {
            uint32_t len = GetLE32(a.area + at) & 0x3FFFFFFF;
            if (len == 0)
                break;
            uint32_t pos = GetLE32(a.area + at + 4) + disc_->partitionStart;
            len = std::min<uint32_t>(len, dir->len - static_cast<uint32_t>(out.size()));
            size_t base = out.size();
            out.resize(base + static_cast<size_t>(blocksOf(len)) * kBlockSize);
            if (!readBlocks(disc_, pos, blocksOf(len), out.data() + base))
                return false;
            out.resize(base + len);
        }
        return true;
    }

    bool children(UdfNode* dir, bool onlyVideo)
    {
        if (!seen_.insert(dir->entryLoc).second) {
            // A second name of one folder: the tree holds it empty, so no sync may write it.
            fprintf(stderr, "[io/udfaccess/parser] directory at %u met again, skipped\n", dir->entryLoc);
            readOnly(disc_, dir, "a folder with two names");
            return true;
        }
        std::vector<uint8_t> data;
        if (!directoryBytes(dir, data)) {
            fprintf(stderr, "Memery isn't enough for reading File Identifier\n");
            return false;
        }
        uint32_t off = 0, size = static_cast<uint32_t>(data.size());
        while (off < size) {
            uint8_t ch;
            uint32_t icb, idLen, iuLen;
            int n = ParseFid(data.data() + off, size - off, &ch, &icb, &idLen, &iuLen, disc_->partitionStart);
            if (n <= 0) {
                // Zeros may pad a folder's end; anything else is identifiers the tree would lose.
                if (std::any_of(data.begin() + off, data.end(), [](uint8_t b) { return b != 0; }))
                    readOnly(disc_, dir, "a File Identifier that does not parse in");
                break;
            }
            const uint8_t* id = data.data() + off + 38 + iuLen;
            off += static_cast<uint32_t>(n);
            if (ch & 0x0C)
                continue;
            take(dir, id, idLen, icb, ch, onlyVideo);
        }
        return true;
    }

    void take(UdfNode* dir, const uint8_t* id, uint32_t idLen, uint32_t icb, uint8_t ch, bool onlyVideo)
    {
        int width = idLen > 0 ? id[0] : 0;
        uint32_t nameLen = idLen > 0 ? idLen - 1 : 0;
        std::string shown;
        for (uint32_t i = 0; i < nameLen; i++)
            if (width == 8 || (width == 16 && i % 2 == 1))
                shown += static_cast<char>(id[1 + i]);
        if ((width != 8 && width != 16) || nameLen == 0 || (width == 16 && nameLen % 2)) {
            fprintf(stderr, "[ERROR][io/udfaccess/parser::GetUDFFileStruct] fail to insert node: %s(file entry=0x%X), skip it.\n",
                    shown.c_str(), icb);
            readOnlyNamed(disc_, "a name the tree cannot hold", shown);
            return;
        }
        if (onlyVideo) {
            bool video = CompareName(reinterpret_cast<const uint8_t*>("\0V\0I\0D\0E\0O\0_\0T\0S"), 16, id + 1, width,
                                     nameLen) == 0 ||
                         CompareName(reinterpret_cast<const uint8_t*>("\0A\0U\0D\0I\0O\0_\0T\0S"), 16, id + 1, width,
                                     nameLen) == 0;
            if (!video)
                return;
        }
        UdfNode* child = InsertNode(disc_, dir, width, nameLen, id + 1, 0, 0, (ch & 0x02) ? kNodeDirectory : kNodeFile,
                                    0, 0, 0);
        if (!child) {
            // Too long, a duplicate or no memory: skipped here, so the volume is not rewritten.
            fprintf(stderr, "[ERROR][io/udfaccess/parser::GetUDFFileStruct] fail to insert node: %s(file entry=0x%X), skip it.\n",
                    shown.c_str(), icb);
            readOnlyNamed(disc_, "a name the tree cannot hold", shown);
            return;
        }
        child->entryLoc = icb;
    }

    static constexpr uint32_t kReadAhead = 32;
    DvdDisc* disc_;
    uint8_t fe_[kBlockSize];
    std::unordered_set<uint32_t> seen_;
    std::vector<uint8_t> ahead_;
    uint32_t aheadFirst_ = 0, aheadCount_ = 0;
};

}  // namespace

int ParseIsoPvd(const uint8_t* sector, DvdDisc* disc)
{
    if (memcmp(sector, "\x01" "CD001", 6) != 0) {
        fprintf(stderr, ":-( doesn't look like isofs...\n");
        return -1;
    }
    size_t n = 0;
    while (n < 32 && sector[40 + n] != ' ')
        n++;
    setVolumeText(disc, sector + 40, n);
    disc->volumeSpaceSize = GetLE32(sector + 80);
    disc->pathTableSize = GetLE32(sector + 132);
    disc->lPathLoc = GetLE32(sector + 140);
    const uint8_t* m = sector + 148;
    disc->mPathLoc = static_cast<uint32_t>(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3];
    disc->rootLoc9660 = GetLE32(sector + 158);
    disc->rootSize9660 = GetLE32(sector + 166);
    return 0;
}

int ParseAnchor(const uint8_t* sector, uint32_t* mainLoc, uint32_t* reserveLoc, uint32_t* mainLen,
                uint32_t* reserveLen)
{
    if (!tagOk(sector, kBlockSize, kTagAnchor))
        return -1;
    *mainLoc = GetLE32(sector + 20);
    *reserveLoc = GetLE32(sector + 28);
    if (mainLen)
        *mainLen = GetLE32(sector + 16);
    if (reserveLen)
        *reserveLen = GetLE32(sector + 24);
    return 0;
}

int FindAnchor(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t capacity, uint32_t* mainLoc,
               uint32_t* reserveLoc, uint32_t* mainLen, uint32_t* reserveLen)
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBlockSize]);
    if (!buf) {
        fprintf(stderr, "Failed to allocate memory\n");
        return -1;
    }
    uint32_t tries[2];
    int n = 0;
    if (capacity != 0)
        tries[n++] = capacity - 1;
    if (capacity >= 257)
        tries[n++] = capacity - 257;
    for (int i = 0; i < n; i++) {
        fprintf(stderr, "Anchor loc=%d\n", static_cast<int>(tries[i]));
        if (udfReadBlocks(fd, profile, rsat, tries[i], 1, buf.get()) == kBlockSize &&
            ParseAnchor(buf.get(), mainLoc, reserveLoc, mainLen, reserveLen) == 0)
            return 0;
    }
    return -1;
}

int ParseVdsDescriptor(const uint8_t* sector, DvdDisc* disc, uint32_t* lvidLoc, uint32_t* tag, uint32_t* lvidLen)
{
    if (!tagOkLoud(sector))
        return -1;
    *tag = GetLE16(sector);
    switch (*tag) {
    case kTagTd:
        if (!disc)
            return 0;
        return disc->partitionStart && disc->partitionLength && disc->lvidLoc ? 0 : -1;
    case kTagPvd:
        if (disc && !disc->volumeIdText) {
            uint32_t n = sector[55];
            // The length counts the compression identifier. 16-bit characters are narrowed
            // ("_" for one above 0xFF): the volume name is kept 8-bit.
            if (n > 1 && n <= 31 && sector[24] == 8) {
                setVolumeText(disc, sector + 25, n - 1);
            } else if (n > 2 && n <= 31 && sector[24] == 16) {
                uint8_t text[kMaxIdChars];
                size_t chars = 0;
                for (uint32_t i = 0; i + 1 < n - 1 && chars < sizeof text; i += 2)
                    text[chars++] = sector[25 + i] ? '_' : sector[26 + i];
                setVolumeText(disc, text, chars);
            } else {
                setVolumeText(disc, sector + 25, 0);
            }
        }
        return 0;
    case kTagIuvd:
    case kTagUsd:
        return 0;
    case kTagPd:
        if (disc) {
            disc->partitionStart = GetLE32(sector + 188);
            disc->partitionLength = GetLE32(sector + 192);
        }
        return 0;
    case kTagLvd:
        if (disc) {
            disc->lvidLoc = GetLE32(sector + 436);
            disc->fsdLoc = GetLE32(sector + 252);
        }
        *lvidLoc = GetLE32(sector + 436);
        if (lvidLen)
            *lvidLen = GetLE32(sector + 432);
        return 0;
    default:
        fprintf(stderr, "Unknown Tag Identifier\n");
        return -1;
    }
}

int ParseLvid(const uint8_t* sector, uint32_t* tag, uint32_t* readRevision, uint32_t* writeRevision)
{
    if (!tagOkLoud(sector))
        return -1;
    *tag = GetLE16(sector);
    if (*tag == kTagTd)
        return 0;
    if (*tag != kTagLvid) {
        fprintf(stderr, "Unknown Tag Identifier\n");
        return -1;
    }
    // The revisions sit after one partition's two tables: read them there when the descriptor
    // says one partition, else behind the number it gives, within the block.
    uint32_t partitions = GetLE32(sector + 72);
    uint32_t iuLen = GetLE32(sector + 76);
    uint64_t iu = 80 + 8ull * partitions;
    if (iuLen < 46 || iu + 46 > kBlockSize) {
        fprintf(stderr, "Unknown Implementation Use\n");
        return -1;
    }
    *readRevision = GetLE16(sector + iu + 40);
    *writeRevision = GetLE16(sector + iu + 42);
    return 0;
}

int ParseFsd(const uint8_t* sector, const DvdDisc* disc, uint32_t* rootBlock)
{
    if (!tagOk(sector, kBlockSize, kTagFsd))
        return -1;
    *rootBlock = GetLE32(sector + 404) + disc->partitionStart;
    return 0;
}

int GetCgmsInfo(const uint8_t* ea, uint32_t length)
{
    if (length < 24 || !tagOk(ea, length, kTagEaHeader))
        return 0;
    uint32_t implLoc = GetLE32(ea + 16);
    if (implLoc >= length)
        return 0;
    // Attributes from byte 24; a length of 0 or one reaching past the area ends the scan.
    for (uint32_t at = 24; at + 51 <= length;) {
        const uint8_t* a = ea + at;
        uint32_t len = GetLE32(a + 8);
        if (memcmp(a + 17, "*UDF DVD CGMS Info", 18) == 0)
            return (a[50] >> 4) & 3;
        if (len == 0 || len > length - at)
            break;
        at += len;
    }
    return 0;
}

int ParseFileEntry(DvdDisc* disc, const uint8_t* sector, UdfNode* node, uint32_t partitionStart)
{
    if (!tagOk(sector, kBlockSize, kTagFileEntry) && !tagOk(sector, kBlockSize, kTagExtendedFileEntry))
        return -1;
    Allocation a;
    if (!allocationOf(sector, &a)) {
        fprintf(stderr, "[io/udfaccess/parser] File Entry lengths past its block\n");
        return -1;
    }
    node->type = sector[27];
    node->perm = GetLE32(sector + 44);
    // The modification time stays the file's: a later volume records it again.
    int64_t when = ReadEcmaTimestamp(sector + (GetLE16(sector) == kTagExtendedFileEntry ? 92 : 84));
    if (when >= 0)
        node->time = when;
    node->lnkCnt = GetLE16(sector + 48);
    // Every file joins the ring of its File Entry: the names found make the ring, whatever
    // count the entry records (CountFoundLinks gives each ring its count afterwards).
    if (node->type == kNodeFile) {
        if (node->lnkCnt > kMaxLinkCount) {
            fprintf(stderr, "Error: File Link Count=%d > %d\n", static_cast<int>(node->lnkCnt), 16);
            return -1;
        }
        auto [ring, added] = disc->shareRings.emplace(node->entryLoc, node);
        if (added) {
            node->linkOwner = 1;
        } else {
            // The ring grows by the names found; the count recorded says nothing of them.
            UdfNode* first = ring->second;
            UdfNode* last = first;
            uint32_t members = 1;
            while (last->nextLink && last->nextLink != first) {
                last = last->nextLink;
                members++;
            }
            if (members >= kMaxLinkCount) {
                fprintf(stderr, "Error: LOOP=%d \n", static_cast<int>(members + 1));
                return -1;
            }
            last->nextLink = node;
            node->nextLink = first;
        }
    }
    uint64_t info = GetLE64(sector + 56);
    node->len = static_cast<uint32_t>(info);
    node->cgms = a.eaLen ? static_cast<int8_t>(GetCgmsInfo(a.ea, a.eaLen)) : 0;
    node->pSysType = 0;
    if (info > 0xFFFFFFFFull)
        readOnly(disc, node, "length of 4 GiB or more");

    if (a.adType == 3) {
        // Embedded data: a folder's identifiers are read from here; a file's bytes have no place.
        node->loc = node->off9660 = 0;
        if (node->type != kNodeDirectory)
            readOnly(disc, node, "data embedded in its File Entry");
        return 0;
    }
    if (a.adType > 1) {
        readOnly(disc, node, "extended allocation descriptors");
        node->loc = node->off9660 = 0;
        node->len = 0;
        return 0;
    }
    uint32_t step = a.adType == 1 ? 16 : 8;
    uint64_t sum = 0;
    uint32_t at = 0, expect = 0;
    bool gaps = false, unrecorded = false;
    node->loc = node->off9660 = 0;
    for (; at + step <= a.areaLen; at += step) {
        uint32_t raw = GetLE32(a.area + at);
        uint32_t len = raw & 0x3FFFFFFF;
        if (len == 0 && raw == 0)
            break;
        uint32_t pos = GetLE32(a.area + at + 4);
        if (raw >> 30)
            unrecorded = true;
        if (at == 0)
            node->loc = node->off9660 = pos + partitionStart;
        else if (pos != expect)
            gaps = true;
        expect = pos + blocksOf(len);
        sum += len;
    }
    // What follows the last descriptor must be zero padding, and the extents must add up.
    bool padding = true;
    for (uint32_t i = at; i < a.areaLen; i++)
        padding = padding && a.area[i] == 0;
    if (sum != info || !padding) {
        PrintName16(node->id, node->id_len);
        fprintf(stderr, "L_AD(%x) isn't right\n", a.areaLen - at);
        node->loc = node->off9660 = 0;
        node->len = 0;
        // Kept empty in the tree: a sync would write it so.
        readOnly(disc, node, "extents that do not add up to the length");
        return 0;
    }
    if (gaps || unrecorded)
        readOnly(disc, node, gaps ? "extents with gaps" : "unrecorded extents");
    return 0;
}

int ParseFid(const uint8_t* bytes, uint32_t available, uint8_t* characteristics, uint32_t* icbBlock,
             uint32_t* idLen, uint32_t* iuLen, uint32_t partitionStart)
{
    if (available < 38 || !tagOk(bytes, available, kTagFid))
        return -1;
    *characteristics = bytes[18];
    *idLen = bytes[19];
    *icbBlock = GetLE32(bytes + 24) + partitionStart;
    *iuLen = GetLE16(bytes + 36);
    uint32_t padded = (38 + *iuLen + *idLen + 3) / 4 * 4;
    if (padded > available)
        return -1;
    return static_cast<int>(padded);
}

int ReadUdfTree(DvdDisc* disc)
{
    uint32_t root;
    if (!readBlocks(disc, disc->partitionStart + disc->fsdLoc, 1, disc->sectorBuffer) ||
        ParseFsd(disc->sectorBuffer, disc, &root) < 0)
        return -1;
    disc->rootNode.entryLoc = root;
    UdfReader reader(disc);
    if (!reader.GetUDFFileStruct(&disc->rootNode, (disc->profile & 0xFFFF) == 0x10, 0))
        return -1;
    CountFoundLinks(disc);
    return 0;
}

void CountFoundLinks(DvdDisc* disc)
{
    // Each ring counts the names that were found: a File Entry may record any count.
    for (auto& ring : disc->shareRings) {
        UdfNode* first = ring.second;
        int members = RingMembers(first);
        if (members <= 1) {
            first->nextLink = nullptr;
            first->linkOwner = 0;
            first->lnkCnt = 1;
            continue;
        }
        UdfNode* m = first;
        do {
            m->lnkCnt = static_cast<uint32_t>(members);
            m->linkOwner = m == first;
            m = m->nextLink;
        } while (m != first);
    }
}

int GetDirectoryRecord(DvdDisc* disc, const uint8_t* record, uint32_t available, UdfNode* dir)
{
    if (available == 0)
        return 0;
    uint32_t len = record[0];
    if (len == 0)
        return 0;
    // The record's length is checked against the bytes left before any field of it is read.
    if (len < 34 || len > available)
        return -static_cast<int>(len);
    uint32_t idLen = record[32];
    if (33 + idLen > len) {
        // Skipped, so the tree lacks whatever it names.
        readOnlyNamed(disc, "an identifier longer than its record", std::string());
        return -static_cast<int>(len);
    }
    // A one-byte identifier 0 or 1 names the folder itself or its parent (the first two
    // records; met later, as in a folder whose size runs over another's records): no name.
    if (idLen == 1 && record[33] <= 1)
        return static_cast<int>(len);
    uint8_t type = (record[25] & 0x02) ? kNodeDirectory : kNodeFile;
    uint32_t extent = GetLE32(record + 2), size = GetLE32(record + 10);
    const char* id = reinterpret_cast<const char*>(record + 33);
    // One write per record: stderr is unbuffered.
    fprintf(stderr, "Read File Identifier %.*s\n", static_cast<int>(idLen), id);
    uint32_t sysUse = 33 + idLen + ((idLen & 1) ? 0 : 1);
    int8_t cgms = len >= sysUse + 6 ? static_cast<int8_t>((record[sysUse] >> 4) & 3) : 0;
    // A system use area other than the 6 CGMS bytes this library records holds entries
    // (Rock Ridge names, modes, links) the tree has no place for.
    bool entries = len > sysUse && (len - sysUse != 6 || (record[sysUse] >= 'A' && record[sysUse] <= 'Z' &&
                                                         record[sysUse + 1] >= 'A' && record[sysUse + 1] <= 'Z'));
    // Only a version suffix (";" and digits at the end) is cut, with the "." of an empty
    // extension before it, as readers list such names: an ISO9660:1999 name records none and
    // may hold ";" itself.
    uint32_t nameLen = idLen;
    while (nameLen > 0 && id[nameLen - 1] >= '0' && id[nameLen - 1] <= '9')
        nameLen--;
    if (nameLen == idLen || nameLen == 0 || id[nameLen - 1] != ';') {
        nameLen = idLen;
    } else {
        nameLen--;
        if (nameLen > 1 && id[nameLen - 1] == '.')
            nameLen--;
    }
    std::string name(id, nameLen);
    if (entries)
        readOnlyNamed(disc, "system use entries not modelled", name);
    // A file in several extents (multi-extent flag) is one name over several records.
    if (record[25] & 0x80)
        readOnlyNamed(disc, "a file in several extents", name);
    // Bytes that are not the file's before its data (an extended attribute record), or data
    // interleaved with gaps: neither is read or written as the volume has it.
    if (record[1] || record[26] || record[27])
        readOnlyNamed(disc, record[1] ? "an extended attribute record" : "an interleaved file", name);
    UdfNode* n = InsertNode(disc, dir, 8, nameLen, id, extent, size, type, 0, cgms, 0);
    if (!n) {
        fprintf(stderr, "[ERROR][io/udfaccess/parser::GetDirectoryRecord] fail to insert new node: %s\n", name.c_str());
        readOnlyNamed(disc, "a name the tree cannot hold", name);
        return -static_cast<int>(len);
    }
    int64_t when = ReadIso7Date(record + 18);
    if (when >= 0)
        n->time = when;
    return static_cast<int>(len);
}

namespace {

class IsoReader {
public:
    explicit IsoReader(DvdDisc* d) : disc_(d) {}

    bool ReadIsoDir(UdfNode* dir, int depth)
    {
        if (depth > kMaxTreeDepth) {
            fprintf(stderr, "[io/udfaccess/parser] tree deeper than %d, not read further\n", kMaxTreeDepth);
            return false;
        }
        if (!records(dir))
            return false;
        bool ok = true;
        for (UdfNode* c = dir->child; c; c = c->sibling)
            if (c->type == kNodeDirectory && !ReadIsoDir(c, depth + 1))
                ok = false;
        return ok;
    }

private:
    bool records(UdfNode* dir)
    {
        uint32_t len = dir->len;
        uint64_t limit = static_cast<uint64_t>(disc_->volumeSpaceSize) * kBlockSize;
        if (len == 0 || len > kMaxDirectoryBytes || (limit && len > limit) ||
            (disc_->capacity && blocksOf(len) > disc_->capacity)) {
            fprintf(stderr, "[io/udfaccess/parser] directory of %u bytes refused\n", len);
            return len == 0;
        }
        if (!seen_.insert(dir->off9660).second) {
            fprintf(stderr, "[io/udfaccess/parser] directory at %u met again, skipped\n", dir->off9660);
            readOnly(disc_, dir, "a folder with two names");
            return true;
        }
        std::vector<uint8_t> data;
        data.resize(static_cast<size_t>(blocksOf(len)) * kBlockSize);
        if (!readBlocks(disc_, dir->off9660, blocksOf(len), data.data()))
            return false;
        uint32_t off = 0;
        for (int self = 0; self < 2; self++) {
            if (off >= len || data[off] == 0)
                return false;
            off += data[off];
        }
        // A zero length byte pads to the next sector: records never cross one.
        while (off < len) {
            if (data[off] == 0) {
                off = (off / kBlockSize + 1) * kBlockSize;
                continue;
            }
            uint32_t sectorEnd = std::min((off / kBlockSize + 1) * kBlockSize, len);
            int n = GetDirectoryRecord(disc_, data.data() + off, sectorEnd - off, dir);
            if (n < 0) {
                if (static_cast<uint32_t>(-n) > sectorEnd - off || data[off] < 34) {
                    fprintf(stderr, "temporary error\n");
                    return false;
                }
                off += static_cast<uint32_t>(-n);
                continue;
            }
            off += static_cast<uint32_t>(n);
        }
        return true;
    }

    DvdDisc* disc_;
    std::unordered_set<uint32_t> seen_;
};

}  // namespace

int ReadIsoTree(DvdDisc* disc)
{
    disc->rootNode.off9660 = disc->rootLoc9660;
    disc->rootNode.len = disc->rootSize9660;
    IsoReader reader(disc);
    return reader.ReadIsoDir(&disc->rootNode, 0) ? 0 : -1;
}

namespace {

// A block that was never recorded (all zeros) ends a descriptor sequence as its extent does.
bool unrecorded(const uint8_t* sector)
{
    for (uint32_t i = 0; i < kBlockSize; i++)
        if (sector[i])
            return false;
    return true;
}

}  // namespace

void ScanVolume(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t capacity, uint32_t start,
                uint8_t* sector, DvdDisc* disc, VolumeScan* out)
{
    memset(out, 0, sizeof *out);
    if (udfReadBlocks(fd, profile, rsat, start + 16, 1, sector) != kBlockSize) {
        if (disc)
            fprintf(stderr, "Read Primary Volume Descriptor(ISO9660)\n");
    } else if (memcmp(sector, "\x01" "CD001", 6) == 0 && (!disc || ParseIsoPvd(sector, disc) == 0)) {
        out->fsFlags |= 1;
        uint32_t root = GetLE32(sector + 158);
        // The descriptor set up to its terminator: a supplementary descriptor (Joliet), or an
        // enhanced one over another root, holds names the primary tree does not.
        for (uint32_t b = start + 17; b < start + 16 + kMaxSequenceBlocks; b++) {
            if (udfReadBlocks(fd, profile, rsat, b, 1, sector) != kBlockSize ||
                memcmp(sector + 1, "CD001", 5) != 0 || sector[0] == 255)
                break;
            if (sector[0] == 2 && (sector[6] != 2 || GetLE32(sector + 158) != root))
                out->otherIsoTree = true;
        }
    }

    if (disc)
        fprintf(stderr, "Read UDF Volume\n");
    if (udfReadBlocks(fd, profile, rsat, start + 256, 1, sector) != kBlockSize)
        return;
    uint32_t locs[2], lens[2];
    if (ParseAnchor(sector, &locs[0], &locs[1], &lens[0], &lens[1]) < 0 &&
        FindAnchor(fd, profile, rsat, capacity, &locs[0], &locs[1], &lens[0], &lens[1]) < 0)
        return;
    out->mainVdsLocation = locs[0];
    out->reserveVdsLocation = locs[1];
    out->udfUnread = true;  // until the integrity sequence has read

    // A sequence ends at a Terminating Descriptor, at an unrecorded block or at the end of its
    // extent (ECMA-167 allows each; mkudffs ends its integrity sequence with the extent).
    bool good = false;
    uint32_t lvid = 0, lvidLen = 0;
    for (int s = 0; s < 2 && !good; s++) {
        uint32_t blocks = std::min(blocksOf(lens[s]), kMaxSequenceBlocks);
        bool sawLvd = false, ended = false, failed = false;
        for (uint32_t i = 0; i < blocks && !ended && !failed; i++) {
            uint32_t tag = 0, loc = 0, len = 0;
            if (udfReadBlocks(fd, profile, rsat, locs[s] + i, 1, sector) != kBlockSize) {
                failed = true;
            } else if (unrecorded(sector)) {
                ended = true;
            } else if (ParseVdsDescriptor(sector, disc, &loc, &tag, &len) < 0) {
                failed = true;
            } else {
                if (tag == kTagLvd) {
                    sawLvd = true;
                    lvid = loc;
                    lvidLen = len;
                }
                ended = tag == kTagTd;
            }
        }
        if (!failed && blocks > 0)
            ended = true;
        // A sequence without a Logical Volume Descriptor names no integrity sequence; a slot
        // needs its partition too.
        good = ended && !failed && sawLvd &&
               (!disc || (disc->partitionStart && disc->partitionLength && disc->lvidLoc));
    }
    if (!good) {
        fprintf(stderr, "Main/Reserve Volume Descriptor Sequence error\n");
        return;
    }
    out->lvidLocation = lvid;
    uint32_t blocks = std::min(std::max(blocksOf(lvidLen), 1u), kMaxSequenceBlocks);
    uint32_t read = 0, tag = 0;
    bool sawLvid = false;
    for (; read < blocks; read++) {
        uint32_t r = 0, w = 0;
        if (udfReadBlocks(fd, profile, rsat, lvid + read, 1, sector) != kBlockSize)
            break;
        if (unrecorded(sector)) {
            read = blocks;
            break;
        }
        if (ParseLvid(sector, &tag, &r, &w) < 0)
            break;
        if (tag == kTagLvid) {
            sawLvid = true;
            out->udfReadRevision = r;
            out->udfWriteRevision = w;
        }
        if (tag == kTagTd) {
            out->fsFlags |= 2;
            out->udfUnread = false;
            return;
        }
    }
    if (read == blocks && sawLvid) {
        out->fsFlags |= 2;
        out->udfUnread = false;
        return;
    }
    fprintf(stderr, "Logical Volume Integrity Sequence error\n");
    fprintf(stderr, "seqNum=%x tag=%x\n", read, tag);
}
