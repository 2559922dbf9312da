// uart.cpp: the simulated player's serial console. Stores into the transmit register
// 0xb801b200 are caught and appended to sim_dir()/log/console.log: the register's page is
// kept read-only, a store into it faults, and the faulting instruction is then run once
// with the page writable under the processor's single-step trap.
#include "sim.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr uint32_t kTxRegister = 0xb801b200;
constexpr uint32_t kRegisterFirst = 0xb8000000;
constexpr uint32_t kUnwritten = 0xa5a5a5a5;  // marks the register while one instruction runs
constexpr size_t kPage = 4096;

char* g_page = nullptr;
volatile uint32_t* g_tx = nullptr;
int g_log = -1;
struct sigaction g_old_segv, g_old_trap;
thread_local bool t_stepping = false;

void chain(const struct sigaction& old, int sig, siginfo_t* info, void* context)
{
    if (old.sa_flags & SA_SIGINFO) {
        old.sa_sigaction(sig, info, context);
    } else if (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL) {
        old.sa_handler(sig);
    } else {
        signal(sig, SIG_DFL);  // the instruction runs again and the default action follows
    }
}

#if defined(__x86_64__)
constexpr greg_t kTrapFlag = 0x100;

void on_segv(int sig, siginfo_t* info, void* context)
{
    char* at = static_cast<char*>(info->si_addr);
    if (t_stepping || at < g_page || at >= g_page + kPage) {
        chain(g_old_segv, sig, info, context);
        return;
    }
    mprotect(g_page, kPage, PROT_READ | PROT_WRITE);
    *g_tx = kUnwritten;
    t_stepping = true;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int sig, siginfo_t* info, void* context)
{
    if (!t_stepping) {
        chain(g_old_trap, sig, info, context);
        return;
    }
    t_stepping = false;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    uint32_t value = *g_tx;
    if (value != kUnwritten) {
        char byte = static_cast<char>(value & 0xFF);
        ssize_t ignored = write(g_log, &byte, 1);
        (void)ignored;
    }
    *g_tx = 0;
    mprotect(g_page, kPage, PROT_READ);
}
#endif

}  // namespace

void uart_attach(char* registers, size_t size)
{
#if defined(__x86_64__)
    if (g_log >= 0 || size < (kTxRegister - kRegisterFirst) + sizeof(uint32_t))
        return;  // one console per process, and only where the register is mapped
    std::string path = sim_dir() + "/log/console.log";
    g_log = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (g_log < 0)
        return;  // no log folder: no console to show
    g_tx = reinterpret_cast<volatile uint32_t*>(registers + (kTxRegister - kRegisterFirst));
    g_page = registers + ((kTxRegister - kRegisterFirst) & ~(kPage - 1));
    struct sigaction sa = {};
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = on_segv;
    sigaction(SIGSEGV, &sa, &g_old_segv);
    sa.sa_sigaction = on_trap;
    sigaction(SIGTRAP, &sa, &g_old_trap);
    mprotect(g_page, kPage, PROT_READ);
    log_line("platform", "serial console at 0x%x logged to %s", kTxRegister, path.c_str());
#else
    (void)registers;
    (void)size;
#endif
}

}  // namespace sim
