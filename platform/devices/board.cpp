// board.cpp: the board hook table, its wrappers with their fixed defaults, and the table's
// removal (boardOpsInit, which installs the demo board with its HDMI hook, is in board_demo).
#include "board.h"

#include <cstring>
#include <mutex>

// Routes each board call through one shared table of atomic function pointers. A wrapper loads its
// slot once and calls the hook found there; with an empty slot it answers its own fallback or, if
// it returns nothing, does nothing. Removal takes the table mutex and empties the slots one by
// one, while the wrappers take no lock, so a call that races with it gets either the old hook or
// the default.
BoardOps g_boardOps{};

namespace {


template <typename Fn, typename R, typename... A>
R callOr(const std::atomic<Fn>& slot, R fallback, A... args)
{
    // Test and call use this one loaded copy: loading twice could pass the test and then call null
    // if the table is cleared in between.
    Fn fn = slot.load(std::memory_order_acquire);
    // A set hook's answer is final, even when it differs from the fallback: with the demo board
    // boardHook6(3) gives 0, with an empty slot 1.
    return fn ? fn(args...) : fallback;
}

template <typename Fn, typename... A>
void callIf(const std::atomic<Fn>& slot, A... args)
{
    if (Fn fn = slot.load(std::memory_order_acquire))
        fn(args...);
}

// The slots have different pointer types, so f must be a generic callable. A slot added to
// BoardOps must be listed here too, or clearing would leave its old hook in place.
template <typename F>
void forEachSlot(BoardOps& ops, F f)
{
    f(ops.hook0), f(ops.hook1), f(ops.audioHook41), f(ops.audioHook40), f(ops.hook4), f(ops.hook5);
    f(ops.hook6), f(ops.getTVE), f(ops.mapTvSystem), f(ops.hook9), f(ops.hook10), f(ops.hook11);
    f(ops.videoHook9), f(ops.hook13);
    for (auto& slot : ops.hook14_20)
        f(slot);
    f(ops.hook21), f(ops.hook22), f(ops.hook23), f(ops.hook24), f(ops.getHDMIHotPlug), f(ops.hook26);
    f(ops.hook27), f(ops.hook28), f(ops.hook29), f(ops.hdmiMute), f(ops.hdmiSetting), f(ops.hook32);
    f(ops.hook33);
    for (auto& slot : ops.hook34_40)
        f(slot);
}

}  // namespace

// The slots hold nothing but the hook pointers: 41 of them after the name.
static_assert(sizeof(BoardOps) == 32 + 41 * sizeof(void*), "BoardOps holds a name and 41 slots");

void boardOpsClear(BoardOps* ops)
{
    if (!ops)
        return;
    // The name is a plain array, so its writers are ordered by the table lock and not by atomics.
    memset(ops->name, 0, sizeof ops->name);
    forEachSlot(*ops, [](auto& slot) { slot.store(nullptr, std::memory_order_release); });
}

// Built on first use, so it also works during static initialisation. It is not recursive: code
// holding it must not call boardOpsInit or boardOpsDeinit.
std::mutex& boardTableLock()
{
    static std::mutex lock;
    return lock;
}

void boardOpsDeinit()
{
    std::lock_guard<std::mutex> guard(boardTableLock());
    // Release comes first, while the table still holds the board's hooks. A wrapper that loaded a
    // hook earlier may still be running it after this function returns.
    demoBoardOpsRelease(&g_boardOps);
    boardOpsClear(&g_boardOps);
}

int boardHook0(uint32_t word) { return callOr(g_boardOps.hook0, 4, word); }
int boardHook1() { return callOr(g_boardOps.hook1, 4); }
void boardAudioHook41(uint8_t flag) { callIf(g_boardOps.audioHook41, flag); }
void boardAudioHook40(uint8_t flag) { callIf(g_boardOps.audioHook40, flag); }
int boardHook4(uint32_t word) { return callOr(g_boardOps.hook4, 0, word); }
int boardHook5(uint32_t word) { return callOr(g_boardOps.hook5, 0, word); }
int boardHook6(uint32_t word) { return callOr(g_boardOps.hook6, 1, word); }
int getTVE() { return callOr(g_boardOps.getTVE, 0); }
// With an empty slot neither output is written, so a caller that reads them must initialise them
// first.
void mapTvSystem(int32_t tvSystem, int32_t* standard, int32_t* flag) { callIf(g_boardOps.mapTvSystem, tvSystem, standard, flag); }
int boardHook9(uint32_t word1, uint32_t word2) { return callOr(g_boardOps.hook9, 0, word1, word2); }
void boardHook10(uint8_t flag) { callIf(g_boardOps.hook10, flag); }
void boardHook11(uint8_t flag) { callIf(g_boardOps.hook11, flag); }
void boardVideoHook9(uint8_t flag) { callIf(g_boardOps.videoHook9, flag); }
int boardHook13() { return callOr(g_boardOps.hook13, 0); }
// In this run the index is the slot number minus 14: boardHook17 uses element 3.
void boardHook14(uint8_t flag) { callIf(g_boardOps.hook14_20[0], flag); }
void boardHook15(uint8_t flag) { callIf(g_boardOps.hook14_20[1], flag); }
void boardHook16(uint8_t flag) { callIf(g_boardOps.hook14_20[2], flag); }
void boardHook17(uint8_t flag) { callIf(g_boardOps.hook14_20[3], flag); }
void boardHook18(uint8_t flag) { callIf(g_boardOps.hook14_20[4], flag); }
void boardHook19(uint8_t flag) { callIf(g_boardOps.hook14_20[5], flag); }
void boardHook20(uint8_t flag) { callIf(g_boardOps.hook14_20[6], flag); }
int boardHook21(int8_t character) { return callOr(g_boardOps.hook21, -1, character); }
int boardHook22() { return callOr(g_boardOps.hook22, -1); }
int boardHook23(uint32_t word) { return callOr(g_boardOps.hook23, 7, word); }
int boardHook24(uint32_t word) { return callOr(g_boardOps.hook24, 0, word); }
int getHDMIHotPlug() { return callOr(g_boardOps.getHDMIHotPlug, 0); }
int boardHook26() { return callOr(g_boardOps.hook26, 0); }
int boardHook27(int32_t fd) { return callOr(g_boardOps.hook27, 0, fd); }
int boardHook28(int8_t character) { return callOr(g_boardOps.hook28, -1, character); }
int boardHook29() { return callOr(g_boardOps.hook29, 1); }
int boardHook32() { return callOr(g_boardOps.hook32, 0); }
int boardHook33() { return callOr(g_boardOps.hook33, -1); }
void boardHook34(uint8_t flag) { callIf(g_boardOps.hook34_40[0], flag); }
void boardHook35(uint8_t flag) { callIf(g_boardOps.hook34_40[1], flag); }
void boardHook36(uint8_t flag) { callIf(g_boardOps.hook34_40[2], flag); }
void boardHook37(uint8_t flag) { callIf(g_boardOps.hook34_40[3], flag); }
void boardHook38(uint8_t flag) { callIf(g_boardOps.hook34_40[4], flag); }
void boardHook39(uint8_t flag) { callIf(g_boardOps.hook34_40[5], flag); }
void boardHook40(uint8_t flag) { callIf(g_boardOps.hook34_40[6], flag); }
