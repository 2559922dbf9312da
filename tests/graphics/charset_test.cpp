// charset_test.cpp: the charset decoders, text length and conversion to UTF-8. Every text
// lives in a heap block of exactly its bytes and terminator, so a read past it is an error.
#include "charset.h"
#include "hex_text.h"
#include "sweep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// A text of exactly its bytes followed by its terminator (two zero bytes for UTF-16).
class Text {
public:
    Text(const std::string& bytes, char charset)
        : size_(bytes.size() + (charset == CHARSET_UTF16LE || charset == CHARSET_UTF16BE ? 2 : 1)),
          data_(new char[size_])
    {
        memset(data_.get(), 0, size_);
        memcpy(data_.get(), bytes.data(), bytes.size());
    }
    const char* get() const { return data_.get(); }

private:
    size_t size_;
    std::unique_ptr<char[]> data_;
};

using test::hex;

struct DecodeCase {
    char charset;
    std::string bytes;
    int code;
    int length;
};

TEST(Charset, GetCharCodeDecodesOneCharacter)
{
    const DecodeCase cases[] = {
        {CHARSET_SINGLE_BYTE, "\xE9"s, 0xE9, 1},
        {10, "\xE9"s, 0xE9, 1},  // unknown ids decode bytewise
        {14, "\x81\x40"s, 0x81, 1},
        {CHARSET_UTF8, "\xC3\xA9"s, 0xE9, 2},
        {CHARSET_UTF8, "\xE4\xB8\xAD"s, 0x4E2D, 3},
        {CHARSET_UTF8, "\xF0\x9F\x98\x80"s, 0x1F600, 4},
        {CHARSET_UTF8, "\xC3"s, 0xC3, 1},           // cut short by the terminator
        {CHARSET_UTF8, "\xE4\xB8"s, 0xE4, 1},
        {CHARSET_UTF8, "\xF0\x9F\x98"s, 0xF0, 1},
        {CHARSET_UTF8, "\xA9x"s, 0xA9, 1},          // stray continuation byte
        {CHARSET_UTF8, "\xC0\x80"s, 0, 2},          // overlong forms are taken as they come
        {CHARSET_UTF16LE, "A\x00"s, 0x41, 2},
        {CHARSET_UTF16BE, "\x4E\x2D"s, 0x4E2D, 2},
        {CHARSET_UTF16LE, "\x3D\xD8\x00\xDE"s, 0x1F600, 4},
        {CHARSET_UTF16BE, "\xD8\x3D\xDE\x00"s, 0x1F600, 4},
        {CHARSET_UTF16LE, "\x3D\xD8" "A\x00"s, 0xD83D, 2},  // high surrogate without its pair
        {CHARSET_UTF16LE, "\x3D\xD8"s, 0xD83D, 2},          // ... or before the terminator
        {CHARSET_UTF16BE, "\xDE\x00\xD8\x3D"s, 0xDE00, 2},  // low surrogate first
        {CHARSET_BIG5, "\xA4\x40"s, 0x4E00, 2},
        {CHARSET_BIG5, "\xA3\xE1"s, 0x20AC, 2},
        {CHARSET_BIG5, "\xF9\xFE"s, 0x2593, 2},
        // A lead and a trail outside ASCII are one character, mapped or not (the reserved and
        // extension codes the table leaves out); a lead byte before an ASCII byte it maps
        // nothing with, or before a byte outside the trails, is one unmapped character, and
        // the next byte is read afresh.
        {CHARSET_BIG5, "\xC6\xA1"s, 0, 2},
        {CHARSET_BIG5, "\xC8\xFE"s, 0, 2},
        {CHARSET_BIG5, "\xA3\xC0"s, 0, 2},
        {CHARSET_BIG5, "\x81\xA1"s, 0, 1},  // leads 81-A0 and FA-FE start no pair
        {CHARSET_BIG5, "\xFE\xFE"s, 0, 1},
        {CHARSET_BIG5, "\xA4\xA0"s, 0, 1},
        {CHARSET_BIG5, "\x81\x30"s, 0, 1},
        {CHARSET_BIG5, "\x81" "A"s, 0, 1},
        {CHARSET_BIG5, "\xC7" "A"s, 0, 1},
        {CHARSET_BIG5, "\xFA" "A"s, 0, 1},
        {CHARSET_BIG5, "\xA1" "A"s, 0xFF0C, 2},  // a mapped pair with a letter for its trail
        {CHARSET_BIG5, "\xA4"s, 0, 1},
        {CHARSET_BIG5, "\x80"s, 0, 1},
        {CHARSET_BIG5, "\xFF\x40"s, 0, 1},
        {CHARSET_BIG5, "A"s, 0x41, 1},
        {CHARSET_BIG5, ""s, 0, 1},  // the terminator: nothing after it is read
        {CHARSET_GBK, "\xB0\xA1"s, 0x554A, 2},
        {CHARSET_GBK, "\x80"s, 0x20AC, 1},
        {CHARSET_GBK, "\x81\x30"s, 0, 1},
        {CHARSET_GBK, "\x81/"s, 0, 1},
        {CHARSET_GBK, "\x81\n"s, 0, 1},
        {CHARSET_GBK, "\xA1" "A"s, 0, 1},
        {CHARSET_GBK, "\xA1\x7F"s, 0, 1},
        {CHARSET_GBK, "\xAA\xA1"s, 0, 2},  // user-defined codes
        {CHARSET_GBK, "\xFD\xFE"s, 0, 2},
        {CHARSET_GBK, "\xA1\x80"s, 0, 2},
        {CHARSET_GBK, "\xFE\xA0"s, 0, 2},
        {CHARSET_GBK, "\xFE\xA1"s, 0, 1},
        {CHARSET_GBK, "\x81\xFF"s, 0, 1},
        {CHARSET_GBK, "\x81" "A"s, 0x4E04, 2},
        {CHARSET_GBK, "\x81"s, 0, 1},
        {CHARSET_GBK, "\xFF"s, 0, 1},
        {CHARSET_GBK, ""s, 0, 1},
        {CHARSET_CP1252, "\x80"s, 0x20AC, 1},
        {CHARSET_CP1252, "\x81"s, 0, 1},
        {CHARSET_CP1253, "\xC1"s, 0x0391, 1},
        {CHARSET_CP1254, "\xD0"s, 0x011E, 1},
        {CHARSET_CP1250, "\x8A"s, 0x0160, 1},
        {CHARSET_CP1251, "\xC0"s, 0x0410, 1},
        {CHARSET_CP1255, "\xE0"s, 0x05D0, 1},
        {CHARSET_CP1255, "\xCA"s, 0, 1},
        {CHARSET_ISO8859_16, "\xA4"s, 0x20AC, 1},
    };
    for (const DecodeCase& c : cases) {
        Text text(c.bytes, c.charset);
        int length = -1;
        EXPECT_EQ(FontCharsetCodec::get_char_code(text.get(), c.charset, &length), c.code)
            << "charset " << int(c.charset) << ": " << hex(c.bytes);
        EXPECT_EQ(length, c.length) << "charset " << int(c.charset) << ": " << hex(c.bytes);
    }
}

TEST(Charset, MappingTableRows)
{
    const std::pair<int, int> rows[] = {{5, 0}, {4, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 5}, {12, 6}, {11, 7},
                                        {13, 8}, {0, -1}, {3, -1}, {10, -1}, {14, -1}};
    for (auto [charset, row] : rows)
        EXPECT_EQ(getMappingIndex(charset), row) << charset;
}

TEST(Charset, MystrlenStopsAtTheTerminator)
{
    const std::pair<std::string, int> utf16[] = {
        {std::string("A\0B\0", 4), 4},
        {std::string("", 0), 0},
        {std::string("A\0\0\x4E", 4), 4},  // "A" U+4E00: a zero pair at an odd offset is text
        {std::string("\0\x01\0\x02", 4), 4},
    };
    for (const auto& [bytes, length] : utf16) {
        EXPECT_EQ(FontCharsetCodec::mystrlen(Text(bytes, CHARSET_UTF16LE).get(), CHARSET_UTF16LE), length)
            << hex(bytes);
        EXPECT_EQ(FontCharsetCodec::mystrlen(Text(bytes, CHARSET_UTF16BE).get(), CHARSET_UTF16BE), length)
            << hex(bytes);
    }
    // A 16-bit zero ends the text even with more bytes behind it.
    const char pair_then_more[] = {'A', 0, 'B', 0, 0, 0, 'C', 0, 0, 0};
    EXPECT_EQ(FontCharsetCodec::mystrlen(pair_then_more, CHARSET_UTF16LE), 4);
    EXPECT_EQ(FontCharsetCodec::mystrlen(Text("\xA4\x40" "A", CHARSET_BIG5).get(), CHARSET_BIG5), 3);
    EXPECT_EQ(FontCharsetCodec::mystrlen(Text("abc", CHARSET_UTF8).get(), CHARSET_UTF8), 3);
}

struct ConvertCase {
    char from;
    std::string source;
    unsigned size;
    std::string expected;  // the bytes written, terminator included
};

TEST(Charset, ConvertToUtf8)
{
    const ConvertCase cases[] = {
        {CHARSET_SINGLE_BYTE, "\xE9", 16, std::string("\xC3\xA9\0", 3)},
        {10, "\xE9", 16, std::string("\xC3\xA9\0", 3)},
        {CHARSET_UTF8, "a\xC3\xA9\xE4\xB8\xAD", 16, std::string("a\xC3\xA9\xE4\xB8\xAD\0", 7)},
        {CHARSET_UTF8, "\xC3", 16, std::string("\xC3\x83\0", 3)},  // a stray byte is Latin-1
        {CHARSET_BIG5, "\xA4\x40", 16, std::string("\xE4\xB8\x80\0", 4)},
        {CHARSET_BIG5, "\xA4\x40\xA4", 16, std::string("\xE4\xB8\x80\xEF\xBF\xBD\0", 7)},
        {CHARSET_GBK, "\xC4\xE3\xBA\xC3", 16, std::string("\xE4\xBD\xA0\xE5\xA5\xBD\0", 7)},
        {CHARSET_CP1251, "\xC0\xE1", 16, std::string("\xD0\x90\xD0\xB1\0", 5)},
        {CHARSET_UTF16LE, std::string("A\0\xE9\0\x2D\x4E", 6), 16, std::string("A\xC3\xA9\xE4\xB8\xAD\0", 7)},
        {CHARSET_UTF16BE, std::string("\0A", 2), 16, std::string("A\0", 2)},
        // Supplementary characters: from UTF-8 and from a UTF-16 surrogate pair.
        {CHARSET_UTF8, "\xF0\x9F\x98\x80!", 16, std::string("\xF0\x9F\x98\x80!\0", 6)},
        {CHARSET_UTF16LE, std::string("\x3D\xD8\x00\xDE!\0", 6), 16, std::string("\xF0\x9F\x98\x80!\0", 6)},
        // Unmapped characters, lone surrogates and values past U+10FFFF become U+FFFD and the
        // text goes on.
        {CHARSET_BIG5, "A\xC7" "B", 16, std::string("A\xEF\xBF\xBD" "B\0", 6)},
        {CHARSET_GBK, "A\x81\x30" "B", 16, std::string("A\xEF\xBF\xBD" "0B\0", 7)},
        {CHARSET_CP1255, "\xCA\xE0", 16, std::string("\xEF\xBF\xBD\xD7\x90\0", 6)},
        {CHARSET_UTF16LE, std::string("\x3D\xD8" "A\0", 4), 16, std::string("\xEF\xBF\xBD" "A\0", 5)},
        {CHARSET_UTF8, "\xED\xA0\x80.", 16, std::string("\xEF\xBF\xBD.\0", 5)},
        {CHARSET_UTF8, "\xF7\xBF\xBF\xBF.", 16, std::string("\xEF\xBF\xBD.\0", 5)},
        {CHARSET_UTF8, "\xC0\x80.", 16, std::string("\xEF\xBF\xBD.\0", 5)},
        // A full destination keeps a byte for the terminator and ends at a whole character.
        {CHARSET_SINGLE_BYTE, "AB", 3, std::string("AB\0", 3)},
        {CHARSET_SINGLE_BYTE, "AB", 2, std::string("A\0", 2)},
        {CHARSET_SINGLE_BYTE, "AB", 1, std::string("\0", 1)},
        {CHARSET_SINGLE_BYTE, "A\xE9", 3, std::string("A\0", 2)},
        {CHARSET_BIG5, "\xA4\x40\xA4\x40", 6, std::string("\xE4\xB8\x80\0", 4)},
        {CHARSET_UTF8, "\xF0\x9F\x98\x80", 4, std::string("\0", 1)},
        {CHARSET_UTF8, "", 1, std::string("\0", 1)},
    };
    for (const ConvertCase& c : cases) {
        Text source(c.source, c.from);
        std::vector<char> destination(c.size + 4, '#');
        const int written = FontCharsetCodec::charset_convert(c.from, CHARSET_UTF8, source.get(), destination.data(),
                                                              c.size);
        SCOPED_TRACE("charset " + std::to_string(int(c.from)) + ": " + hex(c.source) + "into " +
                     std::to_string(c.size));
        ASSERT_EQ(written, static_cast<int>(c.expected.size()));
        EXPECT_EQ(hex(std::string(destination.data(), written)), hex(c.expected));
        EXPECT_EQ(std::string(destination.data() + c.size, 4), "####");  // nothing beyond the room
    }
}

// Texts made of pieces whose characters are known apart from the tables: mapped pairs, pairs
// the table leaves out (one character each), ASCII, and stray lead bytes before a letter, digit, "/", newline or another ASCII byte, which must
// come through. Pieces in random order make short texts (the step-by-step walk) and long
// ones (the 64-byte block walk, the stray bytes at every offset of a block); each is checked
// character by character (get_char_code) and converted whole (charset_convert).
TEST(Charset, AStrayLeadByteKeepsTheCharacterAfterIt)
{
    struct Piece {
        std::string bytes;
        std::vector<int> codes;  // 0: one unmapped character, written as U+FFFD
    };
    const std::vector<Piece> big5 = {
        {"\xA4\x40", {0x4E00}}, {"\xF9\xFE", {0x2593}}, {"\xA1" "A", {0xFF0C}}, {"a", {'a'}}, {"@", {'@'}},
        {"\x81" "1", {0, '1'}}, {"\xFE\n", {0, '\n'}}, {"\xC7" "A", {0, 'A'}}, {"\xFA" "z", {0, 'z'}},
        {"\xA4/", {0, '/'}}, {"\x80" "b", {0, 'b'}}, {"\xFF" "~", {0, '~'}}, {"\xC6\x7F", {0, 0x7F}},
        {"\xC6\xA1", {0}}, {"\xC8\xFE", {0}}, {"\xA3\xC0", {0}}, {"\x81\xA1" "A", {0, 0xFF0C}},
        {"\xFA\xA4\x40", {0, 0x4E00}},
    };
    const std::vector<Piece> gbk = {
        {"\xB0\xA1", {0x554A}}, {"\x81" "A", {0x4E04}}, {"\x80", {0x20AC}}, {"a", {'a'}}, {"7", {'7'}},
        {"\x81" "0", {0, '0'}}, {"\x81/", {0, '/'}}, {"\xFE\n", {0, '\n'}}, {"\xA1" "A", {0, 'A'}},
        {"\xA1\x7F", {0, 0x7F}}, {"\xFF" "B", {0, 'B'}}, {"\xD7\x3A", {0, ':'}},
        {"\xAA\xA1", {0}}, {"\xF8\xFE", {0}}, {"\xA7\xA0", {0}}, {"\xFE\xA1" "A", {0, 0, 'A'}},
    };
    auto utf8 = [](int code) {
        const unsigned c = code ? static_cast<unsigned>(code) : 0xFFFD;
        if (c < 0x80)
            return std::string(1, char(c));
        if (c < 0x800)
            return std::string{char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
        return std::string{char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    };
    const uint32_t seed = static_cast<uint32_t>(test::sweep_seed());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (PLAYER_SWEEP_SEED repeats it)");
    printf("stray lead bytes: seed %u (PLAYER_SWEEP_SEED=%u repeats the texts)\n", seed, seed);
    uint32_t random = seed;
    auto next = [&random] { return random = random * 1103515245 + 12345, random >> 16; };
    for (auto [charset, pieces] : {std::pair{char(CHARSET_BIG5), &big5}, std::pair{char(CHARSET_GBK), &gbk}}) {
        for (int round = 0; round < 400; round++) {
            std::string bytes, expected;
            std::vector<int> codes;
            const unsigned count = 1 + (round % 2 ? next() % 8 : next() % 160);
            for (unsigned i = 0; i < count; i++) {
                const Piece& piece = (*pieces)[next() % pieces->size()];
                bytes += piece.bytes;
                for (int code : piece.codes) {
                    codes.push_back(code);
                    expected += utf8(code);
                }
            }
            SCOPED_TRACE("charset " + std::to_string(int(charset)) + ": " + hex(bytes));
            Text text(bytes, charset);
            std::vector<int> decoded;
            for (size_t at = 0; at < bytes.size();) {
                int length = 0;
                decoded.push_back(FontCharsetCodec::get_char_code(text.get() + at, charset, &length));
                at += length;
            }
            ASSERT_EQ(decoded, codes);
            std::vector<char> destination(expected.size() + 1);
            const int written = FontCharsetCodec::charset_convert(charset, CHARSET_UTF8, text.get(),
                                                                  destination.data(), destination.size());
            ASSERT_EQ(hex(std::string(destination.data(), written)), hex(expected + '\0'));
        }
    }
}

// The reference: the walk of charset_convert written plainly, one get_char_code at a time.
std::string convert_by_characters(const char* source, char charset, unsigned size)
{
    std::string out;
    const int end = FontCharsetCodec::mystrlen(source, charset);
    for (int position = 0; position < end;) {
        int length;
        uint32_t c = FontCharsetCodec::get_char_code(source + position, charset, &length);
        position += length;
        if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        std::string bytes;
        if (c < 0x80)
            bytes = {char(c)};
        else if (c < 0x800)
            bytes = {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
        else if (c < 0x10000)
            bytes = {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
        else
            bytes = {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)),
                     char(0x80 | (c & 0x3F))};
        if (out.size() + bytes.size() + 1 > size)
            break;
        out += bytes;
    }
    return out + '\0';
}

// The whole-text converters of the mapping table give what their decoders give, on random
// texts of lead, trail, ASCII and stray bytes and into every size of room; one text in four
// is long enough for the 64-byte block walk, with runs of lead bytes across block edges.
TEST(Charset, ConvertersMatchTheirDecoders)
{
    const char alphabet[] = {'A', ' ', '@', '\x7E', '\x7F', '\x80', '\x81', '\xA1', '\xA4', '\xB0', '\xC6',
                             '\xC9', '\xE9', '\xF9', '\xFE', '\xFF', '\x40', '\xA3', '\xE1', '\x30'};
    uint32_t random = 12345;
    auto next = [&random] { return random = random * 1103515245 + 12345, random >> 16; };
    for (char charset : {4, 5, 6, 7, 8, 9, 11, 12, 13}) {
        for (int round = 0; round < 2000; round++) {
            std::string bytes(next() % 4 ? next() % 24 : next() % 400, 'A');
            for (char& b : bytes)
                b = alphabet[next() % sizeof alphabet];
            Text text(bytes, charset);
            const unsigned size = 1 + next() % (3 * bytes.size() + 2);
            std::vector<char> destination(size);
            const int written =
                FontCharsetCodec::charset_convert(charset, CHARSET_UTF8, text.get(), destination.data(), size);
            const std::string expected = convert_by_characters(text.get(), charset, size);
            ASSERT_EQ(hex(std::string(destination.data(), written)), hex(expected))
                << "charset " << int(charset) << ": " << hex(bytes) << "into " << size;
        }
    }
}

TEST(Charset, ConvertWritesNothingWithoutATargetOrRoom)
{
    char destination[8] = "#######";
    EXPECT_EQ(FontCharsetCodec::charset_convert(CHARSET_GBK, CHARSET_GBK, "AB", destination, 8), 0);
    EXPECT_EQ(FontCharsetCodec::charset_convert(CHARSET_UTF8, CHARSET_UTF16LE, "AB", destination, 8), 0);
    EXPECT_EQ(FontCharsetCodec::charset_convert(CHARSET_UTF8, CHARSET_UTF8, "AB", destination, 0), 0);
    EXPECT_STREQ(destination, "#######");
}

// A long text converts in one pass: a walk that measured the text again at every character
// would not finish this in any reasonable time under the sanitizers.
TEST(Charset, ConvertsLongTextInOnePass)
{
    const size_t characters = 1 << 20;
    std::string big5;
    for (size_t i = 0; i < characters; i++)
        big5 += i % 2 ? "\xA4\x40" : "a";
    std::vector<char> destination(characters * 2 + 1);
    const int written = FontCharsetCodec::charset_convert(CHARSET_BIG5, CHARSET_UTF8, big5.c_str(),
                                                          destination.data(), destination.size());
    ASSERT_EQ(written, static_cast<int>(characters * 2 + 1));
    EXPECT_EQ(std::string(destination.data() + written - 5), "a\xE4\xB8\x80");
}

}  // namespace
