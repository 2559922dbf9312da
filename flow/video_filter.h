// video_filter.h: CVideoFilter, the base of filters whose work is done by an agent on the
// video processor: it creates the agent and registers itself under the agent's instance id.
#ifndef FLOW_VIDEO_FILTER_H
#define FLOW_VIDEO_FILTER_H

#include "base_filter.h"
#include "rpc_records.h"

class CVideoFilter : public CBaseFilter {
public:
    CVideoFilter();
    // Removes every registration of the filter, so the RPC services never find it deleted.
    // A derived filter that overrides PostEOSEvent calls LeaveInstanceMap in its own destructor,
    // before its part of the object is gone.
    virtual ~CVideoFilter();

    virtual HRESULT GetAgentId(int32_t* pId);
    // Posts end of stream (event 18, no data) to the filter's flow manager.
    virtual HRESULT PostEOSEvent();
    // Asks the video firmware for an agent of the type and registers the filter under its id.
    // E_FAIL, with nothing registered, when the map is full, the request cannot be sent, no
    // reply comes, or the firmware refuses it RetryLimit times. param is not used.
    virtual HRESULT CreateAgent(VIDEO_VF_TYPE type, int32_t param);

    HRESULT UnregisterAgent();
    // Removes every entry of the filter from g_FilterInstanceMap (all its agents).
    void LeaveInstanceMap();

    // How many refusals end CreateAgent's retries (1,000 by default).
    static void SetRetryLimit(int32_t refusals);

    std::atomic<int32_t> m_agentId;  // -1 until the firmware has given an id
};

#endif
