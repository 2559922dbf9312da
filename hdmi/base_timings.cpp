// base_timings.cpp: the video formats of the driver's table that an EDID's base block lists
// in its detailed and standard timings: the formats a DVI monitor without an extension is
// driven with.
#include "hdmi_private.h"

namespace {

struct Timing {
    uint8_t vid;
    uint16_t width, height;  // active lines of one field for interlaced formats
    bool interlaced;
    uint8_t hz;  // field rate; 59.94 Hz matches 60
};

// The table's formats by their CEA-861 timings (4:3 forms for 480 and 576 lines: a DVI
// monitor hears no aspect).
constexpr Timing kTimings[] = {
    {2, 720, 480, false, 60},    {4, 1280, 720, false, 60},  {5, 1920, 540, true, 60},
    {6, 1440, 240, true, 60},    {16, 1920, 1080, false, 60}, {17, 720, 576, false, 50},
    {19, 1280, 720, false, 50},  {20, 1920, 540, true, 50},  {21, 1440, 288, true, 50},
    {31, 1920, 1080, false, 50}, {32, 1920, 1080, false, 24},
};

int vid_of(int width, int height, bool interlaced, double hz)
{
    for (const Timing& t : kTimings)
        if (t.width == width && t.height == height && t.interlaced == interlaced && hz > t.hz - 1 && hz < t.hz + 1)
            return t.vid;
    return 0;
}

// A detailed timing descriptor's format, or 0 (a display descriptor, or no format of ours).
int detailed_vid(const uint8_t* d)
{
    const int clock = d[0] | d[1] << 8;  // 10 kHz units
    if (clock == 0)
        return 0;
    const int width = d[2] | (d[4] >> 4) << 8, hblank = d[3] | (d[4] & 15) << 8;
    const int height = d[5] | (d[7] >> 4) << 8, vblank = d[6] | (d[7] & 15) << 8;
    const bool interlaced = d[17] & 0x80;
    const double total = static_cast<double>(width + hblank) * (height + vblank + (interlaced ? 0.5 : 0));
    return total > 0 ? vid_of(width, height, interlaced, clock * 10000.0 / total) : 0;
}

// A standard timing's format: the two whose VESA timings are the CEA-861 ones (1280x720 and
// 1920x1080 at 60 Hz).
int standard_vid(uint8_t b1, uint8_t b2)
{
    if ((b1 == 1 && b2 == 1) || b1 == 0 || b2 >> 6 != 3)  // unused, or not 16:9
        return 0;
    const int width = (b1 + 31) * 8;
    return vid_of(width, width * 9 / 16, false, (b2 & 63) + 60);
}

}  // namespace

int hdmi::base_block_vids(const uint8_t block0[128], uint8_t vids[12])
{
    int count = 0;
    auto add = [&](int vid, bool native) {
        for (int i = 0; i < count; ++i)
            if ((vids[i] & 0x7f) == vid)
                return;
        if (vid)
            vids[count++] = static_cast<uint8_t>(vid | (native ? 0x80 : 0));
    };
    for (int at = 54; at < 126; at += 18)
        add(detailed_vid(block0 + at), at == 54);  // the first is the preferred timing
    for (int at = 38; at < 54; at += 2)
        add(standard_vid(block0[at], block0[at + 1]), false);
    return count;
}
