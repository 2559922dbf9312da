// vid_text.h: the VID and EDID listing printers, for the console and for the test report.
#ifndef HDMI_VID_TEXT_H
#define HDMI_VID_TEXT_H

#include <stdint.h>
#include <stdio.h>

namespace hdmi {

// "VID=0x%02x\t" and the VID's line (bit 7 ignored).
void print_vid(FILE* out, unsigned vid);

// The array listing of count bytes (256: with a blank line after byte 127).
void print_edid_array(FILE* out, const uint8_t* bytes, int count);

// GetVidNameByTV's line for a TV system and video standard.
void print_vid_name(FILE* out, int system, int standard);

}  // namespace hdmi

#endif
