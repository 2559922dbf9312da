// dg_reference.h: the tests' own rasteriser for DirectGraphics drawing, written from the
// drawing rules (scaling by edges, clipping with rectangles, offsets and switches, frame
// pieces, alpha by format) and the engines' pixel rules of docs/engines.md. It includes no
// DirectGraphics or simulator header.
#ifndef TESTS_GRAPHICS_DG_REFERENCE_H
#define TESTS_GRAPHICS_DG_REFERENCE_H

#include <cstdint>
#include <vector>

namespace ref {

struct Rect {
    int32_t x, y, w, h;
};

// The process-wide scale terms as the reference keeps them.
struct Scale {
    int32_t xDen = 1, xNum = 1, yDen = 1, yNum = 1;
};

// A surface's pixels and the clipping state of its descriptor.
struct Surface {
    int format = 0;  // pixel format 0-12
    int32_t width = 0, height = 0, pitch = 0;
    std::vector<uint8_t> bytes;  // height x pitch
    Rect srcRect{}, dstRect{};
    int32_t srcOffX = 0, srcOffY = 0, dstOffX = 0, dstOffY = 0;
    bool srcRectOn = false, dstRectOn = false, srcOffOn = false, dstOffOn = false;

    uint32_t pixel(int32_t x, int32_t y) const;
    void set(int32_t x, int32_t y, uint32_t value);
};

// Bytes per pixel of a pixel format (0 outside 0-12); whether the engine draws it.
int bytes_per_pixel(int format);
bool engine_format(int format);

// The drawings, applied to the reference surfaces at once. Each answers whether the drawing
// is accepted (false: refused, nothing drawn).
bool draw_rectangle(const Scale& s, Surface& dst, int x, int y, int w, int h, uint32_t colour);
void draw_frame(const Scale& s, Surface& dst, int x, int y, int w, int h, int t, uint16_t colour);
bool bit_blt(const Scale& s, Surface& dst, int x, int y, int w, int h, const Surface* src, uint32_t colour, int sx,
             int sy, int rop);
bool alpha_blt(const Scale& s, Surface& dst, int x, int y, int w, int h, const Surface* src, uint32_t colour, int sx,
               int sy, int blend, uint8_t srcAlpha, uint8_t dstAlpha, bool outSwitch, uint8_t outAlpha, int keyMode,
               uint32_t key);

}  // namespace ref

#endif
