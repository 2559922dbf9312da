// flow_interfaces.h: the framework's interfaces, in table order, and the two that a player
// application implements for it (media samples and allocators). Nothing is reference-counted:
// whoever creates an object deletes it through its virtual destructor.
#ifndef FLOW_FLOW_INTERFACES_H
#define FLOW_FLOW_INTERFACES_H

#include "flow_types.h"

class IPin;
class IEnumPins;
class IEnumFilters;
class IReferenceClock;
struct MEDIA_INFO;  // provided by the application's filters

// The ticket of an application event, handed out by GetEvent (signed 32-bit).
typedef int32_t EVId;

// The empty base of the framework's classes.
class CObject {};

class IEnumPins {
public:
    virtual ~IEnumPins() {}
    virtual HRESULT Next(IPin** ppPin) = 0;
    virtual HRESULT Reset() = 0;
};

class IEnumFilters {
public:
    virtual ~IEnumFilters() {}
    virtual HRESULT Next(IBaseFilter** ppFilter) = 0;
    virtual HRESULT Reset() = 0;
};

class IBaseFilter {
public:
    virtual ~IBaseFilter() {}
    virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
    virtual HRESULT FindPin(IPin** ppPin, char* name) = 0;
    virtual HRESULT JoinFlow(IFlowManager* pFlow, char* name) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo) = 0;
    virtual HRESULT GetFilterType(int32_t* pType) = 0;
    virtual HRESULT SetParam(int32_t id, void* data, int32_t size) = 0;
    virtual HRESULT GetAgentId(int32_t* pId) = 0;
};

class IFilterControl {
public:
    virtual ~IFilterControl() {}
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause(int32_t reason) = 0;
    virtual HRESULT Run() = 0;
    virtual HRESULT Step() = 0;
    virtual HRESULT GetState(FILTER_STATE* pState) = 0;
    virtual HRESULT GetRefClock(IReferenceClock** ppClock) = 0;
    virtual HRESULT SetRefClock(IReferenceClock* pClock) = 0;
    virtual HRESULT GetMediaInfo(MEDIA_INFO* pInfo) = 0;
    virtual HRESULT ExecuteCommand(char* text) = 0;
};

// A media sample of the application; the framework calls only DeliveryDone, once per
// completed Deliver walk (the eleventh entry of the table, counting both destructor entries).
class IMediaSample {
public:
    virtual ~IMediaSample() {}
    virtual HRESULT GetPointer(BYTE** ppBuffer) = 0;
    virtual int32_t GetSize() = 0;
    virtual int32_t GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(int32_t length) = 0;
    virtual HRESULT GetTime(int64_t* pTime) = 0;
    virtual HRESULT SetTime(int64_t time) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(bool discontinuity) = 0;
    virtual HRESULT DeliveryDone() = 0;
};

// An allocator of the application; the framework calls only SetWritePointer (the tenth entry).
class IMemAllocator {
public:
    virtual ~IMemAllocator() {}
    virtual HRESULT Commit() = 0;
    virtual HRESULT Decommit() = 0;
    virtual HRESULT GetBuffer(IMediaSample** ppSample, int32_t timeout) = 0;
    virtual HRESULT ReleaseBuffer(IMediaSample* pSample) = 0;
    virtual HRESULT GetBufferSize(int32_t* pSize) = 0;
    virtual HRESULT GetBufferCount(int32_t* pCount) = 0;
    virtual HRESULT GetReadPointer(BYTE** ppRead) = 0;
    virtual HRESULT SetWritePointer(BYTE* pWrite) = 0;
};

class IPin {
public:
    virtual ~IPin() {}
    virtual HRESULT Connect(IPin* pReceivePin, const MEDIA_TYPE* pmt) = 0;
    virtual HRESULT GetConnectedPins(IPin*** ppPins, int* pCount) = 0;
    virtual HRESULT ReceiveConnection(IPin* pConnector, const MEDIA_TYPE* pmt) = 0;
    virtual HRESULT ConnectionMediaType(MEDIA_TYPE* pmt) = 0;
    virtual HRESULT NotifyValue(int32_t value) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT DeliverValue(int32_t value) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* pInfo) = 0;
    virtual HRESULT CheckMediaType(const MEDIA_TYPE* pmt) = 0;
    virtual HRESULT DeliverSignal() = 0;
    virtual HRESULT GetAllocator(IMemAllocator** ppAlloc) = 0;
    virtual HRESULT SetAllocator(IMemAllocator* pAlloc) = 0;
    virtual HRESULT GetDeliveryState(int32_t* pState) = 0;
    virtual HRESULT SetDeliveryState(int32_t state) = 0;
};

class IMemInputPin {
public:
    virtual ~IMemInputPin() {}
    virtual HRESULT Flush() = 0;
    virtual HRESULT Receive(IMediaSample* pSample) = 0;
    virtual HRESULT Receive(BYTE* pData, int32_t size) = 0;
    virtual HRESULT ReceiveReserved() = 0;
    virtual HRESULT ReceivePrivateInfo(int id, BYTE* pData, int size) = 0;
    virtual HRESULT ReceivePrivateInfo(BYTE* pData, int size) = 0;
};

class IMemOutputPin {
public:
    virtual ~IMemOutputPin() {}
    virtual HRESULT Deliver(IMediaSample* pSample) = 0;
    virtual HRESULT Deliver(BYTE* pData, int32_t size) = 0;
    virtual HRESULT DeliverFlush() = 0;
    virtual HRESULT DeliverPrivateInfo(int id, BYTE* pData, int size) = 0;
    virtual HRESULT DeliverPrivateInfo(BYTE* pData, int size) = 0;
};

class IFlowManager {
public:
    virtual ~IFlowManager() {}
    virtual HRESULT AddFilter(IBaseFilter* pFilter, char* name) = 0;
    virtual HRESULT ConnectDirect(IPin* pOutput, IPin* pInput, const MEDIA_TYPE* pmt) = 0;
    virtual HRESULT Disconnect(IPin* pPin) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
    virtual HRESULT FindFilterByName(IBaseFilter** ppFilter, char* name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* pFilter) = 0;
    virtual HRESULT SetRefClock(IReferenceClock* pClock) = 0;
    // Queues event code with nLongs data words, copied before it returns.
    virtual HRESULT PostEvent(int32_t code, int32_t nLongs, int32_t* data) = 0;
};

class IFlowContorl {
public:
    virtual ~IFlowContorl() {}
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Step() = 0;
    virtual HRESULT GetState(int32_t timeoutMs, FILTER_STATE* pState) = 0;
};

// Seven reserved operations (each takes one word and answers E_FAIL) around the rate.
class IFlowSeeking {
public:
    virtual ~IFlowSeeking() {}
    virtual HRESULT Reserved0(int32_t value) = 0;
    virtual HRESULT Reserved1(int32_t value) = 0;
    virtual HRESULT Reserved2(int32_t value) = 0;
    virtual HRESULT Reserved3(int32_t value) = 0;
    virtual HRESULT SetRate(int32_t rate) = 0;  // in 1/256 of normal speed
    virtual HRESULT GetRate(int32_t* pRate) = 0;
    virtual HRESULT Reserved4(int32_t value) = 0;
    virtual HRESULT Reserved5(int32_t value) = 0;
    virtual HRESULT Reserved6(int32_t value) = 0;
};

// The application's side of the events; its order differs from the flow manager's own table.
class IFlowEvent {
public:
    virtual ~IFlowEvent() {}
    virtual HRESULT SetEventOption(int32_t option) = 0;
    virtual HRESULT FreeEventParams(EVId id) = 0;
    virtual HRESULT GetEvent(EVId* pId, int32_t* pCode, int32_t* pCount, int32_t** ppData, int32_t timeoutMs) = 0;
    virtual HRESULT ClearEvents() = 0;
};

// What GetSnapshot reads of the clock's record, with the counter at the time.
struct REF_CLOCK_SNAPSHOT {
    int64_t timeOffset;
    uint64_t counter;
    int64_t statusTime0;
    int64_t statusTime1;
    int64_t statusTime2;
    int64_t statusTime3;
    int32_t statusValue0;
    int32_t statusValue1;
    int32_t statusValue2;
};

class IReferenceClock {
public:
    virtual ~IReferenceClock() {}
    virtual HRESULT GetSystemTime(int64_t* pTime) = 0;
    virtual HRESULT GetCounterTime(int64_t* pTime) = 0;
    virtual HRESULT GetPresentationTime(int64_t* pTime) = 0;
    virtual HRESULT SetPresentationTime(int64_t time) = 0;
    virtual HRESULT GetTimeOffset(int64_t* pOffset) = 0;
    virtual HRESULT SetTimeOffset(int64_t offset) = 0;
    virtual HRESULT SetStartDelay(int64_t delay) = 0;
    virtual HRESULT SetThresholds(int32_t a, int32_t b) = 0;
    virtual HRESULT SetClockMode(const uint8_t* pMode) = 0;  // four bytes
    virtual HRESULT GetClockMode(uint8_t* pMode) = 0;
    virtual HRESULT GetSnapshot(REF_CLOCK_SNAPSHOT* pSnapshot) = 0;
    virtual HRESULT ResetStatus() = 0;
    virtual HRESULT GetCounts(int32_t* pA, int32_t* pB, int64_t* pOffset) = 0;
    virtual HRESULT ResetCounts() = 0;
};

// A filter's rate capabilities, in 1/256 of normal speed (see the flow manager's SetRate).
struct SEEKING_CAPS {
    int32_t maxForwardRate;   // decoder: highest forward rate it plays by itself
    int32_t maxReverseRate;   // source: backward rate with every frame; decoder: highest backward speed
    int32_t fastForwardStep;  // source: 0 none, 1 any rate, n multiples of n
    int32_t fastForwardMax;
    int32_t fastReverseStep;
    int32_t fastReverseMax;
};

// Filter kinds that GetFilterType reports to the rate logic.
#define FILTER_KIND_SOURCE 0x01000000
#define FILTER_KIND_DECODER 0x02010000
#define FILTER_KIND_DECODER2 0x02020000
#define FILTER_KIND_FAST_STEP 0x08010000

// What a filter implements beside CBaseFilter to take part in rate changes.
class IFilterSeeking {
public:
    virtual ~IFilterSeeking() {}
    virtual HRESULT GetSeekingCaps(SEEKING_CAPS* pCaps) = 0;
    virtual HRESULT SetFilterRate(int32_t rate, int32_t rate2) = 0;
};

#endif
