// glyph_raster.cpp: the glyph rasterisers: mono, blended, alpha, threshold (GradientFill) and
// outline into a locked surface's memory in its pixel format, and the 2-bit canvas with
// draw_text_2bpp. Bitmaps are read by their pixel mode and pitch.
#include "font_renderer.h"
#include "font_renderer_private.h"

#include <cstring>

namespace {

// Coverage 0-255 of a bitmap pixel, whatever the bitmap's depth; unusable() for a pixel mode
// that is not read (the glyph is then skipped, the pen still advances).
class Coverage {
public:
    // Holds a reference, not a copy, so the bitmap must outlive this object.
    explicit Coverage(const FT_Bitmap& b) : m_b(b) {}
    bool unusable() const
    {
        return !m_b.buffer || (m_b.pixel_mode != FT_PIXEL_MODE_GRAY && m_b.pixel_mode != FT_PIXEL_MODE_MONO);
    }
    int rows() const { return static_cast<int>(m_b.rows); }
    int width() const { return static_cast<int>(m_b.width); }
    // r and c inside the bitmap.
    int at(int r, int c) const
    {
        // A negative pitch means the buffer starts with the bottom row, so row r is counted from
        // the other end: with 3 rows and pitch -4, row 0 begins at byte 8.
        const unsigned char* row = m_b.pitch >= 0 ? m_b.buffer + static_cast<ptrdiff_t>(r) * m_b.pitch
                                                  : m_b.buffer + static_cast<ptrdiff_t>(rows() - 1 - r) * -m_b.pitch;
        // Mono columns run from the high bit down: column 10 is in byte 1 and is shifted right by
        // 5 to reach bit 0.
        if (m_b.pixel_mode == FT_PIXEL_MODE_MONO)
            return (row[c >> 3] >> (7 - (c & 7)) & 1) ? 255 : 0;
        const int v = row[c];
        // Other grey depths are stretched to 0-255: with 16 levels, 7 becomes 7 * 255 / 15 = 119.
        // Counts of 0 and 1 are read unscaled, since 1 would divide by zero.
        return m_b.num_grays == 256 || m_b.num_grays < 2 ? v : v * 255 / (m_b.num_grays - 1);
    }
    // 0 outside the bitmap.
    int around(int r, int c) const { return r < 0 || c < 0 || r >= rows() || c >= width() ? 0 : at(r, c); }
    // Whether a mono rasteriser sets the pixel: its bit, or at least half coverage.
    bool bit(int r, int c) const { return at(r, c) >= 128; }

private:
    const FT_Bitmap& m_b;
};

// What of the glyph lies inside the clip edges, in glyph rows and columns: rows r0..r1 and
// columns c0..c1 (inclusive) at surface position (gx + c, gy + r).
struct Span {
    // 64 bits wide, because a pen near the int limits plus a bearing would overflow an int.
    int64_t gx, gy;
    int r0, r1, c0, c1;
    bool empty() const { return r1 < r0 || c1 < c0; }
};

// The pen marks the top of the text line, so the baseline is pen_y + ascent and the bitmap starts
// g->top above it: pen_y 10, ascent 20 and top 15 put glyph row 0 on surface row 15. The clip
// edges are inclusive and arrive as top, left, bottom, right, while Edges takes left first.
Span place(int pen_x, int pen_y, int ascent, FT_BitmapGlyph g, int top, int left, int bottom, int right)
{
    Span s;
    s.gx = int64_t{pen_x} + g->left;
    s.gy = int64_t{pen_y} + ascent - g->top;
    // A bitmap with no columns or rows, such as a space, ends before it starts and so comes out
    // empty from the cut.
    const fr::Edges glyph{s.gx, s.gy, s.gx + g->bitmap.width - 1, s.gy + int64_t{g->bitmap.rows} - 1};
    const fr::Edges i = glyph.cut(fr::Edges{left, top, right, bottom});
    // Last row and column -1 make loops over the span run zero times, so visit and visit_plain
    // need no test for an empty one.
    if (i.empty()) {
        s.r0 = s.c0 = 0;
        s.r1 = s.c1 = -1;
        return s;
    }
    // Back to glyph coordinates: a glyph 10 wide at gx -3, clipped at left edge 0, keeps columns 3
    // to 9.
    s.c0 = static_cast<int>(i.x0 - s.gx);
    s.c1 = static_cast<int>(i.x1 - s.gx);
    s.r0 = static_cast<int>(i.y0 - s.gy);
    s.r1 = static_cast<int>(i.y1 - s.gy);
    return s;
}

// Formats outside the list give 0. The rasterisers check the format themselves before they compute
// an address or visit a pixel.
int bytes_per_pixel(PIXEL_FORMAT f)
{
    switch (f) {
    case PIXEL_FORMAT_RGB332:
    case PIXEL_FORMAT_8BIT: return 1;
    case PIXEL_FORMAT_RGB565:
    case PIXEL_FORMAT_ARGB1555:
    case PIXEL_FORMAT_ARGB4444: return 2;
    case PIXEL_FORMAT_ARGB8888:
    case PIXEL_FORMAT_RGBA8888: return 4;
    }
    return 0;
}

// lPitch is the byte distance between surface rows, padding included. Nothing is checked here, so
// x and y must already lie within the surface, which rests on the clip edges given to place.
unsigned char* address(const SURFACEDESC* d, int64_t x, int64_t y)
{
    return d->pVirtualAddress + y * d->lPitch + x * bytes_per_pixel(d->pixelFormat);
}

uint32_t read_pixel(const unsigned char* p, int bytes)
{
    // Zeroed first, because 1- and 2-byte pixels fill only the low bytes.
    uint32_t v = 0;
    memcpy(&v, p, static_cast<size_t>(bytes));  // little-endian host and player
    return v;
}

// Stores the low bytes of v and drops the rest; a size other than 1 or 2 writes four bytes. memcpy
// makes no demand on the alignment of p.
void write_pixel(unsigned char* p, int bytes, uint32_t v)
{
    switch (bytes) {
    case 1: *p = static_cast<unsigned char>(v); break;
    case 2: memcpy(p, &v, 2); break;
    default: memcpy(p, &v, 4); break;
    }
}

// The mask applies after the shift, not in place: green in RGB565 is shift 5, mask 0x3F.
struct Channel {
    int shift;
    uint32_t mask;
};
struct Channels {
    int count;
    Channel c[4];
};

// The channels the blending rasterisers mix per format (format 6 is one 8-bit value).
const Channels* channels_of(PIXEL_FORMAT f)
{
    static constexpr Channels k332{3, {{5, 7}, {2, 7}, {0, 3}}};
    static constexpr Channels k565{3, {{11, 0x1F}, {5, 0x3F}, {0, 0x1F}}};
    static constexpr Channels k4444{4, {{12, 0xF}, {8, 0xF}, {4, 0xF}, {0, 0xF}}};
    static constexpr Channels k8888{4, {{24, 0xFF}, {16, 0xFF}, {8, 0xFF}, {0, 0xFF}}};
    static constexpr Channels k8{1, {{0, 0xFF}}};
    switch (f) {
    case PIXEL_FORMAT_RGB332: return &k332;
    case PIXEL_FORMAT_RGB565: return &k565;
    case PIXEL_FORMAT_ARGB4444: return &k4444;
    case PIXEL_FORMAT_ARGB8888:
    case PIXEL_FORMAT_RGBA8888: return &k8888;
    case PIXEL_FORMAT_8BIT: return &k8;
    }
    // ARGB1555 has a pixel size above but no channels here, so DrawGlyphBlended draws nothing on
    // such a surface.
    return nullptr;
}

// Each channel is taken out, mixed alone and masked again before it is put back, so a result
// cannot spill into its neighbour. Alpha is mixed like a colour, and bits that belong to no
// channel come out 0.
template <typename Mix>
uint32_t mix_channels(const Channels& ch, uint32_t a, uint32_t b, Mix mix)
{
    uint32_t out = 0;
    for (int i = 0; i < ch.count; ++i) {
        const Channel& k = ch.c[i];
        const int ca = static_cast<int>(a >> k.shift & k.mask), cb = static_cast<int>(b >> k.shift & k.mask);
        out |= (static_cast<uint32_t>(mix(ca, cb)) & k.mask) << k.shift;
    }
    return out;
}

// Visits the pixels of s: f(r, c, pixel address).
template <typename F>
void visit(const SURFACEDESC* d, const Span& s, F f)
{
    const int bytes = bytes_per_pixel(d->pixelFormat);
    for (int r = s.r0; r <= s.r1; ++r) {
        // The address is computed anew for each row, since the step from one row's end to the next
        // row's start depends on lPitch. r and c stay glyph coordinates, so f can index the bitmap
        // with them.
        unsigned char* p = address(d, s.gx + s.c0, s.gy + r);
        for (int c = s.c0; c <= s.c1; ++c, p += bytes)
            f(r, c, p);
    }
}

// The pixels of s with their coverage, for the bitmaps FreeType renders (1-bit, or 8-bit of 256
// levels, rows top down), the pixel size fixed at compile time: f(v, p, Bytes).
template <int Bytes, bool Mono, typename F>
void visit_plain(const SURFACEDESC* d, const Span& s, const FT_Bitmap& b, F f)
{
    for (int r = s.r0; r <= s.r1; ++r) {
        // Relies on visit_coverage coming here only with a pitch of 0 or more, and on grey bytes
        // that need no scaling.
        const unsigned char* row = b.buffer + static_cast<ptrdiff_t>(r) * b.pitch;
        unsigned char* p = address(d, s.gx + s.c0, s.gy + r);
        for (int c = s.c0; c <= s.c1; ++c, p += Bytes)
            f(Mono ? ((row[c >> 3] >> (7 - (c & 7)) & 1) ? 255 : 0) : row[c], p, Bytes);
    }
}

// The pixels of s with their coverage as Coverage::at reads it: f(v, p, bytes per pixel). The
// common bitmaps and pixel sizes go through visit_plain, the others pixel by pixel.
template <typename F>
void visit_coverage(const SURFACEDESC* d, const Span& s, const FT_Bitmap& b, F f)
{
    const int bytes = bytes_per_pixel(d->pixelFormat);
    const bool mono = b.pixel_mode == FT_PIXEL_MODE_MONO;
    // The values must match Coverage::at, so a negative pitch or, say, 16 grey levels falls
    // through to the slower path below. Mono bitmaps ignore num_grays, as at() does.
    if (b.pitch >= 0 && (mono || b.num_grays == 256 || b.num_grays < 2)) {
        if (bytes == 2)
            return mono ? visit_plain<2, true>(d, s, b, f) : visit_plain<2, false>(d, s, b, f);
        if (bytes == 4)
            return mono ? visit_plain<4, true>(d, s, b, f) : visit_plain<4, false>(d, s, b, f);
        if (bytes == 1)
            return mono ? visit_plain<1, true>(d, s, b, f) : visit_plain<1, false>(d, s, b, f);
    }
    const Coverage cov(b);
    visit(d, s, [&](int r, int c, unsigned char* p) { f(cov.at(r, c), p, bytes); });
}

}  // namespace

// Moves from b at v = 0 towards a as v rises. Ordering the two keeps the difference non-negative,
// so the shift always rounds towards the smaller value: a = 0, b = 255 at v = 255 gives 0, while a
// = 255, b = 0 gives 65025 >> 8 = 254.
int FontRenderer::BlendChannel(int a, int b, int v)
{
    if (a < b)
        return a + static_cast<int>((int64_t{b - a} * (256 - v)) >> 8);
    if (b < a)
        return b + static_cast<int>((int64_t{a - b} * v) >> 8);
    return a;
}

// The weights v + 1 and 255 - v add up to 256, but each product is rounded down by itself: a =
// 200, b = 100, v = 128 gives 100 + 49 = 149.
int FontRenderer::AlphaMixChannel(int a, int b, int v)
{
    if (v == 255)
        return a;
    // The formula would return b - 1 here for a nonzero b: 100 * 255 >> 8 is 99.
    if (v == 0)
        return b;
    return ((a * (v + 1)) >> 8) + ((b * (255 - v)) >> 8);
}

// Writes color as it is, so it must already be in the surface's pixel format. Pixels below half
// coverage are left alone, and the surface is not read.
int FontRenderer::DrawGlyphMono(const SURFACEDESC* d, FT_BitmapGlyph g, int top, int left, int bottom, int right,
                                int color)
{
    const Coverage cov(g->bitmap);
    const PIXEL_FORMAT f = d->pixelFormat;
    const bool supported = f == PIXEL_FORMAT_RGB332 || f == PIXEL_FORMAT_8BIT || f == PIXEL_FORMAT_RGB565 ||
                           f == PIXEL_FORMAT_ARGB4444 || f == PIXEL_FORMAT_ARGB8888 || f == PIXEL_FORMAT_RGBA8888;
    if (supported && !cov.unusable()) {
        visit_coverage(d, place(pen_x, pen_y, ascent, g, top, left, bottom, right), g->bitmap,
                       [&](int v, unsigned char* p, int bytes) {
                           if (v >= 128)  // Coverage::bit
                               write_pixel(p, bytes, static_cast<uint32_t>(color));
                       });
    }
    // The advance is 16.16 fixed point and the shift keeps whole pixels: 0x98000 (9.5) moves the
    // pen by 9. It also runs when the glyph was not drawn, so later glyphs keep their places.
    return pen_x += static_cast<int>(g->root.advance.x >> 16);
}

// Mixes fg with the given bg, not with what the surface holds, so bg should match the area behind
// the text for smooth edges. Because the result depends on coverage alone, each pixel is a table
// lookup.
int FontRenderer::DrawGlyphBlended(const SURFACEDESC* d, FT_BitmapGlyph g, int top, int left, int bottom, int right,
                                   int fg, int bg, int flags)
{
    const Coverage cov(g->bitmap);
    const PIXEL_FORMAT f = d->pixelFormat;
    const Channels* ch = channels_of(f);
    if (ch && !cov.unusable()) {
        const uint32_t a = static_cast<uint32_t>(fg), b = static_cast<uint32_t>(bg);
        const bool coverage_alpha =
            (flags & FR_COVERAGE_ALPHA) && (f == PIXEL_FORMAT_ARGB8888 || f == PIXEL_FORMAT_RGBA8888);
        // The colour depends on the coverage alone: one table of 256 per set of colours.
        BlendTable& t = blend_table;
        // The table outlives the call and is rebuilt only when something it was computed from
        // changes. A new input to the colours must join this test and the assignments after the
        // loop, or stale colours would be drawn.
        if (!t.valid || t.fg != a || t.bg != b || t.format != f || t.coverage_alpha != coverage_alpha) {
            const int alpha_shift = f == PIXEL_FORMAT_ARGB8888 ? 24 : 0;
            for (int v = 0; v < 256; ++v) {
                // Keeps fg's colour bits and scales only its alpha by coverage, ignoring bg: alpha
                // 200 at v = 128 becomes 200 * 128 >> 8 = 100.
                if (coverage_alpha) {
                    const uint32_t alpha =
                        static_cast<uint32_t>(BlendChannel(static_cast<int>(a >> alpha_shift & 0xFF), 0, v));
                    t.colours[v] = (a & ~(0xFFu << alpha_shift)) | (alpha & 0xFF) << alpha_shift;
                } else {
                    t.colours[v] = mix_channels(*ch, a, b, [v](int x, int y) { return BlendChannel(x, y, v); });
                }
            }
            t.fg = a, t.bg = b, t.format = f, t.coverage_alpha = coverage_alpha, t.valid = true;
        }
        visit_coverage(d, place(pen_x, pen_y, ascent, g, top, left, bottom, right), g->bitmap,
                       [&](int v, unsigned char* p, int bytes) {
                           // Uncovered pixels keep the surface's content; writing colours[0] would
                           // paint a box of bg around the glyph.
                           if (v != 0)
                               write_pixel(p, bytes, t.colours[v]);
                       });
    }
    return pen_x += static_cast<int>(g->root.advance.x >> 16);
}

// Mixes fg into the pixel already on the surface, so the result depends on more than coverage and
// no table can serve. The alpha byte of fg is mixed like any other channel and does not act as a
// weight.
int FontRenderer::DrawGlyphAlpha(const SURFACEDESC* d, FT_BitmapGlyph g, int top, int left, int bottom, int right,
                                 int fg)
{
    const Coverage cov(g->bitmap);
    const PIXEL_FORMAT f = d->pixelFormat;
    // Narrower than channels_of, which also knows 8BIT and ARGB4444. Each format let through here
    // has channels, so ch is not null below.
    const bool supported = f == PIXEL_FORMAT_RGB332 || f == PIXEL_FORMAT_RGB565 || f == PIXEL_FORMAT_ARGB8888 ||
                           f == PIXEL_FORMAT_RGBA8888;
    if (supported && !cov.unusable()) {
        const Channels* ch = channels_of(f);
        const int bytes = bytes_per_pixel(f);
        visit(d, place(pen_x, pen_y, ascent, g, top, left, bottom, right), [&](int r, int c, unsigned char* p) {
            const int v = cov.at(r, c);
            // Faint edge pixels, under an eighth of full coverage, stay as they are.
            if (v < 32)
                return;
            write_pixel(p, bytes,
                        mix_channels(*ch, static_cast<uint32_t>(fg), read_pixel(p, bytes),
                                     [v](int x, int y) { return AlphaMixChannel(x, y, v); }));
        });
    }
    return pen_x += static_cast<int>(g->root.advance.x >> 16);
}

int FontRenderer::DrawGlyphThreshold(const SURFACEDESC* d, FT_BitmapGlyph g, int top, int left, int bottom, int right)
{
    const Coverage cov(g->bitmap);
    const PIXEL_FORMAT f = d->pixelFormat;
    const bool supported = f == PIXEL_FORMAT_RGB332 || f == PIXEL_FORMAT_RGB565 || f == PIXEL_FORMAT_ARGB8888 ||
                           f == PIXEL_FORMAT_RGBA8888;
    // Loaded once, so the whole glyph uses one pattern even if the pointer is changed meanwhile;
    // the object must stay alive until the glyph is drawn. With no pattern only the pen moves.
    const GradientFill* pattern = fill_pattern.load();
    if (supported && pattern && !cov.unusable()) {
        const int bytes = bytes_per_pixel(f);
        visit(d, place(pen_x, pen_y, ascent, g, top, left, bottom, right), [&](int r, int c, unsigned char* p) {
            const int v = cov.at(r, c);
            // The pattern gets glyph coordinates, not surface ones, so its region is measured from
            // each bitmap's top left corner. Its colour replaces the pixel; the surface is not
            // mixed in.
            if (v >= 32)
                write_pixel(p, bytes, static_cast<uint32_t>(pattern->color_at(r, c, v)));
        });
    }
    return pen_x += static_cast<int>(g->root.advance.x >> 16);
}

// Leaves the pen where it is, so another rasteriser called next for the same glyph lands on the
// same spot.
void FontRenderer::DrawGlyphOutline(const SURFACEDESC* d, FT_BitmapGlyph g, int top, int left, int bottom, int right,
                                    int color)
{
    const Coverage cov(g->bitmap);
    const PIXEL_FORMAT f = d->pixelFormat;
    const bool supported = f == PIXEL_FORMAT_RGB332 || f == PIXEL_FORMAT_8BIT || f == PIXEL_FORMAT_RGB565 ||
                           f == PIXEL_FORMAT_ARGB8888 || f == PIXEL_FORMAT_RGBA8888;
    if (!supported || cov.unusable())
        return;
    Span s = place(pen_x, pen_y, ascent, g, top, left, bottom, right);
    // Must come before the widening, which would turn the empty span 0..-1 into real pixels for a
    // glyph that lies wholly outside the clip.
    if (s.empty())
        return;
    // One more glyph column or row on each side that lies within the clip edges.
    if (left < s.gx + s.c0)
        --s.c0;
    if (top < s.gy + s.r0)
        --s.r0;
    if (s.gx + s.c1 < right)
        ++s.c1;
    if (s.gy + s.r1 < bottom)
        ++s.r1;
    const int bytes = bytes_per_pixel(f);
    visit(d, s, [&](int r, int c, unsigned char* p) {
        // After the widening r and c can be -1 or one past the bitmap, hence around() and not
        // at(). A pixel counts in full, side neighbours by half and corner ones by a quarter. One
        // full neighbour is enough, with 127 from a side or 63 from a corner, while a lone side
        // neighbour of 63 gives 31 and stays undrawn.
        const int spread = cov.around(r, c) +
                           (cov.around(r, c - 1) >> 1) + (cov.around(r, c + 1) >> 1) + (cov.around(r - 1, c) >> 1) +
                           (cov.around(r + 1, c) >> 1) + (cov.around(r - 1, c - 1) >> 2) +
                           (cov.around(r - 1, c + 1) >> 2) + (cov.around(r + 1, c - 1) >> 2) +
                           (cov.around(r + 1, c + 1) >> 2);
        if (spread >= 32)
            write_pixel(p, bytes, static_cast<uint32_t>(color));
    });
}

// The canvas packs four pixels to a byte, the first in the high bits, and rows follow one another
// without padding, so a row can start inside a byte. It must hold rows * columns pixels, rounded
// up to whole bytes.
int FontRenderer::DrawGlyph2bpp(FT_BitmapGlyph g, unsigned char* canvas, int rows, int columns, unsigned char code1,
                                unsigned char code2)
{
    const Coverage cov(g->bitmap);
    if (canvas && rows > 0 && columns > 0 && !cov.unusable()) {
        const int64_t gx = int64_t{pen_x} + g->left, gy = int64_t{pen_y} + (ascent - int64_t{g->top});
        for (int r = 0; r < cov.rows(); ++r) {
            const int64_t y = gy + r;
            // The canvas has no clip edges, so rows here and columns below are tested one by one
            // against its size.
            if (y < 0 || y >= rows)
                continue;
            for (int c = 0; c < cov.width(); ++c) {
                const int64_t x = gx + c;
                const int v = cov.at(r, c);
                // Coverage under 64 leaves the canvas as it is, 64 to 127 writes code2, and 128 or
                // more writes code1.
                if (v < 64 || x < 0 || x >= columns)
                    continue;
                // With 10 columns, x = 3 and y = 2 give index 23: byte 5, shift 0, its lowest two
                // bits.
                const uint64_t index = static_cast<uint64_t>(y) * static_cast<uint64_t>(columns) + static_cast<uint64_t>(x);
                const int shift = 6 - 2 * static_cast<int>(index % 4);
                unsigned char& byte = canvas[index / 4];
                // Clears only this pixel's two bits and cuts the code to two, so the other three
                // pixels in the byte survive.
                byte = static_cast<unsigned char>((byte & ~(3 << shift)) | ((v >= 128 ? code1 : code2) & 3) << shift);
            }
        }
    }
    return pen_x += static_cast<int>(g->root.advance.x >> 16);
}

void FontRenderer::draw_text_2bpp(unsigned char* canvas, int rows, int columns, unsigned char code1,
                                  unsigned char code2, const char* text, char charset, unsigned flags)
{
    if (!canvas || !text || rows <= 0 || columns <= 0)
        return;
    // Held until the return, so the pen and the glyphs used below are not changed by another
    // caller that takes the same mutex.
    fr::MaybeLock hold(&mutex, true);
    if (!face_ok)
        return;
    const int64_t line_height = ascent - descent;
    int64_t px = 0, py = 0;
    // 40 rows and a line height of 25 put the text at row 7. Text taller than the canvas gives a
    // negative py, and DrawGlyph2bpp drops the rows outside. Centring wins when both flags are
    // set.
    if (flags & FR_VALIGN_CENTER)
        py = (rows - line_height) >> 1;
    else if (flags & FR_VALIGN_BOTTOM)
        py = rows - line_height;
    const int end = mystrlen(text, charset);
    if (flags & (FR_ALIGN_CENTER | FR_ALIGN_RIGHT)) {
        const int64_t width = measure(text, charset, end);
        px = (flags & FR_ALIGN_CENTER) ? (columns - width) / 2 : columns - width;
    }
    for (int i = 0; i < end;) {
        int n = 1;
        const unsigned code = static_cast<unsigned>(get_char_code(text + i, charset, &n));
        // Moves on by at least one, or a reported length of 0 would loop forever. It comes before
        // the glyph test so that a character without a glyph is skipped too.
        i += n < 1 ? 1 : n;
        const HeldGlyph held = rendered_glyph(code, FT_RENDER_MODE_NORMAL);
        if (!held.glyph)
            continue;
        place_pen(px, py);
        DrawGlyph2bpp(reinterpret_cast<FT_BitmapGlyph>(held.glyph), canvas, rows, columns, code1, code2);
        // px is the running position, kept in 64 bits; place_pen sets the pen from it before each
        // glyph, overriding the move DrawGlyph2bpp made.
        px += held.glyph->advance.x >> 16;
    }
    // Leaves the pen after the last glyph, or at the aligned start when none was drawn.
    place_pen(px, py);
}
