// shell.cpp: runs external tools through /bin/sh, with the signal handling of system(3).
#include "shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int my_system(const char* command)
{
    printf("In my system...\n");
    fflush(stdout);  // keep the trace ahead of what the command prints
    if (!command)
        return 1;

    struct sigaction ignore = {}, deflt = {}, old_quit, old_int, old_chld;
    ignore.sa_handler = SIG_IGN;
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&ignore.sa_mask);
    sigemptyset(&deflt.sa_mask);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGCHLD, &deflt, &old_chld);
    auto restore = [&] {
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGCHLD, &old_chld, nullptr);
    };

    pid_t pid = fork();
    if (pid < 0) {
        restore();
        return -1;
    }
    if (pid == 0) {
        sigaction(SIGQUIT, &deflt, nullptr);
        sigaction(SIGINT, &deflt, nullptr);
        sigaction(SIGCHLD, &deflt, nullptr);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }

    sigaction(SIGQUIT, &ignore, nullptr);
    sigaction(SIGINT, &ignore, nullptr);
    int status = 0;
    pid_t r;
    // A signal meant for another thread (the RPC wake-up) must not cut the wait short.
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    restore();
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
