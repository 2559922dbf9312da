// engines.cpp: what the engine models share: the display controller's picture entries (every
// store into 0xb8008000, index in bits 24-31, pitch / 256 in bits 16-21, address in units of
// the page size in bits 0-13, is latched by index), the memory bus and error reporting.
#include "engines.h"
#include "platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace sim {
namespace {

constexpr uint32_t kPictureEntry = 0xb8008000;
constexpr uint32_t kConfig = 0xb8008004;
constexpr uint64_t kValid = 1ull << 32;

std::atomic<uint64_t> g_entries[128];

// In the signal handler: one atomic store; the register keeps the value.
uint32_t on_entry(uint32_t, uint32_t value)
{
    uint32_t index = value >> 24;
    if (index < 128)
        g_entries[index].store(kValid | value);
    return value;
}

}  // namespace

void engine_error(const char* model, std::atomic<uint32_t>* counter, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    counter->fetch_add(1);
    log_line(model, "error: %s", text);
}

std::mutex& engine_bus()
{
    static std::mutex bus;
    return bus;
}

void dcu_attach()
{
    store_watch(kPictureEntry, on_entry);
}

namespace {

// The page-size code of the display controller's configuration register.
uint32_t page_code()
{
    static ModelMemory m{};
    static std::once_flag once;
    std::call_once(once, [] { platform_model_memory(&m); });
    if (!m.registers)
        return 0;
    return (__atomic_load_n(&m.registers[(kConfig - 0xb8000000) / 4], __ATOMIC_ACQUIRE) >> 16) & 3;
}

void decode(uint64_t entry, uint32_t code, uint32_t* address, uint32_t* pitch)
{
    *address = (static_cast<uint32_t>(entry) & 0x3fff) << (11 + code);
    *pitch = ((static_cast<uint32_t>(entry) >> 16) & 0x3f) << 8;
}

}  // namespace

uint32_t dcu_block_pitch(uint32_t pitch)
{
    uint32_t p = 256;
    while (p < pitch && p < 0x80000000u)
        p <<= 1;
    return p;
}

bool dcu_picture(uint32_t index, uint32_t* address, uint32_t* pitch)
{
    if (index >= 128)
        return false;
    uint64_t entry = g_entries[index].load();
    if (!(entry & kValid))
        return false;
    decode(entry, page_code(), address, pitch);
    return true;
}

bool dcu_find(uint32_t address, uint32_t from, uint32_t* index, uint32_t* pitch)
{
    uint32_t code = page_code();
    for (uint32_t i = from; i < 128; ++i) {
        uint64_t entry = g_entries[i].load(std::memory_order_relaxed);
        uint32_t at;
        if ((entry & kValid) && (decode(entry, code, &at, pitch), at == address)) {
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace sim
