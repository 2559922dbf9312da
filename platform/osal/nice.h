// nice.h: the calling thread's nice value, changed for a scope and restored on every way out.
#ifndef PLATFORM_OSAL_NICE_H
#define PLATFORM_OSAL_NICE_H

// The calling thread's nice value (Linux keeps one per thread).
int osal_getThreadNice();

// Sets the calling thread's nice value; false when the system refused it.
bool osal_setThreadNice(int nice);

// Whether the calling thread may lower its nice value to `nice` (from a higher one): its
// RLIMIT_NICE allows it, or it has CAP_SYS_NICE in the initial user namespace.
bool osal_canLowerThreadNiceTo(int nice);

// Runs a scope at another nice value and restores the previous one at its end. A thread is
// raised only when it may come back down: where the previous value could not be restored
// (no CAP_SYS_NICE, RLIMIT_NICE too low, as in the player sandbox) the value is left alone,
// which is said once on standard error. Lowering that the system refuses changes nothing.
class ScopedNice {
public:
    explicit ScopedNice(int nice);
    ~ScopedNice();
    ScopedNice(const ScopedNice&) = delete;
    ScopedNice& operator=(const ScopedNice&) = delete;

    int saved() const { return m_saved; }
    bool changed() const { return m_changed; }

private:
    int m_saved;
    bool m_changed;
};

#endif
