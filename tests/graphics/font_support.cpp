// font_support.cpp: the text suites' fonts, bare FreeType glyphs, channel formulas and the
// reference line drawing, all written from the drawing rules without the renderer's code.
#include "font_support.h"

#include "font_renderer.h"  // flag values only

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace fonttest {
namespace {

// The process id keeps test programs that run side by side from writing or deleting each other's
// fonts.
std::string temp_path(const char* name)
{
    return "/tmp/font-test-" + std::to_string(getpid()) + "-" + name;
}

// Removes the process's font files at exit.
struct Cleanup {
    // Holds copies of the names, so the cleanup does not depend on the static strings in the font
    // functions still being alive at exit.
    std::vector<std::string> paths;
    ~Cleanup()
    {
        for (const auto& p : paths)
            std::remove(p.c_str());
    }
};
Cleanup g_cleanup;
// Guards the cached paths and the cleanup list, so that two threads asking for a font at once do
// not both write it.
std::mutex g_files;

// Writes one glyph record. The box is 16 rows high and starts 3 below the baseline, so its top is
// at 13, in line with the ascent and descent in the font header. The box is 8 pixels wide unless
// the advance is 16, so W has 8 columns of ink box inside an advance of 12.
void bdf_char(std::ofstream& out, unsigned code, int advance)
{
    const int width = advance == 16 ? 16 : 8;
    // A zero-advance glyph (a combining mark) lies over the cell before the pen.
    const int left = advance == 0 ? -8 : 0;
    out << "STARTCHAR U" << code << "\nENCODING " << code << "\nSWIDTH " << advance * 1000 / kBdfSize
        << " 0\nDWIDTH " << advance << " 0\nBBX " << width << " 16 " << left << " -3\nBITMAP\n";
    for (int r = 0; r < 16; ++r) {
        // A pattern that differs per code and row, never all zeros.
        unsigned bits = ((code * 37u + r * 11u) & 0xFF) | 0x81;
        char line[8];
        // BDF rows are whole bytes in hex: two digits for 8 pixels, four for 16. The right half of
        // a wide glyph is the inverse of the left half, so swapped bytes do not look the same.
        if (width == 16)
            snprintf(line, sizeof line, "%02X%02X", bits, (~bits) & 0xFF);
        else
            snprintf(line, sizeof line, "%02X", bits);
        out << line << "\n";
    }
    out << "ENDCHAR\n";
}

}  // namespace

// The single source for the widths: bdf_font writes its glyphs from this table. The widths differ
// by group (16 for the wide characters, 12 for W, 10 for the Arabic forms, 0 for the combining
// accent, 8 for the rest), so that measuring a wrong character tends to change the sum.
int bdf_advance(unsigned code)
{
    if (code == 'W')
        return 12;
    switch (code) {
    case 0x2E80:                  // the first CJK radical
    case 0x3001: case 0x3002:     // ideographic comma and full stop
    case 0x3042: case 0x30A2:     // hiragana and katakana A
    case 0x4E00: case 0x4E2D:     // ideographs
    case 0xFF01:                  // full-width exclamation mark
        return 16;
    default:
        break;
    }
    if (code == 0xFE8D || code == 0xFEFB)
        return 10;
    if (code == 0x0301)
        return 0;
    return 8;
}

// Writes the font on the first call and returns the same path from then on. The stream is declared
// after the lock, so it is closed and flushed before the lock is released and before a caller can
// open the file.
std::string bdf_font()
{
    std::lock_guard<std::mutex> hold(g_files);
    static std::string path;
    if (!path.empty())
        return path;
    path = temp_path("font.bdf");
    std::vector<unsigned> codes;
    // Tab and newline get glyphs too, which lets the layout tests measure them as 8 pixels. Codes
    // above 0x7E are missing apart from the list below, so an accented letter such as U+00E9 has
    // to fall back to the space.
    for (unsigned c = 0x09; c <= 0x7E; ++c)
        if (c == 0x09 || c == 0x0A || c >= 0x20)
            codes.push_back(c);
    for (unsigned c : {0x0301u, 0x2E7Fu, 0x2E80u, 0x3001u, 0x3002u, 0x3042u, 0x30A2u, 0x4E00u, 0x4E2Du, 0xFE8Du, 0xFEFBu, 0xFF01u})
        codes.push_back(c);
    std::ofstream out(path);
    // The count after CHARS has to match the records that follow, so the code list is complete
    // before the header is written.
    out << "STARTFONT 2.1\nFONT -test-fixed-medium-r-normal--16-160-75-75-c-80-iso10646-1\nSIZE 16 75 75\n"
           "FONTBOUNDINGBOX 16 16 0 -3\nSTARTPROPERTIES 5\nFONT_ASCENT 13\nFONT_DESCENT 3\nPIXEL_SIZE 16\n"
           "CHARSET_REGISTRY \"ISO10646\"\nCHARSET_ENCODING \"1\"\nENDPROPERTIES\nCHARS "
        << codes.size() << "\n";
    for (unsigned c : codes)
        bdf_char(out, c, bdf_advance(c));
    out << "ENDFONT\n";
    g_cleanup.paths.push_back(path);
    return path;
}

// Produces a file that begins like a real font but stops after 4096 bytes, for the case where the
// file can be read and the face still cannot be opened. It is written once and cached like the BDF
// font.
std::string truncated_font()
{
    std::lock_guard<std::mutex> hold(g_files);
    static std::string path;
    if (!path.empty())
        return path;
    path = temp_path("truncated.ttf");
    std::ifstream in(kDejaVu, std::ios::binary);
    std::vector<char> head(4096);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Writes just the bytes that were read, not the whole buffer. The temporary stream closes at
    // the end of the statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary).write(head.data(), in.gcount());
    g_cleanup.paths.push_back(path);
    return path;
}

// Opens the font with plain FreeType calls as the reference for the renderer. If the face does not
// open, the failure is recorded and face_ stays null, which glyph() checks for.
BareFont::BareFont(const char* path, int size, FT_Fixed xx, FT_Fixed xy, FT_Fixed yy)
{
    EXPECT_EQ(FT_Init_FreeType(&library_), 0);
    EXPECT_EQ(FT_New_Face(library_, path, 0, &face_), 0) << path;
    if (!face_)
        return;
    EXPECT_EQ(FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(size)), 0);
    // Terms are 16.16 fixed point: xx and yy scale, and xy slants by moving x with height. The
    // transform takes effect on later loads of outline glyphs; embedded bitmaps are not changed by
    // it.
    FT_Matrix m{xx, xy, 0, yy};
    FT_Set_Transform(face_, &m, nullptr);
    // Metrics are in 1/64 pixel, and the shift rounds down. The extra pixel on both sides follows
    // the renderer's rule: 13 becomes 14 and -3 becomes -4.
    ascent_ = static_cast<int>((face_->size->metrics.ascender >> 6) + 1);
    descent_ = static_cast<int>((face_->size->metrics.descender >> 6) - 1);
}

BareFont::~BareFont()
{
    // The face goes first, because closing the library also destroys the faces it still owns and
    // would leave face_ dangling.
    if (face_)
        FT_Done_Face(face_);
    FT_Done_FreeType(library_);
}

// Loads a character and copies it into a plain array of coverage bytes, so the result does not
// depend on the slot, which the next load overwrites. Without a face the glyph is returned as
// constructed.
Glyph BareFont::glyph(unsigned code, bool mono) const
{
    Glyph g;
    if (!face_)
        return g;
    // Characters the font lacks are drawn and measured as a space, the same fallback the
    // renderer's tests expect.
    if (FT_Get_Char_Index(face_, code) == 0)
        code = 0x20;
    EXPECT_EQ(FT_Load_Char(face_, code, FT_LOAD_DEFAULT), 0);
    FT_GlyphSlot slot = face_->glyph;
    // Strikes from the BDF font arrive as bitmaps already, so mono makes a difference for outline
    // glyphs only.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP) {
        EXPECT_EQ(FT_Render_Glyph(slot, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL), 0);
    }
    const FT_Bitmap& b = slot->bitmap;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<int>(b.width);
    g.rows = static_cast<int>(b.rows);
    g.advance = static_cast<int>(slot->advance.x >> 6);
    g.coverage.resize(static_cast<size_t>(g.width) * g.rows);
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.width; ++c) {
            // Steps by pitch, since rows of a FreeType bitmap can be padded or packed and the
            // width is not a reliable stride.
            const unsigned char* row = b.buffer + r * b.pitch;
            // One-bit rows keep the leftmost pixel in the top bit: column 10 is bit 5 of byte 1.
            // Set bits become 255, so later code handles both kinds alike.
            g.coverage[static_cast<size_t>(r) * g.width + c] =
                b.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[c / 8] >> (7 - c % 8)) & 1 ? 255 : 0) : row[c];
        }
    return g;
}

// Adds whole-pixel advances without kerning, which matches how draw_line moves its pen.
int BareFont::width(const std::vector<unsigned>& codes) const
{
    int w = 0;
    for (unsigned c : codes)
        w += glyph(c, false).advance;
    return w;
}

// Coverage v pulls the result from b towards a. The two branches keep the difference positive, so
// the shift rounds towards the smaller value. With a = 0 and b = 255, coverage 0 gives exactly
// 255, but with a = 255 and b = 0, coverage 255 gives 254.
int blend_channel(int a, int b, int v)
{
    if (a < b)
        return a + (((b - a) * (256 - v)) >> 8);
    if (b < a)
        return b + (((a - b) * v) >> 8);
    return a;
}

int alpha_mix_channel(int a, int b, int v)
{
    // The ends are returned exactly because the formula loses a little: both products are cut
    // separately, so even equal inputs can drop. 7 and 7 at 90 give 2 + 4 = 6.
    if (v == 255)
        return a;
    if (v == 0)
        return b;
    return ((a * (v + 1)) >> 8) + ((b * (255 - v)) >> 8);
}

// Close to blend_channel but with 255 - t in place of 256 - v, so b is not reached at weight 0: a
// = 0 and b = 31 give 30. The weight is taken as a byte, and 0x100 counts as 0.
int mix_channel(int a, int b, unsigned t)
{
    t &= 0xFF;
    if (a < b)
        return a + static_cast<int>(((b - a) * (255 - t)) >> 8);
    if (b < a)
        return b + static_cast<int>(((a - b) * t) >> 8);
    return a;
}

namespace {

// Channel (high bit, low bit) lists per format as the rules give them.
std::vector<std::pair<int, int>> channels(int format, bool mix_color_table)
{
    // The flag selects between two sets of formats: the ones gradients can mix and the ones text
    // drawing can blend. Format 6 belongs to drawing alone, while 7 and 9 to 12 belong to mixing
    // alone. An empty list makes per_channel return 0.
    switch (format) {
    case 0: return {{7, 5}, {4, 2}, {1, 0}};
    case 1: return {{15, 11}, {10, 5}, {4, 0}};
    case 2:
    case 3: return {{31, 24}, {23, 16}, {15, 8}, {7, 0}};
    case 6:
        if (!mix_color_table)
            return {{7, 0}};
        break;
    case 7:
        if (mix_color_table)
            return {{15, 15}, {14, 10}, {9, 5}, {4, 0}};
        break;
    case 8: return {{15, 12}, {11, 8}, {7, 4}, {3, 0}};
    case 9:
    case 12:
        if (mix_color_table)
            return {{15, 12}, {11, 8}, {7, 4}, {3, 0}};
        break;
    case 10:
        if (mix_color_table)
            return {{31, 24}, {23, 16}, {15, 8}, {7, 0}};
        break;
    case 11:
        if (mix_color_table)
            return {{15, 11}, {10, 6}, {5, 1}, {0, 0}};
        break;
    }
    return {};
}

// Takes a pixel apart, runs f on the matching channels of a and b, and puts the results back in
// place. The result of f is masked, so it cannot spill into the next channel.
template <typename F>
uint32_t per_channel(int format, bool table, uint32_t a, uint32_t b, F f)
{
    uint32_t out = 0;
    for (auto [hi, lo] : channels(format, table)) {
        // The mask has as many ones as the channel has bits, so bits 10 to 5 give 63. A full
        // 32-bit channel is handled apart, because shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = (hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1);
        out |= (static_cast<uint32_t>(f(static_cast<int>(a >> lo & mask), static_cast<int>(b >> lo & mask))) & mask)
               << lo;
    }
    return out;
}

}  // namespace

uint32_t mix_color(uint32_t a, uint32_t b, unsigned t, int format)
{
    return per_channel(format, true, a, b, [t](int x, int y) { return mix_channel(x, y, t); });
}

// Formats not listed count as two bytes.
int Pixels::bytes_per_pixel(int format)
{
    switch (format) {
    case 0:
    case 4:
    case 5:
    case 6: return 1;
    case 2:
    case 3:
    case 10: return 4;
    }
    return 2;
}

// Puts the pixel together low byte first, whatever the byte order of the machine, and put() stores
// it the same way. Neither checks the coordinates, so callers clip beforehand.
uint32_t Pixels::get(int x, int y) const
{
    const int n = bytes_per_pixel(format);
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint32_t{bytes[static_cast<size_t>(y) * pitch + x * n + i]} << (8 * i);
    return v;
}

void Pixels::put(int x, int y, uint32_t v)
{
    const int n = bytes_per_pixel(format);
    for (int i = 0; i < n; ++i)
        bytes[static_cast<size_t>(y) * pitch + x * n + i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

bool in_set(int format, std::initializer_list<int> set)
{
    return std::find(set.begin(), set.end(), format) != set.end();
}

// The ends are returned without mixing, since mix_channel would miss them by a step. In between,
// the weight grows towards end, which is therefore passed first.
uint32_t gradient(const Vertical& g, int r, uint32_t start, uint32_t end, int format)
{
    if (r <= g.row)
        return start;
    if (r >= g.row + g.rows)
        return end;
    return mix_color(end, start, static_cast<unsigned>((r - g.row) * 255 / g.rows) & 0xFF, format);
}

// The gradient gives two colours for the row, and coverage v mixes the a colour over the b colour.
// On or outside the end rows the b colour is used alone and v is ignored. The row is the glyph's
// own row as raster passes it, not a surface row.
uint32_t pattern_colour(const Vertical& g, int r, int v, int format)
{
    if (r <= g.row)
        return g.b0;
    if (r >= g.row + g.rows)
        return g.b1;
    return mix_color(gradient(g, r, g.a0, g.a1, format), gradient(g, r, g.b0, g.b1, format), static_cast<unsigned>(v),
                     format);
}

// Draws one glyph pixel by pixel: first the outline, then the body over it. If several mode flags
// are set, mono wins over alpha blending, and that over the pattern. Positions are 64-bit, so a
// far pen cannot wrap round into the clip, and formats outside a mode's list are left untouched.
void raster(Pixels& p, const LineDraw& d, const Glyph& g, int64_t pen_x, int64_t pen_y)
{
    const int f = p.format;
    const int64_t gx = pen_x + g.left, gy = pen_y + d.font->ascent() - g.top;
    auto inside = [&](int64_t x, int64_t y) {
        return x >= d.clip_left && x <= d.clip_right && y >= d.clip_top && y <= d.clip_bottom;
    };
    auto cov = [&](int r, int c) { return r < 0 || c < 0 || r >= g.rows || c >= g.width ? 0 : g.at(r, c); };
    if ((d.flags & FR_OUTLINE) && in_set(f, {0, 6, 1, 2, 3})) {
        // The glyph grown by one pixel on every side, inside the clip, when any of it is inside.
        bool any = false;
        for (int r = 0; r < g.rows && !any; ++r)
            for (int c = 0; c < g.width && !any; ++c)
                any = inside(gx + c, gy + r);
        for (int r = -1; any && r <= g.rows; ++r)
            for (int c = -1; c <= g.width; ++c) {
                const int64_t x = gx + c, y = gy + r;
                if (!inside(x, y))
                    continue;
                // Adds the pixel's own coverage, half of the four side neighbours and a quarter of
                // the four corners. A single corner neighbour at 255 adds 63 and passes the limit
                // of 32, while one at 127 adds 31 and does not.
                int s = cov(r, c);
                s += (cov(r, c - 1) >> 1) + (cov(r, c + 1) >> 1) + (cov(r - 1, c) >> 1) + (cov(r + 1, c) >> 1);
                s += (cov(r - 1, c - 1) >> 2) + (cov(r - 1, c + 1) >> 2) + (cov(r + 1, c - 1) >> 2) +
                     (cov(r + 1, c + 1) >> 2);
                if (s >= 32)
                    p.put(static_cast<int>(x), static_cast<int>(y), d.bg);
            }
    }
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.width; ++c) {
            const int64_t x = gx + c, y = gy + r;
            if (!inside(x, y))
                continue;
            const int v = g.at(r, c);
            const int xi = static_cast<int>(x), yi = static_cast<int>(y);
            if (d.flags & FR_MONO) {
                if (v && in_set(f, {0, 6, 1, 8, 2, 3}))
                    p.put(xi, yi, d.fg);
            } else if (d.flags & FR_ALPHA_BLEND) {
                // Blends with what is already on the surface, unlike the default mode at the end,
                // which mixes the text colour with the given background colour.
                if (v >= 32 && in_set(f, {0, 1, 2, 3}))
                    p.put(xi, yi, per_channel(f, false, d.fg, p.get(xi, yi),
                                              [v](int a, int b) { return alpha_mix_channel(a, b, v); }));
            } else if (d.flags & FR_PATTERN) {
                if (v >= 32 && d.pattern && in_set(f, {0, 1, 2, 3}))
                    p.put(xi, yi, pattern_colour(*d.pattern, r, v, f));
            } else if (v != 0 && in_set(f, {0, 6, 1, 8, 2, 3})) {
                if ((d.flags & FR_COVERAGE_ALPHA) && (f == 2 || f == 3)) {
                    // The alpha byte is the top one in format 2 and the lowest in format 3. It is
                    // scaled by coverage while the colour channels keep their full value: alpha
                    // 255 at coverage 128 becomes 127.
                    const int shift = f == 2 ? 24 : 0;
                    const uint32_t alpha = static_cast<uint32_t>(blend_channel(d.fg >> shift & 0xFF, 0, v));
                    p.put(xi, yi, (d.fg & ~(0xFFu << shift)) | alpha << shift);
                } else {
                    p.put(xi, yi, per_channel(f, false, d.fg, d.bg, [v](int a, int b) { return blend_channel(a, b, v); }));
                }
            }
        }
}

}  // namespace

// Lays out one line and draws it glyph by glyph, returning what the renderer should report: start
// and end of the pen, pixels used and bytes consumed. bytes_after has to run parallel to d.codes,
// as utf8_codes fills it.
LineResult draw_line(Pixels& p, const LineDraw& d, const std::vector<int>& bytes_after)
{
    LineResult out;
    const bool mono = d.flags & FR_MONO;
    bool rtl = d.flags & FR_RTL;
    // A single Arabic presentation form turns the whole line right to left, even without the flag.
    for (unsigned c : d.codes)
        rtl = rtl || (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFE);
    const int lh = d.font->line_height();
    int64_t py = 0, px = 0, width = 0;
    if (d.flags & FR_VALIGN_CENTER)
        py = ((d.y1 - d.y0) - lh) / 2;
    else if (d.flags & FR_VALIGN_BOTTOM)
        py = (d.y1 - d.y0) - lh;
    // The width is measured just when the alignment or direction needs it. An unaligned
    // right-to-left line limits it to the box, so that the line starts at the right edge at most.
    if ((d.flags & (FR_ALIGN_CENTER | FR_ALIGN_RIGHT)) || rtl) {
        width = d.font->width(d.codes);
        if (d.flags & FR_ALIGN_CENTER)
            px = ((d.x1 - d.x0) - width) / 2;
        else if (d.flags & FR_ALIGN_RIGHT)
            px = (d.x1 - d.x0) - width;
        else
            width = std::min(width, d.x1 - d.x0);
    }
    const int64_t X0 = d.x0 + d.ox, X1 = d.x1 + d.ox;
    px += X0;
    py += d.y0 + d.oy;
    out.start = px;
    out.pen_y = py;
    if (rtl)
        px += width;
    bool at_edge = false;  // left to right: past the edge only zero-advance characters follow
    for (size_t i = 0; i < d.codes.size(); ++i) {
        const Glyph g = d.font->glyph(d.codes[i], mono);
        if (at_edge && g.advance != 0)
            break;
        // With clipping, a character that does not fit completely ends the line before it is drawn
        // or counted.
        if (!rtl && (d.flags & FR_CLIP) && X1 - px < g.advance)
            break;
        if (rtl) {
            // Right to left the pen starts at the right end and steps back before drawing.
            // Advances 10 and 8 from pen 18 draw at 8 and then at 0. A glyph that would cross the
            // left edge is not drawn.
            px -= g.advance;
            if (px < X0)
                break;
        }
        raster(p, d, g, px, py);
        // In pattern mode without a pattern nothing is drawn, and the pen stays where it is.
        if (!rtl && !((d.flags & FR_PATTERN) && !d.pattern && !(d.flags & (FR_MONO | FR_ALPHA_BLEND))))
            px += g.advance;
        out.bytes = bytes_after[i];
        if (!rtl) {
            // Pixels are capped at the box width. The loop goes on instead of stopping, so that a
            // combining mark after the last letter is still drawn and its bytes counted.
            if (px >= X1) {
                out.pixels = static_cast<int>(X1 - X0);
                at_edge = true;
                continue;
            }
            out.pixels = static_cast<int>(px - X0);
        } else {
            if (px < X0) {
                out.pixels = static_cast<int>(X1 - X0);
                break;
            }
            out.pixels = static_cast<int>(X1 - px);
        }
    }
    // The pen has walked back to the left, so the width is added again to report the right end: in
    // the example above, 0 + 18.
    if (rtl)
        px += width;
    out.end = px;
    return out;
}

// Decodes valid UTF-8; the bytes are not checked, so the text must be well formed. When
// bytes_after is given, it receives the offset just past each character, one entry per code.
std::vector<unsigned> utf8_codes(const std::string& text, std::vector<int>* bytes_after)
{
    std::vector<unsigned> codes;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three. C3
        // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        unsigned code = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k)
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        codes.push_back(code);
        i += n;
        if (bytes_after)
            bytes_after->push_back(static_cast<int>(i));
    }
    return codes;
}

}  // namespace fonttest
