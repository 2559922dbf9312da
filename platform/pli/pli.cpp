// pli.cpp: opening the platform driver and its views, the register window, driver commands,
// the global lock, task names, the RPC reset and time helpers.
#include "pli.h"
#include "pli_driver.h"
#include "pli_private.h"

#include "devio.h"
#include "osal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/time.h>

namespace {

// Holds -1 while closed. pli_request and pli_handle read it without g_openLock, hence the atomic.
std::atomic<int> g_handle{-1};
// Set by the first successful mapping and never cleared, so addresses already handed out outlive
// pli_close.
std::atomic<BYTE*> g_base{nullptr};
std::mutex g_openLock;  // orders pli_init and pli_close

osal_mutex_t g_hwLock;
std::once_flag g_hwLockOnce;

osal_mutex_t* hw_lock()
{
    // Racing first callers wait here until one of them has created the mutex, so no one locks it
    // half made.
    std::call_once(g_hwLockOnce, [] { osal_MutexCreate(&g_hwLock); });
    return &g_hwLock;
}

}  // namespace

int pli_handle()
{
    return g_handle.load();
}

int pli_request(uint32_t request, void* arg)
{
    // Loaded once, so the check and the ioctl work on the same value even if pli_close swaps in -1
    // between them.
    int handle = g_handle.load();
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    return devio_ioctl(handle, request, arg);
}

int pli_init()
{
    std::lock_guard<std::mutex> guard(g_openLock);
    if (g_handle.load() >= 0)
        return 0;
    int handle = devio_open(PLI_DEVICE, O_RDWR | O_CLOEXEC);
    if (handle < 0) {
        printf("pli_init: cannot open %s: %s\n", PLI_DEVICE, strerror(errno));
        return -1;
    }
    // Only the first open maps; a reopen keeps the old base, because callers may still hold
    // pointers into it.
    if (!g_base.load()) {
        void* base = devio_mmap(nullptr, PLI_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
        if (base == MAP_FAILED) {
            printf("pli_init: cannot map %s: %s\n", PLI_DEVICE, strerror(errno));
            // g_handle is still -1 here, so after this close a later pli_init starts from scratch.
            devio_close(handle);
            return -1;
        }
        g_base.store(static_cast<BYTE*>(base));
    }
    // Stored after the base: a thread that sees the driver open also finds the views mapped.
    g_handle.store(handle);
    pli_watchProbe();
    return 0;
}

int pli_close()
{
    std::lock_guard<std::mutex> guard(g_openLock);
    // The handle is withdrawn before it is closed, so later requests fail with EBADF, as does a
    // second pli_close.
    int handle = g_handle.exchange(-1);
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    return devio_close(handle);
}

BYTE* pli_getBaseAddress()
{
    return g_base.load();
}

BYTE* pli_getUncachedBase()
{
    BYTE* base = g_base.load();
    return base ? base + PLI_UNCACHED_OFFSET : nullptr;
}

// The offset is computed in 32 bits, so that 0xb8000000 lies at base + 0x30000000.
volatile uint32_t* pli_getRegisterAddress(uint32_t address)
{
    BYTE* base = g_base.load();
    if (!base)
        return nullptr;
    // Adding 0x78000000 equals subtracting 0xb8000000 and adding 0x30000000, modulo 2^32:
    // 0xb801b540 becomes 0x3001b540.
    uint32_t offset = address + 0x78000000u;
    return reinterpret_cast<volatile uint32_t*>(base + offset);
}

int pli_driverCommand07() { return pli_request(PLI_REQ_COMMAND07, nullptr); }

int pli_driverCommand12()
{
    // The driver's answer is dropped: the caller gets 1 even while the driver is closed.
    pli_request(PLI_REQ_COMMAND12, nullptr);
    return 1;
}

int pli_driverCommand13()
{
    pli_request(PLI_REQ_COMMAND13, nullptr);
    return 1;
}

int pli_driverCommand14() { return pli_request(PLI_REQ_COMMAND14, nullptr); }
int pli_driverQuery14(void* record44) { return pli_request(PLI_REQ_QUERY14, record44); }
int pli_driverCommand15() { return pli_request(PLI_REQ_COMMAND15, nullptr); }
// The word itself travels in the pointer argument; the driver gets no address to read from.
int pli_driverCommand16(uint32_t word) { return pli_request(PLI_REQ_COMMAND16, pli_value(word)); }
int pli_driverCommand17() { return pli_request(PLI_REQ_COMMAND17, nullptr); }
int pli_driverCommand18(uint32_t word) { return pli_request(PLI_REQ_COMMAND18, pli_value(word)); }

int pli_hwLockInit()
{
    hw_lock();
    return 1;
}

int pli_hwLock()
{
    osal_MutexLock(hw_lock());
    return 1;
}

HRESULT pli_hwUnlock()
{
    return osal_MutexUnlock(hw_lock());
}

// The driver reads 16 bytes: the name is cut to 15 characters and padded with zeros.
int pli_setTaskName(const char* name)
{
    char record[16] = {};
    // A null name sends sixteen zero bytes.
    if (name)
        memcpy(record, name, strnlen(name, sizeof record - 1));
    pli_request(PLI_REQ_TASK_NAME, record);
    return 0;
}

char* pli_getTaskName(int32_t taskId)
{
    static thread_local char buffer[16];
    memset(buffer, 0, sizeof buffer);
    // One buffer serves both ways: the id goes in through the first four bytes and the name comes
    // back over it.
    memcpy(buffer, &taskId, sizeof taskId);
    // A failed query gives an empty string; without this the id's bytes would be returned as text.
    if (pli_request(PLI_REQ_TASK_QUERY, buffer) != 0)
        memset(buffer, 0, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

void pli_resetRPC()
{
    // Uses a handle of its own, so it works without pli_init.
    int handle = devio_open(PLI_RPC_RESET_DEVICE, O_RDONLY);
    if (handle < 0) {
        perror("reset rpc");
        return;
    }
    devio_ioctl(handle, PLI_RPC_REQ_RESET, nullptr);
    devio_close(handle);
}

int64_t pli_getMilliseconds()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened before multiplying, so a 32-bit time_t cannot overflow. 5 s and 250999 us give 5250.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int pli_printLocalTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Microseconds are cut, not rounded, and padded to three digits: 7900 prints as .007.
    printf("%s.%03ld\n", text, static_cast<long>(tv.tv_usec / 1000));
    return 0;
}

int pli_getLocalTime(struct tm* local)
{
    time_t now = time(nullptr);
    localtime_r(&now, local);
    return 0;
}
