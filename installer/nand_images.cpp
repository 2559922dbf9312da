// nand_images.cpp: the raw images of a NAND installation (kernel, audio and video firmware,
// audio and video files), placed upwards from the end of the table in whole erase blocks and
// copied from the package into the block device with dd; a gap for the package copy follows.
#include "nand_install.h"

#include "config.h"
#include "installer.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct RawImage {
    const char* type;  // in configuration.xml
    int slot;
    uint8_t entry_type;
    const char* name;  // "kernel image", ...
    const char* short_name;  // in the target address messages
    bool file;         // an audio or video file
};

const RawImage kRawImages[] = {
    {"linuxKernel", FW_KERNEL, NAND_IMAGE_KERNEL, "kernel image", "kernel", false},
    {"audioKernel", FW_AUDIO, NAND_IMAGE_AUDIO, "audio image", "audio", false},
    {"videoKernel", FW_VIDEO, NAND_IMAGE_VIDEO, "video image", "video", false},
    {"audioFile", FW_AUDIO_FILE, NAND_IMAGE_AUDIO_FILE, "audio file", "audio file", true},
    {"videoFile", FW_VIDEO_FILE, NAND_IMAGE_VIDEO_FILE, "video file", "video file", true},
};

}  // namespace

const char* raw_image_name(int slot)
{
    for (const RawImage& kind : kRawImages) {
        if (kind.slot == slot)
            return kind.name;
    }
    return "";
}

bool NandInstall::member_size(const char* file, uint32_t* size, const char* what_fmt, const char* what)
{
    int nested = 0;
    MemberKind kind = MemberKind::Regular;
    int found = find_member_size(member_count_, members_, file, size, &nested, &kind);
    if (found == 0 && !member_usable(file, kind))
        return false;
    if (found == 0 && nested > 0) {
        // tar -O of the name writes the folder's members too, in archive order.
        printf("ERROR: member %s is also a folder of %d members in the package!\n", file, nested);
        set_error_reason("Duplicate member %s!", file);
        return false;
    }
    if (found == 0)
        return true;
    if (found > 0) {
        // tar would write every copy: the member's size says nothing of what would be written.
        printf("ERROR: member %s is stored %d times in the package!\n", file, found);
        set_error_reason("Duplicate member %s!", file);
        return false;
    }
    // The messages name "kernel image" for a raw image, "<file> image" for a file system.
    std::string name = std::string(what) + (strcmp(what_fmt, "%s image") == 0 ? " image" : "");
    printf("Can not get %s size!\n", name.c_str());
    set_error_reason("Get %s size failed!", name.c_str());
    return false;
}

void copy_image_hash(nand_fw_hash_21* hash, const TiXmlElement* image, uint32_t size, uint8_t flag)
{
    const char* text = child_text(image, "kovasha1_rsa_hashValue");
    if (!hash || !text)
        return;
    hash->hashed_length = size;
    hash->hash_flag = flag;
    // NUL-padded; 256 characters fill it without a terminator, a longer text is cut.
    memset(hash->hash, 0, sizeof hash->hash);
    memcpy(hash->hash, text, strnlen(text, sizeof hash->hash));
}

int NandInstall::plan_raw_images()
{
    int files_done = missing_files_;
    for (const RawImage& kind : kRawImages) {
        const TiXmlElement* image = find_image_by_type(nand_, kind.type);
        if (!image)
            continue;
        const char* file = child_text(image, "fileName");
        if (!file) {
            printf("Can not find file name for %s type! Skip!\n", kind.name);
            continue;
        }
        printf("Image type: %s\n", kind.type);
        printf("Image name: %s\n", file);
        const char* target = child_text(image, "targetAddress");
        if (!target) {
            printf("Can not find %s targetAddress!\n", kind.short_name);
            set_error_reason("%s targetAddress not found!", kind.short_name);
            return INSTALL_FAILED;
        }
        uint32_t size = 0;
        if (!member_size(file, &size, "%s", kind.name))
            return INSTALL_FAILED;
        copy_image_hash(table_->hash(kind.slot), image, size, 0);

        nand_fw_desc_entry& e = table_->fw(kind.slot);
        e.type = kind.entry_type;
        e.flags = 0x80;
        e.version = get_image_version(image);
        e.target_address = parse_hex(target);
        e.offset = low_;
        e.length = size;
        e.paddings = round_up(size);
        e.checksum = 0;
        raw_files_[kind.slot] = file;

        // Every sum is checked against the room left, so that no offset can wrap.
        part_desc_entry& raw = table_->partition(PART_RAW);
        const bool past_4g = size > e.paddings;  // rounded past 4 GiB
        const uint64_t low = static_cast<uint64_t>(low_) + e.paddings;
        if (kind.file) {
            raw.entry_count++;
            files_done++;
        }
        bool gap = (kind.slot == FW_VIDEO && files_done == 2) || (kind.file && files_done == 2);
        uint64_t gap_size = gap ? static_cast<uint64_t>(erase_) * 12 + new_etc_size_ : 0;
        if (past_4g || low + gap_size > high_) {
            printf("%s length exceeds available size!\n", kind.name);
            if (!kind.file)
                printf("flash_limited_offset_low 0x%x flash_limited_offset_high 0x%x\n", low_, high_);
            set_error_reason("No space for %s!", kind.name);
            return INSTALL_FAILED;
        }
        if (!clear_of_copy(e.offset, low, kind.name))
            return INSTALL_FAILED;
        low_ = static_cast<uint32_t>(low + gap_size);
        raw.length = low_;
        printf("partition length: 0x%x\n", raw.length);
        print_entry(kind.slot);
    }
    return 0;
}

int NandInstall::write_raw_images()
{
    for (const RawImage& kind : kRawImages) {
        const nand_fw_desc_entry& e = table_->fw(kind.slot);
        if (e.length == 0)
            continue;
        if (!write_member_dd(kind.name, raw_files_[kind.slot].c_str(), e.offset, e.length)) {
            set_error_reason("Write %s image error!", kind.type);
            return INSTALL_FAILED;
        }
    }
    return 0;
}
