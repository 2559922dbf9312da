// bytebuf.h: the growable byte buffer in which requests to the daemon are printed; once an
// allocation fails it refuses every append, so a partial request is never sent.
#ifndef TORRENTWEB_BYTEBUF_H
#define TORRENTWEB_BYTEBUF_H

#include <cstddef>
#include <cstdint>

struct byte_buf {
    uint32_t len;   // bytes in use
    uint32_t cap;   // bytes allocated
    char* data;     // nullptr when the first allocation failed
    int32_t error;  // set once an allocation failed
};

constexpr uint32_t BUF_STEP = 16384;

// A buffer of the given size with nothing in it; error set when it cannot be allocated.
byte_buf buf_init(uint32_t size);
void buf_free(byte_buf* buf);
// Enlarges the block by extra bytes: 1, or 0 with error set (the old block stays).
int buf_grow(byte_buf* buf, size_t extra);
// Appends printf-style text (a NUL is left after it, outside len): 1, or 0.
int buf_print(byte_buf* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends count bytes: 1, or 0.
int buf_write(byte_buf* buf, const void* bytes, size_t count);

#endif
