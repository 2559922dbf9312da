// shared.cpp: big-endian words shared with the audio and video processors, cache upkeep
// and the 64-bit counter.
#include "pli.h"

#include <cstdio>
#include <cstring>
#include <endian.h>
#if defined(__mips__)
#include <sys/cachectl.h>
#endif

namespace {

bool misaligned(const void* address)
{
    return (reinterpret_cast<uintptr_t>(address) & 3) != 0;
}

// One 32-bit access per aligned word, as the other processors expect; misaligned words
// are reached byte by byte.
void store32(void* address, uint32_t value)
{
    if (misaligned(address))
        memcpy(address, &value, sizeof value);
    else
        __atomic_store_n(static_cast<uint32_t*>(address), value, __ATOMIC_RELAXED);
}

uint32_t load32(const void* address)
{
    uint32_t value;
    if (misaligned(address))
        memcpy(&value, address, sizeof value);
    else
        value = __atomic_load_n(static_cast<const uint32_t*>(address), __ATOMIC_RELAXED);
    return value;
}

uint32_t load_register(volatile uint32_t* reg)
{
    return __atomic_load_n(reg, __ATOMIC_RELAXED);
}

}  // namespace

void pli_IPCWriteULONG(void* address, uint32_t value)
{
    if (misaligned(address))
        printf("error in pli_IPCWriteULONG()...\n");
    store32(address, htobe32(value));
}

uint32_t pli_IPCReadULONG(const void* address)
{
    if (misaligned(address))
        printf("error in pli_IPCReadULONG()...\n");
    return be32toh(load32(address));
}

// Most significant byte at the lowest address: the high word first, each word big-endian.
void pli_IPCWriteULONGLONG(void* address, uint64_t value)
{
    if (misaligned(address))
        printf("error in pli_IPCWriteULONG()...\n");
    BYTE* bytes = static_cast<BYTE*>(address);
    store32(bytes, htobe32(static_cast<uint32_t>(value >> 32)));
    store32(bytes + 4, htobe32(static_cast<uint32_t>(value)));
}

uint64_t pli_IPCReadULONGLONG(const void* address)
{
    if (misaligned(address))
        printf("error in pli_IPCReadULONG()...\n");
    const BYTE* bytes = static_cast<const BYTE*>(address);
    uint64_t high = be32toh(load32(bytes));
    return high << 32 | be32toh(load32(bytes + 4));
}

// Word by word from offset 0 upward, each word's bytes reversed. A length that is not a
// multiple of 4 copies only the whole words inside it, so nothing past the end is written.
void pli_IPCCopyMemory(const void* source, void* destination, size_t length)
{
    if (misaligned(source) || misaligned(destination) || (length & 3) != 0)
        printf("error in pli_IPCCopyMemory()...\n");
    const BYTE* from = static_cast<const BYTE*>(source);
    BYTE* to = static_cast<BYTE*>(destination);
    for (size_t at = 0; at + 4 <= length; at += 4)
        store32(to + at, __builtin_bswap32(load32(from + at)));
}

// The host's caches are coherent with every view of the memory: a barrier is all it takes.
// The player writes the data cache back to memory first.
void pli_flushMemory(void* address, size_t length)
{
#if defined(__mips__)
    cacheflush(address, static_cast<int>(length), DCACHE);
#else
    (void)address;
    (void)length;
#endif
    __sync_synchronize();
}

void pli_prefetchMemory(const void* address, size_t length)
{
    const BYTE* bytes = static_cast<const BYTE*>(address);
    for (size_t at = 0; at < length; at += 16)
        __builtin_prefetch(bytes + at, 0);
}

// Interrupts belong to the kernel; from user space these only mark the counter read.
void pli_disableInterrupts() {}
void pli_enableInterrupts() {}

// High, low, high again: when the high word moved, the low word carried between the reads
// and the pair is read again.
uint64_t pli_readClockCounter()
{
    volatile uint32_t* low = pli_getRegisterAddress(0xb801b540);
    volatile uint32_t* high = pli_getRegisterAddress(0xb801b544);
    if (!low)
        return 0;
    uint32_t before, value, after;
    pli_disableInterrupts();
    do {
        before = load_register(high);
        value = load_register(low);
        after = load_register(high);
    } while (before != after);
    pli_enableInterrupts();
    return static_cast<uint64_t>(after) << 32 | value;
}
