// tar_walk_test.cpp: the package walk against GNU tar on archives built here block by block,
// in shapes no tar writes: zero blocks alone and in pairs anywhere, long-name and pax records
// in every order, repeated and global pax headers, empty and malformed records, names without
// NUL, broken checksums, truncation at every block. The walk must list exactly the members
// tar extracts, with their sizes and bytes, or refuse the package.
#include "devio.h"
#include "installer.h"
#include "package.h"
#include "player.h"
#include "sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

using test::read_file;
using test::write_file;

constexpr size_t kBlock = 512;

// Archive blocks as the format describes them, written apart from the installer's reader.
class Archive {
public:
    // One header block; gnu_magic writes "ustar  " (no prefix field) instead of POSIX "ustar".
    void header(const std::string& name, char type, uint64_t size, const std::string& link = "",
                const std::string& prefix = "", bool gnu_magic = false, bool bad_checksum = false)
    {
        std::string b(kBlock, '\0');
        put(b, 0, 100, name);
        put(b, 100, 8, "0000644");
        put(b, 108, 8, "0000000");
        put(b, 116, 8, "0000000");
        put(b, 124, 12, octal(size, 11));
        put(b, 136, 12, "00000000000");
        b[156] = type;
        put(b, 157, 100, link);
        if (gnu_magic) {
            put(b, 257, 8, std::string("ustar  ", 7));
        } else {
            put(b, 257, 6, std::string("ustar", 5));
            put(b, 263, 2, "00");
            put(b, 345, 155, prefix);
        }
        b.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (unsigned char c : b)
            sum += c;
        if (bad_checksum)
            sum += 1;
        put(b, 148, 8, octal(sum, 6));
        bytes += b;
    }

    // Data padded to whole blocks; pad with a byte other than NUL to show a read past the size.
    void data(const std::string& d, char pad = '\0')
    {
        bytes += d;
        bytes.append((kBlock - d.size() % kBlock) % kBlock, pad);
    }

    void member(const std::string& name, const std::string& d, char type = '0')
    {
        header(name, type, type == '0' ? d.size() : 0);
        if (type == '0')
            data(d);
    }

    // A GNU long name ('L') or link ('K') record: with nul its data ends in a NUL, without it
    // the data holds none and its block is padded with pad.
    void long_record(char type, const std::string& text, bool nul, char pad = '\0')
    {
        std::string d = nul ? text + '\0' : text;
        header("././@LongLink", type, d.size());
        data(d, pad);
    }

    static std::string record(const std::string& key, const std::string& value)
    {
        std::string body = " " + key + "=" + value + "\n";
        size_t n = body.size() + 1;
        while (std::to_string(n).size() + body.size() != n)
            n++;
        return std::to_string(n) + body;
    }

    void pax(char type, const std::string& records)
    {
        header("PaxHeaders/x", type, records.size());
        data(records);
    }

    void zero_block() { bytes.append(kBlock, '\0'); }

    // Replaces the size field of the header at block `at` and sets its checksum again.
    void size_field(size_t at, const std::string& field)
    {
        std::string b = bytes.substr(at * kBlock, kBlock);
        put(b, 124, 12, field);
        b.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (unsigned char c : b)
            sum += c;
        put(b, 148, 8, octal(sum, 6));
        bytes.replace(at * kBlock, kBlock, b);
    }

    std::string bytes;

private:
    static void put(std::string& b, size_t at, size_t width, const std::string& text)
    {
        b.replace(at, std::min(width, text.size()), text.substr(0, width));
    }
    static std::string octal(uint64_t v, int digits)
    {
        std::ostringstream s;
        s.width(digits);
        s.fill('0');
        s << std::oct << v;
        return s.str();
    }
};

struct Listed {
    std::string name;
    char type;  // as tar -tv shows it: '-', 'h', 'l', 'd', ...
    uint64_t size;
    bool operator==(const Listed& o) const { return name == o.name && type == o.type && size == o.size; }
};

std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    return os << l.type << " " << l.size << " " << l.name;
}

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

class TarWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lzma_package = 0;
        from_nand_copy = 0;
        archive = dir.path() + "/a.tar";
        flash = dir.path() + "/flash";
    }

    // The package2 members as GNU tar lists them, with its exit status.
    int gnu_list(std::vector<Listed>* out)
    {
        test::RunResult r = test::run({"/usr/bin/tar", "--quoting-style=literal", "--numeric-owner", "-tvf", archive});
        gnu_err = r.err;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string mode, owner, size, date, time, name;
            f >> mode >> owner >> size >> date >> time;
            f.get();
            std::getline(f, name);
            if (mode[0] == 'h')
                name = name.substr(0, name.find(" link to "));
            else if (mode[0] == 'l')
                name = name.substr(0, name.find(" -> "));
            while (name.size() > 1 && name.back() == '/')
                name.pop_back();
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
        if (!walk_list(&walked))
            return false;
        EXPECT_EQ(gnu_list(&listed), 0) << "the walk took a package tar fails on: " << gnu_err;
        EXPECT_EQ(walked, listed);
        std::map<std::string, int> copies;
        for (const Listed& l : walked)
            copies[l.name]++;
        // The installation's other walk counts the same copies of every member.
        std::vector<const char*> names;
        for (const auto& [name, n] : copies)
            names.push_back(name.c_str());
        std::vector<uint32_t> sizes(names.size());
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
            if (l.type != '-' || copies[l.name] != 1)
                continue;
            test::RunResult r = test::run({"/usr/bin/tar", "-xOf", archive, "--", l.name});
            EXPECT_EQ(r.status, 0) << l.name << ": " << r.err;
            write_file(flash, std::string(l.size + 1, '\xa5'));
            int flash_fd = devio_open(flash.c_str(), O_RDWR);
            int tar_fd = open(archive.c_str(), O_RDONLY);
            uint32_t sum = 0;
            EXPECT_EQ(update_image_from_tarfd(flash_fd, tar_fd, 0, static_cast<int>(l.size), l.name.c_str(), &sum, true),
                      0)
                << l.name;
            close(tar_fd);
            devio_close(flash_fd);
            EXPECT_TRUE(read_file(flash) == r.out + '\xa5') << l.name << ": the walk's copy differs from tar's";
        }
        return true;
    }

    test::TempDir dir;
    std::string archive, flash, bytes, gnu_err;
};

TEST_F(TarWalkTest, ReadsDirectedShapesAsGnuTar)
{
    const std::string body(700, 'b');
    struct Case {
        const char* what;
        std::function<void(Archive&)> build;
        std::vector<std::string> names;  // the walk's list; empty with refused
        bool refused;
    } cases[] = {
        {"a lone zero block ends the archive",
         [&](Archive& a) {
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
             a.pax('x', "9 x=\n");
             a.header("package2/after", '0', 0, "", "", false, true);
         },
         {"package2/before"}, false},
        {"a lone zero block, then a pax header that breaks off",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.pax('x', Archive::record("path", "package2/after"));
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
        {"a lone zero block, then a malformed global record",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.pax('g', "9 x=\n");
             a.member("package2/after", body);
         },
         {}, true},
        {"a lone zero block, then a size that is not a number",
         [&](Archive& a) {
             a.member("package2/before", body);
             a.zero_block();
             a.member("package2/after", "");
             a.size_field(4, std::string(12, 'z'));
         },
         {}, true},
        {"a long name without NUL, NUL-padded, is its data",
         [&](Archive& a) {
             a.long_record('L', "package2/long-name", false);
             a.member("short", body);
             a.long_record('K', "package2/target", false);
             a.member("package2/link", "", '1');
         },
         {"package2/long-name", "package2/link"}, false},
        {"a long name without NUL runs on into its padding",
         [&](Archive& a) {
             a.long_record('L', "package2/long-name", false, 'Z');
             a.member("short", body);
         },
         {}, true},
        {"a long name that fills its block without NUL",
         [&](Archive& a) {
             a.long_record('L', "package2/" + std::string(kBlock - 9, 'q'), false);
             a.member("short", body);
         },
         {}, true},
        {"a long name before a pax header names the member",
         [&](Archive& a) {
             a.long_record('L', "package2/by-long-name", true);
             a.pax('x', Archive::record("mtime", "1"));
             a.member("short", body);
         },
         {"package2/by-long-name"}, false},
        {"of two pax headers the last one counts",
         [&](Archive& a) {
             a.pax('x', Archive::record("path", "package2/first"));
             a.pax('x', Archive::record("path", "package2/last"));
             a.member("short", body);
         },
         {"package2/last"}, false},
        {"an empty pax path names the member \"\"",
         [&](Archive& a) {
             a.pax('x', Archive::record("path", ""));
             a.member("package2/header-name", body);
         },
         {}, false},
        {"of one key in a global pax header the first record counts, in a member's the last",
         [&](Archive& a) {
             a.pax('g', Archive::record("path", "package2/first") + Archive::record("path", "package2/second"));
             a.member("package2/one", body);
             a.pax('x', Archive::record("path", "package2/third") + Archive::record("path", "package2/fourth"));
             a.member("package2/two", body);
         },
         {"package2/first", "package2/fourth"}, false},
        {"a global pax path names every later member",
         [&](Archive& a) {
             a.pax('g', Archive::record("path", "package2/global"));
             a.member("package2/one", body);
             a.member("package2/two", body);
         },
         {"package2/global", "package2/global"}, false},
        {"a pax size sizes the member",
         [&](Archive& a) {
             a.pax('x', Archive::record("size", "700"));
             a.header("package2/sized", '0', 3);
             a.data(body);
         },
         {"package2/sized"}, false},
        {"a size field after a leading NUL",
         [&](Archive& a) {
             a.member("package2/one", body);
             a.size_field(0, std::string("\0" "00000001274", 12));  // 700
         },
         {"package2/one"}, false},
        {"a size field of blanks", [&](Archive& a) {
             a.member("package2/blank", "");
             a.size_field(0, std::string(12, ' '));
         },
         {}, true},
        {"a broken checksum", [&](Archive& a) {
             a.member("package2/one", body);
             a.header("package2/two", '0', 0, "", "", false, true);
         },
         {}, true},
        {"the stream ends inside a member", [&](Archive& a) {
             a.member("package2/one", body);
             a.bytes.resize(a.bytes.size() - kBlock);
         },
         {}, true},
        {"a malformed pax record", [&](Archive& a) {
             a.pax('x', "99 path=package2/x\n");
             a.member("package2/one", body);
         },
         {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Archive a;
        c.build(a);
        bytes = a.bytes;
        bool taken = check_against_tar();
        EXPECT_EQ(taken, !c.refused);
        std::vector<Listed> walked;
        if (taken && walk_list(&walked)) {
            std::vector<std::string> names;
            for (const Listed& l : walked)
                names.push_back(l.name);
            EXPECT_EQ(names, c.names);
        }
    }
}

TEST_F(TarWalkTest, RandomArchivesReadAsGnuTarOrAreRefused)
{
    const unsigned long seed = test::sweep_seed();
    const int cases = test::full_sweeps() ? 2000 : 60;
    printf("tar walk: %d archives, seed %lu (PLAYER_SWEEP_SEED=%lu repeats them)\n", cases, seed, seed);
    std::mt19937_64 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string long_dir = "package2/" + std::string(95, 'd') + "/";
    const std::vector<std::string> names = {"package2/a", "package2/b.bin", "package2/dir", "other",
                                            long_dir + "x", "package2/" + std::string(100, 'n')};
    int taken = 0, clean_taken = 0, clean = 0;
    for (int i = 0; i < cases; i++) {
        SCOPED_TRACE("archive " + std::to_string(i) + " of seed " + std::to_string(seed));
        Archive a;
        bool malformed = false;  // shapes on which tar itself fails
        int listed = 0;
        for (int items = 1 + pick(6); items > 0; items--) {
            std::string name = names[pick(static_cast<int>(names.size()))];
            std::string d(static_cast<size_t>(pick(3) == 0 ? pick(3) : pick(1500)), '\0');
            for (char& ch : d)
                ch = static_cast<char>(random());
            switch (pick(12)) {
            case 0:
                a.zero_block();
                if (pick(2))
                    a.zero_block();
                break;
            case 1: {
                bool nul = pick(3), z_pad = pick(3) == 0;
                a.long_record(pick(4) ? 'L' : 'K', name, nul, z_pad ? 'Z' : '\0');
                // A name run on into its padding is too long for the member list.
                malformed |= !nul && z_pad;
                break;
            }
            case 2: {
                std::string records;
                for (int r = pick(3); r >= 0; r--) {
                    const char* keys[] = {"path", "linkpath", "mtime", "comment"};
                    const char* key = keys[pick(4)];
                    std::string value = std::string(key) == "mtime" ? "7" : pick(5) ? name : "";
                    records += Archive::record(key, value);
                }
                if (pick(8) == 0) {
                    records += "9 x=\n";  // the length runs past the records
                    malformed = true;
                }
                a.pax(pick(4) ? 'x' : 'g', records);
                break;
            }
            case 3: {
                // A pax size beside a header size that says otherwise.
                a.pax('x', Archive::record("size", std::to_string(d.size())));
                a.header(name, '0', static_cast<uint64_t>(pick(3)));
                a.data(d);
                listed++;
                break;
            }
            case 4:
                a.member(name, "", "125"[pick(3)]);
                listed++;
                break;
            case 5:
                if (name.size() > 100 && name.rfind('/') < 155) {
                    size_t cut = name.rfind('/');
                    a.header(name.substr(cut + 1), '0', d.size(), "", name.substr(0, cut));
                } else {
                    a.header(name, '0', d.size(), "", "", true);
                }
                a.data(d);
                listed++;
                break;
            case 6:
                if (pick(6) == 0) {
                    a.header(name, '0', d.size(), "", "", false, true);
                    malformed = true;
                    break;
                }
                [[fallthrough]];
            default:
                a.member(name, d);
                listed++;
                break;
            }
        }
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
        // Cut at a block boundary, a member's data or its headers alike.
        if (pick(6) == 0 && a.bytes.size() > kBlock) {
            a.bytes.resize(kBlock * static_cast<size_t>(pick(static_cast<int>(a.bytes.size() / kBlock))));
            malformed = true;
        }
        bytes = a.bytes;
        bool ok = check_against_tar();
        taken += ok;
        if (!malformed && listed <= PACKAGE_MEMBERS_MAX) {
            clean++;
            clean_taken += ok;
        }
        if (HasFailure()) {
            write_file(dir.path() + "/../tar-walk-failed.tar", bytes);
            break;
        }
    }
    printf("tar walk: %d of %d archives taken (%d of %d without a broken shape)\n", taken, cases, clean_taken, clean);
    // A walk that refused everything would pass the comparison above.
    EXPECT_EQ(clean_taken, clean) << "archives built without a broken shape must be taken";
}

}  // namespace
