// reliability_test.cpp: 5 s of a whole graph under load: four threads post as the RPC server
// threads would (end of stream, events 30 and 32 found through the filter instance map), the
// application reads, releases and sometimes clears, a derived manager handles its rate events
// on the "FlowManager" thread, a control thread runs, pauses, steps, stops and changes the rate
// while filters settle late or refuse, a source delivers, and the firmware's clock peer writes
// the record. Every event read is intact and in order per poster.
#include "clock_peer.h"
#include "filter_instance_map.h"
#include "filters.h"
#include "flow_manager.h"
#include "reference_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

using namespace flowsim;
using Clock = std::chrono::steady_clock;

// Sets the number of posting threads and the size of every per-poster counter array.
constexpr int kPosters = 4;
// Poster p looks up agent 61 + p, so the four use 61 to 64, all registered for the same video
// filter.
constexpr int32_t kFirstAgent = 61;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

class Manager : public CFlowManager {
public:
    // The manager must own its clock: the test takes the clock record's address from m_pRefClock
    // for the peer.
    Manager() : CFlowManager(true) {}
    int IsInternalEvent(int32_t code) override { return code == 26; }
    int HandleInternalEvent(int32_t code, int32_t* data, int32_t count) override
    {
        // Counts only events that arrive with their one data word intact, then leaves the real
        // handling to the base class.
        if (count == 1 && data)
            ++handled;
        return CFlowManager::HandleInternalEvent(code, data, count);
    }
    std::atomic<uint32_t> handled{0};
};

// Words of event 30 from poster p, number n: p, n, then four words made of both.
void record30(int32_t p, int32_t n, int32_t out[6])
{
    out[0] = p;
    out[1] = n;
    // Unsigned arithmetic makes the overflow well defined. For p = 0, n = 1 word 2 is 2654435763,
    // stored as -1640531533, and each further word is one higher. Words mixed from two records
    // would not fit the p and n in front.
    for (int i = 2; i < 6; ++i)
        out[i] = int32_t(uint32_t(n) * 2654435761u + uint32_t(p * 31 + i));
}

// The threads are stopped in dependency order: control first, so the state settles, then the
// posters, then the event thread, and the reader last, so it can still empty the queue. The
// counters are compared only after those joins.
TEST(FlowReliabilityThreaded, EventsStateAndRateUnderLoad)
{
    Journal journal;
    SampleAllocator samples(8, 188);
    SourceFilter source("source", &journal, &samples, Behaviour{1, 0, false});
    SinkFilter sink("sink", &journal, false, Behaviour{2, 0, false});
    TestVideoFilter video(&journal);
    source.SetSeeking(FILTER_KIND_SOURCE, {0, 256, 256, 4096, 256, 4096});
    sink.SetSeeking(FILTER_KIND_DECODER, {512, 256, 0, 0, 0, 0});
    Manager manager;
    ASSERT_EQ(manager.AddFilter(&source, text("source")), S_OK);
    ASSERT_EQ(manager.AddFilter(&sink, text("sink")), S_OK);
    ASSERT_EQ(manager.AddFilter(&video, text("video")), S_OK);
    ASSERT_EQ(manager.ConnectDirect(&source.m_output, &sink.m_input, nullptr), S_OK);
    for (int p = 0; p < kPosters; ++p)
        g_FilterInstanceMap.RegisterFilter(&video, kFirstAgent + p);
    // A static limit shared by all managers; the last line of the test sets it to 10000.
    CFlowManager::SetStateWaitLimit(3000);

    uint32_t phys = 0;
    static_cast<CReferenceClock*>(manager.m_pRefClock)->GetRecordAddresses(&phys, nullptr, nullptr);
    sim::ClockPeer peer(phys);
    peer.Start();
    ASSERT_EQ(manager.StartEventThread(), S_OK);

    std::atomic<bool> posting{true}, controlling{true}, reading{true};
    std::atomic<uint32_t> posted[kPosters] = {}, refused[kPosters] = {};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            // A fixed seed per poster repeats the same choice of events in every run; only the
            // timing differs.
            std::mt19937 random(static_cast<unsigned>(p) + 1u);
            for (int32_t n = 1; posting; ++n) {
                // Of ten values, 0 posts end of stream, 1 to 5 event 30 and 6 to 9 event 32.
                uint32_t kind = random() % 10;
                // Starts as a failure, so a lookup that never calls the lambda, or a filter
                // without a manager, counts as refused and the totals still add up.
                HRESULT hr = E_FAIL;
                g_FilterInstanceMap.CallFilter(kFirstAgent + p, [&](CBaseFilter* filter) {
                    auto* flow = dynamic_cast<CFlowManager*>(filter->m_pFlowManager.load());
                    if (!flow)
                        return;
                    if (kind == 0) {
                        hr = static_cast<CVideoFilter*>(filter)->PostEOSEvent() == S_OK ? S_OK : E_FAIL;
                    } else if (kind < 6) {
                        int32_t words[6];
                        record30(p, n, words);
                        hr = flow->PostEvent(30, 6, words);
                    } else {
                        // The poster goes in the top 8 bits and the number in the low 24: p = 3, n
                        // = 5 gives 0x03000005. The number must stay below 16777216, which at 50
                        // microseconds or more per round takes over 13 minutes.
                        int32_t value = p << 24 | n;
                        hr = flow->PostEvent(32, 1, &value);
                    }
                });
                // End of stream carries no poster, so it is left out of the per-poster totals.
                if (kind != 0) {
                    ++posted[p];
                    if (hr != S_OK)
                        ++refused[p];
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50 + random() % 100));
            }
        });

    std::atomic<uint32_t> read[kPosters] = {}, badData{0}, outOfOrder{0}, rateEvents{0}, eos{0}, clears{0};
    std::thread reader([&] {
        std::mt19937 random(99);
        int32_t last[kPosters] = {};
        while (reading) {
            EVId id;
            int32_t code, count;
            int32_t* data;
            // The limited wait lets the loop look at its flag again even when no event comes.
            if (manager.GetEvent(&id, &code, &count, &data, 20) != S_OK)
                continue;
            // -1 marks an event without a poster; any other value out of range is counted as bad
            // data below.
            int32_t p = -1, n = 0;
            if (code == 30 && count == 6) {
                p = data[0];
                n = data[1];
                int32_t expected[6];
                record30(p, n, expected);
                badData += std::memcmp(expected, data, sizeof expected) != 0;
            } else if (code == 32 && count == 1) {
                p = data[0] >> 24;
                n = data[0] & 0xffffff;
            } else if (code == 26 && count == 0) {
                ++rateEvents;
            } else if (code == 18 && count == 0) {
                ++eos;
            } else {
                ++badData;
            }
            if (p >= 0 && p < kPosters) {
                // Numbers must rise but may skip: end of stream uses up a number, and refused or
                // cleared events never arrive. A repeated number counts as out of order.
                outOfOrder += n <= last[p];
                last[p] = n;
                ++read[p];
            } else if (p != -1) {
                ++badData;
            }
            // About one event in 300 is followed by a clear instead of its own release, so
            // clearing also happens while an event is in hand.
            if (random() % 300 == 0) {
                manager.ClearEvents();
                ++clears;
            } else {
                EXPECT_EQ(manager.FreeEventParams(id), S_OK);
            }
        }
    });

    std::atomic<uint32_t> operations{0};
    std::thread control([&] {
        std::mt19937 random(5);
        const int32_t rates[] = {256, 512, 384, 2048, -256, -1024, 128, 0, 1 << 30};
        while (controlling) {
            // Values 5 and 6 both fall to the default, so a rate change is twice as likely as any
            // other operation. Results are ignored because refusals are expected under load; only
            // the end state is judged.
            switch (random() % 7) {
            case 0:
                manager.Run();
                break;
            case 1:
                manager.Pause();
                break;
            case 2:
                manager.Step();
                break;
            case 3:
                manager.Stop();
                break;
            case 4:
                sink.SetBehaviour(Behaviour{int(random() % 5), int(random() % 3), false});
                break;
            default:
                manager.SetRate(rates[random() % (sizeof rates / sizeof rates[0])]);
                break;
            }
            ++operations;
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
        }
    });

    // A run of a fixed number of operations, however long a loaded machine takes for them.
    while (operations < 400)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    controlling = false;
    control.join();
    posting = false;
    for (std::thread& t : posters)
        t.join();
    EXPECT_EQ(manager.StopEventThread(), S_OK);  // a stop that hangs meets the test's time limit
    // Gives the reader time to take what is still queued; events left behind would break the exact
    // totals below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reading = false;
    reader.join();
    peer.Stop();

    // The sink may have been left settling late or refusing, so it gets the default behaviour
    // before the final stop.
    sink.SetBehaviour(Behaviour{});
    EXPECT_NE(manager.Stop(), E_STATE_CHANGING);
    FILTER_STATE state;
    EXPECT_EQ(manager.GetState(5000, &state), S_OK);
    EXPECT_EQ(state, FILTER_STOPPED);
    // The sink must finish what it holds before its counters and the outstanding samples are
    // final.
    ASSERT_TRUE(sink.Drain(5000));
    EXPECT_EQ(sink.m_gaps, 0u);
    EXPECT_EQ(sink.m_doubles, 0u);
    EXPECT_EQ(sink.m_badPattern, 0u);
    EXPECT_EQ(samples.Outstanding(), 0);
    EXPECT_EQ(badData, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    for (int p = 0; p < kPosters; ++p) {
        EXPECT_GT(read[p], 100u) << p;
        // Clears may lose events, so reads can fall short of the posts but never exceed them;
        // without a clear the sum must match exactly.
        EXPECT_LE(read[p] + refused[p], posted[p]) << p;
        if (clears == 0) {
            EXPECT_EQ(read[p] + refused[p], posted[p]) << p;
        }
    }
    // These lower bounds keep the test from passing when a thread did no work and so had nothing
    // to get wrong.
    EXPECT_GT(manager.handled, 0u);
    EXPECT_GT(operations, 50u);
    EXPECT_GT(peer.Writes(), 100u);
    EXPECT_GT(sink.m_checked, 0u);

    // The graph is stopped by now, which changing a connection requires.
    manager.Disconnect(&source.m_output);
    for (CBaseFilter* f : std::initializer_list<CBaseFilter*>{&source, &sink, &video})
        manager.RemoveFilter(f);
    CFlowManager::SetStateWaitLimit(10000);
}

}  // namespace
