// felics.cpp: the simulated engines' FELICS decoder (coding described on docs/engines.md):
// raster order, two neighbours per pixel, an in-range flag with a truncated binary code, an
// above/below flag with an adaptive Rice code per neighbour difference.
#include "felics.h"

#include "platform.h"

#include <cstring>

namespace sim {
namespace {

// Rebuilds one channel of 8-bit samples from a bit stream. felics_read_buffer checks a header in
// the model's memory and hands the payload to felics_decode, which reads the size and then pulls
// bits through BitReader. Samples after the first two are derived from two already decoded, so
// they must be produced in raster order. The Rice costs start at zero on each call and change with
// the samples, so nothing carries over between channels.
class BitReader {
public:
    BitReader(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_bits(length * 8) {}
    bool bit(uint32_t* out)
    {
        if (m_at >= m_bits)
            return false;
        *out = m_bytes[m_at / 8] >> (7 - m_at % 8) & 1;
        ++m_at;
        return true;
    }
    bool bits(uint32_t n, uint32_t* out)
    {
        // The first bit read becomes the highest, so 1, 0, 1 gives 5. With n = 0 the result is 0
        // and no bit is consumed, which both callers with a variable k rely on.
        uint32_t v = 0, b;
        for (uint32_t i = 0; i < n; ++i) {
            if (!bit(&b))
                return false;
            v = v << 1 | b;
        }
        *out = v;
        return true;
    }

private:
    const uint8_t* m_bytes;
    size_t m_bits;
    size_t m_at = 0;
};

constexpr uint32_t kRiceParameters = 8;
constexpr uint32_t kLongestUnary = 256;

}  // namespace

bool felics_decode(const uint8_t* bytes, size_t length, FelicsChannel* out, std::string* why)
{
    if (length < 4) {
        *why = "no size prefix";
        return false;
    }
    uint32_t w = uint32_t(bytes[0] << 8 | bytes[1]), h = uint32_t(bytes[2] << 8 | bytes[3]);
    if (!w || !h) {
        *why = "empty picture";
        return false;
    }
    out->width = w;
    out->height = h;
    out->values.assign(size_t{w} * h, 0);
    uint8_t* p = out->values.data();
    BitReader in(bytes + 4, length - 4);
    static_assert(kRiceParameters <= 8);
    // One row of eight running costs per neighbour difference 0-255; entry k totals the bits that
    // parameter k would have spent on that row's past values.
    std::vector<uint32_t> cost(256 * kRiceParameters, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v;
            if (y == 0 && x < 2) {
                if (!in.bits(8, &v)) {
                    *why = "stream ends early";
                    return false;
                }
                p[x] = uint8_t(v);
                continue;
            }
            uint32_t n1, n2;
            // The top row has nothing above it and uses the two samples to the left. The first
            // column uses the sample above and the one to its right, or the one above twice when
            // the picture is one sample wide.
            if (y == 0) {
                n1 = p[x - 1];
                n2 = p[x - 2];
            } else if (x == 0) {
                n1 = p[(y - 1) * w];
                n2 = p[(y - 1) * w + (w > 1 ? 1 : 0)];
            } else {
                n1 = p[y * w + x - 1];
                n2 = p[(y - 1) * w + x];
            }
            uint32_t lo = n1 < n2 ? n1 : n2, hi = n1 < n2 ? n2 : n1, delta = hi - lo;
            uint32_t inRange;
            if (!in.bit(&inRange)) {
                *why = "stream ends early";
                return false;
            }
            if (inRange) {
                uint32_t range = delta + 1, k = 0;
                // k ends as the whole part of log2(range), and u is how many values get the short
                // k-bit code. With delta 4, range is 5, k is 2 and u is 3: 0-2 take two bits, and
                // a first read of 3 takes one more bit to give 3 or 4. With delta 0, no bits are
                // read and the value is lo.
                while ((2u << k) <= range)
                    ++k;
                uint32_t u = (2u << k) - range;
                if (!in.bits(k, &v)) {
                    *why = "stream ends early";
                    return false;
                }
                if (v >= u) {
                    uint32_t b;
                    if (!in.bit(&b)) {
                        *why = "stream ends early";
                        return false;
                    }
                    v = (v << 1 | b) - u;
                }
                if (v > delta) {
                    *why = "in-range value beyond its range";
                    return false;
                }
                p[y * w + x] = uint8_t(lo + v);
                continue;
            }
            uint32_t above, q = 0, b;
            uint32_t* c = &cost[delta * kRiceParameters];
            uint32_t k = 0;
            // The strict comparison gives ties to the smaller k, so an unused row starts with k =
            // 0.
            for (uint32_t i = 1; i < kRiceParameters; ++i)
                if (c[i] < c[k])
                    k = i;
            if (!in.bit(&above)) {
                *why = "stream ends early";
                return false;
            }
            for (;;) {
                if (!in.bit(&b)) {
                    *why = "stream ends early";
                    return false;
                }
                if (!b)
                    break;
                if (++q > kLongestUnary) {
                    *why = "unary part too long";
                    return false;
                }
            }
            if (!in.bits(k, &v)) {
                *why = "stream ends early";
                return false;
            }
            uint32_t e = q << k | v;
            // The cost for i is the unary ones, the closing zero and i remainder bits. After e = 5
            // in a fresh row the costs begin 6, 4, 4, 4, so the next value with this delta uses k
            // = 1.
            for (uint32_t i = 0; i < kRiceParameters; ++i)
                c[i] += (e >> i) + 1 + i;
            // Signed 64-bit arithmetic lets an underflow show as a negative: lo = 10 with e = 10
            // gives -1 and is refused.
            int64_t value = above ? int64_t{hi} + 1 + e : int64_t{lo} - 1 - e;
            if (value < 0 || value > 255) {
                *why = "value outside 0-255";
                return false;
            }
            p[y * w + x] = uint8_t(value);
        }
    return true;
}

bool felics_read_buffer(uint32_t address, uint32_t* parameter, FelicsChannel* out, std::string* why)
{
    ModelMemory memory;
    if (!platform_model_memory(&memory) || !platform_block_holds(address, 8)) {
        *why = "header outside every block";
        return false;
    }
    const uint8_t* header = memory.memory + address;
    uint32_t word = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
    *parameter = word & 0x07ffffff;
    if (std::memcmp(header, kFelicsMagic, 4) != 0) {
        *why = "no FELICS magic";
        return false;
    }
    // The first block check covered only the eight header bytes; this one adds the payload before
    // it is read.
    if (!platform_block_holds(address, 8 + uint64_t{*parameter})) {
        *why = "coded bytes beyond the block";
        return false;
    }
    return felics_decode(header + 8, *parameter, out, why);
}

}  // namespace sim
