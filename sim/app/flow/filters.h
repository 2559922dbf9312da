// filters.h: the application's filters standing in for a player's: a source that delivers
// numbered samples while running, a transform that checks and rewrites each sample and
// delivers it downstream from inside Receive, a sink that checks what arrives on its own
// thread, a pin that refuses media types, a test video filter and a recording flow manager.
// Each completes state changes on its own thread after a set delay, or answers
// E_STATE_CHANGING a set number of times, or never completes; all log into one journal, state
// requests with their pause reasons. A stop completes under the filter's stream lock and
// begins a new stream; the transform and the sink decide under that lock whether a sample
// belongs to the stream it was checked in, and drop one of a stream stopped since. Each may report a filter kind and rate capabilities to
// the flow manager (IFilterSeeking) and logs the rates it is told.
#ifndef SIM_FLOW_FILTERS_H
#define SIM_FLOW_FILTERS_H

#include "journal.h"
#include "pins.h"
#include "sample_allocator.h"
#include "ulQueue.h"
#include "video_filter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flowsim {

// How a filter answers state requests.
struct Behaviour {
    int delayMs = 0;    // completes the change on its own thread this long after the request
    int refusals = 0;   // answers E_STATE_CHANGING this many times first
    bool never = false; // never completes a change
};

// The pattern of sample seq: byte i of the payload after the 4-byte number; a transform's
// rewrite flips every payload byte.
uint8_t pattern_byte(uint32_t seq, int i);

// The rate side of a stand-in: the kind it reports through GetFilterType (0 until set), its
// capabilities, and "<name>.SetParam <rate>" and "<name>.SetFilterRate <rate>" in the journal.
class SeekingPart : public IFilterSeeking {
public:
    void SetSeeking(int32_t kind, SEEKING_CAPS caps);
    HRESULT GetSeekingCaps(SEEKING_CAPS* pCaps) override;
    HRESULT SetFilterRate(int32_t rate, int32_t rate2) override;

protected:
    SeekingPart(Journal* journal, std::string name) : m_seekJournal(journal), m_seekName(std::move(name)) {}
    HRESULT ReportKind(int32_t* pType);
    void LogParam(int32_t id, void* data, int32_t size);

private:
    Journal* m_seekJournal;
    std::string m_seekName;
    std::mutex m_seekLock;
    int32_t m_kind = 0;
    SEEKING_CAPS m_caps{};
};

class StandInFilter : public CBaseFilter, public SeekingPart {
public:
    StandInFilter(std::string name, Journal* journal, Behaviour behaviour);
    ~StandInFilter() override;

    HRESULT GetFilterType(int32_t* pType) override { return ReportKind(pType); }
    HRESULT SetParam(int32_t id, void* data, int32_t size) override
    {
        LogParam(id, data, size);
        return S_OK;
    }
    HRESULT Stop() override;
    HRESULT Pause(int32_t reason) override;
    HRESULT Run() override;

    const std::string& Name() const { return m_name; }
    void SetBehaviour(Behaviour behaviour);
    // Waits (bounded) until the filter is in state; false on time-out.
    bool WaitState(FILTER_STATE state, int timeoutMs);

    // Called by a delivering thread inside the filter right after its streaming check (tests
    // hold the thread there); set only while no data flows.
    std::function<void()> m_afterStreamingCheck;
    std::atomic<uint32_t> m_stale{0};  // samples dropped as of a stream stopped since their check
    // Whether no thread holds the stream lock at this moment (tests: a delivery in hand, or a
    // stop completing, holds it).
    bool StreamLockFree()
    {
        if (!m_streamLock.try_lock())
            return false;
        m_streamLock.unlock();
        return true;
    }

protected:
    // Derived constructors call Start last and derived destructors call Shutdown first.
    void Start();
    void Shutdown();
    // Work on the filter's thread; answers whether it did something (else the thread naps).
    virtual bool Work() { return false; }
    // A stop completed: called under the stream lock, after the new stream began.
    virtual void StreamStopped() {}
    void Log(const std::string& what) { m_journal->Log(m_name + "." + what); }

    // The pin's streaming check and the stream it was made in, under the stream lock; then
    // the after-check hook. *stream is set when the answer is S_OK.
    HRESULT CheckStream(CBaseInputPin* pin, uint32_t* stream);
    // Under the stream lock: whether the stream checked in still flows (no stop since).
    bool StillStreaming(CBaseInputPin* pin, uint32_t stream);

    Journal* m_journal;
    std::mutex m_streamLock;    // a stop completes under it; data is decided on under it
    uint32_t m_stream = 0;      // guarded by m_streamLock; advanced by every completed stop

private:
    template <typename RequestCall>
    HRESULT Request(const char* what, RequestCall request);
    void Loop();

    std::string m_name;
    std::mutex m_lock;
    std::condition_variable m_wake;
    Behaviour m_behaviour;
    bool m_due = false;
    std::chrono::steady_clock::time_point m_dueAt;
    bool m_quit = false;
    std::thread m_thread;
};

class SourceFilter;

class SourceOutputPin : public CBaseOutputPin {};

// Delivers samples numbered from 1, one after another, while running.
class SourceFilter : public StandInFilter {
public:
    SourceFilter(std::string name, Journal* journal, SampleAllocator* allocator, Behaviour behaviour = {});
    ~SourceFilter() override;

    SourceOutputPin m_output;
    std::atomic<uint32_t> m_delivered{0};  // samples whose walk was complete
    std::atomic<uint32_t> m_cut{0};        // walks cut short by a stopped filter
    std::atomic<uint32_t> m_refused{0};    // walks with an answer other than S_OK

private:
    bool Work() override;
    SampleAllocator* m_allocator;
    uint32_t m_seq = 0;
};

class TransformFilter;

class TransformInputPin : public CBaseInputPin {
public:
    explicit TransformInputPin(TransformFilter* filter) : m_owner(filter) {}
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT Receive(BYTE* pData, int32_t size) override;
    HRESULT ReceivePrivateInfo(int id, BYTE* pData, int size) override;
    HRESULT ReceivePrivateInfo(BYTE* pData, int size) override;
    HRESULT DeliverValue(int32_t value) override;
    HRESULT DeliverSignal() override;
    HRESULT Flush() override;

private:
    TransformFilter* m_owner;
};

// Checks each sample's pattern, rewrites it into a sample of its own allocator and delivers
// that downstream from inside Receive; passes everything else along.
class TransformFilter : public StandInFilter {
public:
    TransformFilter(std::string name, Journal* journal, SampleAllocator* allocator, Behaviour behaviour = {});
    ~TransformFilter() override;

    TransformInputPin m_input;
    CBaseOutputPin m_output;
    SampleAllocator* m_allocator;
    std::atomic<uint32_t> m_badSamples{0};

private:
    friend class TransformInputPin;
};

class SinkFilter;

class SinkInputPin : public CBaseInputPin {
public:
    explicit SinkInputPin(SinkFilter* filter) : m_owner(filter) {}
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT Receive(BYTE* pData, int32_t size) override;
    HRESULT ReceivePrivateInfo(int id, BYTE* pData, int size) override;
    HRESULT ReceivePrivateInfo(BYTE* pData, int size) override;
    HRESULT NotifyValue(int32_t value) override;
    HRESULT DeliverValue(int32_t value) override;
    HRESULT DeliverSignal() override;

private:
    SinkFilter* m_owner;
};

// Holds what it receives and checks it on its own thread: within one epoch (between
// flushes and stops) the numbers follow each other, across epochs they only rise, and each
// payload has the pattern (flipped when it came through a transform).
class SinkFilter : public StandInFilter {
public:
    SinkFilter(std::string name, Journal* journal, bool flipped = false, Behaviour behaviour = {});
    ~SinkFilter() override;

    // Waits (bounded) until the thread has checked every held sample.
    bool Drain(int timeoutMs);

    SinkInputPin m_input;
    std::atomic<uint32_t> m_checked{0}, m_gaps{0}, m_doubles{0}, m_badPattern{0}, m_dropped{0}, m_flushes{0};
    std::atomic<uint32_t> m_lastSeq{0};
    std::vector<uint32_t> Sequence();  // every number checked, in order

private:
    friend class SinkInputPin;
    struct Held {
        uint32_t epoch;
        std::vector<BYTE> bytes;
    };
    HRESULT Take(const BYTE* data, int32_t size);
    bool Work() override;
    void StreamStopped() override;

    bool m_flipped;
    std::mutex m_heldLock;
    std::deque<Held> m_held;
    uint32_t m_epoch = 1, m_checkedEpoch = 0;
    std::vector<uint32_t> m_sequence;
};

// An input pin that accepts only media types of one type word.
class RefusingPin : public CBaseInputPin {
public:
    explicit RefusingPin(int32_t accepted) : m_accepted(accepted) {}
    HRESULT CheckMediaType(const MEDIA_TYPE* pmt) override { return pmt->type == m_accepted ? S_OK : S_FALSE; }

private:
    int32_t m_accepted;
};

// A plain filter with no thread that completes state changes at once; for protocol and graph
// tests. It may have input and output pins ("in0", "in1", ..., "out0", ...) and, with a
// journal, logs its state requests as "<name>.Stop", "<name>.Pause <reason>", "<name>.Run".
class PlainFilter : public CBaseFilter, public SeekingPart {
public:
    PlainFilter(int inputs = 0, int outputs = 0, Journal* journal = nullptr, std::string name = "");
    ~PlainFilter() override;

    HRESULT GetFilterType(int32_t* pType) override { return ReportKind(pType); }
    HRESULT SetParam(int32_t id, void* data, int32_t size) override
    {
        LogParam(id, data, size);
        return S_OK;
    }
    HRESULT Stop() override { return Complete("Stop", CBaseFilter::Stop()); }
    HRESULT Pause(int32_t reason) override
    {
        return Complete("Pause " + std::to_string(reason), CBaseFilter::Pause(reason));
    }
    HRESULT Run() override { return Complete("Run", CBaseFilter::Run()); }

    CBaseInputPin* In(int i) { return m_inputs[size_t(i)].get(); }
    CBaseOutputPin* Out(int i) { return m_outputs[size_t(i)].get(); }
    const std::string& Name() const { return m_name; }

private:
    HRESULT Complete(const std::string& what, HRESULT hr)
    {
        if (m_journal)
            m_journal->Log(m_name + "." + what);
        CompleteStateChange();
        return hr;
    }
    Journal* m_journal;
    std::string m_name;
    std::vector<std::unique_ptr<CBaseInputPin>> m_inputs;
    std::vector<std::unique_ptr<CBaseOutputPin>> m_outputs;
};

// A video filter that logs its end-of-stream posts and completes state changes at once.
class TestVideoFilter : public CVideoFilter {
public:
    explicit TestVideoFilter(Journal* journal) : m_journal(journal) {}
    ~TestVideoFilter() override { LeaveInstanceMap(); }
    HRESULT Stop() override { return Complete(CVideoFilter::Stop()); }
    HRESULT Pause(int32_t reason) override { return Complete(CVideoFilter::Pause(reason)); }
    HRESULT Run() override { return Complete(CVideoFilter::Run()); }
    HRESULT PostEOSEvent() override
    {
        HRESULT hr = CVideoFilter::PostEOSEvent();
        m_journal->Log("video.PostEOSEvent");
        return hr;
    }

private:
    HRESULT Complete(HRESULT hr)
    {
        CompleteStateChange();
        return hr;
    }
    Journal* m_journal;
};

// A flow manager for tests of filters alone: logs every call, joins filters, and queues
// posted events (copied) in a queue of 512 words for 32 events, refusing what does not fit.
class RecordingFlowManager : public IFlowManager {
public:
    explicit RecordingFlowManager(Journal* journal) : m_journal(journal) {}

    HRESULT AddFilter(IBaseFilter* pFilter, char* name) override;
    HRESULT ConnectDirect(IPin* pOutput, IPin* pInput, const MEDIA_TYPE* pmt) override;
    HRESULT Disconnect(IPin* pPin) override;
    HRESULT EnumFilters(IEnumFilters** ppEnum) override;
    HRESULT FindFilterByName(IBaseFilter** ppFilter, char* name) override;
    HRESULT RemoveFilter(IBaseFilter* pFilter) override;
    HRESULT SetRefClock(IReferenceClock* pClock) override;
    HRESULT PostEvent(int32_t code, int32_t nLongs, int32_t* data) override;

    struct Event {
        int32_t code;
        std::vector<int32_t> data;
    };
    // Removes and answers the queued events, oldest first.
    std::vector<Event> TakeEvents();

private:
    Journal* m_journal;
    CVariableSizeQueue<512, 32> m_events;
};

}  // namespace flowsim

#endif
