// xdr.cpp: the compact XDR memory stream's position, inline and destroy operations and
// the routines for byte strings, strings, arrays, vectors and unions.
#include "xdr.h"

#include <cstdio>
#include <cstdlib>

// Moves counted data (byte strings, text, arrays, unions) through an XDR stream and supplies the
// memory stream's less frequent operations. Each routine reads x_op, so the same call encodes,
// decodes or frees, and composite routines carry the count or discriminant first and then hand the
// payload to xdr_opaque or to an element routine. The memory stream moves x_private forward and
// x_handy down by the same amount, so their sum stays the end of the buffer, which xdrmem_setpos
// depends on. The table's address also identifies the stream kind: fits_stream and the header's
// inline helpers compare x_ops with it.
const xdr_ops xdrmem_ops = {
    xdrmem_getlong, xdrmem_putlong, xdrmem_getbytes, xdrmem_putbytes, xdrmem_getpos,
    xdrmem_setpos,  xdrmem_inline,  xdrmem_destroy,  xdrmem_getint32, xdrmem_putint32,
};

namespace {

// A decoded length can only be honest when its bytes are still in the stream; checking this
// before anything is allocated keeps a length from the wire from sizing an allocation.
bool fits_stream(const XDR* xdrs, uint32_t len)
{
    return xdrs->x_ops != &xdrmem_ops || len <= xdrs->x_handy;
}

}  // namespace

uint32_t xdrmem_getpos(XDR* xdrs)
{
    return static_cast<uint32_t>(xdrs->x_private - xdrs->x_base);
}

bool_t xdrmem_setpos(XDR* xdrs, uint32_t pos)
{
    // The buffer's size is not stored, so its end is rebuilt from the cursor and the bytes left.
    // With a 64-byte buffer and the cursor at 16, x_handy is 48; seeking to 8 makes it 56, seeking
    // to 64 leaves 0, and 65 is refused with the stream unchanged.
    uintptr_t end = reinterpret_cast<uintptr_t>(xdrs->x_private) + xdrs->x_handy;
    uintptr_t target = reinterpret_cast<uintptr_t>(xdrs->x_base) + pos;
    if (target > end)
        return 0;
    xdrs->x_private = xdrs->x_base + pos;
    xdrs->x_handy = static_cast<uint32_t>(end - target);
    return 1;
}

int32_t* xdrmem_inline(XDR* xdrs, uint32_t len)
{
    printf("in xdrmem_inline: %d %d\n", static_cast<int>(xdrs->x_handy), static_cast<int>(len));
    if (xdrs->x_handy < len)
        return nullptr;
    char* at = xdrs->x_private;
    xdrs->x_private += len;
    xdrs->x_handy -= len;
    return reinterpret_cast<int32_t*>(at);
}

void xdrmem_destroy(XDR*) {}

void xdr_free(xdrproc_t routine, void* item)
{
    XDR xdrs;
    // Freeing touches no wire bytes, so an empty stream over a null buffer is enough.
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    routine(&xdrs, item);
}

bool_t xdr_bytes(XDR* xdrs, char** pp, uint32_t* sizep, uint32_t maxsize)
{
    if (!xdr_u_int(xdrs, sizep))
        return 0;
    uint32_t size = *sizep;
    // A free skips the limit, so a record whose count is out of range still gets its buffer
    // released.
    if (size > maxsize && xdrs->x_op != XDR_FREE)
        return 0;
    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (size == 0)
            return 1;
        if (!fits_stream(xdrs, size))
            return 0;
        // A buffer supplied by the caller is filled as it is and must hold maxsize bytes.
        if (!*pp) {
            *pp = static_cast<char*>(malloc(size));
            if (!*pp) {
                fprintf(stderr, "xdr_bytes: out of memory\n");
                return 0;
            }
        }
        // fits_stream did not count the padding: size 5 with 6 bytes left passes it but fails
        // here. The buffer then stays in *pp for the caller to free.
        return xdr_opaque(xdrs, *pp, size);
    case XDR_ENCODE:
        if (size > 0 && !*pp)
            return 0;
        return xdr_opaque(xdrs, *pp, size);
    case XDR_FREE:
        free(*pp);
        *pp = nullptr;
        return 1;
    }
    return 0;
}

bool_t xdr_netobj(XDR* xdrs, netobj* np)
{
    return xdr_bytes(xdrs, &np->n_bytes, &np->n_len, MAX_NETOBJ_SZ);
}

bool_t xdr_string(XDR* xdrs, char** pp, uint32_t maxsize)
{
    uint32_t size = 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (!*pp)
            return 1;
        free(*pp);
        *pp = nullptr;
        return 1;
    case XDR_ENCODE:
        if (!*pp)
            return 0;
        // The terminator is not sent: "abc" goes out as count 3, three letters and one zero of
        // padding.
        size = static_cast<uint32_t>(strlen(*pp));
        break;
    case XDR_DECODE:
        break;
    }
    if (!xdr_u_int(xdrs, &size) || size > maxsize)
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        // Also keeps size + 1 from wrapping.
        if (!fits_stream(xdrs, size))
            return 0;
        if (!*pp) {
            *pp = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
            if (!*pp) {
                fprintf(stderr, "xdr_string: out of memory\n");
                return 0;
            }
        }
        (*pp)[size] = '\0';
    }
    return xdr_opaque(xdrs, *pp, size);
}

bool_t xdr_wrapstring(XDR* xdrs, char** pp)
{
    return xdr_string(xdrs, pp, UINT32_MAX) ? 1 : 0;
}

bool_t xdr_array(XDR* xdrs, char** addrp, uint32_t* sizep, uint32_t maxsize, uint32_t elsize, xdrproc_t elproc)
{
    if (!xdr_u_int(xdrs, sizep))
        return 0;
    uint32_t count = *sizep;
    // Keeps count * elsize within 32 bits: for 12-byte elements the highest count is 357913941.
    // The zero test avoids a division by zero.
    if (xdrs->x_op != XDR_FREE && (count > maxsize || (elsize != 0 && count > UINT32_MAX / elsize)))
        return 0;
    char* target = *addrp;
    if (!target) {
        switch (xdrs->x_op) {
        case XDR_DECODE:
            if (count == 0)
                return 1;
            // Every element takes at least one byte on the wire.
            if (!fits_stream(xdrs, count))
                return 0;
            // Zeroed memory matters: pointers inside the elements start null, so nested routines
            // allocate for them, and a partly decoded array can still be freed.
            target = static_cast<char*>(calloc(count, elsize));
            if (!target) {
                fprintf(stderr, "xdr_array: out of memory\n");
                return 0;
            }
            *addrp = target;
            break;
        case XDR_FREE:
            return 1;
        case XDR_ENCODE:
            return count == 0;
        }
    }
    bool_t ok = 1;
    for (uint32_t i = 0; i < count && ok; ++i)
        ok = elproc(xdrs, target + static_cast<size_t>(i) * elsize);
    // The array goes last, after the element routines have released what the elements own.
    if (xdrs->x_op == XDR_FREE) {
        free(*addrp);
        *addrp = nullptr;
    }
    return ok;
}

bool_t xdr_vector(XDR* xdrs, char* basep, uint32_t nelem, uint32_t elemsize, xdrproc_t elproc)
{
    for (uint32_t i = 0; i < nelem; ++i)
        if (!elproc(xdrs, basep + static_cast<size_t>(i) * elemsize))
            return 0;
    return 1;
}

bool_t xdr_union(XDR* xdrs, enum_t* dscmp, char* unp, const xdr_discrim* choices, xdrproc_t dfault)
{
    if (!xdr_enum(xdrs, dscmp))
        return 0;
    // When decoding, the arm is chosen by the value just read; when freeing, by the value already
    // in *dscmp.
    for (; choices->proc; ++choices)
        if (choices->value == *dscmp)
            return choices->proc(xdrs, unp);
    return dfault ? dfault(xdrs, unp) : 0;
}
