// member_copy.cpp: copies one package member into a flash file the installer's way (the
// package stream read by libtar, written 512 bytes at a time with its byte sum) and the
// plain tools' way (tar -xOf | dd), best of several runs each, and prints the ratio.
#include "devio.h"
#include "installer.h"
#include "package.h"
#include "shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double installer_copy(const char* package, const char* member, const char* flash, uint32_t size)
{
    auto start = std::chrono::steady_clock::now();
    char command[512];
    if (!package_stream_command(command, sizeof command, package, nullptr))
        exit(1);
    int fd = devio_open(flash, O_WRONLY);
    uint32_t sum = 0;
    {
        PackageStream stream(command);
        if (fd < 0 || update_image_from_tarfd(fd, stream.fd(), 0, static_cast<int>(size), member, &sum) != 0)
            exit(1);
    }
    devio_close(fd);
    return seconds_since(start);
}

double reference_copy(const char* package, const char* member, const char* flash)
{
    std::string command = "tar -xOf " + shell_quote(package) + " " + shell_quote(member) +
                          " | dd of=" + shell_quote(flash) + " conv=notrunc status=none";
    auto start = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0)
        exit(1);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s PACKAGE MEMBER FLASH_FILE\n", argv[0]);
        return 2;
    }
    const char *package = argv[1], *member = argv[2], *flash = argv[3];
    uint32_t size = 0;
    {
        char command[512];
        if (!package_stream_command(command, sizeof command, package, nullptr))
            return 1;
        PackageStream stream(command);
        if (tar_get_filesize(stream.fd(), member, &size) != 0) {
            fprintf(stderr, "%s: no member %s\n", package, member);
            return 1;
        }
    }
    double ours = 1e9, reference = 1e9;
    for (int i = 0; i < 5; i++) {
        ours = std::min(ours, installer_copy(package, member, flash, size));
        reference = std::min(reference, reference_copy(package, member, flash));
    }
    printf("member %s, %u bytes\n", member, size);
    printf("installer path  : %.3f s\n", ours);
    printf("tar -xOf | dd   : %.3f s\n", reference);
    printf("ratio           : %.2f\n", ours / reference);
    return 0;
}
