// filter_instance_map.cpp: the agent-to-filter table and its one global instance.
#include "filter_instance_map.h"

#include "dassert.h"

#include <new>

// Entries 0 to m_mapItems - 1 are in use, in registration order; an entry with a null filter among
// them is a held place.
CFilterInstanceMap::CFilterInstanceMap(int mapSize) : m_map(nullptr), m_mapSize(mapSize), m_mapItems(0)
{
    UL_ASSERT(mapSize > 0);
    m_map = new (std::nothrow) Entry[mapSize];
    UL_ASSERT(m_map != NULL);
}

CFilterInstanceMap::~CFilterInstanceMap()
{
    delete[] m_map;
}

void CFilterInstanceMap::Append(CBaseFilter* filter, int32_t id)
{
    UL_ASSERT(m_mapItems < m_mapSize);
    m_map[m_mapItems++] = Entry{filter, id};
}

// Closes the gap by moving the later entries down one, which keeps their order. The caller holds
// m_lock and passes an index in use.
void CFilterInstanceMap::RemoveAt(int index)
{
    for (int j = index + 1; j < m_mapItems; ++j)
        m_map[j - 1] = m_map[j];
    --m_mapItems;
}

void CFilterInstanceMap::RegisterFilter(CBaseFilter* filter, int32_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Append(filter, id);
}

bool CFilterInstanceMap::ReservePlace()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_mapItems >= m_mapSize)
        return false;
    // The null filter marks the place as held, and it counts in m_mapItems, so HasRoom and later
    // reservations see it as used.
    Append(nullptr, 0);
    return true;
}

// The held place gives way to the registration at the end, so entries stay in registration order.
void CFilterInstanceMap::FillPlace(CBaseFilter* filter, int32_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    int i = 0;
    while (i < m_mapItems && m_map[i].filter)
        ++i;
    UL_ASSERT(i < m_mapItems);
    // Removing first frees the slot Append needs, so this works in a full map: with 16 of 16 used
    // the count drops to 15 and returns to 16.
    RemoveAt(i);
    Append(filter, id);
}

void CFilterInstanceMap::ReleasePlace()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < m_mapItems; ++i)
        if (!m_map[i].filter) {
            RemoveAt(i);
            return;
        }
    UL_ASSERT(false);
}

void CFilterInstanceMap::UnregisterFilter(int32_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < m_mapItems; ++i)
        if (m_map[i].filter && m_map[i].id == id) {
            RemoveAt(i);
            return;
        }
}

void CFilterInstanceMap::UnregisterFilter(CBaseFilter* filter)
{
    // A null filter would match the held places and wipe out reservations still in progress.
    if (!filter)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    // Packs the entries to keep towards the front in one pass; kept never runs ahead of i, so no
    // unread entry is overwritten.
    int kept = 0;
    for (int i = 0; i < m_mapItems; ++i)
        if (m_map[i].filter != filter)
            m_map[kept++] = m_map[i];
    m_mapItems = kept;
}

// Takes no lock itself, because its callers already hold m_lock and a std::mutex must not be
// locked twice by one thread.
CBaseFilter* CFilterInstanceMap::Find(int32_t id)
{
    for (int i = 0; i < m_mapItems; ++i)
        if (m_map[i].filter && m_map[i].id == id)
            return m_map[i].filter;
    return nullptr;
}

CBaseFilter* CFilterInstanceMap::LookupFilter(int32_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return Find(id);
}

bool CFilterInstanceMap::HasRoom()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mapItems < m_mapSize;
}

int CFilterInstanceMap::GetCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mapItems;
}

namespace {
alignas(CFilterInstanceMap) unsigned char g_mapStorage[sizeof(CFilterInstanceMap)];
}

// Placement new in static storage registers no destructor, so the map outlives the static objects
// destroyed at exit.
CFilterInstanceMap& g_FilterInstanceMap = *new (g_mapStorage) CFilterInstanceMap(16);
