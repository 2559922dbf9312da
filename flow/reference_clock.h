// reference_clock.h: CReferenceClock, the graph's clock: a 128-byte big-endian record in
// continuous memory shared with the audio and video processors; presentation time is the
// platform's counter plus the record's offset.
#ifndef FLOW_REFERENCE_CLOCK_H
#define FLOW_REFERENCE_CLOCK_H

#include "flow_interfaces.h"

#include <stddef.h>

// Byte offsets of REF_CLOCK_RECORD's fields (every multi-byte field big-endian).
enum RefClockField : uint32_t {
    RC_TIME_OFFSET = 0,  // 8, presentation time = counter + offset; all ones: not running
    RC_START_TIME = 16,  // 8, counter value; 0 = none
    RC_STATUS_TIME0 = 24,
    RC_STATUS_TIME1 = 32,
    RC_STATUS_TIME2 = 40,
    RC_STATUS_TIME3 = 48,
    RC_STATUS_VALUE0 = 56,  // 4
    RC_STATUS_VALUE1 = 60,
    RC_CLOCK_MODE = 64,  // four single bytes
    RC_THRESHOLD_A = 68,
    RC_THRESHOLD_B = 72,
    RC_AUX_TIME = 80,  // 8
    RC_AUX_VALUE_A = 88,
    RC_AUX_VALUE_B = 92,
    RC_COUNT_A = 96,
    RC_COUNT_B = 100,
    RC_STATUS_VALUE2 = 104,
    RC_AUX_FLAG = 108,
    RC_RECORD_SIZE = 128,
};

struct REF_CLOCK_RECORD {
    uint8_t bytes[RC_RECORD_SIZE];
};

class CReferenceClock : public IReferenceClock, public CObject {
public:
    CReferenceClock();
    virtual ~CReferenceClock();
    CReferenceClock(const CReferenceClock&) = delete;
    CReferenceClock& operator=(const CReferenceClock&) = delete;

    virtual HRESULT GetSystemTime(int64_t* pTime);
    virtual HRESULT GetCounterTime(int64_t* pTime);
    virtual HRESULT GetPresentationTime(int64_t* pTime);
    virtual HRESULT SetPresentationTime(int64_t time);
    virtual HRESULT GetTimeOffset(int64_t* pOffset);
    virtual HRESULT SetTimeOffset(int64_t offset);
    virtual HRESULT SetStartDelay(int64_t delay);
    virtual HRESULT SetThresholds(int32_t a, int32_t b);
    // The four mode bytes move as one 32-bit access, without the lock.
    virtual HRESULT SetClockMode(const uint8_t* pMode);
    virtual HRESULT GetClockMode(uint8_t* pMode);
    virtual HRESULT GetSnapshot(REF_CLOCK_SNAPSHOT* pSnapshot);
    virtual HRESULT ResetStatus();
    virtual HRESULT GetCounts(int32_t* pA, int32_t* pB, int64_t* pOffset);
    virtual HRESULT ResetCounts();

    HRESULT GetRecordAddresses(uint32_t* pPhysical, void** ppCached, void** ppUncached);
    HRESULT SetAuxValues(uint32_t a, uint32_t b);
    HRESULT GetAuxValues(uint32_t* pA, uint32_t* pB);

    REF_CLOCK_RECORD* m_pRecord;  // uncached view; every access goes through it
    void* m_pRecordCached;        // as allocated; used to free it
    uint32_t m_recordPhysical;

private:
    uint32_t Read32(uint32_t offset);
    uint64_t Read64(uint32_t offset);
    void Write32(uint32_t offset, uint32_t value);
    void Write64(uint32_t offset, uint64_t value);
};

#endif
