// services_test.cpp: programs 98, 202 and 300 served to the simulated firmware, the audio
// filter registry, and the start-up functions (chip id, firmware version, proxy start/stop).
#include "bounds.h"
#include "services_support.h"

#include "board_demo.h"
#include "filter_instance_map.h"
#include "platform.h"
#include "rpc_agents.h"
#include "rpc_stub.h"
#include "sim_dir.h"
#include "system_services.h"
#include "flow_manager.h"
#include "video_filter.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <set>
#include <sys/resource.h>
#include <thread>

namespace {

// The variable exists for its initialiser: the environment must be added before main starts the
// run, and a namespace-scope initialiser does that. GoogleTest takes ownership of the object, so
// nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const g_simDir =
    ::testing::AddGlobalTestEnvironment(new test::SimDirEnvironment("services-test"));

using namespace services_test;
using sim::rpc::words;

// Answer words of programs 202 and 300. Program 98 answers differently: procedure 1 gives an
// address or 0, and procedure 2 gives 0 both for a block it freed and for one it refused, so the
// tests of procedure 2 must look at the platform or the usage counts as well.
constexpr uint32_t kS_OK = 0x10000000, kE_FAIL = 0x20010001;

// ---- Program 98 --------------------------------------------------------------------------

class RemoteMallocThreaded : public ProxyFixture {
protected:
    // The firmware's view: fills the block through physical memory; the system's cached view
    // must see the same bytes.
    void fill_and_check(uint32_t answer, uint32_t size, uint8_t seed)
    {
        // The firmware gets addresses that lie 0x80000000 above the physical ones: an answer of
        // 0x80001000 stands for physical 0x1000.
        const uint32_t phys = answer - 0x80000000u;
        sim::ModelMemory mem{};
        ASSERT_TRUE(sim::platform_model_memory(&mem));
        // Checked before the loop writes, so a wrong answer cannot overwrite memory outside a held
        // block. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(sim::platform_block_holds(phys, size));
        for (uint32_t i = 0; i < size; ++i)
            mem.memory[phys + i] = uint8_t(seed + i);
        const uint8_t* cached = pli_getBaseAddress() + phys;
        const uint8_t* uncached = pli_getUncachedBase() + phys;
        // 97 shares no factor with 256, so the samples fall on differing pattern values. A
        // 100-byte block is checked at offsets 0 and 97, a 4096-byte one at 43 offsets up to 4074.
        for (uint32_t i = 0; i < size; i += 97) {
            ASSERT_EQ(cached[i], uint8_t(seed + i));
            ASSERT_EQ(uncached[i], uint8_t(seed + i));
        }
    }
};

TEST_F(RemoteMallocThreaded, EachFirmwareAllocatesUnderItsOwnerAndFreesItBack)
{
    // Usage is compared with this starting point and not with zero, so blocks that are already
    // held do not matter.
    const RemoteMemoryUsage before = remoteMemoryUsage();
    auto audio = fw_call(Processor::Audio, 98, 1, words({4096}));
    auto video = fw_call(Processor::Video, 98, 1, words({100}));
    ASSERT_TRUE(audio && video);  // the audio reply came to its context with bits 0-1 clear
    ASSERT_NE(*audio, 0u);
    ASSERT_NE(*video, 0u);
    // The two seeds give the blocks different patterns, so bytes of one block showing up in the
    // other would be noticed.
    fill_and_check(*audio, 4096, 1);
    fill_and_check(*video, 100, 7);
    RemoteMemoryUsage held = remoteMemoryUsage();
    EXPECT_EQ(held.audioBlocks, before.audioBlocks + 1);
    EXPECT_EQ(held.audioBytes, before.audioBytes + 4096);
    EXPECT_EQ(held.videoBlocks, before.videoBlocks + 1);

    // Neither firmware may free the other's block.
    EXPECT_EQ(fw_call(Processor::Video, 98, 2, words({*audio})), 0u);
    // The refused free above also answered 0, so only the platform can tell that the audio block
    // is still there.
    EXPECT_TRUE(sim::platform_block_holds(*audio - 0x80000000u, 4096));

    EXPECT_EQ(fw_call(Processor::Audio, 98, 2, words({*audio})), 0u);
    EXPECT_EQ(fw_call(Processor::Video, 98, 2, words({*video})), 0u);
    // After the owner's free the same query must turn false, which shows that the memory went back
    // to the platform and not merely out of the count.
    EXPECT_FALSE(sim::platform_block_holds(*audio - 0x80000000u, 4096));
    const RemoteMemoryUsage after = remoteMemoryUsage();
    EXPECT_EQ(after.audioBlocks, before.audioBlocks);
    EXPECT_EQ(after.videoBytes, before.videoBytes);
}

TEST_F(RemoteMallocThreaded, RefusedSizesAndFreesLeaveMemoryAsItWas)
{
    const RemoteMemoryUsage before = remoteMemoryUsage();
    // The sizes cover zero, a value negative as a signed number, 256 MiB plus 64, the largest
    // signed value and 128 MiB. Comparing with 0u also demands a reply: an empty optional is not
    // equal to 0, so a dropped request would fail here.
    for (uint32_t size : {0u, 0xfffffffbu /* -5 */, 0x10000040u, 0x7fffffffu, 0x08000000u})
        EXPECT_EQ(fw_call(Processor::Audio, 98, 1, words({size})), 0u) << size;
    EXPECT_EQ(remoteMemoryUsage().audioBlocks, before.audioBlocks);

    auto block = fw_call(Processor::Audio, 98, 1, words({64}));
    ASSERT_TRUE(block && *block);
    // Unknown addresses, one inside the block, a system address: refused, block still held.
    for (uint32_t address : {0u, 0x80000000u, *block + 4, 0xdeadbeefu})
        EXPECT_EQ(fw_call(Processor::Audio, 98, 2, words({address})), 0u);
    // The four refusals answer 0 just as a successful free does; this line proves that *block + 4
    // did not release the block it points into.
    EXPECT_TRUE(sim::platform_block_holds(*block - 0x80000000u, 64));
    EXPECT_EQ(fw_call(Processor::Audio, 98, 2, words({*block})), 0u);
    EXPECT_EQ(fw_call(Processor::Audio, 98, 2, words({*block})), 0u);  // twice: refused
    EXPECT_EQ(remoteMemoryUsage().audioBlocks, before.audioBlocks);
}

TEST_F(RemoteMallocThreaded, ConcurrentCallersNeverShareABlock)
{
    // Guards seen, which six worker threads append to. The failure count is atomic and needs no
    // lock.
    std::mutex lock;
    std::vector<uint32_t> seen;
    std::atomic<int> failures{0};
    auto worker = [&](Processor p, int seed) {
        for (int i = 0; i < 20; ++i) {
            // The seed shifts the size sequence from thread to thread. With seed 5 the first size
            // is 16 << 5 = 512, and at i = 12 the shift wraps to 0, giving 16 bytes again.
            const uint32_t size = 16u << ((seed + i) % 17);  // 16 B to 1 MiB
            auto a = fw_call(p, 98, 1, words({size}));
            // Without an address there is nothing to free, so the round ends here; it also leaves
            // seen one entry short.
            if (!a || !*a) {
                ++failures;
                continue;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                seen.push_back(*a);
            }
            // Each round gives its block back before the next one allocates, so a worker holds at
            // most one block and the final counts can be compared with the first.
            if (fw_call(p, 98, 2, words({*a})) != 0u)
                ++failures;
        }
    };
    const RemoteMemoryUsage before = remoteMemoryUsage();
    std::vector<std::thread> threads;
    // Six threads in all: audio with seeds 0 to 2, video with seeds 5 to 7.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back(worker, Processor::Audio, t);
        threads.emplace_back(worker, Processor::Video, t + 5);
    }
    for (int i = 0; i < 20; ++i) {  // the system allocates meanwhile
        void* mine = pli_allocContinuousMemoryMesg("test", 4096, nullptr, nullptr);
        ASSERT_NE(mine, nullptr);
        pli_freeContinuousMemory("test", mine);
    }
    // The joins come before seen is read without its lock and before the usage is taken; a worker
    // still running could hold a block and upset the count.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // 6 threads times 20 rounds, provided that no allocation failed.
    EXPECT_EQ(seen.size(), 120u);
    const RemoteMemoryUsage after = remoteMemoryUsage();
    EXPECT_EQ(after.audioBlocks, before.audioBlocks);
    EXPECT_EQ(after.videoBlocks, before.videoBlocks);
}

// ---- Program 202 -------------------------------------------------------------------------

class TestAudioFilter : public IAudioSystemFilter {
public:
    // Copies the record, so that the test can examine it after the call has returned without
    // relying on the caller's buffer. The lock covers events, as the call comes from a server
    // thread and not from the test's own.
    HRESULT OnEvent(const void* record, int32_t byteCount) override
    {
        std::lock_guard<std::mutex> g(lock);
        events.emplace_back(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + byteCount);
        return answer;
    }
    HRESULT Notify1(int32_t a, int32_t b) override
    {
        // Both notifications share one list, with the first element telling them apart: {1, a, b}
        // here, {2, value, 0} from Notify2, where the 0 only fills the third place.
        notes.push_back({1, a, b});
        return answer;
    }
    HRESULT Notify2(int32_t value) override
    {
        notes.push_back({2, value, 0});
        return answer;
    }
    std::mutex lock;
    std::vector<std::vector<uint8_t>> events;
    std::vector<std::array<int32_t, 3>> notes;
    // Differs from both kS_OK and kE_FAIL, so a reply with this value can only be the filter's own
    // return value passed through.
    HRESULT answer = 0x10000005;
};

using AudioServicesThreaded = ProxyFixture;

TEST_F(AudioServicesThreaded, RegisteredFilterReceivesEventsAndNotifications)
{
    TestAudioFilter filter;
    EXPECT_EQ(fw_call(Processor::Audio, 202, 1, words({7, 99})), kE_FAIL);  // none registered
    ASSERT_TRUE(FilterMap_Add(&filter, 7));
    EXPECT_FALSE(FilterMap_Add(&filter, 7));  // an id is registered once
    EXPECT_EQ(FilterMap_Lookup(7), &filter);

    // The first argument word selects the filter, and the filter's answer becomes the reply.
    // Procedure 1 arrives as an event, 2 as Notify2, 3 as Notify1 and 52 as a longer event.
    EXPECT_EQ(fw_call(Processor::Audio, 202, 1, words({7, 99})), 0x10000005u);
    EXPECT_EQ(fw_call(Processor::Audio, 202, 2, words({7, 42})), 0x10000005u);
    EXPECT_EQ(fw_call(Processor::Audio, 202, 3, words({7, 5, 6})), 0x10000005u);
    // Eighteen words: the id 7, then 2, then the sixteen values 100 to 115.
    std::vector<uint32_t> arg52 = {7, 2};
    for (uint32_t i = 0; i < 16; ++i)
        arg52.push_back(100 + i);
    // Spelled out most significant byte first, as the wire holds it: 100 becomes 00 00 00 64.
    std::vector<uint8_t> bytes52;
    for (uint32_t w : arg52)
        for (int s = 24; s >= 0; s -= 8)
            bytes52.push_back(uint8_t(w >> s));
    EXPECT_EQ(fw_call(Processor::Audio, 202, 52, bytes52), 0x10000005u);
    EXPECT_EQ(fw_call(Processor::Audio, 202, 2, words({8, 42})), kE_FAIL);  // another id

    // Only procedures 1 and 52 make events. The record has the argument's length, but its first
    // word is an event code instead of the filter id: {7, 99} arrives as {2, 99}, in host byte
    // order.
    ASSERT_EQ(filter.events.size(), 2u);
    ASSERT_EQ(filter.events[0].size(), 8u);
    int32_t ev1[2];
    memcpy(ev1, filter.events[0].data(), 8);
    EXPECT_EQ(ev1[0], 2);
    EXPECT_EQ(ev1[1], 99);
    ASSERT_EQ(filter.events[1].size(), 72u);
    int32_t ev52[18];
    // 72 bytes are 18 words. Word 0 is the code 3 in place of the id, and words 1 to 17 are the
    // argument's own, ending with 115.
    memcpy(ev52, filter.events[1].data(), 72);
    EXPECT_EQ(ev52[0], 3);
    EXPECT_EQ(ev52[1], 2);
    EXPECT_EQ(ev52[17], 115);
    // Still two entries, so the call for id 8 did not reach this filter. They stand in calling
    // order, procedure 2 before procedure 3.
    ASSERT_EQ(filter.notes.size(), 2u);
    EXPECT_EQ(filter.notes[0], (std::array<int32_t, 3>{2, 42, 0}));
    EXPECT_EQ(filter.notes[1], (std::array<int32_t, 3>{1, 5, 6}));

    // The filter is a local object, so it must leave the registry before the test returns. The
    // second removal finds nothing and says so.
    EXPECT_TRUE(FilterMap_Remove(7));
    EXPECT_FALSE(FilterMap_Remove(7));
    EXPECT_EQ(fw_call(Processor::Audio, 202, 1, words({7, 99})), kE_FAIL);
}

TEST_F(AudioServicesThreaded, FlagsHooksAndProceduresWithoutEffect)
{
    EXPECT_EQ(fw_call(Processor::Audio, 202, 49, words({1})), kS_OK);  // no hook: S_OK
    for (uint32_t proc : {11u, 12u, 13u, 31u, 34u})
        EXPECT_EQ(fw_call(Processor::Audio, 202, proc, words({1})), kS_OK) << proc;
    // Must be read before procedure 51 is called, to show that the call is what raises the flag.
    EXPECT_EQ(getAudioSystemP51Flag(), 0);
    EXPECT_EQ(fw_call(Processor::Audio, 202, 51, words({0})), kS_OK);
    // The flag becomes 1 although the argument was 0: the arrival of the call counts, not its
    // value. Program 300's procedure 11 behaves the same way below.
    EXPECT_EQ(getAudioSystemP51Flag(), 1);
    EXPECT_EQ(fw_call(Processor::Video, 300, 11, words({0})), kS_OK);
    EXPECT_EQ(getVideoSystemP11Flag(), 1);

    // 202/40 drives the demo board's pin 43: low for a non-zero value, high for 0.
    boardOpsInit();
    // Each output register holds 32 pins, so pin 43 is in the second one, 4 bytes on, at bit 43 -
    // 32 = 11.
    volatile uint32_t* out = sim::platform_register(GPIO_OUT_BASE + 4);
    EXPECT_EQ(fw_call(Processor::Audio, 202, 40, words({5})), kS_OK);
    EXPECT_EQ((*out >> 11) & 1u, 0u);
    EXPECT_EQ(fw_call(Processor::Audio, 202, 40, words({0})), kS_OK);
    EXPECT_EQ((*out >> 11) & 1u, 1u);
    // Takes the board's hooks out again, so they do not stay in place for tests that expect none.
    boardOpsDeinit();
}

TEST_F(AudioServicesThreaded, MalformedRequestIsDroppedAndTheNextServed)
{
    // Procedure 1 with two bytes instead of eight; procedure 53 is not served.
    EXPECT_EQ(fw_call(Processor::Audio, 202, 1, {1, 2}, 300), std::nullopt);
    // These calls end in silence, not in an E_FAIL word, so the full wait would be spent on each
    // of them; 300 ms keeps the test short.
    EXPECT_EQ(fw_call(Processor::Audio, 202, 53, words({1}), 300), std::nullopt);
    EXPECT_EQ(fw_call(Processor::Video, 300, 12, words({1}), 300), std::nullopt);
    EXPECT_EQ(fw_call(Processor::Audio, 98, 3, words({1}), 300), std::nullopt);
    // An answered call after the dropped ones shows that the proxy threads survived them.
    EXPECT_EQ(fw_call(Processor::Audio, 202, 51, words({0})), kS_OK);
}

// ---- Program 300 -------------------------------------------------------------------------

class TestFlowManager : public IFlowManager {
public:
    HRESULT AddFilter(IBaseFilter*, char*) override { return S_OK; }
    HRESULT ConnectDirect(IPin*, IPin*, const MEDIA_TYPE*) override { return S_OK; }
    HRESULT Disconnect(IPin*) override { return S_OK; }
    HRESULT EnumFilters(IEnumFilters**) override { return E_FAIL; }
    HRESULT FindFilterByName(IBaseFilter**, char*) override { return E_FAIL; }
    HRESULT RemoveFilter(IBaseFilter*) override { return S_OK; }
    HRESULT SetRefClock(IReferenceClock*) override { return S_OK; }
    HRESULT PostEvent(int32_t code, int32_t nLongs, int32_t* data) override
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back({code});
        for (int i = 0; i < nLongs; ++i)
            events.back().push_back(data[i]);
        return full ? E_FAIL : S_OK;
    }
    std::mutex lock;
    std::vector<std::vector<int32_t>> events;
    bool full = false;
};

using VideoServicesThreaded = ProxyFixture;

// The next event the application reads from the manager: code, then its data words.
std::vector<int32_t> next_event(CFlowManager& manager, int32_t timeoutMs = 1000)
{
    EVId id;
    int32_t code = 0, count = 0;
    int32_t* data = nullptr;
    // An empty vector means that no event came within the time limit. It cannot be mistaken for an
    // event without data, which still has its code as the one element.
    if (manager.GetEvent(&id, &code, &count, &data, timeoutMs) != S_OK)
        return {};
    std::vector<int32_t> event{code};
    for (int i = 0; i < count; ++i)
        event.push_back(data[i]);
    // The data words are copied out first, since this call gives the event's parameters back to
    // the manager.
    manager.FreeEventParams(id);
    return event;
}

TEST_F(VideoServicesThreaded, EventsReachTheFilterFlowManagerAndUnknownIdsFail)
{
    // No filter holds the id: E_FAIL, before and after a delivered event.
    EXPECT_EQ(fw_call(Processor::Video, 300, 5, words({0x55, 1, 2, 3, 4, 5})), kE_FAIL);

    CFlowManager manager(false);
    CVideoFilter filter;
    char name[] = "video";
    // Delivery needs both steps: the map leads from the id to the filter, and joining the manager
    // leads from the filter to the queue that next_event reads.
    ASSERT_EQ(manager.AddFilter(&filter, name), S_OK);
    g_FilterInstanceMap.RegisterFilter(&filter, 0x40);

    EXPECT_EQ(fw_call(Processor::Video, 300, 5, words({0x40, 1, 2, 3, 4, 5})), kS_OK);
    EXPECT_EQ(fw_call(Processor::Video, 300, 8, words({0x40, 77})), kS_OK);
    EXPECT_EQ(fw_call(Processor::Video, 300, 2, words({0x40})), kS_OK);
    EXPECT_EQ(fw_call(Processor::Video, 300, 5, words({0x55, 1, 2, 3, 4, 5})), kE_FAIL);
    EXPECT_EQ(fw_call(Processor::Video, 300, 8, words({0x55, 1})), kE_FAIL);
    EXPECT_EQ(fw_call(Processor::Video, 300, 2, words({0x55})), kE_FAIL);
    // The three procedures shape their events differently: 5 sends code 30 with the id and its
    // five words, 8 sends code 32 with the value but no id, and 2 sends code 18 with no data. The
    // refused calls for 0x55 left nothing in between.
    EXPECT_EQ(next_event(manager), (std::vector<int32_t>{30, 0x40, 1, 2, 3, 4, 5}));
    EXPECT_EQ(next_event(manager), (std::vector<int32_t>{32, 77}));
    EXPECT_EQ(next_event(manager), (std::vector<int32_t>{18}));

    // A full queue refuses the event: E_FAIL, the process goes on, the next read is right.
    int accepted = 0;
    // Each accepted event carries its own number. The loop ends at the first refusal; the bound of
    // 100 only stops it if the queue never fills.
    while (fw_call(Processor::Video, 300, 8, words({0x40, uint32_t(accepted)})) == kS_OK && accepted < 100)
        ++accepted;
    // The queue was empty before the loop, so this is its capacity: values 0 to 31 are queued and
    // the call with 32 is refused.
    EXPECT_EQ(accepted, 32);
    EXPECT_EQ(fw_call(Processor::Video, 300, 2, words({0x40})), kE_FAIL);
    // The oldest event is still first, so the refused ones overwrote nothing.
    EXPECT_EQ(next_event(manager), (std::vector<int32_t>{32, 0}));
    manager.ClearEvents();

    // Out of the map first, so that no further firmware call can find the filter while it is being
    // taken from its manager.
    g_FilterInstanceMap.UnregisterFilter(&filter);
    manager.RemoveFilter(&filter);
}

// A stand-in manager that is no CFlowManager is never called through.
class OtherManager : public IFlowManager {
public:
    HRESULT AddFilter(IBaseFilter*, char*) override { return S_OK; }
    HRESULT ConnectDirect(IPin*, IPin*, const MEDIA_TYPE*) override { return S_OK; }
    HRESULT Disconnect(IPin*) override { return S_OK; }
    HRESULT EnumFilters(IEnumFilters**) override { return E_FAIL; }
    HRESULT FindFilterByName(IBaseFilter**, char*) override { return E_FAIL; }
    HRESULT RemoveFilter(IBaseFilter*) override { return S_OK; }
    HRESULT SetRefClock(IReferenceClock*) override { return S_OK; }
    HRESULT PostEvent(int32_t, int32_t, int32_t*) override
    {
        ++posts;
        return S_OK;
    }
    std::atomic<int> posts{0};
};

TEST_F(VideoServicesThreaded, FilterWithoutAFlowManagerIsNotCalledThrough)
{
    OtherManager other;
    CVideoFilter filter;
    char name[] = "video";
    g_FilterInstanceMap.RegisterFilter(&filter, 0x41);
    // The id is found in the map, yet the filter has no manager to post to, and that too is
    // answered with E_FAIL.
    EXPECT_EQ(fw_call(Processor::Video, 300, 5, words({0x41, 1, 2, 3, 4, 5})), kE_FAIL);  // in no graph
    EXPECT_EQ(fw_call(Processor::Video, 300, 2, words({0x41})), kE_FAIL);
    // Now the filter has a manager, but one of another class. The call must still fail, and the
    // post count shows that OtherManager was not entered.
    filter.JoinFlow(&other, name);
    EXPECT_EQ(fw_call(Processor::Video, 300, 8, words({0x41, 1})), kE_FAIL);
    EXPECT_EQ(other.posts.load(), 0);
    filter.JoinFlow(nullptr, name);
    filter.LeaveInstanceMap();
}

// Events reach a registered filter while the application reads them and another filter
// joins and leaves the map.
TEST_F(VideoServicesThreaded, EventsArriveWhileTheApplicationReadsAndTheMapChanges)
{
    CFlowManager manager(false);
    CVideoFilter filter;
    char name[] = "video";
    ASSERT_EQ(manager.AddFilter(&filter, name), S_OK);
    g_FilterInstanceMap.RegisterFilter(&filter, 0x42);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            // A new filter for each pass; it must leave the map before it is destroyed at the end
            // of the pass.
            CVideoFilter other;
            g_FilterInstanceMap.RegisterFilter(&other, 0x43);
            g_FilterInstanceMap.UnregisterFilter(&other);
        }
    });
    int read = 0;
    std::atomic<bool> sending{true};
    std::thread reader([&] {
        for (;;) {
            // Read before the queue is polled. Once sending was already false, an empty poll means
            // that the queue is drained; read afterwards, the flag could change just after an
            // empty poll, and a last event would be left unread.
            const bool last = !sending;
            if (!next_event(manager, 20).empty())
                ++read;
            else if (last)
                return;
        }
    });
    int sent = 0;
    // A refusal means that the queue is full. Such an event is not counted as sent, and the short
    // pause lets the reader make room.
    for (int i = 0; i < 50; ++i)
        if (fw_call(Processor::Video, 300, 8, words({0x42, uint32_t(i)})) == kS_OK)
            ++sent;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Cleared only after the last call was answered, so the accepted events are already queued
    // when the reader sees it.
    sending = false;
    reader.join();
    stop = true;
    churn.join();
    // read is a plain int; the join above makes it safe to look at here. Equality means that no
    // accepted event was lost or delivered twice.
    EXPECT_EQ(read, sent);
    EXPECT_GT(sent, 0);
    g_FilterInstanceMap.UnregisterFilter(&filter);
    manager.RemoveFilter(&filter);
}

// ---- Start-up functions -------------------------------------------------------------------

using FeatureCheckThreaded = ProxyFixture;

TEST_F(FeatureCheckThreaded, ChipIdIsTranslatedAndSentToTheAudioFirmware)
{
    // Only the low 16 bits of the register count: 0xffff0202 is sent as 0x1602, like 0x0202. An id
    // without a translation, such as 0x1234, goes out unchanged.
    const struct {
        uint32_t chip, sent;
    } cases[] = {{0x0202, 0x1602}, {0x0002, 0x1602}, {0x1602, 0x1602}, {0x8180, 0xBFEE},
                 {0x8380, 0xBFEE}, {0x1234, 0x1234}, {0xffff0202, 0x1602}};
    volatile uint32_t* reg = sim::platform_register(0xb801a204);
    for (const auto& c : cases) {
        *reg = c.chip;
        // The journal of requests grows from case to case, so the wait is for one entry more than
        // before; otherwise an earlier case's message could be taken for this one.
        const size_t n = sim::rpc::requests(Processor::Audio).size();
        audio_fw_init();
        ASSERT_TRUE(sim::rpc::wait_requests(Processor::Audio, n + 1, test::kMustAnswerMs));
        const auto m = sim::rpc::requests(Processor::Audio).back();
        EXPECT_EQ(m.program, 201u);
        EXPECT_EQ(m.procedure, 250u);
        ASSERT_EQ(m.body.size(), 4u);
        EXPECT_EQ(be_word(m.body, 0), c.sent) << std::hex << c.chip;
    }
    *reg = 0;
}

TEST_F(FeatureCheckThreaded, OldFirmwareIsReportedOnlyAtOrBelowTheLimit)
{
    uint8_t word[4] = {};
    // The limit is 83898, which still warns, while 83899 does not. 0x80000000 must not warn
    // either: the comparison is unsigned, as a signed one would see a negative, hence old,
    // version.
    const struct {
        uint32_t version;
        bool warned;
    } cases[] = {{83898, true}, {83899, false}, {0, true}, {0x80000000u, false}};
    setFirmwareVersionLocation(word);
    for (const auto& c : cases) {
        // Stored big-endian, as the firmware would write it: 83898 is 0x000147BA, so the bytes are
        // 00 01 47 BA.
        word[0] = uint8_t(c.version >> 24), word[1] = uint8_t(c.version >> 16);
        word[2] = uint8_t(c.version >> 8), word[3] = uint8_t(c.version);
        testing::internal::CaptureStdout();
        checkFirmwareVersion();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Firmware version is too old!") != std::string::npos, c.warned) << c.version;
    }
    // word lives on this test's stack, so the stored location must be cleared before the test
    // returns.
    setFirmwareVersionLocation(nullptr);
    EXPECT_EQ(startRPCProxy(), 1);  // a second start changes nothing
}

TEST_F(FeatureCheckThreaded, ARefusedChipIdEndsTheProcess)
{
    // With this style the child process starts the test program afresh and runs this test up to
    // the death statement, instead of forking a process in which the proxy's threads are already
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Answers the chip id message, program 201 procedure 250, with the E_FAIL word. It must be in
    // place before audio_fw_init sends that message.
    sim::rpc::set_handler(Processor::Audio, 201, 250, [](const sim::rpc::Message&) {
        return std::optional<std::vector<uint8_t>>(words({0x20010001}));
    });
    EXPECT_DEATH(audio_fw_init(), "");
}

TEST(FeatureCheck, ChipTest)
{
    // This test has no fixture, so it sets up the platform itself before touching a register.
    ASSERT_EQ(pli_init(), 0);
    volatile uint32_t* reg = sim::platform_register(0xb801a204);
    // Chip 0 matches only the 6 of the two values tried, while 15 matches whichever value is asked
    // for. 0x1000f passes like 15, so the bits above do not take part.
    const struct {
        uint32_t chip;
        int32_t value;
        bool expected;
    } cases[] = {{0, 6, true}, {1, 6, false}, {0, 5, false}, {15, 0, true}, {15, 6, true}, {0x1000f, 1, true}};
    for (const auto& c : cases) {
        *reg = c.chip;
        EXPECT_EQ(chipTest(c.value), c.expected) << c.chip << " " << c.value;
    }
    *reg = 0;
    EXPECT_EQ(stopRPCProxy(), 1);  // without a start: harmless
}

}  // namespace

namespace {

using namespace services_test;
using FeatureCheckThreaded2 = ProxyFixture;

// Program 97: each firmware is handed the physical address of a word holding big-endian 1.
TEST_F(FeatureCheckThreaded2, SharedWordsReachBothFirmwares)
{
    // Options 4 goes to the audio firmware and 0 to the video firmware. Each has its own journal,
    // emptied by the fixture's reset, so one entry is enough to wait for.
    for (uint32_t options : {4u, 0u}) {
        uint8_t* word = send_shared_word(options);
        ASSERT_NE(word, nullptr);
        const Processor p = options ? Processor::Audio : Processor::Video;
        ASSERT_TRUE(sim::rpc::wait_requests(p, 1, test::kMustAnswerMs));
        EXPECT_EQ(sim::rpc::wait_shared_word(p, 30000), 1u);  // read after the journal entry
        pli_freeContinuousMemory("test", word);
    }
    // A waiting call gets its own reply record.
    int32_t arg = 0;
    // Options 3 makes the call wait, unlike the 0 used above for the same firmware. The reply
    // record then belongs to the caller, who frees it.
    const CLNT_STRUCT waiting = prepareCLNT(3, 97, 0);
    int32_t* reply = RPC97_P1_0(&arg, &waiting);
    ASSERT_FALSE(reply == nullptr || rpcStubFailed(reply));
    EXPECT_EQ(*reply, 0);
    free(reply);
}

}  // namespace

namespace {

using namespace services_test;
using ReliabilityThreaded = ProxyFixture;

// Faults of the firmware's own calls interleaved with good ones: each good call is answered
// right and nothing is leaked.
TEST_F(ReliabilityThreaded, FirmwareFaultsInterleavedWithGoodCalls)
{
    // The refused allocation in each round goes through 30 retries; a pause of 1 keeps them short.
    // The setting outlives the test, so it is put back to 500 at the end.
    pli_setRetryPause(1);
    const RemoteMemoryUsage before = remoteMemoryUsage();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(fw_call(Processor::Audio, 202, 1, {1, 2}, 200), std::nullopt);       // short argument
        auto good = fw_call(Processor::Audio, 98, 1, words({256}));
        ASSERT_TRUE(good && *good);
        EXPECT_EQ(fw_call(Processor::Audio, 202, 53, words({1}), 200), std::nullopt);  // not served
        EXPECT_EQ(fw_call(Processor::Video, 300, 12, words({1}), 200), std::nullopt);
        EXPECT_EQ(fw_call(Processor::Audio, 98, 3, words({1}), 200), std::nullopt);
        std::vector<uint8_t> oversized(300, 0xab);  // longer than 202's area: its argument is read, the rest dropped
        EXPECT_EQ(fw_call(Processor::Audio, 202, 51, oversized), 0x10000000u);
        EXPECT_EQ(fw_call(Processor::Audio, 98, 1, words({0x90000000u})), 0u);
        EXPECT_EQ(fw_call(Processor::Video, 98, 2, words({*good})), 0u);  // the other processor's
        // The number must match exactly: 1 request and 30 retries use up all 31 refusals. One left
        // over would hit the next round's good allocation.
        sim::platform_fail_allocations(31);  // the first request and its 30 retries
        EXPECT_EQ(fw_call(Processor::Video, 98, 1, words({4096})), 0u);  // the platform refuses
        // The audio firmware frees its own block last, after the refused video attempt, so that
        // each round ends with nothing held. Both frees answer 0; the counts after the loop tell
        // them apart.
        EXPECT_EQ(fw_call(Processor::Audio, 98, 2, words({*good})), 0u);
        EXPECT_EQ(fw_call(Processor::Audio, 202, 51, words({1})), 0x10000000u);
    }
    const RemoteMemoryUsage after = remoteMemoryUsage();
    EXPECT_EQ(after.audioBlocks, before.audioBlocks);
    EXPECT_EQ(after.videoBlocks, before.videoBlocks);
    pli_setRetryPause(500);
}

// Pins 42 and 43 of one GPIO bank are driven from 202/40 and a test thread while the board
// table flips: no update of either pin is lost.
TEST_F(ReliabilityThreaded, PinsDrivenFromTheFirmwareAndAThreadWhileTheTableFlips)
{
    boardOpsInit();
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            boardOpsDeinit();
            boardOpsInit();
        }
    });
    // Written by the driver thread alone and read only after its join, so it needs no atomic. The
    // last pass has i = 399, which leaves it at 1.
    int last42 = 0;
    std::thread driver([&] {
        for (int i = 0; i < 400; ++i) {
            last42 = i & 1;
            setGPIO(42, last42);
        }
    });
    // A call may find the board table filled or empty at that moment; it must be answered with
    // S_OK either way.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(fw_call(Processor::Audio, 202, 40, words({uint32_t(i & 1)})), 0x10000000u);
    driver.join();
    stop = true;
    flipper.join();
    // The earlier calls may have met an empty table and left pin 43 alone. With the flipper joined
    // and the table filled, one more call gives the pin a known level.
    boardOpsInit();
    EXPECT_EQ(fw_call(Processor::Audio, 202, 40, words({1})), 0x10000000u);
    volatile uint32_t* out = sim::platform_register(GPIO_OUT_BASE + 4);
    EXPECT_EQ((*out >> 11) & 1u, 0u);  // 43 low for a non-zero value
    // Pin 42 is bit 42 - 32 = 10, next to pin 43 in the same register. An unguarded
    // read-modify-write of either pin could bring back the other's old level.
    EXPECT_EQ((*out >> 10) & 1u, uint32_t(last42));
    boardOpsDeinit();
}

}  // namespace

namespace {

using namespace services_test;

// Reports the scheduling policy of the server thread that delivers its event.
class PolicyFilter : public IAudioSystemFilter {
public:
    HRESULT OnEvent(const void*, int32_t) override
    {
        std::lock_guard<std::mutex> g(lock);
        // For both calls 0 means the caller, which on Linux is the thread itself, so the pair
        // describes the server thread delivering the event. The set keeps one entry per distinct
        // pair.
        policies.insert({sched_getscheduler(0), getpriority(PRIO_PROCESS, 0)});
        return S_OK;
    }
    HRESULT Notify1(int32_t, int32_t) override { return S_OK; }
    HRESULT Notify2(int32_t) override { return S_OK; }
    std::mutex lock;
    std::set<std::pair<int, int>> policies;  // {policy, nice} of the threads that served it
};

using SchedulingThreaded = ProxyFixture;

// An allocation puts its server thread back into the policy and nice value it had, not into
// another one.
TEST_F(SchedulingThreaded, ServerThreadsKeepTheirPolicyAndNiceAfterAllocations)
{
    PolicyFilter filter;
    ASSERT_TRUE(FilterMap_Add(&filter, 91));
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(fw_call(Processor::Audio, 202, 1, words({91, 0})), 0x10000000u);
    const std::set<std::pair<int, int>> before = filter.policies;
    // A single pair to begin with, so a thread that came back with other values would show up as a
    // different set below.
    ASSERT_EQ(before.size(), 1u);
    for (int i = 0; i < 6; ++i) {
        auto a = fw_call(Processor::Audio, 98, 1, words({32}));
        ASSERT_TRUE(a && *a);
        EXPECT_EQ(fw_call(Processor::Audio, 98, 2, words({*a})), 0u);
    }
    // Without this the old pair would stay in the set even if no thread had it any more.
    filter.policies.clear();
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(fw_call(Processor::Audio, 202, 1, words({91, 0})), 0x10000000u);
    EXPECT_EQ(filter.policies, before);
    // Takes the local filter out of the registry before it is destroyed.
    EXPECT_TRUE(FilterMap_Remove(91));
}

}  // namespace
