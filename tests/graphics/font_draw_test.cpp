// font_draw_test.cpp: FontRenderer drawing into DirectGraphics surfaces in the simulated
// memory, compared byte for byte with the tests' own drawing from bare FreeType glyphs: every
// rasteriser in every pixel format, alignment, clipping, right to left, shadow, underline
// (executed by the simulated engine), scaling with the destination offset, the multi-line
// forms, the installer's call, and bad input that must leave the surface and renderer whole.
#include "dg_fixture.h"
#include "font_renderer.h"
#include "font_support.h"

#include "osd.h"
#include "se_driver.h"

#include "engines.h"  // sim/models/

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>

namespace {

using namespace fonttest;
using dgtest::printed;

class Text : public dgtest::DgTest {
protected:
    void SetUp() override
    {
        DgTest::SetUp();
        se_setStallTimeout(3000);
        ASSERT_EQ(se_open(), S_OK);
        DG_SetWaitTimeout(3000);
        errors_ = sim::se_model_errors();
    }
    void TearDown() override
    {
        for (DG_SURFACE_HANDLE s : surfaces_)
            DG_CloseSurface(s);
        EXPECT_EQ(se_close(), S_OK);
        EXPECT_EQ(sim::se_model_errors(), errors_);
        DgTest::TearDown();
    }

    // A linear surface filled with random bytes, and its mirror.
    DG_SURFACE_HANDLE surface(int width, int height, int format, Pixels* mirror, uint32_t seed = 1)
    {
        SURFACEDESC desc{};
        desc.dwWidth = width;
        desc.dwHeight = height;
        desc.pixelFormat = format;
        desc.storageMode = DG_STORAGE_LINEAR;
        DG_SURFACE_HANDLE s = nullptr;
        printed([&] { s = DG_CreateSurface(&desc); });
        EXPECT_NE(s, nullptr);
        surfaces_.push_back(s);
        *mirror = Pixels{format, desc.dwWidth, desc.dwHeight, desc.lPitch,
                         std::vector<uint8_t>(static_cast<size_t>(desc.lPitch) * desc.dwHeight)};
        std::mt19937 random(seed);
        for (uint8_t& b : mirror->bytes)
            b = static_cast<uint8_t>(random());
        EXPECT_EQ(DG_Lock(s, 0, 0, 0, 0, 0), S_OK);
        memcpy(DG_GetSurfaceAddress(s), mirror->bytes.data(), mirror->bytes.size());
        EXPECT_EQ(DG_Unlock(s), S_OK);
        return s;
    }

    // The surface's memory equals the mirror (after the engine's queued work).
    static void expect_equal(DG_SURFACE_HANDLE s, const Pixels& p, const std::string& what)
    {
        ASSERT_EQ(DG_Lock(s, 0, 0, 0, 0, 0), S_OK);
        const BYTE* bytes = DG_GetSurfaceAddress(s);
        size_t first = 0;
        while (first < p.bytes.size() && bytes[first] == p.bytes[first])
            ++first;
        if (getenv("DUMP_DIFF"))
            for (size_t i = 0; i < p.bytes.size(); i += 2)
                if (memcmp(bytes + i, &p.bytes[i], 2))
                    printf("diff x %zu y %zu: got %02x%02x want %02x%02x\n", (i % p.pitch) / 2, i / p.pitch, bytes[i + 1],
                           bytes[i], p.bytes[i + 1], p.bytes[i]);
        EXPECT_EQ(first, p.bytes.size()) << what << ": first difference at line " << first / p.pitch << " byte "
                                         << first % p.pitch;
        ASSERT_EQ(DG_Unlock(s), S_OK);
    }

    std::vector<DG_SURFACE_HANDLE> surfaces_;
    uint32_t errors_ = 0;
};

uint32_t colour_in(int format, uint32_t value)
{
    const int n = Pixels::bytes_per_pixel(format);
    return n == 4 ? value : value & ((1u << (8 * n)) - 1);
}

// A LineDraw for a box in surface pixels on a surface without offsets.
LineDraw line(const BareFont& font, const std::string& text, const Pixels& p, int64_t x0, int64_t y0, int64_t x1,
              int64_t y1, int flags, uint32_t fg, uint32_t bg, std::vector<int>* bytes)
{
    LineDraw d{&font, utf8_codes(text, bytes), x0, y0, x1, y1, 0, 0, 0, 0, 0, 0};
    d.clip_left = static_cast<int>(std::max<int64_t>(x0, 0));
    d.clip_top = static_cast<int>(std::max<int64_t>(y0, 0));
    d.clip_right = static_cast<int>(std::min<int64_t>(x1, p.width - 1));
    d.clip_bottom = static_cast<int>(std::min<int64_t>(y1, p.height - 1));
    d.flags = flags;
    d.fg = fg;
    d.bg = bg;
    return d;
}

// Every rasteriser in every pixel format of the table (formats the rasteriser does not
// support must stay untouched), at the installer's 32 px and 11:10, with and without shear.
TEST_F(Text, RasterisersMatchBareFreeTypeInEveryFormat)
{
    FontRenderer font(kDejaVu);
    font.set_font_size(32);
    ASSERT_EQ(font.set_aspect(11, 10), 1);
    const FT_Fixed yy = FT_DivFix(10, 11);
    const BareFont upright(kDejaVu, 32, 0x10000, 0, yy), sheared(kDejaVu, 32, 0x10000, 0x4000, yy);
    const std::string text = "Ag\xC3\xA9W&";
    struct Mode {
        const char* name;
        int flags;
    } modes[] = {{"mono", FR_MONO},
                 {"blended", 0},
                 {"blended italic", FR_ITALIC},
                 {"coverage alpha", FR_COVERAGE_ALPHA},
                 {"alpha over the background", FR_ALPHA_BLEND},
                 {"threshold with a gradient", FR_PATTERN},
                 {"outline", FR_OUTLINE},
                 {"mono italic, centred", FR_MONO | FR_ITALIC | FR_ALIGN_CENTER | FR_VALIGN_CENTER}};
    std::mt19937 random(7);
    for (int format : {0, 1, 2, 3, 6, 7, 8})
        for (const Mode& mode : modes) {
            Pixels p;
            DG_SURFACE_HANDLE s = surface(170, 60, format, &p, random());
            const uint32_t fg = colour_in(format, random()), bg = colour_in(format, random());
            Vertical v{3, 20, colour_in(format, random()), colour_in(format, random()), colour_in(format, random()),
                       colour_in(format, random())};
            GradientFill pattern;
            ASSERT_EQ(pattern.set_region(v.row, 0, v.rows, 40, s), S_OK);
            pattern.set_vertical(int(v.a0), int(v.a1), int(v.b0), int(v.b1));
            font.set_fill_pattern(&pattern);
            TextDrawInfo info{};
            font.draw_text(s, 5, 4, 150, 50, int(fg), int(bg), text.c_str(), CHARSET_UTF8, mode.flags, -1, &info, 0,
                           0, 0, 0, 0x4000, FR_COLOR_SURFACE);
            font.set_fill_pattern(nullptr);
            std::vector<int> bytes;
            LineDraw d = line(mode.flags & FR_ITALIC ? sheared : upright, text, p, 5, 4, 154, 53, mode.flags, fg, bg,
                              &bytes);
            d.pattern = &v;
            const LineResult r = draw_line(p, d, bytes);
            const std::string what = std::string(mode.name) + " in format " + std::to_string(format);
            expect_equal(s, p, what);
            EXPECT_EQ(info.pixels, r.pixels) << what;
            EXPECT_EQ(info.bytes, int(text.size())) << what;
            EXPECT_EQ(info.lines, 0) << what;
        }
}

// One renderer through a sweep of sizes, aspects, shears, modes and characters (its rendered
// glyphs kept, colliding, evicted, large ones not kept), each line drawn twice, the second time
// from kept glyphs, against the reference drawing from bare FreeType renders.
TEST_F(Text, KeptGlyphsDrawAsFreshRenders)
{
    FontRenderer font(kDejaVu);
    std::mt19937 random(11);
    // Few values of each, so that a glyph kept under one differs from the next round's in one.
    const int sizes[] = {20, 32, 32, 120};
    const int modes[] = {0, FR_MONO, FR_ITALIC, FR_MONO | FR_ITALIC, FR_OUTLINE};
    for (int round = 0; round < 48; round++) {
        const int size = sizes[random() % 4], a = 10 + int(random() % 2), b = 10;
        const int flags = modes[random() % 5];
        const int shear = (flags & FR_ITALIC) ? 0x2000 * int(1 + random() % 2) : 0;
        std::string text;
        for (int i = 0; i < 10; i++) {
            // Half from a small alphabet (kept from earlier rounds), half anywhere in Latin to
            // Cyrillic (more characters than the cache has slots).
            const unsigned code = random() % 2 ? "aeAW&g"[random() % 6] : 0x20 + random() % 0x510;
            if (code < 0x80)
                text += char(code);
            else
                text += {char(0xC0 | code >> 6), char(0x80 | (code & 0x3F))};
        }
        font.set_font_size(size);
        ASSERT_EQ(font.set_aspect(a, b), 1);
        const BareFont bare(kDejaVu, size, 0x10000, shear, FT_DivFix(b, a));
        Pixels p;
        DG_SURFACE_HANDLE s = surface(400, 160, PIXEL_FORMAT_RGB565, &p, random());
        for (int pass = 0; pass < 2; pass++)
            font.draw_text(s, 3, 2, 390, 150, 0xFFE0, 0x0010, text.c_str(), CHARSET_UTF8, flags, -1, nullptr, 0, 0,
                           0, 0, shear, FR_COLOR_SURFACE);
        std::vector<int> bytes;
        draw_line(p, line(bare, text, p, 3, 2, 392, 151, flags, 0xFFE0, 0x0010, &bytes), bytes);
        expect_equal(s, p, "round " + std::to_string(round) + " size " + std::to_string(size) + " flags " +
                               std::to_string(flags));
    }
}

// Alignment, vertical alignment, clipping by advance, right to left and boxes that leave the
// surface, with the info record, on RGB565.
TEST_F(Text, LayoutOfOneLine)
{
    FontRenderer font(kDejaVu);
    font.set_font_size(20);
    const BareFont bare(kDejaVu, 20);
    const std::string arabic = "\xEF\xBA\x8D" "ab\xEF\xBB\xBB";  // U+FE8D, a, b, U+FEFB
    struct Case {
        const char* what;
        std::string text;
        int x, y, width, height, flags;
    } cases[] = {
        {"left", "Hello, world", 10, 5, 180, 30, 0},
        {"centred", "Hello, world", 10, 5, 181, 30, FR_ALIGN_CENTER | FR_VALIGN_CENTER},
        {"right and bottom", "Hello, world", 10, 5, 180, 40, FR_ALIGN_RIGHT | FR_VALIGN_BOTTOM},
        {"clip by advance", "Hello, world", 10, 5, 61, 30, FR_CLIP},
        {"longer than the box", "Hello, world", 10, 5, 61, 30, 0},
        {"right to left by flag", "Hello", 10, 5, 180, 30, FR_RTL},
        {"right to left, narrow box", "Hello", 10, 5, 30, 30, FR_RTL},
        {"Arabic presentation forms turn the line", arabic, 10, 5, 180, 30, 0},
        {"box partly left of and above the surface", "Hello", -7, -9, 100, 30, 0},
        {"box partly beyond the right and bottom", "Hello, world", 150, 40, 100, 30, FR_ALIGN_RIGHT},
        {"centred text wider than the box", "Hello, world", 20, 5, 41, 30, FR_ALIGN_CENTER},
    };
    for (const Case& c : cases) {
        Pixels p;
        DG_SURFACE_HANDLE s = surface(200, 60, PIXEL_FORMAT_RGB565, &p, 3);
        TextDrawInfo info{9, 9, 9};
        font.draw_text(s, c.x, c.y, c.width, c.height, 0xFFE0, 0x0010, c.text.c_str(), CHARSET_UTF8, c.flags, -1,
                       &info, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
        std::vector<int> bytes;
        LineDraw d = line(bare, c.text, p, c.x, c.y, c.x + c.width - 1, c.y + c.height - 1, c.flags, 0xFFE0, 0x0010,
                          &bytes);
        const LineResult r = draw_line(p, d, bytes);
        expect_equal(s, p, c.what);
        EXPECT_EQ(info.pixels, r.pixels) << c.what;
        EXPECT_EQ(info.bytes, r.bytes) << c.what;
        if (std::string(c.what) == "right and bottom") {
            EXPECT_EQ(r.end, c.x + c.width - 1) << "right alignment ends at the box's last column";
        }
    }
}

// Shadow first, then the text and its underline, filled by the engine under the glyphs; the
// same with 2:1 scaling and the destination offset on: drawn and clipped as without the
// offset, only moved.
TEST_F(Text, ShadowUnderlineScalingAndOffset)
{
    FontRenderer font(kDejaVu);
    font.set_font_size_unscaled(24);
    const BareFont bare(kDejaVu, 24);
    const std::string text = "Shadow_y";
    struct Case {
        const char* what;
        int scale;
        DG_POINT offset;
        bool offsetOn;
        DG_RECT dstRect;
        bool rectOn;
    } cases[] = {
        {"plain", 1, {0, 0}, false, {}, false},
        {"offset", 1, {13, 6}, true, {}, false},
        {"2:1 with offset and destination rectangle", 2, {5, 3}, true, {30, 10, 120, 40}, true},
    };
    for (const Case& c : cases) {
        OSD_SetScale(1, c.scale, 1, c.scale);
        Pixels p;
        DG_SURFACE_HANDLE s = surface(240, 90, PIXEL_FORMAT_RGB565, &p, 11);
        int on = c.offsetOn, rectOn = c.rectOn;
        ASSERT_EQ(DG_SurfaceAttribute(s, 1, 2, &on), S_OK);
        ASSERT_EQ(DG_SurfaceAttribute(s, 1, 6, const_cast<DG_POINT*>(&c.offset)), S_OK);
        ASSERT_EQ(DG_SurfaceAttribute(s, 1, 0, &rectOn), S_OK);
        ASSERT_EQ(DG_SurfaceAttribute(s, 1, 4, const_cast<DG_RECT*>(&c.dstRect)), S_OK);
        const int x = 12, y = 4, w = 100, h = 36;
        TextDrawInfo info{};
        font.draw_text(s, x, y, w, h, 0xF800, 0x0000, text.c_str(), CHARSET_UTF8, FR_SHADOW | FR_UNDERLINE, -1, &info,
                       0, 0x07E0, 2, 3, 0, FR_COLOR_SURFACE);
        // Boxes in surface pixels (scaled by edges), and the clip: box cut to the
        // destination rectangle, moved by the offset, cut to the surface.
        auto sc = [&](int64_t v) { return v * c.scale; };
        auto pass = [&](int64_t left, int64_t top, uint32_t colour, int flags) {
            std::vector<int> bytes;
            LineDraw d = line(bare, text, p, sc(left), sc(top), sc(x + w) - 1, sc(y + h) - 1, flags, colour, 0, &bytes);
            int64_t cl = d.x0, ct = d.y0, cr = d.x1, cb = d.y1;
            if (c.rectOn) {
                cl = std::max<int64_t>(cl, c.dstRect.x), ct = std::max<int64_t>(ct, c.dstRect.y);
                cr = std::min<int64_t>(cr, c.dstRect.x + c.dstRect.width - 1);
                cb = std::min<int64_t>(cb, c.dstRect.y + c.dstRect.height - 1);
            }
            if (c.offsetOn)
                d.ox = c.offset.x, d.oy = c.offset.y;
            d.clip_left = int(std::max<int64_t>(cl + d.ox, 0));
            d.clip_top = int(std::max<int64_t>(ct + d.oy, 0));
            d.clip_right = int(std::min<int64_t>(cr + d.ox, p.width - 1));
            d.clip_bottom = int(std::min<int64_t>(cb + d.oy, p.height - 1));
            return std::pair{draw_line(p, d, bytes), d};
        };
        pass(x + 2, y + 3, 0x07E0, 0);
        auto [r, d] = pass(x, y, 0xF800, FR_UNDERLINE);
        const int t = std::max(bare.line_height() / 16, 1);
        for (int64_t uy = r.pen_y + bare.ascent() - t / 2; uy < r.pen_y + bare.ascent() - t / 2 + t; ++uy)
            for (int64_t ux = r.start; ux < r.end; ++ux)
                if (ux >= d.clip_left && ux <= d.clip_right && uy >= d.clip_top && uy <= d.clip_bottom)
                    p.put(int(ux), int(uy), 0xF800);
        expect_equal(s, p, c.what);
        EXPECT_EQ(info.pixels, r.pixels) << c.what;
        EXPECT_GT(r.end - r.start, 40) << c.what;
    }
    OSD_SetScale(1, 1, 1, 1);
}

// The installer's call: UTF-8, mono, size 32, aspect 11:10, colours of the surface, RGB565,
// in the progress screen's message box.
TEST_F(Text, InstallersCall)
{
    FontRenderer font(kDejaVu);
    font.set_font_size(32);
    ASSERT_EQ(font.set_aspect(11, 10), 1);
    const BareFont bare(kDejaVu, 32, 0x10000, 0, FT_DivFix(10, 11));
    Pixels p;
    DG_SURFACE_HANDLE s = surface(720, 480, PIXEL_FORMAT_RGB565, &p);
    const std::string text = "Installing firmware... 42%";
    font.draw_text(s, 100, 100, 500, 80, 0, 0, text.c_str(), CHARSET_UTF8, FR_MONO, -1, nullptr, 0, 0, 0, 0, 0x4000,
                   FR_COLOR_SURFACE);
    std::vector<int> bytes;
    draw_line(p, line(bare, text, p, 100, 100, 599, 179, FR_MONO, 0, 0, &bytes), bytes);
    expect_equal(s, p, "installer");
    // A colour format other than the surface's is converted first.
    Pixels q;
    DG_SURFACE_HANDLE t = surface(200, 50, PIXEL_FORMAT_RGB565, &q);
    font.draw_text(t, 0, 0, 200, 50, int(0xFFFF0000u), 0, "Hi", CHARSET_UTF8, FR_MONO, -1, nullptr, 0, 0, 0, 0, 0,
                   PIXEL_FORMAT_ARGB8888);
    draw_line(q, line(bare, "Hi", q, 0, 0, 199, 49, FR_MONO, 0xF800, 0, &bytes), bytes);
    expect_equal(t, q, "converted colour");
}

// Bad input draws nothing, writes nowhere and leaves the renderer usable.
TEST_F(Text, BadInputDrawsNothing)
{
    FontRenderer font(kDejaVu);
    font.set_font_size(20);
    const BareFont bare(kDejaVu, 20);
    Pixels p;
    DG_SURFACE_HANDLE s = surface(120, 40, PIXEL_FORMAT_RGB565, &p);
    const char* text = "Text";
    struct Case {
        const char* what;
        DG_SURFACE_HANDLE surface;
        int top, left, bottom, right;
        const char* text;
        int flags, size;
    } cases[] = {
        {"invalid handle", reinterpret_cast<DG_SURFACE_HANDLE>(&p), 0, 0, 39, 119, text, 0, -1},
        {"null handle", nullptr, 0, 0, 39, 119, text, 0, -1},
        {"null text", s, 0, 0, 39, 119, nullptr, 0, -1},
        {"inverted horizontally", s, 0, 50, 39, 10, text, 0, -1},
        {"inverted vertically", s, 30, 0, 5, 119, text, 0, -1},
        {"left of the surface", s, 0, -500, 39, -1, text, 0, -1},
        {"below the surface", s, 40, 0, 90, 119, text, 0, -1},
        {"INT_MIN box", s, INT_MIN, INT_MIN, INT_MIN, INT_MIN, text, FR_ALIGN_RIGHT, -1},
        {"INT_MAX box", s, INT_MAX, INT_MAX, INT_MAX, INT_MAX, text, FR_ALIGN_CENTER | FR_VALIGN_BOTTOM, -1},
        {"INT_MIN to INT_MAX, clipped", s, INT_MIN, INT_MIN, INT_MAX, INT_MAX, text, FR_RTL | FR_UNDERLINE | FR_CLIP, -1},
        {"mono with alpha", s, 0, 0, 39, 119, text, FR_MONO | FR_ALPHA_BLEND, -1},
        {"outline with coverage alpha", s, 0, 0, 39, 119, text, FR_OUTLINE | FR_COVERAGE_ALPHA, -1},
        {"pattern without a fill", s, 0, 0, 39, 119, text, FR_PATTERN, -1},
        {"size 0", s, 0, 0, 39, 119, text, 0, 0},
        {"negative size", s, 0, 0, 39, 119, text, 0, -2},
        {"size beyond FreeType", s, 0, 0, 39, 119, text, 0, 0x10000},
    };
    for (const Case& c : cases) {
        TextDrawInfo info{5, 5, 5};
        printed([&] {
            font.draw_text_ex(c.surface, c.top, c.left, c.bottom, c.right, 0xFFFF, 0, c.text, CHARSET_UTF8, c.flags,
                              c.size, &info, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
        });
        expect_equal(s, p, c.what);
        if (std::string(c.what) != "INT_MIN to INT_MAX, clipped") {
            EXPECT_EQ(info.pixels, 0) << c.what;
        }
        EXPECT_EQ(font.get_line_height(), bare.line_height()) << c.what;
    }
    // Inline boxes of zero or negative size, and one whose edges pass INT_MAX.
    TextDrawInfo info{5, 5, 5};
    font.draw_text(s, 0, 0, 0, 30, 0xFFFF, 0, text, CHARSET_UTF8, 0, -1, &info, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    font.draw_text(s, 0, 0, 30, -4, 0xFFFF, 0, text, CHARSET_UTF8, 0, -1, &info, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    font.draw_text(s, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0xFFFF, 0, text, CHARSET_UTF8, 0, -1, &info, 0, 0, 0, 0, 0,
                   FR_COLOR_SURFACE);
    expect_equal(s, p, "inline boxes");
    EXPECT_EQ(info.pixels + info.bytes + info.lines, 0);
    // Invalid UTF-8 decodes bytewise: 0xFF, then a lone 0xC3 before the terminator.
    Pixels q;
    DG_SURFACE_HANDLE t = surface(120, 40, PIXEL_FORMAT_RGB565, &q);
    font.draw_text(t, 0, 0, 60, 30, 0xFFFF, 0, "\xFF\xC3", CHARSET_UTF8, 0, -1, &info, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    EXPECT_EQ(info.bytes, 2);
    LineDraw odd = line(bare, "", q, 0, 0, 59, 29, 0, 0xFFFF, 0, nullptr);
    odd.codes = {0xFF, 0xC3};
    draw_line(q, odd, {1, 2});
    expect_equal(t, q, "odd input");
    // Still usable: an ordinary draw matches the reference.
    font.draw_text(s, 2, 2, 100, 30, 0xFFFF, 0, text, CHARSET_UTF8, 0, -1, nullptr, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    std::vector<int> bytes;
    draw_line(p, line(bare, text, p, 2, 2, 101, 31, 0, 0xFFFF, 0, &bytes), bytes);
    expect_equal(s, p, "after the bad input");
}

// A size override lasts for the draw; the line height afterwards is the one before it, also
// with screen scaling that is not 1:1.
TEST_F(Text, SizeOverrideLastsForTheDraw)
{
    OSD_SetScale(1, 1, 2, 3);
    FontRenderer font(kDejaVu);
    font.set_font_size(16);
    EXPECT_EQ(font.font_size, 24u);
    const int before = font.get_line_height();
    Pixels p;
    DG_SURFACE_HANDLE s = surface(200, 80, PIXEL_FORMAT_RGB565, &p);
    font.draw_text(s, 0, 0, 100, 50, 0xFFFF, 0, "Big", CHARSET_UTF8, 0, 30, nullptr, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    EXPECT_EQ(font.font_size, 24u);
    EXPECT_EQ(font.get_line_height(), before);
    OSD_SetScale(1, 1, 1, 1);
    // The glyphs were drawn at the scaled override (45 px): compare with a bare 45 px render.
    const BareFont bare(kDejaVu, 45);
    std::vector<int> bytes;
    draw_line(p, line(bare, "Big", p, 0, 0, 99, 74, 0, 0xFFFF, 0, &bytes), bytes);
    expect_equal(s, p, "override");
}

// The multi-line forms over the BDF font's exact metrics (line height 18, 8 px letters): per
// case the lines drawn, info, and count_lines at the box's width.
TEST_F(Text, MultiLineForms)
{
    std::unique_ptr<FontRenderer> made;
    printed([&] { made = std::make_unique<FontRenderer>(bdf_font().c_str()); });  // no 24 px strike
    FontRenderer& font = *made;
    font.set_font_size(kBdfSize);
    const BareFont bare(bdf_font().c_str(), kBdfSize);
    ASSERT_EQ(bare.line_height(), 18);
    struct Line {
        std::string text;
        int y;
    };
    struct Case {
        const char* what;
        std::string text;
        char charset;
        int flags, start_line;
        int top, bottom, right;
        std::vector<Line> drawn;
        int lines, bytes, count;
    } cases[] = {
        // Lines "ab", "", "cd", "ef": from line 1, centred over three lines: y = (95 - 54) >> 1.
        {"newlines, start line 1, centred", "ab\n\ncd\r\nef", CHARSET_UTF8, FR_MULTILINE | FR_VALIGN_CENTER, 1, 2, 97,
         39, {{"cd", 20 + 18}, {"ef", 20 + 36}}, 3, 8, 4},
        {"newlines, bottom", "ab\ncd", CHARSET_UTF8, FR_MULTILINE | FR_VALIGN_BOTTOM, 0, 0, 59, 39,
         {{"ab", 59 - 36}, {"cd", 59 - 18}}, 2, 3, 2},
        {"empty lines take a line height", "a\n\n\nb", CHARSET_UTF8, FR_MULTILINE, 0, 0, 79, 39,
         {{"a", 0}, {"b", 54}}, 4, 4, 4},
        {"multi-line: a line that just fits before its newline", "ab\ncd", CHARSET_UTF8, FR_MULTILINE, 0, 0, 79, 15,
         {{"ab", 0}, {"cd", 18}}, 2, 3, 2},
        // Word wrap at 40 px: "abc ", "def ", "ghi"; the box ends before the third line.
        {"wrap stops at the bottom", "abc def ghi", CHARSET_UTF8, FR_WRAP | FR_BREAK_SPACE, 0, 0, 30, 39,
         {{"abc ", 0}, {"def ", 18}}, 2, 8, 3},
        {"wrap, UTF-16", std::string("a\0b\0c\0 \0d\0e\0f\0 \0g\0h\0i\0\0\0", 24), CHARSET_UTF16LE,
         FR_WRAP | FR_BREAK_SPACE, 0, 0, 30, 39, {{"abc ", 0}, {"def ", 18}}, 2, 16, 3},
        // Plain word wrap measures a newline like a letter: "abcd", "\nefg", "h".
        {"wrap: a line that begins with a newline draws what follows it", "abcd\nefgh", CHARSET_UTF8, FR_WRAP, 0, 0,
         79, 31, {{"abcd", 0}, {"efg", 18}, {"h", 36}}, 3, 9, 3},
        {"wrap: a text that begins with a newline", "\nabc", CHARSET_UTF8, FR_WRAP, 0, 0, 79, 31, {{"abc", 0}}, 1, 4,
         1},
        {"wrap, UTF-16: a line that begins with a newline", std::string("a\0b\0c\0d\0\n\0e\0f\0g\0h\0\0\0", 20),
         CHARSET_UTF16LE, FR_WRAP, 0, 0, 79, 31, {{"abcd", 0}, {"efg", 18}, {"h", 36}}, 3, 18, 3},
        {"newline wrap: a line that just fits before its newline", "ab\ncd", CHARSET_UTF8, FR_WRAP_NEWLINE, 0, 0, 79,
         15, {{"ab", 0}, {"cd", 18}}, 2, 5, 2},
        {"newline wrap, space break: the last word stays", "ab cd\nef", CHARSET_UTF8,
         FR_WRAP_NEWLINE | FR_BREAK_SPACE, 0, 0, 79, 39, {{"ab cd", 0}, {"ef", 18}}, 2, 8, 2},
        {"newline wrap, CJK break", "\xE4\xB8\x80\n\xE4\xB8\xAD", CHARSET_UTF8, FR_WRAP_NEWLINE | FR_BREAK_CJK, 0, 0,
         79, 15, {{"\xE4\xB8\x80", 0}, {"\xE4\xB8\xAD", 18}}, 2, 7, 2},
        {"wrap with newlines, start line 1", "ab\ncdefg hi", CHARSET_UTF8, FR_WRAP_NEWLINE | FR_BREAK_SPACE, 1, 0, 79,
         39, {{"cdefg", 0}, {" hi", 18}}, 2, 11, 3},
        {"a character wider than the box", "abc", CHARSET_UTF8, FR_WRAP, 0, 0, 79, 6, {}, 0, 0, 3},
    };
    for (const Case& c : cases) {
        Pixels p;
        DG_SURFACE_HANDLE s = surface(120, 100, PIXEL_FORMAT_RGB565, &p, 5);
        TextDrawInfo info{7, 7, 7};
        font.draw_text_ex(s, c.top, 0, c.bottom, c.right, 0xFFFF, 0x1234, c.text.c_str(), c.charset, c.flags, -1, &info,
                          c.start_line, 0, 0, 0, 0, FR_COLOR_SURFACE);
        for (const Line& l : c.drawn) {
            std::vector<int> bytes;
            draw_line(p, line(bare, l.text, p, 0, c.top + l.y, c.right, c.bottom, 0, 0xFFFF, 0x1234, &bytes), bytes);
        }
        expect_equal(s, p, c.what);
        EXPECT_EQ(info.lines, c.lines) << c.what;
        EXPECT_EQ(info.bytes, c.bytes) << c.what;
        EXPECT_EQ(info.pixels, 0) << c.what;
        EXPECT_EQ(font.count_lines(c.text.c_str(), c.charset, unsigned(c.right + 1), c.flags), c.count) << c.what;
    }
    // With 2:1 scaling the wrap width and the line offsets are surface pixels: the caller's
    // 20-unit box is 40 pixels wide, so the lines are those of the 40-pixel case.
    OSD_SetScale(1, 2, 1, 2);
    Pixels p;
    DG_SURFACE_HANDLE s = surface(120, 100, PIXEL_FORMAT_RGB565, &p, 5);
    TextDrawInfo info{};
    font.draw_text_ex(s, 0, 0, 49, 19, 0xFFFF, 0x1234, "abc def ghi", CHARSET_UTF8, FR_WRAP | FR_BREAK_SPACE, -1, &info,
                      0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    OSD_SetScale(1, 1, 1, 1);
    for (auto [text, y] : {std::pair{"abc ", 0}, {"def ", 18}, {"ghi", 36}}) {
        std::vector<int> bytes;
        draw_line(p, line(bare, text, p, 0, y, 39, 99, 0, 0xFFFF, 0x1234, &bytes), bytes);
    }
    expect_equal(s, p, "scaled wrap");
    EXPECT_EQ(info.lines, 3);
    EXPECT_EQ(info.bytes, 11);
}

// A line breaker written from the layout rules for the BDF font's advances: the code points
// of each word-wrapped line of the text, for box widths of at least the widest character.
std::vector<std::vector<unsigned>> wrap_model(const std::vector<unsigned>& text, unsigned width, int flags)
{
    std::vector<std::vector<unsigned>> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.size();
        int64_t sum = 0;
        size_t space = 0, cjk = 0;  // break marks, 0 when unset (a mark is never the line's start)
        for (size_t k = start; k < text.size(); ++k) {
            const unsigned c = text[k];
            if (c == '\n' && (flags & FR_WRAP_NEWLINE)) {
                end = k + 1;  // the newline ends the line and takes no room
                break;
            }
            sum += bdf_advance(c);
            if (sum > int64_t{width}) {
                const size_t either = space ? space : cjk ? cjk : k;
                if (flags & FR_BREAK_CJK)
                    end = c >= 0x2E80 ? k : either;
                else if (flags & FR_BREAK_SPACE)
                    end = flags & FR_WRAP_NEWLINE ? either : space ? space : k;
                else
                    end = k;
                break;
            }
            if (c >= 0x2E80)
                cjk = k + 1;
            if (c == ' ')
                space = k + 1;
        }
        lines.emplace_back(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
        start = end;
    }
    return lines;
}

std::string utf8_of(const std::vector<unsigned>& codes)
{
    std::string out;
    for (unsigned c : codes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {  // the model's texts hold nothing beyond U+FFFF
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Word wrap loses no character: over random texts of letters, a wide letter, a combining mark
// (no advance), spaces, newlines and CJK characters (kana, punctuation and ideographs), random
// box widths and every wrap mode with every break flag, the lines drawn and counted are the
// model's, and every character but the newlines is drawn on some line, in order (a newline
// that begins or ends a line is not drawn). Half the boxes are cut short, their bottom row on
// or next to a line's top: the lines whose top lies above it are drawn (clipped to it), the
// rest not. TEXT_TEST_SEED and TEXT_TEST_ROUNDS replay or lengthen the run.
TEST_F(Text, WordWrapDrawsEveryCharacterInOrder)
{
    const char* seed_text = getenv("TEXT_TEST_SEED");
    const char* rounds_text = getenv("TEXT_TEST_ROUNDS");
    const uint32_t seed = seed_text && *seed_text ? uint32_t(strtoul(seed_text, nullptr, 0)) : std::random_device{}();
    const int rounds = rounds_text && *rounds_text ? atoi(rounds_text) : 150;
    SCOPED_TRACE(testing::Message() << "TEXT_TEST_SEED=" << seed);
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::unique_ptr<FontRenderer> made;
    printed([&] { made = std::make_unique<FontRenderer>(bdf_font().c_str()); });
    FontRenderer& font = *made;
    font.set_font_size(kBdfSize);
    const BareFont bare(bdf_font().c_str(), kBdfSize);
    // CJK from its first code on: radicals, punctuation, kana, ideographs, full-width forms; and
    // the character before it.
    const unsigned alphabet[] = {'a',    'b',    'c',    'W',    ' ',    ' ',    '\n',   '\n',   0x0301, 0x0301,
                                 0x2E7F, 0x2E80, 0x3001, 0x3002, 0x3042, 0x30A2, 0x4E00, 0x4E2D, 0xFF01};
    const int wraps[] = {FR_WRAP, FR_WRAP_NEWLINE};
    const int breaks[] = {0, FR_BREAK_SPACE, FR_BREAK_CJK, FR_BREAK_SPACE | FR_BREAK_CJK};
    constexpr int kMaxLength = 20, kHeight = 18 * kMaxLength + 8;
    Pixels blank;
    DG_SURFACE_HANDLE s = surface(100, kHeight, PIXEL_FORMAT_RGB565, &blank, 9);
    for (int round = 0; round < rounds; ++round) {
        std::vector<unsigned> codes(static_cast<size_t>(pick(0, kMaxLength)));
        for (unsigned& c : codes)
            c = alphabet[pick(0, int(std::size(alphabet)) - 1)];
        const std::string text = utf8_of(codes);
        // Half the widths a whole number of 8-pixel letters, or one more: lines that fill the
        // box to its last column, or to one before it, are common.
        const unsigned width = unsigned(pick(0, 1) ? pick(16, 90) : 8 * pick(2, 11) + pick(0, 1));
        const int flags = wraps[pick(0, 1)] | breaks[pick(0, 3)];
        SCOPED_TRACE(testing::Message() << "round " << round << ", width " << width << ", flags 0x" << std::hex << flags);
        const auto lines = wrap_model(codes, width, flags);
        // The box's last row: below every line, or on, just above or just below a line's top.
        const int bottom = pick(0, 1) ? kHeight - 1 : 18 * pick(1, std::max(1, int(lines.size()))) + pick(-1, 1);
        SCOPED_TRACE(testing::Message() << "bottom " << bottom);
        // The model's lines keep every character: drawn without a newline at either end.
        std::vector<unsigned> kept, expected;
        Pixels p = blank;
        int shown = 0, shownBytes = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (18 * int(i) < bottom) {
                ++shown;
                shownBytes += int(utf8_of(lines[i]).size());
            }
            std::vector<unsigned> drawn = lines[i];
            if (!drawn.empty() && drawn.front() == '\n')
                drawn.erase(drawn.begin());
            if (!drawn.empty() && drawn.back() == '\n')
                drawn.pop_back();
            for (unsigned c : drawn)
                if (c != '\n')
                    kept.push_back(c);
            if (!drawn.empty() && 18 * int(i) < bottom) {
                std::vector<int> bytes;
                draw_line(p, line(bare, utf8_of(drawn), p, 0, int64_t(18 * i), width - 1, bottom, 0, 0xFFFF, 0x1234,
                                  &bytes),
                          bytes);
            }
        }
        for (unsigned c : codes)
            if (c != '\n')
                expected.push_back(c);
        ASSERT_EQ(kept, expected) << "the model lost a character of \"" << text << "\"";
        TextDrawInfo info{};
        font.draw_text_ex(s, 0, 0, bottom, int(width) - 1, 0xFFFF, 0x1234, text.c_str(), CHARSET_UTF8, flags, -1,
                          &info, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
        expect_equal(s, p, "\"" + text + "\"");
        EXPECT_EQ(info.lines, shown) << text;
        EXPECT_EQ(info.bytes, shownBytes) << text;
        if (shown == int(lines.size())) {
            EXPECT_EQ(shownBytes, int(text.size())) << text;
        }
        EXPECT_EQ(font.count_lines(text.c_str(), CHARSET_UTF8, width, flags), int(lines.size())) << text;
        if (HasFailure())
            break;
        ASSERT_EQ(DG_Lock(s, 0, 0, 0, 0, 0), S_OK);  // back to the blank surface
        memcpy(DG_GetSurfaceAddress(s), blank.bytes.data(), blank.bytes.size());
        ASSERT_EQ(DG_Unlock(s), S_OK);
    }
}

// A shadow whose moved edge passes INT_MIN is held there, not wrapped past INT_MAX: with the
// text aligned to the box's bottom or right edge the shadow lies on the surface and is drawn.
TEST_F(Text, ShadowEdgesPastIntMinAreHeld)
{
    FontRenderer font(kDejaVu);
    font.set_font_size(20);
    const BareFont bare(kDejaVu, 20);
    const std::string text = "Shadow";
    struct Case {
        const char* what;
        int top, left, dy, dx, flags;
    } cases[] = {
        {"bottom-aligned, shadow above INT_MIN", INT_MIN + 3, 10, -7, 2, FR_VALIGN_BOTTOM},
        {"right-aligned, shadow left of INT_MIN", 5, INT_MIN + 3, 2, -7, FR_ALIGN_RIGHT},
        {"both", INT_MIN, INT_MIN, INT_MIN, INT_MIN, FR_ALIGN_RIGHT | FR_VALIGN_BOTTOM},
    };
    const int bottom = 49, right = 179;
    for (const Case& c : cases) {
        Pixels p;
        DG_SURFACE_HANDLE s = surface(200, 60, PIXEL_FORMAT_RGB565, &p, 13);
        font.draw_text_ex(s, c.top, c.left, bottom, right, 0xF800, 0x0010, text.c_str(), CHARSET_UTF8,
                          FR_SHADOW | c.flags, -1, nullptr, 0, 0x07E0, c.dy, c.dx, 0, FR_COLOR_SURFACE);
        const int64_t top = std::max<int64_t>(int64_t{c.top} + c.dy, INT_MIN);
        const int64_t left = std::max<int64_t>(int64_t{c.left} + c.dx, INT_MIN);
        std::vector<int> bytes;
        draw_line(p, line(bare, text, p, left, top, right, bottom, c.flags, 0x07E0, 0x0010, &bytes), bytes);
        draw_line(p, line(bare, text, p, c.left, c.top, right, bottom, c.flags, 0xF800, 0x0010, &bytes), bytes);
        expect_equal(s, p, c.what);
    }
}

}  // namespace
