// felics.h: the simulated engines' FELICS decoder: one coded channel of a picture (the coding
// on docs/engines.md), and a bitstream buffer read from the platform memory.
#ifndef SIM_FELICS_H
#define SIM_FELICS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The four bytes that open every bitstream buffer.
constexpr uint8_t kFelicsMagic[4] = {'F', 'L', 'C', 'S'};

struct FelicsChannel {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> values;  // width x height, row by row
};

// Decodes a channel (its size prefix and coded bits); false with the reason in *why for a
// stream that ends early or codes a value outside 0-255.
bool felics_decode(const uint8_t* bytes, size_t length, FelicsChannel* out, std::string* why);

// The buffer at physical address: its header (magic, parameter word) and the parameter's
// coded bytes, which must lie in one allocated block, decoded. *parameter answers the header
// parameter (low 27 bits) when the header could be read.
bool felics_read_buffer(uint32_t address, uint32_t* parameter, FelicsChannel* out, std::string* why);

}  // namespace sim

#endif
