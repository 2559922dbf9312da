// rsat.cpp: the RSAT table: the search for the RSAT block backwards from the next writable
// address, reading and checking its entries, writing it twice, and the finalising copy that
// writes every ECC block of the reserved track home.
#include "rsat.h"

#include "atapi.h"
#include "bytes.h"
#include "mmc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kRsatVersion = 1;
constexpr uint32_t kEntriesOffset = 0x0800;
constexpr uint32_t kEntriesLength = 0x0F80;
constexpr uint32_t kEntriesPerBlock = kBlockSize / 4;
constexpr int kFindTries = 3;

uint32_t entryOf(const uint8_t* p) { return (p[0] & 0x80) ? be24(p + 1) : 0; }

// Reads the entries of the RSAT block at location into entries; false on a failed read.
bool readEntries(int32_t fd, uint32_t profile, uint32_t location, uint8_t* sector, const RsatTable* via,
                 uint32_t* entries)
{
    for (uint32_t part = 0; part < 2; part++) {
        if (mmcReadSectors(fd, profile, via, location + 1 + part, 1, sector, kReadUse10) != kBlockSize)
            return false;
        uint32_t first = part * kEntriesPerBlock;
        uint32_t count = part == 0 ? kEntriesPerBlock : kRsatEntries - kEntriesPerBlock;
        for (uint32_t i = 0; i < count; i++)
            entries[first + i] = entryOf(sector + 4 * i);
    }
    return true;
}

bool headerValid(const uint8_t* sector)
{
    return sector[8] == kRsatVersion && be16(sector + 16) == kEntriesOffset && be16(sector + 18) == kEntriesLength;
}

// Takes the header of the RSAT block at b (in sector) into the table.
int takeHeader(const uint8_t* sector, uint32_t b, uint32_t* block, RsatTable* table)
{
    table->RSAT_COUNT = be16(sector + 6);
    table->PREV_RSAT = be24(sector + 9);
    table->END_DATA = be24(sector + 13);
    table->rsatLoc = b;
    table->RSAT = 1;
    *block = b;
    return 0;
}

}  // namespace

void RsatClear(RsatTable* table) { memset(table->entries, 0, sizeof table->entries); }

bool RsatEntriesValid(const uint32_t* entries, uint32_t limit)
{
    for (uint32_t i = 0; i < kRsatEntries; i++) {
        uint32_t e = entries[i];
        if (e && (e % kEccBlocks || e < kSecondTrackStart || e >= limit))
            return false;
    }
    return true;
}

void RsatBuildBlock(const RsatTable* table, uint32_t sequence, uint32_t previous, uint32_t endData, uint8_t* out)
{
    memset(out, 0, kRsatBlockBytes);
    memcpy(out, "RSAT", 4);
    putBe16(out + 6, sequence);
    out[8] = kRsatVersion;
    putBe32(out + 8, (previous & 0xFFFFFF) | static_cast<uint32_t>(kRsatVersion) << 24);
    putBe32(out + 12, endData & 0xFFFFFF);
    putBe16(out + 16, kEntriesOffset);
    putBe16(out + 18, kEntriesLength);
    for (uint32_t i = 0; i < kRsatEntries; i++)
        if (table->entries[i])
            putBe32(out + kEntriesOffset + 4 * i, table->entries[i] | 0x80000000u);
}

int RsatFind(int32_t fd, uint32_t profile, uint32_t* block, uint8_t* sector, RsatTable* table)
{
    uint32_t b = *block;
    std::vector<uint32_t> entries(kRsatEntries);
    for (int tries = 0; tries < kFindTries; tries++) {
        if (b < kEccBlocks)
            return -1;
        b -= kEccBlocks;
        if (mmcReadSectors(fd, profile, table, b, 1, sector, kReadUse10) != kBlockSize) {
            fprintf(stderr, "read error\n");
            continue;
        }
        if (memcmp(sector, "RSAT", 4) != 0) {
            fprintf(stderr, ":-( doesn't look like RSAT\n");
            continue;
        }
        if (!headerValid(sector))
            continue;
        uint8_t head[16];
        memcpy(head, sector, sizeof head);
        // A block whose entries point outside the data written before it is not trusted: the
        // earlier copy is tried instead.
        if (!readEntries(fd, profile, b, sector, table, entries.data()) || !RsatEntriesValid(entries.data(), b)) {
            fprintf(stderr, ":-( RSAT at %u refused\n", b);
            continue;
        }
        return takeHeader(head, b, block, table);
    }
    return -1;
}

int RsatFindLast(int32_t fd, uint32_t profile, uint32_t* block, uint8_t* sector, RsatTable* table)
{
    uint32_t from = *block;
    if (RsatFind(fd, profile, block, sector, table) == 0)
        return 0;
    // A sync cut short leaves data after the last RSAT; on a write-once disc that RSAT and the
    // volume it maps are still there, so the search goes on back, one ECC block at a time. A
    // block is taken only where a sync put it: right after the end of data it records.
    if (from < kSecondTrackStart + 4 * kEccBlocks)
        return -1;
    fprintf(stderr, "Searching back from %u for the last complete RSAT\n", from - 4 * kEccBlocks);
    std::vector<uint32_t> entries(kRsatEntries);
    for (uint32_t b = (from - 4 * kEccBlocks) / kEccBlocks * kEccBlocks; b >= kSecondTrackStart; b -= kEccBlocks) {
        if (mmcReadSectors(fd, profile, table, b, 1, sector, kReadUse10) != kBlockSize)
            continue;
        if (memcmp(sector, "RSAT", 4) != 0 || !headerValid(sector))
            continue;
        uint8_t head[16];
        memcpy(head, sector, sizeof head);
        uint32_t end = be24(head + 13);
        if ((end != b - kEccBlocks && end != b - 2 * kEccBlocks) ||
            !readEntries(fd, profile, b, sector, table, entries.data()) || !RsatEntriesValid(entries.data(), b))
            continue;
        fprintf(stderr, "RSAT found at %u\n", b);
        return takeHeader(head, b, block, table);
    }
    return -1;
}

int RsatRead(int32_t fd, uint32_t profile, uint32_t location, uint8_t* sector, RsatTable* table)
{
    std::vector<uint32_t> entries(kRsatEntries);
    if (!readEntries(fd, profile, location, sector, table, entries.data()))
        return -1;
    if (!RsatEntriesValid(entries.data(), location)) {
        fprintf(stderr, ":-( RSAT at %u refused\n", location);
        return -1;
    }
    memcpy(table->entries, entries.data(), sizeof table->entries);
    table->RSAT = 1;
    return 0;
}

int RsatWrite(DvdDisc* disc)
{
    if (!mmcIsWriteOnceDvd(disc->profile & 0xFFFF))
        return 0;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kRsatBlockBytes]);
    if (!block) {
        fprintf(stderr, "No enough memory\n");
        return -1;
    }
    RsatTable& t = disc->rsat;
    t.END_DATA = disc->nwa - kEccBlocks;
    RsatBuildBlock(&t, t.RSAT ? t.RSAT_COUNT + 1 : 0, t.rsatLoc, t.END_DATA, block.get());
    for (int copy = 0; copy < 2; copy++)
        if (atapiWrite(disc->fd, disc, block.get(), kEccBlocks, disc->nwa, 0) <= 0) {
            fprintf(stderr, "Write RSAT error\n");
            return -1;
        }
    t.RSAT = 1;
    return 0;
}

int RsatWriteRun(DvdDisc* disc, uint32_t first, uint32_t count, const uint8_t* buffer, int repeat)
{
    for (uint32_t done = 0; done < count; done += kEccBlocks) {
        const uint8_t* from = repeat ? buffer : buffer + static_cast<size_t>(done) * kBlockSize;
        if (mmcWriteSectors(disc->fd, disc, from, kEccBlocks, first + done, 0) <= 0)
            return -1;
    }
    return 0;
}

int RsatFinalize(DvdDisc* disc)
{
    RsatTable& t = disc->rsat;
    uint32_t profile = disc->profile & 0xFFFF;
    // A finalisation cut short left track 1 written up to its next writable address: the
    // copy resumes there, as those blocks cannot be written again. A written track 1 without
    // one was copied whole (only its closing is left).
    uint32_t i = 0;
    uint32_t home = 0;
    if (mmcNextWritable(disc->fd, 1, &home) == 0) {
        if (home % kEccBlocks == 0)
            i = home / kEccBlocks < kRsatEntries ? home / kEccBlocks : kRsatEntries;
    } else {
        int state = atapiTrackState(disc->fd, disc->profile, 1, 1);
        if (state >= 0 && atapiReservedTrackWritten(disc->profile, state))
            i = kRsatEntries;
    }
    // Copied whole: nothing is read through the table (a disc whose structures end after its
    // RSAT may not show the table to the search from its next writable address).
    if (i >= kRsatEntries)
        return 0;
    if (!t.RSAT)
        return -1;
    // Nothing is copied home from a place the table cannot honestly name.
    if (!RsatEntriesValid(t.entries, disc->capacity)) {
        fprintf(stderr, ":-( RSAT entries out of range, nothing copied\n");
        return -1;
    }
    const uint32_t d = (profile == 0x11 || profile == 0x15) ? 1 : 0;
    uint32_t longest = 0;
    for (uint32_t e = 0, run = 0; e < kRsatEntries; e++) {
        run = t.entries[e] ? run + 1 : 0;
        if (run > longest)
            longest = run;
    }
    fprintf(stderr, "Max. continuous ECC = %d\n", static_cast<int>(longest + d));
    size_t bufBlocks = longest + d > 0 ? longest + d : 1;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[bufBlocks * kRsatBlockBytes]);
    std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[kRsatBlockBytes]());
    if (!buf || !zeros) {
        fprintf(stderr, "No enough memory\n");
        return -1;
    }
    if (i)
        fprintf(stderr, "Reserved track home up to ECC block %u: copying on from there\n", i);
    while (i < kRsatEntries) {
        if (!t.entries[i]) {
            uint32_t j = i;
            while (j < kRsatEntries && !t.entries[j])
                j++;
            // DVD-R writes the last zero block before a redirected run with that run.
            uint32_t zeroEnd = (d && j < kRsatEntries) ? j - 1 : j;
            if (zeroEnd > i) {
                if (RsatWriteRun(disc, i * kEccBlocks, (zeroEnd - i) * kEccBlocks, zeros.get(), 1) < 0)
                    return -1;
                mmcSyncCache(disc->fd, 0);
            }
            i = zeroEnd;
            if (i >= kRsatEntries)
                break;
        }
        uint32_t start = i, k = 0;
        if (!t.entries[i]) {
            memset(buf.get(), 0, kRsatBlockBytes);
            k = 1;
            i++;
        }
        for (; i < kRsatEntries && t.entries[i]; i++, k++)
            if (mmcReadSectors(disc->fd, profile, &t, i * kEccBlocks, kEccBlocks,
                               buf.get() + static_cast<size_t>(k) * kRsatBlockBytes, 0) != kRsatBlockBytes)
                return -1;
        if (RsatWriteRun(disc, start * kEccBlocks, k * kEccBlocks, buf.get(), 0) < 0)
            return -1;
        mmcSyncCache(disc->fd, 0);
    }
    return 0;
}
