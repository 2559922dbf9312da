// dg_display.h: DirectGraphics display windows (three planes of sixteen) shown through the
// video firmware's display objects, and the four 256-colour palettes.
#ifndef GRAPHICS_DG_DISPLAY_H
#define GRAPHICS_DG_DISPLAY_H

#include "direct_graphics.h"

#include <stdint.h>

// plane << 28 | window number (1-16); -1: no window.
typedef int32_t DG_WINDOW_HANDLE;

DG_WINDOW_HANDLE DG_AllocDisplayHandle(int plane);  // -1 when the plane is full or not 0-2
DG_WINDOW_HANDLE DG_GetDisplayHandle();              // DG_AllocDisplayHandle(0)

// Shows the area (x, y, width, height; scaled by edges) of surface from (sx, sy) in the
// window. alphaMode 0: opaque; 1: alpha (0 counts as 1); others: 0. keyMode 2 keys nothing.
// E_FAIL, sending nothing, for a window outside the table or not allocated, an invalid
// surface, a negative x or y, or an area that is empty, beyond 16 bits or beyond the surface
// once clipped; E_FAIL also when the firmware refuses or does not answer (the window can be
// shown again). The window records the surface once the firmware took it: a refused re-show
// leaves it on the surface it showed; one without an answer deletes the object. The
// surface is held while the area is placed and sent. The NoUpdate form leaves the update
// byte clear.
HRESULT DG_DisplayArea(DG_WINDOW_HANDLE window, int x, int y, int width, int height, DG_SURFACE_HANDLE surface,
                       int sx, int sy, int alphaMode, uint8_t alpha, int keyMode, uint32_t key);
HRESULT DG_DisplayAreaNoUpdate(DG_WINDOW_HANDLE window, int x, int y, int width, int height,
                               DG_SURFACE_HANDLE surface, int sx, int sy, int alphaMode, uint8_t alpha, int keyMode,
                               uint32_t key);

// Deletes the window's display object (when it has one) and frees the window; E_FAIL for a
// window outside the table or not allocated.
HRESULT DG_ReleaseDisplayHandle(DG_WINDOW_HANDLE window);
HRESULT DG_ReleaseDisplayHandleNoUpdate(DG_WINDOW_HANDLE window);

// The surface last shown in the window: -1 none (or not allocated), -2 outside the table.
intptr_t DG_GetDisplaySurface(DG_WINDOW_HANDLE window);
// Selects palette id 1-4 for the window's next display call.
HRESULT DG_SetDisplayPalette(DG_WINDOW_HANDLE window, int paletteId);

int DG_AllocPalette();             // 1-4, -1 when all are taken
HRESULT DG_FreePalette(int paletteId);  // E_FAIL for an id outside 1-4 or not allocated
// Uploads n colours (at most 256; the rest of the 256 are 0) to the palette: S_OK once the
// firmware has copied them; E_FAIL for an id outside 1-4, no colours, a negative n, no memory,
// or a firmware that refused or did not answer.
HRESULT DG_SetPalette(int paletteId, const uint32_t* colours, int n);

#endif
