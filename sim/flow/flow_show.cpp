// flow_show.cpp: flow-show, the media flow framework on the simulated player for the demo: a
// source feeds a transform whose output pin tees into three sinks, each filter on its own
// thread, with a flush and a stop on the way; then a video filter creates its agent on the
// simulated video firmware, an RPC thread finds it in the filter instance map and it posts
// its end of stream to a recording flow manager. Everything it prints is read back from the
// stand-ins' own counters and journal.
#include "filter_instance_map.h"
#include "filters.h"
#include "rpc_proxy.h"

#include <chrono>
#include <cstdio>
#include <thread>

using namespace flowsim;

namespace {

char* text(const char* s)
{
    return const_cast<char*>(s);
}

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

    if (!set_state({&sinks[0], &sinks[1], &sinks[2], &transform, &source}, FILTER_RUNNING))
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    BYTE info[4] = {1, 2, 3, 4};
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
        sink.Drain(5000);
        printf("%s: %u checked, %u dropped by flush or stop, %u flushes, gaps %u, doubles %u, bad patterns %u\n",
               sink.Name().c_str(), sink.m_checked.load(), sink.m_dropped.load(), sink.m_flushes.load(),
               sink.m_gaps.load(), sink.m_doubles.load(), sink.m_badPattern.load());
        clean = clean && sink.m_gaps == 0 && sink.m_doubles == 0 && sink.m_badPattern == 0 && sink.m_checked > 0 &&
                journal.Count(sink.Name() + ".PrivateInfo 7 4") == 1;
    }
    printf("allocators: %d and %d samples still out\n", sourceSamples.Outstanding(), transformSamples.Outstanding());
    printf("journal (state changes):");
    for (const std::string& entry : journal.Entries())
        if (entry.find("reached") != std::string::npos)
            printf(" [%s]", entry.c_str());
    printf("\n");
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
    return hr == S_OK && found && events.size() == 1 && events[0].code == 18 ? 0 : 1;
}

}  // namespace

int main()
{
    int failed = graph();
    failed |= video();
    printf(failed ? "flow-show: FAILED\n" : "flow-show: all checks passed\n");
    return failed;
}
