// watch.cpp: the processor's hardware watch point: armed through "/dev/watch", read and
// cleared in the watch registers (through the device where the registers are out of reach).
#include "pli.h"
#include "pli_driver.h"
#include "pli_private.h"

#include "devio.h"

#include <atomic>
#include <fcntl.h>

#if defined(__mips__) && !defined(PLI_WATCH_THROUGH_DEVICE)
#define PLI_WATCH_REGISTERS 1
#endif

namespace {

std::atomic<bool> g_available{false};

// One request on a handle of its own, closed again: answers the request's answer, -1 when
// the device does not open.
int watch_request(uint32_t request, void* arg)
{
    int handle = devio_open(PLI_WATCH_DEVICE, O_RDONLY | O_CLOEXEC);
    if (handle < 0)
        return -1;
    int answer = devio_ioctl(handle, request, arg);
    devio_close(handle);
    return answer;
}

#ifdef PLI_WATCH_REGISTERS
// WatchLo is coprocessor 0 register 18, WatchHi register 19.
uint32_t read_watch_lo()
{
    uint32_t value;
    __asm__ __volatile__("mfc0 %0, $18" : "=r"(value));
    return value;
}

void write_watch(uint32_t hi, uint32_t lo)
{
    __asm__ __volatile__("mtc0 %0, $19\n\tmtc0 %1, $18" : : "r"(hi), "r"(lo));
}
#endif

}  // namespace

void pli_watchProbe()
{
    int handle = devio_open(PLI_WATCH_DEVICE, O_RDONLY | O_CLOEXEC);
    g_available.store(handle >= 0);
    if (handle >= 0)
        devio_close(handle);
}

int pli_setWatchPoint(uint32_t address, uint32_t mode)
{
    if (!g_available.load())
        return 0;
    PLI_WATCH_REQUEST request = {address, mode};
    return watch_request(PLI_WATCH_REQ_SET, &request) < 0 ? 0 : 1;
}

int pli_getWatchPoint(uint32_t* address, uint32_t* mode)
{
    if (!g_available.load())
        return 0;
#ifdef PLI_WATCH_REGISTERS
    uint32_t lo = read_watch_lo();
#else
    uint32_t lo = 0;
    if (watch_request(PLI_WATCH_REQ_READ, &lo) < 0)
        return 0;
#endif
    if (address)
        *address = lo & ~PLI_WATCH_MODE_BITS;
    if (mode)
        *mode = lo & PLI_WATCH_MODE_BITS;
    return 1;
}

int pli_clearWatchPoint()
{
    if (!g_available.load())
        return 0;
#ifdef PLI_WATCH_REGISTERS
    write_watch(0, 0);
    return 1;
#else
    return watch_request(PLI_WATCH_REQ_CLEAR, nullptr) < 0 ? 0 : 1;
#endif
}
