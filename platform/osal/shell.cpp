// shell.cpp: runs external tools through /bin/sh, with the signal handling of system(3).
#include "shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Signal handlers belong to the process: while any call runs, SIGINT and SIGQUIT are ignored
// and SIGCHLD has its default handling. The first call in saves the handlers, the last one out
// puts them back, so concurrent callers never restore each other's saved values.
std::mutex g_signals_lock;
int g_running = 0;
struct sigaction g_saved_quit, g_saved_int, g_saved_chld;

struct sigaction handler_of(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return action;
}

class SignalsWhileRunning {
public:
    SignalsWhileRunning()
    {
        std::lock_guard<std::mutex> hold(g_signals_lock);
        if (g_running++ > 0)
            return;
        struct sigaction ignore = handler_of(SIG_IGN), deflt = handler_of(SIG_DFL);
        sigaction(SIGQUIT, &ignore, &g_saved_quit);
        sigaction(SIGINT, &ignore, &g_saved_int);
        sigaction(SIGCHLD, &deflt, &g_saved_chld);
    }
    ~SignalsWhileRunning()
    {
        std::lock_guard<std::mutex> hold(g_signals_lock);
        if (--g_running > 0)
            return;
        sigaction(SIGQUIT, &g_saved_quit, nullptr);
        sigaction(SIGINT, &g_saved_int, nullptr);
        sigaction(SIGCHLD, &g_saved_chld, nullptr);
    }
    SignalsWhileRunning(const SignalsWhileRunning&) = delete;
    SignalsWhileRunning& operator=(const SignalsWhileRunning&) = delete;
};

}  // namespace

int my_system(const char* command)
{
    printf("In my system...\n");
    fflush(stdout);  // keep the trace ahead of what the command prints
    if (!command)
        return 1;

    SignalsWhileRunning signals;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        struct sigaction deflt = handler_of(SIG_DFL);
        sigaction(SIGQUIT, &deflt, nullptr);
        sigaction(SIGINT, &deflt, nullptr);
        sigaction(SIGCHLD, &deflt, nullptr);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }

    int status = 0;
    pid_t r;
    // A signal meant for another thread (the RPC wake-up) must not cut the wait short.
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : status;
}

std::string shell_quote(const std::string& value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
