// player_app.h: a stand-in for the player application's side of the HDMI driver, for the tests
// and hdmi-show: the polling thread that reports the hot-plug line, steps the link machine with
// one kept driver object and EDID buffer, parses the EDID once the link is up, puts the TV's
// best format into the settings and switches to it; and the settings object the driver reads.
#ifndef SIM_HDMI_PLAYER_APP_H
#define SIM_HDMI_PLAYER_APP_H

#include "hdmi.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace hdmi_player {

struct Settings : SetupClass {
    std::atomic<VIDEO_SYSTEM> system{VIDEO_NTSC};
    std::atomic<VIDEO_STANDARD> standard{VIDEO_PROGRESSIVE};
    std::atomic<ASPECT_RATIO> aspect{Wide_16_9};
    std::atomic<int> setSystemCalls{0};

    VIDEO_SYSTEM GetTvSystem() override { return system; }
    void SetTvSystem(VIDEO_SYSTEM s) override
    {
        system = s;
        ++setSystemCalls;
    }
    VIDEO_STANDARD GetTvStandard() override { return standard; }
    void SetTvStandard(VIDEO_STANDARD s) override { standard = s; }
    ASPECT_RATIO GetAspectRatio() override { return aspect; }
    int GetVideoOutFlag() override { return 1; }
    void SetHdmiVid(int vid) override;
    std::vector<int> vid_history();  // every SetHdmiVid, in order

private:
    std::mutex lock_;
    std::vector<int> vids_;
};

class PlayerApp {
public:
    explicit PlayerApp(int periodMs = 2) : periodMs_(periodMs) { driver_.linkState = 1; }
    ~PlayerApp() { stop(); }

    void start();
    void stop();
    // One round of the loop, for tests that step it themselves.
    void step();

    int linkState() const { return state_.load(); }
    std::vector<int> states();  // every link state the machine was in, without repeats

private:
    void record(int state);

    int periodMs_;
    CHdmiDriver driver_;
    uint8_t edid_[256] = {};
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::atomic<int> state_{1};
    std::mutex lock_;
    std::vector<int> states_{1};
};

}  // namespace hdmi_player

#endif
