// util_disc.cpp: the utility functions' side of the optical drive: opening and closing the disc
// around a classification, files probed on the disc, the drive's access mode and the CD table.
#include "util.h"
#include "util_private.h"

#include "disc_api.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kDrive = "/dev/dvd";

// The path within the disc: what follows the drive prefix the path begins with; null when it
// begins with neither (a drive name further in is not the disc).
const char* discPath(const char* path)
{
    for (const char* prefix : {"./DVD", "/dev/cdrom0"})
        if (!strncmp(path, prefix, strlen(prefix)))
            return path + strlen(prefix);
    return nullptr;
}

bool discFileOpens(int slot, const char* path)
{
    DvdFile* f = dvdFileOpen(slot, path, "r", 0, -1, 0, 0);
    if (!f)
        return false;
    dvdFileClose(f);
    return true;
}

}  // namespace

int openDVDHandle(int* opened)
{
    int slot = dvdDiscFind(kDrive);
    if (slot >= 0)
        return slot;
    DvdDisc* record = nullptr;
    slot = dvdDiscOpen(kDrive, 0, &record);
    // No disc: no slot at all (another disc's slot would be probed, and maybe closed).
    if (slot < 0)
        return -1;
    printf("[xqdev] : %s(%d)@%s  call dvdDiscOpen!!!!!\n", "openDVDHandle", __LINE__, "Util");
    if (opened)
        *opened = 1;
    return slot;
}

int closeDVDHandle(int opened, int slot)
{
    if (opened != 1)
        return 1;
    printf("[xqdev] : %s(%d)@%s  call dvdDiscClose!!!!! bOpenDVD = %d\n", "closeDVDHandle", __LINE__, "Util", opened);
    return dvdDiscClose(slot);
}

int discFileExists(char* path, int slot)
{
    const char* inner = discPath(path);
    if (!inner || slot < 0)
        return 0;
    if (discFileOpens(slot, inner))
        return 1;
    // The caller's buffer keeps the BUP form, as the file system probe does.
    return ifoToBup(path) && discFileOpens(slot, discPath(path)) ? 1 : 0;
}

int driveAccessMode(int* mode)
{
    std::unique_ptr<DiscQueryInfo> info(new DiscQueryInfo());
    if (dvdDiscQuery(kDrive, info.get()) < 0)
        return -1;
    *mode = 0;
    if (info->fsFlags & 1)
        *mode = isDvdProfile(info->profile) ? MEDIA_ACCESS_DISC : MEDIA_ACCESS_FILE;
    if (info->fsFlags & 2)
        *mode = (info->udfReadRevision & 0xFFF) < 0x103 ? MEDIA_ACCESS_DISC : MEDIA_ACCESS_FILE_UDF;
    return 0;
}

bool cdTocIsAudio(const char* tocPath)
{
    FILE* f = fopen(tocPath, "rb");
    if (!f)
        return false;
    char head[5] = {};
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    // Only the bytes read count: a short table is not a match.
    return n >= 3 && !memcmp(head, "ACD", 3);
}
