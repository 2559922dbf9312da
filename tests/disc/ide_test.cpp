// ide_test.cpp: the four IDE drive commands on the simulated drive, decoded from its log.
#include "disc_fixture.h"
#include "ide.h"

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class IdeTest : public DiscTest {
protected:
    // The drive's log lines of IDE commands: "EF nsect=42 feature=03 count=0 -> ok".
    std::vector<std::string> ideLog() const
    {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "log" / "disc.log");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("cdrom0 ide ", 0) == 0)
                out.push_back(line.substr(11));
        return out;
    }
};

TEST_F(IdeTest, TransferModeCodesMapToSetFeaturesValues)
{
    insert("dvd-rom", "ide-word63 0x0007\nide-word88 0x003f\n");
    closeDrive();
    struct Case {
        uint8_t code;
        int result;
        const char* sent;  // null: nothing sent
    } cases[] = {
        {6, 0, "EF nsect=42 feature=03 count=0 -> ok"},
        {2, 0, "EF nsect=21 feature=03 count=0 -> ok"},
        {4, 0, "EF nsect=40 feature=03 count=0 -> ok"},
        {0, -1, nullptr},
        // Above 11 no mode is defined; Ultra DMA 7 is one the drive does not support.
        {12, -1, nullptr},
        {11, -1, "EF nsect=47 feature=03 count=0 -> abort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        clearLog();
        CaptureStderr();
        EXPECT_EQ(dvdDriveSetTransferMode("/dev/cdrom0", c.code), c.result);
        std::string err = GetCapturedStderr();
        std::vector<std::string> sent = ideLog();
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.sent);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        if (c.code == 11) {
            EXPECT_EQ(err, " HDIO_DRIVE_CMD(xfermode = 47) failed\n");
        }
    }
}

TEST_F(IdeTest, DmaModeIsTheFirstSelectedMode)
{
    struct Case {
        const char* state;
        int result;
        uint8_t code;
        const char* printed;
        std::vector<std::string> sent;
    } cases[] = {
        // Multiword DMA 2 and Ultra DMA 4 selected: both printed, the multiword one reported.
        {"ide-word63 0x0407\nide-word88 0x103f\n", 0, 3, "*mdma2 *udma4 ", {"A1"}},
        {"ide-word63 0x0007\nide-word88 0x203f\n", 0, 9, "*udma5 ", {"A1"}},
        // Word 88 is read only when word 53 says it is valid.
        {"ide-word53 0x0002\nide-word63 0x0007\nide-word88 0x203f\n", 0, 0, "", {"A1"}},
        {"ide-word49 0x0200\n", 0, 0, "No DMA supported\n", {"A1"}},
        // A drive that rejects IDENTIFY PACKET DEVICE but answers IDENTIFY DEVICE.
        {"ide-abort 0xa1\nide-word63 0x0207\nide-word88 0x003f\n", 0, 2, "*mdma1 ", {"A1", "EC"}},
        {"ide-abort 0xa1 0xec\n", -1, 0, " HDIO_DRIVE_CMD(identify) failed\n", {"A1", "EC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        insert("dvd-rom", c.state);
        closeDrive();
        clearLog();
        uint8_t code = 77;
        CaptureStderr();
        EXPECT_EQ(dvdDriveDmaMode("/dev/cdrom0", &code), c.result);
        EXPECT_EQ(GetCapturedStderr(), c.printed);
        EXPECT_EQ(code, c.code);
        std::vector<std::string> sent;
        for (const std::string& l : ideLog())
            sent.push_back(l.substr(0, 2));
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(IdeTest, StandbyAndPowerMode)
{
    insert("dvd-rom");
    closeDrive();
    EXPECT_EQ(dvdDriveIsSleeping("/dev/cdrom0"), 0);
    EXPECT_EQ(dvdDriveStandby("/dev/cdrom0"), 0);
    EXPECT_EQ(dvdDriveIsSleeping("/dev/cdrom0"), 1);
    // Any packet command wakes the drive.
    reopen();
    EXPECT_EQ(mmcSyncCache(fd_, 0), 0);
    closeDrive();
    EXPECT_EQ(dvdDriveIsSleeping("/dev/cdrom0"), 0);

    // The older standby opcode when the first is rejected; both rejected is a failure.
    insert("dvd-rom", "ide-abort 0xe0\n");
    closeDrive();
    clearLog();
    EXPECT_EQ(dvdDriveStandby("/dev/cdrom0"), 0);
    EXPECT_EQ(ideLog(), (std::vector<std::string>{"E0 nsect=00 feature=00 count=0 -> abort",
                                                  "94 nsect=00 feature=00 count=0 -> ok"}));
    insert("dvd-rom", "ide-abort 0xe0 0x94 0xe5\n");
    closeDrive();
    CaptureStderr();
    EXPECT_EQ(dvdDriveStandby("/dev/cdrom0"), -1);
    EXPECT_EQ(dvdDriveIsSleeping("/dev/cdrom0"), 0);
    EXPECT_EQ(GetCapturedStderr(), " HDIO_DRIVE_CMD(standby) failed\n Unknown or sleeping mode\n");

    CaptureStderr();
    EXPECT_EQ(dvdDriveIsSleeping("/dev/cdrom3"), -1);
    EXPECT_EQ(dvdDriveStandby("/dev/cdrom3"), -1);
    EXPECT_EQ(GetCapturedStderr(), " Open device(/dev/cdrom3) failed\n Open device(/dev/cdrom3) failed\n");
}

}  // namespace
