// charset_iconv_test.cpp: every converter of charset_convert against glibc iconv, over every
// byte value and, for Big5 and GBK, every lead and trail pair, in short texts (the
// two-character step) and long ones (the 64-byte block walk). Where the converters read a text
// otherwise than iconv by design, the test says so next to the reading it expects.
#include "charset.h"
#include "hex_text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Codes = std::vector<uint32_t>;

using test::hex;

std::string hex(const Codes& codes)
{
    std::string out;
    char b[12];
    for (uint32_t c : codes) {
        snprintf(b, sizeof b, "U+%04X ", c);
        out += b;
    }
    return out;
}

// The code points of a valid UTF-8 text (charset_convert's output always is).
Codes code_points(const std::string& utf8)
{
    Codes out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char b = utf8[i];
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t c = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; k++)
            c = c << 6 | (utf8[i + k] & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// charset_convert of bytes into ample room. The text lies in a block of exactly its bytes and
// its terminator (two zero bytes for UTF-16), so a read past them is the sanitizer's report.
Codes ours(char charset, const std::string& bytes)
{
    const size_t terminator = charset == CHARSET_UTF16LE || charset == CHARSET_UTF16BE ? 2 : 1;
    std::unique_ptr<char[]> text(new char[bytes.size() + terminator]);
    memcpy(text.get(), bytes.data(), bytes.size());
    memset(text.get() + bytes.size(), 0, terminator);
    std::vector<char> out(bytes.size() * 4 + 8);
    const int written =
        FontCharsetCodec::charset_convert(charset, CHARSET_UTF8, text.get(), out.data(), static_cast<unsigned>(out.size()));
    EXPECT_GT(written, 0);
    return code_points(std::string(out.data(), written > 0 ? written - 1 : 0));
}

class Iconv {
public:
    explicit Iconv(const char* from, bool ignore = false)
        : cd_(iconv_open(ignore ? "UTF-32LE//IGNORE" : "UTF-32LE", from))
    {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            ADD_FAILURE() << "iconv has no converter from " << from;
    }
    ~Iconv()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts bytes from `at`, at most `most` characters. Answers the characters and sets
    // *used to the bytes taken; *refused tells that iconv stopped at a byte it refuses (or at
    // an incomplete character).
    Codes run(const std::string& bytes, size_t at, size_t most, size_t* used, bool* refused)
    {
        Codes out;
        *used = 0;
        *refused = true;
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            return out;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::vector<char> room(most * 4);
        char* in = const_cast<char*>(bytes.data()) + at;
        char* to = room.data();
        size_t in_left = bytes.size() - at, out_left = room.size();
        const size_t rc = iconv(cd_, &in, &in_left, &to, &out_left);
        *refused = rc == static_cast<size_t>(-1) && (errno == EILSEQ || errno == EINVAL);
        iconv(cd_, nullptr, nullptr, &to, &out_left);
        *used = bytes.size() - at - in_left;
        for (const char* p = room.data(); p < to; p += 4) {
            uint32_t c;
            memcpy(&c, p, 4);  // the host is little-endian
            out.push_back(c);
        }
        return out;
    }
    // The whole text, each byte iconv refuses skipped as iconv's own //IGNORE skips it.
    Codes all(const std::string& bytes)
    {
        size_t used;
        bool refused;
        return run(bytes, 0, bytes.size() + 1, &used, &refused);
    }
    // Exactly one character from bytes, or nothing.
    bool one(const std::string& bytes, uint32_t* code)
    {
        size_t used;
        bool refused;
        Codes c = run(bytes, 0, bytes.size() + 1, &used, &refused);
        if (refused || used != bytes.size() || c.size() != 1)
            return false;
        *code = c[0];
        return true;
    }

private:
    iconv_t cd_;
};

// What a converter writes for a code: U+FFFD for an unmapped character, a surrogate or a value
// past U+10FFFF.
uint32_t writable(uint32_t c)
{
    return c == 0 || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) ? 0xFFFD : c;
}

Codes without(Codes codes, bool (*drop)(uint32_t))
{
    codes.erase(std::remove_if(codes.begin(), codes.end(), drop), codes.end());
    return codes;
}

bool replacement(uint32_t c)
{
    return c == 0xFFFD;
}

// The Big5 table leaves CP950's private-use codes out (those pairs are one U+FFFD), and maps
// the single byte 0x80 to nothing (iconv: U+0080).
bool left_out_of_big5(uint32_t c)
{
    return (c >= 0xE000 && c <= 0xF8FF) || c == 0x80;
}

bool nothing(uint32_t)
{
    return false;
}

// Every byte of the single-byte charsets, alone (iconv's reading, flushed after each byte:
// CP1255 composes a letter with a following mark) and in one text of all of them.
TEST(CharsetIconv, SingleByteCharsetsReadEveryByteAsIconvDoes)
{
    const std::pair<char, const char*> charsets[] = {
        {CHARSET_SINGLE_BYTE, "ISO-8859-1"}, {CHARSET_CP1252, "CP1252"}, {CHARSET_CP1253, "CP1253"},
        {CHARSET_CP1254, "CP1254"},          {CHARSET_CP1250, "CP1250"}, {CHARSET_CP1251, "CP1251"},
        {CHARSET_CP1255, "CP1255"},          {CHARSET_ISO8859_16, "ISO-8859-16"},
    };
    for (const auto& [charset, name] : charsets) {
        SCOPED_TRACE(name);
        Iconv reference(name);
        std::string every;
        Codes expected;
        for (int b = 1; b < 256; b++) {
            const std::string byte(1, char(b));
            uint32_t code = 0;
            expected.push_back(reference.one(byte, &code) ? writable(code) : 0xFFFD);
            ASSERT_EQ(ours(charset, byte), Codes{expected.back()}) << hex(byte);
            every += byte;
        }
        EXPECT_EQ(hex(ours(charset, every)), hex(expected));
    }
}

// Every 16-bit unit in one text, and each surrogate pair's edges: iconv's reading, with U+FFFD
// for each lone surrogate iconv refuses.
TEST(CharsetIconv, Utf16ReadsEveryUnitAsIconvDoes)
{
    for (const auto& [charset, name] : {std::pair{char(CHARSET_UTF16LE), "UTF-16LE"}, std::pair{char(CHARSET_UTF16BE), "UTF-16BE"}}) {
        SCOPED_TRACE(name);
        const bool big = charset == CHARSET_UTF16BE;
        auto unit = [big](unsigned u) {
            return big ? std::string{char(u >> 8), char(u)} : std::string{char(u), char(u >> 8)};
        };
        std::string text;
        for (unsigned u = 1; u <= 0xFFFF; u++)
            text += unit(u);
        for (unsigned high : {0xD800u, 0xDBFFu})
            for (unsigned low : {0xDC00u, 0xDFFFu, 0xD800u, 0x41u})
                text += unit(high) + unit(low);
        text += unit(0xDC00) + unit(0xD800);
        Iconv reference(name);
        Codes expected;
        for (size_t at = 0; at < text.size();) {
            size_t used;
            bool refused;
            Codes part = reference.run(text, at, 4096, &used, &refused);
            expected.insert(expected.end(), part.begin(), part.end());
            at += used;
            if (refused) {
                expected.push_back(0xFFFD);
                at += 2;
            }
        }
        ASSERT_EQ(ours(charset, text), expected);
    }
}

// Every first byte with following bytes of each kind. iconv's reading, with two differences by
// design: a form iconv refuses as overlong, a surrogate or past U+10FFFF is taken as it comes
// (written as its code, or U+FFFD where UTF-8 cannot hold it), and a byte that starts no form
// (0x80-0xBF, 0xF8-0xFF, or a lead without its continuation bytes) is its Latin-1 character.
TEST(CharsetIconv, Utf8ReadsEveryFirstByteAsIconvDoes)
{
    Iconv reference("UTF-8");
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    // The test's own reading of the form at p, apart from iconv: its length, 0 when none.
    auto form = [&](const std::string& t, size_t p, uint32_t* code) -> size_t {
        const unsigned char b = t[p];
        const size_t n = b >= 0xC0 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF8 ? 4 : 0;
        if (n == 0 || p + n > t.size())
            return 0;
        uint32_t c = b & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            if (!continuation(t[p + k]))
                return 0;
            c = c << 6 | (t[p + k] & 0x3F);
        }
        *code = c;
        return n;
    };
    const std::string tails[] = {"", "\x80", "\xA0\xA0\xA0", "\xBF\xBF", "\x90\x80\x80", "\x8F\xBF\xBF\xBF", "A\x80"};
    for (int b0 = 1; b0 < 256; b0++)
        for (const std::string& tail : tails) {
            const std::string text = std::string(1, char(b0)) + tail + "z";
            Codes expected;
            for (size_t at = 0; at < text.size();) {
                size_t used;
                bool refused;
                Codes part = reference.run(text, at, 1, &used, &refused);
                if (!part.empty()) {
                    expected.push_back(part[0]);
                    at += used;
                    continue;
                }
                uint32_t code;
                if (const size_t n = form(text, at, &code)) {
                    expected.push_back(writable(code));
                    at += n;
                } else {
                    expected.push_back(static_cast<unsigned char>(text[at]));
                    at += 1;
                }
            }
            ASSERT_EQ(hex(ours(CHARSET_UTF8, text)), hex(expected)) << hex(text);
        }
}

// Big5 (CP950) and GBK: every pair b0 b1 of byte values, followed by a mapped pair whose trail
// is ASCII, so that whatever iconv or the converter reads, the next text starts afresh. Each
// alone (the two-character step) and all pairs of one lead in one text, after 0-3 bytes that
// move the pairs across the 64-byte blocks' edges (the block walk). The comparison is of
// iconv's //IGNORE reading with the converter's U+FFFD left out and what the Big5 table
// leaves out of CP950 too, so that a pair read as one character where iconv skips
// two bytes agrees and one read byte by byte does not: the trail byte read afresh shows. By
// design one difference: a lead byte before an ASCII byte that it forms no character of the
// table with is one byte, and the ASCII byte is kept (iconv's GBK skips both for A140-A7A0's
// ASCII trails and 0x7F; its CP950 reads C740-C87E's as private-use codes).
TEST(CharsetIconv, DoubleByteCharsetsReadEveryPairAsIconvDoes)
{
    struct Charset {
        char id;
        const char* name;
        std::string after;  // a mapped pair with an ASCII trail
        bool (*left_out)(uint32_t);
    };
    for (const Charset& c : {Charset{CHARSET_BIG5, "CP950", "\xA4\x40", left_out_of_big5},
                             Charset{CHARSET_GBK, "GBK", "\x81\x40", nothing}}) {
        SCOPED_TRACE(c.name);
        Iconv strict(c.name), ignore(c.name, true);
        uint32_t after_code = 0;
        ASSERT_TRUE(strict.one(c.after, &after_code));
        int mismatches = 0;
        for (int b0 = 1; b0 < 256; b0++) {
            const std::string lead_text(b0 & 3, 'x');
            std::string long_text = lead_text;
            Codes long_expected(lead_text.size(), 'x');
            for (int b1 = 1; b1 < 256; b1++) {
                const std::string pair{char(b0), char(b1)};
                const std::string text = pair + c.after;
                uint32_t code;
                Codes expected;
                if (b0 >= 0x80 && b1 < 0x80 && !(strict.one(pair, &code) && !c.left_out(code))) {
                    if (strict.one(pair.substr(0, 1), &code))
                        expected.push_back(code);  // GBK's 0x80 is a character
                    expected.push_back(static_cast<uint32_t>(b1));
                    expected.push_back(after_code);
                    expected = without(expected, c.left_out);
                } else {
                    expected = without(ignore.all(text), c.left_out);
                }
                const Codes got = without(ours(c.id, text), replacement);
                if (got != expected && ++mismatches <= 20)
                    ADD_FAILURE() << hex(text) << "gives " << hex(got) << "iconv " << hex(expected);
                long_text += text;
                long_expected.insert(long_expected.end(), expected.begin(), expected.end());
            }
            const Codes got = without(ours(c.id, long_text), replacement);
            if (got != long_expected && ++mismatches <= 20)
                ADD_FAILURE() << "the pairs of lead " << hex(std::string(1, char(b0))) << "in one text after "
                              << lead_text.size() << " bytes differ";
        }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
