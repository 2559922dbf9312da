// png_read.cpp: the tests' PNG reader (see png_read.h).
#include "png_read.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace testpng {
namespace {

// Decodes a PNG file into rows of RGB bytes. It walks the chunks, checking each CRC, takes the
// size and format from IHDR and gathers the IDAT data, then inflates that in one go and undoes the
// line filters from top to bottom. The order matters, since each byte is predicted from bytes
// already restored. A failure at any stage sets the reason and returns false.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Picks whichever neighbour lies nearest to a + b - c, ties going to a, then b. For a 10, b 20, c
// 12 the estimate is 18, so b is returned.
int paeth(int a, int b, int c)
{
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

// On failure the width and height in out may already be set, while rgb is replaced only at the
// end.
bool read(const std::string& path, Picture* out, std::string* why)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (f.size() < 8 || std::memcmp(f.data(), kSignature, 8) != 0) {
        *why = "no PNG signature";
        return false;
    }
    std::vector<uint8_t> idat;
    uint32_t channels = 0;
    bool ended = false;
    // The 12 bytes are a chunk's length, type and CRC fields. Nothing after IEND is looked at.
    for (size_t at = 8; at + 12 <= f.size() && !ended;) {
        uint32_t length = be32(&f[at]);
        // The sum is made in 64 bits so that a huge length cannot wrap round and pass.
        if (at + 12 + uint64_t{length} > f.size()) {
            *why = "chunk beyond the file";
            return false;
        }
        const uint8_t* type = &f[at + 4];
        const uint8_t* data = &f[at + 8];
        // The CRC covers the type and the data but not the length field.
        if (crc32(crc32(0, type, 4), data, length) != be32(data + length)) {
            *why = "CRC mismatch";
            return false;
        }
        if (!std::memcmp(type, "IHDR", 4)) {
            out->width = be32(data);
            out->height = be32(data + 4);
            if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[12] != 0) {
                *why = "not 8-bit RGB or RGBA without interlace";
                return false;
            }
            // A non-zero count also records that IHDR was seen.
            channels = data[9] == 2 ? 3 : 4;
        } else if (!std::memcmp(type, "IDAT", 4)) {
            // The IDAT chunks together form one zlib stream that may be split anywhere, so they
            // are joined before inflating.
            idat.insert(idat.end(), data, data + length);
        } else if (!std::memcmp(type, "IEND", 4)) {
            ended = true;
        }
        at += 12 + length;
    }
    if (!channels || !ended) {
        *why = "no IHDR or IEND";
        return false;
    }
    size_t stride = size_t{out->width} * channels;
    // Each row has a filter byte in front: a 2 x 2 RGB picture has a stride of 6 and inflates to
    // 14 bytes.
    std::vector<uint8_t> raw((stride + 1) * out->height);
    uLongf rawLength = raw.size();
    // Too much data fails in uncompress; too little shows in the length comparison.
    if (uncompress(raw.data(), &rawLength, idat.data(), idat.size()) != Z_OK || rawLength != raw.size()) {
        *why = "image data does not inflate to its size";
        return false;
    }
    std::vector<uint8_t> pixels(stride * out->height);
    for (uint32_t y = 0; y < out->height; ++y) {
        uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* line = &raw[y * (stride + 1) + 1];
        uint8_t* d = &pixels[y * stride];
        const uint8_t* up = y ? &pixels[(y - 1) * stride] : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel one pixel to the left, b the byte above and c the one above
            // left; outside the picture they count as 0.
            int a = i >= channels ? d[i - channels] : 0, b = up ? up[i] : 0,
                c = up && i >= channels ? up[i - channels] : 0;
            int predictor;
            switch (filter) {
            case 0: predictor = 0; break;
            case 1: predictor = a; break;
            case 2: predictor = b; break;
            // The sum is made in int, so 250 and 10 average to 130 without wrapping.
            case 3: predictor = (a + b) / 2; break;
            case 4: predictor = paeth(a, b, c); break;
            default: *why = "unknown filter"; return false;
            }
            // Addition is modulo 256: 250 plus a predictor of 10 gives 4.
            d[i] = static_cast<uint8_t>(line[i] + predictor);
        }
    }
    // Clears what an earlier read left; copying three bytes per pixel drops any alpha.
    out->rgb.clear();
    for (size_t i = 0; i < pixels.size(); i += channels)
        out->rgb.insert(out->rgb.end(), &pixels[i], &pixels[i] + 3);
    return true;
}

}  // namespace testpng
