// support_test.cpp: the shared helpers of the suites (tests/support) against what their callers
// rely on: the main that fails a run testing nothing, running a command with its status and
// outputs, the sanitizers' rule for a child (their exit codes, a report fails the test whatever
// the status), temporary folders and files, the player's state files and the sandbox run, the
// package builder's failure, the simulator folder, and the PNG reader against libpng's writer.
#include "player.h"
#include "png_read.h"
#include "sanitizers.h"
#include "sim_dir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <png.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Resolved here and passed on as a plain path, because /proc/self read in another process would
// name that process's own program.
std::string self()
{
    return fs::read_symlink("/proc/self/exe").string();
}

// Run only as children of TestMain.
TEST(DISABLED_Child, Passes) {}
// The DISABLED_ prefix keeps this planned failure out of an ordinary run: the filter alone does
// not start it, the child also needs --gtest_also_run_disabled_tests.
TEST(DISABLED_Child, Fails) { ADD_FAILURE() << "planned failure"; }
TEST(DISABLED_Child, Skips) { GTEST_SKIP() << "planned skip"; }

// Starts this same program once per row and compares the exit status, since what the end of main
// decides can only be seen from outside the process.
TEST(TestMain, ARunPassesOnlyWhenItRanTestsAndTheyPassed)
{
    // A skip beside a pass gives 77 because RUN_ALL_TESTS answered 0; beside a failure its 1 goes
    // out unchanged. With no test selected, a shard count of "2" is above 1 and leaves the status
    // 0, while "1" still counts as an ordinary run and gives 1.
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* shards;  // GTEST_TOTAL_SHARDS, or none
        int status;
    } cases[] = {
        {"a passing test", {"--gtest_filter=DISABLED_Child.Passes", "--gtest_also_run_disabled_tests"}, nullptr, 0},
        {"a failing test", {"--gtest_filter=DISABLED_Child.Fails", "--gtest_also_run_disabled_tests"}, nullptr, 1},
        {"a skipped test", {"--gtest_filter=DISABLED_Child.Skips", "--gtest_also_run_disabled_tests"}, nullptr, 77},
        {"a skip beside a pass", {"--gtest_filter=DISABLED_Child.Skips:DISABLED_Child.Passes", "--gtest_also_run_disabled_tests"}, nullptr, 77},
        {"a skip beside a failure", {"--gtest_filter=DISABLED_Child.Skips:DISABLED_Child.Fails", "--gtest_also_run_disabled_tests"}, nullptr, 1},
        {"no test selected", {"--gtest_filter=NoSuchSuite.*"}, nullptr, 1},
        {"no test listed", {"--gtest_list_tests", "--gtest_filter=NoSuchSuite.*"}, nullptr, 1},
        {"a shard of several without tests", {"--gtest_filter=NoSuchSuite.*"}, "2", 0},
        {"the only shard without tests", {"--gtest_filter=NoSuchSuite.*"}, "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {self()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.shards) {
            // The child inherits both variables. GoogleTest takes a shard count only together with
            // an index, and 0 is a valid index for one shard as well as for two.
            setenv("GTEST_TOTAL_SHARDS", c.shards, 1);
            setenv("GTEST_SHARD_INDEX", "0", 1);
        }
        const test::RunResult r = test::run(argv);
        // Cleared after every child, so that the next row, which may name no shards, does not
        // inherit this row's.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The prefix picks the two rows beginning with "no test". The failing test also exits 1
        // but has no such message, so the status alone cannot choose.
        if (c.status == 1 && std::string(c.what).rfind("no test", 0) == 0) {
            EXPECT_NE(r.err.find("no test selected by the filter \"NoSuchSuite.*\""), std::string::npos) << r.err;
        }
    }
}

TEST(Run, GivesTheStatusBothOutputsApartAndTakesTheInput)
{
    // The length is given because a string made from the literal alone would stop at the NUL. The
    // 7 input bytes come back from cat, and "out\n" adds 4, which makes the 11 expected.
    test::RunResult r = test::run({"sh", "-c", "cat; echo out; echo err >&2; exit 7"}, std::string("in\0put\n", 7));
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, std::string("in\0put\nout\n", 11));
    EXPECT_EQ(r.err, "err\n");

    // A child ended by a signal is reported as a shell would: SIGTERM is 15, so 143. A program
    // that cannot be started gives 127.
    r = test::run({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    r = test::run({"/no/such/program"});
    EXPECT_EQ(r.status, 127);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro and clang answers through __has_feature. That question sits in an #if of
// its own, because a preprocessor without __has_feature could not parse it on the same line.
// Exactly one of the definitions remains.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs argv with test::run and answers its result and the failures it reported to the test.
test::RunResult run_counting_failures(const std::vector<std::string>& argv, std::vector<std::string>& failures,
                                      const test::Player* player = nullptr)
{
    // Both are declared outside the block: the reporter fills the array, and they are read once it
    // is gone and failures reach the running test again.
    testing::TestPartResultArray results;
    test::RunResult r;
    {
        // While this object lives, failures raised on this thread go to the array and do not fail
        // the running test. One raised on another thread would still count against it.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        r = player ? player->run(argv) : test::run(argv);
    }
    // Appends without clearing, so a caller can gather the failures of several runs in one vector.
    for (int i = 0; i < results.size(); ++i)
        failures.push_back(results.GetTestPartResult(i).message());
    return r;
}

TEST(Run, ASanitizerReportInAChildFailsTheTestWhateverItsStatus)
{
    // The overflow row expects 82 wherever kSanitized holds, although that constant looks at the
    // address sanitizer alone: such a build must have the undefined behaviour sanitizer too. The
    // report row only prints, so its status is 1 in both kinds of build and the output alone must
    // give it away.
    const struct {
        const char* mode;
        const char* report;  // what the failure quotes
        int status;          // in a sanitizer build; 1 (the probe's refusal) without
    } cases[] = {
        {"double-free", "ERROR: AddressSanitizer: attempting double-free", 81},
        {"overflow", "runtime error: signed integer overflow", 82},
        {"report", "WARNING: ThreadSanitizer: data race", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> failures;
        const test::RunResult r = run_counting_failures({SANITIZER_PROBE, c.mode}, failures);
        // Never the status of the probe's refusal: a test expecting the refusal sees another.
        EXPECT_EQ(r.status, kSanitized ? c.status : 1) << r.err;
        EXPECT_EQ(test::sanitizer_status(r.status), kSanitized && c.status != 1) << r.status;
        // Exactly one failure per child, however the report was noticed. It is an ASSERT because
        // the next checks read failures[0].
        ASSERT_EQ(failures.size(), 1u) << r.out << r.err;
        EXPECT_NE(failures[0].find("a sanitizer report in the output of " SANITIZER_PROBE), std::string::npos)
            << failures[0];
        EXPECT_NE(failures[0].find(c.report), std::string::npos) << failures[0];
    }
    // A clean child fails nothing.
    std::vector<std::string> failures;
    // The output holds "ERROR:" and the status is 1, so neither may be enough to count as a
    // report.
    EXPECT_EQ(run_counting_failures({"sh", "-c", "echo ERROR: nothing of a sanitizer; exit 1"}, failures).status, 1);
    EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(Run, TheChildGetsTheSanitizersExitCodesAfterTheOptionsAlreadySet)
{
    // As a suite run by hand, without the options: one variable holds others of its own.
    const std::vector<std::string> names = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
    // An unset variable is saved as an empty string, so the restore below leaves it set and empty.
    std::vector<std::string> saved;
    for (const std::string& n : names)
        saved.push_back(getenv(n.c_str()) ? getenv(n.c_str()) : "");
    setenv("ASAN_OPTIONS", "quarantine_size_mb=1", 1);
    unsetenv("UBSAN_OPTIONS");
    unsetenv("TSAN_OPTIONS");
    std::vector<std::string> failures;
    const test::RunResult direct = run_counting_failures({SANITIZER_PROBE, "env"}, failures);
    test::Player player;
    // The shell prints the same three NAME=value lines in the same order as the probe's env mode,
    // so that the two outputs can be compared whole.
    const test::RunResult inside =
        run_counting_failures({"sh", "-c", "echo ASAN_OPTIONS=$ASAN_OPTIONS; echo UBSAN_OPTIONS=$UBSAN_OPTIONS;"
                                           " echo TSAN_OPTIONS=$TSAN_OPTIONS"},
                              failures, &player);
    // Restored before the first ASSERT, which could leave the test early with the changed
    // environment still in place.
    for (size_t i = 0; i < names.size(); ++i)
        setenv(names[i].c_str(), saved[i].c_str(), 1);
    EXPECT_EQ(failures, std::vector<std::string>{});
    ASSERT_EQ(direct.status, 0) << direct.err;
    std::vector<std::string> lines;
    // Cuts the output at each newline: "a\nb\n" gives "a" and "b". A last piece without a newline
    // would be dropped.
    for (size_t at = 0, end; (end = direct.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(direct.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 3u) << direct.out;
    // Options already set stay in front, joined to the exit code by a colon; without any there is
    // no leading colon. The number itself is left open here.
    EXPECT_EQ(lines[0].rfind("ASAN_OPTIONS=quarantine_size_mb=1:exitcode=", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("UBSAN_OPTIONS=exitcode=", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("TSAN_OPTIONS=exitcode=", 0), 0u) << lines[2];
    // The sandbox merges the same rule once more and changes nothing.
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.out, direct.out);
}

TEST(Files, TempDirsAreFreshAndGoWithTheirContentAndFilesKeepEveryByte)
{
    // Outlives the block, so that the path can still be checked after the TempDir destructors have
    // run.
    std::string kept;
    {
        test::TempDir a, b;
        EXPECT_NE(a.path(), b.path());
        ASSERT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(fs::is_empty(a.path()));
        kept = a.path();
        // The first byte is a NUL, so without the explicit length the string would be empty. CR,
        // LF and 0x1a are bytes that a text mode could alter.
        const std::string bytes("\0\xff\r\n\x1a end", 8);
        test::write_file(kept + "/new/nested/file", bytes);
        EXPECT_EQ(test::read_file(kept + "/new/nested/file"), bytes);
        test::write_file(kept + "/new/nested/file", "x");  // replaced, not appended
        EXPECT_EQ(test::read_file(kept + "/new/nested/file"), "x");
        // A file that cannot be written is an error, not an empty fixture.
        EXPECT_THROW(test::write_file(kept + "/new", "over a folder"), std::exception);
        // A missing file reads as empty and raises no error, so a caller that must tell the two
        // apart has to check for existence itself.
        EXPECT_EQ(test::read_file(kept + "/missing"), "");
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(Player, StateFilesAndARunInsideThePlayer)
{
    test::Player p;
    EXPECT_EQ(p.flash_writes(), 0u);
    p.cut_power_before(5);
    EXPECT_EQ(test::read_file(p.root() + "/sim/mtd/0.kill"), "5");
    // All eight bytes differ, so a shortened or byte-swapped read gives another number. The cut
    // point beside it is decimal text, while this count is raw bytes.
    const uint64_t count = 0x0102030405060708u;  // in the host's byte order, as the writers keep it
    test::write_file(p.root() + "/sim/mtd/0.writes", std::string(reinterpret_cast<const char*>(&count), 8));
    EXPECT_EQ(p.flash_writes(), count);
    p.cut_power_before(9);  // a new cut point starts a new count
    EXPECT_EQ(p.flash_writes(), 0u);
    EXPECT_EQ(test::read_file(p.root() + "/sim/mtd/0.kill"), "9");
    // Written again because the cut at 9 has just reset the count; otherwise the zero expected
    // after power_stays_on would prove nothing.
    test::write_file(p.root() + "/sim/mtd/0.writes", std::string(reinterpret_cast<const char*>(&count), 8));
    p.power_stays_on();
    EXPECT_FALSE(fs::exists(p.root() + "/sim/mtd/0.kill"));
    EXPECT_EQ(p.flash_writes(), 0u);

    // The reboot is recorded as a call and the shell goes on to exit 3. Because of the &&, that
    // record also proves that /sim/log is a folder inside the player.
    const test::RunResult r = p.run({"sh", "-c", "echo inside; test -d /sim/log && reboot -f; exit 3"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "inside\n");
    EXPECT_EQ(p.calls(), "reboot -f\n");
}

TEST(Packages, AFailingBuildIsAnError)
{
    test::TempDir dir;
    const std::string out = dir.path() + "/p.tar";
    test::make_package(out, {"configuration.xml:=<x/>", "image.bin@1K"});
    EXPECT_GT(fs::file_size(out), 1024u);
    // The output of the first build is still at this path, so the failure must come as an
    // exception: a caller looking only for the file would find the old one.
    EXPECT_THROW(test::make_package(out, {"image.bin=" + dir.path() + "/no-such-file"}), std::exception);
}

TEST(SimDir, AFreshFolderWithItsLogFolderRemovedAfterwards)
{
    // The value is copied because a later setenv may invalidate the pointer. Afterwards the
    // pointer serves only to tell an unset variable from an empty one.
    const char* before = getenv("PLAYER_SIM_DIR");
    const std::string old = before ? before : "";
    // A local object that is never registered with GoogleTest, so its SetUp and TearDown are
    // called by hand.
    test::SimDirEnvironment env("support-simdir");
    env.SetUp();
    const std::string dir = getenv("PLAYER_SIM_DIR") ? getenv("PLAYER_SIM_DIR") : "";
    EXPECT_EQ(dir.rfind("/tmp/support-simdir-", 0), 0u) << dir;
    EXPECT_NE(dir, old);
    EXPECT_TRUE(fs::is_directory(dir + "/log"));
    test::write_file(dir + "/log/model.log", "a line\n");
    env.TearDown();
    EXPECT_FALSE(fs::exists(dir));
    // TearDown removes the folder but leaves the variable naming it, so later tests would be
    // pointed at a folder that is gone.
    if (before)
        setenv("PLAYER_SIM_DIR", old.c_str(), 1);
    else
        unsetenv("PLAYER_SIM_DIR");
}

// Writes a width x height 8-bit picture (3 or 4 channels) with libpng, every row with `filter`.
void write_png(const std::string& path, uint32_t width, uint32_t height, int channels, int filter,
               const std::vector<uint8_t>& pixels, bool interlace = false, int depth = 8)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, where the assertion then fails and leaves this
    // function. The writing calls must therefore come after this line.
    ASSERT_FALSE(setjmp(png_jmpbuf(png)));
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, depth, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
                 interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // A single filter flag leaves libpng no choice of its own, so each row really uses the filter
    // under test.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_write_info(png, info);
    const size_t stride = size_t{width} * channels * (depth / 8);
    std::vector<uint8_t> row(stride);
    // One pass without interlace, seven with Adam7. Whole rows are handed over in every pass, and
    // libpng picks the pixels that belong to it.
    for (int pass = png_set_interlace_handling(png); pass > 0; --pass)
        for (uint32_t y = 0; y < height; ++y) {
            // The index wraps round, so a short but non-empty buffer will do: a 4 x 4 RGB picture
            // at 16 bits needs 96 bytes and the test passes 64.
            for (size_t i = 0; i < stride; ++i)
                row[i] = pixels[(y * stride + i) % pixels.size()];
            png_write_row(png, row.data());
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

TEST(PngRead, ReadsWhatLibpngWritesWithEachFilterAndRefusesWhatItCannotRead)
{
    const unsigned seed = std::random_device{}();
    // Shown with any failure: the sizes and pixels all follow from this seed, so using it again
    // repeats the case.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    test::TempDir dir;
    const std::string path = dir.path() + "/p.png";
    // Paeth is the filter where ties matter: with 100 left, 103 above and 101 at the corner the
    // estimate is 102, at distances 2, 1 and 1, and the PNG standard then takes the one above.
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
    for (int channels : {3, 4})
        for (int filter : filters) {
            SCOPED_TRACE(testing::Message() << channels << " channels, filter " << filter);
            const uint32_t width = 1 + random() % 40, height = 1 + random() % 40;
            std::vector<uint8_t> pixels(size_t{width} * height * channels);
            // Few distinct values near each other, so that the predictors tie often (100, 103
            // and 101 to the left, above and above left make a tie of above and corner).
            for (uint8_t& v : pixels)
                v = static_cast<uint8_t>(random() % 4 == 0 ? random() : 100 + random() % 5);
            write_png(path, width, height, channels, filter, pixels);
            testpng::Picture got;
            std::string why;
            ASSERT_TRUE(testpng::read(path, &got, &why)) << why;
            ASSERT_EQ(got.width, width);
            ASSERT_EQ(got.height, height);
            ASSERT_EQ(got.rgb.size(), size_t{width} * height * 3);
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x) {
                    // Steps by the channels written but compares three bytes. With 4 channels and
                    // width 10, pixel (2,1) starts at (10 + 2) * 4 = 48; bytes 48 to 50 are
                    // compared and the alpha at 51 is passed over.
                    const uint8_t* want = &pixels[(size_t{y} * width + x) * channels];
                    ASSERT_EQ(testpng::pixel(got, x, y), std::vector<uint8_t>(want, want + 3)) << x << "," << y;
                }
            // The first column and row past the edge must give nothing; a bare offset for x =
            // width would land on the next row's first pixel.
            EXPECT_TRUE(testpng::pixel(got, width, 0).empty());
            EXPECT_TRUE(testpng::pixel(got, 0, height).empty());
        }

    const std::vector<uint8_t> grey(4 * 4 * 4, 7);
    write_png(path, 4, 4, 3, PNG_FILTER_NONE, grey);
    const std::string good = test::read_file(path);
    std::string damaged = good;
    // Signature 8, length and type 8, data 13: index 29 is the first CRC byte. The header itself
    // stays valid, so only the CRC comparison can refuse the file.
    damaged[8 + 8 + 13] ^= 1;  // the IHDR's CRC
    std::string data_damaged = good;
    // The closing IEND chunk takes 12 bytes and the CRC before it 4, so 5 further back is the last
    // data byte, with its CRC left as it was.
    data_damaged[data_damaged.size() - 12 - 5] ^= 0x40;  // the IDAT's last byte
    // Dropping exactly 12 bytes leaves every remaining chunk whole, so only the missing end can be
    // the reason. Dropping 20 also cuts into the IDAT; any reason is accepted there, hence the
    // null.
    const struct {
        const char* what;
        std::string bytes;
        const char* why;
    } refused[] = {
        {"no signature", "GIF89a" + good.substr(6), "no PNG signature"},
        {"a header CRC", damaged, "CRC mismatch"},
        {"a data CRC", data_damaged, "CRC mismatch"},
        {"cut short", good.substr(0, good.size() - 20), nullptr},
        {"no IEND", good.substr(0, good.size() - 12), "no IHDR or IEND"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        test::write_file(path, r.bytes);
        testpng::Picture got;
        std::string why;
        EXPECT_FALSE(testpng::read(path, &got, &why));
        if (r.why) {
            EXPECT_EQ(why, r.why);
        }
    }
    // Each pair departs from the accepted format in one respect only, interlace or 16-bit depth,
    // so each refusal is tested by itself.
    for (const auto& [interlace, depth] : {std::pair{true, 8}, std::pair{false, 16}}) {
        write_png(path, 4, 4, 3, PNG_FILTER_NONE, grey, interlace, depth);
        testpng::Picture got;
        std::string why;
        EXPECT_FALSE(testpng::read(path, &got, &why)) << interlace << " " << depth;
        EXPECT_EQ(why, "not 8-bit RGB or RGBA without interlace");
    }
}

}  // namespace
