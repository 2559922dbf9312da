// flow_control.cpp: the flow manager's state and rate operations: run, pause, stop and step
// walk the filters downstream first and poll their states, each wait bounded; the rate is split
// into a source and a decode rate from the source and decoder filters' capabilities.
#include "flow_manager.h"

#include "reference_clock.h"

#include <cstdio>
#include <cstring>

namespace {

// Bit of m_graphFlags; while it is clear, the operations below call LevelFilters before they walk
// the list.
constexpr uint8_t kLevelled = 0x02;
constexpr int32_t kRateEvent = 26;
constexpr int32_t kPausedForRun = 5, kPausedByPause = 4, kPausedForStop = 3;

// Shared by all flow managers, in milliseconds. It bounds WaitState as a whole, but in
// AskEveryFilter each filter gets the full limit anew.
std::atomic<int32_t> g_stateWaitLimit{10000};

const char* filter_name(CBaseFilter* filter)
{
    return filter && filter->m_pName ? filter->m_pName : "(unnamed)";
}

bool fits_int32(int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

}  // namespace

void CFlowManager::SetStateWaitLimit(int32_t milliseconds)
{
    g_stateWaitLimit = milliseconds;
}

// Reports a state once all filters agree on it. An empty graph gives S_FALSE, and a deadline that
// passes first gives E_STATE_CHANGING with pState untouched.
HRESULT CFlowManager::GetState(int32_t timeoutMs, FILTER_STATE* pState)
{
    DASSERT(pState);
    int count = m_IFilterArr.GetCount();
    if (count == 0)
        return S_FALSE;
    // A zero time-out asks the first filter only, without comparing the others, and may report
    // FILTER_CHANGING. With any other time-out S_OK means a settled state.
    if (timeoutMs == 0)
        return FilterAt(0)->GetState(pState);
    // -1 waits without limit; a deadline that is already behind us (-2 and below) has passed.
    CTimeout deadline(timeoutMs < -1 ? 0 : timeoutMs, 10);
    for (;;) {
        FILTER_STATE first;
        FilterAt(0)->GetState(&first);
        while (first == FILTER_CHANGING) {
            if (deadline.IsExpired())
                return E_STATE_CHANGING;
            deadline.Sleep();
            FilterAt(0)->GetState(&first);
        }
        bool agreed = true;
        // The walk ends at the first filter that differs. The outer loop then starts again from
        // filter 0, whose state may have moved on meanwhile.
        for (int i = 1; i < count && agreed; ++i) {
            if (deadline.IsExpired())
                return E_STATE_CHANGING;
            FILTER_STATE state;
            FilterAt(i)->GetState(&state);
            agreed = state == first;
        }
        if (agreed) {
            *pState = first;
            return S_OK;
        }
        deadline.Sleep();
    }
}

// Waits, within the wait limit, until every filter is in one state (any state when wanted is
// FILTER_CHANGING); on time-out names a filter that has not settled.
HRESULT CFlowManager::WaitState(FILTER_STATE wanted)
{
    CTimeout bound(g_stateWaitLimit.load(), 1);
    for (;;) {
        FILTER_STATE state;
        // Short polls let the wanted state be compared in between: all filters may agree on the
        // state they are about to leave, and that must not end the wait.
        HRESULT hr = GetState(10, &state);
        if (hr == S_OK && (wanted == FILTER_CHANGING || state == wanted))
            return S_OK;
        // No filters, so there is nothing to wait for; it also means filter 0 exists for the
        // report below.
        if (hr == S_FALSE)
            return S_FALSE;
        if (bound.IsExpired())
            break;
        bound.Sleep();
    }
    FILTER_STATE first;
    FilterAt(0)->GetState(&first);
    // The states are read afresh here, so when the filters settle just after the limit no name is
    // printed, yet the time-out is still returned.
    for (int i = 0; i < m_IFilterArr.GetCount(); ++i) {
        FILTER_STATE state;
        FilterAt(i)->GetState(&state);
        if (state == FILTER_CHANGING || state != first || (wanted != FILTER_CHANGING && state != wanted)) {
            printf("CFlowManager: filter %s has not settled within %d ms\n", filter_name(FilterAt(i)),
                   int(g_stateWaitLimit.load()));
            break;
        }
    }
    return E_STATE_CHANGING;
}

HRESULT CFlowManager::WaitCommonState(FILTER_STATE* pState)
{
    HRESULT hr = WaitState(FILTER_CHANGING);
    // WaitState keeps the state it saw to itself, so it is read again from the first filter. On
    // any other result pState stays unset, and callers must look at hr first.
    if (hr == S_OK)
        GetState(0, pState);
    return hr;
}

// Asks every filter, last entry (most downstream) first; a filter that answers
// E_STATE_CHANGING is asked again after a short sleep until the wait limit runs out.
template <typename Request>
HRESULT CFlowManager::AskEveryFilter(const char* what, Request request)
{
    for (int i = m_IFilterArr.GetCount() - 1; i >= 0; --i) {
        CBaseFilter* filter = FilterAt(i);
        DASSERT(filter);
        CTimeout bound(g_stateWaitLimit.load(), 1);
        // Only E_STATE_CHANGING is asked again. Any other answer counts as taken, including the
        // S_FALSE with which CBaseFilter notes a request it has yet to complete.
        while (request(filter) == E_STATE_CHANGING) {
            if (bound.IsExpired()) {
                printf("CFlowManager::%s: filter %s stayed busy for %d ms\n", what, filter_name(filter),
                       int(g_stateWaitLimit.load()));
                return E_STATE_CHANGING;
            }
            bound.Sleep();
        }
    }
    return S_OK;
}

// Ends step mode if it is on. With restoreClock the clock goes back to the mode Step saved when
// stepping began.
void CFlowManager::LeaveStepping(bool restoreClock)
{
    if (!m_bStepping)
        return;
    if (restoreClock && m_pRefClock)
        m_pRefClock->SetClockMode(m_savedClockMode);
    m_bStepping = false;
}

// Returns S_FALSE both when there is nothing to do and when the run request went out to every
// filter; it does not wait for the filters to reach the running state.
HRESULT CFlowManager::Run()
{
    LeaveStepping(true);
    if (m_IFilterArr.GetCount() == 0)
        return S_FALSE;
    if (!(m_graphFlags & kLevelled))
        LevelFilters();
    FILTER_STATE state;
    HRESULT hr = WaitCommonState(&state);
    if (hr != S_OK)
        return hr;
    if (state == FILTER_RUNNING)
        return S_FALSE;
    // A stopped graph passes through paused first, and all filters must have settled there before
    // any is asked to run.
    if (state == FILTER_STOPPED) {
        if ((hr = AskEveryFilter("Run", [](CBaseFilter* f) { return f->Pause(kPausedForRun); })) != S_OK)
            return hr;
        if ((hr = WaitState(FILTER_PAUSED)) != S_OK)
            return hr;
    }
    hr = AskEveryFilter("Run", [](CBaseFilter* f) { return f->Run(); });
    return hr == S_OK ? S_FALSE : hr;
}

HRESULT CFlowManager::Pause()
{
    FILTER_STATE state;
    // Levelling waits for a stopped graph here, judged by the first filter alone, since the common
    // state is only awaited further down.
    if (!(m_graphFlags & kLevelled) && GetState(0, &state) == S_OK && state == FILTER_STOPPED)
        LevelFilters();
    if (m_IFilterArr.GetCount() == 0)
        return S_FALSE;
    HRESULT hr = WaitCommonState(&state);
    if (hr != S_OK)
        return hr;
    // The common state is already paused, so no filter is asked again.
    if (state != FILTER_RUNNING && state != FILTER_STOPPED)
        return S_FALSE;
    hr = AskEveryFilter("Pause", [](CBaseFilter* f) { return f->Pause(kPausedByPause); });
    return hr == S_OK ? S_FALSE : hr;
}

HRESULT CFlowManager::Stop()
{
    LeaveStepping(false);
    if (m_IFilterArr.GetCount() == 0)
        return S_FALSE;
    FILTER_STATE state;
    HRESULT hr = WaitCommonState(&state);
    if (hr != S_OK)
        return hr;
    if (state == FILTER_STOPPED)
        return S_FALSE;
    // Puts the rate back to normal speed while the filters are not yet stopped; the result is
    // ignored, so a refused rate does not prevent the stop.
    SetRate(256);
    // A running graph is paused and settled before the stop goes out; a paused one gets the stop
    // directly.
    if (state == FILTER_RUNNING) {
        if ((hr = AskEveryFilter("Stop", [](CBaseFilter* f) { return f->Pause(kPausedForStop); })) != S_OK)
            return hr;
        if ((hr = WaitState(FILTER_PAUSED)) != S_OK)
            return hr;
    }
    hr = AskEveryFilter("Stop", [](CBaseFilter* f) { return f->Stop(); });
    return hr == S_OK ? S_FALSE : hr;
}

HRESULT CFlowManager::Step()
{
    // Only the first of several steps saves the clock mode. Saving on each would overwrite the
    // original with the step mode, and Run could not restore it.
    if (!m_bStepping) {
        if (m_pRefClock) {
            static const uint8_t kStepMode[4] = {0, 1, 0, 0};
            m_pRefClock->GetClockMode(m_savedClockMode);
            m_pRefClock->SetClockMode(kStepMode);
        }
        m_bStepping = true;
    }
    FILTER_STATE state;
    if (!(m_graphFlags & kLevelled) && GetState(0, &state) == S_OK && state == FILTER_STOPPED)
        LevelFilters();
    if (m_IFilterArr.GetCount() == 0)
        return S_FALSE;
    HRESULT hr = WaitCommonState(&state);
    if (hr != S_OK)
        return hr;
    hr = AskEveryFilter("Step", [](CBaseFilter* f) { return f->Step(); });
    return hr == S_OK ? S_FALSE : hr;
}

// ---- rate ----

HRESULT CFlowManager::Reserved0(int32_t) { return E_FAIL; }
HRESULT CFlowManager::Reserved1(int32_t) { return E_FAIL; }
HRESULT CFlowManager::Reserved2(int32_t) { return E_FAIL; }
HRESULT CFlowManager::Reserved3(int32_t) { return E_FAIL; }
HRESULT CFlowManager::Reserved4(int32_t) { return E_FAIL; }
HRESULT CFlowManager::Reserved5(int32_t) { return E_FAIL; }
HRESULT CFlowManager::Reserved6(int32_t) { return E_FAIL; }

struct CFlowManager::Capabilities {
    SEEKING_CAPS source;
    SEEKING_CAPS decoder;
    bool haveDecoder;
};

// The source's and decoder's records, zeroed first; a later filter of a kind replaces an
// earlier one, and a second-kind decoder counts only while no first-kind decoder was met.
void CFlowManager::GatherCapabilities(Capabilities* caps)
{
    // Zero stands for "cannot" in the checks that follow, so a graph without a source has no fast
    // steps and one without a decoder has a maximum rate of 0.
    std::memset(caps, 0, sizeof *caps);
    bool firstKindMet = false;
    for (int i = 0; i < m_IFilterArr.GetCount(); ++i) {
        IBaseFilter* filter = m_IFilterArr[i];
        UL_ASSERT(m_IFilterArr[i]);
        IFilterSeeking* seeking = dynamic_cast<IFilterSeeking*>(filter);
        int32_t kind = 0;
        if (!seeking || filter->GetFilterType(&kind) != S_OK)
            continue;
        if (kind == FILTER_KIND_SOURCE) {
            // Wiped again so that nothing from an earlier source mixes into this record.
            std::memset(&caps->source, 0, sizeof caps->source);
            seeking->GetSeekingCaps(&caps->source);
        } else if (kind == FILTER_KIND_DECODER) {
            std::memset(&caps->decoder, 0, sizeof caps->decoder);
            seeking->GetSeekingCaps(&caps->decoder);
            // From here on second-kind decoders are passed over, while a second-kind record
            // gathered earlier has just been replaced.
            caps->haveDecoder = firstKindMet = true;
        } else if (kind == FILTER_KIND_DECODER2 && !firstKindMet) {
            std::memset(&caps->decoder, 0, sizeof caps->decoder);
            seeking->GetSeekingCaps(&caps->decoder);
            // A second-kind decoder that states no maximum is taken to manage 512, twice the
            // normal 256.
            if (caps->decoder.maxForwardRate == 0)
                caps->decoder.maxForwardRate = 512;
            caps->haveDecoder = true;
        }
    }
}

namespace {

// Splits rate into source and decode rates; false when no pair can be formed. 64-bit
// arithmetic; a zero or negative step counts as none; results must fit 32 bits.
bool split_rate(int64_t rate, const SEEKING_CAPS& source, const SEEKING_CAPS& decoder, bool haveDecoder,
                int32_t* sourceRate, int32_t* decodeRate)
{
    // Rates are in 1/256 of normal speed, and the split aims at source * decode / 256 = rate.
    int64_t src = 256, dec = 256;
    if (!haveDecoder) {
        if (rate != 256)
            return false;
    } else if (rate > 0) {
        int64_t step = source.fastForwardStep;
        // The decoder can manage the rate alone, so the source stays at normal speed.
        if (decoder.maxForwardRate >= rate) {
            dec = rate;
            src = 256;
        } else if (step <= 0) {
            return false;
        } else {
            // Rounds the rate up to a multiple of the source's step; the - 1 keeps an exact
            // multiple as it is. Rate 600 with step 256 gives src 256 * (599 / 256 + 1) = 768 and
            // dec 600 * 256 / 768 = 200.
            src = step * ((rate - 1) / step + 1);
            dec = rate * 256 / src;
            // Moves speed from decoder to source by twos until the decode rate is at most 42: 200
            // and 768 become 100 and 1536, 50 and 3072, then 25 and 6144, still 600 together.
            while (static_cast<float>(dec) > 42.0f) {
                dec /= 2;
                src *= 2;
            }
            // A step of 1 lets the source take any rate, so the pair above is dropped: the decoder
            // runs at its maximum and the source makes up the rest. Rate 1024 with maximum 512
            // gives 512 and 512.
            if (step == 1) {
                if (decoder.maxForwardRate <= 0)
                    return false;
                dec = decoder.maxForwardRate;
                src = rate * 256 / dec;
            }
        }
    } else {
        int64_t step = source.fastReverseStep;
        if (step <= 0) {
            printf("Capability says cannot reverse\n");
            return false;
        }
        // The decoder does the whole rate only if the source can also deliver backwards at normal
        // speed.
        if (decoder.maxReverseRate >= -rate && source.maxReverseRate >= 256) {
            dec = rate;
            src = -256;
        } else {
            // Rounds away from zero, with the sign left on the source: rate -600 with step 256
            // gives 256 * (-2 - 1) = -768, and the decode rate comes out as a positive 200.
            src = step * ((rate + 1) / step - 1);
            dec = rate * 256 / src;
            while (static_cast<float>(dec) > 42.0f) {
                dec /= 2;
                src *= 2;
            }
            if (step == 1) {
                if (decoder.maxForwardRate <= 0)
                    return false;
                // The forward maximum serves here because the source carries the sign: rate -1024
                // with maximum 512 gives decode 512 and source -512.
                dec = decoder.maxForwardRate;
                src = rate * 256 / dec;
            }
        }
    }
    if (!fits_int32(src) || !fits_int32(dec))
        return false;
    *sourceRate = int32_t(src);
    *decodeRate = int32_t(dec);
    return true;
}

}  // namespace

HRESULT CFlowManager::SetRate(int32_t rate)
{
    osal_MutexLock(&m_mutex);
    // The destructor releases the mutex on every return below, the early ones included.
    struct Unlock {
        osal_mutex_t* mutex;
        ~Unlock() { osal_MutexUnlock(mutex); }
    } unlock{&m_mutex};

    if (rate == 0) {
        printf("Somebody set rate equal to 0, auto reset rate to 256 (1X)\n");
        rate = 256;
    }
    int32_t old = m_rate;
    if (rate == old)
        return S_OK;
    auto tellFilters = [this](int32_t value) {
        for (int i = 0; i < m_IFilterArr.GetCount(); ++i) {
            UL_ASSERT(m_IFilterArr[i]);
            m_IFilterArr[i]->SetParam(0, &value, 4);
        }
    };
    // Filters hear the wanted rate before their capabilities are read, which is why a failed split
    // has to send the old one again.
    tellFilters(rate);
    Capabilities caps;
    GatherCapabilities(&caps);
    int32_t sourceRate = 256, decodeRate = 256;
    if (!split_rate(rate, caps.source, caps.decoder, caps.haveDecoder, &sourceRate, &decodeRate)) {
        // An old rate of 0 means there is no earlier rate to give back.
        if (old != 0)
            tellFilters(old);  // the rate in force stays
        return E_FAIL;
    }
    m_rate = rate;
    printf("sourceRate= %d, decodeRate= %d\n", int(sourceRate), int(decodeRate));
    // With a source step of 1, filters of the fast-step kind follow the decode rate. Otherwise
    // they get the full rate, like filters that are neither source nor decoder.
    bool fastForwardAny = rate > 256 && caps.source.fastForwardStep == 1;
    bool fastReverseAny = rate < 0 && caps.source.fastReverseStep == 1;
    for (int i = 0; i < m_IFilterArr.GetCount(); ++i) {
        IBaseFilter* filter = m_IFilterArr[i];
        IFilterSeeking* seeking = dynamic_cast<IFilterSeeking*>(filter);
        int32_t kind = 0;
        if (!seeking || filter->GetFilterType(&kind) != S_OK)
            continue;
        int32_t given = rate;
        if (kind == FILTER_KIND_SOURCE)
            given = sourceRate;
        else if (kind == FILTER_KIND_DECODER || (kind == FILTER_KIND_FAST_STEP && (fastForwardAny || fastReverseAny)))
            given = decodeRate;
        seeking->SetFilterRate(given, given);
    }
    // Posted only once the new rate is in force, with 256 in place of a requested 0.
    PostEvent(kRateEvent, 1, &rate);
    return S_OK;
}

HRESULT CFlowManager::GetRate(int32_t* pRate)
{
    DASSERT(pRate);
    *pRate = m_rate;
    return S_OK;
}

// Answers from the capabilities alone and changes nothing. Without a decoder the maximum is 0, so
// a fast rate then passes only with a source step of 1.
HRESULT CFlowManager::CanSetRate(int32_t rate)
{
    Capabilities caps;
    GatherCapabilities(&caps);
    int64_t maxForward = caps.decoder.maxForwardRate;
    if (rate > 256) {
        int32_t step = caps.source.fastForwardStep;
        if (step <= 0)
            return rate <= maxForward ? S_OK : E_FAIL;
        if (step == 1)
            return S_OK;
        // The source's whole multiples of normal speed times the decoder's maximum bound the rate:
        // a source maximum of 2048 and a decoder maximum of 512 allow 8 * 512 = 4096. Part
        // multiples are dropped by the division.
        return int64_t(caps.source.fastForwardMax / 256) * maxForward < rate ? E_FAIL : S_OK;
    }
    if (rate >= 0)
        return S_OK;
    int32_t step = caps.source.fastReverseStep;
    if (step <= 0)
        return E_FAIL;
    if (step == 1)
        return S_OK;
    // Widened before the sign is turned, because the negative of INT32_MIN does not fit 32 bits.
    return int64_t(caps.source.fastReverseMax / 256) * maxForward < -int64_t(rate) ? E_FAIL : S_OK;
}
