// fileio.cpp: temporary files created exclusively, whole-file replacement through one and
// a rename; folder creation with parents.
#include "fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary files alive in this process, removed by an exit() that skips their owners.
std::mutex live_lock;
// Guarded by live_lock. The list is made on first use and never deleted, so it still exists when
// the exit handler walks it.
std::vector<std::string>* live = nullptr;

void remove_live_files()
{
    std::lock_guard<std::mutex> hold(live_lock);
    if (live)
        for (const std::string& path : *live)
            unlink(path.c_str());
}

void track(const std::string& path)
{
    std::lock_guard<std::mutex> hold(live_lock);
    if (!live) {
        live = new std::vector<std::string>;
        // Registered once, together with the list, so later files add no further handlers.
        atexit(remove_live_files);
    }
    live->push_back(path);
}

void untrack(const std::string& path)
{
    std::lock_guard<std::mutex> hold(live_lock);
    if (live)
        std::erase(*live, path);
}

// Makes a rename in the folder durable, as far as possible: a failed open or fsync is not
// reported.
void sync_dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "f" gives ".", "/f" gives "/" and "/a/b" gives "/a".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool is_dir(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TempFile::~TempFile()
{
    if (fd_ >= 0)
        close(fd_);
    remove();
}

// "/a/b" becomes "/a/.b." plus 12 hex digits. Staying in the target's folder matters because
// rename cannot cross file systems.
bool TempFile::create(const std::string& target, mode_t mode)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 8; attempt++) {
        unsigned char rnd[6];
        if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
            return false;
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                 rnd[5]);
        std::string path = dir + "." + base + suffix;
        // O_EXCL fails on any existing name, a dangling link included: nothing is followed.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = fd;
            path_ = path;
            track(path_);
            return true;
        }
        // Only a taken name is worth another try with new random bytes; other errors end the
        // attempts at once.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The caller must close the descriptor from here on, and flush any stream made from it before
// commit, which then has nothing left to close.
int TempFile::release_fd()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool TempFile::write_all(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd_, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 makes no progress and would loop forever, so it counts as a failure.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool TempFile::sync() { return fsync(fd_) == 0; }

bool TempFile::close_fd()
{
    int fd = release_fd();
    // A descriptor already released counts as closed. The result of close matters because some
    // file systems report a failed write only there.
    return fd < 0 || close(fd) == 0;
}

bool TempFile::commit(const std::string& target)
{
    // On failure path_ stays set, so the destructor still removes the temporary file.
    if (!close_fd() || rename(path_.c_str(), target.c_str()) != 0)
        return false;
    untrack(path_);
    path_.clear();
    return true;
}

void TempFile::remove()
{
    if (path_.empty())
        return;
    unlink(path_.c_str());
    untrack(path_);
    path_.clear();
}

WriteResult write_file_atomic(const char* path, const void* data, size_t size, mode_t mode,
                              bool durable)
{
    std::string target = path;
    TempFile tmp;
    if (!tmp.create(target, mode))
        return WriteResult::create_failed;
    // The order matters: data is written, then synced if durable, and only then renamed into
    // place. After any failure tmp's destructor cleans up.
    if (!tmp.write_all(data, size) || (durable && !tmp.sync()) || !tmp.commit(target))
        return WriteResult::write_failed;
    if (durable)
        sync_dir_of(target);
    return WriteResult::ok;
}

bool make_dirs(const char* path, mode_t mode)
{
    std::string p = path;
    // Starting at 1 skips a leading slash: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        // EEXIST also comes for a plain file; the final is_dir check catches one at path itself.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return is_dir(path);
}
