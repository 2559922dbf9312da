// base_filter.h: CBaseFilter, the base of every filter of a graph (its graph and name, its
// state and the state asked of it, its pins, its level and the flush hand-shake with its
// input pins), and CEnumPins, the enumerator of a filter's pins.
#ifndef FLOW_BASE_FILTER_H
#define FLOW_BASE_FILTER_H

#include "flow_interfaces.h"
#include "osal.h"
#include "ulDArray.h"

#include <atomic>
#include <condition_variable>

class CBasePin;

class CBaseFilter : public IBaseFilter, public IFilterControl, public CObject {
public:
    CBaseFilter();
    virtual ~CBaseFilter();
    CBaseFilter(const CBaseFilter&) = delete;
    CBaseFilter& operator=(const CBaseFilter&) = delete;

    // IBaseFilter
    virtual HRESULT EnumPins(IEnumPins** ppEnum);
    virtual HRESULT FindPin(IPin** ppPin, char* name);
    virtual HRESULT JoinFlow(IFlowManager* pFlow, char* name);
    virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo);
    virtual HRESULT GetFilterType(int32_t* pType);
    virtual HRESULT SetParam(int32_t id, void* data, int32_t size);
    virtual HRESULT GetAgentId(int32_t* pId);
    // IFilterControl: the state operations only record a request; the derived filter
    // completes it by storing m_pendingState into m_state (CompleteStateChange).
    virtual HRESULT Stop();
    virtual HRESULT Pause(int32_t reason);
    virtual HRESULT Run();
    virtual HRESULT Step();
    virtual HRESULT GetState(FILTER_STATE* pState);
    virtual HRESULT GetRefClock(IReferenceClock** ppClock);
    virtual HRESULT SetRefClock(IReferenceClock* pClock);
    virtual HRESULT GetMediaInfo(MEDIA_INFO* pInfo);
    virtual HRESULT ExecuteCommand(char* text);

    // Appends the pin and joins it to this filter under name (shorter than 128 characters);
    // false when the name is too long or the list cannot grow.
    bool AddPin(CBasePin* pPin, char* name);
    bool LeaveFlow();
    bool IsEnumValid();
    void SetEnumValid();
    int GetPinCount();
    IPin* GetPin(int index);

    // The flush hand-shake: the input pin's Flush begins it and waits; the filter's own
    // processing sees IsFlushing, drops what it holds and calls EndFlush. Flushes are counted:
    // each begin takes the next number (through pNumber), an end covers every number begun
    // before it, and a wait for a number returns once an end covered it, so every waiter whose
    // flush has ended wakes, however begins, ends and waits interleave. The wait without a
    // number waits for the flush begun last or, with none outstanding, for one end not yet
    // taken by a wait since the last begin (each wait takes one when there is one).
    // WaitFlushEnd returns true when the flush ended or the filter is stopped (looked at every
    // 100 ms), false after the flush wait limit (SetFlushWaitLimit, 10 s by default).
    bool BeginFlush();
    bool BeginFlush(uint32_t* pNumber);
    bool IsFlushing();
    bool EndFlush();
    bool WaitFlushEnd();
    bool WaitFlushEnd(uint32_t number);
    static void SetFlushWaitLimit(int32_t milliseconds);

    // For derived filters: the requested state has been reached.
    void CompleteStateChange();

    std::atomic<IFlowManager*> m_pFlowManager;
    // The flow manager whose filter list holds the filter, claimed by its AddFilter and given
    // back when the filter leaves that list: a filter is in one graph at most, also when its
    // JoinFlow failed or it was made to leave its manager by other means.
    std::atomic<IFlowManager*> m_pGraph;
    std::atomic<FILTER_STATE> m_state;
    std::atomic<FILTER_STATE> m_pendingState;
    ulDArray<IPin*> m_IPinArr;
    char* m_pName;
    uint8_t m_flags;  // bit 0: enumeration in step with the pins; bit 1: flushing (under m_mutex)
    int32_t m_level;  // position in the graph; 0x80000000 until levelled
    osal_mutex_t m_mutex;
    // Flush counts, changed under m_mutex (wrapping): the number of the flush begun last, the
    // number up to which flushes have ended, and the ends not yet taken by a wait since the
    // last begin. Bit 1 of m_flags is set while m_flushEnded lags behind.
    std::atomic<uint32_t> m_flushBegun;
    std::atomic<uint32_t> m_flushEnded;
    uint32_t m_untakenEnds;
    std::condition_variable_any m_flushEnd;  // told on every end

protected:
    HRESULT RequestState(FILTER_STATE target);
    HRESULT GetStateChecked(FILTER_STATE* pState);
    bool WaitForFlushEnd(const uint32_t* pNumber);
    void SetFlags(uint8_t set, uint8_t clear);
    bool TestFlag(uint8_t bit);
};

// Inline, so that a delivery walk reads the state of a filter that keeps this operation
// without a call (a filter's own GetState is still the one asked); a null pState goes to the
// checked copy in base_filter.cpp.
inline HRESULT CBaseFilter::GetState(FILTER_STATE* pState)
{
    if (__builtin_expect(pState == nullptr, 0))
        return GetStateChecked(pState);
    *pState = m_state;
    return S_OK;
}

class CEnumPins : public IEnumPins, public CObject {
public:
    explicit CEnumPins(CBaseFilter* pFilter);
    virtual ~CEnumPins() {}
    virtual HRESULT Next(IPin** ppPin);
    virtual HRESULT Reset();

    CBaseFilter* m_pFilter;
    int m_index;  // the pin last returned; -1 before the first
    int m_count;  // pins when made or last reset
};

#endif
