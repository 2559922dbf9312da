// perflog_sim.h: the simulated platform driver's performance log: the ring it writes task
// switches and events into, its requests, and the hooks tests use to fill it.
#ifndef SIM_PERFLOG_SIM_H
#define SIM_PERFLOG_SIM_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim {

// The platform memory as the platform model lends it, under its own lock.
struct LogMemory {
    int fd;                                                 // the memory object
    uint32_t size;                                          // its bytes
    std::function<bool(uint32_t offset, uint32_t size)> inOneBlock;  // inside one allocated block
};

// Answers the log requests (0x80086b0b, 0x0c, 0x0d, 0x40086b0e, 0x11) into *answer (errno
// set on -1); false for any other request.
bool perflog_request(unsigned long request, void* arg, const LogMemory& memory, int* answer);

// A task switch to task id, as the driver logs it when a task names itself.
void perflog_task_switch(int32_t id);

namespace perflog {

struct Entry {
    uint32_t stamp;  // 10 ns ticks
    uint32_t word;   // the record word
};

// Appends entries as the driver would (nothing while no log is registered).
void append(const std::vector<Entry>& entries);
// The next state request answers this write position (a driver gone wrong).
void answer_position(uint32_t position);

struct State {
    bool registered;
    uint32_t offset, size, position;  // position: the next entry's offset in the buffer
    bool wrapped;
};
State state();

}  // namespace perflog
}  // namespace sim

#endif
