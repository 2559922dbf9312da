// irrp.cpp: the simulated infra-red receiver. A read takes one queued code word (4 bytes,
// little-endian as the receiver delivers it) and waits for a press while none is queued,
// unless the node was opened non-blocking. Logged in sim_dir()/log/irrp.log.
#include "irrp.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace sim {
namespace {

constexpr const char* kPath = "/dev/lyrix_irrp";

// A queued read: a code word, or a scripted end (a read of part of a word, or a failure).
struct Event {
    uint32_t code = 0;
    ssize_t bytes = 4;  // what the read answers: 4 for a code, fewer for a partial one
    int error = 0;      // non-zero: the read fails with it
};

struct Receiver {
    std::mutex lock;
    std::condition_variable pressed;
    std::deque<Event> codes;
    bool gone = false;
};


Receiver& receiver()
{
    static Receiver r;
    return r;
}

void queue(const Event& e)
{
    Receiver& r = receiver();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.codes.push_back(e);
    }
    r.pressed.notify_all();
}

class IrrpNode : public Node {
public:
    explicit IrrpNode(bool nonblocking) : nonblocking_(nonblocking) {}

    ssize_t read(int, void* buf, size_t len) override
    {
        if (len < sizeof(uint32_t))
            return refuse(EINVAL);
        Receiver& r = receiver();
        std::unique_lock<std::mutex> guard(r.lock);
        if (!nonblocking_)
            r.pressed.wait(guard, [&] { return r.gone || !r.codes.empty(); });
        if (r.gone) {
            log_line("irrp", "read failed: remote gone");
            return refuse(EIO);
        }
        if (r.codes.empty())
            return refuse(EAGAIN);
        Event e = r.codes.front();
        r.codes.pop_front();
        if (e.error) {
            log_line("irrp", "read failed: %s", strerror(e.error));
            return refuse(e.error);
        }
        uint32_t code = e.code;
        uint8_t bytes[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                            static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
        memcpy(buf, bytes, static_cast<size_t>(e.bytes));
        log_line("irrp", "read 0x%08x (%zd bytes)", code, e.bytes);
        return e.bytes;
    }

    ssize_t write(int, const void*, size_t) override { return refuse(EINVAL); }

private:
    static int refuse(int error)
    {
        errno = error;
        return -1;
    }

    bool nonblocking_;
};

}  // namespace

std::unique_ptr<Node> open_irrp(const char* path, int flags, mode_t, int* fd)
{
    if (strcmp(path, kPath) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    // The descriptor is a placeholder that keeps numbering and close the kernel's.
    *fd = ::open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (*fd < 0)
        return nullptr;
    log_line("irrp", "open");
    return std::make_unique<IrrpNode>((flags & O_NONBLOCK) != 0);
}

void irrp_press(uint16_t custom, uint8_t command)
{
    uint32_t code = custom | static_cast<uint32_t>(command) << 16 | static_cast<uint32_t>(command ^ 0xFFu) << 24;
    queue(Event{code, 4, 0});
    log_line("irrp", "press custom 0x%04x command 0x%02x: code 0x%08x", custom, command, code);
}

void irrp_queue_partial(size_t bytes)
{
    queue(Event{0xFFFFFFFFu, static_cast<ssize_t>(bytes < 4 ? bytes : 3), 0});
    log_line("irrp", "queued a read of %zu bytes", bytes);
}

void irrp_queue_error(int error)
{
    queue(Event{0, 0, error});
    log_line("irrp", "queued a read failing with %s", strerror(error));
}

void irrp_set_gone(bool gone)
{
    Receiver& r = receiver();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.gone = gone;
    }
    r.pressed.notify_all();
    log_line("irrp", gone ? "remote gone" : "remote back");
}

void irrp_reset()
{
    Receiver& r = receiver();
    std::lock_guard<std::mutex> guard(r.lock);
    r.codes.clear();
    r.gone = false;
}

}  // namespace sim
