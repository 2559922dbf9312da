// screen.h: the simulated video firmware's screen: the scan-out of the display objects of
// three planes over the background, written as PNG files under sim_dir()/screen/ whenever the
// picture changes, and the four palettes the firmware copied.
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

// The firmware's update: the configured objects (planes 0-2 bottom to top, then by id) are
// shown from now on. Their places are checked here (a region outside its memory block, no
// palette, an unknown format or a bad FELICS stream is drawn magenta and counted as a fault);
// from then on the scan-out reads their pixels from memory itself.
//
// Scan-out: while something is shown, the picture (the background, then the objects) is
// composed whenever it may have changed, at most every 100 ms, and each picture that differs
// from the last is written as sim_dir()/screen/NNNNNN.png (from 000001; a temporary file
// renamed), put in place of sim_dir()/screen/screen.png and listed in log/screen.log. The
// last picture is written at the process's exit.
void screen_compose(const std::vector<DisplayObject>& objects);

// The background under the planes (3030): colour components red, green, blue; when not
// enabled the background is black.
void screen_background(uint8_t red, uint8_t green, uint8_t blue, bool enable);

// The screen takes the picture size of a video standard (3010); false, and the size stays,
// for a standard without one.
bool screen_standard(int64_t standard);

// The screen's size (720 x 480 until changed); a reset restores it, shows nothing and forgets
// palettes, background, frames and faults.
void screen_set_size(uint32_t width, uint32_t height);
void screen_reset();

// The firmware restarts: nothing shown, palettes, background and size as at the start; the
// frames already written stay and their numbering goes on.
void screen_restart();

// Test control: writes the frame of the picture shown now if it differs from the last one,
// waiting for the 100 ms since the last frame first; answers the last frame's path.
std::string screen_settle();

// The path of the last picture written (empty before the first), and how many regions were
// drawn as faults.
std::string screen_last_file();
uint32_t screen_faults();

}  // namespace sim::rpc

#endif
