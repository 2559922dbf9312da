// dg_display.cpp: display windows and palettes. A window's display object is created (3184),
// configured (3186) and completed (3188) on its first display call, reconfigured on each
// further one, and deleted (3187) on release or when its surface closes. Palettes go to the
// firmware in a 1 KiB continuous block (3131) that it copies before it replies.
#include "dg_display.h"
#include "dg_private.h"
#include "osd.h"

#include "pli.h"
#include "rpc_agents.h"
#include "rpc_stub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kPlanes = 3;
constexpr int kWindows = 16;
constexpr int kPalettes = 4;
constexpr uint32_t kField16 = 0xffff;

struct Window {
    bool inUse = false;
    int32_t objectId = -1;
    DG_SURFACE* surface = nullptr;  // the surface last shown (compared, never dereferenced)
    int32_t palette = -1;
    int32_t spare = -1;
};

struct Table {
    std::mutex lock;  // one display request at a time; the window and palette tables
    Window windows[kPlanes][kWindows];
    int inUse[kPlanes] = {};
    bool paletteInUse[kPalettes] = {};
    int palettesInUse = 0;
};

Table& table()
{
    static Table* t = new Table;
    return *t;
}

// The video colour-format code of each pixel format.
constexpr uint8_t kVideoFormat[PIXEL_FORMAT_COUNT] = {3, 4, 7, 15, 0, 1, 2, 5, 6, 11, 12, 13, 14};

CLNT_STRUCT video()
{
    return prepareCLNT(3, 100, 0);
}

// The first word of a reply (then freed); false when the call failed.
bool answer(HRESULT* reply, HRESULT* out)
{
    if (!reply || rpcStubFailed(reply))
        return false;
    *out = *reply;
    free(reply);
    return true;
}

// The window of a handle, or null when it lies outside the table.
Window* window_of(DG_WINDOW_HANDLE handle, int* plane)
{
    if (handle < 0)
        return nullptr;
    int p = handle >> 28, number = handle & 0x0fffffff;
    if (p >= kPlanes || number < 1 || number > kWindows)
        return nullptr;
    *plane = p;
    return &table().windows[p][number - 1];
}

// Deletes the window's object with 3187, when it has one; its id is cleared either way.
void delete_object(int plane, Window* w, uint8_t update)
{
    if (w->objectId < 0)
        return;
    if (w->objectId > 0xffff) {
        // 3187 carries 16 bits: a cut id would delete another window's object.
        printf("DG_DisplayArea: display object %d of plane %d cannot be named to delete it\n", int(w->objectId), plane);
        w->objectId = -1;
        return;
    }
    VIDEO_ARG_3187 arg{static_cast<VIDEO_ENUM_18>(plane), static_cast<uint16_t>(w->objectId), update};
    CLNT_STRUCT clnt = video();
    HRESULT result;
    if (!answer(VIDEO_RPC_VOUT_ToAgent_P3187_0(&arg, &clnt), &result) || result != S_OK)
        printf("DG_DisplayArea: deleting display object %d of plane %d failed\n", int(w->objectId), plane);
    w->objectId = -1;
}

struct Area {
    int32_t x, y, w, h, sx, sy;
};

// Scales by edges and clips to the surface; false for an area that cannot be sent.
bool place(const DG_SURFACE* s, int x, int y, int width, int height, int sx, int sy, Area* a)
{
    if (x < 0 || y < 0 || width <= 0 || height <= 0)
        return false;
    // By edges, as the drawing does (the end computed in 64 bits).
    int32_t sx1 = x, sw = width, sy1 = y, sh = height;
    OSD_ScaleSpanX(&sx1, &sw);
    OSD_ScaleSpanY(&sy1, &sh);
    int64_t x1 = sx1, y1 = sy1, w = sw, h = sh;
    int64_t ssx = OSD_ScaleX(sx), ssy = OSD_ScaleY(sy);
    if (ssx < 0) {
        w += ssx;
        x1 -= ssx;
        ssx = 0;
    }
    if (ssy < 0) {
        h += ssy;
        y1 -= ssy;
        ssy = 0;
    }
    if (ssx + w > s->desc.dwWidth)
        w = s->desc.dwWidth - ssx;
    if (ssy + h > s->desc.dwHeight)
        h = s->desc.dwHeight - ssy;
    if (w <= 0 || h <= 0 || x1 < 0 || y1 < 0 || x1 + w > kField16 || y1 + h > kField16 || ssx > kField16 ||
        ssy > kField16)
        return false;
    *a = Area{int32_t(x1), int32_t(y1), int32_t(w), int32_t(h), int32_t(ssx), int32_t(ssy)};
    return true;
}

// The source fields of 3186 and 3188: all four for a FELICS surface, else the first.
template <typename Arg>
void source(Arg* arg, const DG_SURFACE* s, const Area& a)
{
    bool felics = s->desc.storageMode == DG_STORAGE_FELICS;
    for (int i = 0; i < (felics ? 4 : 1); ++i) {
        arg->x[i] = static_cast<uint16_t>(a.sx);
        arg->y[i] = static_cast<uint16_t>(a.sy);
        arg->pitch[i] = static_cast<uint16_t>(s->pitch);
        arg->address[i] = static_cast<int32_t>(felics ? s->desc.dwCompressBitstreamBufferAddr[i]
                                                       : s->desc.dwPhysicalAddress);
    }
}

HRESULT display(DG_WINDOW_HANDLE handle, int x, int y, int width, int height, DG_SURFACE_HANDLE surface, int sx,
                int sy, int alphaMode, uint8_t alpha, int keyMode, uint32_t key, bool update)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    int plane = 0;
    Window* w = window_of(handle, &plane);
    DgSurfaceRef held(surface);
    DG_SURFACE* s = held.get();
    if (!w || !w->inUse || !s) {
        printf("DG_DisplayArea: Invalid handleDes!\n");
        return E_FAIL;
    }
    // The drawing queued so far is on the surface before it is shown. The wait does not hold
    // the surface: a drawer on a sub-queue it has not yet released goes on meanwhile.
    if (!dg_waitWork(s, "DG_DisplayArea"))
        return E_FAIL;
    // The surface is held from the check of the area until the firmware has its description,
    // so that a re-description cannot come between them (the firmware would read past the
    // surface); drawing into it waits meanwhile.
    DgSurfaceHold hold(s, "DG_DisplayArea");
    if (hold.closed())
        printf("DG_DisplayArea: Invalid handleDes!\n");
    if (!hold)
        return E_FAIL;
    Area a;
    if (!place(s, x, y, width, height, sx, sy, &a) || s->pitch <= 0 || uint32_t(s->pitch) > kField16) {
        printf("DG_DisplayArea: the area (%d, %d) %dx%d from (%d, %d) does not fit the surface or the screen!\n", x,
               y, width, height, sx, sy);
        return E_FAIL;
    }

    const VIDEO_ENUM_18 videoPlane = static_cast<VIDEO_ENUM_18>(plane);
    const VO_RECTANGLE rect{uint16_t(a.x), uint16_t(a.y), uint16_t(a.w), uint16_t(a.h)};
    const VIDEO_ENUM_17 format = static_cast<VIDEO_ENUM_17>(kVideoFormat[s->desc.pixelFormat]);
    const int32_t videoKey = keyMode == 2 ? -1 : static_cast<int32_t>(key);
    const uint8_t alphaByte = alphaMode == 0 ? 0xFF : alphaMode == 1 ? (alpha ? alpha : 1) : 0;
    const VIDEO_ENUM_20 linear = static_cast<VIDEO_ENUM_20>(s->desc.storageMode == DG_STORAGE_BLOCK ? 0 : 1);
    const uint8_t felics = s->desc.storageMode == DG_STORAGE_FELICS ? 1 : 0;
    const uint8_t palette = static_cast<uint8_t>(w->palette);
    CLNT_STRUCT clnt = video();

    const bool created = w->objectId < 0;
    if (created) {
        VIDEO_ARG_3184 arg{};
        arg.plane = videoPlane;
        arg.rect = rect;
        arg.colorFormat = format;
        arg.key = videoKey;
        arg.alpha = alphaByte;
        HRESULT id;
        if (!answer(VIDEO_RPC_VOUT_ToAgent_P3184_0(&arg, &clnt), &id) || id == -1) {
            printf("DG_DisplayArea: the video firmware created no display object\n");
            return E_FAIL;
        }
        w->objectId = id;
        if (id < 0 || id > 0xff) {
            printf("DG_DisplayArea: display object id %d does not fit the configuration\n", int(id));
            delete_object(plane, w, 0);
            return E_FAIL;
        }
    }

    VIDEO_ARG_3186 configure{};
    configure.plane = videoPlane;
    configure.objectId = static_cast<uint8_t>(w->objectId);
    configure.f5 = 0xFF;
    configure.rect = rect;
    configure.colorFormat = format;
    configure.key = videoKey;
    configure.alpha = alphaByte;
    configure.linear = linear;
    configure.palette = palette;
    configure.felics = felics;
    source(&configure, s, a);
    configure.update = !created && update ? 1 : 0;
    HRESULT result;
    const bool answered = answer(VIDEO_RPC_VOUT_ToAgent_P3186_0(&configure, &clnt), &result);
    bool ok = answered && result == S_OK;
    if (ok && created) {
        VIDEO_ARG_3188 complete{};
        complete.plane = videoPlane;
        complete.objectId = static_cast<uint16_t>(w->objectId);
        complete.linear = linear;
        complete.palette = palette;
        complete.felics = felics;
        source(&complete, s, a);
        complete.update = update ? 1 : 0;
        ok = answer(VIDEO_RPC_VOUT_ToAgent_P3188_0(&complete, &clnt), &result) && result == S_OK;
    }
    if (!ok) {
        printf("DG_DisplayArea: the video firmware did not take the configuration\n");
        // A half-made object goes, so that the next call starts again from its creation. A
        // refused re-show leaves the object showing the surface it showed; one that got no
        // answer may show either surface: the object goes, so that neither is read after it
        // closes.
        if (created || !answered) {
            delete_object(plane, w, 0);
            w->surface = nullptr;
        }
        return E_FAIL;
    }
    // The firmware reads this surface now: closing it deletes the object first.
    w->surface = s;
    return S_OK;
}

HRESULT release(DG_WINDOW_HANDLE handle, uint8_t update)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    int plane = 0;
    Window* w = window_of(handle, &plane);
    if (!w || !w->inUse)
        return E_FAIL;
    DgSurfaceRef held(w->surface);
    DG_SURFACE* s = held.get();
    bool locked = s && dg_timedLock(&s->mutex, "DG_ReleaseDisplayHandle", "surface");
    delete_object(plane, w, update);
    if (locked)
        pthread_mutex_unlock(&s->mutex);
    w->inUse = false;
    w->surface = nullptr;
    --t.inUse[plane];
    return S_OK;
}

}  // namespace

DG_WINDOW_HANDLE DG_AllocDisplayHandle(int plane)
{
    if (plane < 0 || plane >= kPlanes)
        return -1;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.inUse[plane] >= kWindows)
        return -1;
    for (int i = 0; i < kWindows; ++i) {
        Window& w = t.windows[plane][i];
        if (w.inUse)
            continue;
        w = Window{};
        w.inUse = true;
        ++t.inUse[plane];
        return plane << 28 | (i + 1);
    }
    return -1;
}

DG_WINDOW_HANDLE DG_GetDisplayHandle()
{
    return DG_AllocDisplayHandle(0);
}

HRESULT DG_DisplayArea(DG_WINDOW_HANDLE window, int x, int y, int width, int height, DG_SURFACE_HANDLE surface,
                       int sx, int sy, int alphaMode, uint8_t alpha, int keyMode, uint32_t key)
{
    return display(window, x, y, width, height, surface, sx, sy, alphaMode, alpha, keyMode, key, true);
}

HRESULT DG_DisplayAreaNoUpdate(DG_WINDOW_HANDLE window, int x, int y, int width, int height,
                               DG_SURFACE_HANDLE surface, int sx, int sy, int alphaMode, uint8_t alpha, int keyMode,
                               uint32_t key)
{
    return display(window, x, y, width, height, surface, sx, sy, alphaMode, alpha, keyMode, key, false);
}

HRESULT DG_ReleaseDisplayHandle(DG_WINDOW_HANDLE window)
{
    return release(window, 1);
}

HRESULT DG_ReleaseDisplayHandleNoUpdate(DG_WINDOW_HANDLE window)
{
    return release(window, 0);
}

intptr_t DG_GetDisplaySurface(DG_WINDOW_HANDLE window)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    int plane;
    Window* w = window_of(window, &plane);
    if (!w)
        return -2;
    if (!w->inUse || !w->surface)
        return -1;
    return reinterpret_cast<intptr_t>(w->surface);
}

HRESULT DG_SetDisplayPalette(DG_WINDOW_HANDLE window, int paletteId)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    int plane;
    Window* w = window_of(window, &plane);
    if (!w || !w->inUse || paletteId < 1 || paletteId > kPalettes)
        return E_FAIL;
    w->palette = paletteId - 1;
    return S_OK;
}

int DG_AllocPalette()
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (int i = 0; i < kPalettes; ++i)
        if (!t.paletteInUse[i]) {
            t.paletteInUse[i] = true;
            ++t.palettesInUse;
            return i + 1;
        }
    return -1;
}

HRESULT DG_FreePalette(int paletteId)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (paletteId < 1 || paletteId > kPalettes || !t.paletteInUse[paletteId - 1])
        return E_FAIL;
    t.paletteInUse[paletteId - 1] = false;
    --t.palettesInUse;
    return S_OK;
}

HRESULT DG_SetPalette(int paletteId, const uint32_t* colours, int n)
{
    if (paletteId < 1 || paletteId > kPalettes || !colours || n < 0)
        return E_FAIL;
    constexpr size_t kBlock = 0x400;
    BYTE* uncached = nullptr;
    uint32_t phys = 0;
    void* cached = pli_allocContinuousMemoryMesg("", kBlock, &uncached, &phys);
    if (!cached || !uncached)
        return E_FAIL;
    size_t count = n > 256 ? 256 : static_cast<size_t>(n);
    if (count != 256)
        std::memset(uncached, 0, kBlock);
    std::memcpy(uncached, colours, count * 4);
    VIDEO_ARG_3131 arg{static_cast<uint8_t>(paletteId - 1), static_cast<int32_t>(phys)};
    CLNT_STRUCT clnt = video();
    HRESULT result;
    bool copied = answer(VIDEO_RPC_VOUT_ToAgent_P3131_0(&arg, &clnt), &result) && result == S_OK;
    pli_freeContinuousMemory("", cached);
    return copied ? S_OK : E_FAIL;
}

void dg_displayForget(const DG_SURFACE* surface)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (int p = 0; p < kPlanes; ++p)
        for (Window& w : t.windows[p])
            if (w.inUse && w.surface == surface) {
                delete_object(p, &w, 1);
                w.surface = nullptr;
            }
}
