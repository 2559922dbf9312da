// board_demo_test.cpp: the demo board's HDMI audio hook (slot 31), directly and through the
// audio firmware's procedure 50, with the link ready, absent and late; the firmware's start-up
// script, whose buffers and HDMI setting the services serve once program 97 handed the words.
#include "services_support.h"

#include "board_demo.h"
#include "hdmi.h"
#include "hdmi_private.h"
#include "platform.h"
#include "system_services.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
        hdmi::g_outputRow = -1;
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
    // 48 kHz before any format was chosen: VID 0 counts as 480p, a 27 MHz format, whatever
    // the class the SD/HD byte suggests: CTS 27000 and N 6144 of the audio clock table.
    EXPECT_EQ(*sim::platform_register(HDMI_ACRPCTSR), 27000u);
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

struct Gate {
    static inline std::atomic<int> entered{0};
    static inline std::atomic<bool> open{false};
    static void sleep(uint32_t)
    {
        ++entered;
        while (!open.load())  // held until the test opens it; the test's time limit bounds it
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST_F(DemoHdmiThreaded, OneCallerWaitsAndAppliesTheNewestSetting)
{
    // The waiter's pauses hold until the test opens the gate (bounded), so that its wait
    // cannot run out on a loaded machine before the later call arrives.
    Gate::entered = 0;
    Gate::open = false;
    demoBoardSetSleep(Gate::sleep);
    HDMI_SetReady(0);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        HDMI_AUDIO_SETTING s = setting_of(2);
        HRESULT r = E_FAIL;
        demoHdmiSetting(&s, nullptr, &r);
        done = true;
    });
    for (int i = 0; i < 20000 && Gate::entered.load() == 0; ++i)  // the waiter waits for the link
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(Gate::entered.load(), 0);
    // Later calls store their setting and answer at once through procedure 50.
    std::vector<uint8_t> args(29, 0);
    args[3] = 1;   // coding type
    args[11] = 7;  // sample-rate code
    auto answer = fw_call(Processor::Audio, 202, 50, args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, 0x10000000u);
    EXPECT_FALSE(done.load());
    HDMI_SetReady(1);
    Gate::open = true;
    waiter.join();
    std::lock_guard<std::recursive_mutex> g(hdmi::lock());
    EXPECT_EQ(g_hdmiAudioSetting.sampleRate, 7);
    EXPECT_EQ(g_hdmiAudioRate, 7);
}

// A newer setting that arrives while the first caller waits is applied even when that wait
// times out (its caller has returned, its rate stored: it is not retried as "the same"); with
// the link never ready it gets its own time-out line. Driven from the sleep hook: the newer
// request arrives during the first pause, the link comes (or not) at the twentieth.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct LateLink {
    static inline int pauses = 0;
    static inline bool linkComes = false;
    static void sleep(uint32_t)
    {
        ++pauses;
        if (pauses == 1) {
            HDMI_AUDIO_SETTING s = setting_of(7);
            HRESULT r = E_FAIL;
            demoHdmiSetting(&s, nullptr, &r);  // answers at once: a caller already waits
        }
        if (pauses == 20 && linkComes)
            HDMI_SetReady(1);
    }
};

TEST_F(DemoHdmiThreaded, ARequestArrivingDuringATimedOutWaitIsAppliedOrReported)
{
    for (bool linkComes : {true, false}) {
        HDMI_SetReady(0);
        g_hdmiAudioRate = 0;
        LateLink::pauses = 0;
        LateLink::linkComes = linkComes;
        demoBoardSetSleep(LateLink::sleep);
        *sim::platform_register(HDMI_ACRPCR) = 0;
        const std::string out = call(2);
        EXPECT_EQ(count(out, "HDMI is not Ready.......... abort"), linkComes ? 1u : 2u) << out;
        EXPECT_EQ(count(out, "got HDMI Ready"), linkComes ? 1u : 0u) << out;
        std::lock_guard<std::recursive_mutex> g(hdmi::lock());
        EXPECT_EQ(g_hdmiAudioSetting.sampleRate, 7);
        EXPECT_EQ(g_hdmiAudioRate, 7);
        // 192 kHz programmed: N 24576.
        EXPECT_EQ(*sim::platform_register(HDMI_ACRPCR), linkComes ? (24576u | 0x500000u) : 0u);
    }
}

}  // namespace

namespace {

using namespace services_test;

// The firmware's start-up script: once program 97 handed each firmware its word, the script's
// buffers are allocated through program 98 and the audio firmware's HDMI setting reaches the
// demo board's hook.
class FirmwareScriptThreaded : public DemoHdmiThreaded {
protected:
    void SetUp() override
    {
        DemoHdmiThreaded::SetUp();
        std::filesystem::remove(script_path());
    }
    void TearDown() override
    {
        std::filesystem::remove(script_path());
        for (Processor p : {Processor::Audio, Processor::Video})
            for (const sim::rpc::ScriptBlock& b : sim::rpc::script_run(p).blocks)
                fw_call(p, 98, 2, sim::rpc::words({b.address}));
        DemoHdmiThreaded::TearDown();
    }
    static std::string script_path() { return sim::sim_dir() + "/firmware.conf"; }

    // Both firmwares get their word, as from the installer's start-up; then the scripts run out.
    void hand_words()
    {
        for (uint32_t options : {4u, 0u}) {
            uint8_t* word = send_shared_word(options);
            ASSERT_NE(word, nullptr);
            // A waiting call behind it: once answered, the firmware has read the word.
            int32_t none = 0;
            const CLNT_STRUCT waiting = prepareCLNT(options | 3, 97, 0);
            int32_t* reply = RPC97_P1_0(&none, &waiting);
            ASSERT_FALSE(reply == nullptr || rpcStubFailed(reply));
            free(reply);
            pli_freeContinuousMemory("test", word);
            ASSERT_TRUE(sim::rpc::wait_script(options ? Processor::Audio : Processor::Video, 10000));
        }
    }

    // The usage report's total for an owner ("audio" or "video").
    static long reported(const std::string& report, const std::string& owner)
    {
        const std::string key = "all memory allocated by " + owner + ":\t";
        const size_t at = report.find(key);
        return at == std::string::npos ? -1 : strtol(report.c_str() + at + key.size(), nullptr, 10);
    }
    static std::string usage_report()
    {
        testing::internal::CaptureStdout();
        pli_reportMemoryUsage();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(FirmwareScriptThreaded, BuffersAndHdmiSettingAreServedAndCounted)
{
    std::ofstream(script_path()) << "# buffers of each firmware, then the audio HDMI setting\n"
                                    "audio alloc 4096 0x10000   # two buffers\n"
                                    "video alloc 100000\n"
                                    "video hdmi sampleRate=3    # refused: no HDMI audio on video\n"
                                    "audio hdmi codingType=1 sampleRate=3\n"
                                    "audio hdmi f28=256          # refused: out of range\n"
                                    "audio alloc 12 x           # refused: no size\n"
                                    "radio alloc 16\n";
    const std::string before = usage_report();
    const RemoteMemoryUsage held = remoteMemoryUsage();
    hand_words();

    const sim::rpc::ScriptRun audio = sim::rpc::script_run(Processor::Audio);
    const sim::rpc::ScriptRun video = sim::rpc::script_run(Processor::Video);
    EXPECT_TRUE(audio.errors.empty() && video.errors.empty());
    ASSERT_EQ(audio.blocks.size(), 2u);
    ASSERT_EQ(video.blocks.size(), 1u);
    EXPECT_EQ(audio.blocks[1].size, 0x10000u);
    EXPECT_EQ(video.blocks[0].size, 100000u);
    EXPECT_EQ(audio.hdmiAnswers, std::vector<uint32_t>{0x10000000u});
    EXPECT_TRUE(video.hdmiAnswers.empty());

    // Counted under each owner (allocations round up to a power of two), and the firmware's
    // pattern reads back through the system's cached view.
    const std::string after = usage_report();
    EXPECT_EQ(reported(after, "audio") - reported(before, "audio"), 4096 + 0x10000);
    EXPECT_EQ(reported(after, "video") - reported(before, "video"), 131072);
    EXPECT_EQ(remoteMemoryUsage().audioBlocks, held.audioBlocks + 2);
    for (const sim::rpc::ScriptBlock& b : {audio.blocks[0], audio.blocks[1], video.blocks[0]}) {
        const uint8_t* cached = pli_getBaseAddress() + (b.address - 0x80000000u);
        for (uint32_t i = 0; i < b.size; i += 251)
            ASSERT_EQ(cached[i], sim::rpc::script_pattern(b.address, i)) << std::hex << b.address << " " << i;
    }

    // The setting went through the demo board's hook to the driver.
    {
        std::lock_guard<std::recursive_mutex> g(hdmi::lock());
        EXPECT_EQ(g_hdmiAudioSetting.codingType, 1);
        EXPECT_EQ(g_hdmiAudioSetting.sampleRate, 3);
        EXPECT_EQ(g_hdmiAudioRate, 3);
    }

    // Once per start of the firmware: a second word changes nothing; a restart runs it again.
    hand_words();
    EXPECT_EQ(sim::rpc::script_run(Processor::Audio).blocks.size(), 2u);
    for (Processor p : {Processor::Audio, Processor::Video})
        for (const sim::rpc::ScriptBlock& b : sim::rpc::script_run(p).blocks)
            EXPECT_EQ(fw_call(p, 98, 2, sim::rpc::words({b.address})), 0u);
    sim::rpc::reset();
    hand_words();
    EXPECT_EQ(sim::rpc::script_run(Processor::Audio).blocks.size(), 2u);
    EXPECT_EQ(remoteMemoryUsage().audioBlocks, held.audioBlocks + 2);
}

TEST_F(FirmwareScriptThreaded, WithoutAScriptNothingChanges)
{
    g_hdmiAudioSetting = HDMI_AUDIO_SETTING{};
    const std::string before = usage_report();
    hand_words();
    EXPECT_TRUE(sim::rpc::script_run(Processor::Audio).blocks.empty());
    EXPECT_TRUE(sim::rpc::script_run(Processor::Audio).hdmiAnswers.empty());
    EXPECT_TRUE(sim::rpc::script_run(Processor::Video).blocks.empty());
    const std::string after = usage_report();
    EXPECT_EQ(reported(after, "audio"), reported(before, "audio"));
    EXPECT_EQ(reported(after, "video"), reported(before, "video"));
    std::lock_guard<std::recursive_mutex> g(hdmi::lock());
    EXPECT_EQ(g_hdmiAudioSetting.sampleRate, 0);
}

}  // namespace
