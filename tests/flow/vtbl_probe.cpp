// vtbl_probe.cpp: live framework objects for a debugger to read their tables from; stops in
// vtbl_probe_ready with every object built.
#include "flow_manager.h"
#include "pins.h"
#include "pli.h"
#include "reference_clock.h"
#include "video_filter.h"

#include <cstdio>

// Builds one object of each class on the heap, calls an empty function as a breakpoint target
// while all are alive, then prints their addresses and deletes them.
extern "C" __attribute__((noinline)) void vtbl_probe_ready()
{
    // The empty asm with its memory clobber counts as a side effect, so the optimizer keeps the
    // call and finishes pending stores first; noinline alone would not ensure that.
    asm volatile("" ::: "memory");
}

int main()
{
    CBaseFilter* filter = new CBaseFilter;
    CVideoFilter* video = new CVideoFilter;
    CBaseInputPin* input = new CBaseInputPin;
    CBaseOutputPin* output = new CBaseOutputPin;
    CEnumPins* enumerator = new CEnumPins(filter);
    pli_init();
    CFlowManager* manager = new CFlowManager(false);
    CReferenceClock* clock = new CReferenceClock;
    CEnumFilters* filters = new CEnumFilters(manager);
    IFlowEvent* events = manager;
    vtbl_probe_ready();
    printf("%p %p %p %p %p\n", static_cast<void*>(filter), static_cast<void*>(video), static_cast<void*>(input),
           static_cast<void*>(output), static_cast<void*>(enumerator));
    printf("%p %p %p %p\n", static_cast<void*>(manager), static_cast<void*>(clock), static_cast<void*>(filters),
           static_cast<void*>(events));
    // Enumerators go before the manager and filter they were built from; events is the manager's
    // own base, so it gets no delete.
    delete filters;
    delete clock;
    delete manager;
    delete enumerator;
    delete output;
    delete input;
    delete video;
    delete filter;
    return 0;
}
