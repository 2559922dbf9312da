// dg_surface.cpp: DirectGraphics surfaces: the format table, the surface list, creation of
// linear, FELICS and block-mode surfaces, re-description, closing and the getters.
#include "dg_private.h"
#include "osd.h"

#include "pli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr DG_FORMAT_INFO kFormats[PIXEL_FORMAT_COUNT] = {
    {0, 3}, {1, 4}, {2, 7}, {3, -1}, {0, -1}, {0, -1}, {0, 2}, {1, 5}, {1, 6}, {1, -1}, {3, -1}, {1, -1}, {1, -1},
};

constexpr uint64_t kPage = 4096;
// Pixel memory sizes the allocators take (bits 28-31 of a platform-library size are the owner).
constexpr uint64_t kLargestSize = 0x0FFFF000;

std::mutex g_listLock;  // the list links only; never held while waiting for anything else
DG_SURFACE* g_head = nullptr;
DG_SURFACE* g_tail = nullptr;

uint64_t round_up(uint64_t value, uint64_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

// What creation and re-description compute from a width and a height.
struct Layout {
    int32_t pitch;      // the record's pitch
    int32_t descPitch;  // the descriptor's pitch
    int32_t width;
    int32_t height;
    uint64_t bytes;  // what the descriptor addresses: height x descriptor pitch
};

// False (with a message naming operation) when a value leaves its range.
bool compute_layout(const char* operation, int32_t mode, int32_t width, int32_t height,
                    const DG_FORMAT_INFO* info, Layout* out)
{
    if (width <= 0 || height <= 0) {
        printf("%s: invalid size %d x %d!\n", operation, width, height);
        return false;
    }
    uint32_t shift = dg_shift(info);
    uint64_t pitch = static_cast<uint64_t>(width) << shift;
    uint64_t descPitch;
    uint64_t lines = static_cast<uint64_t>(height);
    if (mode == DG_STORAGE_BLOCK) {
        pitch = round_up(pitch, 256);
        descPitch = 256;
        while (descPitch < pitch)
            descPitch <<= 1;
        uint32_t tile = 8u << dg_pageSizeCode();
        printf("MIN_TILE_HEIGHT %d\n", static_cast<int>(tile));
        lines = round_up(lines, tile);
    } else {
        pitch = round_up(pitch, 16);
        descPitch = pitch;
    }
    uint64_t bytes = lines * descPitch;
    if (descPitch > INT32_MAX || lines > INT32_MAX || bytes > kLargestSize) {
        printf("%s: size %d x %d too large!\n", operation, width, height);
        return false;
    }
    *out = {static_cast<int32_t>(pitch), static_cast<int32_t>(descPitch), static_cast<int32_t>(pitch >> shift),
            static_cast<int32_t>(lines), bytes};
    return true;
}

void write_layout(SURFACEDESC* desc, const Layout& layout)
{
    desc->lPitch = layout.descPitch;
    desc->dwWidth = layout.width;
    desc->dwHeight = layout.height;
}

DG_SURFACE* new_record(const SURFACEDESC& desc, const Layout& layout, const DG_FORMAT_INFO* info)
{
    DG_SURFACE* surface = new (std::nothrow) DG_SURFACE();
    if (!surface) {
        printf("DG_CreateSurface: malloc failed!\n");
        return nullptr;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    int failed = pthread_mutex_init(&surface->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (failed) {
        printf("DG_CreateSurface: malloc failed!\n");
        delete surface;
        return nullptr;
    }
    surface->desc = desc;
    surface->pitch = layout.pitch;
    surface->bytesPerPixel = 1u << dg_shift(info);
    surface->dcuSlot = -1;
    return surface;
}

void delete_record(DG_SURFACE* surface)
{
    pthread_mutex_destroy(&surface->mutex);
    delete surface;
}

// Steps common to every creation once the memory is in place: clipping state, counts, self,
// the list.
DG_SURFACE_HANDLE finish(DG_SURFACE* surface, SURFACEDESC* desc)
{
    desc->srcRect = desc->dstRect = {0, 0, desc->dwWidth, desc->dwHeight};
    desc->srcOffset = desc->dstOffset = {0, 0};
    desc->srcRectOn = desc->dstRectOn = desc->srcOffsetOn = desc->dstOffsetOn = 0;
    surface->recordedCount[0] = dg_issuedCount(0);
    surface->recordedCount[1] = dg_issuedCount(1);
    surface->desc = *desc;
    dg_linkSurface(surface);
    return surface;
}

// Block-mode memory, aligned to the DCU granule so that a picture entry names it exactly.
void* alloc_block(uint64_t bytes, BYTE** virtualOut, uint32_t* physicalOut)
{
    uint32_t granule = 1u << (11 + dg_pageSizeCode());
    uint64_t slack = granule > kPage ? granule - kPage : 0;
    uint32_t physical = 0;
    void* memory = pli_allocGraphicMemory(bytes + slack, &physical);
    if (!memory)
        return nullptr;
    uint32_t aligned = static_cast<uint32_t>(round_up(physical, granule));
    *virtualOut = static_cast<BYTE*>(memory) + (aligned - physical);
    *physicalOut = aligned;
    return memory;
}

void free_memory(DG_SURFACE* surface)
{
    if (!surface->memory)
        return;  // caller memory
    if (surface->desc.storageMode == DG_STORAGE_BLOCK)
        pli_freeGraphicMemory(surface->memory);
    else
        DG_freeGraphicMemory(surface->memory);
}

bool lock_surface(DG_SURFACE* surface, const char* operation)
{
    return dg_timedLock(&surface->mutex, operation, "surface");
}

// The surface's mutex, taken after a wait: false when it could not be had, or (with
// invalidMessage) when the surface was closed meanwhile.
bool take_open(DG_SURFACE* surface, const char* operation, const char* invalidMessage)
{
    DgTake take = dg_takeSurface(surface, operation, "surface");
    if (take == DgTake::firstClosed)
        printf("%s", invalidMessage);
    return take == DgTake::taken;
}

// The descriptor's format, or null for no descriptor (with a message) or no format.
const DG_FORMAT_INFO* creation_format(const SURFACEDESC* desc)
{
    if (!desc) {
        printf("DG_CreateSurface: no descriptor!\n");
        return nullptr;
    }
    return dg_formatInfo(desc->pixelFormat);
}

}  // namespace

const DG_FORMAT_INFO* dg_formatInfo(PIXEL_FORMAT format)
{
    return format >= 0 && format < PIXEL_FORMAT_COUNT ? &kFormats[format] : nullptr;
}

DG_SURFACE* dg_holdSurface(const void* handle)
{
    if (!handle)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_listLock);
    for (DG_SURFACE* surface = g_head; surface; surface = surface->next) {
        if (surface == handle) {
            ++surface->holders;
            return surface;
        }
    }
    return nullptr;
}

void dg_letGoSurface(DG_SURFACE* surface)
{
    if (!surface)
        return;
    bool last;
    {
        std::lock_guard<std::mutex> guard(g_listLock);
        last = --surface->holders == 0 && surface->self == 0;
    }
    // Out of the list and held by no call: no one can reach it any more.
    if (last)
        delete_record(surface);
}

bool dg_surfaceOpen(const DG_SURFACE* surface)
{
    std::lock_guard<std::mutex> guard(g_listLock);
    return surface->self == reinterpret_cast<uintptr_t>(surface);
}

void dg_linkSurface(DG_SURFACE* surface)
{
    std::lock_guard<std::mutex> guard(g_listLock);
    surface->self = reinterpret_cast<uintptr_t>(surface);
    surface->next = nullptr;
    surface->previous = g_tail;
    (g_tail ? g_tail->next : g_head) = surface;
    g_tail = surface;
}

void dg_unlinkSurface(DG_SURFACE* surface)
{
    std::lock_guard<std::mutex> guard(g_listLock);
    (surface->previous ? surface->previous->next : g_head) = surface->next;
    (surface->next ? surface->next->previous : g_tail) = surface->previous;
    surface->next = surface->previous = nullptr;
    surface->self = 0;
}

void dg_forEachSurface(bool (*visit)(DG_SURFACE* surface, void* context), void* context)
{
    std::lock_guard<std::mutex> guard(g_listLock);
    for (DG_SURFACE* surface = g_head; surface; surface = surface->next)
        if (visit(surface, context))
            return;
}

void dg_queueReleased(uint32_t index, uint64_t count)
{
    std::lock_guard<std::mutex> guard(g_listLock);
    for (DG_SURFACE* surface = g_head; surface; surface = surface->next) {
        if (!(surface->pendingSubQueues.load() & 1u << index))
            continue;
        // The count first, so that a waiter never sees the sub-queue gone with an old count.
        uint64_t recorded = surface->recordedCount[1].load();
        while (recorded < count && !surface->recordedCount[1].compare_exchange_weak(recorded, count)) {
        }
        surface->pendingSubQueues.fetch_and(~(1u << index));
    }
}

bool dg_felicsFits(const DG_SURFACE* surface, int64_t width, int64_t height, int64_t pitch, const char* operation)
{
    // The last line ends (height - 1) pitches and one line's pixels into the memory.
    uint64_t reach = uint64_t(height - 1) * uint64_t(pitch) + uint64_t(width) * surface->bytesPerPixel;
    if (width <= 0 || height <= 0 || pitch < 0 || reach > surface->allocationSize) {
        printf("%s: %lld x %lld exceeds the surface's %u bytes!\n", operation, static_cast<long long>(width),
               static_cast<long long>(height), surface->allocationSize);
        return false;
    }
    return true;
}

uint32_t dg_pageSizeCode()
{
    volatile uint32_t* config = pli_getRegisterAddress(0xb8008004);
    return config ? (*config >> 16) & 3 : 0;
}

DG_SURFACE_HANDLE DG_CreateSurfaceEx(SURFACEDESC* desc, bool mustFitPool, bool)
{
    const DG_FORMAT_INFO* info = creation_format(desc);
    if (!info)
        return nullptr;
    if (desc->storageMode < DG_STORAGE_BLOCK || desc->storageMode > DG_STORAGE_FELICS)
        desc->storageMode = DG_STORAGE_LINEAR;
    desc->dwWidth = OSD_ScaleX(desc->dwWidth);
    desc->dwHeight = OSD_ScaleY(desc->dwHeight);
    Layout layout;
    if (!compute_layout("DG_CreateSurface", desc->storageMode, desc->dwWidth, desc->dwHeight, info, &layout))
        return nullptr;
    write_layout(desc, layout);
    uint32_t size = static_cast<uint32_t>(round_up(layout.bytes, kPage));
    if (mustFitPool && DG_largestFreeGraphicBlock() < size) {
        printf("DG_CreateSurface: cache is not enough!\n");
        return nullptr;
    }
    DG_SURFACE* surface = new_record(*desc, layout, info);
    if (!surface)
        return nullptr;

    BYTE* virtualAddress = nullptr;
    uint32_t physical = 0;
    if (desc->storageMode == DG_STORAGE_BLOCK)
        surface->memory = alloc_block(size, &virtualAddress, &physical);
    else
        surface->memory = DG_allocGraphicMemory(size, &virtualAddress, &physical);
    if (!surface->memory || !virtualAddress || virtualAddress == reinterpret_cast<BYTE*>(-1)) {
        printf("DG_CreateSurface: graphic_malloc failed!\n");
        if (surface->memory) {
            surface->desc.storageMode = desc->storageMode;
            free_memory(surface);
        }
        delete_record(surface);
        return nullptr;
    }
    desc->pVirtualAddress = virtualAddress;
    desc->dwPhysicalAddress = physical;
    if (desc->storageMode == DG_STORAGE_FELICS) {
        memset(desc->felicsWords, 0, sizeof desc->felicsWords);
        for (uint32_t i = 0; i < 4; ++i)
            desc->dwCompressBitstreamBufferAddr[i] = physical + i * (size / 4);
        memset(virtualAddress, 0, size);
    }
    surface->allocationSize = size;
    return finish(surface, desc);
}

DG_SURFACE_HANDLE DG_CreateSurface(SURFACEDESC* desc)
{
    return DG_CreateSurfaceEx(desc, false, true);
}

DG_SURFACE_HANDLE DG_CreateSurfaceFromMemory(SURFACEDESC* desc)
{
    const DG_FORMAT_INFO* info = creation_format(desc);
    if (!info)
        return nullptr;
    desc->storageMode = DG_STORAGE_BLOCK;
    Layout layout;
    if (!compute_layout("DG_CreateSurfaceFromMemory", DG_STORAGE_BLOCK, desc->dwWidth, desc->dwHeight, info, &layout))
        return nullptr;
    write_layout(desc, layout);
    if (!desc->pVirtualAddress || desc->pVirtualAddress == reinterpret_cast<BYTE*>(-1)) {
        printf("DG_CreateSurfaceFromMemory: no memory given!\n");
        return nullptr;
    }
    DG_SURFACE* surface = new_record(*desc, layout, info);
    return surface ? finish(surface, desc) : nullptr;
}

DG_SURFACE_HANDLE DG_ModifySurface(DG_SURFACE_HANDLE handle, SURFACEDESC* desc)
{
    static constexpr const char* kInvalid = "DG_ModifySurface: Invalid handle!\n";
    DgSurfaceRef surface(handle, kInvalid);
    if (!surface)
        return nullptr;
    if (!desc) {
        printf("DG_ModifySurface: no descriptor!\n");
        return nullptr;
    }
    const DG_FORMAT_INFO* info = dg_formatInfo(desc->pixelFormat);
    if (!info)
        return nullptr;
    if (desc->pixelFormat != surface->desc.pixelFormat) {
        printf("DG_ModifySurface: pixel format %d differs from the surface's %d!\n", desc->pixelFormat,
               surface->desc.pixelFormat);
        return nullptr;
    }
    // The memory was allocated for the surface's own storage mode; another one would be
    // freed to the wrong allocator.
    if (desc->storageMode != surface->desc.storageMode) {
        printf("DG_ModifySurface: storage mode %d differs from the surface's %d!\n", desc->storageMode,
               surface->desc.storageMode);
        return nullptr;
    }
    if (desc->dwWidth <= 0 || desc->dwHeight <= 0) {
        printf("DG_ModifySurface: invalid size %d x %d!\n", desc->dwWidth, desc->dwHeight);
        return nullptr;
    }

    if (desc->storageMode == DG_STORAGE_FELICS) {
        Layout layout;
        if (!compute_layout("DG_ModifySurface", DG_STORAGE_FELICS, desc->dwWidth, desc->dwHeight, info, &layout) ||
            !dg_felicsFits(surface.get(), layout.width, layout.height, layout.descPitch, "DG_ModifySurface"))
            return nullptr;
        if (!take_open(surface.get(), "DG_ModifySurface", kInvalid))
            return nullptr;
        desc->lPitch = layout.descPitch;
        desc->dwWidth = layout.width;
        surface->pitch = layout.pitch;
        surface->desc.lPitch = layout.descPitch;
        surface->desc.dwWidth = desc->dwWidth;
        surface->desc.dwHeight = desc->dwHeight;
        memcpy(surface->desc.dwCompressBitstreamBufferAddr, desc->dwCompressBitstreamBufferAddr,
               sizeof desc->dwCompressBitstreamBufferAddr);
        pthread_mutex_unlock(&surface->mutex);
        return surface.get();
    }

    Layout layout;
    if (!compute_layout("DG_ModifySurface", desc->storageMode, desc->dwWidth, desc->dwHeight, info, &layout))
        return nullptr;
    write_layout(desc, layout);
    if (layout.bytes > surface->allocationSize) {
        // A new surface first, so that a refused creation leaves the old one whole; the old
        // one goes once its queued work is done.
        if (!dg_waitWork(surface.get(), "DG_ModifySurface"))
            return nullptr;
        // Held, the record keeps its address: the close below closes this surface or (when
        // another call closed it meanwhile) none, never a surface made since at its address.
        if (!dg_surfaceOpen(surface.get())) {
            printf("%s", kInvalid);
            return nullptr;
        }
        DG_SURFACE_HANDLE created = DG_CreateSurface(desc);
        if (!created)
            return nullptr;
        DG_CloseSurface(surface.get());
        return created;
    }
    if (!take_open(surface.get(), "DG_ModifySurface", kInvalid))
        return nullptr;
    if (surface->dcuSlot >= 0) {
        // The picture's layout changes: its entry goes, once nothing queued still uses it.
        if (!dg_waitWork(surface.get(), "DG_ModifySurface")) {
            pthread_mutex_unlock(&surface->mutex);
            return nullptr;
        }
        dg_releaseSlot(surface.get());
    }
    desc->pVirtualAddress = surface->desc.pVirtualAddress;
    surface->pitch = layout.pitch;
    surface->desc.lPitch = desc->lPitch;
    surface->desc.dwHeight = desc->dwHeight;
    surface->desc.dwWidth = desc->dwWidth;
    pthread_mutex_unlock(&surface->mutex);
    return surface.get();
}

HRESULT DG_CloseSurface(DG_SURFACE_HANDLE handle)
{
    static constexpr const char* kInvalid = "DG_CloseSurface: Invalid handle!\n";
    DgSurfaceRef held(handle, kInvalid);
    DG_SURFACE* surface = held.get();
    if (!surface)
        return E_FAIL;
    // Another close may have gone through while this one waited for the mutex.
    if (!take_open(surface, "DG_CloseSurface", kInvalid))
        return E_FAIL;
    if (!dg_waitWork(surface, "DG_CloseSurface")) {
        pthread_mutex_unlock(&surface->mutex);
        return E_FAIL;
    }
    // The close goes through: out of the list, so that no call finds it again; then the
    // windows showing it lose their objects before the memory goes. The window table's lock
    // is taken without the surface's (a release takes them in the other order).
    dg_unlinkSurface(surface);
    pthread_mutex_unlock(&surface->mutex);
    dg_displayForget(surface);
    // A call that held the surface before it left the list checks it open after its waits
    // and draws nothing; what was queued before is waited for. Should that fail, the surface
    // stays (back in the list).
    bool locked = lock_surface(surface, "DG_CloseSurface");
    if (!locked || !dg_waitWork(surface, "DG_CloseSurface")) {
        dg_linkSurface(surface);
        if (locked)
            pthread_mutex_unlock(&surface->mutex);
        return E_FAIL;
    }
    dg_releaseSlot(surface);
    free_memory(surface);
    surface->memory = nullptr;
    pthread_mutex_unlock(&surface->mutex);
    // The record goes with its last holder (this call's, or a waiting call's once it has
    // seen it closed).
    return S_OK;
}

HRESULT DG_GetSurfaceDesc(DG_SURFACE_HANDLE handle, SURFACEDESC* desc)
{
    DgSurfaceRef surface(handle);
    if (!surface || !desc)
        return E_FAIL;
    // One description, never half of a re-description (unless this thread holds it already).
    DgSurfaceHold hold(surface.get(), "DG_GetSurfaceDesc");
    if (!hold)
        return E_FAIL;
    *desc = surface->desc;
    desc->dwColorKey = std::atomic_ref<uint32_t>(surface->desc.dwColorKey).load(std::memory_order_relaxed);
    return S_OK;
}

BYTE* DG_GetSurfaceAddress(DG_SURFACE_HANDLE handle)
{
    DgSurfaceRef surface(handle);
    if (!surface) {
        if (handle)
            printf("DG_GetSurfaceAddress: Invalid handle!\n");
        return nullptr;
    }
    return surface->desc.pVirtualAddress;
}

HRESULT DG_GetSurfaceSize(DG_SURFACE_HANDLE handle, int* size)
{
    DgSurfaceRef surface(handle);
    if (!surface || !size)
        return E_FAIL;
    DgSurfaceHold hold(surface.get(), "DG_GetSurfaceSize");
    if (!hold)
        return E_FAIL;
    *size = static_cast<int>(static_cast<int64_t>(surface->desc.dwHeight) * surface->pitch);
    return S_OK;
}

int DG_GetSurfaceSpare(DG_SURFACE_HANDLE handle)
{
    DgSurfaceRef surface(handle, "DG_GetColorKey: Invalid handle!\n");
    if (!surface)
        return -1;
    return surface->spare;
}

HRESULT DG_SurfaceAttribute(DG_SURFACE_HANDLE handle, int role, int attribute, void* value)
{
    static constexpr const char* kInvalid = "DG_SurfaceAttribute: Invalid handle!\n";
    DgSurfaceRef surface(handle, kInvalid);
    if (!surface)
        return E_FAIL;
    if (attribute < 0 || attribute > 7 || !value)
        return E_FAIL;
    if (role != 0 && role != 1)
        return S_OK;
    if (!take_open(surface.get(), "DG_SurfaceAttribute", kInvalid))
        return E_FAIL;
    SURFACEDESC& d = surface->desc;
    int32_t& rectOn = role == 0 ? d.srcRectOn : d.dstRectOn;
    int32_t& offsetOn = role == 0 ? d.srcOffsetOn : d.dstOffsetOn;
    DG_RECT& rect = role == 0 ? d.srcRect : d.dstRect;
    DG_POINT& offset = role == 0 ? d.srcOffset : d.dstOffset;
    switch (attribute) {
    case 0: rectOn = *static_cast<const int32_t*>(value); break;
    case 1: *static_cast<int32_t*>(value) = rectOn; break;
    case 2: offsetOn = *static_cast<const int32_t*>(value); break;
    case 3: *static_cast<int32_t*>(value) = offsetOn; break;
    case 4: rect = *static_cast<const DG_RECT*>(value); break;
    case 5: *static_cast<DG_RECT*>(value) = rect; break;
    case 6: offset = *static_cast<const DG_POINT*>(value); break;
    case 7: *static_cast<DG_POINT*>(value) = offset; break;
    }
    pthread_mutex_unlock(&surface->mutex);
    return S_OK;
}

HRESULT DG_SetColorKey(DG_SURFACE_HANDLE handle, uint32_t key)
{
    DgSurfaceRef surface(handle, "DG_SetColorKey: Invalid handle!\n");
    if (!surface)
        return E_FAIL;
    std::atomic_ref<uint32_t>(surface->desc.dwColorKey).store(key, std::memory_order_relaxed);
    return S_OK;
}

HRESULT DG_GetColorKey(DG_SURFACE_HANDLE handle, uint32_t* key)
{
    DgSurfaceRef surface(handle);
    if (!surface || !key) {
        printf("DG_GetColorKey: Invalid handle!\n");
        return E_FAIL;
    }
    *key = std::atomic_ref<uint32_t>(surface->desc.dwColorKey).load(std::memory_order_relaxed);
    return S_OK;
}
