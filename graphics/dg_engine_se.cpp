// dg_engine_se.cpp: DirectGraphics' seam to the Streaming Engine driver: issued counts,
// completion, DCU picture entries and the CPU lock of a picture, through its control requests.
#include "dg_private.h"

#include "se_driver.h"

uint64_t dg_issuedCount(uint32_t ring)
{
    uint32_t record[2] = {ring, 0};
    if (se_ioctl(SE_IOC_ISSUED, record) != S_OK)
        return 0;
    return uint64_t{record[1]} << 32 | record[0];
}

bool dg_countReached(uint32_t ring, uint64_t count)
{
    uint32_t high = static_cast<uint32_t>(count >> 32) & 0x0fffffff;
    return SE_IsCounterReached(static_cast<uint32_t>(count), high | (ring ? 1u << 28 : 0)) == 1;
}

HRESULT dg_programPicture(uint32_t index, uint32_t address, uint32_t pitch)
{
    uint32_t record[3] = {index, address, pitch};
    return se_ioctl(SE_IOC_DCU_PICTURE, record);
}

HRESULT dg_lockPicture(uint64_t count, uint32_t address, uint32_t pitch, uint32_t index)
{
    uint32_t record[5] = {static_cast<uint32_t>(count), static_cast<uint32_t>(count >> 32), address, pitch, index};
    return se_ioctl(SE_IOC_NOP_0F, record);
}
