// request_test.cpp: the CGI request layer in this process: URL coding, request set-up from
// the CGI environment, parameter lookups, the debug log and its rotation.
#include "checked.h"
#include "fileio.h"
#include "pordix.h"
#include "tw_test.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tw::Env;
using tw::Request;

// Fixture for tests that use the process-wide request state or the log files. Its reset runs
// before each test, so none depends on what an earlier one left behind. Tests that only pass
// values to functions are plain TESTs and do without it.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override { tw::reset_player(); }
};

// Decodes text held in a buffer of exactly its size, so that ASan sees any read past it.
std::optional<std::string> decode_exact(const std::string& text)
{
    // The array has no terminating NUL and no spare byte, which a std::string would have. Empty
    // text gives a zero-length array, whose pointer may be passed on but not read.
    std::unique_ptr<char[]> buf(new char[text.size()]);
    std::copy(text.begin(), text.end(), buf.get());
    return pordix_decode_url(std::string_view(buf.get(), text.size()));
}

TEST(UrlCoding, Decode)
{
    // A '%' with nothing after it is the one failure. Otherwise up to two characters are taken as
    // hex and the number ends at the first that is no hex digit: "%4" gives 4, "%1G" gives 1 and
    // "%G1" gives 0. In "%%41" the first '%' takes "%4", which counts as 0, and the "1" stays as
    // text. That literal is written in two pieces because "\01" would be a single octal escape.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a+b%41", "a bA"},
        {"%4", std::string("\x04")},
        {"ab%4", std::string("ab\x04")},
        {"%", std::nullopt},
        {"abc%", std::nullopt},
        {"%G1", std::string(1, '\0')},
        {"%1G", std::string("\x01")},
        {"%%41", std::string("\0" "1", 2)},
        {"100%25", "100%"},
        {"%ff%FF", "\xff\xff"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        // The optionals are compared whole, so a failed decode (nullopt) differs from the empty
        // text that "" decodes to.
        EXPECT_EQ(decode_exact(in), want) << "input " << in;
    }
}

TEST(UrlCoding, Encode)
{
    // Letters and digits stay, a space becomes '+', and the other bytes here become '%' with two
    // lower-case hex digits. Bytes above 0x7f go one by one, so the two-byte UTF-8 letter gives
    // "%c3%9c".
    EXPECT_EQ(pordix_encode_url("aZ9 /%\xc3\x9c"), "aZ9+%2f%25%c3%9c");
    // The round trip uses '=' and '&', which would split a query string if they were left
    // unencoded, and a byte that is not valid UTF-8.
    EXPECT_EQ(pordix_decode_url(pordix_encode_url("x=1&y=\xff z")), "x=1&y=\xff z");
}

TEST(Checked, ParseDecimal)
{
    // The bound is inclusive: with max 10, "10" passes and "11" fails. Only digits are accepted,
    // so a sign, a leading space, a trailing letter and empty text all fail. The last two rows
    // exceed 64 bits, the first of them by exactly one, so overflow has to be noticed while the
    // digits are added up.
    const struct {
        const char* text;
        uint64_t max;
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 10, 0},
        {"10", 10, 10},
        {"11", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1x", 10, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        uint64_t v = 0;
        bool ok = parse_decimal(c.text, c.max, v);
        // The parsed value counts only when the call succeeds; on failure the row must expect
        // nullopt.
        EXPECT_EQ(ok ? std::optional<uint64_t>(v) : std::nullopt, c.want) << c.text;
    }
    int32_t r = 0;
    EXPECT_FALSE(checked_add<int32_t>(INT32_MAX, 1, r));
    // 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and look like a valid product. The
    // next call gives -65536 x 32768 = -2^31, which is exactly INT32_MIN and so must be accepted.
    EXPECT_FALSE(checked_mul<int32_t>(65536, 65536, r));
    EXPECT_TRUE(checked_mul<int32_t>(-65536, 32768, r));
    EXPECT_EQ(r, INT32_MIN);
    // The 7 is a marker: the four failing calls that follow must leave the output untouched, which
    // is checked after them.
    int64_t q = 7;
    EXPECT_FALSE(checked_sub<int64_t>(INT64_MAX, -1, q));
    EXPECT_FALSE(checked_sub<int64_t>(INT64_MIN, 1, q));
    // INT64_MIN / -1 would be 2^63, one more than INT64_MAX. Together with division by zero it is
    // the only signed division without a representable result.
    EXPECT_FALSE(checked_div<int64_t>(INT64_MIN, -1, q));
    EXPECT_FALSE(checked_div<int64_t>(5, 0, q));
    EXPECT_EQ(q, 7);
    EXPECT_TRUE(checked_div<int64_t>(INT64_MIN, 1, q));
    EXPECT_EQ(q, INT64_MIN);
    uint32_t u = 0;
    EXPECT_TRUE(checked_div<uint32_t>(UINT32_MAX, UINT32_MAX, u));
    EXPECT_EQ(u, 1u);
}

TEST_F(RequestTest, InitFromTheEnvironment)
{
    // One character more than the longest content type accepted. The row with substr(1) uses 256
    // characters and succeeds.
    const std::string long_type(257, 'x');
    // As the rows show, type 0 is a body read as form data, 1 is multipart and 2 means that no
    // type was accepted. A missing REQUEST_METHOD counts as GET, but an empty one is unknown.
    // "POSX" passes as POST while "PO" does not. Method and type are checked after a failed set-up
    // too, since the getters still report how far it came.
    const struct {
        Env env;
        std::string body;
        int result;
        int32_t method;
        int32_t type;
    } cases[] = {
        {{}, "", 0, PORDIX_GET, 2},
        {{{"REQUEST_METHOD", "GET"}}, "", 0, PORDIX_GET, 2},
        {{{"REQUEST_METHOD", "PUT"}}, "", -2, PORDIX_UNKNOWN, 2},
        {{{"REQUEST_METHOD", ""}}, "", -2, PORDIX_UNKNOWN, 2},
        {{{"REQUEST_METHOD", "PO"}}, "", -2, PORDIX_UNKNOWN, 2},
        {{{"REQUEST_METHOD", "POSX"}, {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "3"}}, "a=1", 0, PORDIX_POST, 0},
        {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}, "a=1", -2, PORDIX_POST, 2},
        {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", long_type}, {"CONTENT_LENGTH", "3"}}, "a=1", -2, PORDIX_POST, 2},
        {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", long_type.substr(1)}, {"CONTENT_LENGTH", "3"}}, "a=1", 0, PORDIX_POST, 0},
        {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "multipart/form-data"}, {"CONTENT_LENGTH", "3"}}, "", -2, PORDIX_POST, 1},
        // A multipart body stays unread whatever its size; only the form body is bounded.
        {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "multipart/form-data; boundary=abc"}, {"CONTENT_LENGTH", "2147483647"}}, "", 0, PORDIX_POST, 1},
    };
    for (const auto& c : cases) {
        // The getters take no request argument: they read the process-wide state that this object
        // set up, so they are called while it lives. Each round builds a new one from its own
        // environment.
        Request r(c.env, c.body);
        EXPECT_EQ(r.init_result(), c.result);
        EXPECT_EQ(pordix_get_method(), c.method);
        EXPECT_EQ(pordix_get_content_type(), c.type);
    }
    // No body is supplied although 99 bytes are announced; the set-up still succeeds because a
    // multipart body is left for later reading.
    Request multipart(Env{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "multipart/form-data; boundary=abc"}, {"CONTENT_LENGTH", "99"}});
    // The stored text is the delimiter as it stands in the body, with "--" before the parameter's
    // value.
    ASSERT_STREQ(pordx_get_boundary(), "--abc");
    EXPECT_EQ(pordix_get_content_len(), 99);
}

// The boundary is a MIME parameter: quoted or not, among other parameters, its name in any
// case; nothing (init fails) when there is no usable one.
TEST_F(RequestTest, BoundaryParameter)
{
    // A null marker means that the set-up must fail. Inside quotes a ';' does not end the
    // parameter and a backslash escapes the next character, so "a;b=\"c" survives whole. Text
    // inside another parameter's quotes is not searched, and the name must match in full, so
    // "xboundary" does not count. The browser-style boundary begins with four dashes of its own
    // and so ends up with six.
    const std::pair<const char*, const char*> cases[] = {
        {"multipart/form-data; boundary=abc", "--abc"},
        {"multipart/form-data; boundary=\"XY\"", "--XY"},
        {"multipart/form-data; boundary=XY; charset=UTF-8", "--XY"},
        {"multipart/form-data; boundary=XY ;charset=UTF-8", "--XY"},
        {"multipart/form-data; charset=UTF-8; boundary=\"X Y\"; q=1", "--X Y"},
        {"multipart/form-data;boundary=\"a;b=\\\"c\"", "--a;b=\"c"},
        {"multipart/form-data; BOUNDARY=Up", "--Up"},
        {"multipart/form-data; name=\"boundary=no\"; boundary=yes", "--yes"},
        {"multipart/form-data; xboundary=no; boundary=yes", "--yes"},
        {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
         "------WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"multipart/form-data; xboundary=abc", nullptr},
        {"multipart/form-data; boundary=", nullptr},
        {"multipart/form-data; boundary=\"\"", nullptr},
        {"multipart/form-data; boundary=\"open", nullptr},
        {"multipart/form-data; boundary", nullptr},
        {"multipart/form-data boundary=abc", nullptr},
    };
    for (const auto& [type, marker] : cases) {
        Request r(Env{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", type}, {"CONTENT_LENGTH", "9"}});
        EXPECT_EQ(r.init_result(), marker ? 0 : -2) << type;
        const char* got = pordx_get_boundary();
        // A std::string must not be built from a null pointer, so both sides turn null into the
        // same "(none)" text.
        EXPECT_EQ(std::string(got ? got : "(none)"), std::string(marker ? marker : "(none)")) << type;
    }
}

TEST_F(RequestTest, ContentLengthIsCheckedBeforeTheBodyIsRead)
{
    // The whole body is supplied along with its true length, so the failure of that row comes from
    // the size bound and not from input that ends early.
    const std::string body70k(70000, 'a');
    // The length must be a plain positive decimal number. 4294967301 is 2^32 + 5: cut to 32 bits
    // it would be 5, the true size of the body, and would pass unnoticed.
    const struct {
        const char* length;
        std::string body;
        int result;
        const char* read;  // the body kept, when the set-up succeeds
    } cases[] = {
        {"5", "a=123", 0, "a=123"},
        {"3", "a=123", 0, "a=1"},   // the rest of the input is not part of the body
        {"10", "a=123", -2, ""},    // the body ends early
        {"0", "", -2, ""},
        {"-5", "a=123", -2, ""},
        {"abc", "a=123", -2, ""},
        {"5x", "a=123", -2, ""},
        {"", "a=123", -2, ""},
        {"4294967301", "a=123", -2, ""},  // 5 in 32 bits
        {"99999999999999999999999999", "a=123", -2, ""},
        {"70000", body70k, -2, ""},  // above the form body bound
    };
    for (const auto& c : cases) {
        Request r(Env{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                   {"CONTENT_LENGTH", c.length}},
                  c.body);
        EXPECT_EQ(r.init_result(), c.result) << "CONTENT_LENGTH " << c.length;
        // The kept body is checked through a lookup: with length 3, "a=123" is cut to "a=1", the
        // value found is "1", and putting "a=" back gives the expected text.
        if (c.result == 0) {
            std::string v;
            ASSERT_EQ(pordix_get_svalue("a", v), 0);
            EXPECT_EQ("a=" + v, c.read);
        }
    }
    // Without any CONTENT_LENGTH the set-up fails as it does for an empty one, even though input
    // is waiting.
    Request missing(Env{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain"}}, "a=1");
    EXPECT_EQ(missing.init_result(), -2);
}

TEST_F(RequestTest, ParametersOfAGet)
{
    // With duplicates the first one wins. A name without '=' counts as absent, while "id=" is
    // present with an empty value. Names must match in full, so "ab" does not answer for "a", and
    // empty pieces between two '&' are skipped. A value that cannot be decoded makes the lookup
    // fail.
    const struct {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"xid=4&id=7", "id", "7"},
        {"id=7&id=8", "id", "7"},
        {"id", "id", std::nullopt},
        {"id=", "id", ""},
        {"a=1&&b=x+y%21", "b", "x y!"},
        {"b=%", "b", std::nullopt},
        {"b=ab%G1cd", "b", "ab"},  // a decoded NUL byte ends the value
        {"ab=1", "a", std::nullopt},
        {"", "id", std::nullopt},
    };
    for (const auto& c : cases) {
        Request r(Env{{"QUERY_STRING", c.query}});
        std::string v;
        int rc = pordix_get_svalue(c.name, v);
        EXPECT_EQ(rc == 0 ? std::optional<std::string>(v) : std::nullopt, c.value) << c.query;
    }
    // With no QUERY_STRING at all a lookup returns -2, whereas the id has its own "none" value,
    // -1.
    Request none(Env{});
    std::string v;
    EXPECT_EQ(pordix_get_svalue("id", v), -2);
    EXPECT_EQ(pordix_get_id(), -1);
}

TEST_F(RequestTest, IntegerParameters)
{
    // The text is decoded before it is checked: "%2012" becomes " 12" and "%2B5" becomes "+5", and
    // both are refused. The two 32-bit limits pass and their neighbours fail. 4294967305 is 2^32 +
    // 9, which would turn into 9 if it were merely cut to 32 bits. Leading zeros do not make a
    // number octal.
    const std::pair<const char*, std::optional<int32_t>> cases[] = {
        {"-12", -12}, {"12a", std::nullopt}, {"%2012", std::nullopt}, {"%2B5", std::nullopt},
        {"-", 0}, {"", std::nullopt}, {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN}, {"-2147483649", std::nullopt}, {"4294967305", std::nullopt},
        {"007", 7},
    };
    for (const auto& [text, want] : cases) {
        Request r(Env{{"QUERY_STRING", std::string("n=") + text}});
        int32_t v = 0;
        int rc = pordix_get_ivalue("n", v);
        EXPECT_EQ(rc == 0 ? std::optional<int32_t>(v) : std::nullopt, want) << text;
    }
}

TEST_F(RequestTest, PostTakesTheIdFromTheQueryAndTheRestFromTheBody)
{
    {
        // Both names stand in the query and in the body with different values, so each result
        // shows its source: 11 and not 9 for the id, "bA" and not "q" for newpass. The length 17
        // covers the body exactly, with "%41" counted as three characters because it is still
        // encoded.
        Request r(Env{{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "id=11&newpass=q"},
                      {"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", "17"}},
                  "id=9&newpass=b%41");
        ASSERT_EQ(r.init_result(), 0);
        EXPECT_EQ(pordix_get_id(), 11);
        std::string v;
        ASSERT_EQ(pordix_get_svalue("newpass", v), 0);
        EXPECT_EQ(v, "bA");
    }
    // With multipart the id still comes from the query, but other names are not looked up there:
    // "op=1" is in the query and both lookups return -2.
    Request multipart(Env{{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "id=7&op=1"},
                          {"CONTENT_TYPE", "multipart/form-data; boundary=x"}, {"CONTENT_LENGTH", "10"}});
    ASSERT_EQ(multipart.init_result(), 0);
    EXPECT_EQ(pordix_get_id(), 7);
    int32_t op = 0;
    std::string v;
    EXPECT_EQ(pordix_get_ivalue("op", op), -2);
    EXPECT_EQ(pordix_get_svalue("op", v), -2);
}

TEST_F(RequestTest, CookieCopy)
{
    {
        Request r(Env{{"HTTP_COOKIE", "a=1; sesid=x"}});
        const char* first = pordix_get_cookie();
        ASSERT_STREQ(first, "a=1; sesid=x");
        setenv("HTTP_COOKIE", "changed", 1);
        // This compares addresses, not text: the second call must hand back the same buffer, even
        // though the environment variable has changed in between.
        EXPECT_EQ(pordix_get_cookie(), first);
    }
    // A new request without a cookie gets null, so neither the earlier copy nor the changed
    // variable carries over.
    Request none(Env{});
    EXPECT_EQ(pordix_get_cookie(), nullptr);
}

// The log that this process writes into, read after pordix_deinit.
TEST_F(RequestTest, LogFormatAndBanners)
{
    {
        // The inner scope ends the request before the file is read; the closing banner is written
        // only then.
        Request r(Env{});
        ASSERT_EQ(r.init_result(), 0);
        pordix_log("[part_to_a]:USB pIndex illegal,[%c%c]\n", 'a', '1');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        pordix_log("100%x");
        pordix_log("|%d|%s|%q|", -42, "text", 7);
        pordix_log("end%");
#pragma GCC diagnostic pop
        pordix_log("\n");
    }
    EXPECT_EQ(test::read_file(PORDIX_LOG1),
              "*********Pordix log start*********\n"
              "[part_to_a]:USB pIndex illegal,[a1]\n"
              "100|-42|text||end\n"
              "*********Pordix log end*********\n");
}

// Serves both for the sizes to set up and for those expected after the log is opened.
struct LogSizes {
    off_t log1, log2;
};

// Gives both logs their sizes; log 2 is changed first, one second before log 1 when
// apart, else within the same second.
void make_logs(LogSizes sizes, bool apart)
{
    // The two changes can fall on either side of a second's boundary even without the pause, so
    // the set-up is repeated until the times come out as wanted. Change times cannot be set
    // directly as modification times can, hence the real waiting.
    for (int attempt = 0; attempt < 5; attempt++) {
        ASSERT_EQ(mkdir("/tmp/package", 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir("/tmp/package/pordix", 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir(PORDIX_LOG_DIR, 0755) == 0 || errno == EEXIST, true);
        test::write_file(PORDIX_LOG2, "two");
        // Truncating upwards extends the file with zeros without writing megabytes. It also
        // changes the file, so the order of the two blocks decides which log has the older change
        // time.
        ASSERT_EQ(truncate(PORDIX_LOG2, sizes.log2), 0);
        if (apart)
            usleep(1100 * 1000);
        test::write_file(PORDIX_LOG1, "one");
        ASSERT_EQ(truncate(PORDIX_LOG1, sizes.log1), 0);
        struct stat s1, s2;
        ASSERT_EQ(stat(PORDIX_LOG1, &s1), 0);
        ASSERT_EQ(stat(PORDIX_LOG2, &s2), 0);
        // Only whole seconds are compared: the times must differ when apart is set and be equal
        // when it is not.
        if ((s1.st_ctim.tv_sec != s2.st_ctim.tv_sec) == apart)
            return;
    }
    FAIL() << "could not give the logs the change times wanted";
}

// A missing file gives -1, which cannot be confused with an empty log.
off_t size_of(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

TEST_F(RequestTest, LogChoiceAndRotation)
{
    constexpr off_t MiB = 1024 * 1024;
    // Log 1 is used while it is below 10 MiB, whatever the size of log 2; exactly 10 MiB counts as
    // full. Then log 2 is used if it has room. When both are full, the one changed longer ago is
    // emptied and used again.
    const struct {
        LogSizes sizes;
        bool apart;
        const char* used;
        LogSizes after;  // sizes before this process's writes
    } cases[] = {
        {{9 * MiB, 0}, false, PORDIX_LOG1, {9 * MiB, 0}},
        {{10 * MiB - 1, 10 * MiB}, false, PORDIX_LOG1, {10 * MiB - 1, 10 * MiB}},
        {{10 * MiB, 3}, false, PORDIX_LOG2, {10 * MiB, 3}},
        {{10 * MiB, 10 * MiB + 5}, true, PORDIX_LOG2, {10 * MiB, 0}},  // log 2 changed earlier
        {{10 * MiB, 10 * MiB}, false, PORDIX_LOG1, {0, 10 * MiB}},     // equal times: log 1
    };
    for (const auto& c : cases) {
        tw::reset_player();
        make_logs(c.sizes, c.apart);
        // The log is opened directly instead of through a Request, whose banners would alter the
        // sizes compared next.
        int fd = pordix_open_log();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(size_of(PORDIX_LOG1), c.after.log1) << c.used;
        EXPECT_EQ(size_of(PORDIX_LOG2), c.after.log2) << c.used;
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
        // The log must have grown by exactly the one byte written. This shows both which file was
        // chosen and that writing goes on at its end: 9 MiB becomes 9437185 bytes, not an
        // overwritten first byte.
        off_t grown = size_of(c.used);
        EXPECT_EQ(grown, (c.used == PORDIX_LOG1 ? c.after.log1 : c.after.log2) + 1) << c.used;
    }
}

// Whatever was planted at a log's name in the shared /tmp (a link to a file, a dangling link,
// a FIFO, a hard link to another file, an empty folder), the request's lines go into a
// regular file of the log's own, and the planted target is left as it was.
TEST_F(RequestTest, LogNamesAreNeverFollowed)
{
    const std::string victim = "/tmp/tw-victim", dangling = "/tmp/tw-created-through-link";
    // Each entry plants one kind of object at the name it is given. The lambdas return nothing
    // because ASSERT macros leave the enclosing function with a plain return.
    const std::pair<const char*, std::function<void(const char*)>> plants[] = {
        {"link to a file", [&](const char* name) { ASSERT_EQ(symlink(victim.c_str(), name), 0); }},
        {"dangling link", [&](const char* name) { ASSERT_EQ(symlink(dangling.c_str(), name), 0); }},
        {"FIFO", [](const char* name) { ASSERT_EQ(mkfifo(name, 0666), 0); }},
        {"hard link", [&](const char* name) { ASSERT_EQ(link(victim.c_str(), name), 0); }},
        {"folder", [](const char* name) { ASSERT_EQ(mkdir(name, 0777), 0); }},
    };
    for (const auto& [what, plant] : plants) {
        for (const char* name : {PORDIX_LOG1, PORDIX_LOG2}) {
            tw::reset_player();
            ASSERT_TRUE(make_dirs(PORDIX_LOG_DIR, 0755));
            test::write_file(victim, "victim\n");
            // The link's target must not exist beforehand, or the link would not dangle and the
            // later check for a created file would mean nothing.
            unlink(dangling.c_str());
            plant(name);
            if (name == PORDIX_LOG2) {  // log 2 is chosen only while log 1 is full
                test::write_file(PORDIX_LOG1, "");
                ASSERT_EQ(truncate(PORDIX_LOG1, PORDIX_LOG_LIMIT), 0);
            }
            {
                Request r(Env{});
                ASSERT_EQ(r.init_result(), 0) << what;
                pordix_log("planted %s\n", what);
            }
            EXPECT_EQ(test::read_file(victim), "victim\n") << what << " at " << name;
            EXPECT_NE(access(dangling.c_str(), F_OK), 0) << what << " at " << name;
            struct stat st {};
            // lstat looks at the name itself; stat would follow a link left there and report its
            // target as a regular file.
            ASSERT_EQ(lstat(name, &st), 0) << what << " at " << name;
            ASSERT_TRUE(S_ISREG(st.st_mode)) << what << " at " << name;  // else reading it could block
            // One link means that the name no longer shares its file with the victim. A hard link
            // written through would still show two.
            EXPECT_EQ(st.st_nlink, 1u) << what << " at " << name;
            // The whole content is compared, so the log must start out fresh: nothing from the
            // planted object may stand before the first banner.
            EXPECT_EQ(test::read_file(name), "*********Pordix log start*********\nplanted " + std::string(what) +
                                                 "\n*********Pordix log end*********\n")
                << what << " at " << name;
        }
    }
    unlink(victim.c_str());
}

TEST_F(RequestTest, LogFolderIsCreatedWithItsParents)
{
    // The parents must be absent at the start, otherwise the test would pass without any folder
    // being created.
    ASSERT_NE(access("/tmp/package", F_OK), 0);
    Request r(Env{});
    ASSERT_EQ(r.init_result(), 0);
    EXPECT_EQ(access(PORDIX_LOG1, W_OK), 0);
    // Log 2 exists after the set-up as well, although a new log 1 has room and takes the lines.
    EXPECT_EQ(access(PORDIX_LOG2, W_OK), 0);
}

}  // namespace
