// storage.cpp: download directories on the storage: the check that a directory is usable,
// creating it when missing, and the read-write remount of the read-only partition that
// holds it.
#include "btjobs.h"

#include "partition.h"
#include "shell.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

constexpr const char* MOUNTS = "/proc/mounts";

// Whether path lies in the tree of dir: dir itself or below it, whole components only.
bool in_tree(std::string_view path, std::string_view dir)
{
    if (dir == "/")
        return !path.empty() && path[0] == '/';
    if (path.substr(0, dir.size()) != dir)
        return false;
    return path.size() == dir.size() || path[dir.size()] == '/';
}

bool first_option_ro(std::string_view options)
{
    return options.substr(0, options.find(',')) == "ro";
}

bool read_only(const char* path)
{
    struct statvfs st;
    return statvfs(path, &st) != 0 || (st.f_flag & ST_RDONLY) != 0;
}

}  // namespace

int bt_remount_partition(const char* path)
{
    if (in_tree(path, download_dflt))
        return 0;
    std::ifstream mounts(MOUNTS);
    std::string line, best;
    bool found = false, best_ro = false;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, dir, type, options;
        if (!(fields >> device >> dir >> type >> options))
            continue;
        std::string mount_point = mounts_unescape(dir);
        if (!in_tree(path, mount_point))
            continue;
        // The deepest mount point holds the path; of two on the same point the later one
        // is mounted over the earlier.
        if (!found || mount_point.size() >= best.size()) {
            best = mount_point;
            best_ro = first_option_ro(options);
            found = true;
        }
    }
    if (!found || !best_ro)
        return 0;
    std::string command = "mount -o remount rw " + shell_quote(best);
    return shell_run(command.c_str()) == 0 ? 0 : -1;
}

int bt_check_dir(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return -1;
        if (!read_only(path))
            return 0;
        // A remount that fails, or leaves the file system read-only, leaves the directory
        // unusable for downloads.
        return bt_remount_partition(path) == 0 && !read_only(path) ? 0 : -1;
    }
    if (bt_remount_partition(path) != 0)
        return -1;
    if (mkdir(path, 0777) == 0)
        return 0;
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}
