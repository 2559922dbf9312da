// felics_encode.cpp: the tests' FELICS encoder (see felics_encode.h), independent of the
// simulated engines' decoder.
#include "felics_encode.h"

#include <algorithm>
#include <array>

namespace testfelics {
namespace {

// Codes one channel of bytes losslessly as a bit stream, pixel by pixel in row order. Each pixel
// is predicted from two neighbours already coded: a value between them gets a short in-range code,
// one outside gets a Rice code whose parameter adapts to past costs. Bits collects the output high
// bit first and pads the last byte with zeros. The buffer form puts an 8-byte header before it.
struct Bits {
    std::vector<uint8_t> bytes;
    int used = 8;
    void put(uint32_t value, uint32_t count)
    {
        for (uint32_t i = count; i-- > 0;) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= static_cast<uint8_t>((value >> i & 1) << (7 - used));
            ++used;
        }
    }
};

}  // namespace

std::vector<uint8_t> encode_channel(uint32_t width, uint32_t height, const std::vector<uint8_t>& v)
{
    Bits out;
    out.put(width, 16);
    out.put(height, 16);
    // One row for each neighbour difference, holding the total bits each parameter k from 0 to 7
    // would have cost so far.
    std::vector<std::array<uint64_t, 8>> cost(256, std::array<uint64_t, 8>{});
    auto at = [&](uint32_t x, uint32_t y) -> uint32_t { return v[size_t{y} * width + x]; };
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t p = at(x, y);
            // The first two pixels have no two earlier neighbours, so they go out raw.
            if (y == 0 && x < 2) {
                out.put(p, 8);
                continue;
            }
            uint32_t a, b;
            if (y == 0) {
                a = at(x - 1, 0);
                b = at(x - 2, 0);
            } else if (x == 0) {
                a = at(0, y - 1);
                // A one-pixel-wide picture has no pixel above right, so the one above serves
                // twice.
                b = at(width > 1 ? 1 : 0, y - 1);
            } else {
                a = at(x - 1, y);
                b = at(x, y - 1);
            }
            uint32_t lo = std::min(a, b), hi = std::max(a, b), delta = hi - lo;
            if (p >= lo && p <= hi) {
                out.put(1, 1);
                // Truncated binary over delta + 1 values.
                uint32_t n = delta + 1, k = 0;
                // For delta 4, n is 5, k becomes 2 and u is 3: values 0 to 2 take 2 bits, while 3
                // and 4 go out as 6 and 7 in 3 bits. Delta 0 takes no bits.
                while ((2u << k) <= n)
                    ++k;
                uint32_t u = (2u << k) - n, value = p - lo;
                if (value < u)
                    out.put(value, k);
                else
                    out.put(value + u, k + 1);
                continue;
            }
            out.put(0, 1);
            bool above = p > hi;
            out.put(above ? 1 : 0, 1);
            uint32_t e = above ? p - hi - 1 : lo - p - 1;
            std::array<uint64_t, 8>& c = cost[delta];
            // Ties go to the smallest k. The choice uses only earlier pixels, so a decoder can
            // repeat it; the costs must therefore be updated after coding.
            uint32_t k = static_cast<uint32_t>(std::min_element(c.begin(), c.end()) - c.begin());
            for (uint32_t q = e >> k; q > 0; --q)
                out.put(1, 1);
            out.put(0, 1);
            // With e 10 and k 2 the code is 110 then 10, 5 bits, the same as the cost formula
            // below gives.
            out.put(e & ((1u << k) - 1), k);
            for (uint32_t i = 0; i < 8; ++i)
                c[i] += (e >> i) + 1 + i;
        }
    return out.bytes;
}

std::vector<uint8_t> encode_buffer(uint32_t width, uint32_t height, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> coded = encode_channel(width, height, values);
    uint32_t n = static_cast<uint32_t>(coded.size());
    std::vector<uint8_t> buffer = {'F', 'L', 'C', 'S', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    buffer.insert(buffer.end(), coded.begin(), coded.end());
    return buffer;
}

}  // namespace testfelics
