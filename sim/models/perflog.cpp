// perflog.cpp: the simulated platform driver's performance log: a ring of 8-byte entries
// {32-bit time stamp in 10 ns ticks; record word} in the platform memory, written with whole
// word stores, and the requests that register, release, restart and query it.
#include "perflog_sim.h"
#include "sim.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <time.h>

namespace sim {
namespace {

constexpr unsigned long kRegister = 0x80086b0b;  // {address; size}: address is the offset from the base
constexpr unsigned long kRelease = 0x20006b0c;
constexpr unsigned long kRestart = 0x20006b0d;
constexpr unsigned long kState = 0x40086b0e;     // {position; flags}, bit 1 wrapped
constexpr unsigned long kEvent = 0x20006b11;     // value: the event's number
constexpr uint32_t kTaskSwitch = 0x80000000;
constexpr uint32_t kEventBit = 0x20000000;
constexpr uint32_t kIdMask = 0x0FFFFFFF;
constexpr uint32_t kWrapped = 0x2;

// One instance serves the whole process, and lock guards every field. While a log is registered,
// position stays a multiple of 8 below size and counts from offset, not from the start of the
// memory.
struct Log {
    std::mutex lock;
    uint32_t* memory = nullptr;  // the platform memory, mapped once
    uint32_t memorySize = 0;
    bool registered = false;
    uint32_t offset = 0, size = 0, position = 0;
    bool wrapped = false;
    std::optional<uint32_t> fakePosition;
};

Log& log()
{
    static Log* l = new Log;  // never destroyed: threads may still reach it while the process exits
    return *l;
}

// The cast keeps the low 32 bits, so stamps start again from 0 about every 42.9 seconds. 3 s and
// 50 ns give 300000005.
uint32_t now_ticks()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>((static_cast<uint64_t>(t.tv_sec) * 1000000000u + t.tv_nsec) / 10);
}

// Under l.lock.
void put(Log& l, uint32_t stamp, uint32_t word)
{
    // Task switches and events also arrive without a log and are dropped here, before memory,
    // which may still be null, is used.
    if (!l.registered)
        return;
    // Offset and position are bytes, the pointer counts words: 0x4000000 + 16 gives index
    // 0x1000004.
    uint32_t* entry = l.memory + (l.offset + l.position) / 4;
    // Readers use other mappings and don't take this lock. Each word is stored whole, but relaxed
    // order doesn't tie the stamp to its word.
    std::atomic_ref<uint32_t>(entry[0]).store(stamp, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(entry[1]).store(word, std::memory_order_relaxed);
    l.position += 8;
    // Equality is enough because registration accepts only sizes divisible by 8: with size 24 the
    // position runs 8, 16, 0.
    if (l.position == l.size) {
        l.position = 0;
        l.wrapped = true;
    }
}

int refuse(int error)
{
    errno = error;
    return -1;
}

int registration(Log& l, const uint32_t* record, const LogMemory& memory)
{
    uint32_t offset = record[0], size = record[1];
    if (l.registered) {
        log_line("platform", "log 0x%x+0x%x refused: a log is registered", offset, size);
        return refuse(EBUSY);
    }
    if (size == 0 || size % 8 || offset % 8 || !memory.inOneBlock(offset, size)) {
        log_line("platform", "log 0x%x+0x%x refused: not inside one allocated block", offset, size);
        return refuse(EINVAL);
    }
    // The whole memory is mapped, not just the ring, so a later registration at another offset
    // reuses the mapping.
    if (!l.memory) {
        void* mapped = mmap(nullptr, memory.size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.fd, 0);
        if (mapped == MAP_FAILED)
            return -1;
        l.memory = static_cast<uint32_t*>(mapped);
        l.memorySize = memory.size;
    }
    l.registered = true;
    l.offset = offset;
    l.size = size;
    l.position = 0;
    l.wrapped = false;
    log_line("platform", "log 0x%x+0x%x", offset, size);
    return 0;
}

}  // namespace

// True means the request was a log request, even if refused; on false, answer is untouched. The
// platform node calls this holding its device lock, which inOneBlock relies on, so the order is
// device lock, then log lock.
bool perflog_request(unsigned long request, void* arg, const LogMemory& memory, int* answer)
{
    if (request != kRegister && request != kRelease && request != kRestart && request != kState && request != kEvent)
        return false;
    Log& l = log();
    std::lock_guard<std::mutex> guard(l.lock);
    // The event request is left out because its arg is a number, and null is simply event 0.
    if ((request == kRegister || request == kState) && !arg) {
        *answer = refuse(EFAULT);
        return true;
    }
    if (request != kRegister && !l.registered) {
        log_line("platform", "log request 0x%lx refused: no log", request);
        *answer = refuse(EINVAL);
        return true;
    }
    *answer = 0;
    switch (request) {
    case kRegister:
        *answer = registration(l, static_cast<const uint32_t*>(arg), memory);
        break;
    case kRelease:
        l.registered = false;
        log_line("platform", "log released");
        break;
    case kRestart:
        l.position = 0;
        l.wrapped = false;
        log_line("platform", "log restarted");
        break;
    case kState: {
        uint32_t* record = static_cast<uint32_t*>(arg);
        // The answer counts from the start of the memory: offset 0x4000000 and position 16 give
        // 0x4000010. A fake position replaces this sum as it stands, while the flags stay real.
        record[0] = l.fakePosition.value_or(l.offset + l.position);
        record[1] = l.wrapped ? kWrapped : 0;
        l.fakePosition.reset();
        break;
    }
    case kEvent: {
        // Event 0x12 is logged as 0x20000012; number bits above the low 28 are lost.
        uint32_t number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)) & kIdMask;
        put(l, now_ticks(), kEventBit | number);
        break;
    }
    }
    return true;
}

void perflog_task_switch(int32_t id)
{
    Log& l = log();
    std::lock_guard<std::mutex> guard(l.lock);
    put(l, now_ticks(), kTaskSwitch | (static_cast<uint32_t>(id) & kIdMask));
}

namespace perflog {

// One lock spans the batch, so no driver entry lands between its entries.
void append(const std::vector<Entry>& entries)
{
    Log& l = log();
    std::lock_guard<std::mutex> guard(l.lock);
    for (const Entry& e : entries)
        put(l, e.stamp, e.word);
}

// The value waits through restarts and new registrations until a state request succeeds.
void answer_position(uint32_t position)
{
    Log& l = log();
    std::lock_guard<std::mutex> guard(l.lock);
    l.fakePosition = position;
}

// Unlike the state request, this ignores and keeps a pending fake position.
State state()
{
    Log& l = log();
    std::lock_guard<std::mutex> guard(l.lock);
    return {l.registered, l.offset, l.size, l.position, l.wrapped};
}

}  // namespace perflog
}  // namespace sim
