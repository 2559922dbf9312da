// felics_encode.h: the tests' own FELICS encoder, written from the coding on docs/engines.md:
// a channel coded with its size prefix, and a bitstream buffer (magic, parameter, coded bytes).
#ifndef TESTS_SUPPORT_FELICS_ENCODE_H
#define TESTS_SUPPORT_FELICS_ENCODE_H

#include <cstdint>
#include <vector>

namespace testfelics {

// One channel of a width x height picture (values row by row), size prefix included.
std::vector<uint8_t> encode_channel(uint32_t width, uint32_t height, const std::vector<uint8_t>& values);

// A whole buffer: "FLCS", the big-endian count of coded bytes, then the coded channel.
std::vector<uint8_t> encode_buffer(uint32_t width, uint32_t height, const std::vector<uint8_t>& values);

}  // namespace testfelics

#endif
