// member_copy.cpp: copies one package member into a flash file the installer's way (the
// package stream read by libtar, written 512 bytes at a time with its byte sum) and the
// plain tools' way (tar -xOf | dd), best of several runs each, and prints the ratio (no goal set).
// bench_member_copy --smoke makes a small package with tar, copies its member both ways
// into two flash files and checks that they come out byte-identical; it judges no time.
#include "bench_support.h"
#include "devio.h"
#include "installer.h"
#include "package.h"
#include "shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

using bench::seconds_since;

double installer_copy(const char* package, const char* member, const char* flash, uint32_t size)
{
    auto start = std::chrono::steady_clock::now();
    char command[512];
    if (!package_stream_command(command, sizeof command, package, nullptr))
        return -1;
    int fd = devio_open(flash, O_WRONLY);
    uint32_t sum = 0;
    bool ok;
    {
        PackageStream stream(command);
        ok = fd >= 0 && update_image_from_tarfd(fd, stream.fd(), 0, static_cast<int>(size), member, &sum) == 0;
    }
    if (fd >= 0)
        devio_close(fd);
    return ok ? seconds_since(start) : -1;
}

double reference_copy(const char* package, const char* member, const char* flash)
{
    std::string command = "tar -xOf " + shell_quote(package) + " " + shell_quote(member) +
                          " | dd of=" + shell_quote(flash) + " conv=notrunc status=none";
    auto start = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0)
        return -1;
    return seconds_since(start);
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

int smoke()
{
    char dir[] = "/tmp/bench-member-copy.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = dir;
    std::string member(200 * 1024 + 77, '\0');  // not a whole number of 512-byte blocks
    for (size_t i = 0; i < member.size(); i++)
        member[i] = static_cast<char>(i * 131 + i / 509);
    write_all(work + "/kernel.bin", member);
    write_all(work + "/ours", std::string(256 * 1024, '\xff'));
    write_all(work + "/reference", std::string(256 * 1024, '\xff'));
    const std::string package = work + "/pkg.tar";
    int status = 1;
    if (system(("tar -cf " + shell_quote(package) + " -C " + shell_quote(work) + " kernel.bin").c_str()) == 0) {
        installer_copy(package.c_str(), "kernel.bin", (work + "/ours").c_str(), static_cast<uint32_t>(member.size()));
        reference_copy(package.c_str(), "kernel.bin", (work + "/reference").c_str());
        const std::string ours = read_all(work + "/ours"), reference = read_all(work + "/reference");
        if (ours == reference && ours.compare(0, member.size(), member) == 0) {
            printf("member copy: %zu bytes, installer and tar -xOf | dd agree\n", member.size());
            status = 0;
        } else {
            fprintf(stderr, "bench_member_copy: the installer's copy differs from tar -xOf | dd's\n");
        }
    }
    std::filesystem::remove_all(work);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage = "usage: bench_member_copy PACKAGE MEMBER FLASH_FILE | --smoke\n";
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        }
    if (argc == 2 && strcmp(argv[1], "--smoke") == 0)
        return smoke();
    if (argc != 4) {
        fputs(usage, stderr);
        return 2;
    }
    const char *package = argv[1], *member = argv[2], *flash = argv[3];
    // The package stream's "command:" line and its dd's record counts come at every read of
    // the package: they go to /dev/null while the package is read, so that the figures stand alone.
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2), null = open("/dev/null", O_WRONLY);
    if (savedOut < 0 || savedErr < 0 || null < 0) {
        perror("bench_member_copy");
        return 1;
    }
    dup2(null, 1);
    dup2(null, 2);
    close(null);
    uint32_t size = 0;
    bool found = false;
    {
        char command[512];
        if (package_stream_command(command, sizeof command, package, nullptr)) {
            PackageStream stream(command);
            found = tar_get_filesize(stream.fd(), member, &size) == 0;
        }
    }
    double ours = 1e9, reference = 1e9;
    bool failed = !found;
    for (int i = 0; i < 5 && !failed; i++) {
        const double a = installer_copy(package, member, flash, size), b = reference_copy(package, member, flash);
        failed = a < 0 || b < 0;
        ours = std::min(ours, a);
        reference = std::min(reference, b);
    }
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    if (!found) {
        fprintf(stderr, "%s: no member %s\n", package, member);
        return 1;
    }
    if (failed) {
        fprintf(stderr, "bench_member_copy: a copy failed (the installer's or tar -xOf | dd's)\n");
        return 1;
    }
    printf("member %s, %u bytes\n", member, size);
    printf("installer path  : %.3f s\n", ours);
    printf("tar -xOf | dd   : %.3f s\n", reference);
    bench::print_ratio("installer path / tar -xOf | dd", ours, reference, 0);
    return 0;
}
