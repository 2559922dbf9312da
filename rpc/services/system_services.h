// system_services.h: what the system serves the audio and video firmware beyond the generated
// dispatchers: the audio filter registry that program 202 consults, the two flags, and the
// bookkeeping of continuous memory handed out through program 98.
#ifndef RPC_SERVICES_SYSTEM_SERVICES_H
#define RPC_SERVICES_SYSTEM_SERVICES_H

#include "hresult.h"
#include "ulDArray.h"

#include <stdint.h>

// An audio filter as program 202 reaches it: the event entry (procedures 1 and 52) and the
// notification operations 1 and 2 (procedures 3 and 2).
class IAudioSystemFilter {
public:
    virtual ~IAudioSystemFilter() {}
    // record: byteCount bytes (8 for procedure 1, 72 for procedure 52), valid for the call only.
    virtual HRESULT OnEvent(const void* record, int32_t byteCount) = 0;
    virtual HRESULT Notify1(int32_t a, int32_t b) = 0;
    virtual HRESULT Notify2(int32_t value) = 0;
};

struct FilterMap {
    IAudioSystemFilter* filter;
    int32_t id;
};

bool FilterMap_Equal(const FilterMap& a, const FilterMap& b);
inline bool operator==(const FilterMap& a, const FilterMap& b) { return FilterMap_Equal(a, b); }

// The registry (growth step 3). Read it only through the functions below, which hold its lock.
extern ulDArray<FilterMap> g_AudioFilterMap;

// Registers filter under id: false, with a message, for a null filter, an id already held, or
// no memory. Remove waits until no service is inside the filter; a filter must not change the
// registry from its own entry points.
bool FilterMap_Add(IAudioSystemFilter* filter, int32_t id);
bool FilterMap_Remove(int32_t id);
IAudioSystemFilter* FilterMap_Lookup(int32_t id);

// Raised by procedure 51 of program 202 and procedure 11 of program 300.
uint8_t getAudioSystemP51Flag();
uint8_t getVideoSystemP11Flag();

// Continuous memory the firmware holds through program 98: blocks and bytes per processor.
struct RemoteMemoryUsage {
    uint32_t audioBlocks, videoBlocks;
    uint64_t audioBytes, videoBytes;
};
RemoteMemoryUsage remoteMemoryUsage();

// Whether the server thread's scheduling class is changed around an allocation (the bench
// measures both; on by default).
void remoteMallocSetSchedulingChange(bool change);

#endif
