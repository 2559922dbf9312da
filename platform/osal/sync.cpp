// sync.cpp: the timed condition wait and the events and semaphores built on it.
#include "osal.h"
#include "osal_private.h"

#include <pthread.h>

// Every wait here goes through posix_cond_wait, which waits once and leaves the loop to its
// caller: the caller holds the mutex, tests its own condition and passes a deadline that starts at
// {0, 0}. The first timed wait fills the deadline and later ones reuse it, so a stray wake-up does
// not restart the time-out. Events stay set until reset and release all waiters; semaphores hand
// out a count. For both, a time-out below 0 waits without limit and 0 only polls.
int posix_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, int32_t millisecondsTimeout, timespec* deadline)
{
    OSAL_ASSERT(millisecondsTimeout != 0);
    if (millisecondsTimeout < 0)
        return pthread_cond_wait(cond, mutex);
    // With 500 ms, a stray wake-up after 200 ms leaves 300 ms for the next call.
    if (deadline->tv_sec == 0 && deadline->tv_nsec == 0)
        *deadline = osal_addMilliseconds(osal_monotonicNow(), millisecondsTimeout);
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, deadline);
}

HRESULT osal_EventCreate(osal_event_t* event)
{
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_cond_init(&event->cond, nullptr);
    event->set = 0;
    event->magic = OSAL_EVENT_MAGIC;
    return S_OK;
}

HRESULT osal_EventSet(osal_event_t* event)
{
    pthread_mutex_lock(&event->mutex);
    if (!event->set) {
        event->set = 1;
        pthread_cond_broadcast(&event->cond);
    }
    pthread_mutex_unlock(&event->mutex);
    return S_OK;
}

HRESULT osal_EventReset(osal_event_t* event)
{
    pthread_mutex_lock(&event->mutex);
    event->set = 0;
    pthread_mutex_unlock(&event->mutex);
    return S_OK;
}

HRESULT osal_EventWait(osal_event_t* event, int32_t timeout)
{
    pthread_mutex_lock(&event->mutex);
    timespec deadline{0, 0};
    while (!event->set && timeout != 0)
        if (posix_cond_wait(&event->cond, &event->mutex, timeout, &deadline) != 0)
            break;
    // Read again under the mutex: an event set just as the time ran out still counts as S_OK.
    HRESULT result = event->set ? S_OK : E_FAIL;
    pthread_mutex_unlock(&event->mutex);
    return result;
}

// Nobody may still be using the event: osal_ThreadEnd joins first, because the thread may still be
// inside the unlock of osal_EventSet when the waiter returns.
HRESULT osal_EventDestroy(osal_event_t* event)
{
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    event->magic = 0;
    return S_OK;
}

HRESULT osal_SemCreate(unsigned int maxCount, unsigned int initialCount, osal_sem_t* sem)
{
    OSAL_ASSERT(maxCount > 0 && initialCount <= maxCount);
    pthread_mutex_init(&sem->mutex, nullptr);
    pthread_cond_init(&sem->cond, nullptr);
    sem->count = initialCount;
    sem->max = maxCount;
    sem->magic = OSAL_SEM_MAGIC;
    return S_OK;
}

// Every successful give wakes one taker, so no taker sleeps while the count is above 0.
HRESULT osal_SemGive(osal_sem_t* pThis)
{
    pthread_mutex_lock(&pThis->mutex);
    OSAL_ASSERT(pThis->count <= pThis->max);
    HRESULT result = E_FAIL;
    // At max the give is refused with E_FAIL and the count stays as it is.
    if (pThis->count < pThis->max) {
        ++pThis->count;
        pthread_cond_signal(&pThis->cond);
        result = S_OK;
    }
    pthread_mutex_unlock(&pThis->mutex);
    return result;
}

HRESULT osal_SemTake(osal_sem_t* sem, int32_t timeout)
{
    pthread_mutex_lock(&sem->mutex);
    timespec deadline{0, 0};
    // Another taker may get the count before this thread wakes, hence the loop.
    while (sem->count == 0 && timeout != 0)
        if (posix_cond_wait(&sem->cond, &sem->mutex, timeout, &deadline) != 0)
            break;
    HRESULT result = E_FAIL;
    if (sem->count > 0) {
        --sem->count;
        result = S_OK;
    }
    pthread_mutex_unlock(&sem->mutex);
    return result;
}

// A new count may serve several takers: all of them wake and take what there is.
HRESULT osal_SemSetCount(osal_sem_t* pThis, unsigned int count)
{
    pthread_mutex_lock(&pThis->mutex);
    pThis->count = count;
    OSAL_ASSERT(pThis->count <= pThis->max);
    pthread_cond_broadcast(&pThis->cond);
    pthread_mutex_unlock(&pThis->mutex);
    return S_OK;
}

HRESULT osal_SemDestroy(osal_sem_t* sem)
{
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->mutex);
    sem->magic = 0;
    return S_OK;
}
