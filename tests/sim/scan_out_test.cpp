// scan_out_test.cpp: the simulated screen's scan-out: frames follow the memory without a
// display call, at most one per 100 ms, at the size of the last video standard over the
// background; screen.png and the log follow; the last picture is written at exit, after the
// platform closed. Pictures are read back with the tests' own PNG reader.
#include "bounds.h"
#include "png_read.h"
#include "player.h"

#include "pli.h"
#include "rpc_agents.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"

#include "rpc_link.h"  // sim/models/
#include "screen.h"    // sim/models/

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A linear RGB565 object on plane 0, configured as 3186 would leave it.
sim::rpc::DisplayObject object(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t phys, int64_t pitch)
{
    sim::rpc::Message m;
    m.fields = {{"rect.x", x},       {"rect.y", y},     {"rect.width", w}, {"rect.height", h},
                {"colorFormat", 4},  {"key", -1},       {"alpha", 255},    {"linear", 1},
                {"palette", 0xff},   {"felics", 0},     {"x[0]", 0},       {"y[0]", 0},
                {"pitch[0]", pitch}, {"address[0]", phys}};
    sim::rpc::DisplayObject o;
    o.id = 1;
    o.configured = m;
    return o;
}

void fill(uint8_t* memory, size_t bytes, uint16_t rgb565)
{
    for (size_t i = 0; i + 1 < bytes; i += 2)
        std::memcpy(memory + i, &rgb565, 2);
}

testpng::Picture picture(const std::string& path)
{
    testpng::Picture p;
    std::string why;
    EXPECT_TRUE(testpng::read(path, &p, &why)) << path << ": " << why;
    return p;
}

using testpng::pixel;

std::string frame(uint32_t n)
{
    char name[32];
    snprintf(name, sizeof name, "/screen/%06u.png", n);
    return sim::sim_dir() + name;
}

class ScanOutThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);
        initRPCProxy(registerReplyHandler(nullptr));
        block_ = static_cast<uint8_t*>(pli_allocContinuousMemoryMesg("scan", 64 * 32 * 2, nullptr, &phys_));
        ASSERT_NE(block_, nullptr);
    }
    void TearDown() override
    {
        sim::rpc::reset();
        EXPECT_EQ(deinitRPCProxy(), 1);
        pli_freeContinuousMemory("scan", block_);
    }

    static HRESULT result(void* reply)
    {
        if (!reply || rpcStubFailed(reply))
            return E_FAIL;
        HRESULT word;
        std::memcpy(&word, reply, sizeof word);
        free(reply);
        return word;
    }
    HRESULT standard(int32_t value)
    {
        VIDEO_ARG_3010 a{};
        a.standard = static_cast<VO_STANDARD>(value);
        a.progressive = 1;
        return result(VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&a, &clnt_));
    }
    HRESULT background(uint8_t r, uint8_t g, uint8_t b, uint8_t enable)
    {
        VIDEO_ARG_3030 a{{r, g, b, 1}, enable};
        return result(VIDEO_RPC_VOUT_ToAgent_SetBackground_0(&a, &clnt_));
    }

    const CLNT_STRUCT clnt_ = prepareCLNT(3, 100, 0);
    uint8_t* block_ = nullptr;
    uint32_t phys_ = 0;
};

// The standard sets the size, the background shows around the object, a change of the memory
// alone makes a new frame, and screen.png and the log follow every frame.
TEST_F(ScanOutThreaded, FramesFollowTheMemoryAtTheStandardsSizeOverTheBackground)
{
    const std::vector<uint8_t> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    ASSERT_EQ(standard(7), S_OK);
    ASSERT_EQ(background(10, 20, 30, 1), S_OK);
    fill(block_, 64 * 32 * 2, 0xF800);
    sim::rpc::screen_compose({object(100, 50, 64, 32, phys_, 128)});
    std::string first = sim::rpc::screen_settle();
    testpng::Picture p = picture(first);
    EXPECT_EQ(p.width, 720u);
    EXPECT_EQ(p.height, 576u);
    EXPECT_EQ(pixel(p, 0, 575), (std::vector<uint8_t>{10, 20, 30}));
    EXPECT_EQ(pixel(p, 100, 50), red);
    EXPECT_EQ(pixel(p, 163, 81), red);
    EXPECT_EQ(pixel(p, 164, 81), (std::vector<uint8_t>{10, 20, 30}));

    // The memory changes, nothing is called: the scan-out writes the next frame by itself.
    fill(block_, 64 * 32 * 2, 0x07E0);
    while (sim::rpc::screen_last_file() == first)  // the test's time limit bounds the wait
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string second = sim::rpc::screen_last_file();
    ASSERT_NE(second, first);
    EXPECT_EQ(pixel(picture(second), 120, 60), green);
    EXPECT_EQ(test::read_file(sim::sim_dir() + "/screen/screen.png"), test::read_file(second));
    std::string log = test::read_file(sim::sim_dir() + "/log/screen.log");
    EXPECT_NE(log.find(first + ": 720x576, 1 objects"), std::string::npos) << log;
    EXPECT_NE(log.find(second + ": 720x576, 1 objects"), std::string::npos) << log;

    // Twenty changes within about 200 ms: not more than one frame per 100 ms.
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        fill(block_, 64 * 32 * 2, i % 2 ? 0x001F : 0xF800);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string last = sim::rpc::screen_settle();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    uint32_t frames = static_cast<uint32_t>(std::stoul(last.substr(last.size() - 10, 6)));
    uint32_t before = static_cast<uint32_t>(std::stoul(second.substr(second.size() - 10, 6)));
    EXPECT_LE(frames - before, static_cast<uint32_t>(elapsed / 100 + 1)) << elapsed << " ms";
    EXPECT_EQ(pixel(picture(last), 120, 60), blue);

    // A standard without a size leaves it; standard 0 is 720 x 480; the background turned off
    // is black.
    EXPECT_EQ(standard(12), S_OK);
    EXPECT_EQ(sim::rpc::screen_settle(), last);
    ASSERT_EQ(standard(0), S_OK);
    ASSERT_EQ(background(10, 20, 30, 0), S_OK);
    p = picture(sim::rpc::screen_settle());
    EXPECT_EQ(p.width, 720u);
    EXPECT_EQ(p.height, 480u);
    EXPECT_EQ(pixel(p, 0, 479), (std::vector<uint8_t>{0, 0, 0}));
}

// An unchanged picture writes no frame, whatever is called.
TEST_F(ScanOutThreaded, AnUnchangedPictureWritesNoFrame)
{
    fill(block_, 64 * 32 * 2, 0x1234);
    sim::rpc::screen_compose({object(0, 0, 64, 32, phys_, 128)});
    ASSERT_EQ(sim::rpc::screen_settle(), frame(1));
    fill(block_, 64 * 32 * 2, 0x1234);
    sim::rpc::screen_compose({object(0, 0, 64, 32, phys_, 128)});
    ASSERT_EQ(background(0, 0, 0, 1), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(sim::rpc::screen_settle(), frame(1));
}

// The last change, made after the platform closed and less than 100 ms after the frame
// before, is on the last frame written at exit.
TEST(ScanOutExitThreaded, TheLastPictureIsWrittenAtExit)
{
    // The child runs this test again in a process of its own: it takes the parent's folder.
    const char* given = getenv("SCAN_OUT_EXIT_DIR");
    std::string folder = given ? given : sim::sim_dir() + "/exit";
    setenv("SCAN_OUT_EXIT_DIR", folder.c_str(), 1);
    std::filesystem::create_directories(folder + "/log");
    EXPECT_EXIT(
        {
            std::filesystem::remove_all(sim::sim_dir());  // the child's own, unused
            setenv("PLAYER_SIM_DIR", folder.c_str(), 1);
            if (pli_init() != 0)
                _exit(3);
            uint32_t phys;
            auto* block = static_cast<uint8_t*>(pli_allocContinuousMemoryMesg("exit", 64 * 32 * 2, nullptr, &phys));
            fill(block, 64 * 32 * 2, 0xF800);
            sim::rpc::screen_compose({object(0, 0, 64, 32, phys, 128)});
            if (sim::rpc::screen_settle().empty())
                _exit(4);
            fill(block, 64 * 32 * 2, 0x001F);
            pli_freeContinuousMemory("exit", block);
            pli_close();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    testpng::Picture p = picture(folder + "/screen/screen.png");
    EXPECT_EQ(pixel(p, 10, 10), (std::vector<uint8_t>{0, 0, 255}));
    // The scan-out may also have caught the fill half done: the last numbered frame is the exit's.
    std::string last;
    for (const auto& e : std::filesystem::directory_iterator(folder + "/screen"))
        if (e.path().filename() != "screen.png" && e.path().extension() == ".png")
            last = std::max(last, e.path().string());
    EXPECT_GE(last, folder + "/screen/000002.png");
    EXPECT_EQ(test::read_file(last), test::read_file(folder + "/screen/screen.png"));
}

}  // namespace
