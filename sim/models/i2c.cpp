// i2c.cpp: the simulated I2C buses: the i2c-dev request I2C_RDWR checked as the kernel does,
// the TV's DDC devices on bus 0, register devices, fault injection and sim_dir()/log/i2c.log.
#include "i2c_sim.h"

#include "gpio.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace sim::i2c {
namespace {

// Answers I2C transfers for two simulated buses from one shared State. open_i2c hands out a
// BusNode, whose ioctl passes the request to transfer(); that checks it, then gives the messages
// in order to deliver(), which picks the TV's devices or a configured register device. The control
// functions change the same State under the same lock, to swap configurations or plan faults.
// Whichever comes first loads the configuration file, unless configure() has already supplied one.
constexpr uint16_t kEdidAddress = 0x50;
constexpr uint16_t kSegmentAddress = 0x30;
constexpr uint16_t kProbeAddress = 0x3A;
constexpr uint8_t kProbeRegister = 0x40;
constexpr size_t kBlock = 128;
constexpr size_t kMaxBlocks = 256;
constexpr size_t kSegment = 256;
constexpr unsigned kPage = 8;
constexpr uint16_t kMaxLength = 8192;  // the kernel's bound per message

struct State {
    std::mutex lock;
    bool loaded = false;
    Config config;
    uint8_t wordPointer = 0;     // of the EDID EEPROM, kept across transfers
    uint8_t segment = 0;         // set through 0x30, back to 0 at every transfer's end
    uint8_t probePointer = 0;    // register pointer of 0x3A
    std::vector<uint8_t> pointers;  // one per register device
    // Counts down by one per message and refuses the one that brings it to 0; 0 means off.
    int refuseAt = 0;
    int failTransfers = 0;
    int shortAfter = -1;  // the next transfer stops after this many messages (-1: off)
    std::chrono::steady_clock::time_point busyUntil{};  // the EEPROM's write cycle
};

State& state()
{
    static State* s = new State;  // never destroyed: threads may still reach it while the process exits
    return *s;
}

std::string hex(const uint8_t* data, size_t len)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < len; ++i) {
        snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
        text += byte;
    }
    return text;
}

bool valid_edid(const std::vector<uint8_t>& edid)
{
    // An empty EDID is allowed and stands for a TV whose EEPROM does not acknowledge.
    return edid.empty() || (edid.size() % kBlock == 0 && edid.size() <= kMaxBlocks * kBlock);
}

// Under s.lock.
// Drives the hot-plug line to the cable's state when asked, or when the cable changes.
void apply(State& s, const Config& config, bool driveHotPlug)
{
    // The cable states must be compared before the new configuration overwrites the old.
    driveHotPlug = driveHotPlug || !s.loaded || s.config.tv.attached != config.tv.attached;
    s.config = config;
    if (!valid_edid(s.config.tv.edid)) {
        log_line("i2c", "EDID of %zu bytes ignored: 1-256 blocks of 128 bytes", s.config.tv.edid.size());
        s.config.tv.edid.clear();
    }
    // A new configuration also starts with fresh pointers and no planned faults; set_tv() puts
    // back those it wants to keep. The pointer list must match the device list, since
    // register_message uses one index for both.
    s.wordPointer = s.segment = s.probePointer = 0;
    s.pointers.assign(s.config.devices.size(), 0);
    s.refuseAt = s.failTransfers = 0;
    s.shortAfter = -1;
    s.loaded = true;
    if (driveHotPlug)
        gpio_set_level(kHotPlugPin, s.config.tv.attached);
}

// Must be called with s.lock held. The file is read on first use and not again; a configure() call
// before that means it is not read for this state.
void ensure_loaded(State& s)
{
    if (!s.loaded)
        apply(s, load_config(), true);
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes.clear();
    uint8_t chunk[4096];
    size_t n;
    // Stops soon after passing 32768 bytes, so an oversized file is not read whole, yet is long
    // enough for valid_edid to refuse it.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= kMaxBlocks * kBlock)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return true;
}

bool parse_number(const char* text, unsigned long max, unsigned long& value)
{
    char* end;
    errno = 0;
    value = strtoul(text, &end, 0);
    // The text must be a complete number: an empty string or trailing characters fail, and "-1"
    // wraps to a huge value that exceeds max. value is written even on failure, so callers use it
    // only after true.
    return *text && !*end && errno == 0 && value <= max;
}

// One configuration line; false when it is not understood.
bool config_line(Config& config, char* line)
{
    char* words[20];
    int n = 0;
    for (char* w = strtok(line, " \t\r\n"); w && n < 20; w = strtok(nullptr, " \t\r\n"))
        words[n++] = w;
    if (n == 0 || words[0][0] == '#')
        return true;
    unsigned long a, b;
    if (!strcmp(words[0], "bus") && n == 3 && parse_number(words[1], 1, a)) {
        if (strcmp(words[2], "absent") && strcmp(words[2], "present"))
            return false;
        config.busPresent[a] = !strcmp(words[2], "present");
        return true;
    }
    if (!strcmp(words[0], "tv") && n == 2) {
        Tv& tv = config.tv;
        struct Flag {
            const char* word;
            bool Tv::*field;
            bool value;
        };
        // Each word names a member of Tv and the value to store there, so a new on/off word needs
        // only a new row.
        static const Flag kFlags[] = {
            {"attached", &Tv::attached, true},       {"detached", &Tv::attached, false},
            {"powered", &Tv::powered, true},         {"unpowered", &Tv::powered, false},
            {"writable", &Tv::writable, true},       {"readonly", &Tv::writable, false},
            {"segment", &Tv::segmentPointer, true},  {"nosegment", &Tv::segmentPointer, false},
            {"write-protect", &Tv::writeProtect, true},
        };
        for (const Flag& flag : kFlags)
            if (!strcmp(words[1], flag.word)) {
                tv.*flag.field = flag.value;
                return true;
            }
        return false;
    }
    if (!strcmp(words[0], "tv") && n == 3 && !strcmp(words[1], "edid")) {
        // A relative name is looked up in the simulator's directory, not in the process's working
        // directory.
        std::string path = words[2][0] == '/' ? words[2] : sim_dir() + "/" + words[2];
        std::vector<uint8_t> edid;
        if (!read_file(path, edid) || edid.empty() || !valid_edid(edid)) {
            log_line("i2c", "%s: not an EDID of 1-256 blocks", path.c_str());
            return false;
        }
        config.tv.edid = std::move(edid);
        return true;
    }
    if (!strcmp(words[0], "tv") && n == 3 && !strcmp(words[1], "power-byte") && parse_number(words[2], 0xff, a)) {
        config.tv.powerByte = static_cast<uint8_t>(a);
        return true;
    }
    if (!strcmp(words[0], "device") && n >= 3 && parse_number(words[1], 1, a) && parse_number(words[2], 0x7f, b)) {
        // Built apart and added only once its register pairs have parsed, so a bad pair leaves no
        // half-filled device. "device 1 0x48 0x10=0x22" gives bus 1, address 0x48, with 0x22 in
        // register 0x10.
        RegisterDevice device;
        device.bus = static_cast<int>(a);
        device.address = static_cast<uint16_t>(b);
        for (int i = 3; i < n; ++i) {
            char* equals = strchr(words[i], '=');
            unsigned long reg, value;
            if (!equals)
                return false;
            *equals = '\0';
            if (!parse_number(words[i], 0xff, reg) || !parse_number(equals + 1, 0xff, value))
                return false;
            device.registers[reg] = static_cast<uint8_t>(value);
        }
        config.devices.push_back(device);
        return true;
    }
    return false;
}

bool tv_address(int bus, uint16_t address)
{
    return bus == 0 && (address == kEdidAddress || address == kSegmentAddress || address == kProbeAddress);
}

// The EEPROM cell of the current segment at word offset, or -1 beyond the stored EDID.
long eeprom_cell(const State& s, uint8_t offset)
{
    // A segment selects 256 bytes, two EDID blocks: segment 1 with offset 0x80 is byte 384, the
    // start of the fourth block.
    size_t at = s.segment * kSegment + offset;
    return at < s.config.tv.edid.size() ? static_cast<long>(at) : -1;
}

// One message to the TV; false when the device does not acknowledge.
bool tv_message(State& s, const i2c_msg& m)
{
    Tv& tv = s.config.tv;
    if (!tv.attached)
        return false;
    bool read = m.flags & I2C_M_RD;
    switch (m.addr) {
    case kSegmentAddress:
        if (!tv.segmentPointer || read || m.len != 1)
            return false;
        s.segment = m.buf[0];
        return true;
    case kEdidAddress: {
        // While a page write is being stored the EEPROM does not acknowledge, so a program can
        // poll the address until the write cycle ends.
        if (tv.edid.empty() || std::chrono::steady_clock::now() < s.busyUntil)
            return false;
        if (read) {
            // The 8-bit pointer wraps from 255 to 0 inside the same segment. Cells beyond the
            // stored EDID read as 0xFF but are still acknowledged.
            for (uint16_t i = 0; i < m.len; ++i) {
                long cell = eeprom_cell(s, s.wordPointer++);
                m.buf[i] = cell < 0 ? 0xFF : tv.edid[cell];
            }
            return true;
        }
        // A write without data just tests for the device, and its buffer may be null, so this must
        // come before the first byte is read.
        if (m.len == 0)
            return true;
        s.wordPointer = m.buf[0];
        if (m.len == 1)
            return true;
        // A page write: the data wraps within the 8-byte page of the word pointer.
        if (!tv.writable)
            return false;
        // With the pointer at 0x1E, page is 0x18 and first is 6; four data bytes land in 0x1E,
        // 0x1F, 0x18 and 0x19, and the pointer ends at 0x1A.
        uint8_t page = s.wordPointer & ~(kPage - 1);
        unsigned first = s.wordPointer & (kPage - 1);
        // The target cells are checked before any is written, so a refused write leaves the EDID
        // unchanged, though the word pointer has already moved.
        for (uint16_t i = 1; i < m.len; ++i)
            if (eeprom_cell(s, static_cast<uint8_t>(page | ((first + i - 1) & (kPage - 1)))) < 0)
                return false;
        s.wordPointer = static_cast<uint8_t>(page | ((first + m.len - 1) & (kPage - 1)));
        // A protected EEPROM acknowledges the data and moves its pointer but stores nothing and
        // starts no write cycle, so only reading back shows the difference.
        if (tv.writeProtect)
            return true;
        for (uint16_t i = 1; i < m.len; ++i)
            tv.edid[eeprom_cell(s, static_cast<uint8_t>(page | ((first + i - 1) & (kPage - 1))))] = m.buf[i];
        s.busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(tv.writeCycleMs);
        return true;
    }
    case kProbeAddress:
        // Power affects only this address; an attached TV in standby still serves its EDID.
        if (!tv.powered)
            return false;
        if (read) {
            // The pointer advances with each byte, so a two-byte read from 0x3F gives 0xFF and
            // then the power byte.
            for (uint16_t i = 0; i < m.len; ++i, ++s.probePointer)
                m.buf[i] = s.probePointer == kProbeRegister ? tv.powerByte : 0xFF;
            return true;
        }
        if (m.len > 1)
            return false;  // read-only
        if (m.len == 1)
            s.probePointer = m.buf[0];
        return true;
    }
    return false;
}

bool register_message(State& s, size_t index, const i2c_msg& m)
{
    std::vector<uint8_t>& registers = s.config.devices[index].registers;
    // A reference, so the position outlasts the message and a write of one register number sets up
    // the following read. Writing 10 aa bb (hex) stores aa in 0x10 and bb in 0x11 and leaves the
    // pointer at 0x12. It wraps from 0xFF to 0, so registers needs 256 entries.
    uint8_t& pointer = s.pointers[index];
    if (m.flags & I2C_M_RD) {
        for (uint16_t i = 0; i < m.len; ++i)
            m.buf[i] = registers[pointer++];
        return true;
    }
    for (uint16_t i = 0; i < m.len; ++i) {
        if (i == 0)
            pointer = m.buf[0];
        else
            registers[pointer++] = m.buf[i];
    }
    return true;
}

// One message on the bus: true when acknowledged; *what says why not.
bool deliver(State& s, int bus, const i2c_msg& m, const char** what)
{
    // Comes before the address is looked up, so messages to absent devices count too, and the
    // count runs on across transfers: with 3, two messages pass and the third is refused.
    if (s.refuseAt > 0 && --s.refuseAt == 0) {
        *what = "refused (injected)";
        return false;
    }
    // On bus 0 the TV's three addresses go to the TV even when detached, so a register device
    // configured there is not reached.
    if (tv_address(bus, m.addr)) {
        *what = "refused";
        return tv_message(s, m);
    }
    for (size_t i = 0; i < s.config.devices.size(); ++i)
        if (s.config.devices[i].bus == bus && s.config.devices[i].address == m.addr) {
            *what = "refused";
            return register_message(s, i, m);
        }
    *what = "no device";
    return false;
}

int fail(int error)
{
    errno = error;
    return -1;
}

// The kernel's checks come first (nothing is sent when one fails), then the messages in order.
int transfer(int bus, void* arg)
{
    if (!arg)
        return fail(EFAULT);
    const auto* request = static_cast<const i2c_rdwr_ioctl_data*>(arg);
    if (!request->msgs || request->nmsgs == 0 || request->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        log_line("i2c", "bus %d transfer of %u messages refused (EINVAL)", bus, request->nmsgs);
        return fail(EINVAL);
    }
    // Runs ahead of the lock and the bus check, so a malformed request gives EINVAL or EFAULT even
    // on a removed bus and uses up no planned fault.
    for (uint32_t i = 0; i < request->nmsgs; ++i) {
        const i2c_msg& m = request->msgs[i];
        if (m.len > kMaxLength) {
            log_line("i2c", "bus %d message %u of %u bytes refused (EINVAL)", bus, i + 1, m.len);
            return fail(EINVAL);
        }
        if (m.len && !m.buf) {
            log_line("i2c", "bus %d message %u without a buffer (EFAULT)", bus, i + 1);
            return fail(EFAULT);
        }
    }
    State& s = state();
    // Held for the whole transfer, so another thread cannot move a device's pointer between the
    // write that sets it and the read that uses it.
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_loaded(s);
    if (!s.config.busPresent[bus]) {
        log_line("i2c", "bus %d transfer on a removed bus (ENODEV)", bus);
        return fail(ENODEV);
    }
    log_line("i2c", "bus %d transfer %u", bus, request->nmsgs);
    // Fails the transfer before any message is delivered. This return skips the resets at the end,
    // so a planned short transfer stays pending.
    if (s.failTransfers > 0) {
        --s.failTransfers;
        log_line("i2c", "bus %d failed (injected EIO)", bus);
        return fail(EIO);
    }
    int answer = static_cast<int>(request->nmsgs);
    for (uint32_t i = 0; i < request->nmsgs; ++i) {
        // With 0 the transfer answers 0 and sends nothing. A count at or above the number of
        // messages changes nothing, but is still used up by this transfer.
        if (s.shortAfter >= 0 && i == static_cast<uint32_t>(s.shortAfter)) {
            log_line("i2c", "bus %d stopped after %u of %u messages (injected)", bus, i, request->nmsgs);
            answer = static_cast<int>(i);
            break;
        }
        const i2c_msg& m = request->msgs[i];
        const char* what = "";
        bool ok = deliver(s, bus, m, &what);
        // A refused read returns no bytes; a write shows what was sent.
        bool shown = ok || !(m.flags & I2C_M_RD);
        log_line("i2c", "bus %d msg 0x%02x flags 0x%04x len %u data %s%s%s", bus, m.addr, m.flags, m.len,
                 shown ? hex(m.buf, m.len).c_str() : "", ok ? "" : " ", ok ? "" : what);
        if (!ok) {
            // Later messages are not sent, but the effects of those already acknowledged remain.
            answer = fail(EREMOTEIO);
            break;
        }
    }
    // Done after a refused message as well. Since the segment does not outlast a transfer,
    // selecting one and reading from it must share a single request.
    s.segment = 0;  // the stop condition
    s.shortAfter = -1;
    log_line("i2c", "bus %d answer %d", bus, answer);
    return answer;
}

// Offers only combined transfers: plain reads, writes and other requests are refused, so a program
// cannot select a device address and then use read().
class BusNode : public Node {
public:
    explicit BusNode(int bus) : bus_(bus) {}
    ssize_t read(int, void*, size_t) override { return fail(EOPNOTSUPP); }
    ssize_t write(int, const void*, size_t) override { return fail(EOPNOTSUPP); }
    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request != I2C_RDWR) {
            log_line("i2c", "bus %d request 0x%lx refused", bus_, request);
            return fail(ENOTTY);
        }
        return transfer(bus_, arg);
    }

private:
    int bus_;
};

}  // namespace

Config load_config()
{
    Config config;
    std::string path = sim_dir() + "/i2c.conf";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return config;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // config_line cuts the line up in place, so a copy is kept for the log.
        std::string text = line;
        if (!config_line(config, line))
            log_line("i2c", "%s: line ignored: %s", path.c_str(), text.c_str());
    }
    fclose(f);
    return config;
}

void configure(const Config& config)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Drives the hot-plug line even when the cable state is unchanged, which brings a line moved
    // separately back in step with the configuration.
    apply(s, config, true);
}

Config current()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_loaded(s);
    return s.config;
}

void set_bus_present(int bus, bool present)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_loaded(s);
    // Takes effect for descriptors already open, because transfer() checks the flag each time and
    // answers ENODEV. Other bus numbers are ignored, which keeps the index in range.
    if (bus == 0 || bus == 1)
        s.config.busPresent[bus] = present;
}

void set_tv(const Tv& tv)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_loaded(s);
    Config config = s.config;
    config.tv = tv;
    // apply() clears these, so they are saved and put back: plugging the cable should not cancel
    // planned faults or move other devices' pointers. The pointer list still fits because the
    // devices are unchanged; the TV's own pointers do start again at 0.
    int refuseAt = s.refuseAt, failTransfers = s.failTransfers, shortAfter = s.shortAfter;
    std::vector<uint8_t> pointers = s.pointers;
    apply(s, config, false);
    s.refuseAt = refuseAt;
    s.failTransfers = failTransfers;
    s.shortAfter = shortAfter;
    s.pointers = pointers;
}

void refuse_message(int count)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_loaded(s);
    s.refuseAt = count;
}

void fail_transfers(int count)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_loaded(s);
    s.failTransfers = count;
}

void stop_short(int messages)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ensure_loaded(s);
    s.shortAfter = messages;
}

}  // namespace sim::i2c

namespace sim {

std::unique_ptr<Node> open_i2c(const char* path, int flags, mode_t, int* fd)
{
    int bus = !strcmp(path, "/dev/i2c/0") ? 0 : !strcmp(path, "/dev/i2c/1") ? 1 : -1;
    bool present = false;
    if (bus >= 0) {
        // The lock covers only this lookup and is released before the file is opened.
        i2c::State& s = i2c::state();
        std::lock_guard<std::mutex> guard(s.lock);
        i2c::ensure_loaded(s);
        present = s.config.busPresent[bus];
    }
    if (!present) {
        log_line("i2c", "open %s: no such bus", path);
        errno = ENOENT;
        return nullptr;
    }
    // The descriptor is a placeholder that keeps numbering and close the kernel's.
    *fd = ::open("/dev/null", O_RDWR | ((flags & O_CLOEXEC) ? O_CLOEXEC : 0));
    // errno is left as the failed open set it, so the caller sees the real reason.
    if (*fd < 0)
        return nullptr;
    log_line("i2c", "open %s", path);
    return std::make_unique<i2c::BusNode>(bus);
}

}  // namespace sim
