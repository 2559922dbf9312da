// charset_tables_test.cpp: recounts the generated mapping tables and checks them, and the
// decoders over them, against glibc iconv in both directions.
#include "charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// One iconv descriptor that converts one character at a time, flushed after it (CP1255
// holds a letter back to compose it with a following mark).
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from))
    {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            ADD_FAILURE() << "iconv has no converter from " << from << " to " << to;
    }
    ~Iconv()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // The output of converting input alone, or nothing when iconv refuses it.
    std::optional<std::string> run(const std::string& input)
    {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char out[32];
        char* in = const_cast<char*>(input.data());
        char* at = out;
        size_t in_left = input.size(), out_left = sizeof out;
        if (iconv(cd_, &in, &in_left, &at, &out_left) == static_cast<size_t>(-1) || in_left != 0 ||
            iconv(cd_, nullptr, nullptr, &at, &out_left) == static_cast<size_t>(-1))
            return std::nullopt;
        return std::string(out, at);
    }

private:
    iconv_t cd_;
};

std::string utf32(int code)
{
    const char bytes[4] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24)};
    return std::string(bytes, 4);
}

// The code point that bytes decode to through a converter to UTF-32LE: 0 when iconv refuses
// them or gives anything but one character.
int decoded(Iconv& to_utf32, const std::string& bytes)
{
    std::optional<std::string> out = to_utf32.run(bytes);
    if (!out || out->size() != 4)
        return 0;
    int code;
    memcpy(&code, out->data(), 4);  // the host is little-endian
    return code;
}

bool private_use(int code)
{
    return code >= 0xE000 && code <= 0xF8FF;
}

struct DoubleByteTable {
    const char* name;
    const CharsetPair* rows;
    int row_count;
    int double_byte_codes;
    int value_of_0x80;
    int (*find)(uint32_t code);
    const char* iconv_name;
};

const DoubleByteTable DOUBLE_BYTE_TABLES[] = {
    {"Big5", BIG5_2_UNICODE_TABLE, BIG5_TABLE_ROWS, 13503, 0, find_big5_mapping, "CP950"},
    {"GBK", GBK_2_UNICODE_TABLE, GBK_TABLE_ROWS, 21791, 0x20AC, find_gbk_mapping, "GBK"},
};

TEST(CharsetTables, DoubleByteTablesRecount)
{
    for (const DoubleByteTable& t : DOUBLE_BYTE_TABLES) {
        SCOPED_TRACE(t.name);
        for (int i = 0; i < 256; i++) {
            ASSERT_EQ(t.rows[i].code, i);
            EXPECT_EQ(t.rows[i].unicode, i < 0x80 ? i : i == 0x80 ? t.value_of_0x80 : 0) << i;
        }
        int codes = 0;
        for (int i = 256; i < t.row_count; i++) {
            const CharsetPair row = t.rows[i];
            ASSERT_GT(row.code, t.rows[i - 1].code) << "row " << i << " out of order";
            const int lead = row.code >> 8, trail = row.code & 0xFF;
            EXPECT_TRUE(lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F)
                << std::hex << row.code;
            EXPECT_NE(row.unicode, 0) << std::hex << row.code;
            EXPECT_FALSE(private_use(row.unicode)) << std::hex << row.code;
            codes++;
        }
        EXPECT_EQ(codes, t.double_byte_codes);
    }
}

TEST(CharsetTables, Big5HoldsCodePage950WithoutUserDefinedAreas)
{
    const std::pair<int, int> ranges[] = {{0xA140, 0xA3BF}, {0xA3E1, 0xA3E1}, {0xA440, 0xC67E}, {0xC940, 0xF9FE}};
    for (int i = 256; i < BIG5_TABLE_ROWS; i++) {
        const int code = BIG5_2_UNICODE_TABLE[i].code, trail = code & 0xFF;
        bool inside = false;
        for (auto [first, last] : ranges)
            inside |= code >= first && code <= last;
        EXPECT_TRUE(inside && (trail <= 0x7E || trail >= 0xA1)) << std::hex << code;
    }
    EXPECT_EQ(find_big5_mapping(0xA3E1), 0x20AC);
}

// Every code a lookup may be asked for: the single bytes, every lead and trail pair (iconv
// decides; Big5's private-use codes are left out), and nothing else.
TEST(CharsetTables, DoubleByteLookupsAgreeWithIconv)
{
    for (const DoubleByteTable& t : DOUBLE_BYTE_TABLES) {
        SCOPED_TRACE(t.name);
        Iconv to_utf32("UTF-32LE", t.iconv_name);
        for (uint32_t code = 0; code <= 0xFFFF; code++) {
            const int lead = code >> 8, trail = code & 0xFF;
            int expected = 0;
            if (code < 256) {
                expected = t.rows[code].unicode;
            } else if (lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE) {
                expected = decoded(to_utf32, std::string{char(lead), char(trail)});
                if (private_use(expected) || expected > 0xFFFF)
                    expected = 0;
            }
            ASSERT_EQ(t.find(code), expected) << std::hex << code;
        }
        EXPECT_EQ(t.find(0x10000 | t.rows[300].code), 0);
    }
}

// Back from Unicode: iconv encodes each value into a code that the table maps to that value
// (a few Big5 values have two codes; iconv may pick the other one).
TEST(CharsetTables, DoubleByteValuesRoundTripThroughIconv)
{
    for (const DoubleByteTable& t : DOUBLE_BYTE_TABLES) {
        SCOPED_TRACE(t.name);
        Iconv from_utf32(t.iconv_name, "UTF-32LE");
        for (int i = 256; i < t.row_count; i++) {
            std::optional<std::string> bytes = from_utf32.run(utf32(t.rows[i].unicode));
            ASSERT_TRUE(bytes && bytes->size() == 2) << std::hex << t.rows[i].code;
            const uint32_t code = static_cast<unsigned char>((*bytes)[0]) << 8 | static_cast<unsigned char>((*bytes)[1]);
            ASSERT_EQ(t.find(code), t.rows[i].unicode) << std::hex << t.rows[i].code;
        }
    }
}

struct CodePage {
    const char* iconv_name;
    const CharsetPair* rows;
    char charset;
};

const CodePage CODE_PAGES[] = {
    {"CP1252", CP1252_2_UNICODE_TABLE, CHARSET_CP1252},   {"CP1253", CP1253_2_UNICODE_TABLE, CHARSET_CP1253},
    {"CP1254", CP1254_2_UNICODE_TABLE, CHARSET_CP1254},   {"CP1250", CP1250_2_UNICODE_TABLE, CHARSET_CP1250},
    {"CP1251", CP1251_2_UNICODE_TABLE, CHARSET_CP1251},   {"CP1255", CP1255_2_UNICODE_TABLE, CHARSET_CP1255},
    {"ISO-8859-16", ISO8859_16_2_UNICODE_TABLE, CHARSET_ISO8859_16},
};

// Each byte decoded alone by iconv gives the table's value (0 where iconv refuses it), the
// decoder gives the same, and the value encodes back to a byte of that value.
TEST(CharsetTables, CodePagesAgreeWithIconv)
{
    for (const CodePage& page : CODE_PAGES) {
        SCOPED_TRACE(page.iconv_name);
        Iconv to_utf32("UTF-32LE", page.iconv_name), from_utf32(page.iconv_name, "UTF-32LE");
        int mapped = 0;
        for (int b = 0; b < 256; b++) {
            ASSERT_EQ(page.rows[b].code, b);
            const int value = page.rows[b].unicode;
            EXPECT_EQ(value, decoded(to_utf32, std::string(1, char(b)))) << std::hex << b;
            const char text[2] = {char(b), 0};
            int length = 0;
            EXPECT_EQ(FontCharsetCodec::get_char_code(text, page.charset, &length), value) << std::hex << b;
            EXPECT_EQ(length, 1);
            if (value != 0) {
                std::optional<std::string> back = from_utf32.run(utf32(value));
                ASSERT_TRUE(back && back->size() == 1) << std::hex << b;
                EXPECT_EQ(page.rows[static_cast<unsigned char>((*back)[0])].unicode, value) << std::hex << b;
                mapped++;
            }
        }
        EXPECT_GE(mapped, 256 - 24);  // each page leaves only a few bytes undefined
    }
    EXPECT_EQ(CP1255_2_UNICODE_TABLE[0xCA].unicode, 0);
}

}  // namespace
