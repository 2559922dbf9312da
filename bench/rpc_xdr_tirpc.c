/* rpc_xdr_tirpc.c: the reference half of bench_rpc: the same three records as rpc_xdr.cpp,
 * encoded and decoded through libtirpc's standard XDR memory stream. */
#include <rpc/xdr.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

/* These structs repeat the records of rpc_xdr.cpp field by field, and tirpc_round_trips fills them
   with the same values, so both halves do equal work. */
struct Header {
    u_int w[6];
};
struct Mixed {
    u_char kind;
    u_short width, height;
    u_int address;
    uint64_t pts;
    u_char a, b;
    int values[4];
};
struct Blob {
    u_int id;
    char data[24];
    bool_t enable;
    u_char last;
};

static bool_t xdr_Header(XDR* x, struct Header* h)
{
    for (int i = 0; i < 6; ++i)
        if (!xdr_u_int(x, &h->w[i]))
            return FALSE;
    return TRUE;
}

/* Standard XDR widens every char and short to a four-byte unit, so this record takes 48 bytes: ten
   fields of 4 and one of 8. */
static bool_t xdr_Mixed(XDR* x, struct Mixed* m)
{
    return xdr_u_char(x, &m->kind) && xdr_u_short(x, &m->width) && xdr_u_short(x, &m->height) &&
           xdr_u_int(x, &m->address) && xdr_uint64_t(x, &m->pts) && xdr_u_char(x, &m->a) && xdr_u_char(x, &m->b) &&
           xdr_int(x, &m->values[0]) && xdr_int(x, &m->values[1]) && xdr_int(x, &m->values[2]) &&
           xdr_int(x, &m->values[3]);
}

/* The 24 opaque bytes are already a multiple of four and need no padding, which makes 36 bytes in
   all. */
static bool_t xdr_Blob(XDR* x, struct Blob* b)
{
    return xdr_u_int(x, &b->id) && xdr_opaque(x, b->data, sizeof b->data) && xdr_bool(x, &b->enable) &&
           xdr_u_char(x, &b->last);
}

/* Encodes and decodes the three records `rounds` times; answers the seconds taken, or -1
 * when a decoded record differs from the encoded one. */
double tirpc_round_trips(long rounds)
{
    struct Header h = {{100, 0, 3010, 4242, 5, 0x1234}}, h2;
    struct Mixed m = {7, 1920, 1080, 0x80001000u, 0x123456789abcull, 1, 2, {-1, 2, -3, 4}}, m2;
    struct Blob b = {9, "twenty-four bytes here!", 1, 0xee}, b2;
    /* One round needs 24 + 48 + 36 = 108 bytes, well within the buffer. */
    char buffer[256];
    uint64_t sum = 0;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long r = 0; r < rounds; ++r) {
        XDR x;
        h.w[5] = (u_int)r;
        xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
        if (!xdr_Header(&x, &h) || !xdr_Mixed(&x, &m) || !xdr_Blob(&x, &b))
            return -1;
        xdrmem_create(&x, buffer, sizeof buffer, XDR_DECODE);
        if (!xdr_Header(&x, &h2) || !xdr_Mixed(&x, &m2) || !xdr_Blob(&x, &b2))
            return -1;
        /* Must add the same three values as compact_round_trips, since both compare against the
           same closed formula. */
        sum += h2.w[5] + m2.values[3] + (u_char)b2.data[3];
    }
    /* Stops the clock before the checks. */
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (sum != (uint64_t)rounds * (rounds - 1) / 2 + (uint64_t)rounds * (4 + 'n'))
        return -1;
    if (memcmp(m2.values, m.values, sizeof m.values) != 0 || m2.pts != m.pts || m2.height != m.height ||
        memcmp(b2.data, b.data, sizeof b.data) != 0 || b2.last != b.last || b2.enable != 1)
        return -1;
    /* The nanosecond part may be negative, and the sum still comes out right: from 1.9 s to 3.1 s
       it is 2 + (-0.8) = 1.2. */
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}
