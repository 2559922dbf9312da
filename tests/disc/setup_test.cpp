// setup_test.cpp: write parameters, power calibration, write speeds, tray and lock on the
// simulated drive; what was sent is read back from its log and its mode pages.
#include "disc_fixture.h"

#include <cstring>

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class SetupTest : public DiscTest {
protected:
    // The page 5 the drive now keeps, as MODE SENSE answers it (page bytes from offset 8).
    std::vector<unsigned char> page5()
    {
        std::vector<unsigned char> data(64);
        PacketCommand cmd(fd_);
        cmd.cmdByte(0) = 0x5A;
        cmd.cmdByte(1) = 0x08;
        cmd.cmdByte(2) = 0x05;
        cmd.cmdByte(8) = 64;
        EXPECT_EQ(cmd.transport(CGC_DATA_READ, data.data(), 64), 0);
        return std::vector<unsigned char>(data.begin() + 8, data.begin() + 60);
    }
    // The drive's capabilities page through the library's reader.
    std::vector<unsigned char> page2A()
    {
        std::vector<unsigned char> page(256);
        int length = mmcModeSense2A(fd_, page.data(), static_cast<uint32_t>(page.size()));
        EXPECT_GT(length, 0);
        page.resize(length > 0 ? length : 0);
        return page;
    }
    int startStop(uint8_t value)
    {
        PacketCommand cmd(fd_);
        cmd.cmdByte(0) = 0x1B;
        cmd.cmdByte(4) = value;
        return cmd.transport(CGC_DATA_NONE, nullptr, 0);
    }
    int32_t trayOpen()
    {
        int32_t open = -1, present = -1;
        CaptureStderr();
        EXPECT_EQ(mmcTrayState(fd_, &open, &present), 0);
        GetCapturedStderr();
        return open;
    }
};

TEST_F(SetupTest, WriteParametersPerProfile)
{
    struct Case {
        const char* medium;
        uint32_t profile;
        unsigned char b2, b3, b4, link;
    } cases[] = {
        {"dvd+rw", 0x1A, 0x60, 0xE0, 0x08, 16}, {"dvd+r", 0x1B, 0x60, 0xE0, 0x08, 16},
        {"dvd+r-dl", 0x2B, 0x60, 0xE0, 0x08, 16},
        // LS_V clear: the link size is 7 whatever the table gives.
        {"dvd-rw-ro", 0x13, 0x40, 0xC0, 0x08, 7}, {"dvd-rw", 0x14, 0x60, 0xC0, 0x08, 16},
        {"dvd-r", 0x11, 0x60, 0x25, 0x08, 16}, {"dvd-r-dl", 0x15, 0x60, 0x25, 0x08, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        insert(c.medium);
        EXPECT_EQ(mmcSetupWriteParameters(fd_, c.profile | kProfileBlank), 0);
        std::vector<unsigned char> page = page5();
        EXPECT_EQ(page[2], c.b2);
        EXPECT_EQ(page[3], c.b3);
        EXPECT_EQ(page[4], c.b4);
        EXPECT_EQ(page[5], c.link);
        EXPECT_EQ(page[10] << 24 | page[11] << 16 | page[12] << 8 | page[13], 16);
        std::vector<Logged> l = log();
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(l[1].cdb, "55000000000000003c000000");
        EXPECT_EQ(l[1].data.substr(0, 16), "0000000000000000");  // the header is cleared
    }
    // Media without write parameters get none.
    insert("dvd-rom");
    clearLog();
    EXPECT_EQ(mmcSetupWriteParameters(fd_, 0x10), 0);
    EXPECT_TRUE(opcodes().empty());
}

TEST_F(SetupTest, WriteParameterPageIsCheckedBeforeModeSelect)
{
    faults("block-descriptors\n");
    insert("dvd+r");
    CaptureStderr();
    EXPECT_EQ(mmcSetupWriteParameters(fd_, 0x1B), -1);
    EXPECT_NE(GetCapturedStderr().find("Setup Write Parameters Mode Page Error\n"), std::string::npos);
    EXPECT_EQ(sent(0x55), 0);
    faults("0x5a short 9\n");
    insert("dvd+r");
    CaptureStderr();
    EXPECT_EQ(mmcSetWriteParameters(fd_, 0x60, 0xE0, 8, 16, 16), -1);
    EXPECT_EQ(GetCapturedStderr(), ":-( Mode Data Length != Page Length\n");
}

TEST_F(SetupTest, PowerCalibrationRunsOnlyWhereTheDiscAsksForIt)
{
    insert("dvd+r");
    DvdDisc disc{};
    CaptureStderr();
    EXPECT_EQ(mmcPerformOpc(fd_, &disc), 0);
    EXPECT_EQ(GetCapturedStderr(), "Run OPC\n:execute OPC\n");
    EXPECT_EQ(disc.opcDone, 1u);
    EXPECT_EQ(log().back().cdb, "540100000000000000000000");
    EXPECT_EQ(log().back().timeout, 120000);

    insert("dvd+r", "discinfo-length 34\n");
    disc.opcDone = 0;
    clearLog();
    CaptureStderr();
    EXPECT_EQ(mmcPerformOpc(fd_, &disc), 0);
    GetCapturedStderr();
    EXPECT_EQ(disc.opcDone, 0u);
    EXPECT_EQ(opcodes(), (std::vector<unsigned>{0x51}));
}

TEST_F(SetupTest, StreamingSpeedPicksTheNearestDescriptor)
{
    insert("dvd+r", "capacity 80000\nspeeds 22160 11080 5540 3324\nwrite-speed 22160\n");
    std::vector<unsigned char> page = page2A();
    ASSERT_FALSE(page.empty());
    double factor = 4.0;
    uint32_t current = 0;
    clearLog();
    CaptureStderr();
    EXPECT_EQ(mmcSetStreamingSpeed(fd_, page.data(), static_cast<uint32_t>(page.size()), &factor, &current, 80000),
              5540);
    GetCapturedStderr();
    EXPECT_EQ(factor, 0.0);
    EXPECT_EQ(current, 5540u);
    // The performance descriptor: whole disc, read speed, write speed, 1000 ms each.
    const Logged* streaming = nullptr;
    std::vector<Logged> l = log();
    for (const Logged& e : l)
        if (e.opcode == 0xB6)
            streaming = &e;
    ASSERT_NE(streaming, nullptr);
    EXPECT_EQ(streaming->cdb, "b60000000000000000001c00");
    EXPECT_EQ(streaming->data, "00000000000000000001387f00005690000003e8000015a4000003e8");
    EXPECT_EQ(page[8 + 28] << 8 | page[8 + 29], 5540);  // the page was read again

    // Already at that speed: nothing is sent.
    factor = 4.0;
    clearLog();
    CaptureStderr();
    EXPECT_EQ(mmcSetStreamingSpeed(fd_, page.data(), static_cast<uint32_t>(page.size()), &factor, &current, 80000),
              5540);
    EXPECT_NE(GetCapturedStderr().find(":-( already in shape, nothing to do...\n"), std::string::npos);
    EXPECT_EQ(sent(0xB6), 0);
    // Nothing asked: 0.
    factor = 0;
    CaptureStderr();
    EXPECT_EQ(mmcSetStreamingSpeed(fd_, page.data(), static_cast<uint32_t>(page.size()), &factor, &current, 80000), 0);
    GetCapturedStderr();
}

TEST_F(SetupTest, StreamingSpeedFailuresAreReported)
{
    struct Case {
        const char* faults;
        const char* message;
    } cases[] = {
        {"insane-performance\n", ":-( GET PERFORMANCE: insane Performance Data Length\n"},
        {"0xac sense 5/20/00 count 1\n", ":-( falling down to SET CD SPEED\n"},
        // The drive takes the speed but does not change it: verified twice, then reported.
        {"0xb6 ignore\n", ":-( Failed to change write speed: 22160->5540\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        faults(c.faults);
        insert("dvd+r", "capacity 80000\nwrite-speed 22160\n");
        std::vector<unsigned char> page = page2A();
        double factor = 4.0;
        uint32_t current = 0;
        CaptureStderr();
        EXPECT_EQ(mmcSetStreamingSpeed(fd_, page.data(), static_cast<uint32_t>(page.size()), &factor, &current, 80000),
                  -1);
        EXPECT_NE(GetCapturedStderr().find(c.message), std::string::npos);
    }
}

TEST_F(SetupTest, CdSpeedIsAMultipleOfTheSlowestSpeed)
{
    insert("cd-rw", "speeds 7056 5645 2822 1411\nwrite-speed 7056\n");
    std::vector<unsigned char> page = page2A();
    double factor = 4.0;
    uint32_t current = 0;
    clearLog();
    EXPECT_EQ(mmcSetCdSpeed(fd_, page.data(), static_cast<uint32_t>(page.size()), &factor, &current), 5645);
    EXPECT_EQ(current, 5645u);  // read back after the change
    EXPECT_EQ(log()[0].cdb, "bb00ffff160d000000000000");
    EXPECT_EQ(page[8 + 28] << 8 | page[8 + 29], 5645);

    // A page that claims more descriptors than it holds is read only as far as it goes;
    // one that holds none sets nothing.
    std::vector<unsigned char> small(page.begin(), page.begin() + 8 + 32);
    small[8 + 1] = 30;
    small[1] = static_cast<unsigned char>(small.size() - 2);
    small[8 + 31] = 40;
    factor = 2.0;
    clearLog();
    CaptureStderr();
    EXPECT_EQ(mmcSetCdSpeed(fd_, small.data(), static_cast<uint32_t>(small.size()), &factor, &current), -1);
    EXPECT_NE(GetCapturedStderr().find(":-( no write speed descriptors\n"), std::string::npos);
    EXPECT_TRUE(opcodes().empty());
    // Too small for the speed fields at all.
    factor = 2.0;
    CaptureStderr();
    EXPECT_EQ(mmcSetCdSpeed(fd_, small.data(), 20, &factor, &current), -1);
    GetCapturedStderr();
}

TEST_F(SetupTest, TrayOpensAndClosesAndALockKeepsItShut)
{
    insert("dvd-rom");
    // A ready drive: closing sends only TEST UNIT READY.
    CaptureStderr();
    EXPECT_EQ(mmcCloseTray(fd_), 0);
    EXPECT_EQ(opcodes(), (std::vector<unsigned>{0x00}));

    clearLog();
    EXPECT_EQ(mmcOpenTray(fd_), 0);
    GetCapturedStderr();
    EXPECT_EQ(trayOpen(), 1);
    std::vector<Logged> l = log();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0].opcode, 0x35u);
    EXPECT_EQ(l[1].cdb, "1e0000000200000000000000");
    EXPECT_EQ(l[2].cdb, "1e0000000000000000000000");
    EXPECT_EQ(l[3].cdb, "1b0100000200000000000000");

    // Closing an open tray loads the disc and waits until it is ready.
    clearLog();
    g_paused_ms = 0;
    CaptureStderr();
    EXPECT_EQ(mmcCloseTray(fd_), 0);
    GetCapturedStderr();
    EXPECT_EQ(trayOpen(), 0);
    EXPECT_EQ(log()[2].cdb, "1b0100000300000000000000");
    EXPECT_GE(g_paused_ms, 1000u);

    // Locked: the lock state shows, an eject is refused, unlocking frees the tray.
    CaptureStderr();
    EXPECT_EQ(mmcIsLocked(fd_), 0);
    EXPECT_EQ(mmcLockMedium(fd_), 0);
    EXPECT_EQ(mmcIsLocked(fd_), -1);
    EXPECT_EQ(startStop(2), 0x55302);
    EXPECT_EQ(mmcUnlockMedium(fd_), 0);
    EXPECT_EQ(mmcIsLocked(fd_), 0);
    EXPECT_EQ(startStop(2), 0);
    GetCapturedStderr();

    // A lock command that fails reports -1.
    faults("0x1e sense 5/24/00 nth 2\n");
    insert("dvd-rom");
    CaptureStderr();
    EXPECT_EQ(mmcLockMedium(fd_), -1);
    EXPECT_NE(GetCapturedStderr().find("PREVENT MEDIA REMOVAL (lock2)"), std::string::npos);
}

TEST_F(SetupTest, ATrayThatStaysShutIsReported)
{
    faults("0x1b sense 5/53/02\n");
    insert("dvd-rom");
    CaptureStderr();
    EXPECT_EQ(mmcOpenTray(fd_), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[WARNING] tray is not open, try to eject again...\n"), std::string::npos);
    EXPECT_NE(err.find("[ERROR] tray is still closed\n"), std::string::npos);
    EXPECT_EQ(sent(0x1B), 2);
    // A tray that never gets ready after loading: the close fails on the wait.
    faults("0x00 sense 2/04/01 nth 2 count 1000\n");
    insert("dvd-rom", "tray open\n");
    CaptureStderr();
    EXPECT_EQ(mmcCloseTray(fd_), -1);
    EXPECT_NE(GetCapturedStderr().find("\n Loader time out\n"), std::string::npos);
}

}  // namespace
