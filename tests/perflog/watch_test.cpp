// watch_test.cpp: the watch point through the simulated "/dev/watch": armed, read back and
// cleared while available; without the device every call answers 0 and touches nothing.
#include "pli.h"

#include "sim.h"
#include "watch_sim.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string watch_log()
{
    std::ifstream in(sim::sim_dir() + "/log/watch.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Availability is decided when the library opens: reopen it with the device present or not.
void reopen(bool watchDevice)
{
    pli_close();
    sim::watch::set_present(watchDevice);
    ASSERT_EQ(pli_init(), 0);
    fs::remove(sim::sim_dir() + "/log/watch.log");
}

class Watch : public ::testing::Test {
protected:
    void TearDown() override { reopen(true); }
};

TEST_F(Watch, SetReadAndClearTheWatchPoint)
{
    reopen(true);
    size_t before = open_descriptors();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(pli_setWatchPoint(0x80001234, 0x3), 1);
    EXPECT_EQ(open_descriptors(), before);  // one handle per call, closed again
    EXPECT_EQ(sim::watch::registers().lo, 0x80001233u);
    uint32_t address = 0, mode = 0;
    ASSERT_EQ(pli_getWatchPoint(&address, &mode), 1);
    EXPECT_EQ(address, 0x80001230u);
    EXPECT_EQ(mode, 0x3u);
    EXPECT_EQ(pli_setWatchPoint(0x80002000, 0x8), 0);  // a mode the register does not have
    EXPECT_EQ(sim::watch::registers().lo, 0x80001233u);
    EXPECT_EQ(pli_clearWatchPoint(), 1);
    ASSERT_EQ(pli_getWatchPoint(&address, &mode), 1);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(mode, 0u);
    std::string log = watch_log();
    EXPECT_NE(log.find("set address 0x80001234 mode 0x3\n"), std::string::npos);
    EXPECT_NE(log.find("set address 0x80002000 mode 0x8 refused\n"), std::string::npos);
    EXPECT_NE(log.find("clear\n"), std::string::npos);
}

TEST_F(Watch, WithoutTheDeviceNothingIsTouched)
{
    reopen(true);
    ASSERT_EQ(pli_setWatchPoint(0x80004000, 0x1), 1);
    reopen(false);
    uint32_t address = 7, mode = 7;
    EXPECT_EQ(pli_setWatchPoint(0x80005000, 0x2), 0);
    EXPECT_EQ(pli_getWatchPoint(&address, &mode), 0);
    EXPECT_EQ(pli_clearWatchPoint(), 0);
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(mode, 7u);
    EXPECT_EQ(sim::watch::registers().lo, 0x80004001u);
    EXPECT_EQ(watch_log(), "");

    // Available at start, gone later: the set fails and says so.
    reopen(true);
    sim::watch::set_present(false);
    EXPECT_EQ(pli_setWatchPoint(0x80006000, 0x4), 0);
    EXPECT_EQ(sim::watch::registers().lo, 0x80004001u);
}

}  // namespace
