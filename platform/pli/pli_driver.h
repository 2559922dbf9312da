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

// The RPC driver's reset, on "/dev/rpc/100".
#define PLI_RPC_RESET_DEVICE "/dev/rpc/100"
#define PLI_RPC_REQ_RESET 0x20006b02u

#endif
