// nand_table.h: the NAND flash description table that the boot code reads at 16 MiB: its
// byte format in versions 1, 0x11 and 0x21, the installer's working copy, the old table as
// read back, the checksum and the chip option probe that decides the version.
#ifndef INSTALLER_NAND_TABLE_H
#define INSTALLER_NAND_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t NAND_TABLE_OFFSET = 0x1000000;
constexpr int NAND_PARTITION_SLOTS = 6;
constexpr int NAND_FW_SLOTS = 10;
constexpr uint32_t NAND_HEADER_SIZE = 32;
constexpr uint32_t NAND_PARTITION_SIZE = 48;
constexpr uint32_t NAND_MOUNT_POINT_SIZE = 32;
// The longest table: six partitions and ten version-0x21 entries (3520 bytes).
constexpr uint32_t NAND_TABLE_MAX = NAND_HEADER_SIZE + NAND_PARTITION_SLOTS * NAND_PARTITION_SIZE + NAND_FW_SLOTS * 320;

constexpr uint8_t NAND_TABLE_V1 = 1;
constexpr uint8_t NAND_TABLE_V11 = 0x11;
constexpr uint8_t NAND_TABLE_V21 = 0x21;

// Firmware entry types.
enum NandImageType : uint8_t {
    NAND_IMAGE_RESERVED = 0,
    NAND_IMAGE_KERNEL = 2,
    NAND_IMAGE_AUDIO = 3,
    NAND_IMAGE_VIDEO = 4,
    NAND_IMAGE_SQUASH = 6,
    NAND_IMAGE_YAFFS2 = 9,
    NAND_IMAGE_AUDIO_FILE = 10,
    NAND_IMAGE_VIDEO_FILE = 11,
};

// Partition slots and firmware slots of the working copy.
enum NandPartitionSlot { PART_RAW = 0, PART_ROOT = 1, PART_RESOURCE = 2, PART_USER = 3, PART_ETC = 4, PART_RESERVED = 5 };
enum NandFwSlot {
    FW_KERNEL = 0, FW_AUDIO = 1, FW_VIDEO = 2, FW_AUDIO_FILE = 3, FW_VIDEO_FILE = 4,
    FW_ROOT = 5, FW_RESOURCE = 6, FW_USER = 7, FW_ETC = 8, FW_RESERVED = 9,
};

#pragma pack(push, 1)
struct nand_fw_desc_header {
    char magic[8];           // "KELMAR__", or the in-progress magic
    uint32_t checksum;       // big-endian in the flash
    uint8_t table_version;   // 1, 0x11 or 0x21
    uint8_t reserved[7];     // kept as read from the old table
    uint32_t table_area_len; // big-endian; 0 while installing
    uint32_t part_list_len;  // big-endian; 0 while installing
    uint32_t fw_list_len;    // big-endian; 0 while installing
};

struct part_desc_entry {
    uint8_t type;            // 1 raw area, 2 file system
    uint8_t flags;           // 0x80 raw areas
    uint32_t length;         // big-endian in the flash
    uint8_t entry_count;
    uint8_t fs_type;         // 6 squashfs, 9 yaffs2, 0 raw
    uint8_t reserved[8];
    char mount_point[NAND_MOUNT_POINT_SIZE];  // NUL-padded, not terminated at 32 characters
};

// The first 32 bytes of every firmware entry; the whole entry in version 1.
struct nand_fw_desc_entry {
    uint8_t type;
    uint8_t flags;           // bit 7 set but in the etc entry
    uint32_t version;        // the six words are big-endian in the flash
    uint32_t target_address;
    uint32_t offset;
    uint32_t length;
    uint32_t paddings;
    uint32_t checksum;
    uint8_t reserved[6];
};

// What a version-0x21 entry adds after the first 32 bytes.
struct nand_fw_hash_21 {
    uint32_t hashed_length;  // little-endian, as the processor keeps it
    uint8_t hash_flag;
    char hash[256];          // NUL-padded, not terminated at 256 characters
    uint8_t reserved[27];
};
#pragma pack(pop)

static_assert(sizeof(nand_fw_desc_header) == 32);
static_assert(sizeof(part_desc_entry) == 48);
static_assert(sizeof(nand_fw_desc_entry) == 32);
static_assert(sizeof(nand_fw_desc_entry) + sizeof(nand_fw_hash_21) == 320);

// Bytes a table of this version stores per firmware entry (32, 96, 320), 0 for another version.
uint32_t nand_entry_size(uint8_t version);
// Address of firmware slot i in the slot block: 96-byte slots for versions 1 and 0x11,
// 320-byte slots for 0x21; null for another version.
uint8_t* get_fw_entry(uint8_t version, uint8_t* block, int i);
// The chip option probe: 0 asks for a version-0x21 table.
int check_chip_option();
// A mount point field as text (bounded: it may lack its terminator).
std::string mount_point_text(const part_desc_entry& p);

// The installer's working copy of the new table.
class NandTable {
public:
    explicit NandTable(uint8_t version);

    uint8_t version() const { return version_; }
    nand_fw_desc_header& header() { return header_; }
    part_desc_entry& partition(int slot) { return partitions_[slot]; }
    nand_fw_desc_entry& fw(int slot);
    // The version-0x21 part of a slot, null in the other versions.
    nand_fw_hash_21* hash(int slot);

    int stored_partitions() const;
    int stored_entries();
    // The table as stored: big-endian words, checksum filled, only the non-empty slots, in
    // slot order. The working copy itself is left in processor order.
    std::string encode();

private:
    uint8_t version_;
    nand_fw_desc_header header_ = {};
    part_desc_entry partitions_[NAND_PARTITION_SLOTS] = {};
    std::vector<uint8_t> slots_;
};

// The old table as read from the flash (a prefix of it when the flash holds less).
class OldNandTable {
public:
    OldNandTable() = default;
    explicit OldNandTable(std::string bytes);

    const nand_fw_desc_header& header() const { return header_; }
    uint8_t version() const { return header_.table_version; }
    bool valid_version() const { return nand_entry_size(version()) != 0; }
    // Partition count and the entry size with which the entries were written.
    int partitions() const { return partitions_; }
    uint32_t entry_size() const { return entry_size_; }
    void set_layout(int partitions, uint32_t entry_size);

    // Entries in processor order; false when the bytes read do not reach them.
    bool partition(int i, part_desc_entry* out) const;
    bool fw(int j, nand_fw_desc_entry* out) const;
    // Raw image entries stored at the start of the list (types in slot order).
    int raw_entries() const;
    // Index of the first firmware entry of partition i: the raw entries stored, then the
    // entries the partitions between count; -1 when the counts do not add up.
    int fw_index_of_partition(int i) const;
    // Null when the lists read as the installer writes them: the raw area first, one entry
    // per file system of the partition's type, the reserved area last; else what is wrong.
    const char* inconsistency() const;

private:
    std::string bytes_;
    nand_fw_desc_header header_ = {};
    int partitions_ = 0;
    uint32_t entry_size_ = 0;
};

// While an installation runs, the checksum field of the table page (which has no lists to
// cover then) records what a later run needs to continue it: "R", then "U" for an upgrade
// or "N" for a new installation, then the old table's partition count.
struct NandResume {
    bool present = false;
    bool upgrade = false;
    int partitions = 0;
};
NandResume read_resume_record(const nand_fw_desc_header& header);
void write_resume_record(nand_fw_desc_header& header, bool upgrade, int partitions);

#endif
