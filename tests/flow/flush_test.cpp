// flush_test.cpp: numbered flushes: an end covers every flush begun before it, so a flush that
// has ended is never waited for again and every waiter of an ended flush wakes, also when
// several upstream threads flush one filter through its input pins at once.
#include "filters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using flowsim::PlainFilter;

// Restores the default flush wait limit when the test ends.
struct FlushWaitLimit {
    explicit FlushWaitLimit(int32_t milliseconds) { CBaseFilter::SetFlushWaitLimit(milliseconds); }
    ~FlushWaitLimit() { CBaseFilter::SetFlushWaitLimit(10000); }
};

void run(CBaseFilter& filter)
{
    filter.Run();
    filter.CompleteStateChange();
}

// Waits for an observable condition of another thread, however long a loaded machine takes:
// the test's time limit bounds it.
bool wait_for(const std::function<bool()>& condition)
{
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// A limit of 0 makes a wait for a flush that has not ended answer false at once.
TEST(FlushNumbers, AnEndCoversEveryFlushBegunBeforeIt)
{
    FlushWaitLimit limit(0);
    CBaseFilter filter;
    run(filter);

    // A begins, the filter ends, B begins, A waits: A's flush has ended.
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(filter.BeginFlush(&a));
    ASSERT_TRUE(filter.EndFlush());
    ASSERT_TRUE(filter.BeginFlush(&b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(filter.WaitFlushEnd(a));
    EXPECT_TRUE(filter.IsFlushing());
    EXPECT_FALSE(filter.WaitFlushEnd(b));
    // One end for two flushes begun: both have ended, however often they are waited for.
    uint32_t c = 0;
    ASSERT_TRUE(filter.BeginFlush(&c));
    ASSERT_TRUE(filter.EndFlush());
    EXPECT_FALSE(filter.IsFlushing());
    for (uint32_t number : {a, b, c, c, b})
        EXPECT_TRUE(filter.WaitFlushEnd(number)) << number;

    // The numbers wrap.
    filter.m_flushBegun = filter.m_flushEnded = 0xffffffffu;
    uint32_t wrapped = 1;
    ASSERT_TRUE(filter.BeginFlush(&wrapped));
    EXPECT_EQ(wrapped, 0u);
    EXPECT_TRUE(filter.WaitFlushEnd(0xffffffffu));
    EXPECT_FALSE(filter.WaitFlushEnd(wrapped));
    ASSERT_TRUE(filter.EndFlush());
    EXPECT_TRUE(filter.WaitFlushEnd(wrapped));

    // Without a number: the flush begun last, and with none outstanding one end not yet taken.
    ASSERT_TRUE(filter.BeginFlush());
    EXPECT_FALSE(filter.WaitFlushEnd());
    ASSERT_TRUE(filter.EndFlush());
    EXPECT_TRUE(filter.WaitFlushEnd());
    EXPECT_FALSE(filter.WaitFlushEnd());
    filter.Stop();
    filter.CompleteStateChange();
    EXPECT_TRUE(filter.WaitFlushEnd());  // a stopped filter ends every wait
}

// Two upstream threads flush one filter through two input pins; the filter ends them with one
// end. Then a flush that ended before another began is not held up by the other.
TEST(FlushThreaded, TwoFlushesOfOneFilterEndWithOneEnd)
{
    FlushWaitLimit limit(60000);
    PlainFilter filter(2, 0);
    run(filter);
    HRESULT results[2] = {E_NULL_POINTER, E_NULL_POINTER};
    std::vector<std::thread> upstream;
    for (int i = 0; i < 2; ++i)
        upstream.emplace_back([&, i] { results[i] = filter.In(i)->Flush(); });
    ASSERT_TRUE(wait_for([&] { return filter.m_flushBegun == 2; }));
    filter.EndFlush();
    for (auto& t : upstream)
        t.join();
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);

    HRESULT first = E_NULL_POINTER;
    std::thread a([&] { first = filter.In(0)->Flush(); });
    ASSERT_TRUE(wait_for([&] { return filter.m_flushBegun == 3; }));
    filter.EndFlush();
    uint32_t other = 0;
    filter.BeginFlush(&other);  // another flush begins before A's caller may have woken
    a.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_TRUE(filter.IsFlushing());
    filter.EndFlush();
}

// Four upstream threads flush through their own input pins over and over while the filter's
// thread ends whatever flush it sees: every flush ends, none runs into the limit.
TEST(FlushThreaded, ManyFlushersAndTheFiltersThread)
{
    FlushWaitLimit limit(60000);
    constexpr int kPins = 4, kFlushes = 300;
    PlainFilter filter(kPins, 0);
    run(filter);
    std::atomic<bool> done{false};
    std::thread filterThread([&] {
        while (!done) {
            if (filter.IsFlushing())
                filter.EndFlush();
            std::this_thread::yield();
        }
    });
    std::atomic<int> failed{0};
    std::vector<std::thread> upstream;
    for (int i = 0; i < kPins; ++i)
        upstream.emplace_back([&, i] {
            for (int n = 0; n < kFlushes; ++n)
                failed += filter.In(i)->Flush() != S_OK;
        });
    for (auto& t : upstream)
        t.join();
    done = true;
    filterThread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(filter.m_flushBegun, uint32_t(kPins * kFlushes));
    EXPECT_FALSE(filter.IsFlushing());
}

}  // namespace
