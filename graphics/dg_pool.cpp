// dg_pool.cpp: the graphic memory pool: one 4 MiB block of continuous memory, carved first-fit
// into granule multiples through a table of entries that tile it in address order. What
// does not fit is served by the platform library directly.
#include "dg_private.h"

#include "pli.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kPoolSize = 0x400000;
constexpr int kTableStep = 4;
constexpr uint32_t kUsed = 1;
// Sizes the platform library can take: bits 28-31 of its size name the owner.
constexpr size_t kLargest = 0x0FFFFFFF;

struct Entry {
    uintptr_t address;  // in the uncached view; 0 for an empty entry
    uint32_t sizeUsed;  // size << 1 | used
    uint32_t size() const { return sizeUsed >> 1; }
    bool used() const { return sizeUsed & kUsed; }
};

std::mutex g_lock;
void* g_cached = nullptr;       // what the platform library answered (to give it back)
uintptr_t g_VirtAddrStart = 0;  // uncached view of the pool; every handed-out address
uint32_t g_physical = 0;
Entry* g_table = nullptr;
int g_count = 0;

bool grow_table()
{
    Entry* table = static_cast<Entry*>(calloc(g_count + kTableStep, sizeof(Entry)));
    if (!table)
        return false;
    if (g_count)
        memcpy(table, g_table, g_count * sizeof(Entry));
    free(g_table);
    g_table = table;
    g_count += kTableStep;
    return true;
}

void release_pool()
{
    pli_freeContinuousMemory("", g_cached);
    g_cached = nullptr;
    g_VirtAddrStart = 0;
    g_physical = 0;
    free(g_table);
    g_table = nullptr;
    g_count = 0;
}

// Under g_lock: the pool and its table, made on first use. False when either is refused.
bool make_pool()
{
    if (g_VirtAddrStart)
        return true;
    BYTE* uncached = nullptr;
    uint32_t physical = 0;
    void* cached = pli_allocContinuousMemoryMesg("", kPoolSize, &uncached, &physical);
    if (!cached || !uncached) {
        printf("DG_allocGraphicMemory: no memory for the pool\n");
        return false;
    }
    g_cached = cached;
    g_VirtAddrStart = reinterpret_cast<uintptr_t>(uncached);
    g_physical = physical;
    if (!grow_table()) {
        printf("DG_allocGraphicMemory: no memory for the block table\n");
        release_pool();
        return false;
    }
    g_table[0] = {g_VirtAddrStart, kPoolSize << 1};
    return true;
}

uint32_t physical_of(uintptr_t address)
{
    return static_cast<uint32_t>(address - g_VirtAddrStart) + g_physical;
}

}  // namespace

void* DG_allocGraphicMemory(size_t size, BYTE** virtualOut, uint32_t* physicalOut)
{
    if (virtualOut)
        *virtualOut = nullptr;
    if (physicalOut)
        *physicalOut = 0;
    uint32_t granule = 1u << (11 + dg_pageSizeCode());
    if (size == 0 || size > kLargest) {
        printf("DG_allocGraphicMemory: size %zu refused\n", size);
        return nullptr;
    }
    uint32_t rounded = static_cast<uint32_t>((size + granule - 1) / granule * granule);
    if (rounded > kLargest) {
        printf("DG_allocGraphicMemory: size %zu refused\n", size);
        return nullptr;
    }

    std::lock_guard<std::mutex> guard(g_lock);
    if (!make_pool())
        return nullptr;
    int i = 0;
    while (i < g_count && (g_table[i].used() || g_table[i].address == 0 || g_table[i].size() < rounded))
        ++i;
    if (i == g_count) {
        BYTE* uncached = nullptr;
        uint32_t physical = 0;
        void* cached = pli_allocContinuousMemoryMesg("", rounded, &uncached, &physical);
        if (cached) {
            if (virtualOut)
                *virtualOut = uncached;
            if (physicalOut)
                *physicalOut = physical;
        }
        return cached;
    }
    if (i + 1 == g_count && !grow_table()) {
        printf("DG_allocGraphicMemory: no memory for the block table\n");
        return nullptr;
    }
    Entry& entry = g_table[i];
    Entry& next = g_table[i + 1];
    entry.sizeUsed |= kUsed;
    if (!next.used()) {
        // The remainder goes to the next entry (an empty one takes it from scratch).
        uint32_t remainder = entry.size() - rounded;
        next.address = entry.address + rounded;
        next.sizeUsed = (next.size() + remainder) << 1;
        entry.sizeUsed = rounded << 1 | kUsed;
    }
    if (virtualOut)
        *virtualOut = reinterpret_cast<BYTE*>(entry.address);
    if (physicalOut)
        *physicalOut = physical_of(entry.address);
    return reinterpret_cast<void*>(entry.address);
}

void DG_freeGraphicMemory(void* address)
{
    if (!address)
        return;
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> guard(g_lock);
    int i = 0;
    while (i < g_count && !(g_table[i].used() && g_table[i].address == at))
        ++i;
    if (i == g_count) {
        // Only what the platform library served is given back to it: an address inside the
        // pool that is no used block's start (a second free, a pointer into a block) would
        // free the whole pool under live surfaces.
        if (g_VirtAddrStart && at >= g_VirtAddrStart && at - g_VirtAddrStart < kPoolSize) {
            printf("DG_freeGraphicMemory: %p is not a block of the pool\n", address);
            return;
        }
        pli_freeContinuousMemory("", address);
        return;
    }
    g_table[i].sizeUsed &= ~kUsed;
    // Back to the start of the free run (empty entries lie only inside runs, after their
    // first entry), then absorb everything free up to the next used entry.
    int first = i;
    while (first > 0 && !g_table[first - 1].used())
        --first;
    while (g_table[first].address == 0)
        ++first;
    for (int j = first + 1; j < g_count && !g_table[j].used(); ++j) {
        g_table[first].sizeUsed += g_table[j].sizeUsed;
        g_table[j] = {};
    }
    if (!g_table[0].used() && g_table[0].size() == kPoolSize)
        release_pool();
}

uint32_t DG_largestFreeGraphicBlock()
{
    std::lock_guard<std::mutex> guard(g_lock);
    uint32_t largest = 0;
    for (int i = 0; i < g_count; ++i)
        if (!g_table[i].used() && g_table[i].size() > largest)
            largest = g_table[i].size();
    return largest;
}

int dg_poolTable(DG_POOL_ENTRY* out, int max, uintptr_t* start)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (int i = 0; i < g_count && i < max; ++i)
        out[i] = {g_table[i].address, g_table[i].sizeUsed};
    *start = g_VirtAddrStart;
    return g_count;
}
