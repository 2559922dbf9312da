// screen.h: the simulated video firmware's screen: the display objects of three planes
// composed into one picture and written as PNG files under sim_dir()/screen/, and the four
// palettes the firmware copied.
#ifndef SIM_SCREEN_H
#define SIM_SCREEN_H

#include "rpc_link.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::rpc {

// Copies the 256 colours (1 KiB) at physical address into palette index; false when the
// index is above 3 or the colours do not lie in one allocated block.
bool screen_palette(uint32_t index, uint32_t address);
// The palette's 256 colours (zeros before the first copy).
std::vector<uint32_t> screen_palette_colours(uint32_t index);

// Composes the configured objects (planes 0-2 bottom to top, then by id) and writes the next
// sim_dir()/screen/NNNN.png (from 0001), with a line in log/screen.log.
void screen_compose(const std::vector<DisplayObject>& objects);

// The screen's size (720 x 480 until changed); a reset restores it and forgets palettes,
// pictures and faults.
void screen_set_size(uint32_t width, uint32_t height);
void screen_reset();
// The path of the last picture written (empty before the first), and how many regions were
// drawn as faults (outside their memory, no palette, unknown format, a bad FELICS stream).
std::string screen_last_file();
uint32_t screen_faults();

}  // namespace sim::rpc

#endif
