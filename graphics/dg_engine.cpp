// dg_engine.cpp: DirectGraphics' seam to the Streaming Engine. Until the engine driver is
// part of the build no work is ever queued: every count is reached and no DCU picture can be
// programmed.
#include "dg_private.h"

#include <cstdio>

uint64_t dg_issuedCount(uint32_t)
{
    return 0;
}

bool dg_countReached(uint32_t, uint64_t)
{
    return true;
}

HRESULT dg_programPicture(uint32_t index, uint32_t address, uint32_t)
{
    if (address)
        printf("DcuIdxProgram: no engine driver for picture %u\n", index);
    return E_FAIL;
}

HRESULT dg_lockPicture(uint64_t, uint32_t, uint32_t, uint32_t index)
{
    printf("DG_Lock: no engine driver for picture %u\n", index);
    return E_FAIL;
}
