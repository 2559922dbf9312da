// partition.h: the storage places that can hold downloads: partition numbers of paths, free
// space, the mounted partitions, and the free-space figures of the status page.
#ifndef TORRENTWEB_PARTITION_H
#define TORRENTWEB_PARTITION_H

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/statvfs.h>

constexpr const char* HDD_VOLUMES_DIR = "/usr/local/etc/hdd/volumes/";
constexpr const char* USB_MOUNTS_DIR = "/tmp/usbmounts/";
constexpr const char* BTPD_PROGRAM = "/tmp/package/btpd/bin/btpd";

struct partition_item {
    char dev[257];
    char mount[257];
    char ro;        // 1 when the mount options begin with "ro"
    char btready;   // 1 when the daemon's program exists
    partition_item* next;
};

// 1-26 for the first partition of USB disk a-z, 101-109 for hard-disk volumes 1-9, -1 (with a
// log line) when the path is not recognised. "/tmp/btdownload" is followed to its target.
int part_to_a(const char* path);
// Free KiB of the file system holding path (64 bits: no wrap on large disks); 0 when it
// cannot be queried.
int64_t part_free(const char* path);
// Free KiB of free_blocks blocks of block_size bytes, counted in bytes first (blocks of 512
// bytes count), saturated at INT64_MAX.
int64_t free_kib(uint64_t block_size, uint64_t free_blocks);
// A field of /proc/mounts as it names the thing: the kernel writes blanks, tabs, line ends
// and backslashes in it as octal escapes ("\040").
std::string mounts_unescape(std::string_view field);
// The mounted ext3, ntfs and vfat partitions under the USB and hard-disk mount places, in the
// reverse order of /proc/mounts; nullptr when there are none or on failure.
partition_item* list_partition();
void free_partition(partition_item* list);

// The status page's free-space text of a file system: "%.2f G" above 1,000,000 KiB total,
// else "%.2f M"; the free blocks include those reserved for the superuser.
std::string status_free_text(const struct statvfs& st);

#endif
