// rgb565_png.cpp: an RGB565 picture in memory written as an 8-bit RGB PNG file, for the
// simulated player's show programs.
#include "rgb565_png.h"

#include <png.h>

#include <cstdio>
#include <vector>

// Converts one row at a time into a 24-bit buffer, so the source stays untouched. Returns false if
// the file can't be opened, libpng fails or the close fails.
bool write_png(const char* path, const uint8_t* pixels, int width, int height, int pitch)
{
    FILE* f = fopen(path, "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        const uint16_t* line = reinterpret_cast<const uint16_t*>(pixels + static_cast<size_t>(y) * pitch);
        for (int x = 0; x < width; ++x) {
            uint16_t p = line[x];
            // The top bits of each channel are repeated in its low bits, so full scale reaches
            // 255: red 31 gives 248 | 7 = 255, red 16 gives 128 | 4 = 132, and 0 stays 0.
            row[3 * x] = static_cast<png_byte>((p >> 11) << 3 | (p >> 13));
            row[3 * x + 1] = static_cast<png_byte>((p >> 5 & 63) << 2 | (p >> 9 & 3));
            row[3 * x + 2] = static_cast<png_byte>((p & 31) << 3 | (p >> 2 & 7));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only at the close, so its result decides success.
    return fclose(f) == 0;
}
