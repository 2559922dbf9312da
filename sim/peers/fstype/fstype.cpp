// fstype.cpp: the file-system type of the simulated player's mount table, preloaded into a
// program (LD_PRELOAD) that asks statfs for it. The sandbox mounts nothing: its /proc/mounts
// is a file that tests write (or the mount stand-in appends to). A path whose deepest mount
// point in that table has the type "vfat" or "msdos" is answered with the FAT type
// (0x4D44); every other answer, failures included, is the kernel's own.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr long FAT_TYPE = 0x4D44;
constexpr size_t MOUNTS_MAX = 1 << 20;

// A field of /proc/mounts with its octal escapes ("\040" for a blank) undone.
std::string unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether the mount point holds path as whole components.
bool holds(const std::string& point, const std::string& path)
{
    if (point == "/")
        return true;
    return path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/');
}

std::string read_mounts()
{
    std::string text;
    int fd = open("/proc/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t n;
    while (text.size() < MOUNTS_MAX && ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Whether the deepest mount point that holds path (of two on one point, the later) is FAT.
bool on_fat(const char* path)
{
    char resolved[PATH_MAX];
    if (!realpath(path, resolved))
        return false;
    const std::string mounts = read_mounts();
    size_t best = 0;
    bool fat = false, found = false;
    size_t start = 0;
    while (start < mounts.size()) {
        size_t end = mounts.find('\n', start);
        if (end == std::string::npos)
            end = mounts.size();
        std::string fields[3];
        size_t at = start;
        int got = 0;
        for (; got < 3; got++) {
            while (at < end && (mounts[at] == ' ' || mounts[at] == '\t'))
                at++;
            size_t stop = at;
            while (stop < end && mounts[stop] != ' ' && mounts[stop] != '\t')
                stop++;
            if (stop == at)
                break;
            fields[got] = mounts.substr(at, stop - at);
            at = stop;
        }
        start = end + 1;
        if (got < 3)
            continue;
        const std::string point = unescape(fields[1]);
        if (holds(point, resolved) && (!found || point.size() >= best)) {
            found = true;
            best = point.size();
            fat = fields[2] == "vfat" || fields[2] == "msdos";
        }
    }
    return fat;
}

template <typename Fn, typename Buf>
int answer(const char* name, const char* path, Buf* buf)
{
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int r = real(path, buf);
    if (r == 0) {
        const int saved = errno;
        if (on_fat(path))
            buf->f_type = FAT_TYPE;
        errno = saved;
    }
    return r;
}

}  // namespace

extern "C" {

int statfs(const char* path, struct statfs* buf)
{
    return answer<int (*)(const char*, struct statfs*)>("statfs", path, buf);
}

int statfs64(const char* path, struct statfs64* buf)
{
    return answer<int (*)(const char*, struct statfs64*)>("statfs64", path, buf);
}

}
