// video_filter.cpp: creating the video agent with procedure 10 of the video agent program,
// registering the filter under its instance id, and posting the filter's end of stream.
#include "video_filter.h"

#include "filter_instance_map.h"
#include "rpc_agents.h"
#include "rpc_stub.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t kEndOfStreamEvent = 18;
std::atomic<int32_t> g_retryLimit{1000};

}  // namespace

CVideoFilter::CVideoFilter() : m_agentId(-1) {}

CVideoFilter::~CVideoFilter()
{
    LeaveInstanceMap();
}

void CVideoFilter::LeaveInstanceMap()
{
    g_FilterInstanceMap.UnregisterFilter(static_cast<CBaseFilter*>(this));
}

HRESULT CVideoFilter::GetAgentId(int32_t* pId)
{
    DASSERT(pId);
    *pId = m_agentId;
    return S_OK;
}

HRESULT CVideoFilter::PostEOSEvent()
{
    IFlowManager* manager = m_pFlowManager;
    if (!manager || manager->PostEvent(kEndOfStreamEvent, 0, nullptr) != S_OK) {
        ERROR_DETECT();
        return E_FAIL;
    }
    return S_OK;
}

// The place in the map is held before the firmware is asked, so a creation that gets an agent
// always has its place; a creation that gets none gives the place back.
HRESULT CVideoFilter::CreateAgent(VIDEO_VF_TYPE type, int32_t)
{
    if (!g_FilterInstanceMap.ReservePlace()) {
        printf("CVideoFilter::CreateAgent: the filter instance map is full\n");
        return E_FAIL;
    }
    struct Place {
        bool filled = false;
        ~Place()
        {
            if (!filled)
                g_FilterInstanceMap.ReleasePlace();
        }
    } place;
    CLNT_STRUCT clnt = prepareCLNT(3, 100, 0);
    VIDEO_ARG_10 arg = {type};
    m_agentId = -1;

    int32_t refusals = 0;
    RPCRES_LONG* reply = VIDEO_RPC_ToAgent_Create_0(&arg, &clnt);
    for (;;) {
        if (!reply || rpcStubFailed(reply)) {
            printf("CVideoFilter::CreateAgent: no answer from the video firmware\n");
            return E_FAIL;
        }
        if (reply->result == S_OK)
            break;
        free(reply);
        if (++refusals >= g_retryLimit.load()) {
            printf("CVideoFilter::CreateAgent: the video firmware refused %d times\n", int(refusals));
            return E_FAIL;
        }
        osal_Sleep(1);
        reply = VIDEO_RPC_ToAgent_Create_0(&arg, &clnt);
        printf("Retry create VideoFilter Agent\n");
    }
    int32_t id = reply->data;
    free(reply);
    m_agentId = id;
    g_FilterInstanceMap.FillPlace(this, id);
    place.filled = true;
    return S_OK;
}

HRESULT CVideoFilter::UnregisterAgent()
{
    g_FilterInstanceMap.UnregisterFilter(int32_t(m_agentId));
    return S_OK;
}

void CVideoFilter::SetRetryLimit(int32_t refusals)
{
    g_retryLimit = refusals;
}
