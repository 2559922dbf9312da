// disk.cpp: the simulated hard disks and USB sticks "/dev/sd*": each is an image file
// sim_dir()/disk/<name> (made with sfdisk on a file). A disk without an image does not exist,
// so no run ever reaches the machine's own disks; a short image reads short; an image with
// a "<name>.fail" file beside it answers EIO to every read. Disks are read-only.
#include "sim.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

class Disk : public Node {
public:
    Disk(std::string name, bool failing) : name_(std::move(name)), failing_(failing) {}
    ssize_t read(int fd, void* buf, size_t len) override
    {
        if (failing_) {
            log_line("disk", "%s: read of %zu bytes fails", name_.c_str(), len);
            errno = EIO;
            return -1;
        }
        return Node::read(fd, buf, len);
    }
    ssize_t write(int, const void*, size_t) override
    {
        errno = EBADF;
        return -1;
    }

private:
    std::string name_;
    bool failing_;
};

}  // namespace

std::unique_ptr<Node> open_disk(const char* path, int flags, mode_t, int* fd)
{
    const std::string name = std::string(path).substr(5);  // after "/dev/"
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        errno = ENOENT;
        return nullptr;
    }
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return nullptr;
    }
    const std::string image = sim_dir() + "/disk/" + name;
    struct stat st;
    if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return nullptr;
    }
    *fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0)
        return nullptr;
    const bool failing = access((image + ".fail").c_str(), F_OK) == 0;
    log_line("disk", "open %s", path);
    return std::make_unique<Disk>(name, failing);
}

}  // namespace sim
