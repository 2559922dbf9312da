// pli_test.cpp: the platform library over the simulated platform driver: views, continuous
// memory and its report, shared words, the counter, the global lock, task names, driver
// commands and the RPC reset. Tests with "Threaded" in their name also run under
// ThreadSanitizer.
#include "pli.h"
#include "pli_driver.h"

#include "nice.h"
#include "osal.h"
#include "platform.h"
#include "sim.h"
#include "sim_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every test process gets its own simulator folder with a log folder.
[[maybe_unused]] ::testing::Environment* const g_simDir =
    ::testing::AddGlobalTestEnvironment(new test::SimDirEnvironment("pli-test"));

// Reads the whole log afresh at each call, so two calls can be compared to see what was added
// between them. A log file that does not exist yet reads as an empty string.
std::string driver_log()
{
    std::ifstream in(sim::sim_dir() + "/log/platform.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Catches the report by capturing stdout. GoogleTest allows one stdout capture at a time and
// aborts on a second, so a test must end its own capture before it calls report() or totals().
std::string report()
{
    testing::internal::CaptureStdout();
    pli_reportMemoryUsage();
    return testing::internal::GetCapturedStdout();
}

// The five sum lines of the report, in bytes. "requested" adds up the sizes asked for, the other
// four add up the rounded sizes.
struct Totals {
    int requested, allocated, system, audio, video;
};

// Parses the sums out of the printed report, so the tests check what a reader of the report would
// see.
Totals totals()
{
    std::string text = report();
    // Finds the sum behind one label, past the tab and the padding spaces: "all memory allocated
    // by audio:\t    4096\n" gives 4096. A label that is not found gives -1 rather than 0, so a
    // changed report format fails a test that expects 0.
    auto total = [&](const char* label) {
        std::smatch m;
        std::regex re(std::string("all memory ") + label + R"(:\t *(-?\d+)\n)");
        return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
    };
    return {total("requested by pli"), total("allocated by pli"), total("allocated by system"),
            total("allocated by audio"), total("allocated by video")};
}

// Distance from the base of the cached view. For a cached address this is the physical address the
// driver should give; an address in another view would include that view's own offset, so the
// tests convert to the cached view first.
uint32_t offset_of(const void* address)
{
    return static_cast<uint32_t>(static_cast<const BYTE*>(address) - pli_getBaseAddress());
}

// Opens the library before each test and undoes what the test left behind, so a test may end with
// blocks still allocated or with driver failures still switched on.
class Pli : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        // Taken after pli_init, so whatever opening the library logs is not counted as the test's
        // own. The log may only grow during a test: new_log() cuts at this position, and substr
        // throws if the text has become shorter.
        log_start_ = driver_log().size();
    }
    void TearDown() override
    {
        // The order matters. The injected failures are switched off first, as they are simulator
        // state that would carry over into the next test. The blocks are then freed while the
        // library is still open, because the free goes through the driver.
        sim::platform_fail_allocations(0);
        pli_freeAllMemory();
        pli_close();
    }

    // What the driver logged since the test began.
    std::string new_log() const { return driver_log().substr(log_start_); }

private:
    size_t log_start_ = 0;
};

// Opening is not counted. The fixture's pli_init and the second one here are both undone by a
// single pli_close, which is why the next close answers -1. The mapping outlives the close, so the
// base stays the same after reopening.
TEST_F(Pli, OpensOnceAndKeepsItsViewsAcrossCloseAndInit)
{
    BYTE* base = pli_getBaseAddress();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(pli_getUncachedBase(), base + 0x20000000);
    EXPECT_EQ(pli_init(), 0);
    EXPECT_EQ(pli_close(), 0);
    EXPECT_EQ(pli_close(), -1);
    EXPECT_EQ(pli_driverCommand17(), -1);  // closed
    ASSERT_EQ(pli_init(), 0);
    EXPECT_EQ(pli_getBaseAddress(), base);
    EXPECT_EQ(pli_driverCommand17(), 0);
    // Counts from the end of the fixture's pli_init, so a single mapping made by the reopening
    // would show here.
    EXPECT_EQ(count_of(new_log(), "mmap length"), 0u);
}

// Register addresses start at 0xb8000000 and appear 0x30000000 above the base: 0xb801b540 lies
// 0x1b540 into the window, hence at base + 0x3001b540. Both sides are compared as integers because
// their pointer types differ.
TEST_F(Pli, RegisterWindowCoversTheRegisterArray)
{
    BYTE* base = pli_getBaseAddress();
    auto at = [](uint32_t reg) { return reinterpret_cast<uintptr_t>(pli_getRegisterAddress(reg)); };
    EXPECT_EQ(at(0xb8000000), reinterpret_cast<uintptr_t>(base + 0x30000000));
    EXPECT_EQ(at(0xb801b540), reinterpret_cast<uintptr_t>(base + 0x3001b540));
    volatile uint32_t* first = pli_getRegisterAddress(0xb8000000);
    // The last word of a window of 1 MiB: 0xb8000000 + 0x100000 - 4. Writing both ends shows that
    // the whole range is mapped.
    volatile uint32_t* last = pli_getRegisterAddress(0xb80ffffc);
    *first = 0x12345678;
    *last = 0x9abcdef0;
    EXPECT_EQ(*first, 0x12345678u);
    EXPECT_EQ(*last, 0x9abcdef0u);
}

// The pairs sit on both sides of a step: 16 stays 16 and 17 becomes 32, 4096 stays and 4097
// becomes 8192. One byte still takes the minimum of 16.
TEST_F(Pli, AllocatedSizeIsAPowerOfTwoOfAtLeast16)
{
    const struct {
        size_t size;
        int allocated;
    } cases[] = {{1, 16}, {16, 16}, {17, 32}, {4096, 4096}, {4097, 8192}};
    for (const auto& c : cases) {
        void* block = pli_allocContinuousMemoryMesg("sizes", c.size, nullptr, nullptr);
        ASSERT_NE(block, nullptr) << c.size;
        std::string text = report();
        char line[128];
        // Must match the library's line to the character: numbers padded to eight places, and a
        // space between the message and the line end.
        snprintf(line, sizeof line, "\taddress: %p, size: %8d, alloc: %8d, message: sizes \n", block,
                 static_cast<int>(c.size), c.allocated);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        // Freed within the loop, so each report holds just the current block and the sum after the
        // loop must be back at 0.
        pli_freeContinuousMemory("sizes", block);
    }
    EXPECT_EQ(totals().allocated, 0);
}

// The cached, graphics and uncached views show the same bytes, and the physical address
// is where the block lies from the base: small, non-zero, 32-bit.
TEST_F(Pli, ViewsAliasOneMemory)
{
    BYTE* uncached = nullptr;
    uint32_t phys = 0;
    auto* cached = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("alias", 8192, &uncached, &phys));
    ASSERT_NE(cached, nullptr);
    // The views lie at fixed distances from each other: graphics 0x10000000 and uncached
    // 0x20000000 above the cached address.
    EXPECT_EQ(uncached, cached + 0x20000000);
    EXPECT_NE(phys, 0u);
    EXPECT_EQ(phys, offset_of(cached));
    // The graphics view begins at 0x10000000, so a larger offset would mean that the block reaches
    // out of the cached view.
    EXPECT_LT(phys, 0x10000000u);

    // The lengths include the terminating zero, 17 + 1 here and 8 + 1 below, because the other
    // view is read back as a C string.
    memcpy(cached, "through the cache", 18);
    EXPECT_STREQ(reinterpret_cast<char*>(uncached), "through the cache");
    EXPECT_STREQ(reinterpret_cast<char*>(cached + 0x10000000), "through the cache");
    memcpy(uncached + 4096, "uncached", 9);
    EXPECT_STREQ(reinterpret_cast<char*>(cached + 4096), "uncached");
    pli_freeContinuousMemory("alias", cached);
}

// The top four bits of the size name the owner and the rest is the byte count. 0x10001000 is 4096
// bytes for audio, 0x20000010 is 16 bytes for video, and a plain 100 belongs to the system and is
// rounded up to 128.
TEST_F(Pli, TotalsByOwnerFollowAllocationAndFree)
{
    BYTE* audio_uncached = nullptr;
    void* audio = pli_allocContinuousMemoryMesg("audio", 0x10001000, &audio_uncached, nullptr);
    void* video = pli_allocContinuousMemoryMesg("video", 0x20000010, nullptr, nullptr);
    void* system = pli_allocContinuousMemoryMesg("system", 100, nullptr, nullptr);
    ASSERT_TRUE(audio && video && system);
    Totals t = totals();
    EXPECT_EQ(t.requested, 4096 + 16 + 100);
    EXPECT_EQ(t.allocated, 4096 + 16 + 128);
    EXPECT_EQ(t.system, 128);
    EXPECT_EQ(t.audio, 4096);
    EXPECT_EQ(t.video, 16);

    // The record must be found from the uncached address as well as from the cached one. What
    // remains is 16 + 100 = 116 requested and 16 + 128 = 144 allocated.
    pli_freeContinuousMemory("audio", audio_uncached);  // through the uncached view
    t = totals();
    EXPECT_EQ(t.requested, 116);
    EXPECT_EQ(t.allocated, 144);
    EXPECT_EQ(t.audio, 0);
    EXPECT_EQ(t.video, 16);

    std::string text = report();
    EXPECT_EQ(text.find("message: audio"), std::string::npos);
    // Newest first.
    EXPECT_LT(text.find("message: system"), text.find("message: video"));
}

// A longer tag is cut, not refused, and a null tag counts as an empty one, which leaves two spaces
// in a row in the report. Both blocks are left for TearDown to free.
TEST_F(Pli, TagIsCutToNineCharacters)
{
    ASSERT_NE(pli_allocContinuousMemoryMesg("ABCDEFGHIJKLMNO", 64, nullptr, nullptr), nullptr);
    ASSERT_NE(pli_allocContinuousMemoryMesg(nullptr, 64, nullptr, nullptr), nullptr);
    std::string text = report();
    EXPECT_NE(text.find("message: ABCDEFGHI \n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ABCDEFGHIJ"), std::string::npos);
    EXPECT_NE(text.find("message:  \n"), std::string::npos) << text;
}

// The whole text is compared, so a leftover block line between the heading and the sums would fail
// the test, even if every sum were 0.
TEST_F(Pli, FreeAllEmptiesTheReport)
{
    ASSERT_NE(pli_allocContinuousMemoryMesg("one", 10, nullptr, nullptr), nullptr);
    ASSERT_NE(pli_allocContinuousMemoryMesg("two", 0x20000100, nullptr, nullptr), nullptr);
    EXPECT_EQ(pli_freeAllMemory(), 0);
    EXPECT_EQ(report(),
              "memory allocated by pli:\n"
              "all memory requested by pli:\t       0\n"
              "all memory allocated by pli:\t       0\n"
              "all memory allocated by system:\t       0\n"
              "all memory allocated by audio:\t       0\n"
              "all memory allocated by video:\t       0\n");
    EXPECT_NE(new_log().find("free all"), std::string::npos);
}

// The owners' hooks run before the free, newest first, each once however often it was added;
// a full table refuses a new owner, which then must not keep blocks.
std::string g_hookOrder;
// pli_atFreeAll takes a plain function without arguments, so the letter has to be part of the
// function itself. Each template argument gives a function with its own address, which is what
// makes the hooks different owners.
template <char Name>
void hook()
{
    g_hookOrder += Name;
}

TEST_F(Pli, FreeAllRunsTheOwnersHooksFirstAndRefusesOneTooMany)
{
    void (*const hooks[])() = {hook<'a'>, hook<'b'>, hook<'c'>, hook<'d'>, hook<'e'>, hook<'f'>, hook<'g'>,
                               hook<'h'>, hook<'i'>};
    int added = 0;
    for (auto h : hooks) {
        const int answer = pli_atFreeAll(h);
        // How many hooks fit depends on the slots already taken by others, so the test counts up
        // to the first refusal instead of assuming a number.
        if (answer != 0) {
            EXPECT_EQ(answer, -1);
            break;
        }
        // Adding the same hook again is a success but must not take another slot. If it did, the
        // letter would appear twice in g_hookOrder below.
        EXPECT_EQ(pli_atFreeAll(h), 0);  // already there
        ++added;
    }
    EXPECT_LT(added, 9);  // the table is full before the ninth
    EXPECT_GE(added, 4);  // room beside the engines and the log
    EXPECT_EQ(pli_atFreeAll(nullptr), -1);
    // Emptied so that the comparison sees this free-all's calls alone.
    g_hookOrder.clear();
    EXPECT_EQ(pli_freeAllMemory(), 0);
    std::string expected;
    // Builds the letters from the last accepted hook down to the first: with five accepted,
    // "edcba".
    for (int i = added - 1; i >= 0; --i)
        expected += static_cast<char>('a' + i);
    EXPECT_EQ(g_hookOrder, expected);
}

// A free that matches no record is refused: a second free of a block, or an address inside
// another caller's block, must not release anything in the driver.
TEST_F(Pli, FreeWithoutARecordIsRefused)
{
    // Two pages long, so that block + 4096 is an address inside the block but not its start.
    auto* block = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("mine", 8192, nullptr, nullptr));
    ASSERT_NE(block, nullptr);
    testing::internal::CaptureStdout();
    pli_freeContinuousMemory("inner", block + 4096);
    pli_freeContinuousMemory("mine", block);
    pli_freeContinuousMemory("again", block);
    int local = 0;
    pli_freeContinuousMemory("stack", &local);
    pli_freeContinuousMemory("registers", const_cast<uint32_t*>(pli_getRegisterAddress(0xb8000000)));
    // Two kinds of refusal. An address in a memory view without a matching record is reported by
    // removeRecord; an address outside those views, such as the stack or the register window, is
    // reported by pli_freeContinuousMemory itself. The one valid free prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error in removeRecord: inner...\n"
              "error in removeRecord: again...\n"
              "error in pli_freeContinuousMemory()...\n"
              "error in pli_freeContinuousMemory()...\n");
    std::string log = new_log();
    EXPECT_EQ(count_of(log, "free 0x"), 1u) << log;
    // The refusals must happen in the library. This line in the log would mean that the driver had
    // been asked to free an address it does not know.
    EXPECT_EQ(log.find("no such block"), std::string::npos) << log;
}

// The physical address comes from the driver, never from what the block held before.
TEST_F(Pli, PhysicalAddressIgnoresStaleContents)
{
    void* first = pli_allocContinuousMemoryMesg("first", 256, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    *static_cast<uint32_t*>(first) = 0x00c0ffee;
    pli_freeContinuousMemory("first", first);
    uint32_t phys = 0;
    void* again = pli_allocContinuousMemoryMesg("again", 256, nullptr, &phys);
    ASSERT_EQ(again, first);  // first fit hands out the same block
    // The old word is still there, so the block really was stale. A physical address read out of
    // the block would have come back as 0x00c0ffee.
    EXPECT_EQ(*static_cast<uint32_t*>(again), 0x00c0ffeeu);
    EXPECT_EQ(phys, offset_of(again));
}

// Three ways to ask for something impossible: zero bytes, an owner with a byte count of zero, and
// a size beyond 32 bits. The last is 2^32 + 16, which would pass as a valid 16 if it were cut to
// 32 bits.
TEST_F(Pli, SizesThatCannotBeMetAnswerNullAtOnce)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_allocContinuousMemoryMesg("none", 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(pli_allocContinuousMemoryMesg("owner", 0x10000000, nullptr, nullptr), nullptr);
    EXPECT_EQ(pli_allocContinuousMemoryMesg("huge", size_t{1} << 32 | 16, nullptr, nullptr), nullptr);
    EXPECT_EQ(pli_allocGraphicMemory(0, nullptr), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // These requests can never succeed, so they must not enter the retry loop, which would hold
    // the caller for about 15 seconds.
    EXPECT_EQ(out.find("try again"), std::string::npos);
    EXPECT_EQ(totals().requested, 0);
}

// The first two attempts fail and the third succeeds. The printed counter starts at 60 and drops
// by 2 with each retry, and the size shown is the 100 bytes asked for, not the rounded 128.
TEST_F(Pli, ShortageIsRetriedEveryHalfSecond)
{
    sim::platform_fail_allocations(2);
    int nice = osal_getThreadNice();
    testing::internal::CaptureStdout();
    void* block = pli_allocContinuousMemoryMesg("retry", 100, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[PLI] allocation failure... Allocate size = 100, 60 try again\n"
              "[PLI] allocation failure... Allocate size = 100, 58 try again\n");
    EXPECT_NE(block, nullptr);
    // Whatever the allocation does to the priority while it waits, the caller must get its own
    // value back.
    EXPECT_EQ(osal_getThreadNice(), nice);
}

// A thread that could not get its nice value back (no CAP_SYS_NICE, RLIMIT_NICE 0, as in the
// player) keeps it through an allocation and its retries: the allocation does not run at 19.
TEST_F(Pli, ThreadedAllocationLeavesTheNiceValueOfAThreadThatCouldNotRestoreIt)
{
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &saved), 0);
    rlimit none = saved;
    // Lowers the soft limit alone. The hard limit stays, so the saved value can be put back even
    // without privileges. The limit holds for the whole process, so it must be restored for the
    // tests that follow.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
    sim::platform_fail_allocations(1);
    int before = -100, after = -100;
    void* block = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Runs in its own thread so that the dropped capability ends with it and the main thread keeps
    // its rights. The results can be plain variables because join() orders the thread's writes
    // before the reads below.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, caps) == 0) {  // capabilities are per thread
            caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
            syscall(SYS_capset, &header, caps);
        }
        before = osal_getThreadNice();
        block = pli_allocContinuousMemoryMesg("nice", 100, nullptr, nullptr);
        after = osal_getThreadNice();
    }).join();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_NICE, &saved);
    EXPECT_NE(block, nullptr);
    // Without this the comparison below would prove nothing: a thread already at 19 would look
    // unchanged even if the allocation lowered it.
    EXPECT_LT(before, 19);
    EXPECT_EQ(after, before);
}

// 30 retries 0.5 s apart, then the report and null; the null physical out-parameter of
// the graphics allocation is left alone.
TEST_F(Pli, LastingShortageAnswersNullAfterThirtyRetries)
{
    ASSERT_NE(pli_allocContinuousMemoryMesg("kept", 64, nullptr, nullptr), nullptr);
    // Far more failures than the attempts made, so none of the retries can succeed. TearDown sets
    // the count back to 0.
    sim::platform_fail_allocations(1000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_allocGraphicMemory(4096, nullptr), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "try again"), 30u);
    // The last of the thirty messages: the counter runs 60, 58 and so on, and 60 - 2 * 29 = 2.
    EXPECT_NE(out.find("Allocate size = 4096, 2 try again\n"), std::string::npos);
    EXPECT_NE(out.find("message: kept \nall memory requested by pli:\t      64\n"), std::string::npos) << out;
    EXPECT_NE(out.find("all memory allocated by video:\t       0\n[PLI] Fail to allocate Graphic buffer\n"),
              std::string::npos);
    // The failed request must leave no record: the sum is still the 64 bytes of "kept".
    EXPECT_EQ(totals().requested, 64);
}

TEST_F(Pli, GraphicMemoryLivesInTheGraphicsView)
{
    uint32_t phys = 1;
    testing::internal::CaptureStdout();
    auto* graphic = static_cast<BYTE*>(pli_allocGraphicMemory(1000, &phys));
    void* small = pli_allocGraphicMemory(16, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(graphic, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(out.find("pli_allocGraphic 1000 bytes, Old priority = "), std::string::npos);
    // The returned address lies in the graphics view, 0x10000000 above the cached one, while the
    // physical address counts from the cached base. The offset has to come off before the two can
    // be compared.
    BYTE* cached = graphic - 0x10000000;
    EXPECT_EQ(phys, offset_of(cached));
    EXPECT_NE(report().find("alloc:     1024, message: graphics \n"), std::string::npos);

    testing::internal::CaptureStdout();
    // Three frees, one of which may succeed. The cached address is refused for its view although
    // it names the same block, and that refusal must leave the record in place or the next free
    // would fail.
    pli_freeGraphicMemory(cached);  // not a graphics-view address: refused
    pli_freeGraphicMemory(graphic);
    pli_freeGraphicMemory(graphic);  // no record any more
    out = testing::internal::GetCapturedStdout();
    char freed[64];
    snprintf(freed, sizeof freed, "Free Graphic %p\n", static_cast<void*>(graphic));
    EXPECT_NE(out.find("error in pli_freeGraphicMemory()...\n"), std::string::npos);
    EXPECT_EQ(count_of(out, freed), 1u) << out;
    EXPECT_NE(out.find("error in removeRecord: graphics...\n"), std::string::npos);
    // Just the second block is left, at the minimum of 16 bytes.
    EXPECT_EQ(totals().allocated, 16);
}

// The bytes are checked one by one, so the order in memory is tested and not merely that a read
// undoes a write. The write goes through one view and the read through another.
TEST_F(Pli, SharedWordsAreBigEndianInEveryView)
{
    BYTE* uncached = nullptr;
    auto* cached = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("ipc", 64, &uncached, nullptr));
    ASSERT_NE(cached, nullptr);
    pli_IPCWriteULONG(uncached, 0x11223344);
    EXPECT_EQ(std::vector<BYTE>(cached, cached + 4), (std::vector<BYTE>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(pli_IPCReadULONG(cached), 0x11223344u);

    pli_IPCWriteULONGLONG(cached + 8, 0x0102030405060708);
    EXPECT_EQ(std::vector<BYTE>(uncached + 8, uncached + 16), (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(pli_IPCReadULONGLONG(uncached + 8), 0x0102030405060708u);

    testing::internal::CaptureStdout();
    // Offsets 18 and 26 are not multiples of four. Such an access is reported but still carried
    // out, so the value must come back. The 64-bit calls report under the 32-bit names and once
    // per call, which makes four lines for four calls.
    pli_IPCWriteULONG(cached + 18, 0xa1b2c3d4);
    EXPECT_EQ(pli_IPCReadULONG(uncached + 18), 0xa1b2c3d4u);
    pli_IPCWriteULONGLONG(cached + 26, 0x1122334455667788);
    EXPECT_EQ(pli_IPCReadULONGLONG(cached + 26), 0x1122334455667788u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error in pli_IPCWriteULONG()...\n"
              "error in pli_IPCReadULONG()...\n"
              "error in pli_IPCWriteULONG()...\n"
              "error in pli_IPCReadULONG()...\n");
    EXPECT_EQ(cached[18], 0xa1);
    EXPECT_EQ(cached[26], 0x11);
}

// Works on whole words: 1 2 3 4 becomes 4 3 2 1. The destination is filled with 0xee beforehand,
// so a byte written past the length would show.
TEST_F(Pli, CopyReversesEachWordAndNeverWritesPastTheLength)
{
    const BYTE source[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    alignas(4) BYTE destination[12];
    memset(destination, 0xee, sizeof destination);
    pli_IPCCopyMemory(source, destination, 8);
    EXPECT_EQ(std::vector<BYTE>(destination, destination + 12),
              (std::vector<BYTE>{4, 3, 2, 1, 8, 7, 6, 5, 0xee, 0xee, 0xee, 0xee}));

    memset(destination, 0xee, sizeof destination);
    testing::internal::CaptureStdout();
    // Six bytes are one word and a remainder of two. The whole word is copied, the remainder is
    // left out and reported, and bytes 4 to 7 keep their 0xee.
    pli_IPCCopyMemory(source, destination, 6);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error in pli_IPCCopyMemory()...\n");
    EXPECT_EQ(std::vector<BYTE>(destination, destination + 8), (std::vector<BYTE>{4, 3, 2, 1, 0xee, 0xee, 0xee, 0xee}));
}

TEST_F(Pli, FlushAndPrefetchLeaveTheBytes)
{
    BYTE* uncached = nullptr;
    auto* cached = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("flush", 100, &uncached, nullptr));
    ASSERT_NE(cached, nullptr);
    memset(cached, 0x5a, 100);
    pli_flushMemory(cached, 100);
    pli_prefetchMemory(cached, 100);
    // A length of zero must be accepted and do nothing.
    pli_prefetchMemory(cached, 0);
    EXPECT_EQ(uncached[0], 0x5a);
    EXPECT_EQ(uncached[99], 0x5a);
}

TEST_F(Pli, ClockCounterJoinsItsTwoRegisters)
{
    *pli_getRegisterAddress(0xb801b540) = 0x89abcdef;
    *pli_getRegisterAddress(0xb801b544) = 0x01234567;
    // The register at the lower address holds the low half, the one at 0xb801b544 the high half.
    EXPECT_EQ(pli_readClockCounter(), 0x0123456789abcdefu);
}

// The counter runs while it is read, its low word carrying often: every answer must be a
// value the counter had, never one off by 2^32.
TEST_F(Pli, ClockCounterThreaded_NoTornReadAcrossACarry)
{
    // Treats the two registers as one 64-bit word, so the simulated hardware can change both
    // halves in a single store, and the only possible tearing is in the reader. This relies on a
    // little-endian host, where the low half comes first.
    auto* counter = reinterpret_cast<uint64_t*>(const_cast<uint32_t*>(pli_getRegisterAddress(0xb801b540)));
    __atomic_store_n(counter, uint64_t{0x1} << 32, __ATOMIC_RELAXED);
    std::atomic<bool> stop{false};
    std::thread hardware([&] {
        // Steps of 2^30: the low word carries every fourth step. One 64-bit store per step.
        for (uint64_t value = uint64_t{1} << 32; !stop; value += uint64_t{1} << 30)
            __atomic_store_n(counter, value, __ATOMIC_RELAXED);
    });
    uint64_t previous = 0;
    int torn = 0;
    for (int i = 0; i < 200000 && torn == 0; ++i) {
        uint64_t value = pli_readClockCounter();
        uint64_t now = __atomic_load_n(counter, __ATOMIC_RELAXED);
        // Each kind of torn value breaks a condition. When the counter goes from 0x1c0000000 to
        // 0x200000000, the old high word with the new low word gives 0x100000000, which runs
        // backwards; the new high word with the old low word gives 0x2c0000000, which is ahead of
        // the counter. "now" is loaded after the value, so a correct answer can never exceed it.
        if (value < previous || value > now || value % (uint64_t{1} << 30) != 0)
            ++torn;
        previous = value;
    }
    // Must come before join(), as the hardware thread runs until it sees the flag.
    stop = true;
    hardware.join();
    EXPECT_EQ(torn, 0);
}

TEST(HwLockThreaded, RecursiveGlobalLockWithoutInit)
{
    EXPECT_EQ(pli_hwLock(), 1);
    EXPECT_EQ(pli_hwLock(), 1);
    std::atomic<bool> got{false};
    std::thread other([&] {
        pli_hwLock();
        got = true;
        pli_hwUnlock();
    });
    // The lock was taken twice, so this first unlock leaves it held and the other thread must go
    // on waiting.
    EXPECT_EQ(pli_hwUnlock(), S_OK);
    // Gives the other thread time to get through if the lock had been released too early. A thread
    // that starts late leaves the flag false as well, so the wait cannot make a correct lock fail.
    osal_Sleep(50);
    EXPECT_FALSE(got);
    EXPECT_EQ(pli_hwUnlock(), S_OK);
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(pli_hwLockInit(), 1);
}

// An unlock of the global lock that nobody holds is a caller's bug: the process ends with
// the OS layer's assertion, as for any osal mutex.
TEST(HwLockDeath, UnlockNotHeldEndsTheProcess)
{
    // The statement runs in a child process, so the lock count of this process is unchanged and
    // the lock and unlock below still work.
    EXPECT_DEATH(pli_hwUnlock(), "pThis->lockCount >= 0");
    pli_hwLock();
    EXPECT_EQ(pli_hwUnlock(), S_OK);
    EXPECT_DEATH(pli_hwUnlock(), "pThis->lockCount >= 0");
}

// Concurrent allocations and frees keep the list and totals whole.
TEST_F(Pli, BookkeepingThreaded_ManyThreadsAllocateAndFree)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                BYTE* uncached = nullptr;
                // The thread number becomes the owner bits: 0 is the system, 1 audio, 2 video, and
                // 3 a value without a sum of its own. All threads ask for the same sizes, 100 to
                // 149, so their sums can be compared.
                void* block = pli_allocContinuousMemoryMesg("worker", (t << 28) + 100 + i, &uncached, nullptr);
                ASSERT_NE(block, nullptr);
                pli_IPCWriteULONG(block, static_cast<uint32_t>(i));
                EXPECT_EQ(pli_IPCReadULONG(uncached), static_cast<uint32_t>(i));
                // Odd rounds free their block, by turns through the cached and the uncached
                // address. The 25 even rounds keep theirs, which gives the 100 records counted
                // below.
                if (i % 2)
                    pli_freeContinuousMemory("worker", i % 4 == 1 ? block : uncached);
            }
        });
    for (auto& t : threads)
        t.join();
    Totals left = totals();
    EXPECT_EQ(count_of(report(), "message: worker"), 100u);
    EXPECT_EQ(left.allocated, left.system + left.audio + left.video);
    // Each thread keeps 15 blocks of 128 and 10 of 256, that is 4480 bytes. Two of the four
    // threads count as the system, so its sum is 8960.
    EXPECT_EQ(left.system, 2 * left.audio);  // owner 0x30000000 counts as the system
    EXPECT_EQ(left.video, left.audio);
    pli_freeAllMemory();
    EXPECT_EQ(totals().allocated, 0);
}

// A name holds 15 characters and its terminator, so "a_name_of_twenty_chars" ends after "twent".
// The driver receives the cut name too, and an unknown thread id answers an empty string, not
// null.
TEST_F(Pli, TaskNamesAreCutAndAlwaysTerminated)
{
    int32_t self = static_cast<int32_t>(gettid());
    EXPECT_EQ(pli_setTaskName("RPC"), 0);  // a 4-byte literal: nothing past it is read
    EXPECT_STREQ(pli_getTaskName(self), "RPC");
    EXPECT_EQ(pli_setTaskName("a_name_of_twenty_chars"), 0);
    EXPECT_STREQ(pli_getTaskName(self), "a_name_of_twent");
    EXPECT_STREQ(pli_getTaskName(self + 100000), "");
    EXPECT_NE(new_log().find("name \"a_name_of_twent\""), std::string::npos);
}

TEST_F(Pli, PlainDriverCommandsReachTheDriver)
{
    BYTE record[44] = {};
    // The commands run while this table is being filled, in the order written. The log must
    // therefore be read after it. Commands 12 and 13 answer 1 on success, the others 0.
    const struct {
        int answer;
        int expected;
        const char* line;
    } cases[] = {
        {pli_driverCommand07(), 0, "command 0x07 value 0x0\n"}, {pli_driverCommand12(), 1, "command 0x12 value 0x0\n"},
        {pli_driverCommand13(), 1, "command 0x13 value 0x0\n"}, {pli_driverCommand14(), 0, "command 0x14 value 0x0\n"},
        {pli_driverQuery14(record), 0, "query 0x14\n"},         {pli_driverCommand15(), 0, "command 0x15 value 0x0\n"},
        {pli_driverCommand16(5), 0, "command 0x16 value 0x5\n"}, {pli_driverCommand17(), 0, "command 0x17 value 0x0\n"},
        {pli_driverCommand18(0xabc), 0, "command 0x18 value 0xabc\n"},
    };
    std::string log = new_log();
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer, c.expected) << c.line;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.line;
    }
}

// A stand-in RPC device records what the reset sends.
class RpcProbe : public sim::Node {
public:
    int ioctl(int, unsigned long request, void* arg) override
    {
        requests.push_back(request);
        args.push_back(arg);
        return 0;
    }
    // Static because the simulator owns the node once it is handed over. The test keeps no pointer
    // to it and reads the records after the reset has returned.
    static inline std::vector<unsigned long> requests;
    static inline std::vector<void*> args;
    static inline std::vector<int> flags;
};

TEST(PliRpc, ResetSendsCommandTwoOrReportsTheOpenError)
{
    sim::register_model("/dev/rpc/", [](const char* path, int flags, mode_t, int* fd) -> std::unique_ptr<sim::Node> {
        if (strcmp(path, "/dev/rpc/100") != 0) {
            errno = ENOENT;
            return nullptr;
        }
        // Keeps the access mode alone, so other open flags do not affect the comparison with
        // O_RDONLY.
        RpcProbe::flags.push_back(flags & O_ACCMODE);
        *fd = open("/dev/null", O_RDONLY);
        return std::make_unique<RpcProbe>();
    });
    pli_resetRPC();
    ASSERT_EQ(RpcProbe::requests.size(), 1u);
    // The low byte is the command number, two. The request carries no data, hence the null
    // argument below.
    EXPECT_EQ(RpcProbe::requests[0], 0x20006b02u);
    EXPECT_EQ(RpcProbe::args[0], nullptr);
    EXPECT_EQ(RpcProbe::flags[0], O_RDONLY);

    // Replaces the model above with one that refuses every path, so the reset fails on opening and
    // must print the reason in the form perror uses.
    sim::register_model("/dev/rpc/", [](const char*, int, mode_t, int*) -> std::unique_ptr<sim::Node> {
        errno = ENOENT;
        return nullptr;
    });
    testing::internal::CaptureStderr();
    pli_resetRPC();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("reset rpc: ") + strerror(ENOENT) + "\n");
    sim::register_model("/dev/rpc/", nullptr);
}

TEST(PliTime, MillisecondsAndLocalTime)
{
    // Two readings enclose the call, so the answer is checked without assuming how long it takes.
    // Both are cut to whole milliseconds before the comparison.
    timeval before, after;
    gettimeofday(&before, nullptr);
    int64_t ms = pli_getMilliseconds();
    gettimeofday(&after, nullptr);
    EXPECT_GE(ms, int64_t{before.tv_sec} * 1000 + before.tv_usec / 1000);
    EXPECT_LE(ms, int64_t{after.tv_sec} * 1000 + after.tv_usec / 1000);

    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_printLocalTime(), 0);
    std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\n)"))) << line;

    struct tm local;
    // Every field starts as -1, so a month or day of the year that is not filled in fails the
    // range checks below.
    memset(&local, 0xff, sizeof local);
    EXPECT_EQ(pli_getLocalTime(&local), 0);
    // tm_year counts from 1900, so 124 is the year 2024. The test needs a host clock that is set.
    EXPECT_GE(local.tm_year, 124);
    EXPECT_TRUE(local.tm_mon >= 0 && local.tm_mon < 12);
    EXPECT_TRUE(local.tm_yday >= 0 && local.tm_yday < 366);
}

}  // namespace
