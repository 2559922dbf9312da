// watch.cpp: the simulated "/dev/watch": request 0x80086a02 {address, mode} arms the watch
// point (WatchLo = address with the mode in bits 0-2, WatchHi = 0); 0x40046a03 reads WatchLo
// and 0x20006a04 clears both. Every request is logged in sim_dir()/log/watch.log.
#include "watch_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace sim {
namespace {

constexpr unsigned long kSet = 0x80086a02;
constexpr unsigned long kRead = 0x40046a03;
constexpr unsigned long kClear = 0x20006a04;
constexpr uint32_t kModeBits = 0x7;  // store, load, instruction fetch

struct State {
    std::mutex lock;
    watch::Registers registers = {0, 0};
    std::optional<bool> present;  // decided by a test
};

State& state()
{
    static State* s = new State;  // never destroyed: threads may still reach it while the process exits
    return *s;
}

bool configured_present()
{
    FILE* f = fopen((sim_dir() + "/watch.conf").c_str(), "r");
    if (!f)
        return true;
    char word[16] = "";
    bool absent = fscanf(f, "%15s", word) == 1 && !strcmp(word, "absent");
    fclose(f);
    return !absent;
}

int refuse(int error)
{
    errno = error;
    return -1;
}

class WatchNode : public Node {
public:
    ssize_t read(int, void*, size_t) override { return refuse(EINVAL); }
    ssize_t write(int, const void*, size_t) override { return refuse(EINVAL); }

    int ioctl(int, unsigned long request, void* arg) override
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if ((request == kSet || request == kRead) && !arg)
            return refuse(EFAULT);
        switch (request) {
        case kSet: {
            uint32_t record[2];
            memcpy(record, arg, sizeof record);
            if (record[1] & ~kModeBits) {
                log_line("watch", "set address 0x%08x mode 0x%x refused", record[0], record[1]);
                return refuse(EINVAL);
            }
            s.registers = {(record[0] & ~kModeBits) | record[1], 0};
            log_line("watch", "set address 0x%08x mode 0x%x", record[0], record[1]);
            return 0;
        }
        case kRead:
            memcpy(arg, &s.registers.lo, sizeof s.registers.lo);
            log_line("watch", "read 0x%08x", s.registers.lo);
            return 0;
        case kClear:
            s.registers = {0, 0};
            log_line("watch", "clear");
            return 0;
        }
        log_line("watch", "request 0x%lx refused", request);
        return refuse(ENOTTY);
    }
};

}  // namespace

std::unique_ptr<Node> open_watch(const char* path, int flags, mode_t, int* fd)
{
    State& s = state();
    bool present;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        present = s.present.value_or(configured_present());
    }
    if (strcmp(path, "/dev/watch") != 0 || !present) {
        errno = ENOENT;
        return nullptr;
    }
    // The descriptor is a placeholder that keeps numbering and close the kernel's.
    *fd = ::open("/dev/null", O_RDWR | ((flags & O_CLOEXEC) ? O_CLOEXEC : 0));
    if (*fd < 0)
        return nullptr;
    return std::make_unique<WatchNode>();
}

namespace watch {

void set_present(bool present)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.present = present;
}

Registers registers()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.registers;
}

}  // namespace watch
}  // namespace sim
