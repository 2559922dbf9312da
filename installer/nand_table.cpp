// nand_table.cpp: the NAND flash description table: entry sizes, the working copy and its
// stored form with the byte-sum checksum, the old table read back, and the chip option probe.
#include "nand_table.h"

#include "package.h"
#include "pli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Converts the NAND description table between its packed flash bytes, whose words are mostly
// big-endian, and structs in processor order. For a new table, callers fill the slots of a
// NandTable, where a zero length marks a slot as empty, and encode() packs the used ones and
// computes the byte sum. For an old table, OldNandTable takes the partition count and entry size
// from the header or from set_layout(), and each later lookup derives its position from those two.
// The resume functions reuse the header's checksum field while an installation is in progress.
uint32_t nand_entry_size(uint8_t version)
{
    switch (version) {
    case NAND_TABLE_V1:
        return 32;
    case NAND_TABLE_V11:
        return 96;
    case NAND_TABLE_V21:
        return 320;
    default:
        return 0;
    }
}

// The stride here is that of the working block, not of the flash: version 1 stores 32 bytes per
// entry but still occupies 96-byte slots, so slot 2 starts at byte 192. Use nand_entry_size() for
// stored positions.
uint8_t* get_fw_entry(uint8_t version, uint8_t* block, int i)
{
    switch (version) {
    case NAND_TABLE_V1:
    case NAND_TABLE_V11:
        return block + 96 * i;
    case NAND_TABLE_V21:
        return block + 320 * i;
    default:
        return nullptr;
    }
}

int check_chip_option()
{
    const uint32_t addresses[] = {0xb8000318, 0xb8000304, 0xb8000300};
    volatile uint32_t* r[3];
    for (int i = 0; i < 3; i++) {
        r[i] = pli_getRegisterAddress(addresses[i]);
        if (!r[i]) {
            // Without the register window nothing asks for the other form.
            printf("ERROR: can not read chip option register 0x%x!\n", addresses[i]);
            return 1;
        }
    }
    // The tests run in this order: bit 0 of the first register clear gives 0; otherwise bit 2 of
    // the second clear gives 1; only with both set does bit 28 of the third decide, set giving 0.
    if (!(*r[0] & 0x1))
        return 0;
    if (!(*r[1] & 0x4))
        return 1;
    return (*r[2] & 0x10000000) ? 0 : 1;
}

std::string mount_point_text(const part_desc_entry& p)
{
    return std::string(p.mount_point, strnlen(p.mount_point, sizeof p.mount_point));
}

// The slot block starts zeroed, so every slot counts as empty until its length is set. The version
// must be one of the three known ones, because fw() dereferences what get_fw_entry() returns.
NandTable::NandTable(uint8_t version) : version_(version), slots_(static_cast<size_t>(NAND_FW_SLOTS) * (version == NAND_TABLE_V21 ? 320 : 96))
{
}

nand_fw_desc_entry& NandTable::fw(int slot)
{
    return *reinterpret_cast<nand_fw_desc_entry*>(get_fw_entry(version_, slots_.data(), slot));
}

nand_fw_hash_21* NandTable::hash(int slot)
{
    if (version_ != NAND_TABLE_V21)
        return nullptr;
    return reinterpret_cast<nand_fw_hash_21*>(get_fw_entry(version_, slots_.data(), slot) + sizeof(nand_fw_desc_entry));
}

int NandTable::stored_partitions() const
{
    int n = 0;
    for (const part_desc_entry& p : partitions_)
        n += p.length != 0;
    return n;
}

int NandTable::stored_entries()
{
    int n = 0;
    for (int i = 0; i < NAND_FW_SLOTS; i++)
        n += fw(i).length != 0;
    return n;
}

std::string NandTable::encode()
{
    const uint32_t entry_size = nand_entry_size(version_);
    // Holds the header's 32 bytes for now; they are replaced below once the lists are complete.
    std::string out(reinterpret_cast<const char*>(&header_), sizeof header_);
    for (const part_desc_entry& p : partitions_) {
        if (p.length == 0)
            continue;
        part_desc_entry be = p;
        be.length = swap32(be.length);
        out.append(reinterpret_cast<const char*>(&be), sizeof be);
    }
    for (int i = 0; i < NAND_FW_SLOTS; i++) {
        if (fw(i).length == 0)
            continue;
        // Takes only the stored size, so a version 1 entry drops the last 64 bytes of its 96-byte
        // slot.
        std::string entry(reinterpret_cast<const char*>(&fw(i)), entry_size);
        nand_fw_desc_entry be = fw(i);
        swap_entry_words(be);
        entry.replace(0, sizeof be, reinterpret_cast<const char*>(&be), sizeof be);
        if (nand_fw_hash_21* h = hash(i)) {
            // The hashed length stays in the processor's order, which the boot code takes as little-endian.
            uint32_t n = h->hashed_length;
            for (int b = 0; b < 4; b++)
                entry[sizeof be + static_cast<size_t>(b)] = static_cast<char>(n >> (8 * b));
        }
        out += entry;
    }
    nand_fw_desc_header be = header_;
    // The three lengths come from header_ as the caller set them; they are not computed from the
    // slots packed above.
    be.table_area_len = swap32(be.table_area_len);
    be.part_list_len = swap32(be.part_list_len);
    be.fw_list_len = swap32(be.fw_list_len);
    out.replace(0, sizeof be, reinterpret_cast<const char*>(&be), sizeof be);
    // The sum starts at byte 12, after the 8-byte magic and the checksum itself, and covers the
    // lengths as stored, so they must be swapped and in place first.
    uint32_t sum = get_checksum(out.data() + 12, static_cast<uint32_t>(out.size() - 12));
    be.checksum = swap32(sum);
    out.replace(0, sizeof be, reinterpret_cast<const char*>(&be), sizeof be);
    header_.checksum = sum;
    return out;
}

OldNandTable::OldNandTable(std::string bytes) : bytes_(std::move(bytes))
{
    // Input shorter than 32 bytes leaves the rest of the header zero.
    memcpy(&header_, bytes_.data(), std::min(bytes_.size(), sizeof header_));
    uint32_t count = swap32(header_.part_list_len) / NAND_PARTITION_SIZE;
    // A list length of 240 gives 240 / 48 = 5 partitions. More than six is taken as no partitions,
    // and so is the zero length of an in-progress header, until set_layout() supplies the count.
    partitions_ = count <= NAND_PARTITION_SLOTS ? static_cast<int>(count) : 0;
    entry_size_ = nand_entry_size(header_.table_version);
}

void OldNandTable::set_layout(int partitions, uint32_t entry_size)
{
    partitions_ = partitions;
    entry_size_ = entry_size;
}

bool OldNandTable::partition(int i, part_desc_entry* out) const
{
    // Checked against the bytes read, not against partitions_, so an index past the last partition
    // can land in the firmware entries.
    size_t at = NAND_HEADER_SIZE + NAND_PARTITION_SIZE * static_cast<size_t>(i);
    if (i < 0 || at + sizeof *out > bytes_.size())
        return false;
    memcpy(out, bytes_.data() + at, sizeof *out);
    out->length = swap32(out->length);
    return true;
}

bool OldNandTable::fw(int j, nand_fw_desc_entry* out) const
{
    // With 5 partitions and 320-byte entries, entry 2 starts at 32 + 240 + 640 = 912. Only its
    // first 32 bytes need to have been read.
    size_t at = NAND_HEADER_SIZE + NAND_PARTITION_SIZE * static_cast<size_t>(partitions_) +
                static_cast<size_t>(j) * entry_size_;
    if (j < 0 || at + sizeof *out > bytes_.size())
        return false;
    memcpy(out, bytes_.data() + at, sizeof *out);
    swap_entry_words(*out);
    return true;
}

namespace {

// Slot order of the raw images' entry types; -1 for any other type.
int raw_slot_of(uint8_t type)
{
    switch (type) {
    case NAND_IMAGE_KERNEL: return FW_KERNEL;
    case NAND_IMAGE_AUDIO: return FW_AUDIO;
    case NAND_IMAGE_VIDEO: return FW_VIDEO;
    case NAND_IMAGE_AUDIO_FILE: return FW_AUDIO_FILE;
    case NAND_IMAGE_VIDEO_FILE: return FW_VIDEO_FILE;
    default: return -1;
    }
}

}  // namespace

int OldNandTable::raw_entries() const
{
    // Raw area 0 records 3 + its files as its count, also when an image is missing and not
    // stored, so its stored entries are counted by their types: the leading run of raw
    // image entries, in slot order.
    int n = 0, last = -1;
    nand_fw_desc_entry e;
    while (n < FW_ROOT && fw(n, &e)) {
        int slot = raw_slot_of(e.type);
        // Slots must strictly rise, so a repeated, out-of-order or non-raw type (-1) ends the run:
        // types 2, 3, 10, 6 count as 3.
        if (slot <= last)
            break;
        last = slot;
        n++;
    }
    return n;
}

// With 3 raw entries stored, partition 1 starts at index 3 and, if it counts one entry, partition
// 2 at 4.
int OldNandTable::fw_index_of_partition(int i) const
{
    part_desc_entry p;
    if (i < 0 || !partition(0, &p) || p.type != 1)
        return -1;
    const int raw = raw_entries();
    if (raw > p.entry_count)
        return -1;
    if (i == 0)
        return 0;
    // The partitions after raw area 0 store as many entries as they count.
    int index = raw;
    for (int k = 1; k < i; k++) {
        if (!partition(k, &p) || p.entry_count == 0 || p.entry_count > NAND_FW_SLOTS)
            return -1;
        index += p.entry_count;
    }
    return index < NAND_FW_SLOTS ? index : -1;
}

const char* OldNandTable::inconsistency() const
{
    if (partitions_ < 2)
        return "too few partitions";
    part_desc_entry p;
    if (!partition(0, &p) || p.type != 1)
        return "partition 0 is not the raw area";
    if (p.entry_count > FW_ROOT || raw_entries() > p.entry_count)
        return "raw area entry count";
    for (int i = 1; i < partitions_; i++) {
        nand_fw_desc_entry e;
        int index = fw_index_of_partition(i);
        if (!partition(i, &p) || p.entry_count != 1 || index < 0 || !fw(index, &e))
            return "entry counts";
        const bool last = i == partitions_ - 1;
        // The last partition must be a raw-type area with a reserved entry; each one between must
        // be a file system whose entry type equals its fs_type.
        if (last ? p.type != 1 || e.type != NAND_IMAGE_RESERVED : p.type != 2 || e.type != p.fs_type)
            return "entry types";
    }
    return nullptr;
}

NandResume read_resume_record(const nand_fw_desc_header& header)
{
    NandResume r;
    const auto* b = reinterpret_cast<const uint8_t*>(&header.checksum);
    // The magic is tested first because a finished table's checksum could happen to look like a
    // record.
    if (memcmp(header.magic, "KELMAR__", 8) == 0 || b[0] != 'R' || (b[1] != 'U' && b[1] != 'N') || b[2] < 1 ||
        b[2] > NAND_PARTITION_SLOTS)
        return r;
    r.present = true;
    r.upgrade = b[1] == 'U';
    r.partitions = b[2];
    return r;
}

// The bytes are set by address, so they need no swapping. encode() would overwrite them with a
// sum.
void write_resume_record(nand_fw_desc_header& header, bool upgrade, int partitions)
{
    auto* b = reinterpret_cast<uint8_t*>(&header.checksum);
    b[0] = 'R';
    b[1] = upgrade ? 'U' : 'N';
    b[2] = static_cast<uint8_t>(partitions);
    b[3] = 0;
}
