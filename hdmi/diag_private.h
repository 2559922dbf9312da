// diag_private.h: report pieces the EDID decoders share with the test report's sections.
#ifndef HDMI_DIAG_PRIVATE_H
#define HDMI_DIAG_PRIVATE_H

#include <stdint.h>
#include <stdio.h>

namespace hdmi {

// The checksum verdict (each block present summed alone), the size lines, and the monitor names (stored as the
// TV name).
void edid_checksum_lines(FILE* out, const uint8_t* edid);
void edid_size_lines(FILE* out, const uint8_t* edid);
void edid_monitor_names(FILE* out, const uint8_t* edid);

}  // namespace hdmi

#endif
