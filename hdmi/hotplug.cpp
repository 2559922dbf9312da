// hotplug.cpp: the hot-plug check, the link machine the application steps (wait for sink,
// read EDID, up) and the handler of hot-plug changes.
#include "hdmi_private.h"

#include "board.h"
#include "pli.h"

// Tracks whether a sink is attached and moves the driver between waiting, reading its EDID and
// link up. HDMI_LinkTask is stepped repeatedly, keeps its place in driver->linkState and asks
// Chk_HotPlug for the level while in state 1. HDMI_HotplugChanged takes level changes separately,
// compares them with hdmi::g_hotplug and resets the shared state flags that the TV-system switch
// reads.
HRESULT Chk_HotPlug(CHdmiDriver* driver, uint8_t* connected)
{
    if (HDMI_IsYSTMode()) {
        *connected = 1;
        return S_OK;
    }
    if (getHDMIHotPlug() == 0) {
        driver->linkState = 1;
        *connected = 0;
        HDMI_SetSinkDVI(0);
        HDMI_SetDVIMonitor(0);
        return S_OK;
    }
    *connected = 1;
    return S_OK;
}

// Each call does at most one step: 1 to 2 when connected, 2 to 8 when the EDID is read, and a
// further call in 8 raises the link flag. A break means failure: it reaches the end, which
// restarts at 1 and returns S_FALSE.
HRESULT HDMI_LinkTask(CHdmiDriver* driver, uint8_t, uint8_t poll, uint8_t edid[256])
{
    switch (driver->linkState) {
    case 1: {
        if (!poll)
            return S_OK;
        uint8_t connected = 0;
        Chk_HotPlug(driver, &connected);
        if (!connected)
            break;
        driver->linkState = 2;
        return S_OK;
    }
    case 2:
        HDMI_SetLinkUp(0);
        if (Read_EDID(driver, edid) != S_OK)
            break;
        driver->linkState = 8;
        return S_OK;
    case 8:
        HDMI_SetLinkUp(1);
        return S_OK;
    default:
        return S_OK;
    }
    driver->linkState = 1;
    return S_FALSE;
}

void HDMI_HotplugChanged(int8_t level)
{
    const int8_t now = level != 0 ? 1 : 0;  // any level but 0 counts as plugged
    const int8_t old = hdmi::g_hotplug.load();
    if (now == old)
        return;
    {
        CHdmiDriver driver;
        if (old == 0 || old == 1) {
            HDMI_SetSwitching(0);
            HDMI_SetStatus(0);
            HDMI_SetReady(0);
            HDMI_SetLinkUp(0);
            HDMI_SetTVSupportxvYCC(0);
            hdmi::clear_latency();  // no other TV's delay is sent
            if (now == 1) {
                const uint64_t ms = static_cast<uint64_t>(pli_getMilliseconds());
                HDMI_LOG("[HDMI]: Hotplug Change !!! %d -> %d HDMI Cable plugged in. t=%03llu.%03llu\n", old, now,
                         static_cast<unsigned long long>(ms / 1000 % 1000), static_cast<unsigned long long>(ms % 1000));
            } else {
                HDMI_LOG("[HDMI]: Hotplug Change !!! %d -> %d HDMI Cable pulled out.\n", old, now);
            }
            HDMI_LOG("[HDMI]: Turn off HDMI AUDIO\n");
            HDMI_AudioMute(&driver, 1);
        } else {
            HDMI_LOG("[HDMI]: Hotplug Change !!! %d -> %d\n", old, now);
        }
    }
    auto no_format = [] {
        if (SetupClass* s = hdmi::settings("HDMI_HotplugChanged"))
            s->SetHdmiVid(0);
    };
    // At -1 no earlier level is known, so the EDID state is cleared even if the first level is 1;
    // a change from 0 to 1 skips this.
    if (old == -1) {
        HDMI_ClearParsedEDID();
        HDMI_SetEDIDParsed(0);
        HDMI_SetAVMuteState(100);
        no_format();
    }
    // Stored after the teardown above, so HDMI_GetHotplug returns the old level until then.
    hdmi::g_hotplug.store(now);
    if (now == 0) {
        HDMI_ResetParsedEDID();
        HDMI_SetEDIDParsed(0);
        HDMI_SetAVMuteState(100);
        no_format();
    } else {
        HDMI_SetAVMuteState(1);
    }
}
