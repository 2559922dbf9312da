// board_demo.h: the demo board's hooks that reach the HDMI driver (slot 31), and boardOpsInit,
// which installs the whole demo board.
#ifndef PLATFORM_DEVICES_BOARD_DEMO_H
#define PLATFORM_DEVICES_BOARD_DEMO_H

#include "board.h"

#include <stdint.h>

// Slot 31: stores the audio firmware's HDMI audio setting in the driver and, for a new sample
// rate on a plugged HDMI sink, waits up to 20 x 200 ms for the link and sets HDMI audio up.
// Answers S_OK on every path. While one call waits, later ones store their setting and answer
// at once; the waiter sets up the newest.
void demoHdmiSetting(const HDMI_AUDIO_SETTING* setting, RPC_STRUCT* header, HRESULT* result);

// The 200 ms waits go through this hook (osal_Sleep; tests shorten it; null restores it).
void demoBoardSetSleep(void (*sleep)(uint32_t milliseconds));

#endif
