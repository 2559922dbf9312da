// dg_fixture.cpp: the DirectGraphics suites' shared set-up: a simulator folder with a log
// folder for the process, the platform library and DirectGraphics around each test.
#include "dg_fixture.h"

#include "direct_graphics.h"
#include "osd.h"
#include "platform.h"
#include "pli.h"
#include "sim.h"
#include "sim_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dgtest {
namespace {

namespace fs = std::filesystem;

// Registering from a static initialiser puts the environment in place before the tests run;
// googletest owns it and deletes it.
[[maybe_unused]] ::testing::Environment* const g_simDir =
    ::testing::AddGlobalTestEnvironment(new test::SimDirEnvironment("dg-test"));

}  // namespace

bool wait_for_more(const std::atomic<int>& count)
{
    // The baseline is read once, here, so increments made before the call do not satisfy the wait.
    return wait_until_above(count, count.load());
}

bool wait_until_above(const std::atomic<int>& count, int value)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (count.load() <= value) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

Redescriber::Redescriber(DG_SURFACE_HANDLE surface, const SURFACEDESC& desc)
{
    // surface and desc are copied because the thread outlives the constructor's arguments; this is
    // captured too, so the object must outlive the thread.
    m_thread = std::thread([this, surface, desc] {
        for (int i = 0; !m_stop.load(); ++i) {
            SURFACEDESC d = desc;
            d.dwWidth = i % 2 ? 512 : 64;
            d.dwHeight = i % 2 ? 8 : 64;
            // Only a call that answers the same handle counts as a re-description.
            if (DG_ModifySurface(surface, &d) == surface)
                layouts.fetch_add(1);
            std::this_thread::yield();  // the mutex is not fair: let the other side have it
        }
    });
}

Redescriber::~Redescriber()
{
    stop();
}

// Safe to repeat: after the first join the thread is no longer joinable, so the destructor's call
// does nothing more.
void Redescriber::stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

// p must be 0 to 3, as it is shifted in unmasked; code 2 sets 0x20000 and leaves the other bits
// alone.
void set_page_size_code(uint32_t p)
{
    volatile uint32_t* config = sim::platform_register(0xb8008004);
    ASSERT_NE(config, nullptr);
    *config = (*config & ~0x30000u) | p << 16;
}

std::string platform_log()
{
    std::ifstream in(sim::sim_dir() + "/log/platform.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search resumes one character after each match, so overlaps count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

void DgTest::SetUp()
{
    ASSERT_EQ(pli_init(), 0);
    pli_setRetryPause(1);
    set_page_size_code(0);
    OSD_SetScale(1, 1, 1, 1);
    // EngineTest raises this to 3000 after calling this set-up.
    DG_SetWaitTimeout(200);
    DG_Init();
}

void DgTest::TearDown()
{
    // Clears a failure count that a test left armed.
    sim::platform_fail_allocations(0);
    OSD_SetScale(1, 1, 1, 1);
    DG_UnInit();
}

}  // namespace dgtest
