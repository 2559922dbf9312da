// xdr_test.cpp: the compact XDR encoding and the base records against a reference layout
// written here from the wire rules (and byte tables), never against the encoder itself; the
// standard items (32- and 64-bit, the widened 8- and 16-bit ones, opaque data, byte strings,
// strings and arrays) against libtirpc's XDR (xdr_tirpc.c), also on streams changed byte by byte.
#include "rpc_struct.h"
#include "xdr.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both Wire and Buffer fill with this value, so a byte the encoder skips for alignment is compared
// too: it must still read 0xEE, and an encoder that zeroed its gaps would fail the layout tests.
constexpr uint8_t kUntouched = 0xEE;  // what the buffer holds before encoding

// The reference: places items by the wire rules on a buffer whose start lies `misalign`
// bytes past a multiple of 4, alignment counted from that multiple. Bytes it does not write
// stay kUntouched.
class Wire {
public:
    // Both positions begin at `misalign`, so index 0 of the image stands for the multiple of 4 and
    // rounding a position up gives the same gap as rounding the address.
    explicit Wire(size_t misalign = 0) : start_(misalign), at_(misalign) {}

    Wire& u8(uint8_t v) { return put(at_, {v}); }
    Wire& u16(uint16_t v)
    {
        // Rounds up to an even position: 1 goes to 2, 3 goes to 4, and 2 stays.
        at_ = (at_ + 1) / 2 * 2;
        return put(at_, {uint8_t(v >> 8), uint8_t(v)});
    }
    Wire& u32(uint32_t v)
    {
        // Rounds up to a multiple of 4. On a stream at misalign 2 the word moves from 2 to 4,
        // which is offset 2 within the stream.
        at_ = (at_ + 3) / 4 * 4;
        return put(at_, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
    // Two words with the high half first. Only the first can need a gap, so a 64-bit value is
    // aligned to 4 and not to 8.
    Wire& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    // The data starts wherever the last item ended, with no gap in front. The zero padding depends
    // on the length alone, not on the position: 5 bytes take 3 zeros, 8 bytes take none. These
    // zeros are written bytes, unlike alignment gaps, which keep kUntouched.
    Wire& opaque(const std::vector<uint8_t>& data)
    {
        put(at_, data);
        return put(at_, std::vector<uint8_t>((4 - data.size() % 4) % 4, 0));
    }

    // The stream bytes from the start to the last item's end.
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(image_.begin() + long(start_), image_.begin() + long(at_)); }
    // Counts the alignment gaps as well as the items, which is how the stream's own position is
    // expected to count.
    size_t length() const { return at_ - start_; }

private:
    // Every item ends up here, so at_ is the end of the image after each call and bytes() can
    // slice up to it. Callers do their rounding first and pass the rounded position.
    Wire& put(size_t at, const std::vector<uint8_t>& data)
    {
        // Growing from the old end up to `at` is what fills an alignment gap with kUntouched. The
        // first item also fills the `misalign` bytes in front of the stream, which bytes() leaves
        // out.
        if (image_.size() < at + data.size())
            image_.resize(at + data.size(), kUntouched);
        std::copy(data.begin(), data.end(), image_.begin() + long(at));
        at_ = at + data.size();
        return *this;
    }

    size_t start_;
    size_t at_;
    std::vector<uint8_t> image_;
};

// A 4-aligned buffer filled with kUntouched, with a stream starting `misalign` bytes in.
struct Buffer {
    // `size` is the length the stream is told, not the size of the storage; misalign + size has to
    // stay within the 64 bytes. The stream points into this object's own storage, so a Buffer must
    // not be copied and then used through the copy.
    explicit Buffer(size_t misalign, uint32_t size, xdr_op op) : misalign(misalign)
    {
        memset(storage, kUntouched, sizeof storage);
        xdrmem_create(&xdrs, reinterpret_cast<char*>(storage) + misalign, size, op);
    }
    // Reads the storage directly, without regard to the stream's size or position, so a test can
    // also look at bytes past the end of the stream.
    std::vector<uint8_t> written(size_t n) const { return std::vector<uint8_t>(storage + misalign, storage + misalign + n); }

    // The fixed alignment makes `misalign` the true distance from a multiple of 4; without it the
    // gaps would depend on where the object happened to lie.
    alignas(8) uint8_t storage[64];
    size_t misalign;
    XDR xdrs;
};

// One field of a record: its routine over its value, and its place in the reference.
struct Field {
    enum Kind { Char, Bool, Short, Long, Hyper, Int8, Int16, Opaque5 } kind;
    // Wide enough for every kind; code() narrows it to the type of the routine. Opaque5 ignores
    // it, since its five bytes are fixed.
    int64_t value;
};

// Serves both directions, as the stream's own operation decides whether the local is read or
// overwritten. Afterwards `out` gets the local's value: the decoded number when decoding, or just
// the input again when encoding. A new kind needs a case here and in reference(), and one in
// decoded_value() if it does not come back unchanged.
bool_t code(XDR* xdrs, Field& f, int64_t* out)
{
    char c = char(f.value);
    bool_t b = bool_t(f.value);
    int16_t s = int16_t(f.value);
    int32_t l = int32_t(f.value);
    int64_t h = f.value;
    int8_t i8 = int8_t(f.value);
    int16_t i16 = int16_t(f.value);
    char o[5] = {1, 2, 3, 4, 5};
    bool_t ok = 0;
    switch (f.kind) {
    // The comma runs the routine first and only then reads the local. Going through uint8_t makes
    // the result 0 to 255 whether or not plain char is signed on the platform.
    case Field::Char: ok = xdr_char(xdrs, &c), *out = static_cast<uint8_t>(c); break;
    case Field::Bool: ok = xdr_bool(xdrs, &b), *out = b; break;
    case Field::Short: ok = xdr_short(xdrs, &s), *out = s; break;
    case Field::Long: ok = xdr_long(xdrs, &l), *out = l; break;
    case Field::Hyper: ok = xdr_hyper(xdrs, &h), *out = h; break;
    case Field::Int8: ok = xdr_int8_t(xdrs, &i8), *out = i8; break;
    case Field::Int16: ok = xdr_int16_t(xdrs, &i16), *out = i16; break;
    // Five bytes do not fit the idea of one number, so `out` gets 1 if they match and 0 if not.
    case Field::Opaque5: ok = xdr_opaque(xdrs, o, 5), *out = memcmp(o, "\1\2\3\4\5", 5) == 0; break;
    }
    return ok;
}

// Must keep the same kinds as code(), but states the expected layout without calling any xdr
// routine.
void reference(Wire& w, const Field& f)
{
    switch (f.kind) {
    case Field::Char: w.u8(uint8_t(f.value)); break;
    // Any non-zero value becomes a single byte 1, so -2 gives 01 and not fe.
    case Field::Bool: w.u8(f.value != 0); break;
    case Field::Short: w.u16(uint16_t(f.value)); break;
    case Field::Long: w.u32(uint32_t(f.value)); break;
    case Field::Hyper: w.u64(uint64_t(f.value)); break;
    case Field::Int8:
    // The narrow integers are sign-extended to a full word: -2 becomes ff ff ff fe. This differs
    // from Short, which takes two bytes.
    case Field::Int16: w.u32(uint32_t(int32_t(f.value))); break;
    case Field::Opaque5: w.opaque({1, 2, 3, 4, 5}); break;
    }
}

// The value a field decodes to after a round trip.
int64_t decoded_value(const Field& f)
{
    switch (f.kind) {
    case Field::Char: return uint8_t(f.value);
    case Field::Bool: return f.value != 0;
    case Field::Opaque5: return 1;
    // Returned unchanged, so the values in the case table must fit the type of their field; a
    // Short of 70000 would come back as something else.
    default: return f.value;
    }
}

struct LayoutCase {
    const char* name;
    size_t misalign;
    // In stream order, because each field's gap depends on where the one before it ended.
    std::vector<Field> fields;
};

TEST(Xdr, RecordsLayOutAsTheReferenceAndDecodeBack)
{
    const LayoutCase cases[] = {
        {"i32 then u8 is 5 bytes", 0, {{Field::Long, 0x01020304}, {Field::Char, 0x05}}},
        {"u8 then i32 skips 1-3", 0, {{Field::Char, 0x7f}, {Field::Long, -2}}},
        {"i16 after u8 goes to 2", 0, {{Field::Char, 1}, {Field::Short, 0x1234}}},
        {"i16 after three u8 goes to 4", 0, {{Field::Char, 1}, {Field::Char, 2}, {Field::Char, 3}, {Field::Short, -1}}},
        {"i64 after i32 is only 4-aligned", 0, {{Field::Long, 7}, {Field::Hyper, 0x0102030405060708}}},
        {"i32 on a stream at 4n+2 goes to 2", 2, {{Field::Long, 0x0a0b0c0d}}},
        {"i16 on a stream at 4n+1 goes to 1", 1, {{Field::Short, 0x0102}}},
        {"opaque 5 after u8 takes 8", 0, {{Field::Char, 9}, {Field::Opaque5, 0}, {Field::Char, 10}}},
        {"bool -2 is one byte 1", 0, {{Field::Bool, -2}, {Field::Bool, 0}, {Field::Short, 3}}},
        {"int8 and int16 keep 4-byte words", 3, {{Field::Char, 1}, {Field::Int8, -2}, {Field::Int16, -3}}},
        {"i64 after u8 on 4n+3", 3, {{Field::Char, 1}, {Field::Hyper, -5}}},
    };
    // Taken by value because code() wants a Field it may modify, while the table is const.
    for (LayoutCase c : cases) {
        SCOPED_TRACE(c.name);
        Wire expected(c.misalign);
        for (const Field& f : c.fields)
            reference(expected, f);

        Buffer enc(c.misalign, 40, XDR_ENCODE);
        int64_t ignored;
        for (Field& f : c.fields)
            ASSERT_TRUE(code(&enc.xdrs, f, &ignored));
        EXPECT_EQ(xdrmem_getpos(&enc.xdrs), expected.length());
        // x_handy is the room left, so the skipped bytes have to be taken off it too. For the word
        // at misalign 2 the length is 2 + 4 = 6 and 34 of the 40 bytes remain.
        EXPECT_EQ(enc.xdrs.x_handy, 40 - expected.length());
        EXPECT_EQ(enc.written(expected.length()), expected.bytes());

        // The decoder gets the same misalignment, since the gaps follow from the address: the same
        // bytes moved to another alignment would be read at other offsets. The size is exactly the
        // encoded length, so a decoder that consumed more would fail and one that consumed less
        // would leave x_handy above 0.
        Buffer dec(c.misalign, uint32_t(expected.length()), XDR_DECODE);
        memcpy(dec.storage + c.misalign, enc.storage + c.misalign, expected.length());
        for (Field& f : c.fields) {
            // Carries the kind but a value of 0, so a non-zero number that comes back was read
            // from the stream.
            Field blank{f.kind, 0};
            int64_t value = 0;
            ASSERT_TRUE(code(&dec.xdrs, blank, &value));
            EXPECT_EQ(value, decoded_value(f));
        }
        EXPECT_EQ(dec.xdrs.x_handy, 0u);
    }
}

TEST(Xdr, ItemThatDoesNotFitFailsAndLeavesTheCursor)
{
    Buffer b(0, 7, XDR_ENCODE);
    char c = 1;
    int32_t l = 2;
    ASSERT_TRUE(xdr_char(&b.xdrs, &c));
    EXPECT_FALSE(xdr_long(&b.xdrs, &l));  // needs bytes 1-7: 3 skipped + 4
    // Even the 3 skipped bytes must not be counted after a failure: the position stays at 1 and 6
    // of the 7 bytes remain.
    EXPECT_EQ(xdrmem_getpos(&b.xdrs), 1u);
    EXPECT_EQ(b.xdrs.x_handy, 6u);
    // Looks at 8 bytes although the stream has 7, to show that neither the gap nor the byte just
    // past the end was written.
    EXPECT_EQ(b.written(8), (std::vector<uint8_t>{1, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}));
}

TEST(Xdr, BoolDecodesAnyNonZeroByteAsOne)
{
    Buffer b(0, 2, XDR_DECODE);
    b.storage[0] = 7;
    b.storage[1] = 0;
    // 5 is neither of the expected results, so both variables have to be written by the decoder.
    bool_t first = 5, second = 5;
    ASSERT_TRUE(xdr_bool(&b.xdrs, &first));
    ASSERT_TRUE(xdr_bool(&b.xdrs, &second));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

// A record nested after a byte is not aligned as a unit: its first byte follows at once.
struct Inner {
    uint8_t b, c;
    uint32_t d;
};
// In memory `in` starts at offset 4, three bytes after `a`. On the wire it starts at offset 1: a,
// b and c take bytes 0 to 2, one byte is skipped and d takes 4 to 7, 8 bytes in all.
struct Outer {
    uint8_t a;
    Inner in;
};
// The && chain stops at the first field that fails, so later fields are not touched and the
// failure reaches the caller.
bool_t xdr_Inner(XDR* x, Inner* r) { return xdr_u_char(x, &r->b) && xdr_u_char(x, &r->c) && xdr_u_long(x, &r->d); }
bool_t xdr_Outer(XDR* x, Outer* r) { return xdr_u_char(x, &r->a) && xdr_Inner(x, &r->in); }

// Golden byte tables of the base records and the composite routines.
TEST(Xdr, GoldenBytes)
{
    // An int like the other table entries, so that gaps and values can stand in one braced list
    // without narrowing errors.
    const int U = kUntouched;
    struct Golden {
        const char* name;
        std::vector<int> bytes;
        // A plain function pointer, so the lambdas below cannot capture and must return exactly
        // bool_t. That is why those ending in an && expression, which is a bool, convert it
        // explicitly.
        bool_t (*encode)(XDR*);
    };
    const Golden cases[] = {
        {"RPC_STRUCT",
         {0, 0, 0, 201, 0, 0, 0, 0, 0, 0, 0, 129, 0, 0, 0x12, 0x34, 0, 0, 0, 5, 0xde, 0xad, 0xbe, 0xef},
         [](XDR* x) {
             RPC_STRUCT h = {201, 0, 129, 0x1234, 5, 0xdeadbeef};
             return xdr_RPC_STRUCT(x, &h);
         }},
        {"RPCRES_LONG", {0x10, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe}, [](XDR* x) {
             // S_OK goes out as 10 00 00 00, not as four zeros.
             RPCRES_LONG r = {S_OK, -2};
             return xdr_RPCRES_LONG(x, &r);
         }},
        {"RPC_LONG5", {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}, [](XDR* x) {
             RPC_LONG5 r = {{1, 2, 3, 4, 5}};
             return xdr_RPC_LONG5(x, &r);
         }},
        {"RPC_LONG3 after a byte", {9, U, U, U, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 1, 0}, [](XDR* x) {
             char c = 9;
             RPC_LONG3 r = {{-1, 0, 256}};
             return bool_t(xdr_char(x, &c) && xdr_RPC_LONG3(x, &r));
         }},
        {"nested record after a byte", {0xaa, 0xbb, 0xcc, U, 0, 0, 0, 1}, [](XDR* x) {
             Outer o = {0xaa, {0xbb, 0xcc, 1}};
             return xdr_Outer(x, &o);
         }},
        {"string", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, [](XDR* x) {
             char text[] = "abcde";
             char* p = text;
             // The length word counts the 5 characters without the terminator; 3 zeros then fill
             // the data up to 8 bytes.
             return xdr_string(x, &p, 16);
         }},
        {"bytes after a byte", {1, U, U, U, 0, 0, 0, 2, 0xab, 0xcd, 0, 0}, [](XDR* x) {
             char c = 1, data[2] = {char(0xab), char(0xcd)};
             char* p = data;
             uint32_t n = 2;
             // The count word is aligned, leaving a gap of 3 after the byte, while the data
             // follows the count directly and is padded with 2 zeros to a multiple of 4.
             return bool_t(xdr_char(x, &c) && xdr_bytes(x, &p, &n, 8));
         }},
        {"array of shorts", {0, 0, 0, 3, 0, 1, 0, 2, 0xff, 0xfd}, [](XDR* x) {
             int16_t values[3] = {1, 2, -3};
             char* p = reinterpret_cast<char*>(values);
             uint32_t n = 3;
             // xdr_short elements are packed at 2 bytes each and nothing pads the end, so 3
             // elements take 4 + 6 = 10 bytes. The count equals the maximum of 3, which must still
             // be accepted.
             return xdr_array(x, &p, &n, 3, sizeof(int16_t), xdr_routine<xdr_short>);
         }},
        {"vector of words after a byte", {7, U, U, U, 0, 0, 0, 1, 0, 0, 0, 2}, [](XDR* x) {
             char c = 7;
             uint32_t values[2] = {1, 2};
             // A vector has no count on the wire: its length of 2 is known to both sides, so the
             // first word follows the gap at once.
             return bool_t(xdr_char(x, &c) && xdr_vector(x, reinterpret_cast<char*>(values), 2, 4, xdr_routine<xdr_u_long>));
         }},
        {"union arm", {0, 0, 0, 2, 0x12, 0x34}, [](XDR* x) {
             // The entry with a null routine ends the list. The discriminant 2 picks the second
             // arm, whose value takes 2 bytes with no padding after it, 6 bytes in all.
             static const xdr_discrim arms[] = {{1, xdr_routine<xdr_u_long>}, {2, xdr_routine<xdr_u_short>}, {0, nullptr}};
             enum_t which = 2;
             uint16_t value = 0x1234;
             return xdr_union(x, &which, reinterpret_cast<char*>(&value), arms, nullptr);
         }},
        {"hyper", {0x80, 0, 0, 0, 0, 0, 0, 1}, [](XDR* x) {
             uint64_t v = 0x8000000000000001ull;
             return xdr_u_hyper(x, &v);
         }},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(0, 48, XDR_ENCODE);
        ASSERT_TRUE(c.encode(&b.xdrs));
        // Checked before the bytes and fatal on a mismatch, so the comparison below runs only on a
        // stream of the expected length.
        ASSERT_EQ(xdrmem_getpos(&b.xdrs), c.bytes.size());
        std::vector<uint8_t> expected(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(b.written(expected.size()), expected);
    }
}

TEST(Xdr, HeaderIsTwentyFourBytesAndDecodesBack)
{
    RPC_STRUCT h = {99, 99, 0, 0, 8, 0x80001234};
    alignas(4) char wire[24];
    XDR x;
    xdrmem_create(&x, wire, sizeof wire, XDR_ENCODE);
    ASSERT_TRUE(xdr_RPC_STRUCT(&x, &h));
    EXPECT_EQ(xdrmem_getpos(&x), 24u);
    EXPECT_EQ(x.x_handy, 0u);

    RPC_STRUCT back;
    xdrmem_create(&x, wire, sizeof wire, XDR_DECODE);
    ASSERT_TRUE(xdr_RPC_STRUCT(&x, &back));
    // Compares the whole structs as raw memory, which works only while RPC_STRUCT has no padding
    // between or after its fields.
    EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
    // One byte short, so the last of the six words no longer fits and the whole header has to be
    // refused.
    xdrmem_create(&x, wire, 23, XDR_DECODE);
    EXPECT_FALSE(xdr_RPC_STRUCT(&x, &back));
}

// Lengths read from the wire must fit the stream before anything is allocated.
TEST(Xdr, DecodedLengthsAreBounded)
{
    struct Bound {
        const char* name;
        std::vector<uint8_t> wire;
        // Hands back the pointer the routine was given to fill, so that the loop can check that it
        // is still null after the failure.
        bool_t (*decode)(XDR*, void** allocated);
    };
    const Bound cases[] = {
        {"wrapstring of length 0xffffffff", {0xff, 0xff, 0xff, 0xff, 'a', 'b'}, [](XDR* x, void** out) {
             // Adding 1 for a terminator to this length would wrap to 0 in 32 bits, so the length
             // has to be refused before any such sum is used.
             char* s = nullptr;
             bool_t ok = xdr_wrapstring(x, &s);
             *out = s;
             return ok;
         }},
        {"string longer than its maximum", {0, 0, 0, 3, 'a', 'b', 'c', 0}, [](XDR* x, void** out) {
             char* s = nullptr;
             // All 3 characters are present in the stream; only the maximum of 2 rules the string
             // out.
             bool_t ok = xdr_string(x, &s, 2);
             *out = s;
             return ok;
         }},
        {"string longer than the stream", {0, 0, 0, 9, 'a', 'b', 'c', 0}, [](XDR* x, void** out) {
             char* s = nullptr;
             // Here the maximum of 100 allows the length, and only the stream, with 4 bytes left
             // for 9, rules it out.
             bool_t ok = xdr_string(x, &s, 100);
             *out = s;
             return ok;
         }},
        {"bytes of count 0xfffffff0", {0xff, 0xff, 0xff, 0xf0, 1, 2, 3, 4}, [](XDR* x, void** out) {
             char* p = nullptr;
             uint32_t n = 0;
             // The maximum lets every 32-bit count through, which leaves the 4 bytes remaining in
             // the stream as the only limit.
             bool_t ok = xdr_bytes(x, &p, &n, UINT32_MAX);
             *out = p;
             return ok;
         }},
        {"array whose byte size wraps", {0x40, 0, 0, 1, 1, 2, 3, 4}, [](XDR* x, void** out) {
             char* p = nullptr;
             uint32_t n = 0;
             // 0x40000001 elements of 4 bytes are 0x100000004 bytes, which wraps to 4 in 32 bits,
             // exactly what is left in the stream. A check on the wrapped product would pass, so
             // the count must be bounded without overflow.
             bool_t ok = xdr_array(x, &p, &n, UINT32_MAX, 4, xdr_routine<xdr_u_long>);
             *out = p;
             return ok;
         }},
        {"array longer than the stream", {0, 0, 0x10, 0, 1, 2, 3, 4}, [](XDR* x, void** out) {
             char* p = nullptr;
             uint32_t n = 0;
             // A count of 4096 with one-byte elements: nothing wraps, but only 4 bytes follow.
             bool_t ok = xdr_array(x, &p, &n, UINT32_MAX, 1, xdr_routine<xdr_u_char>);
             *out = p;
             return ok;
         }},
        {"netobj above 1024", {0, 0, 4, 1, 1, 2, 3, 4}, [](XDR* x, void** out) {
             netobj o = {0, nullptr};
             bool_t ok = xdr_netobj(x, &o);
             *out = o.n_bytes;
             return ok;
         }},
    };
    for (const Bound& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the table is const and xdrmem_create takes a writable buffer.
        std::vector<uint8_t> wire = c.wire;
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), uint32_t(wire.size()), XDR_DECODE);
        void* allocated = nullptr;
        EXPECT_FALSE(c.decode(&x, &allocated));
        EXPECT_EQ(allocated, nullptr);
    }
}

TEST(Xdr, DecodingAllocatesAndFreeReleases)
{
    // Three items back to back: the string "xyz" with its pad byte (8 bytes), an array of count 2
    // holding 7 and 8 (12 bytes), and a byte string of count 0 (4 bytes).
    alignas(4) uint8_t wire[] = {0, 0, 0, 3, 'x', 'y', 'z', 0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(wire), sizeof wire, XDR_DECODE);
    // Null on entry asks the routine to allocate the memory itself, which the caller then owns and
    // has to release.
    char* text = nullptr;
    char* array = nullptr;
    uint32_t count = 0;
    // Points at something that was never allocated, purely as a recognisable address; it must not
    // be passed to free.
    char* empty = reinterpret_cast<char*>(&count);  // a count of 0 leaves the buffer alone
    uint32_t none = 0;
    ASSERT_TRUE(xdr_wrapstring(&x, &text));
    ASSERT_TRUE(xdr_array(&x, &array, &count, 4, 4, xdr_routine<xdr_u_long>));
    ASSERT_TRUE(xdr_bytes(&x, &empty, &none, 4));
    EXPECT_STREQ(text, "xyz");
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(array)[0], 7u);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(array)[1], 8u);
    EXPECT_EQ(empty, reinterpret_cast<char*>(&count));

    // Takes the address of the pointer, not the pointer, since releasing also resets it to null.
    xdr_free(xdr_routine<xdr_wrapstring>, &text);
    EXPECT_EQ(text, nullptr);
    // Releasing works on memory and not on wire bytes, so a stream with no buffer and no size is
    // enough. `count` still holds 2 from the decode.
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_array(&x, &array, &count, 4, 4, xdr_routine<xdr_u_long>));
    EXPECT_EQ(array, nullptr);
}

// A result is decoded over its own wire bytes (every result record has equal wire and memory
// offsets), also when it moves down over bytes in front of it, such as a reply's task id.
TEST(Xdr, DecodesInPlace)
{
    // On the wire the fields lie at offsets 0, 4 and 12, the same as in memory. Only the tail
    // differs: 13 bytes on the wire, while the struct is padded at its end.
    struct Result {
        HRESULT result;
        char name[8];
        uint8_t flag;
    };
    // With shift 4 each write lands 4 bytes below its read, so no field overwrites bytes still to
    // be read. The name moves from 8-15 to 4-11, ranges that overlap, so the opaque copy has to
    // cope with overlap. Moving a result upwards would not work: the first field would destroy the
    // second before it was read.
    for (size_t shift : {0u, 4u}) {
        SCOPED_TRACE(shift);
        alignas(4) char buffer[4 + sizeof(Result)] = {};
        const char wire[] = {0x10, 0, 0, 0, 'p', 'l', 'a', 'y', 'e', 'r', 's', '!', 1};
        memcpy(buffer + shift, wire, sizeof wire);
        Result* r = reinterpret_cast<Result*>(buffer);
        XDR x;
        xdrmem_create(&x, buffer + shift, sizeof wire, XDR_DECODE);
        ASSERT_TRUE(xdr_HRESULT(&x, &r->result) && xdr_opaque(&x, r->name, 8) && xdr_u_char(&x, &r->flag));
        EXPECT_EQ(r->result, S_OK);
        // The length is given explicitly because the 8 characters fill the array and leave no
        // terminator.
        EXPECT_EQ(std::string(r->name, 8), "players!");
        EXPECT_EQ(r->flag, 1);
    }
}

TEST(Xdr, PositionsAndInline)
{
    alignas(4) char buffer[16];
    XDR x;
    xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
    char c = 1;
    ASSERT_TRUE(xdr_char(&x, &c));
    EXPECT_EQ(XDR_GETPOS(&x), 1u);
    // Position 17 lies past the 16-byte buffer and has to be refused. Moving to 12 and then back
    // to 0 shows that x_handy is worked out again in both directions, as 16 minus the position.
    EXPECT_FALSE(XDR_SETPOS(&x, 17));
    ASSERT_TRUE(XDR_SETPOS(&x, 12));
    EXPECT_EQ(x.x_handy, 4u);
    ASSERT_TRUE(XDR_SETPOS(&x, 0));
    EXPECT_EQ(x.x_handy, 16u);

    // Only non-fatal checks stand between the start and the end of the capture: an ASSERT that
    // returned early would leave stdout captured for the tests after it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(XDR_INLINE(&x, 20), nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(XDR_INLINE(&x, 3)), buffer);
    EXPECT_EQ(XDR_GETPOS(&x), 3u);
    // Each call prints the room left and then the size asked for. The second line still says 16,
    // so the refused request for 20 took nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "in xdrmem_inline: 16 20\nin xdrmem_inline: 16 3\n");
}

// ---- Against libtirpc --------------------------------------------------------------------

// One standard item: its line for xdr_tirpc's encode, its kind line for decode, and its value.
struct StdItem {
    // The same words select the routine in encode_ours and decode_ours and are sent to xdr_tirpc,
    // so a new kind has to be added in all of these places.
    std::string kind;
    int64_t value = 0;            // the ints
    uint64_t big = 0;             // uhyper
    std::vector<uint8_t> data;    // opaque, bytes, string
    std::vector<int32_t> values;  // array
    // Opaque data has no length on the wire, so here this has to equal the size of the data or the
    // items after it would be read from the wrong place.
    uint32_t max = 0;             // decode's maximum (bytes, string, array) or length (opaque)
};

std::string hex(const uint8_t* p, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// Numbers are written in full 64-bit form even for the narrow kinds; encode_ours cuts the same
// value down to the type it needs. Empty data gives the kind and a trailing space, an empty array
// just the word.
std::string encode_line(const StdItem& it)
{
    if (it.kind == "uhyper")
        return "uhyper " + std::to_string(it.big);
    if (it.kind == "opaque" || it.kind == "bytes" || it.kind == "string")
        return it.kind + " " + hex(it.data.data(), it.data.size());
    if (it.kind == "array") {
        std::string out = "array";
        for (int32_t v : it.values)
            out += " " + std::to_string(v);
        return out;
    }
    return it.kind + " " + std::to_string(it.value);
}

// xdr_tirpc's answer to `input`.
std::string tirpc(const std::string& mode, const std::string& input)
{
    char path[] = "/tmp/xdr-tirpc-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, input.data(), input.size()) != ssize_t(input.size()) || close(fd) != 0)
        return "cannot write the input";
    FILE* p = popen((std::string(XDR_TIRPC) + " " + mode + " < " + path).c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    // Waits for the program to finish, so the file may be removed only after this; a failed popen
    // counts as a failure through -1.
    const int status = p ? pclose(p) : -1;
    unlink(path);
    return status == 0 ? out : "xdr_tirpc failed: " + out;
}

// This library's encoding of the items, as xdr_tirpc prints its own.
std::string encode_ours(const std::vector<StdItem>& items)
{
    std::vector<uint32_t> storage(1 << 16);  // word-aligned, as the stream's alignment counts from the address
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(storage.data()), uint32_t(storage.size() * 4), XDR_ENCODE);
    for (size_t at = 0; at < items.size(); at++) {
        const StdItem& it = items[at];
        bool_t ok = 0;
        int32_t i32 = int32_t(it.value);
        uint32_t u32 = uint32_t(it.value);
        int64_t i64 = it.value;
        uint64_t u64 = it.big;
        int8_t i8 = int8_t(it.value);
        uint8_t u8 = uint8_t(it.value);
        int16_t i16 = int16_t(it.value);
        uint16_t u16 = uint16_t(it.value);
        std::vector<char> data(it.data.begin(), it.data.end());
        // The extra zero ends a string, whose routine gets no length; `n` is taken from the item's
        // data and so does not count it. It also keeps the pointer valid when the data is empty.
        data.push_back(0);
        char* p = data.data();
        uint32_t n = uint32_t(it.data.size());
        std::vector<int32_t> values = it.values;
        char* array = reinterpret_cast<char*>(values.data());
        uint32_t count = uint32_t(values.size());
        if (it.kind == "int")
            ok = xdr_int32_t(&x, &i32);
        else if (it.kind == "uint")
            ok = xdr_uint32_t(&x, &u32);
        else if (it.kind == "hyper")
            ok = xdr_int64_t(&x, &i64);
        else if (it.kind == "uhyper")
            ok = xdr_uint64_t(&x, &u64);
        else if (it.kind == "int8")
            ok = xdr_int8_t(&x, &i8);
        else if (it.kind == "uint8")
            ok = xdr_uint8_t(&x, &u8);
        else if (it.kind == "int16")
            ok = xdr_int16_t(&x, &i16);
        else if (it.kind == "uint16")
            ok = xdr_uint16_t(&x, &u16);
        else if (it.kind == "opaque")
            ok = xdr_opaque(&x, p, n);
        else if (it.kind == "bytes")
            ok = xdr_bytes(&x, &p, &n, UINT32_MAX);
        else if (it.kind == "string")
            ok = xdr_string(&x, &p, UINT32_MAX);
        else if (it.kind == "array")
            ok = xdr_array(&x, &array, &count, UINT32_MAX, sizeof(int32_t), xdr_routine<xdr_int32_t>);
        if (!ok)
            return "fail " + std::to_string(at) + "\n";
    }
    return hex(reinterpret_cast<const uint8_t*>(storage.data()), XDR_GETPOS(&x)) + "\n";
}

// This library's decoding of `stream` as the items' kinds, as xdr_tirpc prints its own.
std::string decode_ours(const std::vector<uint8_t>& stream, const std::vector<StdItem>& items)
{
    // Rounds up to whole words and has at least one: 5 bytes get 2 words. The stream below is
    // still given the true byte count, so the spare bytes cannot be read as data.
    std::vector<uint32_t> storage(stream.size() / 4 + 1);
    if (!stream.empty())  // a stream cut to nothing has no bytes to copy (and may have no buffer)
        memcpy(storage.data(), stream.data(), stream.size());
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(storage.data()), uint32_t(stream.size()), XDR_DECODE);
    std::string out;
    for (const StdItem& it : items) {
        const std::string& k = it.kind;
        bool_t ok = 0;
        std::string text = k;
        if (k == "int" || k == "int8" || k == "int16") {
            int32_t i32 = 0;
            int8_t i8 = 0;
            int16_t i16 = 0;
            ok = k == "int8" ? xdr_int8_t(&x, &i8) : k == "int16" ? xdr_int16_t(&x, &i16) : xdr_int32_t(&x, &i32);
            // The nested choices widen the result to a full int, so an int8 prints as a number and
            // not as a character.
            text += " " + std::to_string(k == "int8" ? i8 : k == "int16" ? i16 : i32);
        } else if (k == "uint" || k == "uint8" || k == "uint16") {
            uint32_t u32 = 0;
            uint8_t u8 = 0;
            uint16_t u16 = 0;
            ok = k == "uint8" ? xdr_uint8_t(&x, &u8) : k == "uint16" ? xdr_uint16_t(&x, &u16) : xdr_uint32_t(&x, &u32);
            text += " " + std::to_string(k == "uint8" ? u8 : k == "uint16" ? u16 : u32);
        } else if (k == "hyper") {
            int64_t h = 0;
            ok = xdr_int64_t(&x, &h);
            text += " " + std::to_string(h);
        } else if (k == "uhyper") {
            uint64_t h = 0;
            ok = xdr_uint64_t(&x, &h);
            text += " " + std::to_string(h);
        } else if (k == "opaque") {
            // One byte more than needed, so a length of 0 still has a buffer to point to.
            std::vector<char> data(it.max + 1);
            ok = xdr_opaque(&x, data.data(), it.max);
            text += " " + hex(reinterpret_cast<uint8_t*>(data.data()), it.max);
        } else if (k == "bytes" || k == "string") {
            char* p = nullptr;
            uint32_t n = 0;
            ok = k == "bytes" ? xdr_bytes(&x, &p, &n, it.max) : xdr_string(&x, &p, it.max);
            // The pointer stays null for a byte string of count 0, hence the test before
            // measuring. A string returns no length and is measured up to its first zero byte.
            if (ok)
                text += " " + hex(reinterpret_cast<uint8_t*>(p), p ? (k == "bytes" ? n : strlen(p)) : 0);
            // Runs after a failure too, so anything allocated before the routine gave up is
            // released; free accepts null.
            free(p);
        } else {
            char* p = nullptr;
            uint32_t n = 0;
            ok = xdr_array(&x, &p, &n, it.max, sizeof(int32_t), xdr_routine<xdr_int32_t>);
            for (uint32_t i = 0; ok && i < n; i++)
                text += " " + std::to_string(reinterpret_cast<int32_t*>(p)[i]);
            free(p);
        }
        if (!ok)
            return out + "fail\n";
        out += text + "\n";
    }
    return out + "end " + std::to_string(XDR_GETPOS(&x)) + "\n";
}

// Random standard items, encoded by both and compared; then each stream decoded by both, as
// it was and changed byte by byte (bytes set, lengths set near the maximum, the stream cut),
// with maxima at the length, one below it and far above. PLAYER_XDR_SEED repeats a run (seed
// printed), PLAYER_FULL_SWEEPS=1 takes ten times the streams.
TEST(Xdr, StandardItemsMatchLibtirpc)
{
    const char* given = getenv("PLAYER_XDR_SEED");
    // Base 0 lets the seed be given in decimal or as 0x hex.
    const uint64_t seed = given ? strtoull(given, nullptr, 0) : std::random_device{}();
    const char* full = getenv("PLAYER_FULL_SWEEPS");
    const int streams = full && strcmp(full, "1") == 0 ? 400 : 40;
    printf("xdr against libtirpc: %d streams, seed %" PRIu64 " (PLAYER_XDR_SEED)\n", streams, seed);
    std::mt19937_64 random(seed);
    const char* kinds[] = {"int", "uint", "hyper", "uhyper", "int8", "uint8", "int16", "uint16",
                           "opaque", "bytes", "string", "array"};
    auto number = [&]() -> int64_t {
        // Values at and just past the limits of the 8-, 16-, 32- and 64-bit types. About a third
        // of the draws come from here; the rest are random 64-bit numbers.
        const int64_t edges[] = {0, 1, -1, INT32_MAX, INT32_MIN, UINT32_MAX, INT64_MAX, INT64_MIN, 127, 128, -129, 65535, 65536};
        return random() % 3 ? int64_t(random()) : edges[random() % (sizeof edges / sizeof edges[0])];
    };
    struct Stream {
        std::vector<StdItem> items;
        std::string encodeInput, kinds;
    };
    std::vector<Stream> all(static_cast<size_t>(streams));
    // First, each maximum at the length and one below it, whatever the draw.
    auto fixed = [](const char* kind, uint32_t max) {
        StdItem it;
        it.kind = kind;
        it.data = {'a', 'b', 'c'};
        it.values = {7, -8, 9};
        it.max = max;
        return it;
    };
    // A maximum of 3 is the exact length and must decode, while the three streams after it use 2
    // and must fail. Each failing item has a stream of its own because decoding stops at the first
    // failure. These four slots need `streams` to be at least 4.
    all[0].items = {fixed("bytes", 3), fixed("string", 3), fixed("array", 3), fixed("opaque", 3)};
    all[1].items = {fixed("bytes", 2)};
    all[2].items = {fixed("string", 2)};
    all[3].items = {fixed("array", 2)};
    std::string encodeInput;
    for (Stream& st : all) {
        if (st.items.empty())
            st.items.resize(1 + random() % 8);
        for (StdItem& it : st.items) {
            // Only the fixed items have a kind already; they are written out as they are and use
            // up no random numbers.
            if (!it.kind.empty()) {
                st.encodeInput += encode_line(it) + "\n";
                st.kinds += it.kind + " " + std::to_string(it.max) + "\n";
                continue;
            }
            // The kind comes first because the data below depends on it. All draws come from one
            // generator, so adding, removing or reordering any of them changes what a known seed
            // produces.
            it.kind = kinds[random() % 12];
            it.value = number();
            it.big = uint64_t(number());
            for (size_t n = random() % 10; n > 0; n--)
                it.data.push_back(uint8_t(it.kind == "string" ? 1 + random() % 255 : random()));
            for (size_t n = random() % 5; n > 0; n--)
                it.values.push_back(int32_t(number()));
            // Decoding's maximum: the length, one below it (none below 0), or far above.
            const uint32_t length = uint32_t(it.kind == "array" ? it.values.size() : it.data.size());
            const int pick = int(random() % 8);
            // One draw in eight takes the exact length and one in eight the length less one, with
            // 0 kept at 0 since the unsigned subtraction would wrap to the largest maximum. The
            // others take 1000, well above the at most 9 bytes or 4 values drawn.
            it.max = it.kind == "opaque" || pick == 0 ? length : pick == 1 ? (length ? length - 1 : 0) : 1000;
            st.encodeInput += encode_line(it) + "\n";
            st.kinds += it.kind + " " + std::to_string(it.max) + "\n";
        }
        encodeInput += st.encodeInput + "--\n";
    }
    // One run of xdr_tirpc for every stream, each way.
    std::istringstream encoded(tirpc("encode", encodeInput));
    std::string decodeInput;
    std::vector<std::string> oursDecoded, what;
    for (size_t s = 0; s < all.size(); s++) {
        SCOPED_TRACE("PLAYER_XDR_SEED=" + std::to_string(seed) + " stream " + std::to_string(s) + ":\n" + all[s].encodeInput);
        std::string theirs;
        std::getline(encoded, theirs);
        const std::string ours = encode_ours(all[s].items);
        // Fatal, because the decoding half starts from these bytes and would say little if the two
        // encodings already differed.
        ASSERT_EQ(ours, theirs + "\n");
        std::vector<uint8_t> stream;
        // Stops before the final newline: "0a0b" plus the newline has size 5, so i takes 0 and 2
        // only.
        for (size_t i = 0; i + 1 < ours.size(); i += 2)
            stream.push_back(uint8_t(strtoul(ours.substr(i, 2).c_str(), nullptr, 16)));
        // The first round leaves the stream as encoded and the other three each make one change to
        // a fresh copy. An empty stream stays as it is, since there is no position to draw.
        for (int change = 0; change < 4; change++) {
            std::vector<uint8_t> changed = stream;
            std::string how = "as encoded";
            if (change > 0 && !changed.empty()) {
                const size_t at = random() % changed.size();
                switch (random() % 3) {
                case 0:
                    changed[at] = uint8_t(random());
                    how = "byte " + std::to_string(at) + " set";
                    break;
                case 1: {  // a word near a limit: a length at or past the maximum or the stream, or huge
                    // Lengths sit on word boundaries, so the position is rounded down: 10 becomes
                    // 8.
                    const size_t word = at / 4 * 4;
                    // For a 20-byte stream and the word at 8, the third and fourth values are 12
                    // and 9, while 8 bytes follow the word; 9 is the smallest length that no
                    // longer fits. 1000 and 1001 lie at and just over the large maximum, and
                    // 0x40000001 times 4 wraps to 4 in 32 bits.
                    const uint32_t values[] = {1000, 1001, uint32_t(changed.size() - word), uint32_t(changed.size() - word - 3),
                                               UINT32_MAX, 0x80000000u, 0x40000001u};
                    const uint32_t v = values[random() % 7];
                    // Written high byte first, as the wire has it, and stopped at the end of the
                    // stream.
                    for (size_t i = 0; i < 4 && word + i < changed.size(); i++)
                        changed[word + i] = uint8_t(v >> (24 - 8 * i));
                    how = "word at " + std::to_string(word) + " set to " + std::to_string(v);
                    break;
                }
                default:
                    // Always removes at least one byte, as `at` is below the size. It can leave
                    // part of a word, or nothing at all when `at` is 0.
                    changed.resize(at);
                    how = "cut to " + std::to_string(at) + " bytes";
                    break;
                }
            }
            what.push_back("PLAYER_XDR_SEED=" + std::to_string(seed) + " stream " + std::to_string(s) + ", " + how +
                           ":\n" + all[s].encodeInput);
            // Grows in step with `what` and with the blocks of decodeInput, so one index later
            // joins a result, its description and xdr_tirpc's answer.
            oursDecoded.push_back(decode_ours(changed, all[s].items));
            decodeInput += hex(changed.data(), changed.size()) + "\n" + all[s].kinds + "--\n";
        }
    }
    std::istringstream decoded(tirpc("decode", decodeInput));
    for (size_t d = 0; d < oursDecoded.size(); d++) {
        std::string theirs;
        // Collects one answer up to its "--" line, putting back the newlines so that the text has
        // the form decode_ours returns. If the output ends early, the remaining answers are empty
        // and show up as mismatches.
        for (std::string line; std::getline(decoded, line) && line != "--";)
            theirs += line + "\n";
        // Not fatal, so one run reports every stream on which the two decoders differ.
        EXPECT_EQ(oursDecoded[d], theirs) << what[d];
    }
}

}  // namespace
