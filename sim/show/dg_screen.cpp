// dg_screen.cpp: dg-screen, DirectGraphics on the simulated video firmware's screen for
// tools/demo: a test card drawn through the engines (bars, a stretched checker, a copy by the
// move-data engine), shown in a plane-0 window, with an 8-bit badge through a palette on plane
// 1; the firmware writes the screen as sim_dir()/screen/000001.png and screen.png.
// Usage: dg-screen
#include "program_usage.h"
#include "dg_copy.h"
#include "dg_display.h"
#include "dg_draw.h"
#include "dg_stretch.h"
#include "md_kova.h"
#include "pli.h"
#include "rpc_proxy.h"
#include "se_driver.h"

#include "screen.h"  // sim/
#include "sim.h"     // sim/

#include <cstdio>
#include <cstring>

namespace {

// Draws a test card and a palette badge into DirectGraphics surfaces, shows them in two windows
// and reports the picture file the simulated firmware wrote. main brings up the platform and the
// engine, then DirectGraphics and the RPC proxy, and takes them down after run whatever its
// result, the platform last. The failures that run counts do not stop it, so a partly drawn screen
// can still be looked at.
DG_SURFACE_HANDLE surface(int width, int height, PIXEL_FORMAT format, SURFACEDESC* desc)
{
    *desc = SURFACEDESC{};
    desc->dwWidth = width;
    desc->dwHeight = height;
    desc->pixelFormat = format;
    desc->storageMode = DG_STORAGE_LINEAR;
    return DG_CreateSurface(desc);
}

int run()
{
    SURFACEDESC cardDesc, checkerDesc, badgeDesc;
    DG_SURFACE_HANDLE card = surface(720, 480, PIXEL_FORMAT_RGB565, &cardDesc);
    DG_SURFACE_HANDLE checker = surface(8, 8, PIXEL_FORMAT_RGB565, &checkerDesc);
    DG_SURFACE_HANDLE badge = surface(64, 64, PIXEL_FORMAT_8BIT, &badgeDesc);
    if (!card || !checker || !badge)
        return 1;
    static const uint32_t kBars[] = {0xFFFF, 0xFFE0, 0x07FF, 0x07E0, 0xF81F, 0xF800, 0x001F, 0x0000};
    // Eight bars of 90 pixels fill the 720-pixel width.
    for (int i = 0; i < 8; ++i)
        DG_DrawRectangle(card, i * 90, 0, 90, 300, kBars[i], 0);
    DG_DrawRectangle(card, 0, 300, 720, 180, 0x2104, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint16_t v = (x + y) % 2 ? 0xFFFF : 0x0000;
            // Rows are lPitch bytes apart, which need not equal 8 * 2, so the address is computed
            // in bytes.
            std::memcpy(checkerDesc.pVirtualAddress + y * checkerDesc.lPitch + x * 2, &v, 2);
        }
    int failures = 0;
    failures += DG_StretchBlt(card, 40, 320, 240, 120, checker, 0, 0, 8, 8, 2, 0, 0, 0) != S_OK;
    // Source and target share the card but do not overlap: columns 40 to 279 go to 440 to 679.
    failures += DG_CopyBlt(card, 440, 320, 240, 120, card, 40, 320) != S_OK;
    // Indices run from 1 to 4 in 8-pixel squares and leave palette entry 0 unused: x = 24, y = 8
    // gives (3 + 1) % 4 + 1 = 1.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            badgeDesc.pVirtualAddress[y * badgeDesc.lPitch + x] = static_cast<BYTE>((x / 8 + y / 8) % 4 + 1);
    uint32_t colours[5] = {0, 0xFFFF8000, 0xFF0080FF, 0xFFFFFFFF, 0xFF20C020};
    int palette = DG_AllocPalette();
    failures += DG_SetPalette(palette, colours, 5) != S_OK;
    DG_WINDOW_HANDLE badgeWindow = DG_AllocDisplayHandle(1), cardWindow = DG_GetDisplayHandle();
    failures += DG_SetDisplayPalette(badgeWindow, palette) != S_OK;
    // 328 and 348 centre the badge between the two checkers: its middle, 360, lies halfway between
    // 280 and 440, and 380 halves rows 320 to 440.
    failures += DG_DisplayAreaNoUpdate(badgeWindow, 328, 348, 64, 64, badge, 0, 0, 1, 200, 0, 0) != S_OK;
    failures += DG_DisplayArea(cardWindow, 0, 0, 720, 480, card, 0, 0, 1, 255, 2, 0) != S_OK;
    std::string shown = sim::rpc::screen_settle();
    printf("dg-screen: the card shown in window 0x%x, the badge in window 0x%x through palette %d\n",
           static_cast<unsigned>(cardWindow), static_cast<unsigned>(badgeWindow), palette);
    printf("dg-screen: the video firmware wrote %s\n", shown.empty() ? "nothing" : shown.c_str());
    // The windows go first because they were set up with the palette and the surfaces released
    // after them.
    DG_ReleaseDisplayHandleNoUpdate(badgeWindow);
    DG_ReleaseDisplayHandleNoUpdate(cardWindow);
    DG_FreePalette(palette);
    for (DG_SURFACE_HANDLE s : {card, checker, badge})
        DG_CloseSurface(s);
    return failures || shown.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 0, 0,
                       "usage: dg-screen (shows a DirectGraphics test card; the screen goes to $PLAYER_SIM_DIR/screen/)\n");
    if (pli_init() != 0 || se_open() != S_OK) {
        fprintf(stderr, "dg-screen: no platform or engine\n");
        return 1;
    }
    DG_Init();
    initRPCProxy(registerReplyHandler(nullptr));
    int result = run();
    deinitRPCProxy();
    DG_UnInit();
    se_close();
    md_close();
    pli_close();
    return result;
}
