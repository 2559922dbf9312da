// reference_clock.cpp: the reference clock over its shared record. Every field access but the
// mode bytes holds the platform library's global lock; arithmetic on values the firmware
// writes is done in unsigned 64 bits, so it wraps instead of overflowing.
#include "reference_clock.h"

#include "dassert.h"
#include "osal.h"
#include "pli.h"

#include <cstring>

namespace {

// In RC_TIME_OFFSET this pattern means that the clock is not running; it is the same value as -1
// in the signed interface.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Holds the platform's global lock for one scope.
class HwLock {
public:
    HwLock() { pli_hwLock(); }
    ~HwLock() { pli_hwUnlock(); }
    HwLock(const HwLock&) = delete;
    HwLock& operator=(const HwLock&) = delete;
};

}  // namespace

// The platform call gives three addresses: the cached one is kept for freeing, the uncached one is
// used for every field access, and the physical one is only handed out by GetRecordAddresses.
CReferenceClock::CReferenceClock() : m_pRecord(nullptr), m_pRecordCached(nullptr), m_recordPhysical(0)
{
    BYTE* uncached = nullptr;
    m_pRecordCached = pli_allocContinuousMemoryMesg("", sizeof(REF_CLOCK_RECORD), &uncached, &m_recordPhysical);
    UL_ASSERT(m_pRecordCached != NULL && uncached != NULL);
    m_pRecord = reinterpret_cast<REF_CLOCK_RECORD*>(uncached);
    // With this pattern here and 0 as the start time, GetPresentationTime answers 0 until an
    // offset or a start time is stored.
    Write64(RC_TIME_OFFSET, kAllOnes);
    Write64(RC_START_TIME, 0);
    for (uint32_t field : {RC_STATUS_TIME0, RC_STATUS_TIME1, RC_STATUS_TIME2, RC_STATUS_TIME3, RC_AUX_TIME})
        Write64(field, kAllOnes);
    for (uint32_t field : {RC_STATUS_VALUE0, RC_STATUS_VALUE1, RC_STATUS_VALUE2})
        Write32(field, 0xffffffffu);
    const uint8_t mode[4] = {0, 1, 1, 0};
    SetClockMode(mode);
    Write32(RC_THRESHOLD_A, 0x7fffffff);
    Write32(RC_THRESHOLD_B, 0x7fffffff);
    Write32(RC_COUNT_A, 0);
    Write32(RC_COUNT_B, 0);
    Write32(RC_AUX_FLAG, 0);
}

// Freed by the cached address that the allocation returned; m_pRecord must not be freed as well.
CReferenceClock::~CReferenceClock()
{
    pli_freeContinuousMemory("", m_pRecordCached);
}

// This and the next three helpers take no lock themselves: the caller must hold HwLock. The
// constructor does without, as it runs before the record's address can be handed out. Offsets
// count bytes from the start of the record.
uint32_t CReferenceClock::Read32(uint32_t offset)
{
    return pli_IPCReadULONG(m_pRecord->bytes + offset);
}

uint64_t CReferenceClock::Read64(uint32_t offset)
{
    return pli_IPCReadULONGLONG(m_pRecord->bytes + offset);
}

void CReferenceClock::Write32(uint32_t offset, uint32_t value)
{
    pli_IPCWriteULONG(m_pRecord->bytes + offset, value);
}

void CReferenceClock::Write64(uint32_t offset, uint64_t value)
{
    pli_IPCWriteULONGLONG(m_pRecord->bytes + offset, value);
}

HRESULT CReferenceClock::GetSystemTime(int64_t* pTime)
{
    *pTime = osal_GetTime();
    return S_OK;
}

HRESULT CReferenceClock::GetCounterTime(int64_t* pTime)
{
    *pTime = int64_t(pli_readClockCounter());
    return S_OK;
}

// While the clock runs, the time is counter plus offset: counter 1000 and offset -200 give 800.
// Otherwise it is 0 when no start is set or the start has passed, and -1 until then: at counter
// 1000, a start of 900 gives 0 and one of 1500 gives -1.
HRESULT CReferenceClock::GetPresentationTime(int64_t* pTime)
{
    int64_t counter = 0;
    GetCounterTime(&counter);
    HwLock lock;
    uint64_t offset = Read64(RC_TIME_OFFSET);
    if (offset != kAllOnes) {
        *pTime = int64_t(uint64_t(counter) + offset);
    } else {
        int64_t start = int64_t(Read64(RC_START_TIME));
        *pTime = start == 0 || start < counter ? 0 : -1;
    }
    return S_OK;
}

// Stores the distance from the counter instead of the time, so the clock advances without further
// writes: time 5000 at counter 3000 stores 2000. For a time behind the counter the subtraction
// wraps, and the addition in GetPresentationTime wraps back.
HRESULT CReferenceClock::SetPresentationTime(int64_t time)
{
    int64_t counter = 0;
    GetCounterTime(&counter);
    uint64_t offset = kAllOnes;  // -1 stops the clock
    if (time != -1) {
        offset = uint64_t(time) - uint64_t(counter);
        // A time one tick behind the counter would store the "not running" pattern: the clock
        // runs one tick further behind instead.
        if (offset == kAllOnes)
            --offset;
    }
    HwLock lock;
    Write64(RC_TIME_OFFSET, offset);
    return S_OK;
}

HRESULT CReferenceClock::GetTimeOffset(int64_t* pOffset)
{
    HwLock lock;
    *pOffset = int64_t(Read64(RC_TIME_OFFSET));
    return S_OK;
}

// Stores the value as given, so -1 stops the clock; the one-tick adjustment of SetPresentationTime
// is not made here.
HRESULT CReferenceClock::SetTimeOffset(int64_t offset)
{
    HwLock lock;
    Write64(RC_TIME_OFFSET, uint64_t(offset));
    return S_OK;
}

// Turns the delay into an absolute counter value: 500 at counter 1000 stores 1500. The offset is
// untouched, so a stopped clock stays stopped; its presentation time only changes from -1 to 0
// once the counter passes 1500.
HRESULT CReferenceClock::SetStartDelay(int64_t delay)
{
    int64_t counter = 0;
    GetCounterTime(&counter);
    HwLock lock;
    Write64(RC_START_TIME, uint64_t(counter) + uint64_t(delay));
    return S_OK;
}

HRESULT CReferenceClock::SetThresholds(int32_t a, int32_t b)
{
    HwLock lock;
    Write32(RC_THRESHOLD_A, uint32_t(a));
    Write32(RC_THRESHOLD_B, uint32_t(b));
    return S_OK;
}

// The bytes keep their order in memory; one aligned 32-bit store, so the firmware never
// reads half of an update.
HRESULT CReferenceClock::SetClockMode(const uint8_t* pMode)
{
    uint32_t word;
    // Goes through memcpy because pMode need not be aligned for a 32-bit read.
    std::memcpy(&word, pMode, 4);
    __atomic_store_n(reinterpret_cast<uint32_t*>(m_pRecord->bytes + RC_CLOCK_MODE), word, __ATOMIC_SEQ_CST);
    return S_OK;
}

// A single atomic load, so the four bytes all come from the same SetClockMode call even without
// the global lock.
HRESULT CReferenceClock::GetClockMode(uint8_t* pMode)
{
    uint32_t word = __atomic_load_n(reinterpret_cast<uint32_t*>(m_pRecord->bytes + RC_CLOCK_MODE), __ATOMIC_SEQ_CST);
    std::memcpy(pMode, &word, 4);
    return S_OK;
}

HRESULT CReferenceClock::GetSnapshot(REF_CLOCK_SNAPSHOT* pSnapshot)
{
    // Taken before the counter is read, unlike in the methods above, so the counter and the fields
    // belong to one locked pass.
    HwLock lock;
    int64_t counter = 0;
    GetCounterTime(&counter);
    pSnapshot->counter = uint64_t(counter);
    pSnapshot->timeOffset = int64_t(Read64(RC_TIME_OFFSET));
    pSnapshot->statusTime0 = int64_t(Read64(RC_STATUS_TIME0));
    pSnapshot->statusTime1 = int64_t(Read64(RC_STATUS_TIME1));
    pSnapshot->statusTime2 = int64_t(Read64(RC_STATUS_TIME2));
    pSnapshot->statusTime3 = int64_t(Read64(RC_STATUS_TIME3));
    pSnapshot->statusValue0 = int32_t(Read32(RC_STATUS_VALUE0));
    pSnapshot->statusValue1 = int32_t(Read32(RC_STATUS_VALUE1));
    pSnapshot->statusValue2 = int32_t(Read32(RC_STATUS_VALUE2));
    return S_OK;
}

// Puts the status fields back to their constructor values, which the snapshot shows as -1. The
// time offset, the start time and RC_AUX_TIME are left alone.
HRESULT CReferenceClock::ResetStatus()
{
    HwLock lock;
    for (uint32_t field : {RC_STATUS_TIME0, RC_STATUS_TIME1, RC_STATUS_TIME2, RC_STATUS_TIME3})
        Write64(field, kAllOnes);
    for (uint32_t field : {RC_STATUS_VALUE0, RC_STATUS_VALUE1, RC_STATUS_VALUE2})
        Write32(field, 0xffffffffu);
    return S_OK;
}

// All three pointers must be valid, whereas GetRecordAddresses and GetAuxValues skip null ones.
HRESULT CReferenceClock::GetCounts(int32_t* pA, int32_t* pB, int64_t* pOffset)
{
    HwLock lock;
    *pA = int32_t(Read32(RC_COUNT_A));
    *pB = int32_t(Read32(RC_COUNT_B));
    *pOffset = int64_t(Read64(RC_TIME_OFFSET));
    return S_OK;
}

HRESULT CReferenceClock::ResetCounts()
{
    HwLock lock;
    Write32(RC_COUNT_A, 0);
    Write32(RC_COUNT_B, 0);
    return S_OK;
}

// Needs no lock, since the addresses are set in the constructor and not changed afterwards. They
// are good only as long as the clock exists.
HRESULT CReferenceClock::GetRecordAddresses(uint32_t* pPhysical, void** ppCached, void** ppUncached)
{
    if (pPhysical)
        *pPhysical = m_recordPhysical;
    if (ppCached)
        *ppCached = m_pRecordCached;
    if (ppUncached)
        *ppUncached = m_pRecord;
    return S_OK;
}

// Both values are written under one hold of the lock, so GetAuxValues cannot read one old and one
// new value.
HRESULT CReferenceClock::SetAuxValues(uint32_t a, uint32_t b)
{
    HwLock lock;
    Write32(RC_AUX_VALUE_A, a);
    Write32(RC_AUX_VALUE_B, b);
    return S_OK;
}

HRESULT CReferenceClock::GetAuxValues(uint32_t* pA, uint32_t* pB)
{
    HwLock lock;
    if (pA)
        *pA = Read32(RC_AUX_VALUE_A);
    if (pB)
        *pB = Read32(RC_AUX_VALUE_B);
    return S_OK;
}
