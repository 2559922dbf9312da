// util_files.cpp: file probes, recursive directory creation and the UTF-16 line reader.
#include "util.h"
#include "util_private.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Opens for reading without waiting for a FIFO's writer or a device; closes at once.
bool opens(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir that counts a directory already there (made meanwhile, perhaps) as done.
bool makeOrFind(const std::string& path, mode_t mode, bool* created)
{
    if (mkdir(path.c_str(), mode) == 0) {
        *created = true;
        return true;
    }
    *created = false;
    return errno == EEXIST && isDirectory(path);
}

}  // namespace

int fileExists(const char* path)
{
    return path && opens(path) ? 1 : 0;
}

int mediaFileExists(char* path, int mode, int slot)
{
    if (path && mode == MEDIA_ACCESS_DISC)
        return discFileExists(path, slot);
    if (!path || (mode != MEDIA_ACCESS_FILE && mode != MEDIA_ACCESS_FILE_UDF))
        return 0;
    if (opens(path))
        return 1;
    return ifoToBup(path) && opens(path) ? 1 : 0;
}

// Walks up from the path to the first level that exists or can be made, then makes the
// levels below it in order.
int mkdirRecursive(const char* path, mode_t mode)
{
    if (!path || !*path)
        return -1;
    std::string level = path;
    while (level.size() > 1 && level.back() == '/')
        level.pop_back();
    printf("IN : %s\n", level.c_str());
    if (level == "/")
        return 1;
    std::vector<std::string> missing;
    for (;;) {
        bool created;
        if (makeOrFind(level, mode, &created)) {
            if (missing.empty())
                return created ? 2 : 1;
            break;
        }
        if (errno != ENOENT)
            return -1;
        size_t slash = level.find_last_of('/');
        if (slash == std::string::npos) {
            printf("Error \n");
            return -1;
        }
        missing.push_back(level);
        level.resize(slash);
        while (level.size() > 1 && level.back() == '/')
            level.pop_back();
        if (level.empty())
            level.push_back('/');  // the root
        printf("IN : %s\n", level.c_str());
        if (level == "/")
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        printf("OUT : %s\n", it->c_str());
        bool created;
        if (!makeOrFind(*it, mode, &created))
            return -1;
    }
    return 2;
}

char* readLineUtf16(char* buffer, int size, FILE* stream, int charset)
{
    if (!buffer || !stream || size <= 0)
        return nullptr;
    if (charset != 1 && charset != 2)
        return fgets(buffer, size, stream);
    if (size < 4)
        return nullptr;
    const int limit = (size - 2) & ~1;  // whole units, with room for the two zero bytes
    const unsigned char newline[2] = {static_cast<unsigned char>(charset == 1 ? 0x0A : 0x00),
                                      static_cast<unsigned char>(charset == 1 ? 0x00 : 0x0A)};
    int length = 0;
    while (length < limit) {
        unsigned char unit[2];
        if (fread(unit, 1, 2, stream) != 2)
            break;  // end of input; an odd last byte is dropped
        memcpy(buffer + length, unit, 2);
        length += 2;
        if (!memcmp(unit, newline, 2))
            break;
    }
    if (length == 0)
        return nullptr;
    buffer[length] = buffer[length + 1] = 0;
    return buffer;
}
