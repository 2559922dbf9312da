// gradient_fill.h: GradientFill, the colour source of pattern-filled text: two gradients (A at
// full coverage, B at none) over one span, vertical, horizontal or diagonal, mixed by coverage.
#ifndef GRAPHICS_GRADIENT_FILL_H
#define GRAPHICS_GRADIENT_FILL_H

#include "direct_graphics.h"

#include <stdint.h>

constexpr int GRADIENT_VERTICAL = 0;
constexpr int GRADIENT_HORIZONTAL = 1;
constexpr int GRADIENT_DIAGONAL_DOWN = 2;
constexpr int GRADIENT_DIAGONAL_UP = 3;
constexpr int GRADIENT_NONE = 4;

class GradientFill {
public:
    GradientFill() = default;

    // Copies the surface's description (for its pixel format) and stores the span; E_FAIL and
    // nothing stored for an invalid surface.
    HRESULT set_region(int row, int column, int rows, int columns, DG_SURFACE_HANDLE surface);
    HRESULT set_vertical(int c0, int c1, int c2, int c3);
    HRESULT set_horizontal(int c0, int c1, int c2, int c3);
    // Corners p and q, ordered so the first has the smaller row. Corners that share a row or a
    // column span no diagonal: E_FAIL, the previous set-up kept.
    HRESULT set_diagonal(int row_p, int column_p, int row_q, int column_q, int c0, int c1, int c2, int c3);

    int color_a_at(int row, int column) const;
    int color_b_at(int row, int column) const;
    int color_at(int row, int column, int coverage) const;

    static int MixColor(int a, int b, unsigned t, PIXEL_FORMAT format);
    static int MixChannel(int a, int b, unsigned t);

    int type = GRADIENT_NONE;
    SURFACEDESC surface_desc{};
    int region_row = 0, region_column = 0;
    int region_rows = 0, region_columns = 0;
    int color0 = 0, color1 = 0, color2 = 0, color3 = 0;
    int diag_row0 = 0, diag_column0 = 0, diag_row1 = 0, diag_column1 = 0;

private:
    int gradient_at(int row, int column, int start, int end) const;
};

#endif
