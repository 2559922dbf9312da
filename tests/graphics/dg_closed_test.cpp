// dg_closed_test.cpp: the drawing calls that wait for a busy source with their destination
// given back (blit, alpha blit, stretch, copy), while another thread closes the destination
// or the source, or grows it past its memory (a new record, the old one closed), and makes a
// new surface that a freed record would be handed to. Registered with the address
// sanitizer's quarantine off, so that a freed record is handed out again at once.
#include "dg_copy.h"
#include "dg_draw.h"
#include "dg_engine_fixture.h"
#include "dg_private.h"
#include "dg_stretch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using dgtest::printed;

class Closed : public dgtest::EngineTest {};

// The call under test stays in its first wait for the source (the destination given back)
// until the test has closed or grown a surface.
std::atomic<int> g_waits{0}, g_released{0};

void hold_first_wait()
{
    if (g_waits.fetch_add(1) == 0)
        dgtest::wait_until_above(g_released, 0);
}

struct Observer {
    Observer()
    {
        g_waits = 0;
        g_released = 0;
        dg_setSourceWaitObserver(hold_first_wait);
    }
    ~Observer() { dg_setSourceWaitObserver(nullptr); }
};

using Call = std::function<HRESULT(DG_SURFACE_HANDLE dst, DG_SURFACE_HANDLE src)>;

// What a surface closed during the wait answers: the call's result and message for an
// invalid destination or source.
struct Refusal {
    HRESULT result;
    const char* destination;
    const char* source;
};

bool unchanged(const SURFACEDESC& d, uint8_t value)
{
    const size_t n = size_t(d.lPitch) * size_t(d.dwHeight);
    return std::count(d.pVirtualAddress, d.pVirtualAddress + n, value) == long(n);
}

SURFACEDESC describe(int32_t width, int32_t height)
{
    SURFACEDESC d{};
    d.dwWidth = width;
    d.dwHeight = height;
    d.pixelFormat = PIXEL_FORMAT_RGB565;
    d.storageMode = DG_STORAGE_LINEAR;
    return d;
}

// Runs call (64 x 16 from the source into the destination, both 64 x 16 RGB565) on a thread
// while the test holds the source with DG_Lock; once the call waits, the destination or the
// source is closed or grown, and a surface of the same size made. The call answers refusal,
// draws nothing anywhere, and the surfaces it no longer reaches can be closed.
void refuses_surfaces_closed_during_the_wait(const Call& call, const Refusal& refusal,
                                             std::vector<DG_SURFACE_HANDLE>& owned)
{
    enum class Event { close, grow };
    struct Case {
        const char* what;
        bool destination;
        Event event;
    } cases[] = {
        {"destination closed", true, Event::close},
        {"destination grown past its memory", true, Event::grow},
        {"source closed", false, Event::close},
        {"source grown past its memory", false, Event::grow},
    };
    Observer observer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_waits = 0;
        g_released = 0;
        SURFACEDESC dd = describe(64, 16), sd = describe(64, 16);
        DG_SURFACE_HANDLE dst = DG_CreateSurface(&dd);
        DG_SURFACE_HANDLE src = DG_CreateSurface(&sd);
        ASSERT_NE(dst, nullptr);
        ASSERT_NE(src, nullptr);
        owned.push_back(dst);
        owned.push_back(src);
        std::fill_n(dd.pVirtualAddress, size_t(dd.lPitch) * 16, uint8_t(0x5A));
        std::fill_n(sd.pVirtualAddress, size_t(sd.lPitch) * 16, uint8_t(0x00));
        ASSERT_EQ(DG_Lock(src, 0, 0, 0, 0, 0), S_OK);

        HRESULT r = S_OK;
        std::string out;
        std::thread caller([&] { out = printed([&] { r = call(dst, src); }); });
        const bool waited = dgtest::wait_until_above(g_waits, 0);
        // The call holds both surfaces' records, neither locked, until released.
        DG_SURFACE_HANDLE target = c.destination ? dst : src;
        if (!c.destination) {
            EXPECT_EQ(DG_Unlock(src), S_OK);
        }
        DG_SURFACE_HANDLE grown = nullptr;
        SURFACEDESC gd = describe(128, 64);
        if (c.event == Event::close) {
            EXPECT_EQ(DG_CloseSurface(target), S_OK);
        } else {
            grown = DG_ModifySurface(target, &gd);
            EXPECT_NE(grown, nullptr);
            EXPECT_NE(grown, target);
            if (grown) {
                owned.push_back(grown);
                std::fill_n(gd.pVirtualAddress, size_t(gd.lPitch) * size_t(gd.dwHeight), uint8_t(0xC3));
            }
        }
        // A surface of the closed one's size: a freed record or its memory would be its.
        SURFACEDESC nd = describe(64, 16);
        DG_SURFACE_HANDLE newcomer = DG_CreateSurface(&nd);
        EXPECT_NE(newcomer, nullptr);
        if (newcomer) {
            owned.push_back(newcomer);
            std::fill_n(nd.pVirtualAddress, size_t(nd.lPitch) * 16, uint8_t(0xA5));
        }
        g_released = 1;
        caller.join();
        if (c.destination) {
            EXPECT_EQ(DG_Unlock(src), S_OK);
        }
        ASSERT_TRUE(waited);

        EXPECT_EQ(r, refusal.result);
        EXPECT_EQ(out, c.destination ? refusal.destination : refusal.source);
        // Nothing was queued: whatever is open now is as the test left it.
        for (DG_SURFACE_HANDLE s : {dst, src, grown, newcomer}) {
            if (s && s != target) {
                EXPECT_EQ(DG_WaitComplete(s), S_OK);
            }
        }
        if (newcomer) {
            EXPECT_TRUE(unchanged(nd, 0xA5));
        }
        if (grown) {
            EXPECT_TRUE(unchanged(gd, 0xC3));
        }
        if (!c.destination) {
            EXPECT_TRUE(unchanged(dd, 0x5A));
        }
        // The handle closed during the wait is no surface any more; the others close.
        printed([&] { EXPECT_EQ(DG_CloseSurface(target), E_FAIL); });
        for (DG_SURFACE_HANDLE s : {dst, src, grown, newcomer}) {
            if (s && s != target) {
                EXPECT_EQ(DG_CloseSurface(s), S_OK);
            }
        }
        owned.clear();
    }
}

TEST_F(Closed, ThreadedBitBltRefusesASurfaceClosedDuringItsWait)
{
    refuses_surfaces_closed_during_the_wait(
        [](DG_SURFACE_HANDLE d, DG_SURFACE_HANDLE s) { return DG_BitBlt(d, 0, 0, 64, 16, s, 0, 0, 0, 6, 0); },
        {E_FAIL, "DG_BitBlt: Invalid handleDes!\n", "DG_BitBlt: Invalid handleSrc!\n"}, surfaces_);
}

TEST_F(Closed, ThreadedAlphaBltRefusesASurfaceClosedDuringItsWait)
{
    refuses_surfaces_closed_during_the_wait(
        [](DG_SURFACE_HANDLE d, DG_SURFACE_HANDLE s) {
            return DG_AlphaBlt(d, 0, 0, 64, 16, s, 0, 0, 0, 0, 0xFF, 0, 0, 0, 2, 0, 0);
        },
        {E_FAIL, "DG_AlphaBlt: Invalid handleDes!\n", "DG_AlphaBlt: Invalid handleSrc!\n"}, surfaces_);
}

TEST_F(Closed, ThreadedStretchBltRefusesASurfaceClosedDuringItsWait)
{
    refuses_surfaces_closed_during_the_wait(
        [](DG_SURFACE_HANDLE d, DG_SURFACE_HANDLE s) {
            return DG_StretchBlt(d, 0, 0, 64, 16, s, 0, 0, 32, 8, 2, 0, 1, 0);
        },
        {S_FALSE, "", ""}, surfaces_);
}

TEST_F(Closed, ThreadedCopyBltRefusesASurfaceClosedDuringItsWait)
{
    refuses_surfaces_closed_during_the_wait(
        [](DG_SURFACE_HANDLE d, DG_SURFACE_HANDLE s) { return DG_CopyBlt(d, 0, 0, 64, 16, s, 0, 0); },
        {E_FAIL, "DG_CopyBlt:3560 Invalid handleDes!\n", "DG_CopyBlt:3564 Invalid handleDes!\n"}, surfaces_);
}

}  // namespace
