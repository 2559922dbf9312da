// diag_test.cpp: the HDMI diagnostics over the simulated platform: the EDID decoders' edge
// cases, the direct EDID read over the simulated DDC bus, the report stream and the page
// conversion (checked by the test's own reading and by xmllint).
#include "hdmi_diag.h"
#include "hdmi_support.h"

#include "i2c_sim.h"
#include "pli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace hdmi_test;

class SimDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        char templ[] = "/tmp/hdmi-diag-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        fs::create_directory(dir / "log");
        setenv("PLAYER_SIM_DIR", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

SimDir* const g_simDir = static_cast<SimDir*>(::testing::AddGlobalTestEnvironment(new SimDir));

std::string slurp(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// What ShowEDIDData_s writes for the EDID, read back from its report file.
std::string report_of(const uint8_t* edid)
{
    const fs::path path = g_simDir->dir / "decoder.txt";
    EXPECT_TRUE(HDMI_OpenReportStream(path.c_str()));
    ShowEDIDData_s(nullptr, edid);
    EXPECT_TRUE(HDMI_CloseReportStream());
    return slurp(path);
}

std::string console_of(const uint8_t* edid)
{
    return captured([&] { ShowEDIDData(nullptr, edid); });
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Diag : public HdmiFixture {};

TEST_F(Diag, ChecksumVerdictBySumModulo256)
{
    for (auto [last, line] :
         std::vector<std::pair<uint8_t, std::string>>{{31, "[HDMI]: EDID chksum valid!!! chksum=7936 chksum divide 256=0\n"},
                                                      {32, "[HDMI]: EDID chksum invalid!!! chksum=7937 chksum divide "
                                                           "256=1 !!!!!!! \n"}}) {
        uint8_t edid[256] = {};
        memset(edid, 0xff, 31);
        edid[31] = last;
        EXPECT_NE(report_of(edid).find(line), std::string::npos) << line;
        EXPECT_NE(console_of(edid).find(line), std::string::npos) << line;
    }
}

TEST_F(Diag, WalkStopsAtEightBlocksAndAtTheCollectionsEnd)
{
    std::vector<std::vector<uint8_t>> nine(9, block(2, {16}));
    nine[8] = block(2, {4});
    Edid many(nine);
    EXPECT_EQ(count(report_of(many.bytes), "VID=0x10"), 8u);
    EXPECT_EQ(count(report_of(many.bytes), "VID=0x04"), 0u);
    EXPECT_EQ(count(console_of(many.bytes), "VID=0x10"), 8u);

    Edid none({});
    EXPECT_EQ(none.bytes[130], 4);
    EXPECT_EQ(count(report_of(none.bytes), "Tag Code"), 0u);
    EXPECT_EQ(count(console_of(none.bytes), "Data Block"), 0u);
}

// A speaker block of length 2: the console takes three bytes and steps four, the report keeps
// the declared length; the next block is decoded where each of them lands.
TEST_F(Diag, ShortSpeakerBlock)
{
    Edid e({block(4, {0x01, 0x00}), block(2, {4, 16}), block(2, {19})});
    const std::string console = console_of(e.bytes);
    EXPECT_NE(console.find("Speaker Allocation Data Block, data_len=2\nSpeaker Allocation Data Block, data_len=2 not 3\n"
                           "EDID_buf[133]=0x1\nEDID_buf[134]=0x0\nEDID_buf[135]=0x42\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(count(console, "VID=0x04"), 0u);  // stepped into the video block's payload
    const std::string report = report_of(e.bytes);
    EXPECT_NE(report.find("data_len=2 not 3\nEDID_buf[133]=0x01\nEDID_buf[134]=0x00\n---CEA"), std::string::npos);
    EXPECT_EQ(count(report, "VID=0x04"), 1u);
    EXPECT_EQ(count(report, "VID=0x13"), 1u);
}

// The vendor block's latency lines, console and report alike: the fields its presence bits
// announce, a byte v as 2 x (v - 1) ms, 0 unknown, 255 not supported.
TEST_F(Diag, VendorLatencyLinesFollowThePresenceBits)
{
    const std::string pair = "Video_Latency=0x15=040ms\nAudio_Latency=0x0b=020ms\n";
    const struct {
        std::vector<uint8_t> more;  // vendor payload from byte 6 on
        std::string lines;
    } cases[] = {
        {{0xb8, 0x2d, 0x80, 21, 11}, pair},
        {{0xb8, 0x2d, 0x80, 21, 11, 0x20, 0x40}, pair},  // bytes after the one pair are no latency
        {{0xb8, 0x2d, 0xc0, 21, 11, 1, 255},
         pair + "Interlaced_Video_Latency=0x01=000ms\nInterlaced_Audio_Latency=0xff=not supported\n"},
        {{0xb8, 0x2d, 0xc0, 0, 251, 21}, "Video_Latency=0x00\nAudio_Latency=0xfb=500ms\n"},  // second pair cut
        {{0xb8, 0x2d, 0x20, 0x12, 0x34, 0x56, 0x78}, ""},  // no latency announced
        {{0xb8, 0x2d, 0x80, 21}, ""},                      // announced, cut short
    };
    const std::regex latency("\\w+_Latency=.*");
    for (const auto& c : cases) {
        Edid e({block(2, {4}), hdmi_vsdb(0x10, 0x00, c.more)});
        for (const std::string& out : {console_of(e.bytes), report_of(e.bytes)}) {
            std::string got;
            std::istringstream in(out);
            for (std::string l; std::getline(in, l);)
                if (std::regex_match(l, latency))
                    got += l + "\n";
            EXPECT_EQ(got, c.lines) << out;
        }
    }
}

// xvYCC belongs to the colorimetry block (extended tag 5): the console decodes it from there
// only, whatever other extended-tag block comes after; the report decodes nothing here.
TEST_F(Diag, ColorimetryBlockSetsxvYCCOnlyOnTheConsole)
{
    const struct {
        std::vector<std::vector<uint8_t>> blocks;
        int xvycc;  // afterwards, from 3
        size_t lines;
    } cases[] = {
        {{block(7, {0x00, 0x01})}, 3, 0},                           // a VCDB: not colorimetry
        {{block(7, {0x05, 0x01, 0x00}), block(7, {0x00, 0x40})}, 1, 1},  // colorimetry, then a VCDB
        {{block(7, {0x05, 0x03, 0x00})}, 3, 2},
    };
    for (const auto& c : cases) {
        Edid e(c.blocks);
        HDMI_SetTVSupportxvYCC(3);
        EXPECT_EQ(count(report_of(e.bytes), "xvYCC"), 0u);
        EXPECT_EQ(HDMI_GetTVSupportxvYCC(), 3);
        const std::string console = console_of(e.bytes);
        EXPECT_EQ(count(console, "Colorimetry Data Block, supports xvYCC"), c.lines) << console;
        EXPECT_EQ(HDMI_GetTVSupportxvYCC(), c.xvycc);
    }
}

TEST_F(Diag, AudioDescriptorsWholeOnlyAndAc3BitRate)
{
    Edid e({block(1, {0x09, 0x07, 0x05, 0x15, 0x07, 80, 0x3f}), block(4, {1, 0, 0})}, 0x71);
    const std::string report = report_of(e.bytes);
    EXPECT_EQ(count(report, "----- Audio Data Block -----"), 2u);
    EXPECT_NE(report.find("\t----- Audio Data Block ----- 0x09 07 05 -----\n\tAUDIO Format Code = 0x1\n"
                          "\tMax Number of channels = 2\n\tDTV monitor supports audio sampling freq:\n"
                          "\t 32KHz\n\t 44KHz\n\t 48KHz\n\t 16bit\n\t 24bit\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\tAUDIO Format Code = 0x2\n\tMax Number of channels = 6\n"), std::string::npos);
    EXPECT_NE(report.find("\tMaximum bit rate divided by 8 kHz = 0x50 = 80\n"), std::string::npos);
    EXPECT_NE(report.find("Speaker Allocation Data Block, data_len=3\nEDID_buf[141]=0x01"), std::string::npos);
    // The capability byte 0x71: basic audio, YCbCr 4:4:4 and 4:2:2.
    EXPECT_EQ(HDMI_GetTVSupportYCbCr(), 3);
}

TEST_F(Diag, MonitorNameIsStoredAndMadePrintable)
{
    const struct {
        std::vector<uint8_t> chars;
        const char* name;
        uint8_t reserved;  // byte 4: 0, or what some TVs store there
    } cases[] = {
        {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'}, "ABCDEFGHIJKLM", 0},
        {{'T', 'V', 0x0a, 'x'}, "TV", 0},
        {{'<', 0x00, 0x1b, 0xc3, 'b', '>', 0x0a}, "<???b>", 0},
        {{'L', 'I', 'V', 'I', 'N', 'G', ' ', 'T', 'V', 0x0a}, "LIVING TV", 0x20},
    };
    for (const auto& c : cases) {
        Edid e({});
        uint8_t* d = e.bytes + 90;
        memset(d, 0, 18);
        d[3] = 0xfc;
        d[4] = c.reserved;
        memcpy(d + 5, c.chars.data(), c.chars.size());
        e.sum();
        HDMI_SetTVName("old");
        const std::string report = report_of(e.bytes);
        EXPECT_NE(report.find(std::string("Monitor Name Descriptor:\t") + c.name + "\n"), std::string::npos) << report;
        EXPECT_STREQ(HDMI_GetTVName(), c.name);
    }
}

// A block running past byte 255 prints the payload that exists and ends the walk (ASan
// would stop a read past the 256-byte heap copy).
TEST_F(Diag, BlockPastTheBufferEndsTheWalk)
{
    std::vector<uint8_t> exact(256, 0);
    exact[126] = 1;
    exact[128] = 2;
    exact[130] = 127;
    exact[132] = 2 << 5 | 31;  // 31 VIDs: ends at 163
    exact[164] = 3 << 5 | 31;  // ends at 195
    exact[196] = 3 << 5 | 31;  // ends at 227
    exact[228] = 1 << 5 | 31;  // ends at 259: past the buffer
    for (const bool report : {false, true}) {
        const std::string text = report ? report_of(exact.data()) : console_of(exact.data());
        EXPECT_NE(text.find("AUDIO Data Block, data_len=31\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("EDID_buf[256]"), std::string::npos);
        if (!report) {
            EXPECT_NE(text.find("EDID_buf[255]="), std::string::npos);
        }
    }
}

TEST_F(Diag, ReportWritersNeedTheOneOpenStream)
{
    Edid e({block(2, {4})});
    HDMI_SetTVName("kept");
    const std::string out = captured([&] {
        ShowEDIDData_s(nullptr, e.bytes);
        ShowVidFormat_s(4);
        const uint8_t d[3] = {9, 7, 5};
        ShowAudioDescriptor_s(d);
    });
    EXPECT_EQ(out, "");
    EXPECT_STREQ(HDMI_GetTVName(), "kept");
    EXPECT_FALSE(HDMI_CloseReportStream());

    const fs::path first = g_simDir->dir / "first.txt", second = g_simDir->dir / "second.txt";
    ASSERT_TRUE(HDMI_OpenReportStream(first.c_str()));
    EXPECT_FALSE(HDMI_OpenReportStream(second.c_str()));
    EXPECT_FALSE(fs::exists(second));
    ShowVidFormat_s(0x90);
    ShowVidFormat_s(35);
    EXPECT_TRUE(HDMI_CloseReportStream());
    EXPECT_EQ(slurp(first), "VID=0x10\t1920  1080  p  59.94/60Hz  16:9\nVID=0x23\tReserved for the Future VID=0x23\n");
    EXPECT_FALSE(HDMI_OpenReportStream((g_simDir->dir / "no-such-dir" / "x.txt").c_str()));
    ASSERT_TRUE(HDMI_OpenReportStream(second.c_str()));
    EXPECT_TRUE(HDMI_CloseReportStream());
}

TEST_F(Diag, ReportStreamCloseReportsAFullDisk)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(HDMI_OpenReportStream("/dev/full"));
    ShowVidFormat_s(4);
    EXPECT_FALSE(HDMI_CloseReportStream());
}

TEST_F(Diag, ReadEdidDirectReadsTheWholeEdidInOneTransfer)
{
    Edid e({block(2, {4, 16})});
    sim::i2c::Config config;
    config.tv.edid.assign(e.bytes, e.bytes + 256);
    sim::i2c::configure(config);
    uint8_t edid[256] = {};
    std::string out = captured([&] { EXPECT_EQ(Read_EDID_Direct(edid), S_OK); });
    EXPECT_EQ(out, "[HDMI]: Tx Reads EDID from Rx.\n");
    EXPECT_EQ(memcmp(edid, e.bytes, 256), 0);

    // A TV that does not answer; then YST mode, which never asks the bus.
    sim::i2c::refuse_message(1);
    captured([&] { EXPECT_EQ(Read_EDID_Direct(edid), S_FALSE); });
    sim::i2c::set_bus_present(0, false);
    HDMI_SetYSTMode(1);
    out = captured([&] { EXPECT_EQ(Read_EDID_Direct(edid), S_OK); });
    HDMI_SetYSTMode(0);
    sim::i2c::configure(sim::i2c::Config{});
    EXPECT_NE(out.find("[HDMI]: YST Mode, do not read EDID from TV, use pseudo EDID instead.\n"), std::string::npos);
    EXPECT_EQ(memcmp(edid, YstPseudoEdid, 256), 0);
}

// A one-block EDID (byte 126 is 0) is followed by padding, not by a block: the decoders read
// no capability or data block there, and the report's reads agree with the driver's read that
// such a monitor has no YCbCr, whatever the bytes after block 0 hold.
TEST_F(Diag, OneBlockEdidsPaddingIsNoBlock)
{
    const Edid monitor({block(2, {4, 16}), block(1, {9, 7, 7})}, 0x71, 1, 0);  // extension bytes, 126 = 0
    const struct {
        const char* what;
        int fill;  // -1: the bytes of an extension that is not announced
    } cases[] = {{"0xFF, as the EEPROM reads", 0xff}, {"0x0F, the report's fill", 0x0f}, {"a stale extension", -1}};
    for (const auto& c : cases) {
        std::vector<uint8_t> edid(monitor.bytes, monitor.bytes + 256);
        if (c.fill >= 0)
            memset(edid.data() + 128, c.fill, 128);
        for (const bool report : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (report ? ", report" : ", console"));
            HDMI_SetTVSupportYCbCr(3);
            const std::string text = report ? report_of(edid.data()) : console_of(edid.data());
            EXPECT_EQ(HDMI_GetTVSupportYCbCr(), 0);
            EXPECT_NE(text.find("EDID[131] = 0x0\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("DTV monitor supports"), std::string::npos);
            EXPECT_EQ(text.find("data_len="), std::string::npos);
            EXPECT_NE(text.find("[HDMI]: DVI monitor\n[HDMI]: Parse EDID data SP\n"), std::string::npos);
        }
    }

    // The same monitor on the bus, whose EEPROM reads 0xFF after block 0: every read of the
    // driver and of the report, followed by the decoder that the report runs on its result.
    sim::i2c::Config config;
    config.tv.edid.assign(monitor.bytes, monitor.bytes + 128);
    config.tv.edid[126] = 0;
    sim::i2c::configure(config);
    CHdmiDriver driver;
    const fs::path file = g_simDir->dir / "one-block.txt";
    const struct {
        const char* what;
        std::function<void()> read;
    } reads[] = {
        {"Read_EDID", [&] {
             uint8_t edid[256];
             Read_EDID(&driver, edid);
         }},
        {"Read_EDID_Raw", [&] {
             std::vector<uint8_t> edid(512, 0xff);
             Read_EDID_Raw(&driver, edid.data());
         }},
        {"Read_EDID_Direct, ShowEDIDData", [&] {
             uint8_t edid[256];
             ASSERT_EQ(Read_EDID_Direct(edid), S_OK);
             ASSERT_EQ(edid[131], 0xff);
             ShowEDIDData(nullptr, edid);
         }},
        {"Read_EDID_s, ShowEDIDData_s", [&] {
             std::vector<uint8_t> edid(512, 0x0f);
             ASSERT_TRUE(HDMI_OpenReportStream(file.c_str()));
             Read_EDID_s(&driver, edid.data());
             ShowEDIDData_s(nullptr, edid.data());
             ASSERT_TRUE(HDMI_CloseReportStream());
             EXPECT_NE(slurp(file).find("DVI monitor without extension block"), std::string::npos);
             EXPECT_EQ(memcmp(edid.data(), config.tv.edid.data(), 128), 0);  // its own EDID, not a fallback
         }},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.what);
        HDMI_SetTVSupportYCbCr(3);
        captured(r.read);
        EXPECT_EQ(HDMI_GetTVSupportYCbCr(), 0);
    }
    sim::i2c::configure(sim::i2c::Config{});
}

// ---- The page -----------------------------------------------------------------------------

std::string body_of(const std::string& page)
{
    const size_t from = page.find("<BIG>"), to = page.find("\t<br>\t<h2><a name=\"References\"");
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    return page.substr(from + 5, to - from - 5);
}

const char kBoxOpen[] =
    "<P align=\"left\"><TABLE BORDER=\"0\" BGCOLOR=\"#E0E0E0\" WIDTH=\"100%\"><TR><TD><PRE CLASS=\"SCREEN\">\n";
const char kBoxClose[] = "</PRE></TD></TR></TABLE></P>\n";

TEST(DiagPage, ConversionRules)
{
    const fs::path text = g_simDir->dir / "rules.txt";
    spit(text,
         "====================\n====\n"
         "[HDMI]: Chk_HotPlug_s ST\n"
         "plain 100% <b>&\n"
         "\tindented\n"
         "\n"
         "unsigned char edid_data[4]={\n"
         "\tnot small\n"
         "\n"
         "0x00,0xff,\n"
         "0x01,0x02,\b};\n"
         "\n"
         "-----------------\n"
         "\n"
         "after\n"
         "-----\n"
         "[HDMI]: \"A\" <x> ST\n"
         "last line");
    ASSERT_EQ(txt2html(text.c_str()), 0);
    const fs::path page = g_simDir->dir / "rules.html";
    ASSERT_TRUE(fs::exists(text));
    const std::string body = body_of(slurp(page));
    const std::string want =
        "<h2><a name=\"[HDMI]: Chk_HotPlug_s ST\"</a>[HDMI]: Chk_HotPlug_s ST</h2>\n"
        "plain 100% &lt;b&gt;&amp;\n<br>\n"
        "<small>\tindented</small>\n<br>\n"
        "\n<br>\n" +
        std::string(kBoxOpen) + "\tunsigned char edid_data[4]={\n\t\tnot small\n\t0x00,0xff,\n\t0x01,0x02};\n" +
        kBoxClose +
        "\n<br>\n"
        "<h2><a name=\"\"</a></h2>\n"
        "after\n<br>\n"
        "<h2><a name=\"[HDMI]: &quot;A&quot; &lt;x&gt; ST\"</a>[HDMI]: \"A\" &lt;x&gt; ST</h2>\n"
        "last line<br>\n";
    EXPECT_EQ(body, want);
}

TEST(DiagPage, ListingOpenAtTheEndIsClosedAndLongLinesArriveInPieces)
{
    const fs::path text = g_simDir->dir / "open.txt";
    spit(text, "x ST\nunsigned char mbr_data[512]={\n" + std::string(300, 'a') + "\n0x01,");
    ASSERT_EQ(txt2html(text.c_str()), 0);
    const std::string body = body_of(slurp(g_simDir->dir / "open.html"));
    EXPECT_EQ(body, "<h2><a name=\"x ST\"</a>x ST</h2>\n" + std::string(kBoxOpen) +
                        "\tunsigned char mbr_data[512]={\n\t" + std::string(254, 'a') + "\t" + std::string(46, 'a') +
                        "\n\t0x01," + kBoxClose);
}

TEST(DiagPage, RefusedPathsAndUnopenableFilesWriteNothing)
{
    const fs::path dir = g_simDir->dir / "refused";
    fs::create_directories(dir / "page.html");  // the page's path is a directory
    spit(dir / "page.txt", "a ST\n");
    const std::string longPath = (dir / (std::string(100, 'x') + ".txt")).string();
    struct Case {
        std::string path;
        const char* log;
    } cases[] = {
        {"tx", "refused"},
        {longPath, "refused"},
        {(dir / "missing.txt").string(), ""},
        {(dir / "page.txt").string(), ""},
    };
    for (const Case& c : cases) {
        const std::string out = captured([&] { EXPECT_EQ(txt2html(c.path.c_str()), -1) << c.path; });
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(dir / "missing.html"));
    EXPECT_EQ(slurp(dir / "page.txt"), "a ST\n");
}

// xmllint reports only what the page's fixed pieces cause: the anchors written without their
// closing bracket, the </P> after each listing box and the </BIG>.
TEST(DiagPage, XmllintSeesOnlyTheFixedPiecesFaults)
{
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint missing";
    const fs::path text = g_simDir->dir / "lint.txt";
    spit(text,
         "====\n[HDMI]: Chk_HotPlug_s ST\nTV <b>name</b> & co\n\tsmall\n----\n"
         "[HDMI]: HDMI EDID Test ST\nunsigned char edid_data[2]={\n0x01,0x02,\b};\n\nafter\n----\n"
         "[HDMI]: SaveMBR_s ST\nunsigned char mbr_data[2]={\n0x01,0xaa,\b};\n\n====\n");
    ASSERT_EQ(txt2html(text.c_str()), 0);
    const fs::path page = g_simDir->dir / "lint.html";
    const std::string cmd = "xmllint --html --noout " + page.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);

    // Expected error lines, by the page's own lines.
    std::vector<std::string> lines;
    std::istringstream in(slurp(page));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::multiset<std::string> want, got;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("<a name=\"") != std::string::npos && lines[i].find("\"</a>") != std::string::npos)
            want.insert(std::to_string(i + 1) + ": error parsing attribute name");
        if (lines[i].find(kBoxClose, 0, strlen(kBoxClose) - 1) != std::string::npos)
            want.insert(std::to_string(i + 1) + ": Unexpected end tag : p");
        if (lines[i] == "</BIG>")
            want.insert(std::to_string(i + 1) + ": Unexpected end tag : big");
    }
    const std::regex error(R"(^[^:]*:(\d+): HTML parser error : (.*)$)");
    std::istringstream lint(out);
    for (std::string l; std::getline(lint, l);) {
        std::smatch m;
        if (std::regex_match(l, m, error))
            got.insert(m[1].str() + ": " + m[2].str());
    }
    EXPECT_EQ(want.size(), 7u);  // 3 sections and References, 2 boxes, </BIG>
    EXPECT_EQ(got, want) << out;
}

}  // namespace

// ---- Register diagnostics -----------------------------------------------------------------

namespace regs {

// The dumped registers as the test reads them: names in dump order and their addresses.
std::vector<std::pair<std::string, uint32_t>> table()
{
    std::vector<std::pair<std::string, uint32_t>> t;
    auto run = [&](std::initializer_list<const char*> names, uint32_t from) {
        for (const char* n : names)
            t.emplace_back(n, from), from += 4;
    };
    run({"HDMI_INTEN", "HDMI_AUDIO_ST", "HDMI_RB_ST", "HDMI_UPDATE_ST"}, 0xb800d000);
    run({"HDMI_CHNL_SEL", "HDMI_CS_TRANS0", "HDMI_CS_TRANS1", "HDMI_CS_TRANS2"}, 0xb800d020);
    run({"HDMI_CS_TRANS3"}, 0xb800d200);
    run({"HDMI_SYNC_DLY", "HDMI_CR", "HDMI_TMDS_EODR0", "HDMI_TMDS_EODR1", "HDMI_TMDS_SCR1", "HDMI_TMDS_SCR2",
         "HDMI_TMDS_STR0", "HDMI_TMDS_STR1", "HDMI_ASPCR0", "HDMI_ASPCR1", "HDMI_ACACR"},
        0xb800d030);
    run({"HDMI_ACRPCR", "HDMI_ACRPCTSR", "HDMI_ACRPPR", "HDMI_GCPCR", "HDMI_ORP6PH", "HDMI_ORP6W_0", "HDMI_ORP6W_1",
         "HDMI_ORP6W_2", "HDMI_ORP6W_3", "HDMI_ORP6W_4", "HDMI_ORP6W_5", "HDMI_ORP6W_6", "HDMI_ORP6W_7", "HDMI_RPCR",
         "HDMI_RPEN", "HDMI_RPRBDR"},
        0xb800d06c);
    run({"HDMI_OPCR", "HDMI_DIPCCR", "HDMI_SCHCR", "HDMI_ICR", "HDMI_CRCCR", "HDMI_CRCDOR"}, 0xb800d0b0);
    run({"HDMI_DBG", "HDMI_DUMMY_0", "HDMI_DUMMY_1", "HDMI_PHY"}, 0xb800d140);
    run({"GP0DATI", "GP1DATI", "GP2DATI", "GP3DATI"}, 0xb801b120);
    run({"USB_OTG", "USB_OTGMUX"}, 0xb8013840);
    return t;
}

// An InfoFrame or packet in its own byte order (HB0-HB2, PB0 the checksum, PB1 on), put into
// the packet registers by the driver's packet writer; the sink's BCH byte in the header word.
struct Packet {
    uint8_t hb[3];
    std::vector<uint8_t> pb;  // PB1 on

    uint8_t checksum() const
    {
        unsigned s = hb[0] + hb[1] + hb[2];
        for (uint8_t b : pb)
            s += b;
        return static_cast<uint8_t>(-s);
    }
    uint8_t byte(size_t n) const  // PBn
    {
        return n == 0 ? checksum() : n <= pb.size() ? pb[n - 1] : 0;
    }
    void load() const
    {
        uint8_t bytes[31] = {hb[0], hb[1], hb[2], checksum()};
        std::copy(pb.begin(), pb.end(), bytes + 4);
        HDMI_SendGenericPacket(0, bytes);
        set_reg(HDMI_ORP6PH, reg(HDMI_ORP6PH) | 0xa5u << 24);
    }
};

}  // namespace regs

// Every register distinct, the packet slot from the test's encoder; the dump read back by the
// test's parser, the decoded lines by the packet's own bytes.
TEST_F(Diag, RegisterDumpsDecodeThePacketSlot)
{
    const auto table = regs::table();
    ASSERT_EQ(table.size(), 52u);
    // Every PB byte its own: a byte read from another place shows. PB4 0x90: VID 16 with bit 7.
    const regs::Packet avi{{0x82, 2, 13}, {0x10, 0x28, 0x01, 0x90, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x7e}};
    // Audio: PB1 channel field 1, coding 9; PB2 size 2, frequency 5.
    const regs::Packet audio{{0x84, 1, 10}, {1 | 9 << 4, 2 | 5 << 2, 0x33, 0x13, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a}};
    const regs::Packet gcp{{0x03, 0, 0}, {0x10}};

    for (const regs::Packet* p : {&avi, static_cast<const regs::Packet*>(&audio), &gcp}) {
        std::map<uint32_t, uint32_t> values;
        for (size_t i = 0; i < table.size(); ++i)
            values[table[i].second] = 0x1000 * (i + 1) + 0x5a;
        values[0xb800d0b8] = 0x2d;   // HDMI_SCHCR: YCbCr444, HDMI mode
        values[0xb800d06c] = 0x1f01800;  // N 6144 with a bit above the field
        values[0xb800d070] = 27000;
        values[0xb800d074] = 74250;
        for (auto [a, v] : values)
            set_reg(a, v);
        p->load();
        for (auto& [a, v] : values)
            v = reg(a);

        const fs::path file = g_simDir->dir / "regs.txt";
        ASSERT_TRUE(HDMI_OpenReportStream(file.c_str()));
        ShowRegisterStatus_s();
        ASSERT_TRUE(HDMI_CloseReportStream());
        const std::string outputs[3] = {captured([] { EXPECT_EQ(CheckRegisterStatus(), S_OK); }),
                                        captured([] { ShowRegisterStatus(); }), slurp(file)};
        for (int variant = 0; variant < 3; ++variant) {
            const std::string& out = outputs[variant];
            const bool report = variant == 2;
            SCOPED_TRACE(out);
            // The dump: 52 lines, name padded to 19 columns, in table order.
            std::vector<std::pair<std::string, uint32_t>> dumped;
            std::istringstream in(out);
            for (std::string l; std::getline(in, l);) {
                if (l.size() > 19 && l.compare(19, 2, "0x") == 0 && l[0] != ' ')
                    dumped.emplace_back(l.substr(0, l.find(' ')), std::stoul(l.substr(21), nullptr, 16));
            }
            ASSERT_EQ(dumped.size(), 52u);
            for (size_t i = 0; i < 52; ++i) {
                EXPECT_EQ(dumped[i].first, table[i].first);
                EXPECT_EQ(dumped[i].second, values[table[i].second]) << table[i].first;
            }
            EXPECT_NE(out.find(report ? "[HDMI]: Kova ShowRegisterStatus_s ST\n\n" : "HDMI-KOVA:"), std::string::npos);
            EXPECT_NE(out.find(std::string(variant == 0 ? "\nPixel Color Format:\t" : "\nPixel Color Format: \t") +
                               "YCbCr444\nHDMI Mode Select:\tHDMI mode\n\nN     =   6144 = 0x  1800\n"
                               "CTSSW =  27000 = 0x  6978\nCTSHW =  74250 = 0x 1220a\n"),
                      std::string::npos);
            char line[128];
            snprintf(line, sizeof line, "HB0 HB1 HB2 BCH = 0x %2x %2x %2x a5\nSB0 SB1 SB2 SB3 = 0x %2x %2x %2x %2x\n",
                     p->hb[0], p->hb[1], p->hb[2], p->checksum(), p->byte(1), p->byte(2), p->byte(3));
            EXPECT_NE(out.find(line), std::string::npos) << line;
            EXPECT_EQ(count(out, "SB4 SB5 SB6 BCH = 0x "), report ? 7u : 1u);
            const std::string st = out.substr(0, out.find('\n') + 1);  // "file:name(line) ST"
            const std::string sp = variant == 0 ? "" : st.substr(0, st.size() - 3) + "SP\n";
            if (p == &gcp) {
                const std::string tail = "Packet Type = 0x3\tGeneral Control\n" + sp;
                EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
                continue;
            }
            std::string want;
            char b[96];
            auto add = [&](const char* fmt, unsigned v) {
                snprintf(b, sizeof b, fmt, v, v);
                want += b;
            };
            const std::string name = p == &avi ? "AVI" : "Audio";
            snprintf(b, sizeof b, "%s InfoFrame Packet Header, Packet Type = 0x%x\nVersion =0x%x\n", name.c_str(),
                     p->hb[0], p->hb[1]);
            std::string frame = b;
            snprintf(b, sizeof b, "Data Length = 0x%x = %d\nChecksum= 0x%x\n", p->hb[2], p->hb[2], p->checksum());
            frame += b;
            std::string bytes;
            if (report) {
                const char* hn[4] = {"HB0", "HB1", "HB2", "BCH"};
                const unsigned hv[4] = {p->hb[0], p->hb[1], p->hb[2], 0xa5};
                for (int i = 0; i < 4; ++i) {
                    snprintf(b, sizeof b, "%s = %u = 0x%x\n", hn[i], hv[i], hv[i]);
                    bytes += b;
                }
                for (size_t i = 0; i < p->pb.size(); ++i) {
                    snprintf(b, sizeof b, "PB%02zu = %u = 0x%x\n", i + 1, p->pb[i], p->pb[i]);
                    bytes += b;
                }
            }
            if (p == &avi) {
                want = frame;
                if (report)
                    add("VID = %u = 0x%x\n", 0x10);
                want += bytes + "VID=0x10\t1920  1080  p  59.94/60Hz  16:9\n";
            } else {
                want = bytes + frame +
                       "Audio Channel Count= 1\t =>\t2 ch\nAudio Coding Type  = 9\t =>\tUnknown Audio Coding Type\n"
                       "Sample Size  = 2\t =>\t20 bit\nSample Frequency  = 5\t =>\t96kHz\n";
            }
            want += sp;
            const std::string type = p == &avi ? "Packet Type = 0x82\tAVI InfoFrame\n" : "Packet Type = 0x84\tAudio InfoFrame\n";
            EXPECT_EQ(out.substr(out.find(type) + type.size()), want);
        }
    }
}

TEST_F(Diag, ConsoleRegisterStatusAndVideoFormatLines)
{
    const std::string out = captured([] { EXPECT_EQ(HDMI_ShowRegisterStatus(), 0); });
    EXPECT_EQ(out.rfind("[HDMI]: Display KOVA Register Status\nHDMI-KOVA:ShowRegisterStatus(", 0), 0u);

    list_vids({4, 19, 16});
    settings_.system = VIDEO_HD720_60HZ;
    settings_.standard = VIDEO_PROGRESSIVE;
    settings_.aspect = Wide_16_9;
    const fs::path file = g_simDir->dir / "format.txt";
    ASSERT_TRUE(HDMI_OpenReportStream(file.c_str()));
    captured([] { EXPECT_EQ(ShowVideoFormat_s(), 0); });
    set_setup_instance(nullptr);
    captured([] { ShowVideoFormat_s(); });
    ASSERT_TRUE(HDMI_CloseReportStream());
    EXPECT_EQ(slurp(file),
              "[HDMI]: Aspect Ratio:\tWide_16_9\n[HDMI]: VID = 0x04 = 4\n"
              "[HDMI]: GetVidNameByTV\t=>  VIDEO_HD720_60HZ\tVIDEO_PROGRESSIVE\t=> 720p 60Hz\n"
              "[HDMI]: Aspect Ratio:\tUnknown aspect ratio, 0xffffffff\n[HDMI]: VID = 0x00 = 0\n"
              "[HDMI]: GetVidNameByTV\t=>  Unknown VideoSystem\tUnknown VideoStandard\t=> Unknown Video Format!!!!\n");
}

// ---- The report's EDID read ------------------------------------------------------------------

// Read_EDID_s over the simulated DDC bus into an exact 512-byte buffer (ASan catches a store
// past it): blocks 0-3 in place, later ones in a scratch block, the last CEA one over block 1;
// a DVI monitor keeps its own block 0 with zeros after it, a failed read gets the DVI fallback.
TEST_F(Diag, ReportReadKeepsFourBlocksAndTakesTheLastCeaBlock)
{
    struct Case {
        const char* name;
        int blocks;
        int refuse;  // message to refuse, 0 none
        const char* line;
    } cases[] = {
        {"six blocks", 6, 0, "[HDMI]: HDMI Device.\n"},
        {"a DVI monitor", 1, 0, "\n[HDMI]: DVI monitor without extension block, its own EDID is decoded.\n"},
        {"a TV that stops answering mid-read", 2, 12, "\n[HDMI]: DVI monitor, use TV's EDID instead.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> tv(128 * c.blocks, 0);
        Edid base({});
        memcpy(tv.data(), base.bytes, 128);
        tv[126] = static_cast<uint8_t>(c.blocks - 1);
        for (int b = 1; b < c.blocks; ++b) {
            tv[128 * b] = b == 1 || b == 5 ? 2 : 0xf0;  // CEA blocks at 1 and 5
            tv[128 * b + 1] = static_cast<uint8_t>(b);   // which block it is
        }
        sim::i2c::Config config;
        config.tv.edid = tv;
        sim::i2c::configure(config);
        if (c.refuse)
            sim::i2c::refuse_message(c.refuse);
        std::vector<uint8_t> edid(512, 0x0f);
        const fs::path file = g_simDir->dir / "read.txt";
        ASSERT_TRUE(HDMI_OpenReportStream(file.c_str()));
        CHdmiDriver driver;
        captured([&] { EXPECT_EQ(Read_EDID_s(&driver, edid.data()), S_OK); });
        ASSERT_TRUE(HDMI_CloseReportStream());
        sim::i2c::refuse_message(0);
        const std::string text = slurp(file);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        if (c.blocks == 6) {
            EXPECT_EQ(memcmp(edid.data(), tv.data(), 128), 0);
            EXPECT_EQ(edid[129], 5);  // block 5 replaced block 1
            EXPECT_EQ(edid[257], 2);
            EXPECT_EQ(edid[385], 3);
        } else if (c.refuse) {
            EXPECT_EQ(memcmp(edid.data(), DviFallbackEdid, 256), 0);
        } else {  // a monitor keeps its block 0; the padding after it is no block
            EXPECT_EQ(memcmp(edid.data(), tv.data(), 128), 0);
            EXPECT_EQ(std::vector<uint8_t>(edid.begin() + 128, edid.begin() + 256), std::vector<uint8_t>(128, 0));
        }
        if (c.refuse) {
            EXPECT_NE(text.find("unsigned char edid_data[256]={\n0x00,0x00,0x00"), std::string::npos);
        } else {  // the fuzzers' way in: the same read from the EEPROM's bytes
            std::vector<uint8_t> fromMemory(512, 0x0f);
            captured([&] { hdmi::report_read_edid(hdmi::EdidBlocks::memory(tv.data(), tv.size()), fromMemory.data()); });
            EXPECT_EQ(fromMemory, edid);
        }
    }
    sim::i2c::configure(sim::i2c::Config{});
}
