// filter_instance_map.h: the table from a video agent's instance id to the filter that owns
// the agent, through which the video-to-system RPC services find their filter. The program's
// one map, g_FilterInstanceMap, has 16 entries.
#ifndef FLOW_FILTER_INSTANCE_MAP_H
#define FLOW_FILTER_INSTANCE_MAP_H

#include <stdint.h>

#include <mutex>

class CBaseFilter;

class CFilterInstanceMap {
public:
    struct Entry {
        CBaseFilter* filter;
        int32_t id;
    };

    explicit CFilterInstanceMap(int mapSize);
    virtual ~CFilterInstanceMap();
    CFilterInstanceMap(const CFilterInstanceMap&) = delete;
    CFilterInstanceMap& operator=(const CFilterInstanceMap&) = delete;

    // Adds {filter, id} after the others; the map must not be full.
    void RegisterFilter(CBaseFilter* filter, int32_t id);

    // A place held for a registration on its way (a CreateAgent waiting for the firmware), so
    // that two creations never count on the same last place. Reserve answers false when every
    // place is used or held; Fill registers {filter, id} in a held place after the others;
    // Release gives a held place back. A held place is an entry without a filter, which no
    // lookup or removal by id or filter sees.
    bool ReservePlace();
    void FillPlace(CBaseFilter* filter, int32_t id);
    void ReleasePlace();
    // Removes the first entry with id, keeping the order of the rest; an unknown id does nothing.
    void UnregisterFilter(int32_t id);
    // Removes every entry of the filter.
    void UnregisterFilter(CBaseFilter* filter);
    // The filter of the first entry with id, or null. The answer is only as good as the
    // filter's life: a caller on another thread uses CallFilter.
    CBaseFilter* LookupFilter(int32_t id);

    // Runs call (filter) under the map's lock on the filter of the first entry with id, so
    // the filter cannot be unregistered and deleted meanwhile; false when there is none.
    template <typename Call>
    bool CallFilter(int32_t id, Call call)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        CBaseFilter* filter = Find(id);
        if (!filter)
            return false;
        call(filter);
        return true;
    }

    bool HasRoom();
    int GetCount();  // entries, held places included

    Entry* m_map;
    int m_mapSize;
    int m_mapItems;

private:
    CBaseFilter* Find(int32_t id);
    void Append(CBaseFilter* filter, int32_t id);
    void RemoveAt(int index);
    std::mutex m_lock;
};

// Built before main and never destroyed, so that RPC server threads still running at exit
// never find it gone.
extern CFilterInstanceMap& g_FilterInstanceMap;

#endif
