// atapi.cpp: the ATAPI glue's media policy over the MMC commands.
#include "atapi.h"

#include "mmc.h"

int atapiUpdateNwa(int32_t fd, DvdDisc* disc)
{
    uint32_t profile = disc->profile & 0xFFFF;
    if (mmcIsWriteOnceDvd(profile)) {
        if (disc->discStatus == 2)
            return 0;
        if (profile == 0x15 || profile == 0x2B)
            mmcReadLayerBoundary(fd, &disc->l0Init, &disc->l0Capacity);
        return mmcNextWritable(fd, disc->nextTrack, &disc->nwa);
    }
    if (mmcIsDvdRw(profile)) {
        if (disc->discStatus == 2)
            return 0;
        return mmcNextWritable(fd, 1, &disc->nwa);
    }
    return 0;
}
