// rpc_link.h: the simulated RPC link: eight message channels behind "/dev/rpc/0".."7", the
// reset node "/dev/rpc/100", and the audio and video firmware stand-ins on the far side,
// with the controls that tests use to script the firmware and inject faults.
#ifndef SIM_RPC_LINK_H
#define SIM_RPC_LINK_H

#include "sim.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
    LoneHeader, // a header that states the reply's body comes alone; the whole reply follows
    Trailing,   // the reply's message goes on past its stated size with a request to program 300
};

// The firmware's own reading of the interface's records: every record as flat leaves at their
// wire offsets, generated from the interface table by a reader of its own (tests/rpc/
// wirelayout.py), apart from the system's generator and encoder.
namespace wire {

enum class Kind : uint8_t { U8, I8, U16, I16, I32, U32, I64 };

struct Leaf {
    const char* path;  // "rect.x", "f40[2]", "f5.f12"
    Kind kind;
    uint16_t wire;    // offset of its first byte in the encoded record
    uint16_t memory;  // offset in the record's memory layout
};

struct Record {
    const char* name;  // a record, or a plain argument or result: i32, int, u32, u8, void, HRESULT, an enumeration
    uint16_t wireLength;
    uint16_t memorySize;
    const Leaf* leaves;
    uint16_t leafCount;
};

struct Procedure {
    uint32_t program;
    uint32_t procedure;
    const char* name;  // the stub or the service
    const Record* argument;
    const Record* result;
};

extern const Record kRecords[];
extern const size_t kRecordCount;
extern const Procedure kProcedures[];
extern const size_t kProcedureCount;

const Record* find_record(std::string_view name);
const Procedure* find_procedure(uint32_t program, uint32_t procedure);

struct Field {
    std::string path;
    int64_t value;  // sign-extended for the signed kinds
};

// The leaf's value in big-endian bytes that hold the record.
int64_t read_leaf(const Leaf& leaf, const uint8_t* bytes);

// Reads bytes as the record: false, with the reason, unless they are exactly its wire length.
bool decode(const Record& record, const std::vector<uint8_t>& bytes, std::vector<Field>* fields, std::string* error);

}  // namespace wire

// One message as the firmware saw it: where it came from, its header, its body, all bytes,
// and for a request to an agent program the procedure and its decoded argument.
struct Message {
    int device = -1;  // the /dev/rpc number it was written to
    uint32_t program = 0, version = 0, procedure = 0, taskID = 0, parameterSize = 0, context = 0;
    std::vector<uint8_t> body;   // after the header (for a reply: after the task id)
    std::vector<uint8_t> bytes;  // the whole message
    const wire::Procedure* signature = nullptr;  // the interface's procedure, when it is one
    std::vector<wire::Field> fields;             // its argument, leaf by leaf
    std::string decodeError;                     // why the argument did not decode; empty when it did

    std::optional<int64_t> field(std::string_view path) const;
};

// A procedure of the firmware: the encoded result to reply with, or none for no reply.
using Handler = std::function<std::optional<std::vector<uint8_t>>(const Message& request)>;

// Back to the start: empty channels, default procedures, no faults, empty journal, the
// default read wait (100 ms) and channel capacity.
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
size_t refused_reads(int device);  // reads of device failed so since the last reset

// How long a blocking read of an empty second device waits before it answers 0.
void set_read_wait(int milliseconds);
// The pending bytes each channel holds (256 KiB, the driver's ring, until the next reset): a
// larger ring carries a message longer than the system's read buffer.
void set_channel_capacity(size_t bytes);
// Waits at most timeoutMs until a read of device is blocked for the read wait now set.
bool wait_blocked_read(int device, int timeoutMs);

// The video firmware's state as its procedures left it: the video instance (100, 110), the
// last video standard (3010), the display objects (3184 creates one on a plane and answers its
// id, 3186 configures it, 3188 completes it, 3187 deletes it) and the palettes (3131).
struct DisplayObject {
    uint32_t plane = 0;
    uint32_t id = 0;
    Message created;
    std::optional<Message> configured;  // the last 3186
    std::optional<Message> completed;   // the last 3188
};

struct VideoState {
    bool instance = false;
    std::optional<Message> standard;
    std::vector<DisplayObject> objects;   // by plane, then id
    std::map<uint32_t, uint32_t> palettes;  // index -> physical address of its colours
};

VideoState video_state();

// The audio firmware's copy of the TV's audio data block (procedure 200), header included;
// none before the first or after a "no audio block".
std::optional<std::vector<uint8_t>> hdmi_audio_block();

// The word whose physical address the system last sent a firmware through program 97, as
// the firmware read it (big-endian); none before. A request without a reply is read after
// its send returns: wait_shared_word waits (bounded) until a word has been read.
std::optional<uint32_t> shared_word(Processor processor);
std::optional<uint32_t> wait_shared_word(Processor processor, int timeoutMs);

// The firmware's start-up script, sim_dir()/firmware.conf, run once per start of a firmware
// after it has read its program-97 word as 1 (a reset starts it afresh). One step a line,
// "#" to the end of a line is a comment:
//   audio|video alloc SIZE...          a block of each size through program 98, kept and
//                                      filled with script_pattern
//   audio hdmi FIELD=VALUE...          202/50 with HDMI_AUDIO_SETTING's named fields, others 0
struct ScriptBlock {
    uint32_t address;  // as program 98 answered it: 0x80000000 + physical
    uint32_t size;
};

struct ScriptRun {
    uint64_t token = 0;  // non-zero once the script started
    bool finished = false;
    std::vector<ScriptBlock> blocks;     // the blocks held, in the order allocated
    std::vector<uint32_t> hdmiAnswers;   // the answer word of each HDMI setting sent
    std::vector<std::string> errors;     // refused or unanswered steps
};

ScriptRun script_run(Processor processor);
bool wait_script(Processor processor, int timeoutMs);  // until the script finished
uint8_t script_pattern(uint32_t address, uint32_t offset);  // byte offset of the block at address

// Big-endian 32-bit words, as the wire carries them.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values);

}  // namespace rpc
}  // namespace sim

#endif
