// text_draw.cpp: bench_text_draw: FontRenderer::draw_text of a 40-character line at 32 px and
// aspect 11:10 into a 1024x576 RGB565 surface, mono (the installer's path) and blended,
// against a bare FreeType-cache loop in the same run (cmap and image cache lookups, copy,
// transform, glyph to bitmap, the same pixel writes into a plain buffer). Run by hand from a
// release build: bench_text_draw [rounds]; --smoke draws once both ways and checks that the
// pixels are equal, judging no time.
#include "bench_support.h"
#include "direct_graphics.h"
#include "font_renderer.h"
#include "osd.h"
#include "pli.h"
#include "se_driver.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include FT_GLYPH_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using bench::Clock;
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kLine = "The quick brown fox jumps over a lazy do";  // 40 characters
constexpr int kWidth = 1024, kHeight = 576, kX = 20, kY = 200;
// As RGB565 the foreground is red 31, green 63, blue 0 and the background is red 0, green 0, blue
// 16. Blending therefore goes down in two channels and up in the third, which exercises both
// branches of blend().
constexpr uint16_t kFg = 0xFFE0, kBg = 0x0010;

using bench::seconds_since;

// The cache manager calls this when it needs a face it doesn't hold, and it owns the face
// afterwards. The ID is ignored because there is just one font.
FT_Error request(FTC_FaceID, FT_Library library, FT_Pointer, FT_Face* face)
{
    return FT_New_Face(library, kFont, 0, face);
}

// Mixes one colour channel, a being the foreground, b the background and v the coverage. Each
// branch scales a positive difference, so the shift rounds down: blend(31, 0, 128) is 3968 >> 8 =
// 15 and blend(0, 16, 128) is 2048 >> 8 = 8. The smoke run compares exact pixels, so a change of
// rounding here shows up as a difference.
int blend(int a, int b, int v)
{
    return a < b ? a + (((b - a) * (256 - v)) >> 8) : b < a ? b + (((a - b) * v) >> 8) : a;
}

// The reference: FreeType's caches used directly, glyphs written into a plain RGB565 buffer.
class Bare {
public:
    Bare()
    {
        FT_Init_FreeType(&library_);
        // The limits are two open faces, two sizes and 0x80000 bytes (512 KiB) of cached data.
        FTC_Manager_New(library_, 2, 2, 0x80000, request, nullptr, &manager_);
        FTC_CMapCache_New(manager_, &cmap_);
        FTC_ImageCache_New(manager_, &images_);
        FT_Size size = nullptr;
        // Height 32 with the pixel flag set asks for 32 pixels, not points; a width of 0 means the
        // same as the height.
        FTC_ScalerRec scaler{face_id(), 0, 32, 1, 0, 0};
        FTC_Manager_LookupSize(manager_, &scaler, &size);
        // The ascender is in 1/64 pixel, so the shift leaves whole pixels: 1920 would give 30, and
        // 31 after the added one. draw() puts the baseline this far below kY.
        ascent_ = static_cast<int>((size->metrics.ascender >> 6) + 1);
        // A 16.16 matrix that keeps x at 1.0 and scales y by 10/11, the counterpart of
        // set_aspect(11, 10) on the renderer.
        matrix_ = {0x10000, 0, 0, FT_DivFix(10, 11)};
    }
    // The manager also frees the caches made from it and closes its faces, so it has to go before
    // the library.
    ~Bare()
    {
        FTC_Manager_Done(manager_);
        FT_Done_FreeType(library_);
    }

    // Takes every character through lookup, copy, transform and rendering, as only the outlines
    // come from the cache. Only the left edge is clipped, so the line has to fit the buffer on the
    // other sides.
    void draw(std::vector<uint16_t>& pixels, int pitch_pixels, bool mono)
    {
        int pen = kX;
        // Load flags of 0 leave scalable glyphs as outlines, which the matrix can still transform.
        FTC_ImageTypeRec type{face_id(), 0, 32, 0};
        for (const char* p = kLine; *p; ++p) {
            // The -1 selects the face's default character map. Each byte counts as one character,
            // which is right for this ASCII line.
            FT_UInt index = FTC_CMapCache_Lookup(cmap_, face_id(), -1, static_cast<unsigned char>(*p));
            FT_Glyph cached = nullptr, glyph = nullptr;
            FTC_Node node = nullptr;
            if (FTC_ImageCache_Lookup(images_, &type, index, &cached, &node) != 0)
                continue;
            // The cached glyph belongs to the cache, and transforming it directly would distort
            // later lookups. The node's reference keeps it from being evicted until the copy is
            // made, and is dropped right after.
            FT_Glyph_Copy(cached, &glyph);
            FTC_Node_Unref(node, manager_);
            FT_Glyph_Transform(glyph, &matrix_, nullptr);
            // The last argument frees the outline copy and puts the bitmap glyph in its place, so
            // one FT_Done_Glyph is enough at the end.
            FT_Glyph_To_Bitmap(&glyph, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL, nullptr, 1);
            auto* b = reinterpret_cast<FT_BitmapGlyph>(glyph);
            // The bitmap's top is counted upwards from the baseline, hence the subtraction.
            const int gx = pen + b->left, gy = kY + ascent_ - b->top;
            for (unsigned r = 0; r < b->bitmap.rows; ++r) {
                const unsigned char* row = b->bitmap.buffer + r * b->bitmap.pitch;
                uint16_t* out = &pixels[static_cast<size_t>(gy + r) * pitch_pixels + gx];
                for (unsigned c = 0; c < b->bitmap.width; ++c) {
                    if (gx + static_cast<int>(c) < kX)  // the box's left edge clips
                        continue;
                    if (mono) {
                        // Mono rows hold eight pixels a byte, the leftmost in the highest bit:
                        // column 10 is in byte 1, shifted right by 5.
                        if (row[c >> 3] >> (7 - (c & 7)) & 1)
                            out[c] = kFg;
                    } else if (const int v = row[c]) {
                        // Blends the 5, 6 and 5 bit channels separately and packs them again. A
                        // coverage of 0 never gets here and leaves the pixel as it was.
                        out[c] = static_cast<uint16_t>(blend(kFg >> 11, kBg >> 11, v) << 11 |
                                                       blend(kFg >> 5 & 0x3F, kBg >> 5 & 0x3F, v) << 5 |
                                                       blend(kFg & 0x1F, kBg & 0x1F, v));
                    }
                }
            }
            // The advance is 16.16, so the shift gives whole pixels. It must be read before the
            // glyph is freed.
            pen += static_cast<int>(glyph->advance.x >> 16);
            FT_Done_Glyph(glyph);
        }
    }

private:
    // FreeType treats the ID as an opaque key but reserves null, so any constant other than zero
    // will do.
    static FTC_FaceID face_id() { return reinterpret_cast<FTC_FaceID>(static_cast<uintptr_t>(1)); }
    FT_Library library_ = nullptr;
    FTC_Manager manager_ = nullptr;
    FTC_CMapCache cmap_ = nullptr;
    FTC_ImageCache images_ = nullptr;
    FT_Matrix matrix_{};
    int ascent_ = 0;
};

void system_draw(FontRenderer& font, DG_SURFACE_HANDLE s, bool mono)
{
    font.draw_text(s, kX, kY, kWidth - kX, 100, kFg, kBg, kLine, CHARSET_UTF8, mono ? FR_MONO : 0, -1, nullptr, 0, 0,
                   0, 0, 0, FR_COLOR_SURFACE);
}

// Clears the full pitch of each row, padding included, because the smoke comparison covers those
// bytes too.
void clear(DG_SURFACE_HANDLE s, const SURFACEDESC& d)
{
    DG_Lock(s, 0, 0, 0, 0, 0);
    memset(DG_GetSurfaceAddress(s), 0, static_cast<size_t>(d.lPitch) * d.dwHeight);
    DG_Unlock(s);
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 5;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_text_draw [ROUNDS] | --smoke\n", {&rounds});
    if (pli_init() != 0 || se_open() != S_OK) {
        fprintf(stderr, "bench_text_draw: no platform or engine\n");
        return 1;
    }
    DG_Init();
    SURFACEDESC desc{};
    desc.dwWidth = kWidth;
    desc.dwHeight = kHeight;
    desc.pixelFormat = PIXEL_FORMAT_RGB565;
    desc.storageMode = DG_STORAGE_LINEAR;
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    if (!s) {
        fprintf(stderr, "bench_text_draw: no surface\n");
        return 1;
    }
    FontRenderer font(kFont);
    font.set_font_size(32);
    font.set_aspect(11, 10);
    Bare bare;
    // The pitch is read after the surface is created, since desc went in with it zero. RGB565
    // takes two bytes a pixel.
    const int pitch_pixels = desc.lPitch / 2;
    // Sharing the surface's pitch lets one memcmp compare both images and one index address the
    // same pixel in each.
    std::vector<uint16_t> plain(static_cast<size_t>(pitch_pixels) * kHeight, 0);
    int result = 0;
    double monoSystem = 0, monoReference = 0;  // the mono line's times, for the last line
    for (bool mono : {true, false}) {
        const char* name = mono ? "mono" : "blended";
        if (smoke) {
            // Both images start from zero for each mode, so leftovers of the mono pass can't hide
            // or cause a blended difference.
            clear(s, desc);
            std::fill(plain.begin(), plain.end(), 0);
            system_draw(font, s, mono);
            bare.draw(plain, pitch_pixels, mono);
            DG_Lock(s, 0, 0, 0, 0, 0);
            const bool same = !memcmp(DG_GetSurfaceAddress(s), plain.data(), plain.size() * 2);
            if (!same)
                for (size_t i = 0; i < plain.size(); ++i)
                    if (reinterpret_cast<uint16_t*>(DG_GetSurfaceAddress(s))[i] != plain[i]) {
                        // The index splits into column and row by the pitch: with 1024 pixels a
                        // row, 204820 is x 20, y 200.
                        printf("first difference at x %zu y %zu: %04x, reference %04x\n", i % pitch_pixels,
                               i / pitch_pixels, reinterpret_cast<uint16_t*>(DG_GetSurfaceAddress(s))[i], plain[i]);
                        break;
                    }
            DG_Unlock(s);
            printf("%s: %s\n", name, same ? "equal" : "DIFFERENT");
            // One differing mode is enough to make the program exit with 1, and the other mode is
            // still checked.
            result |= !same;
            continue;
        }
        constexpr int kDraws = 200;
        double system = 1e9, reference = 1e9;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            // Times 200 draws as one block, so that reading the clock weighs little. Nothing is
            // cleared in between; both sides write the same pixels again.
            for (int i = 0; i < kDraws; ++i)
                system_draw(font, s, mono);
            system = std::min(system, seconds_since(start));
            start = Clock::now();
            for (int i = 0; i < kDraws; ++i)
                bare.draw(plain, pitch_pixels, mono);
            reference = std::min(reference, seconds_since(start));
        }
        // Where the time goes: the CPU lock of the surface that every draw takes.
        double locking = 1e9;
        // Times the lock and unlock pair alone, the same number of times as there are draws, to
        // show its share of the renderer's figure.
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            for (int i = 0; i < kDraws; ++i) {
                DG_Lock(s, 0, 0, 0, 0, 0);
                DG_Unlock(s);
            }
            locking = std::min(locking, seconds_since(start));
        }
        printf("%d draws of a 40-character line, %s: FontRenderer %.2f ms (of which DG_Lock/DG_Unlock %.2f ms), "
               "bare FreeType cache %.2f ms, ratio %.2f (target <= 1.0)\n",
               kDraws, name, system * 1e3, locking * 1e3, reference * 1e3, system / reference);
        // Only the mono times feed the closing ratio; the blended ones appear just in the line
        // above.
        if (mono) {
            monoSystem = system;
            monoReference = reference;
        }
    }
    if (!smoke)
        bench::print_ratio("FontRenderer mono / bare FreeType cache", monoSystem, monoReference, 1.0);
    DG_CloseSurface(s);
    DG_UnInit();
    se_close();
    return result;
}
