// audio.cpp: HDMI audio: the transmitter's AV mute, the mute, video-format and latency
// messages to the audio firmware, and the audio clock (N/CTS), channel allocation and
// data-island registers with their self-check.
#include "hdmi_private.h"

#include "rpc_agents.h"
#include "rpc_stub.h"

#include <stdlib.h>

HDMI_AUDIO_SETTING g_hdmiAudioSetting = {1, 1, 3, 3, 0, {0, 0, 0}, 0, 0};
// The rate code that HDMI_SetupAudio last used, not a frequency in Hz; 0 until it has run.
int32_t g_hdmiAudioRate = 0;

namespace {

std::atomic<int32_t> g_rememberedMute{0};  // the last mute request outside a switch was a mute
int32_t g_setupCounter = 1;                // guarded by the driver lock

// N and CTS tie the audio clock to the TMDS clock: 128 x sample rate = TMDS clock x N / CTS. For
// 48 kHz at 27 MHz, 27,000,000 x 6144 / 27000 = 6,144,000 = 128 x 48000. Rows are found by
// position, (class - 1) x 7 + (rate code - 1), and the first two columns are not read, so the
// order of the rows must not change.
struct ClockRow {
    uint32_t tmdsClass, rateCode, n, cts, unused0, unused1;
};

// By class (27, 74.25, 148.5 MHz), then sample-rate code (32, 44.1, 48, 88.2, 96, 176.4, 192 kHz).
constexpr ClockRow kAudioClockTable[21] = {
    {1, 1, 4096, 27000, 0, 0},   {1, 2, 6272, 30000, 0, 0},   {1, 3, 6144, 27000, 0, 0},
    {1, 4, 12544, 30000, 0, 0},  {1, 5, 12288, 27000, 0, 0},  {1, 6, 25088, 30000, 0, 0},
    {1, 7, 24576, 27000, 0, 0},  {2, 1, 4096, 74250, 0, 0},   {2, 2, 6272, 82500, 0, 0},
    {2, 3, 6144, 74250, 0, 0},   {2, 4, 12544, 82500, 0, 0},  {2, 5, 12288, 74250, 0, 0},
    {2, 6, 25088, 82500, 0, 0},  {2, 7, 24576, 74250, 0, 0},  {3, 1, 4096, 148500, 0, 0},
    {3, 2, 6272, 165000, 0, 0},  {3, 3, 6144, 148500, 0, 0},  {3, 4, 12544, 165000, 0, 0},
    {3, 5, 12288, 148500, 0, 0}, {3, 6, 25088, 165000, 0, 0}, {3, 7, 24576, 148500, 0, 0},
};

// VIDs by their own TMDS clock (CTA-861), the three the clock table serves: 27 MHz,
// 74.25 MHz (720p, 1080i and 1080p at 24-30 Hz among them), 148.5 MHz. Other formats run at
// clocks without a row (25.175, 54, 59.4, 108 MHz and above).
constexpr uint8_t kVids27MHz[] = {2, 3, 6, 7, 8, 9, 17, 18, 21, 22, 23, 24};
constexpr uint8_t kVids74MHz[] = {4, 5, 19, 20, 32, 33, 34, 61, 62, 66, 67, 68, 69, 72, 73, 74};
constexpr uint8_t kVids148MHz[] = {16, 31, 40, 41, 46, 47, 70, 71, 75, 76, 111, 112};

// HDMI_ASPCR0 and HDMI_ASPCR1 by channel count code 1-7.
constexpr uint32_t kChannelAllocation[7][2] = {
    {0xFFE11, 0x3A3503}, {0xFFF93, 0x3E7F07}, {0xFFF93, 0x3E7F0F}, {0xFFF17, 0x3EFF1F},
    {0xFFF17, 0x3EFF3F}, {0xFFE1F, 0x3FFF7F}, {0xFFE1F, 0x3FFFFF},
};

// HDMI_DIPCCR by VID; 0 leaves the register unchanged. The wide-screen twins 7, 18 and 22
// take the values of 6, 17 and 21.
uint32_t dipccr_for(int vid)
{
    switch (vid) {
    case 2: case 3: case 17: case 18:
        return 0xCA1;
    case 4:
        return 0x8A3;
    case 5: case 19: case 20:
        return 0xCA6;
    case 6: case 7: case 21: case 22:
        return 0xCA3;
    default:
        return 0;
    }
}

const char* rate_name(int code)
{
    static const char* const kNames[] = {"32kHz\t", "44.1kHz\t", "48kHz\t", "88.2kHz\t",
                                         "96kHz\t", "176.4kHz\t", "192kHz\t"};
    // Code 1 is the first name, hence the shift by one; codes outside 1-7 get the fallback text.
    return code >= 1 && code <= 7 ? kNames[code - 1] : "other format!\t";
}

// A latency byte of the HDMI vendor block that gives a time: 0 is unknown, 255 not supported.
bool real_latency(uint8_t v)
{
    return v != 0 && v != 255;
}

// Frees a reply unless the stub reports the call as failed. The reply's content is not passed on,
// so the S_OK of the Send_ functions that use this does not show whether the firmware accepted the
// message.
void free_reply(HRESULT* reply)
{
    if (!rpcStubFailed(reply))
        free(reply);
}

}  // namespace

// The names end in a newline because they close a log line begun by the caller. The wideScreen
// argument changes only formats 3, 7, 18 and 22.
const char* hdmi::format_name(int vid, bool wideScreen)
{
    switch (vid) {
    case 2: return "480p\n";
    case 3: return wideScreen ? "480p WideScreen\n" : "480p Wide\n";
    case 4: return "720p 60Hz\n";
    case 5: return "1080i 60Hz\n";
    case 6: return "480i\n";
    case 7: return wideScreen ? "480i WideScreen\n" : "480i Wide\n";
    case 16: return "1080p 60Hz\n";
    case 17: return "576p\n";
    case 18: return wideScreen ? "576p WideScreen\n" : "576p Wide\n";
    case 19: return "720p 50Hz\n";
    case 20: return "1080i 50Hz\n";
    case 21: return "576i\n";
    case 22: return wideScreen ? "576i WideScreen\n" : "576i Wide\n";
    case 31: return "1080p 50Hz\n";
    case 32: return "1080p 24Hz\n";
    default: return "other format!\n";
    }
}

// Returns the clock class 1-3, or 0 for a format whose clock has no rows in the table. No VID is
// in two lists, so the order of the tests does not matter: 4 gives 2, 16 gives 3.
int hdmi::tmds_class(int vid)
{
    const auto in = [vid](const auto& vids) {
        for (uint8_t v : vids)
            if (v == vid)
                return true;
        return false;
    };
    return in(kVids27MHz) ? 1 : in(kVids74MHz) ? 2 : in(kVids148MHz) ? 3 : 0;
}

// Channel count minus one, as the EDID's audio descriptor stores it. It comes from the selected
// descriptor only if that is linear PCM (format 1); otherwise the answer is 1, meaning two
// channels. A mono descriptor gives 0.
int hdmi::channel_code()
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
    const int i = g_audioDescIndex;
    if (r.audioList && i >= 0 && i < r.audioCount && r.audioList[i].format == 1)
        return r.audioList[i].channels;
    return 1;
}

// Type 1 mutes and type 2 unmutes; another type writes nothing and returns S_FALSE. The recorded
// mute state and linkState are changed only when muting, and driver may be null.
HRESULT HDMI_SetAVMute(CHdmiDriver* driver, uint8_t type)
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    if (type == 1) {
        HDMI_LOG("[HDMI]: Set AVMute\n");
        HDMI_SetAVMuteState(1);
        if (driver)
            driver->linkState = 1;
        HDMI_WriteReg(HDMI_TMDS_STR0, 0x80008000);
        HDMI_WriteReg(HDMI_TMDS_STR1, 0x80008000);
        return S_OK;
    }
    if (type == 2) {
        HDMI_LOG("[HDMI]: Clear AVMute\n");
        HDMI_WriteReg(HDMI_TMDS_STR0, 0x02aa02aa);
        HDMI_WriteReg(HDMI_TMDS_STR1, 0x803e02aa);
        return S_OK;
    }
    return S_FALSE;
}

HRESULT HDMI_AudioMute(CHdmiDriver* driver, uint8_t type)
{
    // Outside a switch each request is remembered and sent. During a switch a mute still goes out,
    // but an unmute is dropped if the remembered request was a mute, so the end of a switch does
    // not turn on sound that was muted before it. The dropped request also returns S_OK.
    if (!HDMI_IsSwitching())
        g_rememberedMute.store(type == 1);
    else if (type == 2 && g_rememberedMute.load() == 1)
        return S_OK;
    return Send_AudioMute(driver, type);
}

HRESULT Send_AudioMute(CHdmiDriver*, uint8_t type)
{
    const CLNT_STRUCT clnt = prepareCLNT(7, 201, 0);
    // Every type other than 1 is sent as an unmute.
    AUDIO_ARG_129 arg = {3, static_cast<int8_t>(type == 1 ? 1 : 0)};
    HDMI_LOG(type == 1 ? "[HDMI]: Set HDMI Audio Mute(Turn off AUDIO)\n" : "[HDMI]: Clear HDMI Audio Mute(Turn on AUDIO)\n");
    free_reply(AUDIO_RPC_ToAgent_HDMI_Mute_0(&arg, &clnt));
    HDMI_LOG("[HDMI]: Send_AudioMute() Ok, argp.hdmi_mute=%d\n", arg.hdmi_mute);
    return S_OK;
}

HRESULT Send_Video_Format_To_Audio(CHdmiDriver*, uint8_t videoType)
{
    const CLNT_STRUCT clnt = prepareCLNT(7, 201, 0);
    HDMI_LOG(videoType == 0   ? "[HDMI]: Send_Video_Format_To_Audio(0)\n"
             : videoType == 1 ? "[HDMI]: Send_Video_Format_To_Audio(1)\n"
                              : "[HDMI]: Send_Video_Format_To_Audio(x)\n");
    // The value goes out unchanged; only the log text above treats values over 1 alike.
    AUDIO_ARG_201 arg = {videoType};
    HDMI_LOG("[HDMI]: argp.video_type=%d\n", arg.video_type);
    free_reply(AUDIO_RPC_ToAgent_VideoFormat_0(&arg, &clnt));
    return S_OK;
}

// Latency bytes as the vendor block gives them (video, audio, then the interlaced pair): v is
// 2 x (v - 1) ms. The audio waits for the video by the difference, when both bytes of the
// format's pair are real and the video is the later.
HRESULT Send_Latency_To_Audio(CHdmiDriver*, const uint8_t latency[4], VIDEO_STANDARD standard)
{
    // The caller must supply all four bytes: interlaced formats use the second pair and do not
    // fall back to the first.
    const uint8_t* pair = standard == VIDEO_INTERLACED ? latency + 2 : latency;
    long delay = 0;
    if ((standard == VIDEO_INTERLACED || standard == VIDEO_PROGRESSIVE) && real_latency(pair[0]) &&
        real_latency(pair[1]) && pair[0] > pair[1])
        delay = 2L * (pair[0] - pair[1]);
    if (standard == VIDEO_INTERLACED)
        HDMI_LOG("[HDMI]: Send HDMI VSDB Latency, VIDEO_INTERLACED, delay=%ld ms\n", delay);
    else if (standard == VIDEO_PROGRESSIVE)
        HDMI_LOG("[HDMI]: Send HDMI VSDB Latency, VIDEO_PROGRESSIVE, delay=%ld ms\n", delay);
    else
        HDMI_LOG("[HDMI]: Send HDMI VSDB Latency, unknown video format, delay=%ld ms\n", delay);
    if (delay == 0) {
        HDMI_LOG("[HDMI]: Send HDMI VSDB Latency, delay=%ld ms NO AUDIO RPC\n", 0L);
        return S_OK;
    }
    AUDIO_ARG_208 arg = {static_cast<int32_t>(delay)};
    HDMI_LOG("[HDMI]: Send HDMI VSDB Latency, delay=%ld ms\n", delay);
    const CLNT_STRUCT clnt = prepareCLNT(7, 201, 0);
    free_reply(AUDIO_RPC_ToAgent_HDMI_Latency_0(&arg, &clnt));
    return S_OK;
}

// Gathers the rate, channel count and current output format and programs the audio registers from
// them. Returns 1 only if the check at the end of SET_HDMI_Audio passes; a 0 does not mean that
// the registers were left alone.
int HDMI_SetupAudio()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    // This first guess knows only classes 1 and 2; SET_HDMI_Audio replaces it with the format's
    // own class, which is how 148.5 MHz formats reach class 3.
    const uint8_t tmdsClass = hdmi::g_aviByte == 0x58 ? 1 : 2;
    if (HDMI_IsEDIDParsed()) {
        HDMI_LOG("[HDMI] check EDID structure !!!!\n");
        // Must run before channel_code below, which reads the descriptor index chosen here.
        HDMI_FindAudioDescriptor();
    }
    const int32_t rate = g_hdmiAudioSetting.sampleRate;
    hdmi::g_videoArg3012.sampleRate = rate;
    g_hdmiAudioRate = rate;
    const int code = hdmi::channel_code();
    // The code is one less than the count, so code 1 is stored as 2 channels.
    hdmi::g_videoArg3012.channels = static_cast<uint8_t>(code + 1);
    HDMI_LOG("[HDMI]: Setup HDMI AUDIO................... %d s_freq=%d c_cnt=%d\n", g_setupCounter++, rate,
             hdmi::g_videoArg3012.channels);
    const hdmi::TvSystemRow* row = hdmi::output_row();
    // Without an output row the VID passed is 0, which SET_HDMI_Audio turns into 2.
    const HRESULT audio = SET_HDMI_Audio(static_cast<uint8_t>(row ? row->vid : 0), tmdsClass,
                                         static_cast<uint8_t>(rate), static_cast<uint8_t>(code));
    return audio == S_OK ? 1 : 0;
}

// Writes channel allocation, CTS, N and the data-island setting, then returns the verdict of
// Check_SET_HDMI_AUDIO. A format without a clock class keeps the caller's class and still gets its
// registers written, but the result is S_FALSE.
HRESULT SET_HDMI_Audio(uint8_t vid, uint8_t tmdsClass, uint8_t rateCode, uint8_t channelCode)
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    if (vid == 0)
        vid = 2;
    // The caller's class comes from the SD/HD byte; the format's own clock decides.
    if (const int own = hdmi::tmds_class(vid); own != 0 && own != tmdsClass) {
        tmdsClass = static_cast<uint8_t>(own);
        HDMI_LOG("VID=%d=0x%X HDMI_Frequency=%d\n", vid, vid, own);
    }
    HDMI_LOG("[HDMI]: SET_HDMI_Audio ST vid=0x%x HDMI_Freq=%d ch_cnt=%d s_freq=%d : ", vid, tmdsClass, channelCode,
             rateCode);
    HDMI_LOG("%s", rate_name(rateCode));
    HDMI_LOG("%s", hdmi::format_name(vid, false));
    ShowVidFormat(vid);

    // Code 0, a single channel, and codes above 7 leave the allocation registers as they were,
    // apart from the class 1 write further down.
    if (channelCode >= 1 && channelCode <= 7) {
        HDMI_WriteReg(HDMI_ASPCR0, kChannelAllocation[channelCode - 1][0]);
        HDMI_WriteReg(HDMI_ASPCR1, kChannelAllocation[channelCode - 1][1]);
    }

    const bool known = rateCode >= 1 && rateCode <= 7;
    // Within a class the table has just two CTS values, one for the 44.1 kHz multiples (even
    // codes) and one for the rest, so one row of each family is enough. Class 2 with code 6 reads
    // row 7 + 2 - 1 = 8, CTS 82500, the same as its own row. An unknown rate uses the 48 kHz row.
    const int family = known && rateCode % 2 == 0 ? 2 : 3;  // a 44.1 kHz or a 32/48 kHz row
    const int classRow = tmdsClass == 1 ? 0 : tmdsClass == 2 ? 7 : 14;
    const int32_t cts = static_cast<int32_t>(kAudioClockTable[classRow + family - 1].cts);
    // CTS is a 20-bit field; the table's largest value, 165000, fits.
    HDMI_WriteReg(HDMI_ACRPCTSR, static_cast<uint32_t>(cts) & 0xFFFFF);
    if (known)
        HDMI_LOG("[HDMI]: SET_HDMI_Audio s_freq=%d CTS=%d ", rateCode, cts);
    else
        HDMI_LOG("[HDMI]: SET_HDMI_Audio s_freq=%d CTS=%d default", rateCode, cts);
    // This must come after the channel allocation: for class 1 it replaces the ASPCR1 value
    // written there, whatever the channel count, while ASPCR0 keeps its value.
    if (tmdsClass == 1)
        HDMI_WriteReg(HDMI_ASPCR1, 0x302003);

    // N does not depend on the class in this table, so the first seven rows serve all three. An
    // unknown rate gets 6144, the 48 kHz value, matching the CTS choice above.
    const int32_t n = known ? static_cast<int32_t>(kAudioClockTable[rateCode - 1].n) : 6144;
    HDMI_LOG(known ? "N=%d\n" : "N=%d default\n", n);
    // The constant's bits lie above the 20 bits of N, so the two cannot collide.
    HDMI_WriteReg(HDMI_ACRPCR, (static_cast<uint32_t>(n) & 0xFFFFF) | 0x500000);

    if (uint32_t dipccr = dipccr_for(vid))
        HDMI_WriteReg(HDMI_DIPCCR, dipccr);

    HDMI_LOG("[HDMI]: SET_HDMI_Audio SP vid=0x%x HDMI_Freq=%d ch_cnt=%d s_freq=%d N=%d CTS=%d\n", vid, tmdsClass,
             channelCode, rateCode, n, cts);
    return Check_SET_HDMI_AUDIO(vid, tmdsClass, rateCode, channelCode, n, cts);
}

// Compares the values passed in with the clock table; it does not read the registers back. The
// channel code is only logged.
HRESULT Check_SET_HDMI_AUDIO(uint8_t vid, uint8_t tmdsClass, uint8_t rateCode, uint8_t channelCode, int32_t n,
                             int32_t cts)
{
    HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO ST vid=0x%x HDMI_Freq=%d s_freq=%d ch_cnt=%d N=%d CTS=%d\n", vid,
             tmdsClass, rateCode, channelCode, n, cts);
    const int needed = hdmi::tmds_class(vid);
    if (needed == 0) {
        HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO fail 1\n");
        return S_FALSE;
    }
    // SET_HDMI_Audio has already corrected the class for formats that have one, so this stops only
    // other callers that pass a wrong class.
    if (tmdsClass != needed)
        return S_FALSE;
    HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO pass 1_%d\n", needed);
    // SET_HDMI_Audio has written its defaults for such a rate by now, yet the setup is still
    // reported as failed.
    if (rateCode < 1 || rateCode > 7) {
        HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO fail 2, no clock row for s_freq=%d\n", rateCode);
        return S_FALSE;
    }
    // The tests above leave class 1-3 and rate code 1-7, so the index stays within 0-20: class 2
    // with code 3 gives 9, the row with N 6144 and CTS 74250.
    const ClockRow& row = kAudioClockTable[(tmdsClass - 1) * 7 + (rateCode - 1)];
    if (static_cast<uint32_t>(n) != row.n) {
        HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO fail 2_1\n");
        HDMI_LOG("tmp1=%d tmp2=%d\n", n, row.n);
        return S_FALSE;
    }
    if (static_cast<uint32_t>(cts) != row.cts) {
        HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO fail 2_2\n");
        HDMI_LOG("tmp3=%d tmp4=%d\n", cts, row.cts);
        return S_FALSE;
    }
    HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO pass 2\n");
    HDMI_LOG("[HDMI]: Check_SET_HDMI_AUDIO SP OK vid=0x%x HDMI_Freq=%d s_freq=%d ch_cnt=%d N=%d CTS=%d\n", vid,
             tmdsClass, rateCode, channelCode, n, cts);
    return S_OK;
}

int CheatSinkQuirk(CHdmiDriver*)
{
    return 0;
}

int HDMI_ResetAUDIO(CHdmiDriver*)
{
    HDMI_LOG("[HDMI]: HDMI_ResetAUDIO KOVA - do nothing.\n");
    return 0;
}

void HDMI_RequestAudioReset()
{
    // HDMI_ResetAUDIO takes a driver but ignores it, so a local object is enough for the call.
    CHdmiDriver driver;
    HDMI_ResetAUDIO(&driver);
}
