// board_test.cpp: the board hook table: the wrappers' defaults with the table empty, the demo
// board's hooks, and the table changing under callers. Also sets up the simulated player
// that the suite's GPIO and receiver tests share.
#include "board.h"
#include "board_demo.h"

#include "devio.h"
#include "gpio.h"
#include "pli.h"
#include "player.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A simulator folder with logs, and the platform library open. The serial console's log is
// made a folder, so the console's store trap stays off: the GPIO words share its page.
class SimDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = std::make_unique<test::TempDir>();
        fs::create_directories(fs::path(dir_->path()) / "log" / "console.log");
        setenv("PLAYER_SIM_DIR", dir_->path().c_str(), 1);
        ASSERT_EQ(pli_init(), 0);
    }
    void TearDown() override
    {
        pli_close();
        dir_.reset();
    }

private:
    std::unique_ptr<test::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const g_simDir = ::testing::AddGlobalTestEnvironment(new SimDir);

class BoardTable : public ::testing::Test {
protected:
    void SetUp() override { boardOpsDeinit(); }
    void TearDown() override { boardOpsDeinit(); }
};

struct ResultWrapper {
    const char* name;
    std::function<int()> call;
    int empty;  // the answer with the table empty
};

const std::vector<ResultWrapper>& resultWrappers()
{
    static const std::vector<ResultWrapper> wrappers = {
        {"boardHook0", [] { return boardHook0(9); }, 4},    {"boardHook1", [] { return boardHook1(); }, 4},
        {"boardHook4", [] { return boardHook4(9); }, 0},    {"boardHook5", [] { return boardHook5(9); }, 0},
        {"boardHook6", [] { return boardHook6(9); }, 1},    {"getTVE", [] { return getTVE(); }, 0},
        {"boardHook9", [] { return boardHook9(1, 2); }, 0}, {"boardHook13", [] { return boardHook13(); }, 0},
        {"boardHook21", [] { return boardHook21('N'); }, -1}, {"boardHook22", [] { return boardHook22(); }, -1},
        {"boardHook23", [] { return boardHook23(1); }, 7},  {"boardHook24", [] { return boardHook24(1); }, 0},
        {"getHDMIHotPlug", [] { return getHDMIHotPlug(); }, 0}, {"boardHook26", [] { return boardHook26(); }, 0},
        {"boardHook27", [] { return boardHook27(-1); }, 0}, {"boardHook28", [] { return boardHook28('N'); }, -1},
        {"boardHook29", [] { return boardHook29(); }, 1},   {"boardHook32", [] { return boardHook32(); }, 0},
        {"boardHook33", [] { return boardHook33(); }, -1},
    };
    return wrappers;
}

void callEveryFlagWrapper(uint8_t flag)
{
    for (auto wrapper : {boardAudioHook41, boardAudioHook40, boardHook10, boardHook11, boardVideoHook9, boardHook14,
                         boardHook15, boardHook16, boardHook17, boardHook18, boardHook19, boardHook20, boardHook34,
                         boardHook35, boardHook36, boardHook37, boardHook38, boardHook39, boardHook40})
        wrapper(flag);
}

TEST_F(BoardTable, EmptyTableAnswersTheDefaults)
{
    EXPECT_EQ(g_boardOps.name[0], '\0');
    for (const ResultWrapper& w : resultWrappers())
        EXPECT_EQ(w.call(), w.empty) << w.name;
    int32_t standard = -5, flag = -5;
    mapTvSystem(4, &standard, &flag);
    EXPECT_EQ(standard, -5);
    EXPECT_EQ(flag, -5);
    int before = sim::gpio_latch(43);
    callEveryFlagWrapper(1);  // nothing to call: no pin moves
    EXPECT_EQ(sim::gpio_latch(43), before);
}

TEST_F(BoardTable, DemoBoardFillsItsSlotsAndDeinitEmptiesThem)
{
    boardOpsInit();
    EXPECT_STREQ(g_boardOps.name, "KVX5521-DEMO");
    // Slots without a demo hook keep their defaults.
    const std::set<std::string> withoutHook = {"boardHook0",  "boardHook1",  "boardHook4",  "boardHook5",
                                               "getTVE",      "boardHook9",  "boardHook13", "boardHook21",
                                               "boardHook29", "boardHook32", "boardHook33"};
    for (const ResultWrapper& w : resultWrappers()) {
        if (withoutHook.count(w.name)) {
            EXPECT_EQ(w.call(), w.empty) << w.name;
        }
    }
    EXPECT_EQ(g_boardOps.hdmiMute.load(), nullptr);
    EXPECT_EQ(g_boardOps.hdmiSetting.load(), &demoHdmiSetting);  // with the HDMI driver's hook

    struct {
        uint32_t word;
        int hook6, hook23, hook24;
    } words[] = {{0, 1, 7, 0}, {1, 0, 7, 6}, {2, 1, 7, 0}, {3, 0, 7, 0},
                 {5, 1, 7, 0}, {6, 0, 7, 0}, {0xFFFFFFFFu, 0, 7, 0}, {0x80000002u, 0, 7, 0}};
    for (const auto& c : words) {
        EXPECT_EQ(boardHook6(c.word), c.hook6) << c.word;
        EXPECT_EQ(boardHook23(c.word), c.hook23) << c.word;
        EXPECT_EQ(boardHook24(c.word), c.hook24) << c.word;
    }
    EXPECT_EQ(boardHook22(), 3);
    EXPECT_EQ(boardHook28('N'), 1);
    for (int c : {int{'n'}, int{'Y'}, 0, -78})
        EXPECT_EQ(boardHook28(static_cast<int8_t>(c)), -1) << c;

    boardOpsDeinit();
    EXPECT_EQ(g_boardOps.name[0], '\0');
    for (const ResultWrapper& w : resultWrappers())
        EXPECT_EQ(w.call(), w.empty) << w.name;
}

TEST_F(BoardTable, DemoTvSystemMapWritesOnlyForSystemsZeroToFive)
{
    boardOpsInit();
    const int32_t expected[] = {1, 7, 14, 13, 19, 18};
    for (int32_t system = 0; system < 6; ++system) {
        int32_t standard = -5, flag = -5;
        mapTvSystem(system, &standard, &flag);
        EXPECT_EQ(standard, expected[system]) << system;
        EXPECT_EQ(flag, 1) << system;
    }
    for (int32_t system : {6, 7, -1, INT_MIN, INT_MAX}) {
        int32_t standard = -5, flag = -5;
        mapTvSystem(system, &standard, &flag);
        EXPECT_EQ(standard, -5) << system;
        EXPECT_EQ(flag, -5) << system;
    }
    int32_t standard = -5, flag = -5;
    mapTvSystem(4, nullptr, &flag);
    mapTvSystem(4, &standard, nullptr);
    EXPECT_EQ(standard, -5);
    EXPECT_EQ(flag, -5);
}

// A board of the test's own: the wrappers pass every argument on in order and answer the hook's result.
TEST_F(BoardTable, WrappersPassArgumentsToTheHook)
{
    static std::vector<int> seen;
    seen.clear();
    g_boardOps.hook9.store([](uint32_t a, uint32_t b) { return static_cast<int>(a * 100 + b); });
    g_boardOps.hook21.store([](int8_t c) { return int{c}; });
    g_boardOps.hook34_40[6].store([](uint8_t flag) { seen.push_back(flag); });
    g_boardOps.videoHook9.store([](uint8_t flag) { seen.push_back(1000 + flag); });
    EXPECT_EQ(boardHook9(7, 3), 703);
    EXPECT_EQ(boardHook21(static_cast<int8_t>(-2)), -2);  // a signed character
    boardHook40(200);
    boardVideoHook9(1);
    boardHook39(5);  // another slot: not called
    EXPECT_EQ(seen, (std::vector<int>{200, 1001}));
}

// A device that records the GPIO interrupt request it receives.
std::atomic<unsigned long> g_irqRequest{0};
std::atomic<uintptr_t> g_irqArgument{0};

class IrqNode : public sim::Node {
public:
    int ioctl(int, unsigned long request, void* arg) override
    {
        g_irqRequest = request;
        g_irqArgument = reinterpret_cast<uintptr_t>(arg);
        return 0;
    }
};

TEST_F(BoardTable, DemoGpioInterruptHookPassesPin78AndReportsARefusal)
{
    sim::register_model("/dev/test-gpio-irq", [](const char*, int, mode_t, int* fd) -> std::unique_ptr<sim::Node> {
        *fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        return *fd < 0 ? nullptr : std::make_unique<IrqNode>();
    });
    int fd = devio_open("/dev/test-gpio-irq", O_RDWR);
    ASSERT_GE(fd, 0);
    boardOpsInit();
    EXPECT_EQ(boardHook27(fd), 1);
    EXPECT_EQ(g_irqRequest.load(), 0x80047201u);
    EXPECT_EQ(g_irqArgument.load(), 78u);  // the pin by value
    devio_close(fd);
    sim::register_model("/dev/test-gpio-irq", nullptr);

    // A plain file refuses the request; a closed descriptor too.
    int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int refusing : {file, -1}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(boardHook27(refusing), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Enabling GPIO interrupt (78) failed\n");
    }
    close(file);
}

TEST_F(BoardTable, DemoHooksFollowTheirPins)
{
    boardOpsInit();
    for (int level : {1, 0, 1}) {
        ASSERT_TRUE(sim::gpio_set_level(95, level));
        ASSERT_TRUE(sim::gpio_set_level(42, !level));
        EXPECT_EQ(getHDMIHotPlug(), level);
        EXPECT_EQ(boardHook26(), !level);
        EXPECT_EQ(sim::gpio_direction(95), 0);  // read as inputs
        EXPECT_EQ(sim::gpio_direction(42), 0);
    }
    // The audio hook drives pin 43: low for flag 1 only.
    for (auto [flag, latch] : {std::pair{1, 0}, {0, 1}, {2, 1}, {1, 0}, {255, 1}}) {
        boardAudioHook40(static_cast<uint8_t>(flag));
        EXPECT_EQ(sim::gpio_direction(43), 1) << flag;
        EXPECT_EQ(sim::gpio_latch(43), latch) << flag;
    }
    boardOpsDeinit();
    EXPECT_EQ(getHDMIHotPlug(), 0);  // the plugged line is not read without the board
    ASSERT_TRUE(sim::gpio_set_level(95, 0));
}

// Wrappers called while another thread installs and removes the board: every answer is the
// default or the demo board's, never anything else.
TEST(BoardThreaded, TableFlipsWhileWrappersAreCalled)
{
    boardOpsDeinit();
    ASSERT_TRUE(sim::gpio_set_level(95, 1));
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int i = 0; i < 2000; ++i) {
            boardOpsInit();
            boardOpsDeinit();
        }
        stop = true;
    });
    int bad = 0, calls = 0;
    while (!stop) {
        int hook6 = boardHook6(3), hook22 = boardHook22(), hotPlug = getHDMIHotPlug();
        int32_t standard = -5, flag = -5;
        mapTvSystem(2, &standard, &flag);
        bad += !(hook6 == 1 || hook6 == 0) + !(hook22 == -1 || hook22 == 3) + !(hotPlug == 0 || hotPlug == 1);
        bad += !((standard == -5 && flag == -5) || (standard == 14 && flag == 1));
        ++calls;
    }
    flipper.join();
    EXPECT_EQ(bad, 0) << "after " << calls << " rounds";
    boardOpsDeinit();
    ASSERT_TRUE(sim::gpio_set_level(95, 0));
}

}  // namespace
