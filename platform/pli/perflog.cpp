// perflog.cpp: the performance log: registration of the ring with the platform driver and
// its conversion into a Value Change Dump, one one-bit wire per task, interrupt and event.
#include "perflog.h"

#include "pli.h"
#include "pli_driver.h"
#include "pli_private.h"

#include <algorithm>
#include <atomic>
#include <charconv>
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

// The text of the entries is written with whole-word stores into a buffer that keeps
// kSlack bytes of room beyond each line, so a store may reach past the line it writes.
constexpr size_t kSlack = 8;

// One value change of a one-bit wire: value and identifier together ("1007").
inline void put_change(char*& p, char value, uint64_t wireText)
{
    uint64_t line = static_cast<uint8_t>(value) | wireText << 8 | uint64_t{'\n'} << 32;
    memcpy(p, &line, sizeof line);
    p += 5;
}

// A wire's three digits as text, in the low bytes of a word.
inline uint64_t wire_text(unsigned wire)
{
    return ('0' + wire / 100 % 10) | ('0' + wire / 10 % 10) << 8 | ('0' + wire % 10) << 16;
}

// The eight decimal digits of v (below 10^8) as text in the bytes of a little-endian word:
// four-digit halves, then two-digit quarters, then digits, each split in all lanes at once.
inline uint64_t eight_digits(uint32_t v)
{
    uint64_t x = (v / 10000) | static_cast<uint64_t>(v % 10000) << 32;
    uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
    x = hundreds | (x - hundreds * 100) << 16;
    uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
    x = tens | (x - tens * 10) << 8;
    return x + 0x3030303030303030ull;
}

// A time line "#<time>\n".
inline void put_time(char*& p, uint64_t time)
{
    *p++ = '#';
    if (time < 100000000) {
        uint32_t v = static_cast<uint32_t>(time);
        unsigned digits = 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000) + (v >= 100000) + (v >= 1000000) +
                          (v >= 10000000);
        uint64_t text = eight_digits(v) >> (8 * (8 - digits));
        memcpy(p, &text, sizeof text);
        p += digits;
    } else {
        p = std::to_chars(p, p + 20, time).ptr;
    }
    *p++ = '\n';
}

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

// Under g_logLock: the log is gone, its buffer no longer ours.
void forget_log()
{
    g_buffer = nullptr;
    g_log = {0, 0};
    g_scratch = Scratch();
}

// pli_freeAllMemory is about to free every block, the ring included: the driver is told to
// stop writing first and the log forgets its ring, so that nothing writes into, dumps from or
// frees a block that is handed out again afterwards.
void let_go_before_free_all()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    if (!g_buffer)
        return;
    if (pli_request(PLI_REQ_LOG_RELEASE, nullptr) == 0)
        pli_freeContinuousMemory(kTag, g_buffer);
    else
        printf("error, the driver did not release the log buffer: %s...\n", strerror(errno));
    forget_log();
}

}  // namespace

int pli_logInit(uint32_t size)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    if (g_buffer) {
        printf("error, log mechanism is in use...\n");
        return 1;
    }
    if (pli_atFreeAll(let_go_before_free_all) != 0) {
        printf("error, the log cannot be let go before the memory is freed...\n");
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
    forget_log();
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
    const size_t bound = out.size() + wires * 5 + 5 + count * 32 + kSlack;
    std::vector<char>& text = g_scratch.text;
    text.resize(bound);
    char* p = text.data();
    memcpy(p, out.data(), out.size());
    p += out.size();
    std::vector<uint64_t> wireTexts(wires);
    for (unsigned wire = 0; wire < wires; ++wire)
        put_change(p, '0', wireTexts[wire] = wire_text(wire));
    memcpy(p, "$end\n", 5);
    p += 5;

    // Second pass, over the same snapshot. The 32-bit stamps may wrap between two entries; the
    // time, their sum, must not: it is summed in 64 bits.
    uint64_t time = 0;
    uint32_t previous = count ? stamp(0) : 0;
    int running = -1;
    for (size_t n = 0; n < count; ++n) {
        time += static_cast<uint32_t>(stamp(n) - previous);
        previous = stamp(n);
        put_time(p, time);
        uint32_t word = record(n);
        int wire = wireOf[n];
        switch (kind_of(word)) {
        case Task:
            put_change(p, '1', wireTexts[wire]);
            if (running >= 0 && running != wire)  // a switch to the running task leaves it high
                put_change(p, '0', wireTexts[running]);
            running = wire;
            break;
        case Event:
            put_change(p, '1', wireTexts[wire]);
            put_change(p, '0', wireTexts[wire]);
            break;
        case Interrupt:
            put_change(p, (word & PLI_LOG_LEVEL_BIT) ? '1' : '0', wireTexts[wire]);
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
