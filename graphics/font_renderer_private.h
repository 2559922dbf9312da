// font_renderer_private.h: what FontRenderer's sources share: 64-bit edge boxes, a scoped
// mutex hold, and the clamp of 64-bit pen arithmetic to the renderer's int fields.
#ifndef GRAPHICS_FONT_RENDERER_PRIVATE_H
#define GRAPHICS_FONT_RENDERER_PRIVATE_H

#include "direct_graphics.h"
#include "font_renderer.h"

#include <pthread.h>
#include <stdint.h>

#include <algorithm>

namespace fr {

// Pens far outside any surface are held at this distance, where no glyph reaches a pixel.
constexpr int64_t kPenLimit = int64_t{1} << 30;

inline int clamp32(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A box by inclusive edges; empty when an edge passes its opposite.
struct Edges {
    int64_t x0, y0, x1, y1;

    static Edges of(const DG_RECT& r)
    {
        return Edges{r.x, r.y, int64_t{r.x} + r.width - 1, int64_t{r.y} + r.height - 1};
    }
    bool empty() const { return x1 < x0 || y1 < y0; }
    Edges cut(const Edges& o) const
    {
        return Edges{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
    Edges moved(int64_t dx, int64_t dy) const { return Edges{x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
};

class MaybeLock {
public:
    MaybeLock(pthread_mutex_t* mutex, bool take) : m_mutex(take ? mutex : nullptr)
    {
        if (m_mutex)
            pthread_mutex_lock(m_mutex);
    }
    ~MaybeLock()
    {
        if (m_mutex)
            pthread_mutex_unlock(m_mutex);
    }
    MaybeLock(const MaybeLock&) = delete;
    MaybeLock& operator=(const MaybeLock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

}  // namespace fr

// A draw's box in surface pixels, before the destination offset.
struct FontRenderer::Box : fr::Edges {};

#endif
