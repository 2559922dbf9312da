// engine_io.h: what the drawing and move-data drivers share: the one pair of atomic
// accessors for engine registers and shared words, and the bounded wait on an engine.
#ifndef PLATFORM_DEVICES_ENGINE_IO_H
#define PLATFORM_DEVICES_ENGINE_IO_H

#include "devio.h"

#include <stdint.h>
#include <time.h>
#include <unistd.h>

// Reads see the engine's progress (acquire); writes publish what was written before them
// (release): a write pointer after the commands, a "released" flag after the records.
inline uint32_t engine_read(const volatile uint32_t* reg)
{
    return __atomic_load_n(reg, __ATOMIC_ACQUIRE);
}

inline void engine_write(volatile uint32_t* reg, uint32_t value)
{
    __atomic_store_n(reg, value, __ATOMIC_RELEASE);
}

inline void engine_or(volatile uint32_t* reg, uint32_t bits)
{
    __atomic_fetch_or(reg, bits, __ATOMIC_RELEASE);
}

// A wait on an engine that gives up once the engine has made no progress for boundMs.
// Progress is any change of the words handed to expired() (a read pointer, a count).
class EngineWait {
public:
    explicit EngineWait(uint32_t boundMs) : m_boundMs(boundMs) {}

    bool expired(uint64_t progress)
    {
        uint64_t now = now_ms();
        if (!m_started || progress != m_progress) {
            m_started = true;
            m_progress = progress;
            m_since = now;
            return false;
        }
        return now - m_since >= m_boundMs;
    }

    static uint64_t now_ms()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
    }

private:
    uint32_t m_boundMs;
    bool m_started = false;
    uint64_t m_progress = 0;
    uint64_t m_since = 0;
};

// The pause between two polls of an engine: spins (yielding through the device seam, which
// lets a simulated engine run its queued work on this thread) for the first spinUs, so that
// work of a few microseconds is seen as soon as it is done, then sleeps an eighth of the time
// waited so far (10 µs to 1 ms) and yields once more: work of any length is seen at most about
// 12% late, and a simulated engine whose own thread is not scheduled is still run however long
// the wait lasts.
class EnginePoll {
public:
    explicit EnginePoll(uint32_t spinUs = 200) : m_spinUs(spinUs) {}

    void pause()
    {
        uint64_t t = now_us();
        if (!m_started) {
            m_started = true;
            m_start = t;
        }
        uint64_t waited = t - m_start;
        if (waited < m_spinUs) {
            devio_yield();
            return;
        }
        uint64_t step = waited / 8;
        usleep(static_cast<useconds_t>(step < 10 ? 10 : step > 1000 ? 1000 : step));
        devio_yield();
    }

private:
    static uint64_t now_us()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
    }

    uint32_t m_spinUs;
    bool m_started = false;
    uint64_t m_start = 0;
};

#endif
