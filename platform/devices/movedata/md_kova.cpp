// md_kova.cpp: the move-data engine driver: ring set-up, command queueing with bounded waits,
// the 64-bit executed count, the command builders and the platform library's DMA copy.
#include "md_kova.h"

#include "engine_io.h"
#include "osal_assert.h"
#include "pli.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Builders check and pack their arguments into four command words; queue opens the engine if
// needed, and md_writeRing stores the words in the ring and moves the write pointer to hand them
// over. Each queued command raises dev->issued, which becomes its sequence number. The engine's
// 16-bit count is folded into dev->executed, and md_isCompleted compares the two. Ring state is
// used under g_lock and rebuilt at every open, while the counts live on across a close so that old
// numbers can still be asked about.
constexpr uint32_t kPiece = 0x100000;
constexpr uint64_t kCloseLimitMs = 302000;
constexpr uint32_t kWindow = 0x10000000;

// Offsets are in bytes from the ring's start; ringStart and ringEnd are the addresses the engine
// sees, ringEnd exclusive. A non-null ringCached is what marks the engine as open, since the
// structure itself outlives a close.
struct MD_DEVICE_INFO {
    volatile uint32_t* ringUncached;
    void* ringCached;
    uint32_t ringStart;
    uint32_t ringEnd;
    uint32_t writeOffset;
    uintptr_t addressDelta;
    uint32_t ringSize;
    uint64_t executed;
    uint64_t issued;
    uint16_t lastRegister;  // the hardware count as last folded into executed
};

// Held while a builder waits for ring room, so other callers can block for as long as that wait
// lasts.
std::recursive_mutex g_lock;
MD_DEVICE_INFO* dev = nullptr;  // made at the first open, kept with its counts
// Sequence numbers (first, last) that a close dropped: never executed, never reported done.
std::vector<std::pair<uint64_t, uint64_t>> g_dropped;
// Atomic because md_setStallTimeout writes it without g_lock. A wait takes the value when it
// starts, so a change applies to later waits.
std::atomic<uint32_t> g_stallMs{3000};

// Filled by ensure_open; nothing may read through these pointers before a first open, which is why
// the callers test is_open first.
struct {
    volatile uint32_t* control;
    volatile uint32_t* base;
    volatile uint32_t* limit;
    volatile uint32_t* read;
    volatile uint32_t* write;
    volatile uint32_t* executed;
} g_reg;

bool is_open()
{
    return dev && dev->ringCached;
}

// The 16-bit subtraction carries over a wrap of the register: from 0xFFF0 to 0x0005 it adds 21.
// This holds while fewer than 65536 commands finish between two calls. The ring has 1024 slots and
// md_writeRing calls this for each command, so the gap stays far below that. Needs g_lock and an
// open engine.
void md_updateExecutedCount()
{
    uint16_t value = static_cast<uint16_t>(engine_read(g_reg.executed));
    dev->executed += static_cast<uint16_t>(value - dev->lastRegister);
    dev->lastRegister = value;
}

// Packs the read pointer and the executed count into one value, so movement of either one shows as
// a change and counts as progress.
uint64_t progress()
{
    return static_cast<uint64_t>(engine_read(g_reg.read)) << 32 | engine_read(g_reg.executed);
}

// The pool is about to go: a close that gives up has recorded (and reported) what it dropped.
void drop_on_free_all()
{
    if (md_close() != S_OK)
        printf("md: commands were dropped before the platform library freed its memory\n");
}

// Under g_lock.
bool ensure_open()
{
    if (is_open())
        return true;
    if (!pli_getBaseAddress()) {
        printf("md_open: the platform library is not open\n");
        return false;
    }
    g_reg.control = pli_getRegisterAddress(MD_REG_CONTROL);
    g_reg.base = pli_getRegisterAddress(MD_REG_RING_BASE);
    g_reg.limit = pli_getRegisterAddress(MD_REG_RING_LIMIT);
    g_reg.read = pli_getRegisterAddress(MD_REG_READ_POINTER);
    g_reg.write = pli_getRegisterAddress(MD_REG_WRITE_POINTER);
    g_reg.executed = pli_getRegisterAddress(MD_REG_EXECUTED);
    // The ring must go before pli_freeAllMemory hands its block out again.
    if (pli_atFreeAll(drop_on_free_all) != 0) {
        printf("md_open: cannot be told when the platform library frees its memory\n");
        return false;
    }
    // The engine is stopped before its ring registers are changed; it is started again only at the
    // end, when they all describe the new ring.
    engine_write(g_reg.control, 2);
    if (!dev) {
        dev = static_cast<MD_DEVICE_INFO*>(calloc(1, sizeof(MD_DEVICE_INFO)));
        OSAL_ASSERT(dev);
    }
    BYTE* uncached = nullptr;
    uint32_t phys = 0;
    // One block seen through two addresses: commands are written through the uncached one, so no
    // cache flush is needed before the engine reads them, and the cached one is kept for freeing.
    // If this fails, ringCached is still null, so the next call tries the open again.
    void* ring = pli_allocContinuousMemoryMesg("", MD_RING_SIZE, &uncached, &phys);
    if (!ring) {
        printf("md_open: no memory for the ring\n");
        return false;
    }
    dev->ringUncached = reinterpret_cast<volatile uint32_t*>(uncached);
    dev->ringCached = ring;
    dev->ringStart = phys;
    dev->ringEnd = phys + MD_RING_SIZE;
    dev->writeOffset = 0;
    dev->addressDelta = reinterpret_cast<uintptr_t>(uncached) - phys;
    dev->ringSize = MD_RING_SIZE;
    engine_write(g_reg.read, 1);
    engine_write(g_reg.base, dev->ringStart);
    engine_write(g_reg.limit, dev->ringEnd);
    engine_write(g_reg.read, dev->ringStart);
    // Equal read and write pointers mean an empty ring.
    engine_write(g_reg.write, dev->ringStart);
    // The count register starts again from 0: the 64-bit count goes on from everything
    // issued (drained, or dropped and recorded by the close), so sequence numbers keep
    // growing.
    engine_write(g_reg.executed, 0);
    // Must be reset together with the register. If it still held 100, the next update would see 0
    // - 100 as 65436 finished commands.
    dev->lastRegister = 0;
    dev->executed = dev->issued;
    // Full barrier, so that the set-up above is ordered before the write that starts the engine.
    __sync_synchronize();
    engine_write(g_reg.control, 7);
    return true;
}

// Polls until done(wp) holds. Only a standstill ends the wait early: an engine that is slow but
// still moving is waited for without a total limit. The condition is a plain function pointer, so
// it cannot capture and gets the write position as its argument.
bool wait_for(const char* what, bool (*done)(uint32_t wp), uint32_t wp)
{
    EngineWait wait(g_stallMs.load());
    EnginePoll poll;
    while (!done(wp)) {
        if (wait.expired(progress())) {
            printf("md_writeRing: the engine made no progress for %u ms (%s)\n", g_stallMs.load(), what);
            return false;
        }
        poll.pause();
    }
    return true;
}

// Under g_lock, open: queues one command; answers its sequence number or 0.
uint64_t md_writeRing(const uint32_t* words)
{
    uint32_t wp = dev->ringStart + dev->writeOffset;
    // True only for the last slot: offset 0x3FF0 + 16 reaches 0x4000. The write pointer is about
    // to go back to the start, and that is done only once the engine has read everything before
    // it.
    if (dev->writeOffset + 16 >= dev->ringSize &&
        !wait_for("the ring to drain before wrapping", [](uint32_t w) { return engine_read(g_reg.read) == w; }, wp))
        return 0;
    auto room = [](uint32_t w) {
        uint32_t rp = engine_read(g_reg.read);
        // A read pointer outside the ring counts as no room, so the wait goes on until it is back
        // in range or the stall time-out ends it.
        if (rp < dev->ringStart || rp >= dev->ringEnd)
            return false;
        uint32_t limit = rp <= w ? rp + dev->ringSize : rp;
        // Strictly less, so one slot stays free and a full ring never looks empty. With the read
        // pointer at offset 0x100, a write at 0xE0 is allowed (0xF0 < 0x100), but one at 0xF0
        // would make the pointers equal and has to wait.
        return w + 16 < limit;
    };
    if (!wait_for("room in the ring", room, wp))
        return 0;
    uint32_t offset = dev->writeOffset;
    for (int i = 0; i < 4; ++i) {
        dev->ringUncached[offset / 4] = words[i];
        offset += 4;
        if (offset == dev->ringSize)
            offset = 0;
    }
    dev->writeOffset = offset;
    // Moved only after all four words are stored, because this write is what offers the command to
    // the engine.
    engine_write(g_reg.write, dev->ringStart + offset);
    // Counted before it is answered, so numbers start at 1 and 0 stays free to mean failure. A
    // wait that gave up returned earlier and changed neither the count nor the offset.
    ++dev->issued;
    md_updateExecutedCount();
    return dev->issued;
}

uint64_t queue(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
    if (!ensure_open())
        return 0;
    uint32_t words[4] = {w0, w1, w2, w3};
    return md_writeRing(words);
}

// True for 0 to 2^bits - 1, such as up to 8191 for 13 bits; bits must be below 32.
bool fits(uint32_t value, int bits)
{
    return value < (1u << bits);
}

uint64_t refuse(const char* who, const char* what)
{
    printf("%s: %s\n", who, what);
    return 0;
}

// Under g_lock.
uint64_t copy_pieces(uint32_t destination, uint32_t source, uint32_t bytes, uint8_t direction)
{
    struct Piece {
        uint32_t destination, source, bytes;
    };
    // Two are enough: after an 8-byte piece the rest no longer leaves 8 modulo 256, so it goes
    // whole.
    Piece pieces[2];
    int count = 0;
    while (bytes > 0) {
        uint32_t head = (8 - (source & 7)) & 7;
        // A length that leaves 8 modulo 256 past the source's next 8-byte boundary is split.
        // Source 0x1003 with 269 bytes has head 5 and 264 left, which is 8 modulo 256, so it
        // becomes 8 bytes and then 261. The test for more than 8 keeps the second piece from being
        // empty.
        uint32_t piece = ((bytes - head) & 0xff) == 8 && bytes > 8 ? 8 : bytes;
        pieces[count++] = {destination, source, piece};
        destination += piece;
        source += piece;
        bytes -= piece;
    }
    uint64_t sequence = 0;
    uint32_t kind = direction == 0 ? 0x85 : 0x05;
    for (int i = 0; i < count; ++i) {
        // A copy from the last byte down runs its pieces last-first too.
        const Piece& p = pieces[direction == 0 ? count - 1 - i : i];
        if (!(sequence = queue(kind, p.destination, p.source, p.bytes)))
            return 0;
    }
    return sequence;
}

// floor(a / b) for b > 0.
int64_t floor_div(int64_t a, int64_t b)
{
    // Division in C++ rounds towards zero, so negative values are turned round first: -7 / 4
    // becomes -((7 + 3) / 4) = -2.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The lines of a 2-D copy whose source and destination share bytes. Line i reads
// [source + i * pitchA, + width) and writes [destination + i * pitchB, + width). Queued line by
// line in an order in which no line's source is overwritten before it is read and lines whose
// destinations overlap are written top-down: the result of reading the whole source first.
// When that order is top-down and no line needs a copy from its last byte down, one 2-D
// command does it. Under g_lock; answers 0 (refused) when no such order exists.
uint64_t copy_overlapping_lines(uint32_t destination, uint32_t source, uint32_t pitchA, uint32_t pitchB,
                                uint32_t height, uint32_t width)
{
    // Signed 64-bit values, because the differences below can be negative and line ends can pass
    // 32 bits.
    const int64_t h = height, w = width, pa = pitchA, pb = pitchB;
    auto src = [&](int64_t i) { return int64_t{source} + i * pa; };
    auto dst = [&](int64_t i) { return int64_t{destination} + i * pb; };
    // The lines that must be copied before line i, as two ranges: 0, those whose source its
    // destination overlaps; 1, the earlier lines whose destination its destination overlaps.
    auto before = [&](int64_t i, int range, int64_t* lo, int64_t* hi) {
        if (range == 0) {
            // With pitch 0 every line reads the same bytes, so either all lines are in the range
            // or it is left empty (1 to 0).
            if (pa == 0) {
                const bool hit = src(0) < dst(i) + w && dst(i) < src(0) + w;
                *lo = hit ? 0 : 1, *hi = hit ? h - 1 : 0;
            } else {
                *lo = std::max<int64_t>(0, floor_div(dst(i) - w - source, pa) + 1);
                *hi = std::min<int64_t>(h - 1, floor_div(dst(i) + w - source - 1, pa));
            }
        } else {
            *lo = pb == 0 ? 0 : std::max<int64_t>(0, i - (w - 1) / pb);
            *hi = i - 1;
        }
    };
    // Depth-first, each line after the lines it must follow; a line met again while its own
    // predecessors are being placed closes a cycle.
    enum : uint8_t { kNew, kOpen, kPlaced };
    std::vector<uint8_t> state(height, kNew);
    std::vector<uint32_t> order;
    order.reserve(height);
    struct Frame {
        int64_t line, next;
        int range;
    };
    // An explicit stack instead of recursion, as a chain of dependent lines can be as long as the
    // height, up to 2047.
    std::vector<Frame> stack;
    for (int64_t root = 0; root < h; ++root) {
        if (state[root] != kNew)
            continue;
        state[root] = kOpen;
        stack.push_back({root, 0, 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            int64_t lo = 0, hi = -1;
            for (; f.range < 2; ++f.range, f.next = 0) {
                before(f.line, f.range, &lo, &hi);
                f.next = std::max(f.next, lo);
                // A line is not its own predecessor: overlap within one line is handled later by
                // the copy direction.
                while (f.next <= hi && (f.next == f.line || state[f.next] == kPlaced))
                    ++f.next;
                if (f.next <= hi)
                    break;
            }
            if (f.range == 2) {
                state[f.line] = kPlaced;
                order.push_back(static_cast<uint32_t>(f.line));
                stack.pop_back();
                continue;
            }
            // Advanced before the push below, which may move the stack's storage and leave f
            // dangling.
            const int64_t next = f.next++;
            // Example of a cycle: sources at 100 and 105, width 10, both lines written to 103.
            // Each would destroy the other's source, so neither can go first. Nothing has been
            // queued by this point, so memory is unchanged.
            if (state[next] == kOpen)
                return refuse("md_copyLinear", "overlapping lines that no line order copies whole; refused");
            state[next] = kOpen;
            stack.push_back({next, 0, 0});
        }
    }
    bool oneCommand = true;
    // A single command needs the order 0, 1, 2 and so on, and no line whose destination starts
    // inside its own source. Moving a picture up by one pitch, with width no larger than the
    // pitch, meets both.
    for (int64_t i = 0; i < h && oneCommand; ++i)
        oneCommand = order[i] == i && !(dst(i) > src(i) && dst(i) < src(i) + w);
    if (oneCommand)
        return queue(0x35u | pitchB << 6 | pitchA << 19, destination, source, height << 21 | width << 7);
    uint64_t sequence = 0;
    for (uint32_t i : order) {
        const uint32_t d = static_cast<uint32_t>(dst(i)), s = static_cast<uint32_t>(src(i));
        // A line moving to a higher address is copied from its last byte down, so an overlap with
        // itself does not overwrite bytes still to be read.
        if (!(sequence = copy_pieces(d, s, width, d > s ? 0 : 1)))
            return 0;
    }
    return sequence;
}

}  // namespace

void md_setStallTimeout(uint32_t milliseconds)
{
    g_stallMs.store(milliseconds);
}

HRESULT md_open()
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return ensure_open() ? S_OK : E_FAIL;
}

// Waits for the ring to drain, then stops the engine and frees the ring. Closing a closed engine
// answers S_OK, so repeated calls do no harm. When the wait gives up, the close is still carried
// out and E_FAIL reports the lost commands.
HRESULT md_close()
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!is_open())
        return S_OK;
    HRESULT result = S_OK;
    EngineWait wait(g_stallMs.load());
    EnginePoll poll;
    uint64_t start = EngineWait::now_ms();
    while (engine_read(g_reg.read) != engine_read(g_reg.write)) {
        // Two limits: the stall time-out for an engine that stands still, and a total for one that
        // moves but does not finish.
        if (wait.expired(progress()) || EngineWait::now_ms() - start >= kCloseLimitMs) {
            printf("md_close: the engine did not drain its ring; stopped with commands pending\n");
            result = E_FAIL;
            break;
        }
        poll.pause();
    }
    engine_write(g_reg.control, 2);
    // Read after the stop and before the ring goes, as this count decides which commands were
    // dropped.
    md_updateExecutedCount();
    // With 40 executed and 43 issued, 41 to 43 are recorded. The next open sets executed to 43,
    // which would otherwise make them look done.
    if (result != S_OK && dev->executed < dev->issued)
        g_dropped.emplace_back(dev->executed + 1, dev->issued);
    pli_freeContinuousMemory("", dev->ringCached);
    dev->ringCached = nullptr;
    dev->ringUncached = nullptr;
    return result;
}

HRESULT md_waitIdle()
{
    {
        // The lock covers only this check; the wait runs without it, so other threads can go on
        // queueing.
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        if (!is_open())
            return S_OK;
    }
    EngineWait wait(g_stallMs.load());
    EnginePoll poll;
    // Both conditions are needed: equal pointers say only that the ring is empty, not that the
    // engine has finished its last command.
    while (!(engine_read(g_reg.control) & MD_CONTROL_IDLE) || engine_read(g_reg.read) != engine_read(g_reg.write)) {
        if (wait.expired(progress())) {
            printf("md_waitIdle: the engine made no progress for %u ms\n", g_stallMs.load());
            return E_FAIL;
        }
        poll.pause();
    }
    return S_OK;
}

// Sequence 0 always counts as done, which suits an empty copy. A builder also answers 0 on
// failure, so the caller has to test for that before asking here. After a close the kept counts
// still answer for old numbers.
int md_isCompleted(uint64_t sequence)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!dev)
        return sequence == 0;
    if (is_open())
        md_updateExecutedCount();
    // Looked at before the count, which has moved past these numbers once the engine is reopened.
    for (const auto& range : g_dropped)
        if (sequence >= range.first && sequence <= range.second)
            return 0;
    return dev->executed >= sequence ? 1 : 0;
}

uint64_t md_queueCommand(const uint32_t* words, uint32_t bytes)
{
    if (!words || bytes != 16)
        return refuse("md_queueCommand", "a command is 16 bytes");
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return queue(words[0], words[1], words[2], words[3]);
}

uint64_t md_copyMemory(uint32_t destination, uint32_t source, uint32_t bytes, uint8_t direction)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return copy_pieces(destination, source, bytes, direction);
}

uint64_t md_copyLinear(uint32_t destination, uint32_t source, uint32_t bytes, uint8_t direction, uint32_t pitchA,
                       uint32_t pitchB, uint32_t height, uint32_t width)
{
    // Without pitches this is a plain copy of bytes; height and width are then ignored.
    if (pitchA == 0 && pitchB == 0)
        return md_copyMemory(destination, source, bytes, direction);
    // The fields sit side by side in the command words, so a value that is too large would spill
    // into its neighbour.
    if (!fits(pitchA, 13) || !fits(pitchB, 13) || !fits(height, 11) || !fits(width, 14))
        return refuse("md_copyLinear", "pitch, height or width does not fit its field");
    if (height == 0 || width == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // End of the last line, exclusive: source 0x1000, pitch 0x100, 4 lines of 0x40 bytes end at
    // 0x1340. Height is at least 1 here, so height - 1 cannot wrap. The test compares whole spans,
    // so lines that merely interleave also take the careful path.
    uint64_t srcEnd = source + static_cast<uint64_t>(height - 1) * pitchA + width;
    uint64_t dstEnd = destination + static_cast<uint64_t>(height - 1) * pitchB + width;
    if (destination < srcEnd && source < dstEnd)
        return copy_overlapping_lines(destination, source, pitchA, pitchB, height, width);
    return queue(0x35u | pitchB << 6 | pitchA << 19, destination, source, height << 21 | width << 7);
}

uint64_t md_fillMemory(uint32_t destination, uint32_t value, uint32_t bytes)
{
    if (value > 255)
        return refuse("md_fillMemory", "value above 255");
    if (bytes == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return queue(0x45, destination, value, bytes);
}

uint64_t md_fillRect(uint32_t destination, uint32_t value, uint32_t bytes, uint32_t pitch, uint32_t pitch2,
                     uint32_t height, uint32_t width)
{
    if (pitch == 0 && pitch2 == 0)
        return md_fillMemory(destination, value, bytes);
    if (value > 255 || !fits(pitch, 13) || !fits(height, 11) || !fits(width, 14))
        return refuse("md_fillRect", "value, pitch, height or width does not fit its field");
    if (height == 0 || width == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // The 2-D copy command with bit 0 of the last word set and the fill value in place of the
    // source address; both pitch fields carry the same pitch.
    return queue(0x35u | pitch << 6 | pitch << 19, destination, value, height << 21 | width << 7 | 1u);
}

namespace {

// Common end of the four block copies, which differ in kind and in the last word. Kind fills the
// low 6 bits of the first word, under width and height; y and x share the second.
uint64_t block(const char* who, uint32_t kind, uint32_t picture, uint32_t linear, uint32_t pitchForm,
               uint32_t height, uint32_t width, uint32_t x, uint32_t y)
{
    if (!fits(picture, 7) || !fits(height, 11) || !fits(width, 13) || !fits(x, 15) || !fits(y, 11))
        return refuse(who, "picture, size or position does not fit its field");
    if (height == 0 || width == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return queue(height << 21 | width << 6 | kind, y << 21 | x << 6, linear, picture << 20 | pitchForm);
}

// Bit 31 tells the two forms apart: a pitch of 0x200 gives 0x80000200, and value20 is used only
// when the pitch is 0.
uint32_t pitch_form(uint32_t linearPitch, uint32_t value20)
{
    return linearPitch ? 0x80000000u | linearPitch : value20;
}

}  // namespace

uint64_t md_copyLinearToBlock(uint32_t picture, uint32_t linear, uint32_t value20, uint32_t linearPitch,
                              uint32_t height, uint32_t width, uint32_t x, uint32_t y)
{
    if (!fits(linear, 28) || !fits(value20, 20) || !fits(linearPitch, 13))
        return refuse("md_copyLinearToBlock", "address, value or pitch does not fit its field");
    return block("md_copyLinearToBlock", 0x15, picture, linear, pitch_form(linearPitch, value20), height, width, x, y);
}

uint64_t md_copyBlockToLinear(uint32_t picture, uint32_t linear, uint32_t linearPitch, uint32_t height,
                              uint32_t width, uint32_t x, uint32_t y)
{
    if (!fits(linear, 28) || !fits(linearPitch, 13))
        return refuse("md_copyBlockToLinear", "address or pitch does not fit its field");
    return block("md_copyBlockToLinear", 0x25, picture, linear, pitch_form(linearPitch, 0), height, width, x, y);
}

uint64_t md_copyLinearToBlockRaw(uint32_t picture, uint32_t height, uint32_t width, uint32_t x, uint32_t y,
                                 uint32_t linear, uint32_t value20)
{
    if (!fits(value20, 20))
        return refuse("md_copyLinearToBlockRaw", "value above 20 bits");
    return block("md_copyLinearToBlockRaw", 0x15, picture, linear, value20, height, width, x, y);
}

uint64_t md_copyBlockToLinearRaw(uint32_t picture, uint32_t height, uint32_t width, uint32_t x, uint32_t y,
                                 uint32_t linear)
{
    return block("md_copyBlockToLinearRaw", 0x25, picture, linear, 0, height, width, x, y);
}

namespace {

// The physical address of a window address: cached, graphics or uncached; false otherwise.
bool physical(const void* address, size_t length, uint32_t* phys)
{
    BYTE* base = pli_getBaseAddress();
    if (!base)
        return false;
    // An address below the base wraps to a huge offset, so the one comparison below refuses both
    // sides.
    uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base);
    if (offset >= 3ull * kWindow)
        return false;
    // The three windows follow each other and show the same memory: offset 0x10002000 in the
    // second is physical 0x2000.
    offset %= kWindow;
    // Written as a subtraction so that a huge length cannot overflow; the range must end within
    // its window.
    if (length > kWindow - offset)
        return false;
    *phys = static_cast<uint32_t>(offset);
    return true;
}

}  // namespace

uint64_t pli_dmaCopy(void* destination, const void* source, size_t length)
{
    if (length == 0)
        return 0;
    uint32_t dst, src;
    if (!physical(destination, length, &dst) || !physical(source, length, &src)) {
        printf("pli_dmaCopy: %p or %p is not in a window of the platform library\n", destination, source);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // Compared as physical addresses, so an overlap is found even when the two pointers use
    // different windows.
    bool backward = dst > src && dst < src + length;
    uint32_t total = static_cast<uint32_t>(length);
    uint64_t sequence = 0;
    for (uint32_t done = 0; done < total;) {
        uint32_t piece = std::min(kPiece, total - done);
        // Backward copies take the pieces from the end: 0x280000 bytes run at offsets 0x180000,
        // 0x80000 and 0, the last one 0x80000 long.
        uint32_t at = backward ? total - done - piece : done;
        if (!(sequence = copy_pieces(dst + at, src + at, piece, backward ? 0 : 1)))
            return 0;
        done += piece;
    }
    return sequence;
}

int pli_dmaIsDone(uint64_t sequence)
{
    return md_isCompleted(sequence);
}
