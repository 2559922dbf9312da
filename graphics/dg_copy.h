// dg_copy.h: DirectGraphics moves without blending: the copy blit through the move-data
// engine and the FELICS decompression through the Streaming Engine.
#ifndef GRAPHICS_DG_COPY_H
#define GRAPHICS_DG_COPY_H

#include "direct_graphics.h"

// Copies width x height pixels from (sx, sy) of src to (dx, dy) of dst (surface pixels, no
// scaling): linear to linear (in one surface like memmove), linear to block and block to
// linear. Both surfaces are held from the checks until the engine is done. Waits for the
// surfaces' queued drawing first and for the engine after; E_FAIL for invalid handles, two
// block-mode surfaces, different pixel sizes, rectangles outside a surface, a source the
// calling thread holds with DG_Lock, a copy the engine's fields cannot carry (refused whole),
// no DCU slot, or an engine that stalls. An empty rectangle is S_OK.
HRESULT DG_CopyBlt(DG_SURFACE_HANDLE dst, int dx, int dy, int width, int height, DG_SURFACE_HANDLE src, int sx,
                   int sy);

// Decompresses the FELICS surface cmp (width x height) into target at (x, y) on the main
// ring. mode 0: the area must fit the target, the buffers' header parameters go with the
// command; mode 1: the area is cut to the target. cmp's descriptor takes the size. E_FAIL
// (with a message) for invalid or equal surfaces, another mode, an empty area, a negative
// position, a target the engine cannot draw, a missing bitstream buffer (mode 0), and a
// position, size or target pitch beyond the command's fields (never cut).
HRESULT DG_SurfaceFelics(DG_SURFACE_HANDLE cmp, int width, int height, DG_SURFACE_HANDLE target, int x, int y,
                         uint8_t mode);

#endif
