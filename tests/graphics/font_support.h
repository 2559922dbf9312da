// font_support.h: what the text suites share: the fonts (DejaVu Sans, a BDF font written here,
// a truncated copy), glyphs rendered by bare FreeType without its cache, the tests' own
// channel formulas and a reference drawing of one line into a plain pixel buffer.
#ifndef TESTS_GRAPHICS_FONT_SUPPORT_H
#define TESTS_GRAPHICS_FONT_SUPPORT_H

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <string>
#include <vector>

namespace fonttest {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The BDF font: one 16-pixel strike, ascent 13, descent 3 (line height 18 in the renderer).
// Advances: ASCII 0x09-0x7E 8 pixels (also the newline), 'W' 12, U+2E7F (the last character
// before the CJK ranges) 8, CJK U+2E80, U+3001, U+3002, U+3042, U+30A2, U+4E00, U+4E2D, U+FF01
// 16, Arabic U+FE8D/U+FEFB 10, the combining acute U+0301 0 (its bitmap over the 8 pixels
// before the pen). Every glyph is an 8 x 16 (16 x 16 for CJK) bitmap of 1-bit rows.
constexpr int kBdfSize = 16;
std::string bdf_font();        // path, written once per process
std::string truncated_font();  // the first 4 KiB of DejaVu Sans
int bdf_advance(unsigned code);

// A glyph as bare FreeType renders it.
struct Glyph {
    int left = 0, top = 0, width = 0, rows = 0, advance = 0;
    std::vector<uint8_t> coverage;  // rows x width, 0-255 (mono bits unpacked to 0/255)
    int at(int r, int c) const { return coverage[static_cast<size_t>(r) * width + c]; }
};

// FT_New_Face, FT_Set_Pixel_Sizes(0, size), FT_Set_Transform with the matrix, then per glyph
// FT_Load_Char(FT_LOAD_DEFAULT) and FT_Render_Glyph; characters the font lacks as U+0020.
class BareFont {
public:
    BareFont(const char* path, int size, FT_Fixed xx = 0x10000, FT_Fixed xy = 0, FT_Fixed yy = 0x10000);
    ~BareFont();
    Glyph glyph(unsigned code, bool mono) const;
    int ascent() const { return ascent_; }
    int line_height() const { return ascent_ - descent_; }
    int width(const std::vector<unsigned>& codes) const;

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    int ascent_ = 0, descent_ = 0;
};

// The channel formulas, written from the rules.
int blend_channel(int a, int b, int v);
int alpha_mix_channel(int a, int b, int v);
int mix_channel(int a, int b, unsigned t);
uint32_t mix_color(uint32_t a, uint32_t b, unsigned t, int format);

// A plain pixel buffer in a pixel format.
struct Pixels {
    int format = 1, width = 0, height = 0, pitch = 0;
    std::vector<uint8_t> bytes;
    static int bytes_per_pixel(int format);
    uint32_t get(int x, int y) const;
    void put(int x, int y, uint32_t v);
};

// The colour source of a reference threshold draw: a vertical gradient over rows
// [row, row + rows) of the glyph, A from a0 to a1, B from b0 to b1.
struct Vertical {
    int row, rows;
    uint32_t a0, a1, b0, b1;
};

// One line drawn the reference way into p: box in surface pixels (inclusive), clip edges the
// box cut to the surface (and destination rectangle), pen edges moved by (ox, oy).
struct LineDraw {
    const BareFont* font;
    std::vector<unsigned> codes;
    int64_t x0, y0, x1, y1;      // box before the offset
    int ox = 0, oy = 0;          // destination offset
    int clip_top, clip_left, clip_bottom, clip_right;
    int flags = 0;
    uint32_t fg = 0, bg = 0;
    const Vertical* pattern = nullptr;
};
struct LineResult {
    int pixels = 0, bytes = 0;
    int64_t start = 0, end = 0, pen_y = 0;  // the underline's span and the line top
};
// bytes_of(i): the byte offset after character i.
LineResult draw_line(Pixels& p, const LineDraw& d, const std::vector<int>& bytes_after);

// UTF-8 text to code points and the byte offset after each.
std::vector<unsigned> utf8_codes(const std::string& text, std::vector<int>* bytes_after = nullptr);

}  // namespace fonttest

#endif
