// osd.h: OSD coordinate scaling: two process-wide rational factors, one per axis, that map
// callers' sizes and positions to surface and screen pixels.
#ifndef GRAPHICS_OSD_H
#define GRAPHICS_OSD_H

#include <stdint.h>

// Replaces all four terms: x divisor, x multiplier, y divisor, y multiplier (all 1 at start).
// A zero divisor is refused with a message and the old terms stay.
void OSD_SetScale(int32_t xDen, int32_t xNum, int32_t yDen, int32_t yNum);

// x * num / den, truncating toward zero, computed in 64 bits; results outside int32 saturate.
int OSD_ScaleX(int x);
int OSD_ScaleY(int y);

// One axis's divisor and multiplier, both of one setting: callers that scale by the terms
// themselves read them through these, never through two getter calls, which a concurrent
// OSD_SetScale could answer from two settings.
struct OSD_Terms {
    int32_t den, num;
};
OSD_Terms OSD_GetScaleTermsX();
OSD_Terms OSD_GetScaleTermsY();

int OSD_GetScaleXDen();
int OSD_GetScaleXNum();
int OSD_GetScaleYDen();
int OSD_GetScaleYNum();

// A span scaled by its edges, so that spans that touch before scaling still touch after it:
// *start = scale(start), *length = scale(start + length) - scale(start), in 64 bits with
// saturation.
void OSD_ScaleSpanX(int32_t* start, int32_t* length);
void OSD_ScaleSpanY(int32_t* start, int32_t* length);

#endif
