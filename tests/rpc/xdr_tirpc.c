/* xdr_tirpc.c: libtirpc's XDR memory stream over lists of standard items, the other side of
 * the xdr tests' comparison (a separate program: the two share the routines' names). Standard
 * input holds any number of streams, each ended by a line "--"; one process serves them all.
 *   xdr_tirpc encode   each stream's items, one a line: "int N", "uint N", "hyper N",
 *                      "uhyper N", "int8 N", "uint8 N", "int16 N", "uint16 N", "opaque HEX",
 *                      "bytes HEX", "string HEX", "array N..." (32-bit ints); prints a line per
 *                      stream: its bytes in hex, or "fail AT" at the first item that does not encode
 *   xdr_tirpc decode   each stream's bytes in hex on its first line, then the items' kinds:
 *                      "int", "uint", "hyper", "uhyper", "int8", "uint8", "int16", "uint16",
 *                      "opaque LEN", "bytes MAX", "string MAX", "array MAX"; prints each item
 *                      decoded as the encode input gives it, then "fail" or "end POSITION",
 *                      then "--" */
#include <rpc/xdr.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char line[1 << 20];

static size_t from_hex(const char* text, char* out)
{
    size_t n = 0;
    unsigned v;
    while (sscanf(text + 2 * n, "%2x", &v) == 1)
        out[n++] = (char)v;
    return n;
}

static void print_hex(const char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        printf("%02x", (unsigned char)p[i]);
}

static int encode(void)
{
    static char buffer[1 << 20], data[1 << 19];
    XDR x;
    xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
    int failed = 0;
    for (int at = 0; fgets(line, sizeof line, stdin); at++) {
        if (!strcmp(line, "--\n")) {
            if (!failed) {
                print_hex(buffer, xdr_getpos(&x));
                printf("\n");
            }
            xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
            failed = 0;
            at = -1;
            continue;
        }
        if (failed)
            continue;
        char kind[16] = "";
        long long v = 0;
        int used = 0;
        sscanf(line, "%15s %n", kind, &used);
        const char* rest = line + used;
        sscanf(rest, "%lld", &v);
        bool_t ok;
        if (!strcmp(kind, "int")) {
            int32_t i = (int32_t)v;
            ok = xdr_int32_t(&x, &i);
        } else if (!strcmp(kind, "uint")) {
            uint32_t u = (uint32_t)v;
            ok = xdr_uint32_t(&x, &u);
        } else if (!strcmp(kind, "hyper")) {
            int64_t h = (int64_t)v;
            ok = xdr_int64_t(&x, &h);
        } else if (!strcmp(kind, "uhyper")) {
            uint64_t h = strtoull(rest, NULL, 10);
            ok = xdr_uint64_t(&x, &h);
        } else if (!strcmp(kind, "int8")) {
            int8_t i = (int8_t)v;
            ok = xdr_int8_t(&x, &i);
        } else if (!strcmp(kind, "uint8")) {
            uint8_t u = (uint8_t)v;
            ok = xdr_uint8_t(&x, &u);
        } else if (!strcmp(kind, "int16")) {
            int16_t i = (int16_t)v;
            ok = xdr_int16_t(&x, &i);
        } else if (!strcmp(kind, "uint16")) {
            uint16_t u = (uint16_t)v;
            ok = xdr_uint16_t(&x, &u);
        } else if (!strcmp(kind, "opaque") || !strcmp(kind, "bytes")) {
            u_int n = (u_int)from_hex(rest, data);
            char* p = data;
            ok = kind[0] == 'o' ? xdr_opaque(&x, data, n) : xdr_bytes(&x, &p, &n, ~0u);
        } else if (!strcmp(kind, "string")) {
            size_t n = from_hex(rest, data);
            data[n] = 0;
            char* p = data;
            ok = xdr_string(&x, &p, ~0u);
        } else if (!strcmp(kind, "array")) {
            int32_t values[4096];
            u_int n = 0;
            for (int off = 0, k; n < 4096 && sscanf(rest + off, "%" SCNd32 "%n", &values[n], &k) == 1; off += k)
                n++;
            char* p = (char*)values;
            ok = xdr_array(&x, &p, &n, ~0u, sizeof(int32_t), (xdrproc_t)xdr_int32_t);
        } else {
            fprintf(stderr, "unknown item %s\n", kind);
            return 2;
        }
        if (!ok) {
            printf("fail %d\n", at);
            failed = 1;
        }
    }
    return 0;
}

static int decode(void)
{
    static char stream[1 << 19];
    XDR x;
    int fresh = 1, failed = 0;
    while (fgets(line, sizeof line, stdin)) {
        if (!strcmp(line, "--\n")) {
            if (!failed)
                printf("end %u\n", xdr_getpos(&x));
            printf("--\n");
            fresh = 1;
            continue;
        }
        if (fresh) {
            xdrmem_create(&x, stream, (u_int)from_hex(line, stream), XDR_DECODE);
            fresh = failed = 0;
            continue;
        }
        if (failed)
            continue;
        char kind[16] = "";
        unsigned long max = 0;
        sscanf(line, "%15s %lu", kind, &max);
        bool_t ok;
        if (!strcmp(kind, "int") || !strcmp(kind, "int8") || !strcmp(kind, "int16")) {
            int32_t i;
            int8_t i8;
            int16_t i16;
            ok = kind[3] == '8' ? xdr_int8_t(&x, &i8) : kind[3] == '1' ? xdr_int16_t(&x, &i16) : xdr_int32_t(&x, &i);
            if (ok)
                printf("%s %d\n", kind, kind[3] == '8' ? i8 : kind[3] == '1' ? i16 : i);
        } else if (!strcmp(kind, "uint") || !strcmp(kind, "uint8") || !strcmp(kind, "uint16")) {
            uint32_t u;
            uint8_t u8;
            uint16_t u16;
            ok = kind[4] == '8' ? xdr_uint8_t(&x, &u8) : kind[4] == '1' ? xdr_uint16_t(&x, &u16) : xdr_uint32_t(&x, &u);
            if (ok)
                printf("%s %u\n", kind, kind[4] == '8' ? u8 : kind[4] == '1' ? u16 : u);
        } else if (!strcmp(kind, "hyper")) {
            int64_t h;
            if ((ok = xdr_int64_t(&x, &h)))
                printf("hyper %" PRId64 "\n", h);
        } else if (!strcmp(kind, "uhyper")) {
            uint64_t h;
            if ((ok = xdr_uint64_t(&x, &h)))
                printf("uhyper %" PRIu64 "\n", h);
        } else if (!strcmp(kind, "opaque")) {
            static char data[1 << 19];
            if (max > sizeof data)
                return 2;
            if ((ok = xdr_opaque(&x, data, (u_int)max))) {
                printf("opaque ");
                print_hex(data, max);
                printf("\n");
            }
        } else if (!strcmp(kind, "bytes") || !strcmp(kind, "string")) {
            char* p = NULL;
            u_int n = 0;
            ok = kind[0] == 'b' ? xdr_bytes(&x, &p, &n, (u_int)max) : xdr_string(&x, &p, (u_int)max);
            if (ok) {
                printf("%s ", kind);
                print_hex(p ? p : "", kind[0] == 'b' ? n : strlen(p));
                printf("\n");
            }
            free(p);
        } else if (!strcmp(kind, "array")) {
            int32_t* p = NULL;
            u_int n = 0;
            ok = xdr_array(&x, (char**)&p, &n, (u_int)max, sizeof(int32_t), (xdrproc_t)xdr_int32_t);
            if (ok) {
                printf("array");
                for (u_int i = 0; i < n; i++)
                    printf(" %" PRId32, p[i]);
                printf("\n");
            }
            free(p);
        } else {
            fprintf(stderr, "unknown item %s\n", kind);
            return 2;
        }
        if (!ok) {
            printf("fail\n");
            failed = 1;
        }
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 2 && !strcmp(argv[1], "encode"))
        return encode();
    if (argc == 2 && !strcmp(argv[1], "decode"))
        return decode();
    fprintf(stderr, "usage: xdr_tirpc encode|decode < items\n");
    return 2;
}
