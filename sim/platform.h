// platform.h: the simulated platform driver: continuous memory in one shared memory object
// seen through the cached, graphics and uncached views, the register array, task names.
#ifndef SIM_PLATFORM_H
#define SIM_PLATFORM_H

#include "sim.h"

namespace sim {

// Opens "/dev/platform0". The device's state is one per process, made at the first open
// from sim_dir()/platform.conf ("memory <bytes>", "pool <physical address>"; by default
// 128 MiB of memory whose upper 64 MiB, from 0x4000000, is handed out as continuous blocks).
std::unique_ptr<Node> open_platform(const char* path, int flags, mode_t mode, int* fd);

// Test control: the next count allocation requests answer "no memory".
void platform_fail_allocations(int count);

}  // namespace sim

#endif
