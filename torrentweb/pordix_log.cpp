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

constexpr int LOG_FLAGS = O_RDWR | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC;
constexpr mode_t LOG_MODE = 0600;

struct LogFile {
    const char* path;
    int fd = -1;
    struct stat st {};

    explicit LogFile(const char* p) : path(p)
    {
        fd = open(path, LOG_FLAGS, LOG_MODE);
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
        fd = open(path, LOG_FLAGS, LOG_MODE);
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
