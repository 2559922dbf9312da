// nand_fs.cpp: the file-system partitions of a NAND installation, placed downwards from the
// reserved area in whole erase blocks: etc (rebuilt in a new installation, kept in an
// upgrade), the user partition, Resource and root; yaffs2 images through flash_erase and
// nandwrite, squashfs images through dd.
#include "nand_install.h"

#include "config.h"
#include "installer.h"
#include "shell.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

// Serves both as the mountPoint that picks the etc image out of the package description and as the
// path that is unmounted before its partition is erased.
const char kEtc[] = "/usr/local/etc";
// Only an etc image delivered as a bz2 tarball passes through this folder and the image file
// below; a ready yaffs2 image goes straight to flash.
const char kEtcDir[] = "/tmp/etc";
const char kEtcImage[] = "/tmp/etc.img";
const char kBuilder[] = "mkyaffs2image";
constexpr uint64_t kUserKeepsFree = 0x2000000;  // what a user partition of "all room" leaves

// A yaffs2 image carries 2112 bytes per 2048-byte page: the data bytes of an image size.
uint32_t data_bytes(uint32_t size)
{
    // The division comes first, so a partial record is dropped and the product cannot overflow 32
    // bits: 211200 bytes are 100 records, hence 204800 data bytes.
    return size / NAND_YAFFS2_RECORD * 2048;
}

}  // namespace

// Checked while planning, so that a bad image stops the run before write_file_systems erases a
// partition for it. Tarballs are exempt, since their size says nothing about pages.
bool NandInstall::whole_records(const char* file, uint32_t size)
{
    if (size % NAND_YAFFS2_RECORD == 0)
        return true;
    // nandwrite would program the broken last record as one more page, past what the
    // partition is sized for.
    printf("ERROR: yaffs2 image %s (0x%x bytes) is not a whole number of %u-byte pages!\n", file, size,
           NAND_YAFFS2_RECORD);
    set_error_reason("Bad yaffs2 image %s!", file);
    return false;
}

void NandInstall::print_entry(int slot)
{
    const nand_fw_desc_entry& e = table_->fw(slot);
    printf("Image version: 0x%x\n", e.version);
    printf("Image target addr: 0x%x\n", e.target_address);
    printf("Image offset: 0x%x\n", e.offset);
    printf("Image length: 0x%x\n", e.length);
    printf("Image paddings: 0x%x\n", e.paddings);
    printf("Image checksum: 0x%x\n", e.checksum);
}

// Gives the larger of the image size and the package's sizeBytesMin, which itself counts as at
// least 12 erase blocks. With blocks of 0x20000 bytes, a sizeBytesMin of 0x100000 is lifted to
// 0x180000; an image of 0x210000 bytes then wins and is returned. The result is not rounded to
// blocks, which is left to the caller.
uint32_t NandInstall::size_rule(const TiXmlElement* image, uint32_t size) const
{
    const uint32_t least = 12 * erase_;
    uint32_t value = least;
    if (const char* text = child_text(image, "sizeBytesMin"))
        value = parse_size(text);
    else
        printf("Can not find %s sizeBytesMin!\n", "yaffs2");
    if (value < least)
        value = least;
    return value < size ? size : value;
}

// Copies the image's mountPoint into the partition entry and fails when it is missing or too long.
// The other fields of that entry come from place or from the later steps of the plan.
bool NandInstall::mount_point(int part_slot, const TiXmlElement* image, const char* word)
{
    const char* text = child_text(image, "mountPoint");
    if (!text) {
        printf("Can not find %s mount point!", word);
        set_error_reason("%s mount point not found!", word);
        return false;
    }
    part_desc_entry& p = table_->partition(part_slot);
    // A text of exactly the field's size is accepted and fills it without a terminating zero, so
    // readers of the field must bound their read by its size.
    if (strlen(text) > sizeof p.mount_point) {
        printf("ERROR: mount point %s is longer than %zu characters!\n", text, sizeof p.mount_point);
        set_error_reason("%s mount point too long!", word);
        return false;
    }
    // Clearing the whole field first keeps the tail of a longer, earlier name from surviving
    // behind a shorter one.
    memset(p.mount_point, 0, sizeof p.mount_point);
    memcpy(p.mount_point, text, strlen(text));
    printf("mount point=%s\n", text);
    return true;
}

// Takes partition_size bytes below flash_limited_offset_high, after checking that they are
// there: the check comes before the subtraction, so no offset can wrap.
bool NandInstall::place(int fw_slot, int part_slot, const TiXmlElement* image, const char* word, uint8_t type,
                        uint8_t flags, uint32_t length, uint32_t partition_size)
{
    // The test of high_ against low_ must stand before the subtraction, which is unsigned and
    // would otherwise turn a crossed pair into a huge room.
    if (partition_size == 0 || high_ < low_ || partition_size > high_ - low_) {
        printf("%s image length exceeds available size!\n", word);
        printf("flash_limited_offset_low 0x%x flash_limited_offset_high 0x%x\n", low_, high_);
        set_error_reason("No space for %s image!", word);
        return false;
    }
    // The partition takes the top of the free room: with high_ at 0x8000000 and a size of 0x180000
    // it starts at 0x7e80000, which then becomes the upper limit for the next one.
    const uint32_t offset = high_ - partition_size;
    char what[64];
    snprintf(what, sizeof what, "%s image", word);
    if (!clear_of_copy(offset, high_, what))
        return false;
    // Moved only after the space and package copy checks have passed, so a refused partition
    // leaves both the limit and the table entries as they were.
    high_ = offset;
    nand_fw_desc_entry& e = table_->fw(fw_slot);
    e.type = type;
    e.flags = flags;
    e.version = get_image_version(image);
    e.target_address = 0;
    e.offset = offset;
    e.length = length;
    // Here paddings holds the full partition size, not the bytes left over after the image; the
    // erase calls and the etc size check rely on that.
    e.paddings = partition_size;
    e.checksum = 0;
    print_entry(fw_slot);
    part_desc_entry& p = table_->partition(part_slot);
    p.type = 2;
    p.length = partition_size;
    p.entry_count = 1;
    p.fs_type = type;
    printf("partition length: 0x%x\n", p.length);
    return true;
}

// An upgrade keeps a partition where it lies: the later file systems go below it, and
// nothing placed so far may reach into it.
bool NandInstall::keep_partition(int fw_slot, const char* what)
{
    printf("Image type: %s\n", "yaffs2");
    printf("mount point=%s partition\n", what);
    print_entry(fw_slot);
    const uint32_t offset = table_->fw(fw_slot).offset;
    if (offset < low_) {
        printf("ERROR: the new images end at 0x%x, past the kept %s partition at 0x%x!\n", low_, what, offset);
        set_error_reason("No space below the %s partition!", what);
        return false;
    }
    high_ = offset;
    return true;
}

// Works from the top of the free room downwards: etc, user, Resource, root, each placement
// lowering high_ towards low_, where the raw images end. The order therefore fixes the layout. It
// fills the table and records file names, sizes and kinds, from which write_file_systems later
// does the erasing and writing; a name left empty means that file system is skipped there.
int NandInstall::plan_file_systems()
{
    // etc: rebuilt in a new installation, kept where it is in an upgrade.
    if (!upgrade_) {
        const TiXmlElement* image = find_image_by_mount_point(nand_, "yaffs2", kEtc);
        const char* file = child_text(image, "fileName");
        if (!file) {
            printf("Can not find file name of etc %s image type for user etc directory!\n", "yaffs2");
            set_error_reason("User etc image not found!");
            return INSTALL_FAILED;
        }
        printf("Image type: %s\n", "yaffs2");
        printf("Image name: %s\n", file);
        if (!member_size(file, &etc_size_, "%s image", file))
            return INSTALL_FAILED;
        // A name containing "bz2" marks a tarball, the same test by which write_etc chooses its
        // path, so the two must stay in step.
        if (!strstr(file, "bz2") && !whole_records(file, etc_size_))
            return INSTALL_FAILED;
        // The image size is used with its spare bytes included, so the partition comes out
        // somewhat larger than the data needs: 0x210000 image bytes hold 0x200000 data bytes but
        // take 0x220000 with blocks of 0x20000.
        uint32_t partition_size = round_up(size_rule(image, etc_size_));
        printf("partition_size=0x%x\n", partition_size);
        if (!mount_point(PART_ETC, image, "yaffs2") ||
            !place(FW_ETC, PART_ETC, image, "yaffs2", NAND_IMAGE_YAFFS2, 0, etc_size_, partition_size))
            return INSTALL_FAILED;
        etc_file_ = file;
    } else if (!keep_partition(FW_ETC, "etc")) {
        return INSTALL_FAILED;
    }

    // The user partition: an upgrade keeps the old one, whatever the package says.
    const TiXmlElement* resource = find_image_by_mount_point(nand_, "yaffs2", get_mount_point(2));
    // Resource and root are looked up before the user partition is sized, because a user partition
    // of all room has to leave space for both. A yaffs2 image is preferred, and squash is tried
    // only when there is none.
    const bool resource_yaffs2 = resource != nullptr;
    if (!resource)
        resource = find_image_by_mount_point(nand_, "squash", get_mount_point(2));
    const TiXmlElement* root = find_image_by_mount_point(nand_, "yaffs2", get_mount_point(1));
    const bool root_yaffs2 = root != nullptr;
    if (!root)
        root = find_image_by_mount_point(nand_, "squash", get_mount_point(1));
    // An upgrade without an old user partition enters neither branch, so none is created even if
    // the package describes one.
    if (upgrade_ && user_part_) {
        if (!keep_partition(FW_USER, "user"))
            return INSTALL_FAILED;
    } else if (!upgrade_ && has_user_) {
        const TiXmlElement* image = find_image_by_attribute(nand_, "yaffs2", "userDefined", "y");
        printf("Image type: %s\n", "yaffs2");
        uint64_t size = 12 * erase_;
        if (const char* text = child_text(image, "sizeBytesMin"))
            size = parse_size(text);
        else
            printf("Can not find %s sizeBytesMin!\n", "yaffs2");
        // A sizeBytesMin of 0 asks for all the room, while any other value below 12 erase blocks
        // is raised to that minimum.
        if (size == 0) {
            // All the room the raw images, Resource and root leave, less 32 MiB.
            uint64_t others = kUserKeepsFree;
            others += get_partition_size(nand_, root_yaffs2 ? "yaffs2" : "squash", get_mount_point(1), nand_stream_,
                                         url_, package_, erase_);
            others += get_partition_size(nand_, resource_yaffs2 ? "yaffs2" : "squash", get_mount_point(2),
                                         nand_stream_, url_, package_, erase_);
            // Cannot wrap, because this branch is reached only after etc was placed, which proved
            // that high_ is not below low_.
            uint64_t room = high_ - low_;
            // Rounded down to whole blocks, since rounding up could eat into the space reserved
            // for the others; the mask needs an erase size that is a power of two. A room of
            // 0x6000000 with 0x3800000 for the others gives 0x2800000. If nothing is left the size
            // is 0, which place refuses.
            size = room > others ? (room - others) & ~static_cast<uint64_t>(erase_ - 1) : 0;
        } else if (size < 12 * erase_) {
            size = 12 * erase_;
        }
        uint32_t partition_size = round_up(static_cast<uint32_t>(size));
        printf("partition_size=0x%x\n", partition_size);
        // No image is written here, so the entry's length equals the partition size; the partition
        // is only erased later, on the strength of erase_user_.
        if (!mount_point(PART_USER, image, "yaffs2") ||
            !place(FW_USER, PART_USER, image, "yaffs2", NAND_IMAGE_YAFFS2, 0x80, partition_size, partition_size))
            return INSTALL_FAILED;
        erase_user_ = true;
    }

    if (has_resource_) {
        const char* word = resource_yaffs2 ? "yaffs2" : "squash";
        const char* file = child_text(resource, "fileName");
        if (!file) {
            printf("Can not find file name of Resource %s image type for resource directory!\n", word);
            set_error_reason("Resource FS image not found!");
            return INSTALL_FAILED;
        }
        printf("Image type: %s\n", word);
        printf("Image name: %s\n", file);
        if (!member_size(file, &resource_size_, "%s image", file))
            return INSTALL_FAILED;
        if (resource_yaffs2 && !whole_records(file, resource_size_))
            return INSTALL_FAILED;
        // For yaffs2 the minimum is converted to data bytes as well: with blocks of 0x20000 the
        // least size 0x180000 becomes 0x174000 and rounds up to 0x180000 again. A squashfs
        // partition follows the image size alone and ignores sizeBytesMin.
        uint32_t partition_size = round_up(resource_yaffs2 ? data_bytes(size_rule(resource, resource_size_)) : resource_size_);
        printf("partition_size=0x%x\n", partition_size);
        // The table records the data bytes, whereas resource_size_ keeps the full image size that
        // the write needs.
        uint32_t length = resource_yaffs2 ? data_bytes(resource_size_) : resource_size_;
        if (!mount_point(PART_RESOURCE, resource, word) ||
            !place(FW_RESOURCE, PART_RESOURCE, resource, word, resource_yaffs2 ? NAND_IMAGE_YAFFS2 : NAND_IMAGE_SQUASH,
                   0x80, length, partition_size))
            return INSTALL_FAILED;
        resource_file_ = file;
        resource_yaffs2_ = resource_yaffs2;
    }

    // A package without a root image is no error: root_file_ stays empty and the raw partition is
    // not extended.
    if (root) {
        const char* word = root_yaffs2 ? "yaffs2" : "squash";
        const char* file = child_text(root, "fileName");
        if (!file) {
            printf("Can not find file name of root %s image type for root directory!\n", word);
            set_error_reason("Root FS image not found!");
            return INSTALL_FAILED;
        }
        printf("Image type: %s\n", word);
        printf("Image name: %s\n", file);
        if (!member_size(file, &root_size_, "%s image", file))
            return INSTALL_FAILED;
        if (root_yaffs2 && !whole_records(file, root_size_))
            return INSTALL_FAILED;
        if (!mount_point(PART_ROOT, root, word))
            return INSTALL_FAILED;
        copy_image_hash(table_->hash(FW_ROOT), root, root_size_, 1);
        uint32_t partition_size;
        if (root_yaffs2) {
            uint32_t value = size_rule(root, root_size_);
            // Only an image with a hashValue is sized by its data bytes. For 0x2100000 image bytes
            // that gives 0x2000000; without the hash the partition takes the full 0x2100000.
            partition_size = round_up(child_text(root, "hashValue") ? data_bytes(value) : value);
        } else {
            partition_size = round_up(root_size_);
        }
        printf("partition_size=0x%x\n", partition_size);
        uint32_t length = root_yaffs2 ? data_bytes(root_size_) : root_size_;
        if (!place(FW_ROOT, PART_ROOT, root, word, root_yaffs2 ? NAND_IMAGE_YAFFS2 : NAND_IMAGE_SQUASH, 0x80, length,
                   partition_size))
            return INSTALL_FAILED;
        root_file_ = file;
        root_yaffs2_ = root_yaffs2;
        // Root is the lowest file system, so the gap left between low_ and its start goes to the
        // raw partition: with low_ at 0x900000 and root at 0xa00000, 0x100000 bytes are added.
        table_->partition(PART_RAW).length += high_ - low_;
    }
    return 0;
}

// Unmounts a mounted etc partition before it is erased (after carry_over, a command that
// saves what must outlive it); a package copy then becomes the source of every later read.
bool NandInstall::unmount_etc_for_erase(const char* carry_over)
{
    if (is_mounted(kEtc) != 1)
        return true;
    char command[512];
    // The "&&" makes the unmount depend on carry_over: if saving fails, etc stays mounted and the
    // caller stops before erasing.
    if (!format_command(command, sizeof command, "%s%sumount %s", carry_over ? carry_over : "",
                        carry_over ? " && " : "", kEtc))
        return false;
    if (!run_command(command, false)) {
        set_error_reason("%s error!", command);
        return false;
    }
    if (copy_made_)
        switch_to_nand_copy();
    return true;
}

// Unpacks the tarball into the work folder, adds the running system's settings, builds a yaffs2
// image with the tool from the package, and only then erases and writes the partition. A failure
// up to the build leaves the old etc partition unerased.
int NandInstall::write_etc_tarball()
{
    const nand_fw_desc_entry& e = table_->fw(FW_ETC);
    char command[512];
    // The work folder starts empty: nothing of an earlier run may join the image.
    snprintf(command, sizeof command, "rm -rf %s && mkdir -p %s", kEtcDir, kEtcDir);
    if (!run_command(command, false)) {
        set_error_reason("%s error!", command);
        return INSTALL_FAILED;
    }
    char stream[512];
    if (!member_stream(stream, sizeof stream, etc_file_.c_str()) ||
        !format_command(command, sizeof command, "%s | tar -xjf - -C %s", stream, kEtcDir) ||
        !run_command(command, true)) {
        set_error_reason("Untar %s image error!", "yaffs2");
        return INSTALL_FAILED;
    }
    // The settings of the running system are carried over, also when they are empty or absent.
    const char* carry = "if [ -d /usr/local/etc/quelmaris ]; then mkdir -p /tmp/etc/quelmaris && "
                        "cp -a /usr/local/etc/quelmaris/. /tmp/etc/quelmaris/; fi";
    // Has to follow the unpacking, so that the saved settings overwrite the package's defaults,
    // and precede the build, so that they get into the image.
    if (!unmount_etc_for_erase(carry))
        return INSTALL_FAILED;

    // The source is chosen after the unmount, because that step can make the package copy the
    // place to read from.
    const char* tar = get_tar_option(lzma_package);
    bool formatted =
        from_nand_copy ? format_command(command, sizeof command, "%s | tar %s - -- %s", nand_stream_, tar, kBuilder)
        : url_ ? format_command(command, sizeof command, "wget -O - %s | tar %s - -- %s", shell_quote(url_).c_str(), tar,
                                kBuilder)
               : format_command(command, sizeof command, "dd if=%s | tar %s - -- %s", shell_quote(package_).c_str(), tar,
                                kBuilder);
    if (!formatted || !run_command(command, true)) {
        printf("Can not extract configuration file, %s!", kBuilder);
        set_error_reason("Extract config file failed!");
        return INSTALL_FAILED;
    }
    // A failure here is only printed; a builder that cannot run is caught by the build command
    // below, still before the erase.
    for (const char* fmt : {"chmod 755 %s", "mv /%s /usr/sbin/."}) {
        snprintf(command, sizeof command, fmt, kBuilder);
        if (my_system(command) != 0)
            printf("ERROR: fail to execute command, %s!\n", command);
    }

    // The image is built before the partition is erased, and its own size is what is written.
    snprintf(command, sizeof command, "%s %s/ %s all-root", kBuilder, kEtcDir, kEtcImage);
    struct stat st;
    if (!run_command(command, true) || stat(kEtcImage, &st) != 0) {
        set_error_reason("Write %s image error!", "yaffs2");
        return INSTALL_FAILED;
    }
    const uint32_t built = static_cast<uint32_t>(st.st_size);
    // The first test catches a file too large for 32 bits. The second compares data bytes, because
    // the spare bytes go to the pages' spare area and take no partition space.
    if (static_cast<uint64_t>(st.st_size) != built || data_bytes(built) > e.paddings) {
        printf("%s image length exceeds available size!\n", "yaffs2");
        printf("etc image 0x%llx, etc partition 0x%x\n", static_cast<unsigned long long>(st.st_size), e.paddings);
        set_error_reason("No space for %s image!", "yaffs2");
        return INSTALL_FAILED;
    }
    // Replaces the tarball's size, recorded by the plan, with that of the image really written.
    table_->fw(FW_ETC).length = built;
    if (!erase_region("etc partition", e.offset, e.paddings)) {
        set_error_reason("Erase %s image region error!", "yaffs2");
        return INSTALL_FAILED;
    }
    // The plan is checked in flash pages, rounding a partial record up: 4225 image bytes count as
    // three pages.
    if (!within_plan("etc partition", e.offset,
                     (static_cast<uint64_t>(built) + NAND_YAFFS2_RECORD - 1) / NAND_YAFFS2_RECORD * page_) ||
        !format_command(command, sizeof command, "nandwrite -e -y -n -o -s %u -l %u %s %s", e.offset, built,
                        shell_quote(char_device_).c_str(), kEtcImage) ||
        !run_command(command, true)) {
        set_error_reason("Write %s image error!", "yaffs2");
        return INSTALL_FAILED;
    }
    return 0;
}

// Writes etc in a new installation, from a tarball or a ready image. The ready image is streamed
// from the package directly, so here the unmount has no settings to save first.
int NandInstall::write_etc()
{
    if (strstr(etc_file_.c_str(), "bz2"))
        return write_etc_tarball();
    const nand_fw_desc_entry& e = table_->fw(FW_ETC);
    if (!unmount_etc_for_erase(nullptr))
        return INSTALL_FAILED;
    if (!erase_region("etc partition", e.offset, e.paddings)) {
        set_error_reason("Erase %s image region error!", "yaffs2");
        return INSTALL_FAILED;
    }
    if (!write_member_nand("etc partition", etc_file_.c_str(), e.offset, etc_size_)) {
        set_error_reason("Write %s image error!", "yaffs2");
        return INSTALL_FAILED;
    }
    return 0;
}

// Carries out what plan_file_systems decided and must run after it. An upgrade leaves etc and user
// alone. The first failure ends the run, so later partitions stay unwritten.
int NandInstall::write_file_systems()
{
    if (!upgrade_ && write_etc() != 0)
        return INSTALL_FAILED;
    if (erase_user_ && !erase_region("user partition", table_->fw(FW_USER).offset, table_->fw(FW_USER).paddings)) {
        set_error_reason("Erase %s image region error!", "yaffs2");
        return INSTALL_FAILED;
    }
    struct FileSystem {
        // A reference to the member string, not a copy; the array is used only within this call.
        const std::string& file;
        bool yaffs2;
        int slot;
        uint32_t size;
        const char* what;
    } systems[] = {
        {resource_file_, resource_yaffs2_, FW_RESOURCE, resource_size_, "Resource partition"},
        {root_file_, root_yaffs2_, FW_ROOT, root_size_, "root partition"},
    };
    for (const FileSystem& fs : systems) {
        if (fs.file.empty())
            continue;
        const nand_fw_desc_entry& e = table_->fw(fs.slot);
        const char* word = fs.yaffs2 ? "yaffs2" : "squash";
        // nandwrite programs pages without erasing them, so yaffs2 partitions are erased first;
        // squashfs images go through dd and get no erase in this loop.
        if (fs.yaffs2 && !erase_region(fs.what, e.offset, e.paddings)) {
            set_error_reason("Erase %s image region error!", word);
            return INSTALL_FAILED;
        }
        bool written = fs.yaffs2 ? write_member_nand(fs.what, fs.file.c_str(), e.offset, fs.size)
                                 : write_member_dd(fs.what, fs.file.c_str(), e.offset, fs.size);
        if (!written) {
            set_error_reason("Write %s image error!", word);
            return INSTALL_FAILED;
        }
    }
    return 0;
}
