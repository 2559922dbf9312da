// atapi_test.cpp: the disc query record per medium and the glue's policy (reservation,
// formatting, closing) on the simulated drive.
#include "atapi.h"
#include "cfg.h"
#include "disc_fixture.h"
#include "rsat.h"
#include "writer.h"

#include <cstring>
#include <memory>

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class AtapiTest : public DiscTest {
protected:
    int query(DiscQueryInfo* info)
    {
        closeDrive();
        CaptureStderr();
        int rc = atapiQuery("/dev/cdrom0", info);
        messages_ = GetCapturedStderr();
        return rc;
    }
    std::string image() const { return (dir_ / "disc" / "cdrom0.img").string(); }
    std::string messages_;
};

TEST_F(AtapiTest, QueryWithoutARecordGivesTrayAndMedium)
{
    struct Case {
        const char* medium;
        const char* extra;
        int result;
    } cases[] = {{"dvd-rom", "tray open\n", 1}, {"dvd-rom", "", 2}, {"none", "", 0}};
    for (const Case& c : cases) {
        insert(c.medium, std::string("capacity 5000\n") + c.extra);
        EXPECT_EQ(query(nullptr), c.result) << c.medium << c.extra;
        auto info = std::make_unique<DiscQueryInfo>();
        memset(info.get(), 0x5A, sizeof *info);
        insert(c.medium, std::string("capacity 5000\n") + c.extra);
        EXPECT_EQ(query(info.get()), 0);
        EXPECT_EQ(info->trayOpen, c.result & 1);
        EXPECT_EQ(info->mediumPresent, c.result & 2);
        if (c.result != 2) {
            EXPECT_EQ(info->profile, 0u);
            EXPECT_EQ(info->capacity, 0u);
        }
    }
}

TEST_F(AtapiTest, QueryFindsTheVolumesOfEachMedium)
{
    auto info = std::make_unique<DiscQueryInfo>();
    insert("dvd+r", "capacity 80000\n");
    ASSERT_EQ(query(info.get()), 0) << messages_;
    EXPECT_EQ(info->profile, 0x1001Bu);
    EXPECT_GT(info->capacity, 0u);
    EXPECT_EQ(info->fsFlags, 0u);

    // A UDF volume with the ISO9660 bridge, one without UDF, and bare "CD001" at block 16.
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "VIDEO_TS");
    std::ofstream(tree / "VIDEO_TS" / "VIDEO_TS.IFO") << "ifo";
    struct Case {
        const char* make;
        uint32_t flags, revision;
    } cases[] = {{"genisoimage -quiet -udf -o", 3, 0x0102}, {"genisoimage -quiet -o", 1, 0}};
    for (const Case& c : cases) {
        closeDrive();
        fs::remove(image());
        ASSERT_EQ(system((std::string(c.make) + " " + image() + " " + tree.string()).c_str()), 0);
        insert("dvd-rom", "");
        ASSERT_EQ(query(info.get()), 0) << messages_;
        EXPECT_EQ(info->profile, 0x10u);
        EXPECT_EQ(info->fsFlags, c.flags) << c.make;
        EXPECT_EQ(info->udfReadRevision, c.revision);
        if (c.flags & 2) {
            EXPECT_EQ(info->mainVdsLocation, 32u);
        }
    }
    // An anchor whose sequences hold no Logical Volume Descriptor: no UDF, nothing read at an
    // unset location.
    closeDrive();
    fs::remove(image());
    ASSERT_EQ(system(("genisoimage -quiet -udf -o " + image() + " " + tree.string()).c_str()), 0);
    {
        // The Unallocated Space Descriptor copied over each Logical Volume Descriptor: both
        // sequences still end at their Terminating Descriptor.
        std::fstream img(image(), std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> usd(2048);
        for (int base : {32, 48}) {
            img.seekg((base + 4) * 2048);
            img.read(usd.data(), 2048);
            img.seekp((base + 3) * 2048);
            img.write(usd.data(), 2048);
        }
    }
    insert("dvd-rom", "");
    ASSERT_EQ(query(info.get()), 0);
    EXPECT_EQ(info->fsFlags, 1u);
    EXPECT_NE(messages_.find("Main/Reserve Volume Descriptor Sequence error"), std::string::npos) << messages_;
}

TEST_F(AtapiTest, QueryReadsTheRsatOfAWriteOnceDisc)
{
    const std::string reserved = "capacity 80000\ntrack 0 15872 0 1 r\ntrack 15888 64112 15888 1 i\ndisc-status 1\n";
    auto info = std::make_unique<DiscQueryInfo>();
    // Nothing written after the reservation: no RSAT block anywhere.
    insert("dvd+r", reserved + "written 15888 15888\n");
    closeDrive();
    insert("dvd+r", "capacity 80000\ntrack 0 15872 0 1 r\ntrack 15888 64112 16000 1 i\nwritten 15888 16000\ndisc-status 1\n");
    EXPECT_EQ(query(info.get()), -1);
    EXPECT_NE(messages_.find("Read RSAT error(in atapiQuery)\n"), std::string::npos);

    // A volume written through the RSAT: the query finds it through the table.
    insert("dvd+r", reserved);
    auto disc = std::make_unique<DvdDisc>();
    disc->fd = fd_;
    disc->profile = 0x1B;
    disc->capacity = 80000;
    disc->nextTrack = 2;
    disc->createTime = 1700000000;
    ASSERT_EQ(CreateRoot(disc.get()), 0);
    CaptureStderr();
    ASSERT_EQ(LayoutVolume(disc.get(), "QUERY"), 0);
    ASSERT_EQ(WriteFileStructure(disc.get()), 0);
    ASSERT_EQ(RsatWrite(disc.get()), 0);
    GetCapturedStderr();
    FreeTree(disc.get());
    ASSERT_EQ(query(info.get()), 0) << messages_;
    EXPECT_EQ(info->rsat.RSAT, 1u);
    EXPECT_EQ(info->fsFlags, 3u) << messages_;
    EXPECT_EQ(info->udfReadRevision, 0x0102u);
    EXPECT_EQ(memcmp(info->rsat.entries, disc->rsat.entries, sizeof info->rsat.entries), 0);
}

TEST_F(AtapiTest, PolicyPerMedium)
{
    // Reservation: rounded up to whole ECC blocks, the slot updated only when the drive agrees.
    insert("dvd+r", "capacity 80000\n");
    auto disc = std::make_unique<DvdDisc>();
    disc->profile = 0x1001B;
    disc->nextTrack = 1;
    CaptureStderr();
    ASSERT_EQ(atapiReserveTrack(fd_, disc.get(), 15870), 0);
    GetCapturedStderr();
    EXPECT_EQ(disc->profile, 0x1Bu);
    EXPECT_EQ(disc->nextTrack, 2);
    EXPECT_EQ(disc->pending, kPendingFileSystem);
    bool asked = false;
    for (const Logged& l : log())
        if (l.opcode == 0x53)
            asked = (cdbByte(l, 5) << 24 | cdbByte(l, 6) << 16 | cdbByte(l, 7) << 8 | cdbByte(l, 8)) == 15872;
    EXPECT_TRUE(asked);

    // Closing does nothing on DVD-RW sequential and DVD-ROM; tray and lock need a descriptor.
    for (uint32_t profile : {0x14u, 0x10u}) {
        clearLog();
        EXPECT_EQ(atapiClose(fd_, profile, 0, 1), 0);
        EXPECT_TRUE(log().empty());
    }
    EXPECT_EQ(atapiClose(-1, 0x1B, 0, 1), -1);
    EXPECT_EQ(atapiLock(-1, 1), -1);

    // DVD-RW restricted overwrite already grown past 0x4000: nothing formatted.
    insert("dvd-rw-ro", "capacity 200000\ntrack 0 200000 20000 1 -\n");
    clearLog();
    CaptureStderr();
    EXPECT_EQ(atapiFormat(fd_, 0x13, 0, nullptr), 0);
    GetCapturedStderr();
    EXPECT_EQ(sent(0x04), 0);
    CaptureStderr();
    EXPECT_EQ(atapiFormat(fd_, 0x10, 1, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "disc can't be formatted(profile=10)\n");

    // Blank discs have no sessions: the start is 0 without a command.
    uint32_t start = 77;
    clearLog();
    EXPECT_EQ(atapiLastSession(fd_, 0x1001B, &start), 0);
    EXPECT_EQ(start, 0u);
    EXPECT_TRUE(log().empty());
}

}  // namespace
