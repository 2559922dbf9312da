// perflog.h: the platform driver's performance log: a ring of task switches, interrupts and
// events in continuous memory, registered with the driver and written out as a VCD file.
#ifndef PLATFORM_PLI_PERFLOG_H
#define PLATFORM_PLI_PERFLOG_H

#include <stdint.h>

// Each answers 0, or 1 after a message on standard output; a failure changes nothing.
// pli_logInit: size in bytes, cut to a multiple of 8; 0 takes 0x10000. Sizes that cut to 0
// or reach 0x10000000 are refused.
int pli_logInit(uint32_t size);
// Frees the buffer only once the driver has let go of it. pli_freeAllMemory lets the log go
// first (the driver is told, the buffer forgotten): afterwards the log is as if uninitialised.
int pli_logUninit();
int pli_logCommand0D();
int pli_logCommand11(uint32_t word);
// Asks the driver where it writes and writes the log to path as a VCD file.
int pli_logDump(const char* path);
// writePosition is the driver's (PLI_LOG_STATE); wrapped is non-zero once the ring wrapped.
// The file appears whole or not at all.
int pli_writeLogVcd(const char* path, uint32_t writePosition, int wrapped);

#endif
