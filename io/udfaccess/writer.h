// writer.h: the volume writer: the fixed UDF 1.02 and ISO9660 volume structures (blocks 0 to
// 271) and the file structure at the blocks the layout pass gave (File Set Descriptor, File
// Entries, identifiers, path tables, ISO9660 directory records), in whole ECC blocks.
#ifndef IO_UDFACCESS_WRITER_H
#define IO_UDFACCESS_WRITER_H

#include "cfg.h"
#include "disc_slot.h"

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kLvidBlock = 64;
// Where the integrity sequence goes when the volume on the disc has it at kLvidBlock.
constexpr uint32_t kLvidAltBlock = 96;
constexpr uint32_t kAnchorBlock = 256;
constexpr uint32_t kMainVdsBlock = 32;
constexpr uint32_t kReserveVdsBlock = 48;
constexpr uint32_t kFirstUniqueId = 261;
// Largest extent one short allocation descriptor records (30-bit length, whole blocks).
constexpr uint32_t kMaxExtentBytes = 0x40000000u - kBlockSize;

int WriteVolumeStructures(DvdDisc* disc);
// An Anchor Volume Descriptor Pointer recorded at block location (into its 2048 bytes).
void WriteAnchor(uint8_t* d, uint32_t location);
// The anchor ECMA-167 asks for at the end of a volume besides block 256: on a write-once disc
// being finalised, in the last block of one ECC block at its next writable address, which the
// close makes the disc's last. 0 (nothing to do elsewhere), or -1 when the write failed.
int WriteEndAnchors(DvdDisc* disc);
// Before a write-once disc's reserved track goes home: the anchor at 256 (remapped, with a new
// RSAT) names a reserve sequence at the end of the data, and the main sequence is copied there,
// so that the volume's last structures are the reserve and then the end anchor. A finalisation
// cut short at any write resumes from what the anchor names. 0, or -1 on a failed read or write.
int WriteEndReserve(DvdDisc* disc);
void WriteVds(DvdDisc* disc, uint8_t* buffer, uint32_t block);
void WriteIsoPvd(DvdDisc* disc, uint8_t* d);
void WriteUdfPvd(DvdDisc* disc, uint8_t* d, uint32_t block);
void WriteIuvd(DvdDisc* disc, uint8_t* d, uint32_t block);
void WritePd(DvdDisc* disc, uint8_t* d, uint32_t block);
void WriteLvd(DvdDisc* disc, uint8_t* d, uint32_t block);
void WriteUsd(uint8_t* d, uint32_t block);
void WriteTd(uint8_t* d, uint32_t location);
int WriteLvid(DvdDisc* disc, uint8_t* d, uint32_t block);

int WriteFileStructure(DvdDisc* disc);
int WriteDirArea(DvdDisc* disc);
int WriteFsd(DvdDisc* disc, uint8_t* d, uint32_t block);
// Fills a File Entry for the node at partition block `at`; returns its CRC length plus 16.
uint32_t WriteFileEntry(DvdDisc* disc, uint8_t* d, const UdfNode* node, uint32_t at, uint64_t uniqueId);
void WriteEaSpace(uint8_t* ea, uint32_t at, int8_t cgms, int8_t pSysType);
uint16_t EaHeaderChecksum(const uint8_t* attribute);
// Fills a File Identifier Descriptor (parent entry when node is null... see characteristics)
// beginning in partition block `at`; returns its padded length.
uint32_t WriteFid(uint8_t* d, uint8_t characteristics, const UdfNode* node, uint32_t at,
                  uint32_t partitionStart = kPartitionStartBlock);
// One ISO9660 directory record into d; its length.
uint32_t WriteIsoRecord(uint8_t* d, uint32_t extent, uint32_t size, int64_t when, uint8_t flags, const char* name,
                        uint32_t nameLen, int8_t cgms, int8_t pSysType);

#endif
