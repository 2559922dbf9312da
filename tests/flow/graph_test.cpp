// graph_test.cpp: graphs of the stand-in filters that move data for real on their own
// threads: source, transform and sink; a source feeding three sinks through one output pin;
// state changes that complete late, are refused, or never complete; and the reliability run
// in which a control thread flushes, stops and restarts a running tee for a count of steps;
// a sample held inside a filter across a stop and a restart of its graph.
#include "filters.h"
#include "flow_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace flowsim;
using Clock = std::chrono::steady_clock;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

// Waits for the condition however long a loaded machine takes: the test's time limit bounds it.
bool wait_for(const std::function<bool()>& condition)
{
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Asks each filter for a state, in the order given, and waits until all are there. With
// stagger, waits 0-2 ms after each request, so that data flows while some filters have
// completed the change and others have not been asked yet.
void set_state(std::vector<StandInFilter*> filters, FILTER_STATE state, std::mt19937* stagger = nullptr)
{
    for (StandInFilter* filter : filters) {
        HRESULT hr = state == FILTER_RUNNING ? filter->Run() : state == FILTER_PAUSED ? filter->Pause(4) : filter->Stop();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << filter->Name();
        if (stagger)
            std::this_thread::sleep_for(std::chrono::milliseconds((*stagger)() % 3));
    }
    for (StandInFilter* filter : filters)
        ASSERT_TRUE(filter->WaitState(state, 5000)) << filter->Name();
}

void expect_clean(SinkFilter& sink)
{
    EXPECT_EQ(sink.m_gaps, 0u) << sink.Name();
    EXPECT_EQ(sink.m_doubles, 0u) << sink.Name();
    EXPECT_EQ(sink.m_badPattern, 0u) << sink.Name();
}

TEST(GraphThreaded, SourceTransformSink)
{
    Journal journal;
    RecordingFlowManager manager(&journal);
    SampleAllocator sourceSamples(8, 188, &journal, "sourceSamples"), transformSamples(4, 188, &journal, "transformSamples");
    SourceFilter source("source", &journal, &sourceSamples, Behaviour{2, 0, false});
    TransformFilter transform("transform", &journal, &transformSamples, Behaviour{1, 0, false});
    SinkFilter sink("sink", &journal, true, Behaviour{3, 0, false});
    for (StandInFilter* filter : std::vector<StandInFilter*>{&source, &transform, &sink})
        ASSERT_EQ(manager.AddFilter(filter, text(filter->Name().c_str())), S_OK);
    ASSERT_EQ(manager.ConnectDirect(&source.m_output, &transform.m_input, nullptr), S_OK);
    ASSERT_EQ(manager.ConnectDirect(&transform.m_output, &sink.m_input, nullptr), S_OK);
    ASSERT_EQ(transform.m_output.SetAllocator(&transformSamples), S_OK);

    set_state({&sink, &transform, &source}, FILTER_RUNNING);
    ASSERT_TRUE(wait_for([&] { return sink.m_checked >= 200; }));

    BYTE info[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(source.m_output.DeliverPrivateInfo(5, info, 8), S_OK);
    EXPECT_EQ(source.m_output.DeliverPrivateInfo(info, 4), S_OK);
    EXPECT_EQ(source.m_output.DeliverValue(42), S_OK);
    EXPECT_EQ(source.m_output.DeliverSignal(), S_OK);
    EXPECT_EQ(transform.m_output.SetWritePointer(info), S_OK);
    EXPECT_EQ(source.m_output.DeliverFlush(), S_OK);
    EXPECT_EQ(sink.m_flushes, 1u);
    uint32_t afterFlush = sink.m_checked;
    ASSERT_TRUE(wait_for([&] { return sink.m_checked >= afterFlush + 100; }));

    set_state({&source, &transform, &sink}, FILTER_STOPPED);
    ASSERT_TRUE(sink.Drain(5000));
    expect_clean(sink);
    EXPECT_EQ(transform.m_badSamples, 0u);
    EXPECT_EQ(sourceSamples.Outstanding(), 0);
    EXPECT_EQ(transformSamples.Outstanding(), 0);
    EXPECT_EQ(sourceSamples.DoubleReturns() + transformSamples.DoubleReturns(), 0);
    for (const char* entry : {"sink.PrivateInfo 5 8", "sink.PrivateInfo 4", "sink.DeliverValue 42", "sink.DeliverSignal",
                              "transformSamples.SetWritePointer", "transform.reached running", "sink.reached stopped"})
        EXPECT_EQ(journal.Count(entry), 1u) << entry;
    EXPECT_EQ(transformSamples.LastWritePointer(), info);
}

TEST(GraphThreaded, OneOutputPinIntoThreeSinks)
{
    Journal journal;
    SampleAllocator samples(6, 188, &journal);
    SourceFilter source("source", &journal, &samples);
    SinkFilter sinks[3] = {{"sink0", &journal}, {"sink1", &journal}, {"sink2", &journal}};
    for (SinkFilter& sink : sinks)
        ASSERT_EQ(source.m_output.Connect(&sink.m_input, nullptr), S_OK);

    set_state({&sinks[0], &sinks[1], &sinks[2], &source}, FILTER_RUNNING);
    ASSERT_TRUE(wait_for([&] { return sinks[2].m_checked >= 300; }));
    set_state({&source}, FILTER_STOPPED);
    for (SinkFilter& sink : sinks)
        ASSERT_TRUE(sink.Drain(5000));
    // The source stopped while every sink ran: all three saw the same numbers, from 1 on.
    std::vector<uint32_t> sequence = sinks[0].Sequence();
    ASSERT_FALSE(sequence.empty());
    EXPECT_EQ(sequence.front(), 1u);
    EXPECT_EQ(sequence.size(), source.m_delivered);
    for (SinkFilter& sink : sinks) {
        expect_clean(sink);
        EXPECT_EQ(sink.Sequence(), sequence) << sink.Name();
    }
    EXPECT_EQ(samples.Outstanding(), 0);
    set_state({&sinks[0], &sinks[1], &sinks[2]}, FILTER_STOPPED);
}

TEST(GraphThreaded, StateChangesCompleteLateAreRefusedOrNeverComplete)
{
    Journal journal;
    SinkFilter late("late", &journal, false, Behaviour{50, 0, false});
    SinkFilter refusing("refusing", &journal, false, Behaviour{0, 2, false});
    SinkFilter never("never", &journal, false, Behaviour{0, 0, true});

    auto start = Clock::now();
    EXPECT_EQ(late.Run(), S_FALSE);
    FILTER_STATE state;
    late.GetState(&state);
    EXPECT_EQ(state, FILTER_CHANGING);
    ASSERT_TRUE(late.WaitState(FILTER_RUNNING, 5000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

    EXPECT_EQ(refusing.Pause(4), E_STATE_CHANGING);
    EXPECT_EQ(refusing.Pause(4), E_STATE_CHANGING);
    EXPECT_EQ(refusing.Pause(4), S_FALSE);
    EXPECT_TRUE(refusing.WaitState(FILTER_PAUSED, 5000));

    EXPECT_EQ(never.Run(), S_FALSE);
    EXPECT_FALSE(never.WaitState(FILTER_RUNNING, 100));
    never.GetState(&state);
    EXPECT_EQ(state, FILTER_CHANGING);
    EXPECT_EQ(journal.Count("refusing.Pause 4"), 3u);
    EXPECT_EQ(journal.Count("late.reached running"), 1u);
    EXPECT_EQ(journal.Count("never.reached running"), 0u);
    late.Stop();
    refusing.Stop();
    ASSERT_TRUE(late.WaitState(FILTER_STOPPED, 5000));
    ASSERT_TRUE(refusing.WaitState(FILTER_STOPPED, 5000));
}

// Source, tee, three sinks, each on its own thread, while a control thread flushes, stops and
// restarts them (a count of steps, and on until every sink has checked 100 samples, however
// slow the machine): no sample lost or doubled outside a flush or stop, every sample back in
// the allocator.
TEST(GraphThreaded, ReliabilityFlushStopRestart)
{
    Journal journal;
    SampleAllocator samples(8, 188);
    SourceFilter source("source", &journal, &samples, Behaviour{1, 0, false});
    SinkFilter sinks[3] = {{"sink0", &journal, false, Behaviour{2, 0, false}},
                           {"sink1", &journal, false, Behaviour{0, 0, false}},
                           {"sink2", &journal, false, Behaviour{3, 0, false}}};
    for (SinkFilter& sink : sinks)
        ASSERT_EQ(source.m_output.Connect(&sink.m_input, nullptr), S_OK);
    std::vector<StandInFilter*> downstreamFirst = {&sinks[0], &sinks[1], &sinks[2], &source};
    std::vector<StandInFilter*> upstreamFirst = {&source, &sinks[0], &sinks[1], &sinks[2]};

    set_state(downstreamFirst, FILTER_RUNNING);
    std::mt19937 random(7);
    int flushes = 0, restarts = 0;
    constexpr int kSteps = 150;
    auto checked_enough = [&] {
        return std::all_of(std::begin(sinks), std::end(sinks), [](SinkFilter& s) { return s.m_checked > 100u; });
    };
    for (int step = 0; step < kSteps || !checked_enough(); ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        switch (random() % 3) {
        case 0:
            ASSERT_EQ(source.m_output.DeliverFlush(), S_OK);
            ++flushes;
            break;
        case 1:
            // Stopped in a mixed order, staggered: a walk may meet a stopped sink half way, and
            // a sample may reach a sink whose stop completes while it takes it.
            set_state(random() % 2 ? upstreamFirst : downstreamFirst, FILTER_STOPPED, &random);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
            set_state(downstreamFirst, FILTER_RUNNING, &random);
            ++restarts;
            break;
        default:
            set_state({&sinks[random() % 3]}, FILTER_PAUSED);
            set_state(downstreamFirst, FILTER_RUNNING);
            break;
        }
    }
    set_state(upstreamFirst, FILTER_STOPPED);
    for (SinkFilter& sink : sinks) {
        ASSERT_TRUE(sink.Drain(5000));
        expect_clean(sink);
        EXPECT_GT(sink.m_checked, 100u) << sink.Name();
    }
    EXPECT_GT(flushes, 10);
    EXPECT_GT(restarts, 10);
    EXPECT_EQ(samples.Outstanding(), 0);
    EXPECT_EQ(samples.DoubleReturns(), 0);
}

// Holds the threads that pass it until it is opened; counts them.
class Gate {
public:
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void WaitArrival()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_arrived > 0; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

// Waits until the graph's filters agree on state, however long a loaded machine takes.
void wait_graph(CFlowManager& manager, FILTER_STATE wanted)
{
    FILTER_STATE state = FILTER_CHANGING;
    while (manager.GetState(-1, &state) != S_OK || state != wanted)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A data thread apart from the state thread: it delivers sample 1, which the filter under test
// holds right after its streaming check while the graph is stopped and run again, then sample
// 2. Sample 1 belongs to the stopped stream: dropped by the filter that held it, it never
// reaches the restarted sink, which sees 2 alone.
TEST(GraphThreaded, ASampleHeldAcrossAStopAndRestartNeverReachesTheNewStream)
{
    for (const bool holdInTransform : {true, false}) {
        SCOPED_TRACE(holdInTransform ? "held in the transform" : "held in the sink");
        Journal journal;
        SampleAllocator samples(4, 188), transformSamples(4, 188);
        PlainFilter feeder(0, 1, &journal, "feeder");
        TransformFilter transform("transform", &journal, &transformSamples, Behaviour{1, 0, false});
        SinkFilter sink("sink", &journal, holdInTransform, Behaviour{2, 0, false});
        CFlowManager manager(false);
        CFlowManager::SetStateWaitLimit(600000);  // bounds only a hang: the test's time limit is shorter
        std::vector<std::pair<CBaseFilter*, const char*>> graph = {{&feeder, "feeder"}, {&sink, "sink"}};
        if (holdInTransform)
            graph.insert(graph.begin() + 1, {&transform, "transform"});
        for (auto [filter, name] : graph)
            ASSERT_EQ(manager.AddFilter(filter, text(name)), S_OK);
        if (holdInTransform) {
            ASSERT_EQ(manager.ConnectDirect(feeder.Out(0), &transform.m_input, nullptr), S_OK);
            ASSERT_EQ(manager.ConnectDirect(&transform.m_output, &sink.m_input, nullptr), S_OK);
        } else {
            ASSERT_EQ(manager.ConnectDirect(feeder.Out(0), &sink.m_input, nullptr), S_OK);
        }
        StandInFilter& held = holdInTransform ? static_cast<StandInFilter&>(transform) : sink;
        Gate gate;
        held.m_afterStreamingCheck = [&] { gate.Pass(); };

        EXPECT_EQ(manager.Run(), S_FALSE);
        wait_graph(manager, FILTER_RUNNING);
        HRESULT answers[2] = {E_FAIL, E_FAIL};
        std::thread data([&] {
            for (uint32_t seq : {1u, 2u}) {
                IMediaSample* sample = nullptr;
                while (samples.GetBuffer(&sample, 5) != S_OK) {
                }
                BYTE* bytes;
                sample->GetPointer(&bytes);
                std::memcpy(bytes, &seq, 4);
                for (int i = 4; i < sample->GetSize(); ++i)
                    bytes[i] = pattern_byte(seq, i);
                sample->SetActualDataLength(sample->GetSize());
                answers[seq - 1] = feeder.Out(0)->Deliver(sample);
                if (static_cast<Sample*>(sample)->IsOut())
                    samples.ReleaseBuffer(sample);
            }
        });
        gate.WaitArrival();
        EXPECT_EQ(manager.Stop(), S_FALSE);
        wait_graph(manager, FILTER_STOPPED);
        EXPECT_EQ(manager.Run(), S_FALSE);
        wait_graph(manager, FILTER_RUNNING);
        gate.Open();
        data.join();

        ASSERT_TRUE(sink.Drain(60000));
        EXPECT_EQ(sink.Sequence(), std::vector<uint32_t>{2});
        EXPECT_EQ(held.m_stale, 1u);
        EXPECT_EQ(answers[0], E_FILTER_STOPPED);
        EXPECT_EQ(answers[1], S_OK);
        expect_clean(sink);
        EXPECT_EQ(transform.m_badSamples, 0u);

        EXPECT_EQ(manager.Stop(), S_FALSE);
        wait_graph(manager, FILTER_STOPPED);
        EXPECT_EQ(samples.Outstanding(), 0);
        EXPECT_EQ(transformSamples.Outstanding(), 0);
        CFlowManager::SetStateWaitLimit(10000);
        feeder.Out(0)->Disconnect();
        transform.m_output.Disconnect();
        for (auto [filter, name] : graph)
            manager.RemoveFilter(filter);
    }
}

// The transform delivers under its stream lock, so that its stop waits for a delivery in hand:
// the sink holds the delivering thread right after its streaming check (inside the transform's
// delivery) while the transform's stop falls due; the transform reaches "stopped" only once
// the sink lets the thread go.
TEST(GraphThreaded, TheTransformStopsOnlyAfterTheDeliveryInHandReturns)
{
    Journal journal;
    SampleAllocator samples(4, 188), transformSamples(4, 188);
    PlainFilter feeder(0, 1, &journal, "feeder");
    TransformFilter transform("transform", &journal, &transformSamples, Behaviour{0, 0, false});
    SinkFilter sink("sink", &journal, true, Behaviour{0, 0, false});
    CFlowManager manager(false);
    CFlowManager::SetStateWaitLimit(600000);  // bounds only a hang: the test's time limit is shorter
    const std::pair<CBaseFilter*, const char*> graph[] = {{&feeder, "feeder"}, {&transform, "transform"}, {&sink, "sink"}};
    for (auto [filter, name] : graph)
        ASSERT_EQ(manager.AddFilter(filter, text(name)), S_OK);
    ASSERT_EQ(manager.ConnectDirect(feeder.Out(0), &transform.m_input, nullptr), S_OK);
    ASSERT_EQ(manager.ConnectDirect(&transform.m_output, &sink.m_input, nullptr), S_OK);
    Gate gate;
    sink.m_afterStreamingCheck = [&] { gate.Pass(); };
    EXPECT_EQ(manager.Run(), S_FALSE);
    wait_graph(manager, FILTER_RUNNING);

    HRESULT answer = E_FAIL;
    std::thread data([&] {
        IMediaSample* sample = nullptr;
        while (samples.GetBuffer(&sample, 5) != S_OK) {
        }
        BYTE* bytes;
        sample->GetPointer(&bytes);
        const uint32_t seq = 1;
        std::memcpy(bytes, &seq, 4);
        for (int i = 4; i < sample->GetSize(); ++i)
            bytes[i] = pattern_byte(seq, i);
        sample->SetActualDataLength(sample->GetSize());
        answer = feeder.Out(0)->Deliver(sample);
        if (static_cast<Sample*>(sample)->IsOut())
            samples.ReleaseBuffer(sample);
    });
    gate.WaitArrival();
    EXPECT_EQ(transform.Stop(), S_FALSE);
    // The stop is journaled as reached just before it takes the stream lock to complete.
    while (journal.Count("transform.reached stopped") == 0)
        std::this_thread::yield();
    // The delivery in hand holds the lock throughout: every look finds it taken, and the
    // stop still waiting.
    int free = 0;
    for (int i = 0; i < 1000; ++i)
        free += transform.StreamLockFree();
    EXPECT_EQ(free, 0);
    FILTER_STATE state = FILTER_CHANGING;
    EXPECT_EQ(transform.GetState(&state), S_OK);
    EXPECT_NE(state, FILTER_STOPPED);
    gate.Open();
    data.join();
    EXPECT_TRUE(transform.WaitState(FILTER_STOPPED, 600000));
    // The sample was in the transform's stream when it was checked and delivered whole.
    EXPECT_EQ(answer, S_OK);
    ASSERT_TRUE(sink.Drain(60000));
    EXPECT_EQ(sink.Sequence(), std::vector<uint32_t>{1});
    EXPECT_EQ(transform.m_stale, 0u);

    // The rest of the graph stops on its own (the manager stops only a graph in one state).
    sink.Stop();
    feeder.Stop();
    wait_graph(manager, FILTER_STOPPED);
    EXPECT_EQ(samples.Outstanding(), 0);
    EXPECT_EQ(transformSamples.Outstanding(), 0);
    CFlowManager::SetStateWaitLimit(10000);
    feeder.Out(0)->Disconnect();
    transform.m_output.Disconnect();
    for (auto [filter, name] : graph)
        manager.RemoveFilter(filter);
}

}  // namespace
