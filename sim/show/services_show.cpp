// services_show.cpp: services-show, a walk through the firmware services on the simulated
// player: the firmware allocates and frees continuous memory, drives the audio mute pin, posts
// a video event to a filter's flow manager, VideoOut sets a standard with its HDMI switch, and
// the firmwares run their start-up script (sim_dir()/firmware.conf) once handed their words.
#include "program_usage.h"
#include "board_demo.h"
#include "feature_check.h"
#include "filter_instance_map.h"
#include "flow_manager.h"
#include "gpio.h"
#include "hdmi.h"
#include "platform.h"
#include "pli.h"
#include "rpc_agents.h"
#include "rpc_link.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"
#include "system_services.h"
#include "video_filter.h"
#include "videoout.h"

#include <cstdio>
#include <cstring>

using sim::rpc::Processor;
using sim::rpc::words;

namespace {

// Calls a procedure as processor p and decodes the first four bytes of the reply as a big-endian
// word: 00 01 00 00 gives 65536. No reply, or one shorter than four bytes, gives 0xffffffff, which
// can't be told apart from a real answer of that value.
uint32_t answer(Processor p, uint32_t program, uint32_t procedure, std::vector<uint8_t> args)
{
    auto reply = sim::rpc::call(p, true, program, procedure, args, 5000);
    if (!reply || reply->body.size() < 4)
        return 0xffffffffu;
    const auto& b = reply->body;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void usage(const char* when)
{
    const RemoteMemoryUsage u = remoteMemoryUsage();
    printf("   firmware blocks %s: audio %u (%llu bytes), video %u (%llu bytes)\n", when, u.audioBlocks,
           static_cast<unsigned long long>(u.audioBytes), u.videoBlocks, static_cast<unsigned long long>(u.videoBytes));
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 0, 0,
                       "usage: services-show (the firmware services, VideoOut and the board hooks on the simulated player)\n");
    if (pli_init() != 0)
        return 1;
    startRPCProxy();
    boardOpsInit();

    printf("== program 98: continuous memory for the firmware\n");
    const uint32_t a = answer(Processor::Audio, 98, 1, words({65536}));
    const uint32_t v = answer(Processor::Video, 98, 1, words({4096}));
    printf("   audio firmware asked 65536 bytes: 0x%08x; video firmware asked 4096: 0x%08x\n", a, v);
    usage("held");
    // C++ leaves open which of these two calls runs first; neither uses the other's result.
    printf("   a size with owner bits set: %u; the video firmware freeing the audio block: %u\n",
           answer(Processor::Audio, 98, 1, words({0x10001000})), answer(Processor::Video, 98, 2, words({a})));
    // Each block is now freed in the name of the processor that asked for it, so the usage line
    // below can be compared with the one above.
    answer(Processor::Audio, 98, 2, words({a}));
    answer(Processor::Video, 98, 2, words({v}));
    usage("after the frees");

    printf("== program 202: the audio firmware's mute pin (GPIO 43) and flag\n");
    // answer() waits for the reply, so the pin is read after the request has been answered rather
    // than while it is under way.
    answer(Processor::Audio, 202, 40, words({1}));
    printf("   202/40 with 1: pin 43 output %d\n", sim::gpio_latch(43));
    answer(Processor::Audio, 202, 40, words({0}));
    printf("   202/40 with 0: pin 43 output %d\n", sim::gpio_latch(43));
    answer(Processor::Audio, 202, 51, words({0}));
    printf("   202/51: flag %d\n", getAudioSystemP51Flag());

    printf("== program 300: a video event for a filter's flow manager\n");
    CFlowManager manager(false);
    CVideoFilter filter;
    char name[] = "video";
    manager.AddFilter(&filter, name);
    // Ties agent number 0x10 to the filter; 0x11 is left unregistered so that the second request
    // below has no filter to go to.
    g_FilterInstanceMap.RegisterFilter(&filter, 0x10);
    printf("   300/8 for agent 0x10: 0x%08x; for agent 0x11 (none): 0x%08x\n",
           answer(Processor::Video, 300, 8, words({0x10, 1234})), answer(Processor::Video, 300, 8, words({0x11, 1})));
    EVId id;
    int32_t code = 0, count = 0;
    int32_t* data = nullptr;
    if (manager.GetEvent(&id, &code, &count, &data, 1000) == S_OK) {
        // The data is read before FreeEventParams gives up the event's parameters, and data[0]
        // only if there is at least one word.
        printf("   the application reads event %d with %d word(s): %d\n", code, count, count ? data[0] : 0);
        manager.FreeEventParams(id);
    }
    // Both links are undone while filter and manager still exist. The filter is declared last and
    // so destroyed first, which would otherwise leave pointers to a dead object.
    g_FilterInstanceMap.UnregisterFilter(&filter);
    manager.RemoveFilter(&filter);

    printf("== VideoOut\n");
    VideoOut vo;
    const HRESULT hr = vo.SetVideoStandard(18, 1, 1, 0, 1);
    // Prints -1 both when the firmware has no standard and when its record lacks the field.
    const auto standard = sim::rpc::video_state().standard;
    printf("   SetVideoStandard(18, progressive): 0x%08x; the firmware keeps standard %lld\n", static_cast<unsigned>(hr),
           standard ? static_cast<long long>(standard->field("standard").value_or(-1)) : -1LL);
    int32_t w = 0, h = 0;
    vo.GetStandardSize(24, &w, &h);
    printf("   standard 24 is %d x %d\n", w, h);

    printf("== the firmwares' start-up script (firmware.conf), run once they read their program-97 word\n");
    // The same value picks the processor and goes to prepareCLNT: 4 is the audio firmware, 0 the
    // video firmware.
    for (uint32_t options : {4u, 0u}) {
        const Processor p = options ? Processor::Audio : Processor::Video;
        uint32_t phys = 0;
        // The word lies in continuous memory because the firmware is handed its physical address,
        // not the pointer.
        uint8_t* word = static_cast<uint8_t*>(pli_allocContinuousMemoryMesg("word", 4, nullptr, &phys));
        if (!word)
            break;
        // The bytes spell 1 in big-endian order whatever the host's order; storing a native
        // integer 1 on a little-endian host would give 01 00 00 00.
        const uint8_t one[4] = {0, 0, 0, 1};
        memcpy(word, one, 4);
        int32_t arg = static_cast<int32_t>(phys);
        const CLNT_STRUCT clnt = prepareCLNT(options, 97, 0);
        RPC97_P1_0(&arg, &clnt);
        // The wait comes before the word is freed at the end of the pass, since the script starts
        // only once the firmware has read it. A timeout is reported and the loop goes on.
        const bool finished = sim::rpc::wait_script(p, 5000);
        const sim::rpc::ScriptRun run = sim::rpc::script_run(p);
        printf("   %s firmware: %s, %zu buffer(s)", options ? "audio" : "video", finished ? "finished" : "not finished",
               run.blocks.size());
        for (const sim::rpc::ScriptBlock& b : run.blocks)
            printf(" 0x%08x (%u bytes)", b.address, b.size);
        // This a is an HDMI answer and hides the block address a declared at the top of main.
        for (uint32_t a : run.hdmiAnswers)
            printf("; HDMI setting answered 0x%08x", a);
        printf("\n");
        pli_freeContinuousMemory("word", word);
    }
    // The loop frees only its own words, so blocks the scripts allocated and did not free are
    // counted here.
    usage("held by the scripts");
    printf("   HDMI audio setting the demo board stored: coding %d, rate code %d\n", g_hdmiAudioSetting.codingType,
           g_hdmiAudioSetting.sampleRate);

    // Shutdown runs in the reverse order of the start: board hooks, RPC proxy, then the platform
    // layer.
    boardOpsDeinit();
    stopRPCProxy();
    pli_close();
    return 0;
}
