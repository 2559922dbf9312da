// metainfo_test.cpp: torrent files, made by mktorrent or by the tests' own bencoder: the
// checks on well-formed and hostile metainfo, the size cap, and the name and file readers.
#include "benc.h"
#include "btjobs.h"
#include "metainfo.h"
#include "player.h"
#include "standin.h"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tw::bdict;
using tw::bdict_raw;
using tw::bint;
using tw::blist;
using tw::bstr;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A torrent of the tests' own: top-level and info entries, encoded with sorted keys.
struct Torrent {
    // Values are stored already encoded, so a test can give a key a value of the wrong type.
    Entries top = {{"announce", bstr("http://tracker/announce")}};
    // 60 bytes of hashes are three pieces. Three pieces of 262144 hold 524289 to 786432 bytes when
    // the last one isn't empty, and 600000 lies well inside.
    Entries info = {{"name", bstr("file.bin")}, {"piece length", bint(262144)},
                    {"pieces", bstr(std::string(60, 'h'))}, {"length", bint(600000)}};

    Torrent& set(Entries& where, const std::string& key, const std::string& value)
    {
        // Removes the old entry first, so a key never appears twice, whatever it held before.
        // Returning the object lets changes be chained.
        drop(where, key);
        where.push_back({key, value});
        return *this;
    }
    Torrent& drop(Entries& where, const std::string& key)
    {
        // Dropping a key that isn't there changes nothing.
        std::erase_if(where, [&](const auto& e) { return e.first == key; });
        return *this;
    }
    Torrent& top_set(const std::string& k, const std::string& v) { return set(top, k, v); }
    Torrent& top_drop(const std::string& k) { return drop(top, k); }
    Torrent& info_set(const std::string& k, const std::string& v) { return set(info, k, v); }
    Torrent& info_drop(const std::string& k) { return drop(info, k); }
    // A multi-file torrent with the given file entries (already encoded).
    Torrent& files(const std::vector<std::string>& entries)
    {
        // The length has to go, since a length above 0 next to a file list is refused.
        info_drop("length");
        return info_set("files", blist(entries));
    }

    std::string encode() const
    {
        // Works on a copy, so the same torrent can be changed and encoded again. info is added
        // last, but bdict sorts the keys.
        Entries t = top;
        t.push_back({"info", bdict(info)});
        return bdict(t);
    }
};

std::string file_entry(long long length, const std::vector<std::string>& path)
{
    // Each path component becomes a string of its own and is not checked here, so ".." or "a/b"
    // reach the code under test as given.
    std::vector<std::string> parts;
    for (const std::string& p : path)
        parts.push_back(bstr(p));
    return bdict({{"length", bint(length)}, {"path", blist(parts)}});
}

int test(const std::string& bytes)
{
    // A std::string keeps a NUL after its last byte, which would hide a read one past the end; the
    // vector has no such byte.
    std::vector<char> exact(bytes.begin(), bytes.end());  // exactly its size, for ASan
    return mi_test(exact.data(), exact.size());
}

// Each row changes a well-formed torrent in one respect, and the result is 1 for accepted or 0 for
// refused. The first row changes nothing and shows that the starting point passes, so a refusal
// comes from the change.
TEST(Metainfo, Checks)
{
    // One NUL byte, given by length because a literal would end there. The lambdas that use it
    // capture it by reference, so it must outlive the table.
    const std::string half = std::string(1, '\0');
    // The rows on totals use P = 3 pieces of len = 262144: the total may run from 2 * 262144 =
    // 524288 to 3 * 262144 = 786432, both ends included, and one byte outside either end is
    // refused. The overflow rows use values whose sum or product passes 64 bits, where wrapped
    // arithmetic could land back in range.
    const struct {
        const char* what;
        std::function<void(Torrent&)> change;
        int want;
    } cases[] = {
        {"a well-formed single-file torrent", [](Torrent&) {}, 1},
        {"announce-list an integer", [](Torrent& t) { t.top_set("announce-list", bint(5)); }, 0},
        {"announce-list tier then integer",
         [](Torrent& t) { t.top_set("announce-list", blist({blist({bstr("http://a")}), bint(5)})); }, 1},
        {"announce-list empty tier", [](Torrent& t) { t.top_set("announce-list", blist({blist({})})); }, 0},
        {"announce-list no tier", [](Torrent& t) { t.top_set("announce-list", blist({})); }, 0},
        {"announce-list tier of integers",
         [](Torrent& t) { t.top_set("announce-list", blist({blist({bint(1)})})); }, 0},
        {"nodes instead of announce",
         [](Torrent& t) { t.top_drop("announce").top_set("nodes", blist({blist({bstr("h"), bint(1)})})); }, 1},
        {"empty nodes", [](Torrent& t) { t.top_drop("announce").top_set("nodes", blist({})); }, 0},
        {"no tracker at all", [](Torrent& t) { t.top_drop("announce"); }, 0},
        {"announce an integer", [](Torrent& t) { t.top_set("announce", bint(1)); }, 0},
        {"name ..", [](Torrent& t) { t.info_set("name", bstr("..")); }, 0},
        {"name .", [](Torrent& t) { t.info_set("name", bstr(".")); }, 0},
        {"name with /", [](Torrent& t) { t.info_set("name", bstr("a/b")); }, 0},
        {"name with NUL", [&](Torrent& t) { t.info_set("name", bstr("ok" + half + "x")); }, 0},
        {"name empty", [](Torrent& t) { t.info_set("name", bstr("")); }, 0},
        {"name with controls", [](Torrent& t) { t.info_set("name", bstr("ctl\x01\x1b[31m\x7f")); }, 0},
        {"name with a line end", [](Torrent& t) { t.info_set("name", bstr("a\nb")); }, 0},
        {"name with DEL", [](Torrent& t) { t.info_set("name", bstr("a\x7f")); }, 0},
        {"name.utf-8 with ESC", [](Torrent& t) { t.info_set("name.utf-8", bstr("\x1b[2J")); }, 0},
        {"file path with a tab", [](Torrent& t) { t.files({file_entry(600000, {"d", "a\tb"})}); }, 0},
        {"name with C1 and space", [](Torrent& t) { t.info_set("name", bstr("a b\xC2\x85")); }, 1},
        {"name ...x is a name", [](Torrent& t) { t.info_set("name", bstr("..x")); }, 1},
        {"no name", [](Torrent& t) { t.info_drop("name"); }, 1},
        {"name.utf-8 ..", [](Torrent& t) { t.info_set("name.utf-8", bstr("..")); }, 0},
        {"name.utf-8 with /", [](Torrent& t) { t.info_set("name.utf-8", bstr("../../etc")); }, 0},
        {"name.utf-8 with NUL", [&](Torrent& t) { t.info_set("name.utf-8", bstr("a" + half)); }, 0},
        {"name.utf-8 good", [](Torrent& t) { t.info_set("name.utf-8", bstr("caf\xC3\xA9")); }, 1},
        {"piece length 0", [](Torrent& t) { t.info_set("piece length", bint(0)); }, 0},
        {"piece length a string", [](Torrent& t) { t.info_set("piece length", bstr("1")); }, 0},
        {"pieces not of 20", [](Torrent& t) { t.info_set("pieces", bstr(std::string(61, 'h'))); }, 0},
        {"no pieces at all", [](Torrent& t) { t.info_set("pieces", bstr("")); }, 0},
        {"total (P-1)*len", [](Torrent& t) { t.info_set("length", bint(524288)); }, 1},
        {"total (P-1)*len + 1", [](Torrent& t) { t.info_set("length", bint(524289)); }, 1},
        {"total P*len", [](Torrent& t) { t.info_set("length", bint(786432)); }, 1},
        {"total P*len + 1", [](Torrent& t) { t.info_set("length", bint(786433)); }, 0},
        {"total (P-1)*len - 1", [](Torrent& t) { t.info_set("length", bint(524287)); }, 0},
        {"negative length", [](Torrent& t) { t.info_set("length", bint(-600000)); }, 0},
        {"length and files", [](Torrent& t) { t.info_set("files", blist({file_entry(600000, {"a"})})); }, 0},
        {"length 0 and files", [](Torrent& t) { t.files({file_entry(600000, {"a"})}).info_set("length", bint(0)); },
         1},
        {"files of two", [](Torrent& t) { t.files({file_entry(300000, {"a"}), file_entry(300000, {"d", "b"})}); }, 1},
        {"files empty", [](Torrent& t) { t.files({}); }, 0},
        {"file entry a list", [](Torrent& t) { t.files({blist({})}); }, 0},
        {"file negative length", [](Torrent& t) { t.files({file_entry(-1, {"a"}), file_entry(600001, {"b"})}); }, 0},
        {"file path of empty strings", [](Torrent& t) { t.files({file_entry(600000, {"", ""})}); }, 0},
        {"file path empty then a, b", [](Torrent& t) { t.files({file_entry(600000, {"", "a", "b"})}); }, 1},
        {"file path ..", [](Torrent& t) { t.files({file_entry(600000, {"..", "etc", "passwd"})}); }, 0},
        {"file path .", [](Torrent& t) { t.files({file_entry(600000, {"a", ".", "b"})}); }, 0},
        {"file path with /", [](Torrent& t) { t.files({file_entry(600000, {"/etc/passwd"})}); }, 0},
        {"file path with NUL", [&](Torrent& t) { t.files({file_entry(600000, {"a" + half + "b"})}); }, 0},
        {"file path an integer",
         [](Torrent& t) { t.files({bdict({{"length", bint(600000)}, {"path", blist({bint(1)})}})}); }, 0},
        // A dictionary passes every list test: its keys and values are the components.
        {"file path a dictionary of strings",
         [](Torrent& t) { t.files({bdict({{"length", bint(600000)}, {"path", bdict({{"a", bstr("b")}})}})}); }, 1},
        {"file path a dictionary holding ..",
         [](Torrent& t) { t.files({bdict({{"length", bint(600000)}, {"path", bdict({{"a", bstr("..")}})}})}); }, 0},
        {"file path a dictionary holding a list",
         [](Torrent& t) { t.files({bdict({{"length", bint(600000)}, {"path", bdict({{"a", blist({bstr("b")})}})}})}); },
         0},
        {"file path.utf-8 ..",
         [](Torrent& t) {
             // path itself is good here, so the refusal shows that path.utf-8 is checked as well
             // and not only when path is absent.
             t.files({bdict({{"length", bint(600000)}, {"path", blist({bstr("a")})},
                             {"path.utf-8", blist({bstr(".."), bstr("x")})}})});
         },
         0},
        {"file lengths that overflow",
         [](Torrent& t) { t.files({file_entry(LLONG_MAX, {"a"}), file_entry(LLONG_MAX, {"b"})}); }, 0},
        {"piece products that overflow",
         [](Torrent& t) { t.info_set("piece length", bint(LLONG_MAX / 2)).info_set("length", bint(LLONG_MAX)); }, 0},
    };
    for (const auto& c : cases) {
        // A new torrent for each row, so no change carries over into the next.
        Torrent t;
        c.change(t);
        EXPECT_EQ(test(t.encode()), c.want) << c.what;
    }
}

TEST(Metainfo, KeyOrderAndForm)
{
    Torrent t;
    std::string good = t.encode();
    EXPECT_EQ(test(good), 1);
    // The same entries out of order, and a key twice: lookups would miss or pick one.
    std::string unsorted_info = bdict_raw({{"pieces", bstr(std::string(60, 'h'))}, {"name", bstr("x")},
                                           {"piece length", bint(262144)}, {"length", bint(600000)}});
    // bdict_raw keeps the order given. The entries are of the same kinds as in the good torrent,
    // so the order of the keys is the only fault.
    EXPECT_EQ(test(bdict({{"announce", bstr("http://t")}, {"info", unsorted_info}})), 0);
    std::string twice = bdict_raw({{"length", bint(600000)}, {"name", bstr("x")}, {"name", bstr("..")},
                                   {"piece length", bint(262144)}, {"pieces", bstr(std::string(60, 'h'))}});
    // The first name is fine and the second is "..": a check that met one while a reader took the
    // other would let the bad name through.
    EXPECT_EQ(test(bdict({{"announce", bstr("http://t")}, {"info", twice}})), 0);
    EXPECT_EQ(test(blist({})), 0);
    EXPECT_EQ(test(bdict({{"announce", bstr("http://t")}, {"info", blist({})}})), 0);
    // Without the final "e" the outer dictionary never ends, though everything inside it is
    // complete.
    EXPECT_EQ(test(good.substr(0, good.size() - 1)), 0);
    EXPECT_EQ(test(""), 0);
}

// Every byte value at every place of names up to 20 bytes long (the check reads eight bytes
// at a time, then the rest one by one).
TEST(Metainfo, PathComponentByteAtEveryPlace)
{
    // A length of 20 gives two steps of eight bytes and four single ones, so each place in a step
    // and in the rest is met. That makes 210 places, each with 256 values.
    for (size_t len = 1; len <= 20; len++)
        for (size_t at = 0; at < len; at++)
            for (int b = 0; b < 256; b++) {
                // All other bytes are "a", so the result rests on the one that was changed.
                std::string name(len, 'a');
                name[at] = static_cast<char>(b);
                // b is an int, so values from 0x80 up compare as large numbers and are accepted;
                // as a signed char they would look smaller than 0x20. The comparison with "."
                // matters only at length 1, and ".." can't occur since one byte at most differs
                // from "a".
                const bool want = b >= 0x20 && b != 0x7F && b != '/' && name != ".";
                ASSERT_EQ(mi_test_path(name.data(), len), want ? 1 : 0) << "byte " << b << " at " << at << " of " << len;
            }
}

// The checks as key lookups, one per rule: the model mi_test's single walk must agree with.
int lookup_model(const std::string& bytes)
{
    // Slower and simpler than mi_test: each rule looks up its key from the start again.
    const char* p = bytes.data();
    // Comes first because the lookups below walk the bytes without a length and rely on a
    // well-formed value with sorted keys.
    if (benc_validate_sorted(p, bytes.size()) != 0 || !benc_isdct(p))
        return 0;
    // Takes only a real list, while mi_test also accepts a dictionary, as Checks shows. The two
    // still agree on the random torrents, because the generator makes no path that is a
    // dictionary.
    auto path_ok = [](const char* list) {
        if (!list || *list != 'l')
            return false;
        // Empty components are skipped but don't count as a name: a path of "" and "a" passes, one
        // of "" and "" doesn't. The length is tested first, as mi_test_path would have to judge an
        // empty component otherwise.
        bool named = false;
        for (const char* e = benc_first(list); e; e = benc_next(e)) {
            size_t len;
            const char* data = benc_mem(e, &len, nullptr);
            if (!data || (len > 0 && !mi_test_path(data, len)))
                return false;
            named |= len > 0;
        }
        return named;
    };
    // When the key is present it decides alone: a bad announce-list isn't rescued by a good
    // announce, and with a good one the type of announce doesn't matter.
    if (const char* al = benc_dget_any(p, "announce-list")) {
        if (!benc_islst(al) || !mi_test_announce_list(al))
            return 0;
    } else {
        const char* announce = benc_dget_any(p, "announce");
        const char* nodes = benc_dget_lst(p, "nodes");
        // One source of peers is enough: an announce that is a string, or a nodes list with at
        // least one entry.
        if (!(announce && benc_isstr(announce)) && !(nodes && benc_first(nodes)))
            return 0;
    }
    const char* info = benc_dget_dct(p, "info");
    if (!info)
        return 0;
    for (const char* key : {"name", "name.utf-8"}) {
        size_t len;
        const char* v = benc_dget_mem(info, key, &len);
        // An absent name passes; only one that is there must be a valid component.
        if (v && !mi_test_path(v, len))
            return 0;
    }
    const char* plen = benc_dget_any(info, "piece length");
    if (!plen || !benc_isint(plen) || benc_int(plen, nullptr) <= 0)
        return 0;
    size_t pieces_len;
    // Each piece has a SHA-1 hash of 20 bytes, so another length means a broken hash, and none at
    // all leaves nothing to check the content against.
    if (!benc_dget_mem(info, "pieces", &pieces_len) || pieces_len % 20 != 0 || pieces_len == 0)
        return 0;
    // 128 bits, so that sums and products of 64-bit values from the torrent can't wrap before they
    // are compared with the limits.
    __int128 total = benc_dget_int(info, "length");
    // A length above 0 next to files is refused whatever type files has. A length of 0 goes on to
    // the file list, as an absent one does.
    if (total < 0 || (total > 0 && benc_dget_any(info, "files")))
        return 0;
    if (total == 0) {
        const char* files = benc_dget_lst(info, "files");
        if (!files || !benc_first(files))
            return 0;
        for (const char* f = benc_first(files); f; f = benc_next(f)) {
            if (!benc_isdct(f))
                return 0;
            // Only a negative integer is refused. An entry without a length, or with one of
            // another type, passes this test.
            const char* length = benc_dget_any(f, "length");
            if (length && benc_isint(length) && benc_int(length, nullptr) < 0)
                return 0;
            const char* utf8 = benc_dget_any(f, "path.utf-8");
            // path is required even when path.utf-8 is there; the second is optional but must pass
            // the same test.
            if (!path_ok(benc_dget_any(f, "path")) || (utf8 && !path_ok(utf8)))
                return 0;
            total += benc_dget_int(f, "length");
        }
        // The files may each fit in 64 bits and still add up to more, so the sum has its own
        // limit.
        if (total > INT64_MAX)
            return 0;
    }
    // n is at least 1 and piece at least 1 here, as both were checked above.
    const __int128 n = pieces_len / 20, piece = benc_int(plen, nullptr);
    if ((n - 1) * piece > INT64_MAX || n * piece > INT64_MAX)
        return 0;
    // The content must reach the last piece or end exactly before it. With one piece the lower
    // bound is 0, so a torrent whose files are all empty passes with a single hash.
    return total >= (n - 1) * piece && total <= n * piece;
}

// Random torrents near the rules' edges (each key present or not, of the right type or not,
// good and bad names, lengths that fit the pieces or miss them by one) against the model.
TEST(Metainfo, SingleWalkAgreesWithLookups)
{
    // The fixed seed gives the same series of torrents on every run, so a failure can be found
    // again by its round number.
    std::mt19937 random(39);
    // Gives 0 to n - 1. Used as a condition, pick(20) is false once in twenty draws and !pick(20)
    // is true once in twenty.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto name = [&]() -> std::string {
        static const char* names[] = {"a", "dir", "..", ".", "x/y", "", "ok\x01", "caf\xC3\xA9", "..x", "a\x7f"};
        // The argument must stay equal to the number of names in the table above.
        return names[pick(10)];
    };
    auto path = [&]() -> std::string {
        // Three draws in eight give a path of the wrong type or content. The other five give a
        // list of one to four components, a third of them empty and a few taken from the names
        // above.
        switch (pick(8)) {
        case 0:
            return bint(1);
        case 1:
            return bstr("a");
        case 2:
            return blist({bint(2)});
        default: {
            std::vector<std::string> parts;
            for (int i = pick(4); i >= 0; i--)
                parts.push_back(pick(3) ? bstr(pick(6) ? "d" + std::to_string(pick(99)) : name()) : bstr(""));
            return blist(parts);
        }
        }
    };
    int accepted = 0;
    for (int round = 0; round < 2500; round++) {
        Torrent t;
        long long total = 0;
        // Nine in ten are powers of two from 1024 to 131072. The rest are 0, which must be
        // refused, or a third of LLONG_MAX, which brings the products near the 64-bit limit.
        const long long piece = pick(10) ? 1 << (10 + pick(8)) : pick(2) ? 0 : LLONG_MAX / 3;
        // Two torrents in three have a file list; the others have a single length.
        if (pick(3)) {
            std::vector<std::string> entries;
            // Gives 0 to 6 entries. None at all is rare, but it covers the empty list.
            for (int i = pick(6) + (pick(8) ? 1 : 0); i > 0; i--) {
                if (!pick(30)) {
                    entries.push_back(pick(2) ? blist({}) : bint(1));
                    continue;
                }
                Entries file;
                // One length in twenty is out of the ordinary: -1, or half of LLONG_MAX, of which
                // two still fit in 64 bits and three don't.
                const long long length = pick(20) ? pick(100000) : pick(2) ? -1 : LLONG_MAX / 2;
                if (pick(12))
                    file.push_back({"length", pick(25) ? bint(length) : bstr("7")});
                if (pick(20))
                    file.push_back({"path", pick(4) ? blist({bstr("d" + std::to_string(pick(9))), bstr("f")})
                                                    : path()});
                if (!pick(4))
                    file.push_back({"path.utf-8", pick(3) ? blist({bstr("u")}) : path()});
                if (!pick(5))
                    file.push_back({"md5sum", bstr("0123")});
                if (!pick(8))
                    file.push_back({"attr", blist({bint(pick(3))})});
                entries.push_back(bdict(file));
                // Counts the lengths that were drawn, even when the entry has no length or holds a
                // string; the pieces are then sized for a total the file list doesn't have.
                // Negative and huge lengths are left out, so this sum can't overflow.
                total += length > 0 && length < LLONG_MAX / 2 ? length : 0;
            }
            t.files(entries);
            // Both keys at once: 0 is allowed next to files, 5 isn't.
            if (!pick(10))
                t.info_set("length", bint(pick(2) ? 0 : 5));
            if (!pick(20))
                t.info_set("files", pick(2) ? bint(3) : bdict({{"a", bint(1)}}));
        } else {
            // One in five is 0, -1 or -2, at the lower edge of what a length may be.
            total = pick(5) ? pick(1000000) : -pick(3);
            t.info_set("length", pick(15) ? bint(total) : bstr("1"));
            if (!pick(20))
                t.info_drop("length");
        }
        // Skipped for a piece length of 0, which would divide by zero; the three hashes set by
        // default stay then.
        if (piece > 0) {
            // The number of pieces rounded up, then one less, the same or one more. For a total of
            // 5000 and pieces of 1024 that gives 4, 5 or 6, and only 5 holds the total, from 4096
            // to 5120.
            long long n = (total + piece - 1) / piece + pick(3) - 1;
            if (!pick(30))
                n = 0;
            // A count below zero is treated as none, since it sizes a string. One time in thirty a
            // stray byte makes the length no multiple of 20.
            t.info_set("pieces", bstr(std::string(static_cast<size_t>(n > 0 ? n : 0) * 20 + (pick(30) ? 0 : 1), 'h')));
        }
        t.info_set("piece length", pick(25) ? bint(piece) : bstr("1"));
        if (!pick(25))
            t.info_drop("pieces");
        if (!pick(25))
            t.info_drop("piece length");
        // From here single keys are replaced or added now and then, some with values of the wrong
        // type and some, like private or comment, that no rule looks at. Both checks must walk
        // past those alike.
        if (!pick(6))
            t.info_set("name", pick(8) ? bstr(name()) : bint(1));
        if (!pick(6))
            t.info_set("name.utf-8", pick(8) ? bstr(name()) : bint(1));
        if (!pick(6))
            t.info_set("private", bint(1));
        if (!pick(8))
            t.top_set("announce", bint(1));
        if (!pick(8))
            t.top_drop("announce");
        if (!pick(6))
            t.top_set("nodes", pick(3) ? blist({blist({bstr("h"), bint(1)})}) : pick(2) ? blist({}) : bdict({}));
        if (!pick(6))
            t.top_set("announce-list", pick(3) ? blist({blist({bstr("http://a")})}) : blist({}));
        if (!pick(5))
            t.top_set("url-list", blist({bstr("http://u")}));
        if (!pick(5))
            t.top_set("comment", bstr(std::string(pick(50), 'c')));
        std::string bytes = t.encode();
        if (!pick(40))
            t.top_set("info", pick(2) ? blist({}) : bint(4)), bytes = t.encode();
        // Overwrites one byte of the finished encoding with a character that has a meaning in
        // bencode, which may break a length, a type or the nesting. Both sides get the same bytes,
        // so they must agree on damaged input too.
        if (!pick(40))
            bytes[static_cast<size_t>(pick(static_cast<int>(bytes.size())))] = "e:0li"[pick(5)];
        const int want = lookup_model(bytes);
        // Stops at the first difference and prints the torrent, which is all that is needed to
        // repeat the case.
        ASSERT_EQ(test(bytes), want) << "round " << round << ": " << bytes;
        accepted += want;
    }
    EXPECT_GT(accepted, 120);  // the sweep reaches accepted torrents too, not only refusals
}

TEST(Metainfo, Readers)
{
    Torrent multi;
    multi.info_set("name", bstr("Album")).info_set("name.utf-8", bstr("Alb\xC3\xBAm"));
    // The first path has empty components, which the reader must leave out, and the last file has
    // no length, which reads as 0. The total is still 600000, so the default pieces fit.
    multi.files({file_entry(100000, {"", "cd1", "", "01.flac"}), file_entry(500000, {"cover.jpg"}),
                 bdict({{"path", blist({bstr("nolength")})}})});
    std::string bytes = multi.encode();
    ASSERT_EQ(test(bytes), 1);
    // Points into bytes, so it is valid only until bytes is assigned again; the single-file part
    // below takes it anew.
    const char* p = bytes.c_str();
    char* name = mi_name(p);
    // name.utf-8 wins over name when both are there. The caller owns the returned text and frees
    // it.
    EXPECT_STREQ(name, "Alb\xC3\xBAm");
    free(name);
    EXPECT_EQ(mi_nfiles(p), 3u);
    EXPECT_EQ(mi_simple(p), 0);
    // 60 bytes of hashes at 20 each.
    EXPECT_EQ(mi_npieces(p), 3u);
    mi_fileentry* files = mi_files(p);
    ASSERT_NE(files, nullptr);
    EXPECT_STREQ(files[0].path, "cd1/01.flac");
    EXPECT_EQ(files[0].length, 100000);
    EXPECT_STREQ(files[1].path, "cover.jpg");
    EXPECT_STREQ(files[2].path, "nolength");
    EXPECT_EQ(files[2].length, 0);
    // The array doesn't carry its length, so the count passed must be the one mi_nfiles gave.
    mi_free_files(3, files);

    Torrent keyed;
    // A dictionary in place of the path list passes the check, so the reader has to handle it as
    // well: key and value become components in turn, "cd1" and then "01.flac".
    keyed.files({bdict({{"length", bint(600000)}, {"path", bdict({{"cd1", bstr("01.flac")}})}})});
    std::string keyedBytes = keyed.encode();
    ASSERT_EQ(test(keyedBytes), 1);
    mi_fileentry* keyedFiles = mi_files(keyedBytes.c_str());
    ASSERT_NE(keyedFiles, nullptr);
    EXPECT_STREQ(keyedFiles[0].path, "cd1/01.flac");
    mi_free_files(1, keyedFiles);

    uint8_t* hashes = mi_hashes(p);
    // The hashes are raw bytes with no NUL at the end, so the string is built with an explicit
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hashes), 60), std::string(60, 'h'));
    free(hashes);

    Torrent single;
    single.info_set("name.utf-8", bstr("utf.bin"));
    bytes = single.encode();
    p = bytes.c_str();
    EXPECT_EQ(mi_nfiles(p), 1u);
    EXPECT_EQ(mi_simple(p), 1);
    files = mi_files(p);
    ASSERT_NE(files, nullptr);
    EXPECT_STREQ(files[0].path, "file.bin");  // the file list names the file by "name"
    EXPECT_EQ(files[0].length, 600000);
    mi_free_files(1, files);

    single.info_drop("name").info_drop("name.utf-8");
    bytes = single.encode();
    // A torrent without a name passes mi_test, so callers of both readers must be ready for null
    // even after a successful check.
    EXPECT_EQ(mi_name(bytes.c_str()), nullptr);
    EXPECT_EQ(mi_files(bytes.c_str()), nullptr);
}

TEST(Metainfo, LoadCap)
{
    test::TempDir dir;
    // A valid torrent padded to exactly 2 MiB with a comment, then one byte more.
    auto padded = [](size_t size) {
        Torrent t;
        // The base already holds the comment key with an empty string, so only the digits of the
        // length prefix and the text itself still add bytes.
        std::string base = t.top_set("comment", bstr("")).encode();
        size_t pad = size - base.size();
        std::string comment;
        for (int digits = 1; digits < 9; digits++) {  // the length prefix grows with the text
            // An empty comment takes two bytes, "0:", and one of n bytes takes n + digits + 1, so
            // n must be pad + 1 - digits. For a pad of 100 two digits fit: 99 bytes of text behind
            // "99:". For a pad of 101 no count fits, the comment stays empty, and the size checks
            // below would show it.
            size_t n = pad + 1 - static_cast<size_t>(digits);
            if (std::to_string(n).size() == static_cast<size_t>(digits)) {
                comment.assign(n, 'c');
                break;
            }
        }
        return t.top_set("comment", bstr(comment)).encode();
    };
    std::string exact = padded(MI_MAX_SIZE), over = padded(MI_MAX_SIZE + 1);
    ASSERT_EQ(exact.size(), MI_MAX_SIZE);
    ASSERT_EQ(over.size(), MI_MAX_SIZE + 1);
    test::write_file(dir.path() + "/exact.torrent", exact);
    test::write_file(dir.path() + "/over.torrent", over);
    // Well-formed bencode, but with no info, so it is the torrent check that refuses it and not
    // the parser.
    test::write_file(dir.path() + "/bad.torrent", "d8:announce1:xe");

    size_t len = 0;
    char* loaded = mi_load((dir.path() + "/exact.torrent").c_str(), &len);
    ASSERT_NE(loaded, nullptr);
    // The cap is inclusive: a file of exactly this size still loads. The caller owns the buffer.
    EXPECT_EQ(len, MI_MAX_SIZE);
    free(loaded);
    // Cleared first, so that the value read after the next call comes from that call. The three
    // failures must be told apart: too large, not a valid torrent, and no such file.
    errno = 0;
    EXPECT_EQ(mi_load((dir.path() + "/over.torrent").c_str(), &len), nullptr);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(mi_load((dir.path() + "/bad.torrent").c_str(), &len), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mi_load((dir.path() + "/none.torrent").c_str(), &len), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Torrents made by mktorrent from files in the player.
class Mktorrent : public ::testing::Test {
protected:
    // Lays out a directory with a subdirectory and a single file, then makes a torrent of each.
    // The content has to be on disk first, as mktorrent reads it to compute the hashes.
    void SetUp() override
    {
        test::write_file(base_ + "/album/cd1/01.flac", std::string(70000, '1'));
        test::write_file(base_ + "/album/cover.jpg", std::string(5000, 'c'));
        test::write_file(base_ + "/single.iso", std::string(100000, 's'));
        make("album");
        make("single.iso");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    void make(const std::string& name)
    {
        // "-l 15" sets pieces of 2^15 = 32768 bytes, so the album's 75000 bytes take three pieces
        // and the single file's 100000 take four.
        test::RunResult r = test::run({"mktorrent", "-a", "http://tracker.example/announce", "-l", "15", "-o",
                                       base_ + "/" + name + ".torrent", base_ + "/" + name});
        // ASSERT leaves only this method, so SetUp goes on with its next step. googletest then
        // skips the test body and still calls TearDown.
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // A fixed path, so two runs at the same time would overwrite and remove each other's files.
    std::string base_ = "/tmp/mktorrent-test";
};

TEST_F(Mktorrent, LoadsAndLists)
{
    size_t len;
    // mi_load checks the torrent while loading, so this also shows that the output of a common
    // tool passes the rules tested above.
    char* album = mi_load((base_ + "/album.torrent").c_str(), &len);
    ASSERT_NE(album, nullptr);
    EXPECT_EQ(mi_nfiles(album), 2u);
    free(album);

    bt_torrentinfo* info = bt_torrent_info((base_ + "/album.torrent").c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "album");
    EXPECT_EQ(info->nfiles, 2);
    std::vector<std::pair<std::string, int64_t>> files;
    for (bt_jobitem* f = info->files; f; f = f->next)
        files.push_back({f->name, f->content_size});
    // Sorted before comparing, so the test doesn't depend on the order in which mktorrent lists
    // the files.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::pair<std::string, int64_t>>{{"cd1/01.flac", 70000}, {"cover.jpg", 5000}}));
    bt_free_file(info);

    info = bt_torrent_info((base_ + "/single.iso.torrent").c_str());
    ASSERT_NE(info, nullptr);
    // For a single file the name stands in the file list and the torrent's own name is null, so
    // code that prints it must test for that first.
    EXPECT_EQ(info->name, nullptr);
    EXPECT_EQ(info->nfiles, 1);
    EXPECT_STREQ(info->files->name, "single.iso");
    EXPECT_EQ(info->files->content_size, 100000);
    bt_free_file(info);

    // This file exists and can be read, but it isn't a torrent, so null here comes from its
    // content.
    EXPECT_EQ(bt_torrent_info((base_ + "/album/cover.jpg").c_str()), nullptr);
}

}  // namespace
