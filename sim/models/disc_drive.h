// disc_drive.h: the simulated optical drive (sim/models/disc.cpp): nodes /dev/cdrom*, /dev/dvd*,
// /dev/sr*, each configured by sim_dir()/disc/<name>.state and answering CDROM_SEND_PACKET
// and HDIO_DRIVE_CMD; see docs/disc.md for the side files and the fault lines.
#ifndef SIM_DISC_DRIVE_H
#define SIM_DISC_DRIVE_H

#include "sim.h"

#include <cstdint>
#include <memory>

namespace sim {

// Opens an optical node. Without a state file for the node the open fails (ENOENT): no path
// of a real drive is ever passed to the kernel.
std::unique_ptr<Node> open_disc(const char* path, int flags, mode_t mode, int* fd);

// Lets the drive's own time (formatting, blanking, loading) run on by ms at once. Tests call
// it from the disc library's pause hook, so that the library's waits and the drive agree.
void disc_advance(uint32_t ms);

// Seconds spent inside the drives' commands in this process so far.
double disc_model_seconds();

}  // namespace sim

#endif
