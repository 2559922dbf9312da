// footprint.cpp: every block a volume's descriptors reach, walked from the disc: each ISO9660
// descriptor set (the primary, every supplementary or enhanced one: Joliet), both path tables of
// each, every directory and file extent of every tree with Rock Ridge continuation areas, the
// boot catalogue, and the UDF sequences, integrity sequence and anchors.
#include "footprint.h"

#include "parser.h"
#include "udf_fields.h"
#include "writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint32_t kMaxFolders = 1u << 20;       // folders walked in one tree
constexpr uint32_t kMaxContinuations = 64;      // continuation areas chained from one record
constexpr uint32_t kMaxIntegrityBlocks = 256;   // an integrity extent, whatever it says

uint32_t GetBE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t blocksOf(uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

class Walk {
public:
    Walk(DvdDisc* disc, std::vector<BlockExtent>* out) : disc_(disc), out_(out) {}

    void add(uint64_t first, uint64_t blocks)
    {
        if (blocks == 0 || first >= disc_->capacity)
            return;
        uint64_t end = std::min<uint64_t>(first + blocks, disc_->capacity);
        out_->push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(end)});
    }

    bool read(uint32_t lba, uint32_t count, uint8_t* buffer)
    {
        return udfReadBlocks(disc_->fd, disc_->profile & 0xFFFF, &disc_->rsat, lba, count, buffer) ==
               static_cast<int64_t>(count) * kBlockSize;
    }

    // The System Use entries of one record or continuation area: each continuation area is
    // taken and walked too.
    void systemUse(const uint8_t* p, uint32_t n, uint32_t hops)
    {
        for (uint32_t at = 0; at + 4 <= n;) {
            const uint8_t* e = p + at;
            uint32_t len = e[2];
            if (len < 4 || at + len > n)
                return;
            if (e[0] == 'S' && e[1] == 'T')
                return;
            if (e[0] == 'C' && e[1] == 'E' && len >= 28 && hops < kMaxContinuations)
                continuation(GetLE32(e + 4), GetLE32(e + 12), GetLE32(e + 20), hops + 1);
            at += len;
        }
    }

    void continuation(uint32_t block, uint32_t offset, uint32_t length, uint32_t hops)
    {
        uint64_t blocks = blocksOf(static_cast<uint64_t>(offset) + length);
        add(block, blocks);
        if (blocks == 0 || blocks > 16)
            return;
        std::vector<uint8_t> area(blocks * kBlockSize);
        if (read(block, static_cast<uint32_t>(blocks), area.data()))
            systemUse(area.data() + offset, length, hops);
    }

    // One ISO9660 tree from its root record: every folder's extent and every record's extent
    // (extended attribute blocks first), with their System Use areas.
    void isoTree(const uint8_t* rootRecord)
    {
        std::deque<std::pair<uint32_t, uint32_t>> folders;
        folders.push_back({GetLE32(rootRecord + 2), GetLE32(rootRecord + 10)});
        for (uint32_t walked = 0; !folders.empty() && walked < kMaxFolders; walked++) {
            auto [loc, size] = folders.front();
            folders.pop_front();
            if (!seen_.insert(loc).second)
                continue;
            size = std::min(size, kMaxDirectoryBytes);
            uint64_t blocks = blocksOf(size);
            add(loc, blocks);
            if (blocks == 0 || loc + blocks > disc_->capacity)
                continue;
            std::vector<uint8_t> dir(blocks * kBlockSize);
            if (!read(loc, static_cast<uint32_t>(blocks), dir.data()))
                continue;
            for (uint64_t sector = 0; sector < blocks; sector++) {
                const uint8_t* s = dir.data() + sector * kBlockSize;
                for (uint32_t at = 0; at + 34 <= kBlockSize;) {
                    const uint8_t* r = s + at;
                    uint32_t len = r[0];
                    if (len < 34 || at + len > kBlockSize)
                        break;
                    uint32_t idLen = r[32];
                    bool self = idLen == 1 && (r[33] == 0 || r[33] == 1);
                    uint32_t extent = GetLE32(r + 2), bytes = GetLE32(r + 10);
                    if (!self) {
                        if (r[25] & 2)
                            folders.push_back({extent, bytes});
                        else
                            add(extent, r[1] + blocksOf(bytes));
                    }
                    uint32_t su = 33 + idLen + (idLen % 2 == 0 ? 1 : 0);
                    if (su < len)
                        systemUse(r + su, len - su, 0);
                    at += len;
                }
            }
        }
    }

    // The descriptor set at start+16 up to its terminator.
    void iso(uint32_t start)
    {
        uint8_t s[kBlockSize];
        for (uint32_t b = start + 16; b < start + 16 + kMaxSequenceBlocks; b++) {
            if (!read(b, 1, s) || memcmp(s + 1, "CD001", 5) != 0 || s[0] == 255)
                return;
            if (s[0] == 0 && memcmp(s + 7, "EL TORITO SPECIFICATION", 23) == 0)
                add(GetLE32(s + 71), 1);
            if (s[0] != 1 && s[0] != 2)
                continue;
            uint64_t table = blocksOf(GetLE32(s + 132));
            for (uint32_t loc : {GetLE32(s + 140), GetLE32(s + 144), GetBE32(s + 148), GetBE32(s + 152)})
                if (loc)
                    add(loc, table);
            uint8_t root[34];
            memcpy(root, s + 156, sizeof root);
            isoTree(root);
        }
    }

    // Anchors at 256 and at the end of the ISO9660 volume (another tool's second one), the
    // sequences the first names and the integrity extent its Logical Volume Descriptor names.
    void udf(uint32_t start)
    {
        uint8_t s[kBlockSize];
        if (!read(start + 256, 1, s))
            return;
        uint32_t locs[2], lens[2];
        if (ParseAnchor(s, &locs[0], &locs[1], &lens[0], &lens[1]) < 0)
            return;
        uint32_t lvid = 0, lvidLen = 0;
        for (int q = 0; q < 2; q++) {
            uint64_t blocks = std::min<uint64_t>(blocksOf(lens[q]), kMaxSequenceBlocks);
            // The sequences at 32 and 48 are what a sync's switch replaces.
            if (locs[q] != start + kMainVdsBlock && locs[q] != start + kReserveVdsBlock)
                add(locs[q], blocks);
            for (uint32_t i = 0; i < blocks && !lvid; i++) {
                uint32_t tag = 0, loc = 0, len = 0;
                if (!read(locs[q] + i, 1, s) || ParseVdsDescriptor(s, nullptr, &loc, &tag, &len) < 0 ||
                    tag == kTagTd)
                    break;
                if (tag == kTagLvd) {
                    lvid = loc;
                    lvidLen = len;
                }
            }
        }
        if (lvid)
            add(lvid, std::min<uint64_t>(std::max<uint64_t>(blocksOf(lvidLen), 2), kMaxIntegrityBlocks));
        uint32_t end = disc_->volumeSpaceSize;
        for (uint32_t at : {end, end > 256 ? end - 256 : 0u})
            if (at > start + 257 && read(at - 1, 1, s) && GetLE16(s) == kTagAnchor && GetLE32(s + 12) == at - 1)
                add(at - 1, 1);
    }

private:
    DvdDisc* disc_;
    std::vector<BlockExtent>* out_;
    std::unordered_set<uint32_t> seen_;
};

}  // namespace

void VolumeFootprint(DvdDisc* disc, uint32_t start, std::vector<BlockExtent>* out)
{
    Walk walk(disc, out);
    walk.iso(start);
    walk.udf(start);
}
