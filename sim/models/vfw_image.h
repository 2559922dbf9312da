// vfw_image.h: the stand-in format of the video processor's firmware image, which the
// simulated video processor boots and sim/show/vfw_image.cpp (vfw-image) makes: a 12-byte header
// (the magic "VPFW", the payload's length and the CRC-32 of the payload, both big-endian)
// followed by the payload.
#ifndef SIM_VFW_IMAGE_H
#define SIM_VFW_IMAGE_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace sim {

constexpr uint8_t kVfwMagic[4] = {'V', 'P', 'F', 'W'};
constexpr size_t kVfwHeader = 12;

inline uint32_t vfw_be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint32_t vfw_checksum(const uint8_t* payload, size_t length)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        crc = crc32(crc, payload, piece);
        payload += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// Checks the image at bytes, of which room bytes are readable: true with the payload's
// length, or false with the reason.
inline bool vfw_check(const uint8_t* bytes, uint64_t room, uint32_t* length, std::string* why)
{
    if (room < kVfwHeader) {
        *why = "no room for the image's header";
        return false;
    }
    if (std::memcmp(bytes, kVfwMagic, 4) != 0) {
        *why = "no image magic";
        return false;
    }
    *length = vfw_be32(bytes + 4);
    if (*length > room - kVfwHeader) {
        *why = "the image's length " + std::to_string(*length) + " runs past the memory";
        return false;
    }
    if (vfw_checksum(bytes + kVfwHeader, *length) != vfw_be32(bytes + 8)) {
        *why = "the image's checksum does not match";
        return false;
    }
    return true;
}

}  // namespace sim

#endif
