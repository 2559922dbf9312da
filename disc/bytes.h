// bytes.h: big-endian fields of MMC command blocks and answers.
#ifndef DISC_BYTES_H
#define DISC_BYTES_H

#include <stdint.h>

// Values are built and split byte by byte, most significant first, so host byte order and pointer
// alignment don't matter; callers supply enough bytes.
inline uint32_t be16(const unsigned char* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
inline uint32_t be24(const unsigned char* p) { return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }
inline uint32_t be32(const unsigned char* p)
{
    // Each byte is widened before shifting, since 0x80 << 24 would overflow int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline void putBe16(unsigned char* p, uint32_t v)
{
    // Bits above 15 are dropped: 0x13E10 is stored as 3E 10.
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void putBe32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

#endif
