// rpc_link.cpp: the RPC driver model: "/dev/rpc/0".."7" as message channels and
// "/dev/rpc/100" for the reset, with a log in sim_dir()/log/rpc.log.
//
// Each write is one whole message. A read returns bytes of the front message only, never
// crossing into the next, and the message is gone once all its bytes are read. With no
// message pending, a read answers EAGAIN in non-blocking mode; in blocking mode the first
// device of a pair (2, 6) answers 0 at once and the second (3, 7) waits for a message, for
// at most the read wait (100 ms by default), then answers 0. The ioctl 0x40046b03 answers the
// bytes not yet read of the message the last read took bytes from (0 when it ended it).
#include "rpc_channels.h"
#include "video_processor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sim::rpc {
namespace {

constexpr unsigned long kResetRequest = 0x20006b02;
constexpr unsigned long kMessageLeftRequest = 0x40046b03;  // _IOR('k', 3, int)
constexpr int kResetDevice = 100;

// Sets errno and gives -1 in one step, so that a node's method can fail the way a system call
// does.
int refuse(int error)
{
    errno = error;
    return -1;
}

void clear_channels(Link& l)
{
    // Assigning a fresh channel also drops injected write failures and read errors and the count
    // of refused reads, not just the messages.
    for (Channel& c : l.channels)
        c = Channel{};
    // A reader blocked on an empty channel finds it still empty after a reset; only the changed
    // generation tells it to stop waiting.
    ++l.generation;
    l.toSystem.notify_all();
}

// One open of a message device. The channel is shared by all opens of the same number, so two
// readers take bytes from the same front message; only the access mode and the non-blocking flag
// belong to the open itself.
class ChannelNode : public Node {
public:
    ChannelNode(int device, int flags)
        : device_(device), access_(flags & O_ACCMODE), nonBlocking_((flags & O_NONBLOCK) != 0) {}

    ssize_t read(int, void* buf, size_t len) override
    {
        if (access_ == O_WRONLY)
            return refuse(EBADF);
        if (system_writes(device_))
            return refuse(EINVAL);
        Link& l = link();
        std::unique_lock<std::mutex> guard(l.lock);
        Channel& c = l.channels[device_];
        // Tested before the queue, so an injected error also hides messages that are pending; they
        // stay queued and can be read once the error is lifted.
        if (c.readError) {
            ++c.refusedReads;
            return refuse(c.readError);
        }
        if (c.messages.empty()) {
            if (nonBlocking_)
                return refuse(EAGAIN);
            if (!is_second(device_))
                return 0;
            uint64_t generation = l.generation;
            // Announces the block for wait_blocked_read(). The set allows duplicates, as two reads
            // can block on one device with the same wait; erasing by iterator below removes just
            // this one.
            auto blocked = l.blockedReads.emplace(device_, l.readWaitMs);
            l.progress.notify_all();
            l.toSystem.wait_for(guard, std::chrono::milliseconds(l.readWaitMs), [&] {
                return !c.messages.empty() || l.generation != generation || c.readError;
            });
            l.blockedReads.erase(blocked);
            if (c.readError) {
                ++c.refusedReads;
                return refuse(c.readError);
            }
            // After a reset the read answers 0 even if a new message has already been queued; that
            // message is left for the next read.
            if (c.messages.empty() || l.generation != generation)
                return 0;
        }
        std::vector<uint8_t>& front = c.messages.front();
        // For a 40-byte message and reads of 24, the first returns 24 and the second the remaining
        // 16, which removes the message.
        size_t count = std::min(len, front.size() - c.offset);
        memcpy(buf, front.data() + c.offset, count);
        c.offset += count;
        c.bytes -= count;
        if (c.offset == front.size()) {
            c.messages.pop_front();
            c.offset = 0;
        }
        return static_cast<ssize_t>(count);
    }

    ssize_t write(int, const void* buf, size_t len) override
    {
        if (access_ == O_RDONLY)
            return refuse(EBADF);
        if (!system_writes(device_))
            return refuse(EINVAL);
        Link& l = link();
        std::lock_guard<std::mutex> guard(l.lock);
        Channel& c = l.channels[device_];
        const uint8_t* bytes = static_cast<const uint8_t*>(buf);
        if (c.failWrite) {
            // The injected failure is used up by this one write, whichever way it ends.
            c.failWrite = false;
            if (c.writeResult < 0) {
                log_line("rpc", "dev %d: write of %zu bytes failed (injected)", device_, len);
                return refuse(EIO);
            }
            // The cut write still queues its bytes as a complete message: 30 bytes cut to 10
            // arrive at the firmware as a 10-byte message, and the caller is told 10.
            len = std::min(len, static_cast<size_t>(c.writeResult));
            log_line("rpc", "dev %d: write cut to %zu bytes (injected)", device_, len);
        }
        // Nothing is queued for an empty write, including one cut to zero above.
        if (len == 0)
            return 0;
        if (!push_locked(l, device_, std::vector<uint8_t>(bytes, bytes + len))) {
            log_line("rpc", "dev %d: channel full, write of %zu bytes refused", device_, len);
            return refuse(ENOSPC);
        }
        return static_cast<ssize_t>(len);
    }

    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request != FIONBIO && request != kMessageLeftRequest)
            return refuse(ENOTTY);
        if (!arg)
            return refuse(EFAULT);
        if (request == FIONBIO) {
            // Set without the link's lock, which is why the flag is atomic. A read already waiting
            // is not affected; the next one sees the new mode.
            nonBlocking_ = *static_cast<int*>(arg) != 0;
            return 0;
        }
        if (system_writes(device_))
            return refuse(EINVAL);
        Link& l = link();
        std::lock_guard<std::mutex> guard(l.lock);
        // A nonzero offset implies a front message, because the offset returns to 0 whenever a
        // message is popped or the channel is cleared; front() is so never called on an empty
        // queue. After 24 of 40 bytes this answers 16.
        const Channel& c = l.channels[device_];
        // Only a message partly read has bytes left: its bytes stay at the front until read.
        *static_cast<int*>(arg) = c.offset ? static_cast<int>(c.messages.front().size() - c.offset) : 0;
        return 0;
    }

private:
    int device_;
    int access_;
    std::atomic<bool> nonBlocking_;  // per open device, like the file's O_NONBLOCK
};

class ResetNode : public Node {
public:
    ssize_t read(int, void*, size_t) override { return refuse(EINVAL); }
    ssize_t write(int, const void*, size_t) override { return refuse(EINVAL); }

    // Empties the channels only. Firmware state, handlers, calls in progress and the test's
    // settings stay, unlike in reset().
    int ioctl(int, unsigned long request, void*) override
    {
        if (request != kResetRequest)
            return refuse(ENOTTY);
        Link& l = link();
        std::lock_guard<std::mutex> guard(l.lock);
        clear_channels(l);
        video_processor_rings_reset_locked();
        log_line("rpc", "reset: every channel emptied");
        return 0;
    }
};

// Expects a path that starts with "/dev/rpc/". At most three characters, all digits, are let
// through, so atoi() cannot overflow: "7" and "007" both give 7, while "8", "1x" and an empty
// number give -1.
int device_number(const char* path)
{
    const char* digits = path + strlen("/dev/rpc/");
    if (!*digits || strlen(digits) > 3 || strspn(digits, "0123456789") != strlen(digits))
        return -1;
    int n = atoi(digits);
    return (n >= 0 && n < 8) || n == kResetDevice ? n : -1;
}

}  // namespace

Link& link()
{
    static Link* l = [] {
        // Built once, even when several threads call first, and never freed, since the firmware
        // threads use it until the process ends.
        Link* made = new Link;
        start_firmware(*made);
        return made;
    }();
    return *l;
}

bool push_locked(Link& l, int device, std::vector<uint8_t> message)
{
    Channel& c = l.channels[device];
    // A message goes in whole or not at all. With 262100 bytes pending of the default 262144, 44
    // more fit and 45 are refused.
    if (c.bytes + message.size() > l.channelCapacity)
        return false;
    Message header;
    if (parse_header(message, &header))
        log_line("rpc", "dev %d: %zu bytes, program %u version %u procedure %u task %u size %u context 0x%x",
                 device, message.size(), header.program, header.version, header.procedure, header.taskID,
                 header.parameterSize, header.context);
    else
        log_line("rpc", "dev %d: %zu bytes", device, message.size());
    c.bytes += message.size();
    c.messages.push_back(std::move(message));
    if (system_writes(device))
        l.toFirmware.notify_all();
    else
        l.toSystem.notify_all();
    return true;
}

// On a short message nothing is written to out. The size word is only reported here, not compared
// with the bytes that follow; that is left to the caller.
bool parse_header(const std::vector<uint8_t>& bytes, Message* out)
{
    if (bytes.size() < kHeaderBytes)
        return false;
    const uint8_t* p = bytes.data();
    out->program = get_be32(p);
    out->version = get_be32(p + 4);
    out->procedure = get_be32(p + 8);
    out->taskID = get_be32(p + 12);
    out->parameterSize = get_be32(p + 16);
    out->context = get_be32(p + 20);
    return true;
}

// Puts the size in as given, without checking it, which lets send_reply() build headers that claim
// a wrong one.
std::vector<uint8_t> make_header(uint32_t program, uint32_t version, uint32_t procedure, uint32_t taskID,
                                 uint32_t parameterSize, uint32_t context)
{
    std::vector<uint8_t> out;
    for (uint32_t word : {program, version, procedure, taskID, parameterSize, context})
        put_be32(out, word);
    return out;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        put_be32(out, v);
    return out;
}

// Under the link's lock: the firmware's procedures forget their state (rpc_firmware.cpp).
void reset_procedures();

// Returns the whole model to its start for the next test, while the firmware threads keep running.
// The task and context counters go on counting, so a late reply to an earlier call cannot match a
// new one.
void reset()
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    clear_channels(l);
    for (FirmwareState& f : l.firmware)
        f = FirmwareState{};
    reset_procedures();
    video_processor_reset_locked();
    l.calls.clear();
    l.readWaitMs = kDefaultReadWaitMs;
    l.channelCapacity = kChannelCapacity;
    // With the calls cleared above, this makes a waiting call() return at once with no reply.
    l.progress.notify_all();
}

void send_bytes(int device, const std::vector<uint8_t>& bytes)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    // The range is tested before push_locked() indexes the channel array. The bytes need not form
    // a valid message.
    if (device < 0 || device > 7 || system_writes(device) || !push_locked(l, device, bytes))
        log_line("rpc", "dev %d: injected message of %zu bytes not queued", device, bytes.size());
}

// A negative result makes the next write fail with EIO; zero or more limits how many bytes it
// takes. The device must be 0 to 7, as it is not checked.
void fail_next_write(int device, ssize_t result)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    l.channels[device].failWrite = true;
    l.channels[device].writeResult = result;
}

// Holds for every read until it is set to 0 or the channels are cleared. The wake-up makes a read
// that is already blocked fail now instead of at the end of its wait.
void fail_reads(int device, int error)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    l.channels[device].readError = error;
    l.toSystem.notify_all();
}

size_t refused_reads(int device)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.channels[device].refusedReads;
}

// Applies to reads that block from now on; one already waiting keeps the wait it began with.
void set_read_wait(int milliseconds)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    l.readWaitMs = milliseconds;
}

// Messages already pending stay even when they exceed the new limit; only further ones are
// refused.
void set_channel_capacity(size_t bytes)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    l.channelCapacity = bytes;
}

// Counts only a read that blocked with the read wait now in force. After a change from 100 to 500
// ms, one still waiting out its 100 does not satisfy it.
bool wait_blocked_read(int device, int timeoutMs)
{
    Link& l = link();
    std::unique_lock<std::mutex> guard(l.lock);
    return l.progress.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return l.blockedReads.count({device, l.readWaitMs}) > 0; });
}

}  // namespace sim::rpc

namespace sim {

std::unique_ptr<Node> open_rpc(const char* path, int flags, mode_t, int* fd)
{
    int device = rpc::device_number(path);
    if (device < 0) {
        errno = ENOENT;
        return nullptr;
    }
    rpc::link();  // the firmware runs from the first open on
    // The descriptor is a placeholder that keeps numbering and close the kernel's.
    *fd = ::open("/dev/null", O_RDWR | ((flags & O_CLOEXEC) ? O_CLOEXEC : 0));
    // errno is left as the failed open set it.
    if (*fd < 0)
        return nullptr;
    log_line("rpc", "open %s", path);
    if (device == 100)
        return std::make_unique<rpc::ResetNode>();
    return std::make_unique<rpc::ChannelNode>(device, flags);
}

}  // namespace sim
