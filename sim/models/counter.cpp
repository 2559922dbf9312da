// counter.cpp: the platform counter model: a thread stores base + elapsed × rate into the two
// counter registers as one 64-bit store every 100 µs while the counter runs.
#include "counter.h"

#include "platform.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kCounterLow = 0xb801b540;

class Counter {
public:
    ~Counter()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_quit = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Rebase must come before the new rate is set: it folds the ticks gained so far into m_base at
    // the old rate, where otherwise the whole elapsed time would be counted at the new one. The
    // thread starts with the first non-zero rate and then stays, idling while the rate is 0.
    void Run(uint64_t rate)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Rebase();
        m_rate = rate;
        if (rate && !m_thread.joinable())
            m_thread = std::thread([this] { Loop(); });
        m_wake.notify_all();
    }

    void Set(uint64_t value)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_base = value;
        m_since = Clock::now();
        // Stored here as well because Loop writes nothing while the rate is 0, so a frozen counter
        // would go on showing its old value.
        Store(value);
    }

    uint64_t Value()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return Now();
    }

private:
    // Under m_lock.
    uint64_t Now() const
    {
        if (!m_rate)
            return m_base;
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_since).count();
        // The product needs 128 bits: one hour is 3.6e12 ns, and at 27,000,000 ticks per second
        // that gives about 9.7e19, more than 64 bits hold.
        return m_base + uint64_t(static_cast<unsigned __int128>(elapsed) * m_rate / 1000000000u);
    }
    void Rebase()
    {
        m_base = Now();
        m_since = Clock::now();
    }
    static void Store(uint64_t value)
    {
        volatile uint32_t* low = platform_register(kCounterLow);
        if (low)
            __atomic_store_n(reinterpret_cast<uint64_t*>(const_cast<uint32_t*>(low)), value, __ATOMIC_RELAXED);
    }
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_quit) {
            if (m_rate)
                Store(Now());
            // The wait releases m_lock, which lets Run, Set and Value in between two stores. A
            // frozen counter wakes only every 100 ms, and the notify in Run cuts that short.
            m_wake.wait_for(lock, std::chrono::microseconds(m_rate ? 100 : 100000));
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    uint64_t m_rate = 0;
    uint64_t m_base = 0;
    Clock::time_point m_since = Clock::now();
    bool m_quit = false;
    std::thread m_thread;
};

Counter& counter()
{
    static Counter* c = new Counter;  // never destroyed: threads may still reach it while the process exits
    return *c;
}

}  // namespace

void counter_run(uint64_t ticksPerSecond)
{
    counter().Run(ticksPerSecond);
}

void counter_set(uint64_t value)
{
    counter().Set(value);
}

uint64_t counter_value()
{
    return counter().Value();
}

void counter_attach()
{
    FILE* f = fopen((sim_dir() + "/platform.conf").c_str(), "r");
    if (!f)
        return;
    char line[128];
    uint64_t rate;
    // With several matching lines the last one decides the rate, since each calls counter_run in
    // turn.
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "counter %" SCNu64, &rate) == 1) {
            log_line("platform", "counter at %" PRIu64 " ticks per second", rate);
            counter_run(rate);
        }
    fclose(f);
}

}  // namespace sim
