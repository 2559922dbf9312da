// pins.cpp: the connection protocol, the input pin's flush and streaming check, and the
// output pin's delivery walks into its connected input pins.
#include "pins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies a pin name into malloc'ed memory that the caller must free. Returns null when memory runs
// out or the name does not fit a PIN_INFO: 127 characters pass and take 128 bytes with the NUL,
// 128 are refused.
char* copy_pin_name(const char* name)
{
    size_t length = strnlen(name, FLOW_NAME_SIZE);
    if (length >= FLOW_NAME_SIZE)
        return nullptr;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, name, length + 1);
    return copy;
}

}  // namespace

// ---- CBasePin ----

CBasePin::CBasePin(int32_t direction)
    : m_pFilter(nullptr), m_direction(direction), m_pName(nullptr), m_deliveryState(0)
{
}

CBasePin::~CBasePin()
{
    std::free(m_pName);
}

// Makes the connection in two halves: the input side records this pin in ReceiveConnection, then
// the input pin joins the list here. The list lock is held throughout, so no delivery walk from
// this pin sees half a connection and no two calls add the same pin.
HRESULT CBasePin::Connect(IPin* pReceivePin, const MEDIA_TYPE* pmt)
{
    DASSERT(pReceivePin);
    DASSERT(pReceivePin != this);
    if (m_direction != PINDIR_OUTPUT) {
        printf("CBasePin::Connnect: Must be used for output pin only\n");
        return E_WRONG_DIRECTION;
    }
    CBaseOutputPin* output = dynamic_cast<CBaseOutputPin*>(this);
    DASSERT(output);

    output->LockList();
    HRESULT hr = S_OK;
    // The cast gives null for a pin that is no CBaseInputPin; the search then finds nothing, and
    // refusing such a pin is left to ReceiveConnection.
    if (output->m_connectedPins.Find(dynamic_cast<CBaseInputPin*>(pReceivePin), nullptr)) {
        printf("CBasePin::Connect: Pin Already connected\n");
        hr = E_ALREADY_CONNECTED;
    } else if (!IsFilterStopped()) {
        hr = E_FILTER_NOT_STOPPED;
    } else if (pmt && CheckMediaType(pmt) == S_FALSE) {
        hr = E_MEDIA_TYPE_REJECTED;
    } else {
        // Without a proposed type the pin offers its own m_mediaType, which only the input side
        // checks.
        hr = pReceivePin->ReceiveConnection(this, pmt ? pmt : &m_mediaType);
        if (hr == S_OK) {
            CBaseInputPin* input = dynamic_cast<CBaseInputPin*>(pReceivePin);
            DASSERT(input);
            if (!output->m_connectedPins.Add(input)) {
                input->m_pConnectedPin = nullptr;  // the list cannot grow: undo the input side
                hr = E_FAIL;
            }
        }
    }
    output->UnlockList();
    return hr;
}

// The input half of the protocol, called by Connect with the output pin's list lock held. Nothing
// is changed until the exchange at the end, so a refusal leaves nothing to undo.
HRESULT CBasePin::ReceiveConnection(IPin* pConnector, const MEDIA_TYPE* pmt)
{
    DASSERT(pConnector && pmt);
    if (pConnector == this)
        return E_SELF_CONNECT;
    if (m_direction != PINDIR_INPUT) {
        printf("CBasePin::ReceiveConnection: Must be used for input pin only\n");
        return E_WRONG_DIRECTION;
    }
    PIN_INFO info;
    HRESULT hr = pConnector->QueryPinInfo(&info);
    if (hr != S_OK)
        return hr;
    if (info.direction != PINDIR_OUTPUT)
        return E_DIRECTION_MISMATCH;
    CBaseInputPin* input = dynamic_cast<CBaseInputPin*>(this);
    DASSERT(input);
    if (input->m_pConnectedPin.load())
        return E_ALREADY_CONNECTED;
    if (!IsFilterStopped())
        return E_FILTER_NOT_STOPPED;
    if (CheckMediaType(pmt) == S_FALSE)
        return E_MEDIA_TYPE_REJECTED;
    CBaseOutputPin* output = dynamic_cast<CBaseOutputPin*>(pConnector);
    DASSERT(output);
    // The check above and the connection are one step here: of two output pins connecting at
    // once, one wins and the other finds the pin connected.
    CBaseOutputPin* none = nullptr;
    if (!input->m_pConnectedPin.compare_exchange_strong(none, output))
        return E_ALREADY_CONNECTED;
    return S_OK;
}

// The virtual IsConnected decides, so input and output pins answer by their actual link. Without
// one the caller's record is cleared and the answer is S_FALSE.
HRESULT CBasePin::ConnectionMediaType(MEDIA_TYPE* pmt)
{
    DASSERT(pmt);
    if (IsConnected()) {
        *pmt = m_mediaType;
        return S_OK;
    }
    pmt->Reset();
    return S_FALSE;
}

// CBaseInputPin inherits this answer, so an output pin's NotifyValue counts such a pin as a
// success and goes on to the next.
HRESULT CBasePin::NotifyValue(int32_t)
{
    return S_OK;
}

HRESULT CBasePin::DeliverValue(int32_t)
{
    return S_OK;
}

// Clears the whole name field first, so no stale bytes follow the NUL. The filter is null while
// the pin belongs to none.
HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    DASSERT(pInfo);
    const char* name = m_pName ? m_pName : "";
    DASSERT(std::strlen(name) < FLOW_NAME_SIZE);
    pInfo->filter = m_pFilter;
    pInfo->direction = m_direction;
    std::memset(pInfo->name, 0, sizeof pInfo->name);
    std::strcpy(pInfo->name, name);
    return S_OK;
}

// Accepts every type. Connect and ReceiveConnection refuse only on S_FALSE, so an override must
// answer exactly that to reject a type.
HRESULT CBasePin::CheckMediaType(const MEDIA_TYPE*)
{
    return S_OK;
}

HRESULT CBasePin::DeliverSignal()
{
    return S_OK;
}

HRESULT CBasePin::GetDeliveryState(int32_t* pState)
{
    DASSERT(pState);
    *pState = m_deliveryState.load(std::memory_order_relaxed);
    return S_OK;
}

HRESULT CBasePin::SetDeliveryState(int32_t state)
{
    m_deliveryState.store(state, std::memory_order_relaxed);  // a mark for readers, orders nothing
    return S_OK;
}

// Base answer for a pin that tracks no connection; the input and output pins override it.
bool CBasePin::IsConnected()
{
    return true;
}

// A pin cannot move straight from one filter to another: exactly one of the old and the new filter
// must be null. Leaving keeps the name, so QueryPinInfo still reports it until the next join.
bool CBasePin::JoinFilter(CBaseFilter* pFilter, char* name)
{
    DASSERT((m_pFilter == nullptr) != (pFilter == nullptr));
    m_pFilter = pFilter;
    if (!pFilter)
        return true;
    DASSERT(name);
    char* copy = copy_pin_name(name);
    if (!copy) {
        // Undoes the join, so a failed call leaves the pin in no filter and with its earlier name.
        m_pFilter = nullptr;
        return false;
    }
    // Freed only after the copy is made, so a pin may rejoin under its own stored name.
    std::free(m_pName);
    m_pName = copy;
    return true;
}

bool CBasePin::GetFilterState(FILTER_STATE* pState)
{
    return m_pFilter && m_pFilter->GetState(pState) == S_OK;
}

// False also for a pin in no filter, for a filter whose GetState does not answer S_OK, and for
// FILTER_CHANGING. Connecting and disconnecting are therefore refused in all those cases.
bool CBasePin::IsFilterStopped()
{
    FILTER_STATE state;
    return GetFilterState(&state) && state == FILTER_STOPPED;
}

// ---- CBaseInputPin ----

CBaseInputPin::CBaseInputPin() : CBasePin(PINDIR_INPUT), m_pAllocator(nullptr), m_pConnectedPin(nullptr)
{
    m_kind = Kind::Input;
    osal_MutexCreate(&m_mutex);
}

CBaseInputPin::~CBaseInputPin()
{
    osal_MutexDestroy(&m_mutex);
}

// With a null ppPins it only tells whether the pin is connected. Otherwise the caller gets a
// malloc'ed array to free, or null and a count of 0, still with S_OK, when there is no connection.
HRESULT CBaseInputPin::GetConnectedPins(IPin*** ppPins, int* pCount)
{
    CBaseOutputPin* output = m_pConnectedPin;
    if (!ppPins)
        return output ? S_OK : S_FALSE;
    DASSERT(pCount);
    if (!output) {
        *pCount = 0;
        *ppPins = nullptr;
        return S_OK;
    }
    IPin** pins = static_cast<IPin**>(std::malloc(sizeof(IPin*)));
    if (!pins)
        return E_FAIL;
    pins[0] = output;
    *ppPins = pins;
    *pCount = 1;
    return S_OK;
}

// Breaks the link at both ends under the output pin's list lock. CBaseOutputPin::Disconnect calls
// this with that lock already held, so the mutex must let its holder lock it again.
HRESULT CBaseInputPin::Disconnect()
{
    CBaseOutputPin* output = m_pConnectedPin;
    if (!output)
        return S_FALSE;
    if (!IsFilterStopped())
        return E_FILTER_NOT_STOPPED;
    output->LockList();
    // The lock belongs to the output pin just read, so it could be taken only after that read.
    // Once the link is seen to be unchanged under the lock, no other disconnection can clear it
    // before the unlock.
    if (m_pConnectedPin.load() != output) {  // disconnected meanwhile
        output->UnlockList();
        return S_FALSE;
    }
    bool removed = output->m_connectedPins.Remove(this);
    DASSERT(removed);
    m_pConnectedPin = nullptr;
    output->UnlockList();
    return S_OK;
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** ppAlloc)
{
    DASSERT(ppAlloc);
    Lock();
    *ppAlloc = m_pAllocator;
    Unlock();
    return S_OK;
}

HRESULT CBaseInputPin::SetAllocator(IMemAllocator* pAlloc)
{
    Lock();
    m_pAllocator = pAlloc;
    Unlock();
    return S_OK;
}

bool CBaseInputPin::IsConnected()
{
    return m_pConnectedPin.load() != nullptr;
}

// Starts a flush and blocks until the filter ends the one with that number. When called from
// DeliverFlush, the output pin's list lock and this pin's mutex stay held for the whole wait.
HRESULT CBaseInputPin::Flush()
{
    DASSERT(m_pFilter);
    uint32_t number = 0;
    m_pFilter->BeginFlush(&number);
    if (!m_pFilter->WaitFlushEnd(number)) {
        printf("CBaseInputPin::Flush: the filter did not end the flush in time\n");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample*)
{
    return S_OK;
}

HRESULT CBaseInputPin::Receive(BYTE*, int32_t)
{
    return S_OK;
}

HRESULT CBaseInputPin::ReceiveReserved()
{
    return S_OK;
}

HRESULT CBaseInputPin::ReceivePrivateInfo(int, BYTE*, int)
{
    return S_OK;
}

HRESULT CBaseInputPin::ReceivePrivateInfo(BYTE*, int)
{
    return S_OK;
}

// A filter that is paused, running or changing state passes; only a settled stop is refused.
HRESULT CBaseInputPin::CheckStreaming()
{
    DASSERT(IsConnected());
    if (IsFilterStopped())
        return E_FILTER_STOPPED;
    return S_OK;
}

HRESULT CBaseInputPin::Lock()
{
    osal_MutexLock(&m_mutex);
    return S_OK;
}

HRESULT CBaseInputPin::Unlock()
{
    osal_MutexUnlock(&m_mutex);
    return S_OK;
}

// ---- CBaseOutputPin ----

// How a walk treats each input pin: whether it marks the delivery state around the call,
// checks the entry for null, and whether the operation must answer S_OK (the first other
// answer is the walk's) or its answers are ignored (S_OK).
struct CBaseOutputPin::WalkRule {
    bool marks;
    bool checkEntry;
    bool mustSucceed;
    bool ignoreAnswers;
};

namespace {
// The rules below give their flags in the order marks, checkEntry, mustSucceed, ignoreAnswers.
constexpr bool kYes = true, kNo = false;
}

CBaseOutputPin::CBaseOutputPin() : CBasePin(PINDIR_OUTPUT), m_connectedPins(2)
{
    m_kind = Kind::Output;
    osal_MutexCreate(&m_listLock);
}

CBaseOutputPin::~CBaseOutputPin()
{
    osal_MutexDestroy(&m_listLock);
}

// The delivery walk: each connected input pin in list order, under the list lock and that
// pin's mutex. A stopped filter ends the walk at once with S_FALSE.
template <typename Call>
HRESULT CBaseOutputPin::Walk(const WalkRule& rule, Call call, bool* cutShort)
{
    if (cutShort)
        *cutShort = false;
    // Held to the end, so no pin joins or leaves during the walk and count stays good.
    LockList();
    int count = m_connectedPins.GetCount();
    // E_NOT_CONNECTED is the answer for an empty list, unless the rule ignores answers.
    HRESULT answer = E_NOT_CONNECTED, failure = S_OK;
    for (int i = 0; i < count; ++i) {
        CBaseInputPin* pin = m_connectedPins[i];
        if (rule.checkEntry)
            DASSERT(pin);
        if (rule.marks)
            pin->SetDeliveryState(2);
        pin->Lock();
        FILTER_STATE state;
        // Checked under the pin's mutex just before its call: pins earlier in the list have
        // already been called, later ones are not. A pin in no filter does not count as stopped
        // and is still called.
        if (pin->GetFilterState(&state) && state == FILTER_STOPPED) {
            pin->Unlock();
            UnlockList();
            if (cutShort)
                *cutShort = true;
            // This return bypasses the rule, so S_FALSE comes back even when answers are ignored.
            return S_FALSE;
        }
        answer = call(pin);
        pin->Unlock();
        if (rule.marks)
            pin->SetDeliveryState(1);
        // A failure is remembered but does not end the walk, so later pins are still called.
        // Answers of S_OK, E_FAIL, S_OK give E_FAIL under mustSucceed, but S_OK, the last answer,
        // without it.
        if (rule.mustSucceed && answer != S_OK && failure == S_OK)
            failure = answer;
    }
    UnlockList();
    if (rule.ignoreAnswers)
        return S_OK;
    return failure != S_OK ? failure : answer;
}

// Follows the same contract as the input pin's version. The array is a snapshot taken under the
// list lock and may be out of date once the lock is released.
HRESULT CBaseOutputPin::GetConnectedPins(IPin*** ppPins, int* pCount)
{
    LockList();
    int count = m_connectedPins.GetCount();
    HRESULT hr = S_OK;
    if (!ppPins) {
        hr = count > 0 ? S_OK : S_FALSE;
    } else if (count == 0) {
        DASSERT(pCount);
        *pCount = 0;
        *ppPins = nullptr;
    } else {
        DASSERT(pCount);
        IPin** pins = static_cast<IPin**>(std::malloc(sizeof(IPin*) * size_t(count)));
        if (!pins) {
            hr = E_FAIL;
        } else {
            for (int i = 0; i < count; ++i)
                pins[i] = m_connectedPins[i];
            *ppPins = pins;
            *pCount = count;
        }
    }
    UnlockList();
    return hr;
}

// Disconnects every input pin, or none: all the filters at both ends must be stopped.
HRESULT CBaseOutputPin::Disconnect()
{
    LockList();
    int count = m_connectedPins.GetCount();
    HRESULT hr = S_OK;
    if (count == 0) {
        hr = S_FALSE;
    } else if (!IsFilterStopped()) {
        hr = E_FILTER_NOT_STOPPED;
    } else {
        for (int i = 0; i < count; ++i)
            if (!m_connectedPins[i]->IsFilterStopped())
                hr = E_FILTER_NOT_STOPPED;
    }
    if (hr == S_OK) {
        // Backwards, because each input pin's Disconnect removes its own entry from this list.
        // With three pins, a forward loop would reach index 2 when only one entry is left.
        for (int i = count - 1; i >= 0; --i)
            m_connectedPins[i]->Disconnect();
        m_connectedPins.RemoveAll();
    }
    UnlockList();
    return hr;
}

// Unlike the walks, this takes no pin mutex and ignores filter states. It stops at the first pin
// that does not answer S_OK and reports E_FAIL; with no pins the answer is S_OK.
HRESULT CBaseOutputPin::NotifyValue(int32_t value)
{
    LockList();
    HRESULT hr = S_OK;
    for (int i = 0; i < m_connectedPins.GetCount() && hr == S_OK; ++i)
        if (m_connectedPins[i]->NotifyValue(value) != S_OK)
            hr = E_FAIL;
    UnlockList();
    return hr;
}

// The pins' answers are dropped: the result is S_OK, even with no pin connected, or S_FALSE when a
// stopped filter ends the walk.
HRESULT CBaseOutputPin::DeliverValue(int32_t value)
{
    return Walk(WalkRule{kNo, kNo, kNo, kYes}, [&](CBaseInputPin* pin) { return pin->DeliverValue(value); });
}

HRESULT CBaseOutputPin::DeliverSignal()
{
    return Walk(WalkRule{kNo, kNo, kNo, kYes}, [&](CBaseInputPin* pin) { return pin->DeliverSignal(); });
}

// The first input pin's allocator stands for all of them, so at least one pin must be connected.
HRESULT CBaseOutputPin::GetAllocator(IMemAllocator** ppAlloc)
{
    LockList();
    DASSERT(m_connectedPins.GetCount() > 0);
    HRESULT hr = m_connectedPins[0]->GetAllocator(ppAlloc);
    UnlockList();
    return hr;
}

// Every pin is offered the allocator even after one refuses; the first answer other than S_OK is
// returned.
HRESULT CBaseOutputPin::SetAllocator(IMemAllocator* pAlloc)
{
    LockList();
    int count = m_connectedPins.GetCount();
    DASSERT(count > 0);
    HRESULT answer = S_OK, failure = S_OK;
    for (int i = 0; i < count; ++i) {
        answer = m_connectedPins[i]->SetAllocator(pAlloc);
        if (answer != S_OK && failure == S_OK)
            failure = answer;
    }
    UnlockList();
    return failure != S_OK ? failure : answer;
}

bool CBaseOutputPin::IsConnected()
{
    LockList();
    bool connected = m_connectedPins.GetCount() > 0;
    UnlockList();
    return connected;
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample)
{
    DASSERT(pSample);
    bool cutShort = false;
    HRESULT hr = Walk(
        WalkRule{kYes, kYes, kYes, kNo}, [&](CBaseInputPin* pin) { return pin->Receive(pSample); }, &cutShort);
    // Called once per sample, after the last pin, and also when a pin failed or none is connected.
    // A walk cut short by a stopped filter skips it.
    if (!cutShort)
        pSample->DeliveryDone();
    return hr;
}

// Without mustSucceed the result is the last pin's answer; what earlier pins answered is not
// reported.
HRESULT CBaseOutputPin::Deliver(BYTE* pData, int32_t size)
{
    return Walk(WalkRule{kYes, kYes, kNo, kNo}, [&](CBaseInputPin* pin) { return pin->Receive(pData, size); });
}

// One pin's failed flush makes the result E_FAIL, yet the pins after it are still flushed.
HRESULT CBaseOutputPin::DeliverFlush()
{
    return Walk(WalkRule{kNo, kYes, kYes, kNo}, [](CBaseInputPin* pin) { return pin->Flush(); });
}

HRESULT CBaseOutputPin::DeliverPrivateInfo(int id, BYTE* pData, int size)
{
    return Walk(WalkRule{kNo, kYes, kNo, kNo},
                [&](CBaseInputPin* pin) { return pin->ReceivePrivateInfo(id, pData, size); });
}

HRESULT CBaseOutputPin::DeliverPrivateInfo(BYTE* pData, int size)
{
    return Walk(WalkRule{kNo, kYes, kNo, kNo}, [&](CBaseInputPin* pin) { return pin->ReceivePrivateInfo(pData, size); });
}

HRESULT CBaseOutputPin::SetWritePointer(BYTE* p)
{
    return Walk(WalkRule{kNo, kYes, kYes, kNo}, [&](CBaseInputPin* pin) {
        IMemAllocator* allocator = nullptr;
        // GetAllocator locks the pin mutex that Walk already holds, so that mutex too must allow
        // nested locking by one thread.
        HRESULT hr = pin->GetAllocator(&allocator);
        if (hr != S_OK)
            return hr;
        if (!allocator) {
            ERROR_DETECT();
            return E_NULL_POINTER;
        }
        return allocator->SetWritePointer(p);
    });
}
