// sector_source.cpp: the readers' one way to the disc: READ(10) through the RSAT.
#include "mmc.h"
#include "parser.h"

int64_t udfReadBlocks(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t lba, uint32_t count, void* buffer)
{
    return mmcReadSectors(fd, profile, rsat, lba, count, buffer, kReadUse10);
}
