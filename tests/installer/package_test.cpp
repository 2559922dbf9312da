// package_test.cpp: package access, run inside the simulated player: tar streams through
// the real shell pipelines, flash copies and their byte sums, lookups and commands.
#include "devio.h"
#include "installer.h"
#include "package.h"
#include "player.h"
#include "shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <unistd.h>

namespace {

using test::read_file;
using test::write_file;

// Adds the bytes as unsigned values modulo 2^32. The cast matters where char is signed: '\xff'
// would otherwise add -1 instead of 255.
uint32_t sum_of(const std::string& bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), 0u,
                           [](uint32_t s, char c) { return s + static_cast<unsigned char>(c); });
}

// The member as the system's tar gives it: the reference the copies are checked against.
std::string member_bytes(const std::string& package, const std::string& member, bool lzma = false)
{
    // The arguments go in as separate words, so the package name needs no shell quoting here.
    // "--no-unquote" keeps tar from reading backslashes in a member name as escapes, and "--" lets
    // a name such as "-j.tar.bz2" stand as a name.
    test::RunResult r = test::run({"tar", lzma ? "--lzma" : "--no-auto-compress", "--no-unquote", "-xOf", package, "--", member});
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value; on failure the caller still gets whatever tar wrote.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Gives each test its own directory with a package and a blank flash file. googletest builds a new
// fixture object per test, so what one test writes to its flash file does not reach the next.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These are globals of the installer and outlive a single test in the same process.
        // Without the reset, a compression flag or an error text left by one test could decide the
        // result of another.
        lzma_package = 0;
        from_nand_copy = 0;
        error_reason[0] = '\0';
        package = dir.path() + "/pkg 1;$(touch pwned)'q\".img";
        // In these specs ":=" gives a member's text, "@" its size in bytes, and a trailing slash
        // makes a folder. The package path holds a space, a semicolon, a command substitution and
        // both kinds of quote, so a pipeline that fails to quote it breaks.
        test::make_package(package, {"configuration.xml:=<info/>", "small.bin@1000", "big.bin@70000",
                                     "package2/", "package2/rootfs.img@3000"});
        flash = dir.path() + "/flash";
        // 96 KiB is 98304 bytes, enough for the 70000-byte member at 0x1000 with 24208 bytes to
        // spare. The 0xff fill lets a test tell bytes that were written from bytes that were left
        // alone.
        write_file(flash, std::string(96 * 1024, '\xff'));
    }

    std::string stream_command(const std::string& pkg)
    {
        // The whole command, with the quoted package path in it, has to fit in 512 bytes; a longer
        // temporary directory path would fail the expectation below.
        char command[512];
        EXPECT_TRUE(package_stream_command(command, sizeof command, pkg.c_str(), nullptr));
        return command;
    }

    test::TempDir dir;
    std::string package;
    std::string flash;
};

// Runs the same copy over three kinds of stream and compares the flash with what the system's tar
// extracts. The copy must land at its offset, leave the bytes on both sides as they were, and
// report the sum of exactly the bytes it wrote.
TEST_F(PackageTest, CopiesMembersFromStreamIntoFlashWithTheirSum)
{
    struct Case {
        const char* stream;  // how the tar bytes reach the installer
        bool lzma;
    } cases[] = {
        {"plain", false},
        {"lzma", true},
        {"odd pipe chunks", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        std::string pkg = package;
        if (c.lzma) {
            pkg = dir.path() + "/lzma pkg.img";
            test::make_package(pkg, {"small.bin@1000", "big.bin@70000"}, true);
        }
        // Set before the command is built, since stream_command passes on only the path and says
        // nothing of compression itself.
        lzma_package = c.lzma;
        std::string command = stream_command(pkg);
        // dd passes the package on 7 bytes at a time. A 512-byte tar block is 73 * 7 + 1 bytes, so
        // it never arrives in one such piece, and the reader has to gather short reads until the
        // block is full. The std::string makes this a comparison of text, not of pointers.
        if (std::string(c.stream) == "odd pipe chunks")
            command = "dd status=none bs=7 if=" + shell_quote(pkg);
        int fd = devio_open(flash.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint32_t sum = 0;
        {
            // A stream can be walked only once, as a pipe can't be rewound, so each copy or lookup
            // in these tests opens its own.
            PackageStream stream(command.c_str());
            ASSERT_GE(stream.fd(), 0);
            ASSERT_EQ(update_image_from_tarfd(fd, stream.fd(), 0x1000, 70000, "big.bin", &sum), 0) << error_reason;
        }
        devio_close(fd);
        std::string expected = member_bytes(pkg, "big.bin", c.lzma);
        ASSERT_EQ(expected.size(), 70000u);
        std::string written = read_file(flash);
        EXPECT_EQ(written.substr(0x1000, 70000), expected);
        EXPECT_EQ(written.substr(0, 0x1000), std::string(0x1000, '\xff'));
        // The tail after the image is 98304 - 4096 - 70000 = 24208 bytes, and it must still be
        // blank.
        EXPECT_EQ(written.substr(0x1000 + 70000), std::string(written.size() - 0x1000 - 70000, '\xff'));
        EXPECT_EQ(sum, sum_of(expected));
    }
    EXPECT_FALSE(access((dir.path() + "/pwned").c_str(), F_OK) == 0) << "a package name ran as a command";
}

// 1000 bytes are one full tar block and 488 bytes of the next; 513 are one block and a single
// byte. Both lengths end inside a block, where copying by whole blocks would write too much.
TEST_F(PackageTest, CopiesAPartialLastBlockAndOnlyTheLengthAsked)
{
    int fd = devio_open(flash.c_str(), O_RDWR);
    uint32_t sum = 0;
    {
        PackageStream stream(stream_command(package).c_str());
        ASSERT_EQ(update_image_from_tarfd(fd, stream.fd(), 0, 1000, "small.bin", &sum), 0);
    }
    {
        // A shorter length copies a prefix.
        PackageStream stream(stream_command(package).c_str());
        // The sum variable still holds the first copy's result here. The check at the end expects
        // the sum of these 513 bytes alone, so a copy must start its sum from zero and not add to
        // what it is given.
        ASSERT_EQ(update_image_from_tarfd(fd, stream.fd(), 4096, 513, "small.bin", &sum), 0);
    }
    devio_close(fd);
    std::string expected = member_bytes(package, "small.bin");
    std::string written = read_file(flash);
    EXPECT_EQ(written.substr(0, 1000), expected);
    // Tar pads the member's last block to 1024 bytes, normally with zeros. A 0xff here shows that
    // none of the padding was written.
    EXPECT_EQ(written[1000], '\xff');
    EXPECT_EQ(written.substr(4096, 513), expected.substr(0, 513));
    EXPECT_EQ(written[4096 + 513], '\xff');
    EXPECT_EQ(sum, sum_of(expected.substr(0, 513)));
}

// Each case must fail with its own message, so that a missing member, a stream that breaks off and
// a member shorter than the length asked can be told apart.
TEST_F(PackageTest, RefusesMissingTruncatedAndOverlongMembers)
{
    std::string truncated = dir.path() + "/truncated.img";
    // The cut leaves big.bin's header in place, so the member is found and the failure comes from
    // reading its data, not from the search.
    write_file(truncated, read_file(package).substr(0, 512 * 6));  // cut inside big.bin's data
    struct Case {
        std::string pkg;
        const char* name;
        int len;
        const char* reason;
    } cases[] = {
        {package, "absent.bin", 10, "absent.bin not found!"},
        {truncated, "big.bin", 70000, "TAR block read big.bin error!"},
        {package, "small.bin", 1001, "small.bin too short!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(flash, std::string(96 * 1024, '\xff'));
        int fd = devio_open(flash.c_str(), O_RDWR);
        uint32_t sum = 0;
        {
            PackageStream stream(stream_command(c.pkg).c_str());
            // For small.bin the length asked is one more than its 1000 bytes. The tar block has 24
            // bytes of padding after them, which must not be taken for the missing byte.
            EXPECT_EQ(update_image_from_tarfd(fd, stream.fd(), 0, c.len, c.name, &sum), INSTALL_FAILED);
        }
        devio_close(fd);
        EXPECT_STREQ(error_reason, c.reason);
    }
}

TEST_F(PackageTest, FlashWriteBeyondTheDeviceFails)
{
    // The sandbox's flash device is 64 KiB: a 70000-byte member cannot fit.
    int fd = devio_open("/dev/mtd/0", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    uint32_t sum = 0;
    {
        PackageStream stream(stream_command(package).c_str());
        EXPECT_EQ(update_image_from_tarfd(fd, stream.fd(), 0, 70000, "big.bin", &sum), INSTALL_FAILED);
    }
    uint32_t count = 0;
    std::string image = dir.path() + "/image";
    write_file(image, std::string(5000, 'x'));
    // Only 2048 bytes remain after 62 KiB on the 64 KiB device, so 5000 bytes run over its end.
    // Unlike the copy above, this one starts inside the device and has a file as its source.
    EXPECT_EQ(update_image_from_file(fd, 62 * 1024, image.c_str(), &sum, &count), INSTALL_FAILED);
    EXPECT_STREQ(error_reason, ("Write " + image + " error!").c_str());
    devio_close(fd);
    struct stat st;
    ASSERT_EQ(stat("/dev/mtd/0", &st), 0);
    // The device is an ordinary file underneath, which a plain write past the end would enlarge.
    // Its size must stay at 65536 bytes after both failures.
    EXPECT_EQ(st.st_size, 64 * 1024);
}

TEST_F(PackageTest, MemberSizesAndThePackage2List)
{
    uint32_t size = 0;
    {
        PackageStream stream(stream_command(package).c_str());
        ASSERT_EQ(tar_get_filesize(stream.fd(), "big.bin", &size), 0);
        EXPECT_EQ(size, 70000u);
    }
    {
        PackageStream stream(stream_command(package).c_str());
        EXPECT_EQ(tar_get_filesize(stream.fd(), "absent.bin", &size), INSTALL_FAILED);
    }

    // Only files under "package2/" count: not the folder entry, not a path equal to the key.
    std::string pkg = dir.path() + "/list.img";
    // The key may stand further along in the path: "x/package2/yaffs2_1.img" counts, while "other"
    // does not. That leaves two entries out of five members, in the order of the package.
    test::make_package(pkg, {"package2:=x", "package2/", "package2/a@10", "x/package2/yaffs2_1.img@20", "other@5"});
    package_member list[PACKAGE_MEMBERS_MAX];
    int count;
    {
        PackageStream stream(stream_command(pkg).c_str());
        count = tar_get_all_filesize(stream.fd(), list, PACKAGE_MEMBERS_MAX);
    }
    // Fatal on a wrong count, because the entries past count were never filled in and the lines
    // below read the first two.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0].name, "package2/a");
    EXPECT_EQ(list[0].size, 10u);
    EXPECT_STREQ(list[1].name, "x/package2/yaffs2_1.img");
    // The lookup finds the entry by the end of its path, without the folders in front.
    // find_member_size, tested further down, wants the whole name instead.
    ASSERT_EQ(lookup_file_size(count, list, "yaffs2_1.img", &size), 0);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(lookup_file_size(count, list, "absent", &size), -1);
}

// A member is found by its exact path, as tar extracts it, never as a pattern; tar is given
// the name after "--" with its backslashes doubled, so it extracts exactly that member.
TEST_F(PackageTest, NamesArePathsComparedExactly)
{
    std::string pkg = dir.path() + "/names.img";
    // Read as patterns, "vmlinux[1].bin" and "vmlinux?.bin" would both match vmlinux1.bin. Read
    // with escapes, the backslash and b in the fifth name would become a backspace. The last two
    // names test a leading dash, and spaces with quotes.
    const std::vector<std::string> names = {"vmlinux1.bin", "vmlinux[1].bin", "vmlinux?.bin", "vm*linux.bin",
                                            "a\\b",         "a\\\\141",       "-j.tar.bz2",   "x 'y\" z"};
    std::vector<std::string> members;
    // Each member gets a size of its own, from 100 to 107, so a size also tells which member gave
    // the answer.
    for (size_t i = 0; i < names.size(); i++)
        members.push_back(names[i] + "@" + std::to_string(100 + i));
    test::make_package(pkg, members);
    std::vector<const char*> wanted;
    for (const std::string& n : names)
        wanted.push_back(n.c_str());
    wanted.push_back("vmlinux.bin");  // in no member, whatever the patterns above say
    const int count = static_cast<int>(wanted.size());
    std::vector<uint32_t> sizes(wanted.size());
    // std::vector<bool> packs its values and has no bool* to hand over, so a plain array is used.
    std::unique_ptr<bool[]> found(new bool[wanted.size()]);
    std::vector<int> seen(wanted.size());
    {
        PackageStream stream(stream_command(pkg).c_str());
        // One walk answers for the whole list of names. A name that is in no member does not make
        // the call fail; it only leaves its found flag false.
        ASSERT_EQ(tar_get_filesizes(stream.fd(), wanted.data(), count, sizes.data(), found.get(), seen.data()), 0);
    }
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(found[i]);
        // Matching by pattern would give "vmlinux?.bin" a count of 2, from vmlinux1.bin and from
        // the member of that very name.
        EXPECT_EQ(seen[i], 1);
        EXPECT_EQ(sizes[i], 100 + i);
        uint32_t size = 0;
        PackageStream stream(stream_command(pkg).c_str());
        EXPECT_EQ(tar_get_filesize(stream.fd(), names[i].c_str(), &size), 0);
        EXPECT_EQ(size, 100 + i);
        // tar, given the operand as the installer writes it, extracts exactly this member.
        test::RunResult r = test::run({"sh", "-c", "tar -O -xf " + shell_quote(pkg) + " -- " +
                                                       tar_member_operand(names[i].c_str())});
        // The operand went into the shell line as it was returned, so it has to bring its own
        // shell quoting as well as the doubled backslashes. Names with spaces and quotes would
        // otherwise fall apart before tar sees them.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, member_bytes(pkg, names[i]));
        EXPECT_EQ(r.out.size(), 100 + i);
    }
    // The index just past the stored names is that of the extra "vmlinux.bin".
    EXPECT_FALSE(found[names.size()]);
    // A name that reads as an option is a name: nothing runs.
    test::RunResult r = test::run({"sh", "-c", "cd " + shell_quote(dir.path()) + " && tar -O -xf " + shell_quote(pkg) +
                                                   " -- " + tar_member_operand("--to-command=touch pwned")});
    // tar fails because no member has that name. The cd in the command makes a file created by it
    // land in the directory checked next.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(access((dir.path() + "/pwned").c_str(), F_OK), 0);
}

// Only a regular member of less than 4 GiB can be an image: a link (tar -O gives nothing for
// it) and a size past 32 bits (octal or base-256, GNU or pax) are refused, never cut or taken as empty. The
// packages of 4 GiB and more are sparse files; the walk stops at the member's header.
TEST_F(PackageTest, MembersThatCannotBeTakenWholeAreRefused)
{
    // Cut to 32 bits, 4 GiB + 1 KiB would read as 1024 bytes, 4 GiB as an empty member and 9 GiB
    // as 1 GiB, each of them a believable size. 9 GiB is also past the 8 GiB limit of the header's
    // 11 octal digits, so it needs base-256 in the GNU format or a pax record.
    struct Case {
        std::string member;
        bool pax;
        MemberKind kind;
        const char* reason;
    } cases[] = {
        {"img=>small.bin", false, MemberKind::HardLink, "Member img is a hard link!"},
        {"img->small.bin", false, MemberKind::SymLink, "Member img is a symbolic link!"},
        {"img%4G+1K", false, MemberKind::TooLarge, "Member img is 4 GiB or larger!"},
        {"img%4G", false, MemberKind::TooLarge, "Member img is 4 GiB or larger!"},
        {"img%9G", false, MemberKind::TooLarge, "Member img is 4 GiB or larger!"},
        {"img%9G", true, MemberKind::TooLarge, "Member img is 4 GiB or larger!"},
        {"img/", false, MemberKind::Other, "Member img/ is not a regular file!"},
        {"img@3000", true, MemberKind::Regular, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member + (c.pax ? " (pax)" : ""));
        std::string pkg = dir.path() + "/kinds.img";
        // small.bin stands before the odd member, so its size is known by the time the walk gets
        // there; after.bin shows whether a walk can go on past it.
        std::vector<std::string> members = {"small.bin@1000", c.member, "after.bin@10"};
        std::vector<std::string> argv = {test::source_dir() + "/tools/mkpackage", "-o", pkg};
        if (c.pax)
            argv.push_back("--pax");
        argv.insert(argv.end(), members.begin(), members.end());
        ASSERT_EQ(test::run(argv).status, 0);
        // A folder's member keeps the slash GNU tar stores it with.
        const std::string img = c.member == "img/" ? "img/" : "img";
        const char* names[] = {img.c_str(), "small.bin"};
        uint32_t sizes[2] = {};
        bool found[2] = {};
        int seen[2] = {};
        MemberKind kinds[2] = {};
        {
            PackageStream stream(stream_command(pkg).c_str());
            // This walk reports a link, a folder or a huge member through kinds and still returns
            // 0. The refusal comes from the calls for a single member below.
            ASSERT_EQ(tar_get_filesizes(stream.fd(), names, 2, sizes, found, seen, kinds), 0);
        }
        EXPECT_TRUE(found[0] && found[1]);
        EXPECT_EQ(kinds[0], c.kind);
        EXPECT_EQ(sizes[1], 1000u);
        if (c.kind == MemberKind::TooLarge)
            continue;  // the rest of the walks would read gigabytes
        // Cleared so that a text from an earlier case can't pass for this one. The regular member
        // must leave it empty.
        error_reason[0] = '\0';
        uint32_t size = 0;
        {
            PackageStream stream(stream_command(pkg).c_str());
            EXPECT_EQ(tar_get_filesize(stream.fd(), img.c_str(), &size), c.kind == MemberKind::Regular ? 0 : INSTALL_FAILED);
        }
        EXPECT_STREQ(error_reason, c.reason);
        {
            PackageStream stream(stream_command(pkg).c_str());
            EXPECT_EQ(tar_get_filesize(stream.fd(), "after.bin", &size), 0) << "the walk reads on past it";
            EXPECT_EQ(size, 10u);
        }
        if (c.kind == MemberKind::Regular)
            continue;
        error_reason[0] = '\0';
        write_file(flash, std::string(96 * 1024, '\xff'));
        int fd = devio_open(flash.c_str(), O_RDWR);
        uint32_t sum = 0;
        {
            PackageStream stream(stream_command(pkg).c_str());
            // With a length of 0, a link or a folder could pass for an empty image that was copied
            // in full. The copy must fail all the same, with the reason the size lookup gave.
            EXPECT_EQ(update_image_from_tarfd(fd, stream.fd(), 0, 0, img.c_str(), &sum, true), INSTALL_FAILED);
        }
        devio_close(fd);
        EXPECT_STREQ(error_reason, c.reason);
        EXPECT_EQ(read_file(flash), std::string(96 * 1024, '\xff'));
    }
    // The NAND list refuses a member whose size its entry cannot hold, at its header.
    std::string pkg = dir.path() + "/huge.img";
    // The member before the huge one is fine by itself, yet the answer must be a failure and not a
    // list of one entry.
    test::make_package(pkg, {"package2/a@10", "package2/huge%4G", "package2/b@10"});
    package_member list[PACKAGE_MEMBERS_MAX];
    error_reason[0] = '\0';
    {
        PackageStream stream(stream_command(pkg).c_str());
        EXPECT_EQ(tar_get_all_filesize(stream.fd(), list, PACKAGE_MEMBERS_MAX), INSTALL_FAILED);
    }
    EXPECT_STREQ(error_reason, "Member package2/huge is 4 GiB or larger!");
}

// An installation sizes an image from the member of exactly its name, stored once.
TEST(Package, MemberSizeIsOfTheExactNameOnly)
{
    // The signature comes before the image it belongs to, so a search that takes the first name
    // beginning with "package2/root.sqfs" would return 1024 instead of 3145728.
    const package_member list[] = {{"package2/root.sqfs.sig", 1024}, {"package2/root.sqfs", 3 << 20},
                                   {"package2/twice", 1},            {"package2/twice", 2},
                                   {"package2/res.img/", 0},         {"package2/res.img/a", 7},
                                   {"package2/res.img", 9}};
    struct Case {
        const char* name;
        // 0 for one member of that name, -1 for none, and the number of members when there are
        // several: "package2/twice" gives 2, with the size of the first.
        int answer;
        uint32_t size;
        int nested;  // members in a folder of that name
    } cases[] = {
        {"package2/root.sqfs", 0, 3 << 20, 0}, {"package2/root.sqfs.sig", 0, 1024, 0}, {"root.sqfs", -1, 0, 0},
        {"package2/root", -1, 0, 0},           {"package2/twice", 2, 1, 0},            {"package2/res.img", 0, 9, 2},
        {"package2/res", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t size = 0;
        // Starts at -1 to show that the count is written even when the name is not found. For
        // "package2/res.img" it is 2, from the folder entry and the file in it; for "package2/res"
        // it is 0, because the next character is not a slash.
        int nested = -1;
        EXPECT_EQ(find_member_size(7, list, c.name, &size, &nested), c.answer);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(nested, c.nested);
    }
}

TEST_F(PackageTest, Package2ListRefusesWhatDoesNotFit)
{
    std::vector<std::string> eleven;
    for (int i = 0; i < PACKAGE_MEMBERS_MAX + 1; i++)
        eleven.push_back("package2/m" + std::to_string(i) + "@1");
    // 129 characters with a single byte of data, so only the length of the name can be the reason
    // for the refusal.
    std::string long_name = "package2/" + std::string(120, 'n') + "@1";
    for (const auto& members : {eleven, std::vector<std::string>{long_name}}) {
        std::string pkg = dir.path() + "/many.img";
        test::make_package(pkg, members);
        // One entry longer than the limit passed to the call, which leaves room for the guard.
        package_member list[PACKAGE_MEMBERS_MAX + 1];
        list[PACKAGE_MEMBERS_MAX].size = 0xdeadbeef;  // a guard the walk must not reach
        PackageStream stream(stream_command(pkg).c_str());
        // Too many members or too long a name fails the whole call. A shortened list or name would
        // let the caller go on with a wrong picture of the package.
        EXPECT_EQ(tar_get_all_filesize(stream.fd(), list, PACKAGE_MEMBERS_MAX), INSTALL_FAILED);
        EXPECT_EQ(list[PACKAGE_MEMBERS_MAX].size, 0xdeadbeefu);
    }
}

TEST_F(PackageTest, FileCopiesChecksumsAndPositionedIo)
{
    std::string image = dir.path() + "/image";
    std::string bytes;
    // The values step by 7 and go through all 256 bytes before they repeat, so a copy shifted by a
    // few bytes would not compare equal.
    for (int i = 0; i < 1300; i++)
        bytes += static_cast<char>(i * 7);
    write_file(image, bytes);
    int fd = devio_open(flash.c_str(), O_RDWR);
    // Both start at 1 so that a copy which adds to them, or leaves them alone, is noticed: the
    // count would be 1301 or 1 instead of 1300.
    uint32_t sum = 1, count = 1;
    ASSERT_EQ(update_image_from_file(fd, 100, image.c_str(), &sum, &count), 0);
    EXPECT_EQ(count, 1300u);
    EXPECT_EQ(sum, sum_of(bytes));
    EXPECT_EQ(get_checksum_from_fd(fd, 100, 1300), sum_of(bytes));
    EXPECT_EQ(get_checksum_from_fd(fd, 0, 96 * 1024), sum_of(read_file(flash))) << "a sum of more than one read";
    // Only 10 bytes are left there, all 0xff, and a sum of just those would be 2550. The answer is
    // 0, so a short read can't pass for a result.
    EXPECT_EQ(get_checksum_from_fd(fd, 96 * 1024 - 10, 20), 0u) << "a sum past the end is no sum";

    // The region starts at byte 600 of the file and ends exactly at its end, 600 + 700 = 1300. The
    // region at 1000 further down asks for 400 bytes where 300 are left, and fails.
    ASSERT_EQ(update_image_from_file_region(fd, 8192, image.c_str(), 600, 700, &sum, &count), 0);
    EXPECT_EQ(count, 700u);
    EXPECT_EQ(sum, sum_of(bytes.substr(600)));
    // An empty region is a success with a count of 0, not an error.
    EXPECT_EQ(update_image_from_file_region(fd, 8192, image.c_str(), 0, 0, &sum, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(update_image_from_file_region(fd, 16384, image.c_str(), 1000, 400, &sum, &count), INSTALL_FAILED)
        << "the file ends before the region";
    EXPECT_EQ(update_image_from_file(fd, 0, (dir.path() + "/absent").c_str(), &sum, &count), INSTALL_FAILED);

    char word[4] = {};
    // Bytes 50 to 53 lie before the image at 100, so this write does not disturb the comparison at
    // the end. The read names its own offset and gets the same bytes back, although the write came
    // just before it.
    EXPECT_EQ(write_at(fd, 50, "\x12\x34\x56\x78", 4), 4);
    EXPECT_EQ(read_at(fd, 50, word, 4), 4);
    // A little-endian machine loads these four bytes as 0x78563412, and the swap gives back the
    // order in which they were written.
    EXPECT_EQ(swap32(*reinterpret_cast<uint32_t*>(word)), 0x12345678u);
    EXPECT_EQ(write_at(-1, 0, word, 4), INSTALL_FAILED);
    devio_close(fd);

    // Read only after the later calls, so it also shows that the empty region and the failed
    // copies left both images as they were.
    std::string written = read_file(flash);
    EXPECT_EQ(written.substr(100, 1300), bytes);
    EXPECT_EQ(written.substr(8192, 700), bytes.substr(600, 700));
}

TEST(PackageLookups, Tables)
{
    EXPECT_STREQ(get_mount_point(1), "/");
    EXPECT_STREQ(get_mount_point(2), "/usr/local/Resource");
    // Number 3 has an empty mount point, not a null one, whereas the tar option and the unlzma
    // pipe answer null for a value out of range.
    EXPECT_STREQ(get_mount_point(3), "");
    EXPECT_STREQ(get_mount_point(4), "/usr/local/etc");
    EXPECT_STREQ(get_tar_option(0), "-xf");
    EXPECT_STREQ(get_tar_option(1), "-axf");
    EXPECT_EQ(get_tar_option(2), nullptr);
    EXPECT_STREQ(get_unlzma_pipe(0), "");
    EXPECT_STREQ(get_unlzma_pipe(1), "| unlzma");
    EXPECT_EQ(get_unlzma_pipe(-1), nullptr);
    EXPECT_EQ(swap32(0x11223344), 0x44332211u);
    // 255 + 1 = 256. With signed bytes the sum would be 0.
    EXPECT_EQ(get_checksum("\xff\x01", 2), 0x100u);
}

TEST(PackageLookups, EraseSizeFromTheMtdTable)
{
    test::TempDir dir;
    std::string table = dir.path() + "/mtd";
    write_file(table, "dev:    size   erasesize  name\n"
                      "mtd1: 00100000 00010000 \"boot\"\n"
                      "mtd0:\n"
                      "mtd0: 00800000 00020000 \"flash\"\n");
    EXPECT_EQ(get_mtd_erasesize(table.c_str(), "mtd0:"), 0x20000u);
    // The field is hexadecimal, and this value differs from the 0x20000 that the next two lookups
    // fall back to, for a device not in the table and for a table that can't be opened.
    EXPECT_EQ(get_mtd_erasesize(table.c_str(), "mtd1:"), 0x10000u);
    EXPECT_EQ(get_mtd_erasesize(table.c_str(), "mtd7:"), 0x20000u);
    EXPECT_EQ(get_mtd_erasesize((dir.path() + "/absent").c_str(), "mtd0:"), 0x20000u);
    EXPECT_EQ(get_mtd_erasesize("/proc/mtd", "mtd0:"), 0x1000u) << "the sandbox's 4 KiB erase size";
}

TEST(PackageLookups, MtdInfoAnswersOnlyForNand)
{
    test::TempDir sim;
    // The simulated device is described by a file under this directory, so rewriting mtd/0 below
    // changes the kind of flash the lookup sees.
    setenv("PLAYER_SIM_DIR", sim.path().c_str(), 1);
    uint32_t erase = 0, page = 0, size = 0;
    write_file(sim.path() + "/mtd/0", "type 4\nsize 67108864\nerasesize 131072\nwritesize 2048\noobsize 64\n");
    // A null name stands for device 0. The out pointers may be null as well, as the call with only
    // page shows.
    EXPECT_EQ(get_mtd_info(nullptr, &erase, &page, &size), 0);
    EXPECT_EQ(erase, 131072u);
    EXPECT_EQ(page, 2048u);
    EXPECT_EQ(size, 67108864u);
    EXPECT_EQ(get_mtd_info("0", nullptr, &page, nullptr), 0);

    write_file(sim.path() + "/mtd/0", "type 3\nsize 65536\nerasesize 4096\nwritesize 1\noobsize 0\n");
    error_reason[0] = '\0';
    // A failure with no text tells the caller that the device is simply not NAND; a device that
    // can't be opened fails with a text. The reason is cleared first so that the two can be told
    // apart.
    EXPECT_EQ(get_mtd_info(nullptr, &erase, &page, &size), INSTALL_FAILED);
    EXPECT_STREQ(error_reason, "") << "a NOR device is no error";
    EXPECT_EQ(get_mtd_info("9", &erase, &page, &size), INSTALL_FAILED);
    EXPECT_STREQ(error_reason, "Open /dev/mtd/9 error!");
    unsetenv("PLAYER_SIM_DIR");
}

TEST(PackageCommands, ValuesReachTheShellAsOneWord)
{
    test::TempDir dir;
    std::string odd = dir.path() + "/a b;touch pwned;'\"$(touch pwned2)";
    write_file(odd, "x");
    EXPECT_EQ(remove_file(odd.c_str()), 0);
    // Checked apart from the status, since only the missing file proves that the whole odd name
    // arrived as one word. The two files looked for next are relative, as a touch started from
    // this process would create them in its working directory.
    EXPECT_NE(access(odd.c_str(), F_OK), 0);
    EXPECT_NE(access("pwned", F_OK), 0);
    EXPECT_NE(access("pwned2", F_OK), 0);

    std::string pkg = dir.path() + "/p;x.img";
    test::make_package(pkg, {"m e.txt:=hello"});
    char path[128];
    struct stat st;
    // The package name has a semicolon and the member a space, so both have to be quoted. On
    // success path and st describe the extracted file; for an absent member the answer is null.
    ASSERT_NE(extract_member_to_dir(dir.path().c_str(), pkg.c_str(), "m e.txt", path, sizeof path, &st), nullptr);
    EXPECT_EQ(read_file(path), "hello");
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(extract_member_to_dir(dir.path().c_str(), pkg.c_str(), "absent", path, sizeof path, &st), nullptr);

    char model[32];
    ASSERT_NE(get_model_string("echo", "model  one;two", model, sizeof model), nullptr);
    // Split into words, echo would join them again with a single space, and the semicolon would
    // end the command. The double space shows that the value stayed whole; echo's newline is gone
    // from the result.
    EXPECT_STREQ(model, "model  one;two");

    char command[16];
    // "rm -f " and the name come to 24 characters, more than the 16 bytes hold. The command is
    // refused and not cut, since a cut one would name a different file.
    EXPECT_FALSE(format_command(command, sizeof command, "rm -f %s", "a-rather-long-name"));
    EXPECT_STREQ(error_reason, "Command too long!");
}

}  // namespace
