// se_driver.h: the Streaming Engine driver: the main command ring and 16 sub-queues, 64-bit
// issued and executed instruction counts, waits, and the emulated control requests.
#ifndef PLATFORM_DEVICES_SE_DRIVER_H
#define PLATFORM_DEVICES_SE_DRIVER_H

#include "hresult.h"

#include <stddef.h>
#include <stdint.h>

// 0: the main ring; (index << 16) + 1: sub-queue index (0-15) from SE_RequestQueue. The low
// 4 bits are the ring whose registers and counts serve the handle (0 main, 1 sub-queues).
typedef uint32_t SE_QUEUE_HANDLE;

#define SE_DEVICE "/dev/se0"
#define SE_MAIN_RING_SIZE 0x4000u
#define SE_SUBQUEUE_COUNT 16
#define SE_SUBQUEUE_SIZE 0x4000u
#define SE_SUBQUEUE_DATA_SIZE 0x3fecu
#define SE_SUBQUEUE_AREA_SIZE (SE_SUBQUEUE_COUNT * SE_SUBQUEUE_SIZE)

// Engine registers (system addresses); r is the ring 0-2.
#define SE_REG_RING_BASE 0xb800c000u
#define SE_REG_RING_LIMIT 0xb800c00cu
#define SE_REG_READ_POINTER(r) (0xb800c018u + 4u * (r))
#define SE_REG_WRITE_POINTER(r) (0xb800c024u + 4u * (r))
#define SE_REG_CONTROL 0xb800c458u
#define SE_REG_EXECUTED(r) (0xb800c48cu + 4u * (r))
#define SE_CONTROL_STOP 2u
#define SE_CONTROL_START 5u
#define SE_CONTROL_RESET 6u
#define SE_CONTROL_GO 7u

// Display-controller picture entries, programmed by request 0x80046b13.
#define SE_DCU_PICTURE 0xb8008000u
#define SE_DCU_CONFIG 0xb8008004u
#define SE_DCU_SELECT 0xb8008020u

// The device's one request: {16, physical address of the 0x40000-byte sub-queue area}.
#define SE_DEV_REQ_SUBQUEUES 0x40086b15u

// Emulated control requests of se_ioctl.
#define SE_IOC_NOP_0F 0x80046b0fu
#define SE_IOC_NOP_10 0x20006b10u
#define SE_IOC_EXECUTED 0x40046b11u      // two words out: ring 0's executed count (low, high)
#define SE_IOC_ISSUED 0x40046b12u        // in: word 0 the ring (0-2); out: its issued count (low, high)
#define SE_IOC_DCU_PICTURE 0x80046b13u   // {index, address, pitch}
#define SE_IOC_RAW_EXECUTED 0x40046b14u  // out: ring 0's 16-bit register, 0

// At the start of each sub-queue, shared with the device (the layout is fixed).
struct SE_SUBQUEUE_HEADER {
    uint32_t busy;      // 1 while a client holds the sub-queue
    uint32_t dataSize;  // SE_SUBQUEUE_DATA_SIZE
    uint32_t readOffset;   // advanced by the consumer
    uint32_t writeOffset;  // advanced by the driver
    uint32_t released;     // set on release, cleared by the consumer
};

HRESULT se_open();
HRESULT se_close();
// Answers the byte count written, or 0 (with a message) when the command is refused, nothing
// queued: bad handle or sizes, a byte or instruction count other than the opcode's (16 or
// 32 bytes for an opcode the encoders do not build; a lone zero word, 4 bytes counting 0, only
// in a sub-queue), no room before the engine stalls, a full sub-queue.
size_t se_write(uint32_t handle, const int8_t* command, size_t bytes, int instructions);
size_t se_write_ex(uint8_t, const int8_t*, size_t);  // not supported: 0

SE_QUEUE_HANDLE SE_RequestQueue();
HRESULT SE_ReleaseQueue(SE_QUEUE_HANDLE handle);
int SE_IsCounterReached(uint32_t low, uint32_t high);
HRESULT SE_WaitIdle(SE_QUEUE_HANDLE handle);
HRESULT SE_Flush(SE_QUEUE_HANDLE handle);
HRESULT se_ioctl(uint32_t request, void* record);
// The ring mutex is recursive: a caller may hold it around a set-up and its blit.
void se_lock();
void se_unlock();
uint64_t se_copyMemory(void* destination, const void* source, size_t length, int flag);
int se_fillMemory(void* destination, int byte, size_t length);

// Every wait on the engine gives up when the engine has made no progress for this long
// (3000 ms by default); tests shorten it.
void se_setStallTimeout(uint32_t milliseconds);

#endif
