// pordix_log.cpp: the debug log: two files under /tmp/package/pordix/log used in turn, the
// older one started anew when both are full, and the log writer.
#include "pordix.h"

#include "fileio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int debugfd = -1;

namespace {

// The log folder lies under world-writable /tmp: a name is never followed when it is a link,
// and the open never waits on a planted FIFO.
constexpr int LOG_FLAGS = O_RDWR | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr mode_t LOG_MODE = 0600;

// A log file of its own: a regular file with no other name. Anything else at the name (a
// link, a FIFO, a folder, a hard link to another file) is removed and the log started anew.
int open_log_file(const char* path)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path, attempt == 0 ? LOG_FLAGS : LOG_FLAGS | O_EXCL, LOG_MODE);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
                return fd;
            close(fd);
        } else if (attempt > 0 || (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EMLINK)) {
            return -1;
        }
        // Not a log file of its own: its name is freed and a new file made (exclusively, so a
        // link planted again in between is not followed either).
        if (unlink(path) != 0 && errno != ENOENT && !(errno == EISDIR && rmdir(path) == 0))
            return -1;
    }
    return -1;
}

struct LogFile {
    const char* path;
    int fd = -1;
    struct stat st {};

    explicit LogFile(const char* p) : path(p)
    {
        fd = open_log_file(path);
        if (fd >= 0 && fstat(fd, &st) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~LogFile()
    {
        if (fd >= 0)
            close(fd);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool has_room() const { return fd >= 0 && static_cast<int64_t>(st.st_size) < PORDIX_LOG_LIMIT; }

    // Removes the file and opens it again, so created empty.
    void restart()
    {
        if (fd >= 0)
            close(fd);
        unlink(path);
        fd = open_log_file(path);
    }

    int release()
    {
        int r = fd;
        fd = -1;
        return r;
    }
};

}  // namespace

int pordix_open_log()
{
    // A fresh player has no /tmp/package at all: create the whole path.
    make_dirs(PORDIX_LOG_DIR, 0755);
    LogFile log1(PORDIX_LOG1), log2(PORDIX_LOG2);
    LogFile* chosen = nullptr;
    if (log1.has_room()) {
        chosen = &log1;
    } else if (log2.has_room()) {
        chosen = &log2;
    } else {
        // Both full: start the one changed earlier anew (log 1 when the times are equal).
        if (log1.fd >= 0 && log2.fd >= 0)
            chosen = log2.st.st_ctim.tv_sec < log1.st.st_ctim.tv_sec ? &log2 : &log1;
        else
            chosen = log1.fd >= 0 ? &log1 : &log2;
        chosen->restart();
    }
    return chosen->release();
}

int pordix_log(const char* format, ...)
{
    // The whole call is formatted first and written with one append, so that lines of
    // requests running at the same time never interleave inside a line.
    std::string text;
    va_list ap;
    va_start(ap, format);
    for (const char* p = format; *p; p++) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        p++;
        if (*p == '\0')
            break;
        if (*p == 'd') {
            text += std::to_string(va_arg(ap, int));
        } else if (*p == 's') {
            const char* s = va_arg(ap, const char*);
            text += s ? s : "(null)";
        } else if (*p == 'c') {
            text += static_cast<char>(va_arg(ap, int));
        }
    }
    va_end(ap);
    if (debugfd >= 0 && !text.empty()) {
        ssize_t n;
        do
            n = write(debugfd, text.data(), text.size());
        while (n < 0 && errno == EINTR);
    }
    return 0;
}
