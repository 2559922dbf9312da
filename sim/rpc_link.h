// rpc_link.h: the simulated RPC link: eight message channels behind "/dev/rpc/0".."7", the
// reset node "/dev/rpc/100", and the audio and video firmware stand-ins on the far side,
// with the controls that tests use to script the firmware and inject faults.
#ifndef SIM_RPC_LINK_H
#define SIM_RPC_LINK_H

#include "sim.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace sim {

std::unique_ptr<Node> open_rpc(const char* path, int flags, mode_t mode, int* fd);

namespace rpc {

enum class Processor { Audio, Video };

// Faults the firmware applies to its next replies, one per reply, in the order injected.
enum class Fault {
    Silence,    // no reply
    ShortBody,  // the header claims the whole body, half of the result is sent
    Runt,       // only the first 10 bytes of the header
    WrongTask,  // the task id after the header names no thread of the system
    BadSize,    // parameter size 2: too small to hold the task id
    HugeSize,   // the header claims 0x7fffff00 body bytes; the real body follows
    HugeReply,  // a well-formed reply whose result is 4096 bytes
};

// One message as the firmware saw it: where it came from, its header, its body, all bytes.
struct Message {
    int device = -1;  // the /dev/rpc number it was written to
    uint32_t program = 0, version = 0, procedure = 0, taskID = 0, parameterSize = 0, context = 0;
    std::vector<uint8_t> body;   // after the header (for a reply: after the task id)
    std::vector<uint8_t> bytes;  // the whole message
};

// A procedure of the firmware: the encoded result to reply with, or none for no reply.
using Handler = std::function<std::optional<std::vector<uint8_t>>(const Message& request)>;

// Back to the start: empty channels, default procedures, no faults, empty journal, the
// default read wait (100 ms).
void reset();

// Replaces the answer of one procedure (a null handler restores the default).
void set_handler(Processor processor, uint32_t program, uint32_t procedure, Handler handler);
void inject_fault(Processor processor, Fault fault, int count = 1);

// Holds the next count replies and sends them in reverse order once all are held.
void hold_replies(Processor processor, int count);

// The requests the firmware has received, oldest first; wait_requests waits (bounded) until
// there are at least count of them.
std::vector<Message> requests(Processor processor);
bool wait_requests(Processor processor, size_t count, int timeoutMs);

// Calls from the firmware into the system, on the processor's first or second device.
// call waits at most timeoutMs for the reply (body: the result after the task id).
std::optional<Message> call(Processor processor, bool second, uint32_t program, uint32_t procedure,
                            const std::vector<uint8_t>& args, int timeoutMs);
void send(Processor processor, bool second, uint32_t program, uint32_t procedure, const std::vector<uint8_t>& args);
// Any bytes, as one message on a device the system reads (2, 3, 6 or 7).
void send_bytes(int device, const std::vector<uint8_t>& bytes);

// Faults of the driver as the system sees it. The next write to device answers result
// (a negative result fails with EIO; a shorter one delivers only that many bytes); reads of
// device fail with error until cleared with 0.
void fail_next_write(int device, ssize_t result);
void fail_reads(int device, int error);

// How long a blocking read of an empty second device waits before it answers 0.
void set_read_wait(int milliseconds);

// Big-endian 32-bit words, as the wire carries them.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values);

}  // namespace rpc
}  // namespace sim

#endif
