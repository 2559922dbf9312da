// platform.h: the simulated platform driver: continuous memory in one shared memory object
// seen through the cached, graphics and uncached views, the register array, task names.
#ifndef SIM_PLATFORM_H
#define SIM_PLATFORM_H

#include "sim.h"

#include <cstdint>

namespace sim {

// Opens "/dev/platform0". The device's state is one per process, made at the first open
// from sim_dir()/platform.conf ("memory <bytes>", "pool <physical address>"; by default
// 128 MiB of memory whose upper 64 MiB, from 0x4000000, is handed out as continuous blocks).
std::unique_ptr<Node> open_platform(const char* path, int flags, mode_t mode, int* fd);

// Test control: the next count allocation requests answer "no memory".
void platform_fail_allocations(int count);

// Test control: new continuous blocks are filled with byte (0-255); -1 leaves them as they are.
void platform_fill_new_blocks(int byte);

// The register with system address 0xb8000000-0xb80fffff in the models' own writable mapping
// of the register array (not the program's view, so no store trap applies there); made
// ready on first use, before or after the program opens the node. Null when out of range
// or when the array cannot be made.
volatile uint32_t* platform_register(uint32_t address);

// The memory (physical address P at memory + P) and the register array (0xb8000000 at
// registers[0]) in the engine models' own mapping, made once per process; no store watch
// applies there.
struct ModelMemory {
    uint8_t* memory;
    uint32_t size;
    uint32_t* registers;
};
bool platform_model_memory(ModelMemory* out);

// A further mapping of the memory and the register array of its own, for a model whose
// thread reads memory that other models write (the screen's scan-out); made at each call and
// kept for the process, so it outlives the program's views (pli_close).
bool platform_own_memory(ModelMemory* out);

// True when the length bytes at physical address phys lie inside one allocated block.
bool platform_block_holds(uint32_t phys, uint64_t length);

// The move-data engine's model (movedata.cpp), started when the program maps the views.
void movedata_attach();

}  // namespace sim

#endif
