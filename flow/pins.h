// pins.h: the pins of a filter: CBasePin with the connection protocol, CBaseInputPin (one
// output pin, its own mutex) and CBaseOutputPin (any number of input pins, pushes data into
// each in turn).
#ifndef FLOW_PINS_H
#define FLOW_PINS_H

#include "base_filter.h"

#include <atomic>

class CBaseInputPin;
class CBaseOutputPin;

class CBasePin : public IPin, public CObject {
public:
    explicit CBasePin(int32_t direction);
    virtual ~CBasePin();
    CBasePin(const CBasePin&) = delete;
    CBasePin& operator=(const CBasePin&) = delete;

    // IPin
    virtual HRESULT Connect(IPin* pReceivePin, const MEDIA_TYPE* pmt);
    virtual HRESULT GetConnectedPins(IPin*** ppPins, int* pCount) = 0;
    virtual HRESULT ReceiveConnection(IPin* pConnector, const MEDIA_TYPE* pmt);
    virtual HRESULT ConnectionMediaType(MEDIA_TYPE* pmt);
    virtual HRESULT NotifyValue(int32_t value);
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT DeliverValue(int32_t value);
    virtual HRESULT QueryPinInfo(PIN_INFO* pInfo);
    virtual HRESULT CheckMediaType(const MEDIA_TYPE* pmt);
    virtual HRESULT DeliverSignal();
    virtual HRESULT GetAllocator(IMemAllocator** ppAlloc) = 0;
    virtual HRESULT SetAllocator(IMemAllocator* pAlloc) = 0;
    virtual HRESULT GetDeliveryState(int32_t* pState);
    virtual HRESULT SetDeliveryState(int32_t state);
    virtual bool IsConnected();

    // Joins pFilter under name, or with a null filter leaves the filter again.
    bool JoinFilter(CBaseFilter* pFilter, char* name);
    bool GetFilterState(FILTER_STATE* pState);
    bool IsFilterStopped();
    // The pin as the framework's input or output pin, or null: the graph walks reach a pin's
    // connections through these rather than through a dynamic cast.
    CBaseInputPin* AsInputPin();
    CBaseOutputPin* AsOutputPin();

    CBaseFilter* m_pFilter;
    int32_t m_direction;
    char* m_pName;
    MEDIA_TYPE m_mediaType;                 // offered by Connect when given none
    std::atomic<int32_t> m_deliveryState;  // 2 during a Deliver into the pin, 1 after; 0 before any

protected:
    enum class Kind : uint8_t { Other, Input, Output };
    Kind m_kind = Kind::Other;  // set by the constructor of CBaseInputPin or CBaseOutputPin
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin();
    virtual ~CBaseInputPin();

    virtual HRESULT GetConnectedPins(IPin*** ppPins, int* pCount);
    virtual HRESULT Disconnect();
    virtual HRESULT GetAllocator(IMemAllocator** ppAlloc);
    virtual HRESULT SetAllocator(IMemAllocator* pAlloc);
    virtual bool IsConnected();
    // IMemInputPin: the receive operations answer S_OK; derived pins do the work.
    virtual HRESULT Flush();
    virtual HRESULT Receive(IMediaSample* pSample);
    virtual HRESULT Receive(BYTE* pData, int32_t size);
    virtual HRESULT ReceiveReserved();
    virtual HRESULT ReceivePrivateInfo(int id, BYTE* pData, int size);
    virtual HRESULT ReceivePrivateInfo(BYTE* pData, int size);
    virtual HRESULT CheckStreaming();

    HRESULT Lock();
    HRESULT Unlock();

    osal_mutex_t m_mutex;  // held by the output pin around each call it makes into this pin
    IMemAllocator* m_pAllocator;
    std::atomic<CBaseOutputPin*> m_pConnectedPin;
};

class CBaseOutputPin : public CBasePin, public IMemOutputPin {
public:
    CBaseOutputPin();
    virtual ~CBaseOutputPin();

    virtual HRESULT GetConnectedPins(IPin*** ppPins, int* pCount);
    virtual HRESULT Disconnect();
    virtual HRESULT NotifyValue(int32_t value);
    virtual HRESULT DeliverValue(int32_t value);
    virtual HRESULT DeliverSignal();
    virtual HRESULT GetAllocator(IMemAllocator** ppAlloc);
    virtual HRESULT SetAllocator(IMemAllocator* pAlloc);
    virtual bool IsConnected();
    // IMemOutputPin
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT Deliver(BYTE* pData, int32_t size);
    virtual HRESULT DeliverFlush();
    virtual HRESULT DeliverPrivateInfo(int id, BYTE* pData, int size);
    virtual HRESULT DeliverPrivateInfo(BYTE* pData, int size);

    HRESULT SetWritePointer(BYTE* p);

    // The list lock: held while the list changes and for every walk over it, before any
    // input pin's mutex (output pin first, then input pin, downstream).
    void LockList() { osal_MutexLock(&m_listLock); }
    void UnlockList() { osal_MutexUnlock(&m_listLock); }

    ulDArray<CBaseInputPin*> m_connectedPins;

private:
    struct WalkRule;
    template <typename Call>
    HRESULT Walk(const WalkRule& rule, Call call, bool* cutShort = nullptr);

    osal_mutex_t m_listLock;
};

inline CBaseInputPin* CBasePin::AsInputPin()
{
    return m_kind == Kind::Input ? static_cast<CBaseInputPin*>(this) : nullptr;
}

inline CBaseOutputPin* CBasePin::AsOutputPin()
{
    return m_kind == Kind::Output ? static_cast<CBaseOutputPin*>(this) : nullptr;
}

#endif
