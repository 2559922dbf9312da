// pli.h: the platform library: the platform driver, continuous memory and its address views,
// registers, big-endian shared words, caches, counter, global lock, task names, time.
#ifndef PLATFORM_PLI_PLI_H
#define PLATFORM_PLI_PLI_H

#include "hresult.h"

#include <stddef.h>
#include <stdint.h>
#include <time.h>

typedef uint8_t BYTE;

// Owner of a continuous block, in bits 28-31 of the size given to pli_allocContinuousMemoryMesg.
enum PLI_OWNER : uint32_t {
    PLI_OWNER_SYSTEM = 0x00000000,
    PLI_OWNER_AUDIO = 0x10000000,
    PLI_OWNER_VIDEO = 0x20000000,
};

// Start and end. pli_init opens the driver and maps the views (0, or -1 after a message);
// it must run before anything that uses the driver or the views. A second pli_init while
// open changes nothing; after pli_close the views stay mapped and are reused.
int pli_init();
int pli_close();
int pli_freeAllMemory();
// Owners that keep blocks of their own (the engines' rings, the performance log) let go of them
// before pli_freeAllMemory frees everything: at most 8 hooks, each added once, run newest first.
// Answers 0 (also for a hook already added), or -1 when the table is full: an owner whose hook
// is not in it must not keep blocks.
int pli_atFreeAll(void (*hook)());

// Views: cached (base), graphics (base + 0x10000000), uncached (base + 0x20000000), registers.
BYTE* pli_getBaseAddress();
BYTE* pli_getUncachedBase();
// The address of the register with uncached system address (0xb8xxxxxx); null before pli_init.
volatile uint32_t* pli_getRegisterAddress(uint32_t address);

// Continuous memory. The allocation answers the cached address or null; the out-parameters
// may be null. The free takes the cached or the uncached address of a block.
void* pli_allocContinuousMemoryMesg(const char* tag, size_t size, BYTE** uncached, uint32_t* phys);
void pli_freeContinuousMemory(const char* tag, void* address);
void* pli_allocGraphicMemory(size_t size, uint32_t* phys);
void pli_freeGraphicMemory(void* address);
void pli_reportMemoryUsage();
// The pause between the retries of a refused allocation (500 ms); tests shorten it.
void pli_setRetryPause(uint32_t milliseconds);
int removeRecord(void* cached);  // 1 when the block's record was removed, 0 when none matched

// Words shared with the audio and video processors are big-endian.
void pli_IPCWriteULONG(void* address, uint32_t value);
uint32_t pli_IPCReadULONG(const void* address);
void pli_IPCWriteULONGLONG(void* address, uint64_t value);
uint64_t pli_IPCReadULONGLONG(const void* address);
void pli_IPCCopyMemory(const void* source, void* destination, size_t length);
void pli_flushMemory(void* address, size_t length);
void pli_prefetchMemory(const void* address, size_t length);

// The free-running 64-bit counter (registers 0xb801b540 low, 0xb801b544 high).
uint64_t pli_readClockCounter();
void pli_disableInterrupts();
void pli_enableInterrupts();

// The global lock: a recursive osal mutex, usable with or without pli_hwLockInit.
int pli_hwLockInit();
int pli_hwLock();
HRESULT pli_hwUnlock();

// Task names for the driver: at most 15 characters, always NUL-terminated. The answer of
// pli_getTaskName is the calling thread's buffer, valid until its next call.
int pli_setTaskName(const char* name);
char* pli_getTaskName(int32_t taskId);

void pli_resetRPC();

// The processor's hardware watch point; available when pli_init could open "/dev/watch".
// Each answers 0 when watch points are not available or the device refused, else 1.
int pli_setWatchPoint(uint32_t address, uint32_t mode);
int pli_getWatchPoint(uint32_t* address, uint32_t* mode);
int pli_clearWatchPoint();

// Time of day.
int64_t pli_getMilliseconds();
int pli_printLocalTime();
int pli_getLocalTime(struct tm* local);

// Driver commands without a meaning of their own here: the driver's answer is handed back.
int pli_driverCommand07();
int pli_driverCommand12();  // answers 1
int pli_driverCommand13();  // answers 1
int pli_driverCommand14();
int pli_driverQuery14(void* record44);
int pli_driverCommand15();
int pli_driverCommand16(uint32_t word);
int pli_driverCommand17();
int pli_driverCommand18(uint32_t word);

#endif
