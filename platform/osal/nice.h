// nice.h: the calling thread's nice value, changed for a scope and restored on every way out.
#ifndef PLATFORM_OSAL_NICE_H
#define PLATFORM_OSAL_NICE_H

// The calling thread's nice value (Linux keeps one per thread).
int osal_getThreadNice();

// Sets the calling thread's nice value; false when the system refused it.
bool osal_setThreadNice(int nice);

class ScopedNice {
public:
    explicit ScopedNice(int nice) : m_saved(osal_getThreadNice()) { osal_setThreadNice(nice); }
    ~ScopedNice() { osal_setThreadNice(m_saved); }
    ScopedNice(const ScopedNice&) = delete;
    ScopedNice& operator=(const ScopedNice&) = delete;

    int saved() const { return m_saved; }

private:
    int m_saved;
};

#endif
