// flow_manager.h: CFlowManager, the filter graph: building and levelling (the filters sorted
// from most upstream to most downstream), run, pause, stop, step and rate, the events with the
// "FlowManager" thread, and the text command interpreter; CEnumFilters enumerates its filters.
#ifndef FLOW_FLOW_MANAGER_H
#define FLOW_FLOW_MANAGER_H

#include "base_filter.h"
#include "osal.h"
#include "ulDArray.h"
#include "ulQueue.h"

#include <atomic>

class CEnumFilters;

class CFlowManager : public IFlowManager, public IFlowContorl, public IFlowSeeking, public IFlowEvent, public CObject {
public:
    // With createClock true the manager makes and owns a CReferenceClock.
    explicit CFlowManager(bool createClock);
    // Requires the event thread stopped. Every filter still in the graph leaves it, and no
    // firmware post through the filter instance map is under way when this returns.
    virtual ~CFlowManager();
    CFlowManager(const CFlowManager&) = delete;
    CFlowManager& operator=(const CFlowManager&) = delete;

    // IFlowManager (slots 2-9)
    virtual HRESULT AddFilter(IBaseFilter* pFilter, char* name);
    virtual HRESULT ConnectDirect(IPin* pOutput, IPin* pInput, const MEDIA_TYPE* pmt);
    virtual HRESULT Disconnect(IPin* pPin);
    virtual HRESULT EnumFilters(IEnumFilters** ppEnum);
    virtual HRESULT FindFilterByName(IBaseFilter** ppFilter, char* name);
    virtual HRESULT RemoveFilter(IBaseFilter* pFilter);
    virtual HRESULT SetRefClock(IReferenceClock* pClock);
    virtual HRESULT PostEvent(int32_t code, int32_t nLongs, int32_t* data);
    // IFlowContorl (slots 10-14)
    virtual HRESULT Run();
    virtual HRESULT Pause();
    virtual HRESULT Stop();
    virtual HRESULT Step();
    virtual HRESULT GetState(int32_t timeoutMs, FILTER_STATE* pState);
    // IFlowSeeking (slots 15-23)
    virtual HRESULT Reserved0(int32_t value);
    virtual HRESULT Reserved1(int32_t value);
    virtual HRESULT Reserved2(int32_t value);
    virtual HRESULT Reserved3(int32_t value);
    virtual HRESULT SetRate(int32_t rate);
    virtual HRESULT GetRate(int32_t* pRate);
    virtual HRESULT Reserved4(int32_t value);
    virtual HRESULT Reserved5(int32_t value);
    virtual HRESULT Reserved6(int32_t value);
    // IFlowEvent, in the manager's own order (slots 24-27)
    virtual HRESULT GetEvent(EVId* pId, int32_t* pCode, int32_t* pCount, int32_t** ppData, int32_t timeoutMs);
    virtual HRESULT ClearEvents();
    virtual HRESULT FreeEventParams(EVId id);
    virtual HRESULT SetEventOption(int32_t option);
    // Hooks of a derived manager (slots 28-30).
    virtual int HandleInternalEvent(int32_t code, int32_t* data, int32_t count);
    virtual int ConsumeEvent(int32_t code, int32_t* data, int32_t count);
    virtual int IsInternalEvent(int32_t code);

    // S_OK when the graph's capabilities allow the rate, else E_FAIL; changes nothing.
    HRESULT CanSetRate(int32_t rate);
    // E_FAIL when the thread cannot start; StopEventThread from the event thread itself is
    // refused with E_FAIL.
    HRESULT StartEventThread();
    HRESULT StopEventThread();
    HRESULT ExecuteCommand(char* text);

    // How long Run, Pause, Stop and Step wait for a filter to take or settle a state before
    // they give up with E_STATE_CHANGING (10 s by default).
    static void SetStateWaitLimit(int32_t milliseconds);

    static int SortFilterByLevel(const void* a, const void* b);

    osal_thread_t m_eventThread;
    osal_mutex_t m_mutex;
    std::atomic<bool> m_bThreadRunning;
    CVariableSizeQueue<512, 32> m_internalQueue;
    CVariableSizeQueue<512, 32> m_appQueue;
    EVId m_lastEventID;
    IReferenceClock* m_pRefClock;
    ulDArray<IBaseFilter*> m_IFilterArr;
    uint8_t m_graphFlags;  // bit 0: enumeration in step with the list; bit 1: levelled
    std::atomic<int32_t> m_rate;
    bool m_bStepping;
    bool m_bOwnRefClock;
    uint8_t m_savedClockMode[4];

private:
    friend class CEnumFilters;

    void LevelFilters();
    void ResetLevels();
    void SortByLevel();
    CBaseFilter* FilterAt(int index);
    void Release(CBaseFilter* filter);

    // The state walks: every filter, last entry first, asked again while it answers
    // E_STATE_CHANGING; and the wait for a common state. Both bounded by the wait limit.
    template <typename Request>
    HRESULT AskEveryFilter(const char* what, Request request);
    HRESULT WaitCommonState(FILTER_STATE* pState);
    HRESULT WaitState(FILTER_STATE wanted);
    void LeaveStepping(bool restoreClock);

    struct Capabilities;
    void GatherCapabilities(Capabilities* caps);
    static void EventThread(void* arg);

    std::atomic<bool> m_ticketValid;     // m_lastEventID names an event still queued
    std::atomic<uint64_t> m_eventThreadId;  // the event thread's own id while it runs
};

class CEnumFilters : public IEnumFilters, public CObject {
public:
    explicit CEnumFilters(CFlowManager* pFlowManager);
    virtual ~CEnumFilters() {}
    virtual HRESULT Next(IBaseFilter** ppFilter);
    virtual HRESULT Reset();

    CFlowManager* m_pFlowManager;
    int32_t m_index;  // the filter last returned; -1 before the first
    int32_t m_count;  // filters when made or last reset
};

#endif
