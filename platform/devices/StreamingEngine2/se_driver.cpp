// se_driver.cpp: the Streaming Engine driver: sets up the main ring and the sub-queue area,
// writes commands, widens the engine's 16-bit counts to 64 bits and waits for them.
#include "se_driver.h"
#include "se_private.h"

#include "devio.h"
#include "engine_io.h"
#include "osal_assert.h"
#include "pli.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr int kRings = 3;
constexpr uint32_t kReleaseWordPhys = 0xdc;
constexpr uint32_t kReleaseBit = 0x01000000;
constexpr uint32_t kPollMicroseconds = 200;

struct SE_DEVICE_INFO {
    volatile uint32_t* ringUncached;
    void* ringCached;
    uint32_t ringStart;
    uint32_t ringEnd;
    uint32_t writeOffset;
    uintptr_t addressDelta;
    uint32_t ringSize;
    uint64_t issued[kRings];
    uint64_t executed[kRings];
    uint32_t pending[SE_SUBQUEUE_COUNT];
    uint16_t lastRegister[kRings];  // the hardware counts as last folded into executed
};

// The ring mutex exists from program start and is recursive: se_lock may bracket encoders.
pthread_mutex_t g_ringMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int hSeFileHandle = -1;
SE_DEVICE_INFO* pSeDeviceInfo = nullptr;  // made at the first open, kept with its counts
std::atomic<uint32_t> g_stallMs{3000};

// The sub-queue area, registered with the device, kept across close and open.
BYTE* g_areaCached = nullptr;
BYTE* g_areaUncached = nullptr;
uint32_t g_areaPhys = 0;
int g_inUse = 0;
volatile uint32_t* g_releaseWord = nullptr;

struct Registers {
    volatile uint32_t* base;
    volatile uint32_t* limit;
    volatile uint32_t* read[kRings];
    volatile uint32_t* write[kRings];
    volatile uint32_t* control;
    volatile uint32_t* executed[kRings];
    volatile uint32_t* dcuPicture;
    volatile uint32_t* dcuConfig;
    volatile uint32_t* dcuSelect;
} g_reg;

class RingLock {
public:
    RingLock() { pthread_mutex_lock(&g_ringMutex); }
    ~RingLock() { pthread_mutex_unlock(&g_ringMutex); }
    RingLock(const RingLock&) = delete;
    RingLock& operator=(const RingLock&) = delete;
};

bool is_open()
{
    return hSeFileHandle != -1 && pSeDeviceInfo && pSeDeviceInfo->ringCached;
}

void map_registers()
{
    g_reg.base = pli_getRegisterAddress(SE_REG_RING_BASE);
    g_reg.limit = pli_getRegisterAddress(SE_REG_RING_LIMIT);
    for (int r = 0; r < kRings; ++r) {
        g_reg.read[r] = pli_getRegisterAddress(SE_REG_READ_POINTER(r));
        g_reg.write[r] = pli_getRegisterAddress(SE_REG_WRITE_POINTER(r));
        g_reg.executed[r] = pli_getRegisterAddress(SE_REG_EXECUTED(r));
    }
    g_reg.control = pli_getRegisterAddress(SE_REG_CONTROL);
    g_reg.dcuPicture = pli_getRegisterAddress(SE_DCU_PICTURE);
    g_reg.dcuConfig = pli_getRegisterAddress(SE_DCU_CONFIG);
    g_reg.dcuSelect = pli_getRegisterAddress(SE_DCU_SELECT);
}

SE_SUBQUEUE_HEADER* header(int index)
{
    return reinterpret_cast<SE_SUBQUEUE_HEADER*>(g_areaUncached + index * SE_SUBQUEUE_SIZE);
}

volatile uint32_t* field(uint32_t& word)
{
    return &word;
}

// Folds the ring's 16-bit hardware count into its 64-bit executed count (under the mutex).
// The count only moves forward, so the distance from the last value read is what was
// executed since, wraps included.
void se_updateExecutedCount(int ring)
{
    SE_DEVICE_INFO* info = pSeDeviceInfo;
    if (!info || !g_reg.executed[ring])
        return;
    uint16_t value = static_cast<uint16_t>(engine_read(g_reg.executed[ring]));
    info->executed[ring] += static_cast<uint16_t>(value - info->lastRegister[ring]);
    info->lastRegister[ring] = value;
}

uint64_t progress_of(int ring)
{
    return static_cast<uint64_t>(engine_read(g_reg.read[ring])) << 32 | engine_read(g_reg.executed[ring]);
}

// Room in the main ring for bytes more, waiting while the engine makes progress.
bool wait_ring_room(uint32_t bytes)
{
    SE_DEVICE_INFO* info = pSeDeviceInfo;
    uint32_t wp = info->ringStart + info->writeOffset;
    EngineWait wait(g_stallMs.load());
    for (;;) {
        uint32_t rp = engine_read(g_reg.read[0]);
        if (rp >= info->ringStart && rp < info->ringEnd && rp % 4 == 0) {
            uint32_t limit = rp <= wp ? rp + info->ringSize : rp;
            if (wp + bytes < limit)
                return true;
        }
        if (wait.expired(progress_of(0))) {
            printf("se_write: the engine has made no room in the main ring for %u ms (read pointer 0x%x)\n",
                   g_stallMs.load(), rp);
            return false;
        }
        usleep(kPollMicroseconds);
    }
}

void se_writeRing(const SeCommand& command)
{
    SE_DEVICE_INFO* info = pSeDeviceInfo;
    uint32_t offset = info->writeOffset;
    for (uint32_t i = 0; i < command.bytes / 4; ++i) {
        info->ringUncached[offset / 4] = command.words[i];
        offset += 4;
        if (offset == info->ringSize)
            offset = 0;
    }
    info->writeOffset = offset;
    engine_write(g_reg.write[0], info->ringStart + offset);
    engine_write(g_reg.control, SE_CONTROL_GO);
    info->issued[0] += static_cast<uint64_t>(command.instructions);
    se_updateExecutedCount(0);
}

uint32_t record_bytes(const SeCommand& command)
{
    return command.bytes == 4 && command.words[0] == 0 ? 4 : command.bytes + 4;
}

// Free bytes of sub-queue index as its header record gives them, or -1 for a consumer
// offset that cannot be.
int64_t subqueue_free(int index)
{
    SE_SUBQUEUE_HEADER* h = header(index);
    uint32_t rd = engine_read(field(h->readOffset));
    uint32_t wr = h->writeOffset;
    if (rd >= SE_SUBQUEUE_DATA_SIZE || rd % 4) {
        printf("se_write: sub-queue %d has a bad read offset 0x%x\n", index, rd);
        return -1;
    }
    return wr < rd ? rd - wr : SE_SUBQUEUE_DATA_SIZE - wr + rd;
}

void se_writeSubQueue(int index, const SeCommand& command)
{
    SE_SUBQUEUE_HEADER* h = header(index);
    uint32_t* data = reinterpret_cast<uint32_t*>(reinterpret_cast<BYTE*>(h) + sizeof(SE_SUBQUEUE_HEADER));
    uint32_t offset = h->writeOffset;
    auto put = [&](uint32_t word) {
        data[offset / 4] = word;
        offset += 4;
        if (offset == SE_SUBQUEUE_DATA_SIZE)
            offset = 0;
    };
    if (command.bytes == 4 && command.words[0] == 0) {
        put(0);
    } else {
        put(command.bytes + 4);
        for (uint32_t i = 0; i < command.bytes / 4; ++i)
            put(command.words[i]);
        pSeDeviceInfo->pending[index] += static_cast<uint32_t>(command.instructions);
    }
    engine_write(field(h->writeOffset), offset);
    se_updateExecutedCount(1);
}

// The sub-queue index a handle has the form of ((index << 16) + 1), else -1.
int subqueue_of(uint32_t handle)
{
    uint32_t index = handle >> 16;
    return (handle & 0xffff) == 1 && index < SE_SUBQUEUE_COUNT ? static_cast<int>(index) : -1;
}

// The sub-queue a handle names when a client holds it, else -1.
int held_subqueue(uint32_t handle)
{
    int index = subqueue_of(handle);
    if (index < 0 || !g_areaUncached)
        return -1;
    return engine_read(field(header(index)->busy)) == 1 ? index : -1;
}

// How many released sub-queues the consumer has not finished (delay words included); their
// read offsets summed into *progress when given. Under the ring mutex.
uint64_t released_pending(uint64_t* progress = nullptr)
{
    uint64_t pending = 0;
    for (int i = 0; g_areaUncached && i < SE_SUBQUEUE_COUNT; ++i)
        if (engine_read(field(header(i)->released))) {
            ++pending;
            if (progress)
                *progress += engine_read(field(header(i)->readOffset));
        }
    return pending;
}

// The length and instruction count of the commands the encoders build, by word 0; 0 bytes
// for an opcode the driver does not build.
struct CommandShape {
    uint32_t bytes;
    int instructions;
};

CommandShape shape_of(uint32_t word0)
{
    switch (word0 & 0xf) {
    case 1: case 2: return {16, 3};
    case 3: case 6: return {16, 1};
    case 7: case 8: return {16, 2};
    case 5: case 12: return {32, 6};
    case 11: return {32, word0 >> 31 ? 6 : 3};  // the full flag
    default: return {0, 0};
    }
}

// The engine takes as many bytes as the opcode gives: a command of another length would
// have it read past the write pointer (or take the next command's words as its own) and
// stop, and a wrong instruction count would let waits end early or never.
bool valid_command(const SeCommand& c, uint32_t handle)
{
    if (c.bytes == 0 || c.bytes % 4 || c.bytes > sizeof c.words || c.instructions < 0) {
        printf("se_write: a command of %u bytes counting %d instructions is refused\n", c.bytes, c.instructions);
        return false;
    }
    if (c.words[0] == 0 && (handle == 0 || c.bytes != 4)) {
        printf("se_write: a command beginning with a zero word is refused (single zero words belong in "
               "sub-queues)\n");
        return false;
    }
    if (c.bytes == 4 && c.words[0] == 0) {
        if (c.instructions == 0)
            return true;
        printf("se_write: a zero word counts no instruction, not %d\n", c.instructions);
        return false;
    }
    const CommandShape shape = shape_of(c.words[0]);
    const bool fits = shape.bytes ? c.bytes == shape.bytes && c.instructions == shape.instructions
                                  : c.bytes == 16 || c.bytes == 32;
    if (!fits) {
        printf("se_write: opcode %u in %u bytes counting %d instructions is refused (the opcode takes %u bytes, "
               "%d instructions)\n",
               c.words[0] & 0xf, c.bytes, c.instructions, shape.bytes, shape.instructions);
        return false;
    }
    return true;
}

// Under the ring mutex.
HRESULT write_commands(uint32_t handle, const SeCommand* commands, size_t count)
{
    if (!is_open()) {
        printf("se_write: the engine is not open\n");
        return E_FAIL;
    }
    if (!commands || count == 0)
        return E_FAIL;
    int index = -1;
    if (handle != 0 && (index = held_subqueue(handle)) < 0) {
        printf("se_write: handle 0x%x is neither the main ring nor a held sub-queue\n", handle);
        return E_FAIL;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!valid_command(commands[i], handle))
            return E_FAIL;
        total += handle == 0 ? commands[i].bytes : record_bytes(commands[i]);
    }
    if (handle == 0) {
        if (total >= pSeDeviceInfo->ringSize) {
            printf("se_write: %llu bytes cannot fit the main ring\n", static_cast<unsigned long long>(total));
            return E_FAIL;
        }
        if (!wait_ring_room(static_cast<uint32_t>(total)))
            return E_FAIL;
        for (size_t i = 0; i < count; ++i)
            se_writeRing(commands[i]);
        return S_OK;
    }
    int64_t space = subqueue_free(index);
    if (space < 0)
        return E_FAIL;
    if (static_cast<uint64_t>(space) <= total) {
        printf("[FATAL]: SE command is dropped due to command queue full\n");
        return E_FAIL;
    }
    for (size_t i = 0; i < count; ++i)
        se_writeSubQueue(index, commands[i]);
    return S_OK;
}

uint64_t issued_of(int ring)
{
    return pSeDeviceInfo ? pSeDeviceInfo->issued[ring] : 0;
}

// Waits (bounded) until the consumer has taken every released sub-queue.
bool released_drained()
{
    EngineWait wait(g_stallMs.load());
    for (;;) {
        uint64_t pending = released_pending();
        if (pending == 0)
            return true;
        if (!g_reg.executed[1] || wait.expired(pending << 32 | engine_read(g_reg.executed[1]))) {
            printf("se: %llu released sub-queues were not consumed\n", static_cast<unsigned long long>(pending));
            return false;
        }
        usleep(kPollMicroseconds);
    }
}

// Lets go of the sub-queue area: the platform library is about to free every block, so the
// consumer must be done with it first.
void forget_blocks()
{
    RingLock lock;
    if (is_open())
        se_close();
    if (g_areaUncached)
        released_drained();
    g_areaCached = g_areaUncached = nullptr;
    g_areaPhys = 0;
    g_inUse = 0;
    // What held sub-queues had written goes with the area: never issued, not their next
    // holder's.
    if (pSeDeviceInfo)
        memset(pSeDeviceInfo->pending, 0, sizeof pSeDeviceInfo->pending);
}

bool make_area()
{
    BYTE* uncached = nullptr;
    uint32_t phys = 0;
    void* cached = pli_allocContinuousMemoryMesg("", SE_SUBQUEUE_AREA_SIZE, &uncached, &phys);
    if (!cached) {
        printf("se_open: no memory for the sub-queues\n");
        return false;
    }
    memset(uncached, 0, SE_SUBQUEUE_AREA_SIZE);
    g_areaCached = static_cast<BYTE*>(cached);
    g_areaUncached = uncached;
    g_areaPhys = phys;
    g_inUse = 0;
    for (int i = 0; i < SE_SUBQUEUE_COUNT; ++i)
        header(i)->dataSize = SE_SUBQUEUE_DATA_SIZE;
    return true;
}

}  // namespace

void se_setStallTimeout(uint32_t milliseconds)
{
    g_stallMs.store(milliseconds);
}

HRESULT se_open()
{
    RingLock lock;
    if (hSeFileHandle != -1 || is_open()) {
        printf("se_open: already open\n");
        return E_FAIL;
    }
    if (!pli_getBaseAddress()) {
        printf("se_open: the platform library is not open\n");
        return E_FAIL;
    }
    map_registers();
    engine_write(g_reg.control, SE_CONTROL_RESET);
    engine_write(g_reg.control, SE_CONTROL_START);

    // The rings must go before pli_freeAllMemory hands their blocks out again.
    if (pli_atFreeAll(forget_blocks) != 0) {
        printf("se_open: cannot be told when the platform library frees its memory\n");
        return E_FAIL;
    }
    hSeFileHandle = devio_open(SE_DEVICE, O_RDWR | O_CLOEXEC);
    OSAL_ASSERT(hSeFileHandle != -1);
    bool first = !pSeDeviceInfo;
    if (first) {
        pSeDeviceInfo = static_cast<SE_DEVICE_INFO*>(calloc(1, sizeof(SE_DEVICE_INFO)));
        OSAL_ASSERT(pSeDeviceInfo);
    }
    SE_DEVICE_INFO* info = pSeDeviceInfo;
    auto unwind = [&](void* ring) {
        if (ring)
            pli_freeContinuousMemory("", ring);
        devio_close(hSeFileHandle);
        hSeFileHandle = -1;
        return E_FAIL;
    };
    if (!g_areaCached && !make_area())
        return unwind(nullptr);
    g_releaseWord = reinterpret_cast<volatile uint32_t*>(pli_getUncachedBase() + kReleaseWordPhys);
    uint32_t record[2] = {SE_SUBQUEUE_COUNT, g_areaPhys};
    if (devio_ioctl(hSeFileHandle, SE_DEV_REQ_SUBQUEUES, record) != 0) {
        printf("se_open: %s refuses the sub-queue area: %s\n", SE_DEVICE, strerror(errno));
        return unwind(nullptr);
    }

    BYTE* uncached = nullptr;
    uint32_t phys = 0;
    void* ring = pli_allocContinuousMemoryMesg("", SE_MAIN_RING_SIZE, &uncached, &phys);
    if (!ring) {
        printf("se_open: no memory for the main ring\n");
        return unwind(nullptr);
    }
    info->ringUncached = reinterpret_cast<volatile uint32_t*>(uncached);
    info->ringCached = ring;
    info->ringStart = phys;
    info->ringEnd = phys + SE_MAIN_RING_SIZE;
    info->writeOffset = 0;
    info->addressDelta = reinterpret_cast<uintptr_t>(uncached) - phys;
    info->ringSize = SE_MAIN_RING_SIZE;

    engine_write(g_reg.base, info->ringStart);
    engine_write(g_reg.limit, info->ringEnd);
    engine_write(g_reg.read[0], info->ringStart);
    engine_write(g_reg.write[0], info->ringStart);

    // The counts start from the hardware the first time; a reopen keeps them and folds in
    // what the engine counted meanwhile, so that no count goes backwards.
    for (int r = 0; r < kRings; ++r) {
        if (first) {
            info->lastRegister[r] = static_cast<uint16_t>(engine_read(g_reg.executed[r]));
            info->executed[r] = info->lastRegister[r];
            info->issued[r] = info->executed[r];
        } else {
            se_updateExecutedCount(r);
            if (info->issued[r] < info->executed[r])
                info->issued[r] = info->executed[r];
            // The main ring starts empty: what a close that gave up left in it never runs,
            // so it no longer counts as outstanding (executed catches up; nothing goes back).
            if (r == 0)
                info->executed[r] = info->issued[r];
        }
    }
    __sync_synchronize();
    return S_OK;
}

HRESULT se_close()
{
    RingLock lock;
    if (!is_open())
        return S_OK;
    HRESULT result = SE_WaitIdle(0);
    if (result != S_OK)
        printf("se_close: the main ring did not drain; the engine is stopped regardless\n");
    engine_write(g_reg.control, SE_CONTROL_STOP);
    devio_close(hSeFileHandle);
    hSeFileHandle = -1;
    pli_freeContinuousMemory("", pSeDeviceInfo->ringCached);
    pSeDeviceInfo->ringCached = nullptr;
    pSeDeviceInfo->ringUncached = nullptr;
    return result;
}

size_t se_write(uint32_t handle, const int8_t* command, size_t bytes, int instructions)
{
    if (!command || bytes == 0 || bytes % 4 || bytes > sizeof(SeCommand::words) || instructions < 0) {
        printf("se_write: %zu bytes counting %d instructions are refused\n", bytes, instructions);
        return 0;
    }
    SeCommand c{};
    memcpy(c.words, command, bytes);
    c.bytes = static_cast<uint32_t>(bytes);
    c.instructions = instructions;
    return se_writeCommands(handle, &c, 1) == S_OK ? bytes : 0;
}

HRESULT se_writeCommands(SE_QUEUE_HANDLE handle, const SeCommand* commands, size_t count)
{
    RingLock lock;
    return write_commands(handle, commands, count);
}

size_t se_write_ex(uint8_t, const int8_t*, size_t)
{
    printf("se_write_ex: not supported\n");
    return 0;
}

SE_QUEUE_HANDLE SE_RequestQueue()
{
    RingLock lock;
    if (!g_areaUncached || g_inUse >= SE_SUBQUEUE_COUNT)
        return 0;
    for (int i = 0; i < SE_SUBQUEUE_COUNT; ++i) {
        SE_SUBQUEUE_HEADER* h = header(i);
        if (h->busy || engine_read(field(h->released)) || engine_read(field(h->readOffset)) != h->writeOffset)
            continue;
        engine_write(field(h->busy), 1);
        ++g_inUse;
        pSeDeviceInfo->issued[1] += pSeDeviceInfo->pending[i];
        pSeDeviceInfo->pending[i] = 0;
        se_updateExecutedCount(1);
        return (static_cast<uint32_t>(i) << 16) + 1;
    }
    return 0;
}

HRESULT SE_ReleaseQueue(SE_QUEUE_HANDLE handle)
{
    int index = subqueue_of(handle);
    if (index < 0) {
        printf("SE_ReleaseQueue: 0x%x is not a sub-queue handle\n", handle);
        return E_FAIL;
    }
    RingLock lock;
    if (g_inUse == 0 || !g_areaUncached || !header(index)->busy)
        return E_FAIL;
    SE_SUBQUEUE_HEADER* h = header(index);
    engine_write(field(h->busy), 0);
    --g_inUse;
    pli_disableInterrupts();
    engine_write(field(h->released), 1);
    engine_or(g_releaseWord, kReleaseBit);
    pli_enableInterrupts();
    pSeDeviceInfo->issued[1] += pSeDeviceInfo->pending[index];
    pSeDeviceInfo->pending[index] = 0;
    se_updateExecutedCount(1);
    return S_OK;
}

int SE_IsCounterReached(uint32_t low, uint32_t high)
{
    int ring = (high >> 28) & 1;
    RingLock lock;
    if (!pSeDeviceInfo)
        return 1;
    se_updateExecutedCount(ring);
    uint64_t issued = pSeDeviceInfo->issued[ring];
    uint64_t target = static_cast<uint64_t>(high & 0x0fffffff) << 32 | low;
    if (target == 0 || target > issued)
        target = issued;  // 0 is everything issued; more than issued is reached with it
    return pSeDeviceInfo->executed[ring] >= target ? 1 : 0;
}

HRESULT SE_WaitIdle(SE_QUEUE_HANDLE handle)
{
    uint32_t ring = handle & 0xf;
    if (ring > 1 || !g_reg.read[0]) {
        printf("SE_WaitIdle: no ring %u\n", ring);
        return E_FAIL;
    }
    EngineWait wait(g_stallMs.load());
    for (int polls = 0;; ++polls) {
        uint32_t wp = engine_read(g_reg.write[ring]);
        uint32_t rp = engine_read(g_reg.read[ring]);
        // Ring 1 is idle once every released sub-queue is consumed, its delay words
        // (which count no instruction) included.
        uint64_t released = 0, offsets = 0;
        if (ring == 1) {
            RingLock lock;
            released = released_pending(&offsets);
        }
        if (wp != 0 && rp != 0 && wp == rp && released == 0 && SE_IsCounterReached(0, ring << 28))
            return S_OK;
        if (wait.expired((released << 48 | offsets << 20) ^ progress_of(static_cast<int>(ring)))) {
            printf("SE_WaitIdle: ring %u made no progress for %u ms\n", ring, g_stallMs.load());
            return E_FAIL;
        }
        // Short waits spin on the processor; longer ones sleep between polls.
        if (polls < 200)
            sched_yield();
        else
            usleep(20);
    }
}

HRESULT SE_Flush(SE_QUEUE_HANDLE)
{
    return S_OK;
}

void se_lock()
{
    pthread_mutex_lock(&g_ringMutex);
}

void se_unlock()
{
    pthread_mutex_unlock(&g_ringMutex);
}

HRESULT se_ioctl(uint32_t request, void* record)
{
    uint32_t* words = static_cast<uint32_t*>(record);
    switch (request) {
    case SE_IOC_NOP_0F:
    case SE_IOC_NOP_10:
        return S_OK;
    default:
        break;
    }
    if (!words) {
        printf("se_ioctl: request 0x%x without a record\n", request);
        return E_FAIL;
    }
    RingLock lock;
    switch (request) {
    case SE_IOC_EXECUTED: {
        // Ring 0's executed count: surfaces whose recorded count is not above it are done.
        se_updateExecutedCount(0);
        uint64_t executed = pSeDeviceInfo ? pSeDeviceInfo->executed[0] : 0;
        words[0] = static_cast<uint32_t>(executed);
        words[1] = static_cast<uint32_t>(executed >> 32);
        return S_OK;
    }
    case SE_IOC_ISSUED: {
        if (words[0] >= kRings) {
            printf("se_ioctl: no ring %u\n", words[0]);
            return E_FAIL;
        }
        uint64_t issued = issued_of(static_cast<int>(words[0]));
        words[0] = static_cast<uint32_t>(issued);
        words[1] = static_cast<uint32_t>(issued >> 32);
        return S_OK;
    }
    case SE_IOC_DCU_PICTURE: {
        uint32_t index = words[0], address = words[1], pitch = words[2];
        if (!g_reg.dcuConfig) {
            printf("se_ioctl: the engine has not been opened\n");
            return E_FAIL;
        }
        uint32_t shift = 11 + ((engine_read(g_reg.dcuConfig) >> 16) & 3);
        if (index > 127 || address & ((1u << shift) - 1) || (address >> shift) > 0x3fff || pitch % 256 ||
            pitch > 0x3f00) {
            printf("se_ioctl: picture %u at 0x%x pitch %u cannot be programmed\n", index, address, pitch);
            return E_FAIL;
        }
        *g_reg.dcuPicture = index << 24 | (pitch >> 8) << 16 | address >> shift;
        *g_reg.dcuSelect = index << 24;
        return S_OK;
    }
    case SE_IOC_RAW_EXECUTED:
        words[0] = g_reg.executed[0] ? engine_read(g_reg.executed[0]) & 0xffff : 0;
        words[1] = 0;
        return S_OK;
    default:
        return E_FAIL;
    }
}

uint64_t se_copyMemory(void* destination, const void* source, size_t length, int)
{
    memmove(destination, source, length);
    return 0;
}

int se_fillMemory(void* destination, int byte, size_t length)
{
    memset(destination, byte, length);
    return 0;
}
