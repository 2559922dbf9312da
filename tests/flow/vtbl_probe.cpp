// vtbl_probe.cpp: live framework objects for a debugger to read their tables from; stops in
// vtbl_probe_ready with every object built.
#include "pins.h"
#include "video_filter.h"

#include <cstdio>

extern "C" __attribute__((noinline)) void vtbl_probe_ready()
{
    asm volatile("" ::: "memory");
}

int main()
{
    CBaseFilter* filter = new CBaseFilter;
    CVideoFilter* video = new CVideoFilter;
    CBaseInputPin* input = new CBaseInputPin;
    CBaseOutputPin* output = new CBaseOutputPin;
    CEnumPins* enumerator = new CEnumPins(filter);
    vtbl_probe_ready();
    printf("%p %p %p %p %p\n", static_cast<void*>(filter), static_cast<void*>(video), static_cast<void*>(input),
           static_cast<void*>(output), static_cast<void*>(enumerator));
    delete enumerator;
    delete output;
    delete input;
    delete video;
    delete filter;
    return 0;
}
