// nand_backup.cpp: the copy of the package kept in NAND flash while an installation runs:
// where it goes in the old layout, writing and checking it, and keeping it out of the way
// of the new images; and the mount test that the etc partition needs.
#include "nand_install.h"

#include "devio.h"
#include "installer.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int is_mounted(const char* path)
{
    FILE* table = setmntent("/etc/mtab", "r");
    if (!table)
        return -1;
    int found = 0;
    while (mntent* m = getmntent(table)) {
        if (strcmp(m->mnt_dir, path) == 0) {
            found = 1;
            break;
        }
    }
    endmntent(table);
    return found;
}

int backup_image_file(const char* device, uint32_t block_size, const char* source, uint32_t offset, uint32_t length)
{
    // The copy's blocks are counted: a file that has grown since it was planned cannot write
    // past its place.
    const uint64_t blocks = (static_cast<uint64_t>(length) + block_size - 1) / block_size;
    char command[512];
    if (!format_command(command, sizeof command, "dd if=%s of=%s bs=%lu seek=%lu count=%llu",
                        shell_quote(source).c_str(), shell_quote(device).c_str(), static_cast<unsigned long>(block_size),
                        static_cast<unsigned long>(offset / block_size), static_cast<unsigned long long>(blocks)))
        return INSTALL_FAILED;
    printf("command: %s\n", command);
    int status = my_system(command);
    if (status != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        set_error_reason("Backup Image File fail, %s, error!", source);
        return INSTALL_FAILED;
    }
    int fd = open(source, O_RDONLY);
    if (fd < 0) {
        printf("ERROR: open %s error.(%s)\n", source, strerror(errno));
        set_error_reason("Open %s error!", source);
        return INSTALL_FAILED;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (end != static_cast<off_t>(length)) {
        close(fd);
        printf("ERROR: backup file error.(%s)\n", source);
        set_error_reason("Backup file error!");
        return INSTALL_FAILED;
    }
    uint32_t expected = length > 0 ? get_checksum_from_fd(fd, 0, length) : 0;
    close(fd);

    // Read back from the flash itself: flush the block device's cache, then read through the
    // character device, which no cache stands in front of.
    devio_sync();
    std::string readback = device;
    if (readback.rfind("/dev/mtdblock/", 0) == 0)
        readback = "/dev/mtd/" + readback.substr(strlen("/dev/mtdblock/"));
    fd = devio_open(readback.c_str(), O_RDONLY);
    if (fd < 0) {
        printf("ERROR: open %s error.(%s)\n", readback.c_str(), strerror(errno));
        set_error_reason("Open %s error!", readback.c_str());
        return INSTALL_FAILED;
    }
    uint32_t actual = length > 0 ? get_checksum_from_fd(fd, offset, length) : 0;
    devio_close(fd);
    if (length == 0 || actual != expected) {
        printf("ERROR: backup file error.(%s)\n", source);
        set_error_reason("Backup file error!");
        return INSTALL_FAILED;
    }
    return status;
}

int NandInstall::make_package_copy()
{
    if (from_nand_copy || url_ || package_on_usb)
        return 0;
    struct stat st;
    if (stat(package_, &st) != 0) {
        printf("ERROR: stat %s error.(%s)\n", package_, strerror(errno));
        set_error_reason("Open %s error!", package_);
        return INSTALL_FAILED;
    }
    if (static_cast<uint64_t>(st.st_size) > new_etc_size_)
        return 0;
    const uint32_t package_size = static_cast<uint32_t>(st.st_size);

    uint32_t image_start = 0, image_end = 0;
    for (int j = 0; j < NAND_FW_SLOTS; j++) {
        nand_fw_desc_entry e;
        if (!old_.fw(j, &e)) {
            printf("ERROR: can not read firmware description entries to %s.(%s)\n", "/fw_tbl.bin", "table too short");
            set_error_reason("fw desc entries read error!");
            return INSTALL_FAILED;
        }
        if (e.type == NAND_IMAGE_VIDEO || e.type == NAND_IMAGE_AUDIO_FILE || e.type == NAND_IMAGE_VIDEO_FILE) {
            image_start = e.offset + e.paddings;
            printf("###### %d image_start_offset 0x%x, type 0x%x\n", j, image_start, e.type);
        } else if (e.type == NAND_IMAGE_YAFFS2 || e.type == NAND_IMAGE_SQUASH) {
            image_end = e.offset;
            printf("###### %d image_end_offset 0x%x, type 0x%x\n", j, image_end, e.type);
            break;
        }
    }
    if (image_start == 0) {
        printf("###### image_start_offset fail, table may be error!\n");
        return 0;
    }
    if (image_end == 0) {
        printf("###### image_end_offset fail, table may be error!\n");
        return 0;
    }
    // The copy goes into the gap above the old raw images, never over the table or past the
    // first old file system or the reserved area.
    uint64_t offset = static_cast<uint64_t>(erase_) * 12 + image_start;
    uint64_t end = offset + package_size;
    end = ((end + erase_ - 1) / erase_) * erase_;
    if (offset < NAND_TABLE_OFFSET + erase_ || offset % page_ != 0 || end > image_end || end > size_ - reserved_)
        return 0;
    // Nothing of the new layout may lie there: the run reads its package where it lies instead.
    for (int j = 0; j < NAND_FW_SLOTS; j++) {
        const nand_fw_desc_entry& e = table_->fw(j);
        const uint64_t e_end = static_cast<uint64_t>(e.offset) + e.paddings;
        if (e.length != 0 && e.offset < end && offset < e_end) {
            printf("###### image at 0x%x-0x%llx reaches the package copy at 0x%x-0x%x, the copy is not used!\n",
                   e.offset, static_cast<unsigned long long>(e_end), static_cast<uint32_t>(offset),
                   static_cast<uint32_t>(end));
            return 0;
        }
    }
    // The copy joins the plan, checked whole again: it may reach nothing the run keeps.
    InstallPlan with_copy = plan_;
    with_copy.add("package copy", offset, end - offset, ExtentKind::Write);
    std::string problem;
    if (!with_copy.check(&problem)) {
        printf("###### %s, the copy is not used!\n", problem.c_str());
        return 0;
    }
    plan_ = with_copy;
    const uint64_t copy_bytes = (static_cast<uint64_t>(package_size) + page_ - 1) / page_ * page_;
    if (!within_plan("package copy", offset, copy_bytes) ||
        backup_image_file(block_device_, page_, package_, static_cast<uint32_t>(offset), package_size) != 0)
        return INSTALL_FAILED;
    printf("###### backup image file at 0x%x-0x%x, len 0x%x!!!!!!!\n", static_cast<uint32_t>(offset),
           static_cast<uint32_t>(end), package_size);
    char magic[9];
    snprintf(magic, sizeof magic, "%.8x", static_cast<uint32_t>(offset));
    memcpy(marked_.magic, magic, 8);
    copy_made_ = true;
    copy_offset_ = static_cast<uint32_t>(offset);
    copy_end_ = static_cast<uint32_t>(end);
    devio_sync();
    nand_package_offset = copy_offset_;
    set_nand_stream(copy_offset_);
    return 0;
}

bool NandInstall::clear_of_copy(uint64_t begin, uint64_t end, const char* what)
{
    if (!copy_in_play() || end <= copy_offset_ || begin >= copy_end_)
        return true;
    printf("ERROR: %s at 0x%llx-0x%llx would overwrite the package copy at 0x%x-0x%llx!\n", what,
           static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end), copy_offset_,
           static_cast<unsigned long long>(copy_end_));
    set_error_reason("No space for %s!", what);
    return false;
}
