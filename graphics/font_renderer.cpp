// font_renderer.cpp: FontRenderer's construction over FreeType's cache, the size and transform
// setters, glyph loading, and the single-line draw: box scaling and clipping, alignment,
// right to left, clipping by advance, shadow pass and underline.
#include "font_renderer.h"
#include "font_renderer_private.h"

#include "dg_draw.h"
#include "osd.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The face requester's face id: there is only the one face.
const FTC_FaceID kFaceId = reinterpret_cast<FTC_FaceID>(static_cast<uintptr_t>(1));

// FreeType's cache manager calls this when it needs the face and does not hold it open.
// request_data is the font_path pointer given to FTC_Manager_New, so that string must live as long
// as the manager.
FT_Error FaceRequester(FTC_FaceID, FT_Library library, FT_Pointer request_data, FT_Face* face)
{
    return FT_New_Face(library, static_cast<const char*>(request_data), 0, face);
}

// Multiplies before dividing to keep precision and drops the fraction: 25 at 3/2 gives 37. A zero
// denominator leaves the value unscaled.
int64_t scale64(int64_t v, int32_t num, int32_t den)
{
    return den ? v * num / den : v;
}

}  // namespace

FontRenderer::FontRenderer(const char* path)
{
    // A private copy, because the cache manager keeps this pointer and hands it to FaceRequester
    // long after the constructor's argument may be gone.
    font_path = strdup(path ? path : "");
    pthread_mutex_init(&mutex, nullptr);
    if (FT_Init_FreeType(&library) != 0) {
        assert(0);
        abort();  // also without assertions: nothing works without the library
    }
    // The limits are two open faces, two sizes and 512 KiB of cached data. The character map and
    // image caches below are built on this manager and are released with it.
    FTC_Manager_New(library, 2, 2, 0x80000, FaceRequester, font_path, &cache_manager);
    FTC_CMapCache_New(cache_manager, &cmap_cache);
    FTC_ImageCache_New(cache_manager, &image_cache);
    image_type.face_id = kFaceId;
    FT_Face face = nullptr;
    // This lookup is what first opens the font. On failure the object still stands, but face_ok
    // stays false and loading, sizing and drawing turn back early. On success the starting size
    // goes through set_font_size, which locks, so the mutex must already be initialised.
    face_ok = FTC_Manager_LookupFace(cache_manager, kFaceId, &face) == 0 && face;
    if (!face_ok)
        printf("FontRenderer: the font \"%s\" does not open!\n", font_path);
    else
        set_font_size(24);
    matrix = FT_Matrix{0x10000, 0, 0, 0x10000};
    fill_pattern.store(nullptr);
}

// No other thread may still be using the renderer, since the mutex goes first. The manager is
// closed before the library it was created on, and font_path is freed after the manager that
// refers to it.
FontRenderer::~FontRenderer()
{
    pthread_mutex_destroy(&mutex);
    glyph_cache.clear();  // the kept glyphs belong to the library
    FTC_Manager_Done(cache_manager);
    FT_Done_FreeType(library);
    free(font_path);
}

void FontRenderer::set_font_size(int size)
{
    apply_font_size(size, 1, 1);
}

void FontRenderer::set_font_size_unscaled(int size)
{
    apply_font_size(size, 1, 0);
}

// lock 1 takes the mutex; a caller that already holds it, as draw_text_ex does, must pass 0,
// because the mutex is not recursive. font_size, ascent and descent change together after the
// lookup has succeeded, so a refusal leaves the former set consistent.
bool FontRenderer::apply_font_size(int64_t size, char lock, char scale)
{
    fr::MaybeLock hold(&mutex, lock == 1);
    if (size > 0 && scale == 1) {
        const OSD_Terms y = OSD_GetScaleTermsY();  // both terms of one setting
        size = scale64(size, y.num, y.den);
    }
    // Tested after scaling, so a small size can be refused too: 1 at a scale of 1/2 becomes 0.
    if (size <= 0 || size > FR_MAX_FONT_SIZE) {
        printf("FontRenderer: font size %lld refused!\n", static_cast<long long>(size));
        return false;
    }
    if (!face_ok)
        return false;
    // Width 0 means the same as the height, and the 1 says that the size is in pixels, so the two
    // resolutions are not used.
    FTC_ScalerRec scaler{kFaceId, 0, static_cast<FT_UInt>(size), 1, 0, 0};
    FT_Size ft_size = nullptr;
    if (FTC_Manager_LookupSize(cache_manager, &scaler, &ft_size) != 0 || !ft_size) {
        printf("FontRenderer: the font has no size %lld!\n", static_cast<long long>(size));
        return false;
    }
    // FreeType gives these in 1/64 pixel, the descender negative below the baseline. One pixel is
    // added on each side as margin: 1216 and -320 become 20 and -6, a line height of 26.
    ascent = static_cast<int>((ft_size->metrics.ascender >> 6) + 1);
    descent = static_cast<int>((ft_size->metrics.descender >> 6) - 1);
    font_size = static_cast<uint32_t>(size);
    return true;
}

// Locked because a draw with its own size replaces ascent and descent until it ends.
int FontRenderer::get_line_height()
{
    fr::MaybeLock hold(&mutex, true);
    return ascent - descent;
}

int FontRenderer::set_aspect(int a, int b)
{
    if (a <= 0 || b <= 0) {
        printf("FontRenderer::set_aspect: aspect (%d, %d) refused!\n", a, b);
        return 0;
    }
    // The face lookup touches the cache manager, which draws share: it runs under the mutex.
    fr::MaybeLock hold(&mutex, true);
    FT_Face face = nullptr;
    if (!face_ok || FTC_Manager_LookupFace(cache_manager, kFaceId, &face) != 0 || !face ||
        !(face->face_flags & FT_FACE_FLAG_SCALABLE))
        return 0;
    // Entries are 16.16 fixed point. An aspect of (4, 3) gives 0xC000, so glyphs become three
    // quarters as tall while their widths and advances stay.
    matrix = FT_Matrix{0x10000, 0, 0, FT_DivFix(b, a)};
    return 1;
}

// Runs with the mutex held, since it uses the shared caches, font_size and matrix. On success the
// caller owns *out and must release it with FT_Done_Glyph.
int FontRenderer::load_glyph(unsigned code, FT_Glyph* out, char render, int mode)
{
    *out = nullptr;
    if (!face_ok)
        return FT_Err_Invalid_Face_Handle;
    FT_Face face = nullptr;
    FT_Error error = FTC_Manager_LookupFace(cache_manager, kFaceId, &face);
    if (error || !face)
        return error ? error : FT_Err_Invalid_Face_Handle;
    const FT_Int charmap = face->charmap ? FT_Get_Charmap_Index(face->charmap) : -1;
    FT_UInt index = FTC_CMapCache_Lookup(cmap_cache, kFaceId, charmap, code);
    // Index 0 is the font's missing-glyph shape. The space's index replaces it, so an unknown
    // character leaves a gap instead of a box.
    const FT_UInt space = index && code != 0x20 ? 0 : FTC_CMapCache_Lookup(cmap_cache, kFaceId, charmap, 0x20);
    if (index == 0)
        index = space;
    image_type = FTC_ImageTypeRec{kFaceId, 0, font_size, 0};
    FTC_ImageTypeRec type = image_type;
    FT_Glyph cached = nullptr;
    FTC_Node node = nullptr;
    error = FTC_ImageCache_Lookup(image_cache, &type, index, &cached, &node);
    // A character can be mapped and still fail to load; the space is then tried in its place,
    // unless that is the very index that just failed.
    if ((error || !cached) && code != 0x20) {
        const FT_UInt fallback = FTC_CMapCache_Lookup(cmap_cache, kFaceId, charmap, 0x20);
        if (fallback != index)
            error = FTC_ImageCache_Lookup(image_cache, &type, fallback, &cached, &node);
    }
    if (error || !cached)
        return error ? error : FT_Err_Invalid_Glyph_Index;
    // The cached glyph is shared and belongs to the cache, while the transform and rendering below
    // alter theirs, so they work on a copy. Once copied, the node is released so that the cache
    // may discard it again.
    error = FT_Glyph_Copy(cached, out);
    FTC_Node_Unref(node, cache_manager);
    if (error) {
        *out = nullptr;
        return error;
    }
    FT_Glyph_Transform(*out, &matrix, nullptr);  // a bitmap glyph refuses, and stays as it is
    if (render == 1) {
        // The final 1 lets FreeType free the outline when it puts the bitmap in its place. On an
        // error the outline is still in *out and has to be freed here.
        error = FT_Glyph_To_Bitmap(out, static_cast<FT_Render_Mode>(mode), nullptr, 1);
        if (error || (*out)->format != FT_GLYPH_FORMAT_BITMAP) {
            FT_Done_Glyph(*out);
            *out = nullptr;
            return error ? error : FT_Err_Invalid_Glyph_Format;
        }
    }
    return 0;
}

FontRenderer::HeldGlyph::~HeldGlyph()
{
    if (owned)
        FT_Done_Glyph(glyph);
}

// The key holds all that shapes the bitmap here: code, size, matrix and render mode. An italic or
// resized draw therefore cannot pick up an upright glyph of another size. Failed loads are not
// kept and are tried again next time.
FontRenderer::HeldGlyph FontRenderer::rendered_glyph(unsigned code, int mode)
{
    const GlyphCache::Key key{code, font_size, matrix, mode};
    if (const FT_Glyph kept = glyph_cache.find(key)) {
        image_type = FTC_ImageTypeRec{kFaceId, 0, font_size, 0};  // as the load would leave it
        return HeldGlyph{kept, false};
    }
    FT_Glyph glyph = nullptr;
    if (load_glyph(code, &glyph, 1, mode) != 0)
        return HeldGlyph{nullptr, false};
    // keep answers whether the cache took the glyph; if it did not, the HeldGlyph owns it and
    // frees it at the end of its scope.
    return HeldGlyph{glyph, !glyph_cache.keep(key, glyph)};
}

// Converts the colours, then under the mutex sets the size and slant for this draw, runs the
// shadow pass and the main pass, and puts the renderer's own size and matrix back.
void FontRenderer::draw_text_ex(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg, int bg,
                                const char* text, char charset, int flags, int size, TextDrawInfo* info,
                                int start_line, int shadow_color, int shadow_dy, int shadow_dx, int shear,
                                int color_format)
{
    if (info)
        *info = TextDrawInfo{};
    if (!text)
        return;
    if (color_format != FR_COLOR_SURFACE) {
        SURFACEDESC desc{};
        if (DG_GetSurfaceDesc(surface, &desc) != S_OK)
            return;
        if (desc.pixelFormat != color_format) {
            fg = static_cast<int>(DG_ConvertColor(color_format, static_cast<uint32_t>(fg), desc.pixelFormat));
            bg = static_cast<int>(DG_ConvertColor(color_format, static_cast<uint32_t>(bg), desc.pixelFormat));
            shadow_color =
                static_cast<int>(DG_ConvertColor(color_format, static_cast<uint32_t>(shadow_color), desc.pixelFormat));
        }
    }
    fr::MaybeLock hold(&mutex, true);
    const uint32_t saved_size = font_size;
    const int saved_ascent = ascent, saved_descent = descent;
    // Nothing has been altered when the size is refused, so this return needs no restoring.
    if (size != -1 && !apply_font_size(size, 0, 1))
        return;  // refused: nothing drawn at a size the caller did not ask for
    const FT_Matrix saved_matrix = matrix;
    if (flags & FR_ITALIC) {
        // shear is 16.16 too: 0x4000 moves a point right by a quarter of its height above the
        // baseline. It acts before the aspect scaling already in matrix.
        FT_Matrix product{0x10000, shear, 0, 0x10000};
        FT_Matrix_Multiply(&matrix, &product);  // product := matrix x shear
        matrix = product;
    }
    // Drawn first so that the text lies over it. Only the top and left edges move, which keeps the
    // shadow inside the caller's bottom and right edges. It gets no info record, so the result
    // describes the main pass.
    if (flags & FR_SHADOW) {
        flags &= ~FR_SHADOW;
        render_text(surface, clamp_edge(int64_t{top} + shadow_dy), clamp_edge(int64_t{left} + shadow_dx), bottom,
                    right, shadow_color, bg, text, charset, flags & ~FR_UNDERLINE, size, start_line, nullptr);
    }
    render_text(surface, top, left, bottom, right, fg, bg, text, charset, flags, size, start_line, info);
    matrix = saved_matrix;
    // The saved values are already scaled, so they are written back directly; another scaled
    // apply_font_size would scale them twice.
    if (size != -1) {
        font_size = saved_size;
        ascent = saved_ascent;
        descent = saved_descent;
    }
}

bool FontRenderer::scaled_box(int top, int left, int bottom, int right, Box* box) const
{
    if (right < left || bottom < top)
        return false;
    const OSD_Terms x = OSD_GetScaleTermsX(), y = OSD_GetScaleTermsY();  // each axis of one setting
    box->x0 = scale64(left, x.num, x.den);
    box->y0 = scale64(top, y.num, y.den);
    // Edges are inclusive, so the edge one past the end is scaled and 1 taken off. At 3/2, 0 to 9
    // becomes 0 to 14 and a neighbour starting at 10 starts at 15, without gap or overlap. A box
    // that shrinks to nothing answers false.
    box->x1 = scale64(int64_t{right} + 1, x.num, x.den) - 1;
    box->y1 = scale64(int64_t{bottom} + 1, y.num, y.den) - 1;
    return box->x1 >= box->x0 && box->y1 >= box->y0;
}

void FontRenderer::render_text(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg, int bg,
                               const char* text, char charset, int flags, int size, int start_line,
                               TextDrawInfo* info)
{
    pen_x = 0;
    if (info)
        *info = TextDrawInfo{};
    if (!text)
        return;
    if ((flags & (FR_MONO | FR_OUTLINE)) && (flags & (FR_ALPHA_BLEND | FR_COVERAGE_ALPHA)))
        return;
    // Tested before the wrap flags, so it wins when both are set. Both forms receive the box still
    // unscaled.
    if (flags & FR_MULTILINE) {
        render_lines(surface, top, left, bottom, right, fg, bg, text, charset, flags, size, info, start_line);
        return;
    }
    if (flags & (FR_WRAP | FR_WRAP_NEWLINE)) {
        render_wrapped(surface, top, left, bottom, right, fg, bg, text, charset, flags, size, info, start_line);
        return;
    }
    Box box;
    if (!face_ok || !scaled_box(top, left, bottom, right, &box))
        return;
    render_line(surface, box, fg, bg, text, charset, flags, info);
}

// Layout runs in 64 bits but the pen members are int; clamping keeps a far-off position from
// wrapping round into view.
void FontRenderer::place_pen(int64_t x, int64_t y)
{
    pen_x = static_cast<int>(std::clamp<int64_t>(x, -fr::kPenLimit, fr::kPenLimit));
    pen_y = static_cast<int>(std::clamp<int64_t>(y, -fr::kPenLimit, fr::kPenLimit));
}

int FontRenderer::glyph_advance(unsigned code)
{
    FT_Glyph glyph = nullptr;
    if (load_glyph(code, &glyph, 0, FT_RENDER_MODE_NORMAL) != 0)
        return 0;
    // Advances are 16.16. The fraction is dropped for each glyph exactly as render_line does, so a
    // measured width equals the distance the pen travels.
    const int advance = static_cast<int>(glyph->advance.x >> 16);
    FT_Done_Glyph(glyph);
    return advance;
}

int64_t FontRenderer::measure(const char* text, char charset, int end)
{
    int64_t width = 0;
    for (int i = 0; i < end;) {
        int n = 1;
        const unsigned code = static_cast<unsigned>(get_char_code(text + i, charset, &n));
        width += glyph_advance(code);
        // At least one byte is consumed per step, so a decoder answering 0 cannot stall the loop.
        i += std::max(n, 1);
    }
    return width;
}

// One line in a box of surface pixels (before the destination offset).
void FontRenderer::render_line(DG_SURFACE_HANDLE surface, const Box& box, int fg, int bg, const char* text,
                               char charset, int flags, TextDrawInfo* info)
{
    const int64_t x0 = box.x0, y0 = box.y0, x1 = box.x1, y1 = box.y1;
    fr::Edges r = box;
    // From here the surface is locked, and each way out below must unlock it.
    if (DG_Lock(surface, fr::clamp32(x0), fr::clamp32(y0), fr::clamp32(x1 - x0 + 1), fr::clamp32(y1 - y0 + 1), 0) !=
        S_OK)
        return;
    SURFACEDESC desc{};
    if (DG_GetSurfaceDesc(surface, &desc) != S_OK) {
        DG_Unlock(surface);
        return;
    }
    // The destination rectangle cuts before the offset is added, and the surface bounds cut after
    // it. A box over x 10 to 19, cut to 14, moved by 100 on a surface 112 wide, leaves 110 to 111.
    if (desc.dstRectOn)
        r = r.cut(fr::Edges::of(desc.dstRect));
    int64_t ox = 0, oy = 0;
    if (desc.dstOffsetOn) {
        ox = desc.dstOffset.x;
        oy = desc.dstOffset.y;
    }
    r = r.moved(ox, oy).cut(fr::Edges{0, 0, int64_t{desc.dwWidth} - 1, int64_t{desc.dwHeight} - 1});
    if (r.empty()) {
        DG_Unlock(surface);
        return;
    }
    // The stop tests and info compare the pen with the box edges in the pen's own space.
    const int64_t X0 = x0 + ox, X1 = x1 + ox;
    const int clip_top = static_cast<int>(r.y0), clip_left = static_cast<int>(r.x0);
    const int clip_bottom = static_cast<int>(r.y1), clip_right = static_cast<int>(r.x1);
    const int mode = (flags & FR_MONO) ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL;
    if (HasArabicPresentationForms(text, charset))
        flags |= FR_RTL;
    const int line_height = ascent - descent;
    int64_t py = 0;
    // Text taller than the box gives a negative py and runs over the top, where the clip edges cut
    // it. With rows 0 to 39 and a line height of 26, centring gives 6 and bottom alignment 13.
    if (flags & FR_VALIGN_CENTER)
        py = ((y1 - y0) - line_height) / 2;
    else if (flags & FR_VALIGN_BOTTOM)
        py = (y1 - y0) - line_height;
    const int end = mystrlen(text, charset);
    int64_t px = 0, width = 0;
    // Measuring loads every glyph of the line, so it is done only when the start depends on the
    // width.
    if (flags & (FR_ALIGN_CENTER | FR_ALIGN_RIGHT | FR_RTL)) {
        width = measure(text, charset, end);
        if (flags & FR_ALIGN_CENTER)
            px = ((x1 - x0) - width) / 2;
        else if (flags & FR_ALIGN_RIGHT)
            px = (x1 - x0) - width;
        else {
            // Plain right-to-left text occupies a span starting at the left edge, no wider than
            // the box. Over x 0 to 99, a width of 60 starts the pen at 60, and a width of 150
            // starts it at 99.
            width = std::min(width, x1 - x0);
            px = 0;
        }
    }
    px += X0;
    py += y0 + oy;
    const int64_t start = px;
    const bool rtl = flags & FR_RTL;
    if (rtl)
        px += width;
    GradientFill* pattern = fill_pattern.load();
    // Left to right, the pen at the right edge ends the line after the zero-advance characters
    // that follow (combining marks of the glyph drawn last, which a wrapped line holds).
    bool at_edge = false;
    for (int i = 0; i < end;) {
        int n = 1;
        const unsigned code = static_cast<unsigned>(get_char_code(text + i, charset, &n));
        n = std::max(n, 1);
        const HeldGlyph held = rendered_glyph(code, mode);
        const FT_Glyph glyph = held.glyph;
        const int64_t advance = glyph ? glyph->advance.x >> 16 : 0;
        if (at_edge && advance != 0)
            break;
        // With FR_CLIP a character that does not fit whole ends the line: 9 pixels left for an
        // advance of 12 stops it. Without the flag it is drawn and cut at the clip edge.
        if (!rtl && (flags & FR_CLIP) && X1 - px < advance)
            break;
        if (rtl) {
            // A glyph is drawn rightward from the pen, so right to left the pen steps back first.
            // One that would cross the left edge is not drawn.
            px -= advance;
            if (px < X0)
                break;
        }
        if (glyph) {
            // The rasterisers draw at pen_x and pen_y. Their returned pen is ignored, as the
            // 64-bit px stays the reference.
            place_pen(px, py);
            auto* bitmap = reinterpret_cast<FT_BitmapGlyph>(glyph);
            bool moved = true;
            if (flags & FR_MONO)
                DrawGlyphMono(&desc, bitmap, clip_top, clip_left, clip_bottom, clip_right, fg);
            else if (flags & FR_ALPHA_BLEND)
                DrawGlyphAlpha(&desc, bitmap, clip_top, clip_left, clip_bottom, clip_right, fg);
            else if (flags & FR_PATTERN) {
                // Without a pattern nothing is drawn and the pen stays where it is.
                if (pattern)
                    DrawGlyphThreshold(&desc, bitmap, clip_top, clip_left, clip_bottom, clip_right);
                else
                    moved = false;
            } else {
                // The outline goes down first in the background colour, so the glyph body covers
                // its inner part.
                if (flags & FR_OUTLINE)
                    DrawGlyphOutline(&desc, bitmap, clip_top, clip_left, clip_bottom, clip_right, bg);
                DrawGlyphBlended(&desc, bitmap, clip_top, clip_left, clip_bottom, clip_right, fg, bg, flags);
            }
            if (!rtl && moved)
                px += advance;
        }
        if (!rtl) {
            if (px >= X1) {
                if (info)
                    *info = TextDrawInfo{fr::clamp32(X1 - X0), i + n, 0};
                at_edge = true;
                i += n;
                continue;
            }
            if (info)
                *info = TextDrawInfo{fr::clamp32(px - X0), i + n, 0};
        } else {
            if (px < X0) {
                if (info)
                    *info = TextDrawInfo{fr::clamp32(X1 - X0), i + n, 0};
                break;
            }
            if (info)
                *info = TextDrawInfo{fr::clamp32(X1 - px), i + n, 0};
        }
        i += n;
    }
    // After a fully drawn line the pen is back at start; adding the width puts it at the right
    // end, where the underline expects it.
    if (rtl)
        px += width;
    place_pen(px, py);
    DG_Unlock(surface);
    if (flags & FR_UNDERLINE) {
        // One sixteenth of the line height, at least 1 pixel, centred on the baseline: a line
        // height of 48 gives 3 rows, from one above to one below. r already includes the
        // destination offset, hence the call taking surface pixels.
        const int64_t t = std::max(line_height / 16, 1);
        fr::Edges u{start, py + ascent - t / 2, px - 1, py + ascent - t / 2 + t - 1};
        u = u.cut(r);
        if (!u.empty())
            DG_DrawRectanglePixels(surface, static_cast<int>(u.x0), static_cast<int>(u.y0),
                                   static_cast<int>(u.x1 - u.x0 + 1), static_cast<int>(u.y1 - u.y0 + 1),
                                   static_cast<uint32_t>(fg), 0);
    }
}
