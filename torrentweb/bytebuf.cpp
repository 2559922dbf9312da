// bytebuf.cpp: the growable request buffer, growing in 16 KiB steps.
#include "bytebuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for need more bytes: grows by the smallest multiple of the step that is
// strictly greater than need when the room left is smaller.
bool reserve(byte_buf* buf, size_t need)
{
    if (buf->error)
        return false;
    if (buf->cap - buf->len >= need)
        return true;
    if (need > UINT32_MAX - BUF_STEP) {
        buf->error = 1;  // beyond any buffer
        return false;
    }
    return buf_grow(buf, (need / BUF_STEP + 1) * BUF_STEP) != 0;
}

}  // namespace

byte_buf buf_init(uint32_t size)
{
    byte_buf buf = {0, size, static_cast<char*>(malloc(size > 0 ? size : 1)), 0};
    if (!buf.data) {
        buf.cap = 0;
        buf.error = 1;
    }
    return buf;
}

void buf_free(byte_buf* buf)
{
    free(buf->data);
    buf->data = nullptr;
}

int buf_grow(byte_buf* buf, size_t extra)
{
    if (buf->error || !buf->data || extra > UINT32_MAX - buf->cap) {
        buf->error = 1;
        return 0;
    }
    uint32_t cap = buf->cap + static_cast<uint32_t>(extra);
    char* data = static_cast<char*>(realloc(buf->data, cap > 0 ? cap : 1));
    if (!data) {
        buf->error = 1;
        return 0;
    }
    buf->data = data;
    buf->cap = cap;
    return 1;
}

int buf_print(byte_buf* buf, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0 || !reserve(buf, static_cast<size_t>(n) + 1))
        return 0;
    va_start(ap, format);
    vsnprintf(buf->data + buf->len, static_cast<size_t>(n) + 1, format, ap);
    va_end(ap);
    buf->len += static_cast<uint32_t>(n);
    return 1;
}

int buf_write(byte_buf* buf, const void* bytes, size_t count)
{
    if (!reserve(buf, count))
        return 0;
    if (count > 0)
        memcpy(buf->data + buf->len, bytes, count);
    buf->len += static_cast<uint32_t>(count);
    return 1;
}
