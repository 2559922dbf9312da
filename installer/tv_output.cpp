// tv_output.cpp: the television side of the installer: the TV system from the board file.
#include "installer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kBoardParameters = "/sys/taveric_boards/system_parameters";
constexpr size_t kBoardFileMax = 64 * 1024;  // far more than any board file holds

}  // namespace

int get_tv_system()
{
    int tv = TV_SYSTEM_NTSC;
    int fd = open(kBoardParameters, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Can not open system parameters file! (%s)\n", strerror(errno));
        return tv;
    }
    // The whole file at once: a key or value that straddles two reads is still found, and
    // nothing is searched past the bytes read.
    std::string text;
    char piece[256];
    while (text.size() < kBoardFileMax) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(piece, static_cast<size_t>(got));
    }
    close(fd);
    size_t key = text.find("tv_system");
    size_t equals = key == std::string::npos ? std::string::npos : text.find('=', key);
    if (equals != std::string::npos) {
        const char* value = text.c_str() + equals + 1;
        if (strncmp(value, "NTSC", 4) == 0)
            tv = TV_SYSTEM_NTSC;
        else if (strncmp(value, "PAL", 3) == 0)
            tv = TV_SYSTEM_PAL;
    }
    printf("\nGot encoding system: %d (%s)\n", tv, tv ? "NTSC" : "PAL");
    return tv;
}
