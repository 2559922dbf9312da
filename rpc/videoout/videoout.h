// videoout.h: VideoOut, the system's client of the video firmware's output stage (video agent
// procedures 3010-3255), with the HDMI switch that follows a new video standard and the
// process-wide table of display-window rectangles.
#ifndef RPC_VIDEOOUT_VIDEOOUT_H
#define RPC_VIDEOOUT_VIDEOOUT_H

#include "hresult.h"
#include "rpc_records.h"
#include "rpc_struct.h"

#include <stdint.h>

// Rows: video plane 0 and 1; columns: TV system 0-7. All zero at start.
#define VO_WINDOW_PLANES 2
#define VO_WINDOW_SYSTEMS 8
extern VO_RECTANGLE g_DisplayWindowTable[VO_WINDOW_PLANES][VO_WINDOW_SYSTEMS];

// Every RPC method answers the firmware's HRESULT, or E_FAIL with a message when the request
// was not written or no reply came (no reply is read or freed then). Refused arguments are
// answered E_FAIL with a message and nothing is sent.
class VideoOut {
public:
    VideoOut();
    ~VideoOut();

    // S_OK with the picture size, or S_FALSE (outputs untouched) for a standard without one.
    HRESULT GetStandardSize(VO_STANDARD standard, int32_t* width, int32_t* height);
    HRESULT SetVideoStandard(VO_STANDARD standard, uint8_t progressive, uint8_t useHdmi, uint8_t outputFlag,
                             VIDEO_ENUM_9 boardValue);
    // Plane 0-1, TV system 0-7; E_FAIL for other cells.
    HRESULT SetDisplayWindowRect(int32_t plane, int32_t tvSystem, VO_RECTANGLE rect);
    HRESULT SetVideoStandardFromSetup();
    HRESULT ApplyDisplayWindows(VO_COLOR color, uint8_t flag);

    HRESULT P3020(VIDEO_ENUM_12 value);
    HRESULT SetBackground(VO_COLOR color, uint8_t enable);
    HRESULT P3040(uint8_t a, uint8_t b);
    HRESULT P3050(uint8_t a, VIDEO_ENUM_13 b);
    HRESULT P3060(uint8_t a, VIDEO_ENUM_14 b);
    HRESULT P3070(uint8_t a, VIDEO_ENUM_15 b);
    HRESULT ConfigureDisplayWindow(VO_PLANE plane, VO_RECTANGLE rect1, VO_RECTANGLE rect2, VO_COLOR color,
                                   uint8_t flag);
    HRESULT P3090(uint8_t value);
    HRESULT SetRescaleMode(VO_PLANE plane, VO_RESCALE_MODE mode, VO_RECTANGLE rect);
    HRESULT SetDeintMode(VO_PLANE plane, VO_DEINT_MODE mode);
    HRESULT P3120(VO_PLANE plane, VO_RECTANGLE rect);
    HRESULT ConfigureOSD(VIDEO_ENUM_16 mode, const int16_t* coefficients);  // 12 coefficients
    HRESULT P3140(VO_RECTANGLE rect, VIDEO_ENUM_17 e, int32_t n, uint8_t b);
    HRESULT P3151(uint8_t a, uint8_t b, VO_RECTANGLE rect, VIDEO_ENUM_17 e, int32_t n, uint8_t c, uint16_t p,
                  uint16_t q, uint16_t r, int32_t m, bool f);
    HRESULT P3161(uint8_t a, bool f);
    HRESULT P3171(uint8_t a, uint16_t b, uint16_t c, uint16_t d, int32_t n, bool f);
    HRESULT P3181(uint8_t a, bool f);
    HRESULT P3182(VO_RECTANGLE rect1, VO_RECTANGLE rect2, bool f);
    HRESULT P3183(VIDEO_ENUM_18 e, VO_RECTANGLE rect1, VO_RECTANGLE rect2, bool f);
    HRESULT P3190(int8_t a, int8_t b, const VO_COLOR* colors, VIDEO_ENUM_16 e, int32_t n);  // 4 colours
    HRESULT P3200(uint16_t a, uint16_t b);
    HRESULT P3210();
    HRESULT P3220(uint8_t value);
    HRESULT P3230(uint8_t value);
    HRESULT P3240(uint8_t value);
    HRESULT P3250(uint8_t value);
    HRESULT P3255(uint8_t value);

private:
    CLNT_STRUCT m_clnt;
};

#endif
