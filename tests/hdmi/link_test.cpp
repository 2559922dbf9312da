// link_test.cpp: the HDMI driver against the simulated TV: DDC and E-DDC transfers as the bus
// log shows them, EDID reading with its fallbacks, the EEPROM writer, the hot-plug handler, the
// link machine, and the stand-in player application plugging and unplugging a TV. Suites with
// "Threaded" in their name also run under ThreadSanitizer.
#include "hdmi_support.h"

#include "board.h"
#include "gpio.h"
#include "hotplug.h"
#include "i2c_sim.h"
#include "platform.h"
#include "rpc_agents.h"
#include "sim.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace hdmi_test;
using sim::hotplug::Event;
using sim::rpc::Processor;

// The bus log from now on.
class BusLog {
public:
    BusLog() { std::ofstream(path(), std::ios::trunc); }
    std::string text() const
    {
        std::ifstream in(path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t transfers() const
    {
        size_t n = 0;
        const std::string t = text();
        for (size_t at = t.find(" transfer "); at != std::string::npos; at = t.find(" transfer ", at + 1))
            ++n;
        return n;
    }

private:
    static std::string path() { return sim::sim_dir() + "/log/i2c.log"; }
};

std::vector<uint8_t> bytes_of(const Edid& e, int blocks = 2)
{
    return std::vector<uint8_t>(e.bytes, e.bytes + 128 * blocks);
}

// A CEA extension block of its own, checksummed, for TVs with more than one.
std::vector<uint8_t> extension(std::vector<uint8_t> video)
{
    Edid e({block(2, video), hdmi_vsdb(0x30, 0)});
    return std::vector<uint8_t>(e.bytes + 128, e.bytes + 256);
}

template <typename Predicate>
bool eventually(Predicate done)
{
    // However long a loaded machine takes: the test's time limit bounds the wait.
    while (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

class Link : public HdmiFixture {
protected:
    void SetUp() override
    {
        HdmiFixture::SetUp();
        boardOpsInit();
        sim::i2c::Config config;
        config.tv.edid = bytes_of(tv_);
        sim::i2c::configure(config);
        sim::hotplug::apply(Event::Plug);
        HDMI_SetYSTMode(0);
        hdmi::g_sleep = [](uint32_t) {};
    }
    void TearDown() override
    {
        sim::hotplug::cancel();
        HDMI_SetYSTMode(0);
        boardOpsDeinit();
        HdmiFixture::TearDown();
    }

    void set_edid(std::vector<uint8_t> edid, bool segment = true)
    {
        sim::i2c::Tv tv = sim::i2c::current().tv;
        tv.edid = std::move(edid);
        tv.segmentPointer = segment;
        sim::i2c::set_tv(tv);
    }

    std::vector<uint8_t> read_edid(std::string* log = nullptr)
    {
        uint8_t edid[256];
        memset(edid, 0x5a, sizeof edid);
        CHdmiDriver driver;
        std::string text = captured([&] { EXPECT_EQ(Read_EDID(&driver, edid), S_OK); });
        if (log)
            *log = text;
        return std::vector<uint8_t>(edid, edid + 256);
    }

    // An HDMI 1.4 TV: 1080p native, 720p, audio, speakers, latency, xvYCC.
    Edid tv_{{block(2, {0x90, 4, 31, 19, 5, 3, 2}), block(1, {0x0d, 0x07, 0x07, 0x15, 0x07, 0x50}),
              block(4, {0x0b, 0, 0}), hdmi_vsdb(0x10, 0x00, {0xb8, 0x2d, 0x80, 21, 11}), block(7, {0x05, 0x03, 0})},
             0x71,
             2};
};

TEST_F(Link, DdcTransfersOnTheBus)
{
    BusLog log;
    CHdmiDriver driver;
    uint8_t offset = 128, buffer[4];
    EXPECT_EQ(EDDC_Read(&driver, 2, 1, &offset, 4, buffer), S_OK);  // block 5
    const std::string t = log.text();
    EXPECT_NE(t.find("bus 0 transfer 3\n"), std::string::npos) << t;
    EXPECT_NE(t.find("msg 0x30 flags 0x0000 len 1 data 02"), std::string::npos) << t;
    EXPECT_NE(t.find("msg 0x50 flags 0x0000 len 1 data 80"), std::string::npos) << t;
    EXPECT_NE(t.find("msg 0x50 flags 0x0001 len 4"), std::string::npos) << t;

    EXPECT_EQ(Chk_TVPowerOn(&driver), 1);
    sim::hotplug::apply(Event::PowerOff);
    EXPECT_EQ(HDMI_ProbeDDC(&driver), S_FALSE);
    EXPECT_EQ(Chk_TVPowerOn(&driver), 0);

    // Counted strings: at most 8 bytes, else refused before the bus.
    uint8_t sub[10] = {1, 0x00}, data[16];
    EXPECT_EQ(HDMI_DDCRead(&driver, 0x50, sub, 8, data), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 8), std::vector<uint8_t>(tv_.bytes, tv_.bytes + 8));
    const size_t before = log.transfers();
    sub[0] = 9;
    captured([&] {
        EXPECT_EQ(HDMI_DDCRead(&driver, 0x50, sub, 8, data), S_FALSE);
        EXPECT_EQ(HDMI_DDCWrite(&driver, 0x50, sub), S_FALSE);
    });
    EXPECT_EQ(log.transfers(), before);
}

TEST_F(Link, DriverObjectsShareTheBuses)
{
    const int32_t base = HDMI_GetUserCount();
    {
        auto first = std::make_unique<CHdmiDriver>();
        {
            CHdmiDriver second;
            EXPECT_EQ(HDMI_GetUserCount(), base + 2);
        }
        EXPECT_EQ(HDMI_GetUserCount(), base + 1);
        EXPECT_EQ(HDMI_ProbeDDC(first.get()), S_OK);
    }
    EXPECT_EQ(HDMI_GetUserCount(), base);
    CHdmiDriver again;
    EXPECT_EQ(HDMI_ProbeDDC(&again), S_OK);  // the buses open again
}

TEST_F(Link, ReadEdidWithItsFallbacks)
{
    Edid dvi({});
    dvi.bytes[126] = 0;
    dvi.sum();
    std::vector<uint8_t> four = bytes_of(tv_);
    const std::vector<uint8_t> second = extension({2}), third = extension({3, 4});
    four.insert(four.end(), second.begin(), second.end());
    four.insert(four.end(), third.begin(), third.end());
    four[126] = 3;
    four[127] = static_cast<uint8_t>(four[127] - 2);
    std::vector<uint8_t> many = bytes_of(tv_);
    many[126] = 255;
    many[127] = static_cast<uint8_t>(many[127] - 254);
    // A DisplayID block in block 1's place, the CEA block after it.
    std::vector<uint8_t> displayid(128, 0);
    displayid[0] = 0x70;
    displayid[1] = 0x13;
    displayid[127] = static_cast<uint8_t>(-(0x70 + 0x13));
    std::vector<uint8_t> idFirst(four.begin(), four.begin() + 128);
    idFirst[126] = 2;
    idFirst[127] = static_cast<uint8_t>(idFirst[127] + 1);
    idFirst.insert(idFirst.end(), displayid.begin(), displayid.end());
    idFirst.insert(idFirst.end(), third.begin(), third.end());
    // A CEA block whose checksum fails at every read.
    std::vector<uint8_t> badSum = bytes_of(tv_);
    badSum[255] = static_cast<uint8_t>(badSum[255] + 1);
    const std::vector<uint8_t> dviOwn = [&] {
        std::vector<uint8_t> v = bytes_of(dvi, 1);
        v.resize(256, 0);
        return v;
    }();

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<uint8_t> expected;
        const char* log;
        bool bytesAlone = true;  // the TV answers its EEPROM's bytes and nothing past them
    } cases[] = {
        {"an HDMI TV", [&] {}, bytes_of(tv_), "[HDMI]: HDMI Device\n"},
        {"no TV", [&] { sim::hotplug::apply(Event::Unplug); },
         std::vector<uint8_t>(InvalidFallbackEdid, InvalidFallbackEdid + 256), "[HDMI]: Read EDID fails, i=0\n", false},
        {"a DVI monitor keeps its own block", [&] { set_edid(bytes_of(dvi, 1)); }, dviOwn, "[HDMI]: DVI monitor\n"},
        {"three extensions: the first CEA block", [&] { set_edid(four); },
         std::vector<uint8_t>(four.begin(), four.begin() + 256), "block=3\n"},
        {"DisplayID first: the CEA block after it", [&] { set_edid(idFirst); },
         [&] {
             std::vector<uint8_t> v(idFirst.begin(), idFirst.begin() + 128);
             v.insert(v.end(), third.begin(), third.end());
             return v;
         }(),
         "[HDMI]: HDMI Device\n"},
        {"a CEA checksum failing twice", [&] { set_edid(badSum); },
         std::vector<uint8_t>(InvalidFallbackEdid, InvalidFallbackEdid + 256),
         "[HDMI]: EDID block 1 checksum fails, reading it again\n"},
        {"no E-DDC", [&] { set_edid(four, false); },
         std::vector<uint8_t>(InvalidFallbackEdid, InvalidFallbackEdid + 256), "[HDMI]: Invalid EDID.\n", false},
        {"a TV that stops answering mid-block", [&] { sim::i2c::refuse_message(2 * 32 + 2 * 9 + 1); },
         std::vector<uint8_t>(InvalidFallbackEdid, InvalidFallbackEdid + 256), "[HDMI]: Read EDID fails, i=9\n", false},
        {"255 extensions: blocks past the TV's two are no CEA blocks", [&] { set_edid(many); },
         std::vector<uint8_t>(many.begin(), many.begin() + 256), "block=255\n", false},
    };
    for (auto& c : cases) {
        sim::hotplug::apply(Event::Plug);
        set_edid(bytes_of(tv_));
        c.arrange();
        std::string log;
        EXPECT_EQ(read_edid(&log), c.expected) << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what;
        EXPECT_EQ(log.find("Invalid EDID block 2."), std::string::npos) << c.what << ": a DisplayID block is valid";
        if (c.bytesAlone) {  // the fuzzers' way in: the same read from the EEPROM's bytes
            const std::vector<uint8_t> eeprom = sim::i2c::current().tv.edid;
            uint8_t edid[256];
            memset(edid, 0x5a, sizeof edid);
            captured([&] { hdmi::read_checked_edid(hdmi::EdidBlocks::memory(eeprom.data(), eeprom.size()), edid); });
            EXPECT_EQ(std::vector<uint8_t>(edid, edid + 256), c.expected) << c.what << ", from memory";
        }
    }
    EXPECT_EQ(HDMI_GetTVSupportYCbCr(), 3);  // from the TV's flags byte

    // The later blocks come through segment 1 at word offsets 0 and 128.
    set_edid(four);
    BusLog bus;
    read_edid();
    EXPECT_NE(bus.text().find("msg 0x30 flags 0x0000 len 1 data 01"), std::string::npos);
}

TEST_F(Link, YstModeReadsNoDdc)
{
    HDMI_SetYSTMode(1);
    BusLog bus;
    std::string log;
    EXPECT_EQ(read_edid(&log), std::vector<uint8_t>(YstPseudoEdid, YstPseudoEdid + 256));
    EXPECT_NE(log.find("[HDMI]: YST Mode, do not read EDID from TV, use pseudo EDID instead.\n"), std::string::npos);
    EXPECT_EQ(bus.transfers(), 0u);

    // The link machine counts the sink as connected without the line.
    sim::hotplug::apply(Event::Unplug);
    CHdmiDriver driver;
    driver.linkState = 1;
    uint8_t edid[256];
    captured([&] {
        EXPECT_EQ(HDMI_LinkTask(&driver, 0, 1, edid), S_OK);
        EXPECT_EQ(driver.linkState, 2);
        EXPECT_EQ(HDMI_LinkTask(&driver, 0, 1, edid), S_OK);
        EXPECT_EQ(driver.linkState, 8);
        EXPECT_EQ(HDMI_IsLinkUp(), 0);
        EXPECT_EQ(HDMI_LinkTask(&driver, 0, 1, edid), S_OK);
    });
    EXPECT_EQ(HDMI_IsLinkUp(), 1);
    EXPECT_EQ(bus.transfers(), 0u);
}

TEST_F(Link, LinkMachineWaitsForTheSink)
{
    CHdmiDriver driver;
    driver.linkState = 1;
    uint8_t edid[256];
    EXPECT_EQ(HDMI_LinkTask(&driver, 0, 0, edid), S_OK);  // no poll: stays
    EXPECT_EQ(driver.linkState, 1);
    sim::hotplug::apply(Event::Unplug);
    HDMI_SetSinkDVI(1);
    EXPECT_EQ(HDMI_LinkTask(&driver, 0, 1, edid), S_FALSE);
    EXPECT_EQ(driver.linkState, 1);
    EXPECT_EQ(HDMI_GetSinkDVI(), 0);
    sim::hotplug::apply(Event::Plug);
    EXPECT_EQ(HDMI_LinkTask(&driver, 0, 1, edid), S_OK);
    EXPECT_EQ(driver.linkState, 2);
    driver.linkState = 5;
    EXPECT_EQ(HDMI_LinkTask(&driver, 0, 1, edid), S_OK);
    EXPECT_EQ(driver.linkState, 5);
}

// The sink type is answered from the EDID as read; nothing else changes (the capability the
// last EDID read left stays).
TEST_F(Link, SinkTypeDecidesOnTheEdidAsRead)
{
    CHdmiDriver driver;
    HDMI_SetTVSupportYCbCr(2);
    captured([&] { EXPECT_EQ(HDMI_GetSinkType(&driver), 1); });
    EXPECT_EQ(HDMI_GetTVSupportYCbCr(), 2);
    Edid dvi({});
    dvi.bytes[126] = 0;
    dvi.sum();
    set_edid(bytes_of(dvi, 1));
    HDMI_SetTVSupportYCbCr(3);
    captured([&] { EXPECT_EQ(HDMI_GetSinkType(&driver), 2); });
    EXPECT_EQ(HDMI_GetTVSupportYCbCr(), 3);
}

TEST_F(Link, WriteEdidProgramsAndVerifiesTheEeprom)
{
    sim::i2c::Tv tv = sim::i2c::current().tv;
    tv.edid.assign(256, 0);
    tv.writable = true;
    sim::i2c::set_tv(tv);
    CHdmiDriver driver;
    std::string log = captured([&] { EXPECT_EQ(Write_EDID(&driver), S_OK); });
    EXPECT_EQ(sim::i2c::current().tv.edid, std::vector<uint8_t>(DviFallbackEdid, DviFallbackEdid + 256));
    EXPECT_NE(log.find("[HDMI]: Write_EDID OK, i=31\n"), std::string::npos) << log;

    tv.writeProtect = true;  // acknowledges, stores nothing: the read-back finds it
    sim::i2c::set_tv(tv);
    log = captured([&] { EXPECT_EQ(Write_EDID(&driver), S_FALSE); });
    EXPECT_NE(log.find("read-back differs"), std::string::npos);

    tv.edid.clear();  // no EEPROM
    sim::i2c::set_tv(tv);
    log = captured([&] { EXPECT_EQ(Write_EDID(&driver), S_FALSE); });
    EXPECT_NE(log.find("[HDMI]: Write_EDID fails, i=0\n"), std::string::npos);
}

TEST_F(Link, HotplugChangesResetTheDriver)
{
    hdmi::g_hotplug.store(-1);
    std::string log = captured([] { HDMI_HotplugChanged(1); });
    EXPECT_EQ(log.rfind("[HDMI]: Hotplug Change !!! -1 -> 1\n", 0), 0u) << log;
    EXPECT_TRUE(requests_of(Processor::Audio, 129).empty());
    EXPECT_EQ(HDMI_GetAVMuteState(), 1);
    EXPECT_EQ(settings_.vid_history(), std::vector<int>{0});
    EXPECT_EQ(captured([] { HDMI_HotplugChanged(1); }), "");

    parse(tv_);
    HDMI_SetReady(1);
    HDMI_SetStatus(2);
    HDMI_SetLinkUp(1);
    HDMI_StoreLatency(21, 11, 0, 0);
    log = captured([] { HDMI_HotplugChanged(0); });
    EXPECT_NE(log.find("[HDMI]: Hotplug Change !!! 1 -> 0 HDMI Cable pulled out.\n"), std::string::npos);
    EXPECT_EQ(field(requests_of(Processor::Audio, 129).at(0), "hdmi_mute"), 1);
    EXPECT_EQ(HDMI_IsReady() | HDMI_GetStatus() | HDMI_IsLinkUp() | HDMI_IsEDIDParsed(), 0);
    uint8_t latency[4];
    EXPECT_EQ(HDMI_GetLatency(latency), 0);
    EXPECT_EQ(HDMI_GetAVMuteState(), 100);
    EXPECT_EQ(HDMI_GetPhysicalAddress(), 0xFFFF);
    EXPECT_EQ(settings_.vid_history().back(), 0);

    log = captured([] { HDMI_HotplugChanged(2); });  // any level but 0 is plugged
    EXPECT_NE(log.find("0 -> 1 HDMI Cable plugged in."), std::string::npos);
    EXPECT_EQ(HDMI_GetHotplug(), 1);

    set_setup_instance(nullptr);  // without settings the removal still resets
    captured([] { HDMI_HotplugChanged(0); });
    EXPECT_EQ(HDMI_GetHotplug(), 0);
}

// The audio firmware reads the block where the driver says it is; anywhere else it refuses.
TEST_F(Link, AudioFirmwareReadsTheBlockFromMemory)
{
    parse(tv_);
    auto kept = sim::rpc::hdmi_audio_block();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, (std::vector<uint8_t>{0x26, 0x0d, 0x07, 0x07, 0x15, 0x07, 0x50}));
    HDMI_ResetParsedEDID();
    EXPECT_FALSE(sim::rpc::hdmi_audio_block().has_value());

    const CLNT_STRUCT clnt = prepareCLNT(7, 201, 0);
    AUDIO_ARG_200 arg = {1, 0x100};  // below every live block
    HRESULT* reply = AUDIO_RPC_ToAgent_HDMI_AudioBlock_0(&arg, &clnt);
    ASSERT_FALSE(rpcStubFailed(reply));
    EXPECT_EQ(*reply, E_FAIL);
    free(reply);
}

TEST_F(Link, PlayerPlugsAndUnplugsATv)
{
    static uint16_t cec = 0;
    HDMI_RegisterCECCallback([](int, uint16_t* address) {
        cec = *address;
        return 0;
    });
    hdmi::g_hotplug.store(-1);
    settings_.system = VIDEO_HD720_60HZ;
    settings_.standard = VIDEO_PROGRESSIVE;
    sim::hotplug::apply(Event::Unplug);
    BusLog bus;
    PlayerApp app;
    std::string log = captured([&] {
        app.start();
        ASSERT_TRUE(eventually([&] { return app.linkState() == 1 && HDMI_GetHotplug() == 0; }));
        sim::hotplug::play({{5, Event::Plug}});
        ASSERT_TRUE(eventually([] { return HDMI_IsReady() == 1; }));
    });
    EXPECT_EQ(app.states(), (std::vector<int>{1, 2, 8}));
    EXPECT_NE(log.find("[HDMI]: Hotplug Change !!! 0 -> 1 HDMI Cable plugged in."), std::string::npos);
    EXPECT_NE(bus.text().find("msg 0x50 flags 0x0001 len 4"), std::string::npos);
    EXPECT_EQ(sim::rpc::hdmi_audio_block().value_or(std::vector<uint8_t>{}).size(), 7u);
    EXPECT_EQ(cec, 0x1000);
    EXPECT_EQ(settings_.vid_history().back(), 16);  // the native 1080p 60 Hz
    EXPECT_EQ(settings_.system, VIDEO_HD1080_60HZ);

    auto config = requests_of(Processor::Video, 3012);
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(field(config[0], "mode"), 1);
    EXPECT_EQ(field(config[0], "colorFormat"), 2);
    EXPECT_EQ(field(config[0], "channels"), 6);
    EXPECT_EQ(field(requests_of(Processor::Audio, 201).at(0), "video_type"), 1);  // HD
    EXPECT_EQ(field(requests_of(Processor::Audio, 208).at(0), "latency"), 20);  // 2 x (21 - 11) ms
    EXPECT_EQ(field(requests_of(Processor::Audio, 129).back(), "hdmi_mute"), 0);
    EXPECT_EQ(reg(HDMI_TMDS_STR0), 0x02aa02aau);
    EXPECT_EQ(reg(HDMI_ACRPCR), 6144u | 0x500000);
    EXPECT_EQ(reg(HDMI_ACRPCTSR), 148500u);
    EXPECT_EQ(reg(HDMI_ASPCR0), 0xFFF17u);
    EXPECT_EQ(reg(HDMI_DIPCCR), 0u);  // no value for VID 16

    sim::rpc::reset();
    log = captured([&] {
        sim::hotplug::apply(Event::Unplug);
        ASSERT_TRUE(eventually([] { return HDMI_GetHotplug() == 0 && !HDMI_IsEDIDParsed(); }));
        app.stop();
    });
    EXPECT_NE(log.find("HDMI Cable pulled out."), std::string::npos);
    EXPECT_EQ(field(requests_of(Processor::Audio, 129).at(0), "hdmi_mute"), 1);
    EXPECT_FALSE(sim::rpc::hdmi_audio_block().has_value());
    EXPECT_EQ(cec, 0xFFFF);
    EXPECT_EQ(settings_.vid_history().back(), 0);
    EXPECT_EQ(app.linkState(), 1);
    HDMI_UnregisterCECCallback();
}

// A fault at any transfer of a four-block read ends in a well-formed EDID, and the driver
// reads the next one as if nothing happened.
TEST_F(Link, ReadSurvivesANackAtEveryMessage)
{
    std::vector<uint8_t> four = bytes_of(tv_);
    for (int b = 0; b < 2; ++b) {
        const std::vector<uint8_t> ext = extension({2, 3});
        four.insert(four.end(), ext.begin(), ext.end());
    }
    four[126] = 3;
    four[127] = static_cast<uint8_t>(four[127] - 2);
    set_edid(four);
    const int messages = 2 * 32 * 2 + 3 * 32 * 2;  // blocks 0-1 plain, 2-3 through E-DDC
    for (int k = 1; k <= messages; ++k) {
        sim::i2c::refuse_message(k);
        const std::vector<uint8_t> edid = read_edid();
        sim::i2c::refuse_message(0);
        const bool fallback = edid == std::vector<uint8_t>(InvalidFallbackEdid, InvalidFallbackEdid + 256);
        EXPECT_TRUE(fallback) << k;
    }
    const std::vector<uint8_t> edid = read_edid();
    EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.begin() + 128), std::vector<uint8_t>(four.begin(), four.begin() + 128));
}

// Every firmware procedure the driver calls may stay silent or refuse: the switch and the
// parse still end, and the record is whole.
TEST_F(Link, FirmwareFaultsDoNotStopTheDriver)
{
    rpcSetReplyTimeout(100);
    const struct {
        Processor processor;
        uint32_t procedure;
    } procedures[] = {{Processor::Audio, 129}, {Processor::Audio, 200}, {Processor::Audio, 201},
                      {Processor::Audio, 208}, {Processor::Video, 3012}};
    for (const auto& p : procedures)
        for (bool silent : {true, false}) {
            HDMI_ResetParsedEDID();
            sim::rpc::set_handler(p.processor, p.processor == Processor::Audio ? 201 : 100, p.procedure,
                                  [silent](const sim::rpc::Message&) -> std::optional<std::vector<uint8_t>> {
                                      if (silent)
                                          return std::nullopt;
                                      return sim::rpc::words({0x20010001});
                                  });
            settings_.system = VIDEO_HD720_60HZ;
            parse(tv_);
            CHdmiDriver driver;
            captured([&] {
                EXPECT_EQ(HDMI_AutoSelectFormat(), 1) << p.procedure;
                HDMI_AudioMute(&driver, 1);
            });
            EXPECT_EQ(HDMI_IsSwitching(), 0);
            auto lock = HDMI_DriverLock();
            EXPECT_EQ(g_hdmiEdidInfo.videoCount, 7) << p.procedure;
            EXPECT_EQ(reg(HDMI_ACRPCR), 6144u | 0x500000) << p.procedure;
            sim::rpc::set_handler(p.processor, p.processor == Processor::Audio ? 201 : 100, p.procedure, nullptr);
        }
}

// Hot-plug flapping on the polling thread while the HDMI-setting hook sets up audio on
// another and the video output switches TV systems on a third.
TEST_F(Link, HotplugFlappingAgainstAudioAndSwitchThreaded)
{
    rpcSetReplyTimeout(500);
    std::vector<sim::hotplug::Step> steps;
    for (int t = 0; t < 400; t += 8)
        steps.push_back({t, (t / 8) % 2 ? Event::Unplug : Event::Plug});
    steps.push_back({400, Event::Plug});
    steps.push_back({410, Event::Bounce});
    std::atomic<bool> done{false};
    PlayerApp app(1);
    std::string log = captured([&] {
        app.start();
        sim::hotplug::play(steps);
        std::thread hook([&] {
            for (int rate = 1; !done; rate = rate % 7 + 1) {
                {
                    auto lock = HDMI_DriverLock();
                    g_hdmiAudioSetting.sampleRate = rate;
                }
                if (HDMI_GetHotplug() != 0)
                    HDMI_SetupAudio();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::thread video([&] {
            for (int i = 0; !done; ++i) {
                HDMI_SetTVSystem(i % 2 ? VIDEO_HD720_60HZ : VIDEO_PAL, VIDEO_PROGRESSIVE);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        sim::hotplug::wait();
        // The polling thread samples the line between steps that take many milliseconds on a
        // loaded machine: it may miss the last flaps and the bounce, keeping the fallback EDID
        // of a read the removal cut short. A removal it has seen, then a plug, settles it. It
        // first settles on the plugged line: a removal it saw during the bounce would otherwise
        // pass for the one below, and the plug below could come in the middle of a read.
        EXPECT_TRUE(eventually([] { return HDMI_IsReady() == 1; }));
        sim::hotplug::apply(Event::Unplug);
        EXPECT_TRUE(eventually([] { return HDMI_GetHotplug() == 0; }));
        EXPECT_EQ(HDMI_IsReady(), 0);
        sim::hotplug::apply(Event::Plug);
        EXPECT_TRUE(eventually([] { return HDMI_IsReady() == 1; }));
        done = true;
        hook.join();
        video.join();
        app.stop();
    });
    auto lock = HDMI_DriverLock();
    EXPECT_EQ(g_hdmiEdidInfo.videoCount, 7);
    EXPECT_EQ(HDMI_GetPhysicalAddress(), 0x1000);
}

}  // namespace
