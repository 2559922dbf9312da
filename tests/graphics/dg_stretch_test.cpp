// dg_stretch_test.cpp: DG_StretchBlt, DG_StretchAlphaBlt, DG_BuildAnimationPath and
// DG_MovingBlt on the simulated Streaming Engine: whole destinations against the test's own
// point sampling (mode, single-precision ratio and the encoders' step), paths against an
// independent formula, every prefix of an animation against a reference, pacing and refusals.
#include "dg_copy.h"
#include "dg_display.h"
#include "dg_draw.h"
#include "dg_engine_fixture.h"
#include "dg_stretch.h"

#include "rpc_proxy.h"
#include "se_encoders.h"

#include "rpc_link.h"  // sim/models/

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using dgtest::printed;

class Stretch : public dgtest::EngineTest {};

// A 2-byte-pixel picture the test keeps: bytes of a linear surface at its pitch.
struct Image {
    int w = 0, h = 0, pitch = 0;
    std::vector<uint8_t> bytes;
    uint16_t at(int x, int y) const
    {
        uint16_t v;
        std::memcpy(&v, &bytes[size_t(y * pitch + x * 2)], 2);
        return v;
    }
    void set(int x, int y, uint16_t v) { std::memcpy(&bytes[size_t(y * pitch + x * 2)], &v, 2); }
};

Image image_of(const SURFACEDESC& d)
{
    return Image{d.dwWidth, d.dwHeight, d.lPitch,
                 std::vector<uint8_t>(d.pVirtualAddress, d.pVirtualAddress + size_t(d.lPitch) * size_t(d.dwHeight))};
}

// The engine's step of a direction from the mode and ratio the test computes itself.
uint32_t step_of(int from, int to)
{
    if (from == to)
        return 16384;
    float ratio = from < to ? float(to) / float(from) : float(from) / float(to);
    uint32_t r = uint32_t(ratio * 10000.0f);
    return from < to ? 163840000u / r : uint32_t(uint64_t(r) * 16384u / 10000u);
}

// Point sampling of (sx, sy, sw, sh) onto (dx, dy, dw, dh), keyed on key unless key < 0.
void reference_stretch(Image& dst, int dx, int dy, int dw, int dh, const Image& src, int sx, int sy, int sw, int sh,
                       int64_t key)
{
    uint32_t hs = step_of(sw, dw), vs = step_of(sh, dh);
    for (int j = 0; j < dh; ++j)
        for (int i = 0; i < dw; ++i) {
            int col = int(std::min<uint64_t>(uint64_t(sw - 1), uint64_t(i) * hs >> 14));
            int row = int(std::min<uint64_t>(uint64_t(sh - 1), uint64_t(j) * vs >> 14));
            uint16_t v = src.at(sx + col, sy + row);
            if (key < 0 || v != key)
                dst.set(dx + i, dy + j, v);
        }
}

// The engine's constant-alpha fade of RGB565: each channel widened, (S a + D (255 - a) + 127) / 255.
uint16_t fade565(uint16_t s, uint16_t d, uint32_t a)
{
    auto widen = [](uint32_t v, int bits) { return bits == 5 ? (v << 3 | v >> 2) : (v << 2 | v >> 4); };
    uint32_t out = 0;
    const int shift[3] = {11, 5, 0}, bits[3] = {5, 6, 5};
    for (int c = 0; c < 3; ++c) {
        uint32_t mask = (1u << bits[c]) - 1;
        uint32_t sv = widen(s >> shift[c] & mask, bits[c]), dv = widen(d >> shift[c] & mask, bits[c]);
        uint32_t v = std::min<uint32_t>(255, (sv * a + dv * (255 - a) + 127) / 255);
        out |= (v >> (8 - bits[c])) << shift[c];
    }
    return uint16_t(out);
}

TEST_F(Stretch, WholeDestinationsFollowModeRatioAndStep)
{
    struct Case {
        int sw, sh, dw, dh;
        int keyMode;
    } cases[] = {{100, 50, 200, 25, 2}, {3, 3, 4, 4, 2}, {7, 5, 20, 13, 0}, {20, 13, 3, 2, 2}, {9, 9, 9, 4, 0},
                 {13, 1, 1, 13, 2}, {4000, 2, 150, 1, 2}};  // the last reduces 26.7 times
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        SURFACEDESC sd, dd;
        DG_SURFACE_HANDLE s = create(c.sw + 5, c.sh + 3, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &sd);
        DG_SURFACE_HANDLE d = create(c.dw + 6, c.dh + 4, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &dd);
        fill(sd, uint32_t(c.sw * 7 + c.dh));
        fill(dd, 99);
        // Some source pixels carry the key.
        for (int i = 0; i < sd.lPitch * sd.dwHeight; i += 14)
            std::memcpy(sd.pVirtualAddress + i, "\x42\x08", 2);
        Image want = image_of(dd);
        reference_stretch(want, 4, 2, c.dw, c.dh, image_of(sd), 3, 1, c.sw, c.sh, c.keyMode == 0 ? 0x842 : -1);
        ASSERT_EQ(DG_StretchBlt(d, 4, 2, c.dw, c.dh, s, 3, 1, c.sw, c.sh, c.keyMode, 0x842, 1, 0), S_OK);
        ASSERT_EQ(DG_WaitComplete(d), S_OK);
        EXPECT_EQ(image_of(dd).bytes, want.bytes);
    }
}

// The stretch takes no DCU slot of its own: block-mode and linear surfaces stretch into each
// other (block-mode ones addressed at their descriptor's pitch), and the stretched alpha
// blit works whatever the scratch surface's storage mode.
TEST_F(Stretch, BlockModeAndLinearSurfacesStretchIntoEachOther)
{
    struct Case {
        int srcMode, dstMode;
    } cases[] = {{DG_STORAGE_LINEAR, DG_STORAGE_BLOCK}, {DG_STORAGE_BLOCK, DG_STORAGE_LINEAR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "source mode " << c.srcMode << ", destination mode " << c.dstMode);
        SURFACEDESC sd, dd;
        DG_SURFACE_HANDLE s = create(40, 24, PIXEL_FORMAT_RGB565, c.srcMode, &sd);
        DG_SURFACE_HANDLE d = create(64, 40, PIXEL_FORMAT_RGB565, c.dstMode, &dd);
        fill(sd, 31);
        fill(dd, 32);
        Image want = image_of(dd);
        reference_stretch(want, 5, 3, 50, 30, image_of(sd), 2, 1, 33, 20, -1);
        ASSERT_EQ(DG_StretchBlt(d, 5, 3, 50, 30, s, 2, 1, 33, 20, 2, 0, 1, 0), S_OK);
        ASSERT_EQ(DG_WaitComplete(d), S_OK);
        EXPECT_EQ(image_of(dd).bytes, want.bytes);
    }
    // The object block-mode, the scratch surface linear: stretched, then faded in.
    SURFACEDESC od, td, dd;
    DG_SURFACE_HANDLE obj = create(32, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &od);
    DG_SURFACE_HANDLE tmp = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &td);
    DG_SURFACE_HANDLE dst = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &dd);
    fill(od, 41);
    fill(td, 42);
    fill(dd, 43);
    Image scratch = image_of(td);
    // (The stretch keys 0x842, as the moving blit's does.)
    reference_stretch(scratch, 0, 0, 48, 24, image_of(od), 0, 0, 32, 16, 0x842);
    Image want = image_of(dd);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 48; ++x)
            if (scratch.at(x, y) != 0x842)  // the blend keys it too
                want.set(4 + x, 2 + y, fade565(scratch.at(x, y), want.at(4 + x, 2 + y), 100));
    ASSERT_EQ(DG_StretchAlphaBlt(dst, 4, 2, 48, 24, obj, 0, 0, 32, 16, tmp, 0, 0, 64, 32, 1, 100, 155, 0), S_OK);
    ASSERT_EQ(DG_WaitComplete(dst), S_OK);
    EXPECT_EQ(image_of(dd).bytes, want.bytes);
}

TEST_F(Stretch, RefusalsAndEmptyRectangles)
{
    SURFACEDESC sd, dd, wide;
    DG_SURFACE_HANDLE s = create(32, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &sd);
    DG_SURFACE_HANDLE d = create(32, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &dd);
    DG_SURFACE_HANDLE w = create(32, 16, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &wide);
    fill(dd, 5);
    const std::vector<uint8_t> before = bytes(dd);
    DG_SURFACE_HANDLE bogus = reinterpret_cast<DG_SURFACE_HANDLE>(&sd);
    EXPECT_EQ(DG_StretchBlt(bogus, 0, 0, 8, 8, s, 0, 0, 4, 4, 2, 0, 0, 0), S_FALSE);
    EXPECT_EQ(DG_StretchBlt(d, 0, 0, 8, 8, bogus, 0, 0, 4, 4, 2, 0, 0, 0), S_FALSE);
    // Clipped to nothing: S_OK, nothing queued (no division by an empty size).
    uint64_t issued = SE_GetIssuedCounter(0);
    EXPECT_EQ(DG_StretchBlt(d, 40, 0, 8, 8, s, 0, 0, 4, 4, 2, 0, 0, 0), S_OK);
    EXPECT_EQ(DG_StretchBlt(d, 0, 0, 8, 8, s, 0, 20, 4, 4, 2, 0, 0, 0), S_OK);
    EXPECT_EQ(DG_StretchBlt(d, 0, 0, 0, 8, s, 0, 0, 4, 4, 2, 0, 0, 0), S_OK);
    EXPECT_EQ(SE_GetIssuedCounter(0), issued);
    // Key mode 1, a queue that is none, pixel sizes that differ.
    printed([&] {
        EXPECT_EQ(DG_StretchBlt(d, 0, 0, 8, 8, s, 0, 0, 4, 4, 1, 0, 0, 0), E_FAIL);
        EXPECT_EQ(DG_StretchBlt(d, 0, 0, 8, 8, s, 0, 0, 4, 4, 2, 0, 0, 2), E_FAIL);
        EXPECT_EQ(DG_StretchBlt(d, 0, 0, 8, 8, w, 0, 0, 4, 4, 2, 0, 0, 0), E_FAIL);
    });
    ASSERT_EQ(DG_WaitComplete(d), S_OK);
    EXPECT_EQ(bytes(dd), before);

    // The stretched alpha blit: nothing to draw, a scratch surface too small, then a failure
    // of its stretch is the answer.
    EXPECT_EQ(DG_StretchAlphaBlt(d, 0, 0, 0, 4, s, 0, 0, 4, 4, w, 0, 0, 8, 8, 1, 255, 0, 0), S_OK);
    EXPECT_EQ(DG_StretchAlphaBlt(d, 0, 0, 8, 8, s, 0, 0, 4, 4, nullptr, 0, 0, 8, 8, 1, 255, 0, 0), E_FAIL);
    EXPECT_EQ(DG_StretchAlphaBlt(d, 0, 0, 8, 8, s, 0, 0, 4, 4, w, 0, 0, 4, 8, 1, 255, 0, 0), E_FAIL);
    printed([&] { EXPECT_EQ(DG_StretchAlphaBlt(d, 0, 0, 8, 8, s, 0, 0, 4, 4, w, 0, 0, 8, 8, 1, 255, 0, 0), E_FAIL); });
}

TEST_F(Stretch, AnimationPathsAreLinearFromStartToEnd)
{
    ui_animation_path p[8];
    ASSERT_EQ(DG_BuildAnimationPath(10, 0, 8, 8, 0, 0, 0, 8, 8, 255, 0, 4, p, 3), S_OK);
    int xs[4], alphas[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = p[i].x;
        alphas[i] = p[i].alpha;
        EXPECT_EQ(p[i].delay, 3);
    }
    EXPECT_EQ(std::vector<int>(xs, xs + 4), (std::vector<int>{10, 7, 4, 0}));
    EXPECT_EQ(std::vector<int>(alphas, alphas + 4), (std::vector<int>{0, 85, 170, 255}));
    // Shrinking, fading out, larger coordinates: each value from start + (end - start) i / n.
    ASSERT_EQ(DG_BuildAnimationPath(-50, 600, 300, 200, 200, 640, 20, 30, 7, 10, 0, 7, p, 0), S_OK);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(p[i].x, -50 + 690 * i / 6);
        EXPECT_EQ(p[i].y, 600 - 580 * i / 6);
        EXPECT_EQ(p[i].width, 300 - 270 * i / 6);
        EXPECT_EQ(p[i].height, 200 - 193 * i / 6);
        EXPECT_EQ(p[i].alpha, 10 + 190 * (6 - i) / 6);
    }
    ui_animation_path one{};
    ASSERT_EQ(DG_BuildAnimationPath(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 1, &one, 11), S_OK);
    EXPECT_EQ(one.x, 6);
    EXPECT_EQ(one.height, 9);
    EXPECT_EQ(one.alpha, 10);
    EXPECT_EQ(one.delay, 11);
    EXPECT_EQ(DG_BuildAnimationPath(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, p, 0), E_FAIL);
    EXPECT_EQ(DG_BuildAnimationPath(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 4, p, 0), E_FAIL);
}

// Any step count below 1 is refused without a write (INT_MIN included: steps - 1 would leave
// int); a path from INT_MIN to INT_MAX keeps its end points.
TEST_F(Stretch, AnimationPathCountsBelowOneAreRefusedAndExtremePathsKeepTheirValues)
{
    ui_animation_path p[4];
    for (int steps : {0, -1, -7, INT32_MIN}) {
        SCOPED_TRACE(steps);
        for (ui_animation_path& q : p)
            q = ui_animation_path{7, 7, 7, 7, 7, 7};
        EXPECT_EQ(DG_BuildAnimationPath(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, steps, p, 0), E_FAIL);
        for (const ui_animation_path& q : p)
            EXPECT_TRUE(q.x == 7 && q.y == 7 && q.width == 7 && q.alpha == 7 && q.delay == 7);
    }
    ASSERT_EQ(DG_BuildAnimationPath(INT32_MIN, INT32_MAX, 0, 0, 0, INT32_MAX, INT32_MIN, 0, 0, 0, 0, 3, p, 0), S_OK);
    EXPECT_TRUE(p[0].x == INT32_MIN && p[0].y == INT32_MAX && p[2].x == INT32_MAX && p[2].y == INT32_MIN);
    EXPECT_TRUE(p[1].x == -1 && p[1].y == 0);  // (2^32 - 1) / 2 and its negation truncate toward zero
}

// A path long enough that 255 x i leaves int still fades evenly.
TEST_F(Stretch, LongAnimationPathsFadeEvenly)
{
    const int64_t n = 8421505 + 10;  // 255 x n leaves int
    std::unique_ptr<ui_animation_path[]> path(new ui_animation_path[static_cast<size_t>(n + 1)]);
    ASSERT_EQ(DG_BuildAnimationPath(0, 0, 8, 8, 0, 0, 0, 8, 8, 255, 0, int(n + 1), path.get(), 0), S_OK);
    for (int64_t i = 0; i <= n; i += i < n - 100000 ? 99991 : 1)
        ASSERT_EQ(path[size_t(i)].alpha, 255 * i / n) << i;
}

// The moving blit against the reference for every prefix of a path, in the four forms.
TEST_F(Stretch, MovingBlitPrefixesMatchTheReference)
{
    SURFACEDESC dd, bd, od, td;
    DG_SURFACE_HANDLE d = create(96, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &dd);
    DG_SURFACE_HANDLE bg = create(96, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &bd);
    DG_SURFACE_HANDLE obj = create(24, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &od);
    DG_SURFACE_HANDLE tmp = create(64, 48, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &td);
    fill(bd, 3);
    fill(od, 4);
    // The key of the moving blits' fades and stretches is 0x842: keep it out of the object.
    for (int i = 0; i < od.lPitch * od.dwHeight; i += 2)
        if (od.pVirtualAddress[i] == 0x42 && od.pVirtualAddress[i + 1] == 0x08)
            od.pVirtualAddress[i] = 0x43;
    // Partly outside the clip box [4, 90) x [2, 60) at the ends.
    ui_animation_path path[5];
    ASSERT_EQ(DG_BuildAnimationPath(-6, -4, 20, 12, 40, 70, 40, 30, 24, 250, 0, 5, path, 2), S_OK);
    path[0].x = 0, path[0].y = 0;  // restorable: inside the destination
    const Image background = image_of(bd), object = image_of(od);
    const uint32_t forms[] = {DG_MOVING_RESTORE | DG_MOVING_FADE, DG_MOVING_RESTORE | DG_MOVING_STRETCH,
                              DG_MOVING_RESTORE | DG_MOVING_STRETCH | DG_MOVING_FADE, DG_MOVING_FADE};
    for (uint32_t flags : forms)
        for (int count = 1; count <= 5; ++count) {
            SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags << std::dec << ", " << count << " steps");
            std::memcpy(dd.pVirtualAddress, bd.pVirtualAddress, size_t(dd.lPitch) * size_t(dd.dwHeight));
            Image want = image_of(dd);
            for (int i = 0; i < count; ++i) {
                if (i > 0 && (flags & DG_MOVING_RESTORE)) {
                    const ui_animation_path& p = path[i - 1];
                    if (p.x >= 0 && p.y >= 0 && p.x + p.width <= 96 && p.y + p.height <= 64)
                        for (int y = std::max(p.y, 2); y < std::min(p.y + p.height, 60); ++y)
                            for (int x = std::max(p.x, 4); x < std::min(p.x + p.width, 90); ++x)
                                want.set(x, y, background.at(x, y));
                }
                if (i == 0 && count >= 2)
                    continue;
                const ui_animation_path& p = path[i];
                int l = std::max(0, 4 - p.x), t = std::max(0, 2 - p.y);
                int r = std::max(0, p.x + p.width - 90), b = std::max(0, p.y + p.height - 60);
                int w = p.width - l - r, h = p.height - t - b;
                int sl = l * 24 / p.width, st = t * 16 / p.height, sr = r * 24 / p.width, sb = b * 16 / p.height;
                // The drawn object: stretched (through the scratch surface when faded too) or the
                // object's own pixels from the clipped corner.
                Image drawn{w, h, w * 2, std::vector<uint8_t>(size_t(w * h * 2))};
                if (flags & DG_MOVING_STRETCH)
                    reference_stretch(drawn, 0, 0, w, h, object, sl, st, 24 - sl - sr, 16 - st - sb,
                                      (flags & DG_MOVING_FADE) ? -1 : 0x842);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        if (!(flags & DG_MOVING_STRETCH)) {
                            // The object's region ends at its edge: the alpha blit clips to it.
                            if (sl + x >= 24 || st + y >= 16)
                                continue;
                            drawn.set(x, y, object.at(sl + x, st + y));
                        }
                        uint16_t v = drawn.at(x, y), under = want.at(p.x + l + x, p.y + t + y);
                        if (flags & DG_MOVING_FADE) {
                            if (v != 0x842)
                                want.set(p.x + l + x, p.y + t + y, fade565(v, under, p.alpha));
                        } else {
                            want.set(p.x + l + x, p.y + t + y, v);
                        }
                    }
            }
            HRESULT r = S_FALSE;
            printed([&] {
                r = DG_MovingBlt(flags, d, bg, 0, 0, obj, 0, 0, 24, 16, tmp, 0, 0, 64, 48, 4, 2, 90, 60, count, path,
                                 nullptr);
            });
            ASSERT_EQ(r, S_OK);
            ASSERT_EQ(DG_WaitComplete(d), S_OK);
            Image got = image_of(dd);
            int differ = 0;
            for (int y = 0; y < 64 && differ < 3; ++y)
                for (int x = 0; x < 96 && differ < 3; ++x)
                    if (got.at(x, y) != want.at(x, y) && ++differ)
                        ADD_FAILURE() << "(" << x << ", " << y << "): 0x" << std::hex << got.at(x, y) << ", want 0x"
                                      << want.at(x, y);
        }
}

TEST_F(Stretch, MovingBlitPacesEachStepAndRefusesBadArguments)
{
    SURFACEDESC dd, od;
    DG_SURFACE_HANDLE d = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &dd);
    DG_SURFACE_HANDLE obj = create(8, 8, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &od);
    ui_animation_path path[6];
    ASSERT_EQ(DG_BuildAnimationPath(0, 0, 8, 8, 0, 50, 20, 8, 8, 255, 0, 6, path, 4), S_OK);
    path[3].x = 100;  // outside the clip box: not drawn, still paced

    // Queue 0: at least 1 ms per drawing step (steps 1-5).
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(DG_MovingBlt(DG_MOVING_FADE, d, nullptr, 0, 0, obj, 0, 0, 8, 8, nullptr, 0, 0, 0, 0, 0, 0, 64, 32, 6,
                           path, nullptr),
              S_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));

    // A sub-queue: each drawing step's delay words follow its blit.
    SE_QUEUE_HANDLE q = DG_RequestQueue();
    ASSERT_NE(q, 0u);
    sim::se_capture(true);
    ASSERT_EQ(DG_MovingBlt(DG_MOVING_FADE, d, nullptr, 0, 0, obj, 0, 0, 8, 8, nullptr, 0, 0, 0, 0, 0, 0, 64, 32, 6,
                           path, reinterpret_cast<void*>(uintptr_t(q))),
              S_OK);
    ASSERT_EQ(DG_ReleaseQueue(q), S_OK);
    ASSERT_EQ(DG_WaitComplete(d), S_OK);
    // The delay words after the last blit are consumed after it: wait for all 20 of them.
    std::string pattern;
    for (;;) {  // however long a loaded machine takes
        pattern.clear();
        for (const sim::SeCapture& c : sim::se_captured())
            if (c.ring == 1 && (c.words.size() == 1 || (c.words[0] & 0xf) == 5))
                pattern += c.words.size() == 1 && c.words[0] == 0 ? "0" : "B";
        if (std::count(pattern.begin(), pattern.end(), '0') >= 20)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sim::se_capture(false);
    EXPECT_EQ(pattern, "B0000B00000000B0000B0000");  // step 3 draws nothing

    // Refusals before anything is drawn.
    struct Case {
        uint32_t flags;
        void* obj;
        int ow;
        int count;
        ui_animation_path* path;
        const char* message;
    } cases[] = {
        {DG_MOVING_FADE, nullptr, 8, 2, path, "object surface has something wrong"},
        {DG_MOVING_FADE, obj, 9, 2, path, "object surface has something wrong"},
        {DG_MOVING_STRETCH, obj, 8, 2, path, "stretch surface has something wrong"},
        {DG_MOVING_RESTORE, obj, 8, 2, path, "BG surface has something wrong"},
        {DG_MOVING_FADE, obj, 8, -1, path, ""},
        {DG_MOVING_FADE, obj, 8, 2, nullptr, ""},
    };
    for (const Case& c : cases) {
        HRESULT r = S_OK;
        std::string out = printed([&] {
            r = DG_MovingBlt(c.flags, d, nullptr, 0, 0, c.obj, 0, 0, c.ow, 8, nullptr, 0, 0, 0, 0, 0, 0, 64, 32,
                             c.count, c.path, nullptr);
        });
        EXPECT_EQ(r, E_FAIL) << c.message;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(DG_MovingBlt(0, d, nullptr, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 3, path, nullptr),
              S_OK);
    // A failing step stops the animation and is the answer, with its diagnostic.
    SE_QUEUE_HANDLE bad = 2;
    HRESULT r = S_OK;
    std::string out = printed([&] {
        r = DG_MovingBlt(DG_MOVING_FADE, d, nullptr, 0, 0, obj, 0, 0, 8, 8, nullptr, 0, 0, 0, 0, 0, 0, 64, 32, 2, path,
                         reinterpret_cast<void*>(uintptr_t(bad)));
    });
    EXPECT_EQ(r, E_FAIL);
    EXPECT_NE(out.find("[DirectGraphicsOnBoard2:2237]:HRESULT DG_MovingBlt(uint32_t, void*"), std::string::npos) << out;
}

// At once: an animation on a sub-queue, fills on queue 0, re-shows of the animated surface
// and copies; each image ends as its reference.
class StretchThreaded : public dgtest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        sim::rpc::reset();
        initRPCProxy(registerReplyHandler(nullptr));
    }
    void TearDown() override
    {
        EXPECT_EQ(deinitRPCProxy(), 1);
        sim::rpc::reset();
        EngineTest::TearDown();
    }
};

TEST_F(StretchThreaded, AnimationDrawingShowingAndCopyingAtOnce)
{
    SURFACEDESC dd, bd, od, ed, fd, gd;
    DG_SURFACE_HANDLE d = create(96, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &dd);
    DG_SURFACE_HANDLE bg = create(96, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &bd);
    DG_SURFACE_HANDLE obj = create(16, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &od);
    DG_SURFACE_HANDLE e = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &ed);
    DG_SURFACE_HANDLE f = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &fd);
    DG_SURFACE_HANDLE g = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &gd);
    fill(bd, 1);
    fill(od, 2);
    fill(fd, 3);
    for (int i = 0; i < od.lPitch * od.dwHeight; i += 2)
        if (od.pVirtualAddress[i] == 0x42 && od.pVirtualAddress[i + 1] == 0x08)
            od.pVirtualAddress[i] = 0x43;
    std::memcpy(dd.pVirtualAddress, bd.pVirtualAddress, size_t(dd.lPitch) * size_t(dd.dwHeight));
    ui_animation_path path[12];
    ASSERT_EQ(DG_BuildAnimationPath(0, 0, 16, 16, 30, 70, 40, 16, 16, 220, 0, 12, path, 3), S_OK);
    DG_WINDOW_HANDLE w = DG_GetDisplayHandle();
    ASSERT_EQ(DG_DisplayAreaNoUpdate(w, 0, 0, 96, 64, d, 0, 0, 1, 255, 2, 0), S_OK);

    std::atomic<int> failures{0};
    std::thread animate([&] {
        SE_QUEUE_HANDLE q = DG_RequestQueue();
        if (!q || DG_MovingBlt(DG_MOVING_RESTORE | DG_MOVING_FADE, d, bg, 0, 0, obj, 0, 0, 16, 16, nullptr, 0, 0, 0, 0,
                               0, 0, 96, 64, 12, path, reinterpret_cast<void*>(uintptr_t(q))) != S_OK ||
            DG_ReleaseQueue(q) != S_OK)
            ++failures;
    });
    std::thread draw([&] {
        for (int i = 0; i < 40; ++i)
            if (DG_DrawRectangle(e, i % 8, i % 4, 56, 28, 0x1000u + uint32_t(i), 0) != S_OK)
                ++failures;
    });
    std::thread show([&] {
        for (int i = 0; i < 20; ++i)
            if (DG_DisplayAreaNoUpdate(w, 0, 0, 96, 64, d, 0, 0, 1, 255, 2, 0) != S_OK)
                ++failures;
    });
    std::thread copy([&] {
        for (int i = 0; i < 20; ++i)
            if (DG_CopyBlt(g, 0, 0, 64, 32, f, 0, 0) != S_OK)
                ++failures;
    });
    for (std::thread* t : {&animate, &draw, &show, &copy})
        t->join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(DG_WaitComplete(d), S_OK);
    ASSERT_EQ(DG_WaitComplete(e), S_OK);

    // The animated surface: the background with the last step faded in.
    Image want = image_of(bd);
    const Image object = image_of(od);
    const ui_animation_path& last = path[11];
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            want.set(last.x + x, last.y + y, fade565(object.at(x, y), want.at(last.x + x, last.y + y), last.alpha));
    EXPECT_EQ(image_of(dd).bytes, want.bytes);
    // The filled surface: the last rectangle over the earlier ones.
    EXPECT_EQ(image_of(ed).at(7 % 8 + 30, 39 % 4 + 10), 0x1000 + 39);
    EXPECT_EQ(bytes(gd), bytes(fd));
    EXPECT_EQ(DG_ReleaseDisplayHandleNoUpdate(w), S_OK);
}

}  // namespace
