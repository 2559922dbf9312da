// partition.cpp: partition numbers of download paths, free space, and the list of mounted
// partitions that can hold downloads.
#include "partition.h"

#include "btjobs.h"
#include "pordix.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/statfs.h>
#include <unistd.h>

// Finds the mount prefix in the path and turns the character behind it into a number:
// "/tmp/usbmounts/sdb1/film" gives 2, "/hdd/volumes/HDD3/film" gives 103. The two ranges do not
// overlap, so one int also tells USB from hard disk.
int part_to_a(const char* path)
{
    char target[257];
    // A prefix match, so a path below the link counts too. The link's target then replaces the
    // whole path; the part below the link is dropped, as only the partition matters.
    if (strncmp(path, download_dflt, strlen(download_dflt)) == 0) {
        // readlink writes no terminating NUL and silently cuts a longer target, so one byte is
        // held back and the end is set by hand.
        ssize_t n = readlink(download_dflt, target, sizeof target - 1);
        if (n < 0) {
            pordix_log("part_to_a:[html_bt]: no /tmp/btdownload found\n");
            return -1;
        }
        target[n] = '\0';
        path = target;
    }
    static const char USB[] = "/tmp/usbmounts/sd";
    static const char HDD[] = "/hdd/volumes/HDD";
    if (strstr(path, USB)) {
        // Positions 17 and 18: the disk letter and partition digit after the prefix; the
        // path is at least as long as the prefix, so both are inside the text.
        char letter = path[17];
        char digit = letter ? path[18] : '\0';
        if (letter >= 'a' && letter <= 'z' && digit == '1')
            return letter - 'a' + 1;
        pordix_log("[part_to_a]:USB pIndex illegal,[%c%c]\n", letter, digit);
        return -1;
    }
    if (const char* hdd = strstr(path, HDD)) {
        const char* after = hdd + strlen(HDD);
        if (*after >= '1' && *after <= '9')
            return 100 + (*after - '0');
        pordix_log("[part_to_a]:HDD pIndex illegal,[%c%c]\n", after[0], after[0] ? after[1] : '\0');
        return -1;
    }
    pordix_log("[part_to_a]:unrecognized partition:%s\n", path);
    return -1;
}

int64_t free_kib(uint64_t block_size, uint64_t free_blocks)
{
    // The product of two 64-bit numbers can need 128 bits. Multiplying before dividing keeps small
    // blocks: 3 blocks of 512 bytes are 1536 bytes, so 1 KiB, where 512 / 1024 first would give 0.
    const unsigned __int128 kib = static_cast<unsigned __int128>(block_size) * free_blocks / 1024;
    return kib > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(kib);
}

int64_t part_free(const char* path)
{
    struct statfs st;
    // To the caller a failed query looks the same as a full disk.
    if (statfs(path, &st) != 0)
        return 0;
    return free_kib(static_cast<uint64_t>(st.f_bsize), static_cast<uint64_t>(st.f_bfree));
}

std::string mounts_unescape(std::string_view field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // A first digit of at most 3 keeps the value within one byte. "\040" becomes 0 * 64 + 4 *
        // 8 + 0 = 32, a blank; an incomplete escape is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The caller owns the returned items and releases them with free_partition.
partition_item* list_partition()
{
    FILE* f = fopen("/proc/mounts", "r");
    if (!f) {
        pordix_log("[list_partition]: open /proc/mounts failed.\n");
        return nullptr;
    }
    partition_item* list = nullptr;
    const bool btready = access(BTPD_PROGRAM, F_OK) == 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        // A longer line comes in pieces of 255 characters, each split on its own.
        char dev[256], mount[256], type[256], options[256];
        // Splitting at blanks works because blanks inside a name are still escaped here; the
        // fields are decoded only when copied into the item.
        if (sscanf(line, "%255s %255s %255s %255s", dev, mount, type, options) != 4)
            continue;
        // Four characters are compared, so a longer type that begins with one of these names, such
        // as "ntfs3", passes too.
        if (strncmp(type, "ext3", 4) != 0 && strncmp(type, "ntfs", 4) != 0 && strncmp(type, "vfat", 4) != 0)
            continue;
        if (!strstr(mount, "/tmp/usbmounts") && !strstr(mount, "/hdd/volumes/HDD"))
            continue;
        auto* item = new (std::nothrow) partition_item{};
        if (!item) {
            pordix_log("[list_partition]:malloc failed\n");
            // The items made so far are given up as well: the caller gets a complete list or none.
            free_partition(list);
            fclose(f);
            return nullptr;
        }
        snprintf(item->dev, sizeof item->dev, "%s", mounts_unescape(dev).c_str());
        snprintf(item->mount, sizeof item->mount, "%s", mounts_unescape(mount).c_str());
        // The kernel writes "rw" or "ro" as the first mount option, so the first two characters
        // decide.
        item->ro = strncmp(options, "ro", 2) == 0 ? 1 : 0;
        item->btready = btready ? 1 : 0;
        item->next = list;
        list = item;
    }
    fclose(f);
    return list;
}

void free_partition(partition_item* list)
{
    while (list) {
        // The link must be read before its item is deleted.
        partition_item* next = list->next;
        delete list;
        list = next;
    }
}

std::string status_free_text(const struct statvfs& st)
{
    const uint64_t bsize = st.f_bsize;
    const uint64_t total_kib = bsize * static_cast<uint64_t>(st.f_blocks) / 1024;
    double free_bytes = static_cast<double>(static_cast<uint64_t>(st.f_bfree)) * static_cast<double>(bsize);
    char text[64];
    // The total size picks the unit, not the free space: a large disk with 50 MiB left shows "0.05
    // G".
    if (total_kib > 1000000) {
        snprintf(text, sizeof text, "%.2f G", free_bytes * (1.0 / 1024) * (1.0 / 1024) * (1.0 / 1024));
    } else {
        snprintf(text, sizeof text, "%.2f M", free_bytes * (1.0 / 1024) * (1.0 / 1024));
    }
    return text;
}
