// hresult.h: the 32-bit result word of the platform layer, the RPC procedures and the
// framework, with the three results every layer shares.
#ifndef PLATFORM_OSAL_HRESULT_H
#define PLATFORM_OSAL_HRESULT_H

#include <stdint.h>

typedef int32_t HRESULT;

#define S_OK ((HRESULT)0x10000000)     // success
#define S_FALSE ((HRESULT)0x10000001)  // successful negative answer: not found, expired, no answer
#define E_FAIL ((HRESULT)0x20010001)   // general failure

#endif
