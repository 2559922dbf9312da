// flash_writes.cpp: the write counter shared by every process of the simulated player.
#include "flash_writes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// The counter file mapped shared: every process of the player maps the same 8 bytes, so one
// atomic step counts a write across all of them without a lock or a system call. Writers that
// make the file together both see it at 8 bytes; growing a file that has them changes nothing.
uint64_t* map_counter(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    void* p = MAP_FAILED;
    if (fd >= 0 && fstat(fd, &st) == 0 &&
        (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) || ftruncate(fd, sizeof(uint64_t)) == 0))
        p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "flash write counter %s: %s\n", path.c_str(), strerror(errno));
        abort();  // a write that cannot be counted would make every cut point wrong
    }
    close(fd);
    return static_cast<uint64_t*>(p);
}

}  // namespace

FlashWrites::FlashWrites(const std::string& sim_dir, const std::string& name, std::string who)
    : mtd_dir_(sim_dir + "/mtd"), log_dir_(sim_dir + "/log"), name_(name), who_(std::move(who))
{
    kill_at_ = read_fault_point(mtd_dir_ + "/" + name_ + ".kill");
    drop_at_ = read_fault_point(mtd_dir_ + "/" + name_ + ".drop");
    if (counting())
        shared_ = map_counter(mtd_dir_ + "/" + name_ + ".writes");
}

FlashWrites::~FlashWrites()
{
    if (first_)
        log_to(log_dir_, "%s: writes %" PRIu64 "-%" PRIu64, who_.c_str(), first_, last_);
    if (shared_)
        munmap(shared_, sizeof(uint64_t));
}

bool FlashWrites::next()
{
    if (!counting())
        return true;
    const uint64_t n = std::atomic_ref<uint64_t>(*shared_).fetch_add(1) + 1;
    if (kill_at_ > 0 && n >= static_cast<uint64_t>(kill_at_)) {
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
    return shared_ ? std::atomic_ref<uint64_t>(*shared_).load() : 0;
}

}  // namespace sim
