// testcard.cpp: engines-testcard OUT.png: draws a 720 x 480 ARGB8888 test card through the
// Streaming Engine (fills, raster operations, fades, a stretch) and the move-data engine (a
// 2-D copy and fills) on the simulated player and writes it as a PNG. Reports the model
// errors (there should be none) and the instruction counts.
#include "program_usage.h"
#include "md_kova.h"
#include "pli.h"
#include "se_driver.h"
#include "se_encoders.h"

#include "engines.h"  // sim/: the models' error counters

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kWidth = 720, kHeight = 480;
constexpr uint32_t kPitch = kWidth * 4;

struct Surface {
    BYTE* cached;
    uint32_t phys;
    uint32_t pitch;
};

bool ok = true;

void need(HRESULT h, const char* what)
{
    if (h != S_OK) {
        fprintf(stderr, "engines-testcard: %s failed\n", what);
        ok = false;
    }
}

SE_RECT rect(int x, int y, int w, int h, int slot = 1)
{
    return SE_RECT{static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(h),
                   static_cast<uint16_t>(w), 0, static_cast<uint8_t>(slot), 0, 0};
}

// A fill of the destination slot (slot 0 while the slot flag is off).
void fill(const Surface& s, int x, int y, int w, int h, uint32_t colour)
{
    SE_RECT r = rect(x, y, w, h);
    need(SE_SetSurfaceSlot(0, 0, s.phys, s.pitch, 0), "slot");
    need(SE_SetConstantColor(0, colour), "colour");
    need(SE_BitBlt(0, nullptr, &r, nullptr, &r, 6, 0, 6, 0, 0, 0, 0, 4, 4, 0, 3), "fill");
}

bool write_png(const char* path, const BYTE* pixels)
{
    FILE* f = fopen(path, "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<BYTE> row(kWidth * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint32_t p;
            memcpy(&p, pixels + y * kPitch + x * 4, 4);
            row[x * 3] = static_cast<BYTE>(p >> 16);
            row[x * 3 + 1] = static_cast<BYTE>(p >> 8);
            row[x * 3 + 2] = static_cast<BYTE>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 1, 1, "usage: engines-testcard OUT.png\n");
    if (pli_init() != 0 || se_open() != S_OK)
        return 1;
    uint32_t phys = 0, patternPhys = 0;
    BYTE* card = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("testcard", kPitch * kHeight, nullptr, &phys));
    BYTE* pattern = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("pattern", 16 * 64, nullptr, &patternPhys));
    if (!card || !pattern)
        return 1;
    Surface s{card, phys, kPitch}, p{pattern, patternPhys, 64};
    need(SE_SetColorFormat(0, SE_FORMAT_ARGB8888, 0, 0, 1, 1), "format");

    // Background and eight colour bars.
    fill(s, 0, 0, kWidth, kHeight, 0xff202020);
    const uint32_t bars[] = {0xffc0c0c0, 0xffc0c000, 0xff00c0c0, 0xff00c000,
                             0xffc000c0, 0xffc00000, 0xff0000c0, 0xff101010};
    for (int i = 0; i < 8; ++i)
        fill(s, 40 + i * 80, 40, 80, 200, bars[i]);

    // A grey ramp of fades: white blended over black with rising alpha.
    fill(s, 40, 260, 640, 40, 0xff000000);
    fill(s, 0, 460, 16, 16, 0xffffffff);  // the ramp's source: a white square
    need(SE_SetSurfaceSlot(0, 0, s.phys, kPitch, 0), "slot");
    need(SE_SetSurfaceSlot(0, 1, s.phys, kPitch, 0), "slot");
    for (int i = 0; i < 40; ++i) {
        SE_RECT d = rect(40 + i * 16, 260, 16, 40), src = rect(0, 460, 16, 40, 0);
        src.height = 16;
        d.height = 16;
        for (int row = 0; row < 40; row += 16) {
            d.y = static_cast<uint16_t>(260 + row);
            d.height = static_cast<uint16_t>(row + 16 <= 40 ? 16 : 40 - row);
            uint8_t a = static_cast<uint8_t>(i * 255 / 39);
            need(SE_BitBlt(0, nullptr, &d, nullptr, &src, 0, a, 0, 255 - a, 0, 0, 1, 0, 4, 0, 0), "fade");
        }
    }
    fill(s, 0, 460, 16, 16, 0xff202020);

    // A 4 x 4 checker in a 16 x 16 pattern, stretched to 160 x 160 with point sampling.
    SE_RECT whole = rect(0, 0, 16, 16);
    need(SE_SetSurfaceSlot(0, 0, p.phys, 64, 0), "slot");
    need(SE_SetConstantColor(0, 0xff000000), "colour");
    need(SE_BitBlt(0, nullptr, &whole, nullptr, &whole, 6, 0, 6, 0, 0, 0, 0, 4, 4, 0, 3), "pattern");
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            if ((x + y) % 2 == 0)
                fill(p, x * 4, y * 4, 4, 4, 0xffffffff);
    need(SE_SetSurfaceSlot(0, 0, p.phys, 64, 0), "slot");
    need(SE_SetSurfaceSlot(0, 1, s.phys, kPitch, 0), "slot");
    SE_RECT big = rect(40, 310, 160, 160), small = rect(0, 0, 16, 16, 0);
    need(SE_StretchBlt(0, nullptr, &big, nullptr, &small, 0, 100000, 0, 0, 100000, 0, 1, 0, 0), "stretch");

    // Inverted copy of the checker: XOR with white.
    need(SE_SetSurfaceSlot(0, 0, s.phys, kPitch, 0), "slot");
    fill(s, 220, 310, 160, 160, 0x00ffffff);
    SE_RECT inverted = rect(220, 310, 160, 160), from = rect(40, 310, 160, 160, 0);
    need(SE_BitBlt(0, nullptr, &inverted, nullptr, &from, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 2), "xor");
    need(SE_WaitIdle(0), "drawing");

    // The move-data engine: a copy of the colour bars' top half, and a white frame line.
    uint64_t seq = md_copyLinear(phys + 310 * kPitch + 400 * 4, phys + 40 * kPitch + 40 * 4, 0, 1, kPitch, kPitch, 160,
                                 280 * 4);
    seq = seq ? md_fillRect(phys + 20 * kPitch + 20 * 4, 0xff, 0, kPitch, 0, 4, 680 * 4) : 0;
    seq = seq ? md_fillRect(phys + 476 * kPitch - 4 * kPitch + 20 * 4, 0xff, 0, kPitch, 0, 4, 680 * 4) : 0;
    if (!seq || md_waitIdle() != S_OK || !md_isCompleted(seq)) {
        fprintf(stderr, "engines-testcard: the move-data engine failed\n");
        ok = false;
    }

    uint32_t issued[2] = {0, 0};
    se_ioctl(SE_IOC_ISSUED, issued);
    printf("Streaming Engine: main ring count %llu (all executed); move-data: sequence %llu\n",
           static_cast<unsigned long long>(issued[1]) << 32 | issued[0], static_cast<unsigned long long>(seq));
    printf("model errors: Streaming Engine %u, move-data %u\n", sim::se_model_errors(), sim::movedata_model_errors());
    ok = ok && sim::se_model_errors() == 0 && sim::movedata_model_errors() == 0;
    if (!write_png(argv[1], card)) {
        fprintf(stderr, "engines-testcard: cannot write %s\n", argv[1]);
        ok = false;
    } else {
        printf("test card: %s (%u x %u)\n", argv[1], kWidth, kHeight);
    }
    se_close();
    md_close();
    pli_freeAllMemory();
    pli_close();
    return ok ? 0 : 1;
}
