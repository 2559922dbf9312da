// nice.cpp: reading and setting the calling thread's nice value, and changing it for a scope
// only where the change can be undone.
#include "nice.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// On Linux a thread id names one thread for the priority calls.
id_t this_thread()
{
    return static_cast<id_t>(syscall(SYS_gettid));
}

// CAP_SYS_NICE in the calling thread's effective set (capabilities are per thread).
bool has_cap_sys_nice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// The kernel honours CAP_SYS_NICE for nice values only in the initial user namespace, whose
// map is the whole range onto itself. A process keeps its user namespace once it has threads.
bool in_initial_user_namespace()
{
    static const bool initial = [] {
        FILE* f = fopen("/proc/self/uid_map", "re");
        if (!f)
            return false;
        unsigned long inside = 1, outside = 1, count = 0;
        const int fields = fscanf(f, "%lu %lu %lu", &inside, &outside, &count);
        const bool more = fscanf(f, "%*s") != EOF;
        fclose(f);
        return fields == 3 && inside == 0 && outside == 0 && count == 4294967295ul && !more;
    }();
    return initial;
}

std::atomic<bool> g_told{false};

}  // namespace

int osal_getThreadNice()
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, this_thread());
    return (nice == -1 && errno != 0) ? 0 : nice;
}

bool osal_setThreadNice(int nice)
{
    return setpriority(PRIO_PROCESS, this_thread(), nice) == 0;
}

bool osal_canLowerThreadNiceTo(int nice)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(20 - (nice < -20 ? -20 : nice)) <= limit.rlim_cur))
        return true;
    return has_cap_sys_nice() && in_initial_user_namespace();
}

ScopedNice::ScopedNice(int nice) : m_saved(osal_getThreadNice()), m_changed(false)
{
    if (nice == m_saved)
        return;
    if (nice > m_saved && !osal_canLowerThreadNiceTo(m_saved)) {
        if (!g_told.exchange(true))
            fprintf(stderr,
                    "osal: nice values are left as they are: a thread could not get its nice value %d back "
                    "(no CAP_SYS_NICE, RLIMIT_NICE too low)\n",
                    m_saved);
        return;
    }
    m_changed = osal_setThreadNice(nice);
}

ScopedNice::~ScopedNice()
{
    if (m_changed && !osal_setThreadNice(m_saved))
        fprintf(stderr, "osal: the thread's nice value %d could not be restored: %s\n", m_saved, strerror(errno));
}
