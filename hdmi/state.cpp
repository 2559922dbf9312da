// state.cpp: the driver's state flags. Each is an atomic byte: the board's HDMI-setting hook
// reads them on an RPC thread while the polling thread writes them.
#include "hdmi_private.h"

#include <atomic>
#include <string.h>

namespace {

// Holds the driver's shared state as separate atomics, which the hot-plug and switch code reach
// through plain get and set functions. A Flag keeps one signed byte, the latency bytes keep their
// last nonzero values until cleared, and g_hotplug holds the last plug level. No lock ties them
// together, so a reader may see one flag changed and a related one not yet.
struct Flag {
    explicit constexpr Flag(int8_t initial) : value(initial) {}
    int get() const { return value.load(); }
    int set(int v)
    {
        // Only the low byte is kept, and it is signed: set(200) returns 200, but get() then
        // returns -56.
        value.store(static_cast<int8_t>(v));
        return v & 0xff;
    }
    std::atomic<int8_t> value;
};

Flag g_useHdmi{1};
// Starts at -1, which is neither 0 nor 1 but tests as true, until the first set.
Flag g_sinkDvi{-1};
Flag g_avMute{-1};
Flag g_yst{0};
Flag g_dviMonitor{0};
Flag g_switching{0};
Flag g_ready{0};
Flag g_status{0};
Flag g_ycbcr{0};
Flag g_xvycc{0};
Flag g_linkUp{0};
Flag g_hpdFail{0};
Flag g_aux{0};
Flag g_edidParsed{0};
Flag g_edidReady{0};
std::atomic<uint8_t> g_latency[4] = {0, 0, 0, 0};

}  // namespace

int HDMI_GetUseHDMI() { return g_useHdmi.get(); }
int HDMI_GetSinkDVI() { return g_sinkDvi.get(); }
int HDMI_SetSinkDVI(int value) { return g_sinkDvi.set(value); }
int HDMI_GetAVMuteState() { return g_avMute.get(); }
int HDMI_SetAVMuteState(int value) { return g_avMute.set(value); }
int HDMI_IsYSTMode() { return g_yst.get(); }
int HDMI_SetYSTMode(int value) { return g_yst.set(value); }
int HDMI_IsDVIMonitor() { return g_dviMonitor.get(); }
int HDMI_SetDVIMonitor(int value) { return g_dviMonitor.set(value); }
int HDMI_IsSwitching() { return g_switching.get(); }
int HDMI_SetSwitching(int value) { return g_switching.set(value); }
int HDMI_IsReady() { return g_ready.get(); }
int HDMI_SetReady(int value) { return g_ready.set(value); }
int HDMI_GetStatus() { return g_status.get(); }
int HDMI_SetStatus(int value) { return g_status.set(value); }
int HDMI_GetTVSupportYCbCr() { return g_ycbcr.get(); }
int HDMI_SetTVSupportYCbCr(int value) { return g_ycbcr.set(value); }
int HDMI_GetTVSupportxvYCC() { return g_xvycc.get(); }
int HDMI_SetTVSupportxvYCC(int value) { return g_xvycc.set(value); }
int HDMI_IsLinkUp() { return g_linkUp.get(); }
int HDMI_SetLinkUp(int value) { return g_linkUp.set(value); }
int HDMI_GetHPDFail() { return g_hpdFail.get(); }
int setHPDFail(int value)
{
    HDMI_LOG("[HDMI]: setHPDFail(%d)\n", value);
    return g_hpdFail.set(value);
}
int HDMI_GetAuxFlag() { return g_aux.get(); }
int HDMI_SetAuxFlag(int value) { return g_aux.set(value); }
int HDMI_IsEDIDParsed() { return g_edidParsed.get(); }
int HDMI_SetEDIDParsed(int value) { return g_edidParsed.set(value); }
int HDMI_IsEDIDReady() { return g_edidReady.get(); }
int HDMI_SetEDIDReady(int value) { return g_edidReady.set(value); }

// Fills all four bytes in either case and returns 1 if at least one is nonzero, else 0.
int HDMI_GetLatency(uint8_t latency[4])
{
    int any = 0;
    for (int i = 0; i < 4; ++i) {
        latency[i] = g_latency[i].load();
        any |= latency[i] != 0;
    }
    return any;
}

// A zero leaves the stored byte alone: after 10, 20, 0, 0 a call with 0, 30, 0, 0 leaves 10, 30,
// 0, 0. Going back to 0 takes clear_latency.
int HDMI_StoreLatency(uint8_t video, uint8_t audio, uint8_t interlacedVideo, uint8_t interlacedAudio)
{
    const uint8_t bytes[4] = {video, audio, interlacedVideo, interlacedAudio};
    for (int i = 0; i < 4; ++i)
        if (bytes[i] != 0)
            g_latency[i].store(bytes[i]);
    return 0;
}

namespace hdmi {

// Cable changes forget the last TV's lip-sync delay.
void clear_latency()
{
    for (auto& b : g_latency)
        b.store(0);
}

// -1 means no level has been reported yet; tests for == 0 do not treat it as unplugged.
std::atomic<int8_t> g_hotplug{-1};

}  // namespace hdmi

int HDMI_GetHotplug() { return hdmi::g_hotplug.load(); }
