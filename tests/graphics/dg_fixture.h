// dg_fixture.h: what the DirectGraphics suites share: a simulator folder per test process,
// the platform opened with DirectGraphics started, the DCU page-size code, the platform log.
#ifndef TESTS_GRAPHICS_DG_FIXTURE_H
#define TESTS_GRAPHICS_DG_FIXTURE_H

#include "direct_graphics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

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

// Waits until count is above value (another thread has made progress); false once a minute
// has passed without (a bound only for a thread that is stuck). wait_for_more: above its value
// at the call.
bool wait_until_above(const std::atomic<int>& count, int value);
bool wait_for_more(const std::atomic<int>& count);

// A thread that re-describes a linear 64 x 64 RGB565 surface in place until destroyed,
// alternating 64 x 64 at 128-byte lines and 512 x 8 at 1024-byte lines (the same 8 KiB);
// layouts counts the re-descriptions made.
class Redescriber {
public:
    Redescriber(DG_SURFACE_HANDLE surface, const SURFACEDESC& desc);
    ~Redescriber();
    Redescriber(const Redescriber&) = delete;
    Redescriber& operator=(const Redescriber&) = delete;
    void stop();

    std::atomic<int> layouts{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The platform open, DirectGraphics started, scale 1/1, page-size code 0, short waits.
class DgTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace dgtest

#endif
