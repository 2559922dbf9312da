// start_ui.cpp: the TV output bring-up of the installer's screen: the RPC services, the
// video agent's instance, the shared words, the font, the video output, HDMI and the surface.
#include "screen.h"

#include "installer.h"

#include "board.h"
#include "devio.h"
#include "dg_draw.h"
#include "feature_check.h"
#include "font_renderer.h"
#include "hresult.h"
#include "i2c.h"
#include "pli.h"
#include "rpc_agents.h"
#include "rpc_stub.h"
#include "util.h"
#include "videoout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Brings the television screen up in one fixed sequence run by start_ui. It starts the RPC proxy,
// creates and destroys the video agent's instance with the shared words published in between,
// opens the font, then calls SetVO, SetHDMI and EnableUI. A refused or unanswered step ends the
// sequence with INSTALL_FAILED, while a missing font or shared word only costs that feature. SetVO
// must run before EnableUI, because it sets the screen_height from which the surface and its bands
// are sized. The variables here carry the result to the progress thread.
int screen_height;
FontRenderer* font_renderer;
DG_SURFACE_HANDLE ui_surface;
// Starts at -1, the value EnableUI takes as no window, since 0 could be a real handle.
DG_WINDOW_HANDLE ui_window = -1;
void* audio_program97_word;
void* video_program97_word;

namespace {

// One value serves both the surface description and DG_DisplayArea, so change them together. In
// RGB565 it is red 1, green 2, blue 2, a near-black that none of the bands use.
constexpr uint32_t UI_COLOUR_KEY = 0x0842;
// The surface is wider than the picture: drawing and display use only the first UI_WIDTH pixels of
// each row.
constexpr int UI_SURFACE_WIDTH = 1024;
constexpr int UI_WIDTH = 720;

// The firmware's answer in a reply record, which is freed: false when no reply came (the
// failure value is neither read nor freed).
bool take_reply(HRESULT* reply, HRESULT* result)
{
    // Both tests must come before the dereference, because a failed call can return a marker that
    // is not null. On false, *result keeps what the caller put there.
    if (!reply || rpcStubFailed(reply))
        return false;
    *result = *reply;
    // The value is copied out first; after this call the caller must not touch the reply again.
    free(reply);
    return true;
}

// Creation (100) or destruction (110) of the video agent's instance: anything but S_OK, or
// no answer, ends the bring-up.
bool video_instance(bool create, VIDEO_TVE_TYPE tve)
{
    CLNT_STRUCT clnt = prepareCLNT(3, 100, 0);
    VIDEO_ARG_100 arg{tve};
    HRESULT* reply = create ? VIDEO_RPC_ToAgent_VideoCreate_0(&arg, &clnt) : VIDEO_RPC_ToAgent_VideoDestroy_0(&arg, &clnt);
    HRESULT result = E_FAIL;
    // Silence and refusal get separate messages but the same false, so start_ui stops in both
    // cases.
    if (!take_reply(reply, &result)) {
        printf("\nThe video firmware did not answer %s!\n", create ? "VideoCreate" : "VideoDestroy");
        return false;
    }
    if (result != S_OK) {
        printf("\nThe video firmware refused %s (%d)!\n", create ? "VideoCreate" : "VideoDestroy", result);
        return false;
    }
    return true;
}

// The two shared words of program 97, one per processor: each holds 1 (big-endian) and its
// physical address goes to the processor (no reply). A failed allocation is skipped with a
// message.
void publish_program97_words()
{
    // Each row ties a processor's client options to the global that keeps its cached address. The
    // uncached and physical addresses are needed only within this function.
    struct Word {
        uint32_t options;  // the processor's client options
        void** cached;
        BYTE* uncached = nullptr;
        uint32_t phys = 0;
    } words[] = {{4, &audio_program97_word}, {0, &video_program97_word}};

    printf("call pli_allocContinuousMemory... ");
    for (Word& w : words) {
        *w.cached = pli_allocContinuousMemoryMesg("", 4 | PLI_OWNER_SYSTEM, &w.uncached, &w.phys);
        // Both addresses are needed: the global is kept for later use and the uncached one for the
        // write. Setting the global to null is what makes the next two loops skip this word, while
        // the other processor still gets its own.
        if (!*w.cached || !w.uncached) {
            printf("\nNo memory for a shared word: processor %u does without it! ", w.options);
            *w.cached = nullptr;
        }
    }
    printf("done. \n");
    printf("call pli_IPCWriteULONG... ");
    // The words are filled before any address is sent, so a processor cannot find an unset word.
    // Writing through the uncached address puts the value in memory itself, not just in this
    // processor's cache.
    for (Word& w : words)
        if (*w.cached)
            pli_IPCWriteULONG(w.uncached, 1);
    printf("done. \n");
    printf("call prepareCLNT... ");
    for (Word& w : words) {
        if (!*w.cached)
            continue;
        CLNT_STRUCT clnt = prepareCLNT(w.options, 97, 0);
        // The request takes a signed argument; the cast keeps the bits of the address.
        int32_t address = static_cast<int32_t>(w.phys);
        // A failed send is only reported, and the bring-up goes on.
        if (rpcStubFailed(RPC97_P1_0(&address, &clnt)))
            printf("\nThe shared word did not reach processor %u! ", w.options);
    }
    printf("done. \n");
}

// A VideoOut method's answer: E_FAIL is what a request without a reply gives, so nothing
// more is sent after it.
bool answered(HRESULT result, const char* method)
{
    // Other error codes count as an answer and return true: the firmware is alive, so the
    // remaining settings are still worth sending.
    if (result == E_FAIL) {
        printf("vo.%s failed: no more requests to the video firmware\n", method);
        return false;
    }
    return true;
}

}  // namespace

// Sends the video settings one after another and gives up at the first that gets no reply. A reply
// with an error code does not stop it, so 0 means that the firmware answered, not that it accepted
// each setting.
int SetVO(int tv_system)
{
    CLNT_STRUCT clnt = prepareCLNT(3, 100, 0);
    VideoOut vo;
    const bool ntsc = tv_system == TV_SYSTEM_NTSC;
    const VO_STANDARD standard = ntsc ? 0 : 7;
    // Set before the first request, so the height is valid even when the firmware stays silent.
    screen_height = ntsc ? 480 : 576;
    const VO_RECTANGLE screen{0, 0, UI_WIDTH, static_cast<uint16_t>(screen_height)};
    // Index 1 gets this empty rectangle in the rescale and window calls below, while index 0 gets
    // the whole screen.
    const VO_RECTANGLE empty{0, 0, 0, 0};

    printf("[RPCTest] VIDEO_RPC_VOUT_ToAgent_SetVideoStandard\n");
    VIDEO_ARG_3010 arg{standard, 1, 1, 0, 1};
    HRESULT result = E_FAIL;
    if (!take_reply(VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&arg, &clnt), &result)) {
        printf("[RPCTest] VIDEO_RPC_VOUT_ToAgent_SetVideoStandard: no reply !!!!\n");
        return INSTALL_FAILED;
    }
    if (result == S_OK)
        printf("[RPCTest] VIDEO_RPC_VOUT_ToAgent_SetVideoStandard = S_OK\n");
    else
        printf("[RPCTest] VIDEO_RPC_VOUT_ToAgent_SetVideoStandard != S_OK %d !!!!\n", result);

    static const int16_t kRgbToYcbcr[12] = {0x0084, 0x0102, 0x0032, 0x03B4, 0x036B, 0x00E1,
                                            0x00E1, 0x0344, 0x03DC, 0x0080, 0x0080, 0x0010};
    const VO_COLOR background{0, 0, 0, 1};
    const VO_COLOR border{0, 0, 0xFF, 1};
    printf("vo.SetBackground()\n");
    if (!answered(vo.SetBackground(background, 1), "SetBackground"))
        return INSTALL_FAILED;
    printf("vo.ConfigureOSD()\n");
    if (!answered(vo.ConfigureOSD(0, kRgbToYcbcr), "ConfigureOSD"))
        return INSTALL_FAILED;
    printf("vo.SetDeintMode()\n");
    // The || stops at the first unanswered call, so the second request is not sent to a silent
    // firmware. The paired calls below rely on the same rule.
    if (!answered(vo.SetDeintMode(0, 6), "SetDeintMode") || !answered(vo.SetDeintMode(1, 6), "SetDeintMode"))
        return INSTALL_FAILED;
    printf("vo.SetRescaleMode()\n");
    if (!answered(vo.SetRescaleMode(0, 0, screen), "SetRescaleMode") ||
        !answered(vo.SetRescaleMode(1, 0, empty), "SetRescaleMode"))
        return INSTALL_FAILED;
    printf("vo.ConfigureDisplayWindow()\n");
    if (!answered(vo.ConfigureDisplayWindow(0, screen, screen, border, 0), "ConfigureDisplayWindow") ||
        !answered(vo.ConfigureDisplayWindow(1, empty, empty, border, 0), "ConfigureDisplayWindow"))
        return INSTALL_FAILED;
    if (!answered(vo.P3020(0), "P3020"))
        return INSTALL_FAILED;
    return 0;
}

// Reads the 128 bytes as 32 pieces of 4 from I2C address 0x50, where a display keeps its EDID. The
// last piece, i = 31, starts at register 124 and brings in byte 126. SetHDMI takes the 0 of a
// failed read as a display without extensions and so chooses DVI.
int read_edid_block0()
{
    uint8_t edid[128] = {};
    for (int i = 0; i < 32; i++) {
        uint8_t reg = static_cast<uint8_t>(4 * i);
        if (I2C_Read(0, 0x50, 1, &reg, 4, edid + 4 * i, 0) == S_FALSE) {
            printf("[HDMI]: Read EDID fails, i=%d\n", i);
            return 0;
        }
    }
    printf("############## EDID_buf[126]=%d\n", edid[126]);
    return edid[126];
}

void setup_hdmi_registers(int tv_system)
{
    const bool ntsc = tv_system == TV_SYSTEM_NTSC;
    // One row is one register write. Rows that do not depend on the TV system hold the same value
    // in both columns.
    struct Store {
        uint32_t reg, ntsc, pal;
    };
    static const Store kScript[] = {
        {0xB8000020, 0x00520000, 0x00520000}, {0xB80180B8, 0x3A002000, 0x3A002000},
        {0xB80180BC, 0x08022046, 0x08D62038}, {0xB80180C0, 0x0201A008, 0x029C2358},
        {0xB80180C4, 0x02032008, 0x02012358}, {0xB80180C8, 0x02002000, 0x02002000},
        {0xB80180CC, 0x02002000, 0x02002000}, {0xB80180D0, 0x08D4A074, 0x08D3206E},
        {0xB800D020, 0x00000000, 0x00000000}, {0xB800D024, 0x00F9C92A, 0x00F9C92A},
        {0xB800D028, 0x00A05F31, 0x00A05F31}, {0xB800D02C, 0x0121B99A, 0x0121B99A},
        {0xB800D200, 0x0374FC84, 0x0374FC84}, {0xB800D034, 0x0000003F, 0x0000003F},
        {0xB800D030, 0x00000924, 0x00000924}, {0xB800D040, 0x008CA0F0, 0x008CA0F0},
        {0xB800D044, 0x00000A70, 0x00000A70}, {0xB800D0BC, 0x14000000, 0x14000000},
        {0xB800D0B8, 0x0007D04A, 0x0007D04A}, {0xB8018000, 0x000002AA, 0x000002AA},
        {0xB8018000, 0x000003C0, 0x000003C0}, {0xB800D07C, 0x000D0282, 0x000D0282},
        {0xB800D080, 0x00D83065, 0x00D83056}, {0xB800D084, 0x00000002, 0x00000011},
        {0xB800D088, 0, 0}, {0xB800D08C, 0, 0}, {0xB800D090, 0, 0}, {0xB800D094, 0, 0},
        {0xB800D098, 0, 0}, {0xB800D09C, 0, 0}, {0xB800D0B0, 0x00007762, 0x00007762},
        {0xB800D0A0, 0x00000011, 0x00000011}, {0xB800D0A4, 0x00000007, 0x00000007},
    };
    if (ntsc)
        console_write(".", 1);
    // The rows must stay in order: 0xB8018000 appears twice, first with 0x2AA and then with 0x3C0,
    // and the later value is the one that stays.
    for (const Store& s : kScript) {
        // Volatile keeps both stores to a repeated register. A register without a mapping is
        // skipped.
        volatile uint32_t* reg = pli_getRegisterAddress(s.reg);
        if (reg)
            *reg = ntsc ? s.ntsc : s.pal;
    }
}

// Chooses HDMI or DVI from the EDID, tells the firmware, then programs the transmitter. The result
// reflects only whether the firmware replied.
int SetHDMI(int tv_system)
{
    CLNT_STRUCT clnt = prepareCLNT(3, 100, 0);
    VIDEO_ARG_3013 arg;
    // The record must start as zeros: the fields not set below are sent too, and f10 is built with
    // |=, giving 0x58.
    memset(&arg, 0, sizeof arg);
    const int extensions = read_edid_block0();
    arg.mode = extensions ? 1 : 0;  // HDMI with extension blocks, else DVI
    printf("[HDMI]: Turn on %s mode...................\n", extensions ? "HDMI" : "DVI");
    arg.f10 |= 0x10 | 0x08 | 0x40;  // bytes 10 and 9 of the record
    arg.f9 = 0;
    HRESULT result = E_FAIL;
    const bool replied = take_reply(VIDEO_RPC_VOUT_ToAgent_ConfigHdmiInfoFrame_0(&arg, &clnt), &result);
    if (!replied)
        printf("[RPCTest] VIDEO_RPC_VOUT_ToAgent_ConfigHdmiInfoFrame_0: no reply !!!!\n");
    else if (result == S_OK)
        printf("[RPCTest] VIDEO_RPC_VOUT_ToAgent_ConfigHdmiInfoFrame_0 = S_OK\n");
    else
        printf("[RPCTest] VIDEO_RPC_VOUT_ToAgent_ConfigHdmiInfoFrame_0 != S_OK %d !!!!\n", result);
    // These are direct register writes, not firmware requests, so they are made even when no reply
    // came.
    setup_hdmi_registers(tv_system);
    return replied ? 0 : INSTALL_FAILED;
}

// The parameter is unused because screen_height already reflects the TV system. The bands are
// drawn before the surface is displayed, so the first picture shown is complete.
int EnableUI(int)
{
    printf("DG_CreateSurface()\n");
    SURFACEDESC desc;
    memset(&desc, 0, sizeof desc);
    desc.dwSize = 148;
    desc.dwHeight = screen_height;
    desc.dwWidth = UI_SURFACE_WIDTH;
    desc.dwColorKey = UI_COLOUR_KEY;
    desc.pixelFormat = static_cast<PIXEL_FORMAT>(1);  // RGB565
    desc.storageMode = DG_STORAGE_LINEAR;
    ui_surface = DG_CreateSurface(&desc);
    if (!ui_surface) {
        printf("EnableUI: no screen surface!\n");
        return INSTALL_FAILED;
    }
    printf("DG_GetDisplayHandle()\n");
    ui_window = DG_GetDisplayHandle();
    if (ui_window == -1) {
        printf("EnableUI: no display window!\n");
        return INSTALL_FAILED;
    }
    // The three bands fill the height exactly: with 480 lines they cover 0 to 40, 40 to 440 and
    // 440 to 480. show_progress draws over the same layout, so a changed band height must be
    // changed there too.
    const struct {
        int y, height;
        uint32_t colour;
    } bands[] = {
        {0, 40, UI_BAND_COLOUR},
        {40, screen_height - 80, UI_START_MIDDLE_COLOUR},
        {screen_height - 40, 40, UI_BAND_COLOUR},
    };
    for (const auto& b : bands) {
        printf("DG_DrawRectangle()\n");
        DG_DrawRectangle(ui_surface, 0, b.y, UI_WIDTH, b.height, b.colour, 0);
    }
    printf("DG_DisplayArea() start.\n");
    // Shows the top left 720 by screen_height part of the surface at the window's origin.
    HRESULT shown = DG_DisplayArea(ui_window, 0, 0, UI_WIDTH, screen_height, ui_surface, 0, 0, 1, 255, 0, UI_COLOUR_KEY);
    printf("DG_DisplayArea() end.\n");
    if (shown != S_OK) {
        printf("EnableUI: the screen could not be shown!\n");
        return INSTALL_FAILED;
    }
    return 0;
}

// Runs the steps in order and returns at the first fatal one. Globals set by then keep their
// values, so callers must go by the result and not by a non-null renderer or surface.
int start_ui(const char* font_dir)
{
    const int tv = get_tv_system();

    printf("call initRPCProxy... ");
    // The proxy has to run before the first request below.
    startRPCProxy();
    printf("done. \n");

    printf("call getTVE... ");
    // Kept so that creation and destruction name the same type.
    const VIDEO_TVE_TYPE tve = getTVE();
    printf("done. \n");

    // Only trace output: each function that sends requests prepares its own client record.
    printf("call prepareCLNT... ");
    printf("done. \n");
    printf("call VIDEO_RPC_ToAgent_VideoCreate_0... ");
    if (!video_instance(true, tve))
        return INSTALL_FAILED;
    printf("done. \n");

    publish_program97_words();

    printf("call setDebugFlag... ");
    setDebugFlag(0xA0000002);
    printf("done. \n");

    printf("call VIDEO_RPC_ToAgent_VideoDestroy_0...\n");
    // The instance is already gone when SetVO and SetHDMI send their requests; they do not depend
    // on it.
    if (!video_instance(false, tve))
        return INSTALL_FAILED;
    devio_sync();
    printf("done. \n");

    char font_path[128];
    // A null directory means the current one. The "./" that load_av_images hands out gives
    // ".//arial.ttf", which names the same file. A path over 127 characters is cut.
    snprintf(font_path, sizeof font_path, "%s/arial.ttf", font_dir ? font_dir : ".");
    auto* renderer = new FontRenderer(font_path);
    if (!renderer->has_face()) {
        printf("Can not open the font %s: the screen shows no text.\n", font_path);
        delete renderer;
        // The drawing code tests for null and leaves out text, so the screen still works with its
        // blocks and bands.
        renderer = nullptr;
    } else {
        renderer->set_font_size(32);
        renderer->set_aspect(11, 10);
    }
    // Published only once size and aspect are set. The renderer stays allocated for the progress
    // screen.
    font_renderer = renderer;

    printf("call SetVO() start.\n");
    if (SetVO(tv) != 0)
        return INSTALL_FAILED;
    printf("call SetVO() end.\n");
    printf("call SetHDMI() start.\n");
    if (SetHDMI(tv) != 0)
        return INSTALL_FAILED;
    printf("call SetHDMI() end.\n");
    printf("call EnableUI()\n");
    if (EnableUI(tv) != 0)
        return INSTALL_FAILED;
    printf("call EnableUI() end.\n");
    return 0;
}
