// diag_tool.cpp: test helper: runs the EDID decoders and the page conversion on files.
//   hdmi_diag_tool report EDID OUT   ShowEDIDData_s of the EDID file into OUT; prints the TV
//                                    name and TVSupportYCbCr
//   hdmi_diag_tool console EDID      ShowEDIDData on standard output, then the capabilities
//   hdmi_diag_tool html TXT          txt2html; prints its answer
#include "hdmi_diag.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool load(const char* path, uint8_t edid[512])
{
    memset(edid, 0x0f, 512);
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    fread(edid, 1, 512, f);
    return fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    uint8_t edid[512];
    if (argc == 4 && strcmp(argv[1], "report") == 0 && load(argv[2], edid)) {
        if (!HDMI_OpenReportStream(argv[3]))
            return 1;
        const std::vector<uint8_t> exact(edid, edid + 256);  // a read past 256 bytes trips ASan
        ShowEDIDData_s(nullptr, exact.data());
        if (!HDMI_CloseReportStream())
            return 1;
        printf("name=%s\nycbcr=%d\n", HDMI_GetTVName(), HDMI_GetTVSupportYCbCr());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "console") == 0 && load(argv[2], edid)) {
        const std::vector<uint8_t> exact(edid, edid + 256);
        ShowEDIDData(nullptr, exact.data());
        printf("ycbcr=%d\nxvycc=%d\n", HDMI_GetTVSupportYCbCr(), HDMI_GetTVSupportxvYCC());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "html") == 0) {
        printf("%d\n", txt2html(argv[2]));
        return 0;
    }
    fprintf(stderr, "usage: hdmi_diag_tool report EDID OUT | console EDID | html TXT\n");
    return 2;
}
