// hdmi_support.h: what the HDMI suites share: registers read through the register window,
// an EDID builder, the firmware's journal by procedure and captured standard output.
#ifndef TESTS_HDMI_HDMI_SUPPORT_H
#define TESTS_HDMI_HDMI_SUPPORT_H

#include "bounds.h"
#include "hdmi.h"
#include "hdmi_private.h"
#include "player_app.h"

#include "pli.h"
#include "rpc_link.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace hdmi_test {

using hdmi_player::PlayerApp;
using hdmi_player::Settings;

// Registers as the test reads and clears them, through the platform library's window.
inline uint32_t reg(uint32_t address)
{
    return *pli_getRegisterAddress(address);
}

inline void set_reg(uint32_t address, uint32_t value)
{
    *pli_getRegisterAddress(address) = value;
}


// An EDID image: a base block with the extension count, and one CEA extension with the given
// data blocks, flags byte and detailed timings; checksums filled in.
struct Edid {
    uint8_t bytes[256] = {};

    Edid(std::vector<std::vector<uint8_t>> blocks, uint8_t flags = 0x71, int timings = 1, uint8_t extensions = 1)
    {
        const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
        memcpy(bytes, header, 8);
        bytes[4] = 0xff;
        bytes[18] = 1;
        bytes[19] = 3;
        bytes[126] = extensions;
        bytes[128] = 2;
        bytes[129] = 3;
        bytes[131] = flags;
        int at = 132;
        for (const auto& b : blocks)
            for (uint8_t x : b)
                bytes[at++] = x;
        bytes[130] = static_cast<uint8_t>(at - 128);
        for (int t = 0; t < timings; ++t, at += 18)
            bytes[at] = static_cast<uint8_t>(0x10 + t);  // a recognisable first byte per timing
        sum();
    }
    void sum()
    {
        for (int b = 0; b < 2; ++b) {
            unsigned s = 0;
            for (int i = 0; i < 127; ++i)
                s += bytes[b * 128 + i];
            bytes[b * 128 + 127] = static_cast<uint8_t>(-s);
        }
    }
};

inline std::vector<uint8_t> block(int tag, std::vector<uint8_t> payload)
{
    payload.insert(payload.begin(), static_cast<uint8_t>(tag << 5 | payload.size()));
    return payload;
}

inline std::vector<uint8_t> hdmi_vsdb(uint8_t a, uint8_t b, std::vector<uint8_t> more = {})
{
    std::vector<uint8_t> p = {0x03, 0x0c, 0x00, a, b};
    p.insert(p.end(), more.begin(), more.end());
    return block(3, p);
}

// Requests of one procedure the firmware received.
inline std::vector<sim::rpc::Message> requests_of(sim::rpc::Processor p, uint32_t procedure)
{
    std::vector<sim::rpc::Message> out;
    for (auto& m : sim::rpc::requests(p))
        if (m.procedure == procedure)
            out.push_back(m);
    return out;
}

inline int64_t field(const sim::rpc::Message& m, const char* path)
{
    auto v = m.field(path);
    EXPECT_TRUE(v.has_value()) << path;
    return v.value_or(-1);
}

inline std::string captured(const std::function<void()>& run)
{
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

// Each test starts from a plugged cable, an empty record, cleared transmitter registers, the
// RPC proxy running and a settings object installed.
class HdmiFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);
        initRPCProxy(registerReplyHandler(nullptr));
        set_setup_instance(&settings_);
        HDMI_ResetParsedEDID();
        hdmi::g_hotplug.store(1);
        hdmi::clear_latency();
        HDMI_SetSinkDVI(-1);
        HDMI_SetDVIMonitor(0);
        HDMI_SetSwitching(0);
        HDMI_SetReady(0);
        HDMI_SetLinkUp(0);
        HDMI_SetStatus(0);
        HDMI_SetTVSupportYCbCr(0);
        HDMI_SetTVSupportxvYCC(0);
        hdmi::g_aviByte = 0;
        hdmi::g_outputRow = -1;
        g_hdmiAudioSetting.codingType = 1;
        g_hdmiAudioSetting.sampleRate = 3;
        for (uint32_t a = 0xb800d000; a <= 0xb800d14c; a += 4)
            set_reg(a, 0);
        sim::rpc::reset();
    }
    void TearDown() override
    {
        set_setup_instance(nullptr);
        EXPECT_EQ(deinitRPCProxy(), 1);
        sim::rpc::reset();
    }

    // Parses an EDID through the check as a read would; the firmware journal starts empty.
    void parse(const Edid& e)
    {
        uint8_t copy[256];
        memcpy(copy, e.bytes, 256);
        CHdmiDriver driver;
        captured([&] { hdmi::check_and_substitute(&driver, copy); });
        ASSERT_EQ(HDMI_ParseCEA(copy), S_OK);
    }

    void list_vids(std::vector<uint8_t> vids)
    {
        parse(Edid({block(2, vids), hdmi_vsdb(0x10, 0x00)}));
    }

    Settings settings_;
};

}  // namespace hdmi_test

#endif
