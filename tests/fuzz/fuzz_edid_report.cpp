// fuzz_edid_report.cpp: the console and report EDID decoders over arbitrary EDID bytes, each
// given an exact 256-byte copy so that a read past it is caught, and the report's EDID read
// with the input as the TV's EEPROM (up to 8 blocks, handed over in memory in place of the
// DDC) into an exact 512-byte buffer, whose result the report decodes next.
#include "hdmi_diag.h"
#include "hdmi_private.h"
#include "quiet_stdout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void check_tv_name()
{
    if (strlen(HDMI_GetTVName()) > 13)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    HDMI_OpenReportStream("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> edid(256, 0x0f);
    memcpy(edid.data(), data, size < 256 ? size : 256);
    ShowEDIDData(nullptr, edid.data());
    ShowEDIDData_s(nullptr, edid.data());
    check_tv_name();

    std::vector<uint8_t> buffer(512, 0x0f);
    hdmi::report_read_edid(hdmi::EdidBlocks::memory(data, size < 1024 ? size : 1024), buffer.data());
    ShowEDIDData_s(nullptr, buffer.data());
    check_tv_name();
    return 0;
}
