// font_renderer.h: FontRenderer, text in one TrueType font drawn into DirectGraphics surfaces
// through FreeType's cache: sizes and transforms, measuring and line breaking, the multi-line
// forms and the glyph rasterisers (including the 2-bit canvas of draw_text_2bpp).
#ifndef GRAPHICS_FONT_RENDERER_H
#define GRAPHICS_FONT_RENDERER_H

#include "charset.h"
#include "direct_graphics.h"
#include "glyph_cache.h"
#include "gradient_fill.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include FT_GLYPH_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

// The optional result record of a draw; every draw clears it first.
struct TextDrawInfo {
    int pixels;  // pixels advanced on the drawn line
    int bytes;   // bytes of the text consumed
    int lines;   // lines drawn by a multi-line draw
};

// Draw flags.
constexpr int FR_ALIGN_CENTER = 0x1;
constexpr int FR_ALIGN_RIGHT = 0x2;
constexpr int FR_VALIGN_CENTER = 0x4;
constexpr int FR_VALIGN_BOTTOM = 0x8;
constexpr int FR_MONO = 0x10;
constexpr int FR_SHADOW = 0x20;
constexpr int FR_UNDERLINE = 0x40;
constexpr int FR_ITALIC = 0x80;
constexpr int FR_OUTLINE = 0x100;
constexpr int FR_CLIP = 0x200;
constexpr int FR_RTL = 0x400;
constexpr int FR_MULTILINE = 0x10000;
constexpr int FR_WRAP = 0x20000;
constexpr int FR_WRAP_NEWLINE = 0x40000;
constexpr int FR_ALPHA_BLEND = 0x100000;
constexpr int FR_COVERAGE_ALPHA = 0x200000;
constexpr int FR_PATTERN = 0x400000;
constexpr int FR_BREAK_SPACE = 0x2000000;
constexpr int FR_BREAK_CJK = 0x4000000;

// The colour-format argument of a draw meaning "colours already in the surface's format".
constexpr int FR_COLOR_SURFACE = 13;

// The largest pixel size FreeType's scalers take.
constexpr unsigned FR_MAX_FONT_SIZE = 0xFFFF;

// FontCharsetCodec is an empty base (no data, no virtuals): it only makes mystrlen,
// get_char_code and charset_convert static members of FontRenderer.
class FontRenderer : public FontCharsetCodec {
public:
    explicit FontRenderer(const char* font_path);
    ~FontRenderer();
    FontRenderer(const FontRenderer&) = delete;
    FontRenderer& operator=(const FontRenderer&) = delete;

    // Whether the font file opened as a face. Without one nothing is drawn and every
    // measure is 0.
    bool has_face() const { return face_ok; }

    // Size setters. A size of 0, a negative one, one beyond FR_MAX_FONT_SIZE after scaling, or
    // one the face cannot give (a bitmap font without that strike) is refused with a message
    // and the current size stays; apply_font_size answers whether the size was taken.
    void set_font_size(int size);
    void set_font_size_unscaled(int size);
    bool apply_font_size(int64_t size, char lock, char scale);
    int get_line_height();

    // 1 when the face is scalable and the vertical scale became b/a; 0 (matrix kept) for a
    // bitmap face, no face, or a term that is not positive.
    int set_aspect(int a, int b);
    void set_fill_pattern(GradientFill* pattern) { fill_pattern.store(pattern); }

    // The glyph of a character code (U+0020's for a code the font lacks), transformed and,
    // with render 1, rendered in mode. Answers 0, or a FreeType error with *out null: the
    // caller then skips the character with advance 0.
    int load_glyph(unsigned code, FT_Glyph* out, char render, int mode);

    // The inline form: box x, y, width, height; shadow offsets x first.
    void draw_text(DG_SURFACE_HANDLE surface, int x, int y, int width, int height, int fg, int bg, const char* text,
                   char charset, int flags, int size, TextDrawInfo* info, int start_line, int shadow_color,
                   int shadow_dx, int shadow_dy, int shear, int color_format)
    {
        if (width <= 0 || height <= 0) {  // an empty box: nothing to draw, no edge arithmetic
            if (info)
                *info = TextDrawInfo{};
            return;
        }
        draw_text_ex(surface, y, x, clamp_edge(int64_t{y} + height - 1), clamp_edge(int64_t{x} + width - 1), fg, bg,
                     text, charset, flags, size, info, start_line, shadow_color, shadow_dy, shadow_dx, shear,
                     color_format);
    }
    // An edge moved past either end of int is held there, never wrapped to the other side.
    static int clamp_edge(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v); }
    // The public draw: inclusive edges, shadow offsets top first. size -1 keeps the size.
    void draw_text_ex(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg, int bg,
                      const char* text, char charset, int flags, int size, TextDrawInfo* info, int start_line,
                      int shadow_color, int shadow_dy, int shadow_dx, int shear, int color_format);
    // One pass with mutex held; size only goes on to the multi-line forms.
    void render_text(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg, int bg,
                     const char* text, char charset, int flags, int size, int start_line, TextDrawInfo* info);

    // Measuring and line breaking.
    int get_text_width(const char* text, char charset);
    int fit_line(const char* text, char charset, unsigned width, int flags, char lock);
    int count_lines(const char* text, char charset, unsigned width, int flags);
    void render_lines(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg, int bg,
                      const char* text, char charset, int flags, int size, TextDrawInfo* info, int start_line);
    void render_wrapped(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg, int bg,
                        const char* text, char charset, int flags, int size, TextDrawInfo* info, int start_line);
    static int count_newlines(const char* text);
    static int IsCJKChar(unsigned code) { return code >= 0x2E80 ? 1 : 0; }
    static int IsArabicPresentationForm(unsigned code)
    {
        return (code >= 0xFB50 && code <= 0xFDFF) || (code >= 0xFE70 && code <= 0xFEFE) ? 1 : 0;
    }
    static int HasArabicPresentationForms(const char* text, char charset);

    // Rasterisers: write a bitmap glyph at the pen into the locked surface's memory, inside
    // the inclusive clip edges; all but the outline answer the pen moved by the advance.
    int DrawGlyphMono(const SURFACEDESC* desc, FT_BitmapGlyph glyph, int top, int left, int bottom, int right,
                      int color);
    int DrawGlyphBlended(const SURFACEDESC* desc, FT_BitmapGlyph glyph, int top, int left, int bottom, int right,
                         int fg, int bg, int flags);
    int DrawGlyphAlpha(const SURFACEDESC* desc, FT_BitmapGlyph glyph, int top, int left, int bottom, int right,
                       int fg);
    int DrawGlyphThreshold(const SURFACEDESC* desc, FT_BitmapGlyph glyph, int top, int left, int bottom, int right);
    void DrawGlyphOutline(const SURFACEDESC* desc, FT_BitmapGlyph glyph, int top, int left, int bottom, int right,
                          int color);
    int DrawGlyph2bpp(FT_BitmapGlyph glyph, unsigned char* canvas, int rows, int columns, unsigned char code1,
                      unsigned char code2);
    // A whole text into a rows x columns canvas of 2-bit pixels (takes mutex).
    void draw_text_2bpp(unsigned char* canvas, int rows, int columns, unsigned char code1, unsigned char code2,
                        const char* text, char charset, unsigned flags);

    static int BlendChannel(int a, int b, int v);
    static int AlphaMixChannel(int a, int b, int v);

    // Members, in the order of the renderer's record.
    FT_Library library = nullptr;
    FTC_Manager cache_manager = nullptr;
    FTC_CMapCache cmap_cache = nullptr;
    FTC_ImageCache image_cache = nullptr;
    FTC_ImageTypeRec image_type{};
    uint32_t font_size = 0;
    FT_Matrix matrix{0x10000, 0, 0, 0x10000};
    int pen_x = 0;
    int pen_y = 0;
    pthread_mutex_t mutex;
    char* font_path = nullptr;
    int ascent = 0;
    int descent = 0;
    std::atomic<GradientFill*> fill_pattern{nullptr};

private:
    struct Box;  // edges in surface pixels, 64-bit
    void render_line(DG_SURFACE_HANDLE surface, const Box& box, int fg, int bg, const char* text, char charset,
                     int flags, TextDrawInfo* info);
    bool scaled_box(int top, int left, int bottom, int right, Box* box) const;
    int64_t measure(const char* text, char charset, int end);
    int glyph_advance(unsigned code);
    void draw_multiline(DG_SURFACE_HANDLE surface, const Box& box, int fg, int bg, const char* text, char charset,
                        int flags, TextDrawInfo* info, int start_line, bool wrap);
    void place_pen(int64_t x, int64_t y);
    // A draw's glyph: the rendered glyph cache's, or load_glyph's (offered to the cache);
    // freed on leaving scope when the cache did not take it. Null when the load failed.
    struct HeldGlyph {
        HeldGlyph(FT_Glyph g, bool own) : glyph(g), owned(own) {}
        HeldGlyph(const HeldGlyph&) = delete;
        HeldGlyph& operator=(const HeldGlyph&) = delete;
        ~HeldGlyph();
        const FT_Glyph glyph;
        const bool owned;
    };
    HeldGlyph rendered_glyph(unsigned code, int mode);

    // DrawGlyphBlended's colours by coverage for the last colours and format it drew with.
    struct BlendTable {
        bool valid = false, coverage_alpha = false;
        uint32_t fg = 0, bg = 0;
        PIXEL_FORMAT format = 0;
        uint32_t colours[256];
    };
    BlendTable blend_table;
    GlyphCache glyph_cache;
    bool face_ok = false;
};

#endif
