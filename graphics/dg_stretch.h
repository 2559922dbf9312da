// dg_stretch.h: DirectGraphics stretch blits through the Streaming Engine and the animated
// moving blit along a precomputed path.
#ifndef GRAPHICS_DG_STRETCH_H
#define GRAPHICS_DG_STRETCH_H

#include "direct_graphics.h"
#include "se_driver.h"

// One step of an animation path: destination rectangle, alpha, and the number of pacing
// words a sub-queue gets after the step.
struct ui_animation_path {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    uint8_t alpha;
    int32_t delay;
};

#define DG_MOVING_RESTORE 0x1u
#define DG_MOVING_STRETCH 0x100u
#define DG_MOVING_FADE 0x200u

// Stretches (sx, sy, sw, sh) of src onto (dx, dy, dw, dh) of dst by point sampling (surface
// pixels, both rectangles clipped to their surfaces). keyMode 0 skips source pixels equal to
// key, 2 keys nothing; key mode 1 is refused. S_FALSE for an invalid handle; S_OK with nothing
// queued when a rectangle clips to nothing; E_FAIL for sizes the engine's fields cannot hold,
// a bad queue or no DCU slot.
HRESULT DG_StretchBlt(DG_SURFACE_HANDLE dst, int dx, int dy, int dw, int dh, DG_SURFACE_HANDLE src, int sx, int sy,
                      int sw, int sh, int keyMode, uint32_t key, uint8_t flag, SE_QUEUE_HANDLE queue);

// Stretches (ox, oy, ow, oh) of obj to w x h at (tx, ty) of the scratch surface tmp, then
// blends that into (x, y) of dst; the first failure is the answer.
HRESULT DG_StretchAlphaBlt(DG_SURFACE_HANDLE dst, int x, int y, int w, int h, DG_SURFACE_HANDLE obj, int ox, int oy,
                           int ow, int oh, DG_SURFACE_HANDLE tmp, int tx, int ty, int tw, int th, int blend,
                           uint8_t srcAlpha, uint8_t dstAlpha, SE_QUEUE_HANDLE queue);

// A linear path of steps from the first rectangle and alpha to the second (step 0 the start,
// the last the end); E_FAIL for fewer than one step or a type other than 0.
HRESULT DG_BuildAnimationPath(int x0, int y0, int w0, int h0, uint8_t alpha0, int x1, int y1, int w1, int h1,
                              uint8_t alpha1, int type, int steps, ui_animation_path* out, int delay);

// Animates obj over dst along path: each step restores bg (at (bgX, bgY) in dst) under the
// previous step, then draws the object stretched and/or faded, clipped to the box
// [left, right) x [top, bottom), and paces (1 ms on queue 0, the step's delay words on a
// sub-queue). The answer of the last blit (S_OK when none was issued); a failed step stops
// the animation with a diagnostic and is the answer.
HRESULT DG_MovingBlt(uint32_t flags, void* dst, void* bg, int bgX, int bgY, void* obj, int ox, int oy, int ow, int oh,
                     void* tmp, int tx, int ty, int tw, int th, int left, int top, int right, int bottom, int count,
                     ui_animation_path* path, void* queue);

#endif
