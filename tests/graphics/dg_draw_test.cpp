// dg_draw_test.cpp: DirectGraphics drawing through the simulated Streaming Engine: seeded
// random scripts of fills, frames, raster-operation blits and alpha blits on linear and
// block-mode surfaces of every engine format, on the main ring and sub-queues, at two
// scales, compared byte for byte with the tests' own rasteriser after DG_WaitComplete (also
// with the engine slowed); the worked cases, refusals, recorded counts and waits.
#include "dg_draw.h"
#include "dg_fixture.h"
#include "dg_private.h"
#include "dg_reference.h"
#include "md_kova.h"

#include "osd.h"
#include "pli.h"
#include "se_driver.h"

#include "engines.h"  // sim/models/

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

namespace {

using dgtest::printed;

constexpr PIXEL_FORMAT kEngineFormats[] = {PIXEL_FORMAT_RGB332, PIXEL_FORMAT_RGB565, PIXEL_FORMAT_ARGB8888,
                                           PIXEL_FORMAT_8BIT, PIXEL_FORMAT_ARGB1555, PIXEL_FORMAT_ARGB4444};

class Draw : public dgtest::DgTest {
protected:
    void SetUp() override
    {
        DgTest::SetUp();
        dgtest::set_page_size_code(2);
        se_setStallTimeout(3000);
        ASSERT_EQ(se_open(), S_OK);
        DG_SetWaitTimeout(3000);
        errors_ = sim::se_model_errors();
    }
    void TearDown() override
    {
        sim::se_pause(false);
        sim::se_slow(0);
        EXPECT_EQ(se_close(), S_OK);
        EXPECT_EQ(sim::se_model_errors(), errors_);
        DgTest::TearDown();
    }

    DG_SURFACE_HANDLE create(int32_t width, int32_t height, PIXEL_FORMAT format, int32_t mode, SURFACEDESC* desc)
    {
        *desc = SURFACEDESC{};
        desc->dwWidth = width;
        desc->dwHeight = height;
        desc->pixelFormat = format;
        desc->storageMode = mode;
        DG_SURFACE_HANDLE s = nullptr;
        printed([&] { s = DG_CreateSurface(desc); });
        EXPECT_NE(s, nullptr);
        return s;
    }

    uint32_t errors_ = 0;
};

// A surface and its reference twin, filled with the same random bytes through the CPU lock.
struct Pair {
    DG_SURFACE_HANDLE handle = nullptr;
    SURFACEDESC desc{};
    ref::Surface ref;
};

void fill_random(Pair& p, std::mt19937& random)
{
    p.ref.format = p.desc.pixelFormat;
    p.ref.width = p.desc.dwWidth;
    p.ref.height = p.desc.dwHeight;
    p.ref.pitch = p.desc.lPitch;
    p.ref.bytes.resize(static_cast<size_t>(p.desc.dwHeight) * p.desc.lPitch);
    for (uint8_t& b : p.ref.bytes)
        b = static_cast<uint8_t>(random());
    // A quarter of the lines white: full channels on both sides of a blend, its largest sums.
    for (int32_t line = 0; line < p.desc.dwHeight; ++line)
        if (random() % 4 == 0)
            memset(&p.ref.bytes[size_t(line) * size_t(p.desc.lPitch)], 0xFF, size_t(p.desc.lPitch));
    ASSERT_EQ(DG_Lock(p.handle, 0, 0, 0, 0, 0), S_OK);
    memcpy(DG_GetSurfaceAddress(p.handle), p.ref.bytes.data(), p.ref.bytes.size());
    ASSERT_EQ(DG_Unlock(p.handle), S_OK);
}

// The whole surface memory equals the reference after the recorded work.
void expect_equal(Pair& p, const char* what)
{
    ASSERT_EQ(DG_Lock(p.handle, 0, 0, 0, 0, 0), S_OK);
    const BYTE* bytes = DG_GetSurfaceAddress(p.handle);
    size_t first = 0;
    while (first < p.ref.bytes.size() && bytes[first] == p.ref.bytes[first])
        ++first;
    EXPECT_EQ(first, p.ref.bytes.size()) << what << ": first difference at line " << first / p.ref.pitch << " byte "
                                         << first % p.ref.pitch;
    ASSERT_EQ(DG_Unlock(p.handle), S_OK);
}

uint32_t random_colour(std::mt19937& random, PIXEL_FORMAT format)
{
    int bytes = ref::bytes_per_pixel(format);
    uint32_t value = static_cast<uint32_t>(random());
    return bytes == 4 ? value : value & ((1u << (8 * bytes)) - 1);
}

// Random clipping state on both sides, set through DG_SurfaceAttribute and mirrored.
void random_clipping(Pair& p, std::mt19937& random)
{
    for (int role : {0, 1}) {
        int rectOn = random() % 3 == 0, offsetOn = random() % 3 == 0;
        DG_RECT rect{static_cast<int32_t>(random() % 40), static_cast<int32_t>(random() % 30),
                     static_cast<int32_t>(random() % 120), static_cast<int32_t>(random() % 90)};
        DG_POINT offset{static_cast<int32_t>(random() % 20), static_cast<int32_t>(random() % 20)};
        ASSERT_EQ(DG_SurfaceAttribute(p.handle, role, 0, &rectOn), S_OK);
        ASSERT_EQ(DG_SurfaceAttribute(p.handle, role, 2, &offsetOn), S_OK);
        ASSERT_EQ(DG_SurfaceAttribute(p.handle, role, 4, &rect), S_OK);
        ASSERT_EQ(DG_SurfaceAttribute(p.handle, role, 6, &offset), S_OK);
        ref::Rect r{rect.x, rect.y, rect.width, rect.height};
        (role ? p.ref.dstRect : p.ref.srcRect) = r;
        (role ? p.ref.dstRectOn : p.ref.srcRectOn) = rectOn;
        (role ? p.ref.dstOffOn : p.ref.srcOffOn) = offsetOn;
        (role ? p.ref.dstOffX : p.ref.srcOffX) = offset.x;
        (role ? p.ref.dstOffY : p.ref.srcOffY) = offset.y;
    }
}

// One random drawing on queue q, into the surfaces and into the reference.
void random_drawing(std::mt19937& random, const ref::Scale& scale, Pair& a, Pair& b, SE_QUEUE_HANDLE q)
{
    Pair& dst = random() % 2 ? a : b;
    Pair& src = random() % 4 == 0 ? dst : (&dst == &a ? b : a);
    int x = random() % 100, y = random() % 70, w = random() % 80, h = random() % 60;
    int sx = random() % 90, sy = random() % 60;
    uint32_t colour = random_colour(random, dst.desc.pixelFormat);
    HRESULT got = S_OK;
    bool accepted = true;
    switch (random() % 5) {
    case 0:
        got = DG_DrawRectangle(dst.handle, x, y, w, h, colour, q);
        accepted = ref::draw_rectangle(scale, dst.ref, x, y, w, h, colour);
        break;
    case 1: {
        if (q != 0)
            return;  // frames draw on queue 0
        int t = random() % 12;
        DG_DrawFrame(dst.handle, x, y, w, h, t, static_cast<uint16_t>(colour));
        ref::draw_frame(scale, dst.ref, x, y, w, h, t, static_cast<uint16_t>(colour));
        return;
    }
    case 2: {
        int rop = random() % 17;
        got = DG_BitBlt(dst.handle, x, y, w, h, src.handle, colour, sx, sy, rop, q);
        accepted = ref::bit_blt(scale, dst.ref, x, y, w, h, &src.ref, colour, sx, sy, rop);
        break;
    }
    default: {
        bool withSource = random() % 3 != 0;
        int blend = random() % 5;
        uint8_t srcAlpha = random(), dstAlpha = random(), outAlpha = random();
        bool outSwitch = random() % 3 == 0;
        int keyMode = random() % 3;
        // One in four: a fade whose constant alphas sum to one short of, exactly or one past
        // full scale (255 + 1), without keys or output alpha (the engine's fastest blend).
        if (random() % 4 == 0) {
            blend = 1;
            keyMode = 2;
            outSwitch = false;
            dstAlpha = static_cast<uint8_t>(std::min(255, 254 - srcAlpha + int(random() % 3)));
        }
        // A key that occurs: a pixel of the side it is compared with.
        const ref::Surface& keyed = keyMode == 1 ? dst.ref : src.ref;
        uint32_t key = random() % 2 ? keyed.pixel(random() % keyed.width, random() % keyed.height) : colour;
        got = DG_AlphaBlt(dst.handle, x, y, w, h, withSource ? src.handle : nullptr, colour, sx, sy, blend, srcAlpha,
                          dstAlpha, outSwitch, outAlpha, keyMode, key, q);
        accepted = ref::alpha_blt(scale, dst.ref, x, y, w, h, withSource ? &src.ref : nullptr, colour, sx, sy, blend,
                                  srcAlpha, dstAlpha, outSwitch, outAlpha, keyMode, key);
        break;
    }
    }
    EXPECT_EQ(got, accepted ? S_OK : E_FAIL);
}

// Scripts on two surfaces of each engine format and storage mode, in segments on the main
// ring or a sub-queue, each segment waited for and compared.
void run_scripts(uint32_t seed, int segments, int drawings)
{
    for (PIXEL_FORMAT format : kEngineFormats)
        for (int32_t mode : {DG_STORAGE_LINEAR, DG_STORAGE_BLOCK})
            for (ref::Scale scale : {ref::Scale{}, ref::Scale{720, 1280, 720, 1280}}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " mode " << mode << " scale "
                                                << scale.xNum << "/" << scale.xDen);
                std::mt19937 random(seed + format * 10 + mode);
                OSD_SetScale(scale.xDen, scale.xNum, scale.yDen, scale.yNum);
                Pair a, b;
                for (Pair* p : {&a, &b}) {
                    p->desc = SURFACEDESC{};
                    p->desc.dwWidth = 100;
                    p->desc.dwHeight = 70;
                    p->desc.pixelFormat = format;
                    p->desc.storageMode = mode;
                    printed([&] { p->handle = DG_CreateSurface(&p->desc); });
                    ASSERT_NE(p->handle, nullptr);
                    fill_random(*p, random);
                    random_clipping(*p, random);
                }
                for (int segment = 0; segment < segments; ++segment) {
                    SE_QUEUE_HANDLE q = segment % 2 ? DG_RequestQueue() : 0;
                    ASSERT_TRUE(segment % 2 == 0 || q != 0);
                    printed([&] {
                        for (int i = 0; i < drawings; ++i)
                            random_drawing(random, scale, a, b, q);
                    });
                    if (q) {
                        ASSERT_EQ(DG_ReleaseQueue(q), S_OK);
                    }
                    for (Pair* p : {&a, &b}) {
                        ASSERT_EQ(DG_WaitComplete(p->handle), S_OK);
                        expect_equal(*p, segment % 2 ? "sub-queue" : "main ring");
                    }
                    if (testing::Test::HasFailure())
                        break;
                }
                printed([&] {
                    EXPECT_EQ(DG_CloseSurface(a.handle), S_OK);
                    EXPECT_EQ(DG_CloseSurface(b.handle), S_OK);
                });
                if (testing::Test::HasFailure())
                    return;
            }
}

TEST_F(Draw, RandomScriptsEqualTheReference)
{
    run_scripts(7, 4, 40);
}

// Constant alphas whose sum reaches 256 or beyond: white over white stays white (capped at
// 255), on the formats the engine blends several pixels at once, and every pixel equals the
// reference's.
TEST_F(Draw, ConstantAlphasAtAndPastFullScaleEqualTheReference)
{
    const std::pair<int, int> alphas[] = {{128, 128}, {1, 255}, {255, 1}, {100, 156}, {128, 127}, {129, 128},
                                          {255, 255}, {200, 200}};
    std::mt19937 random(11);
    for (PIXEL_FORMAT format : {PIXEL_FORMAT_RGB565, PIXEL_FORMAT_ARGB8888})
        for (auto [fs, fd] : alphas) {
            SCOPED_TRACE(testing::Message() << "format " << format << " alphas " << fs << " + " << fd);
            Pair a, b;
            a.handle = create(40, 8, format, DG_STORAGE_LINEAR, &a.desc);
            b.handle = create(40, 8, format, DG_STORAGE_LINEAR, &b.desc);
            fill_random(a, random);
            fill_random(b, random);
            // The first four lines white on both sides.
            for (Pair* p : {&a, &b}) {
                memset(p->ref.bytes.data(), 0xFF, size_t(p->desc.lPitch) * 4);
                ASSERT_EQ(DG_Lock(p->handle, 0, 0, 0, 0, 0), S_OK);
                memcpy(DG_GetSurfaceAddress(p->handle), p->ref.bytes.data(), p->ref.bytes.size());
                ASSERT_EQ(DG_Unlock(p->handle), S_OK);
            }
            ASSERT_EQ(DG_AlphaBlt(b.handle, 0, 0, 40, 8, a.handle, 0, 0, 0, 1, uint8_t(fs), uint8_t(fd), 0, 0, 2, 0, 0),
                      S_OK);
            ASSERT_TRUE(ref::alpha_blt(ref::Scale{}, b.ref, 0, 0, 40, 8, &a.ref, 0, 0, 0, 1, uint8_t(fs), uint8_t(fd),
                                       false, 0, 2, 0));
            ASSERT_EQ(DG_WaitComplete(b.handle), S_OK);
            expect_equal(b, "blend");
            const uint8_t* white = DG_GetSurfaceAddress(b.handle);
            const size_t whiteBytes = size_t(40 * ref::bytes_per_pixel(format));
            EXPECT_EQ(std::count(white, white + whiteBytes, 0xFF), long(whiteBytes));
            printed([&] {
                EXPECT_EQ(DG_CloseSurface(a.handle), S_OK);
                EXPECT_EQ(DG_CloseSurface(b.handle), S_OK);
            });
        }
}

// A slow engine: a missing wait would show as old pixels.
TEST_F(Draw, RandomScriptsEqualTheReferenceOnASlowEngine)
{
    sim::se_slow(200);
    run_scripts(99, 2, 15);
}

// The blit commands the engine consumed while f ran, as {x, y, width, height, raster
// operation} of their destination, read from the words independently.
struct Blit {
    uint32_t x, y, width, height, rop;
};

template <typename F>
std::vector<Blit> blits_of(F f)
{
    sim::se_capture(true);
    f();
    std::vector<Blit> out;
    for (const sim::SeCapture& c : sim::se_captured())
        if ((c.words[0] & 0xf) == 5)
            out.push_back({c.words[1] & 0xfff, c.words[1] >> 12 & 0xfff, c.words[0] >> 4 & 0xfff,
                           c.words[0] >> 16 & 0xfff, c.words[1] >> 26 & 3});
    sim::se_capture(false);
    return out;
}

TEST_F(Draw, WorkedCasesQueueTheRightBlits)
{
    SURFACEDESC desc;
    DG_SURFACE_HANDLE screen = create(1024, 480, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    SURFACEDESC srcDesc;
    DG_SURFACE_HANDLE src = create(64, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &srcDesc);
    struct Case {
        const char* what;
        std::function<HRESULT()> draw;
        std::vector<Blit> expected;
    } cases[] = {
        {"the installer's top band", [&] { return DG_DrawRectangle(screen, 0, 0, 720, 40, 0xF79E, 0); },
         {{0, 0, 720, 40, 3}}},
        {"past the surface's end", [&] { return DG_DrawRectangle(screen, 700, 470, 100, 100, 1, 0); },
         {{700, 470, 100, 10, 3}}},
        {"width 0: nothing", [&] { return DG_DrawRectangle(screen, 5, 5, 0, 5, 1, 0); }, {}},
        {"rop 10 is raster operation 0", [&] { return DG_BitBlt(screen, 0, 0, 8, 8, src, 0, 0, 0, 10, 0); },
         {{0, 0, 8, 8, 0}}},
        {"rop 99 copies", [&] { return DG_BitBlt(screen, 0, 0, 8, 8, src, 0, 0, 0, 99, 0); }, {{0, 0, 8, 8, 3}}},
        {"rop 5 acts as 0", [&] { return DG_BitBlt(screen, 0, 0, 8, 8, src, 0, 0, 0, 5, 0); }, {{0, 0, 8, 8, 0}}},
        {"source clipping narrows the blit", [&] { return DG_BitBlt(screen, 10, 10, 100, 100, src, 0, 60, 0, 6, 0); },
         {{10, 10, 4, 64, 3}}},
        {"source equal to destination", [&] { return DG_BitBlt(screen, 0, 0, 8, 8, screen, 0, 4, 4, 6, 0); },
         {{0, 0, 8, 8, 3}}},
        {"the intersection of two rectangles",
         [&] {
             DG_RECT a{0, 0, 10, 10}, b{5, 5, 10, 10};
             return DG_FillRectIntersection(screen, &a, &b, 0x1234);
         },
         {{5, 5, 5, 5, 3}}},
        {"a frame thicker than wide: left and right only",
         [&] {
             DG_DrawFrame(screen, 100, 100, 4, 20, 6, 0x1234);
             return S_OK;
         },
         {{100, 106, 6, 14, 3}, {98, 100, 6, 14, 3}}},
    };
    for (const Case& c : cases) {
        HRESULT result = E_FAIL;
        std::vector<Blit> got = blits_of([&] {
            result = c.draw();
            ASSERT_EQ(DG_WaitComplete(screen), S_OK);
        });
        EXPECT_EQ(result, S_OK) << c.what;
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i].x == c.expected[i].x && got[i].y == c.expected[i].y &&
                        got[i].width == c.expected[i].width && got[i].height == c.expected[i].height &&
                        got[i].rop == c.expected[i].rop)
                << c.what << ": (" << got[i].x << ", " << got[i].y << ", " << got[i].width << ", " << got[i].height
                << ") rop " << got[i].rop;
    }
    // The destination offset moves a fill.
    DG_POINT offset{10, 20};
    int on = 1;
    ASSERT_EQ(DG_SurfaceAttribute(screen, 1, 6, &offset), S_OK);
    ASSERT_EQ(DG_SurfaceAttribute(screen, 1, 2, &on), S_OK);
    std::vector<Blit> moved = blits_of([&] {
        EXPECT_EQ(DG_DrawRectangle(screen, 0, 0, 5, 5, 1, 0), S_OK);
        EXPECT_EQ(DG_WaitComplete(screen), S_OK);
    });
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].x == 10 && moved[0].y == 20 && moved[0].width == 5);
    // The queue wrappers: a delay in a sub-queue, its release, the ring idle.
    SE_QUEUE_HANDLE q = DG_RequestQueue();
    ASSERT_EQ(q & 0xf, 1u);
    EXPECT_EQ(DG_InsertQueueDelay(q, 3), S_OK);
    EXPECT_EQ(DG_ReleaseQueue(q), S_OK);
    EXPECT_EQ(DG_WaitQueueIdle(q), S_OK);
    EXPECT_EQ(DG_CloseSurface(src), S_OK);
    EXPECT_EQ(DG_CloseSurface(screen), S_OK);
}

// A frame's pieces are computed in 64 bits: a size or thickness near INT_MIN, or a position
// near INT_MAX, gives pieces that are refused as negative or beyond int, never wrapped into
// bands across the surface; the pieces that remain are drawn as they are.
TEST_F(Draw, FramesWithExtremeValuesDrawOnlyTheirSoundPieces)
{
    SURFACEDESC desc;
    DG_SURFACE_HANDLE screen = create(1024, 480, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    struct Case {
        const char* what;
        int x, y, w, h, t;
        std::vector<Blit> expected;
    } cases[] = {
        {"an ordinary frame", 100, 100, 40, 30, 3,
         {{100, 100, 37, 3, 3}, {103, 127, 37, 3, 3}, {100, 103, 3, 27, 3}, {137, 100, 3, 27, 3}}},
        {"width INT_MIN", 10, 10, INT32_MIN, 20, 1, {{10, 11, 1, 19, 3}}},
        {"height INT_MIN", 10, 10, 20, INT32_MIN, 1, {{10, 10, 19, 1, 3}}},
        {"width and height INT_MIN", 10, 10, INT32_MIN, INT32_MIN, 1, {}},
        {"thickness INT_MIN", 0, 0, 10, 10, INT32_MIN, {}},
        {"thickness INT_MAX", 0, 0, 10, 10, INT32_MAX, {}},
        {"x near INT_MAX", INT32_MAX - 5, 0, 20, 10, 2, {}},
        {"y near INT_MAX", 0, INT32_MAX - 5, 20, 10, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Blit> got = blits_of([&] {
            DG_DrawFrame(screen, c.x, c.y, c.w, c.h, c.t, 0x1234);
            ASSERT_EQ(DG_WaitComplete(screen), S_OK);
        });
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i].x == c.expected[i].x && got[i].y == c.expected[i].y &&
                        got[i].width == c.expected[i].width && got[i].height == c.expected[i].height)
                << "(" << got[i].x << ", " << got[i].y << ", " << got[i].width << ", " << got[i].height << ")";
    }
    EXPECT_EQ(DG_CloseSurface(screen), S_OK);
}

// DG_FillRectIntersection answers what the drawing answered.
TEST_F(Draw, FillRectIntersectionAnswersTheDrawingsResult)
{
    SURFACEDESC desc;
    DG_SURFACE_HANDLE screen = create(64, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    DG_SURFACE_HANDLE closed = create(16, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    ASSERT_EQ(DG_CloseSurface(closed), S_OK);
    static const uint64_t garbage[64] = {};
    DG_SURFACE_HANDLE never = reinterpret_cast<DG_SURFACE_HANDLE>(const_cast<uint64_t*>(garbage));
    const DG_RECT a{0, 0, 10, 10}, b{5, 5, 10, 10}, apart{20, 20, 5, 5}, left{-10, -10, 20, 20}, wider{-5, -5, 30, 30};
    struct Case {
        const char* what;
        DG_SURFACE_HANDLE dst;
        const DG_RECT *a, *b;
        HRESULT result;
        size_t blits;
    } cases[] = {
        {"an overlap", screen, &a, &b, S_OK, 1},
        {"no overlap: nothing to draw", screen, &a, &apart, S_OK, 0},
        {"a closed surface", closed, &a, &b, E_FAIL, 0},
        {"a surface never created", never, &a, &b, E_FAIL, 0},
        {"an overlap at negative coordinates", screen, &left, &wider, E_FAIL, 0},
        {"no second rectangle", screen, &a, nullptr, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HRESULT result = S_OK;
        std::vector<Blit> got = blits_of([&] {
            printed([&] { result = DG_FillRectIntersection(c.dst, c.a, c.b, 0x1234); });
            ASSERT_EQ(DG_WaitQueueIdle(0), S_OK);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(got.size(), c.blits);
    }
    EXPECT_EQ(DG_CloseSurface(screen), S_OK);
}

// Refused drawings answer E_FAIL with their message and queue nothing: the ring's issued
// count and the recorded counts stay as they were.
TEST_F(Draw, RefusedDrawingsQueueNothing)
{
    SURFACEDESC desc;
    DG_SURFACE_HANDLE dst = create(64, 32, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &desc);
    DG_SURFACE_HANDLE rgba = create(16, 16, PIXEL_FORMAT_RGBA8888, DG_STORAGE_LINEAR, &desc);
    DG_SURFACE_HANDLE wide = create(5000, 2, PIXEL_FORMAT_RGB332, DG_STORAGE_LINEAR, &desc);
    DG_SURFACE_HANDLE closed = create(16, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    ASSERT_EQ(DG_CloseSurface(closed), S_OK);
    static const uint64_t garbage[64] = {};
    DG_SURFACE_HANDLE foreign = reinterpret_cast<DG_SURFACE_HANDLE>(const_cast<uint64_t*>(garbage));
    SE_QUEUE_HANDLE held = DG_RequestQueue();
    ASSERT_NE(held, 0u);
    struct Case {
        const char* what;
        std::function<HRESULT()> draw;
        const char* message;  // null: silent
    } cases[] = {
        {"negative x", [&] { return DG_DrawRectangle(foreign, -1, 0, 4, 4, 0, 0); }, nullptr},
        {"negative sx", [&] { return DG_BitBlt(dst, 0, 0, 4, 4, dst, 0, -3, 0, 6, 0); }, nullptr},
        {"negative height", [&] { return DG_AlphaBlt(dst, 0, 0, 4, -4, nullptr, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0); },
         nullptr},
        {"null destination", [&] { return DG_DrawRectangle(nullptr, 0, 0, 4, 4, 0, 0); },
         "DG_DrawRectangle: Invalid handleDes!\n"},
        {"closed destination", [&] { return DG_BitBlt(closed, 0, 0, 4, 4, dst, 0, 0, 0, 6, 0); },
         "DG_BitBlt: Invalid handleDes!\n"},
        {"foreign destination", [&] { return DG_AlphaBlt(foreign, 0, 0, 4, 4, dst, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0); },
         "DG_AlphaBlt: Invalid handleDes!\n"},
        {"null source of a blit", [&] { return DG_BitBlt(dst, 0, 0, 4, 4, nullptr, 0, 0, 0, 6, 0); },
         "DG_BitBlt: Invalid handleSrc!\n"},
        {"foreign source", [&] { return DG_AlphaBlt(dst, 0, 0, 4, 4, foreign, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0); },
         "DG_AlphaBlt: Invalid handleSrc!\n"},
        {"format without an engine code", [&] { return DG_DrawRectangle(rgba, 0, 0, 4, 4, 0, 0); },
         "cannot be drawn by the engine"},
        {"queue with low nibble 2", [&] { return DG_DrawRectangle(dst, 0, 0, 4, 4, 0, 0x10002); }, "is no queue"},
        {"key mode 3", [&] { return DG_AlphaBlt(dst, 0, 0, 4, 4, dst, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0); },
         "key mode 3"},
        {"x beyond the engine's 12 bits", [&] { return DG_DrawRectangle(wide, 4500, 0, 10, 1, 0, 0); },
         "beyond the engine's fields"},
    };
    uint64_t ring0 = SE_GetIssuedCounter(0);
    uint64_t recorded = dst->recordedCount[0].load();
    for (const Case& c : cases) {
        sim::se_capture(true);
        HRESULT result = S_OK;
        std::string out = printed([&] { result = c.draw(); });
        EXPECT_EQ(result, E_FAIL) << c.what;
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        } else {
            EXPECT_EQ(out, "") << c.what;
        }
        ASSERT_EQ(DG_WaitQueueIdle(0), S_OK);
        EXPECT_TRUE(sim::se_captured().empty()) << c.what;
        EXPECT_EQ(SE_GetIssuedCounter(0), ring0) << c.what;
    }
    sim::se_capture(false);
    EXPECT_EQ(dst->recordedCount[0].load(), recorded);
    EXPECT_EQ(DG_ReleaseQueue(held), S_OK);
    printed([&] { EXPECT_EQ(DG_ReleaseQueue(0), E_FAIL); });
    for (DG_SURFACE_HANDLE s : {dst, rgba, wide})
        EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

// Between pixel sizes the engine reads the source rectangle in the destination's pixels at
// the source's pitch: a blit whose reads would leave the source is refused before anything
// is queued; one whose reads stay inside draws those bytes.
TEST_F(Draw, BlitsBetweenPixelSizesReadOnlyInsideTheSource)
{
    SURFACEDESC sd, dd, nd;
    DG_SURFACE_HANDLE narrow = create(16, 8, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &sd);  // 32 x 8 bytes
    DG_SURFACE_HANDLE dst = create(32, 16, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &dd);
    DG_SURFACE_HANDLE small = create(16, 8, PIXEL_FORMAT_RGB332, DG_STORAGE_LINEAR, &nd);
    for (int i = 0; i < sd.lPitch * sd.dwHeight; ++i)
        sd.pVirtualAddress[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(sd.lPitch, 32);
    struct Case {
        const char* what;
        std::function<HRESULT()> draw;
        bool drawn;
    } cases[] = {
        {"bit blit, 8 x 8 four-byte pixels: the whole source",
         [&] { return DG_BitBlt(dst, 0, 0, 8, 8, narrow, 0, 0, 0, 6, 0); }, true},
        {"bit blit, 9 wide: past the last line", [&] { return DG_BitBlt(dst, 0, 0, 9, 8, narrow, 0, 0, 0, 6, 0); },
         false},
        {"bit blit from (1, 1): past the last line", [&] { return DG_BitBlt(dst, 0, 0, 8, 7, narrow, 0, 1, 1, 6, 0); },
         false},
        {"alpha blit, 9 wide", [&] { return DG_AlphaBlt(dst, 0, 0, 9, 8, narrow, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0); },
         false},
        {"alpha blit, 4 x 7 from (4, 1): inside",
         [&] { return DG_AlphaBlt(dst, 0, 0, 4, 7, narrow, 0, 4, 1, 0, 0, 0, 0, 0, 2, 0, 0); }, true},
        {"one-byte from two-byte pixels: always inside",
         [&] { return DG_BitBlt(small, 0, 0, 16, 8, narrow, 0, 0, 0, 6, 0); }, true},
        {"two-byte from one-byte pixels, 9 wide", [&] { return DG_BitBlt(narrow, 0, 0, 9, 8, small, 0, 0, 0, 6, 0); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t ring0 = SE_GetIssuedCounter(0);
        HRESULT result = E_FAIL;
        std::string out = printed([&] { result = c.draw(); });
        ASSERT_EQ(DG_WaitQueueIdle(0), S_OK);
        if (!c.drawn) {
            EXPECT_EQ(result, E_FAIL);
            EXPECT_NE(out.find("would leave the source"), std::string::npos) << out;
            EXPECT_EQ(SE_GetIssuedCounter(0), ring0);
        } else {
            EXPECT_EQ(result, S_OK) << out;
            EXPECT_GT(SE_GetIssuedCounter(0), ring0);
        }
    }
    // The drawn blit copied the source's bytes four at a time, line by line at its pitch.
    ASSERT_EQ(DG_BitBlt(dst, 0, 0, 8, 8, narrow, 0, 0, 0, 6, 0), S_OK);
    ASSERT_EQ(DG_WaitComplete(dst), S_OK);
    for (int y = 0; y < 8; ++y)
        EXPECT_EQ(memcmp(dd.pVirtualAddress + y * dd.lPitch, sd.pVirtualAddress + y * sd.lPitch, 32), 0) << y;
    for (DG_SURFACE_HANDLE s : {narrow, dst, small})
        EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

// A CPU-locked surface cannot be drawn into or from by its own thread: refused at once,
// never a deadlock.
TEST_F(Draw, DrawingOnesOwnLockedSurfaceIsRefused)
{
    SURFACEDESC desc;
    DG_SURFACE_HANDLE a = create(32, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    DG_SURFACE_HANDLE b = create(32, 32, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    ASSERT_EQ(DG_Lock(a, 0, 0, 32, 32, 0), S_OK);
    std::string out = printed([&] {
        EXPECT_EQ(DG_DrawRectangle(a, 0, 0, 4, 4, 1, 0), E_FAIL);
        EXPECT_EQ(DG_BitBlt(b, 0, 0, 4, 4, a, 0, 0, 0, 6, 0), E_FAIL);
    });
    EXPECT_NE(out.find("DG_DrawRectangle: the destination is locked by this thread!"), std::string::npos) << out;
    EXPECT_NE(out.find("DG_BitBlt: the source is locked by this thread!"), std::string::npos) << out;
    EXPECT_EQ(DG_Unlock(a), S_OK);
    EXPECT_EQ(DG_BitBlt(b, 0, 0, 4, 4, a, 0, 0, 0, 6, 0), S_OK);
    EXPECT_EQ(DG_CloseSurface(a), S_OK);
    EXPECT_EQ(DG_CloseSurface(b), S_OK);
}

// A stalled engine: every wait ends in its time-out, and closing keeps the surface and its
// memory; once the engine runs again the work completes.
TEST_F(Draw, WaitsOnAStalledEngineTimeOutAndKeepTheSurface)
{
    DG_SetWaitTimeout(100);
    SURFACEDESC desc;
    DG_SURFACE_HANDLE s = create(64, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
    sim::se_pause(true);
    ASSERT_EQ(DG_DrawRectangle(s, 0, 0, 64, 64, 0x07E0, 0), S_OK);
    size_t logBefore = dgtest::platform_log().size();
    std::string out = printed([&] {
        EXPECT_EQ(DG_WaitComplete(s), E_FAIL);
        EXPECT_EQ(DG_CloseSurface(s), E_FAIL);
        EXPECT_EQ(DG_Lock(s, 0, 0, 1, 1, 0), E_FAIL);
    });
    EXPECT_NE(out.find("DG_WaitComplete: time-out waiting for the engine!"), std::string::npos) << out;
    EXPECT_NE(out.find("DG_CloseSurface: time-out waiting for the engine!"), std::string::npos) << out;
    EXPECT_NE(out.find("DG_Lock: time-out waiting for the engine!"), std::string::npos) << out;
    EXPECT_EQ(DG_GetSurfaceAddress(s), desc.pVirtualAddress);  // still a surface
    EXPECT_EQ(dgtest::platform_log().substr(logBefore).find("free"), std::string::npos);
    sim::se_pause(false);
    DG_SetWaitTimeout(3000);
    ASSERT_EQ(DG_WaitComplete(s), S_OK);
    EXPECT_EQ(reinterpret_cast<uint16_t*>(desc.pVirtualAddress)[64 * 64 - 1], 0x07E0);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

// Work in a sub-queue counts once the sub-queue is released: a wait before that times out.
TEST_F(Draw, WorkInAHeldSubQueueIsNotCompleteUntilReleased)
{
    DG_SetWaitTimeout(100);
    SURFACEDESC desc;
    DG_SURFACE_HANDLE s = create(64, 64, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR, &desc);
    SE_QUEUE_HANDLE q = DG_RequestQueue();
    ASSERT_EQ(q & 0xf, 1u);
    ASSERT_EQ(DG_DrawRectangle(s, 0, 0, 64, 64, 0x80112233, q), S_OK);
    std::string out = printed([&] {
        EXPECT_EQ(DG_WaitComplete(s), E_FAIL);
        EXPECT_EQ(DG_CloseSurface(s), E_FAIL);
    });
    EXPECT_NE(out.find("time-out"), std::string::npos);
    EXPECT_EQ(DG_ReleaseQueue(q), S_OK);
    DG_SetWaitTimeout(3000);
    ASSERT_EQ(DG_WaitComplete(s), S_OK);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(desc.pVirtualAddress)[64 * 64 - 1], 0x80112233u);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

// Block-mode surfaces borrow the four DCU slots; the entries, as the model decodes them, name
// each live surface's own address and pitch; a fifth surface reclaims an idle slot; a
// closed surface's entry no longer names its memory.
TEST_F(Draw, BlockSurfacesShareTheFourDcuSlots)
{
    std::vector<DG_SURFACE_HANDLE> surfaces;
    std::vector<SURFACEDESC> descs(6);
    for (int i = 0; i < 6; ++i)
        surfaces.push_back(create(100 + 40 * i, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &descs[i]));
    auto expect_entry = [&](int i) {
        int slot = surfaces[i]->dcuSlot;
        ASSERT_GE(slot, 0) << i;
        uint32_t address = 0, pitch = 0;
        ASSERT_TRUE(sim::dcu_picture(124 + slot, &address, &pitch));
        EXPECT_EQ(address, descs[i].dwPhysicalAddress) << i;
        EXPECT_EQ(pitch, static_cast<uint32_t>(surfaces[i]->pitch)) << i;
    };
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(DG_DrawRectangle(surfaces[i], 0, 0, 8, 8, 0xF800, 0), S_OK) << i;
        expect_entry(i);
    }
    int holders = 0;
    for (DG_SURFACE_HANDLE s : surfaces)
        holders += s->dcuSlot >= 0;
    EXPECT_EQ(holders, 4);
    // With the engine stalled no holder is idle: a fifth surface gets no slot in time.
    DG_SetWaitTimeout(100);
    int without = 0;
    while (surfaces[without]->dcuSlot >= 0)
        ++without;
    sim::se_pause(true);
    for (DG_SURFACE_HANDLE s : surfaces) {
        if (s->dcuSlot >= 0) {
            ASSERT_EQ(DG_DrawRectangle(s, 0, 0, 4, 4, 0x001F, 0), S_OK);
        }
    }
    printed([&] { EXPECT_EQ(DG_DrawRectangle(surfaces[without], 0, 0, 4, 4, 1, 0), E_FAIL); });
    sim::se_pause(false);
    DG_SetWaitTimeout(3000);
    // The CPU lock of a block surface takes a slot as well and marks it locked.
    ASSERT_EQ(DG_Lock(surfaces[without], 0, 0, 1, 1, 0), S_OK);
    EXPECT_EQ(surfaces[without]->locked.load(), 1);
    expect_entry(without);
    EXPECT_EQ(reinterpret_cast<uint16_t*>(descs[without].pVirtualAddress)[0], 0xF800);
    EXPECT_EQ(DG_Unlock(surfaces[without]), S_OK);
    EXPECT_EQ(surfaces[without]->locked.load(), 0);
    int slot = surfaces[without]->dcuSlot;
    EXPECT_EQ(DG_CloseSurface(surfaces[without]), S_OK);
    uint32_t address = 1, pitch = 1;
    EXPECT_TRUE(sim::dcu_picture(124 + slot, &address, &pitch));
    EXPECT_EQ(address, 0u);
    for (int i = 0; i < 6; ++i)
        if (i != without)
            printed([&] { EXPECT_EQ(DG_CloseSurface(surfaces[i]), S_OK); });
}

}  // namespace

namespace {

// Under ThreadSanitizer at once: four threads draw into their own surfaces on the main ring
// and on sub-queues, blitting from a surface that a fifth thread keeps locking and rewriting;
// two more threads draw into six block-mode surfaces that contend for the four DCU slots.
// Every surface ends equal to its reference, without a race, a deadlock or a refusal.
TEST_F(Draw, ThreadedDrawersLockersAndSlotContention)
{
    constexpr int kRounds = 12;
    ref::Scale scale;
    Pair source;
    std::mt19937 seedRandom(4242);
    source.desc = SURFACEDESC{};
    source.desc.dwWidth = 64;
    source.desc.dwHeight = 48;
    source.desc.pixelFormat = PIXEL_FORMAT_RGB565;
    source.desc.storageMode = DG_STORAGE_LINEAR;
    printed([&] { source.handle = DG_CreateSurface(&source.desc); });
    ASSERT_NE(source.handle, nullptr);
    fill_random(source, seedRandom);

    // Work in a held sub-queue is complete only once it is released, so a sub-queue drawer
    // that blitted from the locked surface would hold up the locker until its release; the
    // sub-queue drawers read a source nobody locks.
    Pair still;
    still.handle = create(64, 48, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &still.desc);
    fill_random(still, seedRandom);

    std::vector<Pair> drawn(4), blocks(6);
    for (Pair& p : drawn) {
        SURFACEDESC desc;
        p.handle = create(64, 48, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &desc);
        p.desc = desc;
        fill_random(p, seedRandom);
    }
    for (Pair& p : blocks) {
        SURFACEDESC desc;
        p.handle = create(48, 16, PIXEL_FORMAT_ARGB4444, DG_STORAGE_BLOCK, &desc);
        p.desc = desc;
        fill_random(p, seedRandom);
    }

    std::atomic<int> refusals{0};
    std::atomic<bool> drawing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            Pair& dst = drawn[t];
            Pair& from = t % 2 ? still : source;
            for (int round = 0; round < kRounds; ++round) {
                SE_QUEUE_HANDLE q = t % 2 ? DG_RequestQueue() : 0;
                if (t % 2 && !q) {
                    refusals++;
                    continue;
                }
                for (int i = 0; i < 6; ++i) {
                    int x = random() % 60, y = random() % 40, w = random() % 30, h = random() % 20;
                    int sx = random() % 60, sy = random() % 40;
                    uint32_t colour = random() & 0xFFFF;
                    HRESULT r;
                    switch (random() % 3) {
                    case 0:
                        r = DG_DrawRectangle(dst.handle, x, y, w, h, colour, q);
                        ref::draw_rectangle(scale, dst.ref, x, y, w, h, colour);
                        break;
                    case 1: {
                        int rop = 5 + random() % 10;
                        r = DG_BitBlt(dst.handle, x, y, w, h, from.handle, colour, sx, sy, rop, q);
                        ref::bit_blt(scale, dst.ref, x, y, w, h, &from.ref, colour, sx, sy, rop);
                        break;
                    }
                    default:
                        r = DG_AlphaBlt(dst.handle, x, y, w, h, from.handle, colour, sx, sy, 3, 0, 0, 0, 0, 2, 0, q);
                        ref::alpha_blt(scale, dst.ref, x, y, w, h, &from.ref, colour, sx, sy, 3, 0, 0, false, 0, 2,
                                       0);
                        break;
                    }
                    refusals += r != S_OK;
                }
                // Released sub-queues run in no set order among themselves: the next batch
                // on this surface waits for this one.
                if (q) {
                    refusals += DG_ReleaseQueue(q) != S_OK;
                    refusals += DG_WaitComplete(dst.handle) != S_OK;
                }
            }
        });
    // The locker rewrites the source with the bytes it holds, so that every blit reads the same.
    threads.emplace_back([&] {
        while (drawing.load()) {
            if (DG_Lock(source.handle, 0, 0, 64, 48, 0) != S_OK) {
                refusals++;
                break;
            }
            memcpy(DG_GetSurfaceAddress(source.handle), source.ref.bytes.data(), source.ref.bytes.size());
            refusals += DG_Unlock(source.handle) != S_OK;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(200 + t);
            for (int round = 0; round < kRounds * 3; ++round) {
                Pair& dst = blocks[t * 3 + random() % 3];
                int x = random() % 48, y = random() % 16, w = random() % 20, h = random() % 10;
                uint32_t colour = random() & 0xFFFF;
                refusals += DG_DrawRectangle(dst.handle, x, y, w, h, colour, 0) != S_OK;
                ref::draw_rectangle(scale, dst.ref, x, y, w, h, colour);
            }
        });
    for (int t = 0; t < 4; ++t)
        threads[t].join();
    drawing = false;
    for (size_t t = 4; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(refusals.load(), 0);
    for (Pair* p : {&source, &still}) {
        ASSERT_EQ(DG_WaitComplete(p->handle), S_OK);
        expect_equal(*p, "source");
    }
    for (Pair& p : drawn) {
        ASSERT_EQ(DG_WaitComplete(p.handle), S_OK);
        expect_equal(p, &p - drawn.data() == 1 || &p - drawn.data() == 3 ? "sub-queue drawer" : "main-ring drawer");
    }
    for (Pair& p : blocks) {
        ASSERT_EQ(DG_WaitComplete(p.handle), S_OK);
        expect_equal(p, "block");
    }
    printed([&] {
        for (Pair* p : {&source, &still})
            EXPECT_EQ(DG_CloseSurface(p->handle), S_OK);
        for (Pair& p : drawn)
            EXPECT_EQ(DG_CloseSurface(p.handle), S_OK);
        for (Pair& p : blocks)
            EXPECT_EQ(DG_CloseSurface(p.handle), S_OK);
    });
}

}  // namespace

namespace {

// A DCU entry keeps the address in granules (14 bits) and the pitch in 256-byte units (6
// bits): anything else would name other memory, so it is refused and the entry unchanged.
TEST_F(Draw, DcuEntriesNamingOtherMemoryAreRefused)
{
    dgtest::set_page_size_code(2);  // 8 KiB granules: addresses below 128 MiB
    struct Case {
        uint32_t address, pitch;
        HRESULT expected;
    } cases[] = {
        {0x4000000, 1536, S_OK},      {0x4000000 + 4096, 1536, E_FAIL}, {0x8000000, 256, E_FAIL},
        {0x7FFE000, 63 * 256, S_OK},  {0x4000000, 64 * 256, E_FAIL},    {0x4000000, 300, E_FAIL},
    };
    int slot = -1;
    ASSERT_EQ(DcuIdxTake(&slot), S_OK);
    for (const Case& c : cases) {
        uint32_t before = 0, beforePitch = 0;
        sim::dcu_picture(124 + slot, &before, &beforePitch);
        HRESULT result = S_OK;
        printed([&] { result = DcuIdxProgram(slot, c.address, c.pitch); });
        EXPECT_EQ(result, c.expected) << std::hex << c.address << " " << std::dec << c.pitch;
        uint32_t address = 0, pitch = 0;
        ASSERT_TRUE(sim::dcu_picture(124 + slot, &address, &pitch));
        EXPECT_EQ(address, c.expected == S_OK ? c.address : before);
        EXPECT_EQ(pitch, c.expected == S_OK ? c.pitch : beforePitch);
    }
    printed([&] { EXPECT_EQ(DcuIdxProgram(slot, 0, 0), S_OK); });
    EXPECT_EQ(DcuIdxFree(slot), S_OK);
    // Formats without an engine code have no colour-format register value.
    for (PIXEL_FORMAT format : {3, 4, 5, 9, 10, 11, 12, 13, -1})
        printed([&] { EXPECT_EQ(SetColorFormat(0, format), E_FAIL) << format; });
    EXPECT_EQ(SetColorFormat(0, PIXEL_FORMAT_ARGB4444), S_OK);
}

}  // namespace

namespace {

// One layout for a block-mode picture: what the Streaming Engine drew at the descriptor's
// pitch is what the move-data engine copies out through the picture's DCU entry.
TEST_F(Draw, BlockPicturesHaveOneLayoutForBothEngines)
{
    SURFACEDESC desc;
    DG_SURFACE_HANDLE s = create(300, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &desc);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->pitch, desc.lPitch);  // 768 for the entry, 1024 for the engine and the CPU
    std::mt19937 random(5);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(DG_DrawRectangle(s, random() % 300, random() % 16, random() % 100, random() % 8, random() & 0xFFFF, 0),
                  S_OK);
    ASSERT_EQ(DG_Lock(s, 0, 0, 0, 0, 0), S_OK);
    DCU_SLOT_RECORD slot;
    ASSERT_EQ(DcuIdxQuery(s->dcuSlot, &slot), S_OK);
    uint32_t lineBytes = static_cast<uint32_t>(desc.dwWidth) * 2;
    BYTE* uncached = nullptr;
    uint32_t physical = 0;
    void* linear = pli_allocContinuousMemoryMesg("test", lineBytes * 16, &uncached, &physical);
    ASSERT_NE(linear, nullptr);
    ASSERT_NE(md_copyBlockToLinear(slot.index, physical, lineBytes, 16, lineBytes, 0, 0), 0u);
    ASSERT_EQ(md_waitIdle(), S_OK);
    for (int y = 0; y < 16; ++y)
        EXPECT_EQ(memcmp(uncached + y * lineBytes, desc.pVirtualAddress + y * desc.lPitch, lineBytes), 0) << y;
    EXPECT_EQ(DG_Unlock(s), S_OK);
    pli_freeContinuousMemory("test", linear);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

}  // namespace

namespace {

// The blit under test tells when it waits for its source with the destination given back,
// and stays there (its first wait) until the test has re-described the destination.
std::atomic<int> g_sourceWaits{0}, g_redescribed{0};

void hold_first_source_wait()
{
    if (g_sourceWaits.fetch_add(1) == 0)
        dgtest::wait_until_above(g_redescribed, 0);
}

// A blit clips against the destination it draws into. While it waits for a source another
// thread holds with DG_Lock, the destination, 64 x 64 at 128-byte lines, is re-described in
// place as 512 x 8 at 1024-byte lines (the same 8 KiB): the 64 x 16 blit, clipped before the
// wait, draws 64 x 8 in the new layout and nothing in the surface after it in the pool.
TEST_F(Draw, ThreadedABlitClipsAgainstTheDestinationItHoldsAfterWaitingForTheSource)
{
    struct Case {
        const char* what;
        std::function<HRESULT(DG_SURFACE_HANDLE, DG_SURFACE_HANDLE)> blit;
    } cases[] = {
        {"DG_BitBlt", [](DG_SURFACE_HANDLE d, DG_SURFACE_HANDLE s) { return DG_BitBlt(d, 0, 0, 64, 16, s, 0, 0, 0, 6, 0); }},
        {"DG_AlphaBlt",
         [](DG_SURFACE_HANDLE d, DG_SURFACE_HANDLE s) {
             return DG_AlphaBlt(d, 0, 0, 64, 16, s, 0, 0, 0, 0, 0xFF, 0, 0, 0, 2, 0, 0);
         }},
    };
    struct Observer {
        Observer() { dg_setSourceWaitObserver(hold_first_source_wait); }
        ~Observer() { dg_setSourceWaitObserver(nullptr); }
    } observer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SURFACEDESC moving, guard, source;
        DG_SURFACE_HANDLE sm = create(64, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &moving);
        DG_SURFACE_HANDLE sg = create(256, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &guard);
        DG_SURFACE_HANDLE ss = create(64, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &source);
        ASSERT_EQ(guard.dwPhysicalAddress, moving.dwPhysicalAddress + 8192);
        const size_t guardBytes = size_t(guard.lPitch) * size_t(guard.dwHeight);
        std::memset(moving.pVirtualAddress, 0x5A, 8192);
        std::memset(guard.pVirtualAddress, 0xC3, guardBytes);
        std::memset(source.pVirtualAddress, 0, 8192);
        g_sourceWaits = 0;
        g_redescribed = 0;
        ASSERT_EQ(DG_Lock(ss, 0, 0, 0, 0, 0), S_OK);
        HRESULT r = E_FAIL;
        std::string out;
        std::thread blitter([&] { out = printed([&] { r = c.blit(sm, ss); }); });
        const bool waited = dgtest::wait_until_above(g_sourceWaits, 0);
        SURFACEDESC wide = moving;
        wide.dwWidth = 512;
        wide.dwHeight = 8;
        DG_SURFACE_HANDLE modified = DG_ModifySurface(sm, &wide);
        g_redescribed = 1;
        EXPECT_EQ(DG_Unlock(ss), S_OK);
        blitter.join();
        ASSERT_TRUE(waited);
        ASSERT_EQ(modified, sm);
        EXPECT_EQ(r, S_OK) << out;
        ASSERT_EQ(DG_WaitComplete(sm), S_OK);
        EXPECT_EQ(std::count(guard.pVirtualAddress, guard.pVirtualAddress + guardBytes, 0xC3), long(guardBytes));
        // The first 128 bytes of each of the eight 1024-byte lines are the source's zeros.
        for (int line = 0; line < 8; ++line) {
            const uint8_t* at = moving.pVirtualAddress + line * 1024;
            EXPECT_EQ(std::count(at, at + 128, 0), 128) << "line " << line;
            EXPECT_EQ(std::count(at + 128, at + 1024, 0x5A), 1024 - 128) << "line " << line;
        }
        printed([&] {
            for (DG_SURFACE_HANDLE s : {sm, sg, ss})
                EXPECT_EQ(DG_CloseSurface(s), S_OK);
        });
    }
}

}  // namespace
