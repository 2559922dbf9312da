// dg_show.cpp: dg-show, a walk through DirectGraphics on the simulated player for tools/demo:
// a 720 x 480 screen surface drawn like a progress screen (bands, a frame, a progress bar on a
// sub-queue, a block-mode tile blitted with a raster operation, a faded fill), read back
// through the CPU lock and written as a PNG; a few refusals; the pool and the DCU slots.
// Usage: dg-show OUT.png
#include "program_usage.h"
#include "dg_draw.h"
#include "osd.h"
#include "pli.h"
#include "se_driver.h"

#include "engines.h"  // the model's picture entries
#include "rgb565_png.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

DG_SURFACE_HANDLE create(int width, int height, PIXEL_FORMAT format, int mode, SURFACEDESC* desc)
{
    *desc = SURFACEDESC{};
    desc->dwWidth = width;
    desc->dwHeight = height;
    desc->pixelFormat = format;
    desc->storageMode = mode;
    DG_SURFACE_HANDLE s = DG_CreateSurface(desc);
    if (s)
        printf("surface %d x %d, format %d, storage mode %d: pitch %d, %s memory at physical 0x%x\n", desc->dwWidth,
               desc->dwHeight, format, mode, desc->lPitch, mode == DG_STORAGE_BLOCK ? "graphics" : "pool",
               desc->dwPhysicalAddress);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 1, 1, "usage: dg-show OUT.png\n");
    if (pli_init() != 0 || se_open() != S_OK) {
        fprintf(stderr, "dg-show: no platform or engine\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    DG_Init();
    SURFACEDESC screenDesc, tileDesc;
    DG_SURFACE_HANDLE screen = create(720, 480, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, &screenDesc);
    DG_SURFACE_HANDLE tile = create(64, 64, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, &tileDesc);
    if (!screen || !tile)
        return 1;
    printf("graphic memory pool: largest free block %u bytes\n", DG_largestFreeGraphicBlock());

    uint64_t before = SE_GetIssuedCounter(0);
    int bad = 0;
    bad += DG_DrawRectangle(screen, 0, 0, 720, 480, 0x2945, 0) != S_OK;       // background
    bad += DG_DrawRectangle(screen, 0, 0, 720, 40, 0xF79E, 0) != S_OK;        // top band
    bad += DG_DrawRectangle(screen, 0, 440, 720, 40, 0xF79E, 0) != S_OK;      // bottom band
    DG_DrawFrame(screen, 100, 300, 520, 40, 4, 0xFFFF);                        // progress frame
    // The tile: a checker drawn into the block-mode surface, through its DCU slot.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            bad += DG_DrawRectangle(tile, i * 8, j * 8, 8, 8, (i + j) % 2 ? 0xF800 : 0x001F, 0) != S_OK;
    bad += DG_BitBlt(screen, 120, 100, 64, 64, tile, 0, 0, 0, 6, 0) != S_OK;  // copy
    bad += DG_BitBlt(screen, 200, 100, 64, 64, tile, 0, 0, 0, 8, 0) != S_OK;  // XOR over the background
    // A faded fill: colour x 128 + background x 127.
    bad += DG_AlphaBlt(screen, 300, 100, 120, 64, nullptr, 0x07E0, 0, 0, 1, 128, 127, 0, 0, 2, 0, 0) != S_OK;
    // The progress bar on a sub-queue: it runs once released.
    SE_QUEUE_HANDLE q = DG_RequestQueue();
    for (int step = 0; step < 10; ++step)
        bad += DG_DrawRectangle(screen, 106 + 51 * step, 306, 48, 28, 0x07FF, q) != S_OK;
    bad += DG_ReleaseQueue(q) != S_OK;
    printf("queued: main ring %llu instructions, a sub-queue of 10 bars; %d drawings refused\n",
           static_cast<unsigned long long>(SE_GetIssuedCounter(0) - before), bad);

    printf("refusals (by design):\n");
    DG_DrawRectangle(screen, -1, 0, 10, 10, 0, 0);
    printf("  negative x: E_FAIL, nothing queued\n");
    DG_BitBlt(screen, 0, 0, 10, 10, nullptr, 0, 0, 0, 6, 0);
    DG_DrawRectangle(screen, 0, 0, 10, 10, 0, 0x10002);

    for (uint32_t index = 124; index < 128; ++index) {
        uint32_t address = 0, pitch = 0;
        if (sim::dcu_picture(index, &address, &pitch) && address == tileDesc.dwPhysicalAddress)
            printf("the block-mode tile holds a DCU slot: the model's picture %u names 0x%x, pitch %u\n", index,
                   address, pitch);
    }

    if (DG_Lock(screen, 0, 0, 720, 480, 0) != S_OK)
        return 1;
    const uint16_t* pixels = reinterpret_cast<const uint16_t*>(screenDesc.pVirtualAddress);
    auto at = [&](int x, int y) { return pixels[y * screenDesc.lPitch / 2 + x]; };
    printf("read back through the CPU lock: band 0x%04x, tile 0x%04x, XOR 0x%04x, fade 0x%04x, bar 0x%04x\n",
           at(10, 10), at(121, 101), at(201, 101), at(310, 110), at(110, 310));
    bool ok = write_png(argv[1], screenDesc.pVirtualAddress, 720, 480, screenDesc.lPitch);
    DG_Unlock(screen);
    printf("%s %s\n", ok ? "screen written to" : "could not write", argv[1]);
    DG_CloseSurface(tile);
    DG_CloseSurface(screen);
    DG_UnInit();
    se_close();
    pli_close();
    return ok && !bad ? 0 : 1;
}
