// threaded_test.cpp: both engines under concurrent clients (also run under ThreadSanitizer):
// drawing threads on the main ring and on sub-queues and a DMA copier give the pixels of a
// one-thread run, waiters that run move-data commands themselves run each once, and every
// wait on a stalled engine fails within its bound.
#include "engines_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace test {
namespace {

constexpr uint32_t kPitch = 1024;  // 256 ARGB8888 pixels
constexpr uint16_t kBand = 32;     // pixels per thread
constexpr uint16_t kRows = 16;
constexpr int kRounds = 40;

uint32_t colour(int thread, int round)
{
    return 0xff000000u | static_cast<uint32_t>(thread) << 16 | static_cast<uint32_t>(round) << 4;
}

// One fill of band `thread` with its round's colour, set-up and blit together.
HRESULT draw(SE_QUEUE_HANDLE queue, uint32_t phys, int thread, int round)
{
    SE_RECT r{static_cast<uint16_t>(thread * kBand), 0, kRows, kBand, 0, 0, 0, 0};
    if (SE_SetColorFormat(queue, SE_FORMAT_ARGB8888, 0, 0, 1, 1) != S_OK ||
        SE_SetSurfaceSlot(queue, 0, phys, kPitch, 0) != S_OK || SE_SetConstantColor(queue, colour(thread, round)) != S_OK)
        return E_FAIL;
    return SE_BitBlt(queue, nullptr, &r, nullptr, &r, 6, 0, 6, 0, 0, 0, 0, 4, 4, 0, 3);
}

using EnginesThreaded = Engines;

TEST_F(EnginesThreaded, ConcurrentClientsDrawWhatOneThreadDraws)
{
    Block surface = alloc(kPitch * kRows);
    Block from = alloc(1 << 20), to = alloc(1 << 20);
    memset(surface.cached, 0, surface.size);
    for (size_t i = 0; i < from.size; ++i)
        from.cached[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(md_open(), S_OK);
    sim::se_slow(20);  // the main ring fills now and then: writers wait for room

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                se_lock();
                if (draw(0, surface.phys, t, round) != S_OK)
                    ++failures;
                se_unlock();
            }
        });
    for (int t = 4; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds / 4; ++round) {
                SE_QUEUE_HANDLE q = 0;
                for (int tries = 0; q == 0 && tries < 1000; ++tries)
                    if ((q = SE_RequestQueue()) == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (q == 0 || draw(q, surface.phys, t, round) != S_OK || SE_ReleaseQueue(q) != S_OK)
                    ++failures;
                // The next round's fill must not overtake this one on another sub-queue.
                if (SE_WaitIdle(1) != S_OK)
                    ++failures;
            }
        });
    threads.emplace_back([&] {
        for (int round = 0; round < 8; ++round) {
            uint64_t sequence = pli_dmaCopy(to.cached, from.cached, from.size);
            while (sequence != 0 && !pli_dmaIsDone(sequence))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (sequence == 0 || memcmp(to.cached, from.cached, from.size) != 0)
                ++failures;
            memset(to.cached, 0, to.size);
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(SE_WaitIdle(0), S_OK);
    ASSERT_EQ(SE_WaitIdle(1), S_OK);

    uint32_t executed[2];
    ASSERT_EQ(se_ioctl(SE_IOC_EXECUTED, executed), S_OK);
    EXPECT_EQ(static_cast<uint64_t>(executed[1]) << 32 | executed[0], issued(0));
    EXPECT_EQ(SE_IsCounterReached(0, 1u << 28), 1);
    for (int t = 0; t < 6; ++t) {
        uint32_t want = colour(t, t < 4 ? kRounds - 1 : kRounds / 4 - 1);
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kBand; ++x) {
                uint32_t got;
                memcpy(&got, surface.cached + y * kPitch + (t * kBand + x) * 4, 4);
                ASSERT_EQ(got, want) << "thread " << t << " pixel " << x << ", " << y;
            }
    }
}

TEST_F(EnginesThreaded, StalledEnginesFailEveryWaiterWithinTheBound)
{
    Block surface = alloc(kPitch * kRows), scratch = alloc(4096);
    se_setStallTimeout(300);
    md_setStallTimeout(300);
    sim::se_pause(true);
    sim::movedata_pause(true);
    std::atomic<int> failed{0};
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    // A waiter gives up only after the bound without progress (a load can only lengthen the
    // wait; the drivers count whole milliseconds); one that never gives up is caught by the
    // test's own time limit.
    auto timed = [&](auto call) {
        auto start = std::chrono::steady_clock::now();
        auto result = call();
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(299))
            ++early;
        return result;
    };
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            HRESULT h = S_OK;
            for (int i = 0; i < 400 && h == S_OK; ++i)
                h = draw(0, surface.phys, t, i % 16);
            if (h == E_FAIL)
                ++failed;
        });
    threads.emplace_back([&] {
        uint64_t s = 1;
        for (int i = 0; i < 1100 && s != 0; ++i)
            s = md_fillMemory(scratch.phys, 1, 4);
        if (s == 0 && timed([] { return md_waitIdle(); }) == E_FAIL)
            ++failed;
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 4);
    EXPECT_EQ(timed([] { return SE_WaitIdle(0); }), E_FAIL);
    EXPECT_EQ(early.load(), 0);

    // Resumed, the engines work off what was queued at the machine's pace.
    se_setStallTimeout(kNoStallBound);
    md_setStallTimeout(kNoStallBound);
    sim::se_pause(false);
    sim::movedata_pause(false);
    EXPECT_EQ(SE_WaitIdle(0), S_OK);
    EXPECT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(draw(0, surface.phys, 1, 3), S_OK);
    EXPECT_EQ(SE_WaitIdle(0), S_OK);
    uint32_t got;
    memcpy(&got, surface.cached + kBand * 4, 4);
    EXPECT_EQ(got, colour(1, 3));
}

// Waiters that run move-data commands themselves race the model's thread and each other:
// every command runs once, in order. Each round shifts a thread's region up by one byte (a
// command run twice shifts twice); half the threads wait for the engine, half only poll the
// command's count, which leaves the command to the model's thread.
TEST_F(EnginesThreaded, WaitingDriversAndTheModelsThreadRunEachCommandOnce)
{
    constexpr int kThreads = 4, kShifts = 150;
    constexpr uint32_t kRegion = 2048;
    Block a = alloc(kThreads * kRegion);
    for (size_t i = 0; i < a.size; ++i)
        a.cached[i] = static_cast<BYTE>(i * 13 + i / 256);
    ASSERT_EQ(md_open(), S_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            BYTE* region = a.cached + t * kRegion;
            const uint32_t phys = a.phys + static_cast<uint32_t>(t) * kRegion;
            std::vector<BYTE> want(region, region + kRegion);
            for (int i = 0; i < kShifts; ++i) {
                uint64_t sequence = md_copyMemory(phys + 1, phys, kRegion - 1, 0);
                memmove(want.data() + 1, want.data(), kRegion - 1);
                if (sequence == 0) {
                    ++failures;
                    return;
                }
                if (t % 2 == 0) {
                    if (md_waitIdle() != S_OK)
                        ++failures;
                } else {
                    while (!md_isCompleted(sequence))  // the test's time limit bounds the wait
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                if (memcmp(region, want.data(), kRegion) != 0) {
                    ++failures;
                    return;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(md_waitIdle(), S_OK);
}

}  // namespace
}  // namespace test
