// base_filter.cpp: the base filter's state requests, pin list, graph membership and flush
// hand-shake, and the pin enumerator.
#include "base_filter.h"

#include "flow_manager.h"
#include "pins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kEnumValid = 0x01;
constexpr uint8_t kFlushing = 0x02;

// One limit shared by all filters. A wait reads it once, when it starts, so a change does not
// alter waits already under way.
std::atomic<int32_t> g_flushWaitLimit{10000};

// A heap copy of a name, or null when the name does not fit a 128-byte field.
char* copy_name(const char* name)
{
    // strnlen stops at the field size, so a name without a terminator is not read beyond it. With
    // the 128-byte field, 127 characters still fit beside the terminator and 128 do not.
    size_t length = strnlen(name, FLOW_NAME_SIZE);
    if (length >= FLOW_NAME_SIZE)
        return nullptr;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, name, length + 1);
    return copy;
}

}  // namespace

CBaseFilter::CBaseFilter()
    : m_pFlowManager(nullptr), m_pGraph(nullptr), m_state(FILTER_STOPPED), m_pendingState(FILTER_STOPPED), m_IPinArr(2),
      m_pName(nullptr), m_flags(0), m_level(INT32_MIN), m_flushBegun(0), m_flushEnded(0), m_untakenEnds(0)
{
    osal_MutexCreate(&m_mutex);
    // SetFlags locks m_mutex, so the mutex has to exist first.
    SetFlags(kEnumValid, 0);
}

CBaseFilter::~CBaseFilter()
{
    std::free(m_pName);
    osal_MutexDestroy(&m_mutex);
}

// The set bits go in before the clear bits come out, so a bit named in both ends up clear. The
// lock makes the read-modify-write whole, since BeginFlush and EndFlush change the same byte.
void CBaseFilter::SetFlags(uint8_t set, uint8_t clear)
{
    osal_MutexLock(&m_mutex);
    m_flags = uint8_t((m_flags | set) & ~clear);
    osal_MutexUnlock(&m_mutex);
}

bool CBaseFilter::TestFlag(uint8_t bit)
{
    osal_MutexLock(&m_mutex);
    bool set = (m_flags & bit) != 0;
    osal_MutexUnlock(&m_mutex);
    return set;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum)
{
    DASSERT(ppEnum);
    SetEnumValid();
    *ppEnum = new CEnumPins(this);
    return *ppEnum ? S_OK : E_FAIL;
}

// Asks each pin for its info and compares names exactly, in list order, so the first of two pins
// with one name is found. Without a match the caller gets null and S_FALSE.
HRESULT CBaseFilter::FindPin(IPin** ppPin, char* name)
{
    DASSERT(ppPin && name);
    for (int i = 0; i < m_IPinArr.GetCount(); ++i) {
        IPin* pin = m_IPinArr[i];
        DASSERT(pin);
        PIN_INFO info;
        HRESULT hr = pin->QueryPinInfo(&info);
        DASSERT(hr == S_OK);
        if (std::strcmp(info.name, name) == 0) {
            *ppPin = pin;
            return S_OK;
        }
    }
    *ppPin = nullptr;
    return S_FALSE;
}

HRESULT CBaseFilter::JoinFlow(IFlowManager* pFlow, char* name)
{
    // A null manager only detaches the filter and keeps its name, whereas LeaveFlow frees the name
    // too.
    if (!pFlow) {
        m_pFlowManager = nullptr;
        return S_OK;
    }
    DASSERT(name);
    char* copy = copy_name(name);
    // copy_name answers null both for a name that is too long and for failed memory, so the length
    // is measured again to tell the two apart.
    if (!copy)
        return strnlen(name, FLOW_NAME_SIZE) >= FLOW_NAME_SIZE ? E_NAME_TOO_LONG : E_FAIL;
    // The old name goes only once the copy exists: a failed join leaves name and manager as they
    // were, and a caller may even pass m_pName itself.
    std::free(m_pName);
    m_pName = copy;
    m_pFlowManager = pFlow;
    return S_OK;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    DASSERT(pInfo);
    const char* name = m_pName ? m_pName : "";
    DASSERT(std::strlen(name) < FLOW_NAME_SIZE);
    // Clears the whole field, so no old bytes of the caller's buffer remain behind a short name.
    std::memset(pInfo->name, 0, sizeof pInfo->name);
    std::strcpy(pInfo->name, name);
    pInfo->flowManager = m_pFlowManager;
    return S_OK;
}

HRESULT CBaseFilter::GetFilterType(int32_t* pType)
{
    DASSERT(pType);
    *pType = 0;
    return S_OK;
}

HRESULT CBaseFilter::SetParam(int32_t, void*, int32_t)
{
    return S_OK;
}

HRESULT CBaseFilter::GetAgentId(int32_t*)
{
    return S_FALSE;
}

// Returns S_OK when the filter is already in the target state, otherwise S_FALSE for a request
// that is noted but not reached. A second request before completion replaces the first target.
HRESULT CBaseFilter::RequestState(FILTER_STATE target)
{
    if (m_state == target)
        return S_OK;
    // The target is stored before the state turns to FILTER_CHANGING, so a thread that sees the
    // change under way also finds where it leads.
    m_pendingState = target;
    m_state = FILTER_CHANGING;
    return S_FALSE;
}

HRESULT CBaseFilter::Stop()
{
    return RequestState(FILTER_STOPPED);
}

HRESULT CBaseFilter::Pause(int32_t)
{
    return RequestState(FILTER_PAUSED);
}

HRESULT CBaseFilter::Run()
{
    return RequestState(FILTER_RUNNING);
}

HRESULT CBaseFilter::Step()
{
    return Pause(1);
}

HRESULT CBaseFilter::GetStateChecked(FILTER_STATE* pState)
{
    DASSERT(pState);
    *pState = m_state;
    return S_OK;
}

// The clock of the filter's flow manager; none outside a graph or under another manager.
HRESULT CBaseFilter::GetRefClock(IReferenceClock** ppClock)
{
    DASSERT(ppClock);
    CFlowManager* manager = dynamic_cast<CFlowManager*>(m_pFlowManager.load());
    *ppClock = manager ? manager->m_pRefClock : nullptr;
    return S_OK;
}

HRESULT CBaseFilter::SetRefClock(IReferenceClock* pClock)
{
    IFlowManager* manager = m_pFlowManager;
    DASSERT(manager);
    return manager->SetRefClock(pClock);
}

HRESULT CBaseFilter::GetMediaInfo(MEDIA_INFO* pInfo)
{
    DASSERT(pInfo);
    return S_FALSE;
}

HRESULT CBaseFilter::ExecuteCommand(char*)
{
    return E_FAIL;
}

bool CBaseFilter::AddPin(CBasePin* pPin, char* name)
{
    DASSERT(pPin && name);
    if (strnlen(name, FLOW_NAME_SIZE) >= FLOW_NAME_SIZE)
        return false;
    if (!m_IPinArr.Add(pPin))
        return false;
    // Clearing the bit makes Next of existing enumerators answer E_PINS_CHANGED, as their pin
    // count was taken before this pin came.
    SetFlags(0, kEnumValid);
    if (!pPin->JoinFilter(this, name)) {
        // The pin was listed before it was joined, so a refused join has to take it out again.
        m_IPinArr.Remove(pPin);
        return false;
    }
    return true;
}

bool CBaseFilter::LeaveFlow()
{
    m_pFlowManager = nullptr;
    std::free(m_pName);
    m_pName = nullptr;
    return true;
}

bool CBaseFilter::IsEnumValid()
{
    return TestFlag(kEnumValid);
}

void CBaseFilter::SetEnumValid()
{
    SetFlags(kEnumValid, 0);
}

int CBaseFilter::GetPinCount()
{
    return m_IPinArr.GetCount();
}

IPin* CBaseFilter::GetPin(int index)
{
    return m_IPinArr[index];
}

bool CBaseFilter::BeginFlush()
{
    return BeginFlush(nullptr);
}

bool CBaseFilter::BeginFlush(uint32_t* pNumber)
{
    osal_MutexLock(&m_mutex);
    // The number is taken and the flushing bit set under one lock, so an EndFlush cannot fall
    // between them and cover a flush whose bit is then left set.
    uint32_t number = m_flushBegun.load() + 1;
    m_flushBegun = number;
    m_flags |= kFlushing;
    m_untakenEnds = 0;  // ends from before this flush are not its end
    osal_MutexUnlock(&m_mutex);
    if (pNumber)
        *pNumber = number;
    return true;
}

bool CBaseFilter::IsFlushing()
{
    return TestFlag(kFlushing);
}

bool CBaseFilter::EndFlush()
{
    osal_MutexLock(&m_mutex);
    // One end covers all flushes begun so far: with 4 and 5 begun, the count goes to 5 and the
    // waiters for both return.
    m_flushEnded = m_flushBegun.load();
    m_flags &= uint8_t(~kFlushing);
    ++m_untakenEnds;
    m_flushEnd.notify_all();
    osal_MutexUnlock(&m_mutex);
    return true;
}

bool CBaseFilter::WaitFlushEnd()
{
    return WaitForFlushEnd(nullptr);
}

bool CBaseFilter::WaitFlushEnd(uint32_t number)
{
    return WaitForFlushEnd(&number);
}

namespace {

// The filter's mutex as the condition variable takes it.
struct FilterLock {
    osal_mutex_t* mutex;
    void lock() { osal_MutexLock(mutex); }
    void unlock() { osal_MutexUnlock(mutex); }
};

}  // namespace

// Waits for the end of flush *pNumber; without a number for the flush begun last or, with none
// outstanding, for any end. A wait that returns on an end takes one end not yet taken, if any.
bool CBaseFilter::WaitForFlushEnd(const uint32_t* pNumber)
{
    CTimeout limit(g_flushWaitLimit.load(), 0);
    FilterLock lock{&m_mutex};
    std::unique_lock<FilterLock> guard(lock);
    uint32_t begun = m_flushBegun.load();
    // With no number given and every flush ended, say begun and ended both 3, the wait is for an
    // untaken end or for flush 4. With begun 4 and ended 3 it is for flush 4 alone.
    bool anyEnd = !pNumber && m_flushEnded.load() == begun;
    uint32_t number = pNumber ? *pNumber : anyEnd ? begun + 1 : begun;
    for (;;) {
        // The signed difference keeps the order right when the counter wraps: ended 0 against
        // number 0xFFFFFFFF gives 1, so that flush counts as ended.
        if (int32_t(m_flushEnded.load() - number) >= 0 || (anyEnd && m_untakenEnds > 0)) {
            if (m_untakenEnds > 0)
                --m_untakenEnds;
            return true;
        }
        // A stopped filter counts as flushed, so the waiter does not sit out the limit for an
        // EndFlush that may not come.
        if (m_state == FILTER_STOPPED)
            return true;
        if (limit.IsExpired())
            return false;
        // The wait gives up the mutex, which EndFlush needs. A state change does not notify the
        // condition, hence the 100 ms slices to look at m_state and the limit again.
        m_flushEnd.wait_for(guard, std::chrono::milliseconds(100));
    }
}

void CBaseFilter::SetFlushWaitLimit(int32_t milliseconds)
{
    g_flushWaitLimit = milliseconds;
}

void CBaseFilter::CompleteStateChange()
{
    m_state = m_pendingState.load();
}

CEnumPins::CEnumPins(CBaseFilter* pFilter) : m_pFilter(pFilter), m_index(-1), m_count(0)
{
    DASSERT(pFilter);
    m_count = pFilter->GetPinCount();
}

HRESULT CEnumPins::Next(IPin** ppPin)
{
    DASSERT(ppPin);
    *ppPin = nullptr;
    // Tested before the index moves, so a refused call skips no pin. The enumerator stays refused
    // until the filter's bit is set again, as Reset does.
    if (!m_pFilter->IsEnumValid())
        return E_PINS_CHANGED;
    ++m_index;
    if (m_index >= m_count)
        return S_FALSE;
    *ppPin = m_pFilter->GetPin(m_index);
    return S_OK;
}

HRESULT CEnumPins::Reset()
{
    m_count = m_pFilter->GetPinCount();
    m_index = -1;
    m_pFilter->SetEnumValid();
    return S_OK;
}
