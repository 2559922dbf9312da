// direct_graphics.h: DirectGraphics, the drawing layer of the system processor: surfaces in
// continuous memory, the graphic memory pool, DCU picture slots, CPU locks, and the drawing
// through the Streaming Engine (rectangles, blits, alpha blits, colour keys).
#ifndef GRAPHICS_DIRECT_GRAPHICS_H
#define GRAPHICS_DIRECT_GRAPHICS_H

#include "hresult.h"

#include <stddef.h>
#include <stdint.h>

typedef uint8_t BYTE;

// Pixel formats. Values outside 0-12 are not pixel formats; every operation refuses them.
typedef int32_t PIXEL_FORMAT;
#define PIXEL_FORMAT_RGB332 ((PIXEL_FORMAT)0)
#define PIXEL_FORMAT_RGB565 ((PIXEL_FORMAT)1)
#define PIXEL_FORMAT_ARGB8888 ((PIXEL_FORMAT)2)
#define PIXEL_FORMAT_RGBA8888 ((PIXEL_FORMAT)3)
#define PIXEL_FORMAT_BYTE4 ((PIXEL_FORMAT)4)  // one-byte format (video code 0)
#define PIXEL_FORMAT_BYTE5 ((PIXEL_FORMAT)5)  // one-byte format (video code 1)
#define PIXEL_FORMAT_8BIT ((PIXEL_FORMAT)6)
#define PIXEL_FORMAT_ARGB1555 ((PIXEL_FORMAT)7)
#define PIXEL_FORMAT_ARGB4444 ((PIXEL_FORMAT)8)
#define PIXEL_FORMAT_16BIT ((PIXEL_FORMAT)9)
#define PIXEL_FORMAT_32BIT ((PIXEL_FORMAT)10)
#define PIXEL_FORMAT_RGBA5551 ((PIXEL_FORMAT)11)
#define PIXEL_FORMAT_RGBA4444 ((PIXEL_FORMAT)12)
#define PIXEL_FORMAT_COUNT 13

// Storage modes of a surface.
#define DG_STORAGE_BLOCK 0   // tiled, reached through a DCU picture index
#define DG_STORAGE_LINEAR 1
#define DG_STORAGE_FELICS 2  // FELICS-compressed

struct DG_RECT {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

struct DG_POINT {
    int32_t x;
    int32_t y;
};

// The description of a surface: callers fill it, DirectGraphics completes it. 37 32-bit
// words on the player; the virtual address is a pointer, so wider on a 64-bit host.
struct SURFACEDESC {
    uint32_t dwSize;      // the record's own size, set by callers; not checked
    uint32_t reserved1;
    int32_t dwHeight;     // lines; rounded up on creation in block mode
    int32_t dwWidth;      // pixels; widened on creation to fill the pitch
    int32_t lPitch;       // bytes per line as the SE, the CPU and the video processor see it
    uint32_t dwColorKey;  // DG_SetColorKey
    uint32_t reserved6[3];
    uint32_t dwPhysicalAddress;
    BYTE* pVirtualAddress;  // graphics or uncached view of the pixels
    PIXEL_FORMAT pixelFormat;
    int32_t storageMode;  // DG_STORAGE_*; other values are taken as linear on creation
    DG_RECT srcRect;      // clips the area read when the surface is a blit source
    DG_RECT dstRect;      // clips the area written when the surface is a destination
    DG_POINT srcOffset;   // added to source coordinates
    DG_POINT dstOffset;   // added to destination coordinates
    int32_t srcRectOn;    // non-zero: apply srcRect
    int32_t dstRectOn;
    int32_t srcOffsetOn;
    int32_t dstOffsetOn;
    uint32_t dwCompressBitstreamBufferAddr[4];  // physical; FELICS surfaces
    uint32_t felicsWords[4];                    // cleared for FELICS surfaces
};

typedef struct DG_SURFACE* DG_SURFACE_HANDLE;

// Start and end. Surfaces, the pool and DCU programming outlive DG_UnInit; after it the
// calls that need its locks (DG_Lock, DG_Unlock, the DCU slots) answer E_FAIL.
void DG_Init();
void DG_UnInit();

// Creation answers a handle or null (with a message). The caller's descriptor is completed
// in place (scaled size, pitch, storage mode, addresses), also when creation fails late.
DG_SURFACE_HANDLE DG_CreateSurface(SURFACEDESC* desc);
DG_SURFACE_HANDLE DG_CreateSurfaceEx(SURFACEDESC* desc, bool mustFitPool, bool unused);
// A block-mode surface over memory the caller owns (desc's physical and virtual address).
DG_SURFACE_HANDLE DG_CreateSurfaceFromMemory(SURFACEDESC* desc);
// The same handle re-described, or a new one when the memory is too small; null on refusal,
// with the old surface left as it was.
DG_SURFACE_HANDLE DG_ModifySurface(DG_SURFACE_HANDLE handle, SURFACEDESC* desc);
// Waits (bounded) for the surface's queued work, then frees it. A time-out keeps it whole.
HRESULT DG_CloseSurface(DG_SURFACE_HANDLE handle);

HRESULT DG_GetSurfaceDesc(DG_SURFACE_HANDLE handle, SURFACEDESC* desc);
BYTE* DG_GetSurfaceAddress(DG_SURFACE_HANDLE handle);        // null for an invalid handle
HRESULT DG_GetSurfaceSize(DG_SURFACE_HANDLE handle, int* size);  // desc height x allocated pitch
int DG_GetSurfaceSpare(DG_SURFACE_HANDLE handle);              // -1 for an invalid handle

// Source (role 0) or destination (role 1) side of a surface's clipping: attribute 0/1 set/get
// the rectangle switch, 2/3 the offset switch, 4/5 the rectangle (DG_RECT), 6/7 the offset
// (two ints). Another role does nothing and answers S_OK.
HRESULT DG_SurfaceAttribute(DG_SURFACE_HANDLE handle, int role, int attribute, void* value);

// CPU access: on success the calling thread holds the DG global mutex and the surface until
// DG_Unlock, and the surface's queued work is done. The area and flags do not narrow it.
HRESULT DG_Lock(DG_SURFACE_HANDLE handle, int x, int y, int width, int height, uint32_t flags);
HRESULT DG_Unlock(DG_SURFACE_HANDLE handle);
// Waits until the engine has executed the work recorded on the surface (on both rings).
HRESULT DG_WaitComplete(DG_SURFACE_HANDLE handle);
// The bound of every wait of DirectGraphics (default 5000 ms); E_FAIL with a message on expiry.
void DG_SetWaitTimeout(uint32_t milliseconds);

// The graphic memory pool: 4 MiB of continuous memory carved into granule multiples; what
// does not fit goes to the platform library. Answers the uncached-view address (also in
// *virtualOut) or null.
void* DG_allocGraphicMemory(size_t size, BYTE** virtualOut, uint32_t* physicalOut);
void DG_freeGraphicMemory(void* address);
uint32_t DG_largestFreeGraphicBlock();

// Colour keys (stored in the descriptor; the drawing operations take theirs as arguments).
HRESULT DG_SetColorKey(DG_SURFACE_HANDLE handle, uint32_t key);
HRESULT DG_GetColorKey(DG_SURFACE_HANDLE handle, uint32_t* key);

// The overlap of a and b in *out (all zeros when they do not overlap); answers out.
DG_RECT* DG_IntersectRect(DG_RECT* out, const DG_RECT* a, const DG_RECT* b);
// A colour from one format's layout to another's; formats without channels give 0.
uint32_t DG_ConvertColor(PIXEL_FORMAT from, uint32_t color, PIXEL_FORMAT to);

// DCU picture slots 0-3 (hardware indexes 124-127) for block-mode surfaces.
struct DCU_SLOT_RECORD {
    uint32_t address;
    uint32_t pitch;
    uint32_t index;
};
HRESULT DcuIdxTake(int* slot);
HRESULT DcuIdxFree(int slot);
HRESULT DcuIdxQuery(int slot, DCU_SLOT_RECORD* record);

#endif
