// pli_private.h: what the library's sources share: the driver handle and its requests.
#ifndef PLATFORM_PLI_PLI_PRIVATE_H
#define PLATFORM_PLI_PLI_PRIVATE_H

#include "pli.h"

// The driver handle, -1 while closed.
int pli_handle();

// One request on the driver handle: the driver's answer, or -1 while closed.
int pli_request(uint32_t request, void* arg);

// Decides whether watch points are available: whether "/dev/watch" opens (pli_init).
void pli_watchProbe();

// A 32-bit value passed as a request's argument.
inline void* pli_value(uint32_t value)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

#endif
