// flow_manager.cpp: the flow manager's graph side: members, adding, connecting, finding and
// removing filters, the reference clock it may own, levelling, and the filter enumerator.
#include "flow_manager.h"

#include "filter_instance_map.h"
#include "pins.h"
#include "reference_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <vector>

namespace {

constexpr uint8_t kEnumInStep = 0x01;
constexpr uint8_t kLevelled = 0x02;
constexpr int32_t kNotLevelled = INT32_MIN;

}  // namespace

CFlowManager::CFlowManager(bool createClock)
    : m_bThreadRunning(false), m_lastEventID(0), m_pRefClock(nullptr), m_IFilterArr(8), m_graphFlags(kEnumInStep),
      m_rate(0), m_bStepping(false), m_bOwnRefClock(createClock), m_savedClockMode{0, 0, 0, 0},
      m_ticketValid(false), m_eventThreadId(0)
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
        Release(FilterAt(i));
    g_FilterInstanceMap.CallFilter(INT32_MIN, [](CBaseFilter*) {});
    if (m_bOwnRefClock && m_pRefClock)
        delete m_pRefClock;
    osal_MutexDestroy(&m_mutex);
}

// Every entry is the start of a CBaseFilter: AddFilter admits no other.
CBaseFilter* CFlowManager::FilterAt(int index)
{
    return static_cast<CBaseFilter*>(m_IFilterArr[index]);
}

// The filter leaves the graph when it was this graph's: it no longer points at this manager.
void CFlowManager::Release(CBaseFilter* filter)
{
    IFlowManager* self = this;
    if (filter && filter->m_pGraph.compare_exchange_strong(self, nullptr))
        filter->LeaveFlow();
}

// Only CBaseFilters join, each given as its own IBaseFilter: levelling and the state walks
// reach every entry as the CBaseFilter it starts. A filter that is already in this or another
// graph, or has joined another manager, is refused; the claim is one atomic step, so two
// managers never both take a filter. A filter whose JoinFlow fails stays in the list, and in
// no other.
HRESULT CFlowManager::AddFilter(IBaseFilter* pFilter, char* name)
{
    if (!pFilter || !name) {
        DASSERT(pFilter && name);
        ERROR_DETECT();
        return E_NULL_POINTER;
    }
    CBaseFilter* filter = dynamic_cast<CBaseFilter*>(pFilter);
    IFlowManager* none = nullptr;
    if (!filter || static_cast<IBaseFilter*>(filter) != pFilter || filter->m_pFlowManager.load() != nullptr || !filter->m_pGraph.compare_exchange_strong(none, this)) {
        printf("CFlowManager::AddFilter: %s is not a free filter\n", name);
        return E_BAD_ARGUMENT;
    }
    if (!m_IFilterArr.Add(pFilter)) {
        filter->m_pGraph = nullptr;
        return E_FAIL;
    }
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
    Release(dynamic_cast<CBaseFilter*>(pFilter));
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

namespace {

// The filters of the list and every filter reached from them through connections (list
// filters first, in list order), with the connections as their output pins give them: the
// filters downstream of node k are targets[first[k] .. first[k + 1]).
class Connections {
public:
    explicit Connections(int listed) : m_slots(slot_count(listed)) { filters.reserve(size_t(listed)); }

    // The node of the filter, made when it is new.
    int Node(CBaseFilter* filter)
    {
        size_t mask = m_slots.size() - 1, at = hash(filter) & mask;
        for (; m_slots[at].filter; at = (at + 1) & mask)
            if (m_slots[at].filter == filter)
                return m_slots[at].node;
        int node = int(filters.size());
        filters.push_back(filter);
        m_slots[at] = {filter, node};
        if (filters.size() * 2 > m_slots.size())
            Grow();
        return node;
    }

    // Follows every pin of every node, the nodes met on the way included: output pins give the
    // edges (read under the pin's list lock), input pins only the filters upstream.
    void Explore()
    {
        for (size_t k = 0; k < filters.size(); ++k) {
            first.push_back(int(targets.size()));
            CBaseFilter* filter = filters[k];
            for (int i = 0; i < filter->GetPinCount(); ++i) {
                CBasePin* pin = static_cast<CBasePin*>(filter->GetPin(i));  // AddPin takes CBasePins only
                if (!pin)
                    continue;
                if (CBaseOutputPin* output = pin->AsOutputPin()) {
                    output->LockList();
                    for (int n = 0; n < output->m_connectedPins.GetCount(); ++n)
                        if (CBaseInputPin* input = output->m_connectedPins[n]; input && input->m_pFilter)
                            targets.push_back(Node(input->m_pFilter));
                    output->UnlockList();
                } else if (CBaseInputPin* input = pin->AsInputPin()) {
                    CBaseOutputPin* upstream = input->m_pConnectedPin.load();
                    if (upstream && upstream->m_pFilter)
                        Node(upstream->m_pFilter);
                }
            }
        }
        first.push_back(int(targets.size()));
    }

    // Kahn's order of the nodes along the connections; shorter than the nodes when the
    // connections form a cycle.
    std::vector<int> Order() const
    {
        size_t nodes = filters.size();
        std::vector<int> indegree(nodes, 0), order;
        order.reserve(nodes);
        for (int to : targets)
            ++indegree[size_t(to)];
        for (size_t k = 0; k < nodes; ++k)
            if (indegree[k] == 0)
                order.push_back(int(k));
        // order doubles as the queue: the nodes before next have been followed.
        for (size_t next = 0; next < order.size(); ++next) {
            int k = order[next];
            for (int e = first[size_t(k)]; e < first[size_t(k) + 1]; ++e)
                if (--indegree[size_t(targets[size_t(e)])] == 0)
                    order.push_back(targets[size_t(e)]);
        }
        return order;
    }

    std::vector<CBaseFilter*> filters;
    std::vector<int> first, targets;

private:
    struct Slot {
        CBaseFilter* filter;
        int node;
    };

    static size_t slot_count(int filters)
    {
        size_t slots = 16;
        while (slots < size_t(filters) * 4)
            slots *= 2;
        return slots;
    }
    static size_t hash(const CBaseFilter* filter)
    {
        uint64_t key = reinterpret_cast<uintptr_t>(filter);
        return size_t((key * 0x9e3779b97f4a7c15ull) >> 32);
    }
    void Grow()
    {
        std::vector<Slot> old(m_slots.size() * 2, Slot{nullptr, 0});
        old.swap(m_slots);
        size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old)
            if (slot.filter) {
                size_t at = hash(slot.filter) & mask;
                while (m_slots[at].filter)
                    at = (at + 1) & mask;
                m_slots[at] = slot;
            }
    }

    std::vector<Slot> m_slots;  // open addressing, at most half full
};

int find_root(std::vector<int>& parent, int k)
{
    while (parent[size_t(k)] != k)
        k = parent[size_t(k)] = parent[size_t(parent[size_t(k)])];
    return k;
}

}  // namespace

void CFlowManager::ResetLevels()
{
    for (int i = 0; i < m_IFilterArr.GetCount(); ++i)
        if (CBaseFilter* filter = FilterAt(i))
            filter->m_level = kNotLevelled;
}

// The connections are ordered first (Kahn's sort over the output pins' connections); a cycle is
// reported and leaves the graph unlevelled. Otherwise a filter's level is the longest path to
// it from the most upstream filters of its connected component, less that of the component's
// first filter in the list, so that the first filter of each component is at 0 and along every
// connection the downstream filter is higher. A filter without connections keeps 0x80000000
// and sorts first. Filters outside the list are followed but keep their levels. The list is
// then sorted as SortFilterByLevel orders it, each entry's key read once.
void CFlowManager::LevelFilters()
{
    int count = m_IFilterArr.GetCount();
    if (count == 0)
        return;
    ResetLevels();
    Connections graph(count);
    for (int i = 0; i < count; ++i)
        if (CBaseFilter* filter = FilterAt(i))
            graph.Node(filter);
    int listed = int(graph.filters.size());
    graph.Explore();
    std::vector<int> order = graph.Order();
    size_t nodes = graph.filters.size();
    if (order.size() != nodes) {
        printf("CFlowManager::LevelFilters: the connections form a cycle; the graph stays unlevelled\n");
        return;
    }
    std::vector<int32_t> depth(nodes, 0);
    std::vector<int> parent(nodes);
    std::vector<bool> connected(nodes, false);
    for (size_t k = 0; k < nodes; ++k)
        parent[k] = int(k);
    for (int k : order)
        for (int e = graph.first[size_t(k)]; e < graph.first[size_t(k) + 1]; ++e) {
            size_t to = size_t(graph.targets[size_t(e)]);
            depth[to] = std::max(depth[to], depth[size_t(k)] + 1);
            connected[size_t(k)] = connected[to] = true;
            parent[size_t(find_root(parent, int(to)))] = find_root(parent, k);
        }
    // The first listed filter of each component: the lowest index, as list filters come first.
    std::vector<int> anchor(nodes, -1);
    for (int k = 0; k < listed; ++k) {
        int root = find_root(parent, k);
        if (anchor[size_t(root)] < 0)
            anchor[size_t(root)] = k;
    }
    for (int k = 0; k < listed; ++k)
        if (connected[size_t(k)])
            graph.filters[size_t(k)]->m_level = depth[size_t(k)] - depth[size_t(anchor[size_t(find_root(parent, k))])];
    SortByLevel();
    m_graphFlags |= kLevelled;
}

// The list in SortFilterByLevel's order: lower level first, then lower address. The order is
// total (no entry is in the list twice), so any sort gives the one result.
void CFlowManager::SortByLevel()
{
    struct Key {
        int32_t level;
        uintptr_t address;
        IBaseFilter* entry;
    };
    int count = m_IFilterArr.GetCount();
    std::vector<Key> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        IBaseFilter* entry = m_IFilterArr[i];
        CBaseFilter* filter = FilterAt(i);
        keys[size_t(i)] = {filter ? filter->m_level : kNotLevelled, reinterpret_cast<uintptr_t>(entry), entry};
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.level != b.level ? a.level < b.level : a.address < b.address;
    });
    for (int i = 0; i < count; ++i)
        m_IFilterArr[i] = keys[size_t(i)].entry;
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
