// dg_draw.cpp: drawing through the Streaming Engine: filled rectangles and frames, raster-
// operation blits and alpha blits, each clipped, queued as one uninterrupted sequence on the
// caller's ring or sub-queue and recorded on the surfaces it touches; the queue wrappers.
#include "dg_draw.h"
#include "dg_private.h"
#include "osd.h"

#include "se_encoders.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t kField = 4095;       // the encoders' 12-bit coordinates and sizes
constexpr int32_t kLargestPitch = 0x3fff;  // the slot pitch field

// The rop argument of DG_BitBlt to the engine's raster operation (its two-bit field makes
// 4 act as 0).
uint8_t raster_operation(int rop)
{
    static constexpr uint8_t kTable[] = {4, 3, 3, 2, 1, 0, 3, 3, 2, 1};  // rops 5-14
    return rop >= 5 && rop <= 14 ? kTable[rop - 5] : 3;
}

// The alpha of a colour in the destination's format.
uint32_t alpha_of(PIXEL_FORMAT format, uint32_t colour)
{
    switch (format) {
    case PIXEL_FORMAT_ARGB1555: return colour >> 15 & 1;
    case PIXEL_FORMAT_ARGB8888: return colour >> 24;
    case PIXEL_FORMAT_ARGB4444: return colour >> 12 & 0xF;
    }
    return 0;
}

// One drawing: its surfaces (held, and locked while it lives) and its clipped rectangles.
class Drawing {
public:
    explicit Drawing(const char* operation) : m_op(operation) {}
    ~Drawing()
    {
        if (m_srcLocked)
            pthread_mutex_unlock(&m_src->mutex);
        if (m_dstLocked)
            pthread_mutex_unlock(&m_dst->mutex);
    }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;

    // The common preamble up to the DCU slots. Answers S_OK with empty() true when nothing
    // is left to draw; E_FAIL (nothing queued) on refusal.
    // pixels: the rectangle is in surface pixels already (no scaling, destination rectangle
    // or offset), cut to the surface only.
    HRESULT prepare(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, SE_QUEUE_HANDLE queue,
                    bool pixels = false)
    {
        if ((queue & 0xf) > 1) {
            printf("%s: queue 0x%x is no queue!\n", m_op, queue);
            return E_FAIL;
        }
        m_queue = queue;
        m_d = {x, y, width, height};
        if (!pixels) {
            OSD_ScaleSpanX(&m_d.x, &m_d.width);
            OSD_ScaleSpanY(&m_d.y, &m_d.height);
        }
        m_dstHeld.reset(dst);
        m_dst = m_dstHeld.get();
        if (!m_dst) {
            printf("%s: Invalid handleDes!\n", m_op);
            return E_FAIL;
        }
        const DG_FORMAT_INFO* info = dg_formatInfo(m_dst->desc.pixelFormat);
        if (!info || info->seCode < 0) {
            printf("%s: pixel format %d cannot be drawn by the engine!\n", m_op, m_dst->desc.pixelFormat);
            return E_FAIL;
        }
        m_seCode = static_cast<uint8_t>(info->seCode);
        DgTake take = dg_takeSurface(m_dst, m_op, "destination");
        if (take == DgTake::firstClosed)
            printf("%s: Invalid handleDes!\n", m_op);
        if (take != DgTake::taken)
            return E_FAIL;
        m_dstLocked = true;
        m_wanted = m_d;
        m_pixels = pixels;
        clip_destination();
        return S_OK;
    }

    // The source side: validity, its mutex (try-locked, the destination given back while
    // waiting; either closed meanwhile is refused as an invalid handle), its clipping.
    // bitBltOffset: the source surface's own source offset applies; otherwise the
    // destination's (the alpha blit's rule).
    HRESULT source(DG_SURFACE_HANDLE src, int sx, int sy, bool bitBltOffset)
    {
        m_srcHeld.reset(src);
        m_src = m_srcHeld.get();
        if (!m_src) {
            printf("%s: Invalid handleSrc!\n", m_op);
            return E_FAIL;
        }
        if (m_src != m_dst) {
            if (dg_lockedByThisThread(m_src)) {
                printf("%s: the source is locked by this thread!\n", m_op);
                return E_FAIL;
            }
            DgTake take = dg_takePair(m_dst, m_src, true, m_op, "destination", "source", 1);
            m_dstLocked = m_srcLocked = take == DgTake::taken;
            if (take == DgTake::firstClosed)
                printf("%s: Invalid handleDes!\n", m_op);
            else if (take == DgTake::secondClosed)
                printf("%s: Invalid handleSrc!\n", m_op);
            if (take != DgTake::taken)
                return E_FAIL;
            // The destination may have been re-described while it was given back: what was
            // clipped against its old description is clipped against the one held now.
            clip_destination();
        }
        const SURFACEDESC& s = m_src->desc;
        DG_RECT r{sx, sy, m_d.width, m_d.height};
        if (s.srcRectOn)
            DG_IntersectRect(&r, &r, &s.srcRect);
        const SURFACEDESC& offsets = bitBltOffset ? s : m_dst->desc;
        if (offsets.srcOffsetOn) {
            r.x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{r.x} + offsets.srcOffset.x, INT32_MIN, INT32_MAX));
            r.y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{r.y} + offsets.srcOffset.y, INT32_MIN, INT32_MAX));
        }
        DG_RECT bounds{0, 0, s.dwWidth, s.dwHeight};
        DG_IntersectRect(&m_s, &r, &bounds);
        m_d.width = std::min(m_d.width, m_s.width);
        m_d.height = std::min(m_d.height, m_s.height);
        m_s.width = m_d.width;
        m_s.height = m_d.height;
        return S_OK;
    }

    bool empty() const { return m_d.width <= 0 || m_d.height <= 0; }

    // DCU slots for a block-mode destination, and the fields the encoders take: a value they
    // would cut would draw elsewhere.
    // fillSource: where a drawing without a source surface says its source is; null: the
    // destination rectangle.
    HRESULT ready(const DG_POINT* fillSource)
    {
        if (m_src && !source_reads_inside()) {
            printf("%s: %d x %d from (%d, %d) read in %u-byte pixels would leave the source!\n", m_op, m_s.width,
                   m_s.height, m_s.x, m_s.y, m_dst->bytesPerPixel);
            return E_FAIL;
        }
        if (m_dst->desc.storageMode == DG_STORAGE_BLOCK && DcuIdxAlloc(m_dst, m_src) != S_OK) {
            printf("%s: no DCU slot!\n", m_op);
            return E_FAIL;
        }
        if (!m_src)
            m_s = fillSource ? DG_RECT{fillSource->x, fillSource->y, m_d.width, m_d.height} : m_d;
        bool fits = uint32_t(m_d.x) <= kField && uint32_t(m_d.y) <= kField && uint32_t(m_d.width) <= kField &&
                    uint32_t(m_d.height) <= kField && uint32_t(m_s.x) <= kField && uint32_t(m_s.y) <= kField &&
                    m_dst->desc.lPitch <= kLargestPitch && (!m_src || m_src->desc.lPitch <= kLargestPitch);
        if (!fits) {
            printf("%s: (%d, %d, %d, %d) from (%d, %d) is beyond the engine's fields!\n", m_op, m_d.x, m_d.y,
                   m_d.width, m_d.height, m_s.x, m_s.y);
            return E_FAIL;
        }
        return S_OK;
    }

    SE_RECT dstRect() const { return rect(m_d, 1); }
    SE_RECT srcRect() const { return rect(m_s, 0); }
    DG_SURFACE* dst() const { return m_dst; }
    DG_SURFACE* src() const { return m_src; }
    uint8_t seCode() const { return m_seCode; }
    SE_QUEUE_HANDLE queue() const { return m_queue; }

    // After the commands: the ring's issued count on every surface touched.
    void record()
    {
        SE_Flush(m_queue);
        uint32_t ring = m_queue & 0xf;
        uint64_t count = SE_GetIssuedCounter(m_queue);
        for (DG_SURFACE* s : {m_dst, m_src != m_dst ? m_src : nullptr}) {
            if (!s)
                continue;
            s->recordedCount[ring].store(count);
            if (ring == 1)
                s->pendingSubQueues.fetch_or(1u << (m_queue >> 16 & 0xf));
        }
    }

private:
    // The wanted rectangle clipped with the destination's rectangle, offset and size, as
    // described now (under its mutex).
    void clip_destination()
    {
        const SURFACEDESC& d = m_dst->desc;
        DG_RECT r = m_wanted;
        if (d.dstRectOn && !m_pixels)
            DG_IntersectRect(&r, &r, &d.dstRect);
        if (d.dstOffsetOn && !m_pixels) {
            r.x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{r.x} + d.dstOffset.x, INT32_MIN, INT32_MAX));
            r.y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{r.y} + d.dstOffset.y, INT32_MIN, INT32_MAX));
        }
        DG_RECT bounds{0, 0, d.dwWidth, d.dwHeight};
        DG_IntersectRect(&m_d, &r, &bounds);
    }

    // The engine reads the source rectangle in the destination's pixel size at the source's
    // pitch: between sizes, its last read must stay within the source's lines.
    bool source_reads_inside() const
    {
        const SURFACEDESC& s = m_src->desc;
        if (m_src->bytesPerPixel == m_dst->bytesPerPixel || m_s.width <= 0 || m_s.height <= 0)
            return true;
        int64_t end = (int64_t{m_s.y} + m_s.height - 1) * s.lPitch + (int64_t{m_s.x} + m_s.width) * m_dst->bytesPerPixel;
        return end <= int64_t{s.lPitch} * s.dwHeight;
    }

    static SE_RECT rect(const DG_RECT& r, uint8_t slot)
    {
        SE_RECT out{};
        out.x = static_cast<uint16_t>(r.x);
        out.y = static_cast<uint16_t>(r.y);
        out.width = static_cast<uint16_t>(r.width);
        out.height = static_cast<uint16_t>(r.height);
        out.slot = slot;
        return out;
    }

    const char* m_op;
    DgSurfaceRef m_dstHeld;  // let go after the destructor's unlocks
    DgSurfaceRef m_srcHeld;
    SE_QUEUE_HANDLE m_queue = 0;
    DG_SURFACE* m_dst = nullptr;
    DG_SURFACE* m_src = nullptr;
    bool m_dstLocked = false;
    bool m_srcLocked = false;
    uint8_t m_seCode = 0;
    DG_RECT m_wanted{};  // the caller's rectangle, scaled unless in pixels
    bool m_pixels = false;
    DG_RECT m_d{};
    DG_RECT m_s{};
};

// The ring mutex around one drawing's commands, so that no other thread's set-up comes
// between them.
class RingHold {
public:
    RingHold() { se_lock(); }
    ~RingHold() { se_unlock(); }
    RingHold(const RingHold&) = delete;
    RingHold& operator=(const RingHold&) = delete;
};

HRESULT slots(SE_QUEUE_HANDLE q, const DG_SURFACE* source, const DG_SURFACE* destination)
{
    HRESULT a = SE_SetSurfaceSlot(q, 0, source->desc.dwPhysicalAddress, source->desc.lPitch, 0);
    HRESULT b = a == S_OK ? SE_SetSurfaceSlot(q, 1, destination->desc.dwPhysicalAddress, destination->desc.lPitch, 0)
                          : E_FAIL;
    return b;
}

// Runs the encoder calls in order, stopping at the first refusal.
template <typename... Calls>
HRESULT in_order(Calls... calls)
{
    HRESULT result = S_OK;
    ((result = result == S_OK ? calls() : result), ...);
    return result;
}

}  // namespace

HRESULT SetColorFormat(SE_QUEUE_HANDLE queue, PIXEL_FORMAT format)
{
    const DG_FORMAT_INFO* info = dg_formatInfo(format);
    if (!info || info->seCode < 0) {
        printf("SetColorFormat: pixel format %d has no engine code!\n", format);
        return E_FAIL;
    }
    return SE_SetColorFormat(queue, static_cast<SE_COLOR_FORMAT>(info->seCode), 0, 0, 1, 1);
}

uint64_t SE_GetIssuedCounter(SE_QUEUE_HANDLE queue)
{
    return dg_issuedCount(queue & 0xf);
}

namespace {

HRESULT draw_rectangle(const char* op, DG_SURFACE_HANDLE dst, int x, int y, int width, int height, uint32_t colour,
                       SE_QUEUE_HANDLE queue, bool pixels)
{
    if (x < 0 || y < 0 || width < 0 || height < 0)
        return E_FAIL;
    Drawing d(op);
    HRESULT result = d.prepare(dst, x, y, width, height, queue, pixels);
    if (result != S_OK || d.empty())
        return result;
    if (d.ready(nullptr) != S_OK)
        return E_FAIL;
    SE_RECT rect = d.dstRect();
    SE_RECT source = d.srcRect();
    SE_QUEUE_HANDLE q = queue;
    PIXEL_FORMAT format = d.dst()->desc.pixelFormat;
    {
        RingHold hold;
        result = in_order([&] { return SE_SetColorFormat(q, d.seCode(), 0, 0, 1, 1); },
                          [&] { return slots(q, d.dst(), d.dst()); },
                          [&] { return SE_SetColorKey(q, 0x842); },
                          [&] { return SE_SetConstantColor(q, colour); },
                          [&] { return SE_SetSrcAlpha(q, alpha_of(format, colour)); },
                          [&] { return SE_BitBlt(q, nullptr, &rect, nullptr, &source, 6, 0, 6, 0, 0, 0, 0, 4, 4, 0, 3); });
        if (result == S_OK)
            d.record();
    }
    return result;
}

}  // namespace

HRESULT DG_DrawRectangle(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, uint32_t colour,
                         SE_QUEUE_HANDLE queue)
{
    return draw_rectangle("DG_DrawRectangle", dst, x, y, width, height, colour, queue, false);
}

HRESULT DG_DrawRectanglePixels(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, uint32_t colour,
                               SE_QUEUE_HANDLE queue)
{
    return draw_rectangle("DG_DrawRectanglePixels", dst, x, y, width, height, colour, queue, true);
}

HRESULT DG_FillRectIntersection(DG_SURFACE_HANDLE dst, const DG_RECT* a, const DG_RECT* b, uint32_t colour)
{
    if (!a || !b) {
        printf("DG_FillRectIntersection: no rectangle!\n");
        return E_FAIL;
    }
    DG_RECT r;
    DG_IntersectRect(&r, a, b);
    return DG_DrawRectangle(dst, r.x, r.y, r.width, r.height, colour, 0);
}

void DG_DrawFrame(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, int thickness, uint16_t colour)
{
    // The pieces' edges in 64 bits: a piece with a value that is negative or leaves int is
    // refused (silently, as DG_DrawRectangle refuses negative values), never wrapped.
    const int64_t X = x, Y = y, W = width, H = height, T = thickness;
    const int64_t pieces[4][4] = {
        {X, Y, W - T, T},
        {X + T, Y + H - T, W - T, T},
        {X, Y + T, T, H - T},
        {X + W - T, Y, T, H - T},
    };
    for (const auto& p : pieces) {
        bool fits = true;
        for (int64_t v : p)
            fits = fits && v >= 0 && v <= INT32_MAX;
        if (fits)
            DG_DrawRectangle(dst, int(p[0]), int(p[1]), int(p[2]), int(p[3]), colour, 0);
    }
}

HRESULT DG_BitBlt(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, DG_SURFACE_HANDLE src,
                  uint32_t colour, int sx, int sy, int rop, SE_QUEUE_HANDLE queue)
{
    if (x < 0 || y < 0 || width < 0 || height < 0 || sx < 0 || sy < 0)
        return E_FAIL;
    if (src) {
        sx = OSD_ScaleX(sx);
        sy = OSD_ScaleY(sy);
    }
    Drawing d("DG_BitBlt");
    HRESULT result = d.prepare(dst, x, y, width, height, queue);
    if (result != S_OK || d.empty())
        return result;
    if (d.source(src, sx, sy, true) != S_OK)
        return E_FAIL;
    if (d.empty())
        return S_OK;
    if (d.ready(nullptr) != S_OK)
        return E_FAIL;
    SE_RECT rect = d.dstRect();
    SE_RECT source = d.srcRect();
    SE_QUEUE_HANDLE q = queue;
    uint32_t alpha = alpha_of(d.dst()->desc.pixelFormat, colour);
    {
        RingHold hold;
        result = in_order([&] { return SE_SetColorFormat(q, d.seCode(), 0, 0, 1, 1); },
                          [&] { return slots(q, d.src(), d.dst()); },
                          [&] { return SE_SetColorKey(q, colour); },
                          [&] { return SE_SetConstantColor(q, colour); },
                          [&] { return SE_SetSrcAlpha(q, alpha); },
                          [&] {
                              return SE_BitBlt(q, nullptr, &rect, nullptr, &source, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0,
                                               raster_operation(rop));
                          });
        if (result == S_OK)
            d.record();
    }
    return result;
}

HRESULT DG_AlphaBlt(DG_SURFACE_HANDLE dst, int x, int y, int width, int height, DG_SURFACE_HANDLE src,
                    uint32_t colour, int sx, int sy, int blend, uint8_t srcAlpha, uint8_t dstAlpha, int outSwitch,
                    uint8_t outAlpha, int keyMode, uint32_t key, SE_QUEUE_HANDLE queue)
{
    if (x < 0 || y < 0 || width < 0 || height < 0 || sx < 0 || sy < 0)
        return E_FAIL;
    if (keyMode < 0 || keyMode > 2) {
        printf("DG_AlphaBlt: key mode %d is none of 0-2!\n", keyMode);
        return E_FAIL;
    }
    int fillX = sx, fillY = sy;
    if (src) {
        sx = OSD_ScaleX(sx);
        sy = OSD_ScaleY(sy);
    }
    Drawing d("DG_AlphaBlt");
    HRESULT result = d.prepare(dst, x, y, width, height, queue);
    if (result != S_OK || d.empty())
        return result;
    if (src) {
        if (d.source(src, sx, sy, false) != S_OK)
            return E_FAIL;
        if (d.empty())
            return S_OK;
    }
    DG_POINT fillSource{fillX, fillY};
    if (d.ready(&fillSource) != S_OK)
        return E_FAIL;

    static constexpr uint8_t kBlendOption[] = {1, 2, 0};
    uint8_t option = kBlendOption[keyMode];
    uint8_t srcBlend = 0, dstBlend = 0;
    bool writeAlphas = true;
    switch (blend) {
    case 1: break;
    case 2: srcBlend = 4, dstBlend = 5, writeAlphas = false; break;
    case 3: srcBlend = 3, dstBlend = 2, writeAlphas = false; break;
    default: srcAlpha = 0xFF, dstAlpha = 0; break;
    }
    SE_RECT rect = d.dstRect();
    SE_RECT source = d.srcRect();
    SE_QUEUE_HANDLE q = queue;
    PIXEL_FORMAT format = d.dst()->desc.pixelFormat;
    uint8_t sizeClass = dg_formatInfo(format)->sizeClass;
    {
        RingHold hold;
        result = in_order(
            [&] { return SE_SetColorFormat(q, d.seCode(), 0, 0, 1, 1); },
            [&] { return SE_SetColorKey(q, key); },
            [&] { return outSwitch ? SE_SetOutputAlpha(q, outAlpha) : S_OK; },
            [&] { return writeAlphas ? SE_SetSrcAlpha(q, srcAlpha) : S_OK; },
            [&] { return writeAlphas ? SE_SetDestAlpha(q, dstAlpha) : S_OK; });
        if (result == S_OK && d.src()) {
            result = in_order([&] { return slots(q, d.src(), d.dst()); },
                              [&] {
                                  return SE_BitBlt(q, nullptr, &rect, nullptr, &source, srcBlend, srcAlpha, dstBlend,
                                                   dstAlpha, outSwitch ? 1 : 0, outAlpha, 1, 0, 4, option, 3);
                              });
        } else if (result == S_OK) {
            uint32_t fill = colour;
            result = in_order(
                [&] { return slots(q, d.dst(), d.dst()); },
                [&] {
                    if (blend == 0 || blend == 1 || sizeClass < 2)
                        return S_OK;
                    if (sizeClass == 2)
                        return SE_SetSrcAlpha(q, static_cast<uint32_t>(static_cast<int32_t>(colour) >> 24));
                    HRESULT r = SE_SetSrcAlpha(q, colour & 0xFF);
                    fill = static_cast<uint32_t>(static_cast<int32_t>(colour) >> 8);
                    return r;
                },
                [&] { return SE_SetConstantColor(q, fill); },
                [&] { return SE_SetSrcAlpha(q, alpha_of(format, colour)); },
                [&] {
                    return SE_BitBlt(q, nullptr, &rect, nullptr, &source, srcBlend, srcAlpha, dstBlend, dstAlpha,
                                     outSwitch ? 1 : 0, outAlpha, 0, 0, 4, option, 3);
                });
        }
        if (result == S_OK)
            d.record();
    }
    return result;
}

SE_QUEUE_HANDLE DG_RequestQueue()
{
    return SE_RequestQueue();
}

HRESULT DG_ReleaseQueue(SE_QUEUE_HANDLE queue)
{
    if ((queue & 0xf) != 1) {
        printf("DG_ReleaseQueue: 0x%x is no sub-queue!\n", queue);
        return E_FAIL;
    }
    HRESULT result = SE_ReleaseQueue(queue);
    if (result == S_OK)
        dg_queueReleased(queue >> 16 & 0xf, SE_GetIssuedCounter(queue));
    return result;
}

HRESULT DG_InsertQueueDelay(SE_QUEUE_HANDLE queue, uint32_t words)
{
    return SE_InsertZeroWords(queue, words);
}

HRESULT DG_WaitQueueIdle(SE_QUEUE_HANDLE queue)
{
    return SE_WaitIdle(queue);
}
