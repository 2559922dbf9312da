// se.cpp: the simulated Streaming Engine: node "/dev/se0" and an engine thread that consumes
// the main ring and the released sub-queues from the platform memory, executes register
// writes, bit blits, stretches and FELICS decompression on it (pixel rules in
// docs/engines.md), and advances the read pointers and 16-bit instruction counts. Errors go to
// log/se.log.
#include "engines.h"
#include "felics.h"
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <cwchar>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim {
namespace {

// Registers, as offsets into the register array (0xb8000000 at 0).
constexpr uint32_t reg_index(uint32_t address) { return (address - 0xb8000000) / 4; }
constexpr uint32_t kBase = reg_index(0xb800c000);
constexpr uint32_t kLimit = reg_index(0xb800c00c);
// In these arrays index 0 is the main ring and index 1 the sub-queues, the same ring numbers that
// count() and execute() take.
constexpr uint32_t kRead[2] = {reg_index(0xb800c018), reg_index(0xb800c01c)};
constexpr uint32_t kWrite[2] = {reg_index(0xb800c024), reg_index(0xb800c028)};
constexpr uint32_t kControl = reg_index(0xb800c458);
// start() gives all three counts the configured start value; the engine's own steps then advance
// the first two, one per ring.
constexpr uint32_t kCount[3] = {reg_index(0xb800c48c), reg_index(0xb800c490), reg_index(0xb800c494)};

constexpr unsigned long kRegisterArea = 0x40086b15;  // {16, physical address of the area}
constexpr uint32_t kAreaSize = 0x40000;
// Sixteen queues of 0x4000 bytes fill the 0x40000 bytes of the area exactly. Within a queue, the
// 20 header bytes and 0x3fec data bytes add up to 0x4000. The header words used here are the read
// offset at 8, the write offset at 12 and the release flag at 16.
constexpr uint32_t kQueueSize = 0x4000;
constexpr uint32_t kDataSize = 0x3fec;
constexpr uint32_t kHeaderBytes = 20;

// Commands by opcode: bytes and the instructions each counts for.
struct Opcode {
    // Zero marks an unknown opcode; step_main() halts on it and drain() drops the rest of its
    // queue.
    uint32_t bytes;
    int instructions;
};

// The low four bits choose the command. Sizes are 16 or 32 bytes, so the eight-word buffers in
// step_main() and drain() hold the longest one.
Opcode opcode_of(uint32_t word0)
{
    switch (word0 & 0xf) {
    case 1: case 2: return {16, 3};
    case 3: case 6: return {16, 1};
    case 7: case 8: return {16, 2};
    case 5: case 12: return {32, 6};
    // Bit 31 is the flag that felics() reads as full. It changes the instruction count but not the
    // length, which stays at 32 bytes.
    case 11: return {32, word0 >> 31 ? 6 : 3};
    default: return {0, 0};
    }
}

// The acquire order keeps the command words that are read next from being fetched before the
// pointer or flag that announced them.
uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// The release order makes pixels and counts written earlier visible to whoever sees the new
// pointer or flag with an acquire load.
void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// ---- pixels ----

struct Channels {
    uint32_t r, g, b, a;
};

// Zero means that the format cannot be drawn. The drawing commands refuse it before they reach
// unpack() or pack(), so the default branches there serve format 7.
int bytes_per_pixel(uint32_t format)
{
    switch (format) {
    case 2: case 3: return 1;
    case 4: case 5: case 6: return 2;
    case 7: return 4;
    default: return 0;
    }
}

// Narrow channels widen by repeating their top bits.
uint32_t widen(uint32_t v, int bits)
{
    // Repeating the top bits maps zero to 0 and the largest value to 255. Three bits 101 (5)
    // become 160 | 20 | 2 = 182, binary 10110110. The original bits stay on top, so pack() after
    // unpack() gives the same pixel back.
    switch (bits) {
    case 1: return v ? 255 : 0;
    case 2: return v * 0x55;
    case 3: return v << 5 | v << 2 | v >> 1;
    case 4: return v * 0x11;
    case 5: return v << 3 | v >> 2;
    case 6: return v << 2 | v >> 4;
    default: return v;
    }
}

// Formats without alpha bits answer 255, so a blend by source alpha treats their pixels as opaque:
// factor code 3 becomes 255, and codes 2 and 5 become 0.
Channels unpack(uint32_t format, uint32_t v)
{
    switch (format) {
    case 2: return {v & 0xff, v & 0xff, v & 0xff, 255};
    case 3: return {widen(v >> 5 & 7, 3), widen(v >> 2 & 7, 3), widen(v & 3, 2), 255};
    case 4: return {widen(v >> 11 & 31, 5), widen(v >> 5 & 63, 6), widen(v & 31, 5), 255};
    case 5: return {widen(v >> 10 & 31, 5), widen(v >> 5 & 31, 5), widen(v & 31, 5), widen(v >> 15 & 1, 1)};
    case 6: return {widen(v >> 8 & 15, 4), widen(v >> 4 & 15, 4), widen(v & 15, 4), widen(v >> 12 & 15, 4)};
    default: return {v >> 16 & 255, v >> 8 & 255, v & 255, v >> 24};
    }
}

// Packing truncates each channel to its width.
uint32_t pack(uint32_t format, Channels c)
{
    // Channels must not exceed 255, or their bits would run into the neighbouring field. In format
    // 4, red 255, green 128 and blue 8 become 31, 32 and 1, packed as 0xfc01. Format 2 takes its
    // single value from red.
    switch (format) {
    case 2: return c.r;
    case 3: return (c.r >> 5) << 5 | (c.g >> 5) << 2 | c.b >> 6;
    case 4: return (c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3;
    case 5: return (c.a >> 7) << 15 | (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3;
    case 6: return (c.a >> 4) << 12 | (c.r >> 4) << 8 | (c.g >> 4) << 4 | c.b >> 4;
    default: return c.a << 24 | c.r << 16 | c.g << 8 | c.b;
    }
}

// memcpy is used because a surface base or pitch need not align the pixel to its own size.
uint32_t get_pixel(const uint8_t* p, int bpp)
{
    switch (bpp) {
    case 1: return *p;
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    default: { uint32_t v; memcpy(&v, p, 4); return v; }
    }
}

void put_pixel(uint8_t* p, int bpp, uint32_t v)
{
    switch (bpp) {
    case 1: *p = static_cast<uint8_t>(v); break;
    case 2: { uint16_t w = static_cast<uint16_t>(v); memcpy(p, &w, 2); break; }
    default: memcpy(p, &v, 4); break;
    }
}

// A row of count pixels of bpp bytes set to value.
void fill_pixels(uint8_t* row, size_t count, int bpp, uint32_t value)
{
    if (bpp == 1) {
        memset(row, static_cast<int>(value), count);
        return;
    }
    // glibc's wmemset stores 4-byte units as fast as memset.
    static_assert(sizeof(wchar_t) == 4);
    // A 16-bit value is doubled to fill a 4-byte unit: 0x1234 becomes 0x12341234.
    uint32_t unit = bpp == 2 ? (value & 0xffff) * 0x10001u : value;
    // Five 2-byte pixels are 10 bytes, so two whole units are written here and the odd fifth pixel
    // is added at byte 8 below.
    size_t units = count * static_cast<size_t>(bpp) / 4;
    wmemset(reinterpret_cast<wchar_t*>(row), static_cast<wchar_t>(unit), units);
    if (bpp == 2 && count % 2)
        memcpy(row + units * 4, &unit, 2);
}

// (a * fs + b * fd + 127) / 255 in 16-bit lanes, when fs + fd <= 255: x = a * fs + b * fd + 127
// stays at or below 65152, and the division's own sum x + 1 + (x >> 8) below 65536 (at 256,
// 255 and 255 make x 65407 and that sum 65663, which wraps: white over white gave black);
// x / 255 == (x + 1 + (x >> 8)) >> 8 for every x up to 65407.
#if defined(__SSE2__)
inline __m128i mix16(__m128i a, __m128i b, __m128i fs, __m128i fd)
{
    __m128i x = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, fs), _mm_mullo_epi16(b, fd)), _mm_set1_epi16(127));
    // With a = 200, fs = 128, b = 100 and fd = 127, x is 38427. Adding 1 and 150 (x >> 8) gives
    // 38578, and the final shift answers 150, the same as 38427 / 255 rounded down.
    x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
    return _mm_min_epi16(x, _mm_set1_epi16(255));
}
#endif

// Constant-factor blend of a row (formats 4 and 7; the destination keeps its alpha):
// answers the number of pixels done, the rest is left to the general path.
uint32_t blend_row_fast(uint32_t format, const uint8_t* s, uint8_t* d, uint32_t count, int fs, int fd)
{
    uint32_t done = 0;
#if defined(__SSE2__)
    // Larger sums, such as 255 and 255 for an additive blend, would overflow the 16-bit lanes.
    // Answering 0 leaves the whole row to blit()'s 32-bit mix, which clamps at 255.
    if (fs + fd > 255)
        return 0;
    __m128i vs = _mm_set1_epi16(static_cast<short>(fs)), vd = _mm_set1_epi16(static_cast<short>(fd));
    __m128i zero = _mm_setzero_si128();
    if (format == 7) {
        __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
        // Whole groups of four are done here; for a width of 10 the answer is 8 and blit() blends
        // the last two. Both paths use the same rounding, so the change of path leaves no seam in
        // the row.
        for (; done + 4 <= count; done += 4) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + done * 4));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + done * 4));
            __m128i lo = mix16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), vs, vd);
            __m128i hi = mix16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), vs, vd);
            __m128i out = _mm_packus_epi16(lo, hi);
            // The mix above blended the alpha bytes as well, so they are replaced by the
            // destination's. The general path keeps the destination alpha in the same way.
            out = _mm_or_si128(_mm_andnot_si128(alpha, out), _mm_and_si128(alpha, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + done * 4), out);
        }
    } else if (format == 4) {
        __m128i m5 = _mm_set1_epi16(31), m6 = _mm_set1_epi16(63);
        // These are the 5-bit and 6-bit cases of widen() on eight lanes at once; both paths must
        // widen alike to give equal pixels.
        auto widen5 = [](__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 3), _mm_srli_epi16(v, 2)); };
        auto widen6 = [](__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 2), _mm_srli_epi16(v, 4)); };
        for (; done + 8 <= count; done += 8) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + done * 2));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + done * 2));
            // Red needs no mask, because a logical shift by 11 leaves just its five bits in the
            // lane. Green and blue have other bits above them and are masked.
            __m128i r = mix16(widen5(_mm_srli_epi16(a, 11)), widen5(_mm_srli_epi16(b, 11)), vs, vd);
            __m128i g = mix16(widen6(_mm_and_si128(_mm_srli_epi16(a, 5), m6)),
                              widen6(_mm_and_si128(_mm_srli_epi16(b, 5), m6)), vs, vd);
            __m128i bl = mix16(widen5(_mm_and_si128(a, m5)), widen5(_mm_and_si128(b, m5)), vs, vd);
            // Shifting down and up again drops the low bits of each channel, the same truncation
            // as pack() makes for format 4.
            __m128i out = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(r, 3), 11),
                                                    _mm_slli_epi16(_mm_srli_epi16(g, 2), 5)),
                                       _mm_srli_epi16(bl, 3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + done * 2), out);
        }
    }
#else
    (void)format; (void)s; (void)d; (void)count; (void)fs; (void)fd;
#endif
    return done;
}

// ---- the engine ----

struct Surface {
    // The base is a physical address and the pitch is the distance between rows in bytes, whatever
    // the pixel format.
    uint32_t base;
    uint32_t pitch;
};

// One thread does the engine's work. The ring state, registers and poll counter belong to it and
// need no lock. Other threads steer it through the atomics, or through capture_lock for the
// captured commands. Pixels are drawn while engine_bus() is held.
class Engine {
public:
    ~Engine() { stop(); }

    // Repeated opens find the thread joinable and change nothing. If the platform memory is not
    // available no thread is made, and a later open tries again.
    void start()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_thread.joinable())
            return;
        if (!platform_model_memory(&m_mem))
            return;
        // Configuration and start counts are set before the thread exists, so run() can read them
        // without a lock.
        read_config();
        for (uint32_t index : kCount)
            store(&m_mem.registers[index], m_countStart);
        dcu_attach();
        // Lets stop() tell the creating process from a forked child, which inherits a joinable
        // thread object but not the thread behind it.
        m_pid = getpid();
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        m_stop.store(true);
        if (!m_thread.joinable())
            return;
        if (getpid() == m_pid)
            m_thread.join();
        else
            m_thread.detach();  // a forked child has no engine thread
    }

    bool register_area(uint32_t count, uint32_t phys)
    {
        // The area must hold sixteen queues, lie wholly in one allocated block and be word
        // aligned, because the headers are accessed as 32-bit words.
        if (count != 16 || !platform_block_holds(phys, kAreaSize) || phys % 4) {
            error("sub-queue area {%u, 0x%x} refused", count, phys);
            return false;
        }
        // A new generation, so that a scan of the area before this one cannot forget it.
        m_area.store(((m_area.load() >> 32) + 1) << 32 | phys);
        // Equal read and write pointers mean that ring 1 is idle. step_subqueues() sets them apart
        // while it works and makes them equal again afterwards.
        store(&m_mem.registers[kRead[1]], phys);
        store(&m_mem.registers[kWrite[1]], phys);
        log_line("se", "sub-queue area at 0x%x", phys);
        return true;
    }

    // Looked at between main ring commands and before each sub-queue. A command or sub-queue
    // already begun runs to its end.
    std::atomic<bool> paused{false};
    // Slept after each step that did work. That is one command on the main ring, but a whole pass
    // over the released sub-queues.
    std::atomic<uint32_t> slow_us{0};
    std::atomic<uint32_t> errors{0};
    // Set by faults on the main ring, and it holds back the sub-queues too. Faults in a sub-queue
    // drop that queue's remaining records and do not set it.
    std::atomic<bool> halted{false};
    // A request that run() takes and clears at its next turn; if the engine is not halted by then,
    // the request has no effect.
    std::atomic<bool> skip_halted{false};
    // Guards capturing and captured, which the engine thread fills while callers switch, clear or
    // copy them.
    std::mutex capture_lock;
    bool capturing = false;
    std::vector<SeCapture> captured;

    template <typename... Args>
    void error(const char* fmt, Args... args)
    {
        engine_error("se", &errors, fmt, args...);
    }

private:
    // A missing file keeps the defaults, and so does a value out of range.
    void read_config()
    {
        std::string path = sim_dir() + "/se.conf";
        FILE* f = fopen(path.c_str(), "r");
        if (!f)
            return;
        char line[128];
        uint64_t value;
        while (fgets(line, sizeof line, f)) {
            // The format takes decimal, octal or 0x notation. A negative number turns into a huge
            // unsigned one and fails the upper bound, so it is ignored.
            if (sscanf(line, "count-start %" SCNi64, &value) == 1 && value <= 0xffff)
                m_countStart = static_cast<uint32_t>(value);
            else if (sscanf(line, "delay-tick-us %" SCNi64, &value) == 1 && value <= 1000000)
                m_tickUs = static_cast<uint32_t>(value);
        }
        fclose(f);
    }

    uint32_t& reg(uint32_t index) { return m_mem.registers[index]; }

    // There is no range check here. blit(), stretch() and felics() call reachable() for a
    // rectangle before they turn its addresses into pointers.
    uint8_t* at(uint32_t phys) { return m_mem.memory + phys; }

    uint32_t word_at(uint32_t phys)
    {
        uint32_t v;
        memcpy(&v, at(phys), 4);
        return v;
    }

    void run()
    {
        int idle = 0;
        while (!m_stop.load()) {
            bool worked = false;
            // The skip comes before halted is cleared, so the next step starts behind the refused
            // command and does not halt on it again.
            if (skip_halted.exchange(false) && halted.load()) {
                skip_main_command();
                halted.store(false);
            }
            // Stopped or restarted by the driver: the engine starts over. A restart may come and
            // go between two polls of a late thread, but it leaves the read pointer programmed
            // away from where the ring halted (only the driver's open writes it).
            if (halted.load() && (load(&reg(kControl)) != 7 || load(&reg(kRead[0])) != m_haltedRead)) {
                halted.store(false);
                m_badPolls = 0;
            }
            // The main ring goes first: the sub-queues get a turn when it has nothing to run. Once
            // their turn has begun, every released queue found is drained before the main ring is
            // looked at again.
            if (!paused.load() && !halted.load())
                worked = step_main() || step_subqueues();
            if (worked) {
                idle = 0;
                if (uint32_t us = slow_us.load())
                    usleep(us);
            } else {
                usleep(++idle < 50000 ? 20 : 500);  // short polls for a second after the last command
            }
        }
    }

    void count(int ring, int instructions)
    {
        // The counts wrap at 16 bits: 0xfffe plus 6 instructions gives 4. A separate load and
        // store is enough because the engine thread does all the counting.
        uint32_t* c = &reg(kCount[ring]);
        store(c, (load(c) + static_cast<uint32_t>(instructions)) & 0xffff);
    }

    // The limit is exclusive and one wrap is handled, so bytes must not exceed the ring. With base
    // 0x1000 and limit 0x2000, 16 bytes on from 0x1ff8 is 0x1008.
    uint32_t advance(uint32_t rp, uint32_t bytes, uint32_t base, uint32_t limit)
    {
        uint32_t next = rp + bytes;
        return next >= limit ? base + (next - limit) : next;
    }

    void skip_main_command()
    {
        // An unknown opcode has no known length, so the skip uses 16 bytes, the shorter command
        // size. A read pointer outside the ring is left where it is.
        uint32_t base = load(&reg(kBase)), limit = load(&reg(kLimit)), rp = load(&reg(kRead[0]));
        if (base < limit && rp >= base && rp < limit)
            store(&reg(kRead[0]), advance(rp, 16, base, limit));
    }

    // The main ring runs on the driver's go (7) after a write. At open the driver writes 6, then
    // 5, then programs the ring: until its first go the pointers may be half set, so nothing runs.
    bool step_main()
    {
        if (load(&reg(kControl)) != 7)
            return false;
        uint32_t base = load(&reg(kBase)), limit = load(&reg(kLimit));
        uint32_t rp = load(&reg(kRead[0])), wp = load(&reg(kWrite[0]));
        // Zero stands for a pointer not yet programmed, and equal pointers for an empty ring.
        if (rp == 0 || wp == 0 || rp == wp)
            return false;
        if (base >= limit || rp < base || rp >= limit || wp < base || wp >= limit || rp % 4 || wp % 4 ||
            !platform_block_holds(base, limit - base)) {
            // The driver may be programming the ring right now: only a lasting state is an error.
            if (++m_badPolls == kBadPollLimit) {
                error("main ring base 0x%x limit 0x%x read 0x%x write 0x%x: outside the ring or its block", base,
                      limit, rp, wp);
                // run() compares the read pointer with this value; a different one shows that the
                // ring was programmed again, and the halt ends.
                m_haltedRead = rp;
                halted.store(true);
            }
            return false;
        }
        // A valid poll starts the tally again, so short spells of half-set pointers do not add up
        // to a halt.
        m_badPolls = 0;
        uint32_t words[8];
        words[0] = word_at(rp);
        Opcode op = opcode_of(words[0]);
        if (op.bytes == 0) {
            error("unknown opcode %u (word 0x%08x) at 0x%x on the main ring: engine stopped", words[0] & 0xf,
                  words[0], rp);
            m_haltedRead = rp;
            halted.store(true);
            return false;
        }
        // Every word goes through advance(), so a command may begin at the end of the ring and
        // continue at its base.
        for (uint32_t i = 1; i < op.bytes / 4; ++i)
            words[i] = word_at(advance(rp, 4 * i, base, limit));
        // The read pointer moves last. Whoever sees it pass a command also sees the command's
        // pixels and its instruction count.
        execute(0, words, op);
        count(0, op.instructions);
        store(&reg(kRead[0]), advance(rp, op.bytes, base, limit));
        return true;
    }

    bool step_subqueues()
    {
        // Address and generation are read together once, so the whole pass works on one
        // registration even if a new one arrives meanwhile.
        uint64_t registered = m_area.load();
        uint32_t area = static_cast<uint32_t>(registered);
        if (area == 0)
            return false;
        bool worked = false;
        for (uint32_t i = 0; i < 16 && !halted.load() && !paused.load(); ++i) {
            uint32_t header = area + i * kQueueSize;
            // A nonzero flag hands the queue to the engine. It is cleared after drain() returns,
            // also when records were dropped, which hands the queue back.
            uint32_t* released = reinterpret_cast<uint32_t*>(at(header + 16));
            if (!load(released))
                continue;
            if (!platform_block_holds(area, kAreaSize)) {
                error("sub-queue area 0x%x is no longer allocated", area);
                // This clears the address and keeps the generation: 0x3_1a000000 becomes
                // 0x3_00000000. If a new area was registered since the load, even at the same
                // address, the generation differs and the exchange leaves it alone.
                m_area.compare_exchange_strong(registered, registered >> 32 << 32);
                break;
            }
            if (!worked)
                store(&reg(kWrite[1]), area + 4);  // ring 1's pointers differ while work is pending
            worked = true;
            drain(i, header);
            store(released, 0);
        }
        // The release flags of the drained queues are zero before ring 1 looks idle again, so an
        // idle ring 1 means that this pass is finished.
        if (worked)
            store(&reg(kWrite[1]), load(&reg(kRead[1])));
        return worked;
    }

    void drain(uint32_t index, uint32_t header)
    {
        uint32_t* readOffset = reinterpret_cast<uint32_t*>(at(header + 8));
        uint32_t* writeOffset = reinterpret_cast<uint32_t*>(at(header + 12));
        uint32_t data = header + kHeaderBytes;
        // The write offset is read once, so this pass ends at the records present now; later ones
        // need another release.
        uint32_t rd = load(readOffset), wr = load(writeOffset);
        // The data area holds 4091 words; after offset 0x3fe8 comes 0.
        auto next = [](uint32_t o) { return o + 4 == kDataSize ? 0 : o + 4; };
        // Both offsets must be in range and word aligned. Otherwise stepping by 4 could miss the
        // write offset and the loop would not end. The queue is emptied by moving the read offset
        // to the write offset, or to 0 if that one is bad too.
        if (rd >= kDataSize || wr >= kDataSize || rd % 4 || wr % 4) {
            error("sub-queue %u offsets read 0x%x write 0x%x out of range", index, rd, wr);
            store(readOffset, wr < kDataSize && wr % 4 == 0 ? wr : 0);
            return;
        }
        uint32_t delays = 0;
        while (rd != wr && !m_stop.load()) {
            uint32_t length = word_at(data + rd);
            rd = next(rd);
            if (length == 0) {
                // A delay word: one tick of time, kept by a capture, logged per run.
                if (m_tickUs)
                    usleep(m_tickUs);
                ++delays;
                {
                    std::lock_guard<std::mutex> g(capture_lock);
                    // A delay is captured as a single zero word on ring 1, which keeps its place
                    // between the commands.
                    if (capturing)
                        captured.push_back(SeCapture{1, {0}});
                }
                store(readOffset, rd);
                continue;
            }
            // A run of delays is logged once, when the next command arrives or after the loop when
            // the queue ends with them.
            if (delays) {
                log_line("se", "sub-queue %u: %u delay words", index, delays);
                delays = 0;
            }
            uint32_t words[8] = {};
            // The length counts its own word: 20 means four command words and 36 means eight.
            // Other lengths are refused, and because the length is what locates the next record,
            // the rest of the queue is dropped with it.
            uint32_t n = (length - 4) / 4;
            if (length % 4 || (n != 4 && n != 8)) {
                error("sub-queue %u record length %u: rest of the sub-queue dropped", index, length);
                store(readOffset, wr);
                return;
            }
            for (uint32_t k = 0; k < n; ++k, rd = next(rd))
                words[k] = word_at(data + rd);
            Opcode op = opcode_of(words[0]);
            // The record must be as long as its opcode demands. An unknown opcode has size 0 and
            // so ends here as well.
            if (op.bytes != n * 4) {
                error("sub-queue %u: opcode %u in a record of %u bytes: rest of the sub-queue dropped", index,
                      words[0] & 0xf, n * 4);
                store(readOffset, wr);
                return;
            }
            execute(1, words, op);
            count(1, op.instructions);
            store(readOffset, rd);
        }
        if (delays)
            log_line("se", "sub-queue %u: %u delay words", index, delays);
    }

    void execute(int ring, const uint32_t* w, Opcode op)
    {
        {
            // The capture lock is released before the bus is taken, so a caller that reads the
            // capture does not wait for a long blit. Commands that later fail are captured too.
            std::lock_guard<std::mutex> g(capture_lock);
            if (capturing)
                captured.push_back(SeCapture{ring, std::vector<uint32_t>(w, w + op.bytes / 4)});
        }
        // Held for the whole command, so another holder of the bus does not meet a half-drawn one.
        std::lock_guard<std::mutex> bus(engine_bus());
        uint32_t opcode = w[0] & 0xf;
        switch (opcode) {
        case 1: {
            // The number is a byte offset: 148 is entry 37. Its 12 bits give entries up to 1023,
            // the last one of the register file.
            uint32_t number = w[0] >> 4 & 0xfff;
            if (number % 4)
                error("register write to unaligned register %u", number);
            else
                m_registers[ring][number / 4] = w[1];
            break;
        }
        case 5:
            blit(ring, w);
            break;
        case 6:
            stretch(ring, w);
            break;
        case 11:
            felics(ring, w);
            break;
        // Known opcodes without a drawing rule here are logged and still count their instructions,
        // so the ring moves on.
        default:
            log_line("se", "ring %d: opcode %u consumed (0x%08x 0x%08x 0x%08x 0x%08x)", ring, opcode, w[0], w[1], w[2],
                     w[3]);
            break;
        }
    }

    uint32_t r(int ring, uint32_t number) const { return m_registers[ring][number / 4]; }

    // Four bases lie at 148 to 160 and four pitches at 164 to 176. A slot above 3 would take a
    // pitch for a base, so callers limit it first, by a two-bit field or a test.
    Surface slot(int ring, uint32_t s) const { return {r(ring, 148 + 4 * s), r(ring, 164 + 4 * s) & 0x3fff}; }

    // The rectangle's bytes must lie inside one allocated block, and a surface on a
    // display-controller picture must keep the picture's pitch (or its block-mode pitch).
    bool reachable(const char* what, Surface s, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int bpp)
    {
        // Width and height must not be zero, or the last row would wrap; callers return before
        // that. For pitch 256, 2-byte pixels, and 8x3 at (4, 2), the first byte is base + 520 and
        // the end is base + 1048. The 64-bit sums keep large values from wrapping before the test.
        uint64_t first = s.base + static_cast<uint64_t>(y) * s.pitch + static_cast<uint64_t>(x) * bpp;
        uint64_t last = s.base + static_cast<uint64_t>(y + h - 1) * s.pitch + static_cast<uint64_t>(x + w) * bpp;
        if (last > UINT32_MAX || !platform_block_holds(static_cast<uint32_t>(first), last - first)) {
            error("%s %ux%u at (%u, %u) of surface 0x%x pitch %u lies outside every block", what, w, h, x, y, s.base,
                  s.pitch);
            return false;
        }
        uint32_t index, pitch;
        // The search goes on after each match, so every picture found for this base must agree
        // with the pitch. A base without a picture passes.
        for (uint32_t from = 0; dcu_find(s.base, from, &index, &pitch); from = index + 1)
            if (pitch != s.pitch && s.pitch != dcu_block_pitch(pitch)) {
                error("%s surface 0x%x has pitch %u, its picture %u has %u", what, s.base, s.pitch, index, pitch);
                return false;
            }
        return true;
    }

    // Code 0 takes a constant from register 112 for the source or 124 for the destination. The
    // alpha codes use the source pixel's alpha for both sides. An unknown code clears ok.
    int blend_factor(int ring, uint32_t code, bool source, uint32_t sourceAlpha, bool* ok)
    {
        switch (code) {
        case 0: return static_cast<int>(r(ring, source ? 112 : 124) & 0xff);
        case 3: return static_cast<int>(sourceAlpha);
        case 2: case 5: return static_cast<int>(255 - sourceAlpha);
        case 4: return 255;
        default: *ok = false; return 0;
        }
    }

    void blit(int ring, const uint32_t* w)
    {
        uint32_t width = w[0] >> 4 & 0xfff, height = w[0] >> 16 & 0xfff, slotFlag = w[0] >> 28 & 1;
        uint32_t destBlend = w[0] >> 29;
        uint32_t dx = w[1] & 0xfff, dy = w[1] >> 12 & 0xfff, mode = w[1] >> 24 & 3, rop = w[1] >> 26 & 3;
        uint32_t outputAlpha = w[1] >> 28 & 1, fill = w[1] >> 29 & 1, destSlot = w[1] >> 30;
        uint32_t sx = w[2] & 0xfff, sy = w[2] >> 12 & 0xfff, raster = w[2] >> 24 & 1, option = w[2] >> 25 & 3;
        uint32_t srcBlend = w[2] >> 27 & 7, srcSlot = w[2] >> 30;
        uint32_t format = r(ring, 64) & 0xf;
        int bpp = bytes_per_pixel(format);
        // Option 3 is refused for blends alone, since raster operations do not use it. This test
        // comes before the one for an empty size, so an unsupported blit is reported even when it
        // would draw nothing.
        if (!bpp || (slotFlag && mode != 0) || (!slotFlag && fill) || (!raster && option == 3)) {
            error("blit 0x%08x 0x%08x 0x%08x: unsupported format %u, slot mode, fill mode or blend option", w[0], w[1],
                  w[2], format);
            return;
        }
        if (width == 0 || height == 0)
            return;
        // Without the slot flag the source is the colour in register 88, and the destination is
        // slot 0 whatever the command's slot field says.
        bool constant = !slotFlag;
        Surface dst = slot(ring, constant ? 0 : destSlot);
        Surface src = slot(ring, constant ? 0 : srcSlot);
        if (!reachable("blit destination", dst, dx, dy, width, height, bpp) ||
            (!constant && !reachable("blit source", src, sx, sy, width, height, bpp)))
            return;
        // Four-byte pixels are a case of their own because shifting a 32-bit one by 32 is
        // undefined.
        uint32_t mask = bpp == 4 ? 0xffffffffu : (1u << (8 * bpp)) - 1;
        uint32_t color = r(ring, 88) & mask, key = r(ring, 76) & mask;
        uint32_t rowBytes = width * static_cast<uint32_t>(bpp);

        // Plain copies and fills: whole rows, or a fill's whole area when its rows are contiguous.
        if (raster && rop == 3 && !outputAlpha) {
            // (Copies go row by row: one large memmove would bypass the cache.)
            bool contiguous = constant && dst.pitch == rowBytes;
            // A fill 100 pixels wide in a 4-byte format with pitch 400 has no gaps between rows,
            // so 50 rows become one span of 20000 bytes.
            uint32_t rows = contiguous ? 1 : height;
            uint32_t span = contiguous ? rowBytes * height : rowBytes;
            // Moving rows 0-9 to 5-14 from the top would overwrite rows 5-9 before they are read.
            // An overlap within one row is left to memmove.
            bool upward = !constant && src.base == dst.base && dy > sy;  // overlapping rows: last row first
            for (uint32_t i = 0; i < rows; ++i) {
                uint32_t y = upward ? rows - 1 - i : i;
                uint8_t* to = at(dst.base + (dy + y) * dst.pitch + dx * bpp);
                if (constant)
                    fill_pixels(to, span / static_cast<uint32_t>(bpp), bpp, color);
                else
                    memmove(to, at(src.base + (sy + y) * src.pitch + sx * bpp), span);
            }
            return;
        }

        // Constant factors without keys or output alpha: the fast path where it applies.
        bool constantFactors = !raster && option == 0 && !outputAlpha && (srcBlend == 0 || srcBlend == 4) &&
                               (destBlend == 0 || destBlend == 4);
        // These match blend_factor() for codes 0 and 4. The other codes depend on each pixel's
        // alpha and cannot be fixed for a row.
        int fastFs = srcBlend == 4 ? 255 : static_cast<int>(r(ring, 112) & 0xff);
        int fastFd = destBlend == 4 ? 255 : static_cast<int>(r(ring, 124) & 0xff);

        // The factor codes are the same for the whole blit, so an unsupported one fails at the
        // first pixel that passes the key test. Nothing has been drawn by then, and the error is
        // reported once after the loops.
        bool ok = true;
        // The source row is copied before it is used, so pixels written to an overlapping
        // destination are not read back as source.
        std::vector<uint8_t> line(rowBytes);
        bool upward = !constant && src.base == dst.base && dy > sy;
        for (uint32_t i = 0; i < height && ok; ++i) {
            uint32_t y = upward ? height - 1 - i : i;
            uint8_t* d = at(dst.base + (dy + y) * dst.pitch + dx * bpp);
            if (!constant)
                memcpy(line.data(), at(src.base + (sy + y) * src.pitch + sx * bpp), rowBytes);
            // The loop below continues from the first pixel the fast path left, or from 0 when it
            // did not apply.
            uint32_t first = constantFactors && !constant ? blend_row_fast(format, line.data(), d, width, fastFs, fastFd) : 0;
            for (uint32_t x = first; x < width; ++x) {
                uint32_t s = constant ? color : get_pixel(line.data() + x * bpp, bpp);
                uint32_t dv = get_pixel(d + x * bpp, bpp);
                uint32_t out;
                if (raster) {
                    // Code 3 takes the source, 0 is AND, 1 is OR and 2 is XOR, all on the packed
                    // pixel values.
                    out = rop == 3 ? s : rop == 0 ? (s & dv) : rop == 1 ? (s | dv) : (s ^ dv);
                    if (outputAlpha) {
                        Channels c = unpack(format, out);
                        c.a = r(ring, 136) & 0xff;
                        out = pack(format, c);
                    }
                } else {
                    // Option 1 leaves out source pixels equal to the key; option 2 draws just
                    // where the destination equals the key. Both compare packed values before any
                    // blending.
                    if ((option == 1 && s == key) || (option == 2 && dv != key))
                        continue;
                    Channels sc = unpack(format, s), dc = unpack(format, dv);
                    int fs = blend_factor(ring, srcBlend, true, sc.a, &ok);
                    int fd = blend_factor(ring, destBlend, false, sc.a, &ok);
                    if (!ok)
                        break;
                    auto mix = [&](uint32_t a, uint32_t b) {
                        // The factors may add up to more than 255: 200 and 200 with both factors
                        // 255 give 400, which the next line clamps to 255.
                        uint32_t v = (a * static_cast<uint32_t>(fs) + b * static_cast<uint32_t>(fd) + 127) / 255;
                        return v > 255 ? 255u : v;
                    };
                    Channels c{mix(sc.r, dc.r), mix(sc.g, dc.g), mix(sc.b, dc.b),
                               outputAlpha ? (r(ring, 136) & 0xff) : dc.a};
                    out = pack(format, c);
                }
                put_pixel(d + x * bpp, bpp, out & mask);
            }
        }
        if (!ok)
            error("blit: unsupported blend factors %u (source), %u (destination)", srcBlend, destBlend);
    }

    // The only filter the model knows: table 0, the same eight values in every band.
    bool table0_coefficients(int ring, uint32_t first, const char* direction)
    {
        static const uint32_t table0[8] = {515, 744, 1189, 1750, 2346, 2907, 3352, 3581};
        // The first eight registers must hold the table and the other 24 must be zero. The first
        // difference ends the check and refuses the stretch.
        for (uint32_t i = 0; i < 32; ++i) {
            uint32_t want = i < 8 ? table0[i] : 0, have = r(ring, first + 4 * i);
            if (have != want) {
                error("stretch: %s coefficient %u is %d, table 0 has %u: nothing drawn", direction, i,
                      static_cast<int32_t>(have), want);
                return false;
            }
        }
        return true;
    }

    // Point sampling at the programmed steps (source pixels per destination pixel, in units
    // of 1/16384). The filter coefficients of a scaled direction must be table 0's (they are
    // checked, not applied); others are a fault.
    void stretch(int ring, const uint32_t* w)
    {
        uint32_t dx = w[0] >> 4 & 0xfff, dy = w[0] >> 16 & 0xfff, keyed = w[0] >> 28 & 1;
        bool horizontal = w[0] >> 29 & 1, vertical = w[0] >> 30 & 1;
        uint32_t dw = w[1] & 0xfff, dh = w[1] >> 12 & 0xfff;
        uint32_t sx = w[2] & 0xfff, sy = w[2] >> 12 & 0xfff, srcSlot = w[2] >> 25 & 0x7f;
        uint32_t sw = w[3] & 0x1fff, sh = w[3] >> 13 & 0xfff, destSlot = w[3] >> 25 & 0x7f;
        uint32_t format = r(ring, 64) & 0xf;
        int bpp = bytes_per_pixel(format);
        // The slot fields are seven bits wide, but slot() has registers for four.
        if (!bpp || srcSlot > 3 || destSlot > 3) {
            error("stretch: unsupported format %u or slots %u, %u", format, srcSlot, destSlot);
            return;
        }
        if ((horizontal && !table0_coefficients(ring, 512, "horizontal")) ||
            (vertical && !table0_coefficients(ring, 640, "vertical")))
            return;
        if (!dw || !dh || !sw || !sh)
            return;
        Surface dst = slot(ring, destSlot), src = slot(ring, srcSlot);
        if (!reachable("stretch destination", dst, dx, dy, dw, dh, bpp) ||
            !reachable("stretch source", src, sx, sy, sw, sh, bpp))
            return;
        // A step of 16384 is one source pixel per destination pixel, used for a direction that is
        // not scaled. A step of 8192 doubles the picture: destination pixels 0 to 5 sample 0, 0,
        // 1, 1, 2, 2.
        uint64_t hstep = horizontal ? r(ring, 488) : 16384, vstep = vertical ? r(ring, 500) : 16384;
        uint32_t mask = bpp == 4 ? 0xffffffffu : (1u << (8 * bpp)) - 1;
        uint32_t key = r(ring, 76) & mask;
        // A source that shares bytes with the destination is read whole first.
        uint64_t srcFirst = src.base + uint64_t{sy} * src.pitch + uint64_t{sx} * bpp;
        uint64_t srcEnd = src.base + uint64_t{sy + sh - 1} * src.pitch + uint64_t{sx + sw} * bpp;
        uint64_t dstFirst = dst.base + uint64_t{dy} * dst.pitch + uint64_t{dx} * bpp;
        uint64_t dstEnd = dst.base + uint64_t{dy + dh - 1} * dst.pitch + uint64_t{dx + dw} * bpp;
        std::vector<uint8_t> copy;
        // This compares whole byte ranges, so two rectangles side by side on the same rows count
        // as overlapping too. That costs a copy but does not change the result.
        if (srcFirst < dstEnd && dstFirst < srcEnd) {
            // The copy is packed: its rows follow each other at sw * bpp bytes without the
            // surface's pitch.
            copy.resize(size_t{sh} * sw * bpp);
            for (uint32_t j = 0; j < sh; ++j)
                memcpy(&copy[size_t{j} * sw * bpp], at(src.base + (sy + j) * src.pitch + sx * bpp), size_t{sw} * bpp);
        }
        for (uint32_t j = 0; j < dh; ++j) {
            uint32_t line = static_cast<uint32_t>(std::min<uint64_t>(sh - 1, j * vstep >> 14));
            uint8_t* d = at(dst.base + (dy + j) * dst.pitch + dx * bpp);
            // s addresses column 0 of the sampled line (of the copy when there is one).
            const uint8_t* s = copy.empty() ? at(src.base + (sy + line) * src.pitch + sx * bpp)
                                            : &copy[size_t{line} * sw * bpp];
            for (uint32_t i = 0; i < dw; ++i) {
                uint32_t col = static_cast<uint32_t>(std::min<uint64_t>(sw - 1, i * hstep >> 14));
                uint32_t v = get_pixel(s + col * bpp, bpp);
                // A keyed stretch skips samples equal to the key, so the destination shows through
                // there.
                if (!(keyed && v == key))
                    put_pixel(d + i * bpp, bpp, v);
            }
        }
    }

    // FELICS decompression: every channel decoded first; a fault draws nothing.
    void felics(int ring, const uint32_t* w)
    {
        uint32_t width = w[0] >> 4 & 0x7ff, height = w[0] >> 16 & 0xfff;
        bool full = w[0] >> 31 & 1, matrix = w[0] >> 30 & 1;
        uint32_t x = w[1] >> 5 & 0xfff, y = w[1] >> 17 & 0xfff;
        bool three = w[2] >> 8 & 1;
        uint32_t slotIndex = w[2] >> 17 & 0x7f, format = r(ring, 64) & 0xf;
        int bpp = bytes_per_pixel(format);
        if (matrix || !bpp || slotIndex > 3) {
            error("FELICS: unsupported matrix flag %d, format %u or slot %u", int(matrix), format, slotIndex);
            return;
        }
        if (!width || !height)
            return;
        FelicsChannel channels[4];
        // With three channels, alpha is taken as 255 and the fourth buffer is neither read nor
        // checked.
        uint32_t count = three ? 3 : 4;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t address = r(ring, 244 + 4 * i), parameter = 0;
            std::string why;
            if (!felics_read_buffer(address, &parameter, &channels[i], &why)) {
                error("FELICS: buffer %u at 0x%x: %s", i, address, why.c_str());
                return;
            }
            // Unless the full flag is set, command words 3 onwards must repeat the parameter found
            // in each buffer, which catches a command paired with the wrong buffer.
            if (!full && w[3 + i] != parameter) {
                error("FELICS: buffer %u parameter 0x%x, command says 0x%x", i, parameter, w[3 + i]);
                return;
            }
            // The buffers may be larger than the rectangle but must agree in size, because the
            // drawing loop uses one index for all channels.
            if (channels[i].width < width || channels[i].height < height ||
                channels[i].width != channels[0].width || channels[i].height != channels[0].height) {
                error("FELICS: buffer %u holds %ux%u, the command draws %ux%u", i, channels[i].width,
                      channels[i].height, width, height);
                return;
            }
        }
        Surface dst = slot(ring, slotIndex);
        if (!reachable("FELICS target", dst, x, y, width, height, bpp))
            return;
        for (uint32_t j = 0; j < height; ++j) {
            uint8_t* d = at(dst.base + (y + j) * dst.pitch + x * bpp);
            for (uint32_t i = 0; i < width; ++i) {
                // The index steps by the buffer's width, not the drawn width: in a buffer 64 wide,
                // row 2, column 5 is value 133.
                size_t k = size_t{j} * channels[0].width + i;
                Channels c{channels[0].values[k], channels[1].values[k], channels[2].values[k],
                           three ? 255u : channels[3].values[k]};
                put_pixel(d + i * bpp, bpp, pack(format, c));
            }
        }
        log_line("se", "ring %d: FELICS %ux%u decoded at (%u, %u)", ring, width, height, x, y);
    }

    std::mutex m_lock;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    pid_t m_pid = 0;
    ModelMemory m_mem{};
    std::atomic<uint64_t> m_area{0};  // generation << 32 | physical address of the sub-queue area
    // With the short 20-microsecond polls this is a grace time of about 20 ms for the ring to be
    // programmed.
    static constexpr int kBadPollLimit = 1000;
    int m_badPolls = 0;
    uint32_t m_haltedRead = 0;  // the main ring's read pointer where it halted
    // Close to the 16-bit end by default: 16 instructions bring the count to 0, so wrapping is met
    // early in a run.
    uint32_t m_countStart = 0xfff0;
    uint32_t m_tickUs = 10;  // per delay word
    // Kept apart so that surfaces, colours and keys set on one ring do not change what the other
    // ring draws.
    uint32_t m_registers[2][1024] = {};  // one register file per ring
};

// The first caller creates the engine without its thread; open_se() starts that, so the test
// controls below can be set before the node is opened.
Engine& engine()
{
    static Engine* e = new Engine;  // never destroyed: threads may still reach it while the process exits
    return *e;
}

// The node's one working request is the ioctl that registers the sub-queue area; commands
// themselves travel through memory, and read, write and mmap fail with an errno.
class SeNode : public Node {
public:
    ssize_t read(int, void*, size_t) override { return refuse(EINVAL); }
    ssize_t write(int, const void*, size_t) override { return refuse(EINVAL); }
    void* mmap(void*, size_t, int, int, int, off_t) override
    {
        errno = ENODEV;
        return reinterpret_cast<void*>(-1);
    }

    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request != kRegisterArea) {
            log_line("se", "request 0x%lx refused", request);
            return refuse(ENOTTY);
        }
        if (!arg)
            return refuse(EFAULT);
        // The record is two words, the queue count and the physical address. It is copied out
        // first, so the argument need not be aligned.
        uint32_t record[2];
        memcpy(record, arg, sizeof record);
        return engine().register_area(record[0], record[1]) ? 0 : refuse(EINVAL);
    }

private:
    static int refuse(int error)
    {
        errno = error;
        return -1;
    }
};

}  // namespace

std::unique_ptr<Node> open_se(const char* path, int, mode_t, int* fd)
{
    if (strcmp(path, "/dev/se0") != 0) {
        errno = ENOENT;
        return nullptr;
    }
    // The engine starts before the descriptor is made. If that fails the engine stays running, and
    // the next open finds it so.
    engine().start();
    *fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The descriptor on /dev/null gives the caller a real number for the node; on failure errno is
    // the one open() set.
    if (*fd < 0)
        return nullptr;
    log_line("se", "open");
    return std::make_unique<SeNode>();
}

// Returns at once, without waiting for a command that is being executed.
void se_pause(bool paused) { engine().paused.store(paused); }
void se_slow(uint32_t microseconds) { engine().slow_us.store(microseconds); }
// Asks for the halted ring to go on 16 bytes further. The engine thread does the work at its next
// turn, so the ring may still be halted when this returns.
void se_resume() { engine().skip_halted.store(true); }
uint32_t se_model_errors() { return engine().errors.load(); }

// Switching clears the list in both directions, so the commands must be fetched with se_captured()
// before the capture is turned off.
void se_capture(bool on)
{
    Engine& e = engine();
    std::lock_guard<std::mutex> g(e.capture_lock);
    e.capturing = on;
    e.captured.clear();
}

// Answers a copy made under the lock; a capture that is on goes on, and the list is kept.
std::vector<SeCapture> se_captured()
{
    Engine& e = engine();
    std::lock_guard<std::mutex> g(e.capture_lock);
    return e.captured;
}

}  // namespace sim
