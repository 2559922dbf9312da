// nor_layout.h: the NOR flash layout the boot code reads: the firmware description table,
// the boot code's parameter block and the signatures.
#ifndef INSTALLER_NOR_LAYOUT_H
#define INSTALLER_NOR_LAYOUT_H

#include <cstdint>

// The flash ends at this uncached address; the top megabyte is the boot code's.
constexpr uint32_t NOR_END_ADDRESS = 0xbfd00000;
constexpr uint32_t NOR_BOOT_CODE_ADDRESS = 0xbfc00000;
constexpr uint32_t NOR_BOOT_PARAMS_ADDRESS = 0xbfcff800;
constexpr uint32_t NOR_BOOT_PARAMS_SIZE = 0x88;
constexpr uint32_t NOR_SIGNATURE_BELOW_END = 0x100100;  // signature offset = flash size - this
constexpr uint32_t NOR_DEFAULT_RESERVE = 0x120000;
constexpr uint32_t NOR_TABLE_ENTRIES = 8;
constexpr uint32_t NOR_FIRST_IMAGE_OFFSET = 0x120;     // right after the table

// Words of the boot code's parameter block (little-endian, at these offsets).
constexpr uint32_t BOOT_PARAM_KERNEL_LENGTH = 0x38;
constexpr uint32_t BOOT_PARAM_RESCUE_START = 0x3c;
constexpr uint32_t BOOT_PARAM_RESCUE_LENGTH = 0x40;

#pragma pack(push, 1)
struct nor_fw_desc_header {
    char magic[8];          // "KELMAR__" complete, "INST____" while installing
    uint32_t checksum;      // big-endian on flash
    uint8_t table_version;  // 0
    uint8_t reserved[15];   // kept as found
    uint32_t fw_list_len;   // big-endian on flash: 0x100
};

struct nor_fw_desc_entry {
    uint8_t type;  // NorImageType
    uint8_t reserved1;
    uint32_t version;
    uint32_t target_address;
    uint32_t offset;
    uint32_t length;
    uint32_t paddings;
    uint32_t checksum;
    uint8_t reserved2[6];  // bytes 26-29 of the kernel entry: the audio placement word
};
#pragma pack(pop)

static_assert(sizeof(nor_fw_desc_header) == 32);
static_assert(sizeof(nor_fw_desc_entry) == 32);

enum NorImageType : uint8_t {
    NOR_IMAGE_EMPTY = 0,
    NOR_IMAGE_RESERVED = 1,
    NOR_IMAGE_KERNEL = 2,
    NOR_IMAGE_AUDIO = 3,
    NOR_IMAGE_VIDEO = 4,
    NOR_IMAGE_JFFS2 = 5,
    NOR_IMAGE_SQUASH = 6,
};

// Entry slots of the table.
enum NorSlot { SLOT_KERNEL = 0, SLOT_AUDIO = 1, SLOT_VIDEO = 2, SLOT_SQUASH = 3, SLOT_JFFS2 = 4, SLOT_RESERVED = 5 };

#endif
