// mutex.cpp: recursive mutexes by count over a plain (fast) mutex; the owner is tracked here,
// so that every re-lock by the owner counts and no unlock reaches the underlying mutex unless
// its holder makes it. An unlock of a mutex nobody holds (more
// unlocks than locks) ends the process with the assertion "pThis->lockCount >= 0"; an unlock
// by a thread other than the holder is refused with a message and changes nothing.
#include "nice.h"
#include "osal.h"
#include "osal_private.h"

#include <cerrno>
#include <cstdio>

#if defined(__SANITIZE_THREAD__)
#define OSAL_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSAL_TSAN_ANNOTATE 1
#endif
#endif
#ifdef OSAL_TSAN_ANNOTATE
#include <sanitizer/tsan_interface.h>
#endif

namespace {

using osal_mutex_detail::self_token;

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
    pthread_mutex_init(&mutex->mutex, nullptr);
    mutex->lockCount = 0;
    mutex->owner = 0;
    mutex->magic = OSAL_MUTEX_MAGIC;
    return S_OK;
}

HRESULT osal_mutex_detail::relock(osal_mutex_t* mutex)
{
    return take_again(mutex);
}

void osal_mutex_detail::lock_failed()
{
    osal_assertFailed("0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

HRESULT osal_MutexTryLock(osal_mutex_t* mutex)
{
    if (owned_by_caller(mutex))
        return take_again(mutex);
    if (pthread_mutex_trylock(&mutex->mutex) != 0)
        return E_FAIL;
    return take_first(mutex);
}

namespace {

// pthread_mutex_clocklock, told to ThreadSanitizer, which does not intercept it everywhere.
int clocklock(pthread_mutex_t* mutex, const timespec* deadline)
{
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
    __tsan_mutex_post_lock(mutex, rc == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
    return rc;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
#endif
}

}  // namespace

// The time-out counts milliseconds, like every other wait of this layer. The caller sleeps on
// the underlying mutex until it is released or the monotonic deadline passes.
HRESULT osal_MutexTimedLock(osal_mutex_t* mutex, uint32_t milliseconds)
{
    if (owned_by_caller(mutex))
        return take_again(mutex);
    const timespec deadline = osal_addMilliseconds(osal_monotonicNow(), milliseconds);
    const int rc = clocklock(&mutex->mutex, &deadline);
    if (rc == 0)
        return take_first(mutex);
    if (rc != ETIMEDOUT)
        return E_FAIL;
    printf("MutexTimedLock timeout\n");
    return S_FALSE;
}

HRESULT osal_MutexLockAtNice(osal_mutex_t* mutex, int nice)
{
    ScopedNice at(nice);
    return osal_MutexLock(mutex);
}

// The inline osal_MutexUnlock takes the owner's last unlock; this is every other case.
HRESULT osal_mutex_detail::unlock_rest(osal_mutex_t* mutex)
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

// Releases the caller's hold, if any; only the holder may unlock the underlying mutex.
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
