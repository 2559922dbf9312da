// text_show.cpp: text-show, FontRenderer on the simulated player for tools/demo: the
// installer's progress line (UTF-8, mono, 32 px, aspect 11:10) and the other text modes
// (blended with shadow and underline, italic outline, gradient pattern, right to left,
// word wrap) drawn into a 720 x 480 RGB565 surface, written as a PNG; measures and a refusal.
// Usage: text-show FONT.ttf OUT.png
#include "program_usage.h"
#include "dg_draw.h"
#include "font_renderer.h"
#include "osd.h"
#include "pli.h"
#include "se_driver.h"

#include "rgb565_png.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 2, 2, "usage: text-show FONT.ttf OUT.png\n");
    if (pli_init() != 0 || se_open() != S_OK) {
        fprintf(stderr, "text-show: no platform or engine\n");
        return 1;
    }
    DG_Init();
    SURFACEDESC desc{};
    desc.dwWidth = 720;
    desc.dwHeight = 480;
    desc.pixelFormat = PIXEL_FORMAT_RGB565;
    desc.storageMode = DG_STORAGE_LINEAR;
    DG_SURFACE_HANDLE screen = DG_CreateSurface(&desc);
    if (!screen)
        return 1;
    DG_DrawRectangle(screen, 0, 0, 720, 480, 0x0010, 0);
    DG_DrawRectangle(screen, 100, 100, 500, 80, 0xC618, 0);

    FontRenderer font(argv[1]);
    font.set_font_size(32);
    font.set_aspect(11, 10);
    TextDrawInfo info{};
    // The installer's call: the message box of the progress screen.
    const char* message = "Installing firmware... 42%";
    font.draw_text(screen, 100, 100, 500, 80, 0, 0, message, CHARSET_UTF8, FR_MONO, -1, &info, 0, 0, 0, 0, 0x4000,
                   FR_COLOR_SURFACE);
    printf("installer line: %d pixels, %d bytes, width %d, line height %d\n", info.pixels, info.bytes,
           font.get_text_width(message, CHARSET_UTF8), font.get_line_height());
    font.draw_text(screen, 40, 200, 640, 40, 0xFFE0, 0x0010, "Shadow and underline", CHARSET_UTF8,
                   FR_SHADOW | FR_UNDERLINE | FR_ALIGN_CENTER, 28, &info, 0, 0x0000, 3, 3, 0, FR_COLOR_SURFACE);
    font.draw_text(screen, 40, 245, 640, 40, 0xFFFF, 0xF800, "Italic with an outline", CHARSET_UTF8,
                   FR_ITALIC | FR_OUTLINE, 28, nullptr, 0, 0, 0, 0, 0x3000, FR_COLOR_SURFACE);
    GradientFill pattern;
    pattern.set_region(0, 0, 28, 28, screen);
    pattern.set_vertical(0xF800, 0x001F, 0x0010, 0x0010);
    font.set_fill_pattern(&pattern);
    font.draw_text(screen, 40, 290, 640, 40, 0, 0, "Gradient pattern", CHARSET_UTF8, FR_PATTERN, 28, nullptr, 0, 0, 0, 0,
                   0, FR_COLOR_SURFACE);
    font.set_fill_pattern(nullptr);
    // Arabic presentation forms turn the line right to left by themselves.
    font.draw_text(screen, 40, 335, 640, 40, 0x07E0, 0x0010, "\xEF\xBA\x8D\xEF\xBB\xBB \xEF\xBA\x8D", CHARSET_UTF8,
                   FR_ALIGN_RIGHT, 28, nullptr, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    const char* paragraph = "Word wrap breaks after spaces and keeps each line inside its box.";
    font.draw_text(screen, 40, 380, 400, 96, 0xFFFF, 0x0010, paragraph, CHARSET_UTF8, FR_WRAP | FR_BREAK_SPACE, 20,
                   &info, 0, 0, 0, 0, 0, FR_COLOR_SURFACE);
    printf("wrapped paragraph: %d lines drawn, %d bytes\n", info.lines, info.bytes);

    // A 2-bit canvas, printed as characters.
    std::vector<unsigned char> canvas((16 * 60 + 3) / 4, 0);
    font.set_font_size(14);
    font.set_aspect(1, 1);
    font.draw_text_2bpp(canvas.data(), 16, 60, 1, 2, "2bpp", CHARSET_UTF8, FR_ALIGN_CENTER | FR_VALIGN_CENTER);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 60; ++x) {
            const int p = y * 60 + x;
            putchar(" #.?"[canvas[p / 4] >> (6 - 2 * (p % 4)) & 3]);
        }
        putchar('\n');
    }

    printf("refusals (by design):\n");
    FontRenderer missing("/nonexistent/arial.ttf");
    font.set_font_size(0);

    DG_Lock(screen, 0, 0, 0, 0, 0);
    const bool written = write_png(argv[2], DG_GetSurfaceAddress(screen), 720, 480, desc.lPitch);
    DG_Unlock(screen);
    DG_CloseSurface(screen);
    DG_UnInit();
    se_close();
    printf("screen written to %s\n", argv[2]);
    return written ? 0 : 1;
}
