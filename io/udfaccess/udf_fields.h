// udf_fields.h: the fields shared by the UDF and ISO9660 writer and parser: byte-order
// writers, descriptor tags with their checksum and CRC, entity identifiers, character sets,
// dstrings and timestamps.
#ifndef IO_UDFACCESS_UDF_FIELDS_H
#define IO_UDFACCESS_UDF_FIELDS_H

#include <stddef.h>
#include <stdint.h>

// Descriptor tag identifiers.
enum : uint16_t {
    kTagPvd = 1,
    kTagAnchor = 2,
    kTagIuvd = 4,
    kTagPd = 5,
    kTagLvd = 6,
    kTagUsd = 7,
    kTagTd = 8,
    kTagLvid = 9,
    kTagFsd = 256,
    kTagFid = 257,
    kTagFileEntry = 261,
    kTagEaHeader = 262,
};

void PutLE16(uint8_t* p, uint32_t v);
void PutLE32(uint8_t* p, uint32_t v);
void PutLE64(uint8_t* p, uint64_t v);
void PutBE16(uint8_t* p, uint32_t v);
void PutBE32(uint8_t* p, uint32_t v);
uint32_t GetLE16(const uint8_t* p);
uint32_t GetLE32(const uint8_t* p);
uint64_t GetLE64(const uint8_t* p);

uint8_t TagChecksum(const uint8_t* tag);
uint16_t TagCrc(const uint8_t* bytes, size_t length);
// Fills a descriptor's tag (version 2, serial 0) and seals it: CRC over crcLength bytes after
// the tag, then the checksum.
void SealTag(uint8_t* d, uint16_t id, uint32_t location, uint16_t crcLength);

// Entity identifier of 32 bytes: flags, identifier text, suffix bytes.
void PutRegid(uint8_t* p, uint8_t flags, const char* id, const uint8_t* suffix, size_t suffixLen);
void PutDomainId(uint8_t* p);
void PutImplId(uint8_t* p);
void PutCharspec(uint8_t* p);
// A dstring field of size bytes from a compression-8 head (identifier 8, text): last byte is
// the length.
void PutDstring(uint8_t* p, size_t size, const uint8_t* head);

// Forms of one time: ECMA-167 timestamp (12 bytes), ISO9660 17-character date, 7-byte date.
// Each records the local time with its real offset from UTC.
void MakeTimestamps(int64_t when, uint8_t* ecma, uint8_t* iso17, uint8_t* iso7);
// The time of an ECMA-167 timestamp or a 7-byte ISO9660 date, its offset from UTC applied (a
// timestamp without one is taken as local time); -1 when the fields are no date.
int64_t ReadEcmaTimestamp(const uint8_t* ecma);
int64_t ReadIso7Date(const uint8_t* iso7);

#endif
