// nice.cpp: reading and setting the calling thread's nice value.
#include "nice.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// On Linux a thread id names one thread for the priority calls.
id_t this_thread()
{
    return static_cast<id_t>(syscall(SYS_gettid));
}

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
