// fuzz_edid.cpp: the HDMI driver's EDID check, CEA parser, format choosers and record reset
// over arbitrary EDID bytes, with the simulated audio firmware answering the audio block.
#include "hdmi.h"
#include "hdmi_private.h"

#include "pli.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct Settings : SetupClass {
    int turn = 0;
    VIDEO_SYSTEM GetTvSystem() override { return turn % 8; }
    void SetTvSystem(VIDEO_SYSTEM) override {}
    VIDEO_STANDARD GetTvStandard() override { return turn % 2; }
    void SetTvStandard(VIDEO_STANDARD) override {}
    ASPECT_RATIO GetAspectRatio() override { return turn % 3; }
    int GetVideoOutFlag() override { return 1; }
    void SetHdmiVid(int) override {}
};

Settings g_settings;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char dir[] = "/tmp/fuzz-edid-XXXXXX";  // the models' folder, empty, removed at exit
    if (mkdtemp(dir))
        setenv("PLAYER_SIM_DIR", dir, 1);
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    pli_init();
    initRPCProxy(registerReplyHandler(nullptr));
    atexit([] {
        deinitRPCProxy();  // the server threads stop before the statics go
        rmdir(dir);
    });
    set_setup_instance(&g_settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t edid[256] = {};
    memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
    g_settings.turn = size ? data[size - 1] : 0;
    hdmi::g_hotplug.store(1);

    Check_EDID(nullptr, edid);
    HDMI_ParseCEA(edid);
    HDMI_FORMAT format;
    int count = 0;
    HDMI_FORMAT formats[32];
    HDMI_AUDIO_DESC descriptors[32];
    HDMI_GetSupportedFormats(&count, formats);
    HDMI_GetAudioDescriptors(&count, descriptors);
    HDMI_GetVidByTV();
    HDMI_IsBestFormat();
    HDMI_GetBestFormat(&format);
    HDMI_GetCycleFormat(&format);
    HDMI_GetNextVideoFormat_N(&format, 3);
    HDMI_FindAudioDescriptor();
    HDMI_GetAudioChannels();
    HDMI_ResetParsedEDID();
    return 0;
}
