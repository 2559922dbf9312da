// utf8_test.cpp: the UTF-8 codec: names cleaned to valid UTF-8, long names, the resumable
// decoder and encoder with their callbacks, and the single-character functions.
#include "utf8.h"

#include "player.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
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


// ---- every range boundary and one past it, against a model of the codec and Python's codec ----

// v in the n-byte form (1 to 6 bytes), the standard layout: overlong when n is more than v needs.
std::string form(uint32_t v, int n)
{
    static const unsigned char LEAD[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    if (n == 1)
        return std::string(1, static_cast<char>(v));
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = n - 1; i > 0; i--, v >>= 6)
        s[static_cast<size_t>(i)] = static_cast<char>(0x80 | (v & 0x3F));
    s[0] = static_cast<char>(LEAD[n] | v);
    return s;
}

// The largest value each form holds, by its length.
constexpr uint32_t FORM_MAX[7] = {0, 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
constexpr uint32_t FORM_MIN[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

bool scalar(int64_t c) { return c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF; }

// Bytes a lead byte announces in all (1 to 6), or 0 for a byte that cannot lead.
int announced(unsigned char b)
{
    return b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : b < 0xFE ? 6 : 0;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The codec's reading of a text, as sequences: a byte that cannot lead is one U+FFFD; a
// sequence cut by a byte that does not continue it is one U+FFFD, and reading goes on at that
// byte (0xFE and 0xFF are then dropped); a whole sequence below its form's smallest value or
// not a scalar value is one U+FFFD; a sequence the text ends inside is dropped.
struct Reading {
    std::vector<int32_t> points;  // with the replacements
    bool valid = true;            // no replacement
    bool open = false;            // ends inside a sequence
};

Reading model_read(const std::string& text)
{
    Reading r;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int n = announced(b);
        if (n == 0) {
            r.points.push_back(0xFFFD);
            r.valid = false;
            i++;
            continue;
        }
        size_t k = 1;
        uint32_t v = n == 1 ? b : b & (0x7F >> n);
        while (k < static_cast<size_t>(n) && i + k < text.size() && continuation(static_cast<unsigned char>(text[i + k])))
            v = v << 6 | (static_cast<unsigned char>(text[i + k++]) & 0x3F);
        if (k < static_cast<size_t>(n)) {
            if (i + k == text.size()) {
                r.open = true;
                break;
            }
            r.points.push_back(0xFFFD);
            r.valid = false;
            i += k;
            if (static_cast<unsigned char>(text[i]) >= 0xFE)
                i++;
            continue;
        }
        if (v < FORM_MIN[n] || !scalar(v)) {
            r.points.push_back(0xFFFD);
            r.valid = false;
        } else {
            r.points.push_back(static_cast<int32_t>(v));
        }
        i += static_cast<size_t>(n);
    }
    return r;
}

std::string encode_points(const std::vector<int32_t>& points)
{
    std::string out;
    for (int32_t c : points) {
        const auto u = static_cast<uint32_t>(c);
        out += form(u, u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4);
    }
    return out;
}

std::string hex_of(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Python's strict UTF-8 codec as the outside reader: for each text its code points in hex, or
// "bad"; for each code point its bytes, or "bad".
std::vector<std::string> python_answers(const std::vector<std::string>& texts, const std::vector<int64_t>& points)
{
    std::string input;
    for (const std::string& t : texts)
        input += "d " + hex_of(t) + "\n";
    for (int64_t c : points)
        input += "e " + std::to_string(c) + "\n";
    const char* script =
        "import sys\n"
        "for line in sys.stdin:\n"
        "    op, arg = (line.split() + [''])[:2]\n"
        "    try:\n"
        "        if op == 'd':\n"
        "            print('ok ' + ' '.join('%x' % ord(c) for c in bytes.fromhex(arg).decode('utf-8')))\n"
        "        else:\n"
        "            print('ok ' + chr(int(arg)).encode('utf-8').hex())\n"
        "    except (UnicodeError, ValueError, OverflowError):\n"
        "        print('bad')\n";
    test::RunResult r = test::run({"python3", "-I", "-c", script}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string points_text(const std::vector<int32_t>& points)
{
    std::string out = "ok";
    std::ostringstream s;
    for (int32_t c : points)
        s << " " << std::hex << c;
    return out + s.str();
}

// The texts at every boundary: each value at and one past the end of each range, in each form
// that holds it (so the overlong forms of every length), every cut of the multi-byte ones
// (alone and followed by more), and every byte that cannot lead.
std::vector<std::string> boundary_texts()
{
    const uint32_t values[] = {0,       0x2F,    0x7F,     0x80,     0x7FF,    0x800,     0xFFF,     0x1000,
                               0xD7FF,  0xD800,  0xDBFF,   0xDC00,   0xDFFF,   0xE000,    0xFFFD,    0xFFFE,
                               0xFFFF,  0x10000, 0x3FFFF,  0x40000,  0x10FFFF, 0x110000,  0x13FFFF,  0x140000,
                               0x1FFFFF, 0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF};
    std::vector<std::string> texts;
    for (uint32_t v : values)
        for (int n = 1; n <= 6; n++) {
            if (v > FORM_MAX[n])
                continue;
            const std::string whole = form(v, n);
            texts.push_back(whole);
            texts.push_back("a" + whole + "b");
            for (size_t cut = 1; cut < whole.size(); cut++)
                for (const char* after : {"", "x", "\xC3\xA9", "\xFE", "\x80"})
                    texts.push_back(whole.substr(0, cut) + after);
        }
    for (int b = 0x80; b <= 0xFF; b++) {
        texts.push_back(std::string(1, static_cast<char>(b)));
        texts.push_back(std::string(1, static_cast<char>(b)) + "x");
        texts.push_back(std::string(1, static_cast<char>(b)) + "\x80\x80");
    }
    return texts;
}

// The decoders (whole texts strict and replacing, single characters) and utf8_convert, each
// text in a buffer of exactly its length (utf8_convert's of its length and the terminator), so
// a read past it is the sanitizer's report.
TEST(Utf8Boundaries, DecodersAgreeWithTheModelAndPython)
{
    const std::vector<std::string> texts = boundary_texts();
    const std::vector<std::string> python = python_answers(texts, {});
    ASSERT_EQ(python.size(), texts.size());
    std::map<std::string, int> outcomes;
    for (size_t t = 0; t < texts.size(); t++) {
        const std::string& text = texts[t];
        SCOPED_TRACE(hex_of(text));
        const Reading want = model_read(text);
        const int32_t len = static_cast<int32_t>(text.size());
        std::unique_ptr<char[]> exact(new char[text.size()]);
        memcpy(exact.get(), text.data(), text.size());

        // Strict: every valid text exactly as Python reads it, save the two noncharacters
        // U+FFFE and U+FFFF, which are no scalar values to this codec.
        std::vector<int32_t> out(text.size() + 2);
        int32_t count = -1;
        errno = 0;
        const int32_t* got = utf8_decode2(out.data(), static_cast<uint32_t>(out.size()), &count, exact.get(), len);
        if (want.valid && !want.open) {
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(std::vector<int32_t>(out.begin(), out.begin() + count), want.points);
            EXPECT_EQ(python[t], points_text(want.points));
            outcomes["valid"]++;
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(errno, want.valid ? ENOMEM : EILSEQ);
            const bool noncharacter = python[t].find(" fffe") != std::string::npos ||
                                      python[t].find(" ffff") != std::string::npos;
            EXPECT_TRUE(python[t] == "bad" || noncharacter) << python[t];
            outcomes[want.valid ? "cut at the end" : noncharacter ? "noncharacter" : "invalid"]++;
        }

        // Replacing: each invalid sequence one U+FFFD, a cut one at the end dropped.
        count = -1;
        ASSERT_NE(utf8_decode_force2(out.data(), static_cast<uint32_t>(out.size()), &count, exact.get(), len), nullptr);
        EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + count), want.points);

        // utf8_convert of the text and its terminator, into room for exactly what it writes
        // (its last window of 20 bytes included).
        const std::string cleaned = encode_points(want.points);
        std::unique_ptr<char[]> terminated(new char[text.size() + 1]);
        memcpy(terminated.get(), text.data(), text.size());
        terminated[text.size()] = '\0';
        if (text.find('\0') == std::string::npos) {
            const size_t room = cleaned.size() + 20;
            std::unique_ptr<char[]> dest(new char[room]);
            ASSERT_EQ(utf8_convert(terminated.get(), dest.get(), room), 0);
            EXPECT_EQ(std::string(dest.get()), cleaned);
        }

        // One character, read no further than the text.
        const int n = announced(static_cast<unsigned char>(text[0]));
        uint32_t v = n <= 1 ? static_cast<unsigned char>(text[0]) : static_cast<unsigned char>(text[0]) & (0x7F >> n);
        bool ok = n > 0 && static_cast<size_t>(n) <= text.size();
        for (int i = 1; ok && i < n; i++) {
            ok = continuation(static_cast<unsigned char>(text[static_cast<size_t>(i)]));
            v = v << 6 | (static_cast<unsigned char>(text[static_cast<size_t>(i)]) & 0x3F);
        }
        ok = ok && v >= FORM_MIN[n];
        int char_len = -1;
        errno = 0;
        EXPECT_EQ(utf8_decode_char2(exact.get(), len, &char_len), ok ? static_cast<int32_t>(v) : 0);
        if (!ok) {
            EXPECT_EQ(errno, EILSEQ);
        }
        if (n > 0) {
            EXPECT_EQ(char_len, n);
        }
    }
    for (const auto& [outcome, count] : outcomes)
        printf("  %-16s %d\n", outcome.c_str(), count);
    for (const char* outcome : {"valid", "cut at the end", "noncharacter", "invalid"})
        EXPECT_GT(outcomes[outcome], 0) << outcome;
}

// The encoder at every boundary, into room of exactly the form's length and one byte less:
// Python's bytes for each scalar value; surrogates, U+FFFE, U+FFFF, values above U+10FFFF and
// negative ones refused.
TEST(Utf8Boundaries, EncoderAgreesWithPython)
{
    const std::vector<int64_t> points = {0,       1,        0x2F,     0x7F,     0x80,     0x7FF,    0x800,
                                         0xFFF,   0x1000,   0xD7FF,   0xD800,   0xDBFF,   0xDC00,   0xDFFF,
                                         0xE000,  0xFFFD,   0xFFFE,   0xFFFF,   0x10000,  0x3FFFF,  0x40000,
                                         0x10FFFF, 0x110000, 0x1FFFFF, 0x200000, INT32_MAX, -1,      INT32_MIN};
    const std::vector<std::string> python = python_answers({}, points);
    ASSERT_EQ(python.size(), points.size());
    for (size_t i = 0; i < points.size(); i++) {
        const auto c = static_cast<int32_t>(points[i]);
        SCOPED_TRACE(std::to_string(c));
        const bool noncharacter = c == 0xFFFE || c == 0xFFFF;
        if (!scalar(c)) {
            char buf[8];
            errno = 0;
            EXPECT_EQ(utf8_encode_char(buf, sizeof buf, c), nullptr);
            EXPECT_EQ(errno, EILSEQ);
            EXPECT_TRUE(python[i] == "bad" || noncharacter) << python[i];
            // Replaced in a whole text, as the codec's replacing encoder does.
            const int32_t text[] = {'a', c, 'b', 0};
            char out[16];
            ASSERT_NE(utf8_encode_force(out, sizeof out, text), nullptr);
            EXPECT_EQ(std::string(out), "a\xEF\xBF\xBD" "b");
            continue;
        }
        const auto u = static_cast<uint32_t>(c);
        const std::string want = form(u, u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4);
        EXPECT_EQ(python[i], "ok " + hex_of(want));
        std::unique_ptr<char[]> exact(new char[want.size()]);
        ASSERT_EQ(utf8_encode_char(exact.get(), want.size(), c), exact.get() + want.size());
        EXPECT_EQ(std::string(exact.get(), want.size()), want);
        errno = 0;
        EXPECT_EQ(utf8_encode_char(exact.get(), want.size() - 1, c), nullptr);
        EXPECT_EQ(errno, want.size() == 1 ? EINVAL : ENOMEM);
        // And back: the whole-text decoder reads the form as the code point.
        int32_t back[2];
        int32_t count = 0;
        ASSERT_NE(utf8_decode2(back, 2, &count, exact.get(), static_cast<int32_t>(want.size())), nullptr);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(back[0], c);
    }
}

}  // namespace
