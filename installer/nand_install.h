// nand_install.h: the NAND installation's working state, shared by its stages: the driver
// (nand_install.cpp), the package copy (nand_backup.cpp), the raw images (nand_images.cpp)
// and the file-system partitions (nand_fs.cpp).
#ifndef INSTALLER_NAND_INSTALL_H
#define INSTALLER_NAND_INSTALL_H

#include "nand_table.h"
#include "package.h"
#include "plan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <tinyxml.h>

// A yaffs2 image carries one record of 2048 data and 64 spare bytes per flash page.
constexpr uint32_t NAND_YAFFS2_RECORD = 2112;

// The name of a raw image's slot, as its messages and the plan give it ("kernel image", ...).
const char* raw_image_name(int slot);

// Copies the package file, length bytes as planned, into the flash through the block device at
// offset (never more than length rounded up to whole blocks) and checks the copy's byte sum
// read back from the flash; a file that is no longer length bytes long fails. 0 or
// INSTALL_FAILED.
int backup_image_file(const char* device, uint32_t block_size, const char* source, uint32_t offset, uint32_t length);
// 1 when "/etc/mtab" has an entry mounted exactly at path, 0 when none, -1 without the table.
int is_mounted(const char* path);
// Fills the version-0x21 hash fields of an entry from the image's "kovasha1_rsa_hashValue";
// nothing without the field (another version) or without the text.
void copy_image_hash(nand_fw_hash_21* hash, const TiXmlElement* image, uint32_t size, uint8_t flag);

class NandInstall {
public:
    NandInstall(const char* package, const char* url, const char* mtd_name, int options);
    int run();

private:
    // nand_install.cpp: the driver.
    int read_geometry();
    int extract_tools();
    int load_configuration();
    void census();
    int read_old_table();
    void choose_version();
    int upgrade_scan();
    int refuse_unreadable(const char* what);
    bool keep_old_entry(int partition, const char* what, int part_slot, int fw_slot);
    int read_members();
    int fill_table();
    int write_table_page(const nand_fw_desc_header& header, const std::string& body, bool first_page_only);
    int mark_flash();
    int write_final_table();
    int fail();

    // Commands. Each is printed, run (a pipeline fails when any stage fails) and, when timed,
    // followed by its time; false after the failure line.
    bool run_command(const char* command, bool timed);
    // The package member on standard output, from the current source (NAND copy, URL, file).
    bool member_stream(char* buf, size_t size, const char* member);
    // Writes bounded by the plan: each one is limited to its extent, named as in the plan.
    bool write_member_dd(const char* what, const char* member, uint32_t offset, uint32_t length);
    bool write_member_nand(const char* what, const char* member, uint32_t offset, uint32_t length);
    bool erase_region(const char* what, uint32_t offset, uint32_t length);
    bool within_plan(const char* what, uint64_t offset, uint64_t length);
    // The size of the member named exactly file; false after the size failure lines, or after
    // a refusal of a member stored more than once.
    bool member_size(const char* file, uint32_t* size, const char* what_fmt, const char* what);
    // A yaffs2 image written with nandwrite is whole 2112-byte records; false after the lines.
    bool whole_records(const char* file, uint32_t size);
    int build_plan();
    void set_nand_stream(uint32_t offset);
    void switch_to_nand_copy();
    uint32_t round_up(uint32_t x) const { return x == 0 ? 0 : ((x - 1) & ~(erase_ - 1)) + erase_; }

    // nand_backup.cpp: the package copy kept in NAND.
    int make_package_copy();
    bool copy_in_play() const { return copy_made_ || copy_from_option_; }
    // False (after the failure lines) when [begin, end) would overwrite the copy this run
    // reads its package from (-n). A copy of its own is made after planning, only where no
    // new image goes.
    bool clear_of_copy(uint64_t begin, uint64_t end, const char* what);

    // nand_images.cpp: the raw images, placed upwards above the table.
    int plan_raw_images();
    int write_raw_images();

    // nand_fs.cpp: the file-system partitions, placed downwards below the reserved area.
    int plan_file_systems();
    int write_file_systems();
    bool keep_partition(int fw_slot, const char* what);
    bool place(int fw_slot, int part_slot, const TiXmlElement* image, const char* word, uint8_t type, uint8_t flags,
               uint32_t length, uint32_t partition_size);
    bool mount_point(int part_slot, const TiXmlElement* image, const char* word);
    uint32_t size_rule(const TiXmlElement* image, uint32_t size) const;
    void print_entry(int fw_slot);
    int write_etc();
    int write_etc_tarball();
    bool unmount_etc_for_erase(const char* carry_over);

    const char* package_;
    const char* url_;
    std::string mtd_name_;
    int options_;
    bool upgrade_ = false;

    char block_device_[128] = "";
    char char_device_[128] = "";
    uint32_t erase_ = 0, page_ = 0, size_ = 0, reserved_ = 0;
    uint32_t table_area_ = 0;
    uint32_t low_ = 0, high_ = 0;  // flash_limited_offset_low and _high

    TiXmlDocument doc_;
    const TiXmlElement* nand_ = nullptr;
    bool secure_boot_ = false;
    int partitions_ = 0;       // N of the census
    int missing_files_ = 0;    // M of the census
    bool has_resource_ = false;
    bool has_user_ = false;

    OldNandTable old_;
    char old_magic_[8] = {};
    bool old_read_ = false;
    uint8_t version_ = NAND_TABLE_V1;
    std::unique_ptr<NandTable> table_;
    nand_fw_desc_header marked_ = {};       // the in-progress header this run puts on the flash
    nand_fw_desc_header flash_header_ = {}; // what the flash's table page holds now
    bool marked_flash_ = false;
    std::string table_file_;               // the table pages as read, then as written

    bool etc_part_ = false, user_part_ = false;
    uint32_t old_etc_size_ = 0, new_etc_size_ = 0;

    bool copy_made_ = false, copy_from_option_ = false;
    uint32_t copy_offset_ = 0;
    uint64_t copy_end_ = 0;
    char nand_stream_[512] = "";

    package_member members_[PACKAGE_MEMBERS_MAX] = {};
    int member_count_ = 0;

    std::string raw_files_[5];
    std::string etc_file_, resource_file_, root_file_;
    uint32_t etc_size_ = 0, resource_size_ = 0, root_size_ = 0;
    bool resource_yaffs2_ = false, root_yaffs2_ = false, erase_user_ = false;
    InstallPlan plan_;
};

#endif
