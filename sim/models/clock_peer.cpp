// clock_peer.cpp: the clock record as the audio and video firmware see it, through the models'
// own mapping of the memory. Fields are big-endian; each aligned 32-bit word is one store.
#include "clock_peer.h"

#include "platform.h"

#include <chrono>

namespace sim {
namespace {

// The record's layout as the firmware knows it.
constexpr uint32_t kStatusTime[4] = {24, 32, 40, 48};
// The third value sits at 104, behind the two counts at 96 and 100, so the offsets come from a
// table and not from a fixed step.
constexpr uint32_t kStatusValue[3] = {56, 60, 104};
constexpr uint32_t kCountA = 96, kCountB = 100, kClockMode = 64;

// Placing the bytes by shifts gives big-endian memory on a host of either byte order: 0x01020304
// is stored as 01 02 03 04. The single store keeps a reader from seeing half a word, but relaxed
// order promises nothing between words.
void put32(uint8_t* at, uint32_t value)
{
    uint32_t word;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&word);
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), word, __ATOMIC_RELAXED);
}

void put64(uint8_t* at, uint64_t value)
{
    put32(at, uint32_t(value >> 32));
    put32(at + 4, uint32_t(value));
}

}  // namespace

// Pure function of the seed, so a reader of the record can work out what belongs together: seed 3
// gives times 48 to 51, values -12, -13, -14 and counts 3 and 6.
ClockPeer::Values ClockPeer::ValuesFor(uint32_t seed)
{
    Values v{};
    for (int k = 0; k < 4; ++k)
        v.statusTime[k] = int64_t(seed) * 16 + k;
    // The remainder keeps the product below 2^30, so the negated value fits an int32_t for every
    // seed.
    for (int k = 0; k < 3; ++k)
        v.statusValue[k] = -(int32_t(seed % 0x10000000u) * 4 + k);
    v.countA = seed;
    v.countB = seed * 2u;
    return v;
}

ClockPeer::ClockPeer(uint32_t physical)
{
    // The 64-bit sum cannot wrap for a high address. If a test fails, m_record stays null, Write
    // does nothing and ReadMode gives zeros.
    ModelMemory memory;
    if (platform_model_memory(&memory) && physical >= 4096 && uint64_t(physical) + 128 <= memory.size)
        m_record = memory.memory + physical;
}

ClockPeer::~ClockPeer()
{
    Stop();
}

void ClockPeer::Write(uint32_t seed)
{
    if (!m_record)
        return;
    Values v = ValuesFor(seed);
    for (int k = 0; k < 4; ++k)
        put64(m_record + kStatusTime[k], uint64_t(v.statusTime[k]));
    for (int k = 0; k < 3; ++k)
        put32(m_record + kStatusValue[k], uint32_t(v.statusValue[k]));
    put32(m_record + kCountA, v.countA);
    put32(m_record + kCountB, v.countB);
    ++m_writes;
}

void ClockPeer::ReadMode(uint8_t mode[4])
{
    uint32_t word = m_record ? __atomic_load_n(reinterpret_cast<uint32_t*>(m_record + kClockMode), __ATOMIC_RELAXED) : 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&word);
    for (int i = 0; i < 4; ++i)
        mode[i] = bytes[i];
}

void ClockPeer::Start()
{
    if (m_running.exchange(true))
        return;
    m_thread = std::thread([this] {
        uint8_t mode[4];
        for (uint32_t seed = 1; m_running; ++seed) {
            Write(seed);
            ReadMode(mode);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
}

void ClockPeer::Stop()
{
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace sim
