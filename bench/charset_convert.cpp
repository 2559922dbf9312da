// charset_convert.cpp: bench_charset: converts 64 MiB of Big5, GBK and CP1251 text to UTF-8
// with charset_convert and, in the same run, with glibc iconv; checks that both give the same
// bytes and prints the best times of several rounds and their ratio.
// Run by hand from a release build: bench_charset [rounds] [MiB]; bench_charset --smoke
// converts 64 KiB of each once, checks the outputs equal, and judges no time.
#include "bench_support.h"
#include "charset.h"

#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
};

// Text of about size bytes: one character in ten is ASCII (letters, digits, spaces), the
// others are double-byte codes of the table picked at random.
std::string double_byte_text(const CharsetPair* rows, int row_count, size_t size)
{
    Random random;
    std::string text;
    text.reserve(size + 2);
    while (text.size() < size) {
        if (random.next() % 10 == 0) {
            text += static_cast<char>(' ' + random.next() % 95);
        } else {
            const uint16_t code = rows[256 + random.next() % (row_count - 256)].code;
            text += static_cast<char>(code >> 8);
            text += static_cast<char>(code & 0xFF);
        }
    }
    return text;
}

// Cyrillic words in CP1251 with spaces and punctuation between them.
std::string cp1251_text(size_t size)
{
    Random random;
    std::string text;
    text.reserve(size + 1);
    while (text.size() < size) {
        const uint32_t r = random.next();
        if (r % 8 == 0)
            text += r % 16 ? ' ' : ',';
        else
            text += static_cast<char>(0xC0 + r % 64);
    }
    return text;
}

using bench::seconds_since;

// The Big5 and GBK rows' times that make the last line: the pair with the higher ratio.
double g_ours = 0, g_iconv = 0;

bool run(const char* label, char charset, const char* iconv_name, const std::string& text, int rounds)
{
    std::vector<char> ours(text.size() * 3 + 1), reference(text.size() * 3 + 1);
    double best_ours = 1e9, best_iconv = 1e9;
    size_t ours_length = 0, iconv_length = 0;
    for (int round = 0; round < rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        const int written = FontCharsetCodec::charset_convert(charset, CHARSET_UTF8, text.c_str(), ours.data(),
                                                              static_cast<unsigned>(ours.size()));
        best_ours = std::min(best_ours, seconds_since(start));
        ours_length = written > 0 ? static_cast<size_t>(written - 1) : 0;

        start = std::chrono::steady_clock::now();
        iconv_t cd = iconv_open("UTF-8", iconv_name);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            fprintf(stderr, "%s: iconv has no converter from %s\n", label, iconv_name);
            return false;
        }
        char* in = const_cast<char*>(text.data());
        char* out = reference.data();
        size_t in_left = text.size(), out_left = reference.size();
        const size_t result = iconv(cd, &in, &in_left, &out, &out_left);
        iconv_close(cd);
        best_iconv = std::min(best_iconv, seconds_since(start));
        if (result == static_cast<size_t>(-1)) {
            fprintf(stderr, "%s: iconv stopped at byte %zu\n", label, text.size() - in_left);
            return false;
        }
        iconv_length = out - reference.data();
    }
    if (ours_length != iconv_length || memcmp(ours.data(), reference.data(), ours_length) != 0) {
        fprintf(stderr, "%s: the outputs differ (%zu and %zu bytes)\n", label, ours_length, iconv_length);
        return false;
    }
    printf("%-7s %6.1f MiB -> %6.1f MiB   charset_convert %7.3f s   iconv %7.3f s   ratio %.2f\n", label,
           text.size() / 1048576.0, ours_length / 1048576.0, best_ours, best_iconv, best_ours / best_iconv);
    if (charset != CHARSET_CP1251 && (g_iconv == 0 || best_ours / best_iconv > g_ours / g_iconv)) {
        g_ours = best_ours;
        g_iconv = best_iconv;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 3, mib = 64;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_charset [ROUNDS] [MIB] | --smoke\n", {&rounds, &mib});
    if (smoke)
        rounds = 1;
    const size_t size = smoke ? size_t(64) << 10 : static_cast<size_t>(mib) << 20;
    printf("best of %ld rounds; ratio = charset_convert time / iconv time\n", rounds);
    bool ok = run("Big5", CHARSET_BIG5, "CP950", double_byte_text(BIG5_2_UNICODE_TABLE, BIG5_TABLE_ROWS, size), rounds);
    ok &= run("GBK", CHARSET_GBK, "GBK", double_byte_text(GBK_2_UNICODE_TABLE, GBK_TABLE_ROWS, size), rounds);
    ok &= run("CP1251", CHARSET_CP1251, "CP1251", cp1251_text(size), rounds);
    if (ok)
        bench::print_ratio("charset_convert / iconv, the slower of Big5 and GBK", g_ours, g_iconv, 0.5);
    return ok ? 0 : 1;
}
