// pli_driver.h: the platform driver's device node, the layout of the views it maps and its
// control requests.
#ifndef PLATFORM_PLI_PLI_DRIVER_H
#define PLATFORM_PLI_PLI_DRIVER_H

#include <stdint.h>

#define PLI_DEVICE "/dev/platform0"

// One mapping of the node at offset 0 gives every view, relative to one base. The memory
// at physical address P is at base + P in the cached view, and again in the graphics and
// uncached views; the register with system address A (0xb8000000 upward) is at
// base + PLI_REGISTER_OFFSET + (A - PLI_REGISTER_FIRST).
#define PLI_GRAPHICS_OFFSET 0x10000000u
#define PLI_UNCACHED_OFFSET 0x20000000u
#define PLI_REGISTER_OFFSET 0x30000000u
#define PLI_REGISTER_FIRST 0xb8000000u
#define PLI_REGISTER_SIZE 0x00100000u
#define PLI_MAP_SIZE (PLI_REGISTER_OFFSET + PLI_REGISTER_SIZE)

// Request codes are 32-bit in the target's encoding: direction in bits 29-31 (1 none, 2 read,
// 4 write), argument size in bits 16-28, type 'k' in bits 8-15, number in bits 0-7.
// Allocation: the driver answers where the block lies in the views and its physical
// address (both 32-bit, so nothing depends on the width of a pointer).
struct PLI_ALLOC_REQUEST {
    uint32_t size;    // in: bytes
    uint32_t offset;  // out: the block's offset from the base
    uint32_t phys;    // out: the block's physical address
};

#define PLI_REQ_ALLOC 0xc00c6b03u       // PLI_ALLOC_REQUEST, read and written; ENOMEM when no memory
#define PLI_REQ_FREE 0x20006b04u        // the block's offset, passed as the value
#define PLI_REQ_FREE_ALL 0x20006b05u
#define PLI_REQ_COMMAND07 0x20006b07u
#define PLI_REQ_LOG_BUFFER 0x80086b0bu  // PLI_LOG_BUFFER, written: registers the performance log
#define PLI_REQ_LOG_RELEASE 0x20006b0cu // the driver stops writing into the log
#define PLI_REQ_LOG_RESTART 0x20006b0du // the driver starts the log anew at its start
#define PLI_REQ_LOG_STATE 0x40086b0eu   // PLI_LOG_STATE, read
#define PLI_REQ_TASK_QUERY 0xc0106b0fu  // 16 bytes: the task id in the first word; the name comes back
#define PLI_REQ_TASK_NAME 0x80106b10u   // 16 bytes: the calling task's name
#define PLI_REQ_COMMAND12 0x20006b12u
#define PLI_REQ_COMMAND13 0x20006b13u
#define PLI_REQ_COMMAND14 0x20006b14u
#define PLI_REQ_QUERY14 0xc02c6b14u     // 44 bytes, read and written
#define PLI_REQ_COMMAND15 0x20006b15u
#define PLI_REQ_COMMAND16 0x20006b16u   // one word, passed as the value
#define PLI_REQ_COMMAND17 0x20006b17u
#define PLI_REQ_COMMAND18 0x20006b18u   // one word, passed as the value
#define PLI_REQ_LOG_EVENT 0x20006b11u   // one word, passed as the value: the driver logs that event

// The performance log: a ring of 8-byte entries {32-bit time stamp in 10 ns ticks; 32-bit record
// word} in one continuous block. Addresses in these records are the block's offset from the
// base in the host build, its cached address on the player.
struct PLI_LOG_BUFFER {
    uint32_t address;  // 0 when there is no log
    uint32_t size;     // bytes, a multiple of 8
};

struct PLI_LOG_STATE {
    uint32_t position;  // where the driver writes its next entry
    uint32_t flags;     // PLI_LOG_WRAPPED once the ring has wrapped
};

#define PLI_LOG_WRAPPED 0x2u

// Record words: bit 31 or 30 a task switch (bits 0-27 the task now running); else bit 29 an
// event (bits 0-27 its number); else an interrupt (bit 28 its new level, bits 0-27 its number).
#define PLI_LOG_TASK_BITS 0xC0000000u
#define PLI_LOG_EVENT_BIT 0x20000000u
#define PLI_LOG_LEVEL_BIT 0x10000000u
#define PLI_LOG_ID_MASK 0x0FFFFFFFu

// The watch point device. Its set request takes PLI_WATCH_REQUEST; the read and clear
// requests stand in for the processor's watch registers where the library cannot reach them
// (the host build): the read answers WatchLo, the word the set request left there.
#define PLI_WATCH_DEVICE "/dev/watch"
struct PLI_WATCH_REQUEST {
    uint32_t address;
    uint32_t mode;  // WatchLo bits: 0 store, 1 load, 2 instruction fetch
};
#define PLI_WATCH_REQ_SET 0x80086a02u    // PLI_WATCH_REQUEST, written
#define PLI_WATCH_REQ_READ 0x40046a03u   // 32-bit WatchLo, read
#define PLI_WATCH_REQ_CLEAR 0x20006a04u
#define PLI_WATCH_MODE_BITS 0x7u

// The RPC driver's reset, on "/dev/rpc/100".
#define PLI_RPC_RESET_DEVICE "/dev/rpc/100"
#define PLI_RPC_REQ_RESET 0x20006b02u

#endif
