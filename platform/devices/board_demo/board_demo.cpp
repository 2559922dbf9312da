// board_demo.cpp: the demo board's HDMI audio hook and boardOpsInit, which fills the table
// with the demo board and its HDMI hook (this target sits above the board and the driver).
#include "board_demo.h"

#include "hdmi.h"
#include "osal.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr int kReadyChecks = 20;
constexpr uint32_t kReadyPauseMs = 200;

void defaultSleep(uint32_t ms) { osal_Sleep(ms); }
std::atomic<void (*)(uint32_t)> g_sleep{defaultSleep};

// One caller at a time waits for the link; requests counts the calls that need a set-up.
std::mutex g_waitLock;
bool g_waiting = false;
uint64_t g_requests = 0;

// Waits for the link and sets audio up from the driver's stored setting; false on time-out.
bool waitAndSetup()
{
    for (int i = 0; i < kReadyChecks; ++i) {
        if (HDMI_IsReady()) {
            printf("[HDMI]: RPC_HDMI_Setting, got HDMI Ready..........\n");
            HDMI_SetupAudio();
            return true;
        }
        g_sleep.load()(kReadyPauseMs);
    }
    printf("[HDMI]: RPC_HDMI_Setting, HDMI is not Ready.......... abort\n");
    return false;
}

}  // namespace

void demoBoardSetSleep(void (*sleep)(uint32_t)) { g_sleep.store(sleep ? sleep : defaultSleep); }

void demoHdmiSetting(const HDMI_AUDIO_SETTING* setting, RPC_STRUCT*, HRESULT* result)
{
    if (result)
        *result = S_OK;
    if (!setting)
        return;
    {
        auto driver = HDMI_DriverLock();
        g_hdmiAudioSetting = *setting;
    }
    if (HDMI_GetHotplug() == 0) {
        printf("[HDMI]: HDMI not plugged, no need to setup HDMI AUDIO.\n");
        return;
    }
    if (HDMI_IsDVIMonitor()) {
        printf("[HDMI]: DVI monitor, no need to setup HDMI AUDIO.\n");
        return;
    }
    {
        auto driver = HDMI_DriverLock();
        if (setting->sampleRate == g_hdmiAudioRate) {
            printf("[HDMI]: AUDIO parameters are the same, no need to setup again.\n");
            return;
        }
        g_hdmiAudioRate = setting->sampleRate;
    }
    {
        std::lock_guard<std::mutex> guard(g_waitLock);
        ++g_requests;
        if (g_waiting)
            return;  // the caller that waits sets up the newest setting
        g_waiting = true;
    }
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(g_waitLock);
            seen = g_requests;
        }
        waitAndSetup();
        // A request that arrived meanwhile has returned already, its rate stored: it gets a
        // set-up (or its own time-out line) here, also after this wait timed out.
        std::lock_guard<std::mutex> guard(g_waitLock);
        if (g_requests == seen) {
            g_waiting = false;
            return;
        }
    }
}

void boardOpsInit()
{
    std::lock_guard<std::mutex> guard(boardTableLock());
    demoBoardOpsFill(&g_boardOps);
    g_boardOps.hdmiSetting.store(demoHdmiSetting);
}
