// platform.cpp: the simulated platform driver: continuous memory, its views, the register
// array and task names, with a log in sim_dir()/log/platform.log.
//
// One memfd is the memory, mapped three times (cached, graphics, uncached views) so that the
// views alias the same bytes; a second memfd is the register array 0xb8000000-0xb80fffff.
// Blocks are handed out first-fit from the pool; a block's physical address is its offset
// from the base.
#include "platform.h"
#include "counter.h"
#include "perflog_sim.h"
#include "video_processor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr const char* kPath = "/dev/platform0";

// The views, as offsets from the base of the one mapping of the node.
constexpr uint64_t kGraphicsView = 0x10000000;
constexpr uint64_t kUncachedView = 0x20000000;
constexpr uint64_t kRegisterView = 0x30000000;
constexpr uint64_t kViewSize = 0x10000000;
constexpr uint64_t kRegisterBase = 0xb8000000;
constexpr uint64_t kRegisterSize = 0x00100000;  // 0xb8000000-0xb80fffff
constexpr uint32_t kPage = 4096;

// Requests, decoded here from the codes of the target's encoding.
constexpr unsigned long kAlloc = 0xc00c6b03;  // {size; offset; phys}, 32-bit words
constexpr unsigned long kFree = 0x20006b04;   // value: the block's offset
constexpr unsigned long kFreeAll = 0x20006b05;
constexpr unsigned long kTaskQuery = 0xc0106b0f;  // 16 bytes
constexpr unsigned long kTaskName = 0x80106b10;   // 16 bytes
constexpr unsigned long kQuery14 = 0xc02c6b14;    // 44 bytes
constexpr unsigned long kPlainCommands[] = {0x20006b07, 0x20006b12, 0x20006b13, 0x20006b14,
                                            0x20006b15, 0x20006b16, 0x20006b17, 0x20006b18};

struct AllocRecord {
    uint32_t size;
    uint32_t offset;
    uint32_t phys;
};

struct Device {
    std::mutex lock;
    bool ready = false;
    int memory_fd = -1;
    int register_fd = -1;
    uint32_t memory = 0x8000000;
    uint32_t pool = 0x4000000;
    std::map<uint32_t, uint32_t> blocks;  // offset -> bytes, page-rounded
    int fail_allocations = 0;
    std::map<int32_t, std::array<char, 16>> tasks;
    // Initial register values, from platform.conf; the display controller's page-size code
    // (0xb8008004 bits 16-17) is 2, so that its 14-bit picture addresses in 8 KiB units
    // reach all of the memory.
    std::map<uint32_t, uint32_t> registers{{0xb8008004, 2u << 16}};
    uint32_t align = 0x2000;  // block alignment ("align N"): a picture address of the display controller
    int fill = -1;            // byte that new blocks are filled with, -1: left as they are
};

Device& device()
{
    static Device* d = new Device;  // never destroyed: threads may still reach it while the process exits
    return *d;
}

// Lines "memory N", "pool N" and "register ADDRESS VALUE" (a register's value at start, such
// as the chip options 0xb8000300, 0xb8000304 and 0xb8000318).
void read_config(Device& d)
{
    std::string path = sim_dir() + "/platform.conf";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return;
    char line[128], key[32];
    uint64_t value, address;
    uint64_t memory = d.memory, pool = d.pool;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "register %" SCNi64 " %" SCNi64, &address, &value) == 2) {
            if (address < kRegisterBase || address >= kRegisterBase + kRegisterSize || address % 4 || value > UINT32_MAX)
                log_line("platform", "%s: register line ignored: %s", path.c_str(), line);
            else
                d.registers[static_cast<uint32_t>(address)] = static_cast<uint32_t>(value);
        } else if (sscanf(line, "%31s %" SCNi64, key, &value) == 2) {
            if (!strcmp(key, "memory"))
                memory = value;
            else if (!strcmp(key, "pool"))
                pool = value;
            else if (!strcmp(key, "align") && value >= kPage && value <= 0x100000 && (value & (value - 1)) == 0)
                d.align = static_cast<uint32_t>(value);
        }
    }
    fclose(f);
    // The memory must fit one view, and no block may have physical address 0.
    if (memory == 0 || memory > kViewSize || memory % kPage || pool == 0 || pool >= memory || pool % kPage) {
        log_line("platform", "%s ignored: memory 0x%" PRIx64 " pool 0x%" PRIx64, path.c_str(), memory, pool);
        return;
    }
    d.memory = static_cast<uint32_t>(memory);
    d.pool = static_cast<uint32_t>(pool);
}

// Under d.lock: whether [offset, offset + size) lies inside one allocated block.
bool in_one_block(const Device& d, uint32_t offset, uint32_t size)
{
    auto it = d.blocks.upper_bound(offset);
    if (it == d.blocks.begin())
        return false;
    --it;
    return static_cast<uint64_t>(offset - it->first) + size <= it->second;
}

// Under d.lock.
bool make_ready(Device& d)
{
    if (d.ready)
        return true;
    read_config(d);
    d.memory_fd = memfd_create("platform-memory", MFD_CLOEXEC);
    d.register_fd = memfd_create("platform-registers", MFD_CLOEXEC);
    if (d.memory_fd < 0 || d.register_fd < 0 || ftruncate(d.memory_fd, d.memory) != 0 ||
        ftruncate(d.register_fd, kRegisterSize) != 0) {
        int error = errno;
        if (d.memory_fd >= 0)
            close(d.memory_fd);
        if (d.register_fd >= 0)
            close(d.register_fd);
        d.memory_fd = d.register_fd = -1;
        errno = error;
        return false;
    }
    for (const auto& [address, value] : d.registers) {
        if (pwrite(d.register_fd, &value, sizeof value, address - kRegisterBase) != sizeof value)
            log_line("platform", "register 0x%x not set: %s", address, strerror(errno));
    }
    d.ready = true;
    log_line("platform", "memory 0x%x pool 0x%x-0x%x", d.memory, d.pool, d.memory);
    return true;
}

// First fit from the pool; answers the offset or 0 when nothing fits.
uint32_t place(const Device& d, uint32_t bytes)
{
    auto aligned = [&](uint64_t a) { return (a + d.align - 1) / d.align * d.align; };
    uint64_t at = aligned(d.pool);
    for (const auto& [offset, size] : d.blocks) {
        if (offset >= at && offset - at >= bytes)
            break;
        at = aligned(std::max<uint64_t>(at, static_cast<uint64_t>(offset) + size));
    }
    return at + bytes <= d.memory ? static_cast<uint32_t>(at) : 0;
}

class PlatformNode : public Node {
public:
    // Only the views are served; the node reads and writes nothing.
    ssize_t read(int, void*, size_t) override { return refuse(EINVAL); }
    ssize_t write(int, const void*, size_t) override { return refuse(EINVAL); }

    // The whole layout at once: length covers the three views and up to the whole register array.
    void* mmap(void* addr, size_t len, int prot, int, int, off_t offset) override
    {
        Device& d = device();
        std::unique_lock<std::mutex> guard(d.lock);
        if (offset != 0 || len <= kRegisterView || len > kRegisterView + kRegisterSize) {
            log_line("platform", "mmap length 0x%zx offset 0x%jx refused", len, static_cast<intmax_t>(offset));
            errno = EINVAL;
            return MAP_FAILED;
        }
        void* reserved = ::mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED)
            return MAP_FAILED;
        char* base = static_cast<char*>(reserved);
        bool mapped = true;
        for (uint64_t view : {uint64_t{0}, kGraphicsView, kUncachedView})
            mapped = mapped && ::mmap(base + view, d.memory, prot, MAP_SHARED | MAP_FIXED, d.memory_fd, 0) != MAP_FAILED;
        mapped = mapped && ::mmap(base + kRegisterView, len - kRegisterView, prot, MAP_SHARED | MAP_FIXED,
                                  d.register_fd, 0) != MAP_FAILED;
        if (!mapped) {
            int error = errno;
            munmap(reserved, len);
            errno = error;
            return MAP_FAILED;
        }
        log_line("platform", "mmap length 0x%zx", len);
        guard.unlock();  // the models map the memory themselves
        uart_attach(base + kRegisterView, len - kRegisterView);
        rpc::video_processor_attach();
        store_watch_attach(base + kRegisterView, len - kRegisterView);
        movedata_attach();
        counter_attach();
        return reserved;
    }

    int ioctl(int, unsigned long request, void* arg) override
    {
        Device& d = device();
        std::lock_guard<std::mutex> guard(d.lock);
        bool takes_record = request == kAlloc || request == kTaskName || request == kTaskQuery || request == kQuery14;
        if (takes_record && !arg)
            return refuse(EFAULT);
        int answer;
        LogMemory memory{d.memory_fd, d.memory, [&](uint32_t offset, uint32_t size) { return in_one_block(d, offset, size); }};
        if (perflog_request(request, arg, memory, &answer))
            return answer;
        switch (request) {
        case kAlloc:
            return allocate(d, static_cast<AllocRecord*>(arg));
        case kFree: {
            uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
            if (d.blocks.erase(offset) == 0) {
                log_line("platform", "free 0x%x: no such block", offset);
                return refuse(EINVAL);
            }
            log_line("platform", "free 0x%x", offset);
            return 0;
        }
        case kFreeAll:
            d.blocks.clear();
            log_line("platform", "free all");
            return 0;
        case kTaskName: {
            auto tid = static_cast<int32_t>(syscall(SYS_gettid));
            std::array<char, 16>& name = d.tasks[tid];
            memcpy(name.data(), arg, name.size());
            log_line("platform", "task %d name \"%.16s\"", tid, name.data());
            perflog_task_switch(tid);
            return 0;
        }
        case kTaskQuery: {
            int32_t tid;
            memcpy(&tid, arg, sizeof tid);
            auto it = d.tasks.find(tid);
            std::array<char, 16> name{};
            if (it != d.tasks.end())
                name = it->second;
            memcpy(arg, name.data(), name.size());
            log_line("platform", "task %d query", tid);
            return 0;
        }
        case kQuery14:
            log_line("platform", "query 0x14");
            return 0;
        }
        for (unsigned long command : kPlainCommands)
            if (request == command) {
                log_line("platform", "command 0x%02lx value 0x%" PRIxPTR, request & 0xff, reinterpret_cast<uintptr_t>(arg));
                return 0;
            }
        log_line("platform", "request 0x%lx refused", request);
        return refuse(ENOTTY);
    }

private:
    static int refuse(int error)
    {
        errno = error;
        return -1;
    }

    static int allocate(Device& d, AllocRecord* record)
    {
        uint32_t size = record->size;
        if (size == 0 || size > d.memory) {
            log_line("platform", "alloc 0x%x refused", size);
            return refuse(EINVAL);
        }
        if (d.fail_allocations > 0) {
            --d.fail_allocations;
            log_line("platform", "alloc 0x%x: no memory (injected)", size);
            return refuse(ENOMEM);
        }
        uint32_t bytes = (size + kPage - 1) / kPage * kPage;
        uint32_t offset = place(d, bytes);
        if (offset == 0) {
            log_line("platform", "alloc 0x%x: no memory", size);
            return refuse(ENOMEM);
        }
        d.blocks[offset] = bytes;
        if (d.fill >= 0) {
            std::vector<uint8_t> pattern(bytes, uint8_t(d.fill));
            if (pwrite(d.memory_fd, pattern.data(), bytes, offset) != ssize_t(bytes))
                log_line("platform", "fill of 0x%x failed", offset);
        }
        record->offset = offset;
        record->phys = offset;
        log_line("platform", "alloc 0x%x at 0x%x", size, offset);
        return 0;
    }
};

}  // namespace

std::unique_ptr<Node> open_platform(const char* path, int, mode_t, int* fd)
{
    if (strcmp(path, kPath) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    Device& d = device();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!make_ready(d))
        return nullptr;
    // The descriptor is a duplicate of the memory object: a real one, closed by devio_close.
    *fd = fcntl(d.memory_fd, F_DUPFD_CLOEXEC, 0);
    if (*fd < 0)
        return nullptr;
    log_line("platform", "open");
    return std::make_unique<PlatformNode>();
}

volatile uint32_t* platform_register(uint32_t address)
{
    static char* registers = nullptr;  // mapped once, kept for the process
    if (address < kRegisterBase || address > kRegisterBase + kRegisterSize - 4 || address % 4) {
        errno = EINVAL;
        return nullptr;
    }
    Device& d = device();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!registers) {
        if (!make_ready(d))
            return nullptr;
        void* at = ::mmap(nullptr, kRegisterSize, PROT_READ | PROT_WRITE, MAP_SHARED, d.register_fd, 0);
        if (at == MAP_FAILED)
            return nullptr;
        registers = static_cast<char*>(at);
    }
    return reinterpret_cast<volatile uint32_t*>(registers + (address - kRegisterBase));
}

void platform_fail_allocations(int count)
{
    Device& d = device();
    std::lock_guard<std::mutex> guard(d.lock);
    d.fail_allocations = count;
}

void platform_fill_new_blocks(int byte)
{
    Device& d = device();
    std::lock_guard<std::mutex> guard(d.lock);
    d.fill = byte;
}

namespace {

// Under d.lock: a new mapping of the memory and the registers.
bool map_views(Device& d, ModelMemory* out)
{
    if (!make_ready(d))
        return false;
    void* memory = ::mmap(nullptr, d.memory, PROT_READ | PROT_WRITE, MAP_SHARED, d.memory_fd, 0);
    void* registers = ::mmap(nullptr, kRegisterSize, PROT_READ | PROT_WRITE, MAP_SHARED, d.register_fd, 0);
    if (memory == MAP_FAILED || registers == MAP_FAILED) {
        if (memory != MAP_FAILED)
            munmap(memory, d.memory);
        if (registers != MAP_FAILED)
            munmap(registers, kRegisterSize);
        return false;
    }
    *out = ModelMemory{static_cast<uint8_t*>(memory), d.memory, static_cast<uint32_t*>(registers)};
    return true;
}

}  // namespace

bool platform_model_memory(ModelMemory* out)
{
    static ModelMemory view{};
    Device& d = device();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!view.memory && !map_views(d, &view))
        return false;
    *out = view;
    return true;
}

bool platform_own_memory(ModelMemory* out)
{
    Device& d = device();
    std::lock_guard<std::mutex> guard(d.lock);
    return map_views(d, out);
}

bool platform_block_holds(uint32_t phys, uint64_t length)
{
    Device& d = device();
    std::lock_guard<std::mutex> guard(d.lock);
    auto it = d.blocks.upper_bound(phys);
    if (it == d.blocks.begin())
        return false;
    --it;
    return phys + length <= static_cast<uint64_t>(it->first) + it->second;
}

}  // namespace sim
