// format_test.cpp: blanking and formatting DVD-RW, formatting and de-icing DVD+RW, and
// closing per medium, on the simulated drive; parameter lists read back from its log.
#include "disc_fixture.h"

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class FormatTest : public DiscTest {
protected:
    struct Status {
        uint32_t profile = 0;
        int8_t status = -1;
        int32_t last = 0;
    };
    Status status()
    {
        Status s;
        uint8_t type;
        CaptureStderr();
        EXPECT_EQ(mmcDiscStatus(fd_, &s.profile, &type, &s.status, &s.last), 0);
        GetCapturedStderr();
        return s;
    }
    uint32_t nextWritable(int32_t track)
    {
        uint32_t nwa = 0;
        CaptureStderr();
        EXPECT_EQ(mmcNextWritable(fd_, track, &nwa), 0);
        GetCapturedStderr();
        return nwa;
    }
    int background()
    {
        unsigned char info[32];
        PacketCommand cmd(fd_);
        cmd.cmdByte(0) = 0x51;
        cmd.cmdByte(8) = 32;
        EXPECT_EQ(cmd.transport(CGC_DATA_READ, info, sizeof info), 0);
        return info[7] & 3;
    }
    const Logged* last(unsigned opcode)
    {
        static Logged found;
        for (const Logged& l : log())
            if (l.opcode == opcode)
                found = l;
        return &found;
    }
};

TEST_F(FormatTest, DvdRwIsBlankedAndQuickFormatted)
{
    insert("dvd-rw-ro", "capacity 70000\n");
    for (int full : {1, 0}) {
        SCOPED_TRACE(full);
        clearLog();
        g_paused_ms = 0;
        CaptureStderr();
        EXPECT_EQ(mmcBlank(fd_, full), 0);
        EXPECT_NE(GetCapturedStderr().find("DVD-RW Blanking...\n"), std::string::npos);
        EXPECT_EQ(log()[0].cdb, full ? "a11000000000000000000000" : "a11100000000000000000000");
        // The immediate blank runs in the drive's time until the wait sees it ready.
        EXPECT_GE(g_paused_ms, full ? 58000u : 4000u);
        Status s = status();
        EXPECT_EQ(s.profile, 0x10014u);
        EXPECT_EQ(s.status, 0);
    }

    // Quick format turns the sequential disc into a restricted-overwrite one.
    clearLog();
    CaptureStderr();
    EXPECT_EQ(mmcFormatDvdRw(fd_, 0x4000, 0), 0);
    EXPECT_NE(GetCapturedStderr().find("DVD-RW Formatting...\n"), std::string::npos);
    EXPECT_EQ(last(0x04)->cdb, "041100000000000000000000");
    EXPECT_EQ(last(0x04)->data, "008200080000400054000010");
    EXPECT_EQ(status().profile, 0x13u);
    EXPECT_EQ(nextWritable(1), 0x4000u);

    // Growing the last session formats 16 blocks with type 0x13, whatever count is given.
    EXPECT_EQ(mmcFormatDvdRw(fd_, 5000, 1), 0);
    EXPECT_EQ(last(0x04)->data, "00820008000000104c000010");
    EXPECT_EQ(nextWritable(1), 0x4010u);

    // A blank sequential disc has no quick-grow descriptor.
    CaptureStderr();
    EXPECT_EQ(mmcBlank(fd_, 0), 0);
    EXPECT_EQ(mmcFormatDvdRw(fd_, 5000, 1), -1);
    EXPECT_NE(GetCapturedStderr().find(":-( can't locate DVD-RW Quick descriptor\n"), std::string::npos);

    // Blanking media that cannot be blanked fails at once.
    insert("dvd+r");
    CaptureStderr();
    EXPECT_EQ(mmcBlank(fd_, 1), -1);
    EXPECT_NE(GetCapturedStderr().find("[ERROR] BLANK failed (SK=5h/ASC=30h/ACQ=05h)"), std::string::npos);
}

TEST_F(FormatTest, FormatWaitsEndOnTheirDeadline)
{
    // A drive that never becomes ready after the command: the wait gives up, the format fails.
    faults("0x00 sense 2/04/04\n");
    insert("dvd-rw", "capacity 70000\n");
    CaptureStderr();
    EXPECT_EQ(mmcBlank(fd_, 0), -1);
    EXPECT_NE(GetCapturedStderr().find("\n Loader time out\n"), std::string::npos);
    EXPECT_LE(g_paused_ms, kWaitNoLimitMs + 2000);
}

TEST_F(FormatTest, DvdPlusRwIsFormattedAndDeIced)
{
    insert("dvd+rw", "capacity 90000\n");
    EXPECT_EQ(status().profile, 0x1001Au);
    // Unformatted: formatted with restart 0 and the descriptor's block count.
    CaptureStderr();
    EXPECT_EQ(mmcPrepareDvdPlusRw(fd_, 0), 0);
    EXPECT_NE(GetCapturedStderr().find("DVD+RW format...\n"), std::string::npos);
    EXPECT_EQ(last(0x04)->data, "0082000800015f9098000000");
    EXPECT_EQ(background(), 2);

    // While background formatting runs nothing is formatted again.
    clearLog();
    EXPECT_EQ(mmcPrepareDvdPlusRw(fd_, 0), 0);
    EXPECT_EQ(sent(0x04), 0);

    // De-icing without the stop flag polls every 300 ms until it completes, sending nothing else.
    clearLog();
    g_pauses = 0;
    g_paused_ms = 0;
    CaptureStderr();
    EXPECT_EQ(mmcDeIce(fd_, 0), 0);
    GetCapturedStderr();
    EXPECT_EQ(g_paused_ms, 300u * g_pauses);
    EXPECT_GE(g_paused_ms, 19000u);
    EXPECT_EQ(static_cast<long>(opcodes().size()), sent(0x51));
    EXPECT_EQ(background(), 3);

    // Completed: nothing without force; with force a new format from scratch.
    clearLog();
    EXPECT_EQ(mmcPrepareDvdPlusRw(fd_, 0), 0);
    EXPECT_EQ(sent(0x04), 0);
    CaptureStderr();
    EXPECT_EQ(mmcPrepareDvdPlusRw(fd_, 1), 0);
    GetCapturedStderr();
    EXPECT_EQ(last(0x04)->data.substr(22), "00");

    // Stopping a running background format, and restarting it.
    CaptureStderr();
    EXPECT_EQ(mmcDeIce(fd_, 1), 0);
    EXPECT_NE(GetCapturedStderr().find(": stopping de-icing\n"), std::string::npos);
    EXPECT_EQ(last(0x5B)->cdb, "5b0000000000000000000000");
    EXPECT_EQ(background(), 1);
    CaptureStderr();
    EXPECT_EQ(mmcPrepareDvdPlusRw(fd_, 0), 0);
    EXPECT_NE(GetCapturedStderr().find("restarting DVD+RW format...\n"), std::string::npos);
    EXPECT_EQ(last(0x04)->data.substr(22), "01");
    EXPECT_EQ(background(), 2);
}

TEST_F(FormatTest, DeIcingEndsWhenNothingMoves)
{
    // Never formatted: no background format will ever finish.
    insert("dvd+rw", "capacity 90000\n");
    CaptureStderr();
    EXPECT_EQ(mmcDeIce(fd_, 0), -1);
    EXPECT_NE(GetCapturedStderr().find("no background format"), std::string::npos);
    EXPECT_EQ(g_pauses, 0u);
    // A background format that never completes: the wait ends on its deadline.
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\nbg-status 2\nbg-left 100000000\n");
    g_paused_ms = 0;
    CaptureStderr();
    EXPECT_EQ(mmcDeIce(fd_, 0), -1);
    EXPECT_NE(GetCapturedStderr().find("background format status 2 did not change"), std::string::npos);
    EXPECT_GE(g_paused_ms, kWaitNoLimitMs / 2);
    EXPECT_LE(g_paused_ms, kWaitNoLimitMs + 1000);
}

TEST_F(FormatTest, RestrictedOverwriteSessionsClose)
{
    insert("dvd-rw-ro", "capacity 70000\n");
    EXPECT_EQ(mmcCloseSession(fd_, 0), 0);
    EXPECT_TRUE(opcodes().empty());
    EXPECT_EQ(mmcCloseSession(fd_, 1), 0);
    EXPECT_EQ(last(0x5B)->cdb, "5b0002000000000000000000");
    EXPECT_EQ(status().status, 2);
    // A complete disc needs no close command.
    clearLog();
    EXPECT_EQ(mmcCloseSession(fd_, 1), 0);
    EXPECT_EQ(sent(0x5B), 0);
    insert("dvd-rw");
    CaptureStderr();
    EXPECT_EQ(mmcCloseSession(fd_, 1), -1);
    EXPECT_NE(GetCapturedStderr().find("Not an Incomplete Disc\n"), std::string::npos);
}

TEST_F(FormatTest, DvdPlusRwCloseStopsBackgroundFormattingAndWritesTheLeadOut)
{
    insert("dvd+rw", "capacity 90000\n");
    CaptureStderr();
    ASSERT_EQ(mmcPrepareDvdPlusRw(fd_, 0), 0);
    clearLog();
    EXPECT_EQ(mmcCloseDvdPlusRw(fd_, 0, 1), 0);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(": flushing cache\n: stopping de-icing\n"), std::string::npos);
    EXPECT_NE(err.find(": writing lead-out\n: it will take a long time\n"), std::string::npos);
    EXPECT_EQ(background(), 1);
    std::vector<unsigned> sentOps = opcodes();
    EXPECT_EQ(sentOps[0], 0x51u);
    EXPECT_EQ(sentOps[1], 0x35u);
    EXPECT_EQ(sentOps[2], 0x5Bu);
    EXPECT_EQ(sentOps.back(), 0x51u);  // background() above
    EXPECT_EQ(last(0x5B)->cdb, "5b0002000000000000000000");

    // Not flushing and not formatting: nothing to do.
    clearLog();
    EXPECT_EQ(mmcCloseDvdPlusRw(fd_, 0, 1), 0);
    EXPECT_EQ(opcodes(), (std::vector<unsigned>{0x51}));

    // A failed lead-out fails the close; the other steps still ran.
    faults("0x5b sense 3/0c/00\n");
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\nbg-status 3\n");
    CaptureStderr();
    EXPECT_EQ(mmcCloseDvdPlusRw(fd_, 1, 1), -1);
    EXPECT_NE(GetCapturedStderr().find("[ERROR] CLOSE SESSION failed"), std::string::npos);
}

TEST_F(FormatTest, WriteOnceMediaCloseEveryTrackThenTheDisc)
{
    struct Case {
        const char* medium;
        uint32_t profile;
        const char* closeDisc;
    } cases[] = {
        {"dvd+r-dl", 0x2B, "5b0005000000000000000000"},
        {"dvd+r", 0x1B, "5b0006000000000000000000"},
        {"dvd-r", 0x11, "5b0002000000000000000000"},
    };
    std::vector<unsigned char> data(16 * kBlockSize, 0x33);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        faults("");
        insert(c.medium, "capacity 160000\n");
        DvdDisc disc{};
        disc.capacity = 160000;
        CaptureStderr();
        ASSERT_EQ(mmcReserveTrack(fd_, 15872), 15872u);
        ASSERT_EQ(mmcWriteSectors(fd_, &disc, data.data(), 16, 15888, 0), 16 * (int64_t)kBlockSize);
        clearLog();
        EXPECT_EQ(mmcCloseWriteOnce(fd_, c.profile, 1), 0);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(": closing track 1\n: closing track 2\n: closing disc\n"), std::string::npos);
        std::vector<std::string> closes;
        for (const Logged& l : log())
            if (l.opcode == 0x5B)
                closes.push_back(l.cdb);
        EXPECT_EQ(closes, (std::vector<std::string>{"5b0001000001000000000000", "5b0001000002000000000000", c.closeDisc}));
        EXPECT_EQ(status().status, 2);
        uint32_t nwa;
        CaptureStderr();
        EXPECT_EQ(mmcNextWritable(fd_, 2, &nwa), -1);
        GetCapturedStderr();
        // Closed is closed: a write is refused.
        CaptureStderr();
        EXPECT_EQ(mmcWriteSectors(fd_, &disc, data.data(), 16, 15904, 0), -1);
        GetCapturedStderr();
    }

    // Without finalising only the cache is flushed.
    insert("dvd+r");
    clearLog();
    EXPECT_EQ(mmcCloseWriteOnce(fd_, 0x1B, 0), 0);
    EXPECT_EQ(opcodes(), (std::vector<unsigned>{0x35}));

    // A failed track close does not stop the others, but fails the close.
    faults("0x5b sense 5/2c/00 nth 1\n");
    insert("dvd+r", "capacity 160000\n");
    CaptureStderr();
    ASSERT_EQ(mmcReserveTrack(fd_, 15872), 15872u);
    clearLog();
    EXPECT_EQ(mmcCloseWriteOnce(fd_, 0x1B, 1), -1);
    GetCapturedStderr();
    EXPECT_EQ(sent(0x5B), 3);
}

}  // namespace
