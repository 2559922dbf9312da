// devio_sim.cpp: the host's device seam: paths with a model go to sim/, the rest to the kernel.
#include "devio.h"
#include "sim.h"
#include "i2c_sim.h"
#include "watch_sim.h"
#include "platform.h"
#include "engines.h"
#include "rpc_link.h"
#include "irrp.h"
#include "disc_drive.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

struct Model {
    std::string prefix;
    Opener open;
};

// A built-in model: plain data, so the table is never destroyed under a thread that opens.
struct BuiltIn {
    const char* prefix;
    std::unique_ptr<Node> (*open)(const char* path, int flags, mode_t mode, int* fd);
};

// Models built into the simulated player, one line per device family.
constexpr BuiltIn kBuiltIn[] = {
    {"/dev/mtd/", open_mtd},
    {"/dev/mtdblock/", open_mtd},
    {"/dev/platform0", open_platform},
    {"/dev/rpc/", open_rpc},
    {"/dev/i2c/", open_i2c},
    {"/dev/watch", open_watch},
    {"/dev/lyrix_irrp", open_irrp},
    // Optical drives: a node without a simulated drive is refused, never the kernel's.
    {"/dev/cdrom", open_disc},
    {"/dev/dvd", open_disc},
    {"/dev/sr", open_disc},
    {"/dev/se0", open_se},
    // Disks: an image under sim_dir()/disk, never the machine's own disks.
    {"/dev/sd", open_disk},
};

struct Registry {
    std::mutex lock;
    std::vector<Model> added;                    // by register_model, searched first
    std::map<int, std::shared_ptr<Node>> open;   // descriptor -> node
};

// Made once and never destroyed: a process may exit() while its threads (the RPC server
// threads, a model's engine) still open, read or close through the seam. It stays reachable
// from this static, so the leak check does not count it.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

Opener find_opener(const char* path)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const Model& m : r.added)
        if (strncmp(path, m.prefix.c_str(), m.prefix.size()) == 0)
            return m.open;
    for (const BuiltIn& m : kBuiltIn)
        if (strncmp(path, m.prefix, strlen(m.prefix)) == 0)
            return m.open;
    return nullptr;
}

std::shared_ptr<Node> node_of(int fd)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}

}  // namespace

ssize_t Node::read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t Node::write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
off_t Node::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int Node::ioctl(int, unsigned long, void*)
{
    errno = ENOTTY;
    return -1;
}

void* Node::mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(addr, len, prot, flags, fd, offset);
}

int Node::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

void register_model(const std::string& prefix, Opener opener)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    std::erase_if(r.added, [&](const Model& m) { return m.prefix == prefix; });
    if (opener)
        r.added.insert(r.added.begin(), Model{prefix, std::move(opener)});
}

std::string sim_dir()
{
    const char* dir = getenv("PLAYER_SIM_DIR");
    return dir && *dir ? dir : "/sim";
}

// One write of the whole line to a file opened for appending: lines of concurrent writers
// never interleave, and a line costs three system calls (models log from hot paths).
void log_line(const char* model, const char* fmt, ...)
{
    char small[512];
    std::vector<char> large;
    char* line = small;
    va_list ap;
    va_start(ap, fmt);
    int length = vsnprintf(small, sizeof small - 1, fmt, ap);
    va_end(ap);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) >= sizeof small - 1) {
        large.resize(static_cast<size_t>(length) + 2);
        va_start(ap, fmt);
        vsnprintf(large.data(), large.size() - 1, fmt, ap);
        va_end(ap);
        line = large.data();
    }
    line[length] = '\n';
    std::string path = sim_dir() + "/log/" + model + ".log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, static_cast<size_t>(length) + 1);
    (void)written;
    close(fd);
}

}  // namespace sim

using sim::node_of;

int devio_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    sim::Opener opener = path ? sim::find_opener(path) : nullptr;
    if (!opener)
        return open(path, flags, mode);
    int fd = -1;
    std::unique_ptr<sim::Node> node = opener(path, flags, mode, &fd);
    if (!node)
        return -1;
    sim::Registry& r = sim::registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.open[fd] = std::move(node);
    return fd;
}

ssize_t devio_read(int fd, void* buf, size_t len)
{
    auto node = node_of(fd);
    return node ? node->read(fd, buf, len) : read(fd, buf, len);
}

ssize_t devio_write(int fd, const void* buf, size_t len)
{
    auto node = node_of(fd);
    return node ? node->write(fd, buf, len) : write(fd, buf, len);
}

off_t devio_lseek(int fd, off_t offset, int whence)
{
    auto node = node_of(fd);
    return node ? node->lseek(fd, offset, whence) : lseek(fd, offset, whence);
}

int devio_ioctl(int fd, unsigned long request, void* arg)
{
    auto node = node_of(fd);
    return node ? node->ioctl(fd, request, arg) : ioctl(fd, request, arg);
}

void* devio_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset)
{
    auto node = node_of(fd);
    return node ? node->mmap(addr, len, prot, flags, fd, offset) : mmap(addr, len, prot, flags, fd, offset);
}

int devio_munmap(void* addr, size_t len) { return munmap(addr, len); }

int devio_fstat(int fd, struct stat* st)
{
    auto node = node_of(fd);
    return node ? node->fstat(fd, st) : fstat(fd, st);
}

int devio_close(int fd)
{
    {
        sim::Registry& r = sim::registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.open.erase(fd);
    }
    return close(fd);
}

int devio_yield(void)
{
    return sim::movedata_help() ? 0 : sched_yield();
}

// The models write through to their files, so a flush of the host's disks (what sync(2) would
// cost: every dirty page of the machine) buys the simulated player nothing.
void devio_sync(void) {}
