// page_status.cpp: page 5, the system status: whether the daemon answers, the free space of
// every hard-disk volume and USB mount, and whether the login is switched on.
#include "btjobs.h"
#include "pages.h"
#include "partition.h"
#include "password.h"
#include "replies.h"

#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/statvfs.h>

namespace {

// One element per entry of dir: <Tag><TagIndex>, <TagPath>, <TagFree>. A file system that
// cannot be queried is reported before its element and shows no free space (0.00 M).
void storage_entries(const char* dir, const char* tag)
{
    DIR* d = opendir(dir);
    if (!d)
        return;
    int index = 0;
    while (const dirent* e = readdir(d)) {
        if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..")
            continue;
        index++;
        const std::string path = std::string(dir) + "/" + e->d_name;
        const std::string shown = xml_text(path);
        struct statvfs st {};
        if (statvfs(path.c_str(), &st) != 0)
            printf("error:%s\n", shown.c_str());
        printf("<%s>\n", tag);
        printf("<%sIndex>%d</%sIndex>\n", tag, index, tag);
        printf("<%sPath>%s</%sPath>\n", tag, shown.c_str(), tag);
        printf("<%sFree>%s</%sFree>\n", tag, status_free_text(st).c_str(), tag);
        printf("</%s>\n", tag);
    }
    closedir(d);
}

}  // namespace

void pordix_get_system_status()
{
    fputs("Content-Type: text/xml\n\n"
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<report>\n<operation>\n<return>OK</return>\n</operation>\n"
          "<Status>\n<StatusItem><name>---</name></StatusItem>\n",
          stdout);
    fputs(bt_torrent_ver() >= 0 ? "<StatusTorrent><name>Operating</name></StatusTorrent>\n"
                                : "<StatusTorrent><name>Busy</name></StatusTorrent>\n",
          stdout);
    storage_entries(HDD_VOLUMES_DIR, "Hdd");
    storage_entries(USB_MOUNTS_DIR, "Usb");
    FILE* f = fopen(PASSWORD_FILE, "r");
    fputs(f ? "<Auth>YES</Auth>\n" : "<Auth>NO</Auth>\n", stdout);
    if (f)
        fclose(f);
    fputs("</Status>\n</report>\n", stdout);
}
