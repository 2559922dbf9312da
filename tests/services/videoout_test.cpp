// videoout_test.cpp: VideoOut's records as the video firmware decodes them, its standard and
// HDMI logic, the display-window table and the settings path, and refused calls.
#include "bounds.h"
#include "services_support.h"

#include "board_demo.h"
#include "setup_class.h"
#include "videoout.h"

#include <cstring>

namespace {

using namespace services_test;

// Drives VideoOut against the simulated video processor: a test makes a call, then fetches the
// request that arrived through sent() and compares its decoded fields or raw bytes. The fixture's
// counter ties the two together, so sent() has to follow once for every request a call produces,
// and not at all after a call refused before sending. Settings supplies the TV system and output
// values for the settings path and is reached through the global setup instance. The size lookup
// at the end needs no firmware.
class Settings : public SetupClass {
public:
    VIDEO_SYSTEM GetTvSystem() override { return tvSystem; }
    void SetTvSystem(VIDEO_SYSTEM) override {}
    VIDEO_STANDARD GetTvStandard() override { return standard; }
    void SetTvStandard(VIDEO_STANDARD) override {}
    ASPECT_RATIO GetAspectRatio() override { return Wide_16_9; }
    int GetVideoOutFlag() override { return outFlag; }
    void SetHdmiVid(int) override {}
    int32_t tvSystem = 4, standard = 1, outFlag = 9;
};

class VideoOutThreaded : public ProxyFixture {
protected:
    // The last request to the video firmware, after one more arrived.
    sim::rpc::Message sent()
    {
        // The counter goes up before the wait, so a request that already arrived is accepted at
        // once and one still on its way is waited for.
        EXPECT_TRUE(sim::rpc::wait_requests(Processor::Video, ++count_, test::kMustAnswerMs));
        auto m = sim::rpc::requests(Processor::Video).at(count_ - 1);
        EXPECT_TRUE(m.decodeError.empty()) << m.decodeError;
        return m;
    }
    // Requests consumed so far; comparing it with the firmware's total shows that refused calls
    // sent nothing.
    size_t count_ = 0;
    VideoOut vo_;
};

TEST_F(VideoOutThreaded, RecordsAsTheFirmwareReadsThem)
{
    EXPECT_EQ(vo_.P3161(5, true), S_OK);
    auto m = sent();
    EXPECT_EQ(m.procedure, 3161u);
    EXPECT_EQ(m.body, (std::vector<uint8_t>{0, 5, 0}));  // widened byte, inverted true

    EXPECT_EQ(vo_.P3182({1, 2, 3, 4}, {5, 6, 7, 8}, false), S_OK);
    m = sent();
    EXPECT_EQ(m.field("rect2.height"), 8);
    EXPECT_EQ(m.body.back(), 1);  // inverted false

    EXPECT_EQ(vo_.P3171(200, 1, 2, 3, -4, true), S_OK);
    m = sent();
    EXPECT_EQ(m.field("f0"), 200);
    EXPECT_EQ(m.field("f8"), -4);
    EXPECT_EQ(m.field("f12"), 0);

    EXPECT_EQ(vo_.SetRescaleMode(1, 3, {10, 20, 30, 40}), S_OK);
    m = sent();
    EXPECT_EQ(m.field("rect.width"), 30);
    EXPECT_EQ(m.field("f16"), 0);

    // Twelve two-byte coefficients fill 24 of the 28 bytes, so the thirteenth value, 999, has no
    // room in the record.
    const int16_t coefficients[13] = {-1, 2, -3, 4, -5, 6, -7, 8, -9, 10, -11, 12, 999};
    EXPECT_EQ(vo_.ConfigureOSD(2, coefficients), S_OK);
    m = sent();
    ASSERT_EQ(m.body.size(), 28u);
    EXPECT_EQ(m.field("coefficients[0]"), -1);
    EXPECT_EQ(m.field("coefficients[11]"), 12);

    const VO_COLOR colors[5] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {99, 99, 99, 99}};
    EXPECT_EQ(vo_.P3190(-1, 2, colors, 3, 77), S_OK);
    m = sent();
    // The size must hold before the slice below, which reads up to byte 18; the four colours take
    // bytes 2 to 17 and the fifth, all 99, is not sent.
    ASSERT_EQ(m.body.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(m.body.begin() + 2, m.body.begin() + 18),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(m.field("f24"), 77);

    EXPECT_EQ(vo_.P3210(), S_OK);
    EXPECT_EQ(sent().procedure, 3210u);
    EXPECT_EQ(vo_.P3255(4), S_OK);
    m = sent();
    EXPECT_EQ(m.body, (std::vector<uint8_t>{4}));
}

TEST_F(VideoOutThreaded, StandardAdjustmentAndTheFirmwareAnswer)
{
    // Progressive equal to 1 raises 18 and 19 by seven, to 25 and 26. The value 2 does not count
    // as progressive here, and 23 stays as it is even with 1.
    const struct {
        int32_t standard;
        uint8_t progressive;
        int64_t sent;
    } cases[] = {{18, 1, 25}, {18, 2, 18}, {19, 1, 26}, {19, 0, 19}, {23, 1, 23}, {12, 0, 12}};
    for (const auto& c : cases) {
        EXPECT_EQ(vo_.SetVideoStandard(c.standard, c.progressive, 1, 0, 3), S_OK);
        auto m = sent();
        EXPECT_EQ(m.field("standard"), c.sent) << c.standard;
        EXPECT_EQ(m.field("progressive"), c.progressive);
        EXPECT_EQ(m.field("boardValue"), 3);
    }
    // The firmware refuses a standard above 26: its answer comes back as it was.
    EXPECT_EQ(vo_.SetVideoStandard(27, 0, 1, 0, 3), E_FAIL);
    // The refusal came from the firmware, so this request did arrive and is counted like the
    // others.
    sent();
}

TEST_F(VideoOutThreaded, NoReplyIsAFailureWithNothingRead)
{
    // The request still reaches the firmware, as sent() confirms below; just the reply is missing,
    // so the call ends when the shortened timeout runs out.
    sim::rpc::inject_fault(Processor::Video, sim::rpc::Fault::Silence);
    rpcSetReplyTimeout(200);
    EXPECT_EQ(vo_.SetBackground({1, 2, 3, 4}, 1), E_FAIL);
    sent();
    // The longer limit returns before the next call, which must not fail merely because the reply
    // is slow.
    rpcSetReplyTimeout(test::kMustAnswerMs);
    EXPECT_EQ(vo_.P3040(1, 2), S_OK);  // the next call is served
    sent();
}

TEST_F(VideoOutThreaded, SettingsPathAndDisplayWindows)
{
    // Without a settings object, or with a TV system the board does not map: nothing sent.
    set_setup_instance(nullptr);
    EXPECT_EQ(vo_.SetVideoStandardFromSetup(), E_FAIL);
    EXPECT_EQ(vo_.ApplyDisplayWindows({0, 0, 0, 0}, 1), E_FAIL);
    Settings settings;
    set_setup_instance(&settings);
    boardOpsDeinit();
    EXPECT_EQ(vo_.SetVideoStandardFromSetup(), E_FAIL);  // no board: mapTvSystem writes nothing
    // The count is zero in total, so all three refusals above happened before a request was made.
    EXPECT_EQ(sim::rpc::requests(Processor::Video).size(), 0u);

    boardOpsInit();
    EXPECT_EQ(vo_.SetVideoStandardFromSetup(), S_OK);  // TV system 4 -> 19, progressive -> 26
    auto m = sent();
    EXPECT_EQ(m.field("standard"), 26);
    EXPECT_EQ(m.field("progressive"), 1);
    EXPECT_EQ(m.field("useHdmi"), 1);
    EXPECT_EQ(m.field("outputFlag"), 1);
    EXPECT_EQ(m.field("boardValue"), 1);

    // The table has rows 0 and 1 and columns 0 to 7: row 2 and column 8 are one past the end, and
    // -1 is below it.
    EXPECT_EQ(vo_.SetDisplayWindowRect(2, 0, {1, 1, 1, 1}), E_FAIL);
    EXPECT_EQ(vo_.SetDisplayWindowRect(0, 8, {1, 1, 1, 1}), E_FAIL);
    EXPECT_EQ(vo_.SetDisplayWindowRect(-1, 0, {1, 1, 1, 1}), E_FAIL);
    // Column 4 matches the TV system Settings reports, which is how the apply call below finds
    // this rectangle.
    EXPECT_EQ(vo_.SetDisplayWindowRect(1, 4, {10, 20, 700, 400}), S_OK);
    // One call sends two requests, plane 0 and then plane 1, hence the two sent() calls that
    // follow.
    EXPECT_EQ(vo_.ApplyDisplayWindows({1, 2, 3, 4}, 1), S_OK);
    m = sent();
    EXPECT_EQ(m.field("plane"), 0);
    EXPECT_EQ(m.field("rect1.width"), 0);  // row 0 never set
    m = sent();
    EXPECT_EQ(m.field("plane"), 1);
    EXPECT_EQ(m.field("rect1.width"), 700);
    EXPECT_EQ(m.field("rect2.height"), 400);

    // TV system 9 lies beyond the table's last column, 7, so the lookup is refused before anything
    // is sent.
    settings.tvSystem = 9;
    EXPECT_EQ(vo_.ApplyDisplayWindows({1, 2, 3, 4}, 1), E_FAIL);
    EXPECT_EQ(vo_.ConfigureOSD(0, nullptr), E_FAIL);
    EXPECT_EQ(vo_.P3190(0, 0, nullptr, 0, 0), E_FAIL);
    EXPECT_EQ(sim::rpc::requests(Processor::Video).size(), count_);
    boardOpsDeinit();
    // The global pointer must be cleared before the local settings object goes out of scope.
    set_setup_instance(nullptr);
}

TEST(VideoOut, StandardSizes)
{
    const struct {
        int32_t standard;
        HRESULT result;
        int32_t w, h;
    } cases[] = {{0, S_OK, 720, 480}, {10, S_OK, 720, 480}, {3, S_OK, 720, 576}, {11, S_OK, 720, 576},
                 {12, S_FALSE, -1, -1}, {13, S_OK, 1280, 720}, {22, S_OK, 1920, 1080}, {23, S_OK, 640, 480},
                 {24, S_OK, 800, 600}, {26, S_OK, 1920, 1080}, {27, S_FALSE, -1, -1}, {-1, S_FALSE, -1, -1}};
    VideoOut vo;
    for (const auto& c : cases) {
        // Starting from -1 shows that S_FALSE leaves both outputs untouched, as for standards 12
        // and 27.
        int32_t w = -1, h = -1;
        EXPECT_EQ(vo.GetStandardSize(c.standard, &w, &h), c.result) << c.standard;
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    EXPECT_EQ(vo.GetStandardSize(0, nullptr, nullptr), E_FAIL);
}

}  // namespace
