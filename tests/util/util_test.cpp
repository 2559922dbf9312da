// util_test.cpp: the time trace, the debug flag word, DVD profiles, the small text tests,
// the file probes, recursive directory creation and the UTF-16 line reader.
#include "util.h"
#include "util_private.h"

#include "player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A temporary folder with paths below it.
class TempDir : public test::TempDir {
public:
    // Joins plain strings, so the result offers c_str() directly and an empty name leaves a
    // trailing slash.
    std::string operator/(const std::string& name) const { return path() + "/" + name; }
};

void touch(const std::string& path)
{
    // The stream cannot create folders, so missing parents are made first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

TEST(Trace, StartStampAndElapsedTime)
{
    // Taken before the first stamp, so that the span measured here encloses the one traceElapsed
    // reports.
    auto before = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    // A nonzero second argument sets the start stamp and reports 0; the later call with 0 measures
    // from that stamp.
    EXPECT_EQ(traceElapsed("x", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x elips 0 us  <---------------\n");
    usleep(30000);
    testing::internal::CaptureStdout();
    // A null label prints as empty text, which is why the expected line begins with a space.
    int32_t elapsed = traceElapsed(nullptr, 0);
    auto outer = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    std::string out = testing::internal::GetCapturedStdout();
    // The monotonic time between the two stamps, in whole milliseconds: at least the sleep, and
    // no more than this test measured around both calls (plus the last millisecond's rounding).
    EXPECT_GE(elapsed, 30000);
    // Whole-millisecond stamps can overstate the span: 0.9 ms and 31.1 ms read as 0 and 31, giving
    // 31000 for 30200 microseconds. The extra 1000 covers this.
    EXPECT_LE(elapsed, outer.count() + 1000);
    EXPECT_EQ(elapsed % 1000, 0);  // millisecond steps
    EXPECT_EQ(out, " elips " + std::to_string(elapsed) + " us  <---------------\n");
}

TEST(Trace, ElapsedArithmeticClampsToThirtyTwoBits)
{
    // Inputs are milliseconds and the result is microseconds. 2152483 - 5000 = 2147483 ms gives
    // 2147483000, just below INT32_MAX; one millisecond more gives 2147484000 and is clamped.
    struct {
        int64_t from, to;
        int32_t micro;
    } cases[] = {
        {0, 2500, 2500000},
        {1000, 0, -1000000},
        {5000, 2152483, 2147483000},  // 35 minutes 47 seconds still fits
        {0, 2147484, INT32_MAX},
        {0, 36LL * 60 * 1000, INT32_MAX},  // where 32-bit arithmetic wrapped
        {0, INT64_C(1) << 50, INT32_MAX},
        {INT64_C(1) << 50, 0, INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elapsedMicroseconds(c.from, c.to), c.micro) << c.from << " -> " << c.to;
}

TEST(DebugFlag, MatchesByAlwaysBitCategoryAndLevel)
{
    // A message passes with bit 0x40000000 set, whatever the flag. Otherwise it must share a
    // category bit with the flag, and its low byte must not exceed the flag's: level 2 passes a
    // flag of level 2, level 3 does not. The pair 0x80 and 0x7F shows that levels compare as
    // unsigned bytes.
    struct {
        uint32_t flag, message;
        int match;
    } cases[] = {
        {0xa0000002, 0x80000002, 1}, {0xa0000002, 0x80000003, 0}, {0xa0000002, 0x20000000, 1},
        {0xa0000002, 0x40000000, 1}, {0xa0000002, 0x00000001, 0}, {0x00000000, 0x40000000, 1},
        {0x80000002, 0x20000000, 0}, {0x20000002, 0x80000000, 0}, {0x80000080, 0x8000007F, 1},
        {0x800000FF, 0x800000FF, 1}, {0x8000007F, 0x80000080, 0},
    };
    for (const auto& c : cases) {
        setDebugFlag(c.flag);
        EXPECT_EQ(g_debugFlag.load(), c.flag);
        EXPECT_EQ(debugFlagMatch(c.message), c.match) << std::hex << c.flag << " " << c.message;
    }
    // The flag is global and outlives the test, so it is put back to 0 for the tests that follow.
    setDebugFlag(0);
}

// Every DVD profile of the MMC list (0x10-0x18, 0x1A, 0x1B, 0x2A, 0x2B), dual layers and
// DVD-Download included; CD, BD and HD DVD profiles and the gaps are not DVDs.
TEST(Profiles, DvdProfilesByTheirLowSixteenBits)
{
    // The last three values carry bits above the low sixteen: 0x1001A is judged as 0x1A.
    for (uint32_t profile : {0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x15u, 0x16u, 0x17u, 0x18u, 0x1Au, 0x1Bu, 0x2Au, 0x2Bu,
                             0x1001Au, 0x1002Au, 0xFFFF0017u})
        EXPECT_EQ(isDvdProfile(profile), 1) << std::hex << profile;
    // The masked value comes to 0x100000, whose low sixteen bits are zero, so the high part alone
    // does not make a DVD.
    for (uint32_t profile : {0x0u, 0x8u, 0x9u, 0xAu, 0xFu, 0x19u, 0x1Cu, 0x20u, 0x29u, 0x2Cu, 0x40u, 0x43u, 0x51u,
                             0x100010u & 0xFFFF00u})
        EXPECT_EQ(isDvdProfile(profile), 0) << std::hex << profile;
}

TEST(Texts, IfoToBupAndSuffixes)
{
    // The last three letters must be all upper or all lower case, and the replacement keeps that
    // case. No dot is needed, so "IFO" alone changes, while shorter text is left as it is.
    struct {
        const char* in;
        int changed;
        const char* out;
    } names[] = {
        {"VIDEO_TS.IFO", 1, "VIDEO_TS.BUP"}, {"vts_01_0.ifo", 1, "vts_01_0.bup"}, {"IFO", 1, "BUP"},
        {"a.Ifo", 0, "a.Ifo"},               {"a.iFO", 0, "a.iFO"},           {"fo", 0, "fo"},
        {"", 0, ""},                         {"a.BUP", 0, "a.BUP"},
    };
    for (const auto& c : names) {
        // The change happens in place, so the literal is copied together with its terminator.
        std::vector<char> text(c.in, c.in + strlen(c.in) + 1);
        EXPECT_EQ(ifoToBup(text.data()), c.changed) << c.in;
        EXPECT_STREQ(text.data(), c.out);
    }
    EXPECT_EQ(ifoToBup(nullptr), 0);

    // Case is ignored on both sides and an empty suffix fits any text, even an empty one. Null on
    // either side is no match.
    struct {
        const char* text;
        const char* suffix;
        int match;
    } suffixes[] = {
        {"movie.MP4", ".mp4", 1}, {"mp4", ".mp4", 0}, {".mp4", ".MP4", 1}, {"a", "", 1},
        {"", "", 1},              {"movie.mp4 ", ".mp4", 0}, {nullptr, ".mp4", 0}, {"a.mp4", nullptr, 0},
    };
    for (const auto& c : suffixes)
        EXPECT_EQ(hasSuffix(c.text, c.suffix), c.match) << (c.text ? c.text : "(null)");

    EXPECT_STREQ(getGlobalName(), "Global");
    // The name is shared writable storage: a change through one pointer is seen by the next call,
    // so the letter is restored afterwards.
    getGlobalName()[0] = 'g';
    EXPECT_STREQ(getGlobalName(), "global");
    getGlobalName()[0] = 'G';
    EXPECT_EQ(utilTrue(), 1);
}

TEST(Probes, FilesFifosAndTheBackupFallback)
{
    TempDir dir;
    touch(dir / "a/VIDEO_TS.IFO");
    touch(dir / "a/VTS_01_0.BUP");
    touch(dir / "a/vts_02_0.bup");
    // Nothing ever opens the writing end, so a probe that waited for one would not return.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(fileExists((dir / "a/VIDEO_TS.IFO").c_str()), 1);
    EXPECT_EQ(fileExists((dir / "fifo").c_str()), 1);  // no writer: the probe does not wait
    EXPECT_EQ(fileExists((dir / "missing").c_str()), 0);
    EXPECT_EQ(fileExists(nullptr), 0);

    // Modes 0 and 2 look in the file system and may turn the name into BUP. The other modes tried
    // here find nothing, although the file exists, and leave the buffer alone.
    struct {
        std::string path;
        int mode, found;
        std::string after;
    } cases[] = {
        {dir / "a/VIDEO_TS.IFO", 0, 1, dir / "a/VIDEO_TS.IFO"},
        {dir / "a/VTS_01_0.IFO", 0, 1, dir / "a/VTS_01_0.BUP"},
        {dir / "a/vts_02_0.ifo", 2, 1, dir / "a/vts_02_0.bup"},
        {dir / "a/VTS_03_0.IFO", 0, 0, dir / "a/VTS_03_0.BUP"},  // both missing: the buffer keeps BUP
        {dir / "a/VTS_01_0.Ifo", 0, 0, dir / "a/VTS_01_0.Ifo"},
        {dir / "fifo", 2, 1, dir / "fifo"},
        {dir / "a/VIDEO_TS.IFO", 1, 0, dir / "a/VIDEO_TS.IFO"},  // disc library access
        {dir / "a/VIDEO_TS.IFO", 3, 0, dir / "a/VIDEO_TS.IFO"},
        {dir / "a/VIDEO_TS.IFO", -1, 0, dir / "a/VIDEO_TS.IFO"},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.path.begin(), c.path.end());
        // The iterator range copies no terminator, and the probe expects a C string it can
        // rewrite.
        buffer.push_back('\0');
        EXPECT_EQ(mediaFileExists(buffer.data(), c.mode, 0), c.found) << c.path << " mode " << c.mode;
        EXPECT_EQ(std::string(buffer.data()), c.after);
    }
    EXPECT_EQ(mediaFileExists(nullptr, 0, 0), 0);
}

TEST(MakeDirectories, CreatesMissingLevelsOnce)
{
    TempDir dir;
    // Joining an empty name gives the folder with a trailing slash. Removing it leaves a base that
    // can be put into the expected output exactly.
    std::string base = dir / "";
    base.pop_back();
    testing::internal::CaptureStdout();
    // The result is 2 when something was created, 1 when the directory was already there and -1 on
    // failure.
    EXPECT_EQ(mkdirRecursive((base + "/one/two/").c_str(), 0755), 2);
    // The walk goes from the full path up to the first level that exists, with an IN line for each
    // missing level. The trailing slash is gone, and a single OUT line names the finished path.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "IN : " + base + "/one/two\nIN : " + base + "/one\nOUT : " + base + "/one/two\n");
    EXPECT_TRUE(fs::is_directory(base + "/one/two"));
    // The level in between follows the mode too: 0755 has no write bit for others, and a umask can
    // only take bits away.
    EXPECT_EQ((fs::status(base + "/one").permissions() & fs::perms::others_write), fs::perms::none);
    EXPECT_EQ(mkdirRecursive((base + "/one/two").c_str(), 0755), 1);

    touch(base + "/file");
    // 300 levels of two characters each test depth while the path stays a little over 600
    // characters.
    std::string deep = base + "/deep";
    for (int i = 0; i < 300; ++i)
        deep += "/d";
    // Repeated slashes count as one, and a path of slashes alone is the root, which exists and
    // gives 1. An empty path names nothing and fails.
    struct {
        std::string path;
        int result;
    } cases[] = {
        {base + "/file", -1},        // a regular file is no directory
        {base + "/file/sub", -1},    // nor a parent
        {base + "//x//y///", 2},     // doubled slashes
        {deep, 2},                   // 300 levels without recursion
        {"/", 1},
        {"///", 1},
        {"", -1},
    };
    for (const auto& c : cases) {
        // The progress lines are captured and dropped, which keeps the long paths out of the test
        // report.
        testing::internal::CaptureStdout();
        EXPECT_EQ(mkdirRecursive(c.path.c_str(), 0700), c.result) << c.path;
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(mkdirRecursive(nullptr, 0700), -1);
}

// Two threads make the same tree: a level the other made meanwhile counts as made.
TEST(MakeDirectoriesThreaded, RacingCreatorsBothSucceed)
{
    TempDir dir;
    // Each round uses a new tree, because the race exists only while levels are missing; repeating
    // it gives the threads more chances to meet.
    for (int round = 0; round < 20; ++round) {
        std::string path = dir / ("r" + std::to_string(round) + "/a/b/c/d/e/f");
        // Zero is below the accepted minimum, so a result that was never stored fails.
        int results[2] = {0, 0};
        // The capture redirects the output of the whole process, so it starts before the second
        // thread and ends after the join.
        testing::internal::CaptureStdout();
        std::thread first([&] { results[0] = mkdirRecursive(path.c_str(), 0755); });
        results[1] = mkdirRecursive(path.c_str(), 0755);
        // Joining comes before results[0] is read; until then the other thread may still write it.
        first.join();
        testing::internal::GetCapturedStdout();
        // Either thread may find the tree complete and get 1 or have made part of it and get 2, so
        // both are accepted.
        EXPECT_GE(results[0], 1) << path;
        EXPECT_GE(results[1], 1) << path;
        EXPECT_TRUE(fs::is_directory(path));
    }
}

// A stream over the bytes, closed by the caller.
FILE* streamOf(const std::vector<unsigned char>& bytes)
{
    // The file has no name to clean up and disappears when the caller closes the stream.
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Returns to the first byte, and is also the step C requires between writing and reading on
    // one stream.
    rewind(f);
    return f;
}

std::vector<unsigned char> lineOf(const char* buffer, size_t bytes)
{
    // Compared as counted bytes, since UTF-16 text holds zero bytes that would end a string
    // comparison early.
    return std::vector<unsigned char>(buffer, buffer + bytes);
}

TEST(LineReader, Utf16LinesInBothByteOrders)
{
    char buffer[16];
    // Argument 1 reads the low byte first, so 0x0A 0x00 is the newline. It is kept in the line and
    // followed by a two-byte terminator. The last line has no newline and is still returned; only
    // the call after it gives null.
    FILE* le = streamOf({0x41, 0x00, 0x0A, 0x00, 0x42, 0x00});
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, le, 1), buffer);
    EXPECT_EQ(lineOf(buffer, 6), (std::vector<unsigned char>{0x41, 0x00, 0x0A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, le, 1), buffer);
    EXPECT_EQ(lineOf(buffer, 4), (std::vector<unsigned char>{0x42, 0x00, 0x00, 0x00}));
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, le, 1), nullptr);
    fclose(le);

    // Big-endian: 0x0A 0x00 is a character, 0x00 0x0A the newline. An odd last byte is dropped.
    FILE* be = streamOf({0x0A, 0x00, 0x00, 0x0A, 0x00, 0x43, 0x99});
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, be, 2), buffer);
    EXPECT_EQ(lineOf(buffer, 6), (std::vector<unsigned char>{0x0A, 0x00, 0x00, 0x0A, 0x00, 0x00}));
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, be, 2), buffer);
    EXPECT_EQ(lineOf(buffer, 4), (std::vector<unsigned char>{0x00, 0x43, 0x00, 0x00}));
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, be, 2), nullptr);
    fclose(be);
}

TEST(LineReader, SizesKeepTextAndTerminatorInsideTheBuffer)
{
    const std::vector<unsigned char> text = {0x31, 0x00, 0x32, 0x00, 0x33, 0x00, 0x34, 0x00, 0x0A, 0x00};
    // The size counts bytes, of which two go to the terminator, and only whole characters are
    // stored. Size 8 leaves 6 bytes of text; size 7 holds three whole units, one of them the
    // terminator, so 4 remain. Below 4 no character fits and the call fails.
    struct {
        int size;
        int textBytes;  // -1: none
    } cases[] = {{8, 6}, {7, 4}, {6, 4}, {5, 2}, {4, 2}, {3, -1}, {2, -1}, {0, -1}, {-1, -1}};
    for (const auto& c : cases) {
        // The fill lies around whatever the reader writes, so a byte stored too far shows up as a
        // missing G.
        std::vector<char> buffer(16, 'G');
        FILE* f = streamOf(text);
        char* line = readLineUtf16(buffer.data(), c.size, f, 1);
        // Closed before the checks, because a failed ASSERT returns from the test at once.
        fclose(f);
        if (c.textBytes < 0) {
            EXPECT_EQ(line, nullptr) << c.size;
            EXPECT_EQ(std::string(buffer.data(), 16), std::string(16, 'G')) << c.size;
            continue;
        }
        ASSERT_EQ(line, buffer.data()) << c.size;
        EXPECT_EQ(lineOf(buffer.data(), c.textBytes), std::vector<unsigned char>(text.begin(), text.begin() + c.textBytes));
        EXPECT_EQ(buffer[c.textBytes], 0);
        EXPECT_EQ(buffer[c.textBytes + 1], 0);
        // Bytes after the terminator must keep their fill, including the spare one of an odd size.
        for (int i = c.textBytes + 2; i < 16; ++i)
            EXPECT_EQ(buffer[i], 'G') << "size " << c.size << " byte " << i;
    }
}

TEST(LineReader, OtherCharsetsReadAPlainLine)
{
    char buffer[8];
    // Other charset values read bytes as fgets does: up to the newline, or until 7 characters and
    // the terminator fill the 8 bytes. The second read therefore stops at "cdefghi" and leaves j
    // in the stream.
    FILE* f = streamOf({'a', 'b', '\n', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    EXPECT_STREQ(readLineUtf16(buffer, sizeof buffer, f, 3), "ab\n");
    EXPECT_STREQ(readLineUtf16(buffer, sizeof buffer, f, 0), "cdefghi");
    EXPECT_EQ(readLineUtf16(nullptr, sizeof buffer, f, 0), nullptr);
    EXPECT_EQ(readLineUtf16(buffer, 0, f, 0), nullptr);
    fclose(f);
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, nullptr, 1), nullptr);
    EXPECT_EQ(readLineUtf16(buffer, sizeof buffer, nullptr, 0), nullptr);
}

}  // namespace
