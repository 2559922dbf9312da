// progress_test.cpp: the installer's progress screen in-process over the simulated player: what
// each tick draws and writes on the console, the verdict, the bounded stop before the close,
// the end of an installation with and without a screen, and the Yes/No prompt.
#include "ui_fixture.h"

#include "ir_keymap.h"

#include "png_read.h"

#include "irrp.h"      // sim/models/
#include "platform.h"  // sim/models/
#include "../../sim/models/screen.h"  // the simulated screen (installer/ has a screen.h too)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace {

using sim::rpc::Processor;
using test::kBoardFile;
using test::read_file;

constexpr uint32_t kTick = 1000000;  // the progress thread's second
// A stop that waits for the thread's end however long its drawing takes on a loaded machine:
// only the test's own time limit bounds it.
constexpr uint32_t kUntilItEnds = UINT32_MAX;
constexpr uint16_t kMiddle = 0x033F, kBox = 0x9E7F, kBlock = 0x07E0, kBand = 0xF79E;

// What the test does in each of the installer's sleeps (on the thread that sleeps).
std::function<void(uint32_t)> g_on_sleep;
void test_sleep(uint32_t microseconds)
{
    if (g_on_sleep)
        g_on_sleep(microseconds);
}

// The sped-up clock: a second lasts 10 ms.
void fast_sleep(uint32_t microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds / 100));
}

// The screen surface as RGB565 pixels, read back once its queued work is done.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint16_t> px;
    uint16_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
    // Text pixels (colour 0) in a box, and the rightmost column holding one (-1: none).
    int ink(int x0, int y0, int w, int h, int* right = nullptr) const
    {
        int n = 0, r = -1;
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                if (at(x, y) == 0) {
                    n++;
                    r = std::max(r, x);
                }
        if (right)
            *right = r;
        return n;
    }
    std::vector<uint16_t> box(int x0, int y0, int w, int h) const
    {
        std::vector<uint16_t> out;
        for (int y = y0; y < y0 + h; y++)
            out.insert(out.end(), px.begin() + static_cast<long>(y) * width + x0,
                       px.begin() + static_cast<long>(y) * width + x0 + w);
        return out;
    }
    // The blocks of the bar, one flag per position x = 30, 60, ..., 690.
    std::vector<bool> blocks() const
    {
        std::vector<bool> out;
        for (int x = 30; x <= 690; x += 30)
            out.push_back(at(x + 10, 340) == kBlock);
        return out;
    }
};

Picture snapshot()
{
    Picture p;
    SURFACEDESC d{};
    EXPECT_EQ(DG_GetSurfaceDesc(ui_surface, &d), S_OK);
    EXPECT_EQ(DG_Lock(ui_surface, 0, 0, 0, 0, 0), S_OK);
    p.width = 720;
    p.height = d.dwHeight;
    for (int y = 0; y < p.height; y++) {
        const uint8_t* line = d.pVirtualAddress + static_cast<size_t>(y) * d.lPitch;
        for (int x = 0; x < p.width; x++)
            p.px.push_back(static_cast<uint16_t>(line[2 * x] | line[2 * x + 1] << 8));
    }
    DG_Unlock(ui_surface);
    return p;
}

// An RGB565 colour as the screen shows it: each component widened by bit replication.
std::vector<uint8_t> widened(uint16_t c)
{
    const unsigned r = c >> 11, g = (c >> 5) & 0x3F, b = c & 0x1F;
    return {uint8_t(r << 3 | r >> 2), uint8_t(g << 2 | g >> 4), uint8_t(b << 3 | b >> 2)};
}

// The last frame the simulated screen wrote, with its own PNG reader.
testpng::Picture last_frame()
{
    testpng::Picture p;
    std::string why;
    const std::string path = sim::rpc::screen_settle();
    EXPECT_TRUE(testpng::read(path, &p, &why)) << path << ": " << why;
    return p;
}

using testpng::pixel;

std::string console()
{
    return read_file("/sim/log/console.log");
}

class Progress : public test::UiFixture {
protected:
    void SetUp() override
    {
        UiFixture::SetUp();
        install_status = 0;
        error_reason[0] = '\0';
        g_on_sleep = nullptr;
        installer_set_sleep(test_sleep);
    }
    void TearDown() override
    {
        progress_stop(10000);
        installer_set_sleep(nullptr);
        g_on_sleep = nullptr;
        install_status = 0;
        UiFixture::TearDown();
    }
};

// Tick by tick: the title and one more block a second, the wrap after the block at 690 that
// clears the bar under the second text, then the verdict, the reason after a failure, and the
// console's dots, CR LF and "error". Without a font the same screen carries no text.
TEST_F(Progress, DrawsTheBarTheWrapAndTheVerdict)
{
    const struct {
        const char* board;
        int ticks;  // seconds of installing
        int status;
        bool font;
    } cases[] = {
        {"tv_system=NTSC\n", 1, 1, true},
        {"tv_system=PAL\n", 1, -1, true},
        {"tv_system=PAL\n", 25, 1, true},
        {"tv_system=NTSC\n", 24, -1, true},
        {"tv_system=NTSC\n", 2, -1, false},
    };
    int completed_right = -1, error_right = -1;  // how far each verdict's text reaches
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.board) + std::to_string(c.ticks) + " s, status " + std::to_string(c.status) +
                     (c.font ? "" : ", no font"));
        TearDown();
        SetUp();
        test::write_file(kBoardFile, c.board);
        if (!c.font)
            test::write_file(font(), "not a font");
        ASSERT_EQ(start(), 0) << out_;
        const int height = screen_height;
        ASSERT_EQ(height, c.board[10] == 'N' ? 480 : 576);

        std::vector<Picture> ticks;  // the screen during each second
        g_on_sleep = [&](uint32_t us) {
            ASSERT_EQ(us, kTick);
            ticks.push_back(snapshot());
            if (static_cast<int>(ticks.size()) == c.ticks) {
                snprintf(error_reason, sizeof error_reason, "Target device not found!");
                install_status = c.status;  // the installation ends in this second
            }
        };
        const std::string before = console();
        ASSERT_EQ(progress_start(), 0);
        ASSERT_TRUE(progress_stop(kUntilItEnds));
        ASSERT_EQ(static_cast<int>(ticks.size()), c.ticks);
        const Picture end = snapshot();

        const auto title = ticks[0].box(100, 100, 500, 80);
        for (int t = 1; t <= c.ticks; t++) {
            SCOPED_TRACE("second " + std::to_string(t));
            const Picture& p = ticks[t - 1];
            const int shown = t <= 22 ? t : t == 23 ? 0 : t - 23;  // blocks after the wrap
            std::vector<bool> want(23, false);
            for (int i = 0; i < shown; i++)
                want[i] = true;
            EXPECT_EQ(p.blocks(), want);
            EXPECT_EQ(p.at(5, 5), kBand);
            EXPECT_EQ(p.at(5, height - 41), kMiddle);
            EXPECT_EQ(p.at(5, height - 40), kBand);
            EXPECT_EQ(p.at(85, 85), kBox);
            EXPECT_EQ(p.ink(100, 100, 500, 80) > 0, c.font);
            // The title until the wrap, then the second text.
            EXPECT_EQ(p.box(100, 100, 500, 80) == title, t <= 22 || !c.font);
        }

        // The verdict: the bar cleared, the box with its text, the reason box after a failure.
        EXPECT_EQ(end.blocks(), std::vector<bool>(23, false));
        EXPECT_EQ(end.at(5, 5), kBand);
        EXPECT_EQ(end.at(5, height - 40), kBand);
        EXPECT_EQ(end.at(85, 85), kBox);
        int right = -1;
        EXPECT_EQ(end.ink(100, 100, 500, 80, &right) > 0, c.font);
        EXPECT_EQ(end.at(15, 205), c.status == -1 ? kBox : kMiddle);
        EXPECT_EQ(end.ink(20, 200, 700, 80) > 0, c.font && c.status == -1);
        if (c.font) {
            EXPECT_NE(end.box(100, 100, 500, 80), ticks.back().box(100, 100, 500, 80)) << "the verdict replaced the text";
            (c.status == 1 ? completed_right : error_right) = right;
        }

        std::string want = std::string(static_cast<size_t>(c.ticks), '.') + "\r\n" + (c.status == -1 ? "error" : "");
        EXPECT_EQ(console().substr(before.size()), want);
    }
    // "Install Error! Please Reboot!" reaches further than "Install Completed !".
    EXPECT_GT(error_right, completed_right);
    EXPECT_GT(completed_right, 100);
}

// The end of an installation: with a screen the progress thread has shown the verdict and
// ended before the close; without one only the console's verdict is written; either way no
// thread draws after the close. Rounds on the sped-up clock, each installing 0-3 s.
TEST_F(Progress, ThreadedInstallationsEndBeforeTheClose)
{
    std::mt19937 random(26);
    for (int round = 0; round < 8; round++) {
        const bool success = round % 2 == 0;
        // Half the rounds look at the screen during the verdict's wait: they stop the progress
        // thread there and take the frame before the close (whose freed memory the simulated
        // screen no longer shows); the others leave the stop to the close itself.
        const bool look = round % 4 < 2;
        const int install_ms = std::uniform_int_distribution<int>(0, 3000)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(install_ms) + " ms");
        TearDown();
        SetUp();
        installer_set_sleep(fast_sleep);
        ASSERT_EQ(start(), 0) << out_;
        const std::string before = console();
        testing::internal::CaptureStdout();
        ASSERT_EQ(progress_start(), 0);
        installer_sleep(static_cast<uint32_t>(install_ms) * 1000);  // the installation
        testpng::Picture frame;
        g_on_sleep = [&](uint32_t us) {
            fast_sleep(us);
            if (look && us == 5000000) {
                EXPECT_TRUE(progress_stop(kUntilItEnds));
                EXPECT_EQ(DG_WaitComplete(ui_surface), S_OK);
                frame = last_frame();
            }
        };
        installer_set_sleep(test_sleep);
        if (!success)
            set_error_reason("Fake failure %d", round);
        end_installation(success ? 0 : INSTALL_FAILED);
        closed_ = true;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("did not end"), std::string::npos) << out;
        EXPECT_EQ(out.find("still drawing"), std::string::npos) << out;

        // The last pass (the verdict's) wrote CR LF and, after a failure, "error".
        std::string written = console().substr(before.size());
        const std::string verdict("Install completed !\0\r\n", 22);
        if (success) {
            const size_t at = written.find(verdict);
            ASSERT_NE(at, std::string::npos) << written;
            written.erase(at, verdict.size());
        }
        // Dots (none when the thread first looked after the end), then the last pass's.
        ASSERT_GE(written.size(), success ? 2u : 7u) << written;
        EXPECT_EQ(written.find_first_not_of('.'), written.size() - (success ? 2 : 7)) << written;
        EXPECT_EQ(written.substr(written.size() - (success ? 2 : 7)), success ? "\r\n" : "\r\nerror");

        // The last frame shows the verdict: no bar, the reason box after a failure only.
        if (look) {
            ASSERT_EQ(frame.height, 480u);
            EXPECT_EQ(sim::rpc::screen_faults(), 0u) << read_file("/sim/log/screen.log");
            EXPECT_EQ(pixel(frame, 5, 5), widened(kBand));
            EXPECT_EQ(pixel(frame, 85, 85), widened(kBox));
            EXPECT_EQ(pixel(frame, 40, 340), widened(kMiddle));
            EXPECT_EQ(pixel(frame, 15, 205), widened(success ? kMiddle : kBox));
            int ink = 0;
            for (uint32_t y = 100; y < 180; y++)
                for (uint32_t x = 100; x < 600; x++)
                    ink += pixel(frame, x, y) == std::vector<uint8_t>{0, 0, 0};
            EXPECT_GT(ink, 100);
        }

        // Nothing more comes from the screen's side after the close.
        fast_sleep(3 * kTick);
        EXPECT_EQ(console().size(), before.size() + written.size() + (success ? verdict.size() : 0));
    }
}

// A progress thread that has not ended when the bound runs out (here held in its tick) is
// left behind, and from then on it neither draws nor writes the console.
TEST_F(Progress, AThreadPastTheBoundDrawsNoMore)
{
    ASSERT_EQ(start(), 0) << out_;
    struct Hold {
        std::mutex lock;
        std::condition_variable changed;
        bool inside = false, released = false;
    };
    static Hold hold;  // outlives the test: the thread leaves its tick after the test's checks
    hold.inside = hold.released = false;
    g_on_sleep = [](uint32_t) {
        std::unique_lock<std::mutex> guard(hold.lock);
        hold.inside = true;
        hold.changed.notify_all();
        hold.changed.wait(guard, [] { return hold.released; });
    };
    const std::string before = console();
    ASSERT_EQ(progress_start(), 0);
    {
        std::unique_lock<std::mutex> guard(hold.lock);
        hold.changed.wait(guard, [] { return hold.inside; });
    }
    install_status = 1;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(progress_stop(50));  // not drawing: the platform may close
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("did not end"), std::string::npos) << out;
    const Picture held = snapshot();
    {
        std::lock_guard<std::mutex> guard(hold.lock);
        hold.released = true;
    }
    hold.changed.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(console().substr(before.size()), ".");  // no CR LF: the verdict's pass never ran
    EXPECT_EQ(snapshot().px, held.px);
}

// Broken replies of the video firmware at any request of the bring-up, failing EDID reads
// and failed allocations: the installation ends as it would without a screen (only the
// console's verdict), or with the screen when it came up; nothing crashes or draws after the
// close.
TEST_F(Progress, FaultsEndTheInstallationAsWithoutAScreen)
{
    // The firmware's requests of a clean bring-up, each procedure once.
    ASSERT_EQ(start(), 0) << out_;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    for (const auto& m : sim::rpc::requests(Processor::Video))
        if (m.taskID != 0 && std::find(calls.begin(), calls.end(), std::make_pair(m.program, m.procedure)) == calls.end())
            calls.emplace_back(m.program, m.procedure);
    ASSERT_GE(calls.size(), 8u);

    struct Case {
        std::string name;
        std::function<void()> arm;
    };
    std::vector<Case> cases;
    for (auto fault : {sim::rpc::Fault::Silence, sim::rpc::Fault::ShortBody, sim::rpc::Fault::HugeReply})
        for (auto [program, procedure] : calls)
            cases.push_back({"fault " + std::to_string(static_cast<int>(fault)) + " on " + std::to_string(program) +
                                 "/" + std::to_string(procedure),
                             [fault, program = program, procedure = procedure] {
                                 auto armed = std::make_shared<std::atomic<bool>>(true);
                                 sim::rpc::set_handler(Processor::Video, program, procedure,
                                                       [fault, armed](const sim::rpc::Message&) {
                                                           if (armed->exchange(false))
                                                               sim::rpc::inject_fault(Processor::Video, fault);
                                                           return std::optional<std::vector<uint8_t>>(
                                                               sim::rpc::words({uint32_t(S_OK)}));
                                                       });
                             }});
    cases.push_back({"EDID reads fail", [] { sim::i2c::fail_transfers(1000); }});
    for (int n = 1; n <= 4; n++)
        cases.push_back({std::to_string(n) + " allocations fail", [n] { sim::platform_fail_allocations(n); }});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        installer_set_sleep(fast_sleep);
        rpcSetReplyTimeout(200);  // a reply late on a loaded machine only means no screen here
        c.arm();
        const std::string before = console();
        const bool screen = start() == 0;
        testing::internal::CaptureStdout();
        if (screen) {
            ASSERT_EQ(progress_start(), 0);
        }
        fast_sleep(kTick);
        end_installation(0);
        closed_ = true;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("did not end"), std::string::npos) << out;
        const std::string written = console().substr(before.size());
        const std::string verdict("Install completed !\0\r\n", 22);
        EXPECT_NE(written.find(verdict), std::string::npos) << written;
        if (!screen) {  // at most SetHDMI's "." besides the verdict
            EXPECT_LE(written.size(), verdict.size() + 1) << written;
        }
        fast_sleep(2 * kTick);
        EXPECT_EQ(console().size(), before.size() + written.size());
    }
}

// The Yes/No prompt: keys 19 and 20 toggle, 21 confirms; a read that gives no whole code ends
// it with the choice shown, an interrupted read is retried.
TEST_F(Progress, YesNoPromptFollowsTheRemote)
{
    ASSERT_EQ(start(), 0) << out_;
    // Commands of the remote's keys: 0x4C is 19, 0x40 is 20, 0x06 is 21.
    const struct {
        std::vector<uint8_t> keys;
        int end;  // 0: none, -1: EIO, -2: end of file, 1-3: a partial code of that many bytes
        bool interrupted;
        int answer;
    } cases[] = {
        {{0x4C, 0x06}, 0, false, 1},
        {{0x4C, 0x40, 0x06}, 0, false, 0},
        {{0x06}, 0, false, 0},
        {{0x4C, 0x12}, -1, false, 1},  // a key that toggles nothing, then a failed read
        {{0x40}, -2, false, 1},
        {{}, 2, false, 0},
        {{0x4C}, 3, true, 1},
        {{0x4C, 0x06}, 0, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys) + " end " + std::to_string(c.end));
        sim::irrp_reset();
        if (c.interrupted)
            sim::irrp_queue_error(EINTR);
        for (uint8_t k : c.keys)
            sim::irrp_press(IR_CUSTOM_CODE, k);
        if (c.end == -1)
            sim::irrp_queue_error(EIO);
        else if (c.end == -2)
            sim::irrp_queue_partial(0);
        else if (c.end > 0)
            sim::irrp_queue_partial(static_cast<size_t>(c.end));
        EXPECT_EQ(inquire_yes_no(font_renderer), c.answer);
        // The chosen field is 0x0780, the other 0xF208.
        const Picture p = snapshot();
        EXPECT_EQ(p.at(410, 305), c.answer == 1 ? 0x0780 : 0xF208);
        if (c.keys.size() > 1 || c.answer == 1) {
            EXPECT_EQ(p.at(90, 305), c.answer == 0 ? 0x0780 : 0xF208);
        }
        EXPECT_GT(p.ink(420, 320, 100, 60), 0);
    }
    sim::irrp_reset();
}

}  // namespace
