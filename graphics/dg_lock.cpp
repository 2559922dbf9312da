// dg_lock.cpp: DirectGraphics start-up and shut-down, the bounded waits for a surface's queued
// work, and the CPU lock of a surface (the DG global mutex, the surface mutex, the lock window
// or the DCU picture).
#include "dg_private.h"

#include "pli.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

// Register address of word 0. DG_Init maps word i at this address plus 4 x i, so the end word (4)
// sits at 0xb801a510 and the control word (8) at 0xb801a520.
constexpr uint32_t kLockWindow = 0xb801a500;  // nine words; start, end and control are used
constexpr int kLockStart = 0, kLockEnd = 4, kLockControl = 8;

std::atomic<bool> g_initialised{false};
pthread_mutex_t g_globalMutex;  // error-checking, made by the first DG_Init
// Mapped addresses of the nine words, looked up again by each DG_Init. A null entry makes
// write_lock_window drop the write with a message.
volatile uint32_t* g_lockWindow[9];
// In milliseconds. A wait reads it when it starts, so a later change does not move a deadline
// already set.
std::atomic<uint32_t> g_waitTimeout{5000};

// The surface held by DG_Lock and its thread: written only by the thread that holds the
// global mutex, so the owner can trust what it reads.
std::atomic<DG_SURFACE*> g_lockedSurface{nullptr};
std::atomic<std::thread::id> g_lockOwner{};

std::atomic<void (*)()> g_pairWaitObserver{nullptr};

// Absolute time on the realtime clock, the one pthread_mutex_timedlock measures against. The
// polling loops use the steady clock through expired instead, so the two kinds of deadline cannot
// be mixed.
timespec deadline_in(uint32_t milliseconds)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // Carries whole seconds out of the sum, because timedlock refuses a tv_nsec of 1000000000 or
    // more: 600000000 ns plus 5000 ms gives 5600000000, that is 5 more seconds and 600000000 ns.
    uint64_t ns = t.tv_nsec + uint64_t{milliseconds} * 1000000;
    t.tv_sec += ns / 1000000000;
    t.tv_nsec = ns % 1000000000;
    return t;
}

bool expired(const std::chrono::steady_clock::time_point& deadline)
{
    return std::chrono::steady_clock::now() >= deadline;
}

void write_lock_window(int word, uint32_t value)
{
    if (!g_lockWindow[word]) {
        printf("DG_Lock: no register window, lock window not written\n");
        return;
    }
    *g_lockWindow[word] = value;
}

}  // namespace

bool dg_initialised()
{
    return g_initialised.load();
}

void DG_SetWaitTimeout(uint32_t milliseconds)
{
    g_waitTimeout.store(milliseconds);
}

uint32_t dg_waitTimeout()
{
    return g_waitTimeout.load();
}

// An error-checking mutex that this thread already owns answers EDEADLK at once rather than
// running into the deadline. Any other error is reported as a time-out.
bool dg_timedLock(pthread_mutex_t* mutex, const char* operation, const char* what)
{
    timespec deadline = deadline_in(dg_waitTimeout());
    int error = pthread_mutex_timedlock(mutex, &deadline);
    if (error == EDEADLK)
        printf("%s: the %s is locked by this thread!\n", operation, what);
    else if (error)
        printf("%s: time-out waiting for the %s!\n", operation, what);
    return error == 0;
}

DgTake dg_takeSurface(DG_SURFACE* surface, const char* operation, const char* what)
{
    if (!dg_timedLock(&surface->mutex, operation, what))
        return DgTake::failed;
    // The close may have happened while this thread was blocked on the mutex. The record is still
    // readable because the caller holds it, but its pixel memory may be gone.
    if (!dg_surfaceOpen(surface)) {
        pthread_mutex_unlock(&surface->mutex);
        return DgTake::firstClosed;
    }
    return DgTake::taken;
}

DgTake dg_takePair(DG_SURFACE* first, DG_SURFACE* second, bool firstHeld, const char* operation,
                   const char* firstWhat, const char* secondWhat, int pauseMs)
{
    if (!firstHeld) {
        DgTake take = dg_takeSurface(first, operation, firstWhat);
        if (take != DgTake::taken)
            return take;
    }
    if (!second || second == first)
        return DgTake::taken;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(dg_waitTimeout());
    // The second mutex is only tried, since blocking on it with the first in hand could deadlock
    // against a thread taking the same two in the opposite order.
    while (pthread_mutex_trylock(&second->mutex) != 0) {
        // This gives up a mutex the caller brought in with firstHeld as well, so after any wait
        // the caller must treat what it read from the first surface earlier as stale.
        pthread_mutex_unlock(&first->mutex);
        if (void (*observer)() = g_pairWaitObserver.load())
            observer();
        if (expired(until)) {
            printf("%s: time-out waiting for the %s!\n", operation, secondWhat);
            return DgTake::failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        // The retake has its own full wait bound and repeats the open check. On failure nothing is
        // left to unlock, as the second was not obtained.
        DgTake take = dg_takeSurface(first, operation, firstWhat);
        if (take != DgTake::taken)
            return take;
    }
    if (!dg_surfaceOpen(second)) {
        pthread_mutex_unlock(&second->mutex);
        pthread_mutex_unlock(&first->mutex);
        return DgTake::secondClosed;
    }
    return DgTake::taken;
}

void dg_setSourceWaitObserver(void (*observer)())
{
    g_pairWaitObserver.store(observer);
}

bool dg_lockedByThisThread(const DG_SURFACE* surface)
{
    // Other threads may change both values at any time, but none of them stores this thread's id,
    // so a match on the owner means this thread set the surface too.
    return g_lockOwner.load() == std::this_thread::get_id() && g_lockedSurface.load() == surface;
}

bool dg_workComplete(const DG_SURFACE* surface)
{
    // The sub-queue bits come first: the ring 1 count recorded while drawing into an unreleased
    // sub-queue is not yet the one that covers its execution, so the counts alone could answer too
    // early.
    return surface->pendingSubQueues.load() == 0 && dg_countReached(0, surface->recordedCount[0].load()) &&
           dg_countReached(1, surface->recordedCount[1].load());
}

bool dg_waitWork(const DG_SURFACE* surface, const char* operation)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dg_waitTimeout());
    // Completion is tested before the deadline, so finished work succeeds even with a time-out of
    // 0.
    while (!dg_workComplete(surface)) {
        if (expired(deadline)) {
            printf("%s: time-out waiting for the engine!\n", operation);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void DG_Init()
{
    // A repeated DG_Init must not remake the mutex, which a thread may be holding; it only
    // refreshes the register addresses below.
    if (!g_initialised.load()) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&g_globalMutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        dg_dcuInit();
        // Set last, so that a thread which sees true finds the mutex and the slot table ready.
        g_initialised.store(true);
    }
    for (int i = 0; i < 9; ++i)
        g_lockWindow[i] = pli_getRegisterAddress(kLockWindow + 4 * i);
}

void DG_UnInit()
{
    // The exchange lets one caller through to the teardown; a second call, or one without DG_Init,
    // returns here and does not destroy the mutex twice.
    if (!g_initialised.exchange(false))
        return;
    dg_dcuUnInit();
    pthread_mutex_destroy(&g_globalMutex);
}

// Waits without taking the surface mutex, so it does not hold up drawing or locking. The reference
// keeps the record alive for the checks after the wait.
HRESULT DG_WaitComplete(DG_SURFACE_HANDLE handle)
{
    static constexpr const char* kInvalid = "DG_WaitComplete: Invalid handleDes!\n";
    DgSurfaceRef surface(handle, kInvalid);
    if (!surface)
        return E_FAIL;
    if (!dg_waitWork(surface.get(), "DG_WaitComplete"))
        return E_FAIL;
    // A surface closed during the wait is no longer the caller's to wait for.
    if (!dg_surfaceOpen(surface.get())) {
        printf("%s", kInvalid);
        return E_FAIL;
    }
    return S_OK;
}

// On success the call returns with both the global and the surface mutex locked, and DG_Unlock on
// the same thread gives them back. Every failure returns with neither. The rectangle and flag
// arguments are ignored.
HRESULT DG_Lock(DG_SURFACE_HANDLE handle, int, int, int, int, uint32_t)
{
    if (!dg_initialised()) {
        printf("DG_Lock: DirectGraphics is not initialised!\n");
        return E_FAIL;
    }
    timespec globalDeadline = deadline_in(dg_waitTimeout());
    int error = pthread_mutex_timedlock(&g_globalMutex, &globalDeadline);
    if (error) {
        // A thread can hold one surface at a time: a second DG_Lock finds its own global mutex and
        // is refused at once with EDEADLK.
        printf(error == EDEADLK ? "DG_Lock: this thread holds a lock already!\n"
                                : "DG_Lock: time-out waiting for the global lock!\n");
        return E_FAIL;
    }
    // Looked up only once the global mutex is held. The reference then keeps the record through
    // the loop below, even across the moments when the mutex is given back.
    DgSurfaceRef held(handle);
    DG_SURFACE* surface = held.get();
    if (!surface) {
        printf("%s: Invalid handleDes!\n", "DG_Lock");
        pthread_mutex_unlock(&g_globalMutex);
        return E_FAIL;
    }
    // Never block on the surface while holding the global mutex: give it back while waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dg_waitTimeout());
    while ((error = pthread_mutex_trylock(&surface->mutex)) == EBUSY) {
        pthread_mutex_unlock(&g_globalMutex);
        // The global mutex is already released here, so this return and the one after a failed
        // retake have nothing to unlock.
        if (expired(deadline)) {
            printf("DG_Lock: time-out waiting for the surface!\n");
            return E_FAIL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Deadlines are absolute, so each retake needs a fresh one.
        globalDeadline = deadline_in(dg_waitTimeout());
        if (pthread_mutex_timedlock(&g_globalMutex, &globalDeadline)) {
            printf("DG_Lock: time-out waiting for the global lock!\n");
            return E_FAIL;
        }
    }
    if (error) {
        pthread_mutex_unlock(&g_globalMutex);
        return E_FAIL;
    }
    // Closed while this call waited for it: the held record is no surface any more.
    if (!dg_surfaceOpen(held.get())) {
        printf("%s: Invalid handleDes!\n", "DG_Lock");
        pthread_mutex_unlock(&surface->mutex);
        pthread_mutex_unlock(&g_globalMutex);
        return E_FAIL;
    }
    auto fail = [&] {
        surface->locked = 0;
        pthread_mutex_unlock(&surface->mutex);
        pthread_mutex_unlock(&g_globalMutex);
        return E_FAIL;
    };
    const SURFACEDESC& d = surface->desc;
    if (d.storageMode == DG_STORAGE_BLOCK) {
        // A block-mode surface is reached by the CPU through a DCU picture, so it needs a slot
        // first; the slot's index is what dg_lockPicture names to the engine driver.
        if (DcuIdxAlloc(surface, nullptr) != S_OK)
            return fail();
        surface->locked = 1;
        DCU_SLOT_RECORD slot;
        DcuIdxQuery(surface->dcuSlot, &slot);
        if (dg_lockPicture(surface->recordedCount[0].load(), d.dwPhysicalAddress, d.lPitch, slot.index) != S_OK)
            return fail();
    } else {
        // The window covers whole 4 KiB pages and its end is inclusive. Address 0x01234800 with
        // pitch 2048 and height 10 ends at 0x01239800, giving start 0x01234000 and end 0x01239fff.
        // The sum is taken in 64 bits so that it cannot wrap.
        uint64_t end = uint64_t{d.dwPhysicalAddress} + uint64_t(d.lPitch) * uint64_t(d.dwHeight);
        write_lock_window(kLockStart, d.dwPhysicalAddress & ~0xfffu);
        write_lock_window(kLockEnd, static_cast<uint32_t>((end + 0xfff) / 0x1000 * 0x1000 - 1));
        write_lock_window(kLockControl, 0);
    }
    // With the surface mutex held, DG_StretchBlt can add no more work to it. Work in a sub-queue
    // not yet released cannot complete, so the lock then fails at the wait bound.
    if (!dg_waitWork(surface, "DG_Lock"))
        return fail();
    g_lockedSurface.store(surface);
    g_lockOwner.store(std::this_thread::get_id());
    return S_OK;
}

HRESULT DG_Unlock(DG_SURFACE_HANDLE handle)
{
    // The reference must outlive the surface mutex's unlock below, since that mutex lives inside
    // the record.
    DgSurfaceRef held(handle, "DG_Unlock: Invalid handle!\n");
    DG_SURFACE* surface = held.get();
    if (!surface)
        return E_FAIL;
    if (!dg_initialised()) {
        printf("DG_Unlock: DirectGraphics is not initialised!\n");
        return E_FAIL;
    }
    // Only the thread that locked this surface holds the global mutex for it.
    if (g_lockOwner.load() != std::this_thread::get_id() || g_lockedSurface.load() != surface) {
        printf("DG_Unlock: the surface is not locked by this thread!\n");
        return E_FAIL;
    }
    // The lock window is written before the global mutex goes, so that the next lock's
    // window is never overwritten by this release.
    write_lock_window(kLockControl, 1);
    surface->locked = 0;
    // Ownership is cleared while the global mutex is still held; after its release the next
    // DG_Lock may already be storing its own.
    g_lockedSurface.store(nullptr);
    g_lockOwner.store(std::thread::id());
    pthread_mutex_unlock(&surface->mutex);
    pthread_mutex_unlock(&g_globalMutex);
    return S_OK;
}
