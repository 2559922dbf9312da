// osal.h: the operating-system abstraction: threads with end events, counted recursive
// mutexes, manual-reset events, counting semaphores, sleeps, clocks, deadlines, libraries.
#ifndef PLATFORM_OSAL_OSAL_H
#define PLATFORM_OSAL_OSAL_H

#include "hresult.h"

#include <memory>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

// Magic words: written last by the operation that creates an object, cleared when it ends.
#define OSAL_THREAD_MAGIC 0x7abc0000u
#define OSAL_MUTEX_MAGIC 0x7abc0001u
#define OSAL_EVENT_MAGIC 0x7abc0002u
#define OSAL_SEM_MAGIC 0x7abc0003u

// Time-outs are signed milliseconds: negative waits without limit, 0 only tests.
// Every wait runs on the monotonic clock, so a change of the time of day does not move it.

struct osal_event_t {
    uint32_t magic;
    int32_t set;  // 0 or 1; stays 1 until reset
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

struct osal_thread_t {
    uint32_t magic;
    void (*entry)(void*);
    void* arg;
    pthread_t thread;
    osal_event_t endEvent;  // set when the entry function returns or calls osal_ThreadExit
};

// The lock itself is a futex word: 0 free, 1 held, 2 held with sleepers possibly waiting.
struct osal_mutex_t {
    uint32_t magic;
    uint32_t word;      // taken and released atomically; only its holder (owner below) frees it
    int32_t lockCount;  // locks held by the owner (at most INT32_MAX); changed only by the owner
    uint64_t owner;     // token of the owning thread, 0 when free (read atomically)
};

struct osal_sem_t {
    uint32_t magic;
    uint32_t count;
    uint32_t max;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

// Threads and sleeping. The two middle words of osal_ThreadBegin are accepted and unused.
HRESULT osal_ThreadBegin(void (*entry)(void*), void* arg, uint32_t unused1, int32_t unused2, osal_thread_t* thread);
HRESULT osal_ThreadEnd(osal_thread_t* thread, int32_t timeout);
HRESULT osal_ThreadDetach(osal_thread_t* thread);
[[noreturn]] void osal_ThreadExit();
int osal_Sleep(uint32_t milliseconds);  // 0, or -1 when interrupted or failed

// Mutexes: the owner may lock again (up to INT32_MAX locks; a lock past that answers E_FAIL)
// and must unlock as often as it locked. Lock and unlock take their common path inline (a
// first lock, the last unlock); the rest is in mutex.cpp. Destroying a mutex that another
// thread holds is refused (E_FAIL).
HRESULT osal_MutexCreate(osal_mutex_t* mutex);
inline HRESULT osal_MutexLock(osal_mutex_t* mutex);
HRESULT osal_MutexTimedLock(osal_mutex_t* mutex, uint32_t milliseconds);
HRESULT osal_MutexLockAtNice(osal_mutex_t* mutex, int nice);
HRESULT osal_MutexTryLock(osal_mutex_t* mutex);
inline HRESULT osal_MutexUnlock(osal_mutex_t* mutex);
HRESULT osal_MutexDestroy(osal_mutex_t* mutex);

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

namespace osal_mutex_detail {

// A fresh token from a process-wide 64-bit counter: never 0, never handed out twice.
uint64_t new_token();

// The calling thread's token, drawn on its first use. No other thread ever has it, also after
// the thread has ended: a thread that ends holding a mutex leaves it held by nobody alive,
// while a later thread (which glibc may give the same stack and TLS) gets a token of its own.
inline uint64_t self_token()
{
    static thread_local uint64_t token = 0;
    if (__builtin_expect(token == 0, 0))
        token = new_token();
    return token;
}

HRESULT relock(osal_mutex_t* mutex);        // the owner locks once more
void lock_contended(osal_mutex_t* mutex);   // sleeps until the word is taken for the caller
void wake_one(osal_mutex_t* mutex);         // the word was released with sleepers waiting
HRESULT unlock_rest(osal_mutex_t* mutex);   // every unlock but the owner's last one

// Takes the word if it is free; changes nothing otherwise.
inline bool try_word(osal_mutex_t* mutex)
{
    uint32_t free = 0;
    return __atomic_compare_exchange_n(&mutex->word, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Takes the word for the caller, told to ThreadSanitizer, which sees only the atomics.
inline void take_word(osal_mutex_t* mutex)
{
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_pre_lock(mutex, 0);
#endif
    if (!try_word(mutex))
        lock_contended(mutex);
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_post_lock(mutex, 0, 0);
#endif
}

// Frees the word held by the caller and wakes one sleeper if any may wait.
inline void release_word(osal_mutex_t* mutex)
{
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_pre_unlock(mutex, 0);
#endif
    if (__atomic_exchange_n(&mutex->word, 0, __ATOMIC_RELEASE) == 2)
        wake_one(mutex);
#ifdef OSAL_TSAN_ANNOTATE
    __tsan_mutex_post_unlock(mutex, 0);
#endif
}

}  // namespace osal_mutex_detail

inline HRESULT osal_MutexLock(osal_mutex_t* mutex)
{
    const uint64_t self = osal_mutex_detail::self_token();
    if (__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) == self)
        return osal_mutex_detail::relock(mutex);
    osal_mutex_detail::take_word(mutex);
    __atomic_store_n(&mutex->owner, self, __ATOMIC_RELAXED);
    mutex->lockCount = 1;
    return S_OK;
}

inline HRESULT osal_MutexUnlock(osal_mutex_t* mutex)
{
    if (__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) != osal_mutex_detail::self_token() ||
        mutex->lockCount != 1)
        return osal_mutex_detail::unlock_rest(mutex);
    mutex->lockCount = 0;
    __atomic_store_n(&mutex->owner, 0, __ATOMIC_RELAXED);
    osal_mutex_detail::release_word(mutex);
    return S_OK;
}

// Condition wait on the monotonic clock. A zero *deadline is computed as now + the time-out
// and kept, so that all waits of one waiting loop end at one deadline. Answers 0 when woken,
// ETIMEDOUT when the deadline passed.
int posix_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, int32_t millisecondsTimeout, timespec* deadline);

// Manual-reset events.
HRESULT osal_EventCreate(osal_event_t* event);
HRESULT osal_EventSet(osal_event_t* event);
HRESULT osal_EventReset(osal_event_t* event);
HRESULT osal_EventWait(osal_event_t* event, int32_t timeout);
HRESULT osal_EventDestroy(osal_event_t* event);

// Counting semaphores.
HRESULT osal_SemCreate(unsigned int maxCount, unsigned int initialCount, osal_sem_t* sem);
HRESULT osal_SemGive(osal_sem_t* sem);
HRESULT osal_SemTake(osal_sem_t* sem, int32_t timeout);
HRESULT osal_SemSetCount(osal_sem_t* sem, unsigned int count);
HRESULT osal_SemDestroy(osal_sem_t* sem);

// The time of day in 27 MHz ticks.
int64_t osal_GetTime();

// Shared libraries: handle or null; symbol address or null.
void* osal_LibraryOpen(const char* path, int lazy);
HRESULT osal_LibraryClose(void* handle);
void* osal_LibrarySymbol(void* handle, const char* name);

// A deadline with a poll period for waiting loops: test the awaited state, give up when
// IsExpired, else Sleep. A negative time-out never expires.
class CTimeout {
public:
    CTimeout(int32_t timeout, int32_t pollPeriod);
    ~CTimeout();
    CTimeout(const CTimeout&) = delete;
    CTimeout& operator=(const CTimeout&) = delete;

    void Sleep();
    bool IsExpired() const;

private:
    struct Deadline {
        int32_t sec;   // monotonic clock; -1 with nsec -1: no deadline
        int32_t nsec;
    };
    int32_t m_pollPeriod;
    std::unique_ptr<Deadline> m_deadline;
};

#endif
