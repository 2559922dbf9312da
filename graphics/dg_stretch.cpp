// dg_stretch.cpp: stretch blits (mode and ratio per direction from the rectangles' sizes,
// point sampling by the engine), the stretched alpha blit through a scratch surface, linear
// animation paths, and the moving blit that restores, draws and paces each step of a path.
#include "dg_stretch.h"
#include "dg_draw.h"
#include "dg_private.h"

#include "osal.h"
#include "se_encoders.h"

#include <algorithm>
#include <cstdio>

namespace {

// Limits tested before a stretch is encoded: positions and sizes up to 4095, except a source
// width, which may reach 8191, and pitches up to 16383 bytes.
constexpr int64_t kField = 4095;
constexpr int32_t kLargestPitch = 0x3fff;

// Mode (0 enlarge, 1 reduce, 2 equal) and ratio x 10000 of one direction.
void direction(int32_t from, int32_t to, uint8_t* mode, uint32_t* ratio)
{
    // The ratio is the larger size over the smaller, so it is never below 10000 and the mode tells
    // which way it applies: 100 to 250 gives mode 0 and 25000, 300 to 200 gives mode 1 and 15000.
    // Fractions are cut off. Both sizes must be above zero, which DG_StretchBlt ensures.
    if (from < to) {
        *mode = 0;
        *ratio = static_cast<uint32_t>(static_cast<float>(to) / static_cast<float>(from) * 10000.0f);
    } else if (to < from) {
        *mode = 1;
        *ratio = static_cast<uint32_t>(static_cast<float>(from) / static_cast<float>(to) * 10000.0f);
    } else {
        *mode = 2;
        *ratio = 10000;
    }
}

// The destination locked, then the source try-locked with the destination given back while
// waiting (dg_takePair); unlocked when it goes.
class PairLock {
public:
    // A blit within one surface keeps no source here, so its single mutex is neither locked nor
    // unlocked twice.
    PairLock(DG_SURFACE* dst, DG_SURFACE* src) : m_dst(dst), m_src(src != dst ? src : nullptr) {}
    ~PairLock()
    {
        // Set only when take got everything; after a failed take dg_takePair has already given
        // back whatever it held.
        if (m_held) {
            if (m_src)
                pthread_mutex_unlock(&m_src->mutex);
            pthread_mutex_unlock(&m_dst->mutex);
        }
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

    DgTake take(const char* operation)
    {
        // The try-lock inside dg_takePair would see this thread's own DG_Lock as busy and poll
        // until the time-out. A destination locked by this thread needs no such test, as
        // dg_timedLock reports it at once.
        if (m_src && dg_lockedByThisThread(m_src)) {
            printf("%s: the source is locked by this thread!\n", operation);
            return DgTake::failed;
        }
        DgTake take = dg_takePair(m_dst, m_src, false, operation, "destination", "source", 1);
        m_held = take == DgTake::taken;
        return take;
    }

private:
    DG_SURFACE* m_dst;
    DG_SURFACE* m_src;
    bool m_held = false;
};

// Narrows to 16 bits, so it is called after clipping and the limit tests. The slot must match the
// one given to SE_SetSurfaceSlot for that surface: 0 for the source, 1 for the destination.
SE_RECT se_rect(const DG_RECT& r, uint8_t slot)
{
    SE_RECT out{};
    out.x = static_cast<uint16_t>(r.x);
    out.y = static_cast<uint16_t>(r.y);
    out.width = static_cast<uint16_t>(r.width);
    out.height = static_cast<uint16_t>(r.height);
    out.slot = slot;
    return out;
}

constexpr const char* kSignature =
    "HRESULT DG_MovingBlt(uint32_t, void*, void*, int, int, void*, int, int, int, int, void*, int, int, int, int, "
    "int, int, int, int, int, ui_animation_path*, void*)";

// The sums are 64-bit, so a huge x or w cannot wrap into range. A region may touch the edge (x 600
// and w 120 in a width of 720 passes), and an empty one is accepted.
bool valid_region(DG_SURFACE_HANDLE handle, int64_t x, int64_t y, int64_t w, int64_t h)
{
    SURFACEDESC d;
    if (!handle || DG_GetSurfaceDesc(handle, &d) != S_OK)
        return false;
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= d.dwWidth && y + h <= d.dwHeight;
}

}  // namespace

// Clips both rectangles to their surfaces, derives mode and ratio for each direction, encodes the
// blit and records the issued count on both surfaces, which is what dg_waitWork later waits for. A
// handle that is invalid, or closed during the wait, answers S_FALSE; refusals answer E_FAIL.
HRESULT DG_StretchBlt(DG_SURFACE_HANDLE dst, int dx, int dy, int dw, int dh, DG_SURFACE_HANDLE src, int sx, int sy,
                      int sw, int sh, int keyMode, uint32_t key, uint8_t flag, SE_QUEUE_HANDLE queue)
{
    DgSurfaceRef sHeld(src);
    DgSurfaceRef dHeld(sHeld ? dst : nullptr);
    DG_SURFACE* s = sHeld.get();
    DG_SURFACE* d = dHeld.get();
    if (!s || !d)
        return S_FALSE;
    // The low four bits choose the ring, which also indexes recordedCount, so anything above 1
    // must stop here.
    if ((queue & 0xf) > 1) {
        printf("DG_StretchBlt: queue 0x%x is no queue!\n", queue);
        return E_FAIL;
    }
    if (keyMode == 1) {
        printf("DG_StretchBlt: key mode 1 has no engine flag!\n");
        return E_FAIL;
    }
    const DG_FORMAT_INFO* info = dg_formatInfo(d->desc.pixelFormat);
    // The engine is given one colour format for both sides, the destination's, so the source needs
    // the same bytes per pixel.
    if (!info || info->seCode < 0 || d->bytesPerPixel != s->bytesPerPixel) {
        printf("DG_StretchBlt: pixel formats %d and %d cannot be stretched by the engine!\n", s->desc.pixelFormat,
               d->desc.pixelFormat);
        return E_FAIL;
    }
    PairLock lock(d, s);
    switch (lock.take("DG_StretchBlt")) {
    case DgTake::taken: break;
    case DgTake::failed: return E_FAIL;
    default: return S_FALSE;  // closed while waited for: an invalid handle now
    }
    DG_RECT dr, sr;
    const DG_RECT dWanted{dx, dy, dw, dh}, dBounds{0, 0, d->desc.dwWidth, d->desc.dwHeight};
    const DG_RECT sWanted{sx, sy, sw, sh}, sBounds{0, 0, s->desc.dwWidth, s->desc.dwHeight};
    DG_IntersectRect(&dr, &dWanted, &dBounds);
    DG_IntersectRect(&sr, &sWanted, &sBounds);
    // Clipped to nothing counts as success; no slot is taken and no count recorded.
    if (dr.width <= 0 || dr.height <= 0 || sr.width <= 0 || sr.height <= 0)
        return S_OK;
    if (dr.x > kField || dr.y > kField || dr.width > kField || dr.height > kField || sr.x > kField ||
        sr.y > kField || sr.width > 8191 || sr.height > kField || d->desc.lPitch > kLargestPitch ||
        s->desc.lPitch > kLargestPitch) {
        printf("DG_StretchBlt: (%d, %d, %d, %d) from (%d, %d, %d, %d) is beyond the engine's fields!\n", dr.x, dr.y,
               dr.width, dr.height, sr.x, sr.y, sr.width, sr.height);
        return E_FAIL;
    }
    // Block-mode surfaces get their slots; a linear one (the other side) needs none.
    DG_SURFACE* dBlock = d->desc.storageMode == DG_STORAGE_BLOCK ? d : nullptr;
    DG_SURFACE* sBlock = s->desc.storageMode == DG_STORAGE_BLOCK ? s : nullptr;
    if ((dBlock || sBlock) && DcuIdxAlloc(dBlock, sBlock) != S_OK) {
        printf("DG_StretchBlt: no DCU slot!\n");
        return E_FAIL;
    }
    uint8_t vMode, hMode;
    uint32_t vRatio, hRatio;
    // Ratios come from the clipped sizes. If one rectangle loses a part here and the other does
    // not, the scale changes, so a caller that wants it kept clips both in proportion first, as
    // DG_MovingBlt does against its box.
    direction(sr.height, dr.height, &vMode, &vRatio);
    direction(sr.width, dr.width, &hMode, &hRatio);
    const uint8_t keyFlag = keyMode == 0 ? 1 : 0;
    const SE_RECT dRect = se_rect(dr, 1), sRect = se_rect(sr, 0);
    HRESULT result;
    // The settings, the blit, the flush and the reading of the count share one se_lock section,
    // and each step runs only if those before it succeeded. After a failure neither surface's
    // record is touched.
    se_lock();
    result = SetColorFormat(queue, d->desc.pixelFormat);
    if (result == S_OK)
        result = SE_SetSurfaceSlot(queue, 0, s->desc.dwPhysicalAddress, s->desc.lPitch, 0);
    if (result == S_OK)
        result = SE_SetSurfaceSlot(queue, 1, d->desc.dwPhysicalAddress, d->desc.lPitch, 0);
    if (result == S_OK && keyFlag)
        result = SE_SetColorKey(queue, key);
    if (result == S_OK)
        result = SE_StretchBlt(queue, d, &dRect, s, &sRect, vMode, vRatio, 0, hMode, hRatio, 0, 1, keyFlag,
                               flag ? 1 : 0);
    if (result == S_OK) {
        SE_Flush(queue);
        const uint32_t ring = queue & 0xf;
        const uint64_t count = SE_GetIssuedCounter(queue);
        // The source is marked as well as the destination: the engine still reads it, so a CPU
        // lock of the source must wait for this blit too. A surface used as both is marked once.
        for (DG_SURFACE* touched : {d, s != d ? s : nullptr}) {
            if (!touched)
                continue;
            touched->recordedCount[ring].store(count);
            // Bits 16-19 of the queue value are the sub-queue index: 0x30001 is ring 1, sub-queue
            // 3, and sets bit 0x8. Until that bit is cleared dg_workComplete answers false.
            if (ring == 1)
                touched->pendingSubQueues.fetch_or(1u << (queue >> 16 & 0xf));
        }
    }
    se_unlock();
    return result;
}

// The object is first stretched to w x h in the scratch surface at (tx, ty), then blended from
// there to the destination at equal size.
HRESULT DG_StretchAlphaBlt(DG_SURFACE_HANDLE dst, int x, int y, int w, int h, DG_SURFACE_HANDLE obj, int ox, int oy,
                           int ow, int oh, DG_SURFACE_HANDLE tmp, int tx, int ty, int tw, int th, int blend,
                           uint8_t srcAlpha, uint8_t dstAlpha, SE_QUEUE_HANDLE queue)
{
    if (w < 1 || h < 1)
        return S_OK;
    // The scratch region must hold the whole stretched result, so one smaller than w x h in either
    // direction is refused.
    if (!tmp || tw < 1 || th < 1 || tw < w || th < h)
        return E_FAIL;
    // Anything but S_OK ends the call, including the S_FALSE of an invalid handle; otherwise the
    // blend would read old scratch contents.
    HRESULT r = DG_StretchBlt(tmp, tx, ty, w, h, obj, ox, oy, ow, oh, 0, 0x842, 1, queue);
    if (r != S_OK)
        return r;
    return DG_AlphaBlt(dst, x, y, w, h, tmp, 0, tx, ty, blend, srcAlpha, dstAlpha, 0, 0, 0, 0x842, queue);
}

// Fills out with steps entries, both end points included, so the caller must provide room for that
// many. Every entry carries the same delay.
HRESULT DG_BuildAnimationPath(int x0, int y0, int w0, int h0, uint8_t alpha0, int x1, int y1, int w1, int h1,
                              uint8_t alpha1, int type, int steps, ui_animation_path* out, int delay)
{
    // Any count below 1 is refused before the count is used (steps - 1 of INT_MIN leaves int).
    if (steps < 1 || !out)
        return E_FAIL;
    const int64_t n = int64_t{steps} - 1;
    // A single step is the end position. It is answered before the type is looked at and avoids a
    // division by zero below.
    if (n == 0) {
        out[0] = ui_animation_path{x1, y1, w1, h1, alpha1, delay};
        return S_OK;
    }
    if (type != 0)
        return E_FAIL;
    // In 64 bits: a difference of two ints times a step index below 2^31 stays within them, and
    // so does the alpha's (255 x i leaves int once a path has 8.4 million steps).
    auto along = [n](int64_t from, int64_t to, int64_t i) { return static_cast<int32_t>((to - from) * i / n + from); };
    // Each value is computed from the end points rather than from the previous entry, so rounding
    // does not add up and the last entry is exact: 0 to 100 in 5 steps gives 0, 25, 50, 75, 100.
    for (int64_t i = 0; i <= n; ++i) {
        // A falling alpha is counted up from its end value, so it rounds down as a rising one
        // does: 200 to 100 in 4 steps gives 200, 166, 133, 100. Equal alphas take the second form
        // and stay constant.
        uint8_t alpha = alpha0 < alpha1 ? static_cast<uint8_t>(int64_t{alpha1 - alpha0} * i / n + alpha0)
                                        : static_cast<uint8_t>(int64_t{alpha0 - alpha1} * (n - i) / n + alpha1);
        out[i] = ui_animation_path{along(x0, x1, i), along(y0, y1, i), along(w0, w1, i), along(h0, h1, i), alpha, delay};
    }
    return S_OK;
}

// Plays a path: each step puts the background back where the previous step was, draws the object
// at its new place clipped to the box left, top, right, bottom, then paces. The flags choose
// restoring, stretching and fading; the first failing call ends the path with its result.
HRESULT DG_MovingBlt(uint32_t flags, void* dstHandle, void* bgHandle, int bgX, int bgY, void* objHandle, int ox,
                     int oy, int ow, int oh, void* tmpHandle, int tx, int ty, int tw, int th, int left, int top,
                     int right, int bottom, int count, ui_animation_path* path, void* queueValue)
{
    if (flags == 0)
        return S_OK;
    if (!path || count < 0)
        return E_FAIL;
    auto dst = static_cast<DG_SURFACE_HANDLE>(dstHandle), bg = static_cast<DG_SURFACE_HANDLE>(bgHandle);
    auto obj = static_cast<DG_SURFACE_HANDLE>(objHandle), tmp = static_cast<DG_SURFACE_HANDLE>(tmpHandle);
    // The queue arrives as a pointer-sized value and is converted back to a number; it is not
    // dereferenced.
    const SE_QUEUE_HANDLE queue = static_cast<SE_QUEUE_HANDLE>(reinterpret_cast<uintptr_t>(queueValue));
    const bool stretch = flags & DG_MOVING_STRETCH, fade = flags & DG_MOVING_FADE, restore = flags & DG_MOVING_RESTORE;
    if ((stretch || fade) && !valid_region(obj, ox, oy, ow, oh)) {
        printf("[%s:%d]:%s()- object surface has something wrong!!!\n", "DirectGraphicsOnBoard2", 2110, "DG_MovingBlt");
        return E_FAIL;
    }
    // The scratch region must be valid for a plain stretch too, although only a stretch with fade
    // draws through it.
    if (stretch && !valid_region(tmp, tx, ty, tw, th)) {
        printf("[%s:%d]:%s()- stretch surface has something wrong!!!\n", "DirectGraphicsOnBoard2", 2120, "DG_MovingBlt");
        return E_FAIL;
    }
    if (restore && !bg) {
        printf("[%s:%d]:%s()- BG surface has something wrong!!!\n", "DirectGraphicsOnBoard2", 2127, "DG_MovingBlt");
        return E_FAIL;
    }
    // Read once; its width and height serve the bounds test of every restore below.
    SURFACEDESC d;
    if (DG_GetSurfaceDesc(dst, &d) != S_OK) {
        printf("DG_MovingBlt: Invalid handleDes!\n");
        return E_FAIL;
    }
    // Prints and hands the result back, so that callers can return it directly. The line argument
    // is a fixed number chosen at each call, not the position in this source.
    auto failed = [](int line, int step, HRESULT r) {
        printf("[%s:%d]:%s- step %d failed (0x%08x)\n", "DirectGraphicsOnBoard2", line, kSignature, step,
               static_cast<uint32_t>(r));
        return r;
    };
    // The clip amounts of a step's rectangle against the box.
    struct Clip {
        int64_t l, t, r, b;
    };
    // Each amount is how far the rectangle sticks out on that side, at least 0. With x 80, width
    // 50 and a box from 100 to 120, l is 20 and r is 10, leaving 20 pixels. 64 bits keep x plus
    // width from overflowing.
    auto clip = [&](const ui_animation_path& p) {
        return Clip{std::max<int64_t>(0, int64_t{left} - p.x), std::max<int64_t>(0, int64_t{top} - p.y),
                    std::max<int64_t>(0, int64_t{p.x} + p.width - right),
                    std::max<int64_t>(0, int64_t{p.y} + p.height - bottom)};
    };
    HRESULT last = S_OK;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && restore) {
            const ui_animation_path& p = path[i - 1];
            if (p.x >= 0 && p.y >= 0 && int64_t{p.x} + p.width <= d.dwWidth && int64_t{p.y} + p.height <= d.dwHeight) {
                Clip c = clip(p);
                // Ensures that at least one pixel is left in each direction. A rectangle wholly
                // outside the box has a clip amount as large as its own size and fails here.
                if (p.width > 0 && p.height > 0 && c.l < p.width && c.r < p.width && c.t < p.height &&
                    c.b < p.height && c.l + c.r < p.width && c.t + c.b < p.height) {
                    // A background position beyond int lies outside the background: refused as a
                    // negative one is, never wrapped.
                    const int64_t bx = p.x + c.l - bgX, by = p.y + c.t - bgY;
                    // bgX and bgY are the destination position of the background's corner: with
                    // bgX 50, a step at x 200 is restored from background x 150. Left and top
                    // clipping shift both sides equally.
                    last = bx > INT32_MAX || by > INT32_MAX
                               ? E_FAIL
                               : DG_AlphaBlt(dst, int(p.x + c.l), int(p.y + c.t), int(p.width - c.l - c.r),
                                             int(p.height - c.t - c.b), bg, 0, int(bx), int(by), 0, 0xFF, 0, 0, 0, 0,
                                             0x842, queue);
                    if (last != S_OK)
                        return failed(2166, i, last);
                }
            }
        }
        // In a path of two or more entries the first is only the place that step 1 restores: it is
        // neither drawn nor paced. A path of one entry is drawn.
        if (i == 0 && count >= 2)
            continue;
        const ui_animation_path& p = path[i];
        // An empty rectangle, or a call that only restores, draws nothing here but still paces
        // below.
        if (p.width > 0 && p.height > 0 && (stretch || fade)) {
            Clip c = clip(p);
            if (c.l < p.width && c.r < p.width && c.t < p.height && c.b < p.height && c.l + c.r < p.width &&
                c.t + c.b < p.height) {
                // Scales the clip amounts to the object so that the visible part keeps its scale:
                // 40 pixels off a step 200 wide, from an object 50 wide, take 10 off the object.
                // Rounding down leaves at least one source pixel in a non-empty object.
                const int64_t sl = c.l * ow / p.width, st = c.t * oh / p.height;
                const int64_t sr = c.r * ow / p.width, sb = c.b * oh / p.height;
                const int x = int(p.x + c.l), y = int(p.y + c.t);
                const int w = int(p.width - c.l - c.r), h = int(p.height - c.t - c.b);
                const int sx = int(ox + sl), sy = int(oy + st), sw = int(ow - sl - sr), sh = int(oh - st - sb);
                // The two weights add up to 255: alpha 64 gives the destination 191.
                const uint8_t a = p.alpha, inverse = static_cast<uint8_t>(255 - p.alpha);
                if (stretch && fade) {
                    // w and h are the clipped size, so the scratch region has to hold the visible
                    // part of the step, not the whole rectangle.
                    last = DG_StretchAlphaBlt(dst, x, y, w, h, obj, sx, sy, sw, sh, tmp, tx, ty, tw, th, 1, a, inverse,
                                              queue);
                    if (last != S_OK)
                        return failed(2217, i, last);
                } else if (fade) {
                    // Without stretching the blend takes its size from the step, so sw and sh are
                    // not used.
                    last = DG_AlphaBlt(dst, x, y, w, h, obj, 0, sx, sy, 1, a, inverse, 0, 0, 0, 0x842, queue);
                    if (last != S_OK)
                        return failed(2237, i, last);
                } else {
                    last = DG_StretchBlt(dst, x, y, w, h, obj, sx, sy, sw, sh, 0, 0x842, 1, queue);
                    if (last != S_OK)
                        return failed(2254, i, last);
                }
            }
        }
        // With queue 0 the calling thread itself sleeps and the step's delay is not used.
        // Otherwise the delay goes into the queue, a negative one as 0, and this thread goes
        // straight on to the next step.
        if (queue == 0) {
            osal_Sleep(1);
        } else {
            HRESULT paced = DG_InsertQueueDelay(queue, static_cast<uint32_t>(std::max(0, p.delay)));
            if (paced != S_OK)
                return failed(2254, i, paced);  // the sub-queue took no delay words
        }
    }
    // Every failed blit or delay has returned above, so this is S_OK, also for a count of 0.
    return last;
}
