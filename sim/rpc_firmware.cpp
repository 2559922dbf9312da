// rpc_firmware.cpp: the audio and video firmware stand-ins at the far end of the RPC link.
// Each reads the requests the system writes to its two devices, answers the procedures it
// knows, delivers the system's replies to its own calls, and applies injected faults.
//
// The firmware reads and writes the wire bytes itself (big-endian words at the offsets the
// header and records define), independently of the system's XDR code.
#include "rpc_channels.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sim::rpc {
namespace {

// Runs one thread per processor that takes messages off its two incoming channels and either
// completes a waiting call() or answers a request. A request is journaled, then answered by a
// test's handler or default_answer, and send_reply passes the result through the injected faults
// and the hold before queueing it. The threads and the test-side functions share the Link under
// its one lock: toFirmware wakes the threads, progress wakes wait_requests and call. The lock is
// not held while a handler runs.
constexpr uint32_t kOk = 0x10000000;
constexpr uint32_t kReplyProgram = 99;
constexpr uint32_t kAudioAgent = 201;
constexpr uint32_t kVideoAgent = 100;
constexpr uint32_t kSharedWords = 97;

const char* name(Processor p)
{
    return p == Processor::Audio ? "audio" : "video";
}

// Procedures whose result is {HRESULT; 32-bit data} rather than a lone HRESULT.
bool answers_long(uint32_t program, uint32_t procedure)
{
    if (program == kAudioAgent)
        return procedure == 1 || procedure == 10;
    // Reached for the video agent alone, because default_answer has already turned away other
    // programs.
    return procedure == 10 || procedure == 120 || procedure == 2180;
}

// Under the link's lock: the built-in answer of a procedure, or none.
std::optional<std::vector<uint8_t>> default_answer(Processor p, FirmwareState& f, const Message& m)
{
    uint32_t agent = p == Processor::Audio ? kAudioAgent : kVideoAgent;
    // Both processors serve this program, so it is tested before the agent check.
    if (m.program == kSharedWords)
        return words({0});
    if (m.program != agent) {
        log_line("rpc", "%s firmware: program %u is not served here", name(p), m.program);
        return std::nullopt;
    }
    if (!answers_long(m.program, m.procedure))
        return words({kOk});
    // Video procedure 10 creates a filter agent and answers its instance id.
    uint32_t data = (m.program == kVideoAgent && m.procedure == 10) ? f.nextInstance++ : 0;
    return words({kOk, data});
}

// Under the link's lock: queues a reply for the system, after the faults and holds.
void send_reply(Link& l, Processor p, int device, uint32_t taskID, uint32_t context, std::vector<uint8_t> result)
{
    // Each reply takes one fault off the queue, including a reply that is then withheld.
    FirmwareState& f = l.firmware[static_cast<int>(p)];
    std::optional<Fault> fault;
    if (!f.faults.empty()) {
        fault = f.faults.front();
        f.faults.pop_front();
    }
    // The size covers the task id word as well as the result: a lone HRESULT gives 4 + 4 = 8.
    uint32_t size = static_cast<uint32_t>(4 + result.size());
    std::vector<uint8_t> body;
    put_be32(body, taskID);
    body.insert(body.end(), result.begin(), result.end());
    // The header's own task field is 0 in a reply; the caller's task id travels as the first body
    // word, and the context is echoed from the request.
    std::vector<uint8_t> message = make_header(kReplyProgram, kReplyProgram, 0, 0, size, context);
    if (!fault) {
        message.insert(message.end(), body.begin(), body.end());
    } else {
        switch (*fault) {
        // Returning here skips the hold below, so a withheld reply does not count towards it.
        case Fault::Silence:
            log_line("rpc", "%s firmware: reply to task %u withheld (fault)", name(p), taskID);
            return;
        // The task id stays whole. For a 4-byte result the header claims 8 body bytes and 6 are
        // sent.
        case Fault::ShortBody:
            message.insert(message.end(), body.begin(), body.begin() + 4 + static_cast<long>(result.size() / 2));
            break;
        case Fault::Runt:
            message.resize(10);
            break;
        case Fault::WrongTask:
            put_be32(message, taskID ^ 0x40000000);
            message.insert(message.end(), result.begin(), result.end());
            break;
        // Header and body agree on 2 bytes here, so the size itself is the fault, not a mismatch
        // as in ShortBody.
        case Fault::BadSize:
            message = make_header(kReplyProgram, kReplyProgram, 0, 0, 2, context);
            message.insert(message.end(), {0, 0});
            break;
        case Fault::HugeSize:
            message = make_header(kReplyProgram, kReplyProgram, 0, 0, 0x7fffff00, context);
            message.insert(message.end(), body.begin(), body.end());
            break;
        // The real result is padded with zeros or cut to 4096 bytes, and the header is rebuilt to
        // claim the 4100 that follow.
        case Fault::HugeReply:
            body.resize(4 + 4096);
            message = make_header(kReplyProgram, kReplyProgram, 0, 0, static_cast<uint32_t>(body.size()), context);
            message.insert(message.end(), body.begin(), body.end());
            break;
        }
        log_line("rpc", "%s firmware: fault %d applied to the reply to task %u", name(p), static_cast<int>(*fault),
                 taskID);
    }
    int replyDevice = device + 2;  // the read device of the same pair member
    // With a hold of 2, replies A and B go out as B, A, each on its own device. Faults were
    // applied before this point, so a damaged reply counts too. The hold then drops to 0 and later
    // replies go straight out.
    if (f.hold > 0) {
        f.held.emplace_back(replyDevice, std::move(message));
        if (static_cast<int>(f.held.size()) < f.hold)
            return;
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
        // The first test keeps the task id read below inside the message; the second refuses a
        // body that differs from the claimed size.
        if (bytes.size() < kHeaderBytes + 4 || bytes.size() != kHeaderBytes + m.parameterSize) {
            log_line("rpc", "%s firmware: malformed reply of %zu bytes ignored", name(p), bytes.size());
            return;
        }
        uint32_t task = get_be32(bytes.data() + kHeaderBytes);
        m.body.assign(bytes.begin() + kHeaderBytes + 4, bytes.end());
        std::lock_guard<std::mutex> guard(l.lock);
        // A reply that comes after call() timed out finds no entry, because call() erases it on
        // giving up.
        auto it = l.calls.find(task);
        if (it == l.calls.end()) {
            log_line("rpc", "%s firmware: reply for task %u that is not waiting", name(p), task);
            return;
        }
        it->second.done = true;
        it->second.reply = std::move(m);
        l.progress.notify_all();
        return;
    }
    if (bytes.size() != kHeaderBytes + m.parameterSize) {
        log_line("rpc", "%s firmware: message claims %u body bytes and has %zu; ignored", name(p), m.parameterSize,
                 bytes.size() - kHeaderBytes);
        return;
    }
    m.body.assign(bytes.begin() + kHeaderBytes, bytes.end());
    Handler handler;
    {
        // Journaling comes before the version check and the answer, so tests also see requests
        // that get no reply. The handler is copied, so set_handler can replace it while the copy
        // runs.
        std::lock_guard<std::mutex> guard(l.lock);
        FirmwareState& f = l.firmware[static_cast<int>(p)];
        f.journal.push_back(m);
        l.progress.notify_all();
        auto it = f.handlers.find({m.program, m.procedure});
        if (it != f.handlers.end())
            handler = it->second;
    }
    if (m.version != 0) {
        log_line("rpc", "%s firmware: program %u version %u is not served", name(p), m.program, m.version);
        return;
    }
    std::optional<std::vector<uint8_t>> result;
    // Runs without the lock, which is not recursive, so a handler may use functions that take it,
    // such as requests() or send(). A call() on the same processor would time out: this thread is
    // the one that must deliver its reply.
    if (handler) {
        result = handler(m);
    } else {
        std::lock_guard<std::mutex> guard(l.lock);
        result = default_answer(p, l.firmware[static_cast<int>(p)], m);
    }
    // Task 0 means that no reply is wanted; the handler has still run, and no fault or hold is
    // used up.
    if (!result || m.taskID == 0)
        return;
    std::lock_guard<std::mutex> guard(l.lock);
    send_reply(l, p, device, m.taskID, m.context, std::move(*result));
}

void run(Link* l, Processor p)
{
    int base = processor_base(p);
    for (;;) {
        int device;
        std::vector<uint8_t> bytes;
        {
            std::unique_lock<std::mutex> guard(l->lock);
            l->toFirmware.wait(guard, [&] {
                return !l->channels[base].messages.empty() || !l->channels[base + 1].messages.empty();
            });
            // The first device goes first: the second is served when the first is empty.
            device = l->channels[base].messages.empty() ? base + 1 : base;
            Channel& c = l->channels[device];
            bytes = std::move(c.messages.front());
            c.messages.pop_front();
            // Counted from the local copy, since the queued vector has been moved from and popped.
            c.bytes -= bytes.size();
        }
        // The next message waits until this one is done, so a slow handler delays both devices of
        // its processor.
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

// The threads loop without end and are detached, so the Link must live as long as the process.
void start_firmware(Link& l)
{
    std::thread(run, &l, Processor::Audio).detach();
    std::thread(run, &l, Processor::Video).detach();
}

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

// Faults queue behind earlier ones: Silence twice and then Runt damages the third reply.
void inject_fault(Processor processor, Fault fault, int count)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    for (int i = 0; i < count; ++i)
        l.firmware[static_cast<int>(processor)].faults.push_back(fault);
}

// Sets the hold rather than adding to it. Held replies stay back until the count is reached.
void hold_replies(Processor processor, int count)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    l.firmware[static_cast<int>(processor)].hold = count;
}

std::vector<Message> requests(Processor processor)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.firmware[static_cast<int>(processor)].journal;
}

// Counts the whole journal, not just new arrivals: to wait for one more request, pass the present
// size plus 1.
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
    // Held from registering the task until the wait releases it, so even an immediate reply finds
    // its entry.
    std::unique_lock<std::mutex> guard(l.lock);
    uint32_t task = l.nextTask++;
    uint32_t context = l.nextContext++;
    l.calls[task] = Call{};
    int device = processor_base(processor) + 2 + (second ? 1 : 0);
    if (!push_locked(l, device, request(program, procedure, task, context, args))) {
        l.calls.erase(task);
        return std::nullopt;
    }
    // An entry that has vanished also ends the wait, and counts as no reply below.
    bool answered = l.progress.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = l.calls.find(task);
        return it == l.calls.end() || it->second.done;
    });
    // Looked up again because the map may have changed while the wait had released the lock.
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
    // The task id has matched by now; this also requires the system to echo the context it was
    // given.
    if (reply.context != context) {
        log_line("rpc", "%s firmware: reply context 0x%x, expected 0x%x", name(processor), reply.context, context);
        return std::nullopt;
    }
    return reply;
}

// Task 0 asks for no reply, so nothing is registered in calls and nothing is waited for.
void send(Processor processor, bool second, uint32_t program, uint32_t procedure, const std::vector<uint8_t>& args)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    push_locked(l, processor_base(processor) + 2 + (second ? 1 : 0), request(program, procedure, 0, 0, args));
}

}  // namespace sim::rpc
