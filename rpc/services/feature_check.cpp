// feature_check.cpp: the RPC proxy's start and stop with the standard served programs, the
// chip id and its test, the chip id sent to the audio firmware and the firmware-version check.
#include "feature_check.h"

#include "pli.h"
#include "rpc_agents.h"
#include "rpc_proxy.h"
#include "rpc_services.h"
#include "rpc_stub.h"

#include <assert.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Builds the list of served programs, hands it to the RPC proxy, and checks the firmware before
// the caller goes on. Start and stop share a mutex and a started flag; the version check reads
// that flag without the mutex. The chip id goes from a mapped register through a translation to an
// audio procedure whose reply is waited for, so the register window must be mapped and the proxy's
// threads running first.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept
    __attribute__((__noreturn__));

namespace {

constexpr uint32_t kChipIdRegister = 0xb801a204u;
// The comparison includes this value: 83898 still draws the warning, 83899 does not.
constexpr uint32_t kOldestFirmware = 83898u;

std::mutex g_proxyLock;  // orders start and stop
std::atomic<uint8_t> g_proxyStarted{0};
std::atomic<const void*> g_versionWord{nullptr};

// Folds ids into two families, so 0x0202 becomes 0x1602 and 0x8180 becomes 0xBFEE. Other values
// pass through, including the -1 of an unmapped register.
int32_t translateChipId(int32_t id)
{
    switch (id) {
    case 0x1602:
    case 0x0002:
    case 0x0202:
        return 0x1602;
    case 0x8380:
    case 0x8180:
    case 0xBFEE:
        return 0xBFEE;
    default:
        return id;
    }
}

}  // namespace

int startRPCProxy()
{
    std::lock_guard<std::mutex> guard(g_proxyLock);
    if (g_proxyStarted.load())
        return 1;
    RPC_PROGRAM* list = RPC_RemoteMalloc_register(nullptr);
    list = VIDEO_RPC_ToSystem_register(list);
    list = AUDIO_RPC_ToSystem_register(list);
    list = registerReplyHandler(list);
    // A proxy started elsewhere keeps running: this start failed and is not ours to stop.
    if (initRPCProxy(list) != 1)
        return 0;
    g_proxyStarted.store(1);
    return 1;
}

int stopRPCProxy()
{
    std::lock_guard<std::mutex> guard(g_proxyLock);
    if (!g_proxyStarted.load())
        return 1;
    const int result = deinitRPCProxy();
    g_proxyStarted.store(0);
    return result;
}

int32_t getChipId()
{
    volatile uint32_t* reg = pli_getRegisterAddress(kChipIdRegister);
    if (!reg) {
        printf("getChipId: the register window is not mapped (pli_init first)\n");
        return -1;
    }
    // The mask keeps a real id within 0 to 0xffff, so it cannot be mistaken for the -1 above.
    return static_cast<int32_t>(*reg & 0xffffu);
}

bool chipTest(int32_t value)
{
    const int32_t id = getChipId();
    return id == 15 || (id == 0 && value == 6);
}

void audio_fw_init()
{
    int32_t value = translateChipId(getChipId());
    // Options 7 are wait (1), second ring (2) and audio (4): the request goes to kRpcDevices[1]
    // and the reply is read from kRpcDevices[5].
    const CLNT_STRUCT clnt = prepareCLNT(7, 201, 0);
    HRESULT* reply = AUDIO_RPC_ToAgent_ChipId_0(&value, &clnt);
    const bool ok = reply && !rpcStubFailed(reply) && *reply == S_OK;
    if (reply && !rpcStubFailed(reply))
        free(reply);
    // Called directly rather than through assert(), so the process also ends in builds that define
    // NDEBUG.
    if (!ok)
        __assert_fail("0", "featureCheck", 288, "void audio_fw_init()");
}

void setFirmwareVersionLocation(const void* address) { g_versionWord.store(address); }

void checkFirmwareVersion()
{
    const void* word = g_versionWord.load();
    if (g_proxyStarted.load() && word) {
        const uint32_t version = pli_IPCReadULONG(word);
        if (version <= kOldestFirmware)
            printf("Firmware version is too old! [%d]\n", static_cast<int>(version));
    }
    audio_fw_init();
}
