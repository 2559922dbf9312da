// filter_test.cpp: the base filter's state requests, pins and enumerator, graph membership,
// names and the flush hand-shake.
#include "filters.h"
#include "flow_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using flowsim::Journal;
using flowsim::RecordingFlowManager;
using Clock = std::chrono::steady_clock;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

FILTER_STATE state_of(CBaseFilter& filter)
{
    FILTER_STATE state = -1;
    EXPECT_EQ(filter.GetState(&state), S_OK);
    return state;
}

TEST(BaseFilter, StateRequestsAreRecordedForTheDerivedFilter)
{
    CBaseFilter filter;
    EXPECT_EQ(state_of(filter), FILTER_STOPPED);
    EXPECT_EQ(filter.m_level, INT32_MIN);

    // {request, answer, state after, pending state after}; a request while another is
    // pending replaces it; the derived filter completes by storing the pending state.
    struct Step {
        HRESULT (*request)(CBaseFilter&);
        HRESULT answer;
        FILTER_STATE state, pending;
        bool complete;
    };
    const Step steps[] = {
        {[](CBaseFilter& f) { return f.Stop(); }, S_OK, FILTER_STOPPED, FILTER_STOPPED, false},
        {[](CBaseFilter& f) { return f.Pause(4); }, S_FALSE, FILTER_CHANGING, FILTER_PAUSED, false},
        {[](CBaseFilter& f) { return f.Pause(4); }, S_FALSE, FILTER_CHANGING, FILTER_PAUSED, true},
        {[](CBaseFilter& f) { return f.Pause(4); }, S_OK, FILTER_PAUSED, FILTER_PAUSED, false},
        {[](CBaseFilter& f) { return f.Step(); }, S_OK, FILTER_PAUSED, FILTER_PAUSED, false},
        {[](CBaseFilter& f) { return f.Run(); }, S_FALSE, FILTER_CHANGING, FILTER_RUNNING, false},
        {[](CBaseFilter& f) { return f.Stop(); }, S_FALSE, FILTER_CHANGING, FILTER_STOPPED, true},
        {[](CBaseFilter& f) { return f.Step(); }, S_FALSE, FILTER_CHANGING, FILTER_PAUSED, false},
    };
    int i = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(step.request(filter), step.answer) << "step " << i;
        EXPECT_EQ(state_of(filter), step.state) << "step " << i;
        EXPECT_EQ(filter.m_pendingState, step.pending) << "step " << i;
        if (step.complete)
            filter.CompleteStateChange();
        ++i;
    }
}

TEST(BaseFilter, PlainAnswers)
{
    CBaseFilter filter;
    int32_t value = 77;
    EXPECT_EQ(filter.GetAgentId(&value), S_FALSE);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(filter.GetFilterType(&value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(filter.SetParam(0, &value, 4), S_OK);
    EXPECT_EQ(filter.ExecuteCommand(text("play")), E_FAIL);
    MEDIA_INFO* info = reinterpret_cast<MEDIA_INFO*>(&value);
    EXPECT_EQ(filter.GetMediaInfo(info), S_FALSE);
    IReferenceClock* clock = reinterpret_cast<IReferenceClock*>(&value);
    EXPECT_EQ(filter.GetRefClock(&clock), S_OK);
    EXPECT_EQ(clock, nullptr);
}

TEST(BaseFilter, JoinsAndLeavesAGraphByName)
{
    Journal journal;
    RecordingFlowManager manager(&journal);
    CBaseFilter filter;
    FILTER_INFO info;
    ASSERT_EQ(manager.AddFilter(&filter, text("decoder")), S_OK);
    ASSERT_EQ(filter.QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.name, "decoder");
    EXPECT_EQ(info.flowManager, &manager);
    EXPECT_EQ(filter.SetRefClock(nullptr), S_OK);
    EXPECT_EQ(journal.Count("manager.SetRefClock"), 1u);

    // Leaving with a null manager keeps the name.
    ASSERT_EQ(filter.JoinFlow(nullptr, nullptr), S_OK);
    ASSERT_EQ(filter.QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.name, "decoder");
    EXPECT_EQ(info.flowManager, nullptr);

    // A name of 128 characters or more is refused when given, and nothing changes.
    std::string longest(127, 'n'), tooLong(128, 'n');
    EXPECT_EQ(filter.JoinFlow(&manager, tooLong.data()), E_NAME_TOO_LONG);
    EXPECT_EQ(filter.m_pFlowManager, nullptr);
    EXPECT_STREQ(filter.m_pName, "decoder");
    ASSERT_EQ(filter.JoinFlow(&manager, longest.data()), S_OK);
    ASSERT_EQ(filter.QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.name, longest);

    EXPECT_TRUE(filter.LeaveFlow());
    EXPECT_EQ(filter.m_pFlowManager, nullptr);
    EXPECT_EQ(filter.m_pName, nullptr);
}

TEST(BaseFilter, FindsPinsByExactNameAndEnumeratesThem)
{
    CBaseFilter filter;
    CBaseInputPin a, b, c, d;
    ASSERT_TRUE(filter.AddPin(&a, text("Video In")));
    ASSERT_TRUE(filter.AddPin(&b, text("out")));
    std::string tooLong(128, 'p');
    EXPECT_FALSE(filter.AddPin(&d, tooLong.data()));
    EXPECT_EQ(d.m_pFilter, nullptr);

    IPin* pin = &c;
    EXPECT_EQ(filter.FindPin(&pin, text("video in")), S_FALSE);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(filter.FindPin(&pin, text("out")), S_OK);
    EXPECT_EQ(pin, &b);

    IEnumPins* older = nullptr;
    IEnumPins* pins = nullptr;
    ASSERT_EQ(filter.EnumPins(&older), S_OK);
    ASSERT_EQ(filter.EnumPins(&pins), S_OK);
    ASSERT_TRUE(filter.AddPin(&c, text("third")));
    EXPECT_EQ(pins->Next(&pin), E_PINS_CHANGED);
    EXPECT_EQ(pin, nullptr);
    ASSERT_EQ(pins->Reset(), S_OK);
    for (IPin* expected : {static_cast<IPin*>(&a), static_cast<IPin*>(&b), static_cast<IPin*>(&c)}) {
        ASSERT_EQ(pins->Next(&pin), S_OK);
        EXPECT_EQ(pin, expected);
    }
    EXPECT_EQ(pins->Next(&pin), S_FALSE);
    EXPECT_EQ(pins->Next(&pin), S_FALSE);
    // The reset made the older enumerator valid again, with its old count of two pins.
    ASSERT_EQ(older->Next(&pin), S_OK);
    ASSERT_EQ(older->Next(&pin), S_OK);
    EXPECT_EQ(older->Next(&pin), S_FALSE);
    delete pins;
    delete older;
}

int64_t elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(BaseFilter, FlushWaitsForItsOwnEndOrAStop)
{
    // The waits that return at once do so long before a far limit; the others take a short one.
    CBaseFilter::SetFlushWaitLimit(10000);
    CBaseFilter filter;
    ASSERT_EQ(filter.Run(), S_FALSE);
    filter.CompleteStateChange();

    // Two ends without a waiter: the next two waits return at once, the third runs into the limit.
    EXPECT_TRUE(filter.EndFlush());
    EXPECT_TRUE(filter.EndFlush());
    auto start = Clock::now();
    EXPECT_TRUE(filter.WaitFlushEnd());
    EXPECT_TRUE(filter.WaitFlushEnd());
    EXPECT_LT(elapsed_ms(start), 5000);
    CBaseFilter::SetFlushWaitLimit(300);
    start = Clock::now();
    EXPECT_FALSE(filter.WaitFlushEnd());
    EXPECT_GE(elapsed_ms(start), 290);

    // A new flush does not count an end that came before it.
    filter.EndFlush();
    EXPECT_TRUE(filter.BeginFlush());
    EXPECT_TRUE(filter.IsFlushing());
    start = Clock::now();
    EXPECT_FALSE(filter.WaitFlushEnd());
    EXPECT_GE(elapsed_ms(start), 290);
    EXPECT_TRUE(filter.EndFlush());
    EXPECT_FALSE(filter.IsFlushing());
    EXPECT_TRUE(filter.WaitFlushEnd());

    // A stopped filter ends the wait at once.
    CBaseFilter::SetFlushWaitLimit(10000);
    filter.Stop();
    filter.CompleteStateChange();
    filter.BeginFlush();
    start = Clock::now();
    EXPECT_TRUE(filter.WaitFlushEnd());
    EXPECT_LT(elapsed_ms(start), 5000);
}

// The flush mark and the enumeration mark share one byte: changed from two threads at once,
// neither is lost.
TEST(BaseFilterThreaded, FlushAndEnumerationMarksChangeOnlyUnderTheMutex)
{
    CBaseFilter filter;
    CBaseInputPin pin;
    ASSERT_TRUE(filter.AddPin(&pin, text("in")));
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::thread enumerator([&] {
        IEnumPins* pins = nullptr;
        filter.EnumPins(&pins);
        while (!done) {
            pins->Reset();
            filter.SetEnumValid();
        }
        delete pins;
    });
    for (int i = 0; i < 20000; ++i) {
        filter.BeginFlush();
        lost += !filter.IsFlushing();
        filter.EndFlush();
        lost += filter.IsFlushing();
    }
    done = true;
    enumerator.join();
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(filter.IsEnumValid());
}

}  // namespace
