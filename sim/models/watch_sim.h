// watch_sim.h: the simulated watch point device "/dev/watch": the processor's WatchLo and
// WatchHi registers behind the set request (and the host-only read and clear requests).
#ifndef SIM_WATCH_SIM_H
#define SIM_WATCH_SIM_H

#include "sim.h"

#include <cstdint>

namespace sim {

std::unique_ptr<Node> open_watch(const char* path, int flags, mode_t mode, int* fd);

namespace watch {

// The device exists unless sim_dir()/watch.conf holds "absent"; a test may decide instead.
void set_present(bool present);

struct Registers {
    uint32_t lo, hi;
};
Registers registers();

}  // namespace watch
}  // namespace sim

#endif
