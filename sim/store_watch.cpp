// store_watch.cpp: catches stores into chosen registers of the program's view of the
// register array. A watched register's page is kept read-only; a store into it faults, the
// handler makes the page writable and runs the one instruction under the single-step trap,
// then hands each watched register of the page that was written to its model (x86-64
// hosts; elsewhere stores simply land in the array). One mechanism for every model.
#include "sim.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <ucontext.h>

namespace sim {
namespace {

constexpr uint32_t kRegisterFirst = 0xb8000000;
constexpr uint32_t kUnwritten = 0xa5a5a5a5;  // marks watched registers while one instruction runs
constexpr size_t kPage = 4096;
constexpr int kMaxWatches = 8;

struct Watch {
    uint32_t address;
    StoreHandler handler;
    uint32_t saved;  // the register's value before the faulting instruction
};

Watch g_watches[kMaxWatches];
std::atomic<bool> g_disarmed[kMaxWatches];  // a disarmed watch lets stores land unseen
std::atomic<int> g_count{0};
char* g_registers = nullptr;
size_t g_size = 0;
struct sigaction g_old_segv, g_old_trap;
thread_local char* t_page = nullptr;  // the page being stepped by this thread

volatile uint32_t* reg(const Watch& w)
{
    return reinterpret_cast<volatile uint32_t*>(g_registers + (w.address - kRegisterFirst));
}

char* page_of(uint32_t address)
{
    return g_registers + ((address - kRegisterFirst) & ~(kPage - 1));
}

// Read-only while any watch of the page is armed.
int protection_of(char* page)
{
    int count = g_count.load();
    for (int i = 0; i < count; ++i)
        if (page_of(g_watches[i].address) == page && !g_disarmed[i].load())
            return PROT_READ;
    return PROT_READ | PROT_WRITE;
}

bool mapped(uint32_t address)
{
    return g_registers && address >= kRegisterFirst && address - kRegisterFirst + sizeof(uint32_t) <= g_size;
}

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
    char* page = nullptr;
    int count = g_count.load();
    for (int i = 0; i < count && !t_page; ++i) {
        char* p = page_of(g_watches[i].address);
        if (at >= p && at < p + kPage)
            page = p;
    }
    if (!page) {
        chain(g_old_segv, sig, info, context);
        return;
    }
    mprotect(page, kPage, PROT_READ | PROT_WRITE);
    for (int i = 0; i < count; ++i)
        if (page_of(g_watches[i].address) == page) {
            g_watches[i].saved = *reg(g_watches[i]);
            *reg(g_watches[i]) = kUnwritten;
        }
    t_page = page;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int sig, siginfo_t* info, void* context)
{
    char* page = t_page;
    if (!page) {
        chain(g_old_trap, sig, info, context);
        return;
    }
    t_page = nullptr;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    int count = g_count.load();
    for (int i = 0; i < count; ++i) {
        Watch& w = g_watches[i];
        if (page_of(w.address) != page)
            continue;
        uint32_t value = *reg(w);
        *reg(w) = value == kUnwritten ? w.saved : w.handler(w.address, value);
    }
    mprotect(page, kPage, protection_of(page));
}

void install_handlers()
{
    struct sigaction sa = {};
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = on_segv;
    sigaction(SIGSEGV, &sa, &g_old_segv);
    sa.sa_sigaction = on_trap;
    sigaction(SIGTRAP, &sa, &g_old_trap);
}
#endif

}  // namespace

void store_watch(uint32_t address, StoreHandler handler)
{
#if defined(__x86_64__)
    int count = g_count.load();
    for (int i = 0; i < count; ++i)
        if (g_watches[i].address == address)
            return;
    if (count == kMaxWatches || address % 4)
        return;
    g_watches[count] = Watch{address, handler, 0};
    g_disarmed[count].store(false);
    bool first = count == 0;
    g_count.store(count + 1);
    if (first && g_registers)
        install_handlers();
    if (mapped(address))
        mprotect(page_of(address), kPage, PROT_READ);
#else
    (void)address;
    (void)handler;
#endif
}

void store_watch_attach(char* registers, size_t size)
{
#if defined(__x86_64__)
    if (g_registers)
        return;  // one register view per process
    g_registers = registers;
    g_size = size;
    int count = g_count.load();
    if (count > 0)
        install_handlers();
    for (int i = 0; i < count; ++i)
        if (mapped(g_watches[i].address))
            mprotect(page_of(g_watches[i].address), kPage, protection_of(page_of(g_watches[i].address)));
#else
    (void)registers;
    (void)size;
#endif
}

void store_watch_arm(uint32_t address, bool armed)
{
#if defined(__x86_64__)
    int count = g_count.load();
    for (int i = 0; i < count; ++i)
        if (g_watches[i].address == address) {
            g_disarmed[i].store(!armed);
            if (mapped(address))
                mprotect(page_of(address), kPage, protection_of(page_of(address)));
        }
#else
    (void)address;
    (void)armed;
#endif
}

}  // namespace sim
