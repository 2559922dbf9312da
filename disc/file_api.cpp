// file_api.cpp: files inside an open disc slot: path lookup in the slot's tree, open, read,
// write through one ECC-block buffer, seek, flush, close; folders, hard links and deletion.
#include "disc_api.h"

#include "cfg.h"
#include "mmc.h"
#include "parser.h"

#include <algorithm>
#include <ctype.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kEccBytes = kEccBlocks * kBlockSize;
constexpr int kMaxFilePath = 1024;

DvdFile* g_open[kDiscSlots];

void track(DvdFile* f)
{
    f->nextOpen = g_open[f->slot];
    g_open[f->slot] = f;
}

void untrack(DvdFile* f)
{
    for (DvdFile** at = &g_open[f->slot]; *at; at = &(*at)->nextOpen)
        if (*at == f) {
            *at = f->nextOpen;
            return;
        }
}

bool nodeOpen(const UdfNode* n)
{
    return n->rdCnt || n->wrCnt;
}

bool sequential(uint32_t profile)
{
    uint32_t p = profile & 0xFFFF;
    return p == 0x11 || p == 0x13 || p == 0x15 || p == 0x1B || p == 0x2B;
}

// A node may be removed only when no file holds it and it is not the current directory.
bool removable(const DvdDisc* d, const UdfNode* n)
{
    return !nodeOpen(n) && d->currentDir != n;
}

// Removes the node after prev (first: prev's first child), leaving its link ring first.
int removeAt(DvdDisc* d, UdfNode* prev, int first)
{
    UdfNode* n = first ? prev->child : prev->sibling;
    if (!n)
        return 0;
    if (!removable(d, n)) {
        fprintf(stderr, "The node is in use\n");
        return -1;
    }
    if (n->child) {
        fprintf(stderr, "The Node has subdirectory\n");
        return -1;
    }
    if (n->type == kNodeFile && n->nextLink && RemoveLink(n) < 0)
        return -1;
    return RemoveNode(d, prev, first) ? -1 : 0;
}

void copySizeToRing(UdfNode* n)
{
    for (UdfNode* m = n->nextLink; m && m != n; m = m->nextLink) {
        m->len = n->len;
        m->loc = n->loc;
    }
}

uint32_t eccBlockOf(const DvdFile* f)
{
    return f->node->loc + static_cast<uint32_t>(f->position / kEccBytes) * kEccBlocks;
}

uint64_t blocksFor(uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

bool meets(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// A file written up to `bytes` takes the blocks after its extent: refused (error 12) when they
// reach the volume's structures, another node's data or blocks the volume on the disc uses (another tool packs its files block
// after block), so neither is written over. The slot keeps a bound past every extent seen, so
// a file growing at the end of the disc costs no walk of the tree.
bool roomToGrow(DvdFile* f, DvdDisc* d, uint64_t bytes)
{
    UdfNode* node = f->node;
    // Writes go out as whole ECC blocks from the file's first block: a file of another tool
    // that does not begin an ECC block takes none (the drive would refuse them, after the
    // size had grown).
    if (node->loc % kEccBlocks) {
        fprintf(stderr, "ECC alignmnet error\n");
        dvdLastError = 12;
        return false;
    }
    uint64_t from = node->loc + blocksFor(node->len), to = node->loc + blocksFor(bytes);
    if (to <= from)
        return true;
    // The fixed structures lie below 272; the old volume's file structure, wherever it is, is
    // among the blocks it uses (oldExtents).
    bool clear = !meets(from, to, 0, kPartitionStartBlock);
    for (uint32_t vds : {d->mainVdsLoc, d->reserveVdsLoc})
        if (vds && meets(from, to, vds, static_cast<uint64_t>(vds) + kEccBlocks))
            clear = false;
    if (clear && !(d->extentsEnd && from >= d->extentsEnd)) {
        uint64_t end = 0;
        WalkTree(&d->rootNode, [&](UdfNode* n, UdfNode*) {
            if (n->type != kNodeFile || n->len == 0)
                return true;
            uint64_t e = n->loc + blocksFor(n->len);
            end = std::max(end, e);
            if (clear && meets(from, to, n->loc, e)) {
                // A member of the file's own ring shares its extent.
                bool own = n == node;
                for (UdfNode* m = node->nextLink; m && m != node && !own; m = m->nextLink)
                    own = m == n;
                clear = own;
            }
            return true;
        });
        // The volume on the disc holds its files until the next sync's switch, those deleted
        // since among them: a new file does not take their blocks before then.
        for (const BlockExtent& old : d->oldExtents) {
            end = std::max<uint64_t>(end, old.end);
            if (clear && meets(from, to, old.first, old.end))
                clear = false;
        }
        d->extentsEnd = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
    }
    if (!clear) {
        fprintf(stderr, "Blocks %llu to %llu hold another file or the volume structures\n",
                static_cast<unsigned long long>(from), static_cast<unsigned long long>(to - 1));
        dvdLastError = 12;
        return false;
    }
    d->extentsEnd = static_cast<uint32_t>(std::max<uint64_t>(d->extentsEnd, std::min<uint64_t>(to, 0xFFFFFFFFu)));
    return true;
}

// Media written in place: what an ECC block holds past a file's bytes may belong to the
// file further on or to a neighbour, so a partial block is completed from the disc.
bool writtenInPlace(const DvdDisc* d)
{
    uint32_t p = d->profile & 0xFFFF;
    return d->overwritable || p == 0x12 || p == 0x13;
}

// Completes the buffered ECC block (from the disc on a medium written in place, zeros
// elsewhere) and writes it at the block of the position. 0, -1 with error 18 (read-back, when
// strict) or 17 (the write).
int writeBack(DvdFile* f, DvdDisc* d, bool strictRead, int streaming)
{
    uint32_t have = f->buffered;
    uint8_t* rest = f->eccBuffer + have;
    bool completed = false;
    if (writtenInPlace(d)) {
        // The disc's blocks from the one holding byte `have` on, each byte to its own offset.
        uint32_t firstBlock = have / kBlockSize;
        uint32_t blocks = kEccBlocks - firstBlock;
        uint8_t* disc = new (std::nothrow) uint8_t[static_cast<size_t>(blocks) * kBlockSize];
        if (disc && mmcReadSectors(d->fd, d->profile, &d->rsat, eccBlockOf(f) + firstBlock, blocks, disc,
                                   streaming ? static_cast<uint32_t>(kReadStreaming) : 0u) == static_cast<int64_t>(blocks) * kBlockSize) {
            memcpy(rest, disc + have % kBlockSize, kEccBytes - have);
            completed = true;
        }
        delete[] disc;
        if (!completed) {
            if (strictRead) {
                dvdLastError = 18;
                return -1;
            }
            fprintf(stderr, "Warning: error occur in read-modify-write operation\n");
        }
    }
    if (!completed)
        memset(rest, 0, kEccBytes - have);
    uint32_t w = eccBlockOf(f);
    fprintf(stderr, "woffset=%x\n", w);
    if (atapiWrite(d->fd, d, f->eccBuffer, kEccBlocks, w, streaming) <= 0) {
        dvdLastError = 17;
        return -1;
    }
    f->buffered = 0;
    f->onDisc = f->node->len;  // the flushed block is on the disc
    d->pending |= kPendingFileSystem;
    return 0;
}

// A buffered tail that could not be written goes with the file, on every medium: its blocks
// never reached the disc (on a write-once medium the next writes take them), so the file ends
// where the disc has it: at the failed block, or at the bytes it held on the disc before.
void dropUnwrittenTail(DvdFile* f, DvdDisc* d)
{
    uint64_t kept = std::max<uint64_t>(f->position - f->buffered, f->onDisc);
    if (f->node->len > kept) {
        f->node->len = static_cast<uint32_t>(kept);
        // A volume already recording more is written again.
        d->pending |= kPendingFileSystem;
    }
    f->onDisc = std::min<uint64_t>(f->onDisc, f->node->len);
}

// Burns zero ECC blocks from the next writable address up to block t on sequential media.
int fillTo(DvdFile* f, DvdDisc* d, uint32_t t, int streaming)
{
    if (t > d->capacity) {
        fprintf(stderr, "Beyond the disc capacity\n");
        dvdLastError = 12;
        return -1;
    }
    memset(f->eccBuffer, 0, kEccBytes);
    while (d->nwa < t)
        if (atapiWrite(d->fd, d, f->eccBuffer, kEccBlocks, d->nwa, streaming) < 0) {
            dvdLastError = 17;
            return -1;
        }
    return 0;
}

// Children are found by their names folded to upper case.
struct Folded {
    char text[kMaxFilePath];
    explicit Folded(const char* name)
    {
        size_t i = 0;
        for (; name[i] && i + 1 < sizeof text; i++)
            text[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
        text[i] = 0;
    }
};

// A child whose name is exactly the one asked wins over one that matches it folded: a volume
// may hold names that differ in case only (README.TXT and readme.txt), each reachable.
UdfNode* findPrev(UdfNode* dir, const char* name, int* first)
{
    uint32_t chars = static_cast<uint32_t>(strlen(name));
    UdfNode* prev = dir;
    *first = 1;
    for (UdfNode* at = dir->child; at; prev = at, at = at->sibling) {
        if (CompareName(at->id, at->id_len, name, 8, chars) == 0)
            return prev;
        *first = 0;
    }
    return FindPrevNode(dir, Folded(name).text, first);
}

UdfNode* findChild(UdfNode* dir, const char* name)
{
    int first = 0;
    UdfNode* prev = findPrev(dir, name, &first);
    if (!prev)
        return nullptr;
    return first ? prev->child : prev->sibling;
}

// The position whence and offset ask for: 0 from the start, 1 forward, 2 back (not below 0
// nor by more than the size: error 19). False with the error set.
bool movedPosition(const DvdFile* f, uint64_t off, int whence, uint64_t* next)
{
    if (whence == 0) {
        *next = off;
    } else if (whence == 1) {
        *next = f->position + off;
    } else if (whence == 2) {
        if (off > f->node->len || off > f->position) {
            dvdLastError = 19;
            return false;
        }
        *next = f->position - off;
    } else {
        dvdLastError = 12;
        return false;
    }
    return true;
}

// The file's slot, or null with error 22 (a file whose slot was closed under it).
DvdDisc* fileDisc(DvdFile* f)
{
    if (!f || !f->node) {
        dvdLastError = 22;
        return nullptr;
    }
    return dvdSlot(f->slot);
}

}  // namespace

namespace {

// Nodes deeper than the readers go (the root is depth 0) are refused: a volume holding them
// would not open again.
bool tooDeep(uint32_t parentDepth)
{
    if (parentDepth + 1 <= static_cast<uint32_t>(kMaxTreeDepth))
        return false;
    fprintf(stderr, "Folder deeper than %d levels\n", kMaxTreeDepth);
    dvdLastError = 14;
    return true;
}

// dvdPathLookup, with the depth of the folder reached.
const char* lookup(int slot, const char* path, UdfNode** parent, uint32_t* depth)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d || !path)
        return nullptr;
    size_t len = strlen(path);
    if (len >= kMaxFilePath) {
        fprintf(stderr, "Path too long\n");
        dvdLastError = 12;
        return nullptr;
    }
    char copy[kMaxFilePath];
    memcpy(copy, path, len + 1);
    UdfNode* at = d->currentDir ? d->currentDir : &d->rootNode;
    uint32_t level = d->currentDir ? d->currentDirDepth : 0;
    size_t pos = 0;
    if (copy[0] == '/') {
        at = &d->rootNode;
        level = 0;
        pos = 1;
    }
    const char* last = nullptr;
    while (copy[pos]) {
        char* slash = strchr(copy + pos, '/');
        if (!slash) {
            last = path + pos;
            break;
        }
        *slash = 0;
        UdfNode* child = findChild(at, copy + pos);
        if (!child) {
            fprintf(stderr, "No such directory\n");
            dvdLastError = 10;
            return nullptr;
        }
        if (child->type != kNodeDirectory) {
            fprintf(stderr, "It isn't a directory\n");
            dvdLastError = 11;
            return nullptr;
        }
        at = child;
        level++;
        pos = static_cast<size_t>(slash - copy) + 1;
    }
    *parent = at;
    *depth = level;
    fprintf(stderr, "curNode->id=");
    PrintName16(at->id, at->id_len);
    fprintf(stderr, "\n");
    return last;
}

}  // namespace

const char* dvdPathLookup(int slot, const char* path, UdfNode** parent)
{
    uint32_t depth = 0;
    return lookup(slot, path, parent, &depth);
}

UdfNode* dvdPathFind(int slot, const char* path, int* first)
{
    UdfNode* parent = nullptr;
    const char* name = dvdPathLookup(slot, path, &parent);
    int ignored = 0;
    if (!name)
        return nullptr;
    return findPrev(parent, name, first ? first : &ignored);
}

int dvdChangeDir(int slot, const char* path)
{
    dvdLastError = 0;
    DvdDisc* d = dvdSlot(slot);
    if (!d || !path)
        return -1;
    if (strcmp(path, "/") == 0) {
        d->currentDir = &d->rootNode;
        d->currentDirDepth = 0;
        return 0;
    }
    int first = 0;
    UdfNode* parent = nullptr;
    uint32_t depth = 0;
    const char* name = lookup(slot, path, &parent, &depth);
    UdfNode* prev = name ? findPrev(parent, name, &first) : nullptr;
    if (!prev) {
        if (!dvdLastError)
            dvdLastError = 10;
        return -1;
    }
    UdfNode* n = first ? prev->child : prev->sibling;
    // Children hung under a file would be lost to the volume.
    if (n->type != kNodeDirectory) {
        fprintf(stderr, "It isn't a directory\n");
        dvdLastError = 11;
        return -1;
    }
    d->currentDir = n;
    d->currentDirDepth = depth + 1;
    fprintf(stderr, "cd to ");
    PrintName16(n->id, n->id_len);
    fprintf(stderr, "\n");
    return 0;
}

int dvdFileDelete(int slot, const char* path)
{
    dvdLastError = 0;
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    int first = 0;
    UdfNode* prev = dvdPathFind(slot, path, &first);
    if (!prev) {
        fprintf(stderr, "No such file or directory\n");
        if (!dvdLastError)
            dvdLastError = 23;
        return -1;
    }
    if (removeAt(d, prev, first) < 0) {
        dvdLastError = 13;
        return -1;
    }
    d->pending |= kPendingFileSystem;
    return 0;
}

int dvdFileLink(int slot, const char* newPath, const char* existingPath)
{
    dvdLastError = 0;
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    int first = 0;
    UdfNode* prev = dvdPathFind(slot, existingPath, &first);
    if (!prev) {
        fprintf(stderr, "No such file or directory\n");
        if (!dvdLastError)
            dvdLastError = 23;
        return -1;
    }
    UdfNode* target = first ? prev->child : prev->sibling;
    // Rings join files only: a folder in a ring would be walked as one.
    if (target->type != kNodeFile) {
        fprintf(stderr, "File type error\n");
        dvdLastError = 24;
        return -1;
    }
    UdfNode* parent = nullptr;
    uint32_t depth = 0;
    const char* name = lookup(slot, newPath, &parent, &depth);
    if (!name || tooDeep(depth))
        return -1;
    UdfNode* n = InsertNode(d, parent, 8, static_cast<uint32_t>(strlen(name)), name, 0, 0, kNodeFile, 0, -1, 0);
    if (!n) {
        dvdLastError = 14;
        return -1;
    }
    if (AddLink(n, target) < 0) {
        int f = 0;
        UdfNode* before = findPrev(parent, name, &f);
        if (before)
            RemoveNode(d, before, f);
        dvdLastError = 21;
        return -1;
    }
    d->pending |= kPendingFileSystem;
    return 0;
}

DvdFile* dvdFileOpen(int slot, const char* path, const char* mode, uint32_t loc, int32_t perm, int32_t owner1,
                     int32_t owner2)
{
    dvdLastError = 0;
    DvdDisc* d = dvdSlot(slot);
    if (!d || !path || !mode)
        return nullptr;
    fprintf(stderr, "Open %s file\n", path);
    bool r = false, w = false, plus = false, dir = false, stream = false;
    for (const char* m = mode; *m; m++)
        switch (*m) {
        case 'r': case 'R': r = true; break;
        case 'w': case 'W': w = true; break;
        case '+': plus = true; break;
        case 'd': case 'D': dir = true; break;
        case 's': case 'S': stream = true; break;
        default: break;
        }
    // A folder is a change of the volume as a file is: neither goes on a disc opened read-only.
    if ((w || (dir && !r)) && !d->appendable) {
        fprintf(stderr, "Disc can't be appendable\n");
        dvdLastError = 12;
        return nullptr;
    }
    if ((r || w) && dir) {
        fprintf(stderr, "Can't read/ write a directory\n");
        dvdLastError = 12;
        return nullptr;
    }
    uint32_t permissions = perm < 0 ? (static_cast<uint32_t>(perm) & 0x7FFF) : (dir ? 0x14A5 : 0x1084);
    UdfNode* parent = nullptr;
    uint32_t depth = 0;
    const char* name = lookup(slot, path, &parent, &depth);
    if (!name) {
        if (!dvdLastError)
            dvdLastError = 23;
        return nullptr;
    }
    uint64_t position = 0;
    UdfNode* node = nullptr;
    if (r || plus) {
        node = findChild(parent, name);
        if (!node) {
            fprintf(stderr, "No such file\n");
            dvdLastError = 23;
            return nullptr;
        }
        if (node->type == kNodeDirectory) {
            fprintf(stderr, "File type error\n");
            dvdLastError = 24;
            return nullptr;
        }
        if (plus && w) {
            UdfNode* m = node->nextLink;
            for (uint32_t i = 1; m && m != node && i < node->lnkCnt; i++, m = m->nextLink)
                if (m->wrCnt) {
                    fprintf(stderr, "Open two files for writing\n");
                    dvdLastError = 25;
                    return nullptr;
                }
            if (node->wrCnt) {
                fprintf(stderr, "Open two files for writing\n");
                dvdLastError = 25;
                return nullptr;
            }
            position = node->len;
        }
    } else {
        if (tooDeep(depth))
            return nullptr;
        int first = 0;
        UdfNode* prev = findPrev(parent, name, &first);
        if (prev) {
            if (!w) {
                // Creating a name that exists would insert a duplicate.
                dvdLastError = 14;
                return nullptr;
            }
            if (removeAt(d, prev, first) < 0) {
                dvdLastError = 13;
                return nullptr;
            }
            d->pending |= kPendingFileSystem;
        }
        fprintf(stderr, "insert in ");
        PrintName16(parent->id, parent->id_len);
        fprintf(stderr, "\n");
        // The two owner bytes are the node's CGMS value and protection system type (negative:
        // none), which the volume records in the File Entry and the ISO9660 record.
        auto ownerByte = [](int32_t v) { return v < 0 ? static_cast<int8_t>(-1) : static_cast<int8_t>(v & 0xFF); };
        node = InsertNode(d, parent, 8, static_cast<uint32_t>(strlen(name)), name, loc, 0,
                          dir ? kNodeDirectory : kNodeFile, permissions, ownerByte(owner1), ownerByte(owner2));
        if (!node) {
            dvdLastError = 14;
            return nullptr;
        }
    }
    DvdFile* f = new (std::nothrow) DvdFile();
    if (!f) {
        dvdLastError = 15;
        return nullptr;
    }
    if (w) {
        f->eccBuffer = new (std::nothrow) uint8_t[kEccBytes];
        if (!f->eccBuffer) {
            fprintf(stderr, "No enough memory for writing buffer\n");
            delete f;
            dvdLastError = 15;
            return nullptr;
        }
    }
    if (r) {
        f->flags |= kFileRead;
        node->rdCnt++;
    }
    if (w) {
        f->flags |= kFileWrite;
        node->wrCnt++;
    }
    if (stream && (r || w))
        f->flags |= kFileStreaming;
    if (dir) {
        f->flags |= kFileDirectory;
        d->pending |= kPendingFileSystem;
    }
    f->slot = static_cast<uint8_t>(slot);
    f->node = node;
    f->position = position;
    f->onDisc = node->len;
    // Appending inside the last ECC block reads its head at the first write: a file closed
    // unwritten leaves the disc as it was.
    track(f);
    return f;
}

int dvdFileSeek(DvdFile* f, int32_t offset, int whence)
{
    dvdLastError = 0;
    DvdDisc* d = fileDisc(f);
    if (!d)
        return -1;
    if (offset % static_cast<int32_t>(kBlockSize)) {
        dvdLastError = 12;
        return -1;
    }
    uint64_t off = static_cast<uint32_t>(offset);
    uint64_t size = f->node->len;
    if (f->flags & kFileWrite) {
        if (f->buffered && writeBack(f, d, true, 0) < 0)
            return -1;
        uint64_t next = 0;
        if (!movedPosition(f, off, whence, &next))
            return -1;
        if (next > 0xFFFFFFFFull) {
            dvdLastError = 12;
            return -1;
        }
        // A file never reaches past the disc, on any medium.
        if (static_cast<uint64_t>(f->node->loc) + (next + kBlockSize - 1) / kBlockSize > d->capacity) {
            fprintf(stderr, "Beyond the disc capacity\n");
            dvdLastError = 12;
            return -1;
        }
        if (!roomToGrow(f, d, next))
            return -1;
        if (writtenInPlace(d) && next > f->node->len) {
            // Written in place, the blocks passed over may still hold a deleted file's bytes:
            // they are written as zeros, so the size grows only with bytes on the disc. Writes
            // are whole blocks: a file not ending on one (another tool's) takes no such seek.
            if (f->node->len % kBlockSize || next % kBlockSize) {
                fprintf(stderr, "A seek past the end of a file not ending on a block\n");
                dvdLastError = 12;
                return -1;
            }
            static const uint8_t zeros[kEccBytes] = {};
            f->position = f->node->len;
            f->buffered = 0;
            while (f->position < next) {
                uint32_t n = static_cast<uint32_t>(
                    std::min<uint64_t>(next - f->position, kEccBytes - f->position % kEccBytes));
                if (dvdFileWrite(zeros, n, f) != n)
                    return -1;
            }
            return 0;
        }
        if (d->overwritable) {
            // The block's head is read at the next write (nothing is written by a seek alone).
            f->position = next;
            f->buffered = 0;
        } else {
            if (next % kEccBytes) {
                fprintf(stderr, "ECC alignmnet error\n");
                dvdLastError = 12;
                return -1;
            }
            if (sequential(d->profile)) {
                uint64_t t = f->node->loc + next / kBlockSize;
                if ((d->profile & 0xFFFF) != 0x13 && t < d->nwa && t > kSecondTrackStart) {
                    fprintf(stderr, "NWA > Write pointer \n");
                    return -1;
                }
                if (t > d->capacity || fillTo(f, d, static_cast<uint32_t>(t), 0) < 0) {
                    if (!dvdLastError)
                        dvdLastError = 12;
                    return -1;
                }
            }
            f->position = next;
            f->buffered = 0;
        }
        if (f->position > f->node->len)
            f->node->len = static_cast<uint32_t>(f->position);
        f->onDisc = f->node->len;
        return 0;
    }
    if (!(f->flags & kFileRead)) {
        dvdLastError = 22;
        return -1;
    }
    uint64_t next = 0;
    if (!movedPosition(f, off, whence, &next))
        return -1;
    if (next > size) {
        dvdLastError = 19;
        return -1;
    }
    f->position = next;
    return 0;
}

uint32_t dvdFileRead(void* buffer, uint32_t length, DvdFile* f)
{
    dvdLastError = 0;
    DvdDisc* d = fileDisc(f);
    if (!d)
        return 0;
    if (!(f->flags & kFileRead)) {
        dvdLastError = 22;
        return 0;
    }
    uint64_t size = f->node->len;
    uint64_t n = length;
    if (f->position + n > size)
        n = size > f->position ? size - f->position : 0;
    if (n % kBlockSize) {
        dvdLastError = 12;
        return 0;
    }
    if (n == 0)
        return 0;
    int64_t got = mmcReadSectors(d->fd, d->profile, &d->rsat,
                                 f->node->loc + static_cast<uint32_t>(f->position / kBlockSize),
                                 static_cast<uint32_t>(n / kBlockSize), buffer,
                                 (f->flags & kFileStreaming) ? static_cast<uint32_t>(kReadStreaming) : 0u);
    if (got <= 0) {
        dvdLastError = 18;
        return 0;
    }
    f->position += static_cast<uint64_t>(got);
    return static_cast<uint32_t>(got);
}

uint32_t dvdFileWrite(const void* data, uint32_t length, DvdFile* f)
{
    dvdLastError = 0;
    DvdDisc* d = fileDisc(f);
    if (!d)
        return 0;
    if (!(f->flags & kFileWrite)) {
        dvdLastError = 22;
        return 0;
    }
    if (length % kBlockSize) {
        dvdLastError = 12;
        return 0;
    }
    // Sizes are 32 bits on the volume.
    if (f->position + length > 0xFFFFFFFFull) {
        fprintf(stderr, "File exceeds 4 GiB\n");
        dvdLastError = 12;
        return 0;
    }
    int streaming = (f->flags & kFileStreaming) ? 1 : 0;
    UdfNode* node = f->node;
    if (static_cast<uint64_t>(node->loc) + (f->position + length) / kBlockSize > d->capacity) {
        fprintf(stderr, "Beyond the disc capacity\n");
        dvdLastError = 12;
        return 0;
    }
    if (!roomToGrow(f, d, f->position + length))
        return 0;
    if (sequential(d->profile) && node->len == 0 && f->position == 0) {
        if (!streaming)
            atapiUpdateNwa(d->fd, d);
        if (fillTo(f, d, node->loc, streaming) < 0)
            return 0;
    }
    // After a flush inside an ECC block the block's head is read back (overwritable media
    // only: elsewhere the block is already burnt).
    if (!f->buffered && f->position % kEccBytes) {
        if (!d->overwritable) {
            fprintf(stderr, "ECC alignmnet error\n");
            dvdLastError = 12;
            return 0;
        }
        uint32_t have = static_cast<uint32_t>(f->position % kEccBytes);
        uint32_t head = (have + kBlockSize - 1) / kBlockSize;
        if (mmcReadSectors(d->fd, d->profile, &d->rsat, eccBlockOf(f), head, f->eccBuffer, 0) !=
            static_cast<int64_t>(head) * kBlockSize) {
            dvdLastError = 18;
            return 0;
        }
        f->buffered = have;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t left = length;
    auto advance = [&](uint32_t piece) {
        if (f->position + piece > node->len)
            node->len = static_cast<uint32_t>(f->position + piece);
        f->position += piece;
        p += piece;
        left -= piece;
    };
    if (left >= kEccBytes && !f->buffered) {
        uint32_t whole = left / kEccBytes * kEccBytes;
        if (atapiWrite(d->fd, d, p, whole / kBlockSize, eccBlockOf(f), streaming) != whole) {
            dvdLastError = 17;
            return 0;
        }
        advance(whole);
        f->onDisc = std::max(f->onDisc, f->position);
    }
    while (left) {
        uint32_t room = kEccBytes - f->buffered;
        if (left < room) {
            memcpy(f->eccBuffer + f->buffered, p, left);
            f->buffered += left;
            advance(left);
            break;
        }
        memcpy(f->eccBuffer + f->buffered, p, room);
        uint64_t blockPos = f->position;
        if (atapiWrite(d->fd, d, f->eccBuffer, kEccBlocks, eccBlockOf(f), streaming) != kEccBytes) {
            dvdLastError = 17;
            return 0;
        }
        (void)blockPos;
        f->buffered = 0;
        advance(room);
        f->onDisc = std::max(f->onDisc, f->position);
    }
    if (!f->buffered)
        f->onDisc = node->len;
    d->pending |= kPendingFileSystem;
    return length;
}

int dvdFileFlush(DvdFile* f)
{
    dvdLastError = 0;
    DvdDisc* d = fileDisc(f);
    if (!d)
        return -1;
    if (!(f->flags & kFileWrite)) {
        dvdLastError = 22;
        return -1;
    }
    int rc = 0;
    if (f->buffered && writeBack(f, d, false, (f->flags & kFileStreaming) ? 1 : 0) < 0)
        rc = -1;
    copySizeToRing(f->node);
    int s = atapiSync(d->fd);
    atapiUpdateNwa(d->fd, d);
    return rc < 0 ? -1 : s;
}

int dvdFileClose(DvdFile* f)
{
    if (!f)
        return -1;
    dvdLastError = 0;
    int rc = 0;
    if (f->node) {
        DvdDisc* d = dvdSlot(f->slot);
        if (d && f->buffered && f->eccBuffer && writeBack(f, d, false, (f->flags & kFileStreaming) ? 1 : 0) < 0) {
            dropUnwrittenTail(f, d);
            rc = -1;
        }
        if (f->flags & kFileWrite) {
            copySizeToRing(f->node);
            if (f->node->wrCnt)
                f->node->wrCnt--;
            else
                fprintf(stderr, " Warning: wrCnt mismatch\n");
        }
        if (f->flags & kFileRead) {
            if (f->node->rdCnt)
                f->node->rdCnt--;
            else
                fprintf(stderr, " Warning: rdCnt mismatch\n");
        }
        untrack(f);
    }
    delete[] f->eccBuffer;
    delete f;
    if (rc < 0)
        dvdLastError = 17;
    return rc;
}

std::vector<std::pair<UdfNode*, uint32_t>> dvdSizesOnDisc(int slot)
{
    std::vector<std::pair<UdfNode*, uint32_t>> held;
    if (slot < 0 || slot >= kDiscSlots)
        return held;
    for (DvdFile* f = g_open[slot]; f; f = f->nextOpen)
        if (f->node && (f->flags & kFileWrite) && f->buffered && f->onDisc < f->node->len) {
            held.push_back({f->node, f->node->len});
            f->node->len = static_cast<uint32_t>(f->onDisc);
            copySizeToRing(f->node);
        }
    return held;
}

void dvdRestoreSizes(const std::vector<std::pair<UdfNode*, uint32_t>>& sizes)
{
    for (const auto& [node, len] : sizes) {
        node->len = len;
        copySizeToRing(node);
    }
}

int dvdDetachFiles(int slot)
{
    if (slot < 0 || slot >= kDiscSlots)
        return -1;
    DvdDisc* d = dvdSlot(slot);
    int rc = 0;
    while (DvdFile* f = g_open[slot]) {
        g_open[slot] = f->nextOpen;
        if (d && f->buffered && f->eccBuffer && writeBack(f, d, false, 0) < 0) {
            dropUnwrittenTail(f, d);
            rc = -1;
        }
        if (f->flags & kFileWrite)
            copySizeToRing(f->node);
        f->node = nullptr;
        f->nextOpen = nullptr;
    }
    return rc;
}

namespace {

constexpr uint32_t kVobBytes = 0x40000000u;       // 1 GiB
constexpr uint32_t kVobBlocks = kVobBytes / kBlockSize;
constexpr int kVobFiles = 5;

void vobPath(char* out, size_t size, int set, int part)
{
    snprintf(out, size, "/VIDEO_TS/VTS_0%d_%d.VOB", set, part);
}

// Counts the title set's files that open, adding their sizes; -1 when one is open elsewhere.
int countVobs(int slot, int set, uint64_t* total, uint32_t* start, int* count)
{
    for (int j = 1; j <= kVobFiles; j++) {
        char path[64];
        vobPath(path, sizeof path, set, j);
        DvdFile* f = dvdFileOpen(slot, path, "r", 0, 0, 0, 0);
        if (!f)
            return 0;
        if (f->node->rdCnt + f->node->wrCnt > 1) {
            fprintf(stderr, "Multiple access error(%s)\n", path);
            dvdFileClose(f);
            return -1;
        }
        if (start && j == 1)
            *start = f->node->loc;
        *total += f->node->len;
        (*count)++;
        dvdFileClose(f);
    }
    return 0;
}

}  // namespace

int dvdVideoSplitVob(int slot)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    uint64_t total = 0;
    uint32_t start = 0;
    int count = 0;
    if (countVobs(slot, 1, &total, &start, &count) < 0)
        return -1;
    for (int set = 2; set <= 3; set++) {
        uint64_t ignored = 0;
        int others = 0;
        if (countVobs(slot, set, &ignored, nullptr, &others) < 0)
            return -1;
    }
    if ((d->profile & 0xFFFF) == 0x1B)
        total = d->nwa > start ? static_cast<uint64_t>(d->nwa - start) * kBlockSize : 0;
    fprintf(stderr, "startLoc = %x total = %llx\n", start, static_cast<unsigned long long>(total));
    // Five files of 1 GiB hold the title set; more would be dropped.
    if (total > static_cast<uint64_t>(kVobFiles) * kVobBytes) {
        fprintf(stderr, "Title set too large to split\n");
        return -1;
    }
    if (count <= 1 || total == 0)
        return 0;
    uint64_t left = total;
    for (int j = 1; j <= kVobFiles; j++) {
        char path[64];
        vobPath(path, sizeof path, 1, j);
        if (left) {
            DvdFile* f = dvdFileOpen(slot, path, "r", 0, 0, 0, 0);
            if (!f) {
                fprintf(stderr, "Fail to open %s file\n", path);
                return -1;
            }
            uint32_t part = left > kVobBytes ? kVobBytes : static_cast<uint32_t>(left);
            f->node->loc = f->node->off9660 = start;
            d->extentsEnd = 0;
            f->node->len = f->node->size9660 = part;
            left -= part;
            start += kVobBlocks;
            copySizeToRing(f->node);
            for (UdfNode* m = f->node->nextLink; m && m != f->node; m = m->nextLink) {
                m->off9660 = f->node->off9660;
                m->size9660 = part;
            }
            dvdFileClose(f);
        } else {
            // Only files that were there are deleted: a missing one is not a failure.
            if (j <= count && dvdFileDelete(slot, path) < 0) {
                fprintf(stderr, "Fail to delete %s file\n", path);
                return -1;
            }
            for (int set = 2; set <= 3; set++) {
                vobPath(path, sizeof path, set, j);
                dvdFileDelete(slot, path);
            }
        }
    }
    d->pending |= kPendingFileSystem;
    return 0;
}
