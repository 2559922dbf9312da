// store_watch.cpp: catches stores into chosen registers of the program's view of the
// register array. A watched register's page is kept read-only; a store into it faults and the
// handler carries it out itself: it decodes the storing instruction (the plain moves a
// compiler emits for a register store), writes the value through the models' own mapping of
// the array, hands each watched word written to its models and steps over the instruction.
// The page never becomes writable, so stores of several threads are each caught, one at a
// time. Another instruction is run under the single-step trap on the unprotected page, the
// page compared before and after (x86-64 hosts; elsewhere stores simply land in the array).
// One mechanism for every model.
#include "platform.h"
#include "sim.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <ucontext.h>

namespace sim {
namespace {

constexpr uint32_t kRegisterFirst = 0xb8000000;
constexpr size_t kPage = 4096;
constexpr int kMaxWatches = 24;

struct Watch {
    uint32_t first;  // first watched byte, a multiple of 4
    uint32_t bytes;  // a multiple of 4
    StoreHandler handler;
};

Watch g_watches[kMaxWatches];
std::atomic<bool> g_disarmed[kMaxWatches];  // a disarmed watch lets stores land unseen
std::atomic<int> g_count{0};
char* g_registers = nullptr;     // the program's view
volatile char* g_alias = nullptr;  // the models' writable mapping of the same array
size_t g_size = 0;
struct sigaction g_old_segv, g_old_trap;

// One store is carried out at a time, by whichever thread made it.
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

void acquire()
{
    while (g_busy.test_and_set(std::memory_order_acquire))
        sched_yield();
}

void release()
{
    g_busy.clear(std::memory_order_release);
}

char* page_of(uint32_t address)
{
    return g_registers + ((address - kRegisterFirst) & ~(kPage - 1));
}

bool mapped(uint32_t address)
{
    return g_registers && address >= kRegisterFirst && address - kRegisterFirst + sizeof(uint32_t) <= g_size;
}

bool covers(const Watch& w, const char* page)
{
    return page >= page_of(w.first) && page <= page_of(w.first + w.bytes - 4);
}

// Whether a page of the program's view holds a watched word.
bool watched_page(const char* page)
{
    int count = g_count.load();
    for (int i = 0; i < count; ++i)
        if (covers(g_watches[i], page))
            return true;
    return false;
}

// Read-only while any watch of the page is armed.
int protection_of(const char* page)
{
    int count = g_count.load();
    for (int i = 0; i < count; ++i)
        if (covers(g_watches[i], page) && !g_disarmed[i].load())
            return PROT_READ;
    return PROT_READ | PROT_WRITE;
}

// Protects every page of a watch in the program's view as its armed watches ask.
void protect(const Watch& w)
{
    for (uint32_t at = w.first & ~uint32_t(kPage - 1); at < w.first + w.bytes; at += kPage)
        if (mapped(at))
            mprotect(page_of(at), kPage, protection_of(page_of(at)));
}

volatile uint32_t* word_in(volatile char* array, uint32_t address)
{
    return reinterpret_cast<volatile uint32_t*>(array + (address - kRegisterFirst));
}

// The word at address (a multiple of 4) was written: its models, in the order they were
// added, see the value and answer the one the register keeps.
void written(volatile char* array, uint32_t address)
{
    int count = g_count.load();
    volatile uint32_t* reg = word_in(array, address);
    for (int i = 0; i < count; ++i) {
        const Watch& w = g_watches[i];
        if (address >= w.first && address < w.first + w.bytes && !g_disarmed[i].load())
            *reg = w.handler(address, *reg);
    }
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

// A store instruction as decoded: its length, the bytes it writes and their value.
struct Store {
    size_t length;
    size_t width;
    uint64_t value;
};

uint64_t register_value(const mcontext_t& m, int number)
{
    static const int kRegs[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                  REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    return static_cast<uint64_t>(m.gregs[kRegs[number & 15]]);
}

// MOV r/m, r (0x88, 0x89) and MOV r/m, imm (0xC6 /0, 0xC7 /0) with a memory operand, with
// operand-size, segment and REX prefixes; false for anything else.
bool decode_store(const uint8_t* code, const mcontext_t& m, Store* out)
{
    const uint8_t* p = code;
    bool operand16 = false;
    uint8_t rex = 0;
    for (int i = 0; i < 4; ++i, ++p) {
        if (*p == 0x66)
            operand16 = true;
        else if (*p == 0x2E || *p == 0x36 || *p == 0x3E || *p == 0x26 || *p == 0x64 || *p == 0x65)
            continue;
        else
            break;
    }
    if ((*p & 0xF0) == 0x40)
        rex = *p++;
    uint8_t opcode = *p++;
    if (opcode != 0x88 && opcode != 0x89 && opcode != 0xC6 && opcode != 0xC7)
        return false;
    uint8_t modrm = *p++;
    int mod = modrm >> 6, reg = (modrm >> 3 & 7) | (rex & 4 ? 8 : 0), rm = modrm & 7;
    if (mod == 3 || ((opcode == 0xC6 || opcode == 0xC7) && (modrm >> 3 & 7) != 0))
        return false;
    if (rm == 4) {
        uint8_t sib = *p++;
        if (mod == 0 && (sib & 7) == 5)
            p += 4;
    } else if (mod == 0 && rm == 5) {
        p += 4;  // RIP-relative
    }
    p += mod == 1 ? 1 : mod == 2 ? 4 : 0;
    bool wide = rex & 8;
    out->width = opcode == 0x88 || opcode == 0xC6 ? 1 : wide ? 8 : operand16 ? 2 : 4;
    if (opcode == 0x88) {
        // Without REX, registers 4-7 are the second bytes of A, C, D and B.
        out->value = !rex && reg >= 4 && reg < 8 ? register_value(m, reg - 4) >> 8 : register_value(m, reg);
    } else if (opcode == 0x89) {
        out->value = register_value(m, reg);
    } else if (out->width == 1) {
        out->value = *p++;
    } else if (out->width == 2) {
        out->value = uint16_t(p[0] | p[1] << 8);
        p += 2;
    } else {
        int32_t imm;
        std::memcpy(&imm, p, 4);
        p += 4;
        out->value = static_cast<uint64_t>(static_cast<int64_t>(imm));  // sign-extended for 8 bytes
    }
    out->length = static_cast<size_t>(p - code);
    return true;
}

// The store itself, in one access of its width when aligned, as the instruction would have
// made it (a reader of a 64-bit counter sees no half-written value).
void put(volatile char* target, const Store& store)
{
    auto at = reinterpret_cast<uintptr_t>(target);
    if (at % store.width == 0) {
        switch (store.width) {
        case 1:
            return __atomic_store_n(reinterpret_cast<volatile uint8_t*>(target), uint8_t(store.value), __ATOMIC_RELAXED);
        case 2:
            return __atomic_store_n(reinterpret_cast<volatile uint16_t*>(target), uint16_t(store.value),
                                    __ATOMIC_RELAXED);
        case 4:
            return __atomic_store_n(reinterpret_cast<volatile uint32_t*>(target), uint32_t(store.value),
                                    __ATOMIC_RELAXED);
        case 8:
            return __atomic_store_n(reinterpret_cast<volatile uint64_t*>(target), store.value, __ATOMIC_RELAXED);
        }
    }
    for (size_t i = 0; i < store.width; ++i)
        target[i] = static_cast<char>(store.value >> (8 * i));
}

// The page being stepped under the trap flag, and its words before the step.
char* g_stepping = nullptr;
uint32_t g_before[kPage / 4];

void on_segv(int sig, siginfo_t* info, void* context)
{
    char* at = static_cast<char*>(info->si_addr);
    char* page = nullptr;
    if (g_registers && at >= g_registers && at < g_registers + g_size)
        page = page_of(kRegisterFirst + static_cast<uint32_t>(at - g_registers));
    if (!page || !watched_page(page)) {
        chain(g_old_segv, sig, info, context);
        return;
    }
    mcontext_t& m = static_cast<ucontext_t*>(context)->uc_mcontext;
    uint32_t address = kRegisterFirst + static_cast<uint32_t>(at - g_registers);
    Store store;
    acquire();
    if (g_alias && decode_store(reinterpret_cast<const uint8_t*>(m.gregs[REG_RIP]), m, &store) &&
        address - kRegisterFirst + store.width <= g_size) {
        put(g_alias + (address - kRegisterFirst), store);
        for (uint32_t word = address & ~3u; word < address + store.width; word += 4)
            written(g_alias, word);
        release();
        m.gregs[REG_RIP] += static_cast<greg_t>(store.length);
        return;
    }
    // Another instruction: run it on the unprotected page and see which words changed. The
    // lock is held until the trap: other threads' faulting stores wait for it.
    std::memcpy(g_before, page, kPage);
    g_stepping = page;
    mprotect(page, kPage, PROT_READ | PROT_WRITE);
    m.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int sig, siginfo_t* info, void* context)
{
    char* page = g_stepping;
    if (!page) {
        chain(g_old_trap, sig, info, context);
        return;
    }
    g_stepping = nullptr;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    uint32_t base = kRegisterFirst + static_cast<uint32_t>(page - g_registers);
    const volatile uint32_t* now = reinterpret_cast<const volatile uint32_t*>(page);
    for (uint32_t i = 0; i < kPage / 4; ++i)
        if (now[i] != g_before[i])
            written(g_registers, base + 4 * i);
    mprotect(page, kPage, protection_of(page));
    release();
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

void store_watch_range(uint32_t first, uint32_t bytes, StoreHandler handler)
{
#if defined(__x86_64__)
    if (first % 4 || bytes == 0 || bytes % 4 || !handler)
        return;
    int count = g_count.load();
    for (int i = 0; i < count; ++i)
        if (g_watches[i].first == first && g_watches[i].bytes == bytes && g_watches[i].handler == handler)
            return;
    if (count == kMaxWatches)
        return;
    g_watches[count] = Watch{first, bytes, handler};
    g_disarmed[count].store(false);
    bool first_watch = count == 0;
    g_count.store(count + 1);
    if (first_watch && g_registers)
        install_handlers();
    protect(g_watches[count]);
#else
    (void)first;
    (void)bytes;
    (void)handler;
#endif
}

void store_watch(uint32_t address, StoreHandler handler)
{
    store_watch_range(address, 4, handler);
}

void store_watch_arm(uint32_t address, bool armed)
{
#if defined(__x86_64__)
    int count = g_count.load();
    for (int i = 0; i < count; ++i)
        if (g_watches[i].first == address) {
            g_disarmed[i].store(!armed);
            protect(g_watches[i]);
        }
#else
    (void)address;
    (void)armed;
#endif
}

void store_watch_attach(char* registers, size_t size)
{
#if defined(__x86_64__)
    if (g_registers)
        return;  // one register view per process
    g_alias = reinterpret_cast<volatile char*>(platform_register(kRegisterFirst));
    g_registers = registers;
    g_size = size;
    int count = g_count.load();
    if (count > 0)
        install_handlers();
    for (int i = 0; i < count; ++i)
        protect(g_watches[i]);
#else
    (void)registers;
    (void)size;
#endif
}

}  // namespace sim
