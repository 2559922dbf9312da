// board_demo_test.cpp: the demo board's HDMI audio hook (slot 31), directly and through the
// audio firmware's procedure 50, with the link ready, absent and late.
#include "services_support.h"

#include "board_demo.h"
#include "hdmi.h"
#include "hdmi_private.h"
#include "platform.h"

#include <atomic>
#include <thread>

namespace {

using namespace services_test;

HDMI_AUDIO_SETTING setting_of(int32_t rate)
{
    HDMI_AUDIO_SETTING s{};
    s.codingType = 1;
    s.sampleRate = rate;
    return s;
}

class DemoHdmiThreaded : public ProxyFixture {
protected:
    void SetUp() override
    {
        ProxyFixture::SetUp();
        boardOpsInit();
        demoBoardSetSleep([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        hdmi::g_hotplug.store(1);
        HDMI_SetDVIMonitor(0);
        HDMI_SetReady(1);
        hdmi::g_aviByte = 0;
        g_hdmiAudioRate = 0;
    }
    void TearDown() override
    {
        demoBoardSetSleep(nullptr);
        HDMI_SetReady(0);
        boardOpsDeinit();
        ProxyFixture::TearDown();
    }
    std::string call(int32_t rate)
    {
        HDMI_AUDIO_SETTING s = setting_of(rate);
        HRESULT result = E_FAIL;
        testing::internal::CaptureStdout();
        demoHdmiSetting(&s, nullptr, &result);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, S_OK);
        return out;
    }
};

TEST_F(DemoHdmiThreaded, SetsUpOncePerRateAndSkipsUnpluggedAndDviSinks)
{
    EXPECT_EQ(g_boardOps.hdmiSetting.load(), &demoHdmiSetting);
    *sim::platform_register(HDMI_ACRPCTSR) = 0;
    *sim::platform_register(HDMI_ACRPCR) = 0;
    EXPECT_NE(call(3).find("got HDMI Ready"), std::string::npos);
    EXPECT_EQ(g_hdmiAudioRate, 3);
    // 48 kHz on a class-2 link: CTS 74250 and N 6144 of the audio clock regeneration table.
    EXPECT_EQ(*sim::platform_register(HDMI_ACRPCTSR), 74250u);
    EXPECT_EQ(*sim::platform_register(HDMI_ACRPCR), 6144u | 0x500000u);
    EXPECT_NE(call(3).find("AUDIO parameters are the same"), std::string::npos);

    hdmi::g_hotplug.store(0);
    EXPECT_NE(call(5).find("HDMI not plugged"), std::string::npos);
    EXPECT_EQ(g_hdmiAudioSetting.sampleRate, 5);  // stored whatever follows
    EXPECT_EQ(g_hdmiAudioRate, 3);
    hdmi::g_hotplug.store(-1);  // unknown counts as plugged
    HDMI_SetDVIMonitor(1);
    EXPECT_NE(call(5).find("DVI monitor"), std::string::npos);
    HDMI_SetDVIMonitor(0);

    HDMI_SetReady(0);
    EXPECT_NE(call(6).find("HDMI is not Ready.......... abort"), std::string::npos);
    EXPECT_EQ(g_hdmiAudioRate, 6);  // not retried for the same rate
}

TEST_F(DemoHdmiThreaded, OneCallerWaitsAndAppliesTheNewestSetting)
{
    HDMI_SetReady(0);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        HDMI_AUDIO_SETTING s = setting_of(2);
        HRESULT r = E_FAIL;
        demoHdmiSetting(&s, nullptr, &r);
        done = true;
    });
    for (;;) {  // the waiter has stored its rate and waits for the link
        {
            std::lock_guard<std::recursive_mutex> g(hdmi::lock());
            if (g_hdmiAudioRate == 2)
                break;
        }
        std::this_thread::yield();
    }
    // Later calls store their setting and answer at once through procedure 50.
    std::vector<uint8_t> args(29, 0);
    args[3] = 1;   // coding type
    args[11] = 7;  // sample-rate code
    auto answer = fw_call(Processor::Audio, 202, 50, args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, 0x10000000u);
    EXPECT_FALSE(done.load());
    HDMI_SetReady(1);
    waiter.join();
    std::lock_guard<std::recursive_mutex> g(hdmi::lock());
    EXPECT_EQ(g_hdmiAudioSetting.sampleRate, 7);
    EXPECT_EQ(g_hdmiAudioRate, 7);
}

}  // namespace
