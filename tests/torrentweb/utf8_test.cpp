// utf8_test.cpp: the UTF-8 codec: names cleaned to valid UTF-8, long names, the resumable
// decoder and encoder with their callbacks, and the single-character functions.
#include "utf8.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

std::string convert(const std::string& in, size_t size = 4096, int* result = nullptr)
{
    std::string out(size, 'X');
    int r = utf8_convert(in.c_str(), out.data(), out.size());
    if (result)
        *result = r;
    else
        EXPECT_EQ(r, 0) << in;
    return out.c_str();
}

// Whether text is valid UTF-8 by a decoder of the test's own.
bool valid_utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST(Utf8Convert, CleansNames)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain name", "plain name"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE9\x41", FFFD + "A"},
        {"\x80\x80", FFFD + FFFD},
        {"\xC3\x28", FFFD + "("},
        {"\xC0\x80", FFFD},                  // overlong
        {"\xED\xA0\x80", FFFD},              // a surrogate
        {"\xF4\x90\x80\x80", FFFD},          // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"ab\xE2", "ab"},                    // a lead byte at the very end is dropped
        {"\xE9", ""},
        {"\xFE\xFFz", FFFD + FFFD + "z"},
        {"\xF8\x88\x80\x80\x80", FFFD},      // the historical 5-byte form, read whole
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(convert(in), want) << in;
}

TEST(Utf8Convert, LongNames)
{
    // 1500 three-byte characters do not fit 4096 bytes: -2, and a valid prefix stays.
    std::string euros;
    for (int i = 0; i < 1500; i++)
        euros += "\xE2\x82\xAC";
    int r;
    std::string out = convert(euros, 4096, &r);
    EXPECT_EQ(r, -2);
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_EQ(out.size() % 3, 0u);
    EXPECT_GT(out.size(), 4000u);
    EXPECT_EQ(euros.compare(0, out.size(), out), 0);

    // More than 4095 characters in a buffer that holds them: the whole name, start first.
    std::string name = "START";
    for (int i = 0; name.size() < 9000; i++)
        name += static_cast<char>('a' + i % 26);
    name += "END";
    EXPECT_EQ(convert(name, 12000), name);

    // Too long for the buffer: what stays is the start of the name.
    std::string cut = convert(name, 4096, &r);
    EXPECT_EQ(r, -2);
    EXPECT_EQ(cut.rfind("START", 0), 0u);
    EXPECT_EQ(name.compare(0, cut.size(), cut), 0);

    // A name whose invalid bytes straddle the 4095-point blocks comes out whole and valid.
    std::string mixed, want;
    for (int i = 0; i < 5000; i++) {
        mixed += i % 3 ? "\xC3\xA9" : "\x80";
        want += i % 3 ? "\xC3\xA9" : FFFD;
    }
    EXPECT_EQ(convert(mixed, 40000), want);
}

TEST(Utf8Codec, DecoderResumesAndCounts)
{
    const std::string text = "a\n\xE2\x82";
    int32_t out[8];
    utf8_decode_state s = {};
    s.in = reinterpret_cast<const unsigned char*>(text.data());
    s.in_len = static_cast<int32_t>(text.size());
    s.out = out;
    s.out_cap = 8;
    ASSERT_NE(utf8_decoder(&s), nullptr);
    EXPECT_EQ(s.written, 2);
    EXPECT_EQ(s.complete, 0);  // the euro sign is still open
    EXPECT_EQ(s.line, 1);
    EXPECT_EQ(s.column, 0);
    const unsigned char rest[] = {0xAC, 'b'};
    s.in = rest;
    s.in_len = 2;
    ASSERT_NE(utf8_decoder(&s), nullptr);
    EXPECT_EQ(s.written, 2);
    EXPECT_EQ(out[0], 0x20AC);
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(s.chars, 4);
    EXPECT_EQ(s.bytes, 6);
    EXPECT_EQ(s.column, 2);

    utf8_decode_state bad = {};
    bad.in = rest;
    bad.out = out;
    bad.out_cap = 8;
    bad.mode = 6;
    EXPECT_EQ(utf8_decoder(&bad), nullptr);
    EXPECT_EQ(errno, EINVAL);
    bad.mode = 0;
    bad.out_cap = 1;
    EXPECT_EQ(utf8_decoder(&bad), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Utf8Codec, Wrappers)
{
    int32_t out[16];
    int32_t count = -1;
    EXPECT_EQ(utf8_decode2(out, 16, &count, "ab\xE2\x82", 4), nullptr);  // ends inside a sequence
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(utf8_decode2(out, 16, &count, "a\x80", 2), nullptr);  // no callback: an error
    EXPECT_EQ(errno, EILSEQ);
    ASSERT_NE(utf8_decode_force2(out, 16, &count, "a\x80\xE2", 3), nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(out[1], 0xFFFD);
    ASSERT_NE(utf8_decode(out, 16, "h\xC3\xA9"), nullptr);
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(utf8_decode(out, 3, "abc"), nullptr);  // the output filled before the NUL
    EXPECT_EQ(errno, ENOMEM);

    const int32_t points[] = {'a', 0xD800, 0x20AC, 0};
    char bytes[16];
    EXPECT_EQ(utf8_encode(bytes, sizeof bytes, points), nullptr);
    EXPECT_EQ(errno, EILSEQ);
    ASSERT_NE(utf8_encode_force(bytes, sizeof bytes, points), nullptr);
    EXPECT_EQ(std::string(bytes), "a" + FFFD + "\xE2\x82\xAC");
    const int32_t many[] = {0x20AC, 0x20AC, 0x20AC};
    count = -1;
    EXPECT_EQ(utf8_encode2(bytes, 7, &count, many, 3), nullptr);  // room for two of three
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(utf8_encode_force2(bytes, 7, &count, many, 3), bytes);
    EXPECT_EQ(count, 6);

    utf8_encode_state skip = {};
    skip.in = points;
    skip.in_count = -1;
    skip.out = reinterpret_cast<unsigned char*>(bytes);
    skip.out_cap = sizeof bytes;
    skip.callback = utf8_encode_error_callback_skip;
    ASSERT_NE(utf8_encoder(&skip), nullptr);
    EXPECT_EQ(std::string(bytes), "a\xE2\x82\xAC");
    EXPECT_EQ(skip.chars, 3);
}

TEST(Utf8Codec, SingleCharacters)
{
    char buf[8];
    EXPECT_EQ(utf8_encode_char(buf, 3, 0x10FFFF), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(utf8_encode_char(buf, 4, 0x10FFFF), buf + 4);
    EXPECT_EQ(std::string(buf, 4), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(utf8_encode_char(buf, 4, 0xDFFF), nullptr);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(utf8_encode_char(buf, 0, 'a'), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(utf8_encode_char_force(buf, 4, 0xFFFE, '?'), buf + 1);
    EXPECT_EQ(buf[0], '?');
    EXPECT_EQ(utf8_encode_char_force(buf, 4, 'a', 0xD800), nullptr);

    int len = 0;
    EXPECT_EQ(utf8_decode_char2("\xE2\x82\xAC", 3, &len), 0x20AC);
    EXPECT_EQ(len, 3);
    errno = 0;
    EXPECT_EQ(utf8_decode_char2("\xE0\x82\xAC", 3, &len), 0);  // overlong
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(utf8_decode_char2("\xE2\x82\xAC", 2, &len), 0);  // longer than the limit
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(utf8_decode_char2("\xE2(", 6, &len), 0);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(utf8_decode_char2("a", 0, &len), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(utf8_decode_char("\xED\xA0\x80", &len), 0xD800);  // no scalar-value test
    EXPECT_EQ(utf8_decode_char_force("\xE2(x", &len, '?'), '?');
    EXPECT_EQ(len, 1);
    EXPECT_EQ(utf8_decode_char_force("\xC0\x80x", &len, '?'), '?');
    EXPECT_EQ(len, 2);

    EXPECT_TRUE(utf8_isvalid(0x10FFFF));
    EXPECT_FALSE(utf8_isvalid(0x110000));
    EXPECT_FALSE(utf8_isvalid(0xFFFE));
    EXPECT_FALSE(utf8_isvalid(-1));
    EXPECT_TRUE(utf8_isspace(0x3000));
    EXPECT_FALSE(utf8_isspace(0x200B));
    EXPECT_TRUE(utf8_isascii(127));
    EXPECT_FALSE(utf8_isascii(128));
}

}  // namespace
