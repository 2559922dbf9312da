// dg_copy_test.cpp: DG_CopyBlt through the simulated move-data engine (linear and block-mode
// surfaces, overlaps in one surface against memmove, refusals, a stalled engine, drawing still
// queued) and DG_SurfaceFelics through the simulated Streaming Engine, with pictures coded by
// the tests' own FELICS encoder.
#include "dg_copy.h"
#include "dg_draw.h"
#include "dg_engine_fixture.h"
#include "dg_private.h"
#include "felics_encode.h"
#include "sweep.h"

#include "md_kova.h"
#include "se_driver.h"

#include "engines.h"  // sim/models/

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using dgtest::printed;

class Copy : public dgtest::EngineTest {};

// The copy's expected result: the whole source rectangle read first, then written.
void reference_copy(std::vector<uint8_t>& dst, int dstPitch, int dx, int dy, int w, int h,
                    const std::vector<uint8_t>& src, int srcPitch, int sx, int sy, int bpp)
{
    std::vector<uint8_t> rect;
    for (int j = 0; j < h; ++j)
        rect.insert(rect.end(), src.begin() + (sy + j) * srcPitch + sx * bpp,
                    src.begin() + (sy + j) * srcPitch + (sx + w) * bpp);
    for (int j = 0; j < h; ++j)
        std::memcpy(&dst[size_t((dy + j) * dstPitch + dx * bpp)], &rect[size_t(j * w * bpp)], size_t(w * bpp));
}

TEST_F(Copy, LinearCopiesAndOverlapsInOneSurfaceActLikeMemmove)
{
    SURFACEDESC a, b;
    DG_SURFACE_HANDLE sa = create(120, 60, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &a);
    DG_SURFACE_HANDLE sb = create(90, 40, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &b);
    struct Case {
        const char* name;
        bool same;
        int dx, dy, w, h, sx, sy;
    } cases[] = {
        {"between surfaces", false, 3, 4, 50, 20, 8, 2},
        {"down by five rows", true, 0, 10, 100, 30, 0, 5},
        {"up by five rows", true, 2, 5, 100, 30, 2, 10},
        {"right within the same rows", true, 9, 7, 80, 12, 4, 7},
        {"left within the same rows", true, 1, 7, 80, 12, 6, 7},
        {"whole surface onto itself", true, 0, 0, 120, 60, 0, 0},
        {"to the last pixel", false, 0, 0, 90, 40, 30, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(a, 1);
        fill(b, 2);
        const SURFACEDESC& dd = c.same ? a : b;
        std::vector<uint8_t> want = bytes(dd);
        reference_copy(want, dd.lPitch, c.dx, c.dy, c.w, c.h, bytes(a), a.lPitch, c.sx, c.sy, 2);
        ASSERT_EQ(DG_CopyBlt(c.same ? sa : sb, c.dx, c.dy, c.w, c.h, sa, c.sx, c.sy), S_OK);
        EXPECT_EQ(bytes(dd), want);
    }
}

TEST_F(Copy, LinearToBlockAndBackGivesTheRectangle)
{
    SURFACEDESC l, blk, back;
    DG_SURFACE_HANDLE sl = create(100, 30, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &l);
    DG_SURFACE_HANDLE sblk = create(128, 40, PIXEL_FORMAT_ARGB8888, DG_STORAGE_BLOCK, &blk);
    DG_SURFACE_HANDLE sback = create(100, 30, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &back);
    fill(l, 5);
    fill(back, 6);
    std::vector<uint8_t> want = bytes(back);
    reference_copy(want, back.lPitch, 7, 3, 60, 20, bytes(l), l.lPitch, 8, 2, 4);
    ASSERT_EQ(DG_CopyBlt(sblk, 16, 4, 60, 20, sl, 8, 2), S_OK);
    ASSERT_EQ(DG_CopyBlt(sback, 7, 3, 60, 20, sblk, 16, 4), S_OK);
    EXPECT_EQ(bytes(back), want);
}

// Copies taller than the engine's 2047-line pieces, overlapping in one surface or between two,
// act like memmove: the limit heights (one piece, two, three, and one line either side) at
// shifts of a line and of a piece, both ways, then a random script (seed printed).
TEST_F(Copy, TallCopiesInPiecesActLikeMemmove)
{
    constexpr int kW = 24, kH = 4400;
    SURFACEDESC a, b;
    DG_SURFACE_HANDLE sa = create(kW, kH, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &a);
    DG_SURFACE_HANDLE sb = create(kW, kH, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &b);
    struct Move {
        bool same;
        int dx, dy, w, h, sx, sy;
    };
    std::vector<Move> copies;
    for (int h : {2046, 2047, 2048, 2049, 4093, 4094, 4095, 4096})
        for (int shift : {1, 5, 2047, 2048})
            for (int sign : {1, -1}) {
                const int low = 300 - std::min(300, shift), high = low + shift;
                if (high + h <= kH)
                    copies.push_back({true, sign > 0 ? 1 : 0, sign > 0 ? high : low, kW - 1, h, sign > 0 ? 0 : 1,
                                      sign > 0 ? low : high});
            }
    const unsigned long seed = test::sweep_seed();
    printf("random copies: seed %lu (PLAYER_SWEEP_SEED=%lu repeats them)\n", seed, seed);
    std::mt19937 random(static_cast<uint32_t>(seed));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int round = 0; round < 24; ++round) {
        const int h = pick(0, 1) ? 2047 * pick(1, 2) + pick(-2, 2) : pick(1, kH);
        const int w = pick(1, kW);
        const int sy = pick(0, kH - h), dy = std::clamp(sy + pick(-h, h), 0, kH - h);
        copies.push_back({pick(0, 3) != 0, pick(0, kW - w), dy, w, h, pick(0, kW - w), sy});
    }
    for (const Move& c : copies) {
        SCOPED_TRACE(testing::Message() << (c.same ? "in one surface" : "between surfaces") << ": " << c.w << " x "
                                        << c.h << " from (" << c.sx << ", " << c.sy << ") to (" << c.dx << ", "
                                        << c.dy << ")");
        fill(a, uint32_t(c.h + c.dy));
        fill(b, uint32_t(c.sy));
        const SURFACEDESC& dd = c.same ? a : b;
        std::vector<uint8_t> want = bytes(dd);
        reference_copy(want, dd.lPitch, c.dx, c.dy, c.w, c.h, bytes(a), a.lPitch, c.sx, c.sy, 2);
        ASSERT_EQ(DG_CopyBlt(c.same ? sa : sb, c.dx, c.dy, c.w, c.h, sa, c.sx, c.sy), S_OK);
        ASSERT_TRUE(bytes(dd) == want);
    }
}

// Block-mode surfaces outlive DG_UnInit with their DCU slots: after DG_Init again a new block
// surface never gets a slot another still holds, so copies out of each give its own pixels,
// and closing the first leaves the second's slot (and its picture) alone.
TEST_F(Copy, ReInitKeepsTheSlotsThatLiveBlockSurfacesHold)
{
    SURFACEDESC first, second, out;
    DG_SURFACE_HANDLE s1 = create(64, 16, PIXEL_FORMAT_ARGB8888, DG_STORAGE_BLOCK, &first);
    DG_SURFACE_HANDLE sout = create(64, 16, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &out);
    ASSERT_EQ(DG_DrawRectangle(s1, 0, 0, 64, 16, 0x11111111u, 0), S_OK);
    ASSERT_EQ(DG_WaitComplete(s1), S_OK);
    DG_UnInit();
    DG_Init();
    DG_SURFACE_HANDLE s2 = create(64, 16, PIXEL_FORMAT_ARGB8888, DG_STORAGE_BLOCK, &second);
    ASSERT_EQ(DG_DrawRectangle(s2, 0, 0, 64, 16, 0x22222222u, 0), S_OK);
    ASSERT_EQ(DG_WaitComplete(s2), S_OK);
    ASSERT_GE(s1->dcuSlot, 0);
    ASSERT_GE(s2->dcuSlot, 0);
    EXPECT_NE(s1->dcuSlot, s2->dcuSlot);
    auto copied_out = [&](DG_SURFACE_HANDLE from) {
        std::memset(out.pVirtualAddress, 0, size_t(out.lPitch) * size_t(out.dwHeight));
        std::string said;
        HRESULT r = E_FAIL;
        said = printed([&] { r = DG_CopyBlt(sout, 0, 0, 64, 16, from, 0, 0); });
        EXPECT_EQ(r, S_OK) << said;
        return std::count(out.pVirtualAddress, out.pVirtualAddress + size_t(out.lPitch) * size_t(out.dwHeight),
                          from == s1 ? 0x11 : 0x22);
    };
    const long all = long(out.lPitch) * out.dwHeight;
    EXPECT_EQ(copied_out(s1), all);
    EXPECT_EQ(copied_out(s2), all);
    ASSERT_EQ(DG_CloseSurface(s1), S_OK);
    surfaces_.erase(std::find(surfaces_.begin(), surfaces_.end(), s1));
    ASSERT_GE(s2->dcuSlot, 0);
    uint32_t address = 0, pitch = 0;
    ASSERT_TRUE(sim::dcu_picture(124 + s2->dcuSlot, &address, &pitch));
    EXPECT_EQ(address, second.dwPhysicalAddress);
    EXPECT_EQ(copied_out(s2), all);
}

TEST_F(Copy, BadCopiesAreRefusedAndChangeNothing)
{
    SURFACEDESC a, b, c, blk1, blk2;
    DG_SURFACE_HANDLE sa = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &a);
    DG_SURFACE_HANDLE sb = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &b);
    DG_SURFACE_HANDLE sc = create(64, 32, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &c);
    DG_SURFACE_HANDLE b1 = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &blk1);
    DG_SURFACE_HANDLE b2 = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &blk2);
    SURFACEDESC compressed;
    DG_SURFACE_HANDLE fz = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_FELICS, &compressed);
    fill(a, 3);
    fill(b, 4);
    const std::vector<uint8_t> before = bytes(b);
    DG_SURFACE_HANDLE bogus = reinterpret_cast<DG_SURFACE_HANDLE>(&a);
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        const char* message;
    } cases[] = {
        {"invalid destination", [&] { return DG_CopyBlt(bogus, 0, 0, 4, 4, sa, 0, 0); }, "DG_CopyBlt:3560 Invalid"},
        {"invalid source", [&] { return DG_CopyBlt(sb, 0, 0, 4, 4, bogus, 0, 0); }, "DG_CopyBlt:3564 Invalid"},
        {"block to block", [&] { return DG_CopyBlt(b1, 0, 0, 4, 4, b2, 0, 0); }, "not support block to block"},
        {"pixel sizes differ", [&] { return DG_CopyBlt(sb, 0, 0, 4, 4, sc, 0, 0); }, "differ in size"},
        // A FELICS surface holds bitstreams, not lines.
        {"FELICS source", [&] { return DG_CopyBlt(sb, 0, 0, 4, 4, fz, 0, 0); }, "DG_CopyBlt: DcuIdxAlloc fail !"},
        {"FELICS destination", [&] { return DG_CopyBlt(fz, 0, 0, 4, 4, sa, 0, 0); }, "DG_CopyBlt: DcuIdxAlloc fail !"},
        {"FELICS to block", [&] { return DG_CopyBlt(b1, 0, 0, 4, 4, fz, 0, 0); }, "DG_CopyBlt: DcuIdxAlloc fail !"},
        {"past the destination's right edge", [&] { return DG_CopyBlt(sb, 61, 0, 4, 4, sa, 0, 0); }, "outside"},
        {"past the source's bottom", [&] { return DG_CopyBlt(sb, 0, 0, 4, 4, sa, 0, 29); }, "outside"},
        {"negative position", [&] { return DG_CopyBlt(sb, -1, 0, 4, 4, sa, 0, 0); }, "outside"},
        {"negative size", [&] { return DG_CopyBlt(sb, 0, 0, -4, 4, sa, 0, 0); }, "outside"},
        {"a source this thread holds with DG_Lock",
         [&] {
             EXPECT_EQ(DG_Lock(sa, 0, 0, 1, 1, 0), S_OK);
             HRESULT r = DG_CopyBlt(sb, 0, 0, 4, 4, sa, 0, 0);
             EXPECT_EQ(DG_Unlock(sa), S_OK);
             return r;
         },
         "the source is locked by this thread"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HRESULT r = S_OK;
        std::string out = printed([&] { r = k.call(); });
        EXPECT_EQ(r, E_FAIL);
        EXPECT_NE(out.find(k.message), std::string::npos) << out;
        EXPECT_EQ(bytes(b), before);
    }
    const std::vector<uint8_t> compressedBytes = bytes(compressed);
    EXPECT_EQ(DG_CopyBlt(sb, 0, 0, 0, 4, sa, 0, 0), S_OK);
    EXPECT_EQ(DG_CopyBlt(sb, 70, 70, 4, 0, sa, 0, 0), S_OK);
    EXPECT_EQ(bytes(b), before);
    EXPECT_EQ(bytes(compressed), compressedBytes);
}

// A copy into a picture is split into pieces of at most 2047 lines; each piece's first line
// must fit the engine's 11-bit line field. One whose later piece would not is refused whole
// before anything is queued (never left half made); one whose pieces all fit is made.
TEST_F(Copy, APictureCopyTheEngineCannotFinishIsRefusedWhole)
{
    SURFACEDESC l, blk;
    DG_SURFACE_HANDLE sl = create(64, 2200, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &l);
    DG_SURFACE_HANDLE sblk = create(64, 2200, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &blk);
    fill(l, 21);
    fill(blk, 22);
    const std::vector<uint8_t> before = bytes(blk);
    HRESULT r = S_OK;
    std::string out = printed([&] { r = DG_CopyBlt(sblk, 0, 100, 64, 2100, sl, 0, 0); });
    EXPECT_EQ(r, E_FAIL);
    EXPECT_NE(out.find("does not fit the move-data engine's fields"), std::string::npos) << out;
    ASSERT_EQ(md_waitIdle(), S_OK);
    EXPECT_TRUE(bytes(blk) == before);
    // From line 0 the second piece starts at line 2047: made, line by line as the source.
    ASSERT_EQ(DG_CopyBlt(sblk, 0, 0, 64, 2100, sl, 0, 0), S_OK);
    for (int y = 0; y < 2100; ++y)
        ASSERT_EQ(std::memcmp(blk.pVirtualAddress + size_t(y) * size_t(blk.lPitch),
                              l.pVirtualAddress + size_t(y) * size_t(l.lPitch), 128), 0)
            << "line " << y;
}

TEST_F(Copy, CopyWaitsForQueuedDrawingAndAStalledEngineTimesOut)
{
    SURFACEDESC a, b;
    DG_SURFACE_HANDLE sa = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &a);
    DG_SURFACE_HANDLE sb = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &b);
    fill(a, 8);
    fill(b, 9);
    // A fill still queued on the source is in the copy.
    sim::se_slow(20000);
    ASSERT_EQ(DG_DrawRectangle(sa, 0, 0, 64, 32, 0x1234, 0), S_OK);
    ASSERT_EQ(DG_CopyBlt(sb, 0, 0, 64, 32, sa, 0, 0), S_OK);
    sim::se_slow(0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            uint16_t v;
            std::memcpy(&v, b.pVirtualAddress + y * b.lPitch + x * 2, 2);
            ASSERT_EQ(v, 0x1234) << x << ", " << y;
        }

    // A stalled engine: E_FAIL after the stall time-out, and both surfaces usable after.
    md_setStallTimeout(200);
    sim::movedata_pause(true);
    HRESULT r = S_OK;
    std::string out = printed([&] { r = DG_CopyBlt(sb, 0, 0, 8, 8, sa, 0, 0); });
    EXPECT_EQ(r, E_FAIL);
    sim::movedata_pause(false);
    ASSERT_EQ(md_waitIdle(), S_OK);
    EXPECT_EQ(DG_Lock(sb, 0, 0, 1, 1, 0), S_OK);
    EXPECT_EQ(DG_Unlock(sb), S_OK);
    fill(a, 10);
    std::vector<uint8_t> want = bytes(b);
    reference_copy(want, b.lPitch, 1, 1, 9, 9, bytes(a), a.lPitch, 2, 2, 2);
    EXPECT_EQ(DG_CopyBlt(sb, 1, 1, 9, 9, sa, 2, 2), S_OK);
    EXPECT_EQ(bytes(b), want);
}

// The copy's wait runs the engine's commands when the model's thread is not scheduled: linear
// to linear, and through a block-mode picture both ways.
TEST_F(Copy, CopyCompletesWhileTheModelsThreadIsHeld)
{
    SURFACEDESC a, b, k;
    DG_SURFACE_HANDLE sa = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &a);
    DG_SURFACE_HANDLE sb = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &b);
    DG_SURFACE_HANDLE sk = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &k);
    fill(a, 11);
    fill(b, 12);
    sim::movedata_hold_thread(true);
    std::vector<uint8_t> want = bytes(b);
    reference_copy(want, b.lPitch, 3, 2, 40, 20, bytes(a), a.lPitch, 5, 7, 2);
    ASSERT_EQ(DG_CopyBlt(sb, 3, 2, 40, 20, sa, 5, 7), S_OK);
    EXPECT_EQ(bytes(b), want);
    ASSERT_EQ(DG_CopyBlt(sk, 0, 0, 64, 32, sa, 0, 0), S_OK);
    ASSERT_EQ(DG_CopyBlt(sb, 0, 0, 64, 32, sk, 0, 0), S_OK);
    EXPECT_EQ(bytes(b), bytes(a));
}

class CopyThreaded : public dgtest::EngineTest {};

// A copy holds its block-mode surface from taking the DCU slot until the engine is done, so
// that drawers reclaiming slots for six other block-mode surfaces never take it mid-copy:
// every round trip through the block-mode surface gives the linear rectangle back.
TEST_F(CopyThreaded, BlockCopiesKeepTheirSlotWhileOthersReclaim)
{
    SURFACEDESC l, blk, back;
    DG_SURFACE_HANDLE sl = create(64, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &l);
    DG_SURFACE_HANDLE sblk = create(64, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &blk);
    DG_SURFACE_HANDLE sback = create(64, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &back);
    std::vector<DG_SURFACE_HANDLE> others;
    for (int i = 0; i < 6; ++i) {
        SURFACEDESC d;
        others.push_back(create(32, 8, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &d));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0};
    std::vector<std::thread> drawers;
    for (int t = 0; t < 2; ++t)
        drawers.emplace_back([&, t] {
            for (uint32_t i = 0; !stop.load(); ++i) {
                DG_SURFACE_HANDLE s = others[(i * 2 + uint32_t(t)) % others.size()];
                if (DG_DrawRectangle(s, 0, 0, 32, 8, i & 0xffff, 0) == S_OK)
                    drawn.fetch_add(1);
            }
        });
    // The drawers are under way before the copies start (their first fills; the test's time
    // limit bounds the wait).
    while (drawn.load() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto join = [&] {
        stop.store(true);
        for (std::thread& t : drawers)
            t.join();
        drawers.clear();
    };
    if (drawn.load() < 4) {
        join();
        FAIL() << "the drawers never drew";
    }
    constexpr int kRounds = 150;
    int good = 0;
    for (int round = 0; round < kRounds; ++round) {
        fill(l, uint32_t(round) + 1);
        fill(back, 0);
        if (DG_CopyBlt(sblk, 0, 0, 64, 16, sl, 0, 0) != S_OK || DG_CopyBlt(sback, 0, 0, 64, 16, sblk, 0, 0) != S_OK) {
            ADD_FAILURE() << "round " << round << " refused";
            continue;
        }
        bool same = true;
        for (int y = 0; y < 16; ++y)
            same = same && std::memcmp(back.pVirtualAddress + y * back.lPitch, l.pVirtualAddress + y * l.lPitch, 128) == 0;
        EXPECT_TRUE(same) << "round " << round;
        good += same ? 1 : 0;
    }
    join();
    EXPECT_EQ(good, kRounds);
    for (DG_SURFACE_HANDLE s : others)
        ASSERT_EQ(DG_WaitComplete(s), S_OK);
}

// A copy is checked against the descriptions it is made with. Another thread re-describes one
// surface in place, 64 x 64 at 128-byte lines or 512 x 8 at 1024-byte lines (the same 8 KiB),
// while copies of its last four 64 x 64 lines are made: each is made in the tall layout or
// refused in the short one, and none reaches the surface after it in the pool.
TEST_F(CopyThreaded, ReDescribingASurfaceNeverTakesACopyOutsideIt)
{
    for (bool destination : {true, false}) {
        SCOPED_TRACE(destination ? "the destination re-described" : "the source re-described");
        SURFACEDESC moving, guard, fixed;
        DG_SURFACE_HANDLE sm = create(64, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &moving);
        DG_SURFACE_HANDLE sg = create(256, 256, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &guard);
        DG_SURFACE_HANDLE sf = create(64, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &fixed);
        // The guard follows the re-described surface: a copy at the short layout's pitch lands in it.
        ASSERT_EQ(guard.dwPhysicalAddress, moving.dwPhysicalAddress + 8192);
        const size_t guardBytes = size_t(guard.lPitch) * size_t(guard.dwHeight);
        std::memset(guard.pVirtualAddress, 0xC3, guardBytes);
        std::memset(moving.pVirtualAddress, 0x5A, 8192);
        std::memset(fixed.pVirtualAddress, 0x5A, 8192);
        dgtest::Redescriber redescriber(sm, moving);
        constexpr int kRounds = 1500;
        int made = 0, refused = 0, raced = 0, torn = 0;
        printed([&] {
            for (int round = 0; round < kRounds; ++round) {
                // Each copy meets a re-description under way (a bound only for a stuck modifier).
                raced += dgtest::wait_for_more(redescriber.layouts) ? 1 : 0;
                HRESULT r = destination ? DG_CopyBlt(sm, 0, 60, 64, 4, sf, 0, 60) : DG_CopyBlt(sf, 0, 60, 64, 4, sm, 0, 60);
                (r == S_OK ? made : refused) += 1;
                // A description read meanwhile is one layout or the other, never half of each.
                SURFACEDESC now{};
                const bool read = DG_GetSurfaceDesc(sm, &now) == S_OK;
                torn += read && ((now.dwWidth == 64 && now.dwHeight == 64 && now.lPitch == 128) ||
                                 (now.dwWidth == 512 && now.dwHeight == 8 && now.lPitch == 1024))
                            ? 0
                            : 1;
            }
        });
        redescriber.stop();
        EXPECT_EQ(raced, kRounds);
        EXPECT_EQ(torn, 0);
        EXPECT_EQ(std::count(guard.pVirtualAddress, guard.pVirtualAddress + guardBytes, 0xC3), long(guardBytes));
        // Whatever was copied came from the re-described surface's own memory.
        const SURFACEDESC& copiedTo = destination ? moving : fixed;
        EXPECT_EQ(std::count(copiedTo.pVirtualAddress, copiedTo.pVirtualAddress + 8192, 0x5A), 8192);
        printf("%d copies made, %d refused, %d layouts\n", made, refused, redescriber.layouts.load());
        for (DG_SURFACE_HANDLE s : {sm, sg, sf}) {
            ASSERT_EQ(DG_CloseSurface(s), S_OK);
            surfaces_.erase(std::find(surfaces_.begin(), surfaces_.end(), s));
        }
    }
}

// A copy waits for the drawing queued on its surfaces without holding them: a drawer that
// goes on drawing into the source on a sub-queue it has not yet released is not blocked, and
// the copy, made once the sub-queue is released, holds the last fill.
TEST_F(CopyThreaded, ACopyWaitsForADrawerOnAnUnreleasedSubQueue)
{
    SURFACEDESC a, b;
    DG_SURFACE_HANDLE sa = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &a);
    DG_SURFACE_HANDLE sb = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &b);
    constexpr int kFills = 10;
    DG_SetWaitTimeout(30000);  // a loaded machine may hold the drawer a long time
    std::atomic<int> drawn{0}, failures{0}, copying{0};
    std::thread drawer([&] {
        SE_QUEUE_HANDLE q = DG_RequestQueue();
        for (int i = 0; i < kFills; ++i) {
            if (!q || DG_DrawRectangle(sa, 0, 0, 64, 32, 0x100u + uint32_t(i), q) != S_OK)
                failures.fetch_add(1);
            drawn.fetch_add(1);
            // After the first fill, the rest are drawn while the copy is under way.
            if (i == 0 && !dgtest::wait_until_above(copying, 0))
                failures.fetch_add(1);
            // A pause between fills, in which the copy could take the source.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!q || DG_ReleaseQueue(q) != S_OK)
            failures.fetch_add(1);
    });
    HRESULT r = E_FAIL;
    std::string out;
    if (dgtest::wait_until_above(drawn, 0)) {
        copying.store(1);
        out = printed([&] { r = DG_CopyBlt(sb, 0, 0, 64, 32, sa, 0, 0); });
    }
    copying.store(1);
    drawer.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(r, S_OK) << out;
    uint16_t v;
    std::memcpy(&v, b.pVirtualAddress + 31 * b.lPitch + 126, 2);
    EXPECT_EQ(v, 0x100 + kFills - 1);
}

class Felics : public dgtest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        cmp_ = create(kW, kH, PIXEL_FORMAT_ARGB8888, DG_STORAGE_FELICS, &cmpDesc_);
        target_ = create(720, 48, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &targetDesc_);
        fill(targetDesc_, 77);
        for (int c = 0; c < 3; ++c) {
            picture_[c].resize(kW * kH);
            for (size_t k = 0; k < picture_[c].size(); ++k)
                picture_[c][k] = uint8_t(k % kW * (2 + c) + k / kW * 3 + (k % 7 == 0 ? 40 : 0));
            write(c, testfelics::encode_buffer(kW, kH, picture_[c]));
        }
    }

    void write(int buffer, const std::vector<uint8_t>& b)
    {
        uint32_t offset = cmpDesc_.dwCompressBitstreamBufferAddr[buffer] - cmpDesc_.dwPhysicalAddress;
        uint32_t quarter = cmpDesc_.dwCompressBitstreamBufferAddr[1] - cmpDesc_.dwCompressBitstreamBufferAddr[0];
        ASSERT_LE(b.size(), quarter);
        std::memcpy(cmpDesc_.pVirtualAddress + offset, b.data(), b.size());
    }

    // The target with the picture's first w x h pixels at (x, y).
    std::vector<uint8_t> expected(const std::vector<uint8_t>& before, int x, int y, int w, int h) const
    {
        std::vector<uint8_t> want = before;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                size_t k = size_t(j) * kW + size_t(i);
                uint32_t v = 0xff000000u | uint32_t(picture_[0][k]) << 16 | uint32_t(picture_[1][k]) << 8 | picture_[2][k];
                std::memcpy(&want[size_t((y + j) * targetDesc_.lPitch + (x + i) * 4)], &v, 4);
            }
        return want;
    }

    static constexpr int kW = 100, kH = 40;
    SURFACEDESC cmpDesc_{}, targetDesc_{};
    DG_SURFACE_HANDLE cmp_ = nullptr, target_ = nullptr;
    std::vector<uint8_t> picture_[3];
};

TEST_F(Felics, StrictAndClampedModesDecodeIntoTheTarget)
{
    std::vector<uint8_t> before = bytes(targetDesc_);
    ASSERT_EQ(DG_SurfaceFelics(cmp_, kW, kH, target_, 10, 5, 0), S_OK);
    ASSERT_EQ(DG_WaitComplete(target_), S_OK);
    EXPECT_EQ(bytes(targetDesc_), expected(before, 10, 5, kW, kH));

    // Strict at X 700 does not fit: refused, nothing drawn; clamped, 20 columns are drawn.
    before = bytes(targetDesc_);
    std::string out = printed([&] { EXPECT_EQ(DG_SurfaceFelics(cmp_, kW, kH, target_, 700, 0, 0), E_FAIL); });
    EXPECT_EQ(out, "DG_SurfaceFelics: The decompress target location is out of boundary!\n");
    ASSERT_EQ(DG_SurfaceFelics(cmp_, kW, kH, target_, 700, 0, 1), S_OK);
    ASSERT_EQ(DG_WaitComplete(target_), S_OK);
    EXPECT_EQ(bytes(targetDesc_), expected(before, 700, 0, 20, kH));
    SURFACEDESC now;
    ASSERT_EQ(DG_GetSurfaceDesc(cmp_, &now), S_OK);
    EXPECT_EQ(now.dwWidth, 20);
    EXPECT_EQ(now.dwHeight, kH);
}

TEST_F(Felics, HeaderParametersReachTheEngineInStrictModeOnly)
{
    // Bytes 0xFF 0x12 0x34 0x56 give 0x07123456 (which names more bytes than the buffer has:
    // the engine refuses the stream).
    uint32_t offset = cmpDesc_.dwCompressBitstreamBufferAddr[1] - cmpDesc_.dwPhysicalAddress;
    const uint8_t header[4] = {0xFF, 0x12, 0x34, 0x56};
    std::memcpy(cmpDesc_.pVirtualAddress + offset + 4, header, 4);
    sim::se_capture(true);
    ASSERT_EQ(DG_SurfaceFelics(cmp_, kW, kH, target_, 0, 0, 0), S_OK);
    ASSERT_EQ(DG_WaitComplete(target_), S_OK);
    ASSERT_EQ(DG_SurfaceFelics(cmp_, kW, kH, target_, 0, 0, 1), S_OK);
    ASSERT_EQ(DG_WaitComplete(target_), S_OK);
    std::vector<sim::SeCapture> captured = sim::se_captured();
    sim::se_capture(false);
    std::vector<std::vector<uint32_t>> felics;
    for (const sim::SeCapture& c : captured)
        if ((c.words[0] & 0xf) == 11)
            felics.push_back(c.words);
    ASSERT_EQ(felics.size(), 2u);
    EXPECT_EQ(felics[0][4], 0x07123456u);
    EXPECT_EQ(felics[0][3], uint32_t(testfelics::encode_buffer(kW, kH, picture_[0]).size() - 8));
    EXPECT_EQ(felics[0][2] >> 17 & 0x7f, 3u);  // slot 3
    EXPECT_EQ(felics[0][2] >> 8 & 1, 1u);      // three buffers
    EXPECT_EQ(felics[1][0] >> 31, 1u);         // clamped: the full flag, no parameters
    EXPECT_EQ(sim::se_model_errors(), errors_ + 2);  // both commands read buffer 1's bad header
    errors_ = sim::se_model_errors();
}

// The compressed surface takes the picture's size only when the call goes through, and never
// a size its memory cannot cover (a fill or a lock would write past it).
TEST_F(Felics, TheDescriptionNeverCoversMoreThanTheMemory)
{
    SURFACEDESC big;
    DG_SURFACE_HANDLE wide = create(1000, 48, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &big);
    auto described = [&] {
        SURFACEDESC now;
        EXPECT_EQ(DG_GetSurfaceDesc(cmp_, &now), S_OK);
        return std::make_pair(now.dwWidth, now.dwHeight);
    };
    const auto original = described();
    ASSERT_EQ(original, std::make_pair(kW, kH));
    struct Case {
        const char* name;
        int w, h, x;
        uint8_t mode;
        const char* message;
    } cases[] = {
        {"strict, out of the target", kW + 200, kH, 800, 0, "out of boundary"},
        {"clamped, wider than the memory", 400, kH, 0, 1, "exceeds the surface's 16384 bytes"},
        {"strict, taller than the memory", kW, kH * 3, 0, 0, "out of boundary"},
        {"clamped, one line too many", kW, kH + 1, 0, 1, "exceeds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = printed([&] { EXPECT_EQ(DG_SurfaceFelics(cmp_, c.w, c.h, wide, c.x, 0, c.mode), E_FAIL); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(described(), original);
    }
    // A smaller picture is described; the whole memory stays the limit afterwards.
    ASSERT_EQ(DG_SurfaceFelics(cmp_, 50, 20, wide, 0, 0, 1), S_OK);
    EXPECT_EQ(described(), std::make_pair(50, 20));
    ASSERT_EQ(DG_WaitComplete(wide), S_OK);
    ASSERT_EQ(DG_SurfaceFelics(cmp_, kW, kH, wide, 0, 0, 0), S_OK);
    EXPECT_EQ(described(), original);
    ASSERT_EQ(DG_WaitComplete(wide), S_OK);
}

// The command carries 12-bit positions: a position beyond them (line 65538 would be cut to
// line 2) is refused before anything is queued, as is a target whose pitch the slot cannot
// carry; positions at the limit decode.
TEST_F(Felics, PositionsAndPitchesBeyondTheCommandAreRefusedNotCut)
{
    SURFACEDESC tallDesc, wideDesc, widestDesc;
    DG_SURFACE_HANDLE tall = create(16, 65540, PIXEL_FORMAT_RGB332, DG_STORAGE_LINEAR, &tallDesc);
    DG_SURFACE_HANDLE wide = create(4200, 2, PIXEL_FORMAT_RGB332, DG_STORAGE_LINEAR, &wideDesc);
    DG_SURFACE_HANDLE widest = create(17000, 2, PIXEL_FORMAT_RGB332, DG_STORAGE_LINEAR, &widestDesc);
    ASSERT_GT(widestDesc.lPitch, 0x3fff);
    struct Case {
        const char* name;
        DG_SURFACE_HANDLE target;
        int x, y;
        uint8_t mode;
        bool decoded;
    } cases[] = {
        {"line 65538, clamped", tall, 0, 65538, 1, false},
        {"line 65538, strict", tall, 0, 65538, 0, false},
        {"line 4096", tall, 0, 4096, 1, false},
        {"line 4095", tall, 0, 4095, 1, true},
        {"column 4096", wide, 4096, 0, 1, false},
        {"column 4095", wide, 4095, 0, 1, true},
        {"a pitch beyond the slot's 14 bits", widest, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::se_capture(true);
        HRESULT r = S_OK;
        std::string out = printed([&] { r = DG_SurfaceFelics(cmp_, 4, 2, c.target, c.x, c.y, c.mode); });
        ASSERT_EQ(DG_WaitComplete(c.target), S_OK);
        ASSERT_EQ(DG_WaitQueueIdle(0), S_OK);
        std::vector<sim::SeCapture> captured = sim::se_captured();
        sim::se_capture(false);
        if (c.decoded) {
            EXPECT_EQ(r, S_OK) << out;
            EXPECT_FALSE(captured.empty());
        } else {
            EXPECT_EQ(r, E_FAIL);
            EXPECT_NE(out.find("beyond the engine's fields"), std::string::npos) << out;
            EXPECT_TRUE(captured.empty());
        }
    }
}

TEST_F(Felics, BadRequestsAreRefusedWithTheirMessages)
{
    SURFACEDESC rgba, linear;
    DG_SURFACE_HANDLE noEngine = create(32, 8, PIXEL_FORMAT_RGBA8888, DG_STORAGE_LINEAR, &rgba);
    DG_SURFACE_HANDLE plain = create(32, 8, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &linear);
    DG_SURFACE_HANDLE bogus = reinterpret_cast<DG_SURFACE_HANDLE>(&rgba);
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        const char* message;
    } cases[] = {
        {"invalid compressed surface", [&] { return DG_SurfaceFelics(bogus, 8, 8, target_, 0, 0, 0); },
         "DG_SurfaceFelics: Invalid cmpHandle!\n"},
        {"not FELICS", [&] { return DG_SurfaceFelics(plain, 8, 8, target_, 0, 0, 0); },
         "DG_SurfaceFelics: Invalid cmpHandle storageMode\n"},
        {"invalid target", [&] { return DG_SurfaceFelics(cmp_, 8, 8, bogus, 0, 0, 0); },
         "DG_SurfaceFelics: Invalid uncmpHandle!\n"},
        {"into itself", [&] { return DG_SurfaceFelics(cmp_, 8, 8, cmp_, 0, 0, 0); },
         "DG_SurfaceFelics: The sourceSurface and destinationSurface are the same!\n"},
        {"mode 2", [&] { return DG_SurfaceFelics(cmp_, 8, 8, target_, 0, 0, 2); }, "refused"},
        {"empty width", [&] { return DG_SurfaceFelics(cmp_, 0, 8, target_, 0, 0, 0); }, "refused"},
        {"negative x", [&] { return DG_SurfaceFelics(cmp_, 8, 8, target_, -1, 0, 1); }, "refused"},
        {"clamped to nothing", [&] { return DG_SurfaceFelics(cmp_, 8, 8, target_, 720, 0, 1); }, "nothing"},
        {"target without an engine format", [&] { return DG_SurfaceFelics(cmp_, 8, 8, noEngine, 0, 0, 0); },
         "cannot be drawn"},
    };
    std::vector<uint8_t> before = bytes(targetDesc_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT r = S_OK;
        std::string out = printed([&] { r = c.call(); });
        EXPECT_EQ(r, E_FAIL);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // A bitstream address outside the surface's memory (possible after DG_ModifySurface) is missing.
    SURFACEDESC moved = cmpDesc_;
    moved.dwCompressBitstreamBufferAddr[2] = cmpDesc_.dwPhysicalAddress + 0x100000;
    printed([&] { DG_ModifySurface(cmp_, &moved); });
    SURFACEDESC now;
    ASSERT_EQ(DG_GetSurfaceDesc(cmp_, &now), S_OK);
    ASSERT_EQ(now.dwCompressBitstreamBufferAddr[2], moved.dwCompressBitstreamBufferAddr[2]);
    HRESULT r = S_OK;
    std::string out = printed([&] { r = DG_SurfaceFelics(cmp_, kW, kH, target_, 0, 0, 0); });
    EXPECT_EQ(r, E_FAIL);
    EXPECT_EQ(out, "DG_SurfaceFelics: missing 2 dwCompressBitstreamBufferAddr!\n");
    ASSERT_EQ(DG_WaitComplete(target_), S_OK);
    EXPECT_EQ(bytes(targetDesc_), before);
    // Nothing is left locked.
    EXPECT_EQ(DG_Lock(cmp_, 0, 0, 1, 1, 0), S_OK);
    EXPECT_EQ(DG_Unlock(cmp_), S_OK);
}

}  // namespace
