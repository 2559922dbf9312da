// time.cpp: sleeps, the 27 MHz clock, monotonic deadlines and CTimeout.
#include "osal.h"
#include "osal_private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

namespace {

// Turns relative time-outs into absolute points on the monotonic clock, which setting the wall
// clock does not move. osal_addMilliseconds builds such a point, osal_reached compares it with
// now, and CTimeout keeps one for polling loops; osal_GetTime alone reads the wall clock.
constexpr int64_t kNsPerSec = 1000000000;

}  // namespace

void osal_assertFailed(const char* expr, const char* file, int line, const char* function)
{
    // abort need not flush stdio, so pending trace output is written first.
    fflush(stdout);
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expr);
    abort();
}

timespec osal_monotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// For milliseconds of 0 or more. 5.8 s plus 1700 ms: ns is 1500000000, so the seconds grow by 1 +
// 1 to 7 and 500000000 ns remain.
timespec osal_addMilliseconds(timespec t, int64_t milliseconds)
{
    int64_t ns = static_cast<int64_t>(t.tv_nsec) + (milliseconds % 1000) * 1000000;
    t.tv_sec += static_cast<time_t>(milliseconds / 1000 + ns / kNsPerSec);
    t.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return t;
}

bool osal_reached(const timespec& deadline)
{
    timespec now = osal_monotonicNow();
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// A signal that interrupts the sleep ends it early with -1; the rest is not slept.
int osal_Sleep(uint32_t milliseconds)
{
    timespec span = osal_addMilliseconds(timespec{0, 0}, milliseconds);
    return nanosleep(&span, nullptr) == 0 ? 0 : -1;
}

int64_t osal_GetTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) * 27;
}

CTimeout::CTimeout(int32_t timeout, int32_t pollPeriod) : m_pollPeriod(pollPeriod), m_deadline(new Deadline)
{
    if (timeout < 0) {
        *m_deadline = {-1, -1};
        return;
    }
    timespec at = osal_addMilliseconds(osal_monotonicNow(), timeout);
    *m_deadline = {static_cast<int32_t>(at.tv_sec), static_cast<int32_t>(at.tv_nsec)};
}

CTimeout::~CTimeout() = default;

void CTimeout::Sleep()
{
    osal_Sleep(m_pollPeriod > 0 ? static_cast<uint32_t>(m_pollPeriod) : 0);
}

bool CTimeout::IsExpired() const
{
    // Monotonic seconds are not negative, so -1 can stand for "no time-out".
    if (m_deadline->sec == -1)
        return false;
    return osal_reached(timespec{m_deadline->sec, m_deadline->nsec});
}
