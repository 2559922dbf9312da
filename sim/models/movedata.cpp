// movedata.cpp: the simulated move-data engine: a thread that consumes the 16-byte commands
// between the read and write pointers of 0xb800b000-0xb800b020 while the control register
// says run (7; 2 stops), executes copies and fills on the platform memory, counts them, and
// shows idle in bit 3. While it sleeps, a store into the write pointer rings its doorbell. A
// driver that polls for the engine runs the next command itself (movedata_help) rather than
// wait for the model's thread to be scheduled; one token orders every execution, on whichever
// thread. Errors go to log/movedata.log.
#include "engines.h"
#include "platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace sim {
namespace {

constexpr uint32_t reg_index(uint32_t address) { return (address - 0xb8000000) / 4; }
constexpr uint32_t kControl = reg_index(0xb800b000);
constexpr uint32_t kBase = reg_index(0xb800b00c);
constexpr uint32_t kLimit = reg_index(0xb800b010);
constexpr uint32_t kRead = reg_index(0xb800b014);
constexpr uint32_t kWrite = reg_index(0xb800b018);
constexpr uint32_t kCount = reg_index(0xb800b020);
constexpr uint32_t kIdle = 1u << 3;

constexpr uint32_t kWriteAddress = 0xb800b018;
constexpr int64_t kSpinNs = 200000;         // polls this long after the last command before sleeping
constexpr int64_t kSleepNs = 1000000;       // a sleep's bound: changes that ring no doorbell are seen
constexpr int64_t kHelperNs = 20000;        // a new command is left this long to a polling driver
constexpr int kHelpSteps = 64;              // commands a helper runs at most in one call
constexpr int64_t kBadRingNs = 2000000;     // a ring state outside the ring this long is an error

uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}


// The doorbell: a count that each store into the write pointer (or a control change of the
// model) raises, and a futex the engine thread sleeps on while it is idle. Rung from the
// store watch's signal handler, so it uses only atomics and the futex call.
std::atomic<uint32_t> g_doorbell{0};
std::atomic<bool> g_sleeping{false};

void ring_doorbell()
{
    g_doorbell.fetch_add(1);
    if (g_sleeping.load())
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_doorbell), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

uint32_t on_write_pointer(uint32_t, uint32_t value)
{
    ring_doorbell();
    return value;
}

// Sleeps until the doorbell moves from seen, at most kSleepNs.
void sleep_for_doorbell(uint32_t seen)
{
    g_sleeping.store(true);
    if (g_doorbell.load() == seen) {
        timespec bound{0, kSleepNs};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_doorbell), FUTEX_WAIT_PRIVATE, seen, &bound, nullptr, 0);
    }
    g_sleeping.store(false);
}

class Engine;
Engine& engine();

class Engine {
public:
    ~Engine()
    {
        m_stop.store(true);
        ring_doorbell();
        if (m_thread.joinable()) {
            if (getpid() == m_pid)
                m_thread.join();
            else
                m_thread.detach();
        }
    }

    void start()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_thread.joinable() || !platform_model_memory(&m_mem))
            return;
        dcu_attach();
        store_watch(kWriteAddress, on_write_pointer);
        m_pid = getpid();
        m_thread = std::thread([this] { run(); });
        pthread_atfork(nullptr, nullptr, [] { engine().m_helps.store(false); });
        m_helps.store(true);
    }

    std::atomic<bool> paused{false};
    std::atomic<bool> held{false};
    std::atomic<uint32_t> slow_us{0};
    std::atomic<uint32_t> errors{0};

    // Threads of the model's own process help once its thread runs; a forked child's copy of
    // the model, which has no thread, does not.
    bool help()
    {
        offered.fetch_add(1);
        return m_helps.load(std::memory_order_relaxed) && work(true);
    }
    std::atomic<uint32_t> offered{0};

private:
    template <typename... Args>
    void error(const char* fmt, Args... args)
    {
        engine_error("movedata", &errors, fmt, args...);
    }

    uint32_t& reg(uint32_t index) { return m_mem.registers[index]; }

    // The idle bit changes only by compare-and-swap, so a concurrent write of the driver wins.
    void set_idle(bool idle)
    {
        uint32_t* control = &reg(kControl);
        uint32_t value = load(control);
        uint32_t wanted = idle ? value | kIdle : value & ~kIdle;
        if (wanted != value)
            __atomic_compare_exchange_n(control, &value, wanted, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }

    // Whether the ring holds a command for a running engine.
    bool has_command()
    {
        return (load(&reg(kControl)) & ~kIdle) == 7 && load(&reg(kRead)) != load(&reg(kWrite));
    }

    // Whether the idle bit disagrees with an empty ring or a stopped engine: a step sets it.
    bool idle_stale()
    {
        uint32_t control = load(&reg(kControl));
        if (control & kIdle)
            return false;
        return control == 2 || (control == 7 && load(&reg(kRead)) == load(&reg(kWrite)));
    }

    // Steps under the execution token: the model's thread one at a time, a helper until the
    // ring is empty and the idle bit shows it, so that the driver's next poll sees the end.
    // Neither waits for the token: whoever holds it is executing the ring, and a thread that
    // slept on it would cost its holder a wake-up per command. Answers whether a command ran.
    bool work(bool helper)
    {
        if (paused.load())
            return false;
        std::unique_lock<std::mutex> token(m_token, std::try_to_lock);
        if (!token.owns_lock())
            return false;
        bool worked = false;
        for (int i = 0; i < (helper ? kHelpSteps : 1) && !paused.load() && step(); ++i) {
            worked = true;
            m_lastWork.store(now_ns());
            if (uint32_t us = slow_us.load())
                usleep(us);
        }
        return worked;
    }

    // Works while there are commands and polls briefly after the last one (its own or a
    // helper's), so that a driver that queues again at once is served without a trap or a
    // wake-up; a new command is first left to a driver that polls for it, which runs it
    // without waiting for this thread to be scheduled. Then it arms the doorbell (the write
    // pointer's store watch), looks once more and sleeps until it rings.
    void run()
    {
        bool armed = true;  // a new watch starts armed
        int64_t pendingSince = 0;
        uint32_t pendingRead = 0;
        bool worked = false;
        while (!m_stop.load()) {
            uint32_t seen = g_doorbell.load();
            if (held.load()) {
                sleep_for_doorbell(seen);
                continue;
            }
            int64_t now = now_ns();
            bool pending = !paused.load() && has_command();
            uint32_t read = load(&reg(kRead));
            // A command is new when it appears, or when a helper has moved the ring on since;
            // once this thread runs commands it goes on with the next ones.
            if (!pending)
                pendingSince = 0;
            else if (!pendingSince || (read != pendingRead && !worked))
                pendingSince = now;
            pendingRead = read;
            bool leave = pending && now - pendingSince < kHelperNs;  // to a polling driver, for now
            // The token is taken only for work: a command left too long, or an idle bit to set.
            worked = !leave && (pending || idle_stale()) && work(false);
            if (worked || pending || now - m_lastWork.load() < kSpinNs) {
                if (armed) {
                    store_watch_arm(kWriteAddress, false);
                    armed = false;
                }
                if (!worked)
                    sched_yield();  // polls, but gives way to a thread that shares this processor
            } else if (!armed) {
                store_watch_arm(kWriteAddress, true);
                armed = true;
            } else {
                sleep_for_doorbell(seen);
            }
        }
    }

    // The driver may be storing the ring's registers right now: only a lasting state is an error.
    bool ring_lastingly_bad()
    {
        int64_t now = now_ns();
        if (!m_badSince) {
            m_badSince = now;
            return false;
        }
        return now - m_badSince >= kBadRingNs;
    }

    bool step()
    {
        uint32_t control = load(&reg(kControl)) & ~kIdle;
        uint32_t rp = load(&reg(kRead)), wp = load(&reg(kWrite));
        if (control != 7 || rp == wp) {
            if (control == 7 || control == 2)
                set_idle(true);
            return false;
        }
        set_idle(false);
        uint32_t base = load(&reg(kBase)), limit = load(&reg(kLimit));
        if (base >= limit || rp < base || rp >= limit || wp < base || wp >= limit || rp % 16 ||
            !platform_block_holds(base, limit - base)) {
            if (ring_lastingly_bad()) {
                error("ring base 0x%x limit 0x%x read 0x%x write 0x%x: outside the ring", base, limit, rp, wp);
                store(&reg(kControl), 2);
                m_badSince = 0;
            }
            return false;
        }
        m_badSince = 0;
        uint32_t w[4];
        memcpy(w, m_mem.memory + rp, sizeof w);
        {
            std::lock_guard<std::mutex> bus(engine_bus());
            execute(w);
        }
        store(&reg(kCount), (load(&reg(kCount)) + 1) & 0xffff);
        store(&reg(kRead), rp + 16 >= limit ? base : rp + 16);
        return true;
    }

    bool holds(const char* what, uint64_t phys, uint64_t length)
    {
        if (length == 0)
            return true;
        if (phys + length > UINT32_MAX || !platform_block_holds(static_cast<uint32_t>(phys), length)) {
            error("%s of %llu bytes at 0x%llx lies outside every block", what, static_cast<unsigned long long>(length),
                  static_cast<unsigned long long>(phys));
            return false;
        }
        return true;
    }

    uint8_t* at(uint32_t phys) { return m_mem.memory + phys; }

    void execute(const uint32_t* w)
    {
        if ((w[0] & 0xf) != 5) {
            error("command 0x%08x: opcode %u is not 5", w[0], w[0] & 0xf);
            return;
        }
        uint32_t kind = w[0] >> 4 & 3;
        if (kind == 0) {
            if (w[0] >> 6 & 1) {
                if (holds("fill", w[1], w[3]))
                    memset(at(w[1]), static_cast<int>(w[2] & 0xff), w[3]);
            } else if (holds("copy destination", w[1], w[3]) && holds("copy source", w[2], w[3])) {
                // Bit 7 copies from the last byte down; either way the result is memmove's.
                memmove(at(w[1]), at(w[2]), w[3]);
            }
            return;
        }
        if (kind == 3) {
            uint32_t srcPitch = w[0] >> 19, dstPitch = w[0] >> 6 & 0x1fff;
            uint32_t height = w[3] >> 21, width = w[3] >> 7 & 0x3fff;
            bool fill = w[3] & 1;
            if (height == 0 || width == 0)
                return;
            uint64_t span = static_cast<uint64_t>(height - 1) * dstPitch + width;
            if (!holds("2-D destination", w[1], span) ||
                (!fill && !holds("2-D source", w[2], static_cast<uint64_t>(height - 1) * srcPitch + width)))
                return;
            for (uint32_t y = 0; y < height; ++y) {
                if (fill)
                    memset(at(w[1] + y * dstPitch), static_cast<int>(w[2] & 0xff), width);
                else
                    memmove(at(w[1] + y * dstPitch), at(w[2] + y * srcPitch), width);
            }
            return;
        }
        // Block forms: kind 1 linear to picture, 2 picture to linear.
        uint32_t height = w[0] >> 21, width = w[0] >> 6 & 0x1fff;
        uint32_t y = w[1] >> 21, x = w[1] >> 6 & 0x7fff;
        uint32_t linear = w[2] & 0x0fffffff, picture = w[3] >> 20 & 0x7f;
        uint32_t linearPitch = w[3] >> 31 ? (w[3] & 0x1fff) : width;
        uint32_t address, pitch;
        if (!dcu_picture(picture, &address, &pitch)) {
            error("block command on picture %u, which was never programmed", picture);
            return;
        }
        pitch = dcu_block_pitch(pitch);  // as the Streaming Engine and the processor lay it out
        if (height == 0 || width == 0)
            return;
        uint64_t pictureStart = address + static_cast<uint64_t>(y) * pitch + x;
        if (!holds("picture", pictureStart, static_cast<uint64_t>(height - 1) * pitch + width) ||
            !holds("linear", linear, static_cast<uint64_t>(height - 1) * linearPitch + width))
            return;
        for (uint32_t line = 0; line < height; ++line) {
            uint8_t* p = at(static_cast<uint32_t>(pictureStart) + line * pitch);
            uint8_t* l = at(linear + line * linearPitch);
            if (kind == 1)
                memmove(p, l, width);
            else
                memmove(l, p, width);
        }
    }

    std::mutex m_lock;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    pid_t m_pid = 0;
    ModelMemory m_mem{};
    std::atomic<bool> m_helps{false};
    std::mutex m_token;  // held while a command executes
    std::atomic<int64_t> m_lastWork{0};
    int64_t m_badSince = 0;  // under m_token
};

Engine& engine()
{
    static Engine* e = new Engine;  // never destroyed: threads may still reach it while the process exits
    return *e;
}

}  // namespace

void movedata_attach() { engine().start(); }
void movedata_pause(bool paused)
{
    engine().paused.store(paused);
    ring_doorbell();
}
void movedata_hold_thread(bool held)
{
    engine().held.store(held);
    ring_doorbell();
}
void movedata_slow(uint32_t microseconds) { engine().slow_us.store(microseconds); }
uint32_t movedata_model_errors() { return engine().errors.load(); }
bool movedata_help() { return engine().help(); }
uint32_t movedata_helps_offered() { return engine().offered.load(); }

}  // namespace sim
