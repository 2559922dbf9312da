// mutex.cpp: recursive mutexes by count over a futex word; the owner is tracked here, so that
// every re-lock by the owner counts and no unlock frees the word unless its holder makes it.
// The word takes the three states of the classic futex lock (free, held, held with sleepers);
// the first lock and the last unlock are inline in osal.h, sleeping and waking are here. An
// unlock of a mutex nobody holds (more unlocks than locks) ends the process with the assertion
// "pThis->lockCount >= 0"; an unlock by a thread other than the holder is refused with a
// message and changes nothing. Owners are named by 64-bit tokens that are never reused, so a
// mutex left held by a thread that ended stays held for every thread that comes after it.
#include "nice.h"
#include "osal.h"
#include "osal_private.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using osal_mutex_detail::self_token;

// Sleeps while the word still reads 2, until woken or the monotonic deadline (null: none)
// passes. Answers ETIMEDOUT after the deadline, 0 otherwise (woken, or the word changed).
int sleep_on(osal_mutex_t* mutex, const timespec* deadline)
{
    const long rc = syscall(SYS_futex, &mutex->word, FUTEX_WAIT_BITSET_PRIVATE, 2, deadline, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
    return rc == -1 && errno == ETIMEDOUT ? ETIMEDOUT : 0;
}

// The slow path of a lock: marks the word as wanted (2) and sleeps until it is taken free,
// which leaves it at 2 so that the taker's unlock wakes the next sleeper. Answers 0 once the
// caller holds it, ETIMEDOUT when the deadline passed first.
int take_contended(osal_mutex_t* mutex, const timespec* deadline)
{
    while (__atomic_exchange_n(&mutex->word, 2, __ATOMIC_ACQUIRE) != 0)
        if (sleep_on(mutex, deadline) == ETIMEDOUT && __atomic_load_n(&mutex->word, __ATOMIC_RELAXED) != 0)
            return ETIMEDOUT;
    return 0;
}

// A try (deadline null: no wait) or a timed take of the word, told to ThreadSanitizer as a
// try-lock. Answers whether the caller now holds it.
bool take_word_by(osal_mutex_t* mutex, const timespec* deadline)
{
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
    const bool taken = osal_mutex_detail::try_word(mutex) || (deadline && take_contended(mutex, deadline) == 0);
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_post_lock(mutex, taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
    return taken;
}

bool owned_by_caller(osal_mutex_t* mutex)
{
    return __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) == self_token();
}

// The caller has just taken the word.
HRESULT take_first(osal_mutex_t* mutex)
{
    __atomic_store_n(&mutex->owner, self_token(), __ATOMIC_RELAXED);
    mutex->lockCount = 1;
    return S_OK;
}

// The caller already owns the mutex: one more lock, refused when the count is at its maximum
// (a wrapped count would let a later unlock free the mutex under its owner).
HRESULT take_again(osal_mutex_t* mutex)
{
    OSAL_ASSERT(mutex->lockCount > 0);
    if (mutex->lockCount == INT32_MAX) {
        printf("osal mutex: the owner holds the most locks a mutex counts (%d); not locked again\n", INT32_MAX);
        return E_FAIL;
    }
    ++mutex->lockCount;
    return S_OK;
}

std::atomic<uint64_t> g_lastToken{0};

}  // namespace

uint64_t osal_mutex_detail::new_token()
{
    return g_lastToken.fetch_add(1, std::memory_order_relaxed) + 1;
}

HRESULT osal_MutexCreate(osal_mutex_t* mutex)
{
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_create(mutex, 0);
#endif
    mutex->word = 0;
    mutex->lockCount = 0;
    mutex->owner = 0;
    mutex->magic = OSAL_MUTEX_MAGIC;
    return S_OK;
}

HRESULT osal_mutex_detail::relock(osal_mutex_t* mutex)
{
    return take_again(mutex);
}

void osal_mutex_detail::lock_contended(osal_mutex_t* mutex)
{
    take_contended(mutex, nullptr);
}

void osal_mutex_detail::wake_one(osal_mutex_t* mutex)
{
    syscall(SYS_futex, &mutex->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

HRESULT osal_MutexTryLock(osal_mutex_t* mutex)
{
    if (owned_by_caller(mutex))
        return take_again(mutex);
    return take_word_by(mutex, nullptr) ? take_first(mutex) : E_FAIL;
}

// The time-out counts milliseconds, like every other wait of this layer. The caller sleeps on
// the mutex's word until it is released or the monotonic deadline passes.
HRESULT osal_MutexTimedLock(osal_mutex_t* mutex, uint32_t milliseconds)
{
    if (owned_by_caller(mutex))
        return take_again(mutex);
    const timespec deadline = osal_addMilliseconds(osal_monotonicNow(), milliseconds);
    if (take_word_by(mutex, &deadline))
        return take_first(mutex);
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
        osal_mutex_detail::release_word(mutex);
    }
    return S_OK;
}

// Releases the caller's hold, if any, clearing the owner and count before the word is freed
// (a thread may take the word as soon as it is). A mutex that another thread holds is not
// destroyed: its holder's unlock would find it gone.
HRESULT osal_MutexDestroy(osal_mutex_t* mutex)
{
    if (owned_by_caller(mutex)) {
        mutex->lockCount = 0;
        __atomic_store_n(&mutex->owner, 0, __ATOMIC_RELAXED);
        osal_mutex_detail::release_word(mutex);
    } else if (__atomic_load_n(&mutex->word, __ATOMIC_RELAXED) != 0) {
        printf("osal_MutexDestroy: the mutex is held by another thread; not destroyed\n");
        return E_FAIL;
    }
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_destroy(mutex, 0);
#endif
    mutex->magic = 0;
    return S_OK;
}
