// dg_reference_test.cpp: the tests' rasteriser held against pixman, an outside library, where
// pixman expresses the same drawing: fills and copies byte for byte, a fade (constant alphas
// a and 255 - a) and per-pixel source-over within one step of rounding.
#include "dg_reference.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

ref::Surface random_surface(std::mt19937& random, int format, int width, int height)
{
    ref::Surface s;
    s.format = format;
    s.width = width;
    s.height = height;
    s.pitch = width * ref::bytes_per_pixel(format);
    s.bytes.resize(static_cast<size_t>(s.pitch) * height);
    for (uint8_t& b : s.bytes)
        b = static_cast<uint8_t>(random());
    return s;
}

pixman_image_t* image_of(ref::Surface& s, pixman_format_code_t format)
{
    return pixman_image_create_bits(format, s.width, s.height, reinterpret_cast<uint32_t*>(s.bytes.data()), s.pitch);
}

// Fills and copies in the four pixman formats that share a layout with an engine format.
TEST(Reference, FillsAndCopiesEqualPixman)
{
    struct Format {
        int pixelFormat;
        pixman_format_code_t pixman;
    } formats[] = {{0, PIXMAN_r3g3b2}, {1, PIXMAN_r5g6b5}, {2, PIXMAN_a8r8g8b8}, {7, PIXMAN_a1r5g5b5},
                   {8, PIXMAN_a4r4g4b4}};
    std::mt19937 random(11);
    ref::Scale scale;
    for (const Format& f : formats) {
        ref::Surface src = random_surface(random, f.pixelFormat, 40, 30);
        ref::Surface dst = random_surface(random, f.pixelFormat, 40, 30);
        ref::Surface theirs = dst;
        ASSERT_TRUE(ref::bit_blt(scale, dst, 3, 4, 20, 10, &src, 0, 7, 9, 6));
        pixman_image_t* s = image_of(src, f.pixman);
        pixman_image_t* d = image_of(theirs, f.pixman);
        pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 7, 9, 0, 0, 3, 4, 20, 10);
        EXPECT_EQ(dst.bytes, theirs.bytes) << "copy, format " << f.pixelFormat;
        // A fill with a raw pixel: pixman fills with the same bits through a 32-bit pixel.
        uint32_t pixel = static_cast<uint32_t>(random()) & (ref::bytes_per_pixel(f.pixelFormat) == 4 ? ~0u
                                                             : (1u << (8 * ref::bytes_per_pixel(f.pixelFormat))) - 1);
        ASSERT_TRUE(ref::draw_rectangle(scale, dst, 5, 6, 17, 11, pixel));
        pixman_fill(reinterpret_cast<uint32_t*>(theirs.bytes.data()), theirs.pitch / 4,
                    PIXMAN_FORMAT_BPP(f.pixman), 5, 6, 17, 11, pixel);
        EXPECT_EQ(dst.bytes, theirs.bytes) << "fill, format " << f.pixelFormat;
        pixman_image_unref(s);
        pixman_image_unref(d);
    }
}

// ARGB8888: a fade of an opaque source (blend mode 1, alphas a and 255 - a) is pixman's OVER
// through a solid mask a; source-over (blend mode 3) is pixman's OVER of the premultiplied
// source. Colour channels agree within rounding.
TEST(Reference, BlendsAgreeWithPixman)
{
    std::mt19937 random(12);
    ref::Scale scale;
    for (int blend : {1, 3}) {
        ref::Surface src = random_surface(random, 2, 32, 16);
        ref::Surface dst = random_surface(random, 2, 32, 16);
        ref::Surface theirs = dst;
        uint8_t a = static_cast<uint8_t>(random());
        ref::Surface premultiplied = src;
        for (size_t i = 0; i < src.bytes.size(); i += 4) {
            uint32_t alpha = blend == 1 ? 255 : src.bytes[i + 3];
            if (blend == 1)
                src.bytes[i + 3] = premultiplied.bytes[i + 3] = 255;
            for (int c = 0; c < 3; ++c)
                premultiplied.bytes[i + c] = static_cast<uint8_t>((src.bytes[i + c] * alpha + 127) / 255);
        }
        ASSERT_TRUE(ref::alpha_blt(scale, dst, 0, 0, 32, 16, &src, 0, 0, 0, blend, a, 255 - a, false, 0, 2, 0));
        pixman_image_t* s = image_of(premultiplied, PIXMAN_a8r8g8b8);
        pixman_image_t* d = image_of(theirs, PIXMAN_x8r8g8b8);
        pixman_color_t maskColour{0, 0, 0, static_cast<uint16_t>(a * 257)};
        pixman_image_t* mask = blend == 1 ? pixman_image_create_solid_fill(&maskColour) : nullptr;
        pixman_image_composite32(PIXMAN_OP_OVER, s, mask, d, 0, 0, 0, 0, 0, 0, 32, 16);
        int worst = 0;
        for (size_t i = 0; i < dst.bytes.size(); ++i) {
            if (i % 4 == 3)
                continue;  // pixman's x8 destination has no alpha to keep
            worst = std::max(worst, std::abs(dst.bytes[i] - theirs.bytes[i]));
        }
        EXPECT_LE(worst, 1) << "blend mode " << blend;
        if (mask)
            pixman_image_unref(mask);
        pixman_image_unref(s);
        pixman_image_unref(d);
    }
}

}  // namespace
