// switch.cpp: the TV-system switch (output configuration to the video processor, SD/HD and
// latency to the audio firmware, AV mute, audio clock), its preparation, turning the output
// off, and the generic and xvYCC gamut packets.
#include "hdmi_private.h"

#include "osal.h"
#include "pli.h"
#include "rpc_agents.h"
#include "rpc_stub.h"

#include <stdlib.h>
#include <string.h>

namespace hdmi {

// Switches the HDMI output to a TV format, mutes it beforehand or turns it off, and writes packets
// to the registers. HDMI_SetTVSystem picks a table row and leaves it in g_aviByte and g_outputRow;
// HDMISwitchTVSystem builds the video message from the row and the state flags, sends it, then
// sets up audio. HDMI_PrepareToDoSwitchTVSystem belongs before a switch, since it mutes and waits
// for the EDID; HDMI_Reload runs both.
uint8_t g_aviByte = 0;
int g_outputRow = -1;
VIDEO_ARG_3012 g_videoArg3012 = {};
void (*g_sleep)(uint32_t) = [](uint32_t ms) { osal_Sleep(ms); };

// Ends a refused switch in one statement: the switching flag raised by the preparation is dropped
// and the caller returns 0.
int switch_refused()
{
    HDMI_SetSwitching(0);
    return 0;
}

// An exact match on all three values wins over table order. Failing that, the first row with the
// right system and standard is taken whatever its aspect, and -1 means there is none.
int row_for(int system, int standard, int aspect)
{
    for (int i = 0; i < kTvRows; ++i) {
        const TvSystemRow* row = tv_row(i);
        if (row->system == system && row->standard == standard && row->wide == aspect)
            return i;
    }
    for (int i = 0; i < kTvRows; ++i) {
        const TvSystemRow* row = tv_row(i);
        if (row->system == system && row->standard == standard)
            return i;
    }
    return -1;
}

// The row chosen by the last successful lookup comes first; the settings are asked only while
// g_outputRow names no row, as with its initial -1. The result can be null.
const TvSystemRow* output_row()
{
    if (const TvSystemRow* row = tv_row(g_outputRow))
        return row;
    SetupClass* s = settings("HDMI output format");
    return s ? tv_row(row_for(s->GetTvSystem(), s->GetTvStandard(), HDMI_GetAspect())) : nullptr;
}

}  // namespace hdmi

namespace {

int32_t g_turnOnCounter = 1;  // guarded by the driver lock

struct Stamp {
    unsigned long long seconds, milliseconds;
};

// Seconds wrap at 1000 to fit the three-digit log field: 1234567 ms gives 234 and 567.
Stamp stamp()
{
    const uint64_t ms = static_cast<uint64_t>(pli_getMilliseconds());
    return {ms / 1000 % 1000, ms % 1000};
}

}  // namespace

using namespace hdmi;

int HDMI_SetTVSystem(VIDEO_SYSTEM system, VIDEO_STANDARD standard)
{
    if (!settings("HDMI_SetTVSystem"))
        return switch_refused();
    const int aspect = HDMI_GetAspect();
    // A hot-plug level of -1 passes the first test, so the parsed EDID is what then decides.
    if (HDMI_GetHotplug() == 0 || !HDMI_IsEDIDParsed())
        return switch_refused();
    int vid = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        const int index = row_for(system, standard, aspect);
        // Without a match both globals keep the previous format, and vid stays 0, which leads to
        // the refusal below.
        if (const TvSystemRow* found = tv_row(index)) {
            g_aviByte = found->avi;
            g_outputRow = index;
            vid = found->vid;
        }
    }
    HDMI_LOG("[HDMI] VID = 0x%x\t", vid);
    HDMI_LOG("%s", format_name(vid, true));
    if (vid == 0) {
        // No format of the table: nothing is sent, rather than a configuration and an SD/HD
        // message taken from the previous switch.
        HDMI_LOG("[HDMI]: no format for TV system %d, standard %d: not switched\n", static_cast<int>(system),
                 static_cast<int>(standard));
        return switch_refused();
    }
    const int result = HDMISwitchTVSystem();
    HDMI_GetVidAndNext();
    return result;
}

int HDMISwitchTVSystem()
{
    uint8_t tmdsClass;
    VIDEO_ARG_3012 arg;
    bool dvi;
    int code;
    int vid, standard;  // of the format put out, not of the settings' last lookup
    {
        std::lock_guard<std::recursive_mutex> guard(lock());
        // The class follows the byte left by the last lookup: 0x58 gives 1, announced to the audio
        // firmware as SD, and any other value gives 2, announced as HD.
        tmdsClass = g_aviByte == 0x58 ? 1 : 2;
        g_videoArg3012 = VIDEO_ARG_3012{};
        if (!HDMI_IsEDIDParsed()) {
            HDMI_SetSwitching(0);  // else the user's unmute would be dropped later
            return 1;
        }
        HDMI_LOG("[HDMI] check EDID structure !!!!\n");
        HDMI_FindAudioDescriptor();
        HDMI_SetLinkUp(0);
        HDMI_LOG("[HDMI]: TVSupportxvYCC = %d\n", 0);
        HDMI_LOG("[HDMI]: TVSupportxvYCC = %d, do not send metadata.\n", 0);

        dvi = HDMI_IsDVIMonitor() != 0;
        const Stamp t = stamp();
        HDMI_LOG(dvi ? "[HDMI]: Turn on HDMI for DVI................... %d s_freq=%d c_cnt=%d t=%03llu.%03llu\n"
                     : "[HDMI]: Turn on HDMI................... %d s_freq=%d c_cnt=%d t=%03llu.%03llu\n",
                 g_turnOnCounter++, g_videoArg3012.sampleRate, g_videoArg3012.channels, t.seconds, t.milliseconds);
        g_videoArg3012.mode = dvi ? 0 : 1;
        HDMI_SetStatus(dvi ? 1 : 2);

        g_videoArg3012.sampleRate = g_hdmiAudioSetting.sampleRate;
        g_hdmiAudioRate = g_hdmiAudioSetting.sampleRate;

        const int ycbcr = HDMI_GetTVSupportYCbCr();
        HDMI_LOG("[HDMI]: TVSupportYCbCr = %d\n", ycbcr);
        switch (ycbcr) {
        case 0: HDMI_LOG("[HDMI]: NO YCbCr\n"); break;
        case 1: HDMI_LOG("[HDMI]: This TV only supports YCbCr422.\n"); break;
        case 2: HDMI_LOG("[HDMI]: This TV only supports YCbCr444.\n"); break;
        case 3: HDMI_LOG("[HDMI]: This TV supports both YCbCr444 & YCbCr422.\n"); break;
        default: HDMI_LOG("[HDMI]: Unknown TVSupportYCbCr=%d\n", ycbcr); break;
        }
        // The DVI test comes first, so a DVI monitor gets 0 whatever the YCbCr flag says.
        g_videoArg3012.colorFormat = dvi ? 0 : ycbcr == 1 ? 1 : 2;
        const TvSystemRow* row = output_row();
        vid = row ? row->vid : 0;
        standard = row ? row->standard : -1;
        code = channel_code();
        // The code is one less than the channel count, so code 1 is sent as 2 channels. The audio
        // set-up below gets the code itself.
        g_videoArg3012.channels = static_cast<uint8_t>(code + 1);
        // Copied while the lock is held, so the call below can run unlocked and a later change to
        // the global cannot alter this message.
        arg = g_videoArg3012;
    }

    HRESULT audio = S_OK;  // a DVI monitor gets no audio set-up
    const CLNT_STRUCT clnt = prepareCLNT(3, 100, 0);
    HRESULT* reply = VIDEO_RPC_VOUT_ToAgent_P3012_0(&arg, &clnt);
    {
        CHdmiDriver driver;
        if (tmdsClass == 1) {
            HDMI_LOG("[HDMI]: Tell AUDIO firmware, now is HDMI_Video_Format_SD\n");
            Send_Video_Format_To_Audio(&driver, 0);
        } else {
            HDMI_LOG("[HDMI]: Tell AUDIO firmware, now is HDMI_Video_Format_HD\n");
            Send_Video_Format_To_Audio(&driver, 1);
        }
        HDMI_SetAVMute(&driver, 2);
        if (!dvi) {
            uint8_t latency[4];
            if (HDMI_GetLatency(latency)) {
                HDMI_LOG("[HDMI]: HDMI Latency exists, value=0x%02x 0x%02x 0x%02x 0x%02x interlaced=%d\n", latency[0],
                         latency[1], latency[2], latency[3], standard);
                Send_Latency_To_Audio(&driver, latency, standard);
            } else {
                HDMI_LOG("[HDMI]: HDMI Latency does not exist.\n");
            }
            HDMI_LOG("[HDMI]: Turn on HDMI AUDIO\n");
            HDMI_AudioMute(&driver, 2);
            audio = SET_HDMI_Audio(static_cast<uint8_t>(vid), tmdsClass,
                                   static_cast<uint8_t>(arg.sampleRate), static_cast<uint8_t>(code));
        }
    }
    // Cleared only after the video and audio messages, so the flag covers the whole switch.
    HDMI_SetSwitching(0);
    const Stamp t = stamp();
    HDMI_LOG("[HDMI]: HDMISwitchTVSystem SP. t=%03llu.%03llu\n", t.seconds, t.milliseconds);
    // The reply belongs to this function and is freed here, except when the stub reports failure.
    if (!rpcStubFailed(reply))
        free(reply);
    if (audio != S_OK) {
        // The picture is switched, but the sink cannot rebuild the audio clock as programmed.
        HDMI_LOG("[HDMI]: HDMISwitchTVSystem: the HDMI audio clock check failed\n");
        return 0;
    }
    return 1;
}

// Mutes audio and picture ahead of a switch, then blocks the caller until an EDID is there or the
// attempts run out. A timeout is not reported; HDMISwitchTVSystem tests the parsed flag again
// itself.
void HDMI_PrepareToDoSwitchTVSystem()
{
    const Stamp t = stamp();
    HDMI_LOG("[HDMI]: HDMI_PrepareToDoSwitchTVSystem. t=%03llu.%03llu\n", t.seconds, t.milliseconds);
    if (HDMI_GetHotplug() == 0) {
        HDMI_LOG("[HDMI]: %s(%d) hdmi cable doesn't exist !!!\n", __func__, __LINE__);
        return;
    }
    {
        CHdmiDriver driver;
        // Switching is raised only for an output that was ready. HDMISwitchTVSystem or a refusal
        // lowers it again.
        if (HDMI_IsReady()) {
            HDMI_LOG("\n[HDMI]: HDMISwitchTVSystem ST t=%llu\n",
                     static_cast<unsigned long long>(pli_getMilliseconds()));
            HDMI_SetAVMuteState(1);
            HDMI_SetSwitching(1);
            HDMI_SetLinkUp(0);
        }
        if (!HDMI_IsDVIMonitor()) {
            HDMI_LOG("[HDMI]: Turn off HDMI AUDIO\n");
            HDMI_AudioMute(&driver, 1);
        }
        HDMI_SetAVMute(&driver, 1);
    }
    HDMI_LOG("[HDMI] Wait for HDMI EDID Ready ...\n");
    int attempts = 3;
    // Waits up to three sleeps of 1000 ms. Either flag ends the wait: if one is set during the
    // first sleep, 2 is logged.
    while (attempts > 0 && !HDMI_IsEDIDReady() && !HDMI_IsEDIDParsed()) {
        g_sleep(1000);
        --attempts;
    }
    HDMI_LOG("[HDMI] HDMI EDID Ready - %d !!!\n", attempts);
}

// Lowers the ready and link flags before muting. The EDID flags and the chosen row stay, so a
// later switch can still use them.
void HDMI_TurnOff()
{
    if (HDMI_GetHotplug() == 0)
        return;
    HDMI_LOG("[HDMI]: HDMI_TurnOff\n");
    HDMI_SetReady(0);
    HDMI_SetLinkUp(0);
    CHdmiDriver driver;
    if (!HDMI_IsDVIMonitor()) {
        HDMI_LOG("[HDMI]: Turn off HDMI AUDIO\n");
        HDMI_AudioMute(&driver, 1);
    }
    HDMI_SetAVMute(&driver, 1);
}

int HDMI_Reload()
{
    SetupClass* s = settings("HDMI_Reload");
    if (!s)
        return 0;
    const int system = s->GetTvSystem();
    const int standard = s->GetTvStandard();
    const int aspect = s->GetAspectRatio();
    // Used for the log line. HDMISwitchTVSystem takes its format from output_row, where a row
    // already chosen goes before the settings.
    const int vid = HDMI_GetVidByTV();
    HDMI_LOG("[HDMI]: Reload HDMI, TvSystem=%d TvStandard=%d AspectRatio=", system, standard);
    switch (aspect) {
    case PS_4_3: HDMI_LOG("PS_4_3 "); break;
    case LB_4_3: HDMI_LOG("LB_4_3 "); break;
    case Wide_16_9: HDMI_LOG("Wide_16_9 "); break;
    default: HDMI_LOG("Unknown aspect ratio, 0x%x ", aspect); break;
    }
    HDMI_LOG("VID = 0x%02x = %d\n", vid, vid);
    HDMI_PrepareToDoSwitchTVSystem();
    return HDMISwitchTVSystem();
}

// Packs the bytes into nine registers, lowest byte first: a word starting 0x0A, 0x80, 0x30 has
// 0x30800A in its low 24 bits. The lock keeps two packets from mixing.
void HDMI_SendGenericPacket(uint32_t type, const uint8_t packet[31])
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    for (int w = 0; w < 9; ++w) {
        uint32_t word = 0;
        for (int i = 0; i < kPacketWords[w].count; ++i)
            word |= static_cast<uint32_t>(packet[kPacketWords[w].first + i]) << (8 * i);
        HDMI_WriteReg(packet_word_register(w), word);
    }
    // Written after the payload is complete. Type 2 gives 14 * 2 + 98 = 126, so the register gets
    // 0x777E.
    HDMI_WriteReg(HDMI_OPCR, 0x7700 | ((14 * type + 98) & 0xFF));
}

// Reverses the packing above: finds the word that holds byte k and shifts it down. An index that
// no word covers gives 0.
uint8_t hdmi::packet_byte(int k)
{
    for (int w = 0; w < 9; ++w) {
        const int i = k - kPacketWords[w].first;
        if (i >= 0 && i < kPacketWords[w].count)
            return static_cast<uint8_t>(HDMI_ReadReg(packet_word_register(w)) >> (8 * i));
    }
    return 0;
}

void Send_xvYCC_Gamut()
{
    static constexpr uint8_t kBody[15] = {0x01, 0x00, 0x04, 0x10, 0x80, 0x80, 0x51, 0x5A,
                                          0xF0, 0x90, 0x35, 0x22, 0x28, 0xF0, 0x6D};
    uint8_t packet[31] = {0x0A, 0x80, 0x30};
    memcpy(packet + 4, kBody, sizeof kBody);
    unsigned sum = 0;
    for (uint8_t b : packet)
        sum += b;
    // Byte 3 is still 0 while summing, so this value brings the total of the packet to a multiple
    // of 256: the sum is 1494, the checksum 0x2A, together 1536.
    packet[3] = static_cast<uint8_t>(-sum & 0xff);
    // HDMI_SendGenericPacket takes the same lock again, which works because the mutex is
    // recursive. Holding it here keeps the packet and the two register writes together.
    std::lock_guard<std::recursive_mutex> guard(lock());
    HDMI_SendGenericPacket(2, packet);
    HDMI_WriteReg(HDMI_RPCR, 0x4400);
    HDMI_WriteReg(HDMI_RPEN, 9);
}
