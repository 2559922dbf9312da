// mmc_query.cpp: the drive and medium queries: tray state, INQUIRY, disc status and profiles,
// capacity, disc size, track state, format capacities, reservation, next writable address,
// layer boundary, cache, seek and the start of a CD's last session.
#include "mmc.h"

#include "bytes.h"

#include <cstdio>
#include <cstring>

namespace {

// Fails a command whose answer is too short for the fields read: its length field (two bytes
// at the start, counting what follows it) must cover byte last.
bool covers(const unsigned char* data, uint32_t last, const char* label)
{
    // The length field excludes its own two bytes, so a length of 10 means 12 bytes and just
    // covers byte 11.
    if (be16(data) + 2 > last)
        return true;
    fprintf(stderr, ":-( %s: short answer (%u bytes)\n", label, be16(data) + 2);
    return false;
}

// Returns 0, -1 for a short answer, or the command's own nonzero result, so callers compare with
// zero. Byte 11 must be present because it holds the high byte of the last track number.
int readDiscInformation(int32_t fd, unsigned char* data)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x51;
    cmd.cmdByte(8) = 32;
    int rc = cmd.transport(CGC_DATA_READ, data, 32);
    if (rc)
        mmcPrintError("READ DISC INFORMATION", rc);
    else if (!covers(data, 11, "READ DISC INFORMATION"))
        rc = -1;
    return rc;
}

// Fetches the 4-byte header and the first track descriptor; data[2] and data[3] then hold the
// first and last track numbers.
int readToc(int32_t fd, unsigned char* data)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x43;
    cmd.cmdByte(8) = 12;
    int rc = cmd.transport(CGC_DATA_READ, data, 12);
    if (rc) {
        mmcPrintError("READ TOC/PMA/ATIP", rc);
        return -1;
    }
    // 0xAA is the lead-out's track number; meeting it in the first descriptor means that the TOC
    // lists no track.
    if (data[6] == 0xAA || !covers(data, 11, "READ TOC/PMA/ATIP"))
        return -1;
    return 0;
}

// Asks by track number. length has to fit in one command byte, and data must hold that many bytes.
// The answer must reach byte 19, the end of the free block count that mmcCapacity reads.
int readTrackInformation(int32_t fd, int32_t track, unsigned char* data, uint32_t length, const char* label)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x52;
    cmd.cmdByte(1) = 0x01;
    putBe32(&cmd.cmdByte(2), static_cast<uint32_t>(track));
    cmd.cmdByte(8) = static_cast<unsigned char>(length);
    int rc = cmd.transport(CGC_DATA_READ, data, length);
    if (rc) {
        mmcPrintError(label, rc);
        return -1;
    }
    return covers(data, 19, label) ? 0 : -1;
}

struct ProfileName {
    uint16_t profile;
    const char* name;
};

const ProfileName kProfiles[] = {
    {0x08, "CD-ROM"},      {0x09, "CD-R"},         {0x0A, "CD-RW"},        {0x10, "DVD-ROM"}, {0x11, "DVD-R"},
    {0x12, "DVD-RAM"},     {0x13, "DVD-RW OW"},    {0x14, "DVD-RW SEQ"},   {0x15, "DVD-R DL SEQ"},
    {0x16, "DVD-R DL JMP"}, {0x1A, "DVD+RW"},      {0x1B, "DVD+R"},        {0x2B, "DVD+R DL"},
};

}  // namespace

int mmcTrayState(int32_t fd, int32_t* trayOpen, int32_t* mediumPresent)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x00;
    int rc = cmd.transport(CGC_DATA_NONE, nullptr, 0);
    if (rc)
        mmcPrintError("TEST UNIT READY", rc);
    // Results pack sense key, code and qualifier: 0x23A02 is key 2, code 3A, qualifier 02. Any
    // result without this key and code is reported further down as a medium in a closed tray.
    if (rc != -1 && (rc >> 8) == 0x23A) {
        *mediumPresent = 0;
        // Qualifier 1 means tray closed and 2 tray open. Other qualifiers leave the tray position
        // unknown, so the media event status is asked for it.
        if ((rc & 0xFF) == 1) {
            *trayOpen = 0;
        } else if ((rc & 0xFF) == 2) {
            *trayOpen = 1;
        } else {
            unsigned char event[8];
            cmd.cmdByte(0) = 0x4A;
            cmd.cmdByte(1) = 0x01;
            cmd.cmdByte(4) = 0x10;
            cmd.cmdByte(8) = 8;
            rc = cmd.transport(CGC_DATA_READ, event, sizeof event);
            if (rc) {
                mmcPrintError("GET EVENT", rc);
                return -1;
            }
            *trayOpen = event[5] & 0x01;
            *mediumPresent = event[5] & 0x02;
        }
        return 0;
    }
    *mediumPresent = 2;
    *trayOpen = 0;
    return 0;
}

// out20 receives the 16-byte product name and the 4-byte revision without a terminating zero, so a
// caller that wants a string must add one.
int mmcInquiry(int32_t fd, char* out20)
{
    unsigned char data[36];
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x12;
    cmd.cmdByte(4) = 36;
    int rc = cmd.transport(CGC_DATA_READ, data, sizeof data);
    if (rc) {
        mmcPrintError("INQUIRY", rc);
        return -1;
    }
    // The additional length must reach the product revision (bytes 32-35).
    if ((data[0] & 0x1F) != 5 || data[4] + 5 < 36) {
        fprintf(stderr, ":-( not an MMC unit!\n");
        return -1;
    }
    fprintf(stderr, "MMC unit\n");
    memcpy(out20, data + 16, 20);
    return 0;
}

// Success with *profile 0 means that the drive reports no current profile; the other outputs are
// then left as they were.
int mmcDiscStatus(int32_t fd, uint32_t* profile, uint8_t* discType, int8_t* discStatus, int32_t* lastTrack)
{
    uint32_t p = 0;
    // A profile of 0 gets one more try, after another wait for the drive.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (mmcWaitUnitReady(fd, nullptr, 30) < 0)
            return -1;
        unsigned char header[8];
        PacketCommand cmd(fd);
        cmd.cmdByte(0) = 0x46;
        cmd.cmdByte(1) = 0x01;
        cmd.cmdByte(8) = 8;
        int rc = cmd.transport(CGC_DATA_READ, header, sizeof header);
        // This answer has a 4-byte length field that excludes itself, so 4 further bytes are
        // needed to reach the profile in bytes 6-7.
        if (rc == 0 && be32(header) < 4) {
            fprintf(stderr, ":-( GET CONFIGURATION: short answer\n");
            rc = -1;
        } else if (rc) {
            mmcPrintError("GET CONFIGURATION", rc);
        }
        if (rc) {
            fprintf(stderr, ":-( non-MMC unit?\n");
            return -1;
        }
        p = be16(header + 6);
        if (p != 0)
            break;
    }
    if (p == 0) {
        *profile = 0;
        return 0;
    }
    unsigned char info[32];
    // A failed or short answer is not final: the TOC below then supplies the last track.
    if (readDiscInformation(fd, info) == 0) {
        // Status 0 is an empty disc. Its blank mark is added to the profile value, which is why
        // comparisons mask with 0xFFFF.
        int8_t status = static_cast<int8_t>(info[2] & 0x03);
        if (status == 0)
            p |= kProfileBlank;
        int32_t last = info[11] << 8 | info[6];
        // For these two DVD-RW profiles a last session in state 2 yields -1 in place of a track
        // number, so callers must check lastTrack before using it.
        if (((p & 0xFFFF) == 0x13 || (p & 0xFFFF) == 0x14) && ((info[2] >> 2) & 0x03) == 2)
            last = -1;
        *profile = p;
        *discStatus = status;
        *lastTrack = last;
        *discType = mmcIsCd(p) ? info[8] : 0xFF;
        return 0;
    }
    // On this path the status is set to 0 without the blank mark, so a caller has to look at the
    // mark, not the status, to recognise a blank disc.
    unsigned char toc[12];
    if (readToc(fd, toc) < 0)
        return -1;
    printf("First track #: %d, Last track #:%d\n", toc[2], toc[3]);
    *profile = p;
    *lastTrack = toc[3];
    *discStatus = 0;
    *discType = (p & 0xFFFF) == 0x10 ? 0x10 : 0;
    return 0;
}

// Bits above the low 16 are ignored, so a marked blank disc finds its name too. The result is a
// static string, or null for a profile that is not in the table.
const char* mmcProfileName(uint32_t profile)
{
    for (const ProfileName& n : kProfiles)
        if (n.profile == (profile & 0xFFFF))
            return n.name;
    return nullptr;
}

int mmcCheckProfile(uint32_t profile)
{
    const char* name = mmcProfileName(profile);
    if (!name) {
        fprintf(stderr, ":-( mounted media doesn't appearto be DVD+R/+R-DL/+RW\n profile=%x\n", profile & 0xFFFF);
        return -1;
    }
    fprintf(stderr, "Disc is %s%s\n", (profile & kProfileBlank) ? "Blank " : "", name);
    return 0;
}

// list must be an answer accepted by mmcReadFormatCapacities. The result points into it, so it is
// valid only as long as list is.
const unsigned char* mmcFindFormatDescriptor(const unsigned char* list, int formatType)
{
    uint32_t length = list[3];
    // Descriptors are 8 bytes each after the 4-byte header. Starting at 8 skips the first, which
    // gives the current or maximum capacity; a length of 24 visits offsets 12 and 20. The type is
    // in the upper six bits of descriptor byte 4.
    for (uint32_t i = 8; i < length; i += 8)
        if ((list[4 + i + 4] >> 2) == formatType)
            return list + 4 + i;
    return nullptr;
}

int mmcCapacity(int32_t fd, uint32_t profile, int32_t track, uint32_t* blocks)
{
    *blocks = 0;
    uint32_t p = profile & 0xFFFF;
    if (p == 0x13 || p == 0x14 || p == 0x1A || p == 0x12) {
        unsigned char list[256];
        if (mmcReadFormatCapacities(fd, list) < 0)
            return -1;
        // DVD-RAM is sized by the first descriptor, the one that mmcFindFormatDescriptor skips.
        if (p == 0x12) {
            *blocks = be32(list + 4);
            return 0;
        }
        const unsigned char* d = mmcFindFormatDescriptor(list, p == 0x1A ? 0x26 : 0x00);
        if (!d) {
            fprintf(stderr, ":-( can't locate obligatory format descriptor\n");
            return -1;
        }
        *blocks = be32(d);
        return 0;
    }
    if (mmcIsWriteOnceDvd(p)) {
        unsigned char info[32];
        if (readTrackInformation(fd, track, info, sizeof info, "READ TRACK INFORMATION") < 0)
            return -1;
        // Free blocks plus the next writable address, when that is valid, give the end of the
        // track: address 0x1000 with 0x2000 free yields 0x3000. The sum is held in 64 bits so that
        // the range check below sees it before it can wrap.
        uint64_t total = be32(info + 16);
        if (info[7] & 0x01) {
            if (!covers(info, 15, "READ TRACK INFORMATION"))
                return -1;
            total += be32(info + 12);
        }
        if (total > 0xFFFFFFFFu) {
            fprintf(stderr, ":-( impossible track capacity\n");
            return -1;
        }
        *blocks = static_cast<uint32_t>(total);
        return 0;
    }
    if (p == 0x10) {
        unsigned char data[8];
        PacketCommand cmd(fd);
        cmd.cmdByte(0) = 0x25;
        int rc = cmd.transport(CGC_DATA_READ, data, sizeof data);
        if (rc) {
            mmcPrintError("READ CAPACITY", rc);
            return -1;
        }
        // The drive reports the address of the last block, so the count is one more; for
        // 0xFFFFFFFF that would wrap to 0.
        if (be32(data) == 0xFFFFFFFFu) {
            fprintf(stderr, ":-( impossible last block address\n");
            return -1;
        }
        *blocks = be32(data) + 1;
        return 0;
    }
    // Any other profile succeeds with 0 blocks, so success alone does not mean that the capacity
    // is known.
    return 0;
}

// Reads twice: 12 bytes to learn the length, then the whole list. list needs room for 252 bytes,
// since the one-byte length, a multiple of 8, is at most 248 and the header adds 4.
int mmcReadFormatCapacities(int32_t fd, unsigned char* list)
{
    mmcSyncCache(fd, 0);
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x23;
    cmd.cmdByte(8) = 12;
    int rc = cmd.transport(CGC_DATA_READ, list, 12);
    if (rc) {
        mmcPrintError("READ FORMAT CAPACITIES", rc);
        return -1;
    }
    uint32_t length = list[3];
    // 16 means at least one descriptor after the first; with fewer, mmcFindFormatDescriptor would
    // have nothing to search.
    if (length % 8 != 0 || length < 16) {
        fprintf(stderr, ":-( FORMAT allocaion length isn't right");
        return -1;
    }
    cmd.cmdByte(0) = 0x23;
    putBe16(&cmd.cmdByte(7), length + 4);
    rc = cmd.transport(CGC_DATA_READ, list, length + 4);
    if (rc) {
        mmcPrintError("READ FORMAT CAPACITIES", rc);
        return -1;
    }
    // Lookups are bounded by list[3], so it must match the length that was used for this second
    // read.
    if (list[3] != length) {
        fprintf(stderr, ":-( parameter length inconsistency\n");
        return -1;
    }
    return 0;
}

int mmcDiscSize(int32_t fd, uint32_t, uint32_t* sizeCode)
{
    unsigned char data[16];
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0xAD;
    cmd.cmdByte(7) = 0x00;
    cmd.cmdByte(9) = 16;
    int rc = cmd.transport(CGC_DATA_READ, data, sizeof data);
    if (rc) {
        mmcPrintError("READ DVD STRUCTURE", rc);
        return -1;
    }
    // Byte 5 is the second byte after the 4-byte header, and its upper half is the size code.
    if (!covers(data, 5, "READ DVD STRUCTURE"))
        return -1;
    *sizeCode = data[5] >> 4;
    return 0;
}

int mmcTrackState(int32_t fd, uint32_t profile, int32_t track)
{
    // The probe sequence: each answer is only looked at by the drive's own bookkeeping.
    struct Probe {
        unsigned char cdb[12];
        uint32_t length;
        const char* label;
    };
    static const Probe kProbes[] = {
        {{0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 36}, 36, "MODE SENSE"},
        {{0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 76}, 76, "MODE SENSE"},
        {{0xAD, 0, 0, 0, 0, 0, 0, 0xFF, 0, 4}, 4, "READ DVD STRUCTURE"},
        {{0x46, 0x01, 0, 0, 0, 0, 0, 0, 8}, 8, "GET CONFIGURATION"},
        {{0xAC, 0x04, 0, 0, 0, 0, 0, 0, 0, 1}, 24, "GET PERFORMANCE1"},
        {{0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3}, 24, "GET PERFORMANCE2"},
        {{0xAD, 0, 0, 0, 0, 0, 0, 0, 0, 36}, 36, "READ BD STRUCTURE"},
        {{0x51, 0, 0, 0, 0, 0, 0, 0, 32}, 32, "READ DISC INFORMATION"},
    };
    // Holds the longest probe, 76 bytes; a longer entry in the table needs a larger buffer.
    unsigned char data[76];
    PacketCommand cmd(fd);
    for (const Probe& probe : kProbes) {
        cmd.cmdByte(0) = probe.cdb[0];
        // Zeros are copied too, so no field of the previous probe stays in the command.
        for (int i = 1; i < 12; i++)
            cmd.cmdByte(i) = probe.cdb[i];
        // A failed probe is logged and does not stop the sequence; data is overwritten by the next
        // command.
        int rc = cmd.transport(CGC_DATA_READ, data, probe.length);
        if (rc)
            mmcPrintError(probe.label, rc);
    }
    if (readTrackInformation(fd, track, data, 32, "READ TRACK INFORMATION") < 0)
        return -1;
    // The scale of the result depends on the profile. A byte of 0x40 gives 2 for 0x11 and 0x15, 1
    // for 0x1B and 0x2B, and 0x40 for the rest, so callers must interpret it together with the
    // profile.
    uint32_t p = profile & 0xFFFF;
    if (p == 0x11 || p == 0x15)
        return data[6] >> 5;
    if (p == 0x1B || p == 0x2B)
        return data[6] >> 6;
    return data[6];
}

// Returns the reserved size, or 0 on failure; a request for 0 blocks therefore looks like a
// failure.
uint32_t mmcReserveTrack(int32_t fd, uint32_t blocks)
{
    fprintf(stderr, "reserving %u blocks\n", blocks);
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x53;
    putBe32(&cmd.cmdByte(5), blocks);
    int rc = cmd.transport(CGC_DATA_NONE, nullptr, 0);
    if (rc) {
        mmcPrintError("RESERVE TRACK", rc);
        return 0;
    }
    return blocks;
}

// For callers that cannot go on without an address: the result 1 of mmcNextWritableIfAny becomes
// an error here.
int mmcNextWritable(int32_t fd, int32_t track, uint32_t* address)
{
    int rc = mmcNextWritableIfAny(fd, track, address);
    if (rc == 1) {
        fprintf(stderr, ":-( Next Writable Address is invalid\n");
        return -1;
    }
    return rc;
}

// Returns 0 with an address, 1 with *address 0 when the track has no valid one, and -1 on failure,
// which leaves *address unchanged.
int mmcNextWritableIfAny(int32_t fd, int32_t track, uint32_t* address)
{
    // Cached data is flushed before the address is asked for; a failed flush does not stop the
    // query.
    mmcSyncCache(fd, 0);
    unsigned char info[32];
    if (readTrackInformation(fd, track, info, sizeof info, "READ TRACK INFORMATION") < 0)
        return -1;
    if (!(info[7] & 0x01)) {
        *address = 0;
        return 1;
    }
    *address = be32(info + 12);
    fprintf(stderr, ":-( Next Writable Address is %x\n", *address);
    return 0;
}

int mmcReadLayerBoundary(int32_t fd, uint32_t* fixed, uint32_t* l0Capacity)
{
    unsigned char data[12];
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0xAD;
    cmd.cmdByte(7) = 0x20;
    cmd.cmdByte(9) = 12;
    int rc = cmd.transport(CGC_DATA_READ, data, sizeof data);
    if (rc) {
        mmcPrintError("READ DISC STRUCTURE", rc);
        return -1;
    }
    // The length excludes its own two bytes, so 10 stands for the full 12. Any other length is
    // refused because the capacity is read from bytes 8-11.
    if (data[1] != 10 || data[0] != 0) {
        fprintf(stderr, ":-( Data length dismatch\n");
        return -1;
    }
    *fixed = data[4] != 0 ? 1 : 0;
    *l0Capacity = be32(data + 8);
    return 0;
}

// Uses the layout that mmcReadLayerBoundary expects: length 10 at the start and the capacity in
// bytes 8-11.
int mmcSendLayerBoundary(int32_t fd, uint32_t l0Capacity)
{
    unsigned char data[12] = {};
    data[1] = 10;
    putBe32(data + 8, l0Capacity);
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0xBF;
    cmd.cmdByte(7) = 0x20;
    cmd.cmdByte(9) = 12;
    return mmcSend(cmd, CGC_DATA_WRITE, data, sizeof data, "SEND DISC STRUCTURE") ? -1 : 0;
}

// With immediate 0 the drive answers when the flush is done, which callers that go on to close or
// query the disc rely on.
int mmcSyncCache(int32_t fd, int immediate)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x35;
    cmd.cmdByte(1) = immediate ? 0x02 : 0;
    return mmcSend(cmd, CGC_DATA_NONE, nullptr, 0, "SYNCHRONIZE CACHE") ? -1 : 0;
}

int mmcSeek(int32_t fd, uint32_t block)
{
    PacketCommand cmd(fd);
    cmd.cmdByte(0) = 0x2B;
    putBe32(&cmd.cmdByte(2), block);
    return mmcSend(cmd, CGC_DATA_NONE, nullptr, 0, "SEEK") ? -1 : 0;
}

int mmcLastSessionStart(int32_t fd, uint32_t profile, uint32_t* start)
{
    *start = 0;
    if (!mmcIsCd(profile))
        return 0;
    int32_t session = -1;  // unknown until a track tells it (the TOC has no session count)
    int32_t last;
    unsigned char data[34];
    if (readDiscInformation(fd, data) == 0) {
        // Session count and last track must be taken out of data here, since sessionOf reuses the
        // buffer.
        session = data[9] << 8 | data[4];
        // State 3 is a complete session. Otherwise the count includes one that is not finished,
        // and the session before it is wanted: a count of 2 gives 1. A count of 1 gives 0, which
        // matches no recorded session, so *start stays 0.
        if (((data[2] >> 2) & 0x03) != 3)
            session--;
        last = data[11] << 8 | data[6];
    } else {
        if (readToc(fd, data) < 0)
            return -1;
        last = data[3];
    }
    auto sessionOf = [&](int32_t track, int32_t* number) {
        PacketCommand cmd(fd);
        cmd.cmdByte(0) = 0x52;
        cmd.cmdByte(1) = 0x01;
        putBe16(&cmd.cmdByte(4), static_cast<uint32_t>(track));
        cmd.cmdByte(8) = 34;
        int rc = cmd.transport(CGC_DATA_READ, data, 34);
        if (rc) {
            mmcPrintError("READ TRACK/RZONE INFORMATION", rc);
            return -1;
        }
        // The start address ends at byte 11. The high byte of the session number is at byte 33,
        // present only from a length of 0x20 (34 bytes in all); shorter answers supply the low
        // byte alone.
        if (!covers(data, 11, "READ TRACK/RZONE INFORMATION"))
            return -1;
        *number = be16(data) < 0x20 ? data[3] : (data[33] << 8 | data[3]);
        return 0;
    };
    // Without a session count the last track's session is the last session.
    if (session < 0 && last >= 1 && sessionOf(last, &session) < 0)
        return -1;
    // Tracks are tried in ascending order, so the first match is the session's first track, and
    // data still holds that track's answer when *start is read.
    for (int32_t t = 1; t <= last; t++) {
        int32_t number;
        if (sessionOf(t, &number) < 0)
            return -1;
        if (number == session) {
            *start = be32(data + 8);
            fprintf(stderr, "Start address of the last session = %d\n", static_cast<int>(*start));
            return 0;
        }
    }
    return 0;
}
