// videoout.cpp: the VideoOut methods: one record and one procedure each, the standard's
// picture size, the HDMI switch after a new standard, and the standard and display windows
// taken from the settings object.
#include "videoout.h"

#include "board.h"
#include "hdmi.h"
#include "rpc_agents.h"
#include "rpc_stub.h"
#include "setup_class.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Turns display requests into argument records, sends them to the video firmware over one client
// handle and reduces the replies to an HRESULT. Two paths do more. A change of standard also
// switches HDMI once a reply has come, and its settings-driven variant first gathers the arguments
// from the settings object and the HDMI code. Display windows take two steps: this table is filled
// per plane and TV system without contacting the firmware, and ApplyDisplayWindows later sends the
// cells of the current TV system, so the cells must be set before that call.
VO_RECTANGLE g_DisplayWindowTable[VO_WINDOW_PLANES][VO_WINDOW_SYSTEMS];

namespace {

// Private to this file, so code elsewhere that touches the table directly cannot take it.
std::mutex g_windowLock;  // a cell is read and written whole

// The firmware's HRESULT from a reply record, which is freed; E_FAIL when there is none.
HRESULT answer(HRESULT* reply, const char* method)
{
    // Tested before the dereference below, because a call without an answer leaves no HRESULT to
    // read.
    if (!reply || rpcStubFailed(reply)) {
        printf("VideoOut::%s: no reply from the video firmware\n", method);
        return E_FAIL;
    }
    // Copied out first, since the record is gone after free; callers must not touch the reply once
    // it has been passed in here.
    const HRESULT result = *reply;
    free(reply);
    return result;
}

uint8_t inverted(bool f) { return static_cast<uint8_t>(f ? 0 : 1); }

// TV system of a standard for the HDMI switch, or -1 for none.
int32_t tvSystemOfStandard(VO_STANDARD standard)
{
    // Standards that differ in picture size can share a TV system, as the HDMI switch needs only
    // the system.
    switch (standard) {
    case 0: case 1: case 2: case 10:
        return VIDEO_NTSC;
    case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 11: case 12:
        return VIDEO_PAL;
    case 13:
        return VIDEO_HD720_60HZ;
    case 14:
        return VIDEO_HD720_50HZ;
    case 18: case 25:
        return VIDEO_HD1080_60HZ;
    case 19: case 26:
        return VIDEO_HD1080_50HZ;
    case 22:
        return 6;
    case 24:
        return 7;
    // Standards such as 15 to 17, 20, 21 and 23 have a picture size in GetStandardSize but no TV
    // system here; -1 makes SetVideoStandard leave HDMI as it is.
    default:
        return -1;
    }
}

// Guards both table indexes, including negative ones, and has to run before any access to
// g_DisplayWindowTable.
bool validCell(int32_t plane, int32_t tvSystem)
{
    return plane >= 0 && plane < VO_WINDOW_PLANES && tvSystem >= 0 && tvSystem < VO_WINDOW_SYSTEMS;
}

}  // namespace

// The handle is prepared once per object, and the methods lend its address to every stub call.
VideoOut::VideoOut() : m_clnt(prepareCLNT(3, 100, 0)) {}
VideoOut::~VideoOut() {}

HRESULT VideoOut::GetStandardSize(VO_STANDARD standard, int32_t* width, int32_t* height)
{
    if (!width || !height) {
        printf("VideoOut::GetStandardSize: no place for the size\n");
        return E_FAIL;
    }
    int32_t w = 0, h = 0;
    // The unsigned view turns a negative standard into a huge number: -1 becomes 4294967295,
    // matches no range and ends in S_FALSE instead of passing the s <= 2 test.
    const uint32_t s = static_cast<uint32_t>(standard);
    if (s <= 2 || s == 10) {
        w = 720, h = 480;
    } else if ((s >= 3 && s <= 9) || s == 11) {
        w = 720, h = 576;
    } else if (s >= 13 && s <= 17) {
        w = 1280, h = 720;
    } else if ((s >= 18 && s <= 22) || s == 25 || s == 26) {
        w = 1920, h = 1080;
    } else if (s == 23) {
        w = 640, h = 480;
    } else if (s == 24) {
        w = 800, h = 600;
    } else {
        // Width and height stay untouched here. S_FALSE counts as success in the usual HRESULT
        // test, so a caller must compare with S_OK before using the size.
        return S_FALSE;
    }
    *width = w;
    *height = h;
    return S_OK;
}

HRESULT VideoOut::SetVideoStandard(VO_STANDARD standard, uint8_t progressive, uint8_t useHdmi, uint8_t outputFlag,
                                   VIDEO_ENUM_9 boardValue)
{
    // Done before the record is built, so that the firmware and the HDMI lookup see the same
    // standard: 19 with progressive 1 goes out as 26, and 18 as 25. Only the exact value 1 counts
    // as progressive, here and in the HDMI call below.
    if (standard == 19 && progressive == 1)
        standard = 26;
    else if (standard == 18 && progressive == 1)
        standard = 25;
    VIDEO_ARG_3010 arg{standard, progressive, useHdmi, outputFlag, boardValue};
    HRESULT* reply = VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&arg, &m_clnt);
    // Checked apart from answer(), whose E_FAIL for a missing reply could not be told from an
    // E_FAIL sent by the firmware. Any real reply, even a failing one, goes on to the HDMI switch.
    if (!reply || rpcStubFailed(reply))
        return answer(reply, "SetVideoStandard");  // the standard did not go out: HDMI stays
    const HRESULT result = answer(reply, "SetVideoStandard");
    const int32_t system = tvSystemOfStandard(standard);
    if (system >= 0)
        HDMI_SetTVSystem(system, progressive == 1 ? VIDEO_PROGRESSIVE : VIDEO_INTERLACED);
    return result;
}

HRESULT VideoOut::SetDisplayWindowRect(int32_t plane, int32_t tvSystem, VO_RECTANGLE rect)
{
    if (!validCell(plane, tvSystem)) {
        printf("VideoOut::SetDisplayWindowRect: no cell for plane %d, TV system %d\n", plane, tvSystem);
        return E_FAIL;
    }
    // Held for the whole assignment, so that ApplyDisplayWindows never copies a rectangle that is
    // half old and half new.
    std::lock_guard<std::mutex> guard(g_windowLock);
    g_DisplayWindowTable[plane][tvSystem] = rect;
    return S_OK;
}

HRESULT VideoOut::SetVideoStandardFromSetup()
{
    SetupClass* setup = get_setup_instance();
    if (!setup) {
        printf("VideoOut::SetVideoStandardFromSetup: no settings object\n");
        return E_FAIL;
    }
    const int32_t tvSystem = setup->GetTvSystem();
    // Both start at -1 so that a value mapTvSystem leaves unset is caught by the test below,
    // before anything is sent.
    int32_t standard = -1, boardValue = -1;
    mapTvSystem(tvSystem, &standard, &boardValue);
    if (standard < 0 || boardValue < 0) {
        printf("VideoOut::SetVideoStandardFromSetup: the board maps no standard for TV system %d\n", tvSystem);
        return E_FAIL;
    }
    setup = get_setup_instance();
    // Any nonzero setting becomes 1, and a settings object that is no longer there counts as 0.
    const uint8_t outputFlag = setup && setup->GetVideoOutFlag() != 0 ? 1 : 0;
    setup = get_setup_instance();
    const uint8_t progressive = setup && setup->GetTvStandard() != 0 ? 1 : 0;
    const uint8_t useHdmi = static_cast<uint8_t>(HDMI_GetUseHDMI() & 0xff);
    // The standard may still change on the way: if the board maps to 18 and GetTvStandard is
    // nonzero, progressive is 1 and the firmware receives 25.
    return SetVideoStandard(standard, progressive, useHdmi, outputFlag, boardValue);
}

HRESULT VideoOut::ApplyDisplayWindows(VO_COLOR color, uint8_t flag)
{
    // All rectangles are collected before the first one is sent, so a missing settings object or
    // an unknown TV system fails with no plane reconfigured.
    VO_RECTANGLE rects[VO_WINDOW_PLANES];
    for (int plane = 0; plane < VO_WINDOW_PLANES; ++plane) {
        SetupClass* setup = get_setup_instance();
        if (!setup) {
            printf("VideoOut::ApplyDisplayWindows: no settings object\n");
            return E_FAIL;
        }
        const int32_t tvSystem = setup->GetTvSystem();
        if (!validCell(plane, tvSystem)) {
            printf("VideoOut::ApplyDisplayWindows: no windows for TV system %d\n", tvSystem);
            return E_FAIL;
        }
        // Released at the end of each pass, so no lock is held during the firmware calls below and
        // SetDisplayWindowRect need not wait for them.
        std::lock_guard<std::mutex> guard(g_windowLock);
        rects[plane] = g_DisplayWindowTable[plane][tvSystem];
    }
    // Each plane gets its stored rectangle in both rectangle arguments.
    for (int plane = 0; plane < VO_WINDOW_PLANES; ++plane)
        ConfigureDisplayWindow(plane, rects[plane], rects[plane], color, flag);
    return S_OK;
}

HRESULT VideoOut::P3020(VIDEO_ENUM_12 value)
{
    // A single value needs no record: the stub gets the address of the by-value parameter, which
    // lives until the call returns.
    return answer(VIDEO_RPC_VOUT_ToAgent_P3020_0(&value, &m_clnt), "P3020");
}

HRESULT VideoOut::SetBackground(VO_COLOR color, uint8_t enable)
{
    VIDEO_ARG_3030 arg{color, enable};
    return answer(VIDEO_RPC_VOUT_ToAgent_SetBackground_0(&arg, &m_clnt), "SetBackground");
}

HRESULT VideoOut::P3040(uint8_t a, uint8_t b)
{
    VIDEO_ARG_3040 arg{a, b};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3040_0(&arg, &m_clnt), "P3040");
}

HRESULT VideoOut::P3050(uint8_t a, VIDEO_ENUM_13 b)
{
    VIDEO_ARG_3050 arg{a, b};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3050_0(&arg, &m_clnt), "P3050");
}

HRESULT VideoOut::P3060(uint8_t a, VIDEO_ENUM_14 b)
{
    VIDEO_ARG_3060 arg{a, b};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3060_0(&arg, &m_clnt), "P3060");
}

HRESULT VideoOut::P3070(uint8_t a, VIDEO_ENUM_15 b)
{
    VIDEO_ARG_3070 arg{a, b};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3070_0(&arg, &m_clnt), "P3070");
}

HRESULT VideoOut::ConfigureDisplayWindow(VO_PLANE plane, VO_RECTANGLE rect1, VO_RECTANGLE rect2, VO_COLOR color,
                                         uint8_t flag)
{
    VIDEO_ARG_3080 arg{plane, rect1, rect2, color, flag};
    return answer(VIDEO_RPC_VOUT_ToAgent_ConfigureDisplayWindow_0(&arg, &m_clnt), "ConfigureDisplayWindow");
}

HRESULT VideoOut::P3090(uint8_t value)
{
    return answer(VIDEO_RPC_VOUT_ToAgent_P3090_0(&value, &m_clnt), "P3090");
}

HRESULT VideoOut::SetRescaleMode(VO_PLANE plane, VO_RESCALE_MODE mode, VO_RECTANGLE rect)
{
    // The record's last field is fixed at 0; callers have no way to set it.
    VIDEO_ARG_3100 arg{plane, mode, rect, 0};
    return answer(VIDEO_RPC_VOUT_ToAgent_SetRescaleMode_0(&arg, &m_clnt), "SetRescaleMode");
}

HRESULT VideoOut::SetDeintMode(VO_PLANE plane, VO_DEINT_MODE mode)
{
    VIDEO_ARG_3110 arg{plane, mode};
    return answer(VIDEO_RPC_VOUT_ToAgent_SetDeintMode_0(&arg, &m_clnt), "SetDeintMode");
}

HRESULT VideoOut::P3120(VO_PLANE plane, VO_RECTANGLE rect)
{
    VIDEO_ARG_3120 arg{plane, rect};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3120_0(&arg, &m_clnt), "P3120");
}

HRESULT VideoOut::ConfigureOSD(VIDEO_ENUM_16 mode, const int16_t* coefficients)
{
    if (!coefficients) {
        printf("VideoOut::ConfigureOSD: no coefficients\n");
        return E_FAIL;
    }
    VIDEO_ARG_3130 arg{};
    arg.mode = mode;
    // The length comes from the record's array, not from the caller, so coefficients must point to
    // at least that many bytes; a shorter array would be read past its end.
    memcpy(arg.coefficients, coefficients, sizeof arg.coefficients);
    return answer(VIDEO_RPC_VOUT_ToAgent_ConfigureOSD_0(&arg, &m_clnt), "ConfigureOSD");
}

HRESULT VideoOut::P3140(VO_RECTANGLE rect, VIDEO_ENUM_17 e, int32_t n, uint8_t b)
{
    VIDEO_ARG_3140 arg{rect, e, n, b};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3140_0(&arg, &m_clnt), "P3140");
}

HRESULT VideoOut::P3151(uint8_t a, uint8_t b, VO_RECTANGLE rect, VIDEO_ENUM_17 e, int32_t n, uint8_t c, uint16_t p,
                        uint16_t q, uint16_t r, int32_t m, bool f)
{
    // The braces fill the record by position, so the order must follow its field order. The last
    // field carries the opposite of f: true goes out as 0 and false as 1, as in the other methods
    // here that take a bool.
    VIDEO_ARG_3151 arg{a, b, rect, e, n, c, p, q, r, m, inverted(f)};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3151_0(&arg, &m_clnt), "P3151");
}

HRESULT VideoOut::P3161(uint8_t a, bool f)
{
    VIDEO_ARG_3161 arg{a, inverted(f)};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3161_0(&arg, &m_clnt), "P3161");
}

HRESULT VideoOut::P3171(uint8_t a, uint16_t b, uint16_t c, uint16_t d, int32_t n, bool f)
{
    VIDEO_ARG_3171 arg{a, b, c, d, n, inverted(f)};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3171_0(&arg, &m_clnt), "P3171");
}

HRESULT VideoOut::P3181(uint8_t a, bool f)
{
    VIDEO_ARG_3181 arg{a, inverted(f)};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3181_0(&arg, &m_clnt), "P3181");
}

HRESULT VideoOut::P3182(VO_RECTANGLE rect1, VO_RECTANGLE rect2, bool f)
{
    VIDEO_ARG_3182 arg{rect1, rect2, inverted(f)};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3182_0(&arg, &m_clnt), "P3182");
}

HRESULT VideoOut::P3183(VIDEO_ENUM_18 e, VO_RECTANGLE rect1, VO_RECTANGLE rect2, bool f)
{
    VIDEO_ARG_3183 arg{e, rect1, rect2, inverted(f)};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3183_0(&arg, &m_clnt), "P3183");
}

HRESULT VideoOut::P3190(int8_t a, int8_t b, const VO_COLOR* colors, VIDEO_ENUM_16 e, int32_t n)
{
    if (!colors) {
        printf("VideoOut::P3190: no colours\n");
        return E_FAIL;
    }
    VIDEO_ARG_3190 arg{};
    arg.f0 = a;
    arg.f1 = b;
    // As in ConfigureOSD, the caller must supply as many colours as the record's array holds.
    memcpy(arg.colors, colors, sizeof arg.colors);
    arg.f20 = e;
    arg.f24 = n;
    return answer(VIDEO_RPC_VOUT_ToAgent_P3190_0(&arg, &m_clnt), "P3190");
}

HRESULT VideoOut::P3200(uint16_t a, uint16_t b)
{
    VIDEO_ARG_3200 arg{a, b};
    return answer(VIDEO_RPC_VOUT_ToAgent_P3200_0(&arg, &m_clnt), "P3200");
}

// This procedure takes no argument, hence the null pointer in place of a record.
HRESULT VideoOut::P3210() { return answer(VIDEO_RPC_VOUT_ToAgent_P3210_0(nullptr, &m_clnt), "P3210"); }

HRESULT VideoOut::P3220(uint8_t value) { return answer(VIDEO_RPC_VOUT_ToAgent_P3220_0(&value, &m_clnt), "P3220"); }
HRESULT VideoOut::P3230(uint8_t value) { return answer(VIDEO_RPC_VOUT_ToAgent_P3230_0(&value, &m_clnt), "P3230"); }
HRESULT VideoOut::P3240(uint8_t value) { return answer(VIDEO_RPC_VOUT_ToAgent_P3240_0(&value, &m_clnt), "P3240"); }
HRESULT VideoOut::P3250(uint8_t value) { return answer(VIDEO_RPC_VOUT_ToAgent_P3250_0(&value, &m_clnt), "P3250"); }
HRESULT VideoOut::P3255(uint8_t value) { return answer(VIDEO_RPC_VOUT_ToAgent_P3255_0(&value, &m_clnt), "P3255"); }
