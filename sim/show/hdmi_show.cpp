// hdmi_show.cpp: hdmi-show: plugs a simulated TV with the given EDID into the simulated
// player, lets the stand-in player application bring the HDMI link up, and shows the driver's
// log, what the audio and video firmware were told, the transmitter's audio registers, and
// what unplugging does. For tools/demo: hdmi-show EDID_FILE (sim_dir() from PLAYER_SIM_DIR).
#include "program_usage.h"
#include "board.h"
#include "hdmi.h"
#include "hotplug.h"
#include "i2c_sim.h"
#include "pli.h"
#include "player_app.h"
#include "rpc_link.h"
#include "rpc_proxy.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using sim::rpc::Processor;

// Runs done about once a millisecond and gives up after 5000 sleeps, so the limit is five seconds
// or somewhat more. The predicate is called repeatedly, twice even when it holds at once, so it
// must only read state.
template <typename Predicate>
bool wait_for(Predicate done)
{
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked once more after the loop, so a condition that came true during the last sleep still
    // counts as success.
    return done();
}

void show(const char* what)
{
    printf("\n---- hdmi-show: %s\n", what);
    // Stdout is fully buffered when it goes to a pipe or file; without the flush a heading could
    // come out after stderr text written later.
    fflush(stdout);
}

// The firmware's own decoding of every request since the last call.
void show_firmware(size_t* seenAudio, size_t* seenVideo)
{
    for (Processor p : {Processor::Audio, Processor::Video}) {
        // The list holds the requests from the start of the run; the caller's counter marks where
        // the new ones begin. If the first call leaves 7 in it, the next call prints from index 7.
        const auto requests = sim::rpc::requests(p);
        size_t& seen = p == Processor::Audio ? *seenAudio : *seenVideo;
        for (size_t i = seen; i < requests.size(); ++i) {
            const auto& m = requests[i];
            printf("  %s firmware: procedure %u %s", p == Processor::Audio ? "audio" : "video", m.procedure,
                   m.signature ? m.signature->name : "");
            for (const auto& f : m.fields)
                printf(" %s=%lld", f.path.c_str(), static_cast<long long>(f.value));
            printf("\n");
        }
        seen = requests.size();
    }
    // Printed on each call whether or not it changed, so the two calls in main can be compared
    // before and after the removal.
    if (auto block = sim::rpc::hdmi_audio_block()) {
        printf("  audio firmware holds the TV's audio data block:");
        for (uint8_t b : *block)
            printf(" %02x", b);
        printf("\n");
    } else {
        printf("  audio firmware holds no audio data block\n");
    }
}

void show_registers()
{
    const struct {
        const char* name;
        uint32_t address;
    } registers[] = {{"HDMI_TMDS_STR0", HDMI_TMDS_STR0}, {"HDMI_TMDS_STR1", HDMI_TMDS_STR1},
                     {"HDMI_ASPCR0", HDMI_ASPCR0},       {"HDMI_ASPCR1", HDMI_ASPCR1},
                     {"HDMI_ACRPCR", HDMI_ACRPCR},       {"HDMI_ACRPCTSR", HDMI_ACRPCTSR},
                     {"HDMI_DIPCCR", HDMI_DIPCCR}};
    for (const auto& r : registers)
        printf("  %-15s 0x%08x\n", r.name, *pli_getRegisterAddress(r.address));
    // N and CTS are 20-bit values in HDMI, so the mask drops the register's upper 12 bits: a low
    // part of 0x01800 prints as N = 6144.
    printf("  audio clock: N = %u, CTS = %u\n", *pli_getRegisterAddress(HDMI_ACRPCR) & 0xFFFFF,
           *pli_getRegisterAddress(HDMI_ACRPCTSR) & 0xFFFFF);
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 1, 1, "usage: hdmi-show EDID_FILE\n");
    std::ifstream in(argv[1], std::ios::binary);
    sim::i2c::Config config;
    config.tv.edid.assign(std::istreambuf_iterator<char>(in), {});
    // An empty or unreadable file needs its own test, since 0 % 128 is 0. 256 bytes pass; 200
    // leave a remainder of 72 and are refused.
    if (config.tv.edid.empty() || config.tv.edid.size() % 128) {
        fprintf(stderr, "hdmi-show: %s is not an EDID of whole 128-byte blocks\n", argv[1]);
        return 1;
    }
    sim::i2c::configure(config);
    // The line starts unplugged, so the later Plug is a real change for the polling player to
    // notice.
    sim::hotplug::apply(sim::hotplug::Event::Unplug);
    if (pli_init() != 0)
        return 1;
    initRPCProxy(registerReplyHandler(nullptr));
    boardOpsInit();
    hdmi_player::Settings settings;
    set_setup_instance(&settings);

    size_t audio = 0, video = 0;
    int status = 0;
    {
        // The inner block ends the player's life before the settings instance is cleared and the
        // board and RPC proxy are shut down.
        hdmi_player::PlayerApp app;
        show("the player polls the hot-plug line (GPIO 95); no TV yet");
        app.start();
        wait_for([] { return HDMI_GetHotplug() == 0; });

        show("the TV is plugged in");
        sim::hotplug::apply(sim::hotplug::Event::Plug);
        // A timeout only sets the exit status; the states and registers are still printed, which
        // shows how far the link got.
        if (!wait_for([] { return HDMI_IsReady() == 1; })) {
            fprintf(stderr, "hdmi-show: the link did not come up\n");
            status = 1;
        }
        show("link states, format and what the firmware was told");
        printf("  link states:");
        for (int s : app.states())
            printf(" %d", s);
        printf("\n  settings: TV system %d, standard %d, HDMI VID %d; CEC physical address 0x%04x\n",
               settings.GetTvSystem(), settings.GetTvStandard(), settings.vid_history().back(),
               HDMI_GetPhysicalAddress());
        show_firmware(&audio, &video);
        show("the transmitter's audio registers");
        show_registers();

        show("the TV is unplugged");
        sim::hotplug::apply(sim::hotplug::Event::Unplug);
        // Both conditions are needed: the line can already read 0 while the parsed EDID is still
        // held.
        if (!wait_for([] { return HDMI_GetHotplug() == 0 && !HDMI_IsEDIDParsed(); }))
            status = 1;
        app.stop();
        show("after the removal");
        printf("  link state %d, settings' HDMI VID %d\n", app.linkState(), settings.vid_history().back());
        // The counters carry over from the first call, so only requests made after it are listed
        // here.
        show_firmware(&audio, &video);
    }
    set_setup_instance(nullptr);
    boardOpsDeinit();
    deinitRPCProxy();
    return status;
}
