// font_layout_test.cpp: FontRenderer without surfaces: construction over good, bitmap,
// truncated and missing fonts, the size and aspect setters with their refusals, measuring
// and line breaking against the BDF font's known advances, the character tests, the channel
// functions, GradientFill's colours, the rasterisers on plain buffers and the 2-bit canvas
// against bare FreeType.
#include "font_renderer.h"
#include "font_support.h"
#include "osd.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using namespace fonttest;

// Runs f with standard output captured and returns what was printed. It serves two ends: keeping
// the renderer's messages out of the test log, and proving that a refusal prints something.
// Captures do not nest, so f must not call quiet itself. An EXPECT that fails inside f still fails
// the test, but its text lands in the returned string instead of the log.
std::string quiet(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Gives each Bdf test a fresh renderer over the generated BDF font at its one strike size, with
// screen scaling at 1:1, so the pixel widths in the tests can be added up from bdf_advance.
class Bdf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scale outlives a single test and set_font_size multiplies by it, so it has to be
        // reset before the size is set, or a scale left by another test would ask for a strike the
        // font lacks.
        OSD_SetScale(1, 1, 1, 1);
        quiet([&] { font = std::make_unique<FontRenderer>(bdf_font().c_str()); });
        ASSERT_TRUE(font->has_face());
        font->set_font_size(kBdfSize);
        // A refused size leaves font_size as it was, so this check stops the test here and not in
        // a long row of wrong widths.
        ASSERT_EQ(font->font_size, uint32_t(kBdfSize));
    }
    std::unique_ptr<FontRenderer> font;
};

TEST_F(Bdf, MetricsAndWidthsFollowTheFontsAdvances)
{
    // The font declares ascent 13 and descent 3. The renderer keeps one spare pixel on both sides,
    // which gives 14 and -4 and so a line height of 14 + 4 = 18.
    EXPECT_EQ(font->ascent, 14);
    EXPECT_EQ(font->descent, -4);
    EXPECT_EQ(font->get_line_height(), 18);
    // Advances in order: A 8, W 12, space 8, a 8, so 36 pixels.
    EXPECT_EQ(font->get_text_width("AW a", CHARSET_UTF8), 8 + 12 + 8 + 8);
    // U+4E2D in UTF-8, GBK and UTF-16LE; an Arabic form; a code the font lacks is a space.
    EXPECT_EQ(font->get_text_width("\xE4\xB8\xAD", CHARSET_UTF8), 16);
    EXPECT_EQ(font->get_text_width("\xD6\xD0", CHARSET_GBK), 16);
    // The text is U+4E2D and then A, low byte first. UTF-16 text ends at a zero 16-bit unit, so
    // the two zero bytes are written out; the zero high byte of A must not end it.
    EXPECT_EQ(font->get_text_width("\x2D\x4E\x41\x00\x00\x00", CHARSET_UTF16LE), 16 + 8);
    EXPECT_EQ(font->get_text_width("\xEF\xBA\x8D", CHARSET_UTF8), 10);
    EXPECT_EQ(font->get_text_width("\xC3\xA9", CHARSET_UTF8), 8);
    EXPECT_EQ(font->get_text_width("", CHARSET_UTF8), 0);
    EXPECT_EQ(font->get_text_width(nullptr, CHARSET_UTF8), 0);
}

// fit_line returns the number of bytes that belong on the line, including the space, tab or
// newline it breaks after, so the caller can add the result to its text pointer to reach the next
// line. Widths are in pixels, with 8 for the plain letters used here and 16 for the ideographs.
TEST_F(Bdf, FitLineBreaksAsTheFlagsSay)
{
    const std::string cjk3 = "\xE4\xB8\x80\xE4\xB8\xAD\xE4\xB8\x80";  // 3 x 16 px, 3 bytes each
    // Take "abc def" at 44 pixels: five characters make 40 and the sixth would make 48, so the
    // plain answer is 5, while a space break goes back to just after the space, at byte 4. In the
    // mixed rows the ideograph's three bytes are a literal of their own, because a hex escape
    // would otherwise swallow the letters a to f that follow it.
    struct Case {
        const char* what;
        std::string text;
        unsigned width;
        int flags;
        int expected;
    } cases[] = {
        {"narrower than the first character", "ABC", 7, 0, 0},
        {"a sum equal to the width fits", "ABC", 16, 0, 2},
        {"everything fits", "ABC", 100, 0, 3},
        {"space break keeps the word and its space", "abc def", 44, FR_BREAK_SPACE, 4},
        {"without space break at the overflow", "abc def", 44, 0, 5},
        {"space break without a space", "abcdefg", 44, FR_BREAK_SPACE, 5},
        {"CJK run breaks before the first that does not fit", cjk3, 40, FR_BREAK_CJK, 6},
        {"CJK flag, overflowing Latin word after a space", "ab cdefgh", 50, FR_BREAK_CJK, 3},
        {"CJK flag, Latin word after a CJK character", "\xE4\xB8\x80" "abcdefgh", 50, FR_BREAK_CJK, 3},
        {"space break alone ignores CJK marks", "\xE4\xB8\x80" "abcdefgh", 50, FR_BREAK_SPACE, 7},
        {"space break and newline wrap use CJK marks", "\xE4\xB8\x80" "abcdefgh", 50,
         FR_BREAK_SPACE | FR_WRAP_NEWLINE, 3},
        {"newline ends a wrap-newline line", "ab\ncd", 200, FR_WRAP_NEWLINE, 3},
        {"newline ends a multi-line line", "ab\ncd", 200, FR_MULTILINE, 3},
        {"plain wrap measures the newline", "ab\ncd", 200, FR_WRAP, 5},
        // A newline that ends the line takes no room: a line that just fits keeps it.
        {"wrap-newline: full line, then its newline", "ab\ncd", 16, FR_WRAP_NEWLINE, 3},
        {"multi-line: full line, then its newline", "ab\ncd", 16, FR_MULTILINE, 3},
        {"space break and newline wrap: the last word stays", "ab cd\nef", 40, FR_BREAK_SPACE | FR_WRAP_NEWLINE, 6},
        {"a newline alone in a box narrower than a letter", "\nab", 4, FR_WRAP_NEWLINE, 1},
        {"plain wrap: a newline past a full line starts the next", "ab\ncd", 16, FR_WRAP, 2},
        {"multi-line: the overflowing character starts the next line", "abc def", 44,
         FR_MULTILINE | FR_BREAK_SPACE, 5},
        {"tab is a break", "ab\tcdefg", 44, FR_BREAK_SPACE, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(font->fit_line(c.text.c_str(), CHARSET_UTF8, c.width, c.flags, 1), c.expected) << c.what;
    // UTF-16: lengths in bytes, breaks after whole 16-bit characters.
    const char utf16[] = "a\0b\0 \0c\0d\0e\0\0";
    // Three characters take 24 pixels and a fourth would take 32, so the line breaks after the
    // space: three characters of two bytes are 6 bytes.
    EXPECT_EQ(font->fit_line(utf16, CHARSET_UTF16LE, 30, FR_BREAK_SPACE, 1), 6);
    EXPECT_EQ(font->fit_line(nullptr, CHARSET_UTF8, 30, 0, 1), 0);
}

// count_lines must take at least one character per line, even when fit_line answers 0 for a box
// narrower than the character. Without that step it would loop forever on the narrow widths used
// below.
TEST_F(Bdf, CountLinesAlwaysMovesOn)
{
    EXPECT_EQ(font->count_lines("", CHARSET_UTF8, 100, FR_BREAK_SPACE), 0);
    // The first line could hold "abc d" at exactly 40 pixels but goes back to the space, and the
    // second does the same with "def g", which leaves "ghi" as the third.
    EXPECT_EQ(font->count_lines("abc def ghi", CHARSET_UTF8, 40, FR_BREAK_SPACE), 3);
    // The empty line between the two newlines counts: the pieces are "ab" with its newline, a lone
    // newline, and "cd".
    EXPECT_EQ(font->count_lines("ab\n\ncd", CHARSET_UTF8, 200, FR_WRAP_NEWLINE), 3);
    // Every character wider than the width: one line each instead of no progress.
    EXPECT_EQ(font->count_lines("abc", CHARSET_UTF8, 4, 0), 3);
    // Under plain wrap the newline is measured as an 8 pixel character, so at width 4 it takes a
    // line of its own between a and b.
    EXPECT_EQ(font->count_lines("a\nb", CHARSET_UTF8, 4, FR_WRAP), 3);
    EXPECT_EQ(font->count_lines("\xE4\xB8\x80\xE4\xB8\xAD", CHARSET_UTF8, 10, FR_BREAK_CJK), 2);
    // Read high byte first, these units are 0x6100, 0x6200 and 0x6300. The font has none of them,
    // so they measure as spaces of 8 pixels, still wider than 4.
    EXPECT_EQ(font->count_lines("a\0b\0c\0\0", CHARSET_UTF16BE, 4, 0), 3);
}

// The BDF file holds a single strike, so another size cannot be scaled from it. Zero, negative and
// oversized requests are refused as well, and after a refusal the size, the metrics and the widths
// must still belong to the last accepted size.
TEST_F(Bdf, SizesTheStrikeLacksAreRefusedAndTheOldMetricsStay)
{
    std::string said = quiet([&] {
        font->set_font_size(20);
        font->set_font_size_unscaled(0);
        font->set_font_size(-3);
        font->set_font_size(int(FR_MAX_FONT_SIZE) + 1);
    });
    EXPECT_NE(said.find("no size 20"), std::string::npos) << said;
    EXPECT_EQ(font->font_size, uint32_t(kBdfSize));
    EXPECT_EQ(font->get_line_height(), 18);
    // A bitmap face takes no aspect; the matrix stays the identity.
    EXPECT_EQ(font->set_aspect(11, 10), 0);
    // The matrix is in 16.16 fixed point, where 0x10000 is 1.0.
    EXPECT_EQ(font->matrix.yy, 0x10000);
    EXPECT_EQ(font->get_text_width("AB", CHARSET_UTF8), 16);
}

TEST_F(Bdf, OneBitGlyphsAreReadByTheirPitch)
{
    // The BDF glyphs stay 1-bit even in normal mode; the blended rasteriser unpacks the bits
    // (ASan would see a read by width stride past the 16-byte buffer).
    FT_Glyph glyph = nullptr;
    // On success the glyph belongs to the caller, which is why the test ends with FT_Done_Glyph.
    ASSERT_EQ(font->load_glyph('A', &glyph, 1, FT_RENDER_MODE_NORMAL), 0);
    auto* bitmap = reinterpret_cast<FT_BitmapGlyph>(glyph);
    ASSERT_EQ(bitmap->bitmap.pixel_mode, FT_PIXEL_MODE_MONO);
    // Eight one-bit pixels fit in one byte, so 16 rows take 16 bytes. Stepping by the width of 8
    // would put the second row at byte 8 and the last at byte 120.
    ASSERT_EQ(bitmap->bitmap.pitch, 1);
    // The buffer is 12 pixels wide and 20 rows high, with two bytes per pixel and hence a pitch of
    // 24.
    Pixels p{PIXEL_FORMAT_RGB565, 12, 20, 24, std::vector<uint8_t>(20 * 24, 0)};
    SURFACEDESC d{};
    d.pVirtualAddress = p.bytes.data();
    d.lPitch = p.pitch;
    d.pixelFormat = p.format;
    font->pen_x = 2;
    font->pen_y = 0;
    // The clip edges are inclusive, so 19 and 11 are the last row and the last column of the
    // buffer. The result is the new pen position: the start at 2 plus the advance of 8.
    EXPECT_EQ(font->DrawGlyphBlended(&d, bitmap, 0, 0, 19, 11, 0xF800, 0x001F, 0), 2 + 8);
    BareFont bare(bdf_font().c_str(), kBdfSize);
    const Glyph g = bare.glyph('A', false);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 12; ++x) {
            // Maps a buffer pixel back to the glyph. With ascent 14 and a glyph top of 13, glyph
            // row 0 lies on buffer row 1, and column 0 lies at the pen, x = 2.
            const int r = y - (font->ascent - g.top), c = x - 2 - g.left;
            const bool set = r >= 0 && c >= 0 && r < g.rows && c < g.width && g.at(r, c);
            // A set bit counts as coverage 255, and 31 * 255 >> 8 is 30, so red comes out one step
            // short of full while the blue of the background drops to 0: the pixel is 0xF000.
            // Clear bits leave the buffer untouched and do not paint the background colour.
            EXPECT_EQ(p.get(x, y), set ? uint32_t(blend_channel(31, 0, 255)) << 11 : 0u) << x << "," << y;
        }
    FT_Done_Glyph(glyph);
}

// A renderer without a face must remain usable as an object: the setters refuse, measuring gives
// 0, and drawing leaves the target alone. Text still counts as one line, because the count moves
// on even when nothing can be measured.
TEST(FontRenderer, FontsThatDoNotOpenDrawAndMeasureNothing)
{
    for (std::string path : {truncated_font(), std::string("/nonexistent/arial.ttf")}) {
        std::unique_ptr<FontRenderer> font;
        std::string said = quiet([&] { font = std::make_unique<FontRenderer>(path.c_str()); });
        EXPECT_NE(said.find("does not open"), std::string::npos) << said;
        EXPECT_FALSE(font->has_face());
        quiet([&] { font->set_font_size(32); });
        EXPECT_EQ(font->set_aspect(11, 10), 0);
        EXPECT_EQ(font->get_text_width("abc", CHARSET_UTF8), 0);
        EXPECT_EQ(font->count_lines("abc", CHARSET_UTF8, 100, 0), 1);
        // Starts as a non-null value so that the check below proves a failed load writes null, and
        // a caller cannot mistake an old pointer for a glyph.
        FT_Glyph glyph = reinterpret_cast<FT_Glyph>(1);
        EXPECT_NE(font->load_glyph('a', &glyph, 1, FT_RENDER_MODE_NORMAL), 0);
        EXPECT_EQ(glyph, nullptr);
        // An 8 by 8 canvas at two bits per pixel is 16 bytes. The non-zero fill exposes a stray
        // clear as well as a stray write.
        std::vector<unsigned char> canvas(16, 0x55);
        font->draw_text_2bpp(canvas.data(), 8, 8, 1, 2, "abc", CHARSET_UTF8, 0);
        EXPECT_EQ(canvas, std::vector<unsigned char>(16, 0x55));
        // Non-zero start values show that draw_text resets the result even when it returns without
        // drawing.
        TextDrawInfo info{1, 2, 3};
        font->draw_text(nullptr, 0, 0, 100, 40, 1, 0, "abc", CHARSET_UTF8, 0, -1, &info, 0, 0, 0, 0, 0,
                        FR_COLOR_SURFACE);
        EXPECT_EQ(info.pixels + info.bytes + info.lines, 0);
    }
}

// The same setters over an outline font, where sizes can be chosen freely and an aspect is
// accepted. It also fixes the size of 24 that a new renderer has before a setter is called.
TEST(FontRenderer, ScalableFaceSettersAndRefusals)
{
    OSD_SetScale(1, 1, 1, 1);
    FontRenderer font(kDejaVu);
    ASSERT_TRUE(font.has_face());
    BareFont bare24(kDejaVu, 24);
    EXPECT_EQ(font.font_size, 24u);
    EXPECT_EQ(font.get_line_height(), bare24.line_height());
    EXPECT_EQ(font.set_aspect(11, 10), 1);
    // The aspect shrinks the vertical axis: 11 to 10 gives 10/11 in 16.16 fixed point, which is
    // 59578.
    EXPECT_EQ(font.matrix.yy, FT_DivFix(10, 11));
    // Zero and negative terms are refused in either position. A refusal must print a message,
    // return 0 and keep the matrix that was accepted before.
    for (auto [a, b] : {std::pair{0, 1}, {1, 0}, {-2, 3}, {3, -2}})
        EXPECT_EQ(quiet([&] { EXPECT_EQ(font.set_aspect(a, b), 0); }).empty(), false);
    EXPECT_EQ(font.matrix.yy, FT_DivFix(10, 11));
    // Screen scaling: set_font_size scales by the y factor, the unscaled setter does not.
    OSD_SetScale(1, 1, 2, 3);
    font.set_font_size(32);
    EXPECT_EQ(font.font_size, 48u);
    font.set_font_size_unscaled(32);
    EXPECT_EQ(font.font_size, 32u);
    quiet([&] { font.set_font_size(1); });  // scales to 1
    EXPECT_EQ(font.font_size, 1u);
    OSD_SetScale(2, 1, 2, 1);
    quiet([&] { font.set_font_size(1); });  // scales to 0: refused
    EXPECT_EQ(font.font_size, 1u);
    // Puts the shared scale back to 1:1 for the size check below and for tests that run later and
    // build a renderer without setting the scale.
    OSD_SetScale(1, 1, 1, 1);
    quiet([&] { font.set_font_size(int(FR_MAX_FONT_SIZE) + 1); });
    EXPECT_EQ(font.font_size, 1u);
}

// Probes the code ranges on both sides of their edges. The CJK test starts at 0x2E80 and also
// holds for the Arabic forms, so a caller that needs to tell them apart has to ask the Arabic test
// too. The Arabic ranges are 0xFB50 to 0xFDFF and 0xFE70 to 0xFEFE, which leaves out the byte
// order mark 0xFEFF.
TEST(FontRenderer, CharacterTests)
{
    struct {
        unsigned code;
        int cjk, arabic;
    } cases[] = {{0x2E7F, 0, 0}, {0x2E80, 1, 0}, {0xFB4F, 1, 0}, {0xFB50, 1, 1}, {0xFDFF, 1, 1},
                 {0xFE00, 1, 0}, {0xFE70, 1, 1}, {0xFEFE, 1, 1}, {0xFEFF, 1, 0}, {0x41, 0, 0}};
    for (auto c : cases) {
        EXPECT_EQ(FontRenderer::IsCJKChar(c.code), c.cjk) << std::hex << c.code;
        EXPECT_EQ(FontRenderer::IsArabicPresentationForm(c.code), c.arabic) << std::hex << c.code;
    }
    // The bytes EF BB BB decode to U+FEFB, and the next line gives the same code in UTF-16, so the
    // scan has to decode by charset and not look at raw bytes.
    EXPECT_EQ(FontRenderer::HasArabicPresentationForms("ab\xEF\xBB\xBB", CHARSET_UTF8), 1);
    EXPECT_EQ(FontRenderer::HasArabicPresentationForms("\xFB\xFE\x00\x00", CHARSET_UTF16LE), 1);
    EXPECT_EQ(FontRenderer::HasArabicPresentationForms("abc", CHARSET_UTF8), 0);
    EXPECT_EQ(FontRenderer::count_newlines("a\nb\n\nc"), 3);
    EXPECT_EQ(FontRenderer::count_newlines(""), 0);
}

// Blending is checked twice, against worked numbers and against the reference in font_support. For
// 200 over 100 at coverage 31 the sum is 100 + (100 * 31 >> 8) = 112.
TEST(GlyphChannels, BlendAndAlphaMixMatchTheFormulas)
{
    struct {
        int a, b, v, blend, alpha;
    } cases[] = {{0, 255, 0, 255, 255},  {255, 0, 255, 254, 255}, {7, 7, 90, 7, 7},
                 {200, 100, 31, 112, 124}, {31, 0, 128, 15, 15},    {0, 63, 200, 13, 8}};
    for (auto c : cases) {
        EXPECT_EQ(FontRenderer::BlendChannel(c.a, c.b, c.v), c.blend) << c.a << " " << c.b << " " << c.v;
        EXPECT_EQ(FontRenderer::BlendChannel(c.a, c.b, c.v), blend_channel(c.a, c.b, c.v));
        EXPECT_EQ(FontRenderer::AlphaMixChannel(c.a, c.b, c.v), alpha_mix_channel(c.a, c.b, c.v));
    }
    // Neither end of the weight gives back a pure colour when the larger value is wanted: 31 * 255
    // >> 8 is 30. That is why the gradients return their end colours directly instead of mixing
    // them.
    EXPECT_EQ(GradientFill::MixChannel(31, 0, 255), 30);
    EXPECT_EQ(GradientFill::MixChannel(0, 31, 0), 30);
    EXPECT_EQ(GradientFill::MixChannel(9, 9, 77), 9);
    EXPECT_EQ(GradientFill::MixChannel(0, 31, 0x100), 30);  // the weight is a byte
}

// Goes through the format numbers 0 to 13, including those without a channel table, where both
// sides must give 0. The inputs are cut to the pixel size first, so the high bits of the 32-bit
// samples do not reach the narrower formats.
TEST(GradientFillColours, MixColorPerFormat)
{
    const uint32_t a = 0xF3A5C81Eu, b = 0x1C5A37E1u;
    for (int format = 0; format <= 13; ++format)
        for (unsigned t : {0u, 1u, 127u, 200u, 255u}) {
            const uint32_t mask = Pixels::bytes_per_pixel(format) == 4 ? 0xFFFFFFFFu
                                  : Pixels::bytes_per_pixel(format) == 2 ? 0xFFFFu : 0xFFu;
            EXPECT_EQ(uint32_t(GradientFill::MixColor(int(a & mask), int(b & mask), t, format)),
                      mix_color(a & mask, b & mask, t, format))
                << "format " << format << " t " << t;
        }
    EXPECT_EQ(GradientFill::MixColor(0x12, 0x34, 100, PIXEL_FORMAT_8BIT), 0);
}

// One gradient per kind checked over a grid against the formulas written here.
TEST(GradientFillColours, FourKindsAgainstTheFormulas)
{
    const int format = PIXEL_FORMAT_RGB565;
    // The first two entries are the start and end of colour a, the last two the start and end of
    // colour b. A glyph pixel mixes a over b by its coverage.
    const uint32_t c[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    // The weight is the share of the way already covered, scaled to 255, and it goes to x, so
    // callers pass the end colour first. Halfway, 10 of 20 gives 127; from 0xF800 to 0x07E0 that
    // makes red 15 and green 31, or 0x7BE0.
    auto mix = [&](uint32_t x, uint32_t y, int64_t num, int64_t den) {
        return mix_color(x, y, static_cast<unsigned>(num * 255 / den) & 0xFF, format);
    };
    GradientFill fresh;
    EXPECT_EQ(fresh.type, GRADIENT_NONE);
    EXPECT_EQ(fresh.color_at(3, 3, 200), 0);

    GradientFill g;
    g.surface_desc.pixelFormat = format;
    g.region_row = 10, g.region_rows = 20, g.region_column = 4, g.region_columns = 8;
    ASSERT_EQ(g.set_vertical(int(c[0]), int(c[1]), int(c[2]), int(c[3])), S_OK);
    // On the first and last row colour b comes back unmixed, even at full coverage, where colour a
    // would be expected.
    EXPECT_EQ(uint32_t(g.color_at(10, 0, 255)), c[2]);
    EXPECT_EQ(uint32_t(g.color_at(30, 0, 255)), c[3]);
    EXPECT_EQ(uint32_t(g.color_at(20, 0, 255)), mix_color(mix(c[1], c[0], 10, 20), mix(c[3], c[2], 10, 20), 255, format));
    // The column of 99 lies far outside the span and has no effect, since a vertical gradient
    // depends on the row alone.
    EXPECT_EQ(uint32_t(g.color_a_at(20, 99)), mix(c[1], c[0], 10, 20));
    for (int row = 8; row < 32; ++row)
        for (int v : {32, 128, 255}) {
            uint32_t expected = row <= 10 ? c[2] : row >= 30 ? c[3]
                                : mix_color(mix(c[1], c[0], row - 10, 20), mix(c[3], c[2], row - 10, 20), v, format);
            EXPECT_EQ(uint32_t(g.color_at(row, 5, v)), expected) << row;
        }
    ASSERT_EQ(g.set_horizontal(int(c[0]), int(c[1]), int(c[2]), int(c[3])), S_OK);
    // Runs from two columns before the span to one past its end at 12, on a row outside the
    // region, to show that the row plays no part here.
    for (int column = 2; column < 14; ++column) {
        uint32_t expected = column <= 4 ? c[2] : column >= 12 ? c[3]
                            : mix_color(mix(c[1], c[0], column - 4, 8), mix(c[3], c[2], column - 4, 8), 90, format);
        EXPECT_EQ(uint32_t(g.color_at(50, column, 90)), expected) << column;
    }
    // Diagonal down: corners (0, 0) and (20, 10) in a span that starts at (0, 0).
    g.region_row = 0, g.region_column = 0, g.region_rows = 20, g.region_columns = 10;
    ASSERT_EQ(g.set_diagonal(0, 0, 20, 10, int(c[0]), int(c[1]), int(c[2]), int(c[3])), S_OK);
    EXPECT_EQ(g.type, GRADIENT_DIAGONAL_DOWN);
    for (int row = -1; row <= 21; row += 2)
        for (int column = -1; column <= 11; column += 3) {
            uint32_t a, b, expected;
            // Progress along a diagonal is the product of both distances over the product of both
            // spans: row 9, column 5 is 45 of 200, a weight of 57. On or before the first corner
            // in either direction the start colour holds, and once either direction reaches its
            // far edge the end colour does.
            if (row > 0 && column > 0) {
                const bool in = row < 20 && column < 10;
                a = in ? mix(c[1], c[0], int64_t{row} * column, 200) : c[1];
                b = in ? mix(c[3], c[2], int64_t{row} * column, 200) : c[3];
                expected = in ? mix_color(a, b, 77, format) : c[3];
            } else {
                a = c[0], b = c[2], expected = c[2];
            }
            EXPECT_EQ(uint32_t(g.color_a_at(row, column)), a) << row << "," << column;
            EXPECT_EQ(uint32_t(g.color_b_at(row, column)), b) << row << "," << column;
            EXPECT_EQ(uint32_t(g.color_at(row, column, 77)), expected) << row << "," << column;
        }
    // Diagonal up, given bottom-left first: stored top-right first, colours exchanged in pairs.
    ASSERT_EQ(g.set_diagonal(20, 0, 0, 10, int(c[0]), int(c[1]), int(c[2]), int(c[3])), S_OK);
    EXPECT_EQ(g.type, GRADIENT_DIAGONAL_UP);
    EXPECT_EQ(g.diag_row0, 0);
    EXPECT_EQ(g.diag_column0, 10);
    EXPECT_EQ(g.diag_row1, 20);
    EXPECT_EQ(g.diag_column1, 0);
    EXPECT_EQ(uint32_t(g.color0), c[1]);
    EXPECT_EQ(uint32_t(g.color2), c[3]);
    // After the exchange the first colour given is the one approached, so the mix runs towards
    // c[0], the reverse of the downward case.
    for (int row = 1; row < 20; row += 3)
        for (int column = 1; column < 10; column += 2)
            EXPECT_EQ(uint32_t(g.color_a_at(row, column)), mix(c[0], c[1], int64_t{row} * column, 200))
                << row << "," << column;
    EXPECT_EQ(uint32_t(g.color_at(5, 0, 10)), c[3]);  // column not past the second corner: the stored c2
    // Corners sharing a row or a column are refused and the set-up stays.
    for (auto [rp, cp, rq, cq] : {std::array{3, 1, 3, 9}, std::array{1, 4, 9, 4}, std::array{2, 2, 2, 2}})
        EXPECT_EQ(quiet([&] { EXPECT_EQ(g.set_diagonal(rp, cp, rq, cq, 1, 2, 3, 4), E_FAIL); }).empty(), false);
    EXPECT_EQ(g.type, GRADIENT_DIAGONAL_UP);
    EXPECT_EQ(uint32_t(g.color0), c[1]);
    // Extreme coordinates stay in range (UBSan).
    g.region_row = INT_MIN, g.region_rows = INT_MAX, g.region_column = INT_MIN, g.region_columns = INT_MAX;
    ASSERT_EQ(g.set_diagonal(INT_MIN, INT_MIN, INT_MAX, INT_MAX, 1, 2, 3, 4), S_OK);
    g.color_at(INT_MAX - 1, INT_MAX - 1, 255);
    g.color_at(0, 0, 255);
}

// A synthetic glyph over a plain buffer for the rasterisers' clipping rules.
struct SyntheticGlyph {
    FT_BitmapGlyphRec rec{};
    // The record's bitmap points into this vector, so the struct must outlive the draw calls and
    // should not be copied: a copy's record would still point at the first object's pixels.
    std::vector<unsigned char> buffer;
    SyntheticGlyph(int width, int rows, std::vector<unsigned char> values, int left, int top, int advance)
        : buffer(std::move(values))
    {
        rec.root.format = FT_GLYPH_FORMAT_BITMAP;
        // A standalone FT_Glyph holds its advance in 16.16 fixed point, unlike the 26.6 advance of
        // a glyph slot that BareFont reads.
        rec.root.advance.x = FT_Pos(advance) << 16;
        rec.left = left;
        rec.top = top;
        rec.bitmap.width = unsigned(width);
        rec.bitmap.rows = unsigned(rows);
        // One byte per pixel without padding, so the pitch equals the width.
        rec.bitmap.pitch = width;
        rec.bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        rec.bitmap.num_grays = 256;
        rec.bitmap.buffer = buffer.data();
    }
    FT_BitmapGlyph get() { return &rec; }
};

TEST(GlyphRasterisers, TwoBitCanvasCodesAndPacking)
{
    FontRenderer font(kDejaVu);
    // With the ascent at 0 and a glyph top of 0, the pen row is the glyph's first row, and
    // positions can be read straight from the arguments.
    font.ascent = 0;
    font.pen_x = 0;
    font.pen_y = 0;
    // Coverage 63, 100, 200 in a row: nothing, code2, code1. Canvas 5 columns wide.
    SyntheticGlyph g(3, 2, {63, 100, 200, 255, 0, 64}, 1, 0, 4);
    // 3 rows of 5 pixels need 30 bits, hence 4 bytes. Rows are not padded, so a row can start in
    // the middle of a byte.
    std::vector<unsigned char> canvas(4, 0);
    // Coverage from 128 takes the first code and from 64 the second. The first code is given as 7
    // to show that it is cut to two bits and stored as 3, not spilled into the neighbouring pixel.
    EXPECT_EQ(font.DrawGlyph2bpp(g.get(), canvas.data(), 3, 5, 0x7, 0x2), 4);
    auto pixel = [&](int x, int y) { return canvas[(y * 5 + x) / 4] >> (6 - 2 * ((y * 5 + x) % 4)) & 3; };
    EXPECT_EQ(pixel(1, 0), 0);
    EXPECT_EQ(pixel(2, 0), 2);
    EXPECT_EQ(pixel(3, 0), 3);
    EXPECT_EQ(pixel(1, 1), 3);  // index 6: byte 1, bits 3-2
    EXPECT_EQ(pixel(3, 1), 2);
    EXPECT_EQ(canvas[1], 0x0C | 0x00);  // pixels 5-7: (0,1)=0, (1,1)=3, (2,1)=0
    // Pixel (0, 1) is index 5: byte 1, bits 5-4.
    canvas.assign(4, 0);
    font.pen_x = -1;
    font.pen_y = 1;
    SyntheticGlyph one(1, 1, {255}, 1, 0, 1);
    font.DrawGlyph2bpp(one.get(), canvas.data(), 3, 5, 1, 2);
    EXPECT_EQ(canvas[1], 0x10);
    // Nothing outside the canvas, whatever the pen.
    canvas.assign(4, 0);
    // Moves the pen off every side in turn. The last pair is halved so that adding the glyph's
    // small offsets to it still fits in an int.
    for (auto [x, y] : {std::pair{-5, 0}, {5, 0}, {0, -3}, {0, 3}, {INT_MIN / 2, INT_MAX / 2}}) {
        font.pen_x = x;
        font.pen_y = y;
        font.DrawGlyph2bpp(g.get(), canvas.data(), 3, 5, 1, 2);
    }
    EXPECT_EQ(canvas, std::vector<unsigned char>(4, 0));
}

TEST(GlyphRasterisers, OutlineStaysInsideTheClipEdges)
{
    FontRenderer font(kDejaVu);
    font.ascent = 0;
    font.pen_y = 0;
    Pixels p{PIXEL_FORMAT_RGB332, 10, 3, 10, std::vector<uint8_t>(30, 0)};
    SURFACEDESC d{};
    d.pVirtualAddress = p.bytes.data();
    d.lPitch = 10;
    d.pixelFormat = p.format;
    // A top of -1 puts the single glyph row on buffer row 1, which leaves a row above and below
    // for the outline.
    SyntheticGlyph g(2, 1, {255, 255}, 0, -1, 2);
    // Glyph columns 6-7 on row 1, clip right edge 7: no outline column beyond it.
    font.pen_x = 6;
    font.DrawGlyphOutline(&d, g.get(), 0, 0, 2, 7, 0xAA);
    EXPECT_EQ(font.pen_x, 6);  // the outline does not move the pen
    EXPECT_EQ(p.get(8, 1), 0u);
    EXPECT_EQ(p.get(5, 1), 0xAAu);
    EXPECT_EQ(p.get(7, 0), 0xAAu);
    // One column short of the edge: the outline column lands on the edge.
    p.bytes.assign(30, 0);
    font.pen_x = 5;
    font.DrawGlyphOutline(&d, g.get(), 0, 0, 2, 7, 0xAA);
    EXPECT_EQ(p.get(7, 1), 0xAAu);
    EXPECT_EQ(p.get(8, 1), 0u);
    // Glyph outside the clip: nothing.
    p.bytes.assign(30, 0);
    font.pen_x = 8;
    font.DrawGlyphOutline(&d, g.get(), 0, 0, 2, 6, 0xAA);
    EXPECT_EQ(p.bytes, std::vector<uint8_t>(30, 0));
    // A mono glyph on ARGB1555 writes nothing yet the pen advances; a 2-bit-per-pixel bitmap
    // is not read, and the pen still advances.
    Pixels q{PIXEL_FORMAT_ARGB1555, 4, 2, 8, std::vector<uint8_t>(16, 0)};
    d.pVirtualAddress = q.bytes.data();
    d.lPitch = 8;
    d.pixelFormat = q.format;
    font.pen_x = 0;
    // Mono drawing does move the pen, from 0 to 2, and the blended call below continues from
    // there, which is why it returns 4.
    EXPECT_EQ(font.DrawGlyphMono(&d, g.get(), 0, 0, 1, 3, 0x7FFF), 2);
    EXPECT_EQ(q.bytes, std::vector<uint8_t>(16, 0));
    d.pixelFormat = PIXEL_FORMAT_RGB565;
    g.rec.bitmap.pixel_mode = FT_PIXEL_MODE_GRAY2;
    EXPECT_EQ(font.DrawGlyphBlended(&d, g.get(), 0, 0, 1, 3, 0xFFFF, 0, 0), 4);
    EXPECT_EQ(q.bytes, std::vector<uint8_t>(16, 0));
}

// draw_text_2bpp against the bare render: alignment and vertical alignment placed by the
// bare advances and metrics.
TEST(GlyphRasterisers, TwoBitTextMatchesBareFreeType)
{
    OSD_SetScale(1, 1, 1, 1);
    FontRenderer font(kDejaVu);
    font.set_font_size(20);
    BareFont bare(kDejaVu, 20);
    const std::string text = "Wy\xC3\xA9!";
    const std::vector<unsigned> codes = utf8_codes(text);
    // 77 is not a multiple of 4, so rows share bytes and an error in the packing shows up in the
    // next row.
    const int rows = 30, columns = 77;
    for (unsigned flags : {0u, unsigned(FR_ALIGN_CENTER | FR_VALIGN_CENTER), unsigned(FR_ALIGN_RIGHT | FR_VALIGN_BOTTOM)}) {
        // Both buffers start with code 3 everywhere. The text is drawn with 1 and 2, so a draw
        // that only sets bits without clearing the old ones would leave 3 behind and fail.
        std::vector<unsigned char> canvas((rows * columns + 3) / 4, 0xFF), expected = canvas;
        font.draw_text_2bpp(canvas.data(), rows, columns, 1, 2, text.c_str(), CHARSET_UTF8, flags);
        const int width = bare.width(codes);
        int x = flags & FR_ALIGN_CENTER ? (columns - width) / 2 : flags & FR_ALIGN_RIGHT ? columns - width : 0;
        int y = flags & FR_VALIGN_CENTER ? (rows - bare.line_height()) >> 1
                : flags & FR_VALIGN_BOTTOM ? rows - bare.line_height() : 0;
        for (unsigned code : codes) {
            const Glyph g = bare.glyph(code, false);
            for (int r = 0; r < g.rows; ++r)
                for (int c = 0; c < g.width; ++c) {
                    const int px = x + g.left + c, py = y + bare.ascent() - g.top + r;
                    if (g.at(r, c) < 64 || px < 0 || py < 0 || px >= columns || py >= rows)
                        continue;
                    // The first pixel of a byte sits in its top two bits: index 6 is byte 1 with a
                    // shift of 2.
                    const int index = py * columns + px, shift = 6 - 2 * (index % 4);
                    expected[index / 4] = static_cast<unsigned char>((expected[index / 4] & ~(3 << shift)) |
                                                                      (g.at(r, c) >= 128 ? 1 : 2) << shift);
                }
            x += g.advance;
        }
        EXPECT_EQ(canvas, expected) << "flags " << flags;
    }
    // Null canvas or text, empty canvases: nothing happens.
    font.draw_text_2bpp(nullptr, 4, 4, 1, 2, "a", CHARSET_UTF8, 0);
    unsigned char one = 0;
    font.draw_text_2bpp(&one, 0, 4, 1, 2, "a", CHARSET_UTF8, 0);
    font.draw_text_2bpp(&one, 4, -1, 1, 2, "a", CHARSET_UTF8, 0);
    font.draw_text_2bpp(&one, 1, 4, 1, 2, nullptr, CHARSET_UTF8, 0);
    EXPECT_EQ(one, 0);
}

}  // namespace
