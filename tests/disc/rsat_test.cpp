// rsat_test.cpp: writes into the reserved track of a write-once DVD redirected and remapped,
// the RSAT block written twice and found again, and the finalising copy home, on the
// simulated drive (whose write-once rules refuse any write that bypassed the redirection).
#include "atapi.h"
#include "disc_fixture.h"
#include "rsat.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A DVD+R (or DVD-R) after the reservation with the second track written up to NWA.
std::string reserved(uint32_t nwa)
{
    // The second track is 64112 blocks from 15888, so it ends at the capacity of 80000. Blocks
    // 15872 to 15887 belong to neither track, and nwa sets both the track's next writable address
    // and the end of its written part.
    return "capacity 80000\ntrack 0 15872 0 1 r\ntrack 15888 64112 " + std::to_string(nwa) +
           " 1 i\nwritten 15888 " + std::to_string(nwa) + "\ndisc-status 1\n";
}

// Builds the disc record that the calls under test take, and gives two views of the outcome: the
// raw image and the order of commands the drive logged.
class RsatTest : public DiscTest {
protected:
    // The fixture keeps ownership. Each call destroys the previous record, so a pointer from an
    // earlier call must not be used afterwards; the new one starts with an empty RSAT.
    DvdDisc* slot(uint32_t profile, uint32_t nwa)
    {
        disc_.reset(new DvdDisc());
        disc_->fd = fd_;
        disc_->profile = profile;
        disc_->capacity = 80000;
        disc_->nwa = nwa;
        return disc_.get();
    }
    // Reads the backing file instead of asking the drive, so the result shows where data
    // physically lies, without remapping and without adding reads to the log. A range reaching
    // past the end of the image fails the test through the short pread.
    std::vector<unsigned char> image(uint32_t block, uint32_t count) const
    {
        std::vector<unsigned char> out(static_cast<size_t>(count) * kBlockSize);
        int img = open((dir_ / "disc" / "cdrom0.img").c_str(), O_RDONLY);
        EXPECT_GE(img, 0);
        EXPECT_EQ(pread(img, out.data(), out.size(), static_cast<off_t>(block) * kBlockSize), (ssize_t)out.size());
        close(img);
        return out;
    }
    // Addresses of the logged WRITE(12)s, with 0xFFFFFFFF for each SYNCHRONIZE CACHE.
    std::vector<uint32_t> writesAndSyncs() const
    {
        // Writes and flushes share one list because their relative order is what the finalising
        // test checks. The address is big-endian in bytes 2 to 5 of the command.
        std::vector<uint32_t> out;
        for (const Logged& l : log()) {
            if (l.opcode == 0x35)
                out.push_back(0xFFFFFFFF);
            if (l.opcode == 0xAA)
                out.push_back(cdbByte(l, 2) << 24 | cdbByte(l, 3) << 16 | cdbByte(l, 4) << 8 | cdbByte(l, 5));
        }
        return out;
    }
    std::unique_ptr<DvdDisc> disc_;
};

TEST_F(RsatTest, WritesIntoTheReservedTrackAreRedirectedAfterTheyLand)
{
    insert("dvd+r", reserved(20000));
    DvdDisc* d = slot(0x1B, 20000);
    std::vector<unsigned char> data(32 * kBlockSize, 0x5A);

    // The reserved track ends at 15872, hex 3e00. The first case runs over that border, the next
    // two lie in the gap behind it. 15864 and 15880 are also off a 16-block boundary, yet report
    // the border, so that check comes before the alignment check that stops the write at 8.
    struct Case {
        uint32_t lba, n;
        int64_t result;
        const char* message;
    } refused[] = {
        {15864, 16, -1, "Across the LBA = 3e00\n"}, {15872, 16, -1, "Across the LBA = 3e00\n"},
        {15880, 8, -1, "Across the LBA = 3e00\n"},  {8, 16, -1, "Not ECC boundary\n"},
    };
    for (const Case& c : refused) {
        CaptureStderr();
        EXPECT_EQ(atapiWrite(fd_, d, data.data(), c.n, c.lba, 0), c.result) << c.lba;
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    EXPECT_EQ(sent(0xAA), 0);

    CaptureStderr();
    // 15856 / 16 is 991, the last ECC block of the reserved track. It lands at 20000 and moves the
    // next writable address to 20016. The second write covers ECC blocks 2 and 3, goes out as one
    // command at 20016, and still gets two separate entries, 20016 and 20032.
    EXPECT_EQ(atapiWrite(fd_, d, data.data(), 16, 15856, 0), 16 * (int64_t)kBlockSize);
    EXPECT_EQ(atapiWrite(fd_, d, data.data(), 32, 32, 0), 32 * (int64_t)kBlockSize);
    GetCapturedStderr();
    EXPECT_EQ(d->rsat.entries[991], 20000u);
    EXPECT_EQ(d->rsat.entries[2], 20016u);
    EXPECT_EQ(d->rsat.entries[3], 20032u);
    EXPECT_EQ(d->nwa, 20048u);
    EXPECT_EQ(writesAndSyncs(), (std::vector<uint32_t>{20000, 20016}));

    // Past the reserved track the address is kept (here a written block: the drive refuses).
    clearLog();
    CaptureStderr();
    EXPECT_LE(atapiWrite(fd_, d, data.data(), 16, 15888, 0), 0);
    GetCapturedStderr();
    EXPECT_EQ(writesAndSyncs(), (std::vector<uint32_t>{15888}));

    // A failed write leaves the old copy mapped and the next writable address where it was.
    faults("0xAA sense 3/0c/00 lba 20048 20063\n");
    reopen();
    // The record holds its own copy of the descriptor, taken in slot(), so it needs the current
    // one after the drive is reopened.
    d->fd = fd_;
    CaptureStderr();
    // ECC block 2 already lives at 20016, so this rewrite would go to 20048, where the fault
    // waits. Entry and address may change only once the write has succeeded, or the mapping would
    // point at data that never landed.
    EXPECT_LE(atapiWrite(fd_, d, data.data(), 16, 32, 0), 0);
    GetCapturedStderr();
    EXPECT_EQ(d->rsat.entries[2], 20016u);
    EXPECT_EQ(d->nwa, 20048u);
}

TEST_F(RsatTest, BlockIsWrittenTwiceAndFoundByTheSearch)
{
    insert("dvd+r", reserved(30000));
    DvdDisc* d = slot(0x1B, 30000);
    // With an RSAT already in use, the new block must carry the count plus one, here 6, and name
    // rsatLoc as the previous RSAT.
    d->rsat.RSAT = 1;
    d->rsat.RSAT_COUNT = 5;
    d->rsat.rsatLoc = 20000;
    d->rsat.entries[3] = 16000;
    d->rsat.entries[4] = 16016;
    CaptureStderr();
    ASSERT_EQ(RsatWrite(d), 0);
    GetCapturedStderr();
    EXPECT_EQ(d->nwa, 30032u);
    // The data ends one ECC block before the first copy: 30000 - 16 = 29984. The two copies then
    // fill 30000 to 30031.
    EXPECT_EQ(d->rsat.END_DATA, 29984u);

    // Decoded here from the image: both copies, header and entries.
    std::vector<unsigned char> blocks = image(30000, 32);
    ASSERT_EQ(memcmp(blocks.data(), blocks.data() + 32768, 32768), 0);
    const unsigned char* b = blocks.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "RSAT");
    EXPECT_EQ(b[6] << 8 | b[7], 6);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9] << 16 | b[10] << 8 | b[11], 20000);
    EXPECT_EQ(b[13] << 16 | b[14] << 8 | b[15], 29984);
    EXPECT_EQ(b[16] << 8 | b[17], 0x0800);
    EXPECT_EQ(b[18] << 8 | b[19], 0x0F80);
    // From here to the end of the block only the two entries may differ from zero, so an unused
    // entry must be stored as plain zero, without the top bit.
    for (size_t i = 20; i < 32768; i++) {
        unsigned char want = 0;
        // Entries take four bytes each from byte 2048, so entry 3 begins at 2048 + 12 = 2060. A
        // used entry is big-endian with its top bit set: 16000 is 0x3E80 and is stored as 80 00 3E
        // 80.
        if (i >= 2060 && i < 2068) {
            uint32_t v = (i < 2064 ? 16000u : 16016u) | 0x80000000u;
            want = static_cast<unsigned char>(v >> (8 * (3 - (i % 4))));
        }
        ASSERT_EQ(b[i], want) << i;
    }

    auto found = std::make_unique<RsatTable>();
    // The address goes in as the end of the written area and comes back as the start of the block
    // found, which RsatRead then takes. Searching back from 30032 meets the second copy first, at
    // 30016.
    uint32_t at = 30032;
    CaptureStderr();
    ASSERT_EQ(RsatFind(fd_, 0x1B, &at, d->sectorBuffer, found.get()), 0);
    ASSERT_EQ(RsatRead(fd_, 0x1B, at, d->sectorBuffer, found.get()), 0);
    GetCapturedStderr();
    EXPECT_EQ(at, 30016u);
    EXPECT_EQ(found->RSAT, 1u);
    EXPECT_EQ(found->RSAT_COUNT, 6u);
    EXPECT_EQ(found->PREV_RSAT, 20000u);
    EXPECT_EQ(found->END_DATA, 29984u);
    // The entries compare equal to the ones in memory, so reading has to strip the top bit that
    // writing added.
    EXPECT_EQ(memcmp(found->entries, d->rsat.entries, sizeof found->entries), 0);

    // A start below 16 fails at once; with the second copy unreadable the first is found.
    at = 15;
    EXPECT_EQ(RsatFind(fd_, 0x1B, &at, d->sectorBuffer, found.get()), -1);
    faults("0x28 sense 3/11/00 lba 30016 30016\n");
    reopen();
    at = 30032;
    CaptureStderr();
    EXPECT_EQ(RsatFind(fd_, 0x1B, &at, d->sectorBuffer, found.get()), 0);
    EXPECT_NE(GetCapturedStderr().find("read error\n"), std::string::npos);
    EXPECT_EQ(at, 30000u);
}

TEST_F(RsatTest, BlocksNamingPlacesOutsideTheDataAreRefused)
{
    // A usable entry lies in the second track, on a 16-block boundary and below the RSAT block
    // itself. 100 is in the reserved track, 16008 is half an ECC block off, 30032 is the block's
    // own address and 40000 lies beyond it.
    struct Case {
        uint32_t entry;
        bool trusted;
    } cases[] = {{16000, true}, {100, false}, {16008, false}, {30032, false}, {40000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        insert("dvd+r", reserved(30000));
        DvdDisc* d = slot(0x1B, 30000);
        d->rsat.entries[0] = 16000;
        CaptureStderr();
        ASSERT_EQ(RsatWrite(d), 0);  // good copies at 30000 and 30016
        // A later block, written here, names the entry of the case.
        auto table = std::make_unique<RsatTable>();
        table->entries[0] = c.entry;
        std::vector<uint8_t> block(kRsatBlockBytes);
        // The second argument is the count and the fourth the end of data. Count 1 tells this
        // block from the good copies, which carry 0 because the disc had no RSAT before them.
        RsatBuildBlock(table.get(), 1, 0, 30000, block.data());
        ASSERT_EQ(mmcWriteSectors(fd_, d, block.data(), 16, 30032, 0), (int64_t)kRsatBlockBytes);
        auto found = std::make_unique<RsatTable>();
        uint32_t at = 30048;
        ASSERT_EQ(RsatFind(fd_, 0x1B, &at, d->sectorBuffer, found.get()), 0);
        ASSERT_EQ(RsatRead(fd_, 0x1B, at, d->sectorBuffer, found.get()), 0);
        GetCapturedStderr();
        // A refused block does not end the search: it goes back to the copy at 30016, whose entry
        // is 16000.
        EXPECT_EQ(at, c.trusted ? 30032u : 30016u);
        EXPECT_EQ(found->RSAT_COUNT, c.trusted ? 1u : 0u);
        EXPECT_EQ(found->entries[0], c.trusted ? c.entry : 16000u);
    }
    // Finalisation copies nothing from a table naming a place that cannot hold an ECC block.
    for (uint32_t entry : {100u, 16008u, 80000u}) {
        DvdDisc* d = slot(0x1B, 30000);
        d->rsat.RSAT = 1;
        d->rsat.entries[7] = entry;
        clearLog();
        CaptureStderr();
        EXPECT_EQ(RsatFinalize(d), -1);
        EXPECT_NE(GetCapturedStderr().find("nothing copied"), std::string::npos);
        EXPECT_EQ(sent(0xAA), 0);
    }
}

TEST_F(RsatTest, LastRsatIsFoundBehindTheDataOfASyncCutShort)
{
    // Good copies at 30000 and 30016, then data up to 30208 holding, at 30096, an RSAT block
    // (a file may hold one) that records the end of data of the case.
    struct Case {
        uint32_t endData;
        uint32_t found;
    } cases[] = {{29984, 30016}, {30080, 30096}, {30064, 30096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endData);
        insert("dvd+r", reserved(30000));
        DvdDisc* d = slot(0x1B, 30000);
        d->rsat.entries[0] = 16000;
        CaptureStderr();
        ASSERT_EQ(RsatWrite(d), 0);
        auto other = std::make_unique<RsatTable>();
        std::vector<uint8_t> block(kRsatBlockBytes);
        for (uint32_t at = 30032; at < 30208; at += 16) {
            if (at == 30096)
                RsatBuildBlock(other.get(), 9, 0, c.endData, block.data());
            else
                std::fill(block.begin(), block.end(), static_cast<uint8_t>(at));
            ASSERT_EQ(mmcWriteSectors(fd_, d, block.data(), 16, at, 0), (int64_t)kRsatBlockBytes);
        }
        auto found = std::make_unique<RsatTable>();
        uint32_t at = 30208;
        EXPECT_EQ(RsatFind(fd_, 0x1B, &at, d->sectorBuffer, found.get()), -1);
        // The address is both input and output, so it is set again after the failed search.
        // RsatFind alone does not reach the block seven ECC blocks back.
        at = 30208;
        ASSERT_EQ(RsatFindLast(fd_, 0x1B, &at, d->sectorBuffer, found.get()), 0);
        ASSERT_EQ(RsatRead(fd_, 0x1B, at, d->sectorBuffer, found.get()), 0);
        GetCapturedStderr();
        EXPECT_EQ(at, c.found);
        EXPECT_EQ(found->RSAT_COUNT, c.found == 30016 ? 0u : 9u);
        EXPECT_EQ(found->entries[0], c.found == 30016 ? 16000u : 0u);
    }
    // Nothing before the second track is searched.
    auto found = std::make_unique<RsatTable>();
    // Only three ECC blocks lie between the start of the second track and this address, and none
    // holds an RSAT. The slot is made just for its sector buffer.
    uint32_t at = 15888 + 48;
    CaptureStderr();
    EXPECT_EQ(RsatFindLast(fd_, 0x1B, &at, slot(0x1B, 0)->sectorBuffer, found.get()), -1);
    GetCapturedStderr();
}

TEST_F(RsatTest, FinalizeCopiesEveryEccBlockHomeInOrder)
{
    struct Case {
        const char* medium;
        uint32_t profile;
        std::vector<uint32_t> set;  // redirected ECC blocks
        std::vector<uint32_t> prefix;  // expected first writes and syncs (~0u)
        int buffer;
    } cases[] = {
        {"dvd+r", 0x1B, {0, 1, 2}, {0, 16, 32, ~0u, 48, 64}, 3},
        {"dvd-r", 0x11, {5, 6}, {0, 16, 32, 48, ~0u, 64, 80, 96, ~0u, 112}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        insert(c.medium, reserved(20000));
        DvdDisc* d = slot(c.profile, 20000);
        d->rsat.RSAT = 1;
        // Each redirected ECC block's contents: its own number in every byte.
        std::vector<unsigned char> data(16 * kBlockSize);
        CaptureStderr();
        for (uint32_t e : c.set) {
            // One is added so that ECC block 0 holds 1 and cannot be confused with the zeros
            // expected in blocks that were not redirected.
            memset(data.data(), static_cast<int>(e + 1), data.size());
            ASSERT_GT(atapiWrite(fd_, d, data.data(), 16, e * 16, 0), 0);
        }
        // Drops the redirected writes from the log, leaving only the commands of the finalising
        // copy.
        clearLog();
        ASSERT_EQ(RsatFinalize(d), 0);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find("Max. continuous ECC = " + std::to_string(c.buffer)), std::string::npos);
        std::vector<uint32_t> seq = writesAndSyncs();
        // The probe of track 1 comes first (a cache flush); the copy starts after it.
        ASSERT_FALSE(seq.empty());
        seq.erase(seq.begin());
        ASSERT_GE(seq.size(), c.prefix.size());
        EXPECT_EQ(std::vector<uint32_t>(seq.begin(), seq.begin() + c.prefix.size()), c.prefix);
        uint32_t writes = 0;
        for (uint32_t s : seq)
            writes += s != ~0u;
        std::vector<unsigned char> home = image(0, 15872);
        // The first and last byte of each 32768-byte ECC block are enough to show a shifted or
        // partial copy.
        for (uint32_t e = 0; e < 992; e++) {
            bool set = std::find(c.set.begin(), c.set.end(), e) != c.set.end();
            unsigned char want = set ? static_cast<unsigned char>(e + 1) : 0;
            ASSERT_EQ(home[e * 32768], want) << e;
            ASSERT_EQ(home[e * 32768 + 32767], want) << e;
        }
        // 15872 / 16 = 992: each ECC block goes out once in its own command, with zeros where no
        // entry exists, since the track has to be written without gaps.
        EXPECT_EQ(writes, 992u);
    }
}

TEST_F(RsatTest, AnInterruptedFinalizeCompletesWhenRunAgain)
{
    insert("dvd+r", reserved(20000));
    DvdDisc* d = slot(0x1B, 20000);
    d->rsat.RSAT = 1;
    std::vector<unsigned char> data(16 * kBlockSize, 0x77);
    CaptureStderr();
    ASSERT_GT(atapiWrite(fd_, d, data.data(), 16, 400 * 16, 0), 0);
    GetCapturedStderr();
    // The fault strikes once, at ECC block 500, after the redirected ECC block 400 has gone home
    // to 6400. The second run has to carry on from 8000, because the write-once drive refuses
    // blocks that are already written.
    faults("0xAA sense 3/0c/00 lba 8000 8015 count 1\n");
    reopen();
    d->fd = fd_;
    CaptureStderr();
    EXPECT_EQ(RsatFinalize(d), -1);
    EXPECT_EQ(RsatFinalize(d), 0);
    GetCapturedStderr();
    std::vector<unsigned char> home = image(400 * 16, 16);
    EXPECT_EQ(home.front(), 0x77);
    EXPECT_EQ(home.back(), 0x77);
    EXPECT_EQ(image(8000, 16)[5], 0);
}

}  // namespace
