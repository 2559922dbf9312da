// descio.cpp: descriptor reads and writes that wait with poll, one bounded wait per step.
#include "descio.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits until fd is ready for events, at most wait_ms and never past deadline_ms: 0,
// ETIMEDOUT, or EBUSY when the wait itself fails.
int wait_ready(int fd, short events, int wait_ms, int64_t deadline_ms)
{
    struct pollfd p = {fd, events, 0};
    for (;;) {
        // Worked out again on each pass, so a wait cut short by a signal resumes with only the
        // time left before the deadline.
        const int wait = descio_step_wait(wait_ms, deadline_ms);
        // A zero wait may also come from a wait_ms of 0, which still deserves one poll, so the
        // clock is asked again before giving up.
        if (wait == 0 && deadline_ms != DESCIO_NO_DEADLINE && descio_now_ms() >= deadline_ms)
            return ETIMEDOUT;
        int n = poll(&p, 1, wait);
        // An error or hang-up also counts as ready: the read or write that follows then reports
        // the real cause.
        if (n > 0)
            return 0;
        if (n == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return EBUSY;
    }
}

// One write of the bytes; on a socket without SIGPIPE, so that a peer that went away is
// an EPIPE, not the end of the process.
ssize_t write_once(int fd, const char* p, size_t n)
{
    // A descriptor that is not a socket fails here with ENOTSOCK before any byte moves, and plain
    // write takes over.
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        r = write(fd, p, n);
    return r;
}

}  // namespace

int64_t descio_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int descio_step_wait(int wait_ms, int64_t deadline_ms)
{
    if (deadline_ms == DESCIO_NO_DEADLINE)
        return wait_ms;
    const int64_t left = deadline_ms - descio_now_ms();
    // With wait_ms 5000, 1200 ms left gives 1200, 8000 left gives 5000, and a passed deadline
    // gives 0. The cast fits because left is below an int there.
    return left <= 0 ? 0 : left < wait_ms ? static_cast<int>(left) : wait_ms;
}

int write_fully_within(int fd, const void* bytes, size_t count, int wait_ms, int64_t deadline_ms)
{
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        // The wait starts afresh for each piece, so wait_ms limits one stall and only the deadline
        // limits the whole transfer. Pieces written before a failure stay written.
        if (int e = wait_ready(fd, POLLOUT, wait_ms, deadline_ms))
            return e;
        ssize_t n = write_once(fd, p, count);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return errno;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

int read_fully_within(int fd, void* buffer, size_t count, int wait_ms, int64_t deadline_ms)
{
    char* p = static_cast<char*>(buffer);
    while (count > 0) {
        if (int e = wait_ready(fd, POLLIN, wait_ms, deadline_ms))
            return e;
        ssize_t n = read(fd, p, count);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return errno;
        }
        // End of input before count bytes arrived is an error; a count of 0 never gets here.
        if (n == 0)
            return EIO;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

int write_fully(int fd, const void* bytes, size_t count)
{
    return write_fully_within(fd, bytes, count, DESCIO_WAIT_MS);
}

int read_fully(int fd, void* buffer, size_t count)
{
    return read_fully_within(fd, buffer, count, DESCIO_WAIT_MS);
}

void* bt_read_file(const char* path, void* buffer, size_t* size)
{
    // On entry *size is the largest size accepted, 0 meaning no limit; it is overwritten only on
    // success.
    size_t limit = *size;
    if (buffer && limit == 0) {
        errno = EINVAL;  // a caller's buffer of unknown size
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int err = 0;
    struct stat st;
    void* data = nullptr;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (st.st_size < 0 || (limit > 0 && static_cast<unsigned long long>(st.st_size) > limit)) {
        err = EFBIG;
    } else {
        // The size is fixed here: a file that shrinks meanwhile ends in EIO, and bytes added later
        // are not read.
        size_t n = static_cast<size_t>(st.st_size);
        // malloc(0) may return null, which would pass for lack of memory on an empty file.
        data = buffer ? buffer : malloc(n > 0 ? n : 1);
        if (!data)
            err = ENOMEM;
        else if ((err = read_fully(fd, data, n)) == 0)
            *size = n;
    }
    close(fd);
    if (err) {
        if (!buffer)
            free(data);
        // Set last, since close and free may change errno.
        errno = err;
        return nullptr;
    }
    return data;
}
