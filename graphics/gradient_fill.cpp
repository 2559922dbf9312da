// gradient_fill.cpp: GradientFill's set-ups, the colour of gradients A and B at a point, the
// coverage mix, and colour mixing by channel in a pixel format's layout.
#include "gradient_fill.h"

#include <algorithm>
#include <cstdio>

namespace {

// shift brings the channel down to bit 0, and mask then cuts it out; the mask is not in its place
// within the pixel.
struct Channel {
    int shift;
    uint32_t mask;
};

// Only the first count entries of channels are in use.
struct Layout {
    int count;
    Channel channels[4];
};

// The channels MixColor mixes per pixel format; formats without channels mix to 0.
const Layout* layout_of(PIXEL_FORMAT format)
{
    static constexpr Layout k332{3, {{5, 0x7}, {2, 0x7}, {0, 0x3}}};
    static constexpr Layout k565{3, {{11, 0x1F}, {5, 0x3F}, {0, 0x1F}}};
    static constexpr Layout k8888{4, {{24, 0xFF}, {16, 0xFF}, {8, 0xFF}, {0, 0xFF}}};
    static constexpr Layout k1555{4, {{15, 0x1}, {10, 0x1F}, {5, 0x1F}, {0, 0x1F}}};
    static constexpr Layout k4444{4, {{12, 0xF}, {8, 0xF}, {4, 0xF}, {0, 0xF}}};
    static constexpr Layout k5551{4, {{11, 0x1F}, {6, 0x1F}, {1, 0x1F}, {0, 0x1}}};
    // Channels all mix by the same rule, so their order does not matter and ARGB8888 can share a
    // layout with RGBA8888. 16BIT is mixed as 4444 and 32BIT as 8888.
    switch (format) {
    case PIXEL_FORMAT_RGB332: return &k332;
    case PIXEL_FORMAT_RGB565: return &k565;
    case PIXEL_FORMAT_ARGB8888:
    case PIXEL_FORMAT_RGBA8888:
    case PIXEL_FORMAT_32BIT: return &k8888;
    case PIXEL_FORMAT_ARGB1555: return &k1555;
    case PIXEL_FORMAT_ARGB4444:
    case PIXEL_FORMAT_16BIT:
    case PIXEL_FORMAT_RGBA4444: return &k4444;
    case PIXEL_FORMAT_RGBA5551: return &k5551;
    }
    return nullptr;
}

// Low 8 bits of distance x 255 / extent, truncating toward zero (extent is never 0 here).
unsigned weight(__int128 distance, __int128 extent)
{
    // The 128-bit operands keep the multiplication by 255 from overflowing on diagonal products. 5
    // of 20 gives 1275 / 20 = 63.
    return static_cast<unsigned>(static_cast<uint64_t>(static_cast<int64_t>(distance * 255 / extent)) & 0xFF);
}

}  // namespace

// The description is read into a local first, so a failure leaves the old one. color_at takes the
// region and pixel format from here and the colours from the set_vertical family, so both kinds of
// call are needed before drawing, in either order.
HRESULT GradientFill::set_region(int row, int column, int rows, int columns, DG_SURFACE_HANDLE surface)
{
    SURFACEDESC desc{};
    if (DG_GetSurfaceDesc(surface, &desc) != S_OK)
        return E_FAIL;
    surface_desc = desc;
    region_row = row;
    region_column = column;
    region_rows = rows;
    region_columns = columns;
    return S_OK;
}

// c0 to c1 is gradient A from the first row to the last, c2 to c3 is gradient B. The colours must
// be in the surface's pixel format, since they are split into its channels.
HRESULT GradientFill::set_vertical(int c0, int c1, int c2, int c3)
{
    type = GRADIENT_VERTICAL;
    color0 = c0, color1 = c1, color2 = c2, color3 = c3;
    return S_OK;
}

HRESULT GradientFill::set_horizontal(int c0, int c1, int c2, int c3)
{
    type = GRADIENT_HORIZONTAL;
    color0 = c0, color1 = c1, color2 = c2, color3 = c3;
    return S_OK;
}

HRESULT GradientFill::set_diagonal(int row_p, int column_p, int row_q, int column_q, int c0, int c1, int c2, int c3)
{
    // A shared row or column would make the extent in gradient_at zero, and weight divides by it.
    // The test precedes every store.
    if (row_p == row_q || column_p == column_q) {
        printf("GradientFill::set_diagonal: corners (%d, %d) and (%d, %d) span no diagonal!\n", row_p, column_p,
               row_q, column_q);
        return E_FAIL;
    }
    // The colours travel with their corners: p (10, 0) and q (2, 8) become (2, 8) and (10, 0) with
    // c0 and c1 exchanged, which is a GRADIENT_DIAGONAL_UP.
    bool swap = row_q < row_p;
    if (swap) {
        std::swap(row_p, row_q);
        std::swap(column_p, column_q);
        std::swap(c0, c1);
        std::swap(c2, c3);
    }
    type = column_p <= column_q ? GRADIENT_DIAGONAL_DOWN : GRADIENT_DIAGONAL_UP;
    diag_row0 = row_p, diag_column0 = column_p, diag_row1 = row_q, diag_column1 = column_q;
    color0 = c0, color1 = c1, color2 = c2, color3 = c3;
    return S_OK;
}

// Outside the span the colour is start or end unchanged; inside, the weight is the share of end.
int GradientFill::gradient_at(int row, int column, int start, int end) const
{
    const int64_t r = row, c = column;
    // The ends are exclusive, and summed in 64 bits so that row plus rows cannot overflow.
    const int64_t rEnd = int64_t{region_row} + region_rows, cEnd = int64_t{region_column} + region_columns;
    const PIXEL_FORMAT format = surface_desc.pixelFormat;
    switch (type) {
    case GRADIENT_VERTICAL:
        if (r <= region_row)
            return start;
        if (r >= rEnd)
            return end;
        // MixColor weighs its first colour, so end is passed first. A row that gets past both
        // tests means region_rows is at least 2, so the division is by a nonzero extent.
        return MixColor(end, start, weight(r - region_row, region_rows), format);
    case GRADIENT_HORIZONTAL:
        if (c <= region_column)
            return start;
        if (c >= cEnd)
            return end;
        return MixColor(end, start, weight(c - region_column, region_columns), format);
    case GRADIENT_DIAGONAL_DOWN:
        // The weight is a ratio of areas, not of lengths: between corners (0, 0) and (10, 10), the
        // point (5, 5) gets 25 * 255 / 100 = 63, about a quarter of end.
        if (r > std::min(region_row, diag_row0) && c > std::min(region_column, diag_column0)) {
            if (r < std::max<int64_t>(rEnd, diag_row1) && c < std::max<int64_t>(cEnd, diag_column1))
                return MixColor(end, start,
                                weight(__int128(r - diag_row0) * (c - diag_column0),
                                       __int128(int64_t{diag_row1} - diag_row0) * (int64_t{diag_column1} - diag_column0)),
                                format);
            return end;
        }
        return start;
    // Corner 1 is the left one here, so column distances count from diag_column1 and the extent
    // stays positive.
    case GRADIENT_DIAGONAL_UP:
        if (r > std::min(region_row, diag_row0) && c < std::max<int64_t>(cEnd, diag_column0)) {
            if (r < std::max<int64_t>(rEnd, diag_row1) && c > std::min(region_column, diag_column1))
                return MixColor(end, start,
                                weight(__int128(r - diag_row0) * (c - diag_column1),
                                       __int128(int64_t{diag_row1} - diag_row0) * (int64_t{diag_column0} - diag_column1)),
                                format);
            return end;
        }
        return start;
    }
    return 0;
}

int GradientFill::color_a_at(int row, int column) const
{
    return gradient_at(row, column, color0, color1);
}

int GradientFill::color_b_at(int row, int column) const
{
    return gradient_at(row, column, color2, color3);
}

// Outside the span the result is gradient B's first or last colour whatever the coverage; only a
// point inside is mixed. The edge tests repeat those of gradient_at, so a change to one needs a
// look at the other.
int GradientFill::color_at(int row, int column, int coverage) const
{
    const int64_t r = row, c = column;
    const int64_t rEnd = int64_t{region_row} + region_rows, cEnd = int64_t{region_column} + region_columns;
    bool inside;
    switch (type) {
    case GRADIENT_VERTICAL:
        if (r <= region_row)
            return color2;
        if (r >= rEnd)
            return color3;
        inside = true;
        break;
    case GRADIENT_HORIZONTAL:
        if (c <= region_column)
            return color2;
        if (c >= cEnd)
            return color3;
        inside = true;
        break;
    case GRADIENT_DIAGONAL_DOWN:
        if (!(r > std::min(region_row, diag_row0) && c > std::min(region_column, diag_column0)))
            return color2;
        inside = r < std::max<int64_t>(rEnd, diag_row1) && c < std::max<int64_t>(cEnd, diag_column1);
        break;
    case GRADIENT_DIAGONAL_UP:
        if (!(r > std::min(region_row, diag_row0) && c > std::min(region_column, diag_column1)))
            return color2;
        inside = r < std::max<int64_t>(rEnd, diag_row1) && c < std::max<int64_t>(cEnd, diag_column0);
        break;
    default:
        return 0;
    }
    if (!inside)
        return color3;
    return MixColor(color_a_at(row, column), color_b_at(row, column), static_cast<unsigned>(coverage),
                    surface_desc.pixelFormat);
}

// Near a at t = 255 and near b at 0, rounding towards the smaller value: a = 0, b = 200, t = 0
// gives 200 * 255 >> 8 = 199. FontRenderer::BlendChannel weighs by 256 - v and gives 200, so the
// two are not interchangeable.
int GradientFill::MixChannel(int a, int b, unsigned t)
{
    // t is unsigned, so without the mask 255 - t would wrap to a huge number for t above 255.
    t &= 0xFF;
    if (a < b)
        return a + static_cast<int>((int64_t{b - a} * (255 - t)) >> 8);
    if (b < a)
        return b + static_cast<int>((int64_t{a - b} * t) >> 8);
    return a;
}

// Each channel is mixed alone: RGB565 red 0xF800 and blue 0x001F at t = 128 give 15 in both
// channels, 0x780F. Alpha is treated like a colour.
int GradientFill::MixColor(int a, int b, unsigned t, PIXEL_FORMAT format)
{
    const Layout* l = layout_of(format);
    if (!l)
        return 0;
    uint32_t out = 0;
    for (int i = 0; i < l->count; ++i) {
        const Channel& ch = l->channels[i];
        int ca = static_cast<int>(static_cast<uint32_t>(a) >> ch.shift & ch.mask);
        int cb = static_cast<int>(static_cast<uint32_t>(b) >> ch.shift & ch.mask);
        out |= (static_cast<uint32_t>(MixChannel(ca, cb, t)) & ch.mask) << ch.shift;
    }
    return static_cast<int>(out);
}
