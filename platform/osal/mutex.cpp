// mutex.cpp: recursive mutexes by count over an error-checking mutex; the owner is tracked
// here, so that every re-lock by the owner counts. An unlock of a mutex nobody holds (more
// unlocks than locks) ends the process with the assertion "pThis->lockCount >= 0"; an unlock
// by a thread other than the holder is refused with a message and changes nothing.
#include "nice.h"
#include "osal.h"
#include "osal_private.h"

#include <cerrno>
#include <cstdio>

namespace {

// A token that names the calling thread while it lives; never 0.
uintptr_t self_token()
{
    static thread_local char token;
    return reinterpret_cast<uintptr_t>(&token);
}

bool owned_by_caller(osal_mutex_t* mutex)
{
    return __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) == self_token();
}

// The caller has just taken the underlying mutex.
HRESULT take_first(osal_mutex_t* mutex)
{
    __atomic_store_n(&mutex->owner, self_token(), __ATOMIC_RELAXED);
    mutex->lockCount = 1;
    return S_OK;
}

// The caller already owns the mutex: one more lock.
HRESULT take_again(osal_mutex_t* mutex)
{
    OSAL_ASSERT(mutex->lockCount > 0);
    ++mutex->lockCount;
    return S_OK;
}

}  // namespace

HRESULT osal_MutexCreate(osal_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    mutex->lockCount = 0;
    mutex->owner = 0;
    mutex->magic = OSAL_MUTEX_MAGIC;
    return S_OK;
}

HRESULT osal_MutexLock(osal_mutex_t* mutex)
{
    if (owned_by_caller(mutex))
        return take_again(mutex);
    if (pthread_mutex_lock(&mutex->mutex) != 0)
        osal_assertFailed("0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    return take_first(mutex);
}

HRESULT osal_MutexTryLock(osal_mutex_t* mutex)
{
    if (owned_by_caller(mutex))
        return take_again(mutex);
    if (pthread_mutex_trylock(&mutex->mutex) != 0)
        return E_FAIL;
    return take_first(mutex);
}

// The time-out counts milliseconds, like every other wait of this layer. The underlying
// mutex is polled against a monotonic deadline.
HRESULT osal_MutexTimedLock(osal_mutex_t* mutex, uint32_t milliseconds)
{
    if (owned_by_caller(mutex))
        return take_again(mutex);
    timespec deadline = osal_addMilliseconds(osal_monotonicNow(), milliseconds);
    for (;;) {
        int rc = pthread_mutex_trylock(&mutex->mutex);
        if (rc == 0)
            return take_first(mutex);
        if (rc != EBUSY)
            return E_FAIL;
        if (osal_reached(deadline)) {
            printf("MutexTimedLock timeout\n");
            return S_FALSE;
        }
        osal_Sleep(1);
    }
}

HRESULT osal_MutexLockAtNice(osal_mutex_t* mutex, int nice)
{
    ScopedNice at(nice);
    return osal_MutexLock(mutex);
}

HRESULT osal_MutexUnlock(osal_mutex_t* mutex)
{
    if (!owned_by_caller(mutex)) {
        if (__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) == 0)
            osal_assertFailed("pThis->lockCount >= 0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
        printf("osal_MutexUnlock: the mutex is held by another thread; not unlocked\n");
        return E_FAIL;
    }
    if (mutex->lockCount <= 0)
        osal_assertFailed("pThis->lockCount >= 0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    if (--mutex->lockCount == 0) {
        __atomic_store_n(&mutex->owner, 0, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&mutex->mutex);
    }
    return S_OK;
}

// Releases the caller's hold, if any (the error-checking mutex would refuse anyone else).
HRESULT osal_MutexDestroy(osal_mutex_t* mutex)
{
    if (owned_by_caller(mutex))
        pthread_mutex_unlock(&mutex->mutex);
    pthread_mutex_destroy(&mutex->mutex);
    mutex->lockCount = 0;
    mutex->owner = 0;
    mutex->magic = 0;
    return S_OK;
}
