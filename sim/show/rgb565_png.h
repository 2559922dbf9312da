// rgb565_png.h: an RGB565 picture in memory (rows pitch bytes apart) written as a PNG file.
#ifndef SIM_RGB565_PNG_H
#define SIM_RGB565_PNG_H

#include <cstdint>

bool write_png(const char* path, const uint8_t* pixels, int width, int height, int pitch);

#endif
