// dg_color.cpp: rectangle intersection and the conversion of colours between pixel formats.
#include "direct_graphics.h"

#include <algorithm>

namespace {

// A colour changes format by way of four 8-bit channels: unpack puts each source field at the top
// of its channel, pack keeps the top bits the target has room for, and DG_ConvertColor chains the
// two. Rectangle intersection is separate and compares inclusive edges in 64 bits. Neither keeps
// state between calls.
struct Channels {
    uint32_t r, g, b, a;
};

// False for a format without channels.
bool unpack(PIXEL_FORMAT format, uint32_t c, Channels* out)
{
    switch (format) {
    case PIXEL_FORMAT_RGB332: *out = {c & 0xE0, (c & 0x1C) << 3, (c & 3) << 6, 0xFF}; return true;
    // The low bits stay zero instead of repeating the high ones, so white 0xFFFF becomes
    // 0xFFF8FCF8 in ARGB8888.
    case PIXEL_FORMAT_RGB565: *out = {(c & 0xF800) >> 8, (c & 0x7E0) >> 3, (c & 0x1F) << 3, 0xFF}; return true;
    case PIXEL_FORMAT_ARGB8888: *out = {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c >> 24}; return true;
    case PIXEL_FORMAT_RGBA8888: *out = {c >> 24, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF}; return true;
    // The single alpha bit becomes 0x80 or 0, never 0xFF.
    case PIXEL_FORMAT_ARGB1555:
        *out = {(c & 0x7C00) >> 7, (c & 0x3E0) >> 2, (c & 0x1F) << 3, (c & 0x8000) >> 8};
        return true;
    case PIXEL_FORMAT_ARGB4444: *out = {(c & 0xF00) >> 4, c & 0xF0, (c & 0xF) << 4, (c & 0xF000) >> 8}; return true;
    case PIXEL_FORMAT_RGBA5551: *out = {(c & 0xF800) >> 8, (c & 0x7C0) >> 3, (c & 0x3E) << 2, (c & 1) << 7}; return true;
    case PIXEL_FORMAT_RGBA4444: *out = {(c & 0xF000) >> 8, (c & 0xF00) >> 4, c & 0xF0, (c & 0xF) << 4}; return true;
    }
    return false;
}

uint32_t pack(PIXEL_FORMAT format, const Channels& c)
{
    switch (format) {
    case PIXEL_FORMAT_RGB332: return (c.r & 0xE0) | ((c.g & 0xE0) >> 3) | ((c.b & 0xC0) >> 6);
    case PIXEL_FORMAT_RGB565: return ((c.r & 0xF8) << 8) | ((c.g & 0xFC) << 3) | (c.b >> 3);
    case PIXEL_FORMAT_ARGB8888: return c.a << 24 | c.r << 16 | c.g << 8 | c.b;
    case PIXEL_FORMAT_RGBA8888: return c.r << 24 | c.g << 16 | c.b << 8 | c.a;
    case PIXEL_FORMAT_ARGB1555:
        return ((c.a & 0x80) << 8) | ((c.r & 0xF8) << 7) | ((c.g & 0xF8) << 2) | ((c.b & 0xF8) >> 3);
    case PIXEL_FORMAT_ARGB4444: return ((c.a & 0xF0) << 8) | ((c.r & 0xF0) << 4) | (c.g & 0xF0) | ((c.b & 0xF0) >> 4);
    case PIXEL_FORMAT_RGBA5551:
        // The shift leaves only bit 7 of alpha: 0x80 gives 1, 0x7F gives 0.
        return ((c.r & 0xF8) << 8) | ((c.g & 0xF8) << 3) | ((c.b & 0xF8) >> 2) | ((c.a & 0xF0) >> 7);
    case PIXEL_FORMAT_RGBA4444: return ((c.r & 0xF0) << 8) | ((c.g & 0xF0) << 4) | (c.b & 0xF0) | ((c.a & 0xF0) >> 4);
    }
    return 0;
}

}  // namespace

DG_RECT* DG_IntersectRect(DG_RECT* out, const DG_RECT* a, const DG_RECT* b)
{
    if (!out)
        return out;
    // Copies first: out may be one of the inputs.
    DG_RECT ra = a ? *a : DG_RECT{}, rb = b ? *b : DG_RECT{};
    *out = {0, 0, 0, 0};
    // A null input yields the empty rectangle already stored in out.
    if (!a || !b)
        return out;
    a = &ra;
    b = &rb;
    // Edges in 64 bits: x + width - 1 may leave int32.
    int64_t aRight = int64_t{a->x} + a->width - 1, aBottom = int64_t{a->y} + a->height - 1;
    // Edges are inclusive, so x 10 with width 5 ends at 14, and rectangles that merely touch do
    // not intersect.
    int64_t bRight = int64_t{b->x} + b->width - 1, bBottom = int64_t{b->y} + b->height - 1;
    if (a->x <= bRight && b->x <= aRight && a->y <= bBottom && b->y <= aBottom) {
        int32_t x = std::max(a->x, b->x), y = std::max(a->y, b->y);
        out->x = x;
        out->y = y;
        // For x 0 width 10 and x 6 width 10 the right edges are 9 and 15, giving 9 - 6 + 1 = 4.
        out->width = static_cast<int32_t>(std::min(aRight, bRight) - x + 1);
        out->height = static_cast<int32_t>(std::min(aBottom, bBottom) - y + 1);
    }
    return out;
}

uint32_t DG_ConvertColor(PIXEL_FORMAT from, uint32_t color, PIXEL_FORMAT to)
{
    // Equal formats return the value untouched, even one that unpack does not know.
    if (from == to)
        return color;
    Channels channels;
    // On failure channels is still unset, so pack must not read it.
    if (!unpack(from, color, &channels))
        return 0;
    return pack(to, channels);
}
