// engines_env.cpp: the engines suite's simulator folder and fixture.
#include "engines_fixture.h"
#include "sim_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {
namespace {

namespace fs = std::filesystem;

// Brackets each test of the suite: SetUp starts the platform library, lifts both drivers' stall
// bounds, opens the first engine and notes both models' error counts. TearDown releases whatever a
// test left held, closes both drivers, compares the counts and only then shuts the library down.
[[maybe_unused]] ::testing::Environment* const g_simDir =
    ::testing::AddGlobalTestEnvironment(new test::SimDirEnvironment("engines-test"));

}  // namespace

void Engines::SetUp()
{
    ASSERT_EQ(pli_init(), 0);
    se_setStallTimeout(kNoStallBound);
    md_setStallTimeout(kNoStallBound);
    ASSERT_EQ(se_open(), S_OK);
    errors_at_start_ = sim::se_model_errors();
    md_errors_at_start_ = sim::movedata_model_errors();
}

void Engines::TearDown()
{
    // A test can end early with an engine paused; with no stall bound, a close that drains it
    // could then wait forever.
    sim::se_pause(false);
    sim::se_slow(0);
    sim::movedata_pause(false);
    sim::movedata_hold_thread(false);
    sim::movedata_slow(0);
    EXPECT_EQ(se_close(), S_OK);
    EXPECT_EQ(md_close(), S_OK);
    if (!expect_model_errors_) {
        EXPECT_EQ(sim::se_model_errors(), errors_at_start_) << se_log();
        EXPECT_EQ(sim::movedata_model_errors(), md_errors_at_start_);
    }
    pli_freeAllMemory();
    pli_close();
}

Block Engines::alloc(size_t size)
{
    Block b;
    b.cached = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("test", size, nullptr, &b.phys));
    b.size = size;
    EXPECT_NE(b.cached, nullptr);
    return b;
}

uint64_t Engines::issued(uint32_t ring)
{
    uint32_t record[2] = {ring, 0};
    EXPECT_EQ(se_ioctl(SE_IOC_ISSUED, record), S_OK);
    // The answer replaces the ring number in record[0] with the low half: {5, 1} gives
    // 0x100000005.
    return static_cast<uint64_t>(record[1]) << 32 | record[0];
}

std::string Engines::se_log() const
{
    std::ifstream in(sim::sim_dir() + "/log/se.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test
