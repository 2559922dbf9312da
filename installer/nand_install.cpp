// nand_install.cpp: the installation into NAND flash: geometry and configuration, the old
// table and the upgrade decision, the in-progress table page, the images (nand_images.cpp,
// nand_fs.cpp) and the final table, written last.
//
// Everything that can be checked is checked before the table page is marked: the layout of
// every image is planned first, so a package that does not fit leaves the flash as it was.
#include "nand_install.h"

#include "config.h"
#include "devio.h"
#include "installer.h"
#include "pli.h"
#include "shell.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kConfigFile[] = "configuration.xml";
const char kTableFile[] = "/fw_tbl.bin";
const char kInstalling[] = "INST____";
const char kUpgrading[] = "UPGR____";
const char kComplete[] = "KELMAR__";
// Ends a write's last stage: fails when the member's stream holds more than the writer took,
// so that a member yielding more than planned fails the run instead of being cut short.
const char kNothingLeft[] = "[ \"$(head -c 1 | wc -c)\" -eq 0 ]";

void debug_version(int line, uint8_t version)
{
    printf("#######[xqdev-debug] %s(%d) chagne table_version 0x%x\n", "update_nand_xml", line, version);
}

bool is_magic(const char* magic, const char* text)
{
    return memcmp(magic, text, 8) == 0;
}

// A mount point of an old partition that may name a partition: printable text.
bool usable_mount_point(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    return true;
}

}  // namespace

NandInstall::NandInstall(const char* package, const char* url, const char* mtd_name, int options)
    : package_(package), url_(url), mtd_name_(mtd_name), options_(options)
{
}

bool NandInstall::run_command(const char* command, bool timed)
{
    printf("command: %s\n", command);
    fflush(stdout);
    int64_t start = pli_getMilliseconds();
    if (run_pipeline(command) != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        return false;
    }
    if (timed) {
        uint64_t t = static_cast<uint64_t>(pli_getMilliseconds() - start);
        printf("[time] t=%03llu.%03llu\n", static_cast<unsigned long long>(t / 1000 % 1000),
               static_cast<unsigned long long>(t % 1000));
    }
    return true;
}

void NandInstall::set_nand_stream(uint32_t offset)
{
    snprintf(nand_stream_, sizeof nand_stream_, "dd if=%s bs=%lu skip=%lu", shell_quote(block_device_).c_str(),
             static_cast<unsigned long>(page_), static_cast<unsigned long>(offset / page_));
}

void NandInstall::switch_to_nand_copy()
{
    from_nand_copy = 1;
    printf("#### [xqdev-debug] change source from etc to nand!!!!\n");
}

bool NandInstall::member_stream(char* buf, size_t size, const char* member)
{
    const char* tar = get_tar_option(lzma_package);
    std::string name = tar_member_operand(member);
    if (from_nand_copy)
        return format_command(buf, size, "%s | tar -O %s - -- %s", nand_stream_, tar, name.c_str());
    if (url_)
        return format_command(buf, size, "wget -O - %s | tar -O %s - -- %s", shell_quote(url_).c_str(), tar, name.c_str());
    return format_command(buf, size, "tar -O %s %s -- %s", tar, shell_quote(package_).c_str(), name.c_str());
}

bool NandInstall::within_plan(const char* what, uint64_t offset, uint64_t length)
{
    return write_within_plan(plan_, what, offset, length);
}

// dd takes whole pages from the pipe (fullblock) and stops after the member's last one. The
// write holds only when dd copied exactly the planned length (its report, "LENGTH bytes ...
// copied", is read in the C locale: dd ends well on a stream that ends early) and the stream
// holds nothing after it, so a member stream shorter or longer than planned fails the run.
bool NandInstall::write_member_dd(const char* what, const char* member, uint32_t offset, uint32_t length)
{
    const uint64_t pages = (static_cast<uint64_t>(length) + page_ - 1) / page_;
    if (!within_plan(what, offset, pages * page_))
        return false;
    char stream[512], command[1024];
    if (!member_stream(stream, sizeof stream, member) ||
        !format_command(command, sizeof command,
                        "%s | { r=$(LC_ALL=C dd of=%s bs=%lu seek=%lu count=%llu iflag=fullblock 2>&1 >/dev/null); "
                        "s=$?; printf '%%s\\n' \"$r\" >&2; [ $s -eq 0 ] && case $r in *'records out'?'%lu byte'*) ;; "
                        "*) echo 'ERROR: the member stream did not hold %lu bytes!' >&2; false;; esac && %s; }",
                        stream, shell_quote(block_device_).c_str(), static_cast<unsigned long>(page_),
                        static_cast<unsigned long>(offset / page_), static_cast<unsigned long long>(pages),
                        static_cast<unsigned long>(length), static_cast<unsigned long>(length), kNothingLeft))
        return false;
    return run_command(command, true);
}

// nandwrite takes length bytes of input, whole 2112-byte records, one page each; a stream
// that goes on past them fails the write.
bool NandInstall::write_member_nand(const char* what, const char* member, uint32_t offset, uint32_t length)
{
    if (!within_plan(what, offset, (static_cast<uint64_t>(length) + NAND_YAFFS2_RECORD - 1) / NAND_YAFFS2_RECORD * page_))
        return false;
    char stream[512], command[1024];
    if (!member_stream(stream, sizeof stream, member) ||
        !format_command(command, sizeof command, "%s | { nandwrite -e -y -n -o -s %u -l %u %s - && %s; }", stream,
                        offset, length, shell_quote(char_device_).c_str(), kNothingLeft))
        return false;
    return run_command(command, true);
}

bool NandInstall::erase_region(const char* what, uint32_t offset, uint32_t length)
{
    if (!within_plan(what, offset, length))
        return false;
    char command[512];
    if (!format_command(command, sizeof command, "flash_erase %s %lu %lu", shell_quote(char_device_).c_str(),
                        static_cast<unsigned long>(offset), static_cast<unsigned long>(length / erase_)))
        return false;
    return run_command(command, true);
}

int NandInstall::read_geometry()
{
    snprintf(block_device_, sizeof block_device_, "/dev/mtdblock/%s", mtd_name_.c_str());
    snprintf(char_device_, sizeof char_device_, "/dev/mtd/%s", mtd_name_.c_str());
    int result = get_mtd_info(mtd_name_.c_str(), &erase_, &page_, &size_);
    if (result != 0)
        return result;
    printf("mtd_erasesize=%lx\n", static_cast<unsigned long>(erase_));
    printf("page_size=%lx\n", static_cast<unsigned long>(page_));
    printf("flash size: 0x%lx\n", static_cast<unsigned long>(size_));
    // The table lies at 16 MiB and everything is counted in erase blocks of whole pages.
    if (page_ == 0 || erase_ == 0 || (erase_ & (erase_ - 1)) != 0 || erase_ % page_ != 0 ||
        NAND_TABLE_OFFSET % erase_ != 0 || size_ <= NAND_TABLE_OFFSET + 2 * erase_) {
        printf("ERROR: NAND geometry of %s (size 0x%x, erase 0x%x, page 0x%x) not supported!\n", char_device_, size_,
               erase_, page_);
        set_error_reason("NAND geometry not supported!");
        return INSTALL_FAILED;
    }
    reserved_ = ((size_ / 100 * 5) & ~(erase_ - 1)) + erase_;
    printf("reserved remapping size: 0x%lx (0x%lx sectors)\n", static_cast<unsigned long>(reserved_),
           static_cast<unsigned long>(reserved_ / erase_));
    return 0;
}

int NandInstall::extract_tools()
{
    printf("Extract XML configuration file, %s, from %s...\n", kConfigFile, url_ ? url_ : package_);
    const char* tar = get_tar_option(lzma_package);
    char command[512];
    bool formatted =
        from_nand_copy ? format_command(command, sizeof command, "%s | tar %s - -- %s %s %s", nand_stream_, tar, kConfigFile,
                                        "nandwrite", "flash_erase")
        : url_ ? format_command(command, sizeof command, "wget -O - %s | tar %s - -- %s %s %s", shell_quote(url_).c_str(),
                                tar, kConfigFile, "nandwrite", "flash_erase")
               : format_command(command, sizeof command, "tar %s %s -- %s %s %s", tar, shell_quote(package_).c_str(),
                                kConfigFile, "nandwrite", "flash_erase");
    if (!formatted || !run_command(command, true)) {
        printf("Can not extract configuration file, nandwrite and flasherase!");
        set_error_reason("Extract config file failed!");
        return INSTALL_FAILED;
    }
    for (const char* fmt : {"chmod 755 %s %s", "mv /%s /%s /usr/sbin/."}) {
        snprintf(command, sizeof command, fmt, "nandwrite", "flash_erase");
        if (my_system(command) != 0)
            printf("ERROR: fail to execute command, %s!\n", command);
    }
    return 0;
}

int NandInstall::load_configuration()
{
    if (::load_configuration(doc_, kConfigFile, "nand", &nand_) != 0)
        return INSTALL_FAILED;
    if (nand_) {
        const char* secure = nand_->Attribute("secureboot");
        secure_boot_ = secure && strcmp(secure, "y") == 0;
        return 0;
    }
    printf("Can not find nand element!\n");
    set_error_reason("nand desc error!");
    return INSTALL_FAILED;
}

void NandInstall::census()
{
    const TiXmlElement* resource = find_image_by_mount_point(nand_, "yaffs2", get_mount_point(2));
    if (!resource)
        resource = find_image_by_mount_point(nand_, "squash", get_mount_point(2));
    has_resource_ = resource && child_text(resource, "fileName");
    has_user_ = find_image_by_attribute(nand_, "yaffs2", "userDefined", "y") != nullptr;
    partitions_ = NAND_PARTITION_SLOTS - !has_resource_ - !has_user_;
    missing_files_ = 0;
    for (const char* type : {"audioFile", "videoFile"}) {
        const TiXmlElement* image = find_image_by_type(nand_, type);
        missing_files_ += !image || !child_text(image, "fileName");
    }
}

int NandInstall::read_old_table()
{
    // The whole table, which may take more than one page (six partitions in version 0x21).
    const uint32_t pages = (NAND_TABLE_MAX + page_ - 1) / page_;
    char command[512];
    if (!format_command(command, sizeof command, "dd if=%s of=%s bs=%lu skip=%lu count=%lu",
                        shell_quote(block_device_).c_str(), kTableFile, static_cast<unsigned long>(page_),
                        static_cast<unsigned long>(NAND_TABLE_OFFSET / page_), static_cast<unsigned long>(pages)) ||
        !run_command(command, false)) {
        set_error_reason("Write firmware table file, %s, error!", kTableFile);
        return INSTALL_FAILED;
    }
    int fd = open(kTableFile, O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("ERROR: open %s error.(%s)\n", kTableFile, strerror(errno));
        set_error_reason("Open %s error!", kTableFile);
        return INSTALL_FAILED;
    }
    std::string bytes(static_cast<size_t>(pages) * page_, '\0');
    int got = read_at(fd, 0, bytes.data(), static_cast<int>(bytes.size()));
    close(fd);
    if (got < static_cast<int>(NAND_HEADER_SIZE)) {
        printf("ERROR: can not read firmware description table to %s.(%s)\n", kTableFile,
               got < 0 ? strerror(errno) : "short read");
        set_error_reason("fw desc table read error!");
        return INSTALL_FAILED;
    }
    bytes.resize(static_cast<size_t>(got));
    table_file_ = bytes;
    old_ = OldNandTable(bytes);
    flash_header_ = old_.header();
    old_read_ = true;
    memcpy(old_magic_, old_.header().magic, 8);
    return 0;
}

void NandInstall::choose_version()
{
    uint8_t version = old_.version();
    if (!old_.valid_version()) {
        printf("ERROR: Invaild fw desc table version 0x%x\n", version);
        if (version == 0xff) {
            version = NAND_TABLE_V1;
            debug_version(__LINE__, version);
        }
    }
    uint8_t wanted = secure_boot_ ? NAND_TABLE_V21 : NAND_TABLE_V1;
    if (version != wanted) {
        version = wanted;
        debug_version(__LINE__, version);
    }
    if (version == NAND_TABLE_V1 && check_chip_option() == 0) {
        version = NAND_TABLE_V21;
        debug_version(__LINE__, version);
    }
    version_ = version;

    // The old entries are read with their own version's size; an unfinished table says in
    // its resume record how many partitions precede them.
    NandResume resume = read_resume_record(old_.header());
    int count = resume.present ? resume.partitions : old_.partitions();
    if (count == 0)
        count = partitions_;
    uint32_t entry_size = old_.valid_version() ? nand_entry_size(old_.version()) : nand_entry_size(version_);
    old_.set_layout(count, entry_size);
}

// Copies an old partition and the first 32 bytes of its firmware entry into the working copy,
// when they describe a partition that lies where an upgrade can keep it.
bool NandInstall::keep_old_entry(int partition, const char* what, int part_slot, int fw_slot)
{
    part_desc_entry p;
    nand_fw_desc_entry e;
    int index = old_.fw_index_of_partition(partition);
    if (!old_.partition(partition, &p) || index < 0 || !old_.fw(index, &e)) {
        printf("ERROR: can not read firmware description entries to %s.(%s)\n", kTableFile, "table too short");
        return false;
    }
    uint64_t end = static_cast<uint64_t>(e.offset) + e.paddings;
    if (e.type != NAND_IMAGE_YAFFS2 || e.paddings == 0 || e.paddings != p.length || e.length > e.paddings ||
        e.offset % erase_ != 0 || e.paddings % erase_ != 0 || e.offset < NAND_TABLE_OFFSET || end > size_ - reserved_) {
        printf("ERROR: old %s entry (offset 0x%x, paddings 0x%x) does not describe its partition!\n", what, e.offset,
               e.paddings);
        return false;
    }
    table_->partition(part_slot) = p;
    memcpy(&table_->fw(fw_slot), &e, sizeof e);
    return true;
}

// An old partition the upgrade would keep whose entry cannot be read is never taken as
// absent: that would write new images over it.
int NandInstall::refuse_unreadable(const char* what)
{
    printf("ERROR: the old %s can not be kept, the upgrade is refused!\n", what);
    set_error_reason("Old %s entry invalid!", what);
    return INSTALL_FAILED;
}

int NandInstall::upgrade_scan()
{
    // A table that says it is complete, or that an unfinished run recorded, must read
    // soundly: a misread count would hide the partitions the upgrade keeps and let new
    // images overwrite them.
    const bool claimed = is_magic(old_magic_, kComplete) || read_resume_record(old_.header()).present;
    if (const char* why = claimed ? old_.inconsistency() : nullptr) {
        printf("ERROR: the old firmware description table is inconsistent (%s), the upgrade is refused!\n", why);
        set_error_reason("Old fw desc table inconsistent!");
        return INSTALL_FAILED;
    }
    for (int i = 0; i < old_.partitions(); i++) {
        part_desc_entry p;
        if (!old_.partition(i, &p)) {
            printf("ERROR: can not read partition description entries to %s.(%s)\n", kTableFile, "table too short");
            set_error_reason("part desc entries read error!");
            return INSTALL_FAILED;
        }
        // Only file-system partitions count; an erased entry (0xff) is none.
        std::string mount = mount_point_text(p);
        if (p.type != 2 || mount.empty() || !usable_mount_point(mount))
            continue;
        if (mount == get_mount_point(4)) {
            if (etc_part_) {
                printf("#######[xqdev-debug] %s(%d) bEtcPart was already set 1 !!!!\n", "update_nand_xml", __LINE__);
            } else if (keep_old_entry(i, "etc", PART_ETC, FW_ETC)) {
                etc_part_ = true;
                old_etc_size_ = table_->fw(FW_ETC).paddings;
            } else {
                return refuse_unreadable("etc");
            }
        } else if (mount != get_mount_point(1) && mount != get_mount_point(2)) {
            if (user_part_)
                printf("#######[xqdev-debug] %s(%d) bNandUserPartition was already set 1 !!!!\n", "update_nand_xml",
                       __LINE__);
            else if (keep_old_entry(i, "user partition", PART_USER, FW_USER))
                user_part_ = true;
            else
                return refuse_unreadable("user partition");
        }
    }
    if (old_etc_size_ < new_etc_size_) {
        printf("#######[xqdev-debug] %s(%d) ETC size nand:0x%x image:0x%x !!!!!\n", "update_nand_xml", __LINE__,
               old_etc_size_, new_etc_size_);
        if (!user_part_) {
            upgrade_ = false;
        } else {
            printf("#######[xqdev-debug] %s(%d) bNandUserPartition was set 1! Do NOT change bEtcSizeChange.\n",
                   "update_nand_xml", __LINE__);
        }
    }
    if (!upgrade_) {
        // A new installation rebuilds etc and starts the user partition anew.
        table_->partition(PART_ETC) = {};
        table_->partition(PART_USER) = {};
        memset(&table_->fw(FW_ETC), 0, sizeof(nand_fw_desc_entry));
        memset(&table_->fw(FW_USER), 0, sizeof(nand_fw_desc_entry));
        etc_part_ = user_part_ = false;
    } else if (!etc_part_) {
        printf("ERROR: no etc partition in the old table to keep!\n");
        set_error_reason("Old etc partition not found!");
        return INSTALL_FAILED;
    } else if (user_part_ && static_cast<uint64_t>(table_->fw(FW_USER).offset) + table_->fw(FW_USER).paddings >
                                 table_->fw(FW_ETC).offset) {
        printf("ERROR: old user partition overlaps the etc partition!\n");
        set_error_reason("Old user partition invalid!");
        return INSTALL_FAILED;
    }
    return 0;
}

int NandInstall::read_members()
{
    char command[512];
    const char* unlzma = get_unlzma_pipe(lzma_package);
    bool formatted = from_nand_copy ? format_command(command, sizeof command, "%s %s", nand_stream_, unlzma)
                     : url_ ? format_command(command, sizeof command, "wget -O - %s %s", shell_quote(url_).c_str(), unlzma)
                            : format_command(command, sizeof command, "dd if=%s %s", shell_quote(package_).c_str(), unlzma);
    if (!formatted)
        return INSTALL_FAILED;
    int64_t start = pli_getMilliseconds();
    PackageStream stream(command);
    if (stream.fd() < 0) {
        set_error_reason("Command, %s, failed!", command);
        return INSTALL_FAILED;
    }
    // A list that cannot hold the package's members says why in the reason it writes.
    const unsigned serial = error_reason_serial();
    member_count_ = tar_get_all_filesize(stream.fd(), members_, PACKAGE_MEMBERS_MAX);
    if (member_count_ <= 0) {
        if (member_count_ == 0 || error_reason_serial() == serial) {
            printf("Can not get kernel image size!\n");
            set_error_reason("Get kernel image size failed!");
        }
        return INSTALL_FAILED;
    }
    uint64_t t = static_cast<uint64_t>(pli_getMilliseconds() - start);
    printf("[time] t=%03llu.%03llu\n", static_cast<unsigned long long>(t / 1000 % 1000),
           static_cast<unsigned long long>(t % 1000));
    return 0;
}

int NandInstall::fill_table()
{
    nand_fw_desc_header& h = table_->header();
    memcpy(h.magic, kComplete, 8);
    h.table_version = version_;
    memcpy(h.reserved, old_.header().reserved, sizeof h.reserved);
    const uint32_t entry_size = nand_entry_size(version_);
    const uint32_t used = NAND_HEADER_SIZE + NAND_PARTITION_SIZE * static_cast<uint32_t>(partitions_) +
                          static_cast<uint32_t>(partitions_ - missing_files_ + 4) * entry_size;
    table_area_ = round_up(used);
    h.table_area_len = table_area_;
    low_ = NAND_TABLE_OFFSET + table_area_;
    part_desc_entry& raw = table_->partition(PART_RAW);
    raw.type = 1;
    raw.flags = 0x80;
    raw.length = NAND_TABLE_OFFSET + table_area_;
    raw.entry_count = 3;
    high_ = size_ - reserved_;
    nand_fw_desc_entry& r = table_->fw(FW_RESERVED);
    r.type = NAND_IMAGE_RESERVED;
    r.flags = 0x80;
    r.offset = size_ - reserved_;
    r.length = reserved_;
    r.paddings = reserved_;
    part_desc_entry& rp = table_->partition(PART_RESERVED);
    rp.type = 1;
    rp.flags = 0x80;
    rp.length = reserved_;
    rp.entry_count = 1;

    // The room for new images: from the table's end up to the reserved area, or in an upgrade
    // up to the lowest partition it keeps. Nothing new may reach past it.
    if (upgrade_) {
        high_ = table_->fw(FW_ETC).offset;
        if (user_part_ && table_->fw(FW_USER).offset < high_)
            high_ = table_->fw(FW_USER).offset;
    }
    if (high_ < low_) {
        printf("ERROR: no room for the table between 0x%x and 0x%x!\n", low_, high_);
        printf("flash_limited_offset_low 0x%x flash_limited_offset_high 0x%x\n", low_, high_);
        set_error_reason("No space for the fw desc table!");
        return INSTALL_FAILED;
    }
    return 0;
}

// Puts header and body into the table file and copies it (or its first page) to the flash.
int NandInstall::write_table_page(const nand_fw_desc_header& header, const std::string& body, bool first_page_only)
{
    std::string bytes = table_file_;
    std::string table = body;
    table.replace(0, sizeof header, reinterpret_cast<const char*>(&header), sizeof header);
    if (bytes.size() < table.size())
        bytes.resize(table.size(), '\xff');
    bytes.replace(0, table.size(), table);
    // The table never reaches past its own area: before the plan, past the pages it was read from.
    const uint64_t extent = first_page_only ? page_ : bytes.size();
    if (!plan_.extents().empty() ? !within_plan("firmware description table", NAND_TABLE_OFFSET, extent)
                                  : extent > table_file_.size()) {
        set_error_reason("fw desc table write error!");
        return INSTALL_FAILED;
    }
    int fd = open(kTableFile, O_RDWR | O_SYNC | O_CREAT, 0644);
    if (fd < 0) {
        printf("ERROR: open %s error.(%s)\n", kTableFile, strerror(errno));
        set_error_reason("Open %s error!", kTableFile);
        return INSTALL_FAILED;
    }
    int written = write_at(fd, 0, bytes.data(), static_cast<int>(bytes.size()));
    close(fd);
    if (written != static_cast<int>(bytes.size())) {
        printf("ERROR: can not write firmware description table to %s.(%s)\n", kTableFile,
               written < 0 ? strerror(errno) : "short write");
        set_error_reason("fw desc table write error!");
        return INSTALL_FAILED;
    }
    char command[512];
    if (!format_command(command, sizeof command, first_page_only ? "dd if=%s of=%s bs=%lu seek=%lu count=1"
                                                                : "dd if=%s of=%s bs=%lu seek=%lu",
                        kTableFile, shell_quote(block_device_).c_str(), static_cast<unsigned long>(page_),
                        static_cast<unsigned long>(NAND_TABLE_OFFSET / page_)) ||
        !run_command(command, false)) {
        set_error_reason("Write firmware table file, %s, error!", kTableFile);
        return INSTALL_FAILED;
    }
    devio_sync();
    table_file_ = bytes;
    flash_header_ = header;
    return 0;
}

int NandInstall::mark_flash()
{
    if (write_table_page(marked_, table_file_, false) != 0)
        return INSTALL_FAILED;
    marked_flash_ = true;
    return 0;
}

// The table goes to the flash in two steps, so that no interruption leaves a complete magic
// over a half-written table: first every page with the in-progress header (its resume record
// now counting the new partitions), then the first page with the complete header.
int NandInstall::write_final_table()
{
    table_->header().part_list_len = NAND_PARTITION_SIZE * static_cast<uint32_t>(table_->stored_partitions());
    table_->header().fw_list_len = nand_entry_size(version_) * static_cast<uint32_t>(table_->stored_entries());
    std::string table = table_->encode();
    nand_fw_desc_header complete;
    memcpy(&complete, table.data(), sizeof complete);
    nand_fw_desc_header pending = complete;
    memcpy(pending.magic, marked_.magic, 8);
    pending.table_area_len = pending.part_list_len = pending.fw_list_len = 0;
    write_resume_record(pending, upgrade_, table_->stored_partitions());
    if (write_table_page(pending, table, false) != 0 || write_table_page(complete, table, true) != 0)
        return INSTALL_FAILED;
    printf("%s (Done.)\n", "update_nand_xml");
    return 0;
}

// The failure path. An installation that reads its package from the NAND copy puts the
// in-progress magic back in place of the copy's offset, so that nothing starts it from the
// copy again; an upgrade stays marked as one, so that no later run erases what it keeps.
int NandInstall::fail()
{
    if (!from_nand_copy)
        return INSTALL_FAILED;
    if (!old_read_) {
        // Nothing read yet: the flash's table page as it stands.
        char command[512];
        uint32_t pages = (NAND_TABLE_MAX + page_ - 1) / page_;
        if (page_ == 0 ||
            !format_command(command, sizeof command, "dd if=%s of=%s bs=%lu skip=%lu count=%lu",
                            shell_quote(block_device_).c_str(), kTableFile, static_cast<unsigned long>(page_),
                            static_cast<unsigned long>(NAND_TABLE_OFFSET / page_), static_cast<unsigned long>(pages)) ||
            !run_command(command, false))
            return INSTALL_FAILED;
        int fd = open(kTableFile, O_RDONLY);
        if (fd < 0)
            return INSTALL_FAILED;
        std::string bytes(static_cast<size_t>(pages) * page_, '\0');
        int got = read_at(fd, 0, bytes.data(), static_cast<int>(bytes.size()));
        close(fd);
        if (got < static_cast<int>(NAND_HEADER_SIZE))
            return INSTALL_FAILED;
        bytes.resize(static_cast<size_t>(got));
        table_file_ = bytes;
        memcpy(&flash_header_, bytes.data(), sizeof flash_header_);
    }
    if (is_magic(flash_header_.magic, kComplete))
        return INSTALL_FAILED;  // a complete table stays as it is
    NandResume resume = read_resume_record(flash_header_);
    bool upgrade = marked_flash_ ? upgrade_ : resume.present ? resume.upgrade : is_magic(flash_header_.magic, kUpgrading);
    nand_fw_desc_header header = flash_header_;
    memcpy(header.magic, upgrade ? kUpgrading : kInstalling, 8);
    write_table_page(header, table_file_, true);
    return INSTALL_FAILED;
}

// The whole installation as extents of the flash: the table area, every image and partition
// the run writes or erases; the boot area and the reserved remapping area; in an upgrade the
// kept etc and user partitions; the package copy a run with -n reads. One failed check
// refuses the package before the flash is marked.
int NandInstall::build_plan()
{
    plan_ = InstallPlan(size_);
    const uint64_t table_pages = (static_cast<uint64_t>(NAND_TABLE_MAX) + page_ - 1) / page_ * page_;
    plan_.add("firmware description table", NAND_TABLE_OFFSET, std::max<uint64_t>(table_area_, table_pages),
              ExtentKind::Write);
    for (int slot = FW_KERNEL; slot <= FW_VIDEO_FILE; slot++) {
        const nand_fw_desc_entry& e = table_->fw(slot);
        if (e.length != 0)
            plan_.add(raw_image_name(slot), e.offset, e.paddings, ExtentKind::Write);
    }
    struct Partition {
        int slot;
        const char* name;
        bool written;
    } partitions[] = {
        {FW_ETC, "etc partition", !upgrade_ && !etc_file_.empty()},
        {FW_USER, "user partition", erase_user_},
        {FW_RESOURCE, "Resource partition", !resource_file_.empty()},
        {FW_ROOT, "root partition", !root_file_.empty()},
    };
    for (const Partition& p : partitions) {
        const nand_fw_desc_entry& e = table_->fw(p.slot);
        if (p.written)
            plan_.add(p.name, e.offset, e.paddings, ExtentKind::Write);
    }
    if (upgrade_ && etc_part_)
        plan_.add("kept etc partition", table_->fw(FW_ETC).offset, table_->fw(FW_ETC).paddings, ExtentKind::Keep);
    if (upgrade_ && user_part_)
        plan_.add("kept user partition", table_->fw(FW_USER).offset, table_->fw(FW_USER).paddings, ExtentKind::Keep);
    if (copy_from_option_)
        plan_.add("package copy", copy_offset_, copy_end_ - std::min<uint64_t>(copy_end_, copy_offset_), ExtentKind::Keep);
    plan_.add("boot area", 0, NAND_TABLE_OFFSET, ExtentKind::Reserved);
    plan_.add("reserved remapping area", size_ - reserved_, reserved_, ExtentKind::Reserved);
    return refuse_unsound_plan(plan_);
}

int NandInstall::run()
{
    int result = read_geometry();
    if (result != 0)
        return result == INSTALL_FAILED ? fail() : result;
    if (from_nand_copy) {
        copy_from_option_ = true;
        copy_offset_ = nand_package_offset;
        set_nand_stream(copy_offset_);
    }
    if (extract_tools() != 0 || load_configuration() != 0)
        return fail();
    census();
    if (read_members() != 0 || read_old_table() != 0)
        return fail();
    choose_version();
    table_ = std::make_unique<NandTable>(version_);

    marked_ = old_.header();
    if (!from_nand_copy) {
        memcpy(marked_.magic, kInstalling, 8);
    } else {
        // A run from the copy names it, also when it was started by hand on a complete table.
        char magic[9];
        snprintf(magic, sizeof magic, "%.8x", copy_offset_);
        memcpy(marked_.magic, magic, 8);
    }
    new_etc_size_ = get_partition_size(nand_, "yaffs2", get_mount_point(4), nand_stream_, url_, package_, erase_);
    if (copy_from_option_) {
        // A copy is never larger than the etc partition; one of unknown size may reach the
        // end of the flash. Counted in 64 bits: no etc size wraps the region to nothing.
        const uint64_t etc = new_etc_size_ ? ((static_cast<uint64_t>(new_etc_size_) - 1) | (erase_ - 1)) + 1 : 0;
        copy_end_ = etc ? std::min<uint64_t>(copy_offset_ + etc, size_) : size_;
    }
    marked_.table_area_len = marked_.part_list_len = marked_.fw_list_len = 0;

    NandResume resume = read_resume_record(old_.header());
    upgrade_ = (options_ & INSTALL_UPGRADE) || is_magic(old_magic_, kUpgrading) || (resume.present && resume.upgrade);
    if (upgrade_) {
        printf("Got option: Upgrade\n");
        options_ |= INSTALL_UPGRADE;
    }
    if (upgrade_ && upgrade_scan() != 0)
        return fail();
    if (!upgrade_ && !find_image_by_mount_point(nand_, "yaffs2", get_mount_point(4))) {
        set_error_reason("User etc image not found!");
        return fail();
    }

    if (fill_table() != 0 || plan_raw_images() != 0 || plan_file_systems() != 0 || build_plan() != 0)
        return fail();
    // The copy goes into free space only once the whole layout is known to fit, so that a
    // refused package leaves the flash as it was; its offset then names the run.
    if (make_package_copy() != 0)
        return fail();
    if (!from_nand_copy && !copy_made_)
        memcpy(marked_.magic, upgrade_ ? kUpgrading : kInstalling, 8);
    write_resume_record(marked_, upgrade_, old_.partitions());
    if (mark_flash() != 0)
        return fail();

    if (write_raw_images() != 0 || write_file_systems() != 0 || write_final_table() != 0)
        return fail();
    return 0;
}

int update_nand_xml(const char* package, const char* url, const char* mtd_name, int options)
{
    NandInstall install(package, url, mtd_name, options);
    return install.run();
}
