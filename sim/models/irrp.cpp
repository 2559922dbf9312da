// irrp.cpp: the simulated infra-red receiver. A read takes one queued code word (4 bytes,
// little-endian as the receiver delivers it) and waits for a press while none is queued,
// unless the node was opened non-blocking. A program on the simulated player gets its codes
// from sim_dir()/ir/codes, queued at the first open. Logged in sim_dir()/log/irrp.log.
#include "irrp.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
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
    bool loaded = false;  // the codes file was looked for
    bool ended = false;   // the codes file's codes are queued: an empty queue reads the end
    int endError = 0;    // the end: 0 end of file, else the error of every read
};


Receiver& receiver()
{
    static Receiver* r = new Receiver;  // never destroyed: threads may still reach it while the process exits
    return *r;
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
            r.pressed.wait(guard, [&] { return r.gone || r.ended || !r.codes.empty(); });
        if (r.gone) {
            log_line("irrp", "read failed: remote gone");
            return refuse(EIO);
        }
        if (r.codes.empty() && r.ended) {
            log_line("irrp", "read at the end of the codes: %s", r.endError ? strerror(r.endError) : "end of file");
            return r.endError ? refuse(r.endError) : 0;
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

// The error named in sim_dir()/ir/end ("EIO", "EINTR", ... or a number); 0 for the end of
// file (no such file, or "eof").
int end_error()
{
    static const struct {
        const char* name;
        int error;
    } kErrors[] = {{"EIO", EIO}, {"EINTR", EINTR}, {"EAGAIN", EAGAIN}, {"ENODEV", ENODEV}, {"EBADF", EBADF}};
    FILE* f = fopen((sim_dir() + "/ir/end").c_str(), "r");
    if (!f)
        return 0;
    char word[32] = "";
    int matched = fscanf(f, "%31s", word);
    fclose(f);
    if (matched != 1 || !strcmp(word, "eof"))
        return 0;
    for (const auto& e : kErrors)
        if (!strcmp(word, e.name))
            return e.error;
    int number = atoi(word);
    return number > 0 ? number : EIO;
}

// At the first open (after a reset): the codes of sim_dir()/ir/codes (4 bytes each, as read;
// a last piece of 1-3 bytes is a short read), then the end of file or the error of
// sim_dir()/ir/end for every later read.
void load_codes()
{
    Receiver& r = receiver();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.loaded)
            return;
        r.loaded = true;
    }
    std::string path = sim_dir() + "/ir/codes";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    uint8_t b[4];
    size_t got, count = 0;
    while ((got = fread(b, 1, 4, f)) == 4) {
        queue(Event{uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24, 4, 0});
        ++count;
    }
    fclose(f);
    if (got > 0)
        queue(Event{uint32_t{b[0]} | (got > 1 ? uint32_t{b[1]} << 8 : 0) | (got > 2 ? uint32_t{b[2]} << 16 : 0),
                    static_cast<ssize_t>(got), 0});
    int error = end_error();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.ended = true;
        r.endError = error;
    }
    r.pressed.notify_all();
    log_line("irrp", "%s: %zu codes%s, then %s", path.c_str(), count, got ? " and a short read" : "",
             error ? strerror(error) : "end of file");
}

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
    load_codes();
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
    r.loaded = false;
    r.ended = false;
}

}  // namespace sim
