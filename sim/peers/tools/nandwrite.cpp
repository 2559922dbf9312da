// nandwrite.cpp: stand-in for the nandwrite a firmware package carries: programs pages of a
// simulated NAND device from a file or standard input.
//
//   nandwrite [-e] [-y] [-n] [-o] [-s START] [-l LENGTH] DEVICE [INPUT|-]
//
// -o: the input holds each page's spare area after its data (page + OOB bytes per page), so
// a yaffs2 image goes in as it was built. -s: the first page's byte offset. -l: the input
// bytes to take (a last partial page is padded with 0xFF); without it, all of the input.
// -e, -y and -n are taken and have nothing to do here (no ECC, no bad blocks in the
// simulation). Input that ends before LENGTH bytes is an error, and so is a page beyond
// the device.
#include "flash_tool.h"
#include "program_usage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

const char* const kUsage = "usage: nandwrite [-e] [-y] [-n] [-o] [-s START] [-l LENGTH] DEVICE [INPUT|-]\n";

int usage()
{
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::answer_help(argc, argv, kUsage);
    if (!simtool::log_call("nandwrite", argc, argv))
        return 126;
    bool with_oob = false;
    uint64_t start = 0, length = 0;
    bool has_length = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "-e") || !strcmp(a, "-y") || !strcmp(a, "-n")) {
            continue;
        } else if (!strcmp(a, "-o")) {
            with_oob = true;
        } else if (!strcmp(a, "-s") || !strcmp(a, "-l")) {
            uint64_t value;
            if (i + 1 >= argc || !simtool::parse_number(argv[i + 1], &value))
                return usage();
            (a[1] == 's' ? start : length) = value;
            has_length |= a[1] == 'l';
            i++;
        } else {
            return usage();
        }
    }
    if (i >= argc || argc - i > 2)
        return usage();
    const char* device_path = argv[i];
    const char* input = i + 1 < argc ? argv[i + 1] : "-";

    simtool::NandDevice device;
    if (!device.open("nandwrite", device_path, simtool::call_line("nandwrite", argc, argv)))
        return 1;
    const uint32_t page = device.page_size();
    const uint32_t oob = with_oob ? device.oob_size() : 0;
    if (start % page != 0) {
        fprintf(stderr, "nandwrite: start 0x%llx is not page aligned\n", static_cast<unsigned long long>(start));
        return 1;
    }
    int in = strcmp(input, "-") == 0 ? 0 : open(input, O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "nandwrite: %s: %s\n", input, strerror(errno));
        return 1;
    }

    std::vector<uint8_t> record(page + oob);
    uint64_t taken = 0;
    for (uint64_t at = start;; at += page) {
        size_t want = record.size();
        if (has_length) {
            if (taken >= length)
                break;
            want = static_cast<size_t>(std::min<uint64_t>(want, length - taken));
        }
        ssize_t got = simtool::read_full(in, record.data(), want);
        if (got < 0) {
            fprintf(stderr, "nandwrite: read error: %s\n", strerror(errno));
            return 1;
        }
        if (has_length && static_cast<size_t>(got) < want) {
            fprintf(stderr, "nandwrite: input ended after %llu of %llu bytes\n",
                    static_cast<unsigned long long>(taken + static_cast<uint64_t>(got)),
                    static_cast<unsigned long long>(length));
            return 1;
        }
        if (got == 0)
            break;
        taken += static_cast<uint64_t>(got);
        std::fill(record.begin() + got, record.end(), 0xFF);
        if (!device.program(at, record.data(), oob ? record.data() + page : nullptr))
            return 1;
        if (!has_length && static_cast<size_t>(got) < record.size())
            break;
    }
    if (in != 0)
        close(in);
    return 0;
}
