// flash_writes.cpp: the write counter shared by every process of the simulated player.
#include "flash_writes.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim {
namespace {

int64_t read_fault_point(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    int64_t n = -1;
    if (fscanf(f, "%" SCNd64, &n) != 1)
        n = -1;
    fclose(f);
    return n;
}

// One write of the whole line to a file opened for appending, so lines never interleave.
void log_to(const std::string& dir, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_to(const std::string& dir, const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len++] = '\n';
    int fd = open((dir + "/mtd.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, len);
    (void)ignored;
    close(fd);
}

// The counter file, locked while it is open: every process and thread opens its own
// descriptor, so flock excludes them all from each other.
class LockedCount {
public:
    explicit LockedCount(const std::string& path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
            fprintf(stderr, "flash write counter %s: %s\n", path.c_str(), strerror(errno));
            abort();  // a write that cannot be counted would make every cut point wrong
        }
    }
    ~LockedCount() { close(fd_); }

    uint64_t read() const
    {
        char text[32] = {};
        ssize_t n = pread(fd_, text, sizeof text - 1, 0);
        return n > 0 ? strtoull(text, nullptr, 10) : 0;
    }

    void write(uint64_t value) const
    {
        char text[32];
        int n = snprintf(text, sizeof text, "%" PRIu64 "\n", value);
        if (pwrite(fd_, text, static_cast<size_t>(n), 0) != n || ftruncate(fd_, n) != 0) {
            fprintf(stderr, "flash write counter: %s\n", strerror(errno));
            abort();
        }
    }

private:
    int fd_ = -1;
};

}  // namespace

FlashWrites::FlashWrites(const std::string& sim_dir, const std::string& name, std::string who)
    : mtd_dir_(sim_dir + "/mtd"), log_dir_(sim_dir + "/log"), name_(name), who_(std::move(who))
{
    kill_at_ = read_fault_point(mtd_dir_ + "/" + name_ + ".kill");
    drop_at_ = read_fault_point(mtd_dir_ + "/" + name_ + ".drop");
}

FlashWrites::~FlashWrites()
{
    if (first_)
        log_to(log_dir_, "%s: writes %" PRIu64 "-%" PRIu64, who_.c_str(), first_, last_);
}

bool FlashWrites::next()
{
    if (!counting())
        return true;
    LockedCount counter(mtd_dir_ + "/" + name_ + ".writes");
    const uint64_t n = counter.read() + 1;
    counter.write(n);
    if (kill_at_ > 0 && n >= static_cast<uint64_t>(kill_at_)) {
        // The lock goes with the process.
        log_to(log_dir_, "%s: killed before write %" PRIu64 " to %s", who_.c_str(), n, name_.c_str());
        raise(SIGKILL);
    }
    if (!first_)
        first_ = n;
    last_ = n;
    if (drop_at_ > 0 && n == static_cast<uint64_t>(drop_at_)) {
        log_to(log_dir_, "%s: dropped write %" PRIu64 " to %s", who_.c_str(), n, name_.c_str());
        return false;
    }
    return true;
}

uint64_t FlashWrites::count() const
{
    if (!counting())
        return 0;
    return LockedCount(mtd_dir_ + "/" + name_ + ".writes").read();
}

}  // namespace sim
