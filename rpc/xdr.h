// xdr.h: the compact XDR memory stream shared with the audio and video firmware: the ONC XDR
// stream and routines, with small items at their natural size and no gaps written.
//
// Wire rules: 8-bit items (char, bool) take 1 byte, 16-bit items 2 bytes at the next even
// address, 32-bit items 4 bytes at the next multiple of 4, 64-bit items two such words (high
// first); opaque data is padded to a multiple of 4 of its length. Alignment is taken on the
// cursor's absolute address; skipped bytes are neither written nor read, but are counted.
// Every multi-byte item is big-endian. The fixed-width int8/16 routines keep the standard
// 4-byte form. Decoded lengths are bounded by the bytes left in the stream.
#ifndef RPC_XDR_H
#define RPC_XDR_H

#include <stdint.h>
#include <string.h>

typedef int32_t bool_t;
typedef int32_t enum_t;

enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

struct XDR;

// The operations of one stream kind, in their fixed order.
struct xdr_ops {
    bool_t (*x_getlong)(XDR*, int32_t*);
    bool_t (*x_putlong)(XDR*, const int32_t*);
    bool_t (*x_getbytes)(XDR*, char*, uint32_t);
    bool_t (*x_putbytes)(XDR*, const char*, uint32_t);
    uint32_t (*x_getpostn)(XDR*);
    bool_t (*x_setpostn)(XDR*, uint32_t);
    int32_t* (*x_inline)(XDR*, uint32_t);
    void (*x_destroy)(XDR*);
    bool_t (*x_getint32)(XDR*, int32_t*);
    bool_t (*x_putint32)(XDR*, const int32_t*);
};

struct XDR {
    xdr_op x_op;
    const xdr_ops* x_ops;
    char* x_public;   // left to the stream's user
    char* x_private;  // cursor: the absolute address of the next byte
    char* x_base;     // where the stream started
    uint32_t x_handy; // bytes left after the cursor
};

// An XDR routine: (stream, item) -> true when the item was encoded, decoded or freed.
// Element routines of arrays and vectors, and union arms, have this form; xdr_routine<R>
// adapts any routine (stream, T*) to it without a cast.
typedef bool_t (*xdrproc_t)(XDR*, void*);

template <typename R>
struct xdr_item_of;
template <typename T>
struct xdr_item_of<bool_t (*)(XDR*, T*)> {
    using type = T;
};
template <auto Routine>
bool_t xdr_routine(XDR* xdrs, void* item)
{
    return Routine(xdrs, static_cast<typename xdr_item_of<decltype(Routine)>::type*>(item));
}

#define XDR_GETPOS(xdrs) ((*(xdrs)->x_ops->x_getpostn)(xdrs))
#define XDR_SETPOS(xdrs, pos) ((*(xdrs)->x_ops->x_setpostn)((xdrs), (pos)))
#define XDR_INLINE(xdrs, len) ((*(xdrs)->x_ops->x_inline)((xdrs), (len)))
#define XDR_DESTROY(xdrs) ((*(xdrs)->x_ops->x_destroy)(xdrs))

// The memory stream.
extern const xdr_ops xdrmem_ops;
inline void xdrmem_create(XDR* xdrs, char* addr, uint32_t size, xdr_op op)
{
    xdrs->x_op = op;
    xdrs->x_ops = &xdrmem_ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = addr;
    xdrs->x_base = addr;
    xdrs->x_handy = size;
}
uint32_t xdrmem_getpos(XDR* xdrs);
bool_t xdrmem_setpos(XDR* xdrs, uint32_t pos);
int32_t* xdrmem_inline(XDR* xdrs, uint32_t len);
void xdrmem_destroy(XDR* xdrs);

namespace xdr_detail {

// The item address for an item of `align` bytes alignment (a power of two) and the cost in
// stream bytes (skipped bytes plus size); null when the stream has too few bytes left.
inline char* xdr_reserve(XDR* xdrs, uintptr_t align, uint32_t size)
{
    uint32_t skip = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(xdrs->x_private) & (align - 1));
    uint32_t cost = skip + size;
    if (xdrs->x_handy < cost)
        return nullptr;
    char* at = xdrs->x_private + skip;
    xdrs->x_handy -= cost;
    xdrs->x_private += cost;
    return at;
}

inline uint32_t load_be32(const char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(char* p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

}  // namespace xdr_detail

inline bool_t xdrmem_getlong(XDR* xdrs, int32_t* lp)
{
    char* at = xdr_detail::xdr_reserve(xdrs, 4, 4);
    if (!at)
        return 0;
    *lp = static_cast<int32_t>(xdr_detail::load_be32(at));
    return 1;
}

inline bool_t xdrmem_putlong(XDR* xdrs, const int32_t* lp)
{
    char* at = xdr_detail::xdr_reserve(xdrs, 4, 4);
    if (!at)
        return 0;
    xdr_detail::store_be32(at, static_cast<uint32_t>(*lp));
    return 1;
}

inline bool_t xdrmem_getint32(XDR* xdrs, int32_t* ip) { return xdrmem_getlong(xdrs, ip); }
inline bool_t xdrmem_putint32(XDR* xdrs, const int32_t* ip) { return xdrmem_putlong(xdrs, ip); }

// Decoding may run in place (the record over its own wire bytes), so bytes are moved, not copied.
inline bool_t xdrmem_getbytes(XDR* xdrs, char* addr, uint32_t len)
{
    if (xdrs->x_handy < len)
        return 0;
    memmove(addr, xdrs->x_private, len);
    xdrs->x_handy -= len;
    xdrs->x_private += len;
    return 1;
}

inline bool_t xdrmem_putbytes(XDR* xdrs, const char* addr, uint32_t len)
{
    if (xdrs->x_handy < len)
        return 0;
    memmove(xdrs->x_private, addr, len);
    xdrs->x_handy -= len;
    xdrs->x_private += len;
    return 1;
}

namespace xdr_detail {

// The memory stream's operations are called directly; any other stream kind through its table.
inline bool_t get32(XDR* xdrs, int32_t* v)
{
    return xdrs->x_ops == &xdrmem_ops ? xdrmem_getlong(xdrs, v) : xdrs->x_ops->x_getlong(xdrs, v);
}
inline bool_t put32(XDR* xdrs, const int32_t* v)
{
    return xdrs->x_ops == &xdrmem_ops ? xdrmem_putlong(xdrs, v) : xdrs->x_ops->x_putlong(xdrs, v);
}
inline bool_t getbytes(XDR* xdrs, char* addr, uint32_t len)
{
    return xdrs->x_ops == &xdrmem_ops ? xdrmem_getbytes(xdrs, addr, len) : xdrs->x_ops->x_getbytes(xdrs, addr, len);
}
inline bool_t putbytes(XDR* xdrs, const char* addr, uint32_t len)
{
    return xdrs->x_ops == &xdrmem_ops ? xdrmem_putbytes(xdrs, addr, len) : xdrs->x_ops->x_putbytes(xdrs, addr, len);
}

}  // namespace xdr_detail

// 32-bit items: 4 bytes at the next multiple of 4.
inline bool_t xdr_long(XDR* xdrs, int32_t* lp)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return xdr_detail::put32(xdrs, lp);
    case XDR_DECODE:
        return xdr_detail::get32(xdrs, lp);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

inline bool_t xdr_u_long(XDR* xdrs, uint32_t* ulp) { return xdr_long(xdrs, reinterpret_cast<int32_t*>(ulp)); }
inline bool_t xdr_int(XDR* xdrs, int32_t* ip) { return xdr_long(xdrs, ip); }
inline bool_t xdr_u_int(XDR* xdrs, uint32_t* up) { return xdr_u_long(xdrs, up); }
inline bool_t xdr_enum(XDR* xdrs, enum_t* ep) { return xdr_long(xdrs, ep); }

inline bool_t xdr_int32_t(XDR* xdrs, int32_t* ip)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return xdrs->x_ops == &xdrmem_ops ? xdrmem_putint32(xdrs, ip) : xdrs->x_ops->x_putint32(xdrs, ip);
    case XDR_DECODE:
        return xdrs->x_ops == &xdrmem_ops ? xdrmem_getint32(xdrs, ip) : xdrs->x_ops->x_getint32(xdrs, ip);
    case XDR_FREE:
        return 1;
    }
    return 0;
}
inline bool_t xdr_uint32_t(XDR* xdrs, uint32_t* up) { return xdr_int32_t(xdrs, reinterpret_cast<int32_t*>(up)); }

// 8-bit items: one byte, no alignment.
inline bool_t xdr_char(XDR* xdrs, char* cp)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return xdr_detail::putbytes(xdrs, cp, 1);
    case XDR_DECODE:
        return xdr_detail::getbytes(xdrs, cp, 1);
    case XDR_FREE:
        return 1;
    }
    return 0;
}
inline bool_t xdr_u_char(XDR* xdrs, unsigned char* ucp) { return xdr_char(xdrs, reinterpret_cast<char*>(ucp)); }

// A 32-bit boolean as one byte: 1 for any non-zero value.
inline bool_t xdr_bool(XDR* xdrs, bool_t* bp)
{
    char byte;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        byte = *bp ? 1 : 0;
        return xdr_detail::putbytes(xdrs, &byte, 1);
    case XDR_DECODE:
        if (!xdr_detail::getbytes(xdrs, &byte, 1))
            return 0;
        *bp = byte ? 1 : 0;
        return 1;
    case XDR_FREE:
        return 1;
    }
    return 0;
}

// 16-bit items: 2 bytes at the next even address (memory streams only).
inline bool_t xdr_u_short(XDR* xdrs, uint16_t* usp)
{
    char* at;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (!(at = xdr_detail::xdr_reserve(xdrs, 2, 2)))
            return 0;
        at[0] = static_cast<char>(*usp >> 8);
        at[1] = static_cast<char>(*usp);
        return 1;
    case XDR_DECODE:
        if (!(at = xdr_detail::xdr_reserve(xdrs, 2, 2)))
            return 0;
        *usp = static_cast<uint16_t>(static_cast<uint8_t>(at[0]) << 8 | static_cast<uint8_t>(at[1]));
        return 1;
    case XDR_FREE:
        return 1;
    }
    return 0;
}
inline bool_t xdr_short(XDR* xdrs, int16_t* sp) { return xdr_u_short(xdrs, reinterpret_cast<uint16_t*>(sp)); }

// Fixed-width 8- and 16-bit items keep the standard form: one 4-byte word, sign- or
// zero-extended.
namespace xdr_detail {

template <typename T>
inline bool_t widened(XDR* xdrs, T* p)
{
    int32_t word;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        word = static_cast<int32_t>(*p);
        return xdr_int32_t(xdrs, &word);
    case XDR_DECODE:
        if (!xdr_int32_t(xdrs, &word))
            return 0;
        *p = static_cast<T>(word);
        return 1;
    case XDR_FREE:
        return 1;
    }
    return 0;
}

}  // namespace xdr_detail

inline bool_t xdr_int8_t(XDR* xdrs, int8_t* p) { return xdr_detail::widened(xdrs, p); }
inline bool_t xdr_uint8_t(XDR* xdrs, uint8_t* p) { return xdr_detail::widened(xdrs, p); }
inline bool_t xdr_int16_t(XDR* xdrs, int16_t* p) { return xdr_detail::widened(xdrs, p); }
inline bool_t xdr_uint16_t(XDR* xdrs, uint16_t* p) { return xdr_detail::widened(xdrs, p); }

// 64-bit items: the high word, then the low word, each at the next multiple of 4.
inline bool_t xdr_u_hyper(XDR* xdrs, uint64_t* p)
{
    int32_t high, low;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        high = static_cast<int32_t>(*p >> 32);
        low = static_cast<int32_t>(*p);
        return xdr_detail::put32(xdrs, &high) && xdr_detail::put32(xdrs, &low);
    case XDR_DECODE:
        if (!xdr_detail::get32(xdrs, &high) || !xdr_detail::get32(xdrs, &low))
            return 0;
        *p = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low);
        return 1;
    case XDR_FREE:
        return 1;
    }
    return 0;
}
inline bool_t xdr_hyper(XDR* xdrs, int64_t* p) { return xdr_u_hyper(xdrs, reinterpret_cast<uint64_t*>(p)); }
inline bool_t xdr_longlong_t(XDR* xdrs, int64_t* p) { return xdr_hyper(xdrs, p); }
inline bool_t xdr_u_longlong_t(XDR* xdrs, uint64_t* p) { return xdr_u_hyper(xdrs, p); }
inline bool_t xdr_int64_t(XDR* xdrs, int64_t* p) { return xdr_hyper(xdrs, p); }
inline bool_t xdr_uint64_t(XDR* xdrs, uint64_t* p) { return xdr_u_hyper(xdrs, p); }

// Always true; usable as a routine for an empty item.
inline bool_t xdr_void(XDR* = nullptr, void* = nullptr) { return 1; }

// Runs routine over item on a stream whose operation is XDR_FREE.
void xdr_free(xdrproc_t routine, void* item);

// n bytes, then zeros up to a multiple of 4 of n (read and dropped when decoding).
inline bool_t xdr_opaque(XDR* xdrs, char* addr, uint32_t n)
{
    static const char zeros[4] = {0, 0, 0, 0};
    if (n == 0)
        return 1;
    uint32_t pad = (4 - n % 4) % 4;
    char scratch[4];
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return xdr_detail::putbytes(xdrs, addr, n) && (pad == 0 || xdr_detail::putbytes(xdrs, zeros, pad));
    case XDR_DECODE:
        return xdr_detail::getbytes(xdrs, addr, n) && (pad == 0 || xdr_detail::getbytes(xdrs, scratch, pad));
    case XDR_FREE:
        return 1;
    }
    return 0;
}

// Counted byte strings. Decoding into a null buffer allocates it; freeing releases it.
bool_t xdr_bytes(XDR* xdrs, char** pp, uint32_t* sizep, uint32_t maxsize);

#define MAX_NETOBJ_SZ 1024
struct netobj {
    uint32_t n_len;
    char* n_bytes;
};
bool_t xdr_netobj(XDR* xdrs, netobj* np);

// NUL-terminated strings of at most maxsize characters.
bool_t xdr_string(XDR* xdrs, char** pp, uint32_t maxsize);
bool_t xdr_wrapstring(XDR* xdrs, char** pp);

// A counted array of at most maxsize elements of elsize bytes each.
bool_t xdr_array(XDR* xdrs, char** addrp, uint32_t* sizep, uint32_t maxsize, uint32_t elsize, xdrproc_t elproc);

// nelem elements of elemsize bytes, without a count on the wire.
bool_t xdr_vector(XDR* xdrs, char* basep, uint32_t nelem, uint32_t elemsize, xdrproc_t elproc);

// A discriminated union; the table ends with an entry whose routine is null.
struct xdr_discrim {
    enum_t value;
    xdrproc_t proc;
};
bool_t xdr_union(XDR* xdrs, enum_t* dscmp, char* unp, const xdr_discrim* choices, xdrproc_t dfault);

#endif
