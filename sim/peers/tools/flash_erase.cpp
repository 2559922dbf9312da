// flash_erase.cpp: stand-in for the flash_erase a firmware package carries: erases blocks of
// a simulated NAND device (data and spare area back to 0xFF).
//
//   flash_erase DEVICE START COUNT
//
// START is a byte offset on an erase block boundary; COUNT blocks are erased, 0 meaning every
// block from START to the end of the device.
#include "flash_tool.h"
#include "program_usage.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const char* const usage = "usage: flash_erase DEVICE START COUNT\n";
    sim::answer_help(argc, argv, usage);
    if (!simtool::log_call("flash_erase", argc, argv))
        return 126;
    uint64_t start = 0, count = 0;
    if (argc != 4 || !simtool::parse_number(argv[2], &start) || !simtool::parse_number(argv[3], &count))
        sim::usage_exit(usage, 2);
    simtool::NandDevice device;
    if (!device.open("flash_erase", argv[1], simtool::call_line("flash_erase", argc, argv)))
        return 1;
    const uint32_t block = device.erase_size();
    if (start % block != 0 || start >= device.size()) {
        fprintf(stderr, "flash_erase: start 0x%llx is not a block of the device\n",
                static_cast<unsigned long long>(start));
        return 1;
    }
    if (count == 0)
        count = (device.size() - start) / block;
    if (count > (device.size() - start) / block) {
        fprintf(stderr, "flash_erase: %llu blocks from 0x%llx pass the end of the device\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(start));
        return 1;
    }
    for (uint64_t i = 0; i < count; i++)
        if (!device.erase(start + i * block))
            return 1;
    return 0;
}
