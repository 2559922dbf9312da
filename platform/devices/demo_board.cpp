// demo_board.cpp: the demo board "KVX5521-DEMO": its hooks over the GPIO pins and its
// TV-system map.
#include "board.h"

#include "devio.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Supplies the hooks that demoBoardOpsFill stores in a freshly cleared table, from where the board
// wrappers call them. Three work on GPIO pins, one passes a pin number to a device descriptor, and
// the others answer from constants. They keep no changing state here; pin locking happens inside
// getGPIO and setGPIO.
constexpr int kAudioMutePin = 43;
constexpr int kHotPlugPin = 95;
constexpr int kPin42 = 42;
constexpr int kIrqPin = 78;
constexpr int kBoardValue = 3;  // answered by slot 22; nothing changes it

// VO_STANDARD of TV systems 0-5.
constexpr int32_t kStandardOfTvSystem[6] = {1, 7, 14, 13, 19, 18};

}  // namespace

void demoSetAudioGpio(uint8_t flag) { setGPIO(kAudioMutePin, flag == 1 ? 0 : 1); }

int demoHook6(uint32_t word) { return word == 0 || word == 2 || word == 5 ? 1 : 0; }

void demoMapTvSystem(int32_t tvSystem, int32_t* standard, int32_t* flag)
{
    // A refused call leaves both outputs as they were; system 2 gives standard 14 and flag 1.
    if (!standard || !flag || tvSystem < 0 || tvSystem >= 6)
        return;
    *standard = kStandardOfTvSystem[tvSystem];
    *flag = 1;
}

int demoHook22() { return kBoardValue; }
int demoHook23(uint32_t) { return 7; }
int demoHook24(uint32_t word) { return word == 1 ? 6 : 0; }
// A failed read (-1) also becomes 0, so an unmapped register window looks like an unplugged cable.
int demoHdmiHotPlug() { return getGPIO(kHotPlugPin) == 1 ? 1 : 0; }
int demoHook26() { return getGPIO(kPin42) == 1 ? 1 : 0; }

// The pin goes by value, as the driver reads it.
int demoEnableGpioIrq(int32_t fd)
{
    void* pin = reinterpret_cast<void*>(static_cast<intptr_t>(kIrqPin));
    if (devio_ioctl(fd, BOARD_GPIO_IRQ_ENABLE, pin) < 0) {
        printf("Enabling GPIO interrupt (%d) failed\n", kIrqPin);
        return 0;
    }
    return 1;
}

int demoHook28(int8_t character) { return character == 'N' ? 1 : -1; }

void demoBoardOpsFill(BoardOps* ops)
{
    if (!ops)
        return;
    // Clearing first drops a previous board's hooks; slots not set below stay null and give the
    // wrappers' defaults.
    boardOpsClear(ops);
    snprintf(ops->name, sizeof ops->name, "%s", "KVX5521-DEMO");
    ops->audioHook40.store(demoSetAudioGpio);
    ops->hook6.store(demoHook6);
    ops->mapTvSystem.store(demoMapTvSystem);
    ops->hook22.store(demoHook22);
    ops->hook23.store(demoHook23);
    ops->hook24.store(demoHook24);
    ops->getHDMIHotPlug.store(demoHdmiHotPlug);
    ops->hook26.store(demoHook26);
    ops->hook27.store(demoEnableGpioIrq);
    ops->hook28.store(demoHook28);
}

void demoBoardOpsRelease(BoardOps*) {}
