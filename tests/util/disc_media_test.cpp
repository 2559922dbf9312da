// The utility functions' disc side on the simulated drive "/dev/dvd": a DVD-Video volume made
// by genisoimage is classified through the disc library, its files probed on the disc.
#include "disc_api.h"
#include "disc_fixture.h"
#include "util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using namespace disc_test;
using Kind = std::pair<int32_t, int32_t>;

// Works on the drive's two files under dir_/disc: dvd.img holds the volume and dvd.state says
// which medium is in. A test sets these up first, then probes through classify or the disc calls.
class DriveMedia : public DiscTest {
protected:
    // A DVD-ROM in drive "dvd" holding VIDEO_TS.IFO and a title set's BUP without its IFO.
    void insertVideoDisc()
    {
        // The tree is only genisoimage's input, so it stays outside the disc folder. The lone BUP
        // gives the fallback from IFO to BUP something to find.
        fs::path tree = dir_ / "tree";
        fs::create_directories(tree / "VIDEO_TS");
        std::ofstream(tree / "VIDEO_TS" / "VIDEO_TS.IFO") << std::string(4096, 'i');
        std::ofstream(tree / "VIDEO_TS" / "VTS_01_0.BUP") << std::string(2048, 'b');
        std::string out = runTool("genisoimage -quiet -udf -o " + (dir_ / "disc" / "dvd.img").string() + " " +
                                  tree.string());
        // A failed ASSERT leaves only this helper, before the state file is written; the tool's
        // own output goes into the message.
        ASSERT_TRUE(fs::exists(dir_ / "disc" / "dvd.img")) << out;
        std::ofstream(dir_ / "disc" / "dvd.state") << "medium dvd-rom\n";
    }
    Kind classify(const char* text)
    {
        // No expected result holds -1, so a value that was never written shows up as a mismatch.
        int32_t r[2] = {-1, -1};
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // googletest allows one capture per stream at a time, so a caller must end its own capture
        // before it calls classify.
        classifyMediaSource(text, r);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        return {r[0], r[1]};
    }
};

TEST_F(DriveMedia, DvdVideoDiscIsClassifiedAndTheSlotItOpenedClosed)
{
    insertVideoDisc();
    EXPECT_EQ(classify("/dev/dvd"), (Kind{56, 80}));
    EXPECT_EQ(dvdDiscFind("/dev/dvd"), -1);  // closed again
    EXPECT_EQ(classify("./DVD"), (Kind{56, 80}));

    // A disc open before stays open, and is the one probed.
    ::testing::internal::CaptureStderr();
    int slot = dvdDiscOpen("/dev/dvd", 0, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(classify("/dev/dvd"), (Kind{56, 80}));
    EXPECT_EQ(dvdDiscFind("/dev/dvd"), slot);

    ::testing::internal::CaptureStderr();
    // The drive prefix counts only at the start of the path, and names match in either case.
    // VTS_01_0 is found through its BUP; VTS_02_0 has neither file, yet its buffer still ends up
    // as BUP.
    struct {
        const char* path;
        int found;
        const char* after;
    } cases[] = {
        {"./DVD/VIDEO_TS/VIDEO_TS.IFO", 1, "./DVD/VIDEO_TS/VIDEO_TS.IFO"},
        {"/dev/cdrom0/video_ts/video_ts.ifo", 1, "/dev/cdrom0/video_ts/video_ts.ifo"},
        {"./DVD/VIDEO_TS/VTS_01_0.IFO", 1, "./DVD/VIDEO_TS/VTS_01_0.BUP"},
        {"./DVD/VIDEO_TS/VTS_02_0.IFO", 0, "./DVD/VIDEO_TS/VTS_02_0.BUP"},
        {"x/./DVD/VIDEO_TS/VIDEO_TS.IFO", 0, "x/./DVD/VIDEO_TS/VIDEO_TS.IFO"},
        {"/mnt/dev/cdrom0/VIDEO_TS/VIDEO_TS.IFO", 0, "/mnt/dev/cdrom0/VIDEO_TS/VIDEO_TS.IFO"},
    };
    for (const auto& c : cases) {
        char buf[256];
        // The probe may rewrite the name in place, so it gets a writable copy instead of the
        // literal.
        snprintf(buf, sizeof buf, "%s", c.path);
        EXPECT_EQ(mediaFileExists(buf, MEDIA_ACCESS_DISC, slot), c.found) << c.path;
        EXPECT_STREQ(buf, c.after);
    }
    char missing[] = "./DVD/VIDEO_TS/VIDEO_TS.IFO";
    // The same path that was found above fails without a valid slot.
    EXPECT_EQ(mediaFileExists(missing, MEDIA_ACCESS_DISC, -1), 0);
    ::testing::internal::GetCapturedStderr();

    int opened = 0;
    ::testing::internal::CaptureStdout();
    // The slot already open is returned and opened stays 0. Handing that 0 to closeDVDHandle
    // leaves the slot open, as the find below confirms.
    EXPECT_EQ(openDVDHandle(&opened), slot);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(closeDVDHandle(opened, slot), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dvdDiscFind("/dev/dvd"), slot);
    ::testing::internal::CaptureStderr();
    // The slot belongs to this test, which opened it and so has to close it.
    EXPECT_EQ(dvdDiscClose(slot), 0);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(DriveMedia, NoDiscIsNothingAndOpensNoSlot)
{
    std::ofstream(dir_ / "disc" / "dvd.state") << "medium none\n";
    EXPECT_EQ(classify("/dev/dvd"), (Kind{0, 0}));
    int opened = 0;
    // Without a medium there is no slot to return, and opened stays 0, so nothing is left to
    // close.
    EXPECT_EQ(openDVDHandle(&opened), -1);
    EXPECT_EQ(opened, 0);
    // The caller's text is a literal: it is never rewritten.
    const char* text = "/dev/dvd";
    classify(text);
    EXPECT_STREQ(text, "/dev/dvd");
}

}  // namespace
