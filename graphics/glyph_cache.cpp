// glyph_cache.cpp: keeping and freeing FontRenderer's rendered glyphs.
#include "glyph_cache.h"

bool GlyphCache::keep(const Key& key, FT_Glyph glyph)
{
    if (!glyph || glyph->format != FT_GLYPH_FORMAT_BITMAP)
        return false;
    const FT_Bitmap& b = reinterpret_cast<FT_BitmapGlyph>(glyph)->bitmap;
    const size_t bytes = static_cast<size_t>(b.pitch < 0 ? -b.pitch : b.pitch) * b.rows;
    if (bytes > kMaxGlyphBytes)
        return false;
    Slot& s = m_slots[slot_of(key)];
    // Each key has one slot, so a new glyph evicts whatever sits there, even under an equal key;
    // its bytes leave the total before the budget test below.
    if (s.glyph) {
        FT_Done_Glyph(s.glyph);
        m_bytes -= s.bytes;
        s.glyph = nullptr;
    }
    // Reaching exactly kBudgetBytes is allowed; one byte more empties every slot and zeroes
    // m_bytes before this glyph goes in.
    if (m_bytes + bytes > kBudgetBytes)
        clear();
    s.key = key;
    s.glyph = glyph;
    s.bytes = bytes;
    m_bytes += bytes;
    return true;
}

void GlyphCache::clear()
{
    for (Slot& s : m_slots) {
        if (s.glyph)
            FT_Done_Glyph(s.glyph);
        s.glyph = nullptr;
        s.bytes = 0;
    }
    m_bytes = 0;
}
