// counter.h: the platform's free-running 64-bit counter (registers 0xb801b540 low, 0xb801b544
// high), advanced by one 64-bit store at a set rate; off unless platform.conf has
// "counter <ticks per second>" or a test starts it. Tests may freeze and set it.
#ifndef SIM_COUNTER_H
#define SIM_COUNTER_H

#include <cstdint>

namespace sim {

// Runs the counter at ticks per second from its current value; 0 freezes it.
void counter_run(uint64_t ticksPerSecond);
// Sets the counter to value now; it goes on at its rate from there.
void counter_set(uint64_t value);
uint64_t counter_value();

// Reads "counter N" from platform.conf when the program maps the platform views.
void counter_attach();

}  // namespace sim

#endif
