// dg_dcu.cpp: the four DCU picture slots (hardware indexes 124-127) that block-mode surfaces
// borrow, taken and freed under one lock, and their allocation with reclaim from idle surfaces.
#include "dg_private.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

constexpr int kSlots = 4;
constexpr uint32_t kFirstIndex = 124;
constexpr uint32_t kLargestPitch = 63 * 256;  // the entry's six pitch bits, in 256-byte units
constexpr uint32_t kAddressField = 0x4000;    // the entry's 14-bit granule field

std::mutex g_slotLock;
bool g_ready = false;
bool g_free[kSlots];
DCU_SLOT_RECORD g_records[kSlots];

bool valid_slot(int slot)
{
    return slot >= 0 && slot < kSlots;
}

struct Reclaim {
    const DG_SURFACE* a;
    const DG_SURFACE* b;
    bool freed;
};

// Frees the slot of one idle surface: unlocked, not busy, its recorded work complete.
bool reclaim_one(DG_SURFACE* c, void* context)
{
    Reclaim* r = static_cast<Reclaim*>(context);
    if (c == r->a || c == r->b || c->locked.load() || pthread_mutex_trylock(&c->mutex) != 0)
        return false;
    if (c->dcuSlot >= 0 && dg_workComplete(c)) {
        dg_releaseSlot(c);
        r->freed = true;
    }
    pthread_mutex_unlock(&c->mutex);
    return r->freed;
}

// Gives one surface a slot, reclaiming from idle surfaces until the wait bound.
HRESULT serve(DG_SURFACE* s, DG_SURFACE* a, DG_SURFACE* b)
{
    if (s->dcuSlot >= 0)
        return S_OK;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dg_waitTimeout());
    int slot;
    while (DcuIdxTake(&slot) != S_OK) {
        Reclaim r{a, b, false};
        dg_forEachSurface(reclaim_one, &r);
        if (r.freed)
            continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            printf("DcuIdxAlloc: no DCU slot became free!\n");
            return E_FAIL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (DcuIdxProgram(slot, s->desc.dwPhysicalAddress, s->pitch) != S_OK) {
        DcuIdxFree(slot);
        return E_FAIL;
    }
    s->dcuSlot = slot;
    return S_OK;
}

}  // namespace

void dg_releaseSlot(DG_SURFACE* surface)
{
    int slot = surface->dcuSlot;
    if (slot < 0)
        return;
    // The entry is pointed away while the slot is still ours, so that no other holder's
    // programming is undone.
    dg_programPicture(kFirstIndex + slot, 0, 0);
    DcuIdxFree(slot);
    surface->dcuSlot = -1;
}

namespace {

bool mark_held(DG_SURFACE* surface, void* context)
{
    int slot = surface->dcuSlot;
    if (valid_slot(slot))
        static_cast<bool*>(context)[slot] = true;
    return false;
}

}  // namespace

// Block-mode surfaces outlive DG_UnInit with their slots: a slot a live surface holds stays
// taken (and its record kept), so that a new surface never shares it; the others are free.
void dg_dcuInit()
{
    bool held[kSlots] = {};
    dg_forEachSurface(mark_held, held);
    std::lock_guard<std::mutex> guard(g_slotLock);
    for (int i = 0; i < kSlots; ++i) {
        g_free[i] = !held[i];
        if (!held[i])
            g_records[i] = {0, 0, kFirstIndex + i};
    }
    g_ready = true;
}

void dg_dcuUnInit()
{
    std::lock_guard<std::mutex> guard(g_slotLock);
    g_ready = false;
}

HRESULT DcuIdxTake(int* slot)
{
    std::lock_guard<std::mutex> guard(g_slotLock);
    if (!g_ready || !slot)
        return E_FAIL;
    for (int i = 0; i < kSlots; ++i)
        if (g_free[i]) {
            g_free[i] = false;
            *slot = i;
            return S_OK;
        }
    return E_FAIL;
}

HRESULT DcuIdxFree(int slot)
{
    std::lock_guard<std::mutex> guard(g_slotLock);
    if (!g_ready || !valid_slot(slot) || g_free[slot])
        return E_FAIL;
    g_free[slot] = true;
    return S_OK;
}

HRESULT DcuIdxQuery(int slot, DCU_SLOT_RECORD* record)
{
    std::lock_guard<std::mutex> guard(g_slotLock);
    if (!g_ready || !valid_slot(slot) || !record)
        return E_FAIL;
    *record = g_records[slot];
    return S_OK;
}

HRESULT DcuIdxProgram(int slot, uint32_t address, uint32_t pitch)
{
    uint32_t shift = 11 + dg_pageSizeCode();
    // The entry keeps the address in granules and the pitch in 256-byte units: anything
    // else would name other memory.
    if (!valid_slot(slot) || address & ((1u << shift) - 1) || (address >> shift) >= kAddressField ||
        pitch % 256 || pitch > kLargestPitch) {
        printf("DcuIdxProgram: slot %d address 0x%x pitch %u cannot be programmed!\n", slot, address, pitch);
        return E_FAIL;
    }
    {
        std::lock_guard<std::mutex> guard(g_slotLock);
        if (!g_ready)
            return E_FAIL;
        g_records[slot] = {address, pitch, kFirstIndex + slot};
    }
    return dg_programPicture(kFirstIndex + slot, address, pitch);
}

HRESULT DcuIdxAlloc(DG_SURFACE* a, DG_SURFACE* b)
{
    if (!dg_initialised())
        return E_FAIL;
    if ((a && a->desc.storageMode == DG_STORAGE_LINEAR) || (b && b->desc.storageMode == DG_STORAGE_LINEAR))
        return E_FAIL;
    if (b && serve(b, a, b) != S_OK)
        return E_FAIL;
    if (a && a != b && serve(a, a, b) != S_OK)
        return E_FAIL;
    return S_OK;
}
