// fuzz_package.cpp: the installer's tar walks over arbitrary package bytes. They read from an
// in-memory file (no process, thread or file system on the way), except for an input in 61,
// chosen by its size, that comes through a pipe in small chunks as wget or unlzma deliver it,
// so that the gathering of whole blocks from short reads is fuzzed too.
#include "installer.h"
#include "package.h"
#include "quiet_stdout.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes data to a pipe in chunks of 1 to 97 bytes. Left out of the coverage the fuzzer
// steers by: its own loop would otherwise pull the corpus towards the slow pipe path.
__attribute__((no_sanitize("coverage"))) void feed(int fd, const uint8_t* data, size_t size)
{
    size_t at = 0, step = 1;
    while (at < size) {
        size_t n = std::min(size - at, step);
        if (write(fd, data + at, n) != static_cast<ssize_t>(n))
            break;
        at += n;
        step = step % 97 + 13;
    }
    close(fd);
}

// Feeds data to a pipe from a thread.
class Feeder {
public:
    Feeder(const uint8_t* data, size_t size)
    {
        if (pipe(fds_) != 0)
            abort();
        writer_ = std::thread(feed, fds_[1], data, size);
    }
    ~Feeder()
    {
        close(fds_[0]);  // a reader that stopped early ends the writer with EPIPE
        writer_.join();
    }
    int fd() const { return fds_[0]; }

private:
    int fds_[2];
    std::thread writer_;
};

// The input in a memory file, read from its start by each walk.
class Memory {
public:
    Memory(const uint8_t* data, size_t size)
    {
        static const int fd = memfd_create("fuzz_package", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) ||
            lseek(fd, 0, SEEK_SET) != 0)
            abort();
        fd_ = fd;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The flash the image copy writes: an in-memory file too, made once.
int flash()
{
    static const int fd = memfd_create("fuzz_package_flash", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    return fd;
}

template <typename Source>
void walks(const uint8_t* data, size_t size)
{
    {
        Source feed(data, size);
        package_member list[PACKAGE_MEMBERS_MAX];
        int count = tar_get_all_filesize(feed.fd(), list, PACKAGE_MEMBERS_MAX);
        uint32_t member_size = 0;
        if (count > 0)
            lookup_file_size(count, list, "a", &member_size);
    }
    {
        Source feed(data, size);
        uint32_t member_size = 0;
        tar_get_filesize(feed.fd(), "a.img", &member_size);
    }
    {
        Source feed(data, size);
        uint32_t sum = 0;
        update_image_from_tarfd(flash(), feed.fd(), 0, 4096, "a", &sum);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    signal(SIGPIPE, SIG_IGN);
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size % 61 == 0)
        walks<Feeder>(data, size);
    else
        walks<Memory>(data, size);
    return 0;
}
