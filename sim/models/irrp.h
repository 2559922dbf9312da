// irrp.h: the simulated infra-red receiver "/dev/lyrix_irrp": key presses queued by tests
// come out as 32-bit code words, one per read.
#ifndef SIM_IRRP_H
#define SIM_IRRP_H

#include "sim.h"

#include <cstdint>

namespace sim {

std::unique_ptr<Node> open_irrp(const char* path, int flags, mode_t mode, int* fd);

// A press of the remote: the receiver builds the code word {custom code in bits 0-15,
// command in bits 16-23, inverted command in bits 24-31} and queues it for the next read.
void irrp_press(uint16_t custom, uint8_t command);

// Scripted reads queued after the presses so far: one that answers only the first bytes
// (0-3; 0 is the end of file) of a word, and one that fails with error (EINTR, EIO...).
void irrp_queue_partial(size_t bytes);
void irrp_queue_error(int error);

// With gone set, every read fails with EIO (a blocked read wakes up and fails too); the
// queue is kept. irrp_reset empties the queue and brings the remote back.
void irrp_set_gone(bool gone);
void irrp_reset();

}  // namespace sim

#endif
