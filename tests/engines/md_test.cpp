// md_test.cpp: the move-data driver over the simulated engine: the command words in the
// ring (decoded here), results equal to memmove's and memset's, the platform library's DMA
// copy between windows, bounded waits, and sequence numbers that keep growing.
#include "engines_fixture.h"

#include "pli_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace test {
namespace {

using MoveData = Engines;

struct Command {
    uint32_t w[4];
};

// The commands between the ring's read and write pointers, read from the ring's memory
// while the engine is paused.
std::vector<Command> pending_commands()
{
    uint32_t base = *pli_getRegisterAddress(MD_REG_RING_BASE), limit = *pli_getRegisterAddress(MD_REG_RING_LIMIT);
    uint32_t rp = *pli_getRegisterAddress(MD_REG_READ_POINTER), wp = *pli_getRegisterAddress(MD_REG_WRITE_POINTER);
    std::vector<Command> out;
    for (uint32_t at = rp; at != wp; at = at + 16 >= limit ? base : at + 16) {
        Command c;
        memcpy(c.w, pli_getUncachedBase() + at, 16);
        out.push_back(c);
    }
    return out;
}

void fill_random(BYTE* p, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<BYTE>(rng());
}

TEST_F(MoveData, QueuesTheCommandWordsOfEachBuilder)
{
    Block a = alloc(0x20000);
    for (uint32_t picture : {124u, 5u}) {
        uint32_t entry[3] = {picture, a.phys, 512};
        ASSERT_EQ(se_ioctl(SE_IOC_DCU_PICTURE, entry), S_OK);
    }
    ASSERT_EQ(md_open(), S_OK);
    sim::movedata_pause(true);
    struct Case {
        const char* name;
        std::function<uint64_t()> build;
        std::vector<std::vector<uint32_t>> words;
    };
    uint32_t d = a.phys, s = a.phys + 0x10000;
    const Case cases[] = {
        {"aligned copy", [&] { return md_copyMemory(d, s, 4096, 1); }, {{0x05, d, s, 4096}}},
        {"copy split 8 + 256", [&] { return md_copyMemory(d, s, 264, 1); }, {{0x05, d, s, 8}, {0x05, d + 8, s + 8, 256}}},
        {"unaligned head", [&] { return md_copyMemory(d, s + 3, 269, 1); },
         {{0x05, d, s + 3, 8}, {0x05, d + 8, s + 11, 261}}},
        {"backward, last piece first", [&] { return md_copyMemory(d, s, 264, 0); },
         {{0x85, d + 8, s + 8, 256}, {0x85, d, s, 8}}},
        {"fill", [&] { return md_fillMemory(d, 0xAB, 1000); }, {{0x45, d, 0xAB, 1000}}},
        {"2-D fill", [&] { return md_fillRect(d, 7, 0, 256, 256, 16, 64); },
         {{256u << 19 | 256u << 6 | 0x35, d, 7, 16u << 21 | 64u << 7 | 1}}},
        {"2-D copy", [&] { return md_copyLinear(d, s, 0, 1, 320, 640, 10, 300); },
         {{320u << 19 | 640u << 6 | 0x35, d, s, 10u << 21 | 300u << 7}}},
        {"linear to block", [&] { return md_copyLinearToBlock(124, s, 0, 1440, 4, 100, 8, 2); },
         {{4u << 21 | 100u << 6 | 0x15, 2u << 21 | 8u << 6, s, 0x80000000 | 124u << 20 | 1440}}},
        {"block to linear raw", [&] { return md_copyBlockToLinearRaw(5, 4, 100, 8, 2, d); },
         {{4u << 21 | 100u << 6 | 0x25, 2u << 21 | 8u << 6, d, 5u << 20}}},
    };
    uint64_t last = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = pending_commands().size();
        uint64_t sequence = c.build();
        auto queued = pending_commands();
        ASSERT_EQ(queued.size(), before + c.words.size());
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(std::vector<uint32_t>(queued[before + i].w, queued[before + i].w + 4), c.words[i]);
        EXPECT_EQ(sequence, last == 0 ? sequence : last + c.words.size());
        last = sequence;
    }
    EXPECT_EQ(md_isCompleted(last), 0);
    // Refused, not masked: nothing queued.
    size_t before = pending_commands().size();
    EXPECT_EQ(md_fillMemory(d, 256, 10), 0u);
    EXPECT_EQ(md_fillRect(d, 1, 0, 0x2000, 0, 1, 1), 0u);
    EXPECT_EQ(md_copyLinear(d, s, 0, 1, 64, 64, 2048, 1), 0u);
    EXPECT_EQ(md_copyLinearToBlock(128, s, 0, 64, 1, 1, 0, 0), 0u);
    EXPECT_EQ(md_copyMemory(d, s, 0, 1), 0u);
    EXPECT_EQ(pending_commands().size(), before);
    sim::movedata_pause(false);
    // Waits for both the idle bit and the ring to drain.
    EXPECT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(md_isCompleted(last), 1);
    forget_picture(124);
    forget_picture(5);
}

TEST_F(MoveData, CopiesAndFillsEqualMemmoveAndMemset)
{
    Block a = alloc(0x40000);
    fill_random(a.cached, a.size, 1);
    std::vector<BYTE> ref(a.cached, a.cached + a.size);
    auto phys = [&](size_t offset) { return a.phys + static_cast<uint32_t>(offset); };

    EXPECT_NE(md_copyMemory(phys(100), phys(0x1000), 5000, 1), 0u);
    memmove(ref.data() + 100, ref.data() + 0x1000, 5000);
    EXPECT_NE(md_copyMemory(phys(0x2003), phys(0x2000), 777, 0), 0u);  // overlapping, destination after
    memmove(ref.data() + 0x2003, ref.data() + 0x2000, 777);
    EXPECT_NE(md_fillMemory(phys(0x3001), 0x5a, 333), 0u);
    memset(ref.data() + 0x3001, 0x5a, 333);
    EXPECT_NE(md_fillRect(phys(0x4000), 0x11, 0, 100, 0, 7, 60), 0u);
    for (int y = 0; y < 7; ++y)
        memset(ref.data() + 0x4000 + y * 100, 0x11, 60);
    // 2-D copies inside one area, the destination after the source: lines last-first.
    EXPECT_NE(md_copyLinear(phys(0x8000 + 64 * 2 + 5), phys(0x8000), 0, 0, 64, 64, 30, 40), 0u);
    for (int y = 29; y >= 0; --y)
        memmove(ref.data() + 0x8000 + 64 * 2 + 5 + y * 64, ref.data() + 0x8000 + y * 64, 40);
    EXPECT_NE(md_copyLinear(phys(0x10000), phys(0x9000), 0, 1, 50, 80, 20, 45), 0u);
    for (int y = 0; y < 20; ++y)
        memmove(ref.data() + 0x10000 + y * 80, ref.data() + 0x9000 + y * 50, 45);
    ASSERT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(memcmp(a.cached, ref.data(), a.size), 0);

    // Through a display-controller picture: linear to block and back.
    Block picture = alloc(0x10000);
    uint32_t entry[3] = {124, picture.phys, 512};
    ASSERT_EQ(se_ioctl(SE_IOC_DCU_PICTURE, entry), S_OK);
#if defined(__x86_64__)
    EXPECT_NE(md_copyLinearToBlock(124, phys(0x20000), 0, 100, 6, 90, 16, 3), 0u);
    EXPECT_NE(md_copyBlockToLinear(124, phys(0x30000), 100, 6, 90, 16, 3), 0u);
    ASSERT_EQ(md_waitIdle(), S_OK);
    for (int y = 0; y < 6; ++y) {
        EXPECT_EQ(memcmp(picture.cached + (3 + y) * 512 + 16, ref.data() + 0x20000 + y * 100, 90), 0);
        EXPECT_EQ(memcmp(a.cached + 0x30000 + y * 100, ref.data() + 0x20000 + y * 100, 90), 0);
    }
#endif
    forget_picture(124);
}

// A number from the environment, or the fallback.
uint32_t from_env(const char* name, uint32_t fallback)
{
    const char* value = getenv(name);
    return value && *value ? static_cast<uint32_t>(strtoul(value, nullptr, 0)) : fallback;
}

// Whether the lines of a 2-D copy can be copied one by one, each whole, to the result of
// reading the whole source first: line j goes before line i when i's destination overlaps j's
// source (j is read before i overwrites it) or when j < i and their destinations overlap (the
// later line's bytes are the ones kept). An order exists when these constraints have no cycle
// (the lines that no remaining line must precede are taken off until none is left).
bool line_order_exists(int64_t dst, int64_t src, int64_t pitchA, int64_t pitchB, int64_t height, int64_t width)
{
    auto overlap = [&](int64_t a, int64_t b) { return a < b + width && b < a + width; };
    std::vector<std::vector<int64_t>> after(height);  // after[j]: the lines that must follow j
    std::vector<int64_t> waiting(height, 0);          // for each line, the lines it must follow
    for (int64_t i = 0; i < height; ++i)
        for (int64_t j = 0; j < height; ++j)
            if (j != i && (overlap(dst + i * pitchB, src + j * pitchA) || (j < i && overlap(dst + i * pitchB, dst + j * pitchB)))) {
                after[j].push_back(i);
                ++waiting[i];
            }
    std::vector<int64_t> free;
    for (int64_t i = 0; i < height; ++i)
        if (waiting[i] == 0)
            free.push_back(i);
    int64_t placed = 0;
    while (!free.empty()) {
        const int64_t j = free.back();
        free.pop_back();
        ++placed;
        for (int64_t i : after[j])
            if (--waiting[i] == 0)
                free.push_back(i);
    }
    return placed == height;
}

// 2-D copies inside one area whose source and destination share bytes, at random pitches,
// sizes and offsets, against the whole source read first and the lines written top-down.
// Every copy for which such a line order exists (the test's own model above; always so with
// both pitches at or above the width) is made; one without is refused, and the memory stays as
// it was. Equal pitches with the destination before the source stay one command. MD_TEST_SEED
// and MD_TEST_ROUNDS replay or lengthen the run.
TEST_F(MoveData, OverlappingTwoDimensionalCopiesReadTheWholeSourceFirst)
{
    const uint32_t seed = from_env("MD_TEST_SEED", std::random_device{}());
    const uint32_t rounds = from_env("MD_TEST_ROUNDS", 300);
    SCOPED_TRACE(testing::Message() << "MD_TEST_SEED=" << seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    constexpr uint32_t kArea = 0x8000;
    Block a = alloc(kArea);
    uint64_t last = md_fillMemory(a.phys, 0, 16);  // the sequence number before the first copy
    ASSERT_NE(last, 0u);
    ASSERT_EQ(md_waitIdle(), S_OK);
    uint32_t refused = 0, made_overlapping = 0;  // copies refused; made with lines overlapping
    for (uint32_t round = 0; round < rounds; ++round) {
        const uint32_t width = pick(1, 120), height = pick(1, 40);
        auto pitch = [&] { return pick(0, 7) == 0 ? pick(0, width - 1) : pick(width, width + 90); };
        const uint32_t pitchA = pitch(), pitchB = pick(0, 3) == 0 ? pitchA : pitch();
        if (pitchA == 0 && pitchB == 0)
            continue;  // the linear form
        const uint32_t srcSpan = (height - 1) * pitchA + width, dstSpan = (height - 1) * pitchB + width;
        // The destination starts anywhere from dstSpan - 1 before the source's first byte to its last byte.
        const uint32_t src = pick(dstSpan, kArea - srcSpan - dstSpan);
        const uint32_t dst = src - dstSpan + 1 + pick(0, srcSpan + dstSpan - 2);
        SCOPED_TRACE(testing::Message() << "round " << round << ": destination " << dst << " source " << src
                                        << " pitches " << pitchA << "/" << pitchB << " " << height << " x " << width);
        fill_random(a.cached, kArea, static_cast<uint32_t>(rng()));
        std::vector<BYTE> before(a.cached, a.cached + kArea), ref = before;
        std::vector<BYTE> whole;
        for (uint32_t i = 0; i < height; ++i)
            whole.insert(whole.end(), before.begin() + src + i * pitchA, before.begin() + src + i * pitchA + width);
        for (uint32_t i = 0; i < height; ++i)
            memcpy(ref.data() + dst + i * pitchB, whole.data() + i * width, width);
        std::string said;
        testing::internal::CaptureStdout();
        const uint64_t sequence = md_copyLinear(a.phys + dst, a.phys + src, 0, 1, pitchA, pitchB, height, width);
        said = testing::internal::GetCapturedStdout();
        ASSERT_EQ(md_waitIdle(), S_OK);
        const bool orderExists = line_order_exists(dst, src, pitchA, pitchB, height, width);
        ASSERT_TRUE(orderExists || pitchA < width || pitchB < width) << "the model finds no order";
        if (sequence == 0) {
            ++refused;
            ASSERT_FALSE(orderExists) << "refused although an order exists";
            EXPECT_NE(said.find("md_copyLinear"), std::string::npos) << said;
            ASSERT_EQ(memcmp(a.cached, before.data(), kArea), 0) << "a refused copy changed memory";
            continue;
        }
        ASSERT_TRUE(orderExists) << "made although no line order exists";
        ASSERT_EQ(memcmp(a.cached, ref.data(), kArea), 0);
        made_overlapping += pitchA < width || pitchB < width;
        if (pitchA == pitchB && width <= pitchA && dst <= src) {
            EXPECT_EQ(sequence - last, 1u) << "equal pitches, destination first: one 2-D command";
        }
        last = sequence;
    }
    // Some copies with overlapping lines were made, and some refused (each far from 0 in 300 rounds).
    if (rounds >= 300) {
        EXPECT_GT(made_overlapping, 0u);
        EXPECT_GT(refused, 0u);
    }
}

TEST_F(MoveData, DmaCopyWorksBetweenWindowsAndRefusesOtherAddresses)
{
    Block a = alloc(3 << 20), b = alloc(3 << 20);
    fill_random(a.cached, a.size, 2);
    uint64_t sequence = pli_dmaCopy(b.cached, a.cached, a.size);
    ASSERT_NE(sequence, 0u);
    EXPECT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(pli_dmaIsDone(sequence), 1);
    EXPECT_EQ(memcmp(a.cached, b.cached, a.size), 0);

    // Graphics window to uncached window, overlapping: memmove's result.
    std::vector<BYTE> ref(b.cached, b.cached + b.size);
    BYTE* graphics = b.cached + PLI_GRAPHICS_OFFSET;
    BYTE* uncached = b.cached + PLI_UNCACHED_OFFSET;
    sequence = pli_dmaCopy(uncached + 0x123457, graphics, 0x180001);
    memmove(ref.data() + 0x123457, ref.data(), 0x180001);
    ASSERT_NE(sequence, 0u);
    EXPECT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(pli_dmaIsDone(sequence), 1);
    EXPECT_EQ(memcmp(b.cached, ref.data(), b.size), 0);

    BYTE local[64] = {};
    EXPECT_EQ(pli_dmaCopy(local, a.cached, sizeof local), 0u);
    EXPECT_EQ(pli_dmaCopy(b.cached, a.cached, 0), 0u);
    EXPECT_EQ(pli_dmaCopy(const_cast<uint32_t*>(pli_getRegisterAddress(0xb8000000)), a.cached, 4), 0u);
}

TEST_F(MoveData, WaitsFailWithinTheirBoundAndSequencesKeepGrowing)
{
    Block a = alloc(0x10000);
    md_setStallTimeout(300);
    sim::movedata_pause(true);
    uint64_t first = md_fillMemory(a.phys, 1, 16);
    ASSERT_NE(first, 0u);
    // Each wait gives up only after the bound without progress (a load only lengthens it; the
    // drivers count whole milliseconds); one that never gives up meets the test's time limit.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(md_waitIdle(), E_FAIL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(299));
    // The ring fills: a builder gives up and answers 0.
    uint64_t s = 1;
    for (int i = 0; i < 1100 && s != 0; ++i)
        s = md_fillMemory(a.phys, 2, 16);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(md_close(), E_FAIL);  // stopped and freed regardless
    md_setStallTimeout(kNoStallBound);
    sim::movedata_pause(false);

    uint64_t next = md_fillMemory(a.phys, 3, 16);  // opens again on first use
    EXPECT_GT(next, first);
    ASSERT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(md_isCompleted(next), 1);
    // Dropped by the close that gave up: never reported done, through either name.
    EXPECT_EQ(md_isCompleted(first), 0);
    EXPECT_EQ(pli_dmaIsDone(first), 0);
    EXPECT_EQ(md_isCompleted(first + 1), 0);
    EXPECT_EQ(md_isCompleted(first - 1), 1);
    EXPECT_EQ(a.cached[0], 3);
    for (int i = 0; i < 3000; ++i)  // the ring wraps several times
        ASSERT_NE(md_fillMemory(a.phys + (i % 256), static_cast<uint32_t>(i & 0xff), 1), 0u);
    ASSERT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(a.cached[2999 % 256], 2999 & 0xff);
}

// The engine counts executed commands in a 16-bit register; the driver's 64-bit count goes on
// across the register's wrap. Commands held back by the paused engine are not done until they
// run, on either side of the wrap. (The ring has 1024 slots and drains before it wraps, so
// the held commands stop short of its last slot; the register, counting from the same open,
// wraps with the ring.)
TEST_F(MoveData, ExecutedCountGoesOnAcrossTheWrapOfItsRegister)
{
    Block a = alloc(0x1000);
    ASSERT_EQ(md_open(), S_OK);
    ASSERT_EQ(*pli_getRegisterAddress(MD_REG_EXECUTED), 0u);  // a fresh open
    const uint64_t first = md_fillMemory(a.phys, 0, 1);
    ASSERT_NE(first, 0u);
    uint64_t last = first;
    for (uint32_t i = 1; i < 0x10000 - 8; ++i)
        ASSERT_NE(last = md_fillMemory(a.phys + (i & 0xff), i & 0xff, 1), 0u);
    auto hold = [&](int count, uint32_t at) {
        ASSERT_EQ(md_waitIdle(), S_OK);
        sim::movedata_pause(true);
        std::vector<uint64_t> held;
        for (int i = 0; i < count; ++i) {
            held.push_back(md_fillMemory(a.phys + at + i, 0x80 | i, 1));
            EXPECT_EQ(held.back(), last + 1 + i);
        }
        for (uint64_t s : held)
            EXPECT_EQ(md_isCompleted(s), 0) << s - first;
        sim::movedata_pause(false);
        EXPECT_EQ(md_waitIdle(), S_OK);
        for (uint64_t s : held)
            EXPECT_EQ(md_isCompleted(s), 1) << s - first;
        last += count;
        EXPECT_EQ(md_isCompleted(last + 1), 0);
    };
    hold(7, 0x100);  // the register's last values
    ASSERT_EQ(md_fillMemory(a.phys + 0x1ff, 0x7f, 1), ++last);
    ASSERT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(*pli_getRegisterAddress(MD_REG_EXECUTED), 0u);  // wrapped
    EXPECT_EQ(md_isCompleted(last), 1);
    hold(16, 0x200);  // its first values again
    EXPECT_EQ(last - first + 1, 0x10000u + 16);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(a.cached[0x200 + i], 0x80 | i);
}

// A driver that waits for the engine runs its commands itself when the model's thread is not
// scheduled; what only polls a count waits for the thread, and nothing is lost meanwhile.
TEST_F(MoveData, AWaitingDriverRunsTheCommandsWhileTheModelsThreadIsHeld)
{
    Block a = alloc(3 << 20), b = alloc(3 << 20);
    fill_random(a.cached, a.size, 3);
    std::vector<BYTE> ref(a.cached, a.cached + a.size);
    auto phys = [&](size_t offset) { return a.phys + static_cast<uint32_t>(offset); };
    ASSERT_EQ(md_open(), S_OK);
    sim::movedata_hold_thread(true);
    struct Case {
        const char* name;
        std::function<uint64_t()> queue;
        std::function<void()> expect;
    };
    const Case cases[] = {
        {"overlapping copy", [&] { return md_copyMemory(phys(0x1003), phys(0x1000), 5000, 0); },
         [&] { memmove(ref.data() + 0x1003, ref.data() + 0x1000, 5000); }},
        {"fill", [&] { return md_fillMemory(phys(0x4001), 0xa5, 333); },
         [&] { memset(ref.data() + 0x4001, 0xa5, 333); }},
        {"2-D copy", [&] { return md_copyLinear(phys(0x10000), phys(0x9000), 0, 1, 50, 80, 20, 45); },
         [&] {
             for (int y = 0; y < 20; ++y)
                 memmove(ref.data() + 0x10000 + y * 80, ref.data() + 0x9000 + y * 50, 45);
         }},
        {"DMA copy of several commands", [&] { return pli_dmaCopy(a.cached + 0x100000, b.cached, 0x180000); },
         [&] { memcpy(ref.data() + 0x100000, b.cached, 0x180000); }},
    };
    for (const Case& c : cases) {
        uint64_t sequence = c.queue();
        ASSERT_NE(sequence, 0u) << c.name;
        c.expect();
        ASSERT_EQ(md_waitIdle(), S_OK) << c.name;
        EXPECT_EQ(md_isCompleted(sequence), 1) << c.name;
        EXPECT_EQ(memcmp(a.cached, ref.data(), a.size), 0) << c.name;
    }

    uint64_t sequence = md_fillMemory(phys(0), 0x3c, 64);
    ASSERT_NE(sequence, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(md_isCompleted(sequence), 0);
    sim::movedata_hold_thread(false);
    while (!md_isCompleted(sequence))  // however long a loaded machine takes
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(md_isCompleted(sequence), 1);
    EXPECT_EQ(a.cached[63], 0x3c);
}

// A wait past its first, spinning polls, and a close, still run the commands themselves: the
// model's thread may stay unscheduled for as long as they wait.
TEST_F(MoveData, ThreadedAWaitPastItsSpinningPollsStillRunsTheCommands)
{
    Block a = alloc(0x1000);
    ASSERT_EQ(md_open(), S_OK);
    ASSERT_EQ(md_waitIdle(), S_OK);
    sim::movedata_hold_thread(true);
    sim::movedata_pause(true);
    const uint64_t sequence = md_fillMemory(a.phys, 0x5a, 100);
    ASSERT_NE(sequence, 0u);
    const uint32_t offered = sim::movedata_helps_offered();
    std::thread resume([offered] {
        while (sim::movedata_helps_offered() == offered)  // the wait has polled once
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // its polls now sleep
        sim::movedata_pause(false);
    });
    // Without progress for a minute the wait gives up: a wait that never runs the commands
    // fails here rather than at the test's time limit.
    md_setStallTimeout(60000);
    EXPECT_EQ(md_waitIdle(), S_OK);
    resume.join();
    EXPECT_EQ(md_isCompleted(sequence), 1);
    EXPECT_EQ(a.cached[99], 0x5a);
    // So does a close that drains the ring.
    const uint64_t last = md_fillMemory(a.phys + 100, 0xa5, 100);
    ASSERT_NE(last, 0u);
    EXPECT_EQ(md_close(), S_OK);
    md_setStallTimeout(kNoStallBound);
    EXPECT_EQ(md_isCompleted(last), 1);
    EXPECT_EQ(a.cached[199], 0xa5);
}

#if defined(__x86_64__)
// The engine's doorbell is a store watch it disarms while it is awake: disarmed, stores land
// without the handler; armed again, the handler sees the next store and sets what stays.
std::atomic<int> g_watched{0};

uint32_t count_and_mark(uint32_t, uint32_t value)
{
    ++g_watched;
    return value | 0x100;
}

TEST_F(MoveData, StoreWatchSeesStoresOnlyWhileArmed)
{
    constexpr uint32_t kUnused = 0xb80ff000;
    volatile uint32_t* r = pli_getRegisterAddress(kUnused);
    ASSERT_NE(r, nullptr);
    sim::store_watch(kUnused, count_and_mark);
    g_watched = 0;  // a repeated run counts again
    struct Step {
        bool armed;
        uint32_t store, kept;
        int seen;
    } steps[] = {{true, 1, 0x101, 1}, {false, 2, 2, 1}, {false, 3, 3, 1}, {true, 4, 0x104, 2}};
    for (const Step& s : steps) {
        sim::store_watch_arm(kUnused, s.armed);
        *r = s.store;
        EXPECT_EQ(*r, s.kept) << s.store;
        EXPECT_EQ(g_watched.load(), s.seen) << s.store;
    }
}
#endif

}  // namespace
}  // namespace test
