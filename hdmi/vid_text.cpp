// vid_text.cpp: the one-line CEA-861 description of each VID, and its console printer.
#include "hdmi_private.h"
#include "vid_text.h"

namespace {

// Prints a VID as its number followed by a fixed description, to a given stream or, through
// ShowVidFormat, to the console.
const char* const kVidText[35] = {
    "No Video Code Available (Used with AVI InfoFrame only) \n",
    "640  480  p  59.94/60Hz  4:3\n",
    "720  480  p  59.94/60Hz  4:3(support)\n",
    "720  480  p  59.94/60Hz  16:9(support)\n",
    "1280  720  p  59.94/60Hz  16:9(support)\n",
    "1920  1080  i  59.94/60Hz  16:9(support)\n",
    "720(1440)  480  i  59.94/60Hz  4:3(support)\n",
    "720(1440)  480  i  59.94/60Hz  16:9(support)\n",
    "720(1440)  240  p  59.94/60Hz  4:3\n",
    "720(1440)  240  p  59.94/60Hz  16:9\n",
    "(2880)  480  i  59.94/60Hz  4:3\n",
    "(2880)  480  i  59.94/60Hz  16:9\n",
    "(2880)  240  p  59.94/60Hz  4:3\n",
    "(2880)  240  p  59.94/60Hz  16:9\n",
    "1440  480  p  59.94/60Hz  4:3\n",
    "1440  480  p  59.94/60Hz  16:9\n",
    "1920  1080  p  59.94/60Hz  16:9\n",
    "720  576  p  50 Hz  4:3(support)\n",
    "720  576  p  50 Hz  16:9(support)\n",
    "1280  720  p  50 Hz  16:9(support)\n",
    "1920  1080  i  50 Hz  16:9(support)\n",
    "720(1440)  576  i  50 Hz  4:3(support)\n",
    "720(1440)  576  i  50 Hz  16:9(support)\n",
    "720(1440)  288  p  50 Hz  4:3\n",
    "720(1440)  288  p  50 Hz  16:9\n",
    "(2880)  576  i  50 Hz  4:3\n",
    "(2880)  576  i  50 Hz  16:9\n",
    "(2880)  288  p  50 Hz  4:3\n",
    "(2880)  288  p  50 Hz  16:9\n",
    "1440  576  p  50 Hz  4:3\n",
    "1440  576  p  50 Hz  16:9\n",
    "1920  1080  p  50 Hz  16:9\n",
    "1920  1080  p  23.97/24Hz  16:9\n",
    "1920  1080  p  25 Hz  16:9\n",
    "1920  1080  p  29.97/30Hz  16:9\n",
};

}  // namespace

void hdmi::print_vid(FILE* out, unsigned vid)
{
    // Keeps the low seven bits; in a CEA-861 short video descriptor bit 7 can mark a native
    // format. 0x85 becomes 5 and prints the 1920 1080 i line at 59.94/60Hz.
    vid &= 0x7f;
    fprintf(out, "VID=0x%02x\t", vid);
    // The VID is the index, so the order of the table matters, and this bound must change together
    // with the array size. The table ends at 34; 35 prints as reserved with 0x23. Table lines
    // bring their own newline.
    if (vid < 35)
        fputs(kVidText[vid], out);
    else
        fprintf(out, "Reserved for the Future VID=0x%x\n", vid);
    fflush(out);
}

void ShowVidFormat(unsigned vid)
{
    hdmi::print_vid(stdout, vid);
}
