// fuzz_charset.cpp: conversion to UTF-8 of arbitrary bytes in every charset and into every
// size of room: the result is terminated inside the room and is valid UTF-8.
#include "charset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Valid UTF-8 of scalar values, in shortest form.
bool valid_utf8(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        size_t count;
        uint32_t c;
        if (b < 0x80) {
            i++;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            count = 2, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            count = 3, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            count = 4, c = b & 0x07;
        } else {
            return false;
        }
        if (i + count > n)
            return false;
        for (size_t k = 1; k < count; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            c = c << 6 | (p[i + k] & 0x3F);
        }
        const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[count] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return false;
        i += count;
    }
    return true;
}

}  // namespace

// The first byte chooses the charset, the second the room; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const char charset = static_cast<char>(data[0] % 15);
    const unsigned room = 1 + data[1] * 3;
    // Terminated for every charset: a UTF-16 text ends at a 16-bit zero at an even offset,
    // which three zero bytes give after a text of either parity.
    std::vector<char> text(data + 2, data + size);
    text.insert(text.end(), 3, 0);
    std::vector<char> out(room);
    const int written = FontCharsetCodec::charset_convert(charset, CHARSET_UTF8, text.data(), out.data(), room);
    if (written < 1 || static_cast<unsigned>(written) > room || out[written - 1] != 0)
        abort();
    const size_t length = static_cast<size_t>(written - 1);
    if (memchr(out.data(), 0, length) || !valid_utf8(reinterpret_cast<const unsigned char*>(out.data()), length))
        abort();
    return 0;
}
