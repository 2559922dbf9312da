// tv_output_test.cpp: the TV system from the board file and the serial console writer,
// inside the simulated player.
#include "installer.h"
#include "pli.h"
#include "player.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kBoardFile = "/sys/taveric_boards/system_parameters";

TEST(TvSystem, FromTheBoardFile)
{
    // With 250 bytes of padding, "tv_system=PAL" fills offsets 250 to 262, so "tv_sys" ends at
    // offset 255 and the rest starts at 256.
    const std::string pad(250, 'x');
    const struct {
        std::string text;
        // Expected return value: 0 for PAL, 1 for NTSC. An unknown value, a key without a value
        // and an empty file all give 1.
        int tv;
    } cases[] = {
        {"", 1},
        {"tv_system=PAL\n", 0},
        {"board=x\ntv_system=NTSC\n", 1},
        {"tv_system=SECAM\n", 1},
        {"tv_system\n", 1},
        {"tv_system: see below\nmode=PAL\n", 0},  // "=" later in the text
        {pad + "tv_system=PAL\n", 0},             // the key across the first 256 bytes
        {std::string(253, 'y') + "tv_system=P" + "AL", 0},
        {std::string(300, 'z'), 1},               // no key and no terminator
        {pad + "tv_sys", 1},
    };
    for (const auto& c : cases) {
        // The padded cases differ only at their end, so the trace shows the last 40 characters.
        SCOPED_TRACE(c.text.substr(c.text.size() > 40 ? c.text.size() - 40 : 0));
        test::write_file(kBoardFile, c.text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_tv_system(), c.tv);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.tv ? "\nGot encoding system: 1 (NTSC)\n" : "\nGot encoding system: 0 (PAL)\n");
    }
    test::write_file(kBoardFile, "");
}

TEST(TvSystem, MissingBoardFileIsNtsc)
{
    std::string saved = test::read_file(kBoardFile);
    // If the file stayed, the call below would read it and say nothing about the missing case.
    ASSERT_EQ(unlink(kBoardFile), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_tv_system(), 1);
    // Ends the capture and drops the text; this test checks only stderr.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can not open system parameters file! (No such file or directory)\n");
    test::write_file(kBoardFile, saved);
}

// Two writers at once: every text reaches the console whole, and no byte is lost.
TEST(ConsoleThreaded, WritersNeverInterleave)
{
    ASSERT_EQ(pli_init(), 0);
    // The log may already hold text, so its length now marks where this test's output begins.
    std::string log = test::read_file("/sim/log/console.log");
    const std::string verdict = "Install completed !\r\n";
    const std::string dots = "..........";
    constexpr int kRounds = 200;
    std::thread a([&] {
        for (int i = 0; i < kRounds; i++)
            console_write(verdict.data(), verdict.size());
    });
    std::thread b([&] {
        for (int i = 0; i < kRounds; i++)
            console_write(dots.data(), dots.size());
    });
    // Both joins come before the log is read, so all 400 writes have returned.
    a.join();
    b.join();
    std::string written = test::read_file("/sim/log/console.log").substr(log.size());
    // The verdict is 21 bytes and the dots are 10, so 200 * 31 = 6200 bytes are expected.
    ASSERT_EQ(written.size(), kRounds * (verdict.size() + dots.size()));
    int verdicts = 0;
    // Each pass must match one whole text at the current offset and steps over it. A text cut by
    // the other writer matches neither, and the assertion stops the test.
    for (size_t at = 0; at < written.size();) {
        if (written.compare(at, verdict.size(), verdict) == 0) {
            verdicts++;
            at += verdict.size();
        } else {
            ASSERT_EQ(written.compare(at, dots.size(), dots), 0) << written.substr(at, 40);
            at += dots.size();
        }
    }
    // 200 verdicts take 4200 of the 6200 bytes, which leaves exactly 200 runs of dots.
    EXPECT_EQ(verdicts, kRounds);
}

}  // namespace
