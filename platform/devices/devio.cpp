// devio.cpp: the player's device seam: every call is the system call itself.
#include "devio.h"

#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// Hands each call straight to the kernel and returns its result with errno untouched, without
// retrying, so interrupted calls and short transfers are left to the caller.
int devio_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    // The mode argument is read only with O_CREAT, since other callers may not pass one.
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        // Fetched as int because variadic arguments narrower than int arrive promoted.
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open(path, flags, mode);
}

ssize_t devio_read(int fd, void* buf, size_t len) { return read(fd, buf, len); }
ssize_t devio_write(int fd, const void* buf, size_t len) { return write(fd, buf, len); }
off_t devio_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int devio_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

void* devio_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, len, prot, flags, fd, offset);
}

int devio_munmap(void* addr, size_t len) { return munmap(addr, len); }
int devio_fstat(int fd, struct stat* st) { return fstat(fd, st); }
int devio_close(int fd) { return close(fd); }
int devio_yield(void) { return sched_yield(); }
void devio_sync(void) { sync(); }
