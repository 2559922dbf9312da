// board.h: the board hook table (BoardOps) with its wrappers and their fixed defaults, the
// demo board "KVX5521-DEMO", and the GPIO pins read and driven through the register window.
#ifndef PLATFORM_DEVICES_BOARD_H
#define PLATFORM_DEVICES_BOARD_H

#include "hresult.h"

#include <atomic>
#include <mutex>
#include <stdint.h>

struct RPC_STRUCT;
struct HDMI_AUDIO_SETTING;

// Argument shapes: a flag is an unsigned byte, a character a signed byte, a word 32 bits.
typedef int (*BoardWordHook)(uint32_t word);
typedef int (*BoardResultHook)();
typedef void (*BoardFlagHook)(uint8_t flag);
typedef int (*BoardCharHook)(int8_t character);
typedef int (*BoardTwoWordHook)(uint32_t word1, uint32_t word2);
typedef int (*BoardFdHook)(int32_t fd);
// TV system (VIDEO_SYSTEM) in; VO_STANDARD and the board's flag out.
typedef void (*BoardMapTvSystemHook)(int32_t tvSystem, int32_t* standard, int32_t* flag);
// The audio firmware's HDMI calls, made directly by the RPC services; the hook stores the result.
typedef void (*BoardHdmiMuteHook)(const int32_t* mute, RPC_STRUCT* header, HRESULT* result);
typedef void (*BoardHdmiSettingHook)(const HDMI_AUDIO_SETTING* setting, RPC_STRUCT* header, HRESULT* result);

// The table: a name and 41 slots in slot order. Every slot is atomic and read once per call,
// so boardOpsInit and boardOpsDeinit may run while wrappers are called.
struct BoardOps {
    char name[32];
    std::atomic<BoardWordHook> hook0;              // 0
    std::atomic<BoardResultHook> hook1;            // 1
    std::atomic<BoardFlagHook> audioHook41;        // 2
    std::atomic<BoardFlagHook> audioHook40;        // 3
    std::atomic<BoardWordHook> hook4;              // 4
    std::atomic<BoardWordHook> hook5;              // 5
    std::atomic<BoardWordHook> hook6;              // 6
    std::atomic<BoardResultHook> getTVE;           // 7
    std::atomic<BoardMapTvSystemHook> mapTvSystem; // 8
    std::atomic<BoardTwoWordHook> hook9;           // 9
    std::atomic<BoardFlagHook> hook10;             // 10
    std::atomic<BoardFlagHook> hook11;             // 11
    std::atomic<BoardFlagHook> videoHook9;         // 12
    std::atomic<BoardResultHook> hook13;           // 13
    std::atomic<BoardFlagHook> hook14_20[7];       // 14-20
    std::atomic<BoardCharHook> hook21;             // 21
    std::atomic<BoardResultHook> hook22;           // 22
    std::atomic<BoardWordHook> hook23;             // 23
    std::atomic<BoardWordHook> hook24;             // 24
    std::atomic<BoardResultHook> getHDMIHotPlug;   // 25
    std::atomic<BoardResultHook> hook26;           // 26
    std::atomic<BoardFdHook> hook27;               // 27
    std::atomic<BoardCharHook> hook28;             // 28
    std::atomic<BoardResultHook> hook29;           // 29
    std::atomic<BoardHdmiMuteHook> hdmiMute;       // 30
    std::atomic<BoardHdmiSettingHook> hdmiSetting; // 31
    std::atomic<BoardResultHook> hook32;           // 32
    std::atomic<BoardResultHook> hook33;           // 33
    std::atomic<BoardFlagHook> hook34_40[7];       // 34-40
};

// Zero at start: every wrapper then answers its default.
extern BoardOps g_boardOps;

// Clears the table (name and every slot).
void boardOpsClear(BoardOps* ops);

// boardOpsInit installs the demo board with its HDMI hook (in the board_demo library, which
// links the HDMI driver); boardOpsDeinit releases it and clears the table. Both hold
// boardTableLock.
void boardOpsInit();
void boardOpsDeinit();
std::mutex& boardTableLock();

// The wrappers: the slot's hook when set, else the default noted.
int boardHook0(uint32_t word);      // 4
int boardHook1();                   // 4
void boardAudioHook41(uint8_t flag);
void boardAudioHook40(uint8_t flag);
int boardHook4(uint32_t word);      // 0
int boardHook5(uint32_t word);      // 0
int boardHook6(uint32_t word);      // 1
int getTVE();                       // 0
void mapTvSystem(int32_t tvSystem, int32_t* standard, int32_t* flag);
int boardHook9(uint32_t word1, uint32_t word2);  // 0
void boardHook10(uint8_t flag);
void boardHook11(uint8_t flag);
void boardVideoHook9(uint8_t flag);
int boardHook13();                  // 0
void boardHook14(uint8_t flag);
void boardHook15(uint8_t flag);
void boardHook16(uint8_t flag);
void boardHook17(uint8_t flag);
void boardHook18(uint8_t flag);
void boardHook19(uint8_t flag);
void boardHook20(uint8_t flag);
int boardHook21(int8_t character);  // -1
int boardHook22();                  // -1
int boardHook23(uint32_t word);     // 7
int boardHook24(uint32_t word);     // 0
int getHDMIHotPlug();               // 0
int boardHook26();                  // 0
int boardHook27(int32_t fd);        // 0
int boardHook28(int8_t character);  // -1
int boardHook29();                  // 1
int boardHook32();                  // 0
int boardHook33();                  // -1
void boardHook34(uint8_t flag);
void boardHook35(uint8_t flag);
void boardHook36(uint8_t flag);
void boardHook37(uint8_t flag);
void boardHook38(uint8_t flag);
void boardHook39(uint8_t flag);
void boardHook40(uint8_t flag);

// The demo board. demoBoardOpsFill clears the table, names it "KVX5521-DEMO" and sets the
// slots of the hooks below; the HDMI-setting hook (slot 31) calls the HDMI driver and is set
// by the target that links both. demoBoardOpsRelease has nothing to release.
void demoBoardOpsFill(BoardOps* ops);
void demoBoardOpsRelease(BoardOps* ops);
void demoSetAudioGpio(uint8_t flag);   // 3: pin 43 low for flag 1, else high
int demoHook6(uint32_t word);          // 6: 1 for 0, 2 and 5
void demoMapTvSystem(int32_t tvSystem, int32_t* standard, int32_t* flag);  // 8
int demoHook22();                      // 22: the board value, 3
int demoHook23(uint32_t word);         // 23: 7
int demoHook24(uint32_t word);         // 24: 6 for 1
int demoHdmiHotPlug();                 // 25: pin 95
int demoHook26();                      // 26: pin 42
int demoEnableGpioIrq(int32_t fd);     // 27: pin 78's interrupt on fd; 1, or 0 when refused
int demoHook28(int8_t character);      // 28: 1 for 'N', else -1

// The GPIO interrupt-enable request: write of one int, type 'r', number 1.
#define BOARD_GPIO_IRQ_ENABLE 0x80047201u

// GPIO pins 0-108 in banks of 32 (bank = pin / 32, bit = pin % 32).
#define GPIO_PIN_COUNT 109
#define GPIO_DIR_BASE 0xb801b100u  // bit set: output
#define GPIO_OUT_BASE 0xb801b110u
#define GPIO_IN_BASE 0xb801b120u

// getGPIO switches the pin to input and answers its level (0 or 1); setGPIO switches it to
// output and drives value != 0 high (answers 0). Both answer -1 after a message, touching no
// register, for a pin outside 0-108 or before the register window is mapped. One lock
// orders every read-modify-write, so threads driving pins of one bank lose no update.
int getGPIO(int pin);
int setGPIO(int pin, int value);

#endif
