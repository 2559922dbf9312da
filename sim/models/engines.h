// engines.h: the simulated drawing engines: the Streaming Engine (se.cpp, node "/dev/se0"),
// the move-data engine (movedata.cpp) and the display controller's picture entries that
// both read (engines.cpp), with the controls tests use.
#ifndef SIM_ENGINES_H
#define SIM_ENGINES_H

#include "sim.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

std::unique_ptr<Node> open_se(const char* path, int flags, mode_t mode, int* fd);

// One command as the Streaming Engine model consumed it.
struct SeCapture {
    int ring;  // 0 the main ring, 1 a sub-queue
    std::vector<uint32_t> words;
};

// Streaming Engine model controls. A paused engine consumes nothing; a slow one sleeps
// after every command; an unknown opcode halts it until se_resume, which skips that command,
// or until the driver stops or reopens it.
void se_pause(bool paused);
void se_slow(uint32_t microseconds);
void se_resume();
// Model errors (unknown opcode, unsupported mode, access outside every block, ...), also
// written to log/se.log; tests require 0.
uint32_t se_model_errors();
void se_capture(bool on);  // keeps every consumed command from now on (cleared)
std::vector<SeCapture> se_captured();

// Move-data model controls, as for the Streaming Engine. A held model's thread runs nothing,
// as if it were never scheduled; a driver that polls for the engine still runs the commands.
void movedata_pause(bool paused);
void movedata_hold_thread(bool held);
void movedata_slow(uint32_t microseconds);
uint32_t movedata_model_errors();
// Runs one queued command of the move-data model on the calling thread (a driver that polls
// for it, through devio_yield) when the model is not executing one itself: true when it did.
// The model stays one: whoever runs a command holds its one execution token.
bool movedata_help();
// How many times a polling driver has offered to run a command (movedata_help calls).
uint32_t movedata_helps_offered();

// A model error: one line in log/<model>.log and one more on the model's counter.
void engine_error(const char* model, std::atomic<uint32_t>* counter, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The memory bus: each engine executes a command while holding it, so that the engines'
// accesses to the shared memory are ordered with each other.
std::mutex& engine_bus();

// Display-controller picture entries latched from the stores into 0xb8008000 (by the store
// watch): the picture's physical address and pitch, false when index was never programmed.
void dcu_attach();
bool dcu_picture(uint32_t index, uint32_t* address, uint32_t* pitch);
// The pitch at which the engines and the processor address a block-mode picture whose entry
// has pitch: the power of two at or above it, at least 256 (docs/engines.md).
uint32_t dcu_block_pitch(uint32_t pitch);
// The first picture from index `from` on whose memory begins at address, with its pitch.
bool dcu_find(uint32_t address, uint32_t from, uint32_t* index, uint32_t* pitch);

}  // namespace sim

#endif
