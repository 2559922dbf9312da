// fuzz_package.cpp: the installer's tar walks over arbitrary package bytes fed through a pipe
// in small chunks, as wget or unlzma deliver them.
#include "installer.h"
#include "package.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Feeds data to a pipe from a thread, in chunks of 1 to 97 bytes.
class Feeder {
public:
    Feeder(const uint8_t* data, size_t size)
    {
        if (pipe(fds_) != 0)
            abort();
        writer_ = std::thread([this, data, size] {
            size_t at = 0, step = 1;
            while (at < size) {
                size_t n = std::min(size - at, step);
                if (write(fds_[1], data + at, n) != static_cast<ssize_t>(n))
                    break;
                at += n;
                step = step % 97 + 13;
            }
            close(fds_[1]);
        });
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    signal(SIGPIPE, SIG_IGN);
    freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        Feeder feed(data, size);
        package_member list[PACKAGE_MEMBERS_MAX];
        int count = tar_get_all_filesize(feed.fd(), list, PACKAGE_MEMBERS_MAX);
        uint32_t member_size = 0;
        if (count > 0)
            lookup_file_size(count, list, "a", &member_size);
    }
    {
        Feeder feed(data, size);
        uint32_t member_size = 0;
        tar_get_filesize(feed.fd(), "*.img", &member_size);
    }
    {
        Feeder feed(data, size);
        int flash = open("/dev/null", O_WRONLY);
        uint32_t sum = 0;
        update_image_from_tarfd(flash, feed.fd(), 0, 4096, "*", &sum);
        close(flash);
    }
    return 0;
}
