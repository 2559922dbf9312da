// control_test.cpp: run, pause, stop and step of whole graphs (pause reasons, downstream first,
// waits for filters that settle late on their own threads, refuse or never settle, bounded),
// the graph state query, single-step mode and the clock's mode bytes, and the rate split.
#include "flow_env.h"
#include "flow_graph.h"
#include "reference_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

namespace {

using namespace flowsim;
using Clock = std::chrono::steady_clock;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

// A chain f0 -> f1 -> f2 of plain filters that settle at once.
struct Chain {
    Journal journal;
    CFlowManager manager{true};
    TestGraph graph{&manager, &journal, 3, {{0, 1}, {1, 2}}, {0, 1, 2}};
    Chain() { graph.filters[1]->SetSeeking(FILTER_KIND_DECODER, {1024, 0, 0, 0, 0, 0}); }

    std::vector<std::string> Requests()
    {
        std::vector<std::string> out;
        for (const std::string& e : journal.Entries())
            if (e.find(".SetParam") == std::string::npos && e.find(".SetFilterRate") == std::string::npos)
                out.push_back(e);
        return out;
    }
};

TEST(FlowControl, RunPauseStopWalkDownstreamFirstWithTheirReasons)
{
    Chain c;
    EXPECT_EQ(c.manager.Run(), S_FALSE);
    EXPECT_EQ(c.Requests(), (std::vector<std::string>{"f2.Pause 5", "f1.Pause 5", "f0.Pause 5", "f2.Run", "f1.Run", "f0.Run"}));
    c.journal.Clear();
    EXPECT_EQ(c.manager.Run(), S_FALSE);  // running already: nothing asked
    EXPECT_TRUE(c.Requests().empty());

    EXPECT_EQ(c.manager.Pause(), S_FALSE);
    EXPECT_EQ(c.Requests(), (std::vector<std::string>{"f2.Pause 4", "f1.Pause 4", "f0.Pause 4"}));
    c.journal.Clear();
    EXPECT_EQ(c.manager.Pause(), S_FALSE);  // paused already
    EXPECT_TRUE(c.Requests().empty());

    ASSERT_EQ(c.manager.Run(), S_FALSE);
    c.journal.Clear();
    ASSERT_EQ(c.manager.SetRate(512), S_OK);
    EXPECT_EQ(c.manager.Stop(), S_FALSE);
    EXPECT_EQ(c.Requests(), (std::vector<std::string>{"f2.Pause 3", "f1.Pause 3", "f0.Pause 3", "f2.Stop", "f1.Stop", "f0.Stop"}));
    int32_t rate = 0;
    c.manager.GetRate(&rate);
    EXPECT_EQ(rate, 256);  // Stop sets the rate back
    c.journal.Clear();
    ASSERT_EQ(c.manager.SetRate(512), S_OK);
    EXPECT_EQ(c.manager.Stop(), S_FALSE);  // stopped already: nothing asked, rate kept
    EXPECT_TRUE(c.Requests().empty());
    c.manager.GetRate(&rate);
    EXPECT_EQ(rate, 512);

    // Stop on a paused graph does not pause first.
    ASSERT_EQ(c.manager.Pause(), S_FALSE);
    c.journal.Clear();
    EXPECT_EQ(c.manager.Stop(), S_FALSE);
    EXPECT_EQ(c.Requests(), (std::vector<std::string>{"f2.Stop", "f1.Stop", "f0.Stop"}));

    // Pause on a stopped graph pauses every filter, with the reason of a pause.
    c.journal.Clear();
    EXPECT_EQ(c.manager.Pause(), S_FALSE);
    EXPECT_EQ(c.Requests(), (std::vector<std::string>{"f2.Pause 4", "f1.Pause 4", "f0.Pause 4"}));
}

TEST(FlowControl, StepSavesTheClockModeAndRunGivesItBack)
{
    Chain c;
    IReferenceClock* clock = c.manager.m_pRefClock;
    const uint8_t before[4] = {9, 8, 7, 6};
    clock->SetClockMode(before);
    auto mode = [&] {
        uint8_t m[4];
        clock->GetClockMode(m);
        return std::vector<int>(m, m + 4);
    };
    EXPECT_EQ(c.manager.Step(), S_FALSE);
    EXPECT_EQ(c.Requests(), (std::vector<std::string>{"f2.Pause 1", "f1.Pause 1", "f0.Pause 1"}));
    EXPECT_EQ(mode(), (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(c.manager.Step(), S_FALSE);  // the second step does not save again
    EXPECT_EQ(c.manager.Run(), S_FALSE);
    EXPECT_EQ(mode(), (std::vector<int>{9, 8, 7, 6}));
    EXPECT_FALSE(c.manager.m_bStepping);

    EXPECT_EQ(c.manager.Step(), S_FALSE);
    EXPECT_EQ(c.manager.Stop(), S_FALSE);
    EXPECT_EQ(mode(), (std::vector<int>{0, 1, 0, 0}));  // Stop leaves the step mode bytes
    FILTER_STATE state;
    EXPECT_EQ(c.manager.GetState(0, &state), S_OK);
    EXPECT_EQ(state, FILTER_STOPPED);
}

TEST(FlowControl, GetStateWaitsForOneCommonState)
{
    PlainFilter a(0, 0), b(0, 0);
    Journal journal;
    SinkFilter never("never", &journal, false, Behaviour{0, 0, true});
    CFlowManager manager(false);
    FILTER_STATE state = -1;
    EXPECT_EQ(manager.GetState(100, &state), S_FALSE);  // empty graph
    ASSERT_EQ(manager.AddFilter(&a, text("a")), S_OK);
    EXPECT_EQ(manager.GetState(-2, &state), S_OK);  // one filter: no deadline test at all
    EXPECT_EQ(state, FILTER_STOPPED);
    ASSERT_EQ(manager.AddFilter(&b, text("b")), S_OK);
    EXPECT_EQ(manager.GetState(-2, &state), E_STATE_CHANGING);  // tested before the second filter
    b.Run();
    EXPECT_EQ(manager.GetState(0, &state), S_OK);  // the first filter's state, whatever the others say
    EXPECT_EQ(state, FILTER_STOPPED);

    ASSERT_EQ(manager.AddFilter(&never, text("never")), S_OK);
    never.Run();
    auto start = Clock::now();
    EXPECT_EQ(manager.GetState(100, &state), E_STATE_CHANGING);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
    manager.RemoveFilter(&never);
    manager.RemoveFilter(&b);
    manager.RemoveFilter(&a);
}

// Filters that settle late on their own threads, refuse twice, or never settle; the last ends
// Run at the wait limit with a line naming it.
TEST(FlowControlThreaded, FiltersThatSettleLateRefuseOrNever)
{
    constexpr int32_t kSettle = 60000;  // bounds for what must happen; loaded machines are slow
    Journal journal;
    SampleAllocator samples(8, 188);
    SourceFilter source("source", &journal, &samples, Behaviour{5, 0, false});
    SinkFilter sink("sink", &journal, false, Behaviour{20, 2, false});
    CFlowManager manager(true);
    ASSERT_EQ(manager.AddFilter(&sink, text("sink")), S_OK);
    ASSERT_EQ(manager.AddFilter(&source, text("source")), S_OK);
    ASSERT_EQ(manager.ConnectDirect(&source.m_output, &sink.m_input, nullptr), S_OK);

    EXPECT_EQ(manager.Run(), S_FALSE);
    FILTER_STATE state;
    ASSERT_EQ(manager.GetState(kSettle, &state), S_OK);
    EXPECT_EQ(state, FILTER_RUNNING);
    EXPECT_EQ(journal.Count("sink.Pause 5"), 3u);  // refused twice, asked three times
    auto entries = journal.Entries();
    auto first = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
    EXPECT_LT(first("sink.Run"), first("source.Run"));
    EXPECT_LT(first("sink.reached paused"), first("sink.Run"));  // Run waited until paused
    // Data flows only while running.
    while (sink.m_checked < 50)  // bounded by the test's own time limit
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(sink.m_checked, 50u);
    EXPECT_EQ(manager.Pause(), S_FALSE);
    ASSERT_EQ(manager.GetState(kSettle, &state), S_OK);
    EXPECT_EQ(state, FILTER_PAUSED);
    uint32_t delivered = source.m_delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(source.m_delivered, delivered);

    // A filter that never settles: Run takes the request without waiting for it, the next
    // operation gives up at the wait limit. The source now settles within each call, so that
    // on a loaded machine too the sink is the one filter left unsettled at the limit.
    source.SetBehaviour(Behaviour{});
    CFlowManager::SetStateWaitLimit(150);
    sink.SetBehaviour(Behaviour{0, 0, true});
    EXPECT_EQ(manager.Run(), S_FALSE);
    testing::internal::CaptureStdout();
    auto start = Clock::now();
    EXPECT_EQ(manager.Pause(), E_STATE_CHANGING);
    auto took = Clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(took, std::chrono::milliseconds(140));
    // The limit set, not the default of 10 s, is the one it waited for (the line says which).
    EXPECT_NE(out.find("sink has not settled within 150 ms"), std::string::npos) << out;
    testing::internal::CaptureStdout();
    start = Clock::now();
    EXPECT_EQ(manager.Run(), E_STATE_CHANGING);  // a Run that meets it ends at the limit too
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
    testing::internal::GetCapturedStdout();

    // One that answers E_STATE_CHANGING for ever: the request gives up at the limit too.
    sink.SetBehaviour(Behaviour{0, 1000000, false});
    sink.CompleteStateChange();
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.Stop(), E_STATE_CHANGING);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sink stayed busy"), std::string::npos) << out;
    CFlowManager::SetStateWaitLimit(10000);

    sink.SetBehaviour(Behaviour{});
    source.SetBehaviour(Behaviour{});
    EXPECT_EQ(manager.Stop(), S_FALSE);
    ASSERT_EQ(manager.GetState(kSettle, &state), S_OK);
    EXPECT_EQ(state, FILTER_STOPPED);
    manager.Disconnect(&source.m_output);
    manager.RemoveFilter(&source);
    manager.RemoveFilter(&sink);
}

// ---- rate ----

struct RateCase {
    const char* name;
    int32_t rate;
    SEEKING_CAPS source;  // maxForward, maxReverse, ffStep, ffMax, frStep, frMax
    SEEKING_CAPS decoder;
    bool withDecoder;
    HRESULT result;
    int32_t sourceRate, decodeRate;
};

TEST(FlowRate, SplitsTheRateFromTheCapabilities)
{
    const RateCase cases[] = {
        {"decoder plays it", 384, {}, {512, 0, 0, 0, 0, 0}, true, S_OK, 256, 384},
        {"worked example", 2048, {0, 0, 512, 0, 0, 0}, {512, 0, 0, 0, 0, 0}, true, S_OK, 16384, 32},
        {"step 256", 1024, {0, 0, 256, 0, 0, 0}, {512, 0, 0, 0, 0, 0}, true, S_OK, 8192, 32},
        {"step 1", 1024, {0, 0, 1, 0, 0, 0}, {512, 0, 0, 0, 0, 0}, true, S_OK, 512, 512},
        {"no fast forward", 1024, {}, {512, 0, 0, 0, 0, 0}, true, E_FAIL, 0, 0},
        {"negative step", 1024, {0, 0, -5, 0, 0, 0}, {512, 0, 0, 0, 0, 0}, true, E_FAIL, 0, 0},
        {"step 1, decoder maximum 0", 1024, {0, 0, 1, 0, 0, 0}, {}, true, E_FAIL, 0, 0},
        {"plain backward", -256, {0, 256, 0, 0, 256, 0}, {512, 256, 0, 0, 0, 0}, true, S_OK, -256, -256},
        {"fast backward", -1024, {0, 0, 0, 0, 256, 0}, {512, 256, 0, 0, 0, 0}, true, S_OK, -8192, 32},
        {"backward step 1", -1024, {0, 0, 0, 0, 1, 0}, {512, 256, 0, 0, 0, 0}, true, S_OK, -512, 512},
        {"cannot reverse", -256, {}, {512, 256, 0, 0, 0, 0}, true, E_FAIL, 0, 0},
        {"no decoder, normal speed", 256, {}, {}, false, S_OK, 256, 256},
        {"no decoder, other speed", 512, {0, 0, 512, 0, 0, 0}, {}, false, E_FAIL, 0, 0},
        {"INT_MAX", INT_MAX, {0, 0, 512, 0, 0, 0}, {512, 0, 0, 0, 0, 0}, true, E_FAIL, 0, 0},
        {"INT_MAX step 1", INT_MAX, {0, 0, 1, 0, 0, 0}, {512, 0, 0, 0, 0, 0}, true, S_OK, INT_MAX / 2, 512},
        {"INT_MIN", INT_MIN, {0, 0, 0, 0, 512, 0}, {512, 256, 0, 0, 0, 0}, true, E_FAIL, 0, 0},
        {"large, fits", 1 << 20, {0, 0, 1024, 0, 0, 0}, {512, 0, 0, 0, 0, 0}, true, S_OK, 8 << 20, 32},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        PlainFilter source(0, 0, &journal, "source"), decoder(0, 0, &journal, "decoder"), other(0, 0, &journal, "other");
        CFlowManager manager(false);
        source.SetSeeking(FILTER_KIND_SOURCE, c.source);
        decoder.SetSeeking(c.withDecoder ? FILTER_KIND_DECODER : 0, c.decoder);
        ASSERT_EQ(manager.AddFilter(&source, text("source")), S_OK);
        ASSERT_EQ(manager.AddFilter(&decoder, text("decoder")), S_OK);
        ASSERT_EQ(manager.AddFilter(&other, text("other")), S_OK);
        manager.m_rate = 256;  // the rate in force
        EVId id;
        int32_t code;

        testing::internal::CaptureStdout();
        HRESULT hr = manager.SetRate(c.rate);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(hr, c.result);
        int32_t rate = 0;
        manager.GetRate(&rate);
        int32_t* data = nullptr;
        int32_t count = 0;
        if (c.rate == 256) {
            EXPECT_EQ(hr, S_OK);  // the rate in force: nothing to do
            EXPECT_TRUE(journal.Entries().empty());
            continue;
        }
        if (hr != S_OK) {
            EXPECT_EQ(rate, 256);
            EXPECT_EQ(manager.GetEvent(&id, &code, &count, &data, 0), E_NO_EVENT);
            // The filters were told the new rate, then the rate in force again.
            EXPECT_EQ(journal.Count("other.SetParam " + std::to_string(c.rate)), 1u);
            EXPECT_EQ(journal.Entries().back(), "other.SetParam 256");
            EXPECT_EQ(journal.Count("source.SetFilterRate " + std::to_string(c.rate)), 0u);
            continue;
        }
        EXPECT_EQ(rate, c.rate);
        EXPECT_NE(out.find("sourceRate= " + std::to_string(c.sourceRate) + ", decodeRate= " + std::to_string(c.decodeRate)),
                  std::string::npos)
            << out;
        EXPECT_EQ(journal.Count("source.SetFilterRate " + std::to_string(c.sourceRate)), 1u);
        if (c.withDecoder) {
            EXPECT_EQ(journal.Count("decoder.SetFilterRate " + std::to_string(c.decodeRate)), 1u);
        }
        EXPECT_EQ(journal.Count("other.SetFilterRate " + std::to_string(c.rate)), 1u);
        // source x decode = rate x 256, up to the integer divisions.
        int64_t product = int64_t(c.sourceRate) * c.decodeRate, wanted = int64_t(c.rate) * 256;
        EXPECT_LT(std::llabs(std::llabs(product) - std::llabs(wanted)), std::max(std::abs(c.sourceRate), std::abs(c.decodeRate)));
        ASSERT_EQ(manager.GetEvent(&id, &code, &count, &data, 0), S_OK);
        EXPECT_EQ(code, 26);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(data[0], c.rate);
        manager.FreeEventParams(id);
    }
}

TEST(FlowRate, ZeroRateKindsAndCanSetRate)
{
    Journal journal;
    PlainFilter source(0, 0, &journal, "source"), decoder2(0, 0, &journal, "decoder2"), fast(0, 0, &journal, "fast");
    CFlowManager manager(false);
    source.SetSeeking(FILTER_KIND_SOURCE, {0, 0, 1, 4096, 0, 0});
    decoder2.SetSeeking(FILTER_KIND_DECODER2, {});  // a maximum of 0 counts as 512
    fast.SetSeeking(FILTER_KIND_FAST_STEP, {});
    for (PlainFilter* f : {&source, &decoder2, &fast})
        ASSERT_EQ(manager.AddFilter(f, text(f->Name().c_str())), S_OK);

    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.SetRate(0), S_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Somebody set rate equal to 0, auto reset rate to 256 (1X)\nsourceRate= 256, decodeRate= 256\n");
    journal.Clear();
    EXPECT_EQ(manager.SetRate(256), S_OK);  // in force: nothing told, nothing posted
    EXPECT_TRUE(journal.Entries().empty());

    // Step 1 and rate above 256: the fast-step kind gets the decode rate, the second decoder the rate.
    EXPECT_EQ(manager.SetRate(2048), S_OK);
    EXPECT_EQ(journal.Count("source.SetFilterRate 1024"), 1u);
    EXPECT_EQ(journal.Count("fast.SetFilterRate 512"), 1u);
    EXPECT_EQ(journal.Count("decoder2.SetFilterRate 2048"), 1u);

    struct {
        int32_t rate;
        SEEKING_CAPS source;
        HRESULT result;
    } can[] = {
        {100, {}, S_OK},
        {-256, {}, E_FAIL},
        {512, {}, S_OK},            // the decoder plays it
        {1024, {}, E_FAIL},         // no fast forward and beyond the decoder
        {1 << 30, {0, 0, 1, 0, 0, 0}, S_OK},
        {2048, {0, 0, 256, 1024, 0, 0}, S_OK},     // 4 x 512 = 2048
        {4096, {0, 0, 256, 1024, 0, 0}, E_FAIL},
        {-2048, {0, 0, 0, 0, 256, 1024}, S_OK},
        {INT_MIN, {0, 0, 0, 0, 256, 1024}, E_FAIL},
        {-4096, {0, 0, 0, 0, 1, 0}, S_OK},
    };
    for (const auto& c : can) {
        source.SetSeeking(FILTER_KIND_SOURCE, c.source);
        EXPECT_EQ(manager.CanSetRate(c.rate), c.result) << c.rate;
    }
    int32_t rate;
    manager.GetRate(&rate);
    EXPECT_EQ(rate, 2048);  // CanSetRate changes nothing
}

}  // namespace
