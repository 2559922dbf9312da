// edid_print.cpp: the array listing of an EDID that every EDID dump of the driver prints.
#include "hdmi_private.h"
#include "vid_text.h"

void hdmi::print_edid_array(FILE* out, const uint8_t* bytes, int count)
{
    fprintf(out, "\nunsigned char edid_data[%d]={\n", count);
    for (int i = 0; i < count; ++i) {
        fprintf(out, "0x%02x,", bytes[i]);
        if (i == count - 1)
            fputs("\b};\n\n", out);
        else if (i % 16 == 15)
            fputs(i == 127 && count == 256 ? "\n\n" : "\n", out);
    }
    fflush(out);
}

void ShowEDIDArray(const uint8_t edid[256])
{
    HDMI_LOG("[HDMI]: Content of EDID:\n");
    hdmi::print_edid_array(stdout, edid, 256);
}
