// video_processor.cpp: the simulated video processor. The store trap hands the stores into
// its control registers and its semaphore to a small queue (in the signal handler); they are
// applied in order under the link's lock, by a thread that wakes for them and before the
// video firmware takes each request, so that a request written after a store always meets
// its effect. A boot checks the image at the start word (sim/models/vfw_image.h) and restarts the
// firmware with fresh state; every decision is logged in log/video.log.
#include "video_processor.h"

#include "platform.h"
#include "rpc_channels.h"
#include "vfw_image.h"

#include <atomic>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace sim::rpc {
namespace {

constexpr uint32_t kControl[] = {0xb8000000, 0xb8000004, 0xb800000c, 0xb8000010};
constexpr uint32_t kSemaphore = 0xb801a000;
constexpr uint32_t kChipId = 0xb801a200;
constexpr uint32_t kStartWord = 0xdc;  // physical; the big-endian cached address of the image
constexpr uint32_t kCached = 0x80000000;

struct Store {
    uint32_t address, value;
};

// Written by the store trap (one store at a time), read under the link's lock.
constexpr uint32_t kQueued = 1024;
Store g_stores[kQueued];
std::atomic<uint32_t> g_head{0}, g_tail{0};
std::atomic<bool> g_overflow{false};
int g_wake = -1;

// Under the link's lock.
bool g_running = true;
bool g_ringsReset = false;  // since the last stop

// Runs in the signal handler.
uint32_t on_store(uint32_t address, uint32_t value)
{
    uint32_t head = g_head.load(std::memory_order_relaxed);
    if (head - g_tail.load(std::memory_order_acquire) >= kQueued) {
        g_overflow.store(true);
    } else {
        g_stores[head % kQueued] = Store{address, value};
        g_head.store(head + 1, std::memory_order_release);
    }
    uint64_t one = 1;
    ssize_t ignored = write(g_wake, &one, sizeof one);
    (void)ignored;
    return value;
}

// Under the link's lock: the firmware image at the start word, or why there is none.
bool boot()
{
    ModelMemory memory;
    if (!platform_model_memory(&memory)) {
        log_line("video", "not booted: no platform memory");
        return false;
    }
    const uint8_t* word = memory.memory + kStartWord;
    uint32_t address = uint32_t{word[0]} << 24 | uint32_t{word[1]} << 16 | uint32_t{word[2]} << 8 | word[3];
    uint32_t chip = memory.registers[(kChipId - 0xb8000000) / 4] & 0xffff;
    if (address < kCached || address - kCached >= memory.size) {
        log_line("video", "not booted: start word 0x%08x is outside the memory (chip id 0x%x)", address, chip);
        return false;
    }
    uint32_t phys = address - kCached;
    uint32_t length;
    std::string why;
    if (!vfw_check(memory.memory + phys, memory.size - phys, &length, &why)) {
        log_line("video", "not booted: image at 0x%08x: %s", address, why.c_str());
        return false;
    }
    restart_video_firmware_locked();
    log_line("video", "booted the image at 0x%08x (chip id 0x%x): %u bytes, checksum 0x%08x", address, chip,
             length, vfw_be32(memory.memory + phys + 8));
    return true;
}

// Under the link's lock.
void apply(const Store& s)
{
    if (s.address != kSemaphore) {
        if (g_running)
            log_line("video", "stopped by the control script: 0x%08x = 0x%08x", s.address, s.value);
        g_running = false;
        g_ringsReset = false;
        return;
    }
    if (s.value != 0)
        return;  // taken, not released
    if (g_running)
        log_line("video", "semaphore released while running: nothing to boot");
    else if (!g_ringsReset)
        log_line("video", "semaphore released, not booted: the RPC rings were not reset since the stop");
    else
        g_running = boot();
}

// Under the link's lock.
void drain()
{
    uint32_t head = g_head.load(std::memory_order_acquire);
    for (uint32_t tail = g_tail.load(std::memory_order_relaxed); tail != head; ++tail) {
        apply(g_stores[tail % kQueued]);
        g_tail.store(tail + 1, std::memory_order_release);
    }
    if (g_overflow.exchange(false))
        log_line("video", "stores were lost: more than %u waited", kQueued);
}

void wake_for_stores()
{
    for (;;) {
        uint64_t count;
        if (read(g_wake, &count, sizeof count) < 0)
            continue;
        std::lock_guard<std::mutex> guard(link().lock);
        drain();
    }
}

}  // namespace

void video_processor_attach()
{
    static bool attached = false;
    if (attached)
        return;
    attached = true;
    g_wake = eventfd(0, EFD_CLOEXEC);
    if (g_wake < 0)
        return;
    link();  // the firmware runs from here on
    std::thread(wake_for_stores).detach();
    for (uint32_t address : kControl)
        store_watch(address, on_store);
    store_watch(kSemaphore, on_store);
}

bool video_processor_takes_locked(const std::vector<uint8_t>& message)
{
    drain();
    if (g_running)
        return true;
    Message m;
    if (parse_header(message, &m))
        log_line("video", "stopped: program %u procedure %u task %u not answered", m.program, m.procedure, m.taskID);
    return false;
}

void video_processor_rings_reset_locked()
{
    drain();
    if (!g_running) {
        g_ringsReset = true;
        log_line("video", "RPC rings reset while stopped");
    }
}

void video_processor_reset_locked()
{
    drain();
    g_running = true;
    g_ringsReset = false;
}

bool video_processor_running()
{
    std::lock_guard<std::mutex> guard(link().lock);
    drain();
    return g_running;
}

}  // namespace sim::rpc
