// png_read.h: the tests' own PNG reader (chunks, zlib inflate, the five line filters) for
// 8-bit RGB and RGBA pictures, independent of libpng.
#ifndef TESTS_SUPPORT_PNG_READ_H
#define TESTS_SUPPORT_PNG_READ_H

#include <cstdint>
#include <string>
#include <vector>

namespace testpng {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width x height x 3
};

// False with the reason in *why for a file that is not such a PNG or whose CRCs do not match.
bool read(const std::string& path, Picture* out, std::string* why);

// The {r, g, b} at (x, y), or nothing outside the picture.
inline std::vector<uint8_t> pixel(const Picture& p, uint32_t x, uint32_t y)
{
    if (x >= p.width || y >= p.height)
        return {};
    const uint8_t* at = &p.rgb[(size_t(y) * p.width + x) * 3];
    return {at[0], at[1], at[2]};
}

}  // namespace testpng

#endif
