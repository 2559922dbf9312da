// benc_test.cpp: the bencode validator on well-formed, malformed and hostile buffers (each
// held in a block of exactly its size, so that any read past it is caught), and the readers.
#include "benc.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A copy of text in a heap block of exactly its size.
struct Exact {
    explicit Exact(const std::string& text) : size(text.size()), data(new char[text.size() ? text.size() : 1])
    {
        std::copy(text.begin(), text.end(), data.get());
    }
    size_t size;
    std::unique_ptr<char[]> data;
};

int validate(const std::string& text, bool sorted = false)
{
    Exact e(text);
    return sorted ? benc_validate_sorted(e.data.get(), e.size) : benc_validate(e.data.get(), e.size);
}

std::string nested(size_t depth, const std::string& inner = "")
{
    return std::string(depth, 'l') + inner + std::string(depth, 'e');
}

TEST(BencValidate, FormsAndMalformedInput)
{
    const std::vector<std::string> valid = {
        "i-0e", "i007e", "i0e", "i-12e", "i99999999999999999999999999e", "0:", "03:abc", "3:abc", "le", "de",
        "d1:ai1ee", "li1ei2ee", "l0:ledee", "d1:ad1:bli1eeee",
        std::string("li1ei2ee") + "xyz",       // bytes after the first value are not examined
        std::string("4:\xff\x00\x80:", 6),     // string data is any bytes
        std::string("d1:b0:1:a0:e"),             // unsorted keys pass the plain validator
        "d1:a0:1:a0:e",                          // and so do repeated ones
        nested(BENC_MAX_DEPTH),
    };
    for (const std::string& v : valid)
        EXPECT_EQ(validate(v), 0) << v;

    const std::vector<std::string> invalid = {
        "", "ie", "i-e", "i12", "i1-2e", "i+1e", "i 1e", "-1:", "3:ab", "99999999999:a", "4:abc",
        "184467440737095516170:a", "999999999999999999999999999999:x",  // lengths that overflow
        "d1:ae", "di1ei2ee", "dlei1ee", "l", "d", "li1e", "lx", "x", "e", ":", "1", "1:",
        "\x80", std::string("\0", 1), "d1:a", "d1:ai1e",
        nested(BENC_MAX_DEPTH + 1),
        std::string(100000, 'l'),               // an upload of nothing but nesting
        nested(100000),
        std::string(300000, 'd'),
    };
    for (const std::string& v : invalid)
        EXPECT_EQ(validate(v), EINVAL) << v.substr(0, 40);
    EXPECT_EQ(benc_validate(nullptr, 0), EINVAL);
}

TEST(BencValidate, SortedKeys)
{
    EXPECT_EQ(validate("d1:a0:1:b0:e", true), 0);
    EXPECT_EQ(validate("d4:name0:10:name.utf-80:e", true), 0);
    EXPECT_EQ(validate("d1:b0:1:a0:e", true), EINVAL);
    EXPECT_EQ(validate("d1:a0:1:a0:e", true), EINVAL);
    EXPECT_EQ(validate("d2:ab0:1:a0:e", true), EINVAL);           // "a" sorts before "ab"
    EXPECT_EQ(validate("d1:ad1:b0:1:a0:ee", true), EINVAL);       // inside a nested dictionary
    EXPECT_EQ(validate("ld1:b0:ed1:a0:ee", true), 0);             // each dictionary on its own
    EXPECT_EQ(validate("d1:\xff" "0:1:a0:e", true), EINVAL);       // bytes compare unsigned
}

TEST(BencReaders, LengthsAndWalks)
{
    Exact e("ld1:ai1ee0:lei-5e3:xyze");
    const char* p = e.data.get();
    EXPECT_EQ(benc_validate(p, e.size), 0);
    EXPECT_EQ(benc_length(p), e.size);
    EXPECT_EQ(benc_nelems(p), 5u);
    std::vector<size_t> lengths;
    for (const char* x = benc_first(p); x; x = benc_next(x))
        lengths.push_back(benc_length(x));
    EXPECT_EQ(lengths, (std::vector<size_t>{8, 2, 2, 4, 5}));

    Exact empty("le");
    EXPECT_EQ(benc_length(empty.data.get()), 2u);
    EXPECT_EQ(benc_first(empty.data.get()), nullptr);
    Exact emptyd("de");
    EXPECT_EQ(benc_first(emptyd.data.get()), nullptr);
    EXPECT_EQ(benc_nelems(emptyd.data.get()), 0u);
}

TEST(BencReaders, StringsAndIntegers)
{
    Exact e("l3:abc0:i-9223372036854775808ei9223372036854775807ei99999999999999999999ei-99999999999999999999e"
            "i007ee");
    const char* s = benc_first(e.data.get());
    size_t len = 99;
    const char* next = nullptr;
    const char* data = benc_mem(s, &len, &next);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, len), "abc");
    EXPECT_EQ(next, s + 5);

    char* copy = benc_str(next, &len, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(copy, "");
    free(copy);
    char* bytes = benc_mema(s, &len, nullptr);
    EXPECT_EQ(std::string(bytes, len), "abc");
    free(bytes);

    const char* i = benc_next(next);
    std::vector<int64_t> ints;
    for (; i; i = benc_next(i))
        ints.push_back(benc_int(i, nullptr));
    EXPECT_EQ(ints, (std::vector<int64_t>{INT64_MIN, INT64_MAX, INT64_MAX, INT64_MIN, 7}));

    // Readers of the wrong type answer nothing and write nothing.
    len = 42;
    next = s;
    EXPECT_EQ(benc_mem(e.data.get(), &len, &next), nullptr);
    EXPECT_EQ(len, 42u);
    EXPECT_EQ(next, s);
    EXPECT_EQ(benc_int(s, &next), 0);
    EXPECT_EQ(next, s);
    EXPECT_EQ(benc_str(e.data.get(), &len, nullptr), nullptr);
}

TEST(BencReaders, DictionaryLookups)
{
    Exact e("d6:lengthi5e4:name1:a10:name.utf-81:b12:piece lengthi9e6:pieces2:xx3:subde5:zlistli1eee");
    const char* d = e.data.get();
    ASSERT_EQ(benc_validate_sorted(d, e.size), 0);
    size_t len;
    auto mem = [&](const char* key) {
        const char* data = benc_dget_mem(d, key, &len);
        return data ? std::string(data, len) : "(none)";
    };
    EXPECT_EQ(mem("name"), "a");
    EXPECT_EQ(mem("name.utf-8"), "b");
    EXPECT_EQ(mem("pieces"), "xx");
    EXPECT_EQ(benc_dget_int(d, "piece length"), 9);
    EXPECT_EQ(benc_dget_int(d, "name"), 0);          // not an integer
    EXPECT_EQ(benc_dget_mem(d, "length", &len), nullptr);
    EXPECT_EQ(benc_dget_any(d, "nam"), nullptr);
    EXPECT_EQ(benc_dget_any(d, "zzz"), nullptr);
    EXPECT_NE(benc_dget_lst(d, "sub"), nullptr);     // a dictionary passes as a list
    EXPECT_NE(benc_dget_dct(d, "sub"), nullptr);
    EXPECT_NE(benc_dget_lst(d, "zlist"), nullptr);
    EXPECT_EQ(benc_dget_dct(d, "zlist"), nullptr);
    char* name = benc_dget_str(d, "name.utf-8", &len);
    EXPECT_STREQ(name, "b");
    free(name);

    Exact unsorted("d1:bi1e1:ai2ee");
    EXPECT_EQ(benc_dget_any(unsorted.data.get(), "a"), nullptr);  // the walk stops at "b"
    EXPECT_EQ(benc_dget_int(unsorted.data.get(), "b"), 1);
    Exact list("li1ee");
    EXPECT_EQ(benc_dget_any(list.data.get(), "a"), nullptr);

    EXPECT_TRUE(benc_istype(d, BE_ANY));
    EXPECT_TRUE(benc_istype(d, BE_LIST));
    EXPECT_FALSE(benc_istype(list.data.get(), BE_DICT));
    EXPECT_DEATH(benc_istype(d, 5), "");
}

// The readers' preconditions hold in every build, each with its standard assertion message
// naming "benc.c"; only unvalidated bytes reach them.
TEST(Benc, ReadersEndTheProcessOnBytesThatWereNeverValidated)
{
    struct Case {
        const char* what;
        void (*read)();
        const char* message;
    };
    const Case cases[] = {
        {"length of an unknown value", [] { (void)benc_length("x"); },
         "benc.c:[0-9]+: benc_length: Assertion `\\(next = benc_mem\\(p, &blen, \\(\\(void \\*\\)0\\)\\)\\) != "
         "\\(\\(void \\*\\)0\\)' failed"},
        {"first of an integer", [] { (void)benc_first("i1e"); }, "benc.c:[0-9]+: benc_first: Assertion `benc_islst\\(p\\)' failed"},
        {"string without its colon", [] { (void)benc_mem("3x", nullptr, nullptr); },
         "benc.c:[0-9]+: benc_mem: Assertion `\\*endptr == ':'' failed"},
        {"integer without its end", [] { (void)benc_int("i12x", nullptr); },
         "benc.c:[0-9]+: benc_int: Assertion `\\*endptr == 'e'' failed"},
    };
    for (const Case& c : cases)
        EXPECT_DEATH(c.read(), c.message) << c.what;
}

}  // namespace
