// dg_fixture.h: what the DirectGraphics suites share: a simulator folder per test process,
// the platform opened with DirectGraphics started, the DCU page-size code, the platform log.
#ifndef TESTS_GRAPHICS_DG_FIXTURE_H
#define TESTS_GRAPHICS_DG_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace dgtest {

// Sets the page-size code p (bits 16-17 of the DCU configuration register 0xb8008004).
void set_page_size_code(uint32_t p);

// The platform driver's log so far.
std::string platform_log();

size_t count_of(const std::string& text, const std::string& part);

// Runs f with standard output captured; answers what it printed.
template <typename F>
std::string printed(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Waits until count has grown since the call (another thread is making progress); false once
// a minute has passed without (a bound only for a thread that is stuck).
bool wait_for_more(const std::atomic<int>& count);

// The platform open, DirectGraphics started, scale 1/1, page-size code 0, short waits.
class DgTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace dgtest

#endif
