// disc_api.cpp: the two disc slots and the disc API: opening a disc into a slot (policy, volume
// scan, tree), syncing, finalising and closing it, and the drive operations on a device path.
#include "disc_api.h"

#include "cfg.h"
#include "devio.h"
#include "footprint.h"
#include "mmc.h"
#include "parser.h"
#include "rsat.h"
#include "writer.h"

#include <algorithm>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int32_t dvdLastError = 0;

namespace {

DvdDisc g_slots[kDiscSlots];
int32_t g_slotFree[kDiscSlots] = {-1, -1};
int32_t g_trayReloaded = 1;

bool writeOnceOrRw(uint32_t profile)
{
    uint32_t p = profile & 0xFFFF;
    return p == 0x11 || p == 0x13 || p == 0x15 || p == 0x1B || p == 0x2B;
}

bool meets(const BlockExtent& a, uint32_t first, uint32_t end) { return a.first < end && first < a.end; }

uint64_t eccUp(uint64_t block) { return (block + kEccBlocks - 1) / kEccBlocks * kEccBlocks; }

// The descriptors a sync written in place writes before its switch besides the file structure
// (the integrity sequence, the reserve sequence) and the main sequence and the anchor, which
// switch the UDF side while the ISO9660 side of the old volume still stands: none may meet the
// volume on the disc. Its own sequences at 32 and 48 are what the switch replaces (they are not
// among its blocks).
bool descriptorsClear(DvdDisc* d)
{
    BlockExtent writes[] = {{d->lvidLoc, d->lvidLoc + 2},
                            {kReserveVdsBlock, kReserveVdsBlock + 6},
                            {kMainVdsBlock, kMainVdsBlock + 6},
                            {kAnchorBlock, kAnchorBlock + 1}};
    for (const BlockExtent& old : d->oldExtents)
        for (const BlockExtent& w : writes)
            if (meets(old, w.first, w.end)) {
                fprintf(stderr, "Blocks %u to %u of the volume on the disc meet the new volume at %u to %u\n",
                        old.first, old.end - 1, w.first, w.end - 1);
                return false;
            }
    return true;
}

// The integrity sequence's place: an ECC block below the anchor clear of the volume on the
// disc (64, else 96, else the first other); 0 where there is none.
uint32_t integrityPlace(DvdDisc* d)
{
    std::vector<uint32_t> order = {kLvidBlock, kLvidAltBlock};
    for (uint32_t at = kLvidBlock; at < kAnchorBlock; at += kEccBlocks)
        if (at != kLvidBlock && at != kLvidAltBlock)
            order.push_back(at);
    for (uint32_t at : order) {
        bool clear = true;
        for (const BlockExtent& old : d->oldExtents)
            clear = clear && !meets(old, at, at + kEccBlocks);
        if (clear)
            return at;
    }
    return 0;
}

// The first place from 272 on, a whole ECC block, where a file structure of `blocks` blocks
// (whole ECC blocks) meets neither the volume on the disc nor the data of a file of the tree;
// 0 where the medium has none.
uint32_t firstClearPlace(DvdDisc* d, uint64_t blocks)
{
    std::vector<BlockExtent> taken = d->oldExtents;
    WalkTree(&d->rootNode, [&](UdfNode* n, UdfNode*) {
        if (n->type == kNodeFile && n->len > 0)
            taken.push_back({n->loc, static_cast<uint32_t>(std::min<uint64_t>(
                                         n->loc + (static_cast<uint64_t>(n->len) + kBlockSize - 1) / kBlockSize,
                                         0xFFFFFFFFu))});
        return true;
    });
    std::sort(taken.begin(), taken.end(),
              [](const BlockExtent& a, const BlockExtent& b) { return a.first < b.first; });
    uint64_t at = kPartitionStartBlock;
    for (const BlockExtent& t : taken) {
        if (t.end <= at)
            continue;
        if (t.first >= at + blocks)
            break;
        at = eccUp(t.end);
    }
    return at + blocks <= d->capacity ? static_cast<uint32_t>(at) : 0;
}

// The guard of the block-write layer, on for the writes of a sync before its switch and off
// again however the sync ends.
struct GuardedWrites {
    explicit GuardedWrites(DvdDisc* disc) : d(disc) { d->guardOn = !d->oldExtents.empty(); }
    ~GuardedWrites() { d->guardOn = false; }
    DvdDisc* d;
};

int writeVolume(DvdDisc* d);

// The volume written with the sizes on the disc of files whose last bytes are still buffered.
int writeFileSystem(DvdDisc* d)
{
    auto held = dvdSizesOnDisc(static_cast<int>(d - g_slots));
    int r = writeVolume(d);
    dvdRestoreSizes(held);
    return r;
}

// Layout, volume and RSAT: the RSAT goes out only after the volume it maps was written whole.
// A write-once disc that is not appendable takes nothing: once a finalisation began copying
// the reserved track home, a newer volume would be lost from the blocks already there.
int writeVolume(DvdDisc* d)
{
    uint32_t p = d->profile & 0xFFFF;
    // A disc that opened read-only holds what its tree could not: it is never written over.
    if (!d->appendable) {
        fprintf(stderr, "Disc can't be appendable\n");
        dvdLastError = 12;
        return -1;
    }
    d->partitionStart = kPartitionStartBlock;
    if (!(p == 0x1A || p == 0x12 || p == 0x13)) {
        // Write-once media switch volumes with their RSAT, written last.
        d->fsdLoc = 0;
        d->lvidLoc = kLvidBlock;
        d->oldAreaEnd = 0;
        if (LayoutVolume(d, nullptr) < 0 || WriteFileStructure(d) < 0)
            return -1;
        return RsatWrite(d);
    }
    // Written in place: until the switch (the main sequence, then the ISO9660 descriptor) no
    // block the volume on the disc uses is written. The new file structure goes in the first
    // extent from 272 on that holds it clear of that volume and of the tree's files; the guard
    // refuses at the write whatever would still meet the old volume.
    d->lvidLoc = integrityPlace(d);
    // The partition starts at 272, or lower (not below 257, right after the anchor) where a
    // file's data does: another tool packs its files from there. Data below that cannot be
    // recorded.
    uint32_t lowest = kPartitionStartBlock;
    WalkTree(&d->rootNode, [&](UdfNode* n, UdfNode*) {
        if (n->type == kNodeFile && n->len > 0)
            lowest = std::min(lowest, n->loc);
        return true;
    });
    if (lowest < kLowestPartitionStart) {
        fprintf(stderr, "A file at block %u lies below the partition: nothing written\n", lowest);
        dvdLastError = 12;
        return -1;
    }
    d->partitionStart = lowest;
    d->fsdLoc = kPartitionStartBlock - d->partitionStart;
    if (!d->lvidLoc || !descriptorsClear(d)) {
        fprintf(stderr, "The volume on the disc holds blocks the new descriptors take: nothing written\n");
        dvdLastError = 12;
        return -1;
    }
    if (LayoutTree(d, nullptr, false) < 0) {
        dvdLastError = 12;
        return -1;
    }
    uint64_t blocks = eccUp(static_cast<uint64_t>(d->rootLoc9660) + d->dirAreaOffset) - kPartitionStartBlock;
    uint32_t place = firstClearPlace(d, blocks);
    if (!place) {
        fprintf(stderr, "No free extent of %llu blocks on the medium for the file structure: nothing written\n",
                static_cast<unsigned long long>(blocks));
        dvdLastError = 12;
        return -1;
    }
    d->fsdLoc = place - d->partitionStart;
    if (LayoutTree(d, nullptr) < 0) {
        dvdLastError = 12;
        return -1;
    }
    {
        GuardedWrites guard(d);
        if (WriteFileStructure(d) < 0 || WriteVolumeStructures(d) < 0)
            return -1;
    }
    // The volume just written is the one on the disc now.
    d->oldAreaStart = d->partitionStart + d->fsdLoc;
    d->oldAreaEnd = d->rootLoc9660 + d->dirAreaOffset;
    d->oldLvidLoc = d->lvidLoc;
    d->oldExtents.clear();
    d->oldExtents.push_back({d->oldAreaStart, d->oldAreaEnd});
    d->oldExtents.push_back({d->lvidLoc, d->lvidLoc + 2});
    TreeExtents(d, &d->oldExtents);  // its files: those deleted from now on stay its own
    return RsatWrite(d);
}

// The drive opened with its profile checked; error 1 when that fails.
int openChecked(const char* path, uint32_t* profile, int32_t* lastTrack)
{
    uint32_t capacity = 0;
    uint8_t type = 0;
    int8_t status = 0;
    int fd = atapiOpen(path, profile, &type, &status, &capacity, lastTrack, 1);
    if (fd < 0)
        dvdLastError = 1;
    return fd;
}

void closeFd(DvdDisc* d)
{
    if (d->fd >= 0)
        devio_close(d->fd);
    d->fd = -1;
}

}  // namespace

DvdDisc* dvdSlot(int slot)
{
    if (slot < 0 || slot >= kDiscSlots || g_slotFree[slot] != 0) {
        fprintf(stderr, "Bad disc slot %d\n", slot);
        dvdLastError = 12;
        return nullptr;
    }
    return &g_slots[slot];
}

int dvdResolvePath(char* path)
{
    for (int links = 0;; links++) {
        char target[kDevicePathBytes];
        ssize_t n = readlink(path, target, sizeof target);
        if (n < 1)
            return 0;
        if (n > kDevicePathBytes - 1) {
            fprintf(stderr, "The content of symbolic link exceed 127 bytes\n");
            return -1;
        }
        if (links >= kMaxPathLinks) {
            fprintf(stderr, "Too many symbolic links in %s\n", path);
            return -1;
        }
        target[n] = 0;
        fprintf(stderr, "buffer=%s\n", target);
        char joined[kDevicePathBytes];
        if (target[0] == '/') {
            memcpy(joined, target, static_cast<size_t>(n) + 1);
        } else {
            char base[kDevicePathBytes];
            snprintf(base, sizeof base, "%s", path);
            char* cut = strrchr(base, '/');
            if (cut)
                *cut = 0;
            else
                base[0] = 0;
            const char* rest = target;
            for (; strncmp(rest, "../", 3) == 0; rest += 3) {
                char* up = strrchr(base, '/');
                if (up)
                    *up = 0;
                else
                    base[0] = 0;
            }
            if (strncmp(rest, "./", 2) == 0)
                rest += 2;
            if (snprintf(joined, sizeof joined, "%s/%s", base, rest) >= static_cast<int>(sizeof joined)) {
                fprintf(stderr, "The resolved path exceeds 127 bytes\n");
                return -1;
            }
        }
        memcpy(path, joined, strlen(joined) + 1);
    }
}

int dvdDiscFind(const char* path)
{
    char p[kDevicePathBytes];
    if (snprintf(p, sizeof p, "%s", path) >= static_cast<int>(sizeof p) || dvdResolvePath(p) < 0)
        return -1;
    for (int i = 0; i < kDiscSlots; i++)
        if (g_slotFree[i] == 0 && strcmp(g_slots[i].devicePath, p) == 0) {
            fprintf(stderr, "File handle(%s) = %d\n", p, i);
            return i;
        }
    return -1;
}

int dvdSlotAlloc(const char* path)
{
    char p[kDevicePathBytes];
    if (snprintf(p, sizeof p, "%s", path) >= static_cast<int>(sizeof p) || dvdResolvePath(p) < 0)
        return -1;
    fprintf(stderr, "ATAPI block device in %s\n", p);
    int fd = devio_open(p, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    bool block = devio_fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFBLK;
    devio_close(fd);
    if (!block)
        return -1;
    for (int i = 0; i < kDiscSlots; i++)
        if (g_slotFree[i] == 0 && strcmp(g_slots[i].devicePath, p) == 0) {
            fprintf(stderr, "The disc has been opened\n");
            return -1;
        }
    for (int i = 0; i < kDiscSlots; i++)
        if (g_slotFree[i] != 0) {
            g_slots[i] = DvdDisc();
            g_slots[i].fd = -1;
            memcpy(g_slots[i].devicePath, p, strlen(p) + 1);
            return i;
        }
    fprintf(stderr, "No free space\n");
    return -1;
}

int dvdDiscQuery(const char* path, DiscQueryInfo* info) { return atapiQuery(path, info); }

int dvdDriveInquiry(const char* path, char* out20) { return atapiInquiry(path, out20); }

int dvdDiscBlank(const char* path, int full)
{
    uint32_t profile = 0;
    int32_t last = 0;
    int fd = openChecked(path, &profile, &last);
    if (fd < 0)
        return -1;
    if (mmcIsDvdRw(profile & 0xFFFF) && atapiBlank(fd, last == -1 ? 1 : full) < 0) {
        devio_close(fd);
        return -1;
    }
    return devio_close(fd);
}

int dvdDiscFormat(const char* path, int mode, int kind)
{
    dvdLastError = 0;
    uint32_t profile = 0;
    int32_t last = 0;
    int fd = openChecked(path, &profile, &last);
    if (fd < 0)
        return -1;
    auto fail = [&](int code) {
        dvdLastError = code;
        devio_close(fd);
        return -1;
    };
    if (mmcIsDvdRw(profile & 0xFFFF)) {
        if (mode == 0 && kind != 3) {
            fprintf(stderr, "DVD-RW format parameter error(don't care)\n");
            devio_close(fd);
            return 0;
        }
        if (atapiFormat(fd, profile, mode, nullptr) < 0)
            return fail(2);
    } else if ((profile & 0xFFFF) == 0x1A && ((profile & kProfileBlank) || mode)) {
        if (atapiFormat(fd, profile, 1, nullptr) < 0)
            return fail(2);
        if (kind == 2)
            return devio_close(fd);
        if (atapiDeIce(fd, profile, kind == 0) < 0)
            return fail(3);
    }
    return devio_close(fd);
}

int dvdTrayControl(const char* path, int open)
{
    dvdLastError = 0;
    // The slot on the drive is closed before the tray opens: its file system goes to the disc
    // while the disc is still in.
    if (open) {
        int slot = dvdDiscFind(path);
        if (slot >= 0)
            dvdDiscClose(slot);
    }
    int fd = atapiOpenDevice(path, open ? 1 : 0);
    if (fd < 0) {
        dvdLastError = 1;
        return -1;
    }
    if (atapiTray(fd, open) < 0) {
        dvdLastError = 4;
        devio_close(fd);
        return -1;
    }
    devio_close(fd);
    g_trayReloaded = 1;
    return 0;
}

int dvdMediaLock(const char* path, int lock)
{
    dvdLastError = 0;
    int fd = atapiOpenDevice(path, 0);
    if (fd < 0) {
        dvdLastError = 1;
        return -1;
    }
    int rc = atapiLock(fd, lock);
    devio_close(fd);
    if (rc < 0) {
        dvdLastError = 4;
        return -1;
    }
    return 0;
}

int dvdDiscOpen(const char* path, int fresh, DvdDisc** out)
{
    dvdLastError = 0;
    if (dvdDiscFormat(path, 0, 2) < 0) {
        fprintf(stderr, "New Format DVD disc error\n");
        return -1;
    }
    int slot = dvdSlotAlloc(path);
    if (slot < 0) {
        dvdLastError = 5;
        return -1;
    }
    DvdDisc* d = &g_slots[slot];
    // Every failure from here closes the drive and frees what the tree holds.
    auto fail = [&](int code) {
        if (code)
            dvdLastError = code;
        FreeTree(d);
        closeFd(d);
        return -1;
    };
    int fd = atapiOpen(d->devicePath, &d->profile, &d->discType, &d->discStatus, &d->capacity, &d->nextTrack, 1);
    if (fd < 0) {
        dvdLastError = 1;
        return -1;
    }
    d->fd = fd;
    // An empty drive answers profile 0: there is no disc to open (nor to write a volume on).
    if ((d->profile & 0xFFFF) == 0) {
        fprintf(stderr, "No medium in %s\n", d->devicePath);
        return fail(1);
    }
    atapiDiscSize(fd, d);
    if (d->discStatus != 2) {
        if (atapiWriteParameters(fd, d->profile) < 0 || atapiReserveTrack(fd, d, kReservedTrackBlocks) < 0)
            return fail(0);
        atapiUpdateNwa(fd, d);
    }
    uint32_t p = d->profile & 0xFFFF;
    bool readVolume = false;
    if (d->profile & kProfileBlank) {
        d->appendable = 1;
    } else {
        if (p == 0x1A) {
            d->overwritable = 1;
            d->appendable = 1;
        }
        if (d->discStatus != 2)
            d->appendable = 1;
        bool rewritable = false;
        bool homeCopied = false;
        if (mmcIsWriteOnceDvd(p)) {
            if (d->discStatus == 2) {
                rewritable = true;
            } else if (d->nwa != kSecondTrackStart) {
                int state = atapiTrackState(fd, d->profile, d->nextTrack, 1);
                // A track that did not answer is not an empty disc: opened as one, the next
                // sync would write a volume without the files already there.
                if (state < 0 && d->nextTrack >= 1) {
                    fprintf(stderr, "Read track state error(in dvdDiscOpen)\n");
                    return fail(1);
                }
                // Blocks in track 1: a finalisation began copying the reserved track home. Its
                // RSAT still maps the whole volume; nothing more may be added, as the blocks
                // already home cannot follow a later change.
                homeCopied = state >= 0 && atapiReservedTrackWritten(d->profile, state);
                if (homeCopied)
                    d->appendable = 0;
                uint32_t from = d->nwa;
                if (state >= 0 && state <= 2) {
                    RsatClear(&d->rsat);
                    d->appendable = 0;
                    if (RsatFind(fd, d->profile, &from, d->sectorBuffer, &d->rsat) < 0 ||
                        RsatRead(fd, d->profile, from, d->sectorBuffer, &d->rsat) < 0)
                        memset(&d->rsat, 0, sizeof d->rsat);
                    rewritable = true;
                } else if (state >= 3) {
                    if (RsatFindLast(fd, d->profile, &from, d->sectorBuffer, &d->rsat) < 0 ||
                        RsatRead(fd, d->profile, from, d->sectorBuffer, &d->rsat) < 0) {
                        fprintf(stderr, "Read RSAT error(in dvdDiscOpen)\n");
                        d->appendable = 0;
                        return fail(0);
                    }
                    rewritable = true;
                }
            }
        } else if (mmcIsDvdRw(p) || p == 0x1A || p == 0x12) {
            // DVD-RAM too: a volume not read would be written over empty at the next sync.
            rewritable = true;
        } else if (mmcIsCd(p) || p == 0x10) {
            readVolume = true;
        }
        if (rewritable) {
            if (fresh && !homeCopied)
                d->pending |= kPendingFileSystem;
            else
                readVolume = true;
        }
    }
    // CDs are read only here: the volume writer lays out a DVD (from block 0 on, in ECC
    // blocks), which an appendable or blank CD-R would take as a failed burn.
    if (mmcIsCd(p))
        d->appendable = 0;
    bool otherIsoTree = false, udfUnread = false;
    // The volume is read twice at most: once more when its UDF part did not read (a drive's
    // error), before the disc is left to its ISO9660 tree.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (readVolume) {
            fprintf(stderr, "Read ISO9660 Volume\n");
            uint32_t start = 0;
            atapiLastSession(fd, d->profile, &start);
            VolumeScan scan;
            ScanVolume(fd, d->profile, &d->rsat, d->capacity, start, d->sectorBuffer, d, &scan);
            d->fsFlags = scan.fsFlags;
            otherIsoTree = scan.otherIsoTree;
            udfUnread = scan.udfUnread;
            d->mainVdsLoc = scan.mainVdsLocation;
            d->reserveVdsLoc = scan.reserveVdsLocation;
            if (scan.fsFlags & 2) {
                d->lvidLoc = scan.lvidLocation;
                d->udfReadRevision = scan.udfReadRevision;
                d->udfWriteRevision = scan.udfWriteRevision;
            }
        }
        d->currentDir = &d->rootNode;
        d->createTime = time(nullptr);
        FreeTree(d);
        if (CreateRoot(d) < 0)
            return fail(7);
        if (!(d->fsFlags & 2)) {
            d->lvidLoc = kLvidBlock;
            d->partitionStart = kPartitionStartBlock;
        }
        if (!d->fsFlags)
            break;
        fprintf(stderr, "Create UDF Binary Tree\n");
        if ((d->fsFlags & 2) && ReadUdfTree(d) == 0)
            break;
        if (d->fsFlags & 2)
            udfUnread = true;
        if (udfUnread && attempt == 0)
            continue;
        fprintf(stderr, "Create ISO9660 Binary Tree\n");
        FreeTree(d);
        if (!(d->fsFlags & 1))
            return fail(0);
        // The ISO9660 tree in place of a UDF one that did not read, or beside a tree of other
        // names (Joliet): a sync would write the volume over with less than it held (names
        // ISO9660 shortened, links, the other tree's names).
        if (d->appendable && (udfUnread || otherIsoTree)) {
            fprintf(stderr, "[disc] %s: the disc opens read-only\n",
                    udfUnread ? "a UDF volume read as ISO9660" : "ISO9660 names of another tree");
            d->appendable = 0;
        }
        if (CreateRoot(d) < 0)
            return fail(7);
        if (ReadIsoTree(d) < 0)
            return fail(0);
        break;
    }
    d->currentDir = &d->rootNode;
    d->currentDirDepth = 0;
    // The blocks the volume read takes: the next sync on a medium written in place keeps off them.
    // Its footprint: the tree read (its structures and files: those deleted later too) and
    // everything any of its descriptors reach, walked from the disc.
    d->oldExtents.clear();
    if (d->fsFlags) {
        TreeExtents(d, &d->oldExtents);
        uint32_t start = 0;
        atapiLastSession(fd, d->profile, &start);
        VolumeFootprint(d, start, &d->oldExtents);
        d->oldAreaStart = kPartitionStartBlock;
        d->oldAreaEnd = StructureAreaEnd(d);
        d->oldLvidLoc = 0;
        if (d->fsFlags & 2) {
            d->oldAreaStart = d->partitionStart + d->fsdLoc;
            d->oldLvidLoc = d->lvidLoc;
            d->oldExtents.push_back({d->lvidLoc, d->lvidLoc + 2});
        }
    }
    g_slotFree[slot] = 0;
    if (out)
        *out = d;
    fprintf(stderr, "Disc appendable status=%x\n", d->appendable);
    return slot;
}

void dvdDiscShowInfo(int slot)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return;
    fprintf(stderr, "\nDisc Information\n");
    fprintf(stderr, "block device in =%s\n", d->devicePath);
    fprintf(stderr, "profile=%x\n", d->profile);
    fprintf(stderr, "capacity=%x\n", d->capacity);
    fprintf(stderr, "8cm disc=%x\n", d->discSize);
    fprintf(stderr, "appendable=%x\n", d->appendable);
    fprintf(stderr, "l0_init=%x\n", d->l0Init);
    fprintf(stderr, "l0_capacity=%x\n", d->l0Capacity);
    fprintf(stderr, "NWA=%x\n", d->nwa);
    fprintf(stderr, "order=%x\n", d->pending);
    fprintf(stderr, "next track=%x\n", static_cast<unsigned>(d->nextTrack));
    fprintf(stderr, "dType=%x\n", d->discType);
    fprintf(stderr, "dStatus=%x\n", static_cast<unsigned>(d->discStatus));
    fprintf(stderr, "RSAT=%x\n", d->rsat.RSAT);
    fprintf(stderr, "RSAT_COUNT=%x\n", d->rsat.RSAT_COUNT);
    fprintf(stderr, "PREV_RSAT=%x\n", d->rsat.PREV_RSAT);
    fprintf(stderr, "END_DATA=%x\n", d->rsat.END_DATA);
    fprintf(stderr, "\nFile System\n");
    fprintf(stderr, "File System=%x\n", d->fsFlags);
    fprintf(stderr, "Volume ID=%s\n", d->volumeId[0] == 8 ? reinterpret_cast<const char*>(d->volumeId + 1) : "");
    fprintf(stderr, "Volume Size=%x\n", d->volumeSpaceSize);
    fprintf(stderr, "Location of Type L Path Table=%x\n", d->lPathLoc);
    fprintf(stderr, "Location of Type M Path Table=%x\n", d->mPathLoc);
    fprintf(stderr, "Path Table Size=%x\n", d->pathTableSize);
    fprintf(stderr, "ISO9660 Root Location=%x\n", d->rootLoc9660);
    fprintf(stderr, "\nUDF File System\n");
    fprintf(stderr, "Read Version=%x Write Version=%x\n", d->udfReadRevision, d->udfWriteRevision);
    fprintf(stderr, "no. of file=%d no of directory=%d\n", static_cast<int>(d->fileCount), static_cast<int>(d->dirCount));
    fprintf(stderr, "Partition Location=%d Partition Length=%d\n", static_cast<int>(d->partitionStart),
            static_cast<int>(d->partitionLength));
    fprintf(stderr, "Location of Logical Volume Integrity Sequence=%d\n", static_cast<int>(d->lvidLoc));
    time_t t = static_cast<time_t>(d->createTime);
    struct tm tmv;
    char text[64] = "";
    if (gmtime_r(&t, &tmv))
        asctime_r(&tmv, text);
    fprintf(stderr, "Global time is %s\n", text);
}

DvdDisc* dvdDiscSetPending(int slot, uint32_t bits)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return nullptr;
    if ((bits & kPendingCloseSession) && d->discStatus == 2) {
        fprintf(stderr, "Disc has been closed\n");
        return nullptr;
    }
    if ((bits & kPendingCloseSession) && (d->profile & 0xFFFF) != 0x13) {
        fprintf(stderr, "No close function\n");
        return nullptr;
    }
    d->pending |= bits;
    return d;
}

int dvdDiscApplyPending(int, DvdDisc* d)
{
    dvdLastError = 0;
    if (!d)
        return -1;
    uint32_t p = d->profile & 0xFFFF;
    if (d->pending & kPendingFormat) {
        if (p != 0x1A && p != 0x13) {
            fprintf(stderr, "Can't trigger format after dvdDiscOpen\n");
            return -1;
        }
        if (p == 0x13 && d->discStatus == 1)
            return 0;
        if (atapiFormat(d->fd, d->profile, 0, d) < 0) {
            dvdLastError = 2;
            return -1;
        }
        d->pending &= ~kPendingFormat;
    }
    if (d->pending & kPendingWriteParameters) {
        if (atapiWriteParameters(d->fd, d->profile) < 0) {
            dvdLastError = 9;
            return -1;
        }
        d->pending &= ~kPendingWriteParameters;
    }
    if (d->pending & kPendingOpc) {
        d->pending &= ~kPendingOpc;
        if (g_trayReloaded && d->appendable) {
            if (atapiOpc(d->fd, d) < 0)
                return -1;
            g_trayReloaded = 0;
        }
    }
    d->pending &= ~kPendingNoOperation;
    return 0;
}

int dvdDiscSeekNwa(int slot)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    if (mmcIsWriteOnceDvd(d->profile & 0xFFFF) && d->discStatus != 2)
        return atapiSeek(d->fd, d->nwa);
    return 0;
}

int dvdDiscPad(int slot, uint32_t blocks)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    uint32_t p = d->profile & 0xFFFF;
    if (!mmcIsWriteOnceDvd(p) || atapiUpdateNwa(d->fd, d) < 0)
        return -1;
    uint64_t e = (static_cast<uint64_t>(blocks) + 15) / 16 * 16;
    uint64_t a = d->nwa;
    bool minus = p == 0x11 || p == 0x15;
    if (minus) {
        if (e >= a && e < a + 17) {
            fprintf(stderr, "Too small dummy ECC\n");
            return -1;
        }
        if (e >= 16)
            e -= 16;
    }
    // Zeros burnt on a write-once disc cannot be taken back: refuse a pad past the capacity.
    if (e > d->capacity) {
        fprintf(stderr, "Pad beyond the disc capacity\n");
        return -1;
    }
    bool failed = false;
    if (a < e) {
        uint8_t* zeros = new (std::nothrow) uint8_t[kEccBlocks * kBlockSize]();
        if (!zeros) {
            fprintf(stderr, "Failed to allocate dummy memory\n");
            return -1;
        }
        for (uint64_t done = 0; done < e - a; done += kEccBlocks)
            if (atapiWrite(d->fd, d, zeros, kEccBlocks, d->nwa, 0) != kEccBlocks * kBlockSize) {
                failed = true;
                break;
            }
        delete[] zeros;
    }
    if (failed)
        return -1;
    return minus ? atapiUpdateNwa(d->fd, d) : 0;
}

int dvdDiscSetLayerBreak(int slot, uint32_t layer0Blocks)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d || (d->profile & 0xFFFF) != 0x2B)
        return -1;
    return atapiLayerBreak(d->fd, d, layer0Blocks) < 0 ? -1 : 0;
}

int dvdDiscSync(int slot)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    int r = 0;
    if (d->pending & kPendingFileSystem) {
        if (writeOnceOrRw(d->profile) && atapiUpdateNwa(d->fd, d) < 0)
            return -1;
        d->pending |= kPendingOpc;
        if (dvdDiscApplyPending(slot, d) < 0)
            fprintf(stderr, "OPC DVD disc error\n");
        r = writeFileSystem(d);
        // A volume that did not go out whole stays pending for the next sync.
        if (r == 0)
            d->pending &= ~kPendingFileSystem;
    }
    int s = atapiSync(d->fd);
    atapiUpdateNwa(d->fd, d);
    return r < 0 || s < 0 ? -1 : 0;
}

int dvdDiscFinalize(int slot)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    if (!mmcIsWriteOnceDvd(d->profile & 0xFFFF)) {
        fprintf(stderr, "Wrong media\n");
        return -1;
    }
    // A finalisation whose last close went through before it was cut short left nothing to do.
    if (d->discStatus == 2 && !(d->pending & kPendingFileSystem)) {
        fprintf(stderr, "Disc has been closed\n");
        return 0;
    }
    if (dvdDiscSync(slot) < 0)
        return -1;
    d->pending |= kPendingOpc;
    if (dvdDiscApplyPending(slot, d) < 0)
        fprintf(stderr, "OPC DVD disc error\n");
    if (WriteEndReserve(d) < 0) {
        fprintf(stderr, "Fail to Finalize\n");
        dvdLastError = 17;
        return -1;
    }
    if (RsatFinalize(d) < 0) {
        fprintf(stderr, "Read Parameter error\n");
        return -1;
    }
    // Outside readers want a second anchor, at the volume's end.
    if (WriteEndAnchors(d) < 0) {
        fprintf(stderr, "Fail to Finalize\n");
        dvdLastError = 17;
        return -1;
    }
    if (atapiClose(d->fd, d->profile, 1, 1) < 0) {
        fprintf(stderr, "Fail to Finalize\n");
        return -1;
    }
    return 0;
}

int dvdDiscClose(int slot)
{
    DvdDisc* d = dvdSlot(slot);
    if (!d)
        return -1;
    // Open files give their buffered data first: the volume records their sizes.
    int r = dvdDetachFiles(slot);
    if (d->pending & kPendingFileSystem) {
        if (writeOnceOrRw(d->profile) && atapiUpdateNwa(d->fd, d) < 0)
            r = -1;
        else if (writeFileSystem(d) < 0)
            r = -1;
    }
    if (atapiSync(d->fd) < 0)
        r = -1;
    FreeTree(d);
    g_slotFree[slot] = -1;
    if (atapiClose(d->fd, d->profile, (d->pending & kPendingFileSystem) ? 1 : 0,
                   (d->pending & kPendingCloseSession) ? 1 : 0) < 0)
        r = -1;
    closeFd(d);
    return r;
}
