// font_threaded_test.cpp: one FontRenderer shared by four drawing threads (size overrides,
// italic, shadow, underline, wrap, measuring, line counts, 2-bit canvases) while a fifth
// changes size and aspect between rounds; every result must equal the same work done alone.
#include "dg_fixture.h"
#include "font_renderer.h"
#include "font_support.h"

#include "osd.h"
#include "se_driver.h"

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <string>
#include <cstring>
#include <thread>

namespace {

constexpr int kWorkers = 4, kRounds = 3, kWidth = 160, kHeight = 60;

struct Result {
    std::vector<uint8_t> pixels, canvas;
    std::vector<int> numbers;
    bool operator==(const Result&) const = default;
};

class TextThreaded : public dgtest::DgTest {
protected:
    void SetUp() override
    {
        DgTest::SetUp();
        se_setStallTimeout(3000);
        ASSERT_EQ(se_open(), S_OK);
        DG_SetWaitTimeout(5000);
    }
    void TearDown() override
    {
        EXPECT_EQ(se_close(), S_OK);
        DgTest::TearDown();
    }
};

DG_SURFACE_HANDLE make_surface()
{
    SURFACEDESC desc{};
    desc.dwWidth = kWidth;
    desc.dwHeight = kHeight;
    desc.pixelFormat = PIXEL_FORMAT_RGB565;
    desc.storageMode = DG_STORAGE_LINEAR;
    DG_SURFACE_HANDLE s = nullptr;
    s = DG_CreateSurface(&desc);  // not captured: threads create surfaces too
    EXPECT_EQ(DG_Lock(s, 0, 0, 0, 0, 0), S_OK);
    memset(DG_GetSurfaceAddress(s), 0, static_cast<size_t>(desc.lPitch) * desc.dwHeight);
    EXPECT_EQ(DG_Unlock(s), S_OK);
    return s;
}

// The round's set-up made by the fifth thread.
void configure(FontRenderer& font, int round)
{
    font.set_font_size(16 + 6 * round);
    font.set_aspect(10 + round, 10);
}

// One worker's work in one round.
Result work(FontRenderer& font, int worker, int round)
{
    static const char* const kTexts[] = {"Shared renderer", "Italic text", "Shadowed", "wrapped words in a box"};
    const char* text = kTexts[worker];
    Result out;
    DG_SURFACE_HANDLE s = make_surface();
    const int flags[] = {0, FR_ITALIC | FR_UNDERLINE, FR_SHADOW | FR_ALIGN_CENTER, FR_WRAP | FR_BREAK_SPACE};
    TextDrawInfo info{};
    font.draw_text(s, 2, 2, kWidth - 4, kHeight - 4, 0xFFFF, 0x0841, text, CHARSET_UTF8, flags[worker],
                   worker == 0 ? 14 + round : -1, &info, 0, 0x07E0, 2, 2, 0x3000, FR_COLOR_SURFACE);
    out.numbers = {info.pixels, info.bytes, info.lines, font.get_text_width(text, CHARSET_UTF8),
                   font.count_lines(text, CHARSET_UTF8, 60, FR_BREAK_SPACE),
                   font.fit_line(text, CHARSET_UTF8, 50, FR_BREAK_SPACE, 1), font.get_line_height()};
    out.canvas.assign((40 * 120 + 3) / 4, 0);
    font.draw_text_2bpp(out.canvas.data(), 40, 120, 1, 2, text, CHARSET_UTF8, FR_ALIGN_CENTER | FR_VALIGN_CENTER);
    EXPECT_EQ(DG_Lock(s, 0, 0, 0, 0, 0), S_OK);
    const BYTE* bytes = DG_GetSurfaceAddress(s);
    SURFACEDESC desc{};
    DG_GetSurfaceDesc(s, &desc);
    out.pixels.assign(bytes, bytes + static_cast<size_t>(desc.lPitch) * desc.dwHeight);
    EXPECT_EQ(DG_Unlock(s), S_OK);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
    return out;
}

TEST_F(TextThreaded, FourDrawersAndASetterMatchTheWorkDoneAlone)
{
    FontRenderer font(fonttest::kDejaVu);
    Result alone[kRounds][kWorkers];
    for (int round = 0; round < kRounds; ++round) {
        configure(font, round);
        for (int worker = 0; worker < kWorkers; ++worker)
            alone[round][worker] = work(font, worker, round);
    }
    font.set_font_size(24);
    Result shared[kRounds][kWorkers];
    std::barrier sync(kWorkers + 1);
    std::vector<std::thread> threads;
    for (int worker = 0; worker < kWorkers; ++worker)
        threads.emplace_back([&, worker] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();  // the set-up is made
                shared[round][worker] = work(font, worker, round);
                sync.arrive_and_wait();  // the round is done
            }
        });
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            configure(font, round);
            sync.arrive_and_wait();
            sync.arrive_and_wait();
        }
    });
    for (std::thread& t : threads)
        t.join();
    for (int round = 0; round < kRounds; ++round)
        for (int worker = 0; worker < kWorkers; ++worker) {
            EXPECT_TRUE(shared[round][worker] == alone[round][worker]) << "round " << round << " worker " << worker;
            EXPECT_NE(alone[round][worker].pixels, std::vector<uint8_t>(alone[round][worker].pixels.size(), 0));
        }
}

// A setter switches the vertical scaling between 1:1 and 2:2 (both no scaling) and the
// horizontal between 1:1 and 2:1, while this thread sets a size through the scaling setter,
// draws a column of empty lines into a box that holds a known number of them, and scales
// spans: every answer must be that of one setting, as it is whenever both terms of an axis
// (and both edges of a span) come from one setting. FONT_SCALE_ROUNDS lengthens the run.
TEST_F(TextThreaded, ScaleChangesNeverMixTwoSettings)
{
    const char* env = getenv("FONT_SCALE_ROUNDS");
    const int rounds = env && *env ? atoi(env) : 10000;
    OSD_SetScale(1, 1, 1, 1);
    FontRenderer font(fonttest::kDejaVu);
    font.set_font_size(20);
    const std::string newlines(40, '\n');
    // Empty lines are counted, not drawn: no surface is needed. The box's height is scaled
    // by its edges, so a mixed setting changes how many lines fit.
    auto lines = [&] {
        TextDrawInfo info{};
        font.draw_text_ex(nullptr, 0, 0, 89, 99, 0xFFFF, 0, newlines.c_str(), CHARSET_UTF8, FR_WRAP_NEWLINE, -1, &info,
                          0, 0, 0, 0, 0, FR_COLOR_SURFACE);
        return info.lines;
    };
    const int calm = lines();
    ASSERT_GT(calm, 1);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> switches{0};
    std::thread setter([&] {
        for (int32_t t = 1; !stop.load(); t = 3 - t) {
            OSD_SetScale(1, t, t, t);
            switches.fetch_add(1);
        }
        OSD_SetScale(1, 1, 1, 1);
    });
    while (switches.load() == 0)
        std::this_thread::yield();
    // The rounds go on until the setter has switched settings beside them, however the two
    // threads are scheduled.
    const uint64_t first = switches.load();
    int wrong_size = 0, wrong_lines = 0, wrong_spans = 0;
    for (int round = 0; round < rounds || switches.load() < first + 2; ++round) {
        font.set_font_size(20);
        wrong_size += font.font_size != 20u;
        wrong_lines += lines() != calm;
        int32_t x = 100, w = 100, y = 30, h = 7;
        OSD_ScaleSpanX(&x, &w);
        OSD_ScaleSpanY(&y, &h);
        wrong_spans += (x != 100 || w != 100) && (x != 200 || w != 200);
        wrong_spans += y != 30 || h != 7;
    }
    stop.store(true);
    setter.join();
    EXPECT_EQ(wrong_size, 0);
    EXPECT_EQ(wrong_lines, 0);
    EXPECT_EQ(wrong_spans, 0);
}

}  // namespace
