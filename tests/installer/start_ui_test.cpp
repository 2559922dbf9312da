// start_ui_test.cpp: the installer's TV output bring-up against the simulated video firmware,
// TV and registers: what the firmware is told, HDMI or DVI, and a silent or refusing firmware.
#include "ui_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using sim::rpc::Processor;

using test::edid;
using test::kBoardFile;

// Requests of the video firmware to procedure, oldest first.
std::vector<sim::rpc::Message> video_requests(uint32_t procedure)
{
    std::vector<sim::rpc::Message> out;
    for (auto& m : sim::rpc::requests(Processor::Video))
        if (m.procedure == procedure && m.program == 100)
            out.push_back(m);
    return out;
}

uint32_t reg(uint32_t address)
{
    return *pli_getRegisterAddress(address);
}

class StartUi : public test::UiFixture {};

// NTSC or PAL from the board file, HDMI or DVI from the TV: the video standard, the info
// frame, the register script and the shown window follow.
TEST_F(StartUi, BringsUpTheScreenForEachTvSystemAndSink)
{
    const struct {
        const char* board;
        bool tv;                // a TV answers on the bus
        bool fails;             // the EDID read fails
        uint8_t extensions;
        int standard, height, hdmi_mode;
        uint32_t d080, d084;    // two registers where the script's NTSC and PAL values differ
        size_t dots;            // "." on the console
    } cases[] = {
        {"tv_system=NTSC\n", true, false, 1, 0, 480, 1, 0x00D83065, 0x2, 1},
        {"tv_system=PAL\n", true, false, 1, 7, 576, 1, 0x00D83056, 0x11, 0},
        {"tv_system=NTSC\n", true, false, 0, 0, 480, 0, 0x00D83065, 0x2, 1},
        {"tv_system=PAL\n", false, false, 1, 7, 576, 0, 0x00D83056, 0x11, 0},
        {"tv_system=NTSC\n", true, true, 1, 0, 480, 0, 0x00D83065, 0x2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.board) + (c.tv ? "TV" : "no TV") + (c.fails ? " failing" : "") + " ext " + std::to_string(c.extensions));
        TearDown();
        SetUp();
        test::write_file(kBoardFile, c.board);
        sim::i2c::Config config;
        config.tv.attached = c.tv;
        config.tv.edid = edid(c.extensions);
        sim::i2c::configure(config);
        if (c.fails)
            sim::i2c::fail_transfers(1);
        std::string console = test::read_file("/sim/log/console.log");

        ASSERT_EQ(start(), 0) << out_;
        EXPECT_EQ(screen_height, c.height);
        EXPECT_NE(font_renderer, nullptr);
        EXPECT_NE(out_.find(c.hdmi_mode ? "Turn on HDMI mode" : "Turn on DVI mode"), std::string::npos);

        auto standard = video_requests(3010);
        ASSERT_EQ(standard.size(), 1u);
        EXPECT_EQ(standard[0].field("standard"), c.standard);
        EXPECT_EQ(standard[0].field("progressive"), 1);
        EXPECT_EQ(standard[0].field("useHdmi"), 1);
        auto info = video_requests(3013);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].field("mode"), c.hdmi_mode);
        ASSERT_GE(info[0].body.size(), 11u);
        EXPECT_EQ(info[0].body[10], 0x58);
        EXPECT_EQ(info[0].body[9], 0);
        EXPECT_EQ(video_requests(100).size(), 1u);
        EXPECT_EQ(video_requests(110).size(), 1u);
        EXPECT_FALSE(sim::rpc::video_state().instance);  // created and destroyed

        // Both processors read the shared word 1 (the audio firmware may read its word after
        // start() returns: nothing else is asked of it that would wait).
        EXPECT_EQ(sim::rpc::wait_shared_word(Processor::Audio, 30000), 1u);
        EXPECT_EQ(sim::rpc::wait_shared_word(Processor::Video, 30000), 1u);

        EXPECT_EQ(reg(0xB800D080), c.d080);
        EXPECT_EQ(reg(0xB800D084), c.d084);
        EXPECT_EQ(reg(0xB8018000), 0x3C0u);
        std::string written = test::read_file("/sim/log/console.log").substr(console.size());
        EXPECT_EQ(written, std::string(c.dots, '.'));

        // The window shows 720 columns of the 1024-pixel surface, screen_height lines.
        SURFACEDESC desc{};
        ASSERT_EQ(DG_GetSurfaceDesc(ui_surface, &desc), S_OK);
        EXPECT_GE(desc.dwWidth, 1024);
        EXPECT_EQ(desc.dwHeight, c.height);
        auto objects = sim::rpc::video_state().objects;
        ASSERT_EQ(objects.size(), 1u);
        ASSERT_TRUE(objects[0].configured.has_value());
        EXPECT_EQ(objects[0].configured->field("rect.width"), 720);
        EXPECT_EQ(objects[0].configured->field("rect.height"), c.height);
    }
}

// The output set-up as the firmware decodes it, request by request in the order sent: the
// standard, background, colour conversion, both planes' modes and windows, the info frame and
// the screen's display object of 720 x screen_height.
TEST_F(StartUi, TheFirmwareReadsTheOutputSetUp)
{
    using Fields = std::vector<std::pair<const char*, int64_t>>;
    for (const char* board : {"tv_system=NTSC\n", "tv_system=PAL\n"}) {
        SCOPED_TRACE(board);
        TearDown();
        SetUp();
        test::write_file(kBoardFile, board);
        ASSERT_EQ(start(), 0) << out_;
        const bool ntsc = board == std::string("tv_system=NTSC\n");
        const int64_t height = ntsc ? 480 : 576;
        const Fields screen = {{"rect.x", 0}, {"rect.y", 0}, {"rect.width", 720}, {"rect.height", height}};
        const Fields none = {{"rect.x", 0}, {"rect.y", 0}, {"rect.width", 0}, {"rect.height", 0}};
        auto window = [](int64_t plane, int64_t w, int64_t h) {
            return Fields{{"plane", plane}, {"rect1.width", w}, {"rect1.height", h}, {"rect2.width", w},
                          {"rect2.height", h}, {"color.f0", 0}, {"color.f1", 0}, {"color.f2", 0xFF},
                          {"color.f3", 1}, {"flag", 0}};
        };
        auto with = [](Fields a, const Fields& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const std::pair<uint32_t, Fields> expected[] = {
            {3010, {{"standard", ntsc ? 0 : 7}, {"progressive", 1}, {"useHdmi", 1}, {"outputFlag", 0}, {"boardValue", 1}}},
            {3030, {{"color.f0", 0}, {"color.f1", 0}, {"color.f2", 0}, {"color.f3", 1}, {"enable", 1}}},
            {3130, {{"mode", 0}, {"coefficients[0]", 0x84}, {"coefficients[1]", 0x102}, {"coefficients[2]", 0x32},
                    {"coefficients[3]", 0x3B4}, {"coefficients[4]", 0x36B}, {"coefficients[5]", 0xE1},
                    {"coefficients[6]", 0xE1}, {"coefficients[7]", 0x344}, {"coefficients[8]", 0x3DC},
                    {"coefficients[9]", 0x80}, {"coefficients[10]", 0x80}, {"coefficients[11]", 0x10}}},
            {3110, {{"plane", 0}, {"mode", 6}}},
            {3110, {{"plane", 1}, {"mode", 6}}},
            {3100, with({{"plane", 0}, {"mode", 0}, {"f16", 0}}, screen)},
            {3100, with({{"plane", 1}, {"mode", 0}, {"f16", 0}}, none)},
            {3080, window(0, 720, height)},
            {3080, window(1, 0, 0)},
            {3020, {{"value", 0}}},
            {3013, {{"mode", 1}, {"f4", 0}, {"f9", 0}, {"f10", 0x58}}},
            {3184, with({{"alpha", 255}, {"key", 0x842}}, screen)},
            {3186, with({{"alpha", 255}, {"key", 0x842}}, screen)},
            {3188, {}},
        };
        std::vector<sim::rpc::Message> sent;
        for (auto& m : sim::rpc::requests(Processor::Video))
            if (m.program == 100 && m.procedure >= 3000)
                sent.push_back(m);
        ASSERT_EQ(sent.size(), std::size(expected));
        for (size_t i = 0; i < sent.size(); i++) {
            SCOPED_TRACE("request " + std::to_string(i) + ", procedure " + std::to_string(sent[i].procedure));
            EXPECT_EQ(sent[i].procedure, expected[i].first);
            EXPECT_EQ(sent[i].decodeError, "");
            for (const auto& [name, value] : expected[i].second)
                EXPECT_EQ(sent[i].field(name), value) << name;
        }
        // The object configured and completed is the one created.
        EXPECT_EQ(sent[12].field("objectId"), sent[13].field("objectId"));
    }
}

// A font that does not open leaves the screen without text; the screen still comes up.
TEST_F(StartUi, AFontThatDoesNotOpenLeavesNoText)
{
    test::write_file(font(), "not a font");
    ASSERT_EQ(start(), 0) << out_;
    EXPECT_EQ(font_renderer, nullptr);
    EXPECT_NE(out_.find("the screen shows no text"), std::string::npos);
}

// A firmware that refuses, answers garbage or stays silent at any step of the bring-up makes
// start_ui answer failure; nothing is sent after a request that went unanswered.
TEST_F(StartUi, ASilentOrRefusingFirmwareFailsTheBringUp)
{
    using Handler = sim::rpc::Handler;
    const Handler silent = [](const sim::rpc::Message&) { return std::optional<std::vector<uint8_t>>(); };
    const Handler refuse = [](const sim::rpc::Message&) {
        return std::optional<std::vector<uint8_t>>(sim::rpc::words({uint32_t(E_FAIL)}));
    };
    const struct {
        uint32_t procedure;
        const Handler* handler;
        bool fails;
    } cases[] = {
        {100, &silent, true}, {100, &refuse, true}, {110, &silent, true}, {110, &refuse, true},
        {3010, &silent, true}, {3010, &refuse, false},  // a refused standard is only reported
        {3030, &silent, true}, {3130, &silent, true}, {3080, &silent, true}, {3020, &silent, true},
        {3013, &silent, true}, {3013, &refuse, false}, {3184, &silent, true}, {3188, &silent, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("procedure " + std::to_string(c.procedure) + (c.handler == &silent ? " silent" : " refused"));
        // A silent case waits out the reply time-out, so it is kept short; on a machine too
        // loaded for it an earlier reply comes late, the bring-up stops before the procedure
        // and the run shows nothing of the case: such a run is repeated with the time-out
        // doubled. A bring-up that stops early or fails a refusal it should only report fails
        // every run, and the case with it.
        bool shown = false;
        for (int timeout = 1000; !shown && timeout <= 32000; timeout *= 2) {
            TearDown();
            SetUp();
            rpcSetReplyTimeout(timeout);
            sim::rpc::set_handler(Processor::Video, 100, c.procedure, *c.handler);
            const int result = start();
            auto all = sim::rpc::requests(Processor::Video);
            size_t at = 0;
            while (at < all.size() && all[at].procedure != c.procedure)
                at++;
            if (at == all.size() || (!c.fails && result != 0))
                continue;
            shown = true;
            EXPECT_EQ(result, c.fails ? INSTALL_FAILED : 0) << out_;
            // Nothing follows an unanswered request but DirectGraphics' removal of the display
            // object it could not complete.
            if (c.handler == &silent) {
                for (size_t i = at + 1; i < all.size(); i++)
                    EXPECT_EQ(all[i].procedure, 3187u);
            }
        }
        EXPECT_TRUE(shown) << "the bring-up never reached procedure " << c.procedure << " or failed on it\n" << out_;
    }
}

// Broken replies to the first request (the instance's creation) fail the bring-up cleanly.
TEST_F(StartUi, BrokenRepliesFailTheBringUp)
{
    for (auto fault : {sim::rpc::Fault::Silence, sim::rpc::Fault::ShortBody, sim::rpc::Fault::HugeReply}) {
        SCOPED_TRACE(static_cast<int>(fault));
        TearDown();
        SetUp();
        rpcSetReplyTimeout(1000);
        sim::rpc::inject_fault(Processor::Video, fault);
        EXPECT_EQ(start(), INSTALL_FAILED) << out_;
        EXPECT_EQ(video_requests(3010).size(), 0u);
    }
}

}  // namespace
