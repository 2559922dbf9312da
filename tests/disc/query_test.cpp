// query_test.cpp: the packet transport, the unit-ready wait and the drive and medium queries
// on the simulated drive, per medium.
#include "disc_fixture.h"

#include <cstring>

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

TEST_F(DiscTest, TrayStateFollowsTheTrayAndTheMedium)
{
    struct Case {
        const char* medium;
        const char* extra;
        const char* faults;
        int32_t open, present;
        int errorLines;
    } cases[] = {
        {"dvd-rom", "tray open\n", "", 1, 0, 1},
        {"dvd-rom", "", "", 0, 2, 0},
        {"none", "", "", 0, 0, 1},
        // Plain "medium not present": the media event tells (tray closed, no medium).
        {"none", "", "0x00 sense 2/3a/00\n", 0, 0, 1},
        {"dvd-rom", "tray open\n", "0x00 sense 2/3a/00\n", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + " " + c.extra + c.faults);
        faults(c.faults);
        insert(c.medium, c.extra);
        int32_t open = -5, present = -5;
        CaptureStderr();
        EXPECT_EQ(mmcTrayState(fd_, &open, &present), 0);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(open, c.open);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(countOf(err, "[ERROR]"), c.errorLines) << err;
    }
}

TEST_F(DiscTest, PrintErrorShowsTheSenseOrTheErrno)
{
    CaptureStderr();
    errno = EIO;
    mmcPrintError("WRITE(12)", 0x52102);
    errno = ENODEV;
    mmcPrintError("SEEK", -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(GetCapturedStderr(), "[ERROR] WRITE(12) failed (SK=5h/ASC=21h/ACQ=02h): " + std::string(strerror(EIO)) +
                                       "\n[ERROR] unable to SEEK: " + strerror(ENODEV) + "\n");
}

TEST_F(DiscTest, InquiryAnswersProductAndRevisionOfAnMmcUnit)
{
    insert("dvd-rom");
    char id[21] = {};
    EXPECT_EQ(mmcInquiry(fd_, id), 0);
    EXPECT_STREQ(id, "OPTICAL DRIVE 1 1.00");
    insert("dvd-rom", "inquiry-type 0\n");
    CaptureStderr();
    EXPECT_EQ(mmcInquiry(fd_, id), -1);
    EXPECT_NE(GetCapturedStderr().find(":-( not an MMC unit!\n"), std::string::npos);
}

TEST_F(DiscTest, DiscStatusAndCapacityPerMedium)
{
    struct Case {
        const char* medium;
        const char* extra;
        uint32_t profile;
        int8_t status;
        int32_t lastTrack;
        uint8_t type;
        uint32_t capacity;
    } cases[] = {
        {"dvd-rom", "capacity 50000\n", 0x10, 2, 1, 0xFF, 50000},
        {"dvd+r", "capacity 80000\n", 0x1001B, 0, 1, 0xFF, 80000},
        {"dvd-r", "capacity 80000\n", 0x10011, 0, 1, 0xFF, 80000},
        {"dvd+r-dl", "capacity 160000\n", 0x1002B, 0, 1, 0xFF, 160000},
        {"dvd-rw", "capacity 70000\n", 0x10014, 0, 1, 0xFF, 70000},
        {"dvd-rw-ro", "capacity 70000\n", 0x13, 1, 1, 0xFF, 70000},
        {"dvd+rw", "capacity 90000\n", 0x1001A, 0, 1, 0xFF, 90000},
        {"dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n", 0x1A, 2, 1, 0xFF, 90000},
        {"dvd-ram", "capacity 60000\n", 0x12, 3, 1, 0xFF, 60000},
        {"cd-rom", "capacity 30000\ncd-disc-type 0x20\n", 0x08, 2, 1, 0x20, 0},
        // A restricted-overwrite DVD-RW whose last session is reserved or damaged.
        {"dvd-rw-ro", "capacity 70000\nsession-state 2\n", 0x13, 1, -1, 0xFF, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + " " + c.extra);
        insert(c.medium, c.extra);
        uint32_t profile = 0;
        uint8_t type = 0;
        int8_t status = -1;
        int32_t last = 0;
        ASSERT_EQ(mmcDiscStatus(fd_, &profile, &type, &status, &last), 0);
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(last, c.lastTrack);
        EXPECT_EQ(type, c.type);
        uint32_t blocks = 1;
        EXPECT_EQ(mmcCapacity(fd_, profile, last, &blocks), 0);
        EXPECT_EQ(blocks, c.capacity);
    }
}

TEST_F(DiscTest, DiscStatusWithoutMediumAndFromTheToc)
{
    insert("none");
    uint32_t profile = 7;
    uint8_t type = 0;
    int8_t status = 9;
    int32_t last = 9;
    EXPECT_EQ(mmcDiscStatus(fd_, &profile, &type, &status, &last), 0);
    EXPECT_EQ(profile, 0u);
    EXPECT_EQ(status, 9);  // nothing else filled
    // Two configuration reads: the profile 0 of the first starts the second.
    EXPECT_EQ(sent(0x46), 2);

    // A drive that fails READ DISC INFORMATION: the TOC gives the last track.
    faults("0x51 sense 5/24/00\n");
    insert("dvd-rom", "capacity 50000\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(mmcDiscStatus(fd_, &profile, &type, &status, &last), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "First track #: 1, Last track #:1\n");
    EXPECT_EQ(profile, 0x10u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(type, 0x10);
    EXPECT_EQ(last, 1);
    // Blank: the TOC holds only the lead-out, and that is a failure.
    insert("dvd+r");
    EXPECT_EQ(mmcDiscStatus(fd_, &profile, &type, &status, &last), -1);
}

TEST_F(DiscTest, ShortAndContradictoryAnswersFail)
{
    // Answers cut short are never parsed from stale bytes.
    for (const char* fault : {"0x51 short 1\n", "0x46 short 2\n"}) {
        SCOPED_TRACE(fault);
        faults(std::string(fault) + "0x43 short 1\n");
        insert("dvd+r");
        uint32_t profile = 0;
        uint8_t type;
        int8_t status;
        int32_t last;
        CaptureStderr();
        EXPECT_EQ(mmcDiscStatus(fd_, &profile, &type, &status, &last), -1);
        EXPECT_NE(GetCapturedStderr().find("short answer"), std::string::npos);
    }
    // An answer whose length field stops one byte before the last field read is short too.
    for (const auto& [length, answer] : {std::pair{9, -1}, std::pair{10, 0}}) {
        SCOPED_TRACE(length);
        faults("");
        insert("dvd+r", "discinfo-length " + std::to_string(length) + "\n");
        uint32_t profile = 0;
        uint8_t type;
        int8_t status;
        int32_t last;
        CaptureStderr();
        EXPECT_EQ(mmcDiscStatus(fd_, &profile, &type, &status, &last), answer);
        EXPECT_EQ(GetCapturedStderr().find("READ DISC INFORMATION: short answer") != std::string::npos, answer < 0);
    }
    faults("0x52 short 1\n");
    insert("dvd+r");
    uint32_t blocks = 5;
    EXPECT_EQ(mmcCapacity(fd_, 0x1B, 1, &blocks), -1);
    EXPECT_EQ(blocks, 0u);
}

TEST_F(DiscTest, CheckProfileNamesEveryKnownProfile)
{
    struct Case {
        uint32_t profile;
        int result;
        const char* text;
    } cases[] = {
        {0x1001A, 0, "Disc is Blank DVD+RW\n"},
        {0x08, 0, "Disc is CD-ROM\n"},
        {0x13, 0, "Disc is DVD-RW OW\n"},
        {0x16, 0, "Disc is DVD-R DL JMP\n"},
        {0x2B, 0, "Disc is DVD+R DL\n"},
        {0x0002, -1, ":-( mounted media doesn't appearto be DVD+R/+R-DL/+RW\n profile=2\n"},
        {0x40, -1, ":-( mounted media doesn't appearto be DVD+R/+R-DL/+RW\n profile=40\n"},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        EXPECT_EQ(mmcCheckProfile(c.profile), c.result);
        EXPECT_EQ(GetCapturedStderr(), c.text);
    }
    EXPECT_TRUE(opcodes().empty());
}

TEST_F(DiscTest, WaitUnitReadyCountsItsWaits)
{
    // Never ready: 30 sleeps of at most a second, then the time-out.
    faults("0x00 sense 2/04/01\n");
    insert("dvd-rom");
    CaptureStderr();
    EXPECT_EQ(mmcWaitUnitReady(fd_, nullptr, 30), -1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(g_pauses, 30u);
    EXPECT_LE(g_paused_ms, 30000u);
    EXPECT_NE(err.find("\n Loader time out\n"), std::string::npos);
    EXPECT_EQ(countOf(err, "[TEST UNIT READY] cost "), 31);

    // Without a count the wait still ends, on the deadline.
    g_paused_ms = 0;
    CaptureStderr();
    EXPECT_EQ(mmcWaitUnitReady(fd_, nullptr, 0), -1);
    GetCapturedStderr();
    EXPECT_GE(g_paused_ms, kWaitNoLimitMs - 60000);
    EXPECT_LE(g_paused_ms, kWaitNoLimitMs + 1000);

    // Medium not present ends the wait at once with its code.
    faults("");
    insert("none", "tray open\n");
    g_pauses = 0;
    CaptureStderr();
    EXPECT_EQ(mmcWaitUnitReady(fd_, nullptr, 30), 0x23A02);
    GetCapturedStderr();
    EXPECT_EQ(g_pauses, 0u);

    // A failure without sense data.
    faults("0x00 nosense\n");
    insert("dvd-rom");
    CaptureStderr();
    EXPECT_EQ(mmcWaitUnitReady(fd_, nullptr, 30), -1);
    EXPECT_NE(GetCapturedStderr().find(":-( unable to TEST UNIT READY"), std::string::npos);
}

TEST_F(DiscTest, WaitUnitReadyReportsProgressFromEitherSense)
{
    for (const char* inTur : {"1", "0"}) {
        SCOPED_TRACE(inTur);
        // A drive busy formatting for 10 s of its own time.
        insert("dvd-rw", std::string("busy 4 10000 10000\nprogress-in-tur ") + inTur + "\n");
        uint16_t progress = 0;
        g_paused_ms = 0;
        CaptureStderr();
        EXPECT_EQ(mmcWaitUnitReady(fd_, &progress, 0), 0);
        GetCapturedStderr();
        EXPECT_GE(g_paused_ms, 9000u);
        EXPECT_LE(g_paused_ms, 11000u);
        EXPECT_GT(progress, 0x8000);  // the last progress seen before the end
        bool asked = sent(0x03) > 0;
        EXPECT_EQ(asked, std::string(inTur) == "0");
        clearLog();
    }
}

TEST_F(DiscTest, FormatCapacitiesAreCheckedBeforeUse)
{
    insert("dvd+rw", "capacity 90000\n");
    unsigned char list[256];
    ASSERT_EQ(mmcReadFormatCapacities(fd_, list), 0);
    const unsigned char* d = mmcFindFormatDescriptor(list, 0x26);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0] << 24 | d[1] << 16 | d[2] << 8 | d[3], 90000);
    EXPECT_EQ(mmcFindFormatDescriptor(list, 0x15), nullptr);
    // SYNCHRONIZE CACHE, then the list with 12 and with its own length + 4.
    std::vector<Logged> l = log();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].opcode, 0x35u);
    EXPECT_EQ(l[1].length, 12u);
    EXPECT_EQ(l[2].length, 20u);

    struct Case {
        const char* fault;
        const char* message;
    } cases[] = {
        {"bad-format length\n", ":-( FORMAT allocaion length isn't right"},
        {"bad-format change\n", ":-( parameter length inconsistency\n"},
    };
    for (const Case& c : cases) {
        faults(c.fault);
        insert("dvd+rw");
        CaptureStderr();
        EXPECT_EQ(mmcReadFormatCapacities(fd_, list), -1);
        EXPECT_NE(GetCapturedStderr().find(c.message), std::string::npos);
    }
}

TEST_F(DiscTest, ReservationMakesTheSecondTrackAndItsNextWritableAddress)
{
    insert("dvd+r", "capacity 80000\n");
    EXPECT_EQ(mmcTrackState(fd_, 0x1B, 1), 1);  // blank, not reserved
    EXPECT_EQ(mmcReserveTrack(fd_, 15872), 15872u);
    uint32_t nwa = 0;
    EXPECT_EQ(mmcNextWritable(fd_, 2, &nwa), 0);
    EXPECT_EQ(nwa, 15888u);
    EXPECT_EQ(mmcTrackState(fd_, 0x1B, 1), 3);  // reserved and blank
    EXPECT_EQ(mmcTrackState(fd_, 0x11, 1), 6);  // the same bits as DVD-R reads them
    // The reserved track has no next writable address once it is closed; a second
    // reservation is out of sequence.
    CaptureStderr();
    EXPECT_EQ(mmcReserveTrack(fd_, 15872), 0u);
    EXPECT_NE(GetCapturedStderr().find("[ERROR] RESERVE TRACK failed (SK=5h/ASC=2Ch/ACQ=00h)"), std::string::npos);
    uint32_t blocks = 0;
    EXPECT_EQ(mmcCapacity(fd_, 0x1B, 2, &blocks), 0);
    EXPECT_EQ(blocks, 80000u);

    // A drive that reserves another size than asked: its track information tells.
    faults("reserve-size 16000\n");
    insert("dvd-r", "capacity 80000\n");
    CaptureStderr();
    EXPECT_EQ(mmcReserveTrack(fd_, 15872), 15872u);
    GetCapturedStderr();
    EXPECT_EQ(mmcNextWritable(fd_, 2, &nwa), 0);
    EXPECT_EQ(nwa, 16016u);
    faults("");
    insert("dvd+r", "capacity 80000\n");
    ASSERT_EQ(mmcReserveTrack(fd_, 15872), 15872u);

    // The drive's state side file survives a new opening.
    reopen();
    EXPECT_EQ(mmcNextWritable(fd_, 2, &nwa), 0);
    EXPECT_EQ(nwa, 15888u);
    EXPECT_EQ(mmcNextWritable(fd_, 3, &nwa), -1);
}

TEST_F(DiscTest, LayerBoundaryIsSentReadAndFixedByTheFirstWrite)
{
    insert("dvd+r-dl", "capacity 160000\n");
    uint32_t fixed = 9, l0 = 0;
    EXPECT_EQ(mmcReadLayerBoundary(fd_, &fixed, &l0), 0);
    EXPECT_EQ(fixed, 0u);
    EXPECT_EQ(l0, 80000u);
    EXPECT_EQ(mmcSendLayerBoundary(fd_, 40000), 0);
    EXPECT_EQ(mmcReadLayerBoundary(fd_, &fixed, &l0), 0);
    EXPECT_EQ(l0, 40000u);
    std::vector<Logged> l = log();
    EXPECT_EQ(l[1].cdb, "bf00000000000020000c0000");
    EXPECT_EQ(l[1].dir, "write");

    // A data length other than 10 is refused.
    faults("0xad short 1\n");
    insert("dvd+r-dl");
    CaptureStderr();
    EXPECT_EQ(mmcReadLayerBoundary(fd_, &fixed, &l0), -1);
    EXPECT_NE(GetCapturedStderr().find(":-( Data length dismatch\n"), std::string::npos);
    // Single-layer media have no layer boundary.
    faults("");
    insert("dvd+r");
    CaptureStderr();
    EXPECT_EQ(mmcReadLayerBoundary(fd_, &fixed, &l0), -1);
    EXPECT_NE(GetCapturedStderr().find("[ERROR] READ DISC STRUCTURE failed"), std::string::npos);
}

TEST_F(DiscTest, DiscSizeSyncAndSeek)
{
    insert("dvd-rom", "disc-size 1\ncapacity 50000\n");
    uint32_t size = 9;
    EXPECT_EQ(mmcDiscSize(fd_, 0x10, &size), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(mmcSyncCache(fd_, 1), 0);
    EXPECT_EQ(mmcSeek(fd_, 49999), 0);
    CaptureStderr();
    EXPECT_EQ(mmcSeek(fd_, 50000), -1);
    EXPECT_NE(GetCapturedStderr().find("[ERROR] SEEK failed (SK=5h/ASC=21h/ACQ=00h)"), std::string::npos);
    std::vector<Logged> l = log();
    EXPECT_EQ(l[1].cdb, "350200000000000000000000");
    EXPECT_EQ(l[2].cdb, "2b000000c34f000000000000");
    EXPECT_EQ(mmcHardwareReset(fd_), -1);
}

TEST_F(DiscTest, TrackStateProbesEverythingAndKeepsOnlyTheTrack)
{
    // Every probe failing changes nothing; only the track information counts.
    faults("0x5a sense 5/24/00\n0xac sense 5/24/00\n0xad sense 5/24/00\n");
    insert("dvd-r", "capacity 80000\n");
    CaptureStderr();
    EXPECT_EQ(mmcTrackState(fd_, 0x11, 1), 2);  // blank, invisible
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("GET PERFORMANCE2"), std::string::npos);
    EXPECT_NE(err.find("READ BD STRUCTURE"), std::string::npos);
    EXPECT_EQ(opcodes(), (std::vector<unsigned>{0x5A, 0x5A, 0xAD, 0x46, 0xAC, 0xAC, 0xAD, 0x51, 0x52}));
    EXPECT_EQ(mmcTrackState(fd_, 0x11, 7), -1);
}

TEST_F(DiscTest, LastSessionStartOfAMultiSessionCd)
{
    const char* twoSessions =
        "capacity 300000\ntrack 0 20000 0 1 c\ntrack 31000 5000 0 2 c\ntrack 36000 9000 0 2 c\n"
        "written 0 20000\nwritten 31000 45000\ndisc-status 2\n";
    insert("cd-rom", twoSessions);
    uint32_t start = 5;
    CaptureStderr();
    EXPECT_EQ(mmcLastSessionStart(fd_, 0x08, &start), 0);
    EXPECT_NE(GetCapturedStderr().find("Start address of the last session = 31000\n"), std::string::npos);
    EXPECT_EQ(start, 31000u);

    // Without READ DISC INFORMATION the last track's session is the last session.
    faults("0x51 sense 5/20/00\n");
    insert("cd-r", twoSessions);
    start = 5;
    EXPECT_EQ(mmcLastSessionStart(fd_, 0x09, &start), 0);
    EXPECT_EQ(start, 31000u);

    // An appendable CD counts its open, empty session: the last complete one is meant.
    faults("");
    insert("cd-r", std::string(twoSessions) + "disc-status 1\nsession-state 0\ntrack 47000 1000 47000 3 i\n");
    EXPECT_EQ(mmcLastSessionStart(fd_, 0x09, &start), 0);
    EXPECT_EQ(start, 31000u);

    // Not a CD: no command, and the output is 0, not what it held.
    clearLog();
    start = 5;
    EXPECT_EQ(mmcLastSessionStart(fd_, 0x1B, &start), 0);
    EXPECT_EQ(start, 0u);
    EXPECT_TRUE(opcodes().empty());
}

TEST_F(DiscTest, OpticalPathsWithoutADriveAreRefused)
{
    // No state file: the host never reaches a real drive.
    for (const char* path : {"/dev/sr0", "/dev/cdrom1", "/dev/dvdrw"}) {
        errno = 0;
        EXPECT_EQ(devio_open(path, O_RDONLY | O_NONBLOCK), -1) << path;
        EXPECT_EQ(errno, ENOENT);
    }
    insert("dvd-rom");
    struct stat st;
    ASSERT_EQ(devio_fstat(fd_, &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
}

TEST_F(DiscTest, TransfersAboveTheKernelLimitAreRefused)
{
    insert("dvd-rom", "capacity 50000\n");
    PacketCommand cmd(fd_);
    std::vector<unsigned char> buf(65536 + 2048);
    cmd.cmdByte(0) = 0xA8;
    cmd.cmdByte(9) = 33;
    errno = 0;
    EXPECT_EQ(cmd.transport(CGC_DATA_READ, buf.data(), static_cast<uint32_t>(buf.size())), -1);
    EXPECT_EQ(errno, EINVAL);
    // A command block that contradicts its transfer is refused by the drive.
    cmd.cmdByte(0) = 0xA8;
    cmd.cmdByte(9) = 2;
    EXPECT_EQ(cmd.transport(CGC_DATA_READ, buf.data(), 2048), 0x52400);
    clearLog();
}

}  // namespace
