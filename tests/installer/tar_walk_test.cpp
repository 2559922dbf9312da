// tar_walk_test.cpp: the package walk against GNU tar on archives built here block by block,
// in shapes no tar writes: zero blocks alone and in pairs anywhere, long-name and pax records
// in every order, repeated and global pax headers, empty and malformed records, names without
// NUL, broken checksums, truncation at every block. The walk must list exactly the members
// tar extracts, with their sizes and bytes, or refuse the package.
#include "devio.h"
#include "installer.h"
#include "package.h"
#include "package_writers.h"
#include "player.h"
#include "sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

using test::read_file;
using test::write_file;

// Builds tar archives as raw 512-byte blocks and compares what the installer's package walk makes
// of them with what GNU tar makes of the same file. A test fills an Archive, copies its bytes into
// the fixture's bytes and calls check_against_tar, which writes the package file and runs the walk
// first. When the walk takes the package, its member list, its count of copies and the contents it
// writes out are held against tar's. A refusal comes back as false without tar being asked, so
// each test decides for itself whether that answer was due. One test uses fixed shapes with known
// answers, one uses packages made by real writers, and one draws random archives from a printed
// seed.
constexpr size_t kBlock = 512;

// Archive blocks as the format describes them, written apart from the installer's reader.
class Archive {
public:
    // One header block; gnu_magic writes "ustar  " (no prefix field) instead of POSIX "ustar".
    void header(const std::string& name, char type, uint64_t size, const std::string& link = "",
                const std::string& prefix = "", bool gnu_magic = false, bool bad_checksum = false)
    {
        // The block starts as all NULs, so a field shorter than its width ends in NUL without
        // further work. A name of exactly 100 bytes fills its field and leaves no NUL.
        std::string b(kBlock, '\0');
        put(b, 0, 100, name);
        put(b, 100, 8, "0000644");
        put(b, 108, 8, "0000000");
        put(b, 116, 8, "0000000");
        // Eleven digits leave the twelfth byte NUL: a size of 700 is stored as 00000001274. Eleven
        // octal digits reach just below 8 GiB; larger sizes are written with size_field and
        // base256 instead.
        put(b, 124, 12, octal(size, 11));
        put(b, 136, 12, "00000000000");
        b[156] = type;
        put(b, 157, 100, link);
        if (gnu_magic) {
            // These seven bytes and the NUL after them cover both the magic and the version field.
            // The prefix argument is dropped here, because the GNU layout uses the bytes from 345
            // on for other fields.
            put(b, 257, 8, std::string("ustar  ", 7));
        } else {
            // Five letters in a field of six keep the NUL that the POSIX magic ends in; the
            // version after it is two digits with no NUL.
            put(b, 257, 6, std::string("ustar", 5));
            put(b, 263, 2, "00");
            put(b, 345, 155, prefix);
        }
        // The sum is taken with the checksum field itself read as eight blanks, which add 8 * 32 =
        // 256. It has to come after every other field is in place, since a later change to the
        // block would leave the sum wrong.
        b.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (unsigned char c : b)
            sum += c;
        // One too many keeps the field a well-formed octal number, so the refusal is for a sum
        // that does not match and not for a field that cannot be read.
        if (bad_checksum)
            sum += 1;
        // Six digits go over the blanks, so the field ends in two blanks.
        put(b, 148, 8, octal(sum, 6));
        bytes += b;
    }

    // Data padded to whole blocks; pad with a byte other than NUL to show a read past the size.
    void data(const std::string& d, char pad = '\0')
    {
        bytes += d;
        // For 700 bytes, 700 % 512 is 188 and 324 bytes of padding bring the data to 1024. The
        // outer remainder turns 512 into 0, so data that already fills its blocks, or is empty,
        // gets no extra block.
        bytes.append((kBlock - d.size() % kBlock) % kBlock, pad);
    }

    void member(const std::string& name, const std::string& d, char type = '0')
    {
        // Only type '0' carries data: for another type the size is 0 and d is ignored. With an
        // empty d just the header is written, which lets a case set the size field afterwards and
        // append data itself.
        header(name, type, type == '0' ? d.size() : 0);
        if (type == '0')
            data(d);
    }

    // A GNU long name ('L') or link ('K') record: with nul its data ends in a NUL, without it
    // the data holds none and its block is padded with pad.
    void long_record(char type, const std::string& text, bool nul, char pad = '\0')
    {
        // The terminating NUL counts in the record's size: "package2/long-name" has 18 bytes, so
        // its record has size 19 with the NUL and 18 without. A text of up to 511 bytes takes two
        // blocks in all, a header and one data block.
        std::string d = nul ? text + '\0' : text;
        header("././@LongLink", type, d.size());
        data(d, pad);
    }

    // Builds one pax record, whose leading decimal length counts the whole record, its own digits
    // included.
    static std::string record(const std::string& key, const std::string& value)
    {
        std::string body = " " + key + "=" + value + "\n";
        // The search starts at one digit and steps up until length and digits agree. For
        // path=package2/after the body has 21 bytes: 22 fails, as 2 + 21 is 23, and 23 fits. It
        // ends for any body, since n grows by one each step while its digit count grows by at most
        // one.
        size_t n = body.size() + 1;
        while (std::to_string(n).size() + body.size() != n)
            n++;
        return std::to_string(n) + body;
    }

    void pax(char type, const std::string& records)
    {
        // The size is that of the records alone, so the NUL padding after them is not part of the
        // header's text. The records are stored as given, which lets a case pass malformed ones.
        header("PaxHeaders/x", type, records.size());
        data(records);
    }

    void zero_block() { bytes.append(kBlock, '\0'); }

    // Replaces a field of the header at block `at` and sets its checksum again (the unsigned
    // byte sum, or with signed_sum the sum of the bytes taken as signed).
    void set_field(size_t at, size_t offset, const std::string& field, bool signed_sum = false)
    {
        // Blocks are counted from 0 here, while the installer's messages count from 1, so at = 4
        // goes with "at block 5". The whole of field is written without regard to a field width,
        // so the caller must pass no more bytes than the field holds.
        std::string b = bytes.substr(at * kBlock, kBlock);
        b.replace(offset, field.size(), field);
        b.replace(148, 8, 8, ' ');
        long sum = 0;
        // The two sums differ by 256 for each byte of 0x80 or more: 0xe9 adds 233 as unsigned and
        // -23 as signed. For a header of plain ASCII they are the same.
        for (unsigned char c : b)
            sum += signed_sum ? static_cast<signed char>(c) : c;
        put(b, 148, 8, octal(static_cast<uint64_t>(sum), 6));
        bytes.replace(at * kBlock, kBlock, b);
    }

    void size_field(size_t at, const std::string& field) { set_field(at, 124, field); }

    // A GNU base-256 number of width bytes.
    static std::string base256(uint64_t v, size_t width)
    {
        // The first byte, 0x80, marks the field as base-256, and the number follows with its
        // lowest byte last. 700 is 0x2bc, so the field ends in 0x02 0xbc with NULs before them.
        // The loop stops at byte 1 and so leaves the mark alone; width 12 holds any 64-bit value,
        // width 8 holds 56 bits.
        std::string f(width, '\0');
        f[0] = '\x80';
        for (size_t i = width - 1; i > 0 && v; i--, v >>= 8)
            f[i] = static_cast<char>(v & 0xff);
        return f;
    }

    // The archive so far. Cases cut it or patch it directly; its length has to stay a multiple of
    // kBlock for the block numbers given to set_field to hold.
    std::string bytes;

private:
    static void put(std::string& b, size_t at, size_t width, const std::string& text)
    {
        // Text longer than the field is cut, and as many bytes go in as come out, so the block
        // stays 512 bytes long. A path over 100 bytes must therefore be split into a prefix or
        // moved to a record by the caller.
        b.replace(at, std::min(width, text.size()), text.substr(0, width));
    }
    static std::string octal(uint64_t v, int digits)
    {
        std::ostringstream s;
        // The width is a minimum: a number with more digits comes out longer, and put then keeps
        // its leading digits.
        s.width(digits);
        s.fill('0');
        s << std::oct << v;
        return s.str();
    }
};

// The common form both lists are brought into, so that they can be compared element by element.
// Link targets, owners and times are not part of the comparison.
struct Listed {
    std::string name;
    char type;  // as tar -tv shows it: '-', 'h', 'l', 'd', ...
    uint64_t size;
    bool operator==(const Listed& o) const { return name == o.name && type == o.type && size == o.size; }
};

// Lets gtest print the members of two lists that differ as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    return os << l.type << " " << l.size << " " << l.name;
}

// Gives the walk's kinds the letters tar prints. Everything but a file or link becomes '?', the
// letter gnu_list puts in place of tar's 'd', so that folders compare equal.
char type_of(MemberKind kind)
{
    switch (kind) {
    case MemberKind::Regular:
        return '-';
    case MemberKind::HardLink:
        return 'h';
    case MemberKind::SymLink:
        return 'l';
    default:
        return '?';
    }
}

// The helpers share the file at archive: check_against_tar writes it from bytes, and walk_list and
// gnu_list read it. Either list is therefore that of the last archive checked.
class TarWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before each test, so that a value left by an earlier one does not carry over.
        lzma_package = 0;
        from_nand_copy = 0;
        archive = dir.path() + "/a.tar";
        flash = dir.path() + "/flash";
    }

    // The package2 members as GNU tar lists them, with its exit status.
    int gnu_list(std::vector<Listed>* out)
    {
        // The literal style prints a name's bytes as they are, so that 0xe9 is not turned into an
        // escape. Numeric owners keep the owner column free of blanks: a pax uname of "x y=z",
        // which the random archives use, would otherwise shift every column after it.
        test::RunResult r = test::run({"/usr/bin/tar", "--quoting-style=literal", "--numeric-owner", "-tvf", archive});
        gnu_err = r.err;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string mode, owner, size, date, time, name;
            // tar widens the date column after a date past year 9999; no name here starts
            // with a blank.
            f >> mode >> owner >> size >> date >> time >> std::ws;
            // The name is the rest of the line, link target included, so the target is cut off
            // next, at the words tar puts between the two for that kind of link.
            std::getline(f, name);
            if (mode[0] == 'h')
                name = name.substr(0, name.find(" link to "));
            else if (mode[0] == 'l')
                name = name.substr(0, name.find(" -> "));
            // tar shows a folder with a '/' at its end and the walk's list has none. A name that
            // is just "/" is left as it is.
            while (name.size() > 1 && name.back() == '/')
                name.pop_back();
            // Only names with package2 in them that are longer than 9 bytes count: the folder
            // package2 itself, 8 bytes after the cut above, is left out, and package2/a, with 10,
            // is kept.
            if (name.find("package2") != std::string::npos && name.size() > strlen("package2") + 1)
                out->push_back({name, mode[0] == 'd' ? '?' : mode[0], std::stoull(size)});
        }
        return r.status;
    }

    // The walk's member list, or false when the walk refuses the package.
    bool walk_list(std::vector<Listed>* out)
    {
        package_member list[PACKAGE_MEMBERS_MAX];
        int fd = open(archive.c_str(), O_RDONLY);
        int count = tar_get_all_filesize(fd, list, PACKAGE_MEMBERS_MAX);
        close(fd);
        // Only a negative count is a refusal. A count of 0 is a package that was taken and has
        // nothing to list, and out stays empty.
        if (count < 0)
            return false;
        for (int i = 0; i < count; i++)
            out->push_back({list[i].name, type_of(list[i].kind), list[i].size});
        return true;
    }

    // Checks the walk against tar on the archive written; answers whether the walk took it.
    bool check_against_tar()
    {
        write_file(archive, bytes);
        std::vector<Listed> walked, listed;
        // A refusal returns at once and raises no failure of its own, even where tar would read
        // the archive.
        if (!walk_list(&walked))
            return false;
        // tar must read the whole archive without an error. These checks do not stop the function,
        // so one run shows every difference.
        EXPECT_EQ(gnu_list(&listed), 0) << "the walk took a package tar fails on: " << gnu_err;
        // The vectors are compared in order, so members in another order, or one copy more or
        // fewer, fail as well.
        EXPECT_EQ(walked, listed);
        // Counts copies by name, so that each name is asked for once below and the names stored
        // just once can be told from the rest.
        std::map<std::string, int> copies;
        for (const Listed& l : walked)
            copies[l.name]++;
        // The installation's other walk counts the same copies of every member.
        std::vector<const char*> names;
        // The pointers go into the map's keys, so copies must keep these entries for as long as
        // names is in use.
        for (const auto& [name, n] : copies)
            names.push_back(name.c_str());
        std::vector<uint32_t> sizes(names.size());
        // A plain array, because std::vector<bool> packs its elements into bits and cannot hand
        // out a bool pointer. The three results are parallel to names, index by index.
        std::unique_ptr<bool[]> found(new bool[names.size()]);
        std::vector<int> seen(names.size());
        int fd = open(archive.c_str(), O_RDONLY);
        EXPECT_EQ(tar_get_filesizes(fd, names.data(), static_cast<int>(names.size()), sizes.data(), found.get(),
                                    seen.data()),
                  0);
        close(fd);
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(seen[i], copies[names[i]]) << names[i];
        // A member stored once: the walk's copy holds exactly the bytes tar extracts.
        for (const Listed& l : walked) {
            // Links and folders have no bytes to compare. For a name stored more than once tar
            // writes out every copy in turn, which no single copy could equal.
            if (l.type != '-' || copies[l.name] != 1)
                continue;
            test::RunResult r = test::run({"/usr/bin/tar", "-xOf", archive, "--", l.name});
            EXPECT_EQ(r.status, 0) << l.name << ": " << r.err;
            // The target is one byte longer than the member and filled with 0xa5. For 700 bytes it
            // has 701: a copy that writes too much destroys the last byte, and one that stops
            // early leaves 0xa5 where tar has data.
            write_file(flash, std::string(l.size + 1, '\xa5'));
            int flash_fd = devio_open(flash.c_str(), O_RDWR);
            // Opened anew for each member, so that the walk starts at the package's first byte.
            int tar_fd = open(archive.c_str(), O_RDONLY);
            uint32_t sum = 0;
            EXPECT_EQ(update_image_from_tarfd(flash_fd, tar_fd, 0, static_cast<int>(l.size), l.name.c_str(), &sum, true),
                      0)
                << l.name;
            close(tar_fd);
            devio_close(flash_fd);
            // Compared with == inside EXPECT_TRUE, so that a difference names the member and does
            // not print the binary contents.
            EXPECT_TRUE(read_file(flash) == r.out + '\xa5') << l.name << ": the walk's copy differs from tar's";
        }
        // True says only that the walk took the package. Differences from tar show as gtest
        // failures, so callers have to look at both.
        return true;
    }

    test::TempDir dir;
    // gnu_err keeps what tar wrote to stderr in the last gnu_list call, for the failure message.
    std::string archive, flash, bytes, gnu_err;
};

TEST_F(TarWalkTest, ReadsDirectedShapesAsGnuTar)
{
    // 700 bytes fill two blocks, so a member with this body takes three with its header. The block
    // numbers expected below rest on that: after one such member the next header is at block 4.
    const std::string body(700, 'b');
    // names is compared only when the package is taken. Where why is left out, a refusal for
    // whatever reason satisfies the case.
    struct Case {
        const char* what;
        std::function<void(Archive&)> build;
        std::vector<std::string> names;  // the walk's list; empty when refused
        bool refused;
        const char* why = nullptr;  // what the refusal says, from its block number on
    } cases[] = {
        {"a lone zero block ends the archive",
         [&](Archive& a) {
             // The member before takes blocks 1 to 3 and the zero block is block 4. The member
             // after is well formed, so a reader that went on past the zero block would list it.
             a.member("package2/before", body);
             a.zero_block();
             a.member("package2/after", body);
             a.zero_block();
             a.zero_block();
         },
         {"package2/before"}, false},
        // tar reads the header after a lone zero block, with the records before it.
        {"a lone zero block, then records and a header that does not check",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.long_record('L', "package2/long-name", true);
             // The record is 5 bytes long and claims 9, which would be refused ahead of a member.
             // Here the package is still taken, so records behind a lone zero block must not be
             // judged by their contents.
             a.pax('x', "9 x=\n");
             a.header("package2/after", '0', 0, "", "", false, true);
         },
         {"package2/before"}, false},
        {"a lone zero block, then a pax header that breaks off",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.pax('x', Archive::record("path", "package2/after"));
             // Takes away the records' only block: the header at block 5 is still there and
             // promises 23 bytes that the stream no longer has.
             a.bytes.resize(a.bytes.size() - kBlock);
         },
         {}, true},
        {"a lone zero block, then a long name that breaks off",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.long_record('K', "package2/target", true);
             a.bytes.resize(a.bytes.size() - kBlock);
         },
         {}, true},
        {"a lone zero block, then a global header",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.pax('g', "9 x=\n");
             a.member("package2/after", body);
         },
         {}, true, "at block 5: a header's type is not a file, link or folder"},
        {"a lone zero block, then a size that is not a number",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.member("package2/after", "");
             // Index 4 is the fifth block: three for the first member, one zero block, then this
             // header.
             a.size_field(4, std::string(12, 'z'));
         },
         {}, true, "at block 5: a header's size is not a number"},
        {"a long name and a pax header before one member, the long name naming it",
         [&](Archive& a) {
             // Both kinds of record may stand before one member, and the long name wins over
             // "short" in the header. The pax header between them gives only a time and so does
             // not compete for the name.
             a.long_record('L', "package2/by-long-name", true);
             a.pax('x', Archive::record("mtime", "1"));
             a.member("short", body);
             a.long_record('K', "package2/target", true);
             a.member("package2/link", "", '1');
         },
         {"package2/by-long-name", "package2/link"}, false},
        {"a pax size sizes the member",
         [&](Archive& a) {
             // The pax size of 700 overrides the 3 in the header. A reader that kept the 3 would
             // skip one data block instead of two and look for the next header among the body's
             // bytes.
             a.pax('x', Archive::record("size", "700"));
             a.header("package2/sized", '0', 3);
             a.data(body);
         },
         {"package2/sized"}, false},
        {"either magic, a regular type of NUL, a folder named with '/'",
         [&](Archive& a) {
             // The folder package2/ is on neither list, as both leave out package2 itself. The
             // last member's name is joined from its prefix and name fields, with a '/' between
             // them.
             a.header("package2/", '5', 0, "", "", true);
             a.header("package2/gnu", '\0', body.size(), "", "", true);
             a.data(body);
             a.header("posix", '0', body.size(), "", "package2/prefix");
             a.data(body);
         },
         {"package2/gnu", "package2/prefix/posix"}, false},
        {"a contiguous file", [&](Archive& a) {
             a.header("package2/contiguous", '7', body.size());
             a.data(body);
         },
         {}, true, "at block 1: a header's type is not a file, link or folder"},
        {"numbers in base-256 where writers put them, times with a fraction",
         [&](Archive& a) {
             a.member("package2/big-owner", body);
             a.set_field(0, 108, Archive::base256(70000, 8));
             // 2^40 seconds is beyond the 2^33 that eleven octal digits can hold, and lies past
             // year 9999, which widens tar's date column.
             a.set_field(0, 136, Archive::base256(1ull << 40, 12));
             // 4294967295 is 2^32 - 1, the largest number that fits 32 bits, and must be accepted.
             a.pax('x', Archive::record("mtime", "1797300301.917551155") + Archive::record("uid", "4294967295"));
             a.member("package2/b256", "");
             // The first member is at indexes 0 to 2 and the pax header with its records at 3 and
             // 4, so this header is at 5. It was written with no data; the size set here covers
             // the body appended next.
             a.size_field(5, Archive::base256(body.size(), 12));
             a.data(body);
         },
         {"package2/big-owner", "package2/b256"}, false},
        {"a checksum taken as the signed byte sum",
         [&](Archive& a) {
             a.member("package2/caf\xe9", body);
             // Writes the same name again only to have the checksum taken as signed: the one byte
             // of 0xe9 makes it 256 lower than the unsigned sum.
             a.set_field(0, 0, "package2/caf\xe9", true);
         },
         {"package2/caf\xe9"}, false},
        {"a broken checksum", [&](Archive& a) {
             a.member("package2/one", body);
             a.header("package2/two", '0', 0, "", "", false, true);
         },
         {}, true, "at block 4: a header's checksum does not match"},
        {"the stream ends inside a member", [&](Archive& a) {
             a.member("package2/one", body);
             a.bytes.resize(a.bytes.size() - kBlock);
         },
         {}, true},

        // A regular member named as a folder: tar takes it as a folder and extracts nothing.
        {"a regular member whose name ends in '/'",
         [&](Archive& a) { a.member("package2/vmlinux.bin/", std::string(4096, 'k')); },
         {}, true, "at block 1: a member that is no folder has a name ending in '/'"},
        {"a member of type NUL whose name ends in '/'",
         [&](Archive& a) {
             a.header("package2/vmlinux.bin/", '\0', 4096);
             a.data(std::string(4096, 'k'));
         },
         {}, true, "at block 1: a member that is no folder has a name ending in '/'"},
        {"a pax path ending in '/' for a regular member",
         [&](Archive& a) {
             // The path is judged where it is applied, at the member's header in block 3, and not
             // at the records in block 2.
             a.pax('x', Archive::record("path", "package2/vmlinux.bin/"));
             a.member("package2/vmlinux.bin", body);
         },
         {}, true, "at block 3: a member that is no folder has a name ending in '/'"},
        {"a long name ending in '/' for a symbolic link",
         [&](Archive& a) {
             a.long_record('L', "package2/link/", true);
             a.header("short", '2', 0, "target");
         },
         {}, true, "at block 3: a member that is no folder has a name ending in '/'"},
        // An old sparse header outside the GNU format: tar reads a plain member whose data
        // the walk would take for a sparse map, and a header hidden in the data with it.
        {"a sparse header with the POSIX magic and its extension flag set",
         [&](Archive& a) {
             a.header("package2/sparse", 'S', 2 * kBlock);
             a.set_field(0, 482, "\x01");
             Archive hidden;
             hidden.member("package2/vmlinux.bin", body);
             // One block of 'm' and one hidden header make exactly the 1024 bytes the header
             // declares, so a plain reading passes over both.
             a.data(std::string(kBlock, 'm') + hidden.bytes.substr(0, kBlock));
         },
         {}, true, "at block 1: a header's type is not a file, link or folder"},
        {"a V7 header (no magic)",
         [&](Archive& a) {
             a.member("package2/v7", body);
             // Eight NULs clear the magic and the version together; set_field renews the checksum,
             // so that the refusal is about the magic.
             a.set_field(0, 257, std::string(8, '\0'));
         },
         {}, true, "at block 1: a header has neither the POSIX nor the GNU magic"},
        {"a GNU sparse header",
         [&](Archive& a) {
             a.header("package2/sparse", 'S', 0, "", "", true);
             a.set_field(0, 483, "00000001000");
         },
         {}, true, "at block 1: a header's type is not a file, link or folder"},
        {"a pax GNU.sparse.name before the path",
         [&](Archive& a) {
             // Faults in the records themselves are reported at the block that holds them, so the
             // number is 2 and not that of the pax header or of the member at block 3.
             a.pax('x', Archive::record("GNU.sparse.name", "package2/vmlinux.bin") +
                            Archive::record("path", "package2/other"));
             a.member("package2/x", body);
             a.member("package2/vmlinux.bin", body);
         },
         {}, true, "at block 2: a pax header describes a sparse member"},
        {"a pax GNU.sparse.size without a map",
         [&](Archive& a) {
             a.pax('x', Archive::record("GNU.sparse.size", "100"));
             a.member("package2/vmlinux.bin", body);
         },
         {}, true, "at block 2: a pax header describes a sparse member"},
        {"a name with a '..' component",
         [&](Archive& a) { a.member("package2/../vmlinux.bin", body); },
         {}, true, "at block 1: a member's name has a '..' component"},
        {"a pax path that is '..' itself at its end",
         [&](Archive& a) {
             a.pax('x', Archive::record("path", "package2/.."));
             a.header("package2/x", '5', 0);
         },
         {}, true, "at block 3: a member's name has a '..' component"},
        {"a hard link to a name with a '..' component",
         [&](Archive& a) { a.header("package2/link", '1', 0, "../etc/passwd"); },
         {}, true, "at block 1: a member's name has a '..' component"},
        {"a name starting with '/'", [&](Archive& a) { a.member("/package2/vmlinux.bin", body); },
         {}, true, "at block 1: a member's name starts with '/'"},
        {"a pax path holding a NUL",
         [&](Archive& a) {
             // The length is given because a plain C string would end at the NUL; with it the path
             // keeps all 12 bytes.
             a.pax('x', Archive::record("path", std::string("package2/a\0b", 12)));
             a.member("package2/a", body);
         },
         {}, true, "at block 3: a member's name holds a NUL"},
        {"an empty pax path",
         [&](Archive& a) {
             // A pax path that is present but empty still replaces the name in the header; falling
             // back to package2/header-name would hide the fault.
             a.pax('x', Archive::record("path", ""));
             a.member("package2/header-name", body);
         },
         {}, true, "at block 3: a member's name is empty"},
        {"a long name without its NUL",
         [&](Archive& a) {
             // The padding is NUL, so a reader that went by the first NUL and not by the size of
             // 18 would see nothing wrong.
             a.long_record('L', "package2/long-name", false);
             a.member("short", body);
         },
         {}, true, "at block 2: a long name record is not its text and one NUL"},
        {"a long name without NUL that runs on into its padding",
         [&](Archive& a) {
             a.long_record('L', "package2/long-name", false, 'Z');
             a.member("short", body);
         },
         {}, true},
        {"a base-256 checksum",
         [&](Archive& a) {
             a.member("package2/one", body);
             std::string b = a.bytes.substr(0, kBlock);
             // The sum is worked out again with the field blank, because header has already stored
             // it in octal. The value is right, so only its encoding can be the reason for the
             // refusal.
             b.replace(148, 8, 8, ' ');
             uint64_t sum = 0;
             for (unsigned char c : b)
                 sum += c;
             a.bytes.replace(148, 8, Archive::base256(sum, 8));
         },
         {}, true, "at block 1: a header's checksum is not an octal number"},
        {"an mtime that is not a number",
         [&](Archive& a) {
             a.member("package2/one", body);
             a.set_field(0, 136, "soon\0\0\0\0\0\0\0");
         },
         {}, true, "at block 1: a header's mode, owner or time is not a number"},
        {"a mode that is not a number",
         [&](Archive& a) {
             a.member("package2/one", body);
             a.set_field(0, 100, "rw-r--r");
         },
         {}, true, "at block 1: a header's mode, owner or time is not a number"},
        {"a number with a byte other than NUL or blank after its digits",
         [&](Archive& a) {
             a.member("package2/one", body);
             a.set_field(0, 100, std::string("000644x\0", 8));
         },
         {}, true, "at block 1: a header's mode, owner or time is not a number"},
        {"a pax mtime of soon",
         [&](Archive& a) {
             a.pax('x', Archive::record("mtime", "soon"));
             a.member("package2/one", body);
         },
         {}, true, "at block 2: a pax time is not a number"},
        // Outside package2, so that the member list does not refuse it as 4 GiB or larger.
        {"a base-256 size of 2^63",
         [&](Archive& a) {
             a.member("huge", "");
             a.size_field(0, Archive::base256(1ull << 63, 12));
         },
         {}, true, "at block 1: a header's size is not a number below 2^63"},
        {"a base-256 size near 2^64, whose blocks would wrap to none",
         [&](Archive& a) {
             a.member("huge", "");
             // The value is 2^64 - 101. Rounding up to blocks adds 511, which wraps to 410, and
             // 410 / 512 is 0 blocks. Without the limit, the walk would take the next member's
             // header as following directly.
             a.size_field(0, Archive::base256(UINT64_MAX - 100, 12));
             a.member("package2/next", body);
         },
         {}, true, "at block 1: a header's size is not a number below 2^63"},
        {"a pax size of 2^63",
         [&](Archive& a) {
             // This is 2^63 itself, the first value that is refused. The records are at block 2,
             // so the refusal comes before the member's header is reached.
             a.pax('x', Archive::record("size", "9223372036854775808"));
             a.member("huge", "");
         },
         {}, true, "at block 2: a pax size is not a number below 2^63"},
        {"a size field after a leading NUL",
         [&](Archive& a) {
             a.member("package2/one", body);
             // The literal is in two parts because a '\0' directly followed by digits would be
             // read as one octal escape. The result is one NUL and eleven digits, 12 bytes.
             a.size_field(0, std::string("\0" "00000001274", 12));  // 700
         },
         {}, true, "at block 1: a header's size is not a number"},
        {"a size field of blanks", [&](Archive& a) {
             a.member("package2/blank", "");
             a.size_field(0, std::string(12, ' '));
         },
         {}, true, "at block 1: a header's size is not a number"},
        {"a pax record without its final newline",
         [&](Archive& a) {
             // The second record is exactly 22 bytes long, so its length is right; its last byte
             // is the 't' of short where a newline must be.
             a.pax('x', Archive::record("mtime", "1") + "22 path=package2/short");
             a.member("package2/one", body);
         },
         {}, true, "at block 2: a pax record does not end in a newline"},
        {"a pax record whose length runs past the header",
         [&](Archive& a) {
             // The record is 19 bytes long and claims 99, more than the header's size allows.
             a.pax('x', "99 path=package2/x\n");
             a.member("package2/one", body);
         },
         {}, true, "at block 2: a pax record's length runs past its header"},
        {"a pax record whose length falls short of its newline",
         [&](Archive& a) {
             // The tenth byte counted from the start of the record is the first 'a' of package2,
             // not the newline at byte 19.
             a.pax('x', "10 path=package2/x\n");
             a.member("package2/one", body);
         },
         {}, true, "at block 2: a pax record does not end in a newline"},
        {"a pax header giving one key twice",
         [&](Archive& a) {
             a.pax('x', Archive::record("path", "package2/third") + Archive::record("path", "package2/fourth"));
             a.member("package2/two", body);
         },
         {}, true, "at block 2: a pax header gives one key twice"},
        {"a pax key the installer does not take",
         [&](Archive& a) {
             a.pax('x', Archive::record("GNU.volume.label", "x"));
             a.member("package2/two", body);
         },
         {}, true, "at block 2: a pax header has a key the installer does not take"},
        {"two pax headers before one member",
         [&](Archive& a) {
             a.pax('x', Archive::record("path", "package2/first"));
             // The first header takes blocks 1 and 2, so the second is refused at its own header,
             // block 3, before a member is seen.
             a.pax('x', Archive::record("path", "package2/last"));
             a.member("short", body);
         },
         {}, true, "at block 3: a member has two pax headers"},
        {"two long names before one member",
         [&](Archive& a) {
             a.long_record('L', "package2/first", true);
             a.long_record('L', "package2/last", true);
             a.member("short", body);
         },
         {}, true, "at block 3: a member has two long name records"},
        {"a pax path beside a long name",
         [&](Archive& a) {
             // Each record is acceptable alone. The long name takes blocks 1 and 2 and the pax
             // header 3 and 4, so the clash is reported at the member's header, block 5.
             a.long_record('L', "package2/first", true);
             a.pax('x', Archive::record("path", "package2/last"));
             a.member("short", body);
         },
         {}, true, "at block 5: a pax path and a long name name one member"},
        {"a long link name before a regular member",
         [&](Archive& a) {
             a.long_record('K', "package2/target", true);
             a.member("package2/one", body);
         },
         {}, true, "at block 3: a long link name precedes a member that is no link"},
        {"records the archive's end follows",
         [&](Archive& a) {
             a.member("package2/one", body);
             a.pax('x', Archive::record("path", "package2/last"));
             // The member takes blocks 1 to 3 and the pax header 4 and 5, so the zero block is
             // block 6. The records would name a member that does not come, and even a proper end
             // of archive is refused after them.
             a.zero_block();
             a.zero_block();
         },
         {}, true, "at block 6: a zero block follows a long name or pax header"},
        {"a global pax header", [&](Archive& a) {
             a.pax('g', Archive::record("comment", "x"));
             a.member("package2/one", body);
         },
         {}, true, "at block 1: a header's type is not a file, link or folder"},
        {"a folder that holds data", [&](Archive& a) {
             a.header("package2/dir", '5', body.size());
             a.data(body);
         },
         {}, true, "at block 1: a link or folder holds data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Archive a;
        c.build(a);
        bytes = a.bytes;
        // HasFailure covers the whole test so far, so the earlier state is kept to tell whether
        // this case is the one that failed.
        const bool failed_before = HasFailure();
        // The reason for a refusal is looked for in what the walk prints to stdout, so the output
        // of this call alone is captured and compared with why.
        testing::internal::CaptureStdout();
        bool taken = check_against_tar();
        const std::string said = testing::internal::GetCapturedStdout();
        if (HasFailure() && !failed_before)
            printf("%s", said.c_str());  // gtest's own report of the failure was captured with it
        EXPECT_EQ(taken, !c.refused) << said;
        if (c.why) {
            EXPECT_NE(said.find(c.why), std::string::npos) << said;
        }
        std::vector<Listed> walked;
        // Agreement with tar is not enough, as both could miss the same member, so the names are
        // held against the expected list too. The file still contains this case's archive.
        if (taken && walk_list(&walked)) {
            std::vector<std::string> names;
            for (const Listed& l : walked)
                names.push_back(l.name);
            EXPECT_EQ(names, c.names);
        }
    }
}

// What every tar writer a package builder may use stores, in each of its formats, is in the
// accepted form: long names, folders, a symbolic and a hard link, read as tar reads them.
TEST_F(TarWalkTest, PackagesOfEveryTarWriterAreTaken)
{
    // The folder is 69 bytes long and the file in it 110, past the 100-byte name field, so every
    // writer has to use its format's way of storing a long name.
    const std::string long_dir = "package2/" + std::string(60, 'l');
    // Kept apart from archive, because check_against_tar writes that file itself from bytes.
    const std::string built = dir.path() + "/built.tar";
    std::vector<std::string> members = {"configuration.xml:=<x/>", "package2/", "package2/vmlinux.bin@300K",
                                        long_dir + "/", long_dir + "/" + std::string(40, 'f') + "@3K",
                                        "package2/link->vmlinux.bin", "package2/hard=>package2/vmlinux.bin"};
    std::vector<package_writers::Writer> writers = package_writers::all();
    // An empty command marks a package that is checked just as mkpackage wrote it; rewrite below
    // is called only for the others.
    writers.insert(writers.begin(), {{"mkpackage", {}}, {"mkpackage --pax", {}}});
    for (const package_writers::Writer& w : writers) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> argv = {test::source_dir() + "/tools/mkpackage", "-o", built};
        if (std::string(w.name) == "mkpackage --pax")
            argv.push_back("--pax");
        argv.insert(argv.end(), members.begin(), members.end());
        // A failed build must stop the test here, or the file left by the previous writer would be
        // read and checked in its place.
        ASSERT_EQ(test::run(argv).status, 0);
        if (!w.command.empty())
            package_writers::rewrite(built, w);
        bytes = read_file(built);
        EXPECT_TRUE(check_against_tar()) << "the walk refused the package";
        std::vector<Listed> walked;
        ASSERT_TRUE(walk_list(&walked));
        std::vector<std::string> names;
        for (const Listed& l : walked)
            names.push_back(l.name);
        // Sorted on both sides, so that the order in which a writer stores its members does not
        // matter while a missing or extra one still shows.
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {"package2/hard", "package2/link", "package2/vmlinux.bin", long_dir,
                                             long_dir + "/" + std::string(40, 'f')};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

// Random archives over the whole header grammar: members in the accepted form (either magic,
// every member type, long names as GNU records or pax paths or ustar prefixes, pax sizes,
// times and owners, base-256 numbers, signed checksums, lone zero blocks) mixed with shapes
// outside it (every other typeflag byte, every malformed field, record and order, names tar
// would not extract as given, sizes past each limit). Whatever the walk takes must read as
// tar reads it; what is built only of the accepted form must be taken.
TEST_F(TarWalkTest, RandomArchivesReadAsGnuTarOrAreRefused)
{
    const unsigned long seed = test::sweep_seed();
    const int cases = test::full_sweeps() ? 2000 : 60;
    printf("tar walk: %d archives, seed %lu (PLAYER_SWEEP_SEED=%lu repeats them)\n", cases, seed, seed);
    std::mt19937_64 random(seed);
    // Gives 0 to n - 1, so n must be above 0. All choices come from the one generator, so adding
    // or removing a draw changes every archive after it for the same seed.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string long_dir = "package2/" + std::string(95, 'd') + "/";
    // The last two paths are 106 and 109 bytes long and need a prefix or a record. Split at its
    // last '/', the final one leaves exactly 100 bytes, a name field with no NUL. "other" is
    // outside package2, so neither list shows it.
    const std::vector<std::string> names = {"package2/a", "package2/b.bin", "package2/dir", "other",
                                            long_dir + "x", "package2/" + std::string(100, 'n')};
    // The length is given because of the NUL inside, and the literal is split so that "\0" does
    // not join with the digits after it into another byte.
    const std::string accepted_types("0\0" "125", 5);
    int taken = 0, clean_taken = 0, clean = 0;
    std::map<std::string, int> outside_drawn;  // shapes outside the accepted form, by kind
    for (int i = 0; i < cases; i++) {
        SCOPED_TRACE("archive " + std::to_string(i) + " of seed " + std::to_string(seed));
        Archive a;
        bool outside = false;  // a shape outside the accepted form, or one tar fails on
        int listed = 0;
        for (int items = 1 + pick(6); items > 0; items--) {
            std::string name = names[pick(static_cast<int>(names.size()))];
            // One member in three has 0 to 2 bytes and the others 0 to 1499, so empty data, a part
            // of one block and up to three blocks all occur.
            std::string d(static_cast<size_t>(pick(3) == 0 ? pick(3) : pick(1500)), '\0');
            for (char& ch : d)
                ch = static_cast<char>(random());
            const bool gnu = pick(2);
            // One zero block or two may fall between members. This stays within the accepted form,
            // though what follows is then past the archive's end.
            if (pick(12) == 0) {
                a.zero_block();
                if (pick(2))
                    a.zero_block();
                continue;
            }
            // A member in the accepted form, then perhaps one thing about it changed.
            const int kind = pick(10);
            // Six in ten are regular files, of type '0' or NUL, two in ten folders, and one each a
            // symbolic and a hard link.
            const char type = kind < 6 ? "0\0"[pick(2)] : kind < 8 ? '5' : kind == 8 ? '2' : '1';
            const bool regular = kind < 6;
            std::string path = type == '5' && pick(2) ? name + "/" : name;
            // A symbolic link's target may have a ".." component in the accepted form, while a
            // hard link has to name a member without one.
            std::string link = type == '2' ? "../" + name : names[pick(static_cast<int>(names.size()))];
            if (type != '1' && type != '2')
                link.clear();
            uint64_t size = regular ? d.size() : 0;
            // Two members in three stay unchanged; the rest draw a number from 0 to 23. The code
            // below tests these numbers directly, so the order and count of shape_names must stay
            // in step with them.
            const int shape = pick(3) == 0 ? pick(24) : -1;
            const std::string shape_names[] = {
                "typeflag",       "slash",          "dotdot",     "absolute",     "nul in path",
                "sparse record",  "unknown key",    "repeated key", "no newline", "record length",
                "two records",    "long and pax",   "long link",  "records at end", "magic",
                "number field",   "pax number",     "long name without NUL", "posix sparse", "checksum",
                "data of a link", "empty path",     "global",     "truncated"};
            if (shape >= 0) {
                // Set even when the shape turns out to change nothing, such as "slash" on a
                // folder. Such an archive is left out of the clean count, and no refusal is
                // demanded of it.
                outside = true;
                outside_drawn[shape_names[shape]]++;
            }
            if (shape == 1 && regular)
                path += "/";
            if (shape == 2)
                path = pick(2) ? "package2/../" + name : name + "/..";
            if (shape == 3)
                path = "/" + name;
            if (shape == 4)
                path = name + std::string(1, '\0') + "x";
            if (shape == 21)
                path.clear();
            // How the path is stored: in the header, as a GNU long name, a pax path or a prefix.
            std::vector<std::string> records;  // whole record blocks, in the order written
            std::string header_name = path, prefix;
            std::string pax;
            const bool pax_path = path.size() > 100 ? !gnu : pick(4) == 0;
            // The prefix holds 155 bytes and the name 100, so the last '/' must lie below index
            // 155 with at most 100 bytes after it. It may not be the first byte, which would leave
            // the prefix empty.
            const bool use_prefix = !gnu && path.size() > 100 && path.rfind('/') < 155 && pick(2) &&
                                    path.rfind('/') > 0 && path.size() - path.rfind('/') - 1 <= 100;
            if (use_prefix) {
                prefix = path.substr(0, path.rfind('/'));
                header_name = path.substr(path.rfind('/') + 1);
            } else if (path.size() > 100 || pick(5) == 0 || path.find('\0') != std::string::npos ||
                       path.empty()) {
                // A path that is too long, empty or holds a NUL has to go into a record, and now
                // and then a plain one does too. "short" then has to lose to it: a list showing
                // "short" means the record was passed over.
                header_name = "short";
                if (gnu && path.find('\0') == std::string::npos && !path.empty()) {
                    Archive r;
                    r.long_record('L', path, shape != 17);
                    records.push_back(r.bytes);
                } else {
                    pax += Archive::record("path", path);
                }
            } else if (pax_path) {
                pax += Archive::record("path", path);
                header_name = "x";
            }
            if (shape == 17) {
                Archive r;
                r.long_record('L', name, false, pick(2) ? 'Z' : '\0');
                records.push_back(r.bytes);
            }
            if (!link.empty() && pick(3) == 0) {
                Archive r;
                r.long_record('K', link, true);
                records.push_back(r.bytes);
                // The long link name replaces what the header gives, as with names.
                link = "short";
            }
            if (shape == 12) {
                Archive r;
                r.long_record('K', names[0], true);
                records.push_back(r.bytes);
            }
            uint64_t header_size = size;
            if (regular && pick(5) == 0) {
                pax += Archive::record("size", std::to_string(size));
                // With the size in a pax record the header gets 0, 1 or 2 instead, so a reader
                // that used the header would go wrong on the data.
                header_size = static_cast<uint64_t>(pick(3));
            }
            if (pick(4) == 0)
                pax += Archive::record("mtime", pick(2) ? "1797300301.917551155" : "1700000000");
            if (pick(6) == 0)
                pax += Archive::record(pick(2) ? "uid" : "gid", std::to_string(random() % 4294967296ull));
            // The value has a blank and a '=', so the key must end at the first '=' and the rest
            // belong to the value.
            if (pick(6) == 0)
                pax += Archive::record(pick(2) ? "uname" : "comment", "x y=z");
            static const char* outside_keys[] = {"GNU.sparse.name", "GNU.sparse.size", "GNU.sparse.realsize",
                                                 "GNU.sparse.map", "GNU.sparse.major", "GNU.sparse.numblocks"};
            if (shape == 5)
                pax = Archive::record(outside_keys[pick(6)], pick(2) ? "4096" : name) + pax;
            if (shape == 6)
                pax += Archive::record(pick(2) ? "SCHILY.xattr.user.x" : "hdrcharset", "BINARY");
            if (shape == 7)
                pax += Archive::record("mtime", "1") + Archive::record("mtime", "2");
            // The whole record is "13 comment=c\n". Only its first 10 or 11 bytes are kept, and it
            // comes last, so its length of 13 runs past the header's data.
            if (shape == 8)
                pax += Archive::record("comment", "c").substr(0, 10 + pick(2));  // "10 comment" or "10 comment="
            // The right length would be 15. 12 falls short and ends at the 'a' of abc, while 52
            // and 92 run beyond the record.
            if (shape == 9)
                pax += std::to_string(12 + pick(3) * 40) + " comment=abc\n";
            if (shape == 11) {
                Archive r;
                r.long_record('L', name, true);
                records.push_back(r.bytes);
                pax += Archive::record("path", name);
            }
            if (shape == 16) {
                const char* bad[] = {"9 size=x\n", "30 size=9223372036854775808\n", "15 mtime=soon\n",
                                     "19 uid=4294967296\n", "12 mtime=-1\n", "12 mtime=1.\n"};
                pax += bad[pick(6)];
            }
            // All records are gathered into one header, as a second pax header before the same
            // member is itself a reason for refusal.
            if (!pax.empty()) {
                Archive r;
                r.pax('x', pax);
                records.push_back(r.bytes);
            }
            if (shape == 10 && !records.empty())
                records.push_back(records[static_cast<size_t>(pick(static_cast<int>(records.size())))]);
            if (shape == 22) {
                Archive r;
                r.pax('g', Archive::record(pick(2) ? "path" : "comment", name));
                records.push_back(r.bytes);
            }
            // Each entry is a header with its data blocks, so shuffling changes the order of the
            // records but does not tear one apart.
            std::shuffle(records.begin(), records.end(), random);
            for (const std::string& r : records)
                a.bytes += r;
            if (shape == 13) {
                // Records with no member after them.
                a.zero_block();
                a.zero_block();
                // No member is written, so listed stays as it is; further items may still follow
                // the zero blocks.
                continue;
            }
            // The index of the member's header, counted from 0. It has to be taken after the
            // records and before the header is added, and the set_field calls below depend on it.
            const size_t at = a.bytes.size() / kBlock;
            char written_type = type;
            if (shape == 0) {
                do
                    written_type = static_cast<char>(random());
                while (accepted_types.find(written_type) != std::string::npos);
            }
            if (shape == 18)
                written_type = 'S';
            const bool data_of_link = shape == 20 && !regular;
            a.header(header_name, written_type, data_of_link ? d.size() : header_size, link, prefix, gnu,
                     shape == 19);
            if (shape == 14) {
                const std::string magics[] = {std::string(8, '\0'), std::string("ustar\0  ", 8),
                                              std::string("ustar \0\0", 8), "USTAR\0" "00"};
                a.set_field(at, 257, magics[pick(4)]);
            }
            if (shape == 15) {
                const size_t offsets[] = {100, 108, 116, 124, 136};
                const size_t widths[] = {8, 8, 8, 12, 12};
                const int f = pick(5);
                std::string bad;
                switch (pick(6)) {
                case 0: bad = std::string(1, '\0') + std::string(widths[f] - 2, '1'); break;
                case 1: bad = std::string(widths[f], ' '); break;
                case 2: bad = "0000008"; break;
                case 3: bad = "12x"; bad += std::string(widths[f] - 3, '\0'); break;
                case 4: bad = std::string(widths[f], '\xff'); break;  // negative base-256
                default: bad = f == 3 ? Archive::base256((1ull << 63) + random() % 1000, 12)
                                      : f == 0 ? Archive::base256(0644, 8) : Archive::base256(1ull << 32, 8);
                }
                // The checksum is set again with the bad field in place, so the field itself has
                // to be the reason for a refusal.
                a.set_field(at, offsets[f], bad);
            }
            if (shape == 19 && pick(2)) {
                // The right sum, written in base-256.
                std::string b = a.bytes.substr(at * kBlock, kBlock);
                b.replace(148, 8, 8, ' ');
                uint64_t sum = 0;
                for (unsigned char c : b)
                    sum += c;
                // This takes the place of the sum that header made one too high. No set_field may
                // follow for this shape, since it would write an octal sum over it.
                a.bytes.replace(at * kBlock + 148, 8, Archive::base256(sum, 8));
            }
            if (shape < 0 && pick(8) == 0)
                a.set_field(at, 265, "\xe9l\xe8ve", true);  // a uname with bytes of 0x80 and more
            if (shape < 0 && regular && pick(8) == 0) {
                // Uses the header's own number and not the real size, so that a pax size still has
                // something to override. Setting the field also puts the unsigned sum back if the
                // uname above was given a signed one.
                std::string field = Archive::base256(header_size, 12);
                a.set_field(at, 124, field);
            }
            if (shape == 18) {
                a.set_field(at, 482, "\x01");
                Archive hidden;
                hidden.member("package2/hidden", d);
                // The hidden member is built from the old data first, then the longer text
                // replaces it. The header was written with the old size, so its size field has to
                // be set again below.
                d = std::string(kBlock, 'm') + hidden.bytes;
                a.set_field(at, 124, std::string(Archive::base256(d.size(), 12)));
            }
            if (regular || data_of_link || shape == 18)
                a.data(d);
            // Keeps from none to all but one of the blocks so far, so the cut may reach back into
            // earlier members. Items drawn after it are appended at the cut.
            if (shape == 23 && a.bytes.size() > kBlock)
                a.bytes.resize(kBlock * static_cast<size_t>(1 + pick(static_cast<int>(a.bytes.size() / kBlock))) - kBlock);
            listed++;
        }
        // A quarter of the archives end without a zero block, a quarter with one and half with
        // two. None of these counts as outside the accepted form.
        switch (pick(4)) {
        case 0:
            break;
        case 1:
            a.zero_block();
            break;
        default:
            a.zero_block();
            a.zero_block();
        }
        bytes = a.bytes;
        bool ok = check_against_tar();
        taken += ok;
        // Members are counted because a package with more than the list can hold may be refused
        // for that alone, even if each one is in the accepted form.
        if (!outside && listed <= PACKAGE_MEMBERS_MAX) {
            clean++;
            clean_taken += ok;
        }
        if (HasFailure()) {
            // The archive is written next to the test's own folder, and the loop stops so that a
            // later failure does not replace it.
            write_file(dir.path() + "/../tar-walk-failed.tar", bytes);
            break;
        }
    }
    printf("tar walk: %d of %d archives taken, %d refused (%d of %d in the accepted form taken)\n", taken, cases,
           cases - taken, clean_taken, clean);
    std::string drawn;
    for (const auto& [what, n] : outside_drawn)
        drawn += " " + what + " " + std::to_string(n) + ",";
    printf("tar walk: shapes outside the accepted form drawn:%s\n", drawn.c_str());
    // A walk that refused everything would pass the comparison above.
    EXPECT_EQ(clean_taken, clean) << "archives built only of the accepted form must be taken";
    // With 60 archives more than 6 must be clean, with 2000 more than 200, so that the check on
    // clean archives cannot pass for want of any.
    EXPECT_GT(clean, cases / 10) << "the generator drew too few archives of the accepted form";
    EXPECT_GT(cases - taken, cases / 10) << "the generator drew too few archives outside the accepted form";
}

}  // namespace
