// hdmi_test.cpp: the HDMI driver over the simulated platform driver, RPC link and firmware:
// state flags, EDID checks, CEA parsing, format selection, audio registers, packets, the
// TV-system switch and the settings interface. Registers are read back through the register
// window, firmware messages through the firmware's own decoding of the wire.
#include "bounds.h"
#include "hdmi.h"
#include "hdmi_private.h"
#include "hdmi_support.h"
#include "player_app.h"

#include "pli.h"
#include "platform.h"
#include "rpc_link.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"
#include "sim.h"
#include "sim_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::rpc::Processor;
using namespace hdmi_test;

[[maybe_unused]] ::testing::Environment* const g_simDir =
    ::testing::AddGlobalTestEnvironment(new test::SimDirEnvironment("hdmi-test"));

// Before anything maps the register window: stores are dropped, reads answer 0.
TEST(HdmiRegisters, UnmappedWindowNeitherStoresNorCrashes)
{
    if (pli_getRegisterAddress(HDMI_OPCR))
        GTEST_SKIP() << "the window is already mapped in this process";
    const std::string log = captured([] {
        HDMI_WriteReg(HDMI_OPCR, 0x1234);
        EXPECT_EQ(HDMI_ReadReg(HDMI_OPCR), 0u);
    });
    EXPECT_NE(log.find("register window not mapped"), std::string::npos);
}

class Hdmi : public HdmiFixture {};

// ---- State flags ---------------------------------------------------------------------------

TEST_F(Hdmi, FlagsKeepTheLowByteAndLatencyKeepsWhatZeroesDoNotReplace)
{
    EXPECT_EQ(HDMI_SetAuxFlag(0x1ff), 0xff);
    EXPECT_EQ(HDMI_GetAuxFlag(), -1);
    uint8_t latency[4];
    EXPECT_EQ(HDMI_GetLatency(latency), 0);
    HDMI_StoreLatency(20, 30, 40, 50);
    HDMI_StoreLatency(10, 0, 0, 0);
    EXPECT_EQ(HDMI_GetLatency(latency), 1);
    EXPECT_EQ(std::vector<uint8_t>(latency, latency + 4), (std::vector<uint8_t>{10, 30, 40, 50}));
    EXPECT_EQ(HDMI_GetUseHDMI(), 1);
}

// ---- EDID check ----------------------------------------------------------------------------

TEST_F(Hdmi, CheckVerdicts)
{
    struct Case {
        const char* what;
        std::function<void(Edid&)> change;
        int result;
        const char* log;
    } cases[] = {
        {"an HDMI TV", [](Edid&) {}, 0, "[HDMI]: HDMI Device\n"},
        {"no extension: DVI monitor", [](Edid& e) { e.bytes[126] = 0; }, 1, "[HDMI]: DVI monitor\n"},
        {"broken header", [](Edid& e) { e.bytes[1] = 0; }, 2, "[HDMI]: EDID Fail\n"},
        {"not a CEA extension", [](Edid& e) { e.bytes[128] = 0x40; }, 2,
         "[HDMI]: Invalid CEA EDID Timing Extensin Tag Number = 64\n"},
        {"video block of length 0", [](Edid& e) { e.bytes[132] = 0x40; }, 2,
         "[HDMI]: Check EDID data SP ret=2 VDB length fails\n"},
        {"only native-marked VIDs", [](Edid& e) { e.bytes[133] = 0x90; }, 2,
         "[HDMI]: Check EDID data SP ret=2 VDB data fails\n"},
        {"two extensions still HDMI", [](Edid& e) { e.bytes[126] = 2; }, 0, "[HDMI]: HDMI Device\n"},
    };
    for (auto& c : cases) {
        Edid e({block(2, {0x04}), hdmi_vsdb(0x10, 0x00)});
        c.change(e);
        int result = -1;
        const std::string log = captured([&] { result = Check_EDID(nullptr, e.bytes); });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        if (c.result != 2) {
            EXPECT_EQ(HDMI_IsDVIMonitor(), c.result == 1) << c.what;
        }
    }
    EXPECT_EQ(Check_EDID(nullptr, YstPseudoEdid), 0);
    uint8_t zero[128] = {};
    EXPECT_EQ(Check_EDID_Block(zero), 0);
    zero[0] = 1;
    EXPECT_EQ(Check_EDID_Block(zero), 0);  // byte 4 is 0
    EXPECT_EQ(Check_EDID_Block(DviFallbackEdid), 1);
}

// Latency comes from the HDMI vendor block only, as far as its presence bits announce it.
TEST_F(Hdmi, CheckTakesLatencyOnlyFromAnnouncedHdmiFields)
{
    struct Case {
        std::vector<uint8_t> vendor;
        std::vector<uint8_t> latency;
    } cases[] = {
        {hdmi_vsdb(0x10, 0, {0xb8, 0x2d, 0x80, 21, 11}), {21, 11, 21, 11}},  // one pair serves both
        {hdmi_vsdb(0x10, 0, {0xb8, 0x2d, 0xc0, 21, 11}), {21, 11, 0, 0}},    // the second pair cut off
        {hdmi_vsdb(0x10, 0, {0xb8, 0x2d, 0xc0, 21, 11, 41, 31}), {21, 11, 41, 31}},
        {hdmi_vsdb(0x10, 0, {0xb8, 0x2d, 0x00, 21, 11, 41, 31}), {0, 0, 0, 0}},
        {block(3, {0xd8, 0x5d, 0xc4, 1, 0x78, 0x80, 0x03, 0xc0, 21, 11, 41, 31}), {0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        hdmi::clear_latency();
        Edid e({block(2, {0x04}), c.vendor});
        captured([&] { Check_EDID(nullptr, e.bytes); });
        uint8_t latency[4];
        HDMI_GetLatency(latency);
        EXPECT_EQ(std::vector<uint8_t>(latency, latency + 4), c.latency);
    }
}

// A block that runs past the data block collection ends both walks.
TEST_F(Hdmi, WalksStopAtTheCollectionsEnd)
{
    Edid e({block(2, {0x04}), hdmi_vsdb(0x10, 0x00), block(7, {0x05, 0x03})});
    e.bytes[130] -= 2;  // the colorimetry block now overlaps the timings
    e.sum();
    captured([&] { EXPECT_EQ(Check_EDID(nullptr, e.bytes), 0); });
    EXPECT_EQ(HDMI_GetTVSupportxvYCC(), 0);

    // Offsets up to 131 and a long last block never reach past byte 254.
    for (int d : {0, 2, 128, 129, 130, 131, 255}) {
        Edid f({block(2, {0x04})});
        f.bytes[130] = static_cast<uint8_t>(d);
        f.bytes[250] = 0x3f;  // a block claiming 31 bytes near the end
        f.sum();
        HDMI_ResetParsedEDID();
        captured([&] { Check_EDID(nullptr, f.bytes); });
        EXPECT_EQ(HDMI_ParseCEA(f.bytes), S_OK) << d;
        auto lock = HDMI_DriverLock();
        EXPECT_LE(g_hdmiEdidInfo.dtdCount, d >= 4 && d <= 127 ? (127 - d) / 18 : 0) << d;
    }

    // Under an offset of 255 a chain of 32-byte blocks ends inside the 256 bytes, not after them.
    Edid chain({});
    chain.bytes[130] = 255;
    for (int at = 132; at < 256; at += 32)
        chain.bytes[at] = 0x3f;
    chain.sum();
    HDMI_ResetParsedEDID();
    captured([&] { EXPECT_EQ(Check_EDID(nullptr, chain.bytes), 0); });
}

// ---- CEA parsing ---------------------------------------------------------------------------

TEST_F(Hdmi, ParseKeepsVideosNativeAndPhysicalAddress)
{
    static uint16_t heard = 0;
    HDMI_RegisterCECCallback([](int, uint16_t* address) {
        heard = *address;
        return 7;
    });
    parse(Edid({block(2, {0x82, 0x00, 0x05, 0x04}), block(1, {0x09, 0x07, 0x07}), hdmi_vsdb(0x10, 0x00)}, 0x70));
    {
        auto lock = HDMI_DriverLock();
        const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
        ASSERT_EQ(r.videoCount, 3);
        EXPECT_EQ(std::vector<uint8_t>(r.videoList, r.videoList + 3), (std::vector<uint8_t>{0x82, 0x05, 0x04}));
        EXPECT_EQ(hdmi::g_nativeVid, 2);
        ASSERT_EQ(r.audioCount, 1);
        const HDMI_AUDIO_DESC a = r.audioList[0];
        EXPECT_EQ(std::vector<int>({a.format, a.channels, a.rates, a.sizes, a.bitRate}),
                  std::vector<int>({1, 1, 7, 7, 0}));
        EXPECT_EQ(r.dtdCount, 1);  // a DTD count of 0 still copies one
        EXPECT_EQ(r.dtdBytes[0], 0x10);
    }
    EXPECT_EQ(HDMI_GetPhysicalAddress(), 0x1000);
    EXPECT_EQ(heard, 0x1000);
    EXPECT_EQ(HDMI_GetSinkDVI(), 0);

    auto blocks = requests_of(Processor::Audio, 200);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(field(blocks[0], "audioBlock"), 1);
    EXPECT_NE(field(blocks[0], "edidAddress"), 0);

    HDMI_ResetParsedEDID();
    EXPECT_EQ(HDMI_GetAudioChannels(), -1);
    EXPECT_EQ(HDMI_GetPhysicalAddress(), 0xFFFF);
    EXPECT_EQ(heard, 0xFFFF);
    blocks = requests_of(Processor::Audio, 200);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(field(blocks[1], "audioBlock"), 0);
    EXPECT_EQ(field(blocks[1], "edidAddress"), 0);
    HDMI_UnregisterCECCallback();
}

// The detailed timings are copied from the bytes between the offset and the checksum only:
// a timing that would end on the checksum byte is not one, however many the flags announce.
TEST_F(Hdmi, DetailedTimingsEndBeforeTheChecksum)
{
    struct Case {
        int offset;    // of the first timing in the extension
        int wanted;    // the flags' count of native timings
        int expected;  // timings copied
    } cases[] = {
        {110, 1, 0},  // the only timing would end on the checksum
        {109, 1, 1},  // it ends on the byte before
        {92, 2, 1},   // the second would end on the checksum
        {20, 7, 5},   // so would the sixth
        {20, 3, 3},   // fewer announced than fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The data blocks fill bytes 4 up to the offset: a video block, then blocks of a
        // reserved tag that the parse steps over.
        std::vector<std::vector<uint8_t>> blocks = {block(2, {0x04})};
        for (int left = c.offset - 4 - 2; left > 0;) {
            const int size = left < 32 ? left : 32;
            blocks.push_back(block(6, std::vector<uint8_t>(size - 1, 0xaa)));
            left -= size;
        }
        Edid e(blocks, static_cast<uint8_t>(0x70 | c.wanted), 0);
        ASSERT_EQ(e.bytes[130], c.offset);
        for (int at = 128 + c.offset, t = 0; at < 256; at += 18, ++t)
            e.bytes[at] = static_cast<uint8_t>(0x10 + t);  // a recognisable first byte per timing
        e.sum();
        HDMI_ResetParsedEDID();
        parse(e);
        auto lock = HDMI_DriverLock();
        const HDMI_EDID_INFO& r = g_hdmiEdidInfo;
        ASSERT_EQ(r.dtdCount, c.expected);
        for (int t = 0; t < c.expected; ++t)
            EXPECT_EQ(r.dtdBytes[18 * t], 0x10 + t) << t;
    }
    // An offset inside the header (none: no timings) or at or past the checksum leaves no room for any.
    for (int d : {0, 2, 127, 128, 131, 200, 255}) {
        SCOPED_TRACE(d);
        Edid e({block(2, {0x04})}, 0x7f, 0);
        e.bytes[130] = static_cast<uint8_t>(d);
        e.sum();
        HDMI_ResetParsedEDID();
        parse(e);
        auto lock = HDMI_DriverLock();
        EXPECT_EQ(g_hdmiEdidInfo.dtdCount, 0);
    }
}

TEST_F(Hdmi, VendorBlocksDecideHdmiOrDvi)
{
    const std::vector<uint8_t> forum = block(3, {0xd8, 0x5d, 0xc4, 0x01, 0x78, 0x80});
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> blocks;
        int sinkDvi;
        uint16_t physical;
    } cases[] = {
        {"HDMI block", {block(2, {4}), hdmi_vsdb(0x21, 0)}, 0, 0x2100},
        {"HDMI Forum block after it", {block(2, {4}), hdmi_vsdb(0x21, 0), forum}, 0, 0x2100},
        {"HDMI Forum block alone", {block(2, {4}), forum}, 1, 0xFFFF},
        {"no vendor block", {block(2, {4})}, 1, 0xFFFF},
    };
    for (auto& c : cases) {
        HDMI_ResetParsedEDID();
        parse(Edid(c.blocks));
        EXPECT_EQ(HDMI_GetSinkDVI(), c.sinkDvi) << c.what;
        EXPECT_EQ(HDMI_GetPhysicalAddress(), c.physical) << c.what;
        auto lock = HDMI_DriverLock();
        if (c.sinkDvi == 0) {
            EXPECT_EQ(g_hdmiEdidInfo.vendorBytes[0], 0x03) << c.what;
        }
    }
}

TEST_F(Hdmi, ParseSpecialExtensions)
{
    // Two extensions with the CEA block in block 1's place (the read puts it there): parsed.
    Edid two({block(2, {4}), hdmi_vsdb(0x10, 0)}, 0x71, 1, 2);
    EXPECT_EQ(HDMI_ParseCEA(two.bytes), S_OK);
    EXPECT_EQ(HDMI_GetSinkDVI(), 0);
    EXPECT_EQ(HDMI_GetPhysicalAddress(), 0x1000);
    HDMI_ResetParsedEDID();
    // Two extensions, none a CEA block: DVI, empty record.
    two.bytes[128] = 0x70;
    EXPECT_EQ(HDMI_ParseCEA(two.bytes), S_OK);
    EXPECT_EQ(HDMI_GetSinkDVI(), 1);
    EXPECT_EQ(HDMI_IsEDIDParsed(), 1);
    EXPECT_EQ(HDMI_ParseCEA(YstPseudoEdid), S_OK);  // parsed already: nothing changes
    {
        auto lock = HDMI_DriverLock();
        EXPECT_EQ(g_hdmiEdidInfo.videoList, nullptr);
    }
    HDMI_ResetParsedEDID();
    Edid empty({});
    empty.bytes[128] = empty.bytes[129] = 0;
    EXPECT_EQ(HDMI_ParseCEA(empty.bytes), S_FALSE);
    EXPECT_EQ(HDMI_IsEDIDParsed(), 0);
}

// Real screens: bytes 193 and up are plain VICs; xvYCC comes from the colorimetry block only;
// a monitor without extension is DVI with the formats of its own timings.
TEST_F(Hdmi, RealScreensAreReadAsTheyAre)
{
    parse(Edid({block(2, {0x90, 0xC1, 4, 0xC4}), hdmi_vsdb(0x10, 0)}));
    {
        auto lock = HDMI_DriverLock();
        EXPECT_EQ(hdmi::g_nativeVid, 16);  // not 0xC4 & 0x7f
        EXPECT_EQ(hdmi::listed(65), -1);
        EXPECT_EQ(hdmi::listed(193), 1);
    }
    captured([] { EXPECT_EQ(HDMI_SetBestFormat(), 1); });
    EXPECT_EQ(settings_.vid_history().back(), 16);

    struct Xv {
        std::vector<std::vector<uint8_t>> blocks;
        int xvycc;
    } xv[] = {
        {{block(7, {0x05, 0x03, 0x00}), block(7, {0x00, 0x40})}, 3},  // colorimetry, then a VCDB
        {{block(7, {0x00, 0x41})}, 0},                                // a VCDB alone
        {{block(7, {0x05, 0x02, 0x00}), block(7, {0x06, 0x01})}, 2},
    };
    for (auto& c : xv) {
        HDMI_SetTVSupportxvYCC(0);
        std::vector<std::vector<uint8_t>> blocks = {block(2, {4}), hdmi_vsdb(0x10, 0)};
        blocks.insert(blocks.end(), c.blocks.begin(), c.blocks.end());
        Edid e(blocks);
        captured([&] { EXPECT_EQ(Check_EDID(nullptr, e.bytes), 0); });
        EXPECT_EQ(HDMI_GetTVSupportxvYCC(), c.xvycc);
    }

    // A one-block monitor whose preferred timing is 1080p60 and whose standard timing is 720p60.
    HDMI_ResetParsedEDID();
    Edid monitor({});
    monitor.bytes[126] = 0;
    const uint8_t t1080p[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 88, 44, 0x45, 0, 0xE0, 0x0E, 0x11,
                                0, 0, 0x1E};
    memcpy(monitor.bytes + 54, t1080p, 18);
    monitor.bytes[38] = 0x81;
    monitor.bytes[39] = 0xC0;
    for (int i = 40; i < 54; ++i)
        monitor.bytes[i] = 1;
    monitor.sum();
    uint8_t copy[256];
    memcpy(copy, monitor.bytes, 256);
    CHdmiDriver driver;
    captured([&] { EXPECT_EQ(hdmi::check_and_substitute(&driver, copy), 1); });
    EXPECT_EQ(memcmp(copy, monitor.bytes, 128), 0);  // its own block, no fallback
    EXPECT_EQ(HDMI_GetTVSupportYCbCr(), 0);
    ASSERT_EQ(HDMI_ParseCEA(copy), S_OK);
    EXPECT_EQ(HDMI_GetSinkDVI(), 1);
    EXPECT_EQ(HDMI_GetPhysicalAddress(), 0xFFFF);
    {
        auto lock = HDMI_DriverLock();
        ASSERT_EQ(g_hdmiEdidInfo.videoCount, 2);
        EXPECT_EQ(g_hdmiEdidInfo.videoList[0], 0x90);
        EXPECT_EQ(g_hdmiEdidInfo.videoList[1], 4);
    }
    captured([] { EXPECT_EQ(HDMI_SetBestFormat(), 1); });
    EXPECT_EQ(settings_.system, VIDEO_HD1080_60HZ);
    EXPECT_EQ(settings_.standard, VIDEO_PROGRESSIVE);
    HDMI_SetDVIMonitor(1);
    const std::string log = captured([] { EXPECT_EQ(HDMI_AutoSelectFormat(), 1); });
    EXPECT_NE(log.find("Turn on HDMI for DVI"), std::string::npos);
    EXPECT_EQ(HDMI_GetStatus(), 1);

    // A monitor listing none of the table's timings keeps the 480p fallback of a DVI sink.
    HDMI_ResetParsedEDID();
    monitor.bytes[55] = 0x10;  // another pixel clock
    monitor.bytes[38] = monitor.bytes[39] = 1;
    monitor.sum();
    memcpy(copy, monitor.bytes, 256);
    captured([&] { hdmi::check_and_substitute(&driver, copy); });
    ASSERT_EQ(HDMI_ParseCEA(copy), S_OK);
    captured([] { EXPECT_EQ(HDMI_GetBestFormat(nullptr), 0); });
    captured([] { HDMI_AutoSelectFormat(); });
    EXPECT_EQ(settings_.vid_history().back(), 3);
}

// No memory for EDID_DATA: nothing is copied, the record is reset, the parse says S_FALSE.
TEST_F(Hdmi, FailedEdidDataAllocationResetsTheRecord)
{
    pli_setRetryPause(1);                  // the platform library's 30 retries, 1 ms apart
    sim::platform_fail_allocations(1000);  // beyond those retries
    Edid e({block(2, {4}), block(1, {0x09, 0x07, 0x07}), hdmi_vsdb(0x10, 0)});
    std::string log = captured([&] { EXPECT_EQ(HDMI_ParseCEA(e.bytes), S_FALSE); });
    EXPECT_EQ(HDMI_IsEDIDParsed(), 0);
    EXPECT_EQ(HDMI_GetPhysicalAddress(), 0xFFFF);
    auto lock = HDMI_DriverLock();
    EXPECT_EQ(g_hdmiEdidInfo.videoList, nullptr);
    EXPECT_EQ(g_hdmiEdidInfo.audioList, nullptr);
    sim::platform_fail_allocations(0);
    pli_setRetryPause(500);
}

// A short audio block is still withdrawn at the reset; a firmware that does not answer keeps
// the block until the next call, and the driver goes on.
TEST_F(Hdmi, AudioBlockToldAndWithdrawnWhateverTheFirmwareDoes)
{
    rpcSetReplyTimeout(200);
    sim::rpc::inject_fault(Processor::Audio, sim::rpc::Fault::Silence);
    parse(Edid({block(2, {4}), block(1, {0x09}), hdmi_vsdb(0x10, 0)}));
    {
        auto lock = HDMI_DriverLock();
        EXPECT_EQ(g_hdmiEdidInfo.audioCount, 0);
    }
    rpcSetReplyTimeout(test::kMustAnswerMs);
    HDMI_ResetParsedEDID();
    auto blocks = requests_of(Processor::Audio, 200);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(field(blocks[0], "audioBlock"), 1);
    EXPECT_EQ(field(blocks[1], "audioBlock"), 0);
}

TEST_F(Hdmi, FindAudioDescriptorMatchesTheSettingsCodingType)
{
    parse(Edid({block(2, {4}), block(1, {0x15, 0x07, 0x50, 0x0d, 0x07, 0x07}), hdmi_vsdb(0x10, 0)}));
    EXPECT_EQ(HDMI_FindAudioDescriptor(), 1);
    EXPECT_EQ(HDMI_GetAudioChannels(), 5);
    g_hdmiAudioSetting.codingType = 7;
    EXPECT_EQ(HDMI_FindAudioDescriptor(), 0);
    EXPECT_EQ(HDMI_GetAudioChannels(), -1);
    int count = 0;
    HDMI_AUDIO_DESC descs[2];
    EXPECT_EQ(HDMI_GetAudioDescriptors(&count, descs), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(descs[0].format, 2);
    EXPECT_EQ(descs[0].bitRate, 0x50);
    hdmi::g_hotplug.store(0);
    EXPECT_EQ(HDMI_GetAudioDescriptors(&count, descs), 0);
}

// ---- Format selection ----------------------------------------------------------------------

TEST_F(Hdmi, VidByTvTakesTheOtherAspectOrTheHdRow)
{
    struct Case {
        VIDEO_SYSTEM system;
        VIDEO_STANDARD standard;
        ASPECT_RATIO aspect;
        std::vector<uint8_t> vids;
        int vid;
    } cases[] = {
        {VIDEO_NTSC, VIDEO_PROGRESSIVE, Wide_16_9, {2}, 2},
        {VIDEO_HD720_60HZ, VIDEO_PROGRESSIVE, PS_4_3, {4}, 4},
        {VIDEO_PAL, VIDEO_INTERLACED, LB_4_3, {21, 22}, 21},
        {VIDEO_HD1080_50HZ, VIDEO_INTERLACED, Wide_16_9, {4}, 0},
        {VIDEO_SVGA800x600, VIDEO_PROGRESSIVE, Wide_16_9, {32}, 32},
        {VIDEO_SYSTEM_NUM, VIDEO_PROGRESSIVE, Wide_16_9, {2, 3}, 0},
    };
    for (auto& c : cases) {
        HDMI_ResetParsedEDID();
        list_vids(c.vids);
        settings_.system = c.system;
        settings_.standard = c.standard;
        settings_.aspect = c.aspect;
        captured([&] { EXPECT_EQ(HDMI_GetVidByTV(), c.vid) << c.system; });
    }
}

TEST_F(Hdmi, ChoosersWalkTheCycle)
{
    list_vids({2, 4, 0x90});
    HDMI_FORMAT f;
    captured([&] { EXPECT_EQ(HDMI_GetBestFormat(&f), 1); });
    EXPECT_EQ(settings_.vid_history().back(), 16);
    EXPECT_EQ(hdmi::g_index.next, 24);
    EXPECT_EQ(f.system, VIDEO_HD1080_60HZ);
    EXPECT_EQ(f.standard, VIDEO_PROGRESSIVE);

    settings_.system = VIDEO_NTSC;
    settings_.standard = VIDEO_PROGRESSIVE;
    settings_.aspect = PS_4_3;
    std::vector<int> next;
    captured([&] {
        ASSERT_EQ(HDMI_GetVidAndNext(), 2);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(HDMI_GetNextVideoFormat(&f), 1);
            next.push_back(settings_.vid_history().back());
        }
    });
    EXPECT_EQ(next, (std::vector<int>{4, 16, 2, 4}));

    // The fixed choices: 480i is not listed (nothing changes), 480p wide is taken anyway.
    const int before = hdmi::g_index.row;
    EXPECT_EQ(HDMI_Get480iFormat(&f), -1);
    EXPECT_EQ(HDMI_Set480iFormat(), -1);
    EXPECT_EQ(hdmi::g_index.row, before);
    EXPECT_EQ(settings_.setSystemCalls, 0);
    EXPECT_EQ(HDMI_Set480pWideFormat(), 1);
    EXPECT_EQ(settings_.vid_history().back(), 3);
    EXPECT_EQ(settings_.standard, VIDEO_PROGRESSIVE);
    EXPECT_EQ(HDMI_SetFormatByVid(4), 1);
    EXPECT_EQ(settings_.system, VIDEO_HD720_60HZ);
    EXPECT_EQ(HDMI_SetFormatByVid(5), 0);  // not listed
}

// A Get form answers 1 only with a complete record; its Set form then writes the settings.
// Anything else (a listed VID without a table row, no cycle row yet, an interlaced cycle row
// under a progressive setting) answers 0 and writes nothing.
TEST_F(Hdmi, ChoosersAnswerOneOnlyWithARecordAndSetFormsWriteOnlyThen)
{
    const auto byVid = [](int vid) { return [vid] { captured([vid] { HDMI_SetFormatByVid(vid); }); }; };
    struct Case {
        const char* what;
        std::vector<uint8_t> vids;
        std::function<void()> arrange;  // after the parse
        int standard;                   // the setting's standard before the Set form
        std::function<int()> set;
        int answer;
        int system;  // the settings' system afterwards, on 1
    } cases[] = {
        {"VID 1 listed, no row", {1, 2}, [] {}, 0, [] { return HDMI_SetFormatByVid(1); }, 0, 0},
        {"VID 8 listed, no row", {8, 2}, [] {}, 0, [] { return HDMI_SetFormatByVid(8); }, 0, 0},
        {"VID 33 listed, no row", {33}, [] {}, 0, [] { return HDMI_SetFormatByVid(33); }, 0, 0},
        {"VID 97 listed, no row", {97, 2}, [] {}, 0, [] { return HDMI_SetFormatByVid(97); }, 0, 0},
        {"VID 32 listed, row 14", {32}, [] {}, 0, [] { return HDMI_SetFormatByVid(32); }, 1, VIDEO_SVGA800x600},
        {"cycle: no cycle row yet, native listed", {0x90, 4}, [] {}, 1, [] { return HDMI_SetCycleFormat(); }, 0, 0},
        {"cycle: 1080i row, progressive set", {5, 4}, byVid(5), 1, [] { return HDMI_SetCycleFormat(); }, 0, 0},
        {"cycle: 720p row, progressive set", {0x84, 2}, byVid(4), 1, [] { return HDMI_SetCycleFormat(); }, 1,
         VIDEO_HD720_60HZ},
        {"576i: 21 listed", {2, 21}, [] {}, 1, [] { return HDMI_Set576iFormat(); }, 1, VIDEO_PAL},
        {"576i: none listed", {2, 4}, [] {}, 1, [] { return HDMI_Set576iFormat(); }, -1, 0},
    };
    for (auto& c : cases) {
        HDMI_ResetParsedEDID();
        list_vids(c.vids);
        c.arrange();
        settings_.system = VIDEO_NTSC;
        settings_.standard = c.standard;
        settings_.aspect = Wide_16_9;
        const size_t vidsBefore = settings_.vid_history().size();
        const int systemCalls = settings_.setSystemCalls;
        int answer = 99;
        captured([&] { answer = c.set(); });
        EXPECT_EQ(answer, c.answer) << c.what;
        if (c.answer == 1) {
            EXPECT_EQ(settings_.system, c.system) << c.what;
            EXPECT_EQ(settings_.vid_history().size(), vidsBefore + 1) << c.what;
        } else {
            EXPECT_EQ(settings_.setSystemCalls, systemCalls) << c.what << ": nothing into the settings";
            EXPECT_EQ(settings_.vid_history().size(), vidsBefore) << c.what;
        }
        EXPECT_GE(settings_.system, 0) << c.what;
        EXPECT_GE(settings_.standard, 0) << c.what;
    }
    // The Get forms' own records: filled on 1, untouched otherwise.
    HDMI_ResetParsedEDID();
    list_vids({1, 21, 22});
    HDMI_FORMAT f{7, 7, 7};
    captured([&] { EXPECT_EQ(HDMI_GetFormatByVid(&f, 1), 0); });
    EXPECT_EQ(f.system, 7);
    captured([&] { EXPECT_EQ(HDMI_Get576iFormat(&f), 1); });
    EXPECT_EQ(f.system, VIDEO_PAL);
    EXPECT_EQ(f.standard, VIDEO_INTERLACED);
    EXPECT_EQ(f.wide, 1);  // 22 before 21
}

TEST_F(Hdmi, IndicesOfMinusOneReadNoTable)
{
    list_vids({2});
    HDMI_ResetParsedEDID();
    list_vids({2});
    ASSERT_EQ(hdmi::g_index.cycle, -1);
    EXPECT_EQ(hdmi::tv_row(-1), nullptr);
    EXPECT_EQ(hdmi::cycle_vid(-1), 0);
    EXPECT_EQ(hdmi::cycle_vid(25), 0);
    EXPECT_EQ(HDMI_ApplyCurrentRow(), 0);
    EXPECT_EQ(HDMI_GetAudioChannels(), -1);
    int best = -1;
    captured([&] { best = HDMI_IsBestFormat(); });
    EXPECT_EQ(best, 1);  // 480p wide is not listed, 480p is: the TV's best
    EXPECT_EQ(hdmi::g_index.cycle, 5);
}

TEST_F(Hdmi, DviSinkWithoutVendorBlockGetsNoVid)
{
    parse(Edid({block(2, {2, 3})}));
    captured([] { EXPECT_EQ(HDMI_GetVidByTV(), 0); });
    EXPECT_EQ(HDMI_GetBestFormat(nullptr), 0);
    settings_.system = VIDEO_HD1080_50HZ;
    settings_.standard = VIDEO_INTERLACED;
    captured([] { EXPECT_EQ(HDMI_isSD(), 0); });
    settings_.system = VIDEO_PAL;
    captured([] { EXPECT_EQ(HDMI_isSD(), 22); });
}

TEST_F(Hdmi, SupportedFormatsFollowTheList)
{
    list_vids({0x90, 4, 1});
    int count = 0;
    HDMI_FORMAT formats[3];
    EXPECT_EQ(HDMI_GetSupportedFormats(&count, formats), 1);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(formats[0].system, VIDEO_HD1080_60HZ);
    EXPECT_EQ(formats[1].system, VIDEO_HD720_60HZ);
    EXPECT_EQ(formats[2].system, -1);  // VID 1 has no row
}

TEST_F(Hdmi, NoSettingsInstanceAnswersZero)
{
    list_vids({2, 3});
    set_setup_instance(nullptr);
    std::string log = captured([] {
        EXPECT_EQ(HDMI_GetVidByTV(), 0);
        EXPECT_EQ(HDMI_SetTVSystem(VIDEO_NTSC, VIDEO_PROGRESSIVE), 0);
        EXPECT_EQ(HDMI_Set480pWideFormat(), 1);
    });
    EXPECT_NE(log.find("no settings instance"), std::string::npos);
}

// ---- Settings interface --------------------------------------------------------------------

TEST(HdmiSettings, SlotsSitWhereTheCallersExpectThem)
{
    auto slot = [](auto member) {
        ptrdiff_t word;
        static_assert(sizeof member == 2 * sizeof(ptrdiff_t));
        memcpy(&word, &member, sizeof word);
        return (word - 1) / static_cast<ptrdiff_t>(sizeof(void*));
    };
    EXPECT_EQ(slot(&SetupClass::GetScreenRect), 9);
    EXPECT_EQ(slot(&SetupClass::GetTvSystem), 24);
    EXPECT_EQ(slot(&SetupClass::SetTvSystem), 25);
    EXPECT_EQ(slot(&SetupClass::GetTvStandard), 36);
    EXPECT_EQ(slot(&SetupClass::SetTvStandard), 37);
    EXPECT_EQ(slot(&SetupClass::GetAspectRatio), 94);
    EXPECT_EQ(slot(&SetupClass::GetVideoOutFlag), 100);
    EXPECT_EQ(slot(&SetupClass::SetHdmiVid), 105);
    EXPECT_EQ(slot(&SetupClass::Slot227), 227);
    Settings s;
    for (int i : {0, 7}) {
        const SetupRect r = s.GetScreenRect(i);
        EXPECT_EQ(std::vector<int>({r.x, r.y, r.width, r.height}), std::vector<int>({0, 0, 720, 480}));
    }
    EXPECT_EQ(s.GetScreenRect(8).width, 0);
}

// ---- Audio registers -----------------------------------------------------------------------

TEST_F(Hdmi, AudioClockRegistersForEveryClassAndRate)
{
    // N and CTS transcribed from the audio clock regeneration table.
    const uint32_t n[7] = {4096, 6272, 6144, 12544, 12288, 25088, 24576};
    const uint32_t cts[3][2] = {{27000, 30000}, {74250, 82500}, {148500, 165000}};  // 32/48, 44.1 family
    const int vidOfClass[3] = {2, 4, 16};
    for (int c = 1; c <= 3; ++c)
        for (int code = 1; code <= 7; ++code) {
            HRESULT hr = 0;
            captured([&] { hr = SET_HDMI_Audio(static_cast<uint8_t>(vidOfClass[c - 1]), c, code, 1); });
            EXPECT_EQ(hr, S_OK) << c << "/" << code;
            EXPECT_EQ(reg(HDMI_ACRPCR), n[code - 1] | 0x500000) << c << "/" << code;
            EXPECT_EQ(reg(HDMI_ACRPCTSR), cts[c - 1][code % 2 == 0]) << c << "/" << code;
        }
    // Code 0: the 32/48 kHz CTS and N 6144, both marked default; the check refuses the code.
    std::string log = captured([] { EXPECT_EQ(SET_HDMI_Audio(4, 2, 0, 1), S_FALSE); });
    EXPECT_EQ(reg(HDMI_ACRPCTSR), 74250u);
    EXPECT_EQ(reg(HDMI_ACRPCR), 0x501800u);
    EXPECT_NE(log.find("CTS=74250 default"), std::string::npos);
    EXPECT_NE(log.find("N=6144 default\n"), std::string::npos);
}

TEST_F(Hdmi, ChannelAllocationDataIslandAndClassChecks)
{
    const uint32_t alloc[7][2] = {{0xFFE11, 0x3A3503}, {0xFFF93, 0x3E7F07}, {0xFFF93, 0x3E7F0F}, {0xFFF17, 0x3EFF1F},
                                  {0xFFF17, 0x3EFF3F}, {0xFFE1F, 0x3FFF7F}, {0xFFE1F, 0x3FFFFF}};
    for (int code = 1; code <= 7; ++code) {
        captured([&] { SET_HDMI_Audio(4, 2, 3, code); });
        EXPECT_EQ(reg(HDMI_ASPCR0), alloc[code - 1][0]);
        EXPECT_EQ(reg(HDMI_ASPCR1), alloc[code - 1][1]);
    }
    set_reg(HDMI_ASPCR0, 0);
    captured([] { SET_HDMI_Audio(4, 2, 3, 255); });
    EXPECT_EQ(reg(HDMI_ASPCR0), 0u);

    struct Case {
        int vid, cls;
        uint32_t dipccr;
        HRESULT check;
        const char* log;
    } cases[] = {
        {4, 2, 0x8A3, S_OK, "pass 1_2"},   {2, 1, 0xCA1, S_OK, "pass 1_1"},  {3, 1, 0xCA1, S_OK, "pass 1_1"},
        {17, 1, 0xCA1, S_OK, "pass 1_1"},  {18, 1, 0xCA1, S_OK, "pass 1_1"}, {5, 2, 0xCA6, S_OK, "pass 1_2"},
        {19, 2, 0xCA6, S_OK, "pass 1_2"},  {20, 2, 0xCA6, S_OK, "pass 1_2"}, {6, 1, 0xCA3, S_OK, "pass 1_1"},
        {7, 1, 0xCA3, S_OK, "pass 1_1"},   {21, 1, 0xCA3, S_OK, "pass 1_1"}, {22, 1, 0xCA3, S_OK, "pass 1_1"},
        {16, 2, 0x777, S_OK, "pass 1_3"},  {31, 1, 0x777, S_OK, "pass 1_3"}, {0, 1, 0xCA1, S_OK, "pass 1_1"},
        // The format's own clock, whatever the caller's class: 1080p24 runs at 74.25 MHz.
        {32, 3, 0x777, S_OK, "VID=32=0x20 HDMI_Frequency=2\n"}, {32, 2, 0x777, S_OK, "pass 1_2"},
        {4, 1, 0x8A3, S_OK, "VID=4=0x4 HDMI_Frequency=2\n"},
        // Formats at clocks without a row (25.175 and 54 MHz): the check refuses them.
        {1, 1, 0x777, S_FALSE, "fail 1\n"}, {14, 1, 0x777, S_FALSE, "fail 1\n"},
    };
    for (auto& c : cases) {
        set_reg(HDMI_DIPCCR, 0x777);
        HRESULT hr = 0;
        std::string log = captured([&] { hr = SET_HDMI_Audio(c.vid, c.cls, 3, 1); });
        EXPECT_EQ(hr, c.check) << c.vid;
        EXPECT_EQ(reg(HDMI_DIPCCR), c.dipccr) << c.vid;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.vid << log;
        if (reg(HDMI_ACRPCTSR) == 27000u) {  // class 1 as programmed
            EXPECT_EQ(reg(HDMI_ASPCR1), 0x302003u) << c.vid;
        }
    }
}

TEST_F(Hdmi, AvMuteWordsAndAudioMuteDuringASwitch)
{
    CHdmiDriver driver;
    driver.linkState = 8;
    captured([&] { EXPECT_EQ(HDMI_SetAVMute(&driver, 1), S_OK); });
    EXPECT_EQ(reg(HDMI_TMDS_STR0), 0x80008000u);
    EXPECT_EQ(reg(HDMI_TMDS_STR1), 0x80008000u);
    EXPECT_EQ(driver.linkState, 1);
    EXPECT_EQ(HDMI_GetAVMuteState(), 1);
    captured([&] { EXPECT_EQ(HDMI_SetAVMute(&driver, 2), S_OK); });
    EXPECT_EQ(reg(HDMI_TMDS_STR0), 0x02aa02aau);
    EXPECT_EQ(reg(HDMI_TMDS_STR1), 0x803e02aau);
    EXPECT_EQ(HDMI_SetAVMute(&driver, 3), S_FALSE);

    captured([&] {
        HDMI_AudioMute(&driver, 1);  // the user mutes
        HDMI_SetSwitching(1);
        HDMI_AudioMute(&driver, 2);  // the switch's unmute is dropped
        HDMI_SetSwitching(0);
        HDMI_AudioMute(&driver, 2);  // the user unmutes
        HDMI_SetSwitching(1);
        HDMI_AudioMute(&driver, 2);  // now the switch's unmute goes through
    });
    std::vector<int64_t> sent;
    for (auto& m : requests_of(Processor::Audio, 129))
        sent.push_back(field(m, "hdmi_mute"));
    EXPECT_EQ(sent, (std::vector<int64_t>{1, 0, 0}));
}

// A latency byte v is 2 x (v - 1) ms, 0 unknown, 255 not supported; the audio waits by the
// video latency less the audio latency, when that is positive and both bytes are times.
TEST_F(Hdmi, LatencyMessages)
{
    struct Case {
        std::vector<uint8_t> bytes;
        VIDEO_STANDARD standard;
        int sent;  // -1: nothing sent
    } cases[] = {
        {{21, 11, 0, 0}, VIDEO_PROGRESSIVE, 20},
        {{10, 6, 0, 0}, VIDEO_PROGRESSIVE, 8},
        {{2, 1, 0, 0}, VIDEO_PROGRESSIVE, 2},
        {{251, 1, 0, 0}, VIDEO_PROGRESSIVE, 500},
        {{6, 10, 0, 0}, VIDEO_PROGRESSIVE, -1},   // the audio is the later: nothing to wait for
        {{9, 9, 0, 0}, VIDEO_PROGRESSIVE, -1},
        {{21, 255, 0, 0}, VIDEO_PROGRESSIVE, -1}, // no audio latency
        {{255, 11, 0, 0}, VIDEO_PROGRESSIVE, -1},
        {{0, 11, 0, 0}, VIDEO_PROGRESSIVE, -1},   // unknown video latency
        {{21, 0, 0, 0}, VIDEO_PROGRESSIVE, -1},
        {{0, 0, 30, 20}, VIDEO_INTERLACED, 20},   // the interlaced pair
        {{30, 20, 0, 0}, VIDEO_INTERLACED, -1},
        {{10, 6, 30, 20}, 5, -1},                 // no such standard
    };
    for (auto& c : cases) {
        sim::rpc::reset();
        const std::string log = captured([&] { Send_Latency_To_Audio(nullptr, c.bytes.data(), c.standard); });
        auto sent = requests_of(Processor::Audio, 208);
        SCOPED_TRACE(log);
        if (c.sent < 0) {
            EXPECT_TRUE(sent.empty());
            EXPECT_NE(log.find("delay=0 ms NO AUDIO RPC\n"), std::string::npos);
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(field(sent[0], "latency"), c.sent);
            EXPECT_NE(log.find("[HDMI]: Send HDMI VSDB Latency, delay=" + std::to_string(c.sent) + " ms\n"),
                      std::string::npos);
        }
    }
}

// ---- Packets -------------------------------------------------------------------------------

// The 31 packet bytes rebuilt from the nine registers by the register layout.
std::vector<uint8_t> packet_from_registers()
{
    const int counts[9] = {3, 4, 3, 4, 3, 4, 3, 4, 3};
    std::vector<uint8_t> bytes;
    for (int w = 0; w < 9; ++w) {
        const uint32_t word = reg(HDMI_ORP6PH + 4 * w);
        for (int i = 0; i < counts[w]; ++i)
            bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
        if (counts[w] == 3) {
            EXPECT_EQ(word >> 24, 0u) << w;
        }
    }
    return bytes;
}

std::vector<uint8_t> infoframe(uint8_t type, uint8_t version, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> p = {type, version, static_cast<uint8_t>(payload.size()), 0};
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(31);
    unsigned sum = 0;
    for (uint8_t b : p)
        sum += b;
    p[3] = static_cast<uint8_t>(-sum);
    return p;
}

TEST_F(Hdmi, PacketsComeBackByteForByte)
{
    const std::vector<uint8_t> frames[] = {
        infoframe(0x82, 2, {0x10, 0x58, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}),  // AVI, VID 2
        infoframe(0x84, 1, {0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0}),           // Audio, 2 channels
    };
    for (const auto& frame : frames) {
        HDMI_SendGenericPacket(frame[0] == 0x82 ? 0 : 1, frame.data());
        EXPECT_EQ(packet_from_registers(), frame);
    }
    EXPECT_EQ(reg(HDMI_OPCR), 0x7700u | (14 + 98));

    Send_xvYCC_Gamut();
    const std::vector<uint8_t> gamut = packet_from_registers();
    unsigned sum = 0;
    for (uint8_t b : gamut)
        sum += b;
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_EQ(std::vector<uint8_t>(gamut.begin(), gamut.begin() + 3), (std::vector<uint8_t>{0x0A, 0x80, 0x30}));
    EXPECT_EQ(gamut[4], 0x01);
    EXPECT_EQ(gamut[18], 0x6D);
    EXPECT_EQ(gamut[19], 0);
    EXPECT_EQ(reg(HDMI_OPCR), 0x777Eu);
    EXPECT_EQ(reg(HDMI_RPCR), 0x4400u);
    EXPECT_EQ(reg(HDMI_RPEN), 9u);
}

// ---- TV-system switch ----------------------------------------------------------------------

TEST_F(Hdmi, SwitchAnnouncesFormatAndProgramsAudio)
{
    parse(Edid({block(2, {0x90, 31, 17, 18, 4}), block(1, {0x0d, 0x07, 0x07}),
                hdmi_vsdb(0x10, 0, {0xb8, 0x2d, 0x80, 21, 11})},
               0x71));
    HDMI_SetTVSupportYCbCr(3);
    settings_.system = VIDEO_PAL;
    settings_.aspect = Wide_16_9;
    int answer = 0;
    std::string log = captured([&] { answer = HDMI_AutoSelectFormat(); });
    EXPECT_EQ(answer, 1);
    EXPECT_NE(log.find("[HDMI] VID = 0x12\t576p WideScreen\n"), std::string::npos) << log;
    EXPECT_EQ(hdmi::g_aviByte, 0x58);
    auto config = requests_of(Processor::Video, 3012);
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(field(config[0], "mode"), 1);
    EXPECT_EQ(field(config[0], "sampleRate"), 3);
    EXPECT_EQ(field(config[0], "colorFormat"), 2);
    EXPECT_EQ(field(config[0], "channels"), 6);  // the LPCM descriptor's 6 channels
    EXPECT_EQ(field(requests_of(Processor::Audio, 201).at(0), "video_type"), 0);
    EXPECT_EQ(field(requests_of(Processor::Audio, 208).at(0), "latency"), 20);  // bytes 21 and 11
    EXPECT_EQ(field(requests_of(Processor::Audio, 129).at(0), "hdmi_mute"), 0);
    EXPECT_EQ(reg(HDMI_TMDS_STR1), 0x803e02aau);
    EXPECT_EQ(reg(HDMI_ACRPCTSR), 27000u);
    EXPECT_EQ(reg(HDMI_ASPCR0), 0xFFF17u);  // 6 channels: code 5
    EXPECT_EQ(HDMI_GetStatus(), 2);
    EXPECT_EQ(g_hdmiAudioRate, 3);

    settings_.system = VIDEO_HD1080_50HZ;
    settings_.aspect = PS_4_3;
    sim::rpc::reset();
    log = captured([] { HDMI_SetTVSystem(VIDEO_HD1080_50HZ, VIDEO_PROGRESSIVE); });
    EXPECT_NE(log.find("[HDMI] VID = 0x1f\t1080p 50Hz\n"), std::string::npos);
    EXPECT_EQ(field(requests_of(Processor::Audio, 201).at(0), "video_type"), 1);
    EXPECT_EQ(reg(HDMI_ACRPCTSR), 148500u);  // VID 31 raises the class to 3
}

// TV system 6 is 1080p at 24 Hz (VID 32), a 74.25 MHz format: the switch and the board hook's
// set-up program its clock and pass the check. A check that fails is no success for either.
TEST_F(Hdmi, AudioClockOfTheFormatAndAFailedCheckReachTheAnswers)
{
    parse(Edid({block(2, {0x90, 31, 32, 4}), block(1, {0x09, 0x07, 0x07}), hdmi_vsdb(0x10, 0)}, 0x71));
    settings_.system = VIDEO_SVGA800x600;
    settings_.standard = VIDEO_PROGRESSIVE;
    settings_.aspect = Wide_16_9;
    int answer = -1;
    std::string log = captured([&] { answer = HDMI_SetTVSystem(VIDEO_SVGA800x600, VIDEO_PROGRESSIVE); });
    EXPECT_EQ(answer, 1) << log;
    EXPECT_NE(log.find("[HDMI] VID = 0x20\t1080p 24Hz\n"), std::string::npos);
    EXPECT_NE(log.find("[HDMI]: Check_SET_HDMI_AUDIO SP OK vid=0x20 HDMI_Freq=2"), std::string::npos) << log;
    EXPECT_EQ(reg(HDMI_ACRPCTSR), 74250u);
    EXPECT_EQ(reg(HDMI_ACRPCR), 0x501800u);
    set_reg(HDMI_ACRPCTSR, 0);
    captured([] { EXPECT_EQ(HDMI_SetupAudio(), 1); });
    EXPECT_EQ(reg(HDMI_ACRPCTSR), 74250u);

    g_hdmiAudioSetting.sampleRate = 0;  // a rate without a row: the check refuses it
    log = captured([] { EXPECT_EQ(HDMI_SetupAudio(), 0); });
    EXPECT_NE(log.find("no clock row for s_freq=0"), std::string::npos) << log;
    log = captured([&] { answer = HDMI_SetTVSystem(VIDEO_SVGA800x600, VIDEO_PROGRESSIVE); });
    EXPECT_EQ(answer, 0);
    EXPECT_NE(log.find("[HDMI]: HDMISwitchTVSystem: the HDMI audio clock check failed\n"), std::string::npos);
    EXPECT_EQ(HDMI_IsSwitching(), 0);
}

// Every switch from one format of the table to another, on a TV that lists every format, on
// one that lists all but the new one, and on the fallback of an unusable EDID: the audio clock
// is the one of the format put out and its lip-sync delay that of the format's scan, and the
// switch and the board hook's set-up answer success. Expected values from the standards, not
// from the driver: each VIC's pixel clock and scan from the video timing table, N from the
// audio clock regeneration table, CTS = f_TMDS x N / (128 x fs); a latency byte v is
// 2 x (v - 1) ms, the delay the video latency less the audio latency.
TEST_F(Hdmi, EveryFormatPairSwitchesToTheClockAndDelayOfTheNewFormat)
{
    struct Format {
        int vid;
        VIDEO_SYSTEM system;
        VIDEO_STANDARD standard;
        ASPECT_RATIO aspect;
        int64_t khz;
        bool interlaced;
    };
    const Format formats[] = {
        {6, VIDEO_NTSC, VIDEO_INTERLACED, PS_4_3, 27000, true},
        {7, VIDEO_NTSC, VIDEO_INTERLACED, Wide_16_9, 27000, true},
        {2, VIDEO_NTSC, VIDEO_PROGRESSIVE, PS_4_3, 27000, false},
        {3, VIDEO_NTSC, VIDEO_PROGRESSIVE, Wide_16_9, 27000, false},
        {21, VIDEO_PAL, VIDEO_INTERLACED, PS_4_3, 27000, true},
        {22, VIDEO_PAL, VIDEO_INTERLACED, Wide_16_9, 27000, true},
        {17, VIDEO_PAL, VIDEO_PROGRESSIVE, PS_4_3, 27000, false},
        {18, VIDEO_PAL, VIDEO_PROGRESSIVE, Wide_16_9, 27000, false},
        {19, VIDEO_HD720_50HZ, VIDEO_PROGRESSIVE, Wide_16_9, 74250, false},
        {4, VIDEO_HD720_60HZ, VIDEO_PROGRESSIVE, Wide_16_9, 74250, false},
        {20, VIDEO_HD1080_50HZ, VIDEO_INTERLACED, Wide_16_9, 74250, true},
        {5, VIDEO_HD1080_60HZ, VIDEO_INTERLACED, Wide_16_9, 74250, true},
        {31, VIDEO_HD1080_50HZ, VIDEO_PROGRESSIVE, Wide_16_9, 148500, false},
        {16, VIDEO_HD1080_60HZ, VIDEO_PROGRESSIVE, Wide_16_9, 148500, false},
        {32, VIDEO_SVGA800x600, VIDEO_PROGRESSIVE, Wide_16_9, 74250, false},  // 1080p24
    };
    // Sample-rate codes 1-7: fs and the recommended N (128 x fs / 1000 rounded to the table's).
    const int64_t fs[7] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    const int64_t n[7] = {4096, 6272, 6144, 12544, 12288, 25088, 24576};
    // Progressive pair 21/11 (40 and 20 ms), interlaced pair 41/11 (80 and 20 ms).
    const int progressiveDelay = 20, interlacedDelay = 60;
    enum Tv { ListsEvery, ListsAllButTheNew, Fallback };

    int pair = 0;
    for (const Format& to : formats)
        for (Tv tv : {ListsEvery, ListsAllButTheNew, Fallback}) {
            hdmi::clear_latency();  // as a cable change does
            HDMI_ResetParsedEDID();
            if (tv == Fallback) {
                uint8_t unusable[256] = {};
                CHdmiDriver driver;
                captured([&] { ASSERT_EQ(hdmi::check_and_substitute(&driver, unusable), 2); });
                ASSERT_EQ(HDMI_ParseCEA(unusable), S_OK);
            } else {
                std::vector<uint8_t> vids;
                for (const Format& f : formats)
                    if (tv == ListsEvery || f.vid != to.vid)
                        vids.push_back(static_cast<uint8_t>(f.vid));
                parse(Edid({block(2, vids), block(1, {0x09, 0x07, 0x07}),
                            hdmi_vsdb(0x10, 0, {0xb8, 0x2d, 0xc0, 21, 11, 41, 11})}));
            }
            for (const Format& from : formats) {
                const int code = 1 + pair++ % 7;
                const std::string what = std::to_string(from.vid) + " -> " + std::to_string(to.vid) + " on " +
                                         (tv == ListsEvery ? "a TV listing every format"
                                          : tv == Fallback ? "the fallback"
                                                           : "a TV not listing it") +
                                         " at rate code " + std::to_string(code);
                g_hdmiAudioSetting.sampleRate = code;
                settings_.system = from.system;
                settings_.standard = from.standard;
                settings_.aspect = from.aspect;
                int answer = -1;
                std::string log = captured([&] { answer = HDMI_SetTVSystem(from.system, from.standard); });
                ASSERT_EQ(answer, 1) << what << log;

                settings_.system = to.system;
                settings_.standard = to.standard;
                settings_.aspect = to.aspect;
                set_reg(HDMI_ACRPCR, 0);
                set_reg(HDMI_ACRPCTSR, 0);
                sim::rpc::reset();
                log = captured([&] { answer = HDMI_SetTVSystem(to.system, to.standard); });
                const int64_t cts = to.khz * 1000 * n[code - 1] / (128 * fs[code - 1]);
                ASSERT_EQ(to.khz * 1000 * n[code - 1] % (128 * fs[code - 1]), 0) << what;
                EXPECT_EQ(answer, 1) << what << log;
                EXPECT_EQ(reg(HDMI_ACRPCR), static_cast<uint32_t>(n[code - 1]) | 0x500000u) << what;
                EXPECT_EQ(reg(HDMI_ACRPCTSR), static_cast<uint32_t>(cts)) << what;
                EXPECT_EQ(field(requests_of(Processor::Audio, 201).at(0), "video_type"), to.khz == 27000 ? 0 : 1)
                    << what;
                const auto delays = requests_of(Processor::Audio, 208);
                if (tv == Fallback) {
                    EXPECT_TRUE(delays.empty()) << what;  // its vendor block has no latency
                } else {
                    ASSERT_EQ(delays.size(), 1u) << what << log;
                    EXPECT_EQ(field(delays[0], "latency"), to.interlaced ? interlacedDelay : progressiveDelay)
                        << what;
                }

                // The board hook's set-up for the same format and rate.
                set_reg(HDMI_ACRPCR, 0);
                set_reg(HDMI_ACRPCTSR, 0);
                captured([&] { answer = HDMI_SetupAudio(); });
                EXPECT_EQ(answer, 1) << what;
                EXPECT_EQ(reg(HDMI_ACRPCR), static_cast<uint32_t>(n[code - 1]) | 0x500000u) << what;
                EXPECT_EQ(reg(HDMI_ACRPCTSR), static_cast<uint32_t>(cts)) << what;
            }
        }
}

TEST_F(Hdmi, DviMonitorGetsNoAudio)
{
    parse(Edid({block(2, {2, 3}), hdmi_vsdb(0x10, 0)}));
    HDMI_SetDVIMonitor(1);
    set_reg(HDMI_TMDS_STR0, 0x80008000);
    captured([] { HDMI_SetTVSystem(VIDEO_NTSC, VIDEO_PROGRESSIVE); });
    auto config = requests_of(Processor::Video, 3012);
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(field(config[0], "mode"), 0);
    EXPECT_EQ(field(config[0], "colorFormat"), 0);
    EXPECT_EQ(HDMI_GetStatus(), 1);
    EXPECT_TRUE(requests_of(Processor::Audio, 129).empty());
    EXPECT_EQ(reg(HDMI_ACRPCR), 0u);
    EXPECT_EQ(reg(HDMI_TMDS_STR0), 0x02aa02aau);  // the AV mute is still cleared
}

TEST_F(Hdmi, SwitchWithoutEdidOrCable)
{
    hdmi::g_hotplug.store(0);
    EXPECT_EQ(HDMI_SetTVSystem(VIDEO_NTSC, VIDEO_PROGRESSIVE), 0);
    std::string log = captured([] { HDMI_PrepareToDoSwitchTVSystem(); });
    EXPECT_NE(log.find("hdmi cable doesn't exist !!!"), std::string::npos);
    EXPECT_TRUE(sim::rpc::requests(Processor::Audio).empty());

    // Neither ready nor parsed: three waits of a second, then the switch clears switching.
    hdmi::g_hotplug.store(1);
    HDMI_SetReady(1);
    hdmi::g_sleep = [](uint32_t) {};
    log = captured([&] {
        HDMI_PrepareToDoSwitchTVSystem();
        EXPECT_EQ(HDMI_IsSwitching(), 1);
        EXPECT_EQ(HDMISwitchTVSystem(), 1);
    });
    EXPECT_NE(log.find("[HDMI] HDMI EDID Ready - 0 !!!\n"), std::string::npos);
    EXPECT_EQ(HDMI_IsSwitching(), 0);
    EXPECT_EQ(reg(HDMI_TMDS_STR0), 0x80008000u);
}

// A system and standard without a row of the table: the switch answers 0 and sends nothing,
// neither a configuration nor an SD/HD message from the previous switch's AVI byte.
TEST_F(Hdmi, SwitchToAFormatWithoutARowSendsNothing)
{
    parse(Edid({block(2, {0x90, 31, 17, 18, 4}), hdmi_vsdb(0x10, 0)}));
    settings_.aspect = Wide_16_9;
    captured([] { ASSERT_EQ(HDMI_SetTVSystem(VIDEO_HD1080_50HZ, VIDEO_PROGRESSIVE), 1); });  // an HD row first
    ASSERT_EQ(hdmi::g_aviByte, 0xA8);
    const struct {
        VIDEO_SYSTEM system;
        VIDEO_STANDARD standard;
    } cases[] = {{VIDEO_SYSTEM_NUM, VIDEO_PROGRESSIVE},
                 {VIDEO_SVGA800x600, VIDEO_INTERLACED},
                 {-1, VIDEO_PROGRESSIVE},
                 {VIDEO_HD720_60HZ, VIDEO_INTERLACED},
                 {VIDEO_PAL, 2}};
    for (const auto& c : cases) {
        sim::rpc::reset();
        const uint32_t mute = reg(HDMI_TMDS_STR0);
        int answer = -1;
        const std::string log = captured([&] { answer = HDMI_SetTVSystem(c.system, c.standard); });
        const std::string what = std::to_string(c.system) + "/" + std::to_string(c.standard);
        EXPECT_EQ(answer, 0) << what;
        EXPECT_NE(log.find("[HDMI] VID = 0x0\tother format!\n"), std::string::npos) << what << log;
        EXPECT_TRUE(sim::rpc::requests(Processor::Video).empty()) << what;
        EXPECT_TRUE(sim::rpc::requests(Processor::Audio).empty()) << what;
        EXPECT_EQ(reg(HDMI_TMDS_STR0), mute) << what;  // the AV mute is not touched either
        EXPECT_EQ(hdmi::g_aviByte, 0xA8) << what;
        EXPECT_EQ(HDMI_IsSwitching(), 0) << what;
    }
}

// A switch request after a preparation that gave up (or that cannot run for another reason)
// ends the switch: switching is cleared and the user's unmute reaches the audio firmware.
TEST_F(Hdmi, SwitchThatCannotRunEndsTheSwitch)
{
    hdmi::g_sleep = [](uint32_t) {};
    struct Case {
        const char* what;
        std::function<void()> arrange;  // after the preparation
        std::function<int()> request;
        bool parsed;
    } cases[] = {
        {"no EDID after the wait", [] {}, [] { return HDMI_SetTVSystem(VIDEO_NTSC, VIDEO_PROGRESSIVE); }, false},
        {"cable pulled meanwhile", [] { hdmi::g_hotplug.store(0); },
         [] { return HDMI_SetTVSystem(VIDEO_NTSC, VIDEO_PROGRESSIVE); }, true},
        {"no settings instance", [] { set_setup_instance(nullptr); },
         [] { return HDMI_SetTVSystem(VIDEO_NTSC, VIDEO_PROGRESSIVE); }, true},
        {"auto select without EDID", [] {}, [] { return HDMI_AutoSelectFormat(); }, false},
        {"apply without a current row", [] {}, [] { return HDMI_ApplyCurrentRow(); }, true},
        {"a system without a row", [] {}, [] { return HDMI_SetTVSystem(VIDEO_SYSTEM_NUM, VIDEO_PROGRESSIVE); }, true},
    };
    for (auto& c : cases) {
        HDMI_ResetParsedEDID();
        hdmi::g_hotplug.store(1);
        set_setup_instance(&settings_);
        if (c.parsed)
            list_vids({2, 3});
        HDMI_SetReady(1);
        sim::rpc::reset();
        CHdmiDriver driver;
        captured([&] {
            HDMI_AudioMute(&driver, 2);  // the user's audio is on
            HDMI_PrepareToDoSwitchTVSystem();
        });
        ASSERT_EQ(HDMI_IsSwitching(), 1) << c.what;
        c.arrange();
        int answer = -1;
        captured([&] { answer = c.request(); });
        EXPECT_EQ(answer, 0) << c.what;
        EXPECT_EQ(HDMI_IsSwitching(), 0) << c.what;
        set_setup_instance(&settings_);
        sim::rpc::reset();
        captured([&] { HDMI_AudioMute(&driver, 2); });  // the user unmutes: not dropped
        std::vector<int64_t> sent;
        for (auto& m : requests_of(Processor::Audio, 129))
            sent.push_back(field(m, "hdmi_mute"));
        EXPECT_EQ(sent, (std::vector<int64_t>{0})) << c.what;
    }
}

TEST_F(Hdmi, TurnOffReloadAndLookAhead)
{
    list_vids({2, 4, 0x90});
    HDMI_SetDVIMonitor(1);
    set_reg(HDMI_TMDS_STR0, 0);
    captured([] { HDMI_TurnOff(); });
    EXPECT_TRUE(requests_of(Processor::Audio, 129).empty());  // a DVI monitor: audio untouched
    EXPECT_EQ(reg(HDMI_TMDS_STR0), 0x80008000u);
    EXPECT_EQ(HDMI_IsReady(), 0);
    HDMI_SetDVIMonitor(0);

    // Looking ahead two formats keeps the next index; n = 0 reports the settings.
    settings_.system = VIDEO_NTSC;
    settings_.standard = VIDEO_PROGRESSIVE;
    HDMI_FORMAT f{};
    captured([&] {
        ASSERT_EQ(HDMI_GetVidAndNext(), 2);
        const int next = hdmi::g_index.next;
        EXPECT_EQ(HDMI_GetNextVideoFormat_N(&f, 2), 0);
        EXPECT_EQ(hdmi::g_index.next, next);
        EXPECT_EQ(settings_.vid_history().back(), 16);
        EXPECT_EQ(HDMI_GetNextVideoFormat_N(&f, 0), 0);
    });
    EXPECT_EQ(f.system, VIDEO_NTSC);
    EXPECT_EQ(f.standard, VIDEO_PROGRESSIVE);

    // Reload: preparation (nothing to wait for, the EDID is parsed), then the switch.
    std::string log = captured([] { EXPECT_EQ(HDMI_Reload(), 1); });
    EXPECT_NE(log.find("[HDMI]: Reload HDMI, TvSystem=0 TvStandard=1 AspectRatio=Wide_16_9 VID = 0x02 = 2\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[HDMI] HDMI EDID Ready - 3 !!!\n"), std::string::npos);
    EXPECT_EQ(requests_of(Processor::Video, 3012).size(), 1u);
}

// ---- Printers ------------------------------------------------------------------------------

TEST(HdmiPrinters, VidLinesAndEdidListing)
{
    struct Case {
        unsigned vid;
        const char* text;
    } cases[] = {
        {0x90, "VID=0x10\t1920  1080  p  59.94/60Hz  16:9\n"},
        {35, "VID=0x23\tReserved for the Future VID=0x23\n"},
        {0, "VID=0x00\tNo Video Code Available (Used with AVI InfoFrame only) \n"},
        {34, "VID=0x22\t1920  1080  p  29.97/30Hz  16:9\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(captured([&] { ShowVidFormat(c.vid); }), c.text);

    uint8_t edid[256];
    for (int i = 0; i < 256; ++i)
        edid[i] = static_cast<uint8_t>(i);
    const std::string out = captured([&] { ShowEDIDArray(edid); });
    EXPECT_EQ(out.rfind("[HDMI]: Content of EDID:\n\nunsigned char edid_data[256]={\n0x00,0x01,", 0), 0u);
    EXPECT_NE(out.find("0x7f,\n\n0x80,"), std::string::npos);
    EXPECT_NE(out.find("0x0f,\n0x10,"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 10), "0xff,\b};\n\n");
}

TEST(HdmiHelpers, HexDigits)
{
    EXPECT_EQ(HexCharToValue('G'), 0);
    EXPECT_EQ(HexCharToValue('b'), 11);
    EXPECT_EQ(HexCharToValue('7'), 7);
    EXPECT_EQ(HexPairToByte('f', 'F'), -1);
    EXPECT_EQ(HexPairToByte('3', 'a'), 0x3a);
}

}  // namespace
