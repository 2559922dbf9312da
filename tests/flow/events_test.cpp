// events_test.cpp: events posted to a real manager and read by the application, tickets and
// their release, the queue limits, internal events on the "FlowManager" thread, starting and
// stopping it (also when the start fails and from its own handler), the video filter's end of
// stream and the firmware's events 30 and 32 posted as an RPC server thread would, and the
// text command interpreter.
#include "filter_instance_map.h"
#include "filters.h"
#include "flow_env.h"
#include "flow_manager.h"
#include "flow_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace flowsim;
using Clock = std::chrono::steady_clock;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

struct Read {
    HRESULT hr;
    EVId id;
    int32_t code, count;
    std::vector<int32_t> data;
    bool nullData;
};

Read read_event(CFlowManager& manager, int32_t timeout = 0)
{
    Read r{};
    int32_t* data = reinterpret_cast<int32_t*>(&r);
    r.hr = manager.GetEvent(&r.id, &r.code, &r.count, &data, timeout);
    if (r.hr == S_OK) {
        r.nullData = data == nullptr;
        if (data)
            r.data.assign(data, data + r.count);
    }
    return r;
}

TEST(FlowEvents, PostedEventsAreReadOldestFirstAndReleasedByTicket)
{
    CFlowManager manager(false);
    int32_t words[3] = {1, 2, 3};
    ASSERT_EQ(manager.PostEvent(18, 0, nullptr), S_OK);
    ASSERT_EQ(manager.PostEvent(30, 3, words), S_OK);
    words[0] = 99;  // copied when posted

    Read first = read_event(manager);
    ASSERT_EQ(first.hr, S_OK);
    EXPECT_EQ(first.code, 18);
    EXPECT_EQ(first.count, 0);
    EXPECT_TRUE(first.nullData);
    Read again = read_event(manager);  // not removed: the same event, the next ticket
    EXPECT_EQ(again.code, 18);
    EXPECT_EQ(again.id, EVId(uint32_t(first.id) + 1));
    EXPECT_EQ(manager.FreeEventParams(again.id), S_OK);

    Read second = read_event(manager);
    EXPECT_EQ(second.code, 30);
    EXPECT_EQ(second.data, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(manager.FreeEventParams(second.id), S_OK);
    EXPECT_EQ(read_event(manager).hr, E_NO_EVENT);
    auto start = Clock::now();
    EXPECT_EQ(read_event(manager, 50).hr, E_NO_EVENT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(manager.SetEventOption(12345), S_OK);
    EXPECT_EQ(manager.PostEvent(1, -1, words), E_BAD_ARGUMENT);

    // The ticket wraps without overflow.
    manager.m_lastEventID = INT32_MAX;
    manager.PostEvent(5, 0, nullptr);
    Read wrapped = read_event(manager);
    EXPECT_EQ(wrapped.id, INT32_MIN);
    EXPECT_EQ(manager.FreeEventParams(INT32_MIN), S_OK);
}

TEST(FlowEvents, TheThirtyThirdEventIsRefusedAndTheQueuedStayIntact)
{
    CFlowManager manager(false);
    for (int32_t i = 0; i < 32; ++i) {
        int32_t words[2] = {i, -i};
        ASSERT_EQ(manager.PostEvent(100 + i, 2, words), S_OK) << i;
    }
    int32_t extra[2] = {7, 7};
    EXPECT_EQ(manager.PostEvent(200, 2, extra), E_FAIL);
    for (int32_t i = 0; i < 32; ++i) {
        Read r = read_event(manager);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.code, 100 + i);
        EXPECT_EQ(r.data, (std::vector<int32_t>{i, -i}));
        EXPECT_EQ(manager.FreeEventParams(r.id), S_OK);
    }
    // A pool without room for the words refuses too.
    std::vector<int32_t> big(400, 1);
    ASSERT_EQ(manager.PostEvent(1, 400, big.data()), S_OK);
    EXPECT_EQ(manager.PostEvent(2, 200, big.data()), E_FAIL);
}

TEST(FlowEvents, ClearEventsVoidsTheTicket)
{
    CFlowManager manager(false);
    manager.PostEvent(1, 0, nullptr);
    Read r = read_event(manager);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(manager.ClearEvents(), S_OK);
    manager.PostEvent(2, 0, nullptr);
    EXPECT_EQ(manager.FreeEventParams(r.id), E_BAD_ARGUMENT);  // the newer event stays
    Read next = read_event(manager);
    EXPECT_EQ(next.code, 2);
    EXPECT_EQ(manager.FreeEventParams(next.id), S_OK);
    EXPECT_EQ(manager.FreeEventParams(next.id), E_BAD_ARGUMENT);  // released already
}

TEST(FlowEventsDeathTest, ThreadedAnOlderTicketFailsTheAssertion)
{
    // Each child runs the program again from its start: a fork of this process, whose threads
    // are running, could start no thread of its own under ThreadSanitizer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CFlowManager manager(false);
            manager.PostEvent(1, 0, nullptr);
            EVId first = 0;
            EVId second = 0;
            manager.GetEvent(&first, nullptr, nullptr, nullptr, 0);
            manager.GetEvent(&second, nullptr, nullptr, nullptr, 0);
            manager.FreeEventParams(first);
        },
        "EventId == m_lastEventID");
    EXPECT_DEATH(
        {
            CFlowManager manager(false);
            manager.StartEventThread();
        },
        "m_bThreadRunning == false");
}

// A manager whose rate events are internal: its handler sees them on the event thread.
class RateWatcher : public CFlowManager {
public:
    RateWatcher() : CFlowManager(false) {}
    int IsInternalEvent(int32_t code) override { return code == 26 || code == 77; }
    int ConsumeEvent(int32_t code, int32_t*, int32_t) override { return code == 55; }
    int HandleInternalEvent(int32_t code, int32_t* data, int32_t count) override
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back({code, count > 0 && data ? data[0] : -1});
        if (code == 77)
            stopFromHandler = StopEventThread();
        return CFlowManager::HandleInternalEvent(code, data, count);
    }
    std::vector<std::pair<int32_t, int32_t>> Seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<std::pair<int32_t, int32_t>> seen;
    std::atomic<HRESULT> stopFromHandler{S_OK};
};

// Waits for the condition however long a loaded machine takes: the test's time limit bounds it.
bool wait_for(const std::function<bool()>& condition)
{
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

TEST(FlowEventsThreaded, InternalEventsOnTheFlowManagerThread)
{
    PlainFilter decoder;
    decoder.SetSeeking(FILTER_KIND_DECODER, {1024, 0, 0, 0, 0, 0});
    RateWatcher manager;
    ASSERT_EQ(manager.AddFilter(&decoder, text("decoder")), S_OK);
    manager.SetRate(512);  // queued internally while the thread is not running
    EXPECT_TRUE(manager.Seen().empty());
    EXPECT_EQ(manager.PostEvent(55, 0, nullptr), S_OK);  // consumed: queued nowhere
    ASSERT_EQ(manager.StartEventThread(), S_OK);
    EXPECT_EQ(manager.StartEventThread(), S_OK);  // running already
    ASSERT_TRUE(wait_for([&] { return manager.Seen().size() == 1; }));
    manager.SetRate(1024);
    ASSERT_TRUE(wait_for([&] { return manager.Seen().size() == 2; }));
    EXPECT_EQ(manager.Seen(), (std::vector<std::pair<int32_t, int32_t>>{{26, 512}, {26, 1024}}));
    // The default handler hands the code on to the application, without data.
    Read r = read_event(manager, 1000);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.code, 26);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.nullData);
    manager.FreeEventParams(r.id);
    EXPECT_NE(sim_log("platform").find("name \"FlowManager\""), std::string::npos);

    // The handler cannot stop its own thread.
    manager.PostEvent(77, 0, nullptr);
    ASSERT_TRUE(wait_for([&] { return manager.Seen().size() == 3; }));
    EXPECT_EQ(manager.stopFromHandler.load(), E_FAIL);

    EXPECT_EQ(manager.StopEventThread(), S_OK);  // a stop that hangs meets the test's time limit
    EXPECT_FALSE(manager.m_bThreadRunning);
    EXPECT_EQ(manager.StopEventThread(), S_OK);
    manager.RemoveFilter(&decoder);
}

TEST(FlowEventsThreaded, AThreadThatCannotStart)
{
    CFlowManager manager(false);
    fail_thread_starts(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.StartEventThread(), E_FAIL);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(manager.m_bThreadRunning);
    EXPECT_EQ(manager.StopEventThread(), S_OK);  // nothing to join
    EXPECT_EQ(manager.StartEventThread(), S_OK);
    EXPECT_EQ(manager.StopEventThread(), S_OK);
}

// The video filter's end of stream reaches a real manager and the application; a thread that
// plays the RPC server looks filters up by agent id and posts 18, 30 (6 words) and 32 (1 word).
TEST(FlowEventsThreaded, FirmwareEventsThroughTheInstanceMap)
{
    Journal journal;
    TestVideoFilter video(&journal);
    CFlowManager manager(false);
    ASSERT_EQ(manager.AddFilter(&video, text("video")), S_OK);
    g_FilterInstanceMap.RegisterFilter(&video, 41);

    std::thread rpcServer([] {
        for (int i = 0; i < 3; ++i) {
            bool found = g_FilterInstanceMap.CallFilter(41, [i](CBaseFilter* filter) {
                auto* flow = dynamic_cast<CFlowManager*>(filter->m_pFlowManager.load());
                if (!flow)
                    return;
                if (i == 0) {
                    static_cast<CVideoFilter*>(filter)->PostEOSEvent();
                } else if (i == 1) {
                    int32_t record[6] = {1, 2, 3, 4, 5, 6};
                    flow->PostEvent(30, 6, record);
                } else {
                    int32_t value = 0x5a5a;
                    flow->PostEvent(32, 1, &value);
                }
            });
            EXPECT_TRUE(found);
        }
    });
    rpcServer.join();
    Read eos = read_event(manager, 1000);
    EXPECT_EQ(eos.code, 18);
    EXPECT_EQ(eos.count, 0);
    manager.FreeEventParams(eos.id);
    Read thirty = read_event(manager, 1000);
    EXPECT_EQ(thirty.code, 30);
    EXPECT_EQ(thirty.data, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    manager.FreeEventParams(thirty.id);
    Read thirtyTwo = read_event(manager, 1000);
    EXPECT_EQ(thirtyTwo.code, 32);
    EXPECT_EQ(thirtyTwo.data, (std::vector<int32_t>{0x5a5a}));
    manager.FreeEventParams(thirtyTwo.id);
    EXPECT_EQ(journal.Count("video.PostEOSEvent"), 1u);
    manager.RemoveFilter(&video);
    EXPECT_EQ(video.m_pFlowManager.load(), nullptr);  // posts after this find no manager
}

// ---- the command interpreter ----

// A filter with commands of its own.
class TalkingFilter : public PlainFilter {
public:
    TalkingFilter() : PlainFilter(0, 0) {}
    HRESULT ExecuteCommand(char* command) override
    {
        heard.push_back(command);
        return S_OK;
    }
    std::vector<std::string> heard;
};

struct CommandCase {
    const char* text;
    HRESULT result;
    const char* output;  // expected within standard output ("" when not checked)
};

TEST(FlowCommands, TextsAsTheConsoleGivesThem)
{
    PlainFilter source(0, 0);
    TalkingFilter sink;
    source.SetSeeking(FILTER_KIND_DECODER, {1024, 0, 0, 0, 0, 0});
    CFlowManager manager(false);
    ASSERT_EQ(manager.AddFilter(&source, text("Source")), S_OK);
    ASSERT_EQ(manager.AddFilter(&sink, text("Sink")), S_OK);
    const std::string longName(104, 'n'), longWord(256, '5');
    const std::string longNameCmd = longName + ":play", longWordCmd = "speed " + longWord;
    const CommandCase cases[] = {
        {"flow:play", S_OK, "flow::play\n"},
        {"speed 512", S_OK, "flow::speed 512\n"},
        {"getspeed", S_OK, "Flow Speed = 512\n"},
        {"speed", S_FALSE, ""},
        {"speed fast", S_FALSE, ""},
        {"speed 99999999999", S_FALSE, ""},
        {longWordCmd.c_str(), S_FALSE, ""},
        {"getspeed", S_OK, "Flow Speed = 512\n"},
        {"jump", S_FALSE, "flow::jump\n"},
        {"help", S_OK, "Flow level commands:\n play\n pause\n stop\n step\n getspeed\n speed <rate>  // rate/256 is the playback speed\n"},
        // Every filter listed, in list order (sorted by the levelling of flow:play).
        {"nobody:play", S_FALSE, "nobody::play\nAvailable Filters are :: \n"},
        {"play", S_FALSE, "Available Filters are :: \n"},
        {longNameCmd.c_str(), S_FALSE, ""},
        {"play", S_FALSE, "nobody::play\n"},  // the long name did not switch the target
        {"si\tnk:", S_OK, "sink::\n"},
        {"volume 3", S_OK, "sink::volume 3\n"},
        {"Flow:", S_FALSE, "Flow::\n"},
        {"", S_OK, ""},
        {"PAUSE", S_OK, "Flow::PAUSE\n"},
        {"step", S_OK, ""},
        {"stop", S_OK, ""},
    };
    for (const CommandCase& c : cases) {
        testing::internal::CaptureStdout();
        HRESULT hr = manager.ExecuteCommand(const_cast<char*>(c.text));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(hr, c.result) << c.text;
        EXPECT_NE(out.find(c.output), std::string::npos) << c.text << " printed " << out;
        if (std::string(c.text) == "nobody:play") {
            EXPECT_NE(out.find("\nSource\n"), std::string::npos) << out;
            EXPECT_NE(out.find("\nSink\n"), std::string::npos) << out;
        }
        if (std::string(c.text) == "flow:play") {
            FILTER_STATE state;
            manager.GetState(0, &state);
            EXPECT_EQ(state, FILTER_RUNNING);
        }
    }
    EXPECT_EQ(sink.heard, (std::vector<std::string>{"volume 3"}));
    FILTER_STATE state;
    manager.GetState(0, &state);
    EXPECT_EQ(state, FILTER_STOPPED);
    manager.RemoveFilter(&source);
    manager.RemoveFilter(&sink);
}

}  // namespace
