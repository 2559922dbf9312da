// video_filter_test.cpp: the filter instance map, and the video filter creating its agent on
// the simulated video firmware (suites named "Threaded" run the RPC server threads), posting
// its end of stream, and leaving the map when deleted while RPC threads look filters up.
#include "bounds.h"
#include "filter_instance_map.h"
#include "filters.h"
#include "flow_test_support.h"
#include "rpc_agents.h"
#include "rpc_link.h"
#include "rpc_stub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace flowsim;
using sim::rpc::Fault;
using sim::rpc::Processor;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

TEST(FilterInstanceMap, RegistersLooksUpAndUnregistersInOrder)
{
    CFilterInstanceMap map(16);
    CBaseFilter a, b, c, d;
    EXPECT_EQ(map.LookupFilter(5), nullptr);
    map.RegisterFilter(&a, 5);
    map.RegisterFilter(&b, 7);
    map.RegisterFilter(&c, 9);
    map.UnregisterFilter(7);
    EXPECT_EQ(map.m_mapItems, 2);
    EXPECT_EQ(map.m_map[0].filter, &a);
    EXPECT_EQ(map.m_map[1].filter, &c);
    EXPECT_EQ(map.LookupFilter(9), &c);
    EXPECT_EQ(map.LookupFilter(7), nullptr);
    map.UnregisterFilter(42);  // unknown: nothing happens
    EXPECT_EQ(map.m_mapItems, 2);

    // The same id twice: the first wins, one unregistration removes the first only.
    map.RegisterFilter(&d, 5);
    EXPECT_EQ(map.LookupFilter(5), &a);
    map.UnregisterFilter(5);
    EXPECT_EQ(map.LookupFilter(5), &d);

    // Every entry of one filter goes at once; CallFilter runs under the map's lock.
    map.RegisterFilter(&c, 11);
    map.UnregisterFilter(&c);
    EXPECT_EQ(map.m_mapItems, 1);
    CBaseFilter* called = nullptr;
    EXPECT_TRUE(map.CallFilter(5, [&](CBaseFilter* f) { called = f; }));
    EXPECT_EQ(called, &d);
    EXPECT_FALSE(map.CallFilter(9, [&](CBaseFilter*) { ADD_FAILURE(); }));
}

TEST(FilterInstanceMapDeathTest, SizeAndRoomAreChecked)
{
    EXPECT_DEATH(CFilterInstanceMap(0), "Assertion `mapSize > 0' failed");
    EXPECT_DEATH(
        {
            CFilterInstanceMap map(16);
            CBaseFilter filter;
            for (int id = 0; id < 17; ++id)
                map.RegisterFilter(&filter, id);
        },
        "Assertion `m_mapItems < m_mapSize' failed");
}

TEST(FilterInstanceMap, TheGlobalMapHasSixteenEntries)
{
    EXPECT_EQ(g_FilterInstanceMap.m_mapSize, 16);
    EXPECT_EQ(g_FilterInstanceMap.m_mapItems, 0);
}

TEST(VideoFilter, PostsEndOfStreamToItsManager)
{
    Journal journal;
    RecordingFlowManager manager(&journal);
    CVideoFilter filter;
    int32_t id = 0;
    EXPECT_EQ(filter.GetAgentId(&id), S_OK);
    EXPECT_EQ(id, -1);

    // Not in a graph: refused with the line, not a crash.
    testing::internal::CaptureStdout();
    EXPECT_EQ(filter.PostEOSEvent(), E_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 32), "ERROR_DETECT in video_filter.cpp");

    ASSERT_EQ(manager.AddFilter(&filter, text("video")), S_OK);
    EXPECT_EQ(filter.PostEOSEvent(), S_OK);
    auto events = manager.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 18);
    EXPECT_TRUE(events[0].data.empty());

    // A full event queue: the post is refused and the filter answers E_FAIL.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(filter.PostEOSEvent(), S_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(filter.PostEOSEvent(), E_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR_DETECT"), std::string::npos);
    EXPECT_EQ(manager.TakeEvents().size(), 32u);
}

class VideoFilterThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);
        initRPCProxy(registerReplyHandler(nullptr));
        CVideoFilter::SetRetryLimit(1000);
    }
    void TearDown() override
    {
        sim::rpc::reset();
        EXPECT_EQ(deinitRPCProxy(), 1);
        rpcSetReplyTimeout(test::kMustAnswerMs);
        CVideoFilter::SetRetryLimit(1000);
        EXPECT_EQ(g_FilterInstanceMap.GetCount(), 0);
    }

    static std::vector<uint8_t> reply(uint32_t result, uint32_t data) { return sim::rpc::words({result, data}); }
};

TEST_F(VideoFilterThreaded, CreatesItsAgentAndRegistersUnderItsId)
{
    CVideoFilter filter;
    ASSERT_EQ(filter.CreateAgent(3, 0), S_OK);
    int32_t id = 0;
    filter.GetAgentId(&id);
    EXPECT_EQ(id, 0x10);
    EXPECT_EQ(g_FilterInstanceMap.LookupFilter(0x10), &filter);

    // Procedure 10 as the firmware read it.
    ASSERT_TRUE(sim::rpc::wait_requests(Processor::Video, 1, test::kMustAnswerMs));
    sim::rpc::Message request = sim::rpc::requests(Processor::Video).back();
    EXPECT_EQ(request.program, 100u);
    EXPECT_EQ(request.version, 0u);
    EXPECT_EQ(request.procedure, 10u);
    EXPECT_EQ(request.device, 5);  // the video pair's second device
    EXPECT_NE(request.taskID, 0u);
    EXPECT_EQ(request.decodeError, "");
    EXPECT_EQ(request.field("type"), 3);

    // A second agent: the filter is registered twice; deleting it removes both entries.
    ASSERT_EQ(filter.CreateAgent(5, 0), S_OK);
    EXPECT_EQ(g_FilterInstanceMap.LookupFilter(0x11), &filter);
    EXPECT_EQ(g_FilterInstanceMap.LookupFilter(0x10), &filter);
    EXPECT_EQ(sim::rpc::requests(Processor::Video).back().field("type"), 5);
    EXPECT_EQ(filter.UnregisterAgent(), S_OK);  // the last agent only
    EXPECT_EQ(g_FilterInstanceMap.LookupFilter(0x11), nullptr);
    EXPECT_EQ(g_FilterInstanceMap.LookupFilter(0x10), &filter);
    {
        CVideoFilter other;
        ASSERT_EQ(other.CreateAgent(1, 0), S_OK);
        EXPECT_EQ(g_FilterInstanceMap.GetCount(), 2);
    }
    EXPECT_EQ(g_FilterInstanceMap.GetCount(), 1);
}

TEST_F(VideoFilterThreaded, RetriesWhileTheFirmwareRefuses)
{
    std::atomic<int> calls{0};
    std::atomic<bool> accept{false};
    sim::rpc::set_handler(Processor::Video, 100, 10, [&](const sim::rpc::Message&) {
        ++calls;
        return std::optional(accept ? reply(0x10000000, 7) : reply(0x20010001, 0));
    });
    CVideoFilter filter;
    HRESULT hr = E_FAIL;
    testing::internal::CaptureStdout();
    std::thread creator([&] { hr = filter.CreateAgent(2, 0); });
    // While it retries the filter has no id.
    while (calls < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int32_t id = 0;
    filter.GetAgentId(&id);
    EXPECT_EQ(id, -1);
    accept = true;
    creator.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hr, S_OK);
    filter.GetAgentId(&id);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(g_FilterInstanceMap.LookupFilter(7), &filter);
    // One line per repeated request.
    size_t lines = 0;
    for (size_t at = out.find("Retry create VideoFilter Agent\n"); at != std::string::npos;
         at = out.find("Retry create VideoFilter Agent\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, size_t(calls - 1));
}

TEST_F(VideoFilterThreaded, FailuresAnswerEFailWithNothingRegistered)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        size_t requests;  // requests the firmware sees
    };
    const Case cases[] = {
        {"refuses every time",
         [] {
             CVideoFilter::SetRetryLimit(5);
             sim::rpc::set_handler(Processor::Video, 100, 10, [](const sim::rpc::Message&) {
                 return std::optional(sim::rpc::words({0x20010001, 0}));
             });
         },
         5},
        {"never answers",
         [] {
             rpcSetReplyTimeout(200);
             sim::rpc::inject_fault(Processor::Video, Fault::Silence);
         },
         1},
        {"cannot be written", [] { sim::rpc::fail_next_write(5, -1); }, 0},
    };
    for (const Case& c : cases) {
        sim::rpc::reset();
        // Answers that come are waited for however loaded the machine; only the silent case
        // sets a short time-out, for an answer that never comes.
        rpcSetReplyTimeout(60000);
        c.arrange();
        CVideoFilter filter;
        testing::internal::CaptureStdout();
        EXPECT_EQ(filter.CreateAgent(1, 0), E_FAIL) << c.name;
        testing::internal::GetCapturedStdout();
        int32_t id = 0;
        filter.GetAgentId(&id);
        EXPECT_EQ(id, -1) << c.name;
        EXPECT_EQ(g_FilterInstanceMap.GetCount(), 0) << c.name;
        // The firmware's thread journals a request when it takes it, which may come after the
        // caller gave up waiting for the reply: wait until it has, so that the count is whole and
        // no request of this case reaches the next one's journal.
        EXPECT_TRUE(sim::rpc::wait_requests(Processor::Video, c.requests, 60000)) << c.name;
        EXPECT_EQ(sim::rpc::requests(Processor::Video).size(), c.requests) << c.name;
        rpcSetReplyTimeout(test::kMustAnswerMs);
        CVideoFilter::SetRetryLimit(1000);
    }
}

TEST_F(VideoFilterThreaded, AFullMapIsRefusedBeforeTheFirmwareIsAsked)
{
    CBaseFilter placeholder;
    for (int i = 0; i < 16; ++i)
        g_FilterInstanceMap.RegisterFilter(&placeholder, 1000 + i);
    CVideoFilter filter;
    testing::internal::CaptureStdout();
    EXPECT_EQ(filter.CreateAgent(1, 0), E_FAIL);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sim::rpc::requests(Processor::Video).empty());
    g_FilterInstanceMap.UnregisterFilter(&placeholder);
}

// Two creations with one place left: the place is held before the firmware is asked, so the
// second is refused without asking it, whichever comes first; the firmware's answer to the
// first waits until the second has returned, so both were under way together.
TEST_F(VideoFilterThreaded, TwoCreationsRaceForTheLastPlace)
{
    CBaseFilter placeholder;
    for (int i = 0; i < 15; ++i)
        g_FilterInstanceMap.RegisterFilter(&placeholder, 1000 + i);
    rpcSetReplyTimeout(60000);
    std::atomic<int> returned{0}, calls{0};
    sim::rpc::set_handler(Processor::Video, 100, 10, [&](const sim::rpc::Message&) {
        int call = ++calls;
        for (int waited = 0; returned == 0 && waited < 30000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::optional(reply(0x10000000, uint32_t(0x40 + call)));
    });
    CVideoFilter filters[2];
    HRESULT results[2] = {E_NULL_POINTER, E_NULL_POINTER};
    testing::internal::CaptureStdout();
    std::vector<std::thread> creators;
    for (int i = 0; i < 2; ++i)
        creators.emplace_back([&, i] {
            results[i] = filters[i].CreateAgent(1, 0);
            ++returned;
        });
    for (auto& t : creators)
        t.join();
    std::string out = testing::internal::GetCapturedStdout();
    int winner = results[0] == S_OK ? 0 : 1;
    EXPECT_EQ(results[winner], S_OK);
    EXPECT_EQ(results[1 - winner], E_FAIL);
    EXPECT_NE(out.find("the filter instance map is full"), std::string::npos) << out;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(g_FilterInstanceMap.GetCount(), 16);
    EXPECT_EQ(g_FilterInstanceMap.LookupFilter(0x41), &filters[winner]);
    EXPECT_EQ(filters[1 - winner].m_agentId, -1);
    filters[winner].UnregisterAgent();
    EXPECT_EQ(g_FilterInstanceMap.GetCount(), 15);
    g_FilterInstanceMap.UnregisterFilter(&placeholder);
}

// Held places: invisible to lookups and removals, filled in registration order, given back.
TEST(FilterInstanceMap, PlacesAreHeldFilledAndGivenBack)
{
    CFilterInstanceMap map(3);
    CBaseFilter a, b;
    ASSERT_TRUE(map.ReservePlace());
    map.RegisterFilter(&a, 0);
    ASSERT_TRUE(map.ReservePlace());
    EXPECT_FALSE(map.ReservePlace());  // two held and one used: full
    EXPECT_EQ(map.LookupFilter(0), &a);  // a held place has no id 0
    map.UnregisterFilter(0);
    EXPECT_EQ(map.GetCount(), 2);
    map.UnregisterFilter(&a);
    EXPECT_EQ(map.GetCount(), 2);
    map.FillPlace(&b, 9);
    EXPECT_EQ(map.m_map[1].filter, &b);  // after the place still held
    map.ReleasePlace();
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_EQ(map.LookupFilter(9), &b);
    EXPECT_TRUE(map.ReservePlace());
}

// RPC server threads look filters up and post their end of stream while the application
// creates, unregisters and deletes video filters: no use after free, no race.
TEST_F(VideoFilterThreaded, LookupsRaceCreationAndDeletion)
{
    Journal journal;
    RecordingFlowManager manager(&journal);
    std::atomic<int32_t> newest{0x10};
    std::atomic<bool> done{false};
    std::atomic<int> posted{0};
    std::vector<std::thread> servers;
    for (int s = 0; s < 3; ++s)
        servers.emplace_back([&, s] {
            std::mt19937 random(unsigned(s) + 1);
            while (!done) {
                int32_t id = newest - 2 + int32_t(random() % 4);
                g_FilterInstanceMap.CallFilter(id, [&](CBaseFilter* f) {
                    if (static_cast<CVideoFilter*>(f)->PostEOSEvent() == S_OK)
                        ++posted;
                });
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    std::mt19937 random(9);
    for (int round = 0; round < 60; ++round) {
        CVideoFilter* filter = round % 2 ? new TestVideoFilter(&journal) : new CVideoFilter;
        manager.AddFilter(filter, text("video"));
        ASSERT_EQ(filter->CreateAgent(1, 0), S_OK);
        newest = filter->m_agentId.load();
        if (random() % 2) {
            ASSERT_EQ(filter->CreateAgent(1, 0), S_OK);
        }
        newest = filter->m_agentId.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
        if (random() % 2)
            filter->UnregisterAgent();
        manager.TakeEvents();
        delete filter;
    }
    done = true;
    for (auto& t : servers)
        t.join();
    EXPECT_GT(posted, 0);
}

}  // namespace
