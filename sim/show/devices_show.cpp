// devices_show.cpp: reads the simulated TV's EDID over I2C (blocks 2 and up through the E-DDC
// segment pointer), records a performance log from two named threads and dumps it as a VCD
// file, and arms, reads and clears the watch point; for tools/demo.
#include "program_usage.h"
#include "i2c.h"
#include "perflog.h"
#include "pli.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs three device checks in turn and combines their results into the exit status. show_edid
// works over I2C and is called before pli_init, which main runs ahead of the log and the watch
// point. A failure in one check does not stop the later ones, but a failing pli_init ends the
// program at once.
HRESULT read_block(unsigned b, uint8_t* out)
{
    uint8_t offset = b % 2 ? 128 : 0;
    if (b < 2)
        return I2C_Read(0, 0x50, 1, &offset, 128, out, 0);
    // A segment covers two 128-byte blocks, the odd one at offset 128: block 3 is segment 1,
    // offset 128. The three messages form one transfer because the segment pointer falls back to 0
    // at a stop.
    uint8_t segment = static_cast<uint8_t>(b / 2);
    i2c_msg msgs[3] = {{0x30, 0, 1, &segment}, {0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 128, out}};
    return I2C_XferMsg(0, msgs, 3);
}

int show_edid(const std::string& folder)
{
    std::vector<uint8_t> edid(128);
    if (read_block(0, edid.data()) != S_OK) {
        printf("  the TV does not answer at 0x50\n");
        return 1;
    }
    // Byte 126 counts the extension blocks after the first, so 0 gives one block and 255 gives
    // 256, whose highest segment is 127.
    unsigned blocks = 1 + edid[126];
    edid.resize(blocks * 128);
    for (unsigned b = 1; b < blocks; ++b)
        if (read_block(b, edid.data() + b * 128) != S_OK) {
            printf("  block %u: no answer\n", b);
            return 1;
        }
    uint8_t reg = 0x40, power = 0;
    HRESULT probe = I2C_Read(0, 0x3A, 1, &reg, 1, &power, 0);
    printf("  EDID: %u blocks read over I2C bus 0 (blocks 2 and up through the segment pointer)\n", blocks);
    printf("  power probe at 0x3A: %s", probe == S_OK ? "answers" : "no answer");
    if (probe == S_OK)
        printf(", register 0x40 = 0x%02x", power);
    // Tries a bus beyond the two that exist; the answer is printed and does not change the result.
    printf("\n  bus 2: %s\n", I2C_Write(2, 0x50, 1, &reg, 0) == S_OK ? "S_OK" : "S_FALSE (there are two buses)");
    I2C_UnInit();
    std::string path = folder + "/edid.bin";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(edid.data(), 1, edid.size(), f) != edid.size()) {
        perror(path.c_str());
        return 1;
    }
    fclose(f);
    return 0;
}

int show_log(const std::string& folder)
{
    if (pli_logInit(0) != 0)
        return 1;
    auto worker = [](const char* name, uint32_t event) {
        for (int i = 0; i < 3; ++i) {
            pli_setTaskName(name);  // the driver logs a switch to the naming task
            pli_logCommand11(event);
        }
    };
    std::thread a(worker, "decoder", 1);
    // Joined before the second thread starts, so the decoder's three events are logged ahead of
    // the other thread's.
    a.join();
    std::thread b(worker, "ui loop", 2);
    b.join();
    printf("  ");
    int answer = pli_logDump((folder + "/perf.vcd").c_str());
    pli_logUninit();
    return answer;
}

int show_watch()
{
    uint32_t address = 0, mode = 0;
    int set = pli_setWatchPoint(0x80401004, 0x1);
    int got = pli_getWatchPoint(&address, &mode);
    printf("  set 0x80401004 (store): %d; read back: %d, address 0x%08x mode %u; clear: %d\n", set, got, address,
           mode, pli_clearWatchPoint());
    // The result of the clear is printed above but does not count here.
    return set == 1 && got == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 1, 1, "usage: devices-show FOLDER (edid.bin and perf.vcd are written there)\n");
    printf("I2C:\n");
    int status = show_edid(argv[1]);
    if (pli_init() != 0)
        return 1;
    printf("Performance log:\n");
    status |= show_log(argv[1]);
    printf("Watch point:\n");
    status |= show_watch();
    pli_freeAllMemory();
    pli_close();
    return status;
}
