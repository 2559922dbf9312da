// thread.cpp: threads that set an end event when their entry function is done.
#include "osal.h"

#include <pthread.h>

namespace {

// The record of the osal thread that runs on this thread, for osal_ThreadExit.
thread_local osal_thread_t* t_current = nullptr;

void* start_routine(void* param)
{
    osal_thread_t* thread = static_cast<osal_thread_t*>(param);
    t_current = thread;
    thread->entry(thread->arg);
    osal_EventSet(&thread->endEvent);
    return nullptr;
}

}  // namespace

HRESULT osal_ThreadBegin(void (*entry)(void*), void* arg, uint32_t, int32_t, osal_thread_t* thread)
{
    thread->magic = 0;
    thread->entry = entry;
    thread->arg = arg;
    osal_EventCreate(&thread->endEvent);
    if (pthread_create(&thread->thread, nullptr, start_routine, thread) != 0) {
        osal_EventDestroy(&thread->endEvent);
        return E_FAIL;
    }
    thread->magic = OSAL_THREAD_MAGIC;
    return S_OK;
}

HRESULT osal_ThreadEnd(osal_thread_t* thread, int32_t timeout)
{
    if (timeout >= 0 && osal_EventWait(&thread->endEvent, timeout) != S_OK)
        return E_FAIL;
    pthread_join(thread->thread, nullptr);
    osal_EventDestroy(&thread->endEvent);
    thread->magic = 0;
    return S_OK;
}

HRESULT osal_ThreadDetach(osal_thread_t* thread)
{
    pthread_detach(thread->thread);
    return S_OK;
}

// Sets the end event first, so that an osal_ThreadEnd with a time-out sees the thread done.
void osal_ThreadExit()
{
    if (t_current)
        osal_EventSet(&t_current->endEvent);
    pthread_exit(nullptr);
}
