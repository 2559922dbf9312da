// dg_private.h: what DirectGraphics' sources share: the surface record and its list, the
// format table, the DCU configuration, the engine seam, the waits, and test views.
#ifndef GRAPHICS_DG_PRIVATE_H
#define GRAPHICS_DG_PRIVATE_H

#include "direct_graphics.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <cstdio>

// One surface. The handle is the record's address; it is valid while the record is in the
// surface list (looked up by address, never by reading a field first). A closed record lives
// on, out of the list, until the last call holding it lets it go (DgSurfaceRef).
struct DG_SURFACE {
    DG_SURFACE* next;
    DG_SURFACE* previous;
    uintptr_t self;     // the record's address while in the list, 0 out of it (list lock)
    uint32_t holders;   // calls holding the record (list lock)
    // Written under the surface mutex, read by waiters that may not hold it.
    std::atomic<uint64_t> recordedCount[2];  // issued count of ring 0 and ring 1 after the last command
    std::atomic<uint32_t> pendingSubQueues;  // sub-queues drawn through and not yet released (bit = index)
    int32_t dcuSlot;            // 0-3, or -1
    SURFACEDESC desc;
    pthread_mutex_t mutex;  // error-checking
    int32_t pitch;          // bytes per line as allocated (DCU and video)
    int32_t spare;
    std::atomic<uint8_t> locked;  // 1 while a block-mode surface is CPU-locked
    uint32_t allocationSize;      // bytes of pixel memory reserved; 0 over caller memory
    uint32_t bytesPerPixel;
    void* memory;  // what the allocator answered (what closing gives back)
};

// The format table: size class (0-3) and SE colour-format code (-1: none).
struct DG_FORMAT_INFO {
    uint8_t sizeClass;
    int8_t seCode;
};
// Null for a value outside 0-12.
const DG_FORMAT_INFO* dg_formatInfo(PIXEL_FORMAT format);
inline uint32_t dg_shift(const DG_FORMAT_INFO* info)
{
    return info->sizeClass >= 2 ? 2 : info->sizeClass;
}

// The surface list. dg_holdSurface answers the record when handle is in the list, held: it
// is not deleted (so no new surface takes its address) until dg_letGoSurface, even when it is
// closed meanwhile; its pixel memory goes with the close all the same. The last holder of a
// closed record deletes it.
DG_SURFACE* dg_holdSurface(const void* handle);
void dg_letGoSurface(DG_SURFACE* surface);
// Whether a held record is still in the list (not closed). A call checks it after every wait
// it made holding the record, under the surface's mutex, and draws nothing into a closed one.
bool dg_surfaceOpen(const DG_SURFACE* surface);
void dg_linkSurface(DG_SURFACE* surface);
void dg_unlinkSurface(DG_SURFACE* surface);

// A held record for the length of a call (null when the handle is not a surface; with a
// message, that message, one whole line, is printed then).
class DgSurfaceRef {
public:
    DgSurfaceRef() = default;
    explicit DgSurfaceRef(const void* handle) : m_surface(dg_holdSurface(handle)) {}
    DgSurfaceRef(const void* handle, const char* message) : DgSurfaceRef(handle)
    {
        if (!m_surface)
            printf("%s", message);
    }
    ~DgSurfaceRef() { dg_letGoSurface(m_surface); }
    DgSurfaceRef(const DgSurfaceRef&) = delete;
    DgSurfaceRef& operator=(const DgSurfaceRef&) = delete;
    // Holds handle's record in place of the one held so far.
    void reset(const void* handle)
    {
        dg_letGoSurface(m_surface);
        m_surface = dg_holdSurface(handle);
    }
    DG_SURFACE* get() const { return m_surface; }
    DG_SURFACE* operator->() const { return m_surface; }
    explicit operator bool() const { return m_surface != nullptr; }

private:
    DG_SURFACE* m_surface = nullptr;
};
// Calls visit for each surface under the list lock until it answers true; visit may only
// try-lock surface mutexes.
void dg_forEachSurface(bool (*visit)(DG_SURFACE* surface, void* context), void* context);

// Whether a FELICS surface described at width x height with lines pitch bytes apart stays
// within its memory; false with a message naming operation otherwise.
bool dg_felicsFits(const DG_SURFACE* surface, int64_t width, int64_t height, int64_t pitch, const char* operation);

// The DCU configuration register's page-size code (bits 16-17 of 0xb8008004), 0 when the
// register window is not mapped.
uint32_t dg_pageSizeCode();

// The engine seam: the issued count of a ring now; whether the engine has executed up to a
// count on a ring; programming a DCU picture entry {index, address, pitch}; announcing a
// CPU lock of a block-mode picture {ring-0 count, address, pitch, index}.
uint64_t dg_issuedCount(uint32_t ring);
bool dg_countReached(uint32_t ring, uint64_t count);
HRESULT dg_programPicture(uint32_t index, uint32_t address, uint32_t pitch);
HRESULT dg_lockPicture(uint64_t count, uint32_t address, uint32_t pitch, uint32_t index);

// Whether the engine has executed a surface's recorded work on both rings (work in a held
// sub-queue is never complete).
bool dg_workComplete(const DG_SURFACE* surface);
// Waits, bounded by DG_SetWaitTimeout, until the surface's work is complete; false (with a
// message naming operation) on expiry.
bool dg_waitWork(const DG_SURFACE* surface, const char* operation);
uint32_t dg_waitTimeout();
// Locks mutex within the wait bound; false with a message ("<operation>: the <what> is
// locked by this thread!" or "...: time-out waiting for the <what>!") otherwise.
bool dg_timedLock(pthread_mutex_t* mutex, const char* operation, const char* what);

// Whether the calling thread holds surface with DG_Lock.
bool dg_lockedByThisThread(const DG_SURFACE* surface);

// Taking held records' mutexes. taken: every one asked for is locked and open. Otherwise
// nothing is held: closed (the first or the second was closed while the call waited; no
// message, the caller answers as for an invalid handle) or failed (dg_timedLock's message or
// the time-out's printed).
enum class DgTake { taken, firstClosed, secondClosed, failed };
// surface's mutex within the wait bound ("<operation>: ... the <what>!" messages), then open.
DgTake dg_takeSurface(DG_SURFACE* surface, const char* operation, const char* what);
// first's mutex (already held when firstHeld), then second's try-locked: while it is busy,
// first is given back, the wait observer told, pauseMs slept and first taken again, until
// the wait bound ("<operation>: time-out waiting for the <secondWhat>!"). second may be null
// or first. Each mutex taken is followed by the open check, so that a surface closed during
// any of the waits is never used.
DgTake dg_takePair(DG_SURFACE* first, DG_SURFACE* second, bool firstHeld, const char* operation,
                   const char* firstWhat, const char* secondWhat, int pauseMs);

// The surface's mutex while its description is read and used, unless the calling thread
// holds the surface with DG_Lock already (then nothing re-describes or closes it meanwhile).
// False when the mutex could not be had (dg_timedLock's message) or the surface was closed
// while it was waited for (closed() true, no message).
class DgSurfaceHold {
public:
    DgSurfaceHold(DG_SURFACE* surface, const char* operation)
        : m_surface(dg_lockedByThisThread(surface) ? nullptr : surface),
          m_take(m_surface ? dg_takeSurface(m_surface, operation, "surface") : DgTake::taken)
    {
    }
    ~DgSurfaceHold()
    {
        if (m_surface && m_take == DgTake::taken)
            pthread_mutex_unlock(&m_surface->mutex);
    }
    DgSurfaceHold(const DgSurfaceHold&) = delete;
    DgSurfaceHold& operator=(const DgSurfaceHold&) = delete;
    explicit operator bool() const { return m_take == DgTake::taken; }
    bool closed() const { return m_take == DgTake::firstClosed; }

private:
    DG_SURFACE* m_surface;
    DgTake m_take;
};
// A sub-queue was released: the surfaces drawn through it take ring 1's count after the
// release as their recorded count.
void dg_queueReleased(uint32_t index, uint64_t count);

// Whether DG_Init has made the global mutex and the slot table usable.
bool dg_initialised();
// The DCU slot table's start and end (DG_Init, DG_UnInit).
void dg_dcuInit();
void dg_dcuUnInit();
// Gives block-mode surfaces a (programmed) DCU slot; a and b may be null.
HRESULT DcuIdxAlloc(DG_SURFACE* a, DG_SURFACE* b);
HRESULT DcuIdxProgram(int slot, uint32_t address, uint32_t pitch);
// Gives a surface's slot back (under its mutex, its work complete); its DCU entry no longer
// names the surface's memory.
void dg_releaseSlot(DG_SURFACE* surface);

// A surface closes: the display windows that show it lose their display object first, so
// that the firmware no longer reads its memory.
void dg_displayForget(const DG_SURFACE* surface);

// Test view: observer (null: none) is called on a call's thread each time dg_takePair has
// given the first surface back (a drawing's destination) to wait for the busy second (its
// source), before it takes the first again.
void dg_setSourceWaitObserver(void (*observer)());

// Test view of the pool's block table: up to max entries into out (address in the pool's
// view, size << 1 | used), the entry count as the answer; *start is the pool's start (0 when
// there is no pool).
struct DG_POOL_ENTRY {
    uintptr_t address;
    uint32_t sizeUsed;
};
int dg_poolTable(DG_POOL_ENTRY* out, int max, uintptr_t* start);

#endif
