// video_firmware_test.cpp: the video firmware's extraction and load inside the simulated
// player: the register script, the bytes at the load address, the start words, and the
// files that must leave the processor untouched.
#include "installer.h"
#include "pli.h"
#include "player.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using test::read_file;
using test::write_file;

std::vector<uint32_t> g_sleeps;
// Stands in for the installer's sleep and returns at once, so the tests can check the pauses
// without waiting for them.
void record_sleep(uint32_t microseconds)
{
    g_sleeps.push_back(microseconds);
}

uint32_t reg(uint32_t address)
{
    return *pli_getRegisterAddress(address);
}

void set_reg(uint32_t address, uint32_t value)
{
    *pli_getRegisterAddress(address) = value;
}

// A linear congruential generator: the same seed gives the same bytes on every run. Each byte
// comes from bits 16 to 23 of the state, because the low bits of such a generator repeat after
// short periods.
std::string pseudo_random(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Big-endian word of the uncached view at a physical address, read by hand.
uint32_t shared_word(uint32_t phys)
{
    // Putting the word together byte by byte gives the same result whatever the host's byte order.
    const uint8_t* p = pli_getBaseAddress() + 0x20000000u + phys;
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Each test runs with recorded sleeps, marked registers and a fresh directory as its working
// directory. The installer's option globals and the simulated registers outlive a test, so SetUp
// sets them again each time.
class VideoFirmwareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        installer_set_sleep(record_sleep);
        g_sleeps.clear();
        lzma_package = 0;
        from_nand_copy = 0;
        // Marks that show whether the processor was touched.
        set_reg(0xB8000000, 0x5A5A5A5A);
        // The three marks differ from what a successful load leaves there: 0xEFFF7FFF, 0 and
        // 0x2A02.
        set_reg(0xB801A000, 1);
        set_reg(0xB801A498, 0x1234);
        // The old directory must be saved before the change, since TearDown returns to it.
        // load_av_images unpacks into the working directory, so its files land in dir.
        ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the process has left the
        // directory by the time dir goes.
        EXPECT_EQ(chdir(cwd), 0);
        installer_set_sleep(nullptr);
    }

    // Holds only while the marks from SetUp are in place; after a successful load a test must
    // write them again before calling this.
    void expect_untouched()
    {
        EXPECT_EQ(reg(0xB8000000), 0x5A5A5A5Au);
        EXPECT_EQ(reg(0xB801A000), 1u);
        EXPECT_EQ(reg(0xB801A498), 0x1234u);
    }

    test::TempDir dir;
    char cwd[4096];
};

// Runs one full load per chip revision and checks memory, start words, registers, output and
// pauses. The video line prints the upper half of the load address with its bytes swapped:
// 0x81E80000 gives 0x81E8, shown as 0xe881.
TEST_F(VideoFirmwareTest, LoadsAtTheRevisionsAddressAndReleasesTheProcessor)
{
    struct Case {
        uint32_t chip_id;
        uint32_t load;
        const char* audio_line;
        const char* video_line;
    };
    const Case cases[] = {
        {0x1231, 0x81E80000, "\naudio_addr = 0xc881\n", "\nvideo_addr = 0xe881\n"},
        {0x0002, 0x81E80000, "\naudio_addr = 0xd081\n", "\nvideo_addr = 0xe881\n"},
        {0x4443, 0x81E00000, "\naudio_addr = 0xc081\n", "\nvideo_addr = 0xe081\n"},
        {0x000F, 0x81E80000, "\naudio_addr = 0xd081\n", "\nvideo_addr = 0xe881\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_id);
        g_sleeps.clear();
        // The revision is in the low 16 bits; the filled upper half shows that it does not affect
        // the choice.
        set_reg(0xB801A200, 0xABCD0000 | c.chip_id);
        // The previous round left 0 here, which would let the release check below pass without a
        // release.
        set_reg(0xB801A000, 1);
        // Size and content change with the revision, for example 70003 bytes for 0x0002. Three
        // revisions share a load address, so an image left by an earlier round must not match.
        std::string image = pseudo_random(70001 + c.chip_id, c.chip_id);
        write_file(dir.path() + "/fw.bin", image);

        testing::internal::CaptureStdout();
        int result = load_video_firmware(dir.path().c_str(), "fw.bin");
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, 0) << out;

        // The window starts at 0x80000000, so 0x81E80000 lies 0x01E80000 bytes from the base.
        const uint8_t* at = pli_getBaseAddress() + (c.load - 0x80000000u);
        EXPECT_EQ(memcmp(at, image.data(), image.size()), 0);
        // The same word is checked through the platform's reader and, below, byte by byte, so a
        // byte-order mistake shared by its reader and writer would still show.
        EXPECT_EQ(pli_IPCReadULONG(pli_getBaseAddress() + 0x20000000u + 0xDC), c.load);
        for (uint32_t word : {0xD0u, 0xD4u, 0xD8u})
            EXPECT_EQ(shared_word(word), 0u) << word;
        EXPECT_EQ(shared_word(0xDC), c.load);
        EXPECT_NE(out.find(c.audio_line), std::string::npos) << out;
        EXPECT_NE(out.find(c.video_line), std::string::npos) << out;
        EXPECT_NE(out.find("video image size, cnt=" + std::to_string(image.size()) + "\n"), std::string::npos);
        EXPECT_NE(out.find("SB2 DEBUG CONTROL(7)= 0x"), std::string::npos);
        EXPECT_LT(out.find("Calling pli_resetRPC()"), out.find("Release HW Semaphore."));

        // The script's second half is what stays; the SB2 registers as written; released.
        EXPECT_EQ(reg(0xB8000000), 0xEFFF7FFFu);
        EXPECT_EQ(reg(0xB8000004), 0x3FAu);
        EXPECT_EQ(reg(0xB800000C), 0x01BFFBFFu);
        EXPECT_EQ(reg(0xB8000010), 0x1AFu);
        // Three adjoining banks of eight 32-bit registers; the first one checked runs from
        // 0xB801A498 to 0xB801A4B4.
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(reg(0xB801A498 + 4 * i), 0x2A02u);
            EXPECT_EQ(reg(0xB801A458 + 4 * i), 0u);
            EXPECT_EQ(reg(0xB801A478 + 4 * i), 0u);
        }
        EXPECT_EQ(reg(0xB801B524), 0u);
        EXPECT_EQ(reg(0xB801B528), 0u);
        EXPECT_EQ(reg(0xB801A000), 0u);
        // One 2 ms pause after each of the 12 writes, then the 3-second wait.
        std::vector<uint32_t> pauses(12, 2000);
        pauses.push_back(3000000);
        // Comparing whole vectors checks the number, length and order of the 13 pauses.
        EXPECT_EQ(g_sleeps, pauses);
    }
}

TEST_F(VideoFirmwareTest, BadFilesLeaveTheProcessorRunning)
{
    // Revision 2 loads at 0x81E80000, which the size limit below relies on.
    set_reg(0xB801A200, 2);
    write_file(dir.path() + "/empty.bin", "");
    // Larger than the memory from 0x01E80000 to the end of the window: a sparse file.
    std::string huge = dir.path() + "/huge.bin";
    write_file(huge, "x");
    // The room is 0x0E180000 bytes and the file is one byte longer, the smallest size that cannot
    // fit.
    ASSERT_EQ(truncate(huge.c_str(), 0x10000000 - 0x01E80000 + 1), 0);
    // A folder exists under its name, so it must be reported as a bad image and not as a missing
    // file.
    ASSERT_EQ(mkdir((dir.path() + "/folder.bin").c_str(), 0755), 0);
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"missing.bin", "\nCannot find "},
        {"empty.bin", "\nBad video image "},
        {"huge.bin", "\nBad video image "},
        {"folder.bin", "\nBad video image "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        int result = load_video_firmware(dir.path().c_str(), c.name);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, INSTALL_FAILED);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("Kova"), std::string::npos) << out;
        // Checked after each file, so a failure names the one that touched the processor.
        expect_untouched();
    }
    EXPECT_EQ(load_video_firmware(nullptr, "x"), INSTALL_FAILED);
    expect_untouched();
}

// True for a file or a folder alike; false whenever stat fails.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Covers a good package, two that fail in tar and one that the loader refuses. The firmware file
// must be gone after each of them.
TEST_F(VideoFirmwareTest, ExtractsBothFilesAndRemovesTheFirmwareOnEveryPath)
{
    set_reg(0xB801A200, 2);
    std::string image = pseudo_random(5000, 7);
    write_file(dir.path() + "/image", image);
    // A path with shell metacharacters: it must reach tar as one word.
    std::string good = dir.path() + "/pkg 1;$(touch pwned)'q\".img";
    // An entry with "=" takes the member's content from a file; one with ":=" gives the content
    // itself.
    test::make_package(good, {"video_firmware.install.bin=" + dir.path() + "/image", "arial.ttf:=font",
                              "configuration.xml:=<info/>"});
    std::string no_font = dir.path() + "/nofont.img";
    test::make_package(no_font, {"video_firmware.install.bin=" + dir.path() + "/image"});
    std::string broken = dir.path() + "/broken.img";
    write_file(broken, "not a tar");

    char font_dir[16];
    testing::internal::CaptureStdout();
    int result = load_av_images(font_dir, sizeof font_dir, good.c_str(), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0) << out;
    // The font directory is returned as a relative path, so it is valid only while the working
    // directory stays the same.
    EXPECT_STREQ(font_dir, "./");
    EXPECT_NE(out.find("[time] t="), std::string::npos);
    EXPECT_EQ(memcmp(pli_getBaseAddress() + 0x01E80000, image.data(), image.size()), 0);
    EXPECT_FALSE(exists("video_firmware.install.bin"));
    EXPECT_EQ(read_file("arial.ttf"), "font");
    // Had a shell expanded the package name, touch would have created this file in the working
    // directory.
    EXPECT_FALSE(exists("pwned"));
    // Without this, the failing packages below would find the font left by the good one.
    unlink("arial.ttf");

    const struct {
        const std::string* package;
        std::string message;
    } failures[] = {
        // GNU tar fails on a member it does not find: the command fails before the check.
        {&no_font, "Fail to execute command, tar -xf '" + no_font + "' -- video_firmware.install.bin arial.ttf!\n"},
        {&broken, "Fail to execute command, tar "},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(*f.package);
        // The good package's load overwrote the marks, so they are set again for each failure.
        set_reg(0xB8000000, 0x5A5A5A5A);
        set_reg(0xB801A000, 1);
        set_reg(0xB801A498, 0x1234);
        testing::internal::CaptureStdout();
        result = load_av_images(font_dir, sizeof font_dir, f.package->c_str(), nullptr);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, INSTALL_FAILED);
        EXPECT_NE(out.find(f.message), std::string::npos) << out;
        expect_untouched();
        // In the no-font case tar unpacks the firmware before it fails on the missing font, so
        // there is a real file to remove.
        EXPECT_FALSE(exists("video_firmware.install.bin"));
    }

    // A firmware the loader refuses is removed too.
    std::string empty_fw = dir.path() + "/emptyfw.img";
    write_file(dir.path() + "/nothing", "");
    // Both members are present, so tar succeeds and the failure comes from the loader, which
    // refuses the empty image.
    test::make_package(empty_fw, {"video_firmware.install.bin=" + dir.path() + "/nothing", "arial.ttf:=font"});
    testing::internal::CaptureStdout();
    result = load_av_images(font_dir, sizeof font_dir, empty_fw.c_str(), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, INSTALL_FAILED);
    EXPECT_NE(out.find("Load A/V images failed!\n"), std::string::npos) << out;
    EXPECT_FALSE(exists("video_firmware.install.bin"));
}

// -n reads the copy in the installation target's flash; one that is not NAND runs no command.
TEST_F(VideoFirmwareTest, NandCopyOnlyFromTheTargetsNandFlash)
{
    from_nand_copy = 1;
    char font_dir[16];
    for (const char* mtd : {"0", "9"}) {  // the sandbox's NOR flash; no such device
        SCOPED_TRACE(mtd);
        snprintf(nand_copy_mtd, sizeof nand_copy_mtd, "%s", mtd);
        testing::internal::CaptureStdout();
        int result = load_av_images(font_dir, sizeof font_dir, "0x100000", nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, INSTALL_FAILED);
        // A command that ran and failed would have printed this text.
        EXPECT_EQ(out.find("Fail to execute command"), std::string::npos) << out;
        expect_untouched();
    }
    // SetUp does not reset nand_copy_mtd, so the test puts it back itself.
    snprintf(nand_copy_mtd, sizeof nand_copy_mtd, "0");
    from_nand_copy = 0;
}

}  // namespace
