// filters.cpp: the stand-in filters, their pins and the recording flow manager.
#include "filters.h"

#include <cstring>

namespace flowsim {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the word for the journal's "reached" entries; a state other than the three settled ones
// reads "changing".
const char* state_name(FILTER_STATE state)
{
    switch (state) {
    case FILTER_STOPPED:
        return "stopped";
    case FILTER_PAUSED:
        return "paused";
    case FILTER_RUNNING:
        return "running";
    default:
        return "changing";
    }
}

uint32_t read_seq(const BYTE* data)
{
    // Copied in native byte order, as SourceFilter::Work stored it, and without needing alignment.
    // The caller must have at least 4 bytes.
    uint32_t seq;
    std::memcpy(&seq, data, 4);
    return seq;
}

}  // namespace

uint8_t pattern_byte(uint32_t seq, int i)
{
    // The source fills samples with this and the receivers recompute it from the sequence number
    // alone. The sum is cut to 8 bits: seq 3, i 4 gives 93 + 28 + 1 = 122, and seq 10, i 5 gives
    // 346, stored as 90.
    return uint8_t(seq * 31u + uint32_t(i) * 7u + 1u);
}

// ---- SeekingPart ----

void SeekingPart::SetSeeking(int32_t kind, SEEKING_CAPS caps)
{
    std::lock_guard<std::mutex> guard(m_seekLock);
    m_kind = kind;
    m_caps = caps;
}

HRESULT SeekingPart::GetSeekingCaps(SEEKING_CAPS* pCaps)
{
    std::lock_guard<std::mutex> guard(m_seekLock);
    *pCaps = m_caps;
    return S_OK;
}

HRESULT SeekingPart::SetFilterRate(int32_t rate, int32_t rate2)
{
    if (!m_seekJournal)
        return S_OK;
    std::string entry = m_seekName + ".SetFilterRate " + std::to_string(rate);
    // The second rate is written only when it differs: 2 and 2 log "SetFilterRate 2", 2 and -1 log
    // "SetFilterRate 2 -1".
    if (rate2 != rate) {
        entry += ' ';
        entry += std::to_string(rate2);
    }
    m_seekJournal->Log(entry);
    return S_OK;
}

HRESULT SeekingPart::ReportKind(int32_t* pType)
{
    std::lock_guard<std::mutex> guard(m_seekLock);
    *pType = m_kind;
    return S_OK;
}

void SeekingPart::LogParam(int32_t id, void* data, int32_t size)
{
    if (!m_seekJournal)
        return;
    // Data that is null or not 4 bytes long is logged as 0. An id of 0 is left out: value 5 gives
    // "SetParam 5" for id 0 and "SetParam 3 5" for id 3.
    int32_t value = 0;
    if (data && size == 4)
        std::memcpy(&value, data, 4);
    m_seekJournal->Log(m_seekName + ".SetParam " + (id == 0 ? "" : std::to_string(id) + " ") + std::to_string(value));
}

// ---- PlainFilter ----

PlainFilter::PlainFilter(int inputs, int outputs, Journal* journal, std::string name)
    : SeekingPart(journal, name), m_journal(journal), m_name(std::move(name))
{
    for (int i = 0; i < inputs; ++i) {
        // AddPin receives a raw pointer; holding the pin through unique_ptr keeps its address
        // fixed while the vector grows. The name is a temporary, valid only during the AddPin
        // call.
        m_inputs.push_back(std::make_unique<CBaseInputPin>());
        AddPin(m_inputs.back().get(), const_cast<char*>(("in" + std::to_string(i)).c_str()));
    }
    for (int i = 0; i < outputs; ++i) {
        m_outputs.push_back(std::make_unique<CBaseOutputPin>());
        AddPin(m_outputs.back().get(), const_cast<char*>(("out" + std::to_string(i)).c_str()));
    }
}

PlainFilter::~PlainFilter() = default;

// ---- StandInFilter ----

StandInFilter::StandInFilter(std::string name, Journal* journal, Behaviour behaviour)
    : SeekingPart(journal, name), m_journal(journal), m_name(std::move(name)), m_behaviour(behaviour)
{
}

StandInFilter::~StandInFilter()
{
    Shutdown();
}

// Derived constructors call this last, once their pins are added, because the new thread soon
// calls their Work.
void StandInFilter::Start()
{
    m_thread = std::thread([this] { Loop(); });
}

// The flag is set under m_lock so that Loop cannot test it, miss the notification and then wait.
// The join comes after the lock is released, since Loop needs m_lock to finish. A second call
// finds no joinable thread and does nothing more.
void StandInFilter::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Applies from the next request on; a change already scheduled keeps its due time.
void StandInFilter::SetBehaviour(Behaviour behaviour)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_behaviour = behaviour;
}

// Common path of Stop, Pause and Run. The attempt is journaled even if it is then refused, and the
// base class is asked under m_lock. S_FALSE from the base means the change is pending: Loop
// completes it once delayMs has passed, or it stays pending when never is set.
template <typename RequestCall>
HRESULT StandInFilter::Request(const char* what, RequestCall request)
{
    Log(what);
    std::lock_guard<std::mutex> guard(m_lock);
    // With refusals at 2, the first two requests get E_STATE_CHANGING without reaching the base
    // class, and the third goes through.
    if (m_behaviour.refusals > 0) {
        --m_behaviour.refusals;
        return E_STATE_CHANGING;
    }
    HRESULT hr = request();
    if (hr == S_FALSE && !m_behaviour.never) {
        m_due = true;
        m_dueAt = Clock::now() + std::chrono::milliseconds(m_behaviour.delayMs);
        m_wake.notify_all();
    }
    return hr;
}

HRESULT StandInFilter::Stop()
{
    return Request("Stop", [this] { return CBaseFilter::Stop(); });
}

HRESULT StandInFilter::Pause(int32_t reason)
{
    std::string what = "Pause " + std::to_string(reason);
    return Request(what.c_str(), [this, reason] { return CBaseFilter::Pause(reason); });
}

HRESULT StandInFilter::Run()
{
    return Request("Run", [this] { return CBaseFilter::Run(); });
}

bool StandInFilter::WaitState(FILTER_STATE state, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The state is tested before the deadline, so one already reached gives true even with a
    // timeout of 0.
    while (m_state != state) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// First half of the guard on a sample. The streaming check and the stream number are taken under
// one lock, the same one Loop holds while it completes a stop and raises the number, so the number
// belongs to the stream that passed the check. It is written only on S_OK.
HRESULT StandInFilter::CheckStream(CBaseInputPin* pin, uint32_t* stream)
{
    {
        std::lock_guard<std::mutex> guard(m_streamLock);
        HRESULT hr = pin->CheckStreaming();
        if (hr != S_OK)
            return hr;
        *stream = m_stream;
    }
    // Called with the lock released, so a stop can complete between this check and StillStreaming.
    if (m_afterStreamingCheck)
        m_afterStreamingCheck();
    return S_OK;
}

// Second half of the guard; the caller holds m_streamLock. CheckStreaming alone would accept a
// sample from before a stop and restart. The number tells them apart: checked in stream 4, the
// stop made it 5, so the sample is refused and counted as stale.
bool StandInFilter::StillStreaming(CBaseInputPin* pin, uint32_t stream)
{
    if (m_stream == stream && pin->CheckStreaming() == S_OK)
        return true;
    ++m_stale;
    return false;
}

// The worker thread: completes due state changes and otherwise calls Work. Both happen on this one
// thread, so a change completes only between two Work calls and StreamStopped does not overlap
// Work.
void StandInFilter::Loop()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_quit) {
        if (m_due && Clock::now() >= m_dueAt) {
            m_due = false;
            // Journaled before the state shows (requests change it only under m_lock): a
            // request that the new state lets through is never journaled before it.
            FILTER_STATE reached = m_pendingState;
            Log(std::string("reached ") + state_name(reached));
            // Locks nest here as m_lock, then m_streamLock, then the sink's m_heldLock inside
            // StreamStopped. Taking m_lock while holding m_streamLock would reverse that order and
            // could deadlock.
            if (reached == FILTER_STOPPED) {
                // What was checked in the stream before the stop is dropped by whoever holds it.
                std::lock_guard<std::mutex> stream(m_streamLock);
                CompleteStateChange();
                ++m_stream;
                StreamStopped();
            } else {
                CompleteStateChange();
            }
            continue;
        }
        // Work may block on buffers or on a whole downstream delivery, so it runs without m_lock
        // and requests can still get in.
        lock.unlock();
        bool worked = Work();
        lock.lock();
        // An idle filter looks again after at most 500 microseconds, which is how a due time is
        // noticed without waiting for it exactly. After useful work the loop goes on at once.
        if (!worked && !m_quit)
            m_wake.wait_for(lock, std::chrono::microseconds(500));
    }
}

// ---- SourceFilter ----

SourceFilter::SourceFilter(std::string name, Journal* journal, SampleAllocator* allocator, Behaviour behaviour)
    : StandInFilter(std::move(name), journal, behaviour), m_allocator(allocator)
{
    AddPin(&m_output, const_cast<char*>("out"));
    Start();
}

SourceFilter::~SourceFilter()
{
    // The thread has to be joined here, while the members and the Work override it uses still
    // exist; the base destructor's own call would come too late for that.
    Shutdown();
}

bool SourceFilter::Work()
{
    if (m_state != FILTER_RUNNING)
        return false;
    IMediaSample* sample = nullptr;
    // Without a buffer Work reports nothing done, which returns control to Loop and lets a pending
    // stop complete.
    if (m_allocator->GetBuffer(&sample, 5) != S_OK)
        return false;
    BYTE* data;
    sample->GetPointer(&data);
    // The number is used up whatever becomes of the sample, so one that is refused or cut short
    // shows as a gap at a sink within the same epoch.
    uint32_t seq = ++m_seq;
    std::memcpy(data, &seq, 4);
    for (int i = 4; i < sample->GetSize(); ++i)
        data[i] = pattern_byte(seq, i);
    sample->SetActualDataLength(sample->GetSize());
    // Each sample raises one of three counters. IsOut is tested before the result, so a delivery
    // that left the buffer out counts as cut whatever it returned.
    HRESULT hr = m_output.Deliver(sample);
    if (static_cast<Sample*>(sample)->IsOut()) {  // the walk was cut short: nobody returned it
        m_allocator->ReleaseBuffer(sample);
        ++m_cut;
    } else if (hr == S_OK) {
        ++m_delivered;
    } else {
        ++m_refused;
    }
    return true;
}

// ---- TransformFilter ----

TransformFilter::TransformFilter(std::string name, Journal* journal, SampleAllocator* allocator, Behaviour behaviour)
    : StandInFilter(std::move(name), journal, behaviour), m_input(this), m_allocator(allocator)
{
    AddPin(&m_input, const_cast<char*>("in"));
    AddPin(&m_output, const_cast<char*>("out"));
    Start();
}

TransformFilter::~TransformFilter()
{
    Shutdown();
}

// Runs on the delivering thread: checks the stream, verifies the pattern, writes an inverted copy
// and delivers it if the stream is still the same. The wait for a buffer happens outside
// m_streamLock, so a stop can complete meanwhile.
HRESULT TransformInputPin::Receive(IMediaSample* pSample)
{
    uint32_t stream;
    HRESULT hr = m_owner->CheckStream(this, &stream);
    if (hr != S_OK)
        return hr;
    BYTE* in;
    pSample->GetPointer(&in);
    int32_t length = pSample->GetActualDataLength();
    uint32_t seq = read_seq(in);
    // Stops at the first wrong byte, so a sample counts as bad once. It is still passed on, and
    // its inverted error stays visible to a flipped sink.
    for (int i = 4; i < length; ++i)
        if (in[i] != pattern_byte(seq, i)) {
            ++m_owner->m_badSamples;
            break;
        }
    IMediaSample* outSample = nullptr;
    if (m_owner->m_allocator->GetBuffer(&outSample, 1000) != S_OK)
        return E_FAIL;
    BYTE* out;
    outSample->GetPointer(&out);
    // The sequence number is copied unchanged so the sink can read it; only the pattern is
    // inverted, 122 becoming 133.
    std::memcpy(out, in, 4);
    for (int i = 4; i < length; ++i)
        out[i] = BYTE(~in[i]);
    outSample->SetActualDataLength(length);
    {
        // The wait for a buffer may have outlasted a stop and a restart: decided and delivered
        // under the stream lock, so the stop waits for a delivery in hand.
        std::lock_guard<std::mutex> guard(m_owner->m_streamLock);
        if (m_owner->StillStreaming(this, stream))
            hr = m_owner->m_output.Deliver(outSample);
        else
            hr = E_FILTER_STOPPED;
    }
    // Covers both a delivery that did not return the buffer and a stale sample that was not
    // delivered at all.
    if (static_cast<Sample*>(outSample)->IsOut())
        m_owner->m_allocator->ReleaseBuffer(outSample);
    // An unconnected output or S_FALSE from downstream counts as taken, so the sender is not told
    // of a failure.
    return hr == S_FALSE || hr == E_NOT_CONNECTED ? S_OK : hr;
}

HRESULT TransformInputPin::Receive(BYTE* pData, int32_t size)
{
    // Raw bytes go on unchanged, without inversion. Check and delivery share one hold of the lock,
    // so no stream number is needed.
    std::lock_guard<std::mutex> guard(m_owner->m_streamLock);
    HRESULT hr = CheckStreaming();
    return hr == S_OK ? m_owner->m_output.Deliver(pData, size) : hr;
}

HRESULT TransformInputPin::ReceivePrivateInfo(int id, BYTE* pData, int size)
{
    // Private info, values and signals pass straight through, without the streaming check or the
    // stream lock that samples go through.
    return m_owner->m_output.DeliverPrivateInfo(id, pData, size);
}

HRESULT TransformInputPin::ReceivePrivateInfo(BYTE* pData, int size)
{
    return m_owner->m_output.DeliverPrivateInfo(pData, size);
}

HRESULT TransformInputPin::DeliverValue(int32_t value)
{
    return m_owner->m_output.DeliverValue(value);
}

HRESULT TransformInputPin::DeliverSignal()
{
    return m_owner->m_output.DeliverSignal();
}

// The transform holds nothing of its own: it flushes downstream and ends its flush itself.
HRESULT TransformInputPin::Flush()
{
    m_owner->BeginFlush();
    HRESULT downstream = m_owner->m_output.DeliverFlush();
    // Ended whatever downstream answered; that answer is kept for the return value, where a
    // missing connection counts as success.
    m_owner->EndFlush();
    if (!m_owner->WaitFlushEnd())
        return E_FAIL;
    return downstream == E_NOT_CONNECTED ? S_OK : downstream;
}

// ---- SinkFilter ----

SinkFilter::SinkFilter(std::string name, Journal* journal, bool flipped, Behaviour behaviour)
    : StandInFilter(std::move(name), journal, behaviour), m_input(this), m_flipped(flipped)
{
    AddPin(&m_input, const_cast<char*>("in"));
    Start();
}

SinkFilter::~SinkFilter()
{
    Shutdown();
}

// Both Receive forms end here. The bytes are copied into m_held, so the sender can reuse its
// buffer on return, and checking is left to Work on the sink's own thread.
HRESULT SinkFilter::Take(const BYTE* data, int32_t size)
{
    uint32_t stream;
    HRESULT hr = CheckStream(&m_input, &stream);
    if (hr != S_OK)
        return hr;
    // Work reads a 4-byte sequence number from each held sample, so shorter data must not enter
    // the queue.
    if (size < 4)
        return E_FAIL;
    // A stop that completed since the check has dropped what was held and begun a new
    // stream (a restart may have followed): a sample of the stream before it is refused here
    // rather than counted in the next.
    std::lock_guard<std::mutex> stopping(m_streamLock);
    if (!StillStreaming(&m_input, stream))
        return E_FILTER_STOPPED;
    // Taken inside m_streamLock, in the same order as when a stop completes. The epoch is read
    // under this lock, so a flush falls either wholly before or wholly after the sample.
    std::lock_guard<std::mutex> guard(m_heldLock);
    m_held.push_back(Held{m_epoch, std::vector<BYTE>(data, data + size)});
    return S_OK;
}

HRESULT SinkInputPin::Receive(IMediaSample* pSample)
{
    BYTE* data;
    pSample->GetPointer(&data);
    return m_owner->Take(data, pSample->GetActualDataLength());
}

HRESULT SinkInputPin::Receive(BYTE* pData, int32_t size)
{
    return m_owner->Take(pData, size);
}

HRESULT SinkInputPin::ReceivePrivateInfo(int id, BYTE*, int size)
{
    m_owner->m_journal->Log(m_owner->Name() + ".PrivateInfo " + std::to_string(id) + " " + std::to_string(size));
    return S_OK;
}

HRESULT SinkInputPin::ReceivePrivateInfo(BYTE*, int size)
{
    m_owner->m_journal->Log(m_owner->Name() + ".PrivateInfo " + std::to_string(size));
    return S_OK;
}

HRESULT SinkInputPin::NotifyValue(int32_t value)
{
    m_owner->m_journal->Log(m_owner->Name() + ".NotifyValue " + std::to_string(value));
    return S_OK;
}

HRESULT SinkInputPin::DeliverValue(int32_t value)
{
    m_owner->m_journal->Log(m_owner->Name() + ".DeliverValue " + std::to_string(value));
    return S_OK;
}

HRESULT SinkInputPin::DeliverSignal()
{
    m_owner->m_journal->Log(m_owner->Name() + ".DeliverSignal");
    return S_OK;
}

bool SinkFilter::Work()
{
    // A flush is carried out here on the worker. Held samples are dropped and the epoch raised, so
    // the jump in numbers is not taken for a gap; the flush is counted before EndFlush announces
    // its end.
    if (IsFlushing()) {
        {
            std::lock_guard<std::mutex> guard(m_heldLock);
            m_dropped += uint32_t(m_held.size());
            m_held.clear();
            ++m_epoch;
        }
        ++m_flushes;
        EndFlush();
        return true;
    }
    // The sample stays held until it is checked, so that Drain also waits for the one in hand.
    Held held;
    {
        std::lock_guard<std::mutex> guard(m_heldLock);
        if (m_held.empty())
            return false;
        held = m_held.front();
    }
    uint32_t seq = read_seq(held.bytes.data());
    for (size_t i = 4; i < held.bytes.size(); ++i) {
        uint8_t expected = pattern_byte(seq, int(i));
        // A flipped sink stands behind a transform and expects the inverted pattern; sequence
        // numbers are compared as they are.
        if (held.bytes[i] != (m_flipped ? uint8_t(~expected) : expected)) {
            ++m_badPattern;
            break;
        }
    }
    uint32_t last = m_lastSeq;
    // After 7, a 7 or 5 is a double, even across epochs; 8 is right; 10 is one gap, not two, and
    // only within the same epoch. A last number of 0 means nothing has been checked yet. The last
    // number follows even a double: after 7, 5, an 8 counts as a gap.
    if (last != 0 && seq <= last)
        ++m_doubles;
    else if (last != 0 && held.epoch == m_checkedEpoch && seq != last + 1)
        ++m_gaps;
    m_checkedEpoch = held.epoch;
    m_lastSeq = seq;
    {
        // Samples leave m_held only on this thread, so the front is still the one just checked.
        // Popping it and recording its number under one lock means that when Drain sees an empty
        // queue, Sequence already includes it and the error counters are up to date.
        std::lock_guard<std::mutex> guard(m_heldLock);
        m_held.pop_front();
        m_sequence.push_back(seq);
        ++m_checked;
    }
    return true;
}

// Called by Loop with m_streamLock held, so Take cannot add a sample between the stop and this
// clearing. The new epoch keeps the dropped numbers from counting as a gap after a restart.
void SinkFilter::StreamStopped()
{
    std::lock_guard<std::mutex> guard(m_heldLock);
    m_dropped += uint32_t(m_held.size());
    m_held.clear();
    ++m_epoch;
}

// True means the queue was seen empty, whether its samples were checked or dropped by a flush or
// stop.
bool SinkFilter::Drain(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_heldLock);
            if (m_held.empty())
                return true;
        }
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<uint32_t> SinkFilter::Sequence()
{
    std::lock_guard<std::mutex> guard(m_heldLock);
    return m_sequence;
}

// ---- RecordingFlowManager ----

HRESULT RecordingFlowManager::AddFilter(IBaseFilter* pFilter, char* name)
{
    // Journaled before the call, so this entry precedes whatever the filter logs while joining.
    // The manager keeps no list of filters.
    m_journal->Log(std::string("manager.AddFilter ") + name);
    return pFilter->JoinFlow(this, name);
}

HRESULT RecordingFlowManager::ConnectDirect(IPin* pOutput, IPin* pInput, const MEDIA_TYPE* pmt)
{
    m_journal->Log("manager.ConnectDirect");
    return pOutput->Connect(pInput, pmt);
}

HRESULT RecordingFlowManager::Disconnect(IPin* pPin)
{
    m_journal->Log("manager.Disconnect");
    return pPin->Disconnect();
}

HRESULT RecordingFlowManager::EnumFilters(IEnumFilters** ppEnum)
{
    m_journal->Log("manager.EnumFilters");
    *ppEnum = nullptr;
    // With no list there is nothing to enumerate, so this fails, while FindFilterByName answers
    // S_FALSE; both set the output to null.
    return E_FAIL;
}

HRESULT RecordingFlowManager::FindFilterByName(IBaseFilter** ppFilter, char* name)
{
    m_journal->Log(std::string("manager.FindFilterByName ") + name);
    *ppFilter = nullptr;
    return S_FALSE;
}

HRESULT RecordingFlowManager::RemoveFilter(IBaseFilter* pFilter)
{
    m_journal->Log("manager.RemoveFilter");
    // Undoes AddFilter by joining the filter to no manager and no name.
    return pFilter->JoinFlow(nullptr, nullptr);
}

HRESULT RecordingFlowManager::SetRefClock(IReferenceClock*)
{
    m_journal->Log("manager.SetRefClock");
    return S_OK;
}

HRESULT RecordingFlowManager::PostEvent(int32_t code, int32_t nLongs, int32_t* data)
{
    m_journal->Log("manager.PostEvent " + std::to_string(code));
    return m_events.EnQueue(code, data, nLongs, 0) ? S_OK : E_FAIL;
}

std::vector<RecordingFlowManager::Event> RecordingFlowManager::TakeEvents()
{
    std::vector<Event> events;
    int32_t code, size;
    int32_t* data;
    // Head leaves the event in the queue, and its data is copied before DeQueue removes it; the
    // pointer should not be used after that. The loop empties the queue, so a later call returns
    // only newer events.
    while (m_events.Head(&code, &data, &size, 0)) {
        events.push_back(Event{code, std::vector<int32_t>(data, data + size)});
        m_events.DeQueue();
    }
    return events;
}

}  // namespace flowsim
