// cfg.h: the in-memory file-system tree of a disc slot (sorted child lists, hard-link rings,
// 16-bit big-endian names) and the layout pass that places it before the volume is written.
#ifndef IO_UDFACCESS_CFG_H
#define IO_UDFACCESS_CFG_H

#include "disc_slot.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// First block of the UDF file-system area (the root's File Entry) and of the partition.
constexpr uint32_t kLayoutFirstBlock = 274;
constexpr uint32_t kPartitionStartBlock = 272;
// The lowest partition start a volume written in place takes: right after the anchor, where
// another tool's files may begin (they must lie in the partition this library records).
constexpr uint32_t kLowestPartitionStart = 257;
// Longest name in characters: its 16-bit form must fit the one-byte length with room to spare.
constexpr uint32_t kMaxNameChars = 127;
// Path tables number parents in 16 bits.
constexpr uint32_t kMaxDirectories = 65535;
constexpr uint32_t kMaxVolumeIdChars = 30;

int CreateRoot(DvdDisc* disc);
UdfNode* NewNode(DvdDisc* disc, int width, uint32_t nameLen, const void* name, uint32_t loc, uint32_t len,
                 uint8_t type, uint32_t perm, int8_t cgms, int8_t pSysType);
UdfNode* InsertNode(DvdDisc* disc, UdfNode* dir, int width, uint32_t nameLen, const void* name, uint32_t loc,
                    uint32_t len, uint8_t type, uint32_t perm, int8_t cgms, int8_t pSysType);
UdfNode* FindNode(UdfNode* dir, const char* name);
UdfNode* FindPrevNode(UdfNode* dir, const char* name, int* first);
int RemoveNode(DvdDisc* disc, UdfNode* prev, int first);
void FreeNode(UdfNode* node);
void FreeTree(DvdDisc* disc);
int AddLink(UdfNode* node, UdfNode* target);
int RemoveLink(UdfNode* node);
// The names in node's hard-link ring (1 outside a ring), -1 when the ring does not close.
int RingMembers(UdfNode* node);
int SetVolumeId(DvdDisc* disc, const char* text);
// The layout pass alone: blocks, sizes, path tables, volume identifier. Fails where the file
// structure's ECC blocks meet a file's data, unless checkFiles is false (a layout to size it).
int LayoutTree(DvdDisc* disc, const char* volumeId, bool checkFiles = true);
// The layout pass, then the fixed volume structures written (the file structure follows with
// WriteFileStructure).
int LayoutVolume(DvdDisc* disc, const char* volumeId);
// The first block past the file structure of a tree as read from the disc.
uint32_t StructureAreaEnd(DvdDisc* disc);
// The blocks a tree as read or laid out points at: File Set Descriptor, File Entries,
// identifiers, path tables, the ISO9660 folders (from the root's, sized as this layout sizes
// them, or where the tree read them) and the data of every file; appended to *out.
void TreeExtents(DvdDisc* disc, std::vector<BlockExtent>* out);
int SortPath(DvdDisc* disc);
void DumpTree(const UdfNode* node);
void FreeDirList(DvdDisc* disc);

// Names.
int memcpy16(uint8_t* dst, const void* src, int width, uint32_t count);
int CompareName(const uint8_t* a, uint32_t aLen, const void* b, int bWidth, uint32_t bLen);
void Name16To8(char* dst, const uint8_t* name, uint32_t chars);
void Name8To16(uint8_t* dst, const char* name, uint32_t chars);
void UpperName(uint8_t* dst, const uint8_t* name, uint32_t bytes);
void PrintName8(const char* name, uint32_t len);
void PrintName16(const uint8_t* name, uint32_t bytes);

// True when a 16-bit name holds a character above 0xFF (it needs 16-bit UDF identifiers).
bool NameIsWide(const uint8_t* name, uint32_t bytes);
// The ISO9660 identifiers of a folder's children in list order, a file's with its version
// ";1": the name with characters above 0xFF narrowed to "_", or, where a reader would list
// it as it lists a sibling (7-Zip without ";1" and then a trailing "."; others without ";" and
// digits and the "." before them), the characters lost so numbered in decimal, widened as
// needed. Records, path tables and their sizes all take them from here.
std::vector<std::string> IsoIdentifiers(const UdfNode* dir);
// Bytes of a node's UDF File Identifier Descriptor and of its ISO9660 directory record.
uint32_t FidLength(const UdfNode* node);
uint32_t IsoRecordLength(const UdfNode* node, const std::string& identifier);
// Bytes of a directory's ISO9660 records laid out without a record crossing a sector.
uint32_t IsoDirectoryBytes(const UdfNode* dir, const UdfNode* parent);
// Places one record of the given length at *pos, moving to the next sector when it would
// cross one; returns its offset.
uint32_t IsoPlaceRecord(uint32_t* pos, uint32_t length);

// Visits the tree from root in pre-order (a node, its children's subtree, then its following
// siblings), each node with its parent (the root is its own). Siblings are iterated and the
// work list lives on the heap, so neither a wide folder nor a deep tree costs stack. Stops
// with false when visit returns false.
template <typename Visit>
bool WalkTree(UdfNode* root, Visit visit)
{
    std::vector<std::pair<UdfNode*, UdfNode*>> work{{root, root}};
    while (!work.empty()) {
        auto [node, parent] = work.back();
        work.pop_back();
        if (node != root && node->sibling)
            work.push_back({node->sibling, parent});
        if (!visit(node, parent))
            return false;
        if (node->type == kNodeDirectory && node->child)
            work.push_back({node->child, node});
    }
    return true;
}

#endif
