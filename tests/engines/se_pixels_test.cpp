// se_pixels_test.cpp: the pixels the simulated Streaming Engine draws for fills, copies,
// raster operations, fades, source-over blends, colour keys and stretches, against pixman on
// the same buffers (blends within one step of each channel) or the test's own arithmetic.
#include "engines_fixture.h"

#include <pixman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace test {
namespace {

struct Channel {
    int shift, bits;
};

struct Format {
    const char* name;
    SE_COLOR_FORMAT code;
    pixman_format_code_t pixman;
    pixman_format_code_t opaque;  // the same bits with the alpha ignored
    int bpp;
    std::vector<Channel> channels;  // r, g, b[, a]
};

const Format kFormats[] = {
    {"r3g3b2", SE_FORMAT_RGB332, PIXMAN_r3g3b2, PIXMAN_r3g3b2, 1, {{5, 3}, {2, 3}, {0, 2}}},
    {"r5g6b5", SE_FORMAT_RGB565, PIXMAN_r5g6b5, PIXMAN_r5g6b5, 2, {{11, 5}, {5, 6}, {0, 5}}},
    {"a1r5g5b5", SE_FORMAT_ARGB1555, PIXMAN_a1r5g5b5, PIXMAN_x1r5g5b5, 2, {{10, 5}, {5, 5}, {0, 5}, {15, 1}}},
    {"a4r4g4b4", SE_FORMAT_ARGB4444, PIXMAN_a4r4g4b4, PIXMAN_x4r4g4b4, 2, {{8, 4}, {4, 4}, {0, 4}, {12, 4}}},
    {"a8r8g8b8", SE_FORMAT_ARGB8888, PIXMAN_a8r8g8b8, PIXMAN_x8r8g8b8, 4, {{16, 8}, {8, 8}, {0, 8}, {24, 8}}},
};

constexpr int kWidth = 29, kHeight = 23, kPitch = 128;

uint32_t get(const uint8_t* buffer, const Format& f, int x, int y)
{
    uint32_t v = 0;
    memcpy(&v, buffer + y * kPitch + x * f.bpp, static_cast<size_t>(f.bpp));
    return v;
}

void put(uint8_t* buffer, const Format& f, int x, int y, uint32_t v)
{
    memcpy(buffer + y * kPitch + x * f.bpp, &v, static_cast<size_t>(f.bpp));
}

uint32_t alpha_mask(const Format& f)
{
    if (f.channels.size() < 4)
        return 0;
    return ((1u << f.channels[3].bits) - 1) << f.channels[3].shift;
}

// Deterministic pixels; the destination's alpha is opaque (blends keep it, pixman's over
// an opaque destination does too).
void pattern(uint8_t* buffer, const Format& f, uint32_t seed, bool opaque)
{
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            uint32_t v = seed >> 8;
            put(buffer, f, x, y, opaque ? v | alpha_mask(f) : v);
        }
}

class SePixels : public Engines {
protected:
    void prepare(const Format& f, bool opaqueSource)
    {
        src_ = alloc(kPitch * kHeight);
        dst_ = alloc(kPitch * kHeight);
        pattern(src_.cached, f, 7, opaqueSource);
        pattern(dst_.cached, f, 99, true);
        refSrc_.assign(src_.cached, src_.cached + kPitch * kHeight);
        refDst_.assign(dst_.cached, dst_.cached + kPitch * kHeight);
        ASSERT_EQ(SE_SetColorFormat(0, f.code, 0, 0, 1, 1), S_OK);
        ASSERT_EQ(SE_SetSurfaceSlot(0, 0, src_.phys, kPitch, 0), S_OK);
        ASSERT_EQ(SE_SetSurfaceSlot(0, 1, dst_.phys, kPitch, 0), S_OK);
    }

    pixman_image_t* image(std::vector<uint8_t>& bytes, pixman_format_code_t format)
    {
        return pixman_image_create_bits(format, kWidth, kHeight, reinterpret_cast<uint32_t*>(bytes.data()), kPitch);
    }

    // Every channel of every pixel within tolerance steps of the reference.
    void expect_destination(const Format& f, int tolerance)
    {
        ASSERT_EQ(SE_WaitIdle(0), S_OK);
        int bad = 0;
        for (int y = 0; y < kHeight && bad < 5; ++y)
            for (int x = 0; x < kWidth && bad < 5; ++x) {
                uint32_t got = get(dst_.cached, f, x, y), want = get(refDst_.data(), f, x, y);
                for (const Channel& c : f.channels) {
                    int g = static_cast<int>(got >> c.shift & ((1u << c.bits) - 1));
                    int w = static_cast<int>(want >> c.shift & ((1u << c.bits) - 1));
                    if (std::abs(g - w) > tolerance) {
                        ADD_FAILURE() << f.name << " pixel (" << x << ", " << y << ") is 0x" << std::hex << got
                                      << ", pixman has 0x" << want;
                        ++bad;
                        break;
                    }
                }
            }
    }

    Block src_, dst_;
    std::vector<uint8_t> refSrc_, refDst_;
};

// The pixel operations the graphics layer asks for, one per row of the table.
TEST_F(SePixels, FillsCopiesFadesAndSourceOverMatchPixman)
{
    SE_RECT d{5, 4, 15, 20, 0, 1, 0, 0};
    SE_RECT s{2, 1, 15, 20, 0, 0, 0, 0};
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        // Fill: without the slot flag both sides are slot 0 and the source is register 88.
        prepare(f, true);
        uint32_t color = 0xa5c3e187u & (f.bpp == 4 ? 0xffffffffu : (1u << (8 * f.bpp)) - 1);
        ASSERT_EQ(SE_SetSurfaceSlot(0, 0, dst_.phys, kPitch, 0), S_OK);
        ASSERT_EQ(SE_SetConstantColor(0, color), S_OK);
        ASSERT_EQ(SE_BitBlt(0, nullptr, &d, nullptr, &d, 6, 0, 6, 0, 0, 0, 0, 4, 4, 0, 3), S_OK);
        pixman_fill(reinterpret_cast<uint32_t*>(refDst_.data()), kPitch / 4, f.bpp * 8, d.x, d.y, d.width, d.height,
                    color);
        expect_destination(f, 0);

        // Copy.
        prepare(f, false);
        ASSERT_EQ(SE_BitBlt(0, nullptr, &d, nullptr, &s, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 3), S_OK);
        pixman_image_t* si = image(refSrc_, f.pixman);
        pixman_image_t* di = image(refDst_, f.pixman);
        pixman_image_composite32(PIXMAN_OP_SRC, si, nullptr, di, s.x, s.y, 0, 0, d.x, d.y, d.width, d.height);
        expect_destination(f, 0);
        pixman_image_unref(si);
        pixman_image_unref(di);

        // Fade: source alpha a, destination alpha 255 - a (the alpha registers).
        prepare(f, false);
        const uint8_t a = 0x60;
        ASSERT_EQ(SE_BitBlt(0, nullptr, &d, nullptr, &s, 0, a, 0, 255 - a, 0, 0, 1, 0, 4, 0, 0), S_OK);
        si = image(refSrc_, f.opaque);
        di = image(refDst_, f.pixman);
        pixman_color_t mask_color{0, 0, 0, static_cast<uint16_t>(a * 257)};
        pixman_image_t* mask = pixman_image_create_solid_fill(&mask_color);
        pixman_image_composite32(PIXMAN_OP_OVER, si, mask, di, s.x, s.y, 0, 0, d.x, d.y, d.width, d.height);
        expect_destination(f, 1);
        pixman_image_unref(mask);
        pixman_image_unref(si);
        pixman_image_unref(di);

        // Per-pixel source over: factors source alpha and 255 - source alpha.
        prepare(f, false);
        ASSERT_EQ(SE_BitBlt(0, nullptr, &d, nullptr, &s, 3, 0, 2, 0, 0, 0, 1, 0, 4, 0, 0), S_OK);
        si = image(refSrc_, f.opaque);
        pixman_image_t* alpha = image(refSrc_, f.pixman);
        di = image(refDst_, f.pixman);
        pixman_image_composite32(PIXMAN_OP_OVER, si, alpha, di, s.x, s.y, s.x, s.y, d.x, d.y, d.width, d.height);
        expect_destination(f, 1);
        pixman_image_unref(alpha);
        pixman_image_unref(si);
        pixman_image_unref(di);
    }
}

TEST_F(SePixels, RasterOperationsKeysAndOutputAlphaFollowTheRules)
{
    const Format& f = kFormats[4];  // a8r8g8b8
    SE_RECT d{3, 2, 10, 12, 0, 1, 0, 0};
    SE_RECT s{0, 0, 10, 12, 0, 0, 0, 0};
    struct Case {
        const char* name;
        uint8_t rop;
        uint32_t (*op)(uint32_t s, uint32_t d);
    } cases[] = {
        {"and", 0, [](uint32_t a, uint32_t b) { return a & b; }},
        {"or", 1, [](uint32_t a, uint32_t b) { return a | b; }},
        {"xor", 2, [](uint32_t a, uint32_t b) { return a ^ b; }},
        {"copy", 3, [](uint32_t a, uint32_t) { return a; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(f, false);
        // With output alpha 0x33: the result's alpha is replaced.
        ASSERT_EQ(SE_BitBlt(0, nullptr, &d, nullptr, &s, 6, 0, 6, 0, 1, 0x33, 1, 0, 4, 0, c.rop), S_OK);
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x) {
                uint32_t v = c.op(get(refSrc_.data(), f, s.x + x, s.y + y), get(refDst_.data(), f, d.x + x, d.y + y));
                put(refDst_.data(), f, d.x + x, d.y + y, (v & 0x00ffffff) | 0x33000000);
            }
        expect_destination(f, 0);
    }

    // Blend option 1 skips source pixels equal to the key; 2 writes only where the
    // destination equals it. Factors 4 and 0 (with destination alpha 0) copy the source.
    for (uint8_t option : {1, 2}) {
        SCOPED_TRACE(option);
        prepare(f, false);
        uint32_t key = option == 1 ? get(refSrc_.data(), f, 4, 5) : get(refDst_.data(), f, d.x + 6, d.y + 7);
        put(src_.cached, f, 1, 1, key);
        put(refSrc_.data(), f, 1, 1, key);
        ASSERT_EQ(SE_SetColorKey(0, key), S_OK);
        ASSERT_EQ(SE_BitBlt(0, nullptr, &d, nullptr, &s, 4, 0, 0, 0, 0, 0, 1, 0, 4, option, 0), S_OK);
        int written = 0;
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x) {
                uint32_t sv = get(refSrc_.data(), f, x, y), dv = get(refDst_.data(), f, d.x + x, d.y + y);
                bool write = option == 1 ? sv != key : dv == key;
                if (write) {
                    put(refDst_.data(), f, d.x + x, d.y + y, (sv & 0x00ffffff) | (dv & 0xff000000));
                    ++written;
                }
            }
        EXPECT_GT(written, 0);
        expect_destination(f, 0);
    }
}

TEST_F(SePixels, OverlappingCopiesAndStretchesSampleTheSource)
{
    const Format& f = kFormats[1];  // r5g6b5
    prepare(f, false);
    // Inside one surface, the destination below and right of the source: memmove's result.
    ASSERT_EQ(SE_SetSurfaceSlot(0, 0, dst_.phys, kPitch, 0), S_OK);
    SE_RECT d{4, 3, 15, 20, 0, 1, 0, 0};
    SE_RECT s{2, 1, 15, 20, 0, 0, 0, 0};
    ASSERT_EQ(SE_BitBlt(0, nullptr, &d, nullptr, &s, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 3), S_OK);
    std::vector<uint8_t> before = refDst_;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            put(refDst_.data(), f, d.x + x, d.y + y, get(before.data(), f, s.x + x, s.y + y));
    expect_destination(f, 0);

    // 7 x 5 source pixels to 20 x 13 (growing), and to 3 x 2 (shrinking).
    struct Case {
        uint16_t sw, sh, dw, dh;
    } cases[] = {{7, 5, 20, 13}, {20, 13, 3, 2}, {9, 9, 9, 4}};
    for (const Case& c : cases) {
        prepare(f, false);
        SE_RECT sd{2, 3, c.dh, c.dw, 0, 1, 0, 0};
        SE_RECT ss{1, 1, c.sh, c.sw, 0, 0, 0, 0};
        auto direction = [](uint16_t from, uint16_t to, uint8_t* mode, uint32_t* ratio, uint32_t* step) {
            *mode = to > from ? 0 : to < from ? 1 : 2;
            *ratio = *mode == 0 ? 10000u * to / from : *mode == 1 ? 10000u * from / to : 10000;
            *step = *mode == 0 ? 163840000u / *ratio : *mode == 1 ? *ratio * 16384u / 10000u : 16384;
        };
        uint8_t vm, hm;
        uint32_t vr, hr, vs, hs;
        direction(c.sh, c.dh, &vm, &vr, &vs);
        direction(c.sw, c.dw, &hm, &hr, &hs);
        ASSERT_EQ(SE_StretchBlt(0, nullptr, &sd, nullptr, &ss, vm, vr, 0, hm, hr, 0, 1, 0, 0), S_OK);
        for (uint32_t y = 0; y < c.dh; ++y)
            for (uint32_t x = 0; x < c.dw; ++x)
                put(refDst_.data(), f, sd.x + x, sd.y + y,
                    get(refSrc_.data(), f, ss.x + sample(x, hs, c.sw), ss.y + sample(y, vs, c.sh)));
        expect_destination(f, 0);
    }

    // Coefficients other than table 0's (here the vertical direction's table 1) are a
    // fault: logged, nothing drawn.
    prepare(f, false);
    uint32_t errors = sim::se_model_errors();
    SE_RECT sd{0, 0, 10, 10, 0, 1, 0, 0}, ss{0, 0, 5, 5, 0, 0, 0, 0};
    ASSERT_EQ(SE_StretchBlt(0, nullptr, &sd, nullptr, &ss, 0, 20000, 1, 0, 20000, 0, 1, 0, 0), S_OK);
    expect_destination(f, 0);
    EXPECT_EQ(sim::se_model_errors() - errors, 1u);
    EXPECT_NE(se_log().find("vertical coefficient 0 is -288, table 0 has 515"), std::string::npos) << se_log();
    expect_model_errors_ = true;
}

// Stretches within one surface read the source whole first, and the key compares pixels in
// the format's size (the bits above it are not part of the key), in every format and in
// random overlapping rectangles.
TEST_F(SePixels, StretchesInOneSurfaceAndKeysFollowTheBlitsRules)
{
    std::mt19937 rng(36);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 60; ++round) {
        const Format& f = kFormats[round % 5];
        SCOPED_TRACE(std::string(f.name) + " round " + std::to_string(round));
        prepare(f, true);
        ASSERT_EQ(SE_SetSurfaceSlot(0, 0, dst_.phys, kPitch, 0), S_OK);
        uint16_t sw = uint16_t(pick(1, 16)), sh = uint16_t(pick(1, 12)), dw = uint16_t(pick(1, 20)),
                 dh = uint16_t(pick(1, 15));
        uint16_t sx = uint16_t(pick(0, kWidth - sw)), sy = uint16_t(pick(0, kHeight - sh));
        // The destination near the source, so that most rounds overlap.
        uint16_t dx = uint16_t(std::clamp(sx + pick(-4, 4), 0, kWidth - dw));
        uint16_t dy = uint16_t(std::clamp(sy + pick(-4, 4), 0, kHeight - dh));
        // A key with bits above the pixel: one of the source's own values beneath them.
        bool keyed = round % 2 == 1;
        uint32_t key = get(refDst_.data(), f, sx + sw / 2, sy + sh / 2);
        if (f.bpp < 4)
            key |= 0x5a5a0000u << (8 * (f.bpp - 1)) & ~((1u << (8 * f.bpp)) - 1);
        SE_RECT d{dx, dy, dh, dw, 0, 1, 0, 0}, sr{sx, sy, sh, sw, 0, 0, 0, 0};
        if (keyed) {
            ASSERT_EQ(SE_SetColorKey(0, key), S_OK);
        }
        uint8_t vMode = dh > sh ? 0 : dh < sh ? 1 : 2, hMode = dw > sw ? 0 : dw < sw ? 1 : 2;
        auto ratio = [](uint16_t from, uint16_t to) {
            return to > from ? 10000u * to / from : to < from ? 10000u * from / to : 10000u;
        };
        ASSERT_EQ(SE_StretchBlt(0, nullptr, &d, nullptr, &sr, vMode, ratio(sh, dh), 0, hMode, ratio(sw, dw), 0, 1,
                                keyed ? 1 : 0, 0),
                  S_OK);
        // The steps the encoder derives from the ratios.
        auto step = [](uint8_t mode, uint32_t r) {
            return mode == 0 ? 163840000u / r : mode == 1 ? r * 16384u / 10000u : 16384u;
        };
        uint32_t vStep = step(vMode, ratio(sh, dh)), hStep = step(hMode, ratio(sw, dw));
        const std::vector<uint8_t> before = refDst_;
        uint32_t mask = f.bpp == 4 ? 0xffffffffu : (1u << (8 * f.bpp)) - 1;
        for (uint32_t y = 0; y < dh; ++y)
            for (uint32_t x = 0; x < dw; ++x) {
                uint32_t v = get(before.data(), f, sx + sample(x, hStep, sw), sy + sample(y, vStep, sh));
                if (!(keyed && v == (key & mask)))
                    put(refDst_.data(), f, dx + x, dy + y, v);
            }
        expect_destination(f, 0);
    }
}

}  // namespace
}  // namespace test
