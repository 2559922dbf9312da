// fuzz_edid.cpp: the HDMI driver's EDID read (block choice, check, read-again and fallbacks),
// EDID check, CEA parser, format choosers and record reset over arbitrary EDID bytes, all in
// memory: the input is the TV's EEPROM (up to 8 blocks) handed to the read in place of the
// DDC, and the parse keeps what it would tell the audio firmware instead of sending it.
#include "hdmi.h"
#include "hdmi_private.h"
#include "quiet_stdout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Parses the EDID into the record, drives the choosers over it and resets it.
void parse_and_choose(const uint8_t edid[256])
{
    hdmi::ParseNews news;
    hdmi::parse_record(edid, &news);
    // What the firmware would be sent: whole blocks, each as long as its header says.
    for (const auto& block : news.audioBlocks)
        if (block.empty() || block.size() != static_cast<size_t>((block[0] & 0x1f) + 1))
            __builtin_trap();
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
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    set_setup_instance(&g_settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_settings.turn = size ? data[size - 1] : 0;
    hdmi::g_hotplug.store(1);

    // The bytes as they stand, unchecked, through the check and the parser.
    uint8_t edid[256] = {};
    memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
    Check_EDID(nullptr, edid);
    parse_and_choose(edid);

    // The player's way: the read chooses and checks the blocks, then the parser gets its result.
    uint8_t read[256];
    memset(read, 0x0f, sizeof read);
    hdmi::read_checked_edid(hdmi::EdidBlocks::memory(data, size < 1024 ? size : 1024), read);
    parse_and_choose(read);
    return 0;
}
