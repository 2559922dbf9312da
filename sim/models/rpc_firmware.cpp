// rpc_firmware.cpp: the audio and video firmware stand-ins at the far end of the RPC link.
// Each reads the requests the system writes to its two devices, decodes the argument of every
// interface procedure, answers the procedures it knows, delivers the system's replies to its
// own calls, and applies injected faults.
//
// The firmware reads and writes the wire bytes itself: the header's big-endian words, and the
// records through the leaf layouts that tests/rpc/wirelayout.py derives from the interface
// table apart from the system's generator and XDR code.
#include "platform.h"
#include "rpc_channels.h"
#include "screen.h"
#include "video_processor.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sim::rpc {

namespace wire {

// Returns nullptr for a name the table lacks. The pointer is into the static table, so it stays
// valid and the caller must not free it.
const Record* find_record(std::string_view name)
{
    for (size_t i = 0; i < kRecordCount; ++i)
        if (name == kRecords[i].name)
            return &kRecords[i];
    return nullptr;
}

// Both numbers must match, since the same procedure number can occur under two programs. nullptr
// means the interface has no such procedure; handle() turns that into a decode error on the
// message.
const Procedure* find_procedure(uint32_t program, uint32_t procedure)
{
    for (size_t i = 0; i < kProcedureCount; ++i)
        if (kProcedures[i].program == program && kProcedures[i].procedure == procedure)
            return &kProcedures[i];
    return nullptr;
}

// Reads one big-endian value at the leaf's wire offset and widens it to 64 bits, keeping the sign
// of the leaf's kind: the bytes ff ff ff ff give -1 as I32 but 4294967295 as U32, and ff fe give
// -2 as I16. No length is checked here, so the caller must already know that the bytes cover the
// whole record, as decode() does.
int64_t read_leaf(const Leaf& leaf, const uint8_t* bytes)
{
    const uint8_t* p = bytes + leaf.wire;
    switch (leaf.kind) {
    case Kind::U8:
        return p[0];
    case Kind::I8:
        return static_cast<int8_t>(p[0]);
    case Kind::U16:
        return uint16_t(p[0] << 8 | p[1]);
    case Kind::I16:
        return static_cast<int16_t>(uint16_t(p[0] << 8 | p[1]));
    case Kind::I32:
        return static_cast<int32_t>(get_be32(p));
    case Kind::U32:
        return get_be32(p);
    case Kind::I64:
        return static_cast<int64_t>(uint64_t{get_be32(p)} << 32 | get_be32(p + 4));
    }
    // Reached only by a kind outside the cases above; each of them returns by itself.
    return 0;
}

// The length must match exactly, neither shorter nor longer, before a leaf is read: that check is
// what keeps read_leaf() inside the buffer. On failure the fields are left empty and error says
// why; on success error is emptied, and callers use that empty string as the sign of a good
// decode.
bool decode(const Record& record, const std::vector<uint8_t>& bytes, std::vector<Field>* fields, std::string* error)
{
    fields->clear();
    if (bytes.size() != record.wireLength) {
        *error = std::string(record.name) + " takes " + std::to_string(record.wireLength) + " bytes, not " +
                 std::to_string(bytes.size());
        return false;
    }
    for (uint16_t i = 0; i < record.leafCount; ++i)
        fields->push_back(Field{record.leaves[i].path, read_leaf(record.leaves[i], bytes.data())});
    error->clear();
    return true;
}

}  // namespace wire

// Returns the first field with this path. None means either that the record has no such leaf or
// that the argument did not decode, because fields is empty then.
std::optional<int64_t> Message::field(std::string_view path) const
{
    for (const wire::Field& f : fields)
        if (f.path == path)
            return f.value;
    return std::nullopt;
}

namespace {

// First word of an answer that succeeded; kFail is its counterpart for a refused request.
constexpr uint32_t kOk = 0x10000000;
constexpr uint32_t kFail = 0x20010001;
constexpr uint32_t kNoObject = 0xffffffff;  // -1: no display object was created
constexpr uint32_t kReplyProgram = 99;
constexpr uint32_t kAudioAgent = 201;
constexpr uint32_t kVideoAgent = 100;
constexpr uint32_t kSharedWords = 97;
// Planes are numbered from 0, so 0 to 2 are valid here, while object ids on a plane run from 1 to
// 16.
constexpr uint32_t kPlanes = 3;
constexpr uint32_t kObjectsPerPlane = 16;
constexpr uint32_t kPalettes = 4;
// Highest standard number accepted, itself included.
constexpr int64_t kLastStandard = 26;

const char* name(Processor p)
{
    return p == Processor::Audio ? "audio" : "video";
}

uint32_t agent_of(Processor p)
{
    return p == Processor::Audio ? kAudioAgent : kVideoAgent;
}

using Answer = std::optional<std::vector<uint8_t>>;

// The video firmware's state, under the link's lock.
VideoState& video()
{
    // Allocated once and never freed, so the detached firmware threads can still use it while the
    // process exits and static objects are being destroyed.
    static VideoState* state = new VideoState;
    return *state;
}

// Looks an object up by the plane and objectId fields of the request. A missing field becomes -1,
// which matches no object. The pointer goes straight into the objects vector, so an insert or
// erase there makes it invalid.
DisplayObject* find_object(const Message& m)
{
    int64_t plane = m.field("plane").value_or(-1), id = m.field("objectId").value_or(-1);
    for (DisplayObject& o : video().objects)
        if (o.plane == plane && o.id == id)
            return &o;
    return nullptr;
}

// The second word is a fresh instance number, counted up per processor: the first answer after a
// reset carries 0x10, the next 0x11.
Answer create_agent(FirmwareState& f, const Message&)
{
    return words({kOk, f.nextInstance++});
}

Answer create_video(FirmwareState&, const Message&)
{
    video().instance = true;
    return words({kOk});
}

// Destroying without an instance is refused, so a second destroy in a row fails. Only the flag
// changes: objects, palettes and the standard stay as they were.
Answer destroy_video(FirmwareState&, const Message&)
{
    if (!video().instance)
        return words({kFail});
    video().instance = false;
    return words({kOk});
}

Answer set_standard(FirmwareState&, const Message& m)
{
    // The field is dereferenced without a check. That holds because default_answer() calls a
    // built-in only when the argument decoded in full; the name used here must still be a leaf of
    // the procedure's argument record.
    int64_t standard = *m.field("standard");
    if (standard < 0 || standard > kLastStandard)
        return words({kFail});
    // The whole request is kept, not just the number, so that video_state() can show every field
    // the system sent.
    video().standard = m;
    screen_standard(standard);
    return words({kOk});
}

Answer set_background(FirmwareState&, const Message& m)
{
    // Keeps the low 8 bits of a colour component and takes a missing leaf as 0.
    auto byte = [&](const char* path) { return static_cast<uint8_t>(m.field(path).value_or(0)); };
    screen_background(byte("color.f0"), byte("color.f1"), byte("color.f2"), m.field("enable").value_or(0) == 1);
    return words({kOk});
}

Answer set_palette(FirmwareState&, const Message& m)
{
    int64_t index = *m.field("index");
    // The screen gets the palette first and may refuse it; the address is recorded only once the
    // screen has accepted, so a refused request leaves the earlier entry in place.
    if (index >= kPalettes || !screen_palette(static_cast<uint32_t>(index), static_cast<uint32_t>(*m.field("address"))))
        return words({kFail});
    video().palettes[static_cast<uint32_t>(index)] = static_cast<uint32_t>(*m.field("address"));
    return words({kOk});
}

// A new display object on the plane takes the lowest free id from 1; the reply's first word is
// that id, or -1 when the plane is unknown or full.
Answer create_object(FirmwareState&, const Message& m)
{
    int64_t plane = *m.field("plane");
    if (plane < 0 || plane >= kPlanes)
        return words({kNoObject});
    std::vector<DisplayObject>& objects = video().objects;
    // Ids freed by delete_object() are used again. With ids 1 and 3 present on the plane, id 1 is
    // taken, 2 is free and becomes the new object's; with all 16 taken the loop ends and kNoObject
    // is answered.
    for (uint32_t id = 1; id <= kObjectsPerPlane; ++id) {
        auto taken = [&](const DisplayObject& o) { return o.plane == plane && o.id == id; };
        if (std::any_of(objects.begin(), objects.end(), taken))
            continue;
        DisplayObject made;
        made.plane = static_cast<uint32_t>(plane);
        made.id = id;
        made.created = m;
        // Finds the first object that sorts after the new one, by plane and then by id, and
        // inserts before it. The list so stays ordered: with (0,1), (0,3) and (1,1) present, a new
        // (0,2) goes in front of (0,3). With none greater the position is the end.
        auto at = std::find_if(objects.begin(), objects.end(), [&](const DisplayObject& o) {
            return o.plane > made.plane || (o.plane == made.plane && o.id > id);
        });
        objects.insert(at, std::move(made));
        return words({id});
    }
    return words({kNoObject});
}

// Keeps the request as the object's configuration. The screen is composed again only when update
// is 1; otherwise the change waits in the object until some later request composes, which lets the
// system alter several objects and show them together.
Answer configure_object(FirmwareState&, const Message& m)
{
    DisplayObject* o = find_object(m);
    if (!o)
        return words({kFail});
    o->configured = m;
    if (m.field("update").value_or(0) == 1)
        screen_compose(video().objects);
    return words({kOk});
}

// Works like configure_object() but fills the separate completed slot, so neither request
// overwrites what the other stored.
Answer complete_object(FirmwareState&, const Message& m)
{
    DisplayObject* o = find_object(m);
    if (!o)
        return words({kFail});
    o->completed = m;
    if (m.field("update").value_or(0) == 1)
        screen_compose(video().objects);
    return words({kOk});
}

Answer delete_object(FirmwareState&, const Message& m)
{
    DisplayObject* o = find_object(m);
    if (!o)
        return words({kFail});
    std::vector<DisplayObject>& objects = video().objects;
    // The pointer is turned into an index, as erase() needs an iterator. After this line o no
    // longer refers to the deleted object, so nothing below may use it.
    objects.erase(objects.begin() + (o - objects.data()));
    if (m.field("update").value_or(0) == 1)
        screen_compose(objects);
    return words({kOk});
}

// Procedure 200: the TV's audio data block is read from memory during the call, (header & 0x1F)
// + 1 bytes at the physical address, and kept; an address outside a live block is refused.
Answer hdmi_audio_block(FirmwareState& f, const Message& m)
{
    // Any value but 1 withdraws the block, and that succeeds even when none was held.
    if (m.field("audioBlock").value_or(0) != 1) {
        f.hdmiAudioBlock.reset();
        return words({kOk});
    }
    uint32_t address = static_cast<uint32_t>(m.field("edidAddress").value_or(0));
    ModelMemory memory;
    // The header byte itself must lie in a live block before it is read, because the length comes
    // from it; the full range is then checked a second time.
    if (!platform_block_holds(address, 1) || !platform_model_memory(&memory))
        return words({kFail});
    // The low five bits give the length less one: a header byte of 0x23 gives 3 + 1 = 4 bytes, and
    // the result is always between 1 and 32.
    const size_t length = (memory.memory[address] & 0x1F) + 1u;
    if (!platform_block_holds(address, length))
        return words({kFail});
    // A copy is taken during the call, so the system may free or reuse its buffer afterwards. On
    // the refusals above the block kept earlier stays.
    f.hdmiAudioBlock = std::vector<uint8_t>(memory.memory + address, memory.memory + address + length);
    return words({kOk});
}

// The procedures whose answer depends on what the firmware holds; the refusal is the first
// word of the answer to an argument that did not decode.
struct Builtin {
    Processor processor;
    uint32_t procedure;
    Answer (*answer)(FirmwareState&, const Message&);
    uint32_t refusal;
};

// default_answer() searches this table by processor and procedure, and only after the interface
// table has supplied a signature; an entry for a procedure that the interface lacks would
// therefore never be reached. The last column must suit the procedure: create_object answers an
// id, so its refusal is kNoObject and not kFail.
const Builtin kBuiltins[] = {
    {Processor::Video, 10, create_agent, kFail},        {Processor::Video, 100, create_video, kFail},
    {Processor::Video, 110, destroy_video, kFail},      {Processor::Video, 3010, set_standard, kFail},
    {Processor::Video, 3030, set_background, kFail},
    {Processor::Video, 3131, set_palette, kFail},       {Processor::Video, 3184, create_object, kNoObject},
    {Processor::Video, 3186, configure_object, kFail},  {Processor::Video, 3187, delete_object, kFail},
    {Processor::Video, 3188, complete_object, kFail},   {Processor::Audio, 200, hdmi_audio_block, kFail},
};

// The answer of a procedure nothing is kept for: its result record with S_OK in a leading word
// and zeros elsewhere.
std::vector<uint8_t> plain_answer(const wire::Record& result)
{
    // The record is zeroed at its full wire length, because the system expects every byte of the
    // result even where nothing is modelled. The success word is written only when the first leaf
    // is a 32-bit integer at offset 0; a record that starts with something else stays all zeros.
    std::vector<uint8_t> bytes(result.wireLength, 0);
    if (result.leafCount > 0 && result.leaves[0].wire == 0 &&
        (result.leaves[0].kind == wire::Kind::I32 || result.leaves[0].kind == wire::Kind::U32)) {
        std::vector<uint8_t> ok = words({kOk});
        std::copy(ok.begin(), ok.end(), bytes.begin());
    }
    return bytes;
}

// The answer to an argument that did not decode: the whole result record, the refusal in
// its first word.
std::vector<uint8_t> refusal(uint32_t word, const wire::Record& result)
{
    std::vector<uint8_t> bytes = words({word});
    // Only ever grows: a result record shorter than four bytes still gets the whole refusal word.
    if (bytes.size() < result.wireLength)
        bytes.resize(result.wireLength, 0);
    return bytes;
}

// Under the link's lock: the built-in answer of a procedure, or none.
Answer default_answer(Processor p, FirmwareState& f, const Message& m)
{
    // Comes before the agent check, since both processors serve this program alongside their own.
    if (m.program == kSharedWords) {
        // The argument is the physical address of a shared word; the firmware reads it.
        ModelMemory mem{};
        if (m.body.size() == 4 && platform_model_memory(&mem)) {
            const uint32_t at = (uint32_t(m.body[0]) << 24) | (uint32_t(m.body[1]) << 16) |
                                (uint32_t(m.body[2]) << 8) | m.body[3];
            // Added in 64 bits so that an address near the top cannot wrap: 0xfffffffe + 4 would
            // be 2 in 32 bits and pass the check.
            if (uint64_t(at) + 4 <= mem.size) {
                f.sharedWord = (uint32_t(mem.memory[at]) << 24) | (uint32_t(mem.memory[at + 1]) << 16) |
                               (uint32_t(mem.memory[at + 2]) << 8) | mem.memory[at + 3];
                log_line(p == Processor::Video ? "video" : "rpc", "%s firmware: program 97: the word at 0x%x reads 0x%x",
                         name(p), at, *f.sharedWord);
                // Wakes wait_shared_word(), which sleeps on this condition.
                link().progress.notify_all();
            } else
                log_line("rpc", "%s firmware: shared word at 0x%x is outside memory", name(p), at);
            if (f.sharedWord == 1u)
                start_script_locked(link(), p);
        }
        return words({0});
    }
    // No answer at all is returned here, so the caller sees no reply, unlike a refusal, which is a
    // reply with a failure word.
    if (m.program != agent_of(p)) {
        log_line("rpc", "%s firmware: program %u is not served here", name(p), m.program);
        return std::nullopt;
    }
    // A procedure of the agent that the interface table does not list is answered with a bare
    // success word, as there is no result record to size the answer by.
    if (!m.signature)
        return words({kOk});
    // A built-in runs only on a decoded argument, which is what allows the functions above to
    // dereference their fields. Listed procedures without a built-in fall through to the plain
    // answer, even when their argument did not decode.
    for (const Builtin& b : kBuiltins)
        if (b.processor == p && b.procedure == m.procedure)
            return m.decodeError.empty() ? b.answer(f, m) : refusal(b.refusal, *m.signature->result);
    return plain_answer(*m.signature->result);
}

// Under the link's lock: queues a reply for the system, after the faults and holds.
void send_reply(Link& l, Processor p, int device, uint32_t taskID, uint32_t context, std::vector<uint8_t> result)
{
    FirmwareState& f = l.firmware[static_cast<int>(p)];
    std::optional<Fault> fault;
    // Each reply uses up one fault, in the order they were injected. Requests that get no reply
    // never come here and use none.
    if (!f.faults.empty()) {
        fault = f.faults.front();
        f.faults.pop_front();
    }
    // The task id is part of the counted body: a one-word result gives size 8 and, with the
    // 24-byte header, a message of 32 bytes.
    uint32_t size = static_cast<uint32_t>(4 + result.size());
    std::vector<uint8_t> body;
    put_be32(body, taskID);
    body.insert(body.end(), result.begin(), result.end());
    std::vector<uint8_t> message = make_header(kReplyProgram, kReplyProgram, 0, 0, size, context);
    if (!fault) {
        message.insert(message.end(), body.begin(), body.end());
    } else {
        switch (*fault) {
        case Fault::Silence:
            log_line("rpc", "%s firmware: reply to task %u withheld (fault)", name(p), taskID);
            // Returns ahead of the hold below, so a silenced reply does not count towards the held
            // ones.
            return;
        case Fault::ShortBody:
            // The header still claims the full size. For an 8-byte result it says 12, while only
            // the task id and 4 result bytes follow.
            message.insert(message.end(), body.begin(), body.begin() + 4 + static_cast<long>(result.size() / 2));
            break;
        case Fault::Runt:
            // Cuts into the header itself: 10 bytes are too few for its six words.
            message.resize(10);
            break;
        case Fault::WrongTask:
            // Flips one bit of the task id, so the reply is well formed but names a task other
            // than the one that asked.
            put_be32(message, taskID ^ 0x40000000);
            message.insert(message.end(), result.begin(), result.end());
            break;
        case Fault::BadSize:
            // A claimed size of 2, with two bytes to match, leaves no room for the 4-byte task id.
            message = make_header(kReplyProgram, kReplyProgram, 0, 0, 2, context);
            message.insert(message.end(), {0, 0});
            break;
        case Fault::HugeSize:
            // The size word claims almost 2 GiB while the ordinary body follows.
            message = make_header(kReplyProgram, kReplyProgram, 0, 0, 0x7fffff00, context);
            message.insert(message.end(), body.begin(), body.end());
            break;
        case Fault::LoneHeader:
            // The header goes out at once as a message of its own, even when replies are being
            // held; the complete reply, header included, then follows the usual way.
            push_locked(l, device + 2, message);
            message.insert(message.end(), body.begin(), body.end());
            break;
        case Fault::Trailing: {
            message.insert(message.end(), body.begin(), body.end());
            // Glues a whole second message, a request with one argument word, behind the reply.
            // The reply's own size word does not count it, so a reader that trusts the message
            // length instead of the header takes in too much.
            std::vector<uint8_t> request = make_header(300, 0, 1, 0, 4, 0);
            put_be32(request, 70);
            message.insert(message.end(), request.begin(), request.end());
            break;
        }
        case Fault::HugeReply:
            // Makes the result exactly 4096 bytes, padded with zeros, and rewrites the header to
            // match: the size is honest at 4100, only far larger than the procedure's result.
            body.resize(4 + 4096);
            message = make_header(kReplyProgram, kReplyProgram, 0, 0, static_cast<uint32_t>(body.size()), context);
            message.insert(message.end(), body.begin(), body.end());
            break;
        }
        log_line("rpc", "%s firmware: fault %d applied to the reply to task %u", name(p), static_cast<int>(*fault),
                 taskID);
    }
    int replyDevice = device + 2;  // the read device of the same pair member
    if (f.hold > 0) {
        f.held.emplace_back(replyDevice, std::move(message));
        // Counts the reply just added. Until the number is reached nothing is sent.
        if (static_cast<int>(f.held.size()) < f.hold)
            return;
        // Releases the held replies newest first: with a hold of 2, replies A and B reach the
        // channel as B, A. The hold then ends, and later replies go straight out.
        for (auto it = f.held.rbegin(); it != f.held.rend(); ++it)
            push_locked(l, it->first, std::move(it->second));
        f.held.clear();
        f.hold = 0;
        return;
    }
    push_locked(l, replyDevice, std::move(message));
}

// One message the system wrote to the processor, outside the lock.
void handle(Link& l, Processor p, int device, std::vector<uint8_t> bytes)
{
    Message m;
    m.device = device;
    if (!parse_header(bytes, &m)) {
        log_line("rpc", "%s firmware: %zu-byte message ignored", name(p), bytes.size());
        return;
    }
    m.bytes = bytes;
    if (m.program == kReplyProgram && m.version == kReplyProgram) {
        // The total must equal what the header claims and have room for the task id. This check
        // also makes the read of the task word below stay in bounds.
        if (bytes.size() < kHeaderBytes + 4 || bytes.size() != kHeaderBytes + m.parameterSize) {
            log_line("rpc", "%s firmware: malformed reply of %zu bytes ignored", name(p), bytes.size());
            return;
        }
        uint32_t task = get_be32(bytes.data() + kHeaderBytes);
        m.body.assign(bytes.begin() + kHeaderBytes + 4, bytes.end());
        std::lock_guard<std::mutex> guard(l.lock);
        // A reply that comes after call() has timed out, or after a reset, finds no entry and is
        // dropped with a log line.
        auto it = l.calls.find(task);
        if (it == l.calls.end()) {
            log_line("rpc", "%s firmware: reply for task %u that is not waiting", name(p), task);
            return;
        }
        it->second.done = true;
        it->second.reply = std::move(m);
        // call() waits on this condition and tests the done flag set above under the same lock.
        l.progress.notify_all();
        return;
    }
    if (bytes.size() != kHeaderBytes + m.parameterSize) {
        log_line("rpc", "%s firmware: message claims %u body bytes and has %zu; ignored", name(p), m.parameterSize,
                 bytes.size() - kHeaderBytes);
        return;
    }
    m.body.assign(bytes.begin() + kHeaderBytes, bytes.end());
    // Only the processor's own program and the shared words have argument records. Other programs
    // keep an empty signature and no decode error; a handler set for them has to read m.body
    // itself.
    if ((m.program == agent_of(p) || m.program == kSharedWords) && m.version == 0) {
        m.signature = wire::find_procedure(m.program, m.procedure);
        if (!m.signature)
            m.decodeError = "not a procedure of the interface";
        else
            wire::decode(*m.signature->argument, m.body, &m.fields, &m.decodeError);
        if (!m.decodeError.empty())
            log_line("rpc", "%s firmware: program %u procedure %u: %s", name(p), m.program, m.procedure,
                     m.decodeError.c_str());
    }
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        FirmwareState& f = l.firmware[static_cast<int>(p)];
        // Journalled before it is answered, and also when it did not decode or has a version that
        // is not served. A test woken by wait_requests() therefore knows that the request arrived,
        // not that its reply is queued.
        f.journal.push_back(m);
        l.progress.notify_all();
        auto it = f.handlers.find({m.program, m.procedure});
        // Copied out, so that the handler can run after the lock is released and survives a
        // set_handler() that replaces it meanwhile.
        if (it != f.handlers.end())
            handler = it->second;
    }
    if (m.version != 0) {
        log_line("rpc", "%s firmware: program %u version %u is not served", name(p), m.program, m.version);
        return;
    }
    std::optional<std::vector<uint8_t>> result;
    if (handler) {
        // Runs without the lock, so a handler may use the public functions that take it. It runs
        // on the processor's only thread, though: while it blocks, every later message to that
        // processor waits, replies to call() among them.
        result = handler(m);
    } else {
        std::lock_guard<std::mutex> guard(l.lock);
        result = default_answer(p, l.firmware[static_cast<int>(p)], m);
    }
    // Task id 0 marks a message that wants no reply. The handler or built-in has run all the same,
    // so its effects stand.
    if (!result || m.taskID == 0)
        return;
    std::lock_guard<std::mutex> guard(l.lock);
    send_reply(l, p, device, m.taskID, m.context, std::move(*result));
}

void run(Link* l, Processor p)
{
    int base = processor_base(p);
    // Loops for the life of the process. The first device of the pair goes first whenever both
    // have messages; the order within one device is kept.
    for (;;) {
        int device;
        std::vector<uint8_t> bytes;
        {
            std::unique_lock<std::mutex> guard(l->lock);
            l->toFirmware.wait(guard, [&] {
                return !l->channels[base].messages.empty() || !l->channels[base + 1].messages.empty();
            });
            device = l->channels[base].messages.empty() ? base + 1 : base;
            Channel& c = l->channels[device];
            // Moved out before the pop, and its size is taken from the moved copy to keep the
            // channel's pending count right.
            bytes = std::move(c.messages.front());
            c.messages.pop_front();
            c.bytes -= bytes.size();
            // The message is already off the channel here, so one sent to a stopped video
            // processor is lost and not kept for its next start.
            if (p == Processor::Video && !video_processor_takes_locked(bytes))
                continue;  // a stopped processor answers nothing
        }
        // Called after the block above has released the lock, which handle() takes itself.
        handle(*l, p, device, std::move(bytes));
    }
}

std::vector<uint8_t> request(uint32_t program, uint32_t procedure, uint32_t taskID, uint32_t context,
                             const std::vector<uint8_t>& args)
{
    std::vector<uint8_t> message =
        make_header(program, 0, procedure, taskID, static_cast<uint32_t>(args.size()), context);
    message.insert(message.end(), args.begin(), args.end());
    return message;
}

}  // namespace

// Needs the link's lock held. Clears only the video state and the screen; the per-processor state,
// handlers and journal included, is replaced by reset(), which calls this.
void reset_procedures()
{
    video() = VideoState{};
    screen_reset();
}

void restart_video_firmware_locked()
{
    video() = VideoState{};
    screen_restart();
    // Only what the firmware itself would lose is cleared, field by field. Handlers, injected
    // faults, holds and the journal belong to the test and last through a restart.
    FirmwareState& f = link().firmware[static_cast<int>(Processor::Video)];
    f.sharedWord.reset();
    f.nextInstance = FirmwareState{}.nextInstance;
    f.script = ScriptRun{};  // the booted firmware runs its start-up script again
}

VideoState video_state()
{
    std::lock_guard<std::mutex> guard(link().lock);
    return video();
}

std::optional<std::vector<uint8_t>> hdmi_audio_block()
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.firmware[static_cast<int>(Processor::Audio)].hdmiAudioBlock;
}

std::optional<uint32_t> shared_word(Processor processor)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.firmware[static_cast<int>(processor)].sharedWord;
}

std::optional<uint32_t> wait_shared_word(Processor processor, int timeoutMs)
{
    Link& l = link();
    std::unique_lock<std::mutex> guard(l.lock);
    // A reference, not a copy: the wait has to see the value that the firmware thread stores
    // later. The result is copied while the lock is still held.
    const std::optional<uint32_t>& word = l.firmware[static_cast<int>(processor)].sharedWord;
    l.progress.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return word.has_value(); });
    return word;
}

void start_firmware(Link& l)
{
    // Takes the link as a parameter because this runs while link() is still building its static
    // object; calling link() from here would enter that initialisation again. The threads are
    // never joined, so the link must outlive them.
    std::thread(run, &l, Processor::Audio).detach();
    std::thread(run, &l, Processor::Video).detach();
}

// An empty handler removes the entry and brings the built-in answer back. A handler replaces the
// built-in altogether, so the state that the built-in would keep is not updated.
void set_handler(Processor processor, uint32_t program, uint32_t procedure, Handler handler)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    auto& handlers = l.firmware[static_cast<int>(processor)].handlers;
    if (handler)
        handlers[{program, procedure}] = std::move(handler);
    else
        handlers.erase({program, procedure});
}

// Appends to those already waiting, one for each of the next count replies.
void inject_fault(Processor processor, Fault fault, int count)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    for (int i = 0; i < count; ++i)
        l.firmware[static_cast<int>(processor)].faults.push_back(fault);
}

void hold_replies(Processor processor, int count)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    l.firmware[static_cast<int>(processor)].hold = count;
}

// Returns a copy of what has arrived since the last reset(). Replies to the firmware's own calls
// and messages of a wrong length are not in it.
std::vector<Message> requests(Processor processor)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.firmware[static_cast<int>(processor)].journal;
}

// The count is the journal's total since the last reset(), not the number of new requests: to wait
// for one more after three, pass 4.
bool wait_requests(Processor processor, size_t count, int timeoutMs)
{
    Link& l = link();
    std::unique_lock<std::mutex> guard(l.lock);
    return l.progress.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return l.firmware[static_cast<int>(processor)].journal.size() >= count;
    });
}

std::optional<Message> call(Processor processor, bool second, uint32_t program, uint32_t procedure,
                            const std::vector<uint8_t>& args, int timeoutMs)
{
    Link& l = link();
    std::unique_lock<std::mutex> guard(l.lock);
    uint32_t task = l.nextTask++;
    uint32_t context = l.nextContext++;
    uint32_t expected = context;
    if (program == 98) {
        // Continuous memory: the audio firmware marks its contexts with bit 0 and the system
        // answers them with bits 0-1 clear; the video firmware's contexts have both clear.
        context = (context << 2) | (processor == Processor::Audio ? 1u : 0u);
        expected = context & ~3u;
    }
    // Entered before the message is queued, because handle() drops a reply whose task has no
    // entry.
    l.calls[task] = Call{};
    int device = processor_base(processor) + 2 + (second ? 1 : 0);
    if (!push_locked(l, device, request(program, procedure, task, context, args))) {
        l.calls.erase(task);
        return std::nullopt;
    }
    bool answered = l.progress.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        // Looked up afresh each time, as reset() may empty the map during the wait. A missing
        // entry ends the wait at once instead of running out the timeout.
        auto it = l.calls.find(task);
        return it == l.calls.end() || it->second.done;
    });
    auto it = l.calls.find(task);
    if (!answered || it == l.calls.end()) {
        if (it != l.calls.end())
            l.calls.erase(it);
        log_line("rpc", "%s firmware: call of program %u procedure %u got no reply", name(processor), program,
                 procedure);
        return std::nullopt;
    }
    Message reply = std::move(it->second.reply);
    l.calls.erase(it);
    // The entry is already gone here, so a reply with the wrong context also ends the call; there
    // is no wait for a better one.
    if (reply.context != expected) {
        log_line("rpc", "%s firmware: reply context 0x%x, expected 0x%x", name(processor), reply.context, expected);
        return std::nullopt;
    }
    return reply;
}

// Sends with task id and context 0 and does not wait: nothing is entered in calls, so a reply
// would find no task.
void send(Processor processor, bool second, uint32_t program, uint32_t procedure, const std::vector<uint8_t>& args)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    push_locked(l, processor_base(processor) + 2 + (second ? 1 : 0), request(program, procedure, 0, 0, args));
}

}  // namespace sim::rpc
