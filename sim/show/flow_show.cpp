// flow_show.cpp: flow-show, the media flow framework on the simulated player for the demo: a
// source feeds a transform whose output pin tees into three sinks, each filter on its own
// thread, with a flush and a stop on the way; then a video filter creates its agent on the
// simulated video firmware, an RPC thread finds it in the filter instance map and it posts
// its end of stream to a recording flow manager; last a flow manager levels and drives a graph
// through its command interpreter (play, speed, step, stop) under its own reference clock, with
// its rate events handled on the "FlowManager" thread. Everything it prints is read back from
// the stand-ins' own counters and journal, the manager's events and the clock's record.
#include "program_usage.h"
#include "filter_instance_map.h"
#include "filters.h"
#include "flow_manager.h"
#include "pli.h"
#include "reference_clock.h"
#include "rpc_proxy.h"

#include <atomic>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace flowsim;

namespace {

// Runs three self-checking scenes and fails the program if one of them fails. graph drives filters
// directly through set_state, sends private data and a flush, then checks the sinks' counters;
// video looks a filter up by its agent id from a second thread; managed leaves state changes to
// CFlowManager commands and compares the rate events seen by two readers. Allocators and the
// Journal are locals handed to the filters by pointer, so they are declared first and outlive
// them.
char* text(const char* s)
{
    return const_cast<char*>(s);
}

// Asks every filter for the state before waiting on one, because filters on their own threads may
// need their neighbours to move before they can settle. Requests go out in list order, and the
// first filter that misses its wait ends the call with false.
bool set_state(std::initializer_list<StandInFilter*> filters, FILTER_STATE state)
{
    for (StandInFilter* filter : filters)
        state == FILTER_RUNNING ? filter->Run() : filter->Stop();
    for (StandInFilter* filter : filters)
        if (!filter->WaitState(state, 5000)) {
            printf("%s did not reach its state\n", filter->Name().c_str());
            return false;
        }
    return true;
}

int graph()
{
    Journal journal;
    RecordingFlowManager manager(&journal);
    SampleAllocator sourceSamples(8, 188), transformSamples(8, 188);
    SourceFilter source("source", &journal, &sourceSamples, Behaviour{5, 0, false});
    TransformFilter transform("transform", &journal, &transformSamples, Behaviour{2, 0, false});
    SinkFilter sinks[3] = {{"sink0", &journal, true}, {"sink1", &journal, true}, {"sink2", &journal, true}};
    manager.AddFilter(&source, text("source"));
    manager.AddFilter(&transform, text("transform"));
    manager.ConnectDirect(&source.m_output, &transform.m_input, nullptr);
    for (SinkFilter& sink : sinks) {
        manager.AddFilter(&sink, text(sink.Name().c_str()));
        manager.ConnectDirect(&transform.m_output, &sink.m_input, nullptr);
    }
    printf("graph: source -> transform -> (sink0, sink1, sink2), 188-byte samples\n");

    // Downstream filters are started first, so the receivers have been asked to run before the
    // source; the stop below goes the other way, source first.
    if (!set_state({&sinks[0], &sinks[1], &sinks[2], &transform, &source}, FILTER_RUNNING))
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    BYTE info[4] = {1, 2, 3, 4};
    // Sent at the source, so it must pass through the transform to reach the sinks, where the
    // journal check expects id 7 and length 4 exactly once per sink.
    HRESULT info_hr = source.m_output.DeliverPrivateInfo(7, info, 4);
    HRESULT flush_hr = source.m_output.DeliverFlush();
    printf("after 200 ms running: private info %s, flush %s\n", info_hr == S_OK ? "S_OK" : "failed",
           flush_hr == S_OK ? "S_OK" : "failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!set_state({&source, &transform, &sinks[0], &sinks[1], &sinks[2]}, FILTER_STOPPED))
        return 1;

    bool clean = true;
    printf("source: %u samples delivered, %u walks cut short by a stopped filter\n", source.m_delivered.load(),
           source.m_cut.load());
    for (SinkFilter& sink : sinks) {
        // Drain comes before the counters are read, so that samples still waiting in the sink are
        // dealt with first.
        sink.Drain(5000);
        printf("%s: %u checked, %u dropped by flush or stop, %u flushes, gaps %u, doubles %u, bad patterns %u\n",
               sink.Name().c_str(), sink.m_checked.load(), sink.m_dropped.load(), sink.m_flushes.load(),
               sink.m_gaps.load(), sink.m_doubles.load(), sink.m_badPattern.load());
        // m_checked > 0 is needed because a sink that received nothing would also show no gaps,
        // doubles or bad patterns.
        clean = clean && sink.m_gaps == 0 && sink.m_doubles == 0 && sink.m_badPattern == 0 && sink.m_checked > 0 &&
                journal.Count(sink.Name() + ".PrivateInfo 7 4") == 1;
    }
    printf("allocators: %d and %d samples still out\n", sourceSamples.Outstanding(), transformSamples.Outstanding());
    printf("journal (state changes):");
    for (const std::string& entry : journal.Entries())
        if (entry.find("reached") != std::string::npos)
            printf(" [%s]", entry.c_str());
    printf("\n");
    // A sample still out after the stop was not given back to its allocator, so both counts must
    // be 0.
    return clean && sourceSamples.Outstanding() == 0 && transformSamples.Outstanding() == 0 ? 0 : 1;
}

int video()
{
    initRPCProxy(registerReplyHandler(nullptr));
    Journal journal;
    RecordingFlowManager manager(&journal);
    CVideoFilter filter;
    manager.AddFilter(&filter, text("video decoder"));
    HRESULT hr = filter.CreateAgent(1, 0);
    int32_t id = -1;
    filter.GetAgentId(&id);
    printf("video filter: CreateAgent %s, agent instance id 0x%x\n", hr == S_OK ? "S_OK" : "E_FAIL", unsigned(id));
    // What an RPC server thread does when the firmware reports the end of the stream.
    bool found = false;
    // The lambda sets found by reference; join comes before it is read, so no lock is needed. The
    // cast relies on id belonging to the CVideoFilter created above.
    std::thread server([&] {
        found = g_FilterInstanceMap.CallFilter(id, [](CBaseFilter* f) { static_cast<CVideoFilter*>(f)->PostEOSEvent(); });
    });
    server.join();
    auto events = manager.TakeEvents();
    printf("lookup of 0x%x from another thread: %s; the manager's events:", unsigned(id), found ? "found" : "not found");
    for (const auto& event : events)
        printf(" %d (%zu data words)", event.code, event.data.size());
    printf("\n");
    filter.UnregisterAgent();
    printf("after UnregisterAgent, lookup of 0x%x: %s\n", unsigned(id),
           g_FilterInstanceMap.LookupFilter(id) ? "found" : "not found");
    deinitRPCProxy();
    // Passing needs exactly one event, with code 18; the lookup after UnregisterAgent is printed
    // but not checked.
    return hr == S_OK && found && events.size() == 1 && events[0].code == 18 ? 0 : 1;
}

// Rate events go to the manager's own thread, which shows them and hands the code on.
class ShowManager : public CFlowManager {
public:
    ShowManager() : CFlowManager(true) {}
    // Claims code 26, the rate event, and no other.
    int IsInternalEvent(int32_t code) override { return code == 26; }
    int HandleInternalEvent(int32_t code, int32_t* data, int32_t count) override
    {
        if (count == 1)
            printf("  [FlowManager thread] event %d: rate %d\n", code, int(data[0]));
        ++handled;
        // The base call has to stay: managed expects the application to read as many rate events
        // as were handled here.
        return CFlowManager::HandleInternalEvent(code, data, count);
    }
    // Atomic because the manager's thread adds to it and the main thread reads it.
    std::atomic<int> handled{0};
};

// Flushing before and after keeps the echoed command ahead of the output it causes, and that
// output ahead of what follows, even when stdout is a file.
bool command(CFlowManager& manager, const char* text)
{
    printf("> %s\n", text);
    fflush(stdout);
    HRESULT hr = manager.ExecuteCommand(const_cast<char*>(text));
    fflush(stdout);
    return hr == S_OK;
}

// GetState must both succeed and report the wanted state; settling in another one counts as
// failure.
bool settle(CFlowManager& manager, FILTER_STATE wanted)
{
    FILTER_STATE state = -1;
    return manager.GetState(5000, &state) == S_OK && state == wanted;
}

int managed()
{
    if (pli_init() != 0)
        return 1;
    Journal journal;
    SampleAllocator sourceSamples(8, 188), transformSamples(8, 188);
    SourceFilter source("source", &journal, &sourceSamples, Behaviour{5, 0, false});
    TransformFilter decoder("decoder", &journal, &transformSamples, Behaviour{10, 1, false});
    SinkFilter sinks[2] = {{"sink0", &journal, true, Behaviour{3, 0, false}}, {"sink1", &journal, true}};
    source.SetSeeking(FILTER_KIND_SOURCE, {0, 256, 512, 16384, 256, 4096});
    decoder.SetSeeking(FILTER_KIND_DECODER, {512, 256, 0, 0, 0, 0});
    // Declared after the filters, so it is destroyed before them, while the pointers it was given
    // are still valid.
    ShowManager manager;
    // Added downstream first: levelling puts them in order.
    for (StandInFilter* f : std::initializer_list<StandInFilter*>{&sinks[1], &sinks[0], &decoder, &source})
        manager.AddFilter(f, text(f->Name().c_str()));
    manager.ConnectDirect(&source.m_output, &decoder.m_input, nullptr);
    for (SinkFilter& sink : sinks)
        manager.ConnectDirect(&decoder.m_output, &sink.m_input, nullptr);
    manager.StartEventThread();
    printf("\nflow manager: source -> decoder -> (sink0, sink1), added sinks first; the decoder refuses once\n");

    bool ok = command(manager, "flow:play") && settle(manager, FILTER_RUNNING);
    printf("levelled order:");
    for (int i = 0; i < manager.m_IFilterArr.GetCount(); ++i) {
        auto* f = static_cast<StandInFilter*>(manager.m_IFilterArr[i]);
        printf(" %s (%d)", f->Name().c_str(), int(f->m_level));
    }
    printf("\npause requests, in the order asked:");
    for (const std::string& entry : journal.Entries())
        if (entry.find(".Pause") != std::string::npos)
            printf(" [%s]", entry.c_str());
    printf("\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The command stands before && ok so that it runs even after an earlier failure; the reverse
    // order would skip it.
    ok = command(manager, "speed 2048") && ok;
    ok = command(manager, "getspeed") && ok;

    auto* clock = static_cast<CReferenceClock*>(manager.m_pRefClock);
    uint32_t phys = 0;
    clock->GetRecordAddresses(&phys, nullptr, nullptr);
    // Starting from 0 makes the value read after the sleep the elapsed time in clock ticks.
    clock->SetPresentationTime(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t now = 0;
    clock->GetPresentationTime(&now);
    printf("clock record at physical 0x%x: presentation time %lld ticks after 100 ms\n", unsigned(phys), (long long)now);
    ok = command(manager, "step") && ok;
    uint8_t mode[4];
    clock->GetClockMode(mode);
    printf("clock mode bytes in single-step mode: %u %u %u %u\n", mode[0], mode[1], mode[2], mode[3]);
    ok = command(manager, "play") && settle(manager, FILTER_RUNNING) && ok;
    // Overwrites the single-step bytes, so the mode[2] == 1 test at the end concerns the mode
    // after play.
    clock->GetClockMode(mode);
    printf("clock mode bytes after play: %u %u %u %u\n", mode[0], mode[1], mode[2], mode[3]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ok = command(manager, "stop") && settle(manager, FILTER_STOPPED) && ok;
    ok = command(manager, "decoder:") && ok;
    ok = !command(manager, "volume 3") && ok;  // the base filter has no commands
    ok = command(manager, "Flow:help") && ok;

    int rateEvents = 0;
    EVId id;
    int32_t code;
    // Reads until a wait of 200 brings no event, and releases the parameters of each one read. The
    // event thread is still running here, so a late rate event can still be counted on both sides.
    while (manager.GetEvent(&id, &code, nullptr, nullptr, 200) == S_OK) {
        rateEvents += code == 26;
        manager.FreeEventParams(id);
    }
    manager.StopEventThread();
    printf("application read %d rate events; the FlowManager thread handled %d\n", rateEvents, manager.handled.load());
    for (SinkFilter& sink : sinks) {
        sink.Drain(5000);
        printf("%s: %u checked, gaps %u, doubles %u, bad patterns %u\n", sink.Name().c_str(), sink.m_checked.load(),
               sink.m_gaps.load(), sink.m_doubles.load(), sink.m_badPattern.load());
        ok = ok && sink.m_checked > 0 && sink.m_gaps == 0 && sink.m_doubles == 0 && sink.m_badPattern == 0;
    }
    manager.Disconnect(&source.m_output);
    manager.Disconnect(&decoder.m_output);
    // At least two rate events are required, so two equal counts of 0 do not pass.
    return ok && rateEvents >= 2 && rateEvents == manager.handled && mode[2] == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 0, 0,
                       "usage: flow-show (builds filter graphs on the simulated player and checks what they deliver)\n");
    // The scenes run one after another even if an earlier one failed, and their results are
    // combined with OR.
    int failed = graph();
    failed |= video();
    failed |= managed();
    printf(failed ? "flow-show: FAILED\n" : "flow-show: all checks passed\n");
    return failed;
}
