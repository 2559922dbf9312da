// memory.cpp: continuous memory from the platform driver, with one record per live block
// (owner, sizes, tag) and the usage report by owner.
#include "pli.h"
#include "pli_driver.h"
#include "pli_private.h"

#include "nice.h"
#include "osal.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace {

// Hands out blocks of driver memory and keeps a record of each, so that a single block goes back
// to the driver only if it is on the list. The driver answers an allocation with an offset from
// the base; the uncached and graphics addresses of a block lie at fixed distances from its cached
// one. Records hold the cached address, so both free functions convert to it, drop the record and
// then call the driver. The top four bits of a size name the owner for the totals.
constexpr uint32_t kOwnerMask = 0xF0000000u;
constexpr uint32_t kSizeMask = 0x0FFFFFFFu;
constexpr int kRetryCountdown = 60;  // 30 retries, the countdown falls by 2
std::atomic<uint32_t> g_retryPauseMs{500};

struct Record {
    BYTE* address;  // cached
    uint32_t owner;
    uint32_t size;
    uint32_t allocated;
    char message[12];
    Record* next;  // older
};

// The list (newest first) and the totals, usable from program start.
pthread_mutex_t g_listLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
Record* g_head = nullptr;
uint32_t g_requested = 0;
uint32_t g_allocated = 0;
uint32_t g_bySystem = 0;
uint32_t g_byAudio = 0;
uint32_t g_byVideo = 0;

class ListLock {
public:
    ListLock() { pthread_mutex_lock(&g_listLock); }
    ~ListLock() { pthread_mutex_unlock(&g_listLock); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

// An owner other than audio or video counts as system. The result refers to a shared total, so
// hold ListLock while using it.
uint32_t& owner_total(uint32_t owner)
{
    if (owner == PLI_OWNER_AUDIO)
        return g_byAudio;
    if (owner == PLI_OWNER_VIDEO)
        return g_byVideo;
    return g_bySystem;
}

void add_record(BYTE* address, uint32_t owner, uint32_t size, uint32_t allocated, const char* tag)
{
    Record* record = new Record{address, owner, size, allocated, {}, nullptr};
    // At most 9 characters go into the zeroed 12 bytes, so the text stays terminated: "log buffer"
    // becomes "log buffe".
    if (tag)
        memcpy(record->message, tag, strnlen(tag, 9));
    ListLock lock;
    record->next = g_head;
    g_head = record;
    g_requested += size;
    g_allocated += allocated;
    owner_total(owner) += allocated;
}

// Offset of address from the base, or UINTPTR_MAX before pli_init. Integer arithmetic, so
// that an address from anywhere can be classified.
uintptr_t offset_of(const void* address)
{
    BYTE* base = pli_getBaseAddress();
    if (!base)
        return UINTPTR_MAX;
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base);
}

void driver_free(BYTE* cached)
{
    pli_request(PLI_REQ_FREE, pli_value(static_cast<uint32_t>(offset_of(cached))));
}

}  // namespace

void pli_setRetryPause(uint32_t milliseconds)
{
    g_retryPauseMs.store(milliseconds);
}

void* pli_allocContinuousMemoryMesg(const char* tag, size_t size, BYTE** uncached, uint32_t* phys)
{
    if (size == 0)
        return nullptr;
    // Bits above 32 would be lost in the casts below; a size such as 0x10000000 has owner bits but
    // no bytes.
    if (size > UINT32_MAX || (size & kSizeMask) == 0) {
        printf("[PLI] allocation size 0x%zx out of range\n", size);
        return nullptr;
    }
    if (pli_handle() < 0) {
        printf("[PLI] allocation failure... platform driver not open\n");
        return nullptr;
    }
    uint32_t owner = static_cast<uint32_t>(size) & kOwnerMask;
    uint32_t bytes = static_cast<uint32_t>(size) & kSizeMask;
    // The size booked in the totals, a power of two from 16 up: 100 gives 128. The largest
    // request, 0x0FFFFFFF, gives 0x10000000, so the shift cannot overflow. The driver itself is
    // asked for bytes.
    uint32_t allocated = 16;
    while (allocated < bytes)
        allocated <<= 1;

    PLI_ALLOC_REQUEST request{bytes, 0, 0};
    int answer;
    {
        ScopedNice low(19);
        answer = pli_request(PLI_REQ_ALLOC, &request);
        // With the default pause of 500 ms, the retries sleep about 15 s in all before the caller
        // gets null.
        for (int countdown = kRetryCountdown; answer != 0 && countdown > 0; countdown -= 2) {
            printf("[PLI] allocation failure... Allocate size = %d, %d try again\n", static_cast<int>(bytes), countdown);
            osal_Sleep(g_retryPauseMs.load());
            request = PLI_ALLOC_REQUEST{bytes, 0, 0};
            answer = pli_request(PLI_REQ_ALLOC, &request);
        }
    }
    if (answer != 0) {
        pli_reportMemoryUsage();
        return nullptr;
    }

    BYTE* cached = pli_getBaseAddress() + request.offset;
    if (uncached)
        *uncached = cached + PLI_UNCACHED_OFFSET;
    if (phys)
        *phys = request.phys;
    add_record(cached, owner, bytes, allocated, tag);
    return cached;
}

// Search and removal share one lock, so of two frees of the same block just one gets 1 and goes on
// to the driver. link points at the pointer that leads to the record, so the head is no special
// case.
int removeRecord(void* cached)
{
    ListLock lock;
    for (Record** link = &g_head; *link; link = &(*link)->next) {
        Record* record = *link;
        if (record->address != cached)
            continue;
        *link = record->next;
        g_requested -= record->size;
        g_allocated -= record->allocated;
        owner_total(record->owner) -= record->allocated;
        delete record;
        return 1;
    }
    return 0;
}

// A block without a record is not the caller's to free: refused, so that nobody else's
// memory is released.
void pli_freeContinuousMemory(const char* tag, void* address)
{
    uintptr_t offset = offset_of(address);
    BYTE* cached;
    if (offset < PLI_GRAPHICS_OFFSET)
        cached = static_cast<BYTE*>(address);
    else if (offset >= PLI_UNCACHED_OFFSET && offset < PLI_REGISTER_OFFSET)
        cached = static_cast<BYTE*>(address) - PLI_UNCACHED_OFFSET;
    else {
        printf("error in pli_freeContinuousMemory()...\n");
        return;
    }
    if (!removeRecord(cached)) {
        printf("error in removeRecord: %s...\n", tag ? tag : "");
        return;
    }
    // Only after the record is gone: once freed, the address may be handed to another thread,
    // whose new record the search could then remove instead.
    driver_free(cached);
}

void* pli_allocGraphicMemory(size_t size, uint32_t* phys)
{
    if (size == 0)
        return nullptr;
    void* cached = nullptr;
    uint32_t physical = 0;
    // A size with owner bits is refused, so graphics blocks carry owner 0. Failure sets *phys to
    // 0, but a size of 0 returns before phys is touched.
    if (size <= kSizeMask) {
        printf("pli_allocGraphic %d bytes, Old priority = %d\n", static_cast<int>(size), osal_getThreadNice());
        cached = pli_allocContinuousMemoryMesg("graphics", size, nullptr, &physical);
    }
    if (!cached) {
        printf("[PLI] Fail to allocate Graphic buffer\n");
        if (phys)
            *phys = 0;
        return nullptr;
    }
    if (phys)
        *phys = physical;
    return static_cast<BYTE*>(cached) + PLI_GRAPHICS_OFFSET;
}

void pli_freeGraphicMemory(void* address)
{
    uintptr_t offset = offset_of(address);
    if (offset < PLI_GRAPHICS_OFFSET || offset >= PLI_UNCACHED_OFFSET) {
        printf("error in pli_freeGraphicMemory()...\n");
        return;
    }
    BYTE* cached = static_cast<BYTE*>(address) - PLI_GRAPHICS_OFFSET;
    if (!removeRecord(cached)) {
        printf("error in removeRecord: %s...\n", "graphics");
        return;
    }
    driver_free(cached);
    printf("Free Graphic 0x%" PRIxPTR "\n", reinterpret_cast<uintptr_t>(address));
}

void pli_reportMemoryUsage()
{
    ListLock lock;
    printf("memory allocated by pli:\n");
    for (Record* record = g_head; record; record = record->next)
        printf("\taddress: %p, size: %8d, alloc: %8d, message: %s \n", static_cast<void*>(record->address),
               static_cast<int>(record->size), static_cast<int>(record->allocated), record->message);
    printf("all memory requested by pli:\t%8d\n", static_cast<int>(g_requested));
    printf("all memory allocated by pli:\t%8d\n", static_cast<int>(g_allocated));
    printf("all memory allocated by system:\t%8d\n", static_cast<int>(g_bySystem));
    printf("all memory allocated by audio:\t%8d\n", static_cast<int>(g_byAudio));
    printf("all memory allocated by video:\t%8d\n", static_cast<int>(g_byVideo));
}

namespace {
constexpr int kMaxFreeAllHooks = 8;
void (*g_freeAllHooks[kMaxFreeAllHooks])() = {};
int g_freeAllHookCount = 0;
}  // namespace

int pli_atFreeAll(void (*hook)())
{
    ListLock lock;
    // Tested before the capacity: pli_logInit registers its hook at every start, which must
    // succeed even with all 8 places taken.
    for (int i = 0; i < g_freeAllHookCount; ++i)
        if (g_freeAllHooks[i] == hook)
            return 0;
    if (!hook || g_freeAllHookCount == kMaxFreeAllHooks)
        return -1;
    g_freeAllHooks[g_freeAllHookCount++] = hook;
    return 0;
}

int pli_freeAllMemory()
{
    int hooks;
    {
        ListLock lock;
        hooks = g_freeAllHookCount;
    }
    // The last registered runs first, without the list lock: the log's hook takes g_logLock, and
    // pli_logInit takes the list lock while holding g_logLock, so keeping the list lock here could
    // deadlock. The records still exist, so a hook can free its own block.
    for (int i = hooks - 1; i >= 0; --i)
        g_freeAllHooks[i]();
    {
        ListLock lock;
        // The records go before the driver frees everything, so a late free of an old block finds
        // no record and is refused.
        while (g_head) {
            Record* record = g_head;
            g_head = record->next;
            delete record;
        }
        g_requested = g_allocated = g_bySystem = g_byAudio = g_byVideo = 0;
    }
    return pli_request(PLI_REQ_FREE_ALL, nullptr);
}
