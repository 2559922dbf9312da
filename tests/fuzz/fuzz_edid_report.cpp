// fuzz_edid_report.cpp: the console and report EDID decoders over arbitrary EDID bytes, each
// given an exact 256-byte copy so that a read past it is caught.
#include "hdmi_diag.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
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
    return 0;
}
