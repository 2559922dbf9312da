// md_kova.h: the move-data engine driver: one 16 KiB ring of 16-byte copy and fill commands,
// numbered by 64-bit sequence numbers, and the platform library's DMA copy over it.
#ifndef PLATFORM_DEVICES_MD_KOVA_H
#define PLATFORM_DEVICES_MD_KOVA_H

#include "hresult.h"

#include <stddef.h>
#include <stdint.h>

#define MD_REG_CONTROL 0xb800b000u  // write 2 stop, 7 start; bit 3 read: idle
#define MD_REG_RING_BASE 0xb800b00cu
#define MD_REG_RING_LIMIT 0xb800b010u
#define MD_REG_READ_POINTER 0xb800b014u
#define MD_REG_WRITE_POINTER 0xb800b018u
#define MD_REG_EXECUTED 0xb800b020u
#define MD_RING_SIZE 0x4000u
#define MD_CONTROL_IDLE 0x8u

// The engine opens on first use; md_open and md_close may also be called directly. Every
// wait gives up once the engine has made no progress for the stall time-out (md_close also
// after 302 s in all); the builders then answer 0.
HRESULT md_open();
HRESULT md_close();
HRESULT md_waitIdle();
int md_isCompleted(uint64_t sequence);

// Addresses are physical. Builders answer the (last) command's sequence number, or 0 when
// nothing was queued: 0 bytes, a field that does not fit, or a stalled engine. A 2-D copy
// whose source and destination share bytes gives the result of reading the whole source
// first (lines written top-down), or is refused when its lines overlap each other so that no
// line order gives it.
uint64_t md_copyMemory(uint32_t destination, uint32_t source, uint32_t bytes, uint8_t direction);
uint64_t md_copyLinear(uint32_t destination, uint32_t source, uint32_t bytes, uint8_t direction, uint32_t pitchA,
                       uint32_t pitchB, uint32_t height, uint32_t width);
uint64_t md_fillMemory(uint32_t destination, uint32_t value, uint32_t bytes);
uint64_t md_fillRect(uint32_t destination, uint32_t value, uint32_t bytes, uint32_t pitch, uint32_t pitch2,
                     uint32_t height, uint32_t width);
uint64_t md_copyLinearToBlock(uint32_t picture, uint32_t linear, uint32_t value20, uint32_t linearPitch,
                              uint32_t height, uint32_t width, uint32_t x, uint32_t y);
uint64_t md_copyBlockToLinear(uint32_t picture, uint32_t linear, uint32_t linearPitch, uint32_t height,
                              uint32_t width, uint32_t x, uint32_t y);
uint64_t md_copyLinearToBlockRaw(uint32_t picture, uint32_t height, uint32_t width, uint32_t x, uint32_t y,
                                 uint32_t linear, uint32_t value20);
uint64_t md_copyBlockToLinearRaw(uint32_t picture, uint32_t height, uint32_t width, uint32_t x, uint32_t y,
                                 uint32_t linear);
uint64_t md_queueCommand(const uint32_t* words, uint32_t bytes);

// Copies between addresses of the platform library's cached, graphics and uncached windows
// (memmove's result when they overlap); answers the last command's sequence number, 0 for an
// empty copy or on failure (an address in no window, a stalled engine).
uint64_t pli_dmaCopy(void* destination, const void* source, size_t length);
int pli_dmaIsDone(uint64_t sequence);

void md_setStallTimeout(uint32_t milliseconds);  // 3000 ms by default

#endif
