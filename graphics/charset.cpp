// charset.cpp: the decoding shared by every program that carries the decoder: text length,
// one-character decoding, conversion to UTF-8, the Big5 and GBK lookups, and the whole-text
// converters.
#include "charset.h"

#include <cstring>
#include <memory>

namespace {

using Byte = unsigned char;

// Binary search of a pair table sorted by code; 0 when the code is absent.
int search(const CharsetPair* rows, int count, uint32_t code)
{
    int low = 0, high = count - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        if (code < rows[middle].code)
            high = middle - 1;
        else if (code == rows[middle].code)
            return rows[middle].unicode;
        else
            low = middle + 1;
    }
    return 0;
}

bool continuation(Byte b)
{
    return (b & 0xC0) == 0x80;
}

// Following bytes are read only while they continue the sequence, so a sequence cut short
// by the terminator is not read past it.
int decode_utf8(const Byte* p, int* length)
{
    const Byte b0 = p[0];
    if ((b0 & 0xE0) == 0xC0 && continuation(p[1])) {
        *length = 2;
        return (b0 & 0x1F) << 6 | (p[1] & 0x3F);
    }
    if ((b0 & 0xF0) == 0xE0 && continuation(p[1]) && continuation(p[2])) {
        *length = 3;
        return (b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    }
    if ((b0 & 0xF8) == 0xF0 && continuation(p[1]) && continuation(p[2]) && continuation(p[3])) {
        *length = 4;
        return (b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    }
    *length = 1;  // ASCII, or a stray byte taken as that code point
    return b0;
}

template <bool BigEndian>
int utf16_unit(const Byte* p)
{
    return BigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0];
}

// A high surrogate followed by a low one is one code point; any other unit stands alone.
// The unit after a high surrogate is at worst the text's 16-bit terminator.
template <bool BigEndian>
int decode_utf16(const Byte* p, int* length)
{
    const int unit = utf16_unit<BigEndian>(p);
    if (unit >= 0xD800 && unit < 0xDC00) {
        const int next = utf16_unit<BigEndian>(p + 2);
        if (next >= 0xDC00 && next < 0xE000) {
            *length = 4;
            return 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        }
    }
    *length = 2;
    return unit;
}

int decode_byte(const Byte* p, int* length)
{
    *length = 1;
    return p[0];
}

// What a UTF-8 text may hold: an unmapped character (0), a surrogate or a value past
// U+10FFFF becomes U+FFFD.
uint32_t writable(int code)
{
    const uint32_t c = static_cast<uint32_t>(code);
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        return 0xFFFD;
    return c;
}

// Character by character through a decoder. Answers the bytes written.
template <typename Decode>
unsigned convert_each(const Byte* source, int end, Decode decode, Byte* out, unsigned room)
{
    unsigned written = 0;
    for (int position = 0; position < end;) {
        int length;
        const uint32_t c = writable(decode(source + position, &length));
        position += length > 0 ? length : 1;
        if (c < 0x80) {
            if (room - written < 1)
                break;
            out[written++] = static_cast<Byte>(c);
        } else if (c < 0x800) {
            if (room - written < 2)
                break;
            out[written++] = static_cast<Byte>(0xC0 | c >> 6);
            out[written++] = static_cast<Byte>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (room - written < 3)
                break;
            out[written++] = static_cast<Byte>(0xE0 | c >> 12);
            out[written++] = static_cast<Byte>(0x80 | (c >> 6 & 0x3F));
            out[written++] = static_cast<Byte>(0x80 | (c & 0x3F));
        } else {
            if (room - written < 4)
                break;
            out[written++] = static_cast<Byte>(0xF0 | c >> 18);
            out[written++] = static_cast<Byte>(0x80 | (c >> 12 & 0x3F));
            out[written++] = static_cast<Byte>(0x80 | (c >> 6 & 0x3F));
            out[written++] = static_cast<Byte>(0x80 | (c & 0x3F));
        }
    }
    return written;
}

// The whole-text converters look every character up in a table of its UTF-8 bytes, packed
// into a word as they lie in memory: the bytes first, their count in the fourth byte (table
// values are all below 0x10000, so three bytes hold them). A word is stored whole and the
// output moves on by the count, so the next character overwrites the spare bytes; the loops
// decide a character's length without branching.
uint32_t packed_utf8(int code)
{
    const uint32_t c = writable(code);
    Byte bytes[4] = {};
    if (c < 0x80) {
        bytes[0] = static_cast<Byte>(c);
        bytes[3] = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<Byte>(0xC0 | c >> 6);
        bytes[1] = static_cast<Byte>(0x80 | (c & 0x3F));
        bytes[3] = 2;
    } else {
        bytes[0] = static_cast<Byte>(0xE0 | c >> 12);
        bytes[1] = static_cast<Byte>(0x80 | (c >> 6 & 0x3F));
        bytes[2] = static_cast<Byte>(0x80 | (c & 0x3F));
        bytes[3] = 3;
    }
    uint32_t packed;
    memcpy(&packed, bytes, 4);
    return packed;
}

unsigned count_of(uint32_t packed)
{
    Byte bytes[4];
    memcpy(bytes, &packed, 4);
    return bytes[3];
}

// Stores the whole word (four bytes of room) and answers the count that belongs.
unsigned put(Byte* out, uint32_t packed)
{
    memcpy(out, &packed, 4);
    return count_of(packed);
}

// The last characters, where the room left may be short: the bytes that belong, or nothing
// when they do not fit.
unsigned put_exact(Byte* out, uint32_t packed, unsigned room_left)
{
    const unsigned count = count_of(packed);
    if (count > room_left)
        return 0;
    memcpy(out, &packed, count);
    return count;
}

// A double-byte charset's table: single bytes at 0x00-0xFF, codes 0x8100-0xFEFF at 0x100 on.
constexpr uint32_t DOUBLE_BYTE_SLOTS = 0x7F00;

std::unique_ptr<uint32_t[]> pack_double_byte(const CharsetPair* rows, int count)
{
    auto packed = std::make_unique<uint32_t[]>(DOUBLE_BYTE_SLOTS);
    for (uint32_t slot = 0; slot < DOUBLE_BYTE_SLOTS; slot++)
        packed[slot] = packed_utf8(0);
    for (int i = 0; i < count; i++) {
        const uint32_t code = rows[i].code;
        if (code < 0x100)
            packed[code] = packed_utf8(rows[i].unicode);
        else if (code >= 0x8100 && code < 0xFF00)
            packed[code - 0x8000] = packed_utf8(rows[i].unicode);
    }
    return packed;
}

// All ones when the flag is 1, else 0; and a choice by such a mask, without branches.
unsigned mask(unsigned flag)
{
    return 0u - flag;
}

unsigned choose(unsigned mask, unsigned if_set, unsigned if_clear)
{
    return (if_set & mask) | (if_clear & ~mask);
}

// 1 for a lead byte 0x81-0xFE.
unsigned lead(unsigned b0)
{
    return b0 - 0x81 < 0x7E;
}

// A lead byte and a trail byte outside ASCII that the charset's converter reads as one
// character even where the table maps nothing (reserved and user-defined codes: Big5's
// C6A1-C8FE and A3C0-A3FE, GBK's AAA1-AFFE, F8A1-FDFE and A180-A7A0, ...): one replacement
// character, so the trail byte is not read afresh as a lead. Big5 reads leads A1-F9 with
// trails A1-FE so; GBK leads 81-FE with trails 80-FE, but FEA1-FEFE as a stray FE (glibc's
// converters read them alike). A lead before an ASCII byte completes a pair only when the
// table maps it, so a letter, digit, "/" or newline after a stray lead byte is kept.
unsigned big5_unmapped_pair(unsigned b0, unsigned b1)
{
    return b0 - 0xA1 <= 0xF9 - 0xA1 && b1 - 0xA1 <= 0xFE - 0xA1;
}

unsigned gbk_unmapped_pair(unsigned b0, unsigned b1)
{
    return lead(b0) && b1 - 0x80 <= 0xFE - 0x80 && !(b0 == 0xFE && b1 >= 0xA1);
}

// The two-byte codes that are one character, one bit per code b0 b1: the codes the table
// maps, and the unmapped pairs above. After a lead byte that starts none (a stray lead byte)
// the next byte is read afresh. The terminator completes no pair.
class PairBits {
public:
    PairBits(const CharsetPair* rows, int count, unsigned (*unmapped_pair)(unsigned, unsigned))
    {
        for (unsigned code = 0x8100; code < 0xFF00; code++)
            if (unmapped_pair(code >> 8, code & 0xFF))
                bits_[code >> 6] |= uint64_t{1} << (code & 63);
        for (int i = 0; i < count; i++)
            if (rows[i].code >= 0x100 && rows[i].unicode != 0)
                bits_[rows[i].code >> 6] |= uint64_t{1} << (rows[i].code & 63);
    }
    unsigned pair(unsigned b0, unsigned b1) const
    {
        const unsigned code = b0 << 8 | b1;
        return static_cast<unsigned>(bits_[code >> 6] >> (code & 63)) & 1;
    }

private:
    uint64_t bits_[0x10000 / 64] = {};
};

const PairBits& big5_pairs()
{
    static const PairBits bits(BIG5_2_UNICODE_TABLE, BIG5_TABLE_ROWS, big5_unmapped_pair);
    return bits;
}

const PairBits& gbk_pairs()
{
    static const PairBits bits(GBK_2_UNICODE_TABLE, GBK_TABLE_ROWS, gbk_unmapped_pair);
    return bits;
}

// The table slot of the character at b0 b1; two is 1 when it is a pair.
unsigned slot(unsigned b0, unsigned b1, unsigned two)
{
    return choose(mask(two), (b0 << 8 | b1) - 0x8000, b0);
}

// Bit masks of eight bytes at a time (a byte's test in its high bit, gathered to one bit per
// byte in text order), for the block walk below.
constexpr uint64_t kHighBits = 0x8080808080808080u, kLow7 = 0x7F7F7F7F7F7F7F7Fu;
constexpr uint64_t kEvenBits = 0x5555555555555555u;

uint64_t load8(const Byte* p)
{
    uint64_t w;
    memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// The high bit of each byte of w, as bits 0-7 (byte 0 first).
uint64_t gather(uint64_t w)
{
    return ((w & kHighBits) >> 7) * 0x0102040810204080u >> 56;
}

// Per byte, without carries between bytes: high bit set when the byte is 0x81-0xFE.
uint64_t lead_bytes(uint64_t w)
{
    const uint64_t low = w & kLow7;
    return w & (low + kLow7) & ~(low + 0x0101010101010101u) & kHighBits;
}

// Bit i: a character starting at byte i of p is a pair; reads p[0..64]. The lead bytes are
// found eight at a time; only they are looked up with the byte after them.
uint64_t block_pairs(const PairBits& pairs, const Byte* p)
{
    uint64_t leads = 0;
    for (int k = 0; k < 8; k++)
        leads |= gather(lead_bytes(load8(p + 8 * k))) << 8 * k;
    uint64_t pair = 0;
    while (leads) {
        const int i = __builtin_ctzll(leads);
        leads &= leads - 1;
        pair |= uint64_t{pairs.pair(p[i], p[i + 1])} << i;
    }
    return pair;
}

// Blocks of 64 bytes while at least 65 remain and the output has room for 64 characters. A
// character starts right after any byte whose pair bit is 0, and inside a run of pair bits at
// every other byte from the run's start; the runs that start on odd bytes are told from those
// on even ones by one addition, so no character's length waits for the one before it.
// *position is where the blocks stopped (a character starts there); answers the bytes written.
unsigned convert_blocks(const PairBits& pairs, const uint32_t* packed, const Byte* source, int end, Byte* out,
                        unsigned room, int* position)
{
    unsigned written = 0;
    int at = 0;
    uint64_t carry = 0;  // 1: byte 0 of the block is the trail of the last block's last pair
    while (at + 65 <= end && room - written >= 64 * 3 + 4) {
        const uint64_t pair = block_pairs(pairs, source + at) & ~carry;
        const uint64_t run_starts = pair & ~(pair << 1);
        const uint64_t even_runs = (pair + (run_starts & ~kEvenBits)) & pair;
        const uint64_t leads = (even_runs & kEvenBits) | (pair & ~even_runs & ~kEvenBits);
        uint64_t starts = ~(leads << 1 | carry);
        while (starts) {
            const int i = __builtin_ctzll(starts);
            starts &= starts - 1;
            const Byte* p = source + at + i;
            written += put(out + written, packed[slot(p[0], p[1], static_cast<unsigned>(leads >> i & 1))]);
        }
        carry = leads >> 63;
        at += 64;
    }
    *position = at + static_cast<int>(carry);
    return written;
}

// The 64-byte blocks first; then two characters per step: the second one's pair test is made
// for both places it may start, so that the step waits for one test only. The step reads four
// bytes of the text and stores two words at most three bytes apart; the last characters go one
// at a time, reading at most the terminator.
unsigned convert_double_byte(const PairBits& pairs, const uint32_t* packed, const Byte* source, int end, Byte* out,
                             unsigned room)
{
    int position = 0;
    unsigned written = convert_blocks(pairs, packed, source, end, out, room, &position);
    while (position + 4 <= end && room - written >= 7) {
        const unsigned b0 = source[position], b1 = source[position + 1];
        const unsigned b2 = source[position + 2], b3 = source[position + 3];
        const unsigned two0 = pairs.pair(b0, b1);
        const unsigned two_at_1 = pairs.pair(b1, b2), two_at_2 = pairs.pair(b2, b3);
        const unsigned m0 = mask(two0);
        const unsigned c0 = choose(m0, b2, b1), c1 = choose(m0, b3, b2), two1 = choose(m0, two_at_2, two_at_1);
        written += put(out + written, packed[slot(b0, b1, two0)]);
        written += put(out + written, packed[slot(c0, c1, two1)]);
        position += 2 + two0 + two1;
    }
    while (position < end) {
        const unsigned b0 = source[position], b1 = source[position + 1];
        const unsigned two = pairs.pair(b0, b1);
        const unsigned count = put_exact(out + written, packed[slot(b0, b1, two)], room - written);
        if (count == 0)
            break;
        written += count;
        position += 1 + two;
    }
    return written;
}

// One Big5 or GBK character: a pair (as PairBits has it; 0 when the table leaves it out),
// else the one byte (0 for a lead byte). The byte after is read only after a lead byte, which
// the terminator is not.
int decode_double_byte(const PairBits& pairs, const CharsetPair* rows, int count, const char* text, int* length)
{
    const Byte* p = reinterpret_cast<const Byte*>(text);
    if (lead(p[0]) && pairs.pair(p[0], p[1])) {
        *length = 2;
        return search(rows, count, p[0] << 8 | p[1]);
    }
    *length = 1;
    return search(rows, count, p[0]);
}

}  // namespace

int find_big5_mapping(uint32_t code)
{
    return search(BIG5_2_UNICODE_TABLE, BIG5_TABLE_ROWS, code);
}

int find_gbk_mapping(uint32_t code)
{
    return search(GBK_2_UNICODE_TABLE, GBK_TABLE_ROWS, code);
}

int big52unicode(const char* text, int* length)
{
    return decode_double_byte(big5_pairs(), BIG5_2_UNICODE_TABLE, BIG5_TABLE_ROWS, text, length);
}

int gbk2unicode(const char* text, int* length)
{
    return decode_double_byte(gbk_pairs(), GBK_2_UNICODE_TABLE, GBK_TABLE_ROWS, text, length);
}

unsigned big5_convert(const char* source, int end, char* out, unsigned room)
{
    static const std::unique_ptr<uint32_t[]> packed = pack_double_byte(BIG5_2_UNICODE_TABLE, BIG5_TABLE_ROWS);
    return convert_double_byte(big5_pairs(), packed.get(), reinterpret_cast<const Byte*>(source), end,
                               reinterpret_cast<Byte*>(out), room);
}

unsigned gbk_convert(const char* source, int end, char* out, unsigned room)
{
    static const std::unique_ptr<uint32_t[]> packed = pack_double_byte(GBK_2_UNICODE_TABLE, GBK_TABLE_ROWS);
    return convert_double_byte(gbk_pairs(), packed.get(), reinterpret_cast<const Byte*>(source), end,
                               reinterpret_cast<Byte*>(out), room);
}

unsigned codepage_convert(const CharsetPair* table, const char* source, int end, char* out, unsigned room)
{
    uint32_t packed[256];
    for (int b = 0; b < 256; b++)
        packed[b] = packed_utf8(table[b].unicode);
    const Byte* src = reinterpret_cast<const Byte*>(source);
    Byte* dst = reinterpret_cast<Byte*>(out);
    unsigned written = 0;
    int position = 0;
    for (; position < end && room - written >= 4; position++)
        written += put(dst + written, packed[src[position]]);
    for (; position < end; position++) {
        const unsigned count = put_exact(dst + written, packed[src[position]], room - written);
        if (count == 0)
            break;
        written += count;
    }
    return written;
}

int FontCharsetCodec::mystrlen(const char* text, char charset)
{
    if (charset == CHARSET_UTF16LE || charset == CHARSET_UTF16BE) {
        // The second byte of a unit is read only when the first is zero.
        int length = 0;
        while (text[length] != 0 || text[length + 1] != 0)
            length += 2;
        return length;
    }
    return static_cast<int>(strlen(text));
}

int FontCharsetCodec::get_char_code(const char* text, char charset, int* length)
{
    const Byte* p = reinterpret_cast<const Byte*>(text);
    switch (charset) {
    case CHARSET_SINGLE_BYTE:
        return decode_byte(p, length);
    case CHARSET_UTF16LE:
        return decode_utf16<false>(p, length);
    case CHARSET_UTF16BE:
        return decode_utf16<true>(p, length);
    case CHARSET_UTF8:
        return decode_utf8(p, length);
    default:
        break;
    }
    const int row = getMappingIndex(charset);
    if (row < 0)
        return decode_byte(p, length);
    const int code = MAPPING_TABLE[row].decoder(text, length);
    if (*length < 1)
        *length = 1;
    return code;
}

int FontCharsetCodec::charset_convert(char from, char to, const char* source, char* destination, unsigned size)
{
    if (to != CHARSET_UTF8 || size == 0)
        return 0;
    const Byte* src = reinterpret_cast<const Byte*>(source);
    Byte* out = reinterpret_cast<Byte*>(destination);
    const int end = mystrlen(source, from);  // once: the walk is linear in the text
    const unsigned room = size - 1;           // the terminator's byte is always kept back
    unsigned written;
    switch (from) {
    case CHARSET_SINGLE_BYTE:
        written = convert_each(src, end, decode_byte, out, room);
        break;
    case CHARSET_UTF16LE:
        written = convert_each(src, end, decode_utf16<false>, out, room);
        break;
    case CHARSET_UTF16BE:
        written = convert_each(src, end, decode_utf16<true>, out, room);
        break;
    case CHARSET_UTF8:
        written = convert_each(src, end, decode_utf8, out, room);
        break;
    default:
        const int row = getMappingIndex(from);  // found once for the whole text
        if (row < 0) {
            written = convert_each(src, end, decode_byte, out, room);
        } else if (MAPPING_TABLE[row].convert) {
            written = MAPPING_TABLE[row].convert(source, end, destination, room);
        } else {
            const CharDecoder decoder = MAPPING_TABLE[row].decoder;
            written = convert_each(
                src, end,
                [decoder](const Byte* p, int* length) {
                    return decoder(reinterpret_cast<const char*>(p), length);
                },
                out, room);
        }
        break;
    }
    out[written++] = 0;
    return static_cast<int>(written);
}
