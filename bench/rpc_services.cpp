// rpc_services.cpp: bench_rpc_services: the firmware's malloc/free pairs (program 98) and its
// 300/5 event posts answered by the system's services, against the same messages answered by
// an echo dispatcher on the same simulated link in the same run; also the direct pli_ cost of a
// pair and the cost of the two scheduling changes around each allocation.
// Run by hand from a release build: bench_rpc_services [calls]; --smoke checks that the
// services' answers equal what the firmware expects (blocks held and released, events read
// back) and that the echo answers its own messages, judging no time.
#include "bench_support.h"
#include "feature_check.h"
#include "filter_instance_map.h"
#include "flow_manager.h"
#include "pli.h"
#include "platform.h"
#include "rpc_link.h"
#include "rpc_proxy.h"
#include "rpc_services.h"
#include "rpc_stub.h"
#include "system_services.h"
#include "video_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using sim::rpc::Processor;
using sim::rpc::words;

constexpr uint32_t kS_OK = 0x10000000;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kEchoAddress = 0x80100000;

uint32_t be_word(const std::vector<uint8_t>& b)
{
    return b.size() < 4 ? 0xffffffffu : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::optional<uint32_t> fw_call(Processor p, uint32_t program, uint32_t procedure, const std::vector<uint8_t>& args)
{
    auto reply = sim::rpc::call(p, true, program, procedure, args, 5000);
    if (!reply)
        return std::nullopt;
    return be_word(reply->body);
}

using bench::seconds_since;

// ---- the echo: the same programs, answered without doing anything ----

void* echo_malloc(void*, RPC_STRUCT* header, void* result)
{
    header->context &= ~3u;
    *static_cast<int32_t*>(result) = static_cast<int32_t>(kEchoAddress);
    return result;
}
void* echo_free(void*, RPC_STRUCT* header, void* result)
{
    header->context &= ~3u;
    *static_cast<int32_t*>(result) = 0;
    return result;
}
void* echo_event(void*, RPC_STRUCT*, void* result)
{
    *static_cast<HRESULT*>(result) = S_OK;
    return result;
}

const RpcService kEcho98[3] = {
    {nullptr, nullptr, 0, nullptr},
    {xdr_routine<xdr_int>, xdr_routine<xdr_int>, 4, echo_malloc},
    {xdr_routine<xdr_int>, xdr_routine<xdr_int>, 4, echo_free},
};
const RpcServedProgram kEchoProgram98 = {kEcho98, 3, 4, RPC_REPLY_WHEN_ANSWERED};
RpcService kEcho300[6] = {};
const RpcServedProgram kEchoProgram300 = {kEcho300, 6, 24, RPC_REPLY_WHEN_WAITED};

void echo98(RPC_STRUCT* h, uint32_t o, osal_mutex_t* l) { rpcDispatchServed(&kEchoProgram98, h, o, l); }
void echo300(RPC_STRUCT* h, uint32_t o, osal_mutex_t* l) { rpcDispatchServed(&kEchoProgram300, h, o, l); }

// ---- the measured loops ----

struct Result {
    double pairSeconds = 0, postSeconds = 0;
    bool ok = true;
};

// calls malloc/free pairs and posts; reader drains the manager (null for the echo).
Result run(int calls, bool echo, CFlowManager* manager, bool check)
{
    Result r;
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const Processor p = i % 2 ? Processor::Video : Processor::Audio;
        auto a = fw_call(p, 98, 1, words({kBlock}));
        if (!a || *a == 0 || (echo && *a != kEchoAddress)) {
            r.ok = false;
            continue;
        }
        if (check && !echo && !sim::platform_block_holds(*a - 0x80000000u, kBlock))
            r.ok = false;
        if (fw_call(p, 98, 2, words({*a})) != 0u)
            r.ok = false;
        if (check && !echo && sim::platform_block_holds(*a - 0x80000000u, kBlock))
            r.ok = false;
    }
    r.pairSeconds = seconds_since(start);

    start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        if (fw_call(Processor::Video, 300, 5, words({0x40, uint32_t(i), 2, 3, 4, 5})) != kS_OK)
            r.ok = false;
        if (manager) {
            EVId id;
            int32_t code = 0, count = 0;
            int32_t* data = nullptr;
            if (manager->GetEvent(&id, &code, &count, &data, 1000) != S_OK) {
                r.ok = false;
                continue;
            }
            if (check && (code != 30 || count != 6 || data[0] != 0x40 || data[1] != i))
                r.ok = false;
            manager->FreeEventParams(id);
        }
    }
    r.postSeconds = seconds_since(start);
    return r;
}

double direct_pli(int calls)
{
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        pli_freeContinuousMemory("bench", pli_allocContinuousMemoryMesg("bench", kBlock | PLI_OWNER_AUDIO, nullptr, nullptr));
    return seconds_since(start);
}

// The service's two changes around an allocation, from a real-time thread like a server
// thread: to time sharing and back to the saved policy.
double scheduling_changes(int calls)
{
    double seconds = 0;
    std::thread([&] {
        sched_param fifo{};
        fifo.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            int policy;
            sched_param saved{}, normal{};
            pthread_getschedparam(pthread_self(), &policy, &saved);
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
            pthread_setschedparam(pthread_self(), policy, &saved);
        }
        seconds = seconds_since(start);
    }).join();
    return seconds;
}

// The median of the rounds' times, per call in microseconds.
double median_us(std::vector<double> seconds, int callsPerRound)
{
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2] * 1e6 / callsPerRound;
}

}  // namespace

int main(int argc, char** argv)
{
    long calls = 2000;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_rpc_services [CALLS] | --smoke\n", {&calls});
    if (smoke)
        calls = 20;
    // The three set-ups take turns in rounds, so that the load of a shared machine falls on
    // each alike; the first round warms up and is not counted.
    const int rounds = smoke ? 2 : 11;
    const int perRound = std::max(1, static_cast<int>(calls / (rounds - 1)));

    char dir[] = "/tmp/bench-services-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("bench_rpc_services: mkdtemp");
        return 2;
    }
    std::filesystem::create_directory(std::string(dir) + "/log");
    setenv("PLAYER_SIM_DIR", dir, 1);
    if (pli_init() != 0) {
        std::filesystem::remove_all(dir);
        return 2;
    }
    rpcSetReplyTimeout(5000);
    kEcho300[5] = {xdr_routine<xdr_VIDEO_SYS_ARG_5>, xdr_routine<xdr_HRESULT>, 4, echo_event};
    CFlowManager manager(false);
    CVideoFilter filter;
    char name[] = "bench";
    manager.AddFilter(&filter, name);
    g_FilterInstanceMap.RegisterFilter(&filter, 0x40);
    const RemoteMemoryUsage before = remoteMemoryUsage();

    bool ok = true;
    std::vector<double> pairs, plainPairs, echoPairs, posts, echoPosts;
    for (int round = 0; round < rounds; ++round) {
        // The system's services, with and without the scheduling changes.
        startRPCProxy();
        const Result system = run(perRound, false, &manager, smoke);
        remoteMallocSetSchedulingChange(false);
        const Result plain = run(perRound, false, &manager, smoke);
        remoteMallocSetSchedulingChange(true);
        stopRPCProxy();

        // The echo on the same link.
        RPC_PROGRAM* list = registerProgram(nullptr, 98, 0, echo98);
        list = registerProgram(list, 300, 0, echo300);
        initRPCProxy(registerReplyHandler(list));
        const Result echo = run(perRound, true, nullptr, smoke);
        deinitRPCProxy();

        ok = ok && system.ok && plain.ok && echo.ok;
        if (round == 0 && rounds > 1)
            continue;
        pairs.push_back(system.pairSeconds);
        plainPairs.push_back(plain.pairSeconds);
        echoPairs.push_back(echo.pairSeconds);
        posts.push_back(system.postSeconds);
        echoPosts.push_back(echo.postSeconds);
    }
    const RemoteMemoryUsage after = remoteMemoryUsage();
    ok = ok && after.audioBlocks == before.audioBlocks && after.videoBlocks == before.videoBlocks;
    g_FilterInstanceMap.UnregisterFilter(&filter);
    manager.RemoveFilter(&filter);

    const double pli = direct_pli(calls);
    const double sched = scheduling_changes(calls);

    const double pair = median_us(pairs, perRound), plainPair = median_us(plainPairs, perRound),
                 echoPair = median_us(echoPairs, perRound), post = median_us(posts, perRound),
                 echoPost = median_us(echoPosts, perRound);
    printf("bench_rpc_services: %d rounds of %d calls each, medians per call\n", static_cast<int>(pairs.size()),
           perRound);
    printf("  malloc/free pair: services %.1f us, without scheduling changes %.1f us, echo %.1f us: %.2fx (goal 1.3x)\n",
           pair, plainPair, echoPair, pair / echoPair);
    printf("  300/5 event post: services %.1f us (read back by the application), echo %.1f us: %.2fx (goal 1.3x)\n",
           post, echoPost, post / echoPost);
    printf("  direct pli_ pair %.2f us, the two scheduling changes %.2f us\n", pli * 1e6 / calls, sched * 1e6 / calls);
    pli_freeAllMemory();
    pli_close();
    std::filesystem::remove_all(dir);
    if (smoke)
        printf("bench_rpc_services --smoke: %s\n", ok ? "answers equal the expected ones" : "MISMATCH");
    else
        bench::print_ratio("malloc/free pair, services / echo", pair, echoPair, 1.3);
    return ok ? 0 : 1;
}
