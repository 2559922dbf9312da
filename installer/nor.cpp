// nor.cpp: the installation into NOR flash: images copied from the package's tar stream,
// the jffs2 image built with the package's mkfs.jffs2, the description table and the
// signatures written last.
#include "config.h"
#include "devio.h"
#include "installer.h"
#include "nor_layout.h"
#include "package.h"
#include "plan.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first three strings are the states of the 8-byte signature, and kInstalling also stands in
// the table header while images are being written. Each string has exactly 8 characters, and the
// code copies, writes and compares 8 bytes without the terminating zero. A new marker must keep
// that length.
const char kInstalling[] = "INST____";
const char kUpgrade[] = "UPGR____";
const char kComplete[] = "SCIT____";
const char kTableMagic[] = "KELMAR__";
const char kConfigFile[] = "configuration.xml";
const char kJffs2Dir[] = "/jffs2";
const char kJffs2Image[] = "/jffs2.img";
const char kJffs2Tool[] = "mkfs.jffs2";

// One kind of image copied straight from the package stream, with its messages.
struct StreamImage {
    const char* type;     // image type in configuration.xml
    // Index into entries_, and also the key by which place() picks the placement rule.
    NorSlot slot;
    NorImageType entry_type;
    const char* name;     // "kernel", "audio", ...
    const char* Name;     // as the space message writes it
    // When true, the image needs a targetAddress in the configuration and is refused without one.
    // When false, the entry's target_address is left as it was.
    bool has_target;
};

// The kernel, audio and video images are stacked upward from the start of the flash, so they must
// be handled in this order. The squash image hangs below the jffs2 image and comes after it.
const StreamImage kKernel = {"linuxKernel", SLOT_KERNEL, NOR_IMAGE_KERNEL, "kernel", "kernel", true};
const StreamImage kAudio = {"audioKernel", SLOT_AUDIO, NOR_IMAGE_AUDIO, "audio", "audio", true};
const StreamImage kVideo = {"videoKernel", SLOT_VIDEO, NOR_IMAGE_VIDEO, "video", "video", true};
const StreamImage kSquash = {"squash", SLOT_SQUASH, NOR_IMAGE_SQUASH, "squash", "Squash", false};

// Erase blocks the jffs2 image is padded to: "sizeBytesMin" rounded up, at least 6.
uint32_t jffs2_pad_sectors(const TiXmlElement* image, uint32_t erase_size)
{
    // A missing or zero sizeBytesMin leaves the minimum of 6 blocks. The zero test also keeps
    // value - 1 from wrapping around to a huge count.
    uint32_t pad_sectors = 6;
    if (const char* min = child_text(image, "sizeBytesMin")) {
        uint32_t value = parse_size(min);
        // The rounding subtracts one first so that an exact multiple gains no extra block. With
        // 0x10000 byte blocks, 0x80000 gives 0x7FFFF / 0x10000 + 1 = 8, and 0x81000 gives 8 + 1 =
        // 9.
        if (value)
            pad_sectors = (value - 1) / erase_size + 1;
        if (pad_sectors < 6)
            pad_sectors = 6;
    }
    return pad_sectors;
}

uint32_t le_word(const uint8_t* p)
{
    // The bytes 78 56 34 12 give 0x12345678. Assembling byte by byte works at any alignment and on
    // either host byte order. The casts come before the shifts because a promoted signed int would
    // overflow when a top byte of 0x80 or more is shifted by 24.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Owns the device descriptor and closes it on destruction, so the early failure returns of the
// installer need no close of their own. Copying is deleted because two owners would close the same
// descriptor twice.
class Flash {
public:
    explicit Flash(int fd) : fd_(fd) {}
    ~Flash()
    {
        if (fd_ >= 0)
            devio_close(fd_);
    }
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// One installation run. The steps communicate through the members: open_flash() and read_layout()
// fix the geometry, load_configuration() finds the images, check_package() fills plan_, and the
// install steps fill entries_, which write_table() stores. Each step returns 0 or INSTALL_FAILED,
// and the first failure ends the run. The package, url and device name pointers are kept without a
// copy, so they must outlive the object.
class NorInstall {
public:
    NorInstall(const char* package, const char* url, const char* mtd_name, int options)
        : package_(package), url_(url), mtd_name_(mtd_name), options_(options) {}

    int run();

private:
    int open_flash();
    int read_layout();
    int load_configuration();
    int write_signature(const char* signature, bool announce);
    int mark_table();
    void fill_reserved_entry();
    int check_package();
    int check_plan(const uint32_t* sizes, const bool* found);
    int build_plan(const nor_fw_desc_entry* old, const bool* carried);
    bool within_plan(const char* what, uint64_t offset, uint64_t length);
    int install_stream_image(const StreamImage& kind);
    int install_jffs2();
    int write_table();
    bool place(const StreamImage& kind, nor_fw_desc_entry& e);
    bool stream_command(char* buf, size_t size);
    bool extract_command(char* buf, size_t size, const char* member);

    const char* package_;
    const char* url_;
    const char* mtd_name_;
    // Not constant: read_layout() adds INSTALL_UPGRADE when the flash carries the upgrade
    // signature, so the flag has its final value only after that step.
    int options_;

    char device_[128] = "";
    std::unique_ptr<Flash> flash_;
    uint64_t flash_size_ = 0;
    uint32_t erase_size_ = 0;
    // Address at which the flash begins when its last byte lies just below NOR_END_ADDRESS. The
    // boot parameters hold addresses while the device is accessed by offset, so this value is
    // subtracted to get from one to the other.
    uint32_t flash_start_ = 0;
    uint8_t boot_params_[NOR_BOOT_PARAMS_SIZE] = {};
    uint32_t reserved_aligned_size_ = 0;
    // Offset where the reserved area at the top of the flash begins. Images may end exactly here
    // but not beyond.
    uint64_t flash_limited_offset_ = 0;
    uint64_t signature_offset_ = 0;
    nor_fw_desc_header header_ = {};
    // Kept in host byte order. The words are swapped after reading the old table and again, on a
    // copy, before writing. In a fresh installation the entries start as zeros, which place() sees
    // as images without offset or length.
    nor_fw_desc_entry entries_[NOR_TABLE_ENTRIES] = {};
    // Must live as long as images_ is used, because that pointer refers to an element of this
    // document.
    TiXmlDocument doc_;
    const TiXmlElement* images_ = nullptr;
    // Built by check_package() before the flash is marked, adjusted by install_jffs2() once the
    // real image size is known, and consulted before each image is written.
    InstallPlan plan_;
};

// The plan's name of the image in a slot.
std::string plan_name(const char* name)
{
    return std::string(name) + " image";
}

bool NorInstall::stream_command(char* buf, size_t size)
{
    // With a url the package is downloaded again for each stream, otherwise it is read from the
    // package path. The text from get_unlzma_pipe() is appended as it stands, so the command
    // delivers the plain tar stream. A false result makes the callers give up.
    const char* unlzma = get_unlzma_pipe(lzma_package);
    return url_ ? format_command(buf, size, "wget -O - %s %s", shell_quote(url_).c_str(), unlzma)
                : format_command(buf, size, "dd if=%s %s", shell_quote(package_).c_str(), unlzma);
}

bool NorInstall::extract_command(char* buf, size_t size, const char* member)
{
    // Unlike stream_command(), no decompression stage is put into the pipe: the tar option, chosen
    // from the same lzma_package setting, has to account for it. The "--" ends tar's options, so
    // that a member name beginning with a dash is not taken for one.
    const char* tar = get_tar_option(lzma_package);
    return url_ ? format_command(buf, size, "wget -O - %s | tar %s - -- %s", shell_quote(url_).c_str(), tar,
                                 tar_member_operand(member).c_str())
                : format_command(buf, size, "dd if=%s | tar %s - -- %s", shell_quote(package_).c_str(), tar,
                                 tar_member_operand(member).c_str());
}

int NorInstall::open_flash()
{
    snprintf(device_, sizeof device_, "/dev/mtdblock/%s", mtd_name_);
    int fd = devio_open(device_, O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("ERROR: open %s error.(%s)\n", device_, strerror(errno));
        set_error_reason("Open %s error!", device_);
        return INSTALL_FAILED;
    }
    flash_ = std::make_unique<Flash>(fd);
    // The end position of the block device is its size. A failed seek is recorded as size 0, which
    // the range check below then rejects.
    off_t end = devio_lseek(fd, 0, SEEK_END);
    flash_size_ = end < 0 ? 0 : static_cast<uint64_t>(end);

    // The erase size of the target's own MTD device ("mtdN:"), the first one's for a named target.
    char key[160];
    // Target "3" looks up "mtd3:", while a name with any other character, or an empty one, looks
    // up "mtd0:". The explicit test of the first character is needed because strspn and strlen are
    // both 0 for an empty name.
    bool numeric = mtd_name_[0] && strspn(mtd_name_, "0123456789") == strlen(mtd_name_);
    snprintf(key, sizeof key, "mtd%s:", numeric ? mtd_name_ : "0");
    erase_size_ = get_mtd_erasesize("/proc/mtd", key);
    // The size must be a power of two because read_layout() rounds with erase_size_ - 1 as a bit
    // mask. For 0x10000 the test gives 0x10000 & 0xFFFF = 0, while 0x18000 & 0x17FFF leaves
    // 0x10000 and is refused.
    if (erase_size_ == 0 || (erase_size_ & (erase_size_ - 1)) != 0) {
        printf("ERROR: mtd erase size of %s is 0!\n", key);
        set_error_reason("mtd erase size is 0!");
        return INSTALL_FAILED;
    }
    // The signature and the boot code's parameters lie in the top megabyte: a smaller
    // device cannot be this player's flash.
    if (flash_size_ < NOR_SIGNATURE_BELOW_END || flash_size_ > NOR_END_ADDRESS) {
        printf("ERROR: flash size 0x%llx of %s does not fit the NOR layout!\n",
               static_cast<unsigned long long>(flash_size_), device_);
        set_error_reason("Flash size 0x%llx not supported!", static_cast<unsigned long long>(flash_size_));
        return INSTALL_FAILED;
    }
    // Neither subtraction can wrap here, since the size was just bounded from both sides.
    flash_start_ = static_cast<uint32_t>(NOR_END_ADDRESS - flash_size_);
    signature_offset_ = flash_size_ - NOR_SIGNATURE_BELOW_END;
    printf("mtd_erasesize=%lx\n", static_cast<unsigned long>(erase_size_));
    printf("flash size: 0x%lx\n", static_cast<unsigned long>(flash_size_));
    printf("flash start address: 0x%lx\n", static_cast<unsigned long>(flash_start_));
    return 0;
}

// Finds where the reserved area begins and whether this is an upgrade. It needs the sizes from
// open_flash() and only reads the flash, so a failure here changes nothing on the device.
int NorInstall::read_layout()
{
    int fd = flash_->fd();
    if (devio_lseek(fd, NOR_BOOT_PARAMS_ADDRESS - flash_start_, SEEK_SET) < 0) {
        printf("ERROR: lseek %s to boot code extern parameters error.(%s)\n", device_, strerror(errno));
        set_error_reason("Seek %s to boot extern param error!", device_);
        return INSTALL_FAILED;
    }
    ssize_t got = devio_read(fd, boot_params_, sizeof boot_params_);
    if (got != static_cast<ssize_t>(sizeof boot_params_)) {
        printf("ERROR: read boot code parameters error!(%s)\n", got < 0 ? strerror(errno) : "short read");
        set_error_reason("Read boot code extern param error!");
        return INSTALL_FAILED;
    }
    uint32_t rescue_start = le_word(boot_params_ + BOOT_PARAM_RESCUE_START);
    uint32_t rescue_len = le_word(boot_params_ + BOOT_PARAM_RESCUE_LENGTH);
    printf("rescue_img_part1_saddr: 0x%lx\n", static_cast<unsigned long>(rescue_start));
    printf("rescue_img_part1_len: 0x%lx\n", static_cast<unsigned long>(rescue_len));

    // The default reserve applies unless both rescue values are nonzero. Otherwise everything from
    // the rescue image's start to the end of the flash is reserved. The sum is made in 64 bits so
    // that a large start plus length cannot wrap and pass the check.
    uint64_t reserve = NOR_DEFAULT_RESERVE;
    bool valid = true;
    if (rescue_start && rescue_len) {
        valid = rescue_start >= flash_start_ &&
                static_cast<uint64_t>(rescue_start) + rescue_len <= NOR_BOOT_CODE_ADDRESS;
        reserve = NOR_END_ADDRESS - static_cast<uint64_t>(rescue_start);
    }
    // Rounds up to whole erase blocks. With blocks of 0x20000, a reserve of 0x110001 becomes
    // 0x100000 + 0x20000 = 0x120000, and exactly 0x120000 stays as it is. In a flash of 0x1000000
    // bytes the images must then end by 0xEE0000.
    reserved_aligned_size_ = static_cast<uint32_t>(((reserve - 1) & ~static_cast<uint64_t>(erase_size_ - 1)) + erase_size_);
    flash_limited_offset_ = flash_size_ - reserved_aligned_size_;
    printf("reserved_aligned_size: 0x%lx\n", static_cast<unsigned long>(reserved_aligned_size_));
    printf("flash_limited_offset: 0x%lx\n", static_cast<unsigned long>(flash_limited_offset_));
    if (!valid) {
        printf("ERROR: Invalid rescue image start address!\n");
        set_error_reason("Invalid rescue start address!");
        return INSTALL_FAILED;
    }
    // For such a reserve the subtraction above has wrapped to a huge limit, so the run has to stop
    // before flash_limited_offset_ is used for any placement.
    if (reserved_aligned_size_ > flash_size_) {
        printf("ERROR: reserved area 0x%x is larger than the flash!\n", reserved_aligned_size_);
        set_error_reason("Flash smaller than reserved area!");
        return INSTALL_FAILED;
    }

    char signature[8] = {};
    if (read_at(fd, signature_offset_, signature, sizeof signature) != static_cast<int>(sizeof signature)) {
        printf("ERROR: read SCIT error!(%s)\n", strerror(errno));
        set_error_reason("Read boot code SCIT error!");
        return INSTALL_FAILED;
    }
    // Either the caller's option or the signature on the flash selects an upgrade. Setting the
    // flag in options_ lets the later steps test just one place. Only an upgrade loads the old
    // entries, and these supply the offsets and lengths of images the package does not replace.
    if ((options_ & INSTALL_UPGRADE) || memcmp(signature, kUpgrade, 8) == 0) {
        printf("Got option: Upgrade\n");
        options_ |= INSTALL_UPGRADE;
        if (read_at(fd, sizeof header_, entries_, sizeof entries_) != static_cast<int>(sizeof entries_)) {
            printf("ERROR: read FW desc entry error!(%s)\n", strerror(errno));
            set_error_reason("Read FW desc entry error!");
            return INSTALL_FAILED;
        }
        for (nor_fw_desc_entry& e : entries_)
            swap_entry_words(e);
    }
    return 0;
}

// Extracts the configuration with tar and parses it from the working directory. The leading :: in
// the call is needed because this member function hides the free function of the same name.
int NorInstall::load_configuration()
{
    char command[512];
    printf("Extract XML configuration file, %s, from %s...\n", kConfigFile, url_ ? url_ : package_);
    if (!extract_command(command, sizeof command, kConfigFile))
        return INSTALL_FAILED;
    printf("command: %s\n", command);
    if (my_system(command) != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        printf("Can not extract configuration file!\n");
        set_error_reason("Extract config file failed!");
        return INSTALL_FAILED;
    }
    // A package without a "flash" element has nothing for a NOR flash.
    if (::load_configuration(doc_, kConfigFile, "flash", &images_) != 0 || !images_)
        return INSTALL_FAILED;
    return 0;
}

// Writes the signature, flushes, and reads it back. An installation mark that did not
// stick stops the installation; so does a completion mark.
int NorInstall::write_signature(const char* signature, bool announce)
{
    int fd = flash_->fd();
    if (announce)
        printf("writing signature string, \"%s\" ...\n", signature);
    char back[8] = {};
    // Used twice, because writing the signature moves the file position past it and the read back
    // has to start at the same offset again.
    auto seek = [&] {
        if (devio_lseek(fd, static_cast<off_t>(signature_offset_), SEEK_SET) >= 0)
            return true;
        printf("ERROR: lseek signature error!(%s)\n", strerror(errno));
        set_error_reason("lseek signature error!");
        return false;
    };
    if (!seek())
        return INSTALL_FAILED;
    if (devio_write(fd, signature, 8) != 8) {
        printf("Write signature error!(%s)\n", strerror(errno));
        set_error_reason("Write signature error!");
        return INSTALL_FAILED;
    }
    devio_sync();
    if (!seek())
        return INSTALL_FAILED;
    if (devio_read(fd, back, 8) != 8) {
        printf("Read signature error!(%s)\n", strerror(errno));
        set_error_reason("Read signature error!");
        return INSTALL_FAILED;
    }
    devio_sync();
    printf("reading signature string, \"%.8s\" ...\n", back);
    if (memcmp(back, signature, 8) != 0) {
        printf("Update signature fail....\n");
        return INSTALL_FAILED;
    }
    return 0;
}

// Puts the installing mark into the table header on the flash, then prepares the final header in
// memory only. Until write_table() runs, the flash therefore does not show the finished magic.
// Header fields not set here or in write_table() keep the values read from the flash.
int NorInstall::mark_table()
{
    int fd = flash_->fd();
    if (read_at(fd, 0, &header_, sizeof header_) != static_cast<int>(sizeof header_)) {
        printf("ERROR: can not read firmware description table to %s.(%s)\n", device_, strerror(errno));
        set_error_reason("fw desc table read error!");
        return INSTALL_FAILED;
    }
    memcpy(header_.magic, kInstalling, 8);
    if (write_at(fd, 0, &header_, sizeof header_) != static_cast<int>(sizeof header_)) {
        printf("ERROR: can not write firmware description table to %s.(%s)\n", device_, strerror(errno));
        set_error_reason("fw desc table write error!");
        return INSTALL_FAILED;
    }
    memcpy(header_.magic, kTableMagic, 8);
    header_.table_version = 0;
    header_.fw_list_len = sizeof entries_;
    fill_reserved_entry();
    return 0;
}

// Describes the area from the limit to the end of the flash. The jffs2 image is placed against
// this entry's offset, so it must be filled before any jffs2 placement: check_plan() does so for
// the trial and mark_table() for the real run.
void NorInstall::fill_reserved_entry()
{
    nor_fw_desc_entry& r = entries_[SLOT_RESERVED];
    r.type = NOR_IMAGE_RESERVED;
    r.version = 0;
    r.target_address = 0;
    r.offset = static_cast<uint32_t>(flash_limited_offset_);
    r.length = reserved_aligned_size_;
    r.paddings = reserved_aligned_size_;
    r.checksum = 0;
}

// Sets the entry's offset by the placement rule and checks the space the image needs.
bool NorInstall::place(const StreamImage& kind, nor_fw_desc_entry& e)
{
    // These references show whatever the entries hold now: an image placed earlier in this run, an
    // old image in an upgrade, or zeros. The result is therefore right only if the images are
    // placed in order.
    const nor_fw_desc_entry& kernel = entries_[SLOT_KERNEL];
    const nor_fw_desc_entry& audio = entries_[SLOT_AUDIO];
    const nor_fw_desc_entry& video = entries_[SLOT_VIDEO];
    uint64_t offset;
    if (kind.slot == SLOT_KERNEL) {
        offset = NOR_FIRST_IMAGE_OFFSET;
    } else if (kind.slot == SLOT_AUDIO) {
        // Audio normally starts where the kernel ends. If neither a placed nor an old kernel
        // exists, the sum is 0, which lies below the first image's place, and the image is
        // refused.
        offset = static_cast<uint64_t>(kernel.offset) + kernel.length;
        // Applies to a kernel entry that lies beyond the limit, so its end says nothing about the
        // free space below. The start comes from the entry's reserved2 word instead, moved up by
        // the amount the kernel exceeds the length in the boot parameters: lengths of 0x300000 and
        // 0x280000 add 0x80000, while a shorter kernel adds nothing.
        if (kernel.offset > flash_limited_offset_) {
            offset = le_word(kernel.reserved2);
            uint32_t boot_length = le_word(boot_params_ + BOOT_PARAM_KERNEL_LENGTH);
            if (kernel.length > boot_length)
                offset += kernel.length - boot_length;
        }
    } else if (kind.slot == SLOT_VIDEO) {
        offset = static_cast<uint64_t>(audio.offset) + audio.length;
    } else {
        // Directly below the jffs2 image, above the table and every image below it, never in
        // the reserved area: in an upgrade the jffs2 entry and the images the package lacks
        // are the old table's.
        const nor_fw_desc_entry& jffs2 = entries_[SLOT_JFFS2];
        // Becomes the highest end among the table and the images stacked below. Empty entries and
        // those at or beyond the limit are passed over, since they take no room in this part of
        // the flash.
        uint64_t low_end = NOR_FIRST_IMAGE_OFFSET;
        for (const nor_fw_desc_entry* below : {&kernel, &audio, &video}) {
            const uint64_t end = static_cast<uint64_t>(below->offset) + below->length;
            if (below->length != 0 && below->offset < flash_limited_offset_ && end > low_end)
                low_end = end;
        }
        // The length is compared first so that the subtraction cannot wrap. With jffs2 at 0xE20000
        // and a squash image of 0x400000, the image goes to 0xA20000, provided low_end is not
        // above that. Without a jffs2 entry the offset is 0 and the image is refused.
        if (jffs2.offset > flash_limited_offset_ || e.length > jffs2.offset || jffs2.offset - e.length < low_end)
            return false;
        e.offset = jffs2.offset - e.length;
        return true;
    }
    // An image below the first image's place would overwrite the table.
    if (offset < NOR_FIRST_IMAGE_OFFSET || offset + e.length > flash_limited_offset_)
        return false;
    e.offset = static_cast<uint32_t>(offset);
    return true;
}

// What the package tells before the flash is marked: every image's member and its place,
// the jffs2 tarball and tool and the least room of the jffs2 image. A package refused here
// prints what its image step would print and leaves the flash as it was.
int NorInstall::check_package()
{
    // Member names: the four stream images, then the jffs2 tarball and tool.
    const char* names[6] = {};
    const StreamImage* kinds[] = {&kKernel, &kAudio, &kVideo, &kSquash};
    for (int i = 0; i < 4; i++) {
        if (const TiXmlElement* image = find_image_by_type(images_, kinds[i]->type))
            names[i] = child_text(image, "fileName");
    }
    // An upgrade keeps the existing jffs2 image, so its tarball and tool are not looked for and
    // their names stay null. check_plan() and build_plan() then treat that image as not carried.
    const TiXmlElement* jffs2 = find_image_by_type(images_, "jffs2");
    if (!(options_ & INSTALL_UPGRADE) && jffs2 && child_text(jffs2, "fileName")) {
        names[4] = child_text(jffs2, "fileName");
        names[5] = kJffs2Tool;
    }
    // The names are packed without gaps for a single pass over the stream. If only kernel and
    // squash are named, they move from places 0 and 3 to 0 and 1.
    const char* wanted[6];
    int count = 0;
    for (const char* name : names) {
        if (name)
            wanted[count++] = name;
    }
    uint32_t wanted_sizes[6] = {};
    bool wanted_found[6] = {};
    int wanted_seen[6] = {};
    MemberKind wanted_kinds[6] = {};
    // With no named member, no download or read is started and the result arrays stay zero.
    if (count > 0) {
        char command[512];
        if (!stream_command(command, sizeof command))
            return INSTALL_FAILED;
        PackageStream stream(command);
        if (stream.fd() < 0) {
            set_error_reason("Command, %s, failed!", command);
            return INSTALL_FAILED;
        }
        // A stream that does not read to its end as tar reads it is refused: tar would fail
        // on it after the flash is marked.
        if (tar_get_filesizes(stream.fd(), wanted, count, wanted_sizes, wanted_found, wanted_seen, wanted_kinds) != 0)
            return INSTALL_FAILED;
    }
    // Every member the installation takes must be one it can take whole, as tar extracts it.
    for (int i = 0; i < count; i++) {
        if (wanted_found[i] && !member_usable(wanted[i], wanted_kinds[i]))
            return INSTALL_FAILED;
    }
    // A member stored twice would be copied once, extracted twice or streamed as both copies:
    // the package says nothing certain about it.
    for (int i = 0; i < count; i++) {
        if (wanted_seen[i] > 1) {
            printf("ERROR: member %s is stored %d times in the package!\n", wanted[i], wanted_seen[i]);
            set_error_reason("Duplicate member %s!", wanted[i]);
            return INSTALL_FAILED;
        }
    }
    uint32_t sizes[6] = {};
    bool found[6] = {};
    // Undoes the packing: j advances only for a name that is present, so sizes and found get back
    // the fixed places that check_plan() expects. In the kernel and squash example, result 1
    // returns to place 3.
    for (int i = 0, j = 0; i < 6; i++) {
        if (names[i]) {
            sizes[i] = wanted_sizes[j];
            found[i] = wanted_found[j++];
        }
    }

    // The placement works on the entries: plan on them, then put them back as they were.
    nor_fw_desc_entry saved[NOR_TABLE_ENTRIES];
    memcpy(saved, entries_, sizeof saved);
    int status = check_plan(sizes, found);
    if (status == 0) {
        // Indexed by table slot, not by place in names. It tells build_plan() whether an image
        // comes from the package or, in an upgrade, remains from the old table.
        bool carried[NOR_TABLE_ENTRIES] = {};
        for (int i = 0; i < 4; i++)
            carried[kinds[i]->slot] = names[i] != nullptr;
        carried[SLOT_JFFS2] = names[4] != nullptr;
        status = build_plan(saved, carried);
    }
    // Runs after success and failure alike. The install steps later place the images again,
    // starting from the same entries as the trial did.
    memcpy(entries_, saved, sizeof saved);
    return status;
}

// The whole installation as extents of the flash, from the placement just made: the table,
// the images, the signature; the reserved area around the signature; in an upgrade the jffs2
// image, every old image whose entry stays and the images of the entries past the reserved
// area's. One failed check refuses the package.
int NorInstall::build_plan(const nor_fw_desc_entry* old, const bool* carried)
{
    // The offsets of new images come from entries_, where check_plan() has just put them, and
    // those of kept images from old, the copy made before the trial. This must therefore run
    // before check_package() restores the entries.
    plan_ = InstallPlan(flash_size_);
    plan_.add("firmware description table", 0, NOR_FIRST_IMAGE_OFFSET, ExtentKind::Write);
    for (const StreamImage* kind : {&kKernel, &kAudio, &kVideo, &kSquash}) {
        const nor_fw_desc_entry& e = entries_[kind->slot];
        if (carried[kind->slot])
            plan_.add(plan_name(kind->name), e.offset, e.length, ExtentKind::Write);
        else if (options_ & INSTALL_UPGRADE)
            plan_.add("kept " + plan_name(kind->name), old[kind->slot].offset, old[kind->slot].length, ExtentKind::Keep);
    }
    const nor_fw_desc_entry& jffs2 = entries_[SLOT_JFFS2];
    if (options_ & INSTALL_UPGRADE)
        plan_.add("kept jffs2 image", old[SLOT_JFFS2].offset, old[SLOT_JFFS2].length, ExtentKind::Keep);
    else if (carried[SLOT_JFFS2])
        plan_.add("jffs2 image", jffs2.offset, jffs2.length, ExtentKind::Write);
    // The entries past the reserved area's are not the installer's: an upgrade keeps them
    // byte for byte, and so the images they describe.
    if (options_ & INSTALL_UPGRADE) {
        for (uint32_t slot = SLOT_RESERVED + 1; slot < NOR_TABLE_ENTRIES; slot++) {
            if (old[slot].length != 0)
                plan_.add("kept image of table entry " + std::to_string(slot), old[slot].offset, old[slot].length,
                          ExtentKind::Keep);
        }
    }
    plan_.add("signature", signature_offset_, 8, ExtentKind::Write);
    // The signature is written inside the reserved area, so that area is entered as two pieces
    // around its 8 bytes. With a limit of 0xEE0000, the signature at 0xF80000 and a flash of
    // 0x1000000, the pieces are 0xA0000 bytes from 0xEE0000 and 0x7FFF8 bytes from 0xF80008.
    plan_.add("reserved area", flash_limited_offset_, signature_offset_ - flash_limited_offset_, ExtentKind::Reserved);
    plan_.add("reserved area", signature_offset_ + 8, flash_size_ - signature_offset_ - 8, ExtentKind::Reserved);
    return refuse_unsound_plan(plan_);
}

// A write outside its planned extent is refused: nothing reaches past what was checked.
bool NorInstall::within_plan(const char* what, uint64_t offset, uint64_t length)
{
    if (write_within_plan(plan_, what, offset, length))
        return true;
    set_error_reason("No space for %s!", what);
    return false;
}

// Rehearses the placement in entries_ with the sizes found in the stream. The indexes of sizes and
// found follow names in check_package(): 0 to 3 for the stream images, 4 for the jffs2 tarball and
// 5 for its tool.
int NorInstall::check_plan(const uint32_t* sizes, const bool* found)
{
    fill_reserved_entry();
    auto announce = [](const char* type, const char* file) {
        printf("Image type: %s\n", type);
        printf("Image name: %s\n", file);
    };
    // An image that is not configured, or has no fileName, counts as success and leaves its entry
    // alone. The type and name are announced only when something is wrong, so a good package is
    // not reported twice.
    auto check_stream_image = [&](const StreamImage& kind, int i) {
        const TiXmlElement* image = find_image_by_type(images_, kind.type);
        const char* file = image ? child_text(image, "fileName") : nullptr;
        if (!file)
            return 0;
        if (kind.has_target && !child_text(image, "targetAddress")) {
            announce(kind.type, file);
            printf("Can not find %s targetAddress!\n", kind.name);
            set_error_reason("%s targetAddress not found!", kind.name);
            return INSTALL_FAILED;
        }
        if (!found[i]) {
            announce(kind.type, file);
            printf("Can not get %s image size!\n", kind.name);
            set_error_reason("Get %s image size failed!", kind.name);
            return INSTALL_FAILED;
        }
        nor_fw_desc_entry& e = entries_[kind.slot];
        e.type = kind.entry_type;
        e.length = sizes[i];
        if (!place(kind, e)) {
            announce(kind.type, file);
            printf("%s image length exceeds available size!\n", kind.Name);
            set_error_reason("No space for %s image!", kind.name);
            return INSTALL_FAILED;
        }
        return 0;
    };
    // The squash image is left out of this loop because its place depends on the jffs2 entry,
    // which is filled in further down.
    const StreamImage* kinds[] = {&kKernel, &kAudio, &kVideo};
    for (int i = 0; i < 3; i++) {
        if (check_stream_image(*kinds[i], i) != 0)
            return INSTALL_FAILED;
    }

    const TiXmlElement* image = find_image_by_type(images_, "jffs2");
    const char* file = image ? child_text(image, "fileName") : nullptr;
    if (!(options_ & INSTALL_UPGRADE) && file) {
        const char* members[] = {file, kJffs2Tool};
        const char* reasons[] = {"Extract JFFS2 package error!", "Extract mkjffs2 error!"};
        for (int i = 0; i < 2; i++) {
            if (found[4 + i])
                continue;
            // The command is built only to appear in the message and is not run here.
            char command[512];
            if (!extract_command(command, sizeof command, members[i]))
                return INSTALL_FAILED;
            announce("jffs2", file);
            printf("ERROR: fail to execute command, %s!\n", command);
            set_error_reason("%s", reasons[i]);
            return INSTALL_FAILED;
        }
        // mkfs.jffs2 pads the image to at least this size; it can only grow from there.
        uint64_t least = static_cast<uint64_t>(jffs2_pad_sectors(image, erase_size_)) * erase_size_;
        nor_fw_desc_entry& e = entries_[SLOT_JFFS2];
        const nor_fw_desc_entry& reserved = entries_[SLOT_RESERVED];
        const nor_fw_desc_entry& video = entries_[SLOT_VIDEO];
        // The first comparison keeps the subtraction from wrapping. With the reserved area at
        // 0xEE0000 and 6 blocks of 0x20000, least is 0xC0000 and the image would start at
        // 0xE20000, which must not lie below the end of the video image.
        if (least > reserved.offset || reserved.offset - least < static_cast<uint64_t>(video.offset) + video.length) {
            announce("jffs2", file);
            printf("jffs2 image length exceeds available size!\n");
            set_error_reason("No space for jffs2 image!");
            return INSTALL_FAILED;
        }
        e.type = NOR_IMAGE_JFFS2;
        e.offset = static_cast<uint32_t>(reserved.offset - least);
        e.length = static_cast<uint32_t>(least);
    }
    return check_stream_image(kSquash, 3);
}

// Reads the package stream once for the member's size and again for its data, since a pipe cannot
// be rewound. The size comes first because the offset and the plan check depend on it. An image
// missing from the configuration, or without a fileName, is skipped with success.
int NorInstall::install_stream_image(const StreamImage& kind)
{
    const TiXmlElement* image = find_image_by_type(images_, kind.type);
    if (!image)
        return 0;
    const char* file = child_text(image, "fileName");
    if (!file) {
        printf("Can not find file name for %s image type! Skip!\n", kind.name);
        return 0;
    }
    printf("Image type: %s\n", kind.type);
    printf("Image name: %s\n", file);

    uint32_t target = 0;
    if (kind.has_target) {
        const char* text = child_text(image, "targetAddress");
        if (!text) {
            printf("Can not find %s targetAddress!\n", kind.name);
            set_error_reason("%s targetAddress not found!", kind.name);
            return INSTALL_FAILED;
        }
        target = parse_hex(text);
    }

    char command[512];
    if (!stream_command(command, sizeof command))
        return INSTALL_FAILED;
    uint32_t size = 0;
    {
        PackageStream stream(command);
        if (stream.fd() < 0) {
            set_error_reason("Command, %s, failed!", command);
            return INSTALL_FAILED;
        }
        if (tar_get_filesize(stream.fd(), file, &size) != 0) {
            printf("Can not get %s image size!\n", kind.name);
            set_error_reason("Get %s image size failed!", kind.name);
            return INSTALL_FAILED;
        }
    }

    // Type, target and length go into the entry before the place is known, because place() reads
    // e.length. Later images use this entry's offset and length for their own placement.
    nor_fw_desc_entry& e = entries_[kind.slot];
    e.type = kind.entry_type;
    if (kind.has_target)
        e.target_address = target;
    e.length = size;
    if (!place(kind, e)) {
        printf("%s image length exceeds available size!\n", kind.Name);
        set_error_reason("No space for %s image!", kind.name);
        return INSTALL_FAILED;
    }

    if (!within_plan(plan_name(kind.name).c_str(), e.offset, e.length))
        return INSTALL_FAILED;
    // The audio build is examined while its part of the flash is still untouched. It reads the
    // stream once more through the same command.
    if (kind.slot == SLOT_AUDIO && check_audio_image(command, file) != 0)
        return INSTALL_FAILED;

    {
        PackageStream stream(command);
        if (stream.fd() < 0) {
            set_error_reason("Command, %s, failed!", command);
            return INSTALL_FAILED;
        }
        uint32_t sum = 0;
        // Exactly the planned bytes: a member that has changed since is refused, not cut.
        if (update_image_from_tarfd(flash_->fd(), stream.fd(), e.offset, static_cast<int>(e.length), file, &sum,
                                    true) != 0) {
            printf("Can not update image, %s!\n", file);
            set_error_reason("update %s failed!", file);
            return INSTALL_FAILED;
        }
        // The checksum is the one update_image_from_tarfd() reports for the copy, so no further
        // pass over the image is needed.
        e.checksum = sum;
    }
    e.paddings = e.length;
    e.version = get_image_version(image);
    if (kind.has_target)
        printf("Image target addr: 0x%x\n", e.target_address);
    printf("Image offset: 0x%x\n", e.offset);
    printf("Image length: 0x%x\n", e.length);
    printf("Image paddings: 0x%x\n", e.paddings);
    printf("Image checksum: 0x%x\n", e.checksum);
    return 0;
}

// Unpacks the tarball and the tool, builds the image, then places it directly below the reserved
// area by its real size. It must run after the video image is placed and before the squash image,
// which takes its position from this entry.
int NorInstall::install_jffs2()
{
    const TiXmlElement* image = find_image_by_type(images_, "jffs2");
    if (!image)
        return 0;
    const char* file = child_text(image, "fileName");
    if (!file) {
        printf("Can not find file name for jffs2 image type! Skip!\n");
        return 0;
    }
    printf("Image type: %s\n", "jffs2");
    printf("Image name: %s\n", file);

    uint32_t pad_sectors = jffs2_pad_sectors(image, erase_size_);
    if (!child_text(image, "sizeBytesMin")) {
        printf("Can not find jffs2 sizeBytesMin!\n");
        set_error_reason("jffs2 size bytes not found!");
    }
    printf("jffs2_pad_sectors=0x%x\n", pad_sectors);

    char command[512];
    const char* members[] = {file, kJffs2Tool};
    const char* reasons[] = {"Extract JFFS2 package error!", "Extract mkjffs2 error!"};
    for (int i = 0; i < 2; i++) {
        if (!extract_command(command, sizeof command, members[i]))
            return INSTALL_FAILED;
        printf("command: %s\n", command);
        int status = my_system(command);
        if (status != 0) {
            printf("ERROR: fail to execute command, %s!\n", command);
            set_error_reason("%s", reasons[i]);
            printf("command: %s\n", command);
            printf("Command return code: %d, WEXITSTATUS(ret): %d\n", status, WEXITSTATUS(status));
            return INSTALL_FAILED;
        }
    }
    const char* tool_commands[] = {"chmod 755 %s", "mv /%s /usr/sbin/."};
    // A failure of either command is logged but does not stop the installation. A tool that cannot
    // be run shows up when make_jffs2_image() calls it.
    for (const char* fmt : tool_commands) {
        char line[128];
        snprintf(line, sizeof line, fmt, kJffs2Tool);
        if (my_system(line) != 0)
            printf("ERROR: fail to execute command, %s!\n", line);
    }

    char path[128];
    uint32_t size = 0;
    if (!make_jffs2_image(file, kJffs2Tool, path, sizeof path, erase_size_, pad_sectors, &size)) {
        printf("Can not make jffs2 image!\n");
        set_error_reason("Make jffs2 img failed!");
        return INSTALL_FAILED;
    }

    nor_fw_desc_entry& e = entries_[SLOT_JFFS2];
    const nor_fw_desc_entry& reserved = entries_[SLOT_RESERVED];
    const nor_fw_desc_entry& video = entries_[SLOT_VIDEO];
    // Repeats the check from check_plan() with the size of the built file, which can be larger
    // than the least size assumed there.
    if (size > reserved.offset || reserved.offset - size < static_cast<uint64_t>(video.offset) + video.length) {
        printf("jffs2 image length exceeds available size!\n");
        set_error_reason("No space for jffs2 image!");
        return INSTALL_FAILED;
    }
    // The built image takes the place of the planned one, and the squashfs image below it
    // moves with it; the plan is checked again before either is written.
    const uint32_t offset = reserved.offset - size;
    // Suppose 0xC0000 bytes were planned below 0xEE0000 and the built image has 0x140000. It then
    // starts at 0xDA0000, and a squash image of 0x400000 moves from 0xA20000 down to 0x9A0000.
    // Without the second move, the later write of the squash image would no longer match its
    // planned extent.
    plan_.move("jffs2 image", offset, size);
    if (const PlanExtent* squash = plan_.find("squash image"))
        plan_.move("squash image", static_cast<uint64_t>(offset) - squash->length, squash->length);
    std::string problem;
    if (!plan_.check(&problem)) {
        printf("ERROR: %s!\n", problem.c_str());
        printf("jffs2 image length exceeds available size!\n");
        set_error_reason("No space for jffs2 image!");
        return INSTALL_FAILED;
    }
    e.type = NOR_IMAGE_JFFS2;
    e.offset = offset;
    uint32_t sum = 0, count = 0;
    if (!within_plan("jffs2 image", e.offset, size))
        return INSTALL_FAILED;
    // A count that differs from the size is treated as a failure too, so the entry never describes
    // an image that was only partly copied.
    if (update_image_from_file_region(flash_->fd(), e.offset, path, 0, size, &sum, &count) != 0 || count != size) {
        printf("Can not update image from %s!\n", path);
        set_error_reason("update from %s failed!", path);
        return INSTALL_FAILED;
    }
    e.checksum = sum;
    e.length = count;
    e.paddings = e.length;
    e.version = get_image_version(image);
    printf("Image offset: 0x%x\n", e.offset);
    printf("Image length: 0x%x\n", e.length);
    printf("Image paddings: 0x%x\n", e.paddings);
    printf("Image checksum: 0x%x\n", e.checksum);
    // The tarball and the built image are deleted only once the image is in the flash and its
    // entry is filled.
    remove_file(file);
    remove_file(path);
    return 0;
}

// Stores the header and entries that describe the images now on the flash. It belongs after the
// last image, because the checksums, lengths and versions are filled in by the install steps.
int NorInstall::write_table()
{
    nor_fw_desc_entry table[NOR_TABLE_ENTRIES];
    memcpy(table, entries_, sizeof table);
    // The swap is done on a copy, so entries_ stays in host order. Entries past the reserved one,
    // read and swapped in read_layout(), get their stored form back here.
    for (nor_fw_desc_entry& e : table)
        swap_entry_words(e);
    header_.fw_list_len = swap32(sizeof table);
    const char* bytes = reinterpret_cast<const char*>(&header_);
    // The sum is taken over the bytes as they will be stored, so the length and the entries have
    // to be swapped before this point. It covers the header from byte 12 onward and the whole
    // table.
    uint32_t sum = get_checksum(bytes + 12, sizeof header_ - 12) +
                   get_checksum(reinterpret_cast<const char*>(table), sizeof table);
    header_.checksum = swap32(sum);

    int fd = flash_->fd();
    if (write_at(fd, 0, &header_, sizeof header_) != static_cast<int>(sizeof header_)) {
        printf("ERROR: can not write firmware description table to %s.(%s)\n", device_, strerror(errno));
        set_error_reason("fw desc table write error!");
        return INSTALL_FAILED;
    }
    if (write_at(fd, sizeof header_, table, sizeof table) != static_cast<int>(sizeof table)) {
        printf("ERROR: can not write firmware description entries to %s.(%s)\n", device_, strerror(errno));
        set_error_reason("fw desc entries write error!");
        return INSTALL_FAILED;
    }
    return 0;
}

// The four checks depend on each other in this order: the layout needs the open device, and the
// package check needs the layout, the upgrade flag and the configuration. After that, the
// signature reads as installing until the images and the table are written, so a run that breaks
// off in between does not leave the completion mark.
int NorInstall::run()
{
    // Everything is read and checked, the configuration included, before the flash is
    // marked: a package that cannot be installed leaves the flash as it was.
    if (open_flash() != 0 || read_layout() != 0 || load_configuration() != 0 || check_package() != 0)
        return INSTALL_FAILED;
    if (write_signature(kInstalling, false) != 0 || mark_table() != 0)
        return INSTALL_FAILED;
    for (const StreamImage* kind : {&kKernel, &kAudio, &kVideo}) {
        if (install_stream_image(*kind) != 0)
            return INSTALL_FAILED;
    }
    if (!(options_ & INSTALL_UPGRADE) && install_jffs2() != 0)
        return INSTALL_FAILED;
    if (install_stream_image(kSquash) != 0 || write_table() != 0)
        return INSTALL_FAILED;
    return write_signature(kComplete, true);
}

// Runs a command whose status only matters to the log.
void run_quietly(const char* fmt, const char* value)
{
    // The format must hold exactly one %s, which receives the value already quoted for the shell.
    // A command that format_command() rejects is silently not run.
    char command[512];
    if (format_command(command, sizeof command, fmt, shell_quote(value).c_str()))
        my_system(command);
}

}  // namespace

int update_nor_xml(const char* package, const char* url, const char* mtd_name, int options)
{
    // The object lives only for this call, and its destructor closes the device whichever step
    // ended the run.
    NorInstall install(package, url, mtd_name, options);
    return install.run();
}

// Builds the image file from the tarball and returns out, which then holds the file's path, or
// null on failure. The size is set only on success. The caller removes the image file after use.
char* make_jffs2_image(const char* tarball, const char* tool, char* out, int out_len, uint32_t erase_size,
                       uint32_t pad_sectors, uint32_t* size)
{
    // A folder left by an interrupted run would add its files to the image: start empty.
    run_quietly("rm -rf %s", kJffs2Dir);
    run_quietly("mkdir %s", kJffs2Dir);
    printf("extract %s to %s...\n", tarball, kJffs2Dir);
    char command[512];
    if (!format_command(command, sizeof command, "tar jxvf %s -C %s", shell_quote(tarball).c_str(), kJffs2Dir))
        return nullptr;
    if (my_system(command) != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        set_error_reason("extract %s error!", tarball);
        return nullptr;
    }
    snprintf(out, static_cast<size_t>(out_len), "%s", kJffs2Image);
    // The padding is passed in bytes: 9 blocks of 0x10000 give --pad=589824. The erase size also
    // serves as the page size.
    if (!format_command(command, sizeof command, "%s --pagesize=%u --eraseblock=%u --pad=%u -d %s -o %s",
                        shell_quote(tool).c_str(), erase_size, erase_size, pad_sectors * erase_size, kJffs2Dir,
                        shell_quote(out).c_str()))
        return nullptr;
    if (my_system(command) != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        set_error_reason("mkfs.jffs2 error!");
        return nullptr;
    }
    // The size is taken from the finished file because the padding sets only a lower bound:
    // content that needs more room makes the image larger.
    struct stat st;
    if (stat(out, &st) != 0) {
        printf("Can not stat %s!\n", out);
        return nullptr;
    }
    *size = static_cast<uint32_t>(st.st_size);
    printf("Removing %s...\n", kJffs2Dir);
    run_quietly("rm -rf %s", kJffs2Dir);
    return out;
}

// Returns 0 if the audio image may be installed, and INSTALL_FAILED if it is the refused build or
// could not be examined. It unpacks a copy to /test_file and leaves the flash alone.
int check_audio_image(const char* stream_command, const char* audio_file)
{
    static const unsigned char kTag[8] = {0x00, 0x02, 0xB5, 0x3A, 0x00, 0x02, 0xA6, 0x68};
    static const char kRefusedBuild[] = "Apr 15 2009";
    constexpr off_t TAG_OFFSET = 0x1D6638;
    constexpr off_t DATE_OFFSET = 0x130AEC;
    const char* cleanup = "rm -rf /test_file*";

    char command[512];
    // The .lzma ending matters: unlzma expects it and drops it from the name, which is why the
    // result is opened as /test_file below.
    if (!format_command(command, sizeof command, "%s | tar -O -xvf - -- %s > /test_file.lzma", stream_command,
                        tar_member_operand(audio_file).c_str()))
        return INSTALL_FAILED;
    if (my_system(command) != 0) {
        printf("Fail to execute command, %s!\n", command);
        my_system(cleanup);
        return INSTALL_FAILED;
    }
    if (my_system("unlzma /test_file.lzma") != 0) {
        printf("Fail to execute command, %s!\n", "unlzma /test_file.lzma");
        my_system(cleanup);  // not a compressed build: nothing to examine
        return 0;
    }
    int fd = open("/test_file", O_RDONLY);
    if (fd < 0) {
        printf("ERROR: open /test_file error.(%s)\n", strerror(errno));
        my_system(cleanup);
        return INSTALL_FAILED;
    }
    // Refusal needs both matches, the tag bytes at TAG_OFFSET and the build text at DATE_OFFSET. A
    // file too short to hold either one gives a short read, which counts as no match and lets the
    // image through. A read error, by contrast, refuses it.
    int result = 0;
    unsigned char tag[8];
    // Sized without the terminating zero, 11 bytes, because the text is compared in the middle of
    // binary data where no terminator can be expected.
    char date[sizeof kRefusedBuild - 1];
    ssize_t n = pread(fd, tag, sizeof tag, TAG_OFFSET);
    if (n < 0) {
        printf("ERROR: read /test_file error.(%s)\n", strerror(errno));
        result = INSTALL_FAILED;
    } else if (n == static_cast<ssize_t>(sizeof tag) && memcmp(tag, kTag, sizeof tag) == 0) {
        n = pread(fd, date, sizeof date, DATE_OFFSET);
        if (n < 0) {
            printf("ERROR: read /test_file error.(%s)\n", strerror(errno));
            result = INSTALL_FAILED;
        } else if (n == static_cast<ssize_t>(sizeof date) && memcmp(date, kRefusedBuild, sizeof date) == 0) {
            result = INSTALL_FAILED;
        }
    }
    close(fd);
    my_system(cleanup);
    return result;
}
