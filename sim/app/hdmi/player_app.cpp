// player_app.cpp: the stand-in player application's polling loop and settings object.
#include "player_app.h"

#include "board.h"

#include <chrono>

namespace hdmi_player {

void Settings::SetHdmiVid(int vid)
{
    std::lock_guard<std::mutex> guard(lock_);
    vids_.push_back(vid);
}

std::vector<int> Settings::vid_history()
{
    std::lock_guard<std::mutex> guard(lock_);
    return vids_;
}

void PlayerApp::start()
{
    running_ = true;
    thread_ = std::thread([this] {
        while (running_) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(periodMs_));
        }
    });
}

void PlayerApp::stop()
{
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

void PlayerApp::step()
{
    const int level = getHDMIHotPlug();
    HDMI_HotplugChanged(static_cast<int8_t>(level));
    if (level == 0 && !HDMI_IsYSTMode())
        driver_.linkState = 1;  // the application restarts the machine after a removal
    HDMI_LinkTask(&driver_, 0, 1, edid_);
    record(driver_.linkState);
    if (driver_.linkState == 8 && HDMI_IsLinkUp() && !HDMI_IsEDIDParsed()) {
        if (HDMI_ParseCEA(edid_) == S_OK) {
            HDMI_SetEDIDReady(1);
            // The TV's best format goes into the settings; the video output then switches.
            HDMI_SetBestFormat();
            if (SetupClass* settings = get_setup_instance())
                HDMI_SetTVSystem(settings->GetTvSystem(), settings->GetTvStandard());
            HDMI_SetReady(1);
        }
    }
}

void PlayerApp::record(int state)
{
    state_ = state;
    std::lock_guard<std::mutex> guard(lock_);
    if (states_.back() != state)
        states_.push_back(state);
}

std::vector<int> PlayerApp::states()
{
    std::lock_guard<std::mutex> guard(lock_);
    return states_;
}

}  // namespace hdmi_player
