// dg_draw.h: DirectGraphics drawing through the Streaming Engine: rectangles, frames, raster-
// operation blits, alpha blits and fills, and the queue wrappers. Drawing only queues: the
// pixels are there once DG_WaitComplete (or DG_Lock, closing) has seen the recorded work done.
#ifndef GRAPHICS_DG_DRAW_H
#define GRAPHICS_DG_DRAW_H

#include "direct_graphics.h"
#include "se_driver.h"

// Refusals (E_FAIL, nothing queued): a negative coordinate or size, an invalid handle, a
// destination format without an engine code, a queue handle whose low nibble is not 0 or 1,
// a value beyond the encoders' fields, no DCU slot for a block-mode destination.
// Nothing left after clipping answers S_OK with nothing queued.
HRESULT DG_DrawRectangle(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, uint32_t colour,
                         SE_QUEUE_HANDLE queue);
// DG_DrawRectangle for a rectangle in surface pixels: no scaling, destination rectangle or
// offset; cut to the surface. Text underlines, placed by the text layer, use it.
HRESULT DG_DrawRectanglePixels(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, uint32_t colour,
                               SE_QUEUE_HANDLE queue);
// Fills the overlap of a and b on queue 0; answers what DG_DrawRectangle answered (E_FAIL
// also for a missing rectangle).
HRESULT DG_FillRectIntersection(DG_SURFACE_HANDLE dst, const DG_RECT* a, const DG_RECT* b, uint32_t colour);
// Four rectangles on queue 0: top, bottom, left, right; each corner covered once. Pieces are
// computed in 64 bits; one with a value that is negative or beyond int is left out.
void DG_DrawFrame(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, int thickness, uint16_t colour);
// rop 5-14 select the engine's raster operations (3 copy, 0 AND, 1 OR, 2 XOR); others copy.
HRESULT DG_BitBlt(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, DG_SURFACE_HANDLE src,
                  uint32_t colour, int sx, int sy, int rop, SE_QUEUE_HANDLE queue);
// blend 1: constant alphas; 2: source plus destination weighted 255 and 255 - source alpha;
// 3: source over; others: copy. keyMode 0 skips source pixels equal to key, 1 writes only
// where the destination equals key, 2 keys nothing. A null src fills with the colour.
HRESULT DG_AlphaBlt(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, DG_SURFACE_HANDLE src,
                    uint32_t colour, int sx, int sy, int blend, uint8_t srcAlpha, uint8_t dstAlpha, int outSwitch,
                    uint8_t outAlpha, int keyMode, uint32_t key, SE_QUEUE_HANDLE queue);

// The engine's colour-format register set for a pixel format; E_FAIL for a format without
// an engine code.
HRESULT SetColorFormat(SE_QUEUE_HANDLE queue, PIXEL_FORMAT format);
// The issued-instruction count of the queue's ring.
uint64_t SE_GetIssuedCounter(SE_QUEUE_HANDLE queue);

SE_QUEUE_HANDLE DG_RequestQueue();
// Also makes the released sub-queue's work count on the surfaces drawn through it.
HRESULT DG_ReleaseQueue(SE_QUEUE_HANDLE queue);
HRESULT DG_InsertQueueDelay(SE_QUEUE_HANDLE queue, uint32_t words);
HRESULT DG_WaitQueueIdle(SE_QUEUE_HANDLE queue);

#endif
