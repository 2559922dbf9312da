// flow_deliver.cpp: bench_flow_deliver: delivers 188-byte packets through one output pin into
// three input pins (Deliver (BYTE*, long)) and, in the same run, through a hand-written loop
// doing the same work per pin (a std::mutex, a state read, a virtual Receive); prints the
// best times of several runs and their ratio (framework / loop; goal 1.25 at most).
// Run by hand from a release build: bench_flow_deliver [packets]; --smoke delivers a few
// packets both ways and checks that every pin received the same bytes, judging no time.
#include "bench_support.h"
#include "filters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// What each receiving end does with a packet: counts it and folds its bytes in.
struct Tally {
    uint64_t packets = 0, sum = 0;
    void Add(const BYTE* data, int32_t size)
    {
        ++packets;
        sum = sum * 31 + data[0] + data[size - 1] + uint64_t(size);
    }
    bool operator==(const Tally&) const = default;
};

class TallyPin : public CBaseInputPin {
public:
    HRESULT Receive(BYTE* pData, int32_t size) override
    {
        tally.Add(pData, size);
        return S_OK;
    }
    Tally tally;
};

// The reference: the same work without the framework.
struct RefFilter {
    virtual ~RefFilter() = default;
    virtual FILTER_STATE State() const { return state.load(std::memory_order_relaxed); }
    std::atomic<FILTER_STATE> state{FILTER_RUNNING};
};

struct RefPin {
    virtual ~RefPin() = default;
    virtual HRESULT Receive(BYTE* data, int32_t size)
    {
        tally.Add(data, size);
        return S_OK;
    }
    std::mutex mutex;
    RefFilter* filter = nullptr;
    Tally tally;
};

HRESULT ref_deliver(RefPin* const* pins, int count, BYTE* data, int32_t size)
{
    HRESULT answer = E_NOT_CONNECTED;
    for (int i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> guard(pins[i]->mutex);
        if (pins[i]->filter->State() == FILTER_STOPPED)
            return S_FALSE;
        answer = pins[i]->Receive(data, size);
    }
    return answer;
}

using bench::seconds_since;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

}  // namespace

int main(int argc, char** argv)
{
    long packets = 2000000;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_flow_deliver [PACKETS] | --smoke\n", {&packets});
    if (smoke)
        packets = 1000;
    const int rounds = smoke ? 1 : 5;

    flowsim::PlainFilter source, sinks[3];
    CBaseOutputPin out;
    TallyPin in[3];
    source.AddPin(&out, text("out"));
    for (int i = 0; i < 3; ++i) {
        sinks[i].AddPin(&in[i], text("in"));
        if (out.Connect(&in[i], nullptr) != S_OK) {
            fprintf(stderr, "cannot connect pin %d\n", i);
            return 1;
        }
        sinks[i].Run();
    }
    source.Run();

    RefFilter refFilters[3];
    RefPin refPins[3];
    RefPin* refList[3];
    for (int i = 0; i < 3; ++i) {
        refPins[i].filter = &refFilters[i];
        refList[i] = &refPins[i];
    }

    // A stream of transport packets, each a little different.
    BYTE stream[188 * 64];
    for (size_t i = 0; i < sizeof stream; ++i)
        stream[i] = BYTE(i * 7 + 0x47);

    const bench::IdleThread idle;  // both sides lock as in a threaded process
    double framework = 1e9, reference = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (long p = 0; p < packets; ++p)
            if (out.Deliver(stream + 188 * (p % 64), 188) != S_OK)
                return 1;
        framework = std::min(framework, seconds_since(start));

        start = std::chrono::steady_clock::now();
        for (long p = 0; p < packets; ++p)
            if (ref_deliver(refList, 3, stream + 188 * (p % 64), 188) != S_OK)
                return 1;
        reference = std::min(reference, seconds_since(start));
    }
    for (int i = 0; i < 3; ++i)
        if (!(in[i].tally == refPins[i].tally) || in[i].tally.packets != uint64_t(packets) * uint64_t(rounds)) {
            fprintf(stderr, "pin %d received %llu packets (sum %llx), the reference %llu (sum %llx)\n", i,
                    (unsigned long long)in[i].tally.packets, (unsigned long long)in[i].tally.sum,
                    (unsigned long long)refPins[i].tally.packets, (unsigned long long)refPins[i].tally.sum);
            return 1;
        }
    printf("%ld packets of 188 bytes into 3 pins\n", packets);
    printf("CBaseOutputPin::Deliver : %8.3f ms (%.1f ns a packet)\n", framework * 1e3, framework * 1e9 / double(packets));
    printf("hand-written loop       : %8.3f ms (%.1f ns a packet)\n", reference * 1e3, reference * 1e9 / double(packets));
    bench::print_ratio("Deliver / hand-written loop", framework, reference, 1.25);
    return 0;
}
