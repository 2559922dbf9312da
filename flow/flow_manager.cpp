// flow_manager.cpp: the flow manager's graph side: members, adding, connecting, finding and
// removing filters, the reference clock it may own, levelling, and the filter enumerator.
#include "flow_manager.h"

#include "filter_instance_map.h"
#include "pins.h"
#include "reference_clock.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr uint8_t kEnumInStep = 0x01;
constexpr uint8_t kLevelled = 0x02;
constexpr int32_t kNotLevelled = INT32_MIN;

// Whether any pin of the filter has a connection.
bool has_connections(CBaseFilter* filter)
{
    for (int i = 0; i < filter->GetPinCount(); ++i) {
        CBasePin* pin = dynamic_cast<CBasePin*>(filter->GetPin(i));
        if (pin && pin->IsConnected())
            return true;
    }
    return false;
}

}  // namespace

CFlowManager::CFlowManager(bool createClock)
    : m_bThreadRunning(false), m_lastEventID(0), m_pRefClock(nullptr), m_IFilterArr(8), m_graphFlags(kEnumInStep),
      m_rate(0), m_bStepping(false), m_bOwnRefClock(createClock), m_savedClockMode{0, 0, 0, 0},
      m_threadStarted(false), m_ticketValid(false), m_eventThreadId(0)
{
    m_eventThread.magic = 0;
    osal_MutexCreate(&m_mutex);
    if (createClock)
        m_pRefClock = new CReferenceClock;
}

CFlowManager::~CFlowManager()
{
    UL_ASSERT(m_bThreadRunning == false);
    // Filters that outlive the graph no longer point at it; a firmware post that found one
    // through the instance map has finished once the map's lock has been passed.
    for (int i = 0; i < m_IFilterArr.GetCount(); ++i)
        if (CBaseFilter* filter = FilterAt(i))
            filter->LeaveFlow();
    g_FilterInstanceMap.CallFilter(INT32_MIN, [](CBaseFilter*) {});
    if (m_bOwnRefClock && m_pRefClock)
        delete m_pRefClock;
    osal_MutexDestroy(&m_mutex);
}

CBaseFilter* CFlowManager::FilterAt(int index)
{
    return dynamic_cast<CBaseFilter*>(m_IFilterArr[index]);
}

// Only CBaseFilters join: levelling and the state walks reach every filter as one. A filter
// that is already in this or another graph is refused.
HRESULT CFlowManager::AddFilter(IBaseFilter* pFilter, char* name)
{
    if (!pFilter || !name) {
        DASSERT(pFilter && name);
        ERROR_DETECT();
        return E_NULL_POINTER;
    }
    CBaseFilter* filter = dynamic_cast<CBaseFilter*>(pFilter);
    if (!filter || filter->m_pFlowManager.load() != nullptr || m_IFilterArr.Find(pFilter, nullptr)) {
        printf("CFlowManager::AddFilter: %s is not a free filter\n", name);
        return E_BAD_ARGUMENT;
    }
    if (!m_IFilterArr.Add(pFilter))
        return E_FAIL;
    m_graphFlags &= uint8_t(~(kEnumInStep | kLevelled));
    return pFilter->JoinFlow(this, name);
}

HRESULT CFlowManager::ConnectDirect(IPin* pOutput, IPin* pInput, const MEDIA_TYPE* pmt)
{
    if (!pOutput || !pInput) {
        DASSERT(pOutput && pInput);
        ERROR_DETECT();
        return E_NULL_POINTER;
    }
    m_graphFlags &= uint8_t(~kLevelled);
    return pOutput->Connect(pInput, pmt);
}

HRESULT CFlowManager::Disconnect(IPin* pPin)
{
    if (!pPin) {
        DASSERT(pPin);
        ERROR_DETECT();
        return E_NULL_POINTER;
    }
    return pPin->Disconnect();
}

HRESULT CFlowManager::EnumFilters(IEnumFilters** ppEnum)
{
    if (!ppEnum) {
        DASSERT(ppEnum);
        ERROR_DETECT();
        return E_NULL_POINTER;
    }
    m_graphFlags |= kEnumInStep;
    *ppEnum = new CEnumFilters(this);
    return *ppEnum ? S_OK : E_FAIL;
}

HRESULT CFlowManager::FindFilterByName(IBaseFilter** ppFilter, char* name)
{
    if (!ppFilter || !name) {
        DASSERT(ppFilter && name);
        ERROR_DETECT();
        return E_NULL_POINTER;
    }
    for (int i = 0; i < m_IFilterArr.GetCount(); ++i) {
        FILTER_INFO info;
        if (m_IFilterArr[i]->QueryFilterInfo(&info) != S_OK)
            continue;
        if (strcasecmp(info.name, name) == 0) {
            *ppFilter = m_IFilterArr[i];
            return S_OK;
        }
    }
    *ppFilter = nullptr;
    return S_FALSE;
}

// The filter leaves the graph: it no longer points at this manager.
HRESULT CFlowManager::RemoveFilter(IBaseFilter* pFilter)
{
    if (!pFilter) {
        DASSERT(pFilter);
        ERROR_DETECT();
        return E_NULL_POINTER;
    }
    if (!m_IFilterArr.Remove(pFilter))
        return S_FALSE;
    m_graphFlags &= uint8_t(~kEnumInStep);
    if (CBaseFilter* filter = dynamic_cast<CBaseFilter*>(pFilter))
        filter->LeaveFlow();
    return S_OK;
}

HRESULT CFlowManager::SetRefClock(IReferenceClock* pClock)
{
    if (m_bOwnRefClock) {
        printf("CFlowManager::Already has Reference Clock, can't set again\n");
        return S_FALSE;
    }
    m_pRefClock = pClock;
    return S_OK;
}

// ---- levelling ----

void CFlowManager::ResetLevels()
{
    for (int i = 0; i < m_IFilterArr.GetCount(); ++i)
        if (CBaseFilter* filter = FilterAt(i))
            filter->m_level = kNotLevelled;
}

// Every component with connections is levelled from its first filter in the list; a filter
// without connections keeps 0x80000000 and sorts first. A cycle leaves the graph unlevelled.
void CFlowManager::LevelFilters()
{
    int count = m_IFilterArr.GetCount();
    if (count == 0)
        return;
    ResetLevels();
    for (int i = 0; i < count; ++i) {
        CBaseFilter* filter = FilterAt(i);
        if (filter && filter->m_level == kNotLevelled && has_connections(filter) && !Leveling(filter, 0, 0)) {
            printf("CFlowManager::LevelFilters: the connections form a cycle; the graph stays unlevelled\n");
            return;
        }
    }
    std::qsort(&m_IFilterArr[0], size_t(count), sizeof(IBaseFilter*), SortFilterByLevel);
    m_graphFlags |= kLevelled;
}

// Gives the filter the level depth when that improves it in the direction of travel, then
// walks on downstream (depth + 1) and upstream (depth - 1). In a graph without cycles no level
// leaves -count..count; a walk that does has met a cycle and answers false.
bool CFlowManager::Leveling(CBaseFilter* pFilter, int32_t depth, int32_t direction)
{
    DASSERT(pFilter);
    if (depth > m_IFilterArr.GetCount() || depth < -m_IFilterArr.GetCount())
        return false;
    if (pFilter->m_level != kNotLevelled) {
        bool improves = (direction > 0 && pFilter->m_level < depth) || (direction < 0 && pFilter->m_level > depth);
        if (!improves)
            return true;
    }
    pFilter->m_level = depth;
    for (int32_t pass : {PINDIR_OUTPUT, PINDIR_INPUT}) {
        for (int i = 0; i < pFilter->GetPinCount(); ++i) {
            IPin* pin = pFilter->GetPin(i);
            PIN_INFO info;
            if (!pin || pin->QueryPinInfo(&info) != S_OK || info.direction != pass)
                continue;
            IPin** connected = nullptr;
            int n = 0;
            if (pin->GetConnectedPins(&connected, &n) != S_OK || n == 0) {
                std::free(connected);
                continue;
            }
            DASSERT(connected);
            bool ok = true;
            for (int k = 0; k < n && ok; ++k) {
                PIN_INFO other;
                if (connected[k]->QueryPinInfo(&other) != S_OK)
                    continue;
                DASSERT(other.direction != pass);
                CBaseFilter* next = dynamic_cast<CBaseFilter*>(other.filter);
                if (next)
                    ok = pass == PINDIR_OUTPUT ? Leveling(next, depth + 1, 1) : Leveling(next, depth - 1, -1);
            }
            std::free(connected);
            if (!ok)
                return false;
        }
    }
    return true;
}

// Lower level first, then lower address; an entry compared with itself is equal.
int CFlowManager::SortFilterByLevel(const void* a, const void* b)
{
    IBaseFilter* fa = *static_cast<IBaseFilter* const*>(a);
    IBaseFilter* fb = *static_cast<IBaseFilter* const*>(b);
    DASSERT(fa && fb);
    CBaseFilter* ca = dynamic_cast<CBaseFilter*>(fa);
    CBaseFilter* cb = dynamic_cast<CBaseFilter*>(fb);
    int32_t la = ca ? ca->m_level : kNotLevelled;
    int32_t lb = cb ? cb->m_level : kNotLevelled;
    if (la != lb)
        return la < lb ? -1 : 1;
    uintptr_t pa = reinterpret_cast<uintptr_t>(fa), pb = reinterpret_cast<uintptr_t>(fb);
    if (pa != pb)
        return pa < pb ? -1 : 1;
    return 0;
}

// ---- CEnumFilters ----

CEnumFilters::CEnumFilters(CFlowManager* pFlowManager) : m_pFlowManager(pFlowManager), m_index(-1), m_count(0)
{
    DASSERT(pFlowManager);
    m_count = pFlowManager->m_IFilterArr.GetCount();
}

// Stops at the list's current end too: another enumerator's Reset after a removal makes this
// one usable again with its older count.
HRESULT CEnumFilters::Next(IBaseFilter** ppFilter)
{
    DASSERT(ppFilter);
    if (!(m_pFlowManager->m_graphFlags & kEnumInStep))
        return E_FILTERS_CHANGED;
    ++m_index;
    if (m_index >= m_count || m_index >= m_pFlowManager->m_IFilterArr.GetCount())
        return S_FALSE;
    *ppFilter = m_pFlowManager->m_IFilterArr[m_index];
    return S_OK;
}

HRESULT CEnumFilters::Reset()
{
    m_count = m_pFlowManager->m_IFilterArr.GetCount();
    m_index = -1;
    m_pFlowManager->m_graphFlags |= kEnumInStep;
    return S_OK;
}
