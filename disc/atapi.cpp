// atapi.cpp: the ATAPI glue: opening drives, the disc query record, and the media policy
// (reservation, next writable address, layer break, formatting, closing, tray and lock).
#include "atapi.h"

#include "devio.h"
#include "mmc.h"
#include "parser.h"
#include "rsat.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>

namespace {

// 16384 blocks, which is 32 MiB at 2 KiB a block. atapiFormat uses it both as the size to format
// and as the mark for a disc already formatted far enough.
constexpr uint32_t kDvdRwQuickFormatBlocks = 0x4000;

// A descriptor closed on every way out.
struct Drive {
    int fd;
    explicit Drive(int f) : fd(f) {}
    ~Drive()
    {
        if (fd >= 0)
            devio_close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    // Hands the descriptor to the caller; the -1 left behind keeps the destructor from closing it.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool isDoubleLayerWriteOnce(uint32_t p) { return p == 0x15 || p == 0x2B; }

}  // namespace

// The caller owns the descriptor. O_NONBLOCK lets Linux open a drive with no disc in it, which the
// tray queries need. O_DIRECT bypasses the page cache, so buffers for plain reads and writes must
// be suitably aligned.
int atapiOpenDevice(const char* path, int synchronous)
{
    int flags = O_RDWR | O_NONBLOCK | O_DIRECT | (synchronous ? O_SYNC : 0);
    int fd = devio_open(path, flags);
    if (fd < 0) {
        fprintf(stderr, ":-( unable to open(\"%s\"): ", path);
        perror("");
        return -1;
    }
    return fd;
}

int atapiInquiry(const char* path, char* out20)
{
    Drive d(atapiOpenDevice(path, 0));
    if (d.fd < 0)
        return -1;
    return mmcInquiry(d.fd, out20);
}

int atapiLastSession(int32_t fd, uint32_t profile, uint32_t* start)
{
    *start = 0;
    // A blank disc has no session, so the start stays 0 and that counts as success.
    if (profile & kProfileBlank)
        return 0;
    return mmcLastSessionStart(fd, profile & 0xFFFF, start);
}

// Fills the record in stages and answers 0 as soon as nothing more can be learnt, so a 0 does not
// mean that every field was found. The record is zeroed first, and fields not reached stay zero.
int atapiQuery(const char* path, DiscQueryInfo* info)
{
    Drive d(atapiOpenDevice(path, 0));
    if (d.fd < 0)
        return -1;
    if (!info) {
        int32_t open = 0, present = 0;
        if (mmcTrayState(d.fd, &open, &present) < 0)
            return -1;
        // Without a record to fill, the answer is nonzero when the tray is open or a medium is
        // present, and does not tell which.
        return open | present;
    }
    memset(info, 0, sizeof *info);
    if (mmcTrayState(d.fd, &info->trayOpen, &info->mediumPresent) < 0)
        return -1;
    if (info->trayOpen || !info->mediumPresent)
        return 0;
    if (mmcDiscStatus(d.fd, &info->profile, &info->discType, &info->discStatus, &info->lastTrack) < 0 ||
        mmcCapacity(d.fd, info->profile, info->lastTrack, &info->capacity) < 0)
        return -1;
    // A blank disc has its status and capacity by now and no volume to scan.
    if (info->profile & kProfileBlank)
        return 0;
    std::unique_ptr<uint8_t[]> sector(new (std::nothrow) uint8_t[kBlockSize]);
    if (!sector) {
        fprintf(stderr, "Not enough memory\n");
        return -1;
    }
    // The low 16 bits are the drive's profile number; flags such as kProfileBlank are kept outside
    // them.
    uint32_t profile = info->profile & 0xFFFF;
    // Status 2 marks a finished disc, so only write-once discs still open to writing are searched
    // for an RSAT.
    if (info->discStatus != 2 && mmcIsWriteOnceDvd(profile)) {
        int state = atapiTrackState(d.fd, info->profile, info->lastTrack, 1);
        if (state < 0)
            return 0;
        if (state <= 2) {
            // A finalisation cut short leaves track 1 partly copied: its RSAT is used if found.
            RsatClear(&info->rsat);
            uint32_t at = 0;
            // The search starts from the next writable address, and at then carries the found
            // location on to RsatRead. Any failure just wipes the record, and the volume scan goes
            // ahead without an RSAT.
            if (mmcNextWritable(d.fd, info->lastTrack, &at) < 0 ||
                RsatFind(d.fd, profile, &at, sector.get(), &info->rsat) < 0 ||
                RsatRead(d.fd, profile, at, sector.get(), &info->rsat) < 0)
                memset(&info->rsat, 0, sizeof info->rsat);
        } else {
            uint32_t nwa = 0;
            if (mmcNextWritable(d.fd, info->lastTrack, &nwa) < 0)
                return 0;
            // RsatFindLast takes the next writable address as its starting point and replaces it
            // with the location to read. Unlike the branch above, a failure here fails the whole
            // query.
            uint32_t at = nwa;
            if (RsatFindLast(d.fd, profile, &at, sector.get(), &info->rsat) < 0 ||
                RsatRead(d.fd, profile, at, sector.get(), &info->rsat) < 0) {
                fprintf(stderr, "Read RSAT error(in atapiQuery)\n");
                return -1;
            }
        }
    }
    uint32_t start = 0;
    atapiLastSession(d.fd, info->profile, &start);
    VolumeScan scan;
    // Uses the RSAT found above; on discs where none was looked for, that part of the record is
    // still zero.
    ScanVolume(d.fd, profile, &info->rsat, info->capacity, start, sector.get(), nullptr, &scan);
    info->fsFlags = scan.fsFlags;
    info->mainVdsLocation = scan.mainVdsLocation;
    info->reserveVdsLocation = scan.reserveVdsLocation;
    info->udfReadRevision = scan.udfReadRevision;
    info->udfWriteRevision = scan.udfWriteRevision;
    return 0;
}

// On success the caller receives the open descriptor and must close it; on every failure Drive
// closes it. With check at 0 the profile is not verified and capacity is left unwritten.
int atapiOpen(const char* path, uint32_t* profile, uint8_t* discType, int8_t* discStatus, uint32_t* capacity,
              int32_t* lastTrack, int check)
{
    Drive d(atapiOpenDevice(path, 0));
    if (d.fd < 0)
        return -1;
    if (mmcDiscStatus(d.fd, profile, discType, discStatus, lastTrack) < 0)
        return -1;
    if (!check)
        return d.release();
    if (mmcCheckProfile(*profile) < 0 || mmcCapacity(d.fd, *profile, *lastTrack, capacity) < 0)
        return -1;
    fprintf(stderr, ":total disc capacity = %d * 2k\n", static_cast<int>(*capacity));
    return d.release();
}

int atapiDiscSize(int32_t fd, DvdDisc* disc) { return mmcDiscSize(fd, disc->profile, &disc->discSize); }

int atapiReserveTrack(int32_t fd, DvdDisc* disc, uint32_t blocks)
{
    // Rounds up to whole ECC blocks: with 16 blocks in each, 100 becomes (100 + 15) / 16 * 16 =
    // 112.
    uint32_t size = (blocks + kEccBlocks - 1) / kEccBlocks * kEccBlocks;
    // Only a blank write-once disc gets a reservation; for others this does nothing and still
    // succeeds.
    if (!mmcIsWriteOnceDvd(disc->profile & 0xFFFF) || !(disc->profile & kProfileBlank))
        return 0;
    // The drive has to report exactly the size asked for; any other answer counts as failure.
    if (mmcReserveTrack(fd, size) != size)
        return -1;
    // The disc is no longer blank once reserved, so a second call reserves nothing. Later writes
    // go to the following track, and the file system is marked as still owed.
    disc->profile &= ~kProfileBlank;
    disc->nextTrack++;
    disc->pending |= kPendingFileSystem;
    return 0;
}

// The two track numbers serve only as a range check; the state queried is that of track 1.
int atapiTrackState(int32_t fd, uint32_t profile, int32_t lastTrack, int32_t firstTrack)
{
    if (lastTrack < firstTrack)
        return -1;
    return mmcTrackState(fd, profile, 1);
}

// Tests the Blank bit, which sits at 2 for DVD-R and at 1 for the others. A DVD-R state of 6 (RT
// and Blank) is reserved but unwritten, while 4 (RT alone) is written. A failed state of -1 has
// all bits set and reads as not written.
bool atapiReservedTrackWritten(uint32_t profile, int state)
{
    uint32_t p = profile & 0xFFFF;
    // DVD-R states are shifted by 5 (RT, Blank, Packet), DVD+R states by 6 (RT, Blank).
    return !(state & ((p == 0x11 || p == 0x15) ? 2 : 1));
}

int atapiWriteParameters(int32_t fd, uint32_t profile) { return mmcSetupWriteParameters(fd, profile); }

int atapiOpc(int32_t fd, DvdDisc* disc) { return mmcPerformOpc(fd, disc); }

int atapiLayerBreak(int32_t fd, DvdDisc* disc, uint32_t layer0Blocks)
{
    // The break can be set once, and must lie below the layer's present capacity.
    if (disc->l0Init || layer0Blocks >= disc->l0Capacity)
        return -1;
    if (mmcSendLayerBoundary(fd, layer0Blocks) < 0)
        return -1;
    // Reads the boundary back, so that disc holds what the drive accepted and l0Init can refuse
    // another call.
    return mmcReadLayerBoundary(fd, &disc->l0Init, &disc->l0Capacity);
}

int atapiBlank(int32_t fd, int mode) { return mmcBlank(fd, mode != 0); }

int atapiFormat(int32_t fd, uint32_t profile, int mode, DvdDisc* disc)
{
    switch (profile & 0xFFFF) {
    case 0x14:
        if (!mode) {
            fprintf(stderr, "Error: Failed to support this mode\n");
            return -1;
        }
        return mmcFormatDvdRw(fd, kDvdRwQuickFormatBlocks, 0);
    // With a mode set, the disc is blanked and then formatted. Otherwise it is formatted only when
    // needed: a next writable address of 0x3000 leads to a format, while 0x4000 or more is left
    // alone.
    case 0x13: {
        if (mode) {
            if (mmcBlank(fd, 0) < 0)
                return -1;
            return mmcFormatDvdRw(fd, kDvdRwQuickFormatBlocks, 0);
        }
        uint32_t nwa = 0;
        if (mmcNextWritable(fd, 1, &nwa) == 0)
            return nwa >= kDvdRwQuickFormatBlocks ? 0 : mmcFormatDvdRw(fd, kDvdRwQuickFormatBlocks, 1);
        // Reached when the drive gives no next writable address at all.
        if (mmcFormatDvdRw(fd, kDvdRwQuickFormatBlocks, 1) < 0)
            return -1;
        if (disc) {
            // The status has to change before the update below, because atapiUpdateNwa returns
            // early for status 2.
            disc->discStatus = 1;
            disc->appendable = 1;
            atapiUpdateNwa(fd, disc);
        }
        return 0;
    }
    case 0x1A:
        return mmcPrepareDvdPlusRw(fd, mode);
    default:
        fprintf(stderr, "disc can't be formatted(profile=%x)\n", profile);
        return -1;
    }
}

int atapiTray(int32_t fd, int open)
{
    if (!open)
        return mmcCloseTray(fd);
    int rc = mmcOpenTray(fd);
    // Success is judged by the tray's real state, not by the command's answer. If it is still
    // shut, the drive is reset and the opening tried once more. Starting from 0 makes an unfilled
    // state count as shut.
    int32_t isOpen = 0, present = 0;
    mmcTrayState(fd, &isOpen, &present);
    if (isOpen)
        return rc;
    time_t began = time(nullptr);
    mmcHardwareReset(fd);
    rc = mmcOpenTray(fd);
    fprintf(stderr, "[INFO] call (hw_rest + open_tray) cost %ld sec.\n", static_cast<long>(time(nullptr) - began));
    return rc;
}

int atapiSeek(int32_t fd, uint32_t block) { return mmcSeek(fd, block); }

int atapiDeIce(int32_t fd, uint32_t profile, int stop)
{
    // Only DVD+RW (0x1A) needs this; for other profiles it succeeds without touching the drive.
    if ((profile & 0xFFFF) != 0x1A)
        return 0;
    return mmcDeIce(fd, stop);
}

int atapiSync(int32_t fd) { return mmcSyncCache(fd, 0); }
int atapiSyncCache(int32_t fd) { return mmcSyncCache(fd, 0); }

// Picks the closing command by disc type. flushPlusRw matters for DVD+RW alone, and a profile that
// matches no case succeeds with nothing sent.
int atapiClose(int32_t fd, uint32_t profile, int flushPlusRw, uint8_t close)
{
    if (fd < 0)
        return -1;
    uint32_t p = profile & 0xFFFF;
    if (mmcIsWriteOnceDvd(p))
        return mmcCloseWriteOnce(fd, p, close);
    if (p == 0x13)
        return mmcCloseSession(fd, close);
    if (p == 0x1A)
        return mmcCloseDvdPlusRw(fd, flushPlusRw, close);
    return 0;
}

int atapiLock(int32_t fd, int lock)
{
    if (fd < 0)
        return -1;
    return lock ? mmcLockMedium(fd) : mmcUnlockMedium(fd);
}

// Refreshes disc->nwa by the rules of each disc type. Finished discs (status 2) and types not
// handled here keep their old value and answer 0.
int atapiUpdateNwa(int32_t fd, DvdDisc* disc)
{
    uint32_t profile = disc->profile & 0xFFFF;
    if (mmcIsWriteOnceDvd(profile)) {
        if (disc->discStatus == 2)
            return 0;
        // Dual-layer discs have their layer boundary refreshed as well, so l0Init and l0Capacity
        // stay in step with the drive.
        if (isDoubleLayerWriteOnce(profile))
            mmcReadLayerBoundary(fd, &disc->l0Init, &disc->l0Capacity);
        // Write-once discs are asked about the track to be written next, which moves on after a
        // reservation; the rewritable ones below are asked about track 1.
        return mmcNextWritable(fd, disc->nextTrack, &disc->nwa);
    }
    if (mmcIsDvdRw(profile)) {
        if (disc->discStatus == 2)
            return 0;
        if (profile == 0x14)
            return mmcNextWritable(fd, 1, &disc->nwa);
        // A restricted-overwrite disc is written in place: its one track has no next writable
        // address once formatted whole, and that is no failure. Nothing is left to fill or grow
        // there, so the address is the disc's end.
        int rc = mmcNextWritableIfAny(fd, 1, &disc->nwa);
        // An answer of 1 means the drive has no such address. It is turned into 0 below, so
        // callers see only success or -1.
        if (rc == 1)
            disc->nwa = disc->capacity;
        return rc < 0 ? -1 : 0;
    }
    return 0;
}
