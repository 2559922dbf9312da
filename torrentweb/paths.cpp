// paths.cpp: the daemon's home directory and the absolute-path normaliser.
#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

char* find_btpd_dir()
{
    // BTPD_HOME is taken as it is, without "/.btpd" added. Each result is a fresh copy, because
    // the environment and the password entry own their texts; the caller frees it.
    if (const char* home = getenv("BTPD_HOME"))
        return strdup(home);
    const char* home = getenv("HOME");
    if (!home) {
        struct passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home)
        return nullptr;
    std::string dir = std::string(home) + "/.btpd";
    return strdup(dir.c_str());
}

int make_abs_path(const char* path, char* out)
{
    size_t len = strlen(path);
    if (len == 0)
        return EINVAL;
    std::string full;
    if (path[0] == '/') {
        if (len > ABS_PATH_SIZE - 1)
            return ENAMETOOLONG;
        full = path;
    } else {
        char cwd[ABS_PATH_SIZE];
        if (!getcwd(cwd, sizeof cwd))
            return errno;
        // The 1 counts the joining "/". Normalising never lengthens the path, so this check and
        // the one above also keep the final copy, with its NUL, inside out.
        if (strlen(cwd) + 1 + len > ABS_PATH_SIZE - 1)
            return ENAMETOOLONG;
        full = std::string(cwd) + "/" + path;
    }

    std::string norm;  // "/a/b" form; empty stands for the root
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        std::string_view part(full.data() + i, j - i);
        // Drops the last component: "/a/b/../c" goes from "/a/b" to "/a" and ends as "/a/c". At
        // the root nothing is left to drop, so "/.." stays "/". This works on the text alone;
        // symbolic links are not resolved.
        if (part == "..") {
            size_t slash = norm.rfind('/');
            norm.erase(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            norm += '/';
            norm += part;
        }
        i = j + 1;
    }
    if (norm.empty())
        norm.push_back('/');
    memcpy(out, norm.c_str(), norm.size() + 1);
    return 0;
}
