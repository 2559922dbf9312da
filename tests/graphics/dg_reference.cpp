// dg_reference.cpp: the tests' own rasteriser for DirectGraphics drawing (see dg_reference.h).
#include "dg_reference.h"

#include <algorithm>
#include <cstring>

namespace ref {
namespace {

// Pixel formats: bytes per pixel and the engine's colour-format code (0: none).
struct Format {
    int bytes;
    int engine;
};
constexpr Format kFormats[13] = {{1, 3}, {2, 4}, {4, 7}, {4, 0}, {1, 0}, {1, 0}, {1, 2},
                                 {2, 5}, {2, 6}, {2, 0}, {4, 0}, {2, 0}, {2, 0}};

int64_t scale(int64_t v, int32_t num, int32_t den)
{
    __int128 q = static_cast<__int128>(v) * num / den;
    return q > INT32_MAX ? INT32_MAX : q < INT32_MIN ? INT32_MIN : static_cast<int64_t>(q);
}

// A span scaled by its edges.
void scale_span(int32_t& start, int32_t& length, int32_t num, int32_t den)
{
    int64_t a = scale(start, num, den), b = scale(int64_t{start} + length, num, den);
    start = static_cast<int32_t>(a);
    length = static_cast<int32_t>(std::clamp<int64_t>(b - a, INT32_MIN, INT32_MAX));
}

// The overlap of two rectangles by their last pixels; all zeros when they do not overlap.
Rect intersect(const Rect& a, const Rect& b)
{
    int64_t ar = int64_t{a.x} + a.w - 1, ab = int64_t{a.y} + a.h - 1;
    int64_t br = int64_t{b.x} + b.w - 1, bb = int64_t{b.y} + b.h - 1;
    if (!(a.x <= br && b.x <= ar && a.y <= bb && b.y <= ab))
        return {0, 0, 0, 0};
    int32_t x = std::max(a.x, b.x), y = std::max(a.y, b.y);
    return {x, y, static_cast<int32_t>(std::min(ar, br) - x + 1), static_cast<int32_t>(std::min(ab, bb) - y + 1)};
}

int32_t add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX));
}

// The engine's channels of a raw pixel of engine format code, widened to 8 bits.
struct Rgba {
    uint32_t r, g, b, a;
};

uint32_t widen(uint32_t v, int bits)
{
    uint32_t x = v << (8 - bits);
    for (int have = bits; have < 8; have += bits)
        x |= x >> have;
    return x & 0xFF;
}

Rgba decode(int code, uint32_t p)
{
    switch (code) {
    case 2: return {p & 0xFF, p & 0xFF, p & 0xFF, 255};
    case 3: return {widen(p >> 5 & 7, 3), widen(p >> 2 & 7, 3), widen(p & 3, 2), 255};
    case 4: return {widen(p >> 11 & 31, 5), widen(p >> 5 & 63, 6), widen(p & 31, 5), 255};
    case 5: return {widen(p >> 10 & 31, 5), widen(p >> 5 & 31, 5), widen(p & 31, 5), p >> 15 & 1 ? 255u : 0u};
    case 6: return {widen(p >> 8 & 15, 4), widen(p >> 4 & 15, 4), widen(p & 15, 4), widen(p >> 12 & 15, 4)};
    default: return {p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF, p >> 24};
    }
}

// Packs colour channels by truncation; the alpha bits come from alphaRaw (already in place).
uint32_t encode(int code, const Rgba& c, uint32_t alphaRaw)
{
    switch (code) {
    case 2: return c.r;
    case 3: return (c.r >> 5) << 5 | (c.g >> 5) << 2 | c.b >> 6;
    case 4: return (c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3;
    case 5: return alphaRaw | (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3;
    case 6: return alphaRaw | (c.r >> 4) << 8 | (c.g >> 4) << 4 | c.b >> 4;
    default: return alphaRaw | c.r << 16 | c.g << 8 | c.b;
    }
}

// The alpha bits of a raw pixel, and an 8-bit alpha placed in a format.
uint32_t alpha_bits(int code, uint32_t p)
{
    return code == 5 ? p & 0x8000 : code == 6 ? p & 0xF000 : code == 7 ? p & 0xFF000000 : 0;
}

uint32_t alpha_placed(int code, uint32_t a)
{
    return code == 5 ? (a >> 7) << 15 : code == 6 ? (a >> 4) << 12 : code == 7 ? a << 24 : 0;
}

uint32_t mask_of(int bytes)
{
    return bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
}

// The alpha of a colour by the destination format, as the drawing takes it.
uint32_t colour_alpha(int format, uint32_t c)
{
    return format == 7 ? c >> 15 & 1 : format == 2 ? c >> 24 : format == 8 ? c >> 12 & 0xF : 0;
}

// The destination side of every drawing: scaling by edges, the destination rectangle, the
// destination offset, the surface. False when nothing is left.
bool clip_destination(const Scale& s, const Surface& dst, int x, int y, int w, int h, Rect* out)
{
    Rect r{x, y, w, h};
    scale_span(r.x, r.w, s.xNum, s.xDen);
    scale_span(r.y, r.h, s.yNum, s.yDen);
    if (dst.dstRectOn)
        r = intersect(r, dst.dstRect);
    if (dst.dstOffOn) {
        r.x = add(r.x, dst.dstOffX);
        r.y = add(r.y, dst.dstOffY);
    }
    *out = intersect(r, {0, 0, dst.width, dst.height});
    return out->w > 0 && out->h > 0;
}

// The source side: its own source rectangle, an offset, its bounds; the common size.
bool clip_source(const Surface& src, int32_t sx, int32_t sy, bool on, int32_t offX, int32_t offY, Rect* d, Rect* out)
{
    Rect r{sx, sy, d->w, d->h};
    if (src.srcRectOn)
        r = intersect(r, src.srcRect);
    if (on) {
        r.x = add(r.x, offX);
        r.y = add(r.y, offY);
    }
    *out = intersect(r, {0, 0, src.width, src.height});
    d->w = std::min(d->w, out->w);
    d->h = std::min(d->h, out->h);
    out->w = d->w;
    out->h = d->h;
    return d->w > 0 && d->h > 0;
}

// The engine's bit blit on a destination area: source pixels from a copy of the source area
// (read whole first) or the constant colour.
struct Blit {
    int code;  // engine format of the destination
    bool raster;
    int rop;  // raster form: 3 copy, 0 AND, 1 OR, 2 XOR
    int srcFactor, dstFactor;
    uint32_t reg112, reg124, reg136, key;
    int option;  // 1 skip source == key, 2 only where destination == key
    bool outAlpha;
};

void run(const Blit& b, Surface& dst, const Rect& d, const Surface* src, const Rect& s, uint32_t constant)
{
    int bytes = bytes_per_pixel(dst.format);
    uint32_t mask = mask_of(bytes);
    std::vector<uint32_t> source;
    for (int32_t j = 0; j < d.h; ++j)
        for (int32_t i = 0; i < d.w; ++i)
            source.push_back(src ? src->pixel(s.x + i, s.y + j) : constant & mask);
    uint32_t key = b.key & mask;
    for (int32_t j = 0; j < d.h; ++j)
        for (int32_t i = 0; i < d.w; ++i) {
            uint32_t sp = source[j * d.w + i], dp = dst.pixel(d.x + i, d.y + j);
            if ((b.option == 1 && sp == key) || (b.option == 2 && dp != key))
                continue;
            uint32_t out;
            if (b.raster) {
                out = b.rop == 0 ? (sp & dp) : b.rop == 1 ? (sp | dp) : b.rop == 2 ? (sp ^ dp) : sp;
                if (b.outAlpha)
                    out = (out & ~alpha_bits(b.code, mask)) | alpha_placed(b.code, b.reg136 & 0xFF);
            } else {
                Rgba S = decode(b.code, sp), D = decode(b.code, dp);
                auto factor = [&](int code, uint32_t reg) {
                    return code == 0 ? reg & 0xFF : code == 3 ? S.a : code == 4 ? 255u : 255u - S.a;
                };
                uint32_t fs = factor(b.srcFactor, b.reg112), fd = factor(b.dstFactor, b.reg124);
                auto mix = [&](uint32_t sc, uint32_t dc) { return std::min(255u, (sc * fs + dc * fd + 127) / 255); };
                Rgba c{mix(S.r, D.r), mix(S.g, D.g), mix(S.b, D.b), 0};
                uint32_t alpha = b.outAlpha ? alpha_placed(b.code, b.reg136 & 0xFF) : alpha_bits(b.code, dp);
                out = encode(b.code, c, alpha);
            }
            dst.set(d.x + i, d.y + j, out & mask);
        }
}

}  // namespace

uint32_t Surface::pixel(int32_t x, int32_t y) const
{
    int n = bytes_per_pixel(format);
    uint32_t v = 0;
    memcpy(&v, &bytes[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * n], n);
    return v;
}

void Surface::set(int32_t x, int32_t y, uint32_t value)
{
    int n = bytes_per_pixel(format);
    memcpy(&bytes[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * n], &value, n);
}

int bytes_per_pixel(int format)
{
    return format >= 0 && format < 13 ? kFormats[format].bytes : 0;
}

bool engine_format(int format)
{
    return format >= 0 && format < 13 && kFormats[format].engine;
}

bool draw_rectangle(const Scale& s, Surface& dst, int x, int y, int w, int h, uint32_t colour)
{
    if (x < 0 || y < 0 || w < 0 || h < 0 || !engine_format(dst.format))
        return false;
    Rect d;
    if (!clip_destination(s, dst, x, y, w, h, &d))
        return true;
    Blit b{kFormats[dst.format].engine, true, 3, 6, 6, colour_alpha(dst.format, colour), 0, 0, 0x842, 0, false};
    run(b, dst, d, nullptr, d, colour);
    return true;
}

void draw_frame(const Scale& s, Surface& dst, int x, int y, int w, int h, int t, uint16_t colour)
{
    draw_rectangle(s, dst, x, y, w - t, t, colour);
    draw_rectangle(s, dst, x + t, y + h - t, w - t, t, colour);
    draw_rectangle(s, dst, x, y + t, t, h - t, colour);
    draw_rectangle(s, dst, x + w - t, y, t, h - t, colour);
}

bool bit_blt(const Scale& s, Surface& dst, int x, int y, int w, int h, const Surface* src, uint32_t colour, int sx,
             int sy, int rop)
{
    if (x < 0 || y < 0 || w < 0 || h < 0 || sx < 0 || sy < 0 || !engine_format(dst.format))
        return false;
    int32_t ssx = static_cast<int32_t>(scale(sx, s.xNum, s.xDen)), ssy = static_cast<int32_t>(scale(sy, s.yNum, s.yDen));
    Rect d, r;
    if (!clip_destination(s, dst, x, y, w, h, &d))
        return true;
    if (!src)
        return false;
    // The source's own source offset applies.
    if (!clip_source(*src, ssx, ssy, src->srcOffOn, src->srcOffX, src->srcOffY, &d, &r))
        return true;
    static constexpr int kRop[] = {0, 3, 3, 2, 1, 0, 3, 3, 2, 1};  // rops 5-14; 5 gives 4, whose two bits are 0
    Blit b{kFormats[dst.format].engine, true, rop >= 5 && rop <= 14 ? kRop[rop - 5] : 3, 6, 6, 0, 0, 0, colour, 0,
           false};
    run(b, dst, d, src, r, colour);
    return true;
}

bool alpha_blt(const Scale& s, Surface& dst, int x, int y, int w, int h, const Surface* src, uint32_t colour, int sx,
               int sy, int blend, uint8_t srcAlpha, uint8_t dstAlpha, bool outSwitch, uint8_t outAlpha, int keyMode,
               uint32_t key)
{
    if (x < 0 || y < 0 || w < 0 || h < 0 || sx < 0 || sy < 0 || keyMode < 0 || keyMode > 2 ||
        !engine_format(dst.format))
        return false;
    int32_t ssx = sx, ssy = sy;
    if (src) {
        ssx = static_cast<int32_t>(scale(sx, s.xNum, s.xDen));
        ssy = static_cast<int32_t>(scale(sy, s.yNum, s.yDen));
    }
    Rect d, r;
    if (!clip_destination(s, dst, x, y, w, h, &d))
        return true;
    // The destination's source offset applies.
    if (src && !clip_source(*src, ssx, ssy, dst.srcOffOn, dst.srcOffX, dst.srcOffY, &d, &r))
        return true;
    int fs = 0, fd = 0;
    uint32_t a112 = srcAlpha, a124 = dstAlpha;
    if (blend == 2)
        fs = 4, fd = 5;
    else if (blend == 3)
        fs = 3, fd = 2;
    else if (blend != 1)
        a112 = 0xFF, a124 = 0;
    static constexpr int kOption[] = {1, 2, 0};
    Blit b{kFormats[dst.format].engine, false, 3, fs, fd, a112, a124, outAlpha, key, kOption[keyMode], outSwitch};
    run(b, dst, d, src, r, colour);
    return true;
}

}  // namespace ref
