// fuzz_edid_report.cpp: the console and report EDID decoders over arbitrary EDID bytes, each
// given an exact 256-byte copy so that a read past it is caught, and the report's EDID read
// from a simulated TV holding those bytes into an exact 512-byte buffer.
#include "hdmi_diag.h"
#include "hdmi_private.h"

#include "i2c_sim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz-edid-report-XXXXXX";
    if (mkdtemp(dir))
        setenv("PLAYER_SIM_DIR", dir, 1);
    hdmi::g_sleep = [](uint32_t) {};  // the DDC reads' pauses
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    HDMI_OpenReportStream("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> edid(256, 0x0f);
    memcpy(edid.data(), data, size < 256 ? size : 256);
    ShowEDIDData(nullptr, edid.data());
    ShowEDIDData_s(nullptr, edid.data());
    if (strlen(HDMI_GetTVName()) > 13)
        __builtin_trap();

    // The simulated DDC read is slow next to the decoders: one input in 32 takes it.
    if (!size || (data[size - 1] & 31) != 0)
        return 0;
    sim::i2c::Config config;  // the TV holds the input, in whole blocks (at most 8)
    config.tv.edid.assign(data, data + (size < 1024 ? size : 1024));
    config.tv.edid.resize((config.tv.edid.size() + 127) / 128 * 128 ?: 128, 0);
    sim::i2c::configure(config);
    std::vector<uint8_t> buffer(512, 0x0f);
    CHdmiDriver driver;
    Read_EDID_s(&driver, buffer.data());
    return 0;
}
