// perflog.cpp: the performance log: registration of the ring with the platform driver and
// its conversion into a Value Change Dump, one one-bit wire per task, interrupt and event.
#include "perflog.h"

#include "pli.h"
#include "pli_driver.h"
#include "pli_private.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kDefaultSize = 0x10000;
constexpr uint32_t kSizeLimit = 0x10000000;  // the owner bits of an allocation begin here
constexpr uint32_t kEntry = 8;
const char* const kTag = "log buffer";

std::mutex g_logLock;  // the log state, and the buffer while a dump reads it
PLI_LOG_BUFFER g_log = {0, 0};
BYTE* g_buffer = nullptr;  // cached address of the block

// Working memory of the conversion, kept from one dump to the next so that a dump does not
// pay for fresh pages each time; released with the log.
struct Scratch {
    std::vector<uint32_t> words;
    std::vector<int16_t> wires;
    std::vector<char> text;
};
Scratch g_scratch;

// The address the driver knows the block by.
uint32_t driver_address(BYTE* cached)
{
#ifdef PLI_LOG_OFFSETS
    return static_cast<uint32_t>(cached - pli_getBaseAddress());
#else
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cached));
#endif
}

// Signal tables: {id, wire} in order of first appearance; wires are numbered across all three.
struct Table {
    const char* full;
    size_t capacity;
    std::vector<std::pair<uint32_t, unsigned>> rows;
};

// Which wire a (kind, id) has: open addressing over more slots than the tables can hold.
class WireIndex {
public:
    int find(uint32_t key) const
    {
        for (uint32_t slot = hash(key);; slot = (slot + 1) % kSlots) {
            if (keys_[slot] == 0)
                return -1;
            if (keys_[slot] == key + 1)
                return wires_[slot];
        }
    }
    void add(uint32_t key, int wire)
    {
        uint32_t slot = hash(key);
        while (keys_[slot] != 0)
            slot = (slot + 1) % kSlots;
        keys_[slot] = key + 1;
        wires_[slot] = static_cast<int16_t>(wire);
    }

private:
    static constexpr uint32_t kSlots = 1024;
    static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> 22; }
    uint32_t keys_[kSlots] = {};  // key + 1; 0 is a free slot
    int16_t wires_[kSlots] = {};
};

// One value change of a one-bit wire: value and identifier together ("1007").
inline void put_change(char*& p, char value, unsigned wire)
{
    p[0] = value;
    p[1] = static_cast<char>('0' + wire / 100 % 10);
    p[2] = static_cast<char>('0' + wire / 10 % 10);
    p[3] = static_cast<char>('0' + wire % 10);
    p[4] = '\n';
    p += 5;
}

// The running time as a time line "#<decimal>\n" kept up to date: adding the ticks since the
// last entry costs only the digits that change.
class TimeLine {
public:
    TimeLine()
    {
        line_[kDigits] = '0';
        line_[kDigits + 1] = '\n';
        line_[kDigits - 1] = '#';
    }

    void add(uint32_t ticks)
    {
        unsigned carry = 0;
        for (int i = kDigits; ticks || carry; --i) {
            if (i < first_) {
                first_ = i;
                line_[i] = '0';
                line_[i - 1] = '#';
            }
            unsigned d = static_cast<unsigned>(line_[i] - '0') + ticks % 10 + carry;
            ticks /= 10;
            carry = d >= 10;
            line_[i] = static_cast<char>('0' + (carry ? d - 10 : d));
        }
    }

    // Byte by byte: a wide copy would stall on the digits add() has just stored.
    void put(char*& p) const
    {
        for (int i = first_ - 1; i <= kDigits + 1; ++i)
            *p++ = line_[i];
    }

private:
    static constexpr int kDigits = 20;  // as many as 2^64 has; line_[1..20] are digits
    char line_[kDigits + 2] = {};       // '#', digits, '\n'
    int first_ = kDigits;               // the first digit
};

// A name from outside becomes one VCD reference: blanks and control characters become '_'.
std::string reference_safe(const char* name)
{
    std::string text;
    for (const char* p = name; *p; ++p)
        text += static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f ? '_' : *p;
    return text;
}

void append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out.append(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// Writes the whole text beside path and renames it over path: a reader never sees half a file.
bool write_whole(const char* path, const char* text, size_t size)
{
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < size;) {
        ssize_t n = write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path) == 0)
        return true;
    int error = errno;
    unlink(temp.c_str());
    errno = error;
    return false;
}

}  // namespace

int pli_logInit(uint32_t size)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    if (g_buffer) {
        printf("error, log mechanism is in use...\n");
        return 1;
    }
    if (size == 0)
        size = kDefaultSize;
    size &= ~(kEntry - 1);
    if (size == 0 || size >= kSizeLimit) {
        printf("error, log size must be 8 to 0x%x bytes...\n", kSizeLimit - kEntry);
        return 1;
    }
    BYTE* buffer = static_cast<BYTE*>(pli_allocContinuousMemoryMesg(kTag, size | PLI_OWNER_SYSTEM, nullptr, nullptr));
    if (!buffer) {
        printf("error, no memory for the log buffer...\n");
        return 1;
    }
    PLI_LOG_BUFFER log = {driver_address(buffer), size};
    if (pli_request(PLI_REQ_LOG_BUFFER, &log) != 0) {
        printf("error, the driver refused the log buffer: %s...\n", strerror(errno));
        pli_freeContinuousMemory(kTag, buffer);
        return 1;
    }
    g_log = log;
    g_buffer = buffer;
    return 0;
}

int pli_logUninit()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    if (!g_buffer) {
        printf("error, log mechanism must be initialized first...\n");
        return 1;
    }
    // Until the driver lets go it may still write into the buffer: keep it then.
    if (pli_request(PLI_REQ_LOG_RELEASE, nullptr) != 0) {
        printf("error, the driver did not release the log buffer: %s...\n", strerror(errno));
        return 1;
    }
    pli_freeContinuousMemory(kTag, g_buffer);
    g_buffer = nullptr;
    g_log = {0, 0};
    g_scratch = Scratch();
    return 0;
}

int pli_logCommand0D()
{
    pli_request(PLI_REQ_LOG_RESTART, nullptr);
    return 0;
}

int pli_logCommand11(uint32_t word)
{
    pli_request(PLI_REQ_LOG_EVENT, pli_value(word));
    return 0;
}

int pli_logDump(const char* path)
{
    PLI_LOG_STATE state = {0, 0};
    if (pli_request(PLI_REQ_LOG_STATE, &state) != 0) {
        printf("error, cannot read the log state: %s...\n", strerror(errno));
        return 1;
    }
    return pli_writeLogVcd(path, state.position, (state.flags & PLI_LOG_WRAPPED) != 0);
}

int pli_writeLogVcd(const char* path, uint32_t writePosition, int wrapped)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    if (!g_buffer) {
        printf("error, log mechanism must be initialized first...\n");
        return 1;
    }
    const uint32_t size = g_log.size;
    const uint32_t end = writePosition - g_log.address;
    if (end >= size || end % kEntry) {
        printf("error, log write position 0x%x is not an entry of the log buffer...\n", writePosition);
        return 1;
    }

    // One snapshot of the ring for both passes, in walk order: from the write position when
    // the ring has wrapped, else from the start, one 8-byte entry at a time up to the write
    // position. The driver stores whole words meanwhile.
    const size_t entries = size / kEntry;
    const size_t first = wrapped ? end / kEntry : 0;
    const size_t count = wrapped ? entries : end / kEntry;
    std::vector<uint32_t>& words = g_scratch.words;
    words.resize(count * 2);
    uint32_t* ring = reinterpret_cast<uint32_t*>(g_buffer);
    const size_t tail = std::min(count, entries - first) * 2;  // from the first entry to the end
    for (size_t i = 0; i < tail; ++i)
        words[i] = std::atomic_ref<uint32_t>(ring[first * 2 + i]).load(std::memory_order_relaxed);
    for (size_t i = tail; i < count * 2; ++i)
        words[i] = std::atomic_ref<uint32_t>(ring[i - tail]).load(std::memory_order_relaxed);
    auto stamp = [&](size_t n) { return words[n * 2]; };
    auto record = [&](size_t n) { return words[n * 2 + 1]; };

    Table tasks{"too many tasks...\n", 200, {}};
    Table events{"too many events...\n", 10, {}};
    Table interrupts{"too many interrupts...\n", 8, {}};
    enum Kind : uint32_t { Interrupt, Task, Event };
    auto kind_of = [](uint32_t word) {
        return (word & PLI_LOG_TASK_BITS) ? Task : (word & PLI_LOG_EVENT_BIT) ? Event : Interrupt;
    };
    Table* tables[] = {&interrupts, &tasks, &events};
    auto key_of = [&](uint32_t word) { return kind_of(word) << 28 | (word & PLI_LOG_ID_MASK); };

    // First pass: every signal gets its wire.
    WireIndex index;
    std::vector<int16_t>& wireOf = g_scratch.wires;
    wireOf.resize(count);
    unsigned wires = 0;
    uint32_t lastKey = UINT32_MAX;
    int lastWire = -1;
    for (size_t n = 0; n < count; ++n) {
        uint32_t word = record(n), key = key_of(word);
        if (key != lastKey) {
            lastKey = key;
            lastWire = index.find(key);
        }
        if (lastWire < 0) {
            Table& table = *tables[kind_of(word)];
            table.rows.emplace_back(word & PLI_LOG_ID_MASK, wires);
            if (table.rows.size() >= table.capacity) {
                printf("%s", table.full);
                return 1;
            }
            lastWire = static_cast<int>(wires++);
            index.add(key, lastWire);
        }
        wireOf[n] = static_cast<int16_t>(lastWire);
    }

    std::string out;
    out += "$date\n Jan 1, 1900 0:00:00\n$end\n\n";
    out += "$version\n System Performance Graph\n$end\n\n";
    out += "$timescale\n 10 ns\n$end\n\n";
    out += "$scope module SP $end\n";
    for (const auto& [id, wire] : interrupts.rows)
        append(out, "$var wire 1 %03u intrrupt%u $end\n", wire, id);
    for (const auto& [id, wire] : tasks.rows)
        append(out, "$var wire 1 %03u task[%06u]:%s $end\n", wire, id,
               reference_safe(pli_getTaskName(static_cast<int32_t>(id))).c_str());
    for (const auto& [id, wire] : events.rows)
        append(out, "$var wire 1 %03u event%u $end\n", wire, id);
    out += "$upscope $end\n";
    out += "$enddefinitions  $end\n\n";
    // The initial values at time 0, closed by $end: without both, readers lose some of them.
    out += "#0\n$dumpvars\n";
    // The file goes into one buffer of its bound: a time line and up to two changes per entry.
    const size_t bound = out.size() + wires * 5 + 5 + count * 32;
    std::vector<char>& text = g_scratch.text;
    text.resize(bound);
    char* p = text.data();
    memcpy(p, out.data(), out.size());
    p += out.size();
    for (unsigned wire = 0; wire < wires; ++wire)
        put_change(p, '0', wire);
    memcpy(p, "$end\n", 5);
    p += 5;

    // Second pass, over the same snapshot. The 32-bit stamps may wrap between two entries; the
    // time, their sum, must not, so it is kept in decimal digits as wide as 64 bits.
    TimeLine time;
    uint32_t previous = count ? stamp(0) : 0;
    int running = -1;
    for (size_t n = 0; n < count; ++n) {
        time.add(stamp(n) - previous);
        previous = stamp(n);
        time.put(p);
        uint32_t word = record(n);
        int wire = wireOf[n];
        switch (kind_of(word)) {
        case Task:
            put_change(p, '1', wire);
            if (running >= 0 && running != wire)  // a switch to the running task leaves it high
                put_change(p, '0', running);
            running = wire;
            break;
        case Event:
            put_change(p, '1', wire);
            put_change(p, '0', wire);
            break;
        case Interrupt:
            put_change(p, (word & PLI_LOG_LEVEL_BIT) ? '1' : '0', wire);
            break;
        }
    }

    printf("writing log data...");
    if (!write_whole(path, text.data(), static_cast<size_t>(p - text.data()))) {
        printf("\nerror, cannot write %s: %s...\n", path, strerror(errno));
        return 1;
    }
    printf("done\n");
    return 0;
}
