// glyph_cache.h: FontRenderer's cache of rendered glyphs: the bitmap glyph of a character at a
// pixel size, transform and render mode, kept so that text drawn again skips FreeType's copy,
// transform and rendering. A glyph depends on nothing else (the face and its charmap are
// fixed for a renderer), so a kept glyph is the one load_glyph would render again. Bounded:
// a fixed table of slots, small bitmaps only, a byte budget; the owner serialises the calls.
#ifndef GRAPHICS_GLYPH_CACHE_H
#define GRAPHICS_GLYPH_CACHE_H

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <stddef.h>
#include <stdint.h>

class GlyphCache {
public:
    struct Key {
        unsigned code;
        uint32_t size;
        FT_Matrix matrix;
        int mode;
        bool operator==(const Key& o) const
        {
            return code == o.code && size == o.size && matrix.xx == o.matrix.xx && matrix.xy == o.matrix.xy &&
                   matrix.yx == o.matrix.yx && matrix.yy == o.matrix.yy && mode == o.mode;
        }
    };

    // Bitmaps larger than this are not kept (large sizes would crowd out the text sizes).
    static constexpr size_t kMaxGlyphBytes = 8192;
    // When the kept bitmaps would pass this, the cache is emptied first.
    static constexpr size_t kBudgetBytes = 256 * 1024;
    static constexpr unsigned kSlots = 512;  // a power of two

    GlyphCache() = default;
    ~GlyphCache() { clear(); }
    GlyphCache(const GlyphCache&) = delete;
    GlyphCache& operator=(const GlyphCache&) = delete;

    // The kept bitmap glyph of key, nullptr when there is none. It stays the cache's.
    FT_Glyph find(const Key& key) const
    {
        const Slot& s = m_slots[slot_of(key)];
        return s.glyph && s.key == key ? s.glyph : nullptr;
    }
    // Offers a rendered bitmap glyph; true when the cache took it (the caller then must not
    // free it), false when the caller keeps it.
    bool keep(const Key& key, FT_Glyph glyph);
    // Frees every kept glyph; before the FreeType library that made them is done.
    void clear();

private:
    struct Slot {
        Key key{};
        FT_Glyph glyph = nullptr;
        size_t bytes = 0;
    };
    static unsigned slot_of(const Key& key)
    {
        uint32_t h = key.code * 0x9E3779B1u ^ key.size * 0x85EBCA6Bu ^ static_cast<uint32_t>(key.mode) * 0xC2B2AE35u;
        h ^= static_cast<uint32_t>(key.matrix.xy) * 0x27D4EB2Fu ^ static_cast<uint32_t>(key.matrix.yy) * 0x165667B1u;
        h ^= static_cast<uint32_t>(key.matrix.xx) * 0x61C88647u ^ static_cast<uint32_t>(key.matrix.yx) * 0x7FEB352Du;
        return (h ^ h >> 15) & (kSlots - 1);
    }

    Slot m_slots[kSlots];
    size_t m_bytes = 0;
};

#endif
