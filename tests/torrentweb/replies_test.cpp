// replies_test.cpp: torrentweb's charset copy, the partition functions, the XML and HTML
// replies byte for byte, the status page and the job list (with the daemon stand-in), run
// inside the simulated player.
#include "charset.h"
#include "partition.h"
#include "replies.h"
#include "standin.h"
#include "tw_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What one captured writer left behind: status is its exit code from 0 to 255, or 128 plus the
// signal number if a signal ended it, so an abort (signal 6) gives 134.
struct Output {
    int status;
    std::string text;
};

// Runs a reply writer in a child process (some end the process) and answers what it wrote
// on standard output and its exit status.
Output capture(const std::function<void()>& writer)
{
    // mkstemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal; the same array then names the file to read and unlink.
    char path[] = "/tmp/tw-reply-XXXXXX";
    int fd = mkstemp(path);
    // Emptied before the fork, because the child gets a copy of any text still in stdout's buffer
    // and would flush it into the captured file ahead of the reply.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // From here on the child's standard output is the temporary file, also for a writer that
        // calls exit itself and never comes back to the lines below.
        dup2(fd, STDOUT_FILENO);
        writer();
        // _exit does not flush stdio, so without this a reply still in the buffer would be lost.
        // _exit is used so that the forked copy of the test program runs none of its exit
        // handlers.
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    // The wait comes before the read: only once the child has ended is its output complete.
    waitpid(pid, &status, 0);
    close(fd);
    std::string text = test::read_file(path);
    unlink(path);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// The reply's body after its CGI header.
std::string body(const std::string& reply)
{
    // Both header styles end in a line feed followed by a bare line feed ("\r\n\n" and "\n\n"), so
    // one search finds either. A reply without a header comes back whole.
    size_t end = reply.find("\n\n");
    return end == std::string::npos ? reply : reply.substr(end + 2);
}

void expect_well_formed(const std::string& xml)
{
    // With --noout xmllint prints nothing but its errors, and "-" makes it read the reply from
    // standard input. On a failure its message and the whole XML are shown.
    test::RunResult r = test::run({"xmllint", "--noout", "-"}, xml);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << xml;
}

std::string iconv_from(const std::string& charset, const std::string& bytes)
{
    // The expected text comes from the iconv program, so the codec under test is not checked
    // against its own table.
    test::RunResult r = test::run({"iconv", "-f", charset, "-t", "UTF-8"}, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The text in a block of exactly its bytes and terminator: a read past it is the sanitizer's.
std::string utf8_of(const char* charset, const std::string& bytes)
{
    // One input byte can grow to three: a stray lead byte becomes EF BF BD and 0x80 in GBK becomes
    // U+20AC. Three times the length plus 4 therefore also leaves room for the terminator.
    std::vector<char> out(bytes.size() * 3 + 4);
    std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    memcpy(text.get(), bytes.c_str(), bytes.size() + 1);
    // Only "GBK" is compared; every other name passed here is taken as BIG5.
    FontCharsetCodec::charset_convert(static_cast<char>(charset == std::string("GBK") ? CHARSET_GBK : CHARSET_BIG5),
                                      CHARSET_UTF8, text.get(), out.data(), static_cast<unsigned>(out.size()));
    return out.data();
}

bool in_player()
{
    // The simulated player is recognised by the presence of /sim/log alone.
    return access("/sim/log", F_OK) == 0;
}

}  // namespace

TEST(TwCharset, OwnTableAndGbkDecoder)
{
    // Only GBK and BIG5 have a mapping table, at index 0 and 1; the two other character sets asked
    // here answer -1.
    EXPECT_EQ(getMappingIndex(CHARSET_GBK), 0);
    EXPECT_EQ(getMappingIndex(CHARSET_BIG5), 1);
    EXPECT_EQ(getMappingIndex(CHARSET_UTF8), -1);
    EXPECT_EQ(getMappingIndex(CHARSET_CP1252), -1);

    // A byte that cannot be decoded gives code 0 but still length 1, even for an empty text or a
    // lead byte with nothing after it. The length is thus never 0 in these cases.
    struct Case { const char* bytes; int code; int length; };
    for (const Case& c : {Case{"\xB0\xA1", 0x554A, 2}, Case{"A", 0x41, 1}, Case{"\x80", 0x20AC, 1},
                          Case{"\xFF", 0, 1}, Case{"", 0, 1}, Case{"\xB0", 0, 1}}) {
        int length = 0;
        EXPECT_EQ(gbk2unicode(c.bytes, &length), c.code) << c.bytes;
        EXPECT_EQ(length, c.length) << c.bytes;
    }
    // Two characters of two bytes each become three bytes each: C4 E3 is U+4F60, written E4 BD A0,
    // and BA C3 is U+597D, written E5 A5 BD.
    EXPECT_EQ(utf8_of("GBK", "\xC4\xE3\xBA\xC3"), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(utf8_of("BIG5", "\xA4\x40"), "\xE4\xB8\x80");
    // A lone lead byte at the end is one unknown character, never a step over the end.
    EXPECT_EQ(utf8_of("GBK", "ab\xC4"), "ab\xEF\xBF\xBD");
    // A stray lead byte is one unknown character; the letter, digit, "/" or newline after it
    // stays, as iconv keeps it.
    EXPECT_EQ(utf8_of("GBK", "\x81" "1/\xFE\n" "x"), "\xEF\xBF\xBD" "1/\xEF\xBF\xBD\n" "x");
    // The literals are split because a \x escape takes in every hex digit that follows: "\x81A"
    // would be read as one oversized escape and not as the byte 81 and the letter A.
    EXPECT_EQ(utf8_of("BIG5", "CD\x81" "A\xFA" "b.avi"), "CD\xEF\xBF\xBD" "A\xEF\xBF\xBD" "b.avi");
    // Against iconv on real names.
    for (const char* text : {"中文电影合集 第一季", "你好，世界"}) {
        // The source text is UTF-8, so iconv first makes the GBK bytes; they then go back to UTF-8
        // both through the codec and through iconv, and the two results must agree.
        std::string gbk = test::run({"iconv", "-f", "UTF-8", "-t", "GBK"}, text).out;
        EXPECT_EQ(utf8_of("GBK", gbk), iconv_from("GBK", gbk));
    }
    std::string big5 = test::run({"iconv", "-f", "UTF-8", "-t", "BIG5"}, "繁體中文測試資料夾").out;
    EXPECT_EQ(utf8_of("BIG5", big5), iconv_from("BIG5", big5));
}

TEST(TwReplies, Texts)
{
    // One number is given to two unrelated functions, as a command and as a job state, which is
    // why 4 is "Delete" on one side and "seeding" on the other. Numbers outside either list fall
    // to "unknown" and "error".
    struct Case { int n; const char* cmd; const char* state; };
    for (const Case& c : {Case{0, "List", "inactive"}, Case{4, "Delete", "seeding"}, Case{5, "DeleteFile", "error"},
                          Case{7, "unknown", "error"}, Case{14, "set_setting", "error"},
                          Case{15, "unknown", "error"}, Case{16, "unknown", "error"}, Case{-1, "unknown", "error"}}) {
        EXPECT_STREQ(cmd_to_a(c.n), c.cmd) << c.n;
        EXPECT_STREQ(state_to_a(c.n), c.state) << c.n;
    }
    // Numbers above 100 are hard disks, with 100 taken off: 102 is HDD2. 100 itself still counts
    // as USB, and -1, which part_to_a answers for an unknown path, is NONE.
    EXPECT_EQ(storage_name(3), "USB3");
    EXPECT_EQ(storage_name(100), "USB100");
    EXPECT_EQ(storage_name(102), "HDD2");
    EXPECT_EQ(storage_name(-1), "NONE");
}

TEST(TwReplies, FreeSpaceText)
{
    // The unit follows the total size, not the free space: the same 262144 free blocks of 4096
    // bytes, exactly 1 GiB, read "1.00 G" on the 2 GB volume and "1024.00 M" on the 900 MB one.
    // The limit is a total above 1,000,000 KiB.
    struct Case { unsigned long bsize; uint64_t blocks, bfree; const char* text; };
    for (const Case& c : {
             Case{4096, 2000000000ull / 4096, 262144, "1.00 G"},        // 2 GB total: in G
             Case{4096, 900000000ull / 4096, 262144, "1024.00 M"},      // 900 MB total: in M
             Case{1024, 1000000, 1024, "1.00 M"},                       // exactly 1,000,000 KiB: M
             Case{4096, 2ull << 30, 1ull << 30, "4096.00 G"},           // 8 TiB: no 32-bit wrap
             Case{0, 0, 0, "0.00 M"}}) {                                // a failed query, zeroed
        struct statvfs st {};
        st.f_bsize = c.bsize;
        st.f_blocks = c.blocks;
        st.f_bfree = c.bfree;
        EXPECT_EQ(status_free_text(st), c.text) << c.blocks;
    }
}

TEST(TwReplies, ByteForByte)
{
    EXPECT_EQ(capture(html_header).text,
              "Content-Type:application/xml;\r\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<report>\r\n");
    // html_end ends the process itself, so it can only be tested through capture's child. The
    // third argument is the command number (1 is Pause) and the last is the result: 2 gives
    // "Error" and exit status 1.
    Output end = capture([] { html_end("Jobs Stopped.\n", 0, 1, 2); });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.text, "<operation><command>Pause</command><return>Error</return>\r\n"
                        "<string>Jobs Stopped.\n</string></operation>\r\n</report>\r\n");
    EXPECT_EQ(capture([] { html_end("x", 0, 7, 7); }).text,
              "<operation><command>unknown</command><return>Error</return>\r\n<string>x</string></operation>\r\n"
              "</report>\r\n");
    // The 34 characters skipped are "<operation><command>List</command>", and the 26 compared
    // reach to the "<" of the next element. Result 1 reads "Failed", where 2 and 7 read "Error".
    EXPECT_EQ(capture([] { html_end("x", 0, 0, 1); }).text.substr(34, 26), "<return>Failed</return>\r\n<");

    // The two time limits are shown in larger whole units with the rest dropped, as a division by
    // 60 does: a stored 1 comes out as 0 and 119 as 1. The other fields are printed as they are.
    bt_setting s{};
    s.upload = 50;
    s.download = 0;
    s.maxseedtime = 1;
    s.maxactivetr = 3;
    s.maxinactivetm = 119;
    s.autodelfinish = 1;
    const std::string head =
        "<operation><command>get_setting</command><return>OK</return></operation>\r\n<daemon>\r\n"
        "<upload>50</upload>\r\n<download>0</download>\r\n<maxseedtime>0</maxseedtime>\r\n"
        "<maxactivetr>3</maxactivetr>\r\n<maxinactivetm>1</maxinactivetm>\r\n<autodelfinish>1</autodelfinish>\r\n"
        "</daemon>\r\n<currstorage>\r\n";
    // With storage -1 the reply has neither a name in currstorage nor a storage block. With 102
    // below, the storage block is there even though the partition list is null.
    EXPECT_EQ(capture([&] { html_setting(s, nullptr, -1); }).text, head + "</currstorage>\r\n</report>\r\n");
    s.maxseedtime = 119;
    std::string h119 = head;
    // 14 is the length of "<maxseedtime>0", so just the tag and its digit are exchanged and the
    // rest of the head stays shared with the first case.
    h119.replace(h119.find("<maxseedtime>0"), 14, "<maxseedtime>1");
    EXPECT_EQ(capture([&] { html_setting(s, nullptr, 102); }).text,
              h119 + "<name>HDD2</name>\r\n</currstorage>\r\n<storage>\r\n</storage>\r\n</report>\r\n");

    // Partitions: each carries its own name; an unknown mount point is NONE.
    partition_item none{"/dev/x", "/mnt/x", 0, 0, nullptr};
    // The items live on the stack and are linked by hand, usb first and then none, so
    // free_partition must not be called on them. The reply keeps the list's order, and the b in
    // sdb1 makes the name USB2.
    partition_item usb{"/dev/sdb1", "/tmp/usbmounts/sdb1", 0, 1, &none};
    const std::string parts =
        "<partition>\r\n<name>USB2</name>\r\n<size>0</size>\r\n<btready>yes</btready>\r\n</partition>\n"
        "<partition>\r\n<name>NONE</name>\r\n<size>0</size>\r\n<btready>no</btready>\r\n</partition>\n";
    // The current storage's name is made from the number 3 alone: it reads USB3 although the list
    // holds only USB2 and an unknown mount point.
    EXPECT_EQ(capture([&] { html_setting(s, &usb, 3); }).text,
              h119 + "<name>USB3</name>\r\n</currstorage>\r\n<storage>\r\n" + parts + "</storage>\r\n</report>\r\n");
    // Both install replies start with this text but close differently: with a null list a line
    // break stands between </storage> and </report>, with a filled list there is none. The
    // comparison is by bytes, so both forms are spelled out.
    const std::string install_head =
        "<operation>\n<command>Display_install</command>\r\n<return>OK</return>\n</operation>\r\n<daemon>\r\n"
        "<status>inactive</status>\r\n</daemon>\r\n<storage>\r\n";
    EXPECT_EQ(capture([] { html_installbt(nullptr); html_done_body(); }).text,
              install_head + "</storage>\r\n</report>\r\n");
    EXPECT_EQ(capture([&] { html_installbt(&usb); html_done_body(); }).text,
              install_head + parts + "</storage></report>\r\n");
    // Without partitions html_nobt still writes one empty partition element, where html_installbt
    // writes none.
    EXPECT_EQ(capture([] { html_nobt(nullptr); html_done_body(); }).text,
              "<operation>\n<command>List</command>\r\n<return>OK</return>\n</operation>\r\n<daemon>\r\n"
              "<status>inactive</status>\r\n</daemon>\r\n<storage>\r\n<partition>\r\n</partition>\r\n</storage>\r\n"
              "</report>\r\n");
    // This writer closes storage and report itself, so no html_done_body follows it. The name HDD1
    // is taken from the path of the folder.
    EXPECT_EQ(capture([] { html_display_add("/hdd/volumes/HDD1/BT"); }).text,
              "<operation>\n<command>FileAdd</command>\r\n<return>OK</return>\n</operation>\r\n<daemon>\r\n"
              "<status>inactive</status>\r\n</daemon>\r\n<storage>\r\n<partition>\r\n<name>HDD1</name>\r\n"
              "<size>0</size>\r\n</partition>\n</storage></report>");

    // Every XML reply is well-formed once the header's report is closed where the caller does.
    for (const auto& w : std::vector<std::function<void()>>{
             [&] { html_setting(s, &usb, 3); }, [&] { html_setting(s, nullptr, -1); },
             [&] { html_installbt(&usb); html_done_body(); }, [] { html_display_add("/mnt/x"); },
             [&] { html_nobt(&usb); html_done_body(); }, [] { html_end("a\n", 0, 3, 0); }})
        expect_well_formed(body(capture([&] { html_header(); w(); }).text));

    // The message appears twice: inside the script its quotes and line feed are escaped so that
    // the string literal stays intact, while in the h4 heading it stands as given. The last
    // argument, 1, comes back as the exit status.
    Output post = capture([] { post_response("input error: \"Not\" a multipart form data\n", 0, 16, 1); });
    EXPECT_EQ(post.status, 1);
    EXPECT_EQ(post.text,
              "Content-Type:text/html;\r\n\n<html><head><title>torrent client webcontrol</title>\n"
              "<script language=\"javascript\">function k(){"
              "alert(\"input error: \\\"Not\\\" a multipart form data\\n,press OK to homepage\");"
              "window.location=\"/WebTorrentHome.html\";}</script>"
              "</head><body onLoad=\"k()\"><h4>input error: \"Not\" a multipart form data\n. You will automatically "
              "redirect to  webtorrenthome page</h4></body></html>");
    Output ok = capture([] { post_response_ok("ignored", 0, 6, 0); });
    EXPECT_EQ(ok.status, 0);
    // The whole output, CGI header included, is compared with a stored page, so any change to that
    // reply needs the data file changed with it.
    EXPECT_EQ(ok.text, test::read_file(test::source_dir() + "/tests/data/torrentweb/post_response_ok.html"));
}

// Fixture for tests that rewrite /proc/mounts and create volume folders. The folders are removed
// both before and after each test, so one that stopped half way leaves nothing for the next.
class TwStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_player())
            GTEST_SKIP() << "runs inside the simulated player only";
        // Saved before a test puts its own table there, since TearDown writes this copy back.
        mounts_ = test::read_file("/proc/mounts");
        tw::reset_player();
        for (const char* d : {"/usr/local/etc/hdd", "/tmp/usbmounts", "/tmp/btdownload"})
            fs::remove_all(d);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped the test. mounts_ is then still empty,
        // and /proc/mounts is left as it was.
        if (!mounts_.empty())
            test::write_file("/proc/mounts", mounts_);
        for (const char* d : {"/usr/local/etc/hdd", "/tmp/usbmounts", "/tmp/btdownload"})
            fs::remove_all(d);
    }
    // The text of /proc/mounts from before the test; empty means that nothing was saved and
    // nothing is to be restored.
    std::string mounts_;
};

TEST_F(TwStorage, PartitionNumbersAndList)
{
    // On USB the drive letter gives the number, b being 2, and only partition 1 counts, so sdb2 is
    // -1. A hard disk gives 100 plus its digit, so HDD3 is 103, and HDD0 or a missing digit is -1.
    struct Case { const char* path; int part; };
    for (const Case& c : {Case{"/tmp/usbmounts/sdb1/BT", 2}, Case{"/tmp/usbmounts/sdb2", -1},
                          Case{"/tmp/usbmounts/sd", -1}, Case{"/hdd/volumes/HDD3/x", 103},
                          Case{"/hdd/volumes/HDD0", -1}, Case{"/hdd/volumes/HDD", -1}, Case{"/mnt/x", -1},
                          Case{"/tmp/btdownload/BT", -1}})
        EXPECT_EQ(part_to_a(c.path), c.part) << c.path;
    // The first argument is the link's target, which need not exist. /tmp/btdownload gave -1 above
    // without the link; now the answer comes from the target, where the c in sdc1 is 3.
    fs::create_symlink("/tmp/usbmounts/sdc1", "/tmp/btdownload");
    EXPECT_EQ(part_to_a("/tmp/btdownload/BT"), 3);
    // Only the start of the path is compared, so a longer name beginning with /tmp/btdownload is
    // answered through the link as well.
    EXPECT_EQ(part_to_a("/tmp/btdownloadXYZ"), 3);

    // Two of the six lines are to be listed: sdb1, whose type ext3x still counts, and hda1. The
    // others drop out, among them sdc1, which is mounted outside the USB and hard disk folders,
    // and the line with too few fields.
    test::write_file("/proc/mounts",
                     "rootfs / rootfs rw 0 0\n"
                     "/dev/sda1 /tmp/usbmounts/sda1 ext2 rw 0 0\n"
                     "/dev/sdb1 /tmp/usbmounts/sdb1 ext3x ro,noatime 0 0\n"
                     "/dev/sdc1 /mnt/sdc1 vfat rw 0 0\n"
                     "short line\n"
                     "/dev/hda1 /hdd/volumes/HDD1 ntfs rw,noatime 0 0\n");
    // The list comes in the reverse order of the table, so the last line, HDD1, is its head. The
    // caller owns it and gives it back with free_partition.
    partition_item* list = list_partition();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->mount, "/hdd/volumes/HDD1");
    EXPECT_EQ(list->ro, 0);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->dev, "/dev/sdb1");
    EXPECT_EQ(list->next->ro, 1);
    EXPECT_EQ(list->next->next, nullptr);
    free_partition(list);
    test::write_file("/proc/mounts", "rootfs / rootfs rw 0 0\n");
    // No matching line gives a null list, not an empty item.
    EXPECT_EQ(list_partition(), nullptr);

    // Free KiB against the file system's own figures (statfs), and 0 where it cannot be asked.
    struct statvfs st {};
    ASSERT_EQ(statvfs("/tmp", &st), 0);
    // Other programs may write to /tmp between the two queries, so the figures may differ by 1e6 /
    // 1024, about 977 KiB.
    EXPECT_NEAR(static_cast<double>(part_free("/tmp")), static_cast<double>(st.f_bfree) * (st.f_bsize / 1024),
                1e6 / 1024);
    EXPECT_EQ(part_free("/no/such/dir"), 0);
}

// Free space counted in bytes: a FAT stick's 512-byte blocks count, large figures saturate.
TEST(TwFreeSpace, KibOfBlocks)
{
    // The rest is dropped: 3 blocks of 512 bytes are 1536 bytes, hence 1 KiB. The product may pass
    // 64 bits while the answer still fits: 65536 times 2^53 is 2^69 bytes, or 2^59 KiB. 4096 times
    // 2^62 would be 2^64 KiB, so it stops at INT64_MAX.
    struct Case { uint64_t block_size, free_blocks; int64_t kib; };
    for (const Case& c : {Case{512, 1000, 500}, Case{512, 1, 0}, Case{512, 3, 1}, Case{4096, 1000, 4000},
                          Case{1024, 7, 7}, Case{1, 1023, 0}, Case{1, 1024, 1}, Case{0, 99, 0},
                          Case{65536, uint64_t(1) << 53, int64_t(1) << 59}, Case{512, UINT64_MAX, INT64_MAX},
                          Case{4096, uint64_t(1) << 54, int64_t(1) << 56}, Case{4096, uint64_t(1) << 62, INT64_MAX},
                          Case{2048, (uint64_t(1) << 53) - 1, ((int64_t(1) << 53) - 1) * 2}})
        EXPECT_EQ(free_kib(c.block_size, c.free_blocks), c.kib) << c.block_size << " x " << c.free_blocks;
}

// A mount point with a blank, a tab or a backslash stands escaped in /proc/mounts: the list
// holds it as it is named, so its free space is found and shown.
TEST_F(TwStorage, EscapedMountPointsHaveTheirFreeSpace)
{
    const std::string dir = "/tmp/usbmounts/sdd1/my disk\tx\\y";
    // The folder must really exist under its unescaped name, or part_free below would answer 0.
    fs::create_directories(dir);
    // The doubled backslash puts the octal escapes into the file as text: 040 is the blank, 011
    // the tab and 134 the backslash itself. The second line has one in the device name, which has
    // to be decoded too.
    test::write_file("/proc/mounts", "/dev/sdd1 /tmp/usbmounts/sdd1/my\\040disk\\011x\\134y vfat rw 0 0\n"
                                     "/dev/my\\040stick /tmp/usbmounts/sde1 vfat rw 0 0\n");
    partition_item* list = list_partition();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->dev, "/dev/my stick");
    EXPECT_STREQ(list->next->mount, dir.c_str());
    EXPECT_GT(part_free(list->next->mount), 0);
    free_partition(list);
    // The install display (daemon down, set-up lock present) shows that partition's space.
    tw::SetupLock lock;
    test::RunResult r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7&op=10&opid=0"}});
    // sdd1 is USB4, d being the fourth letter. The searched text is 25 characters long, so at + 25
    // is the first digit of the size, and "0<" there would mean that no free space was found.
    const size_t at = r.out.find("<name>USB4</name>\r\n<size>");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.compare(at + 25, 2, "0<"), 0) << r.out;
}

TEST_F(TwStorage, StatusPage)
{
    for (const char* d : {"/usr/local/etc/hdd/volumes/HDD1", "/usr/local/etc/hdd/volumes/HDD2",
                          "/tmp/usbmounts/sda1"})
        fs::create_directories(d);
    // A link to nowhere: the volume shows up in the folder listing, but its file system cannot be
    // queried. This is the case behind the error line and the "0.00 M" checked below.
    fs::create_symlink("/no/such/volume", "/usr/local/etc/hdd/volumes/HDD3");

    test::RunResult down = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=5"}});
    EXPECT_EQ(down.status, 0);
    // rfind with position 0 can match only at the start, so this tests a prefix. Without the
    // daemon the torrent state is Busy, and without a session cookie the page ends with Auth NO.
    EXPECT_EQ(down.out.rfind("Content-Type: text/xml\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<report>\n"
                             "<operation>\n<return>OK</return>\n</operation>\n<Status>\n"
                             "<StatusItem><name>---</name></StatusItem>\n"
                             "<StatusTorrent><name>Busy</name></StatusTorrent>\n<Hdd>\n",
                             0),
              0u)
        << down.out;
    EXPECT_NE(down.out.find("<Usb>\n<UsbIndex>1</UsbIndex>\n<UsbPath>/tmp/usbmounts//sda1</UsbPath>\n"),
              std::string::npos);
    EXPECT_NE(down.out.find("error:/usr/local/etc/hdd/volumes//HDD3\n<Hdd>"), std::string::npos);
    EXPECT_NE(down.out.find("<HddFree>0.00 M</HddFree>"), std::string::npos);
    EXPECT_TRUE(down.out.ends_with("<Auth>NO</Auth>\n</Status>\n</report>\n"));
    expect_well_formed(body(down.out));

    // Each volume's path and free figure, against df on the same folder.
    std::istringstream in(down.out);
    // path keeps its value from one line to the next: a volume's path line comes before its free
    // line, which is then checked against that path.
    std::string line, path;
    int volumes = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("<HddPath>") || line.starts_with("<UsbPath>"))
            path = line.substr(9, line.size() - 19);
        // The tags around the path take 9 and 10 characters, 19 together. HDD3 is passed over
        // because df cannot answer for a link to nowhere.
        if ((line.starts_with("<HddFree>") || line.starts_with("<UsbFree>")) && path.find("HDD3") == std::string::npos) {
            test::RunResult df = test::run({"df", "-B1", "--output=size,used", path});
            std::istringstream d(df.out.substr(df.out.find('\n') + 1));
            double size = 0, used = 0;
            d >> size >> used;
            double shown = std::stod(line.substr(9));
            bool giga = line.find(" G<") != std::string::npos;
            // Size less used also counts the blocks reserved for root, as f_bfree does; df's
            // "avail" column would leave them out. 1048576 turns bytes into M, and a further 1024
            // into G.
            double expect = (size - used) / 1048576 / (giga ? 1024 : 1);
            EXPECT_NEAR(shown, expect, giga ? 1.0 : 50) << path;  // builds elsewhere write to the same disk
            EXPECT_EQ(giga, size / 1024 > 1000000) << path;
            volumes++;
        }
    }
    // HDD1, HDD2 and sda1. Without this count the loop would pass even if no free line had been
    // recognised.
    EXPECT_EQ(volumes, 3);

    tw::StandIn daemon;
    // What the request needs to count as logged in: the stored password hash, a session made just
    // now, its id in the cookie and the caller's address.
    test::write_file(tw::QUELMARIS + std::string("/session/sesspas"), tw::hash("735"));
    std::string id = tw::make_session(time(nullptr));
    test::RunResult up =
        tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=5"}, {"HTTP_COOKIE", "sesid=" + id},
                 {"REMOTE_ADDR", "127.0.0.1"}});
    EXPECT_NE(up.out.find("<StatusTorrent><name>Operating</name></StatusTorrent>\n"), std::string::npos) << up.out;
    EXPECT_TRUE(up.out.ends_with("<Auth>YES</Auth>\n</Status>\n</report>\n"));
}

// Takes over the skip, the clean folders and the restored mount table; the separate class only
// gives the job list tests their own suite name.
class TwJobList : public TwStorage {};

TEST_F(TwJobList, SortedFiguresAndNames)
{
    tw::StandIn daemon;
    const std::string gbk = test::run({"iconv", "-f", "UTF-8", "-t", "GBK"}, "中文电影合集 第一季").out;
    const std::string big5 = test::run({"iconv", "-f", "UTF-8", "-t", "BIG5"}, "繁體中文測試資料夾名稱").out;
    // The second job's folder lies on this path, so its space is a real figure; HDD2 is not
    // created here, and the third job shows 0.
    fs::create_directories("/tmp/usbmounts/sdb1");
    // Fetched list order is the reverse of the daemon's: the stand-in answers by number.
    daemon.add_job({{"name", "seed"}, {"state", "4"}, {"priority", "9"}, {"size", "1572864"}, {"got", "1572864"}});
    // These figures show the rounding: 2550 of 10000 is 25.5 and reads 25%; the 7450 bytes left at
    // 2 a second are 3725 seconds, written 1:2:5 without leading zeros; 3072 bytes a second are
    // 3.00 kB/s.
    daemon.add_job({{"name", gbk}, {"state", "3"}, {"priority", "1"}, {"dir", "/tmp/usbmounts/sdb1/BT"},
                    {"size", "10000"}, {"got", "2550"}, {"rate_down", "2"}, {"rate_up", "3072"}, {"peers", "4"}});
    daemon.add_job({{"name", big5}, {"state", "1"}, {"priority", "3"}, {"dir", "/hdd/volumes/HDD2/x"},
                    {"size", "100"}, {"got", "10"}});
    daemon.add_job({{"name", "stopped"}, {"state", "2"}});
    // The name mixes markup, control characters and a cut UTF-8 sequence at its end. Flag 64 is
    // none of the known ones, so the job reads as paused, while 8 is finished and 48 is waiting to
    // seed.
    daemon.add_job({{"name", "a<b&\"c'>\x01\tz\xC3"}, {"state", "0"}, {"flags", "64"}});
    daemon.add_job({{"name", "\xFF\xFF\xFF\xFF\xFF\xFF"}, {"state", "0"}, {"flags", "8"}});
    daemon.add_job({{"name", std::string(5000, 'n')}, {"state", "0"}, {"flags", "48"}, {"size", "-5"}, {"got", "5"}});

    test::RunResult r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Started and downloading jobs share a group with the higher priority first, so job 3 precedes
    // job 2. The seeding job comes after both despite its priority 9. The total of 7 also counts
    // the stopped job, which has no entry.
    const std::string expected =
        "Content-Type:application/xml;\r\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<report>\r\n"
        "<operation><command>List</command>\r\n<return>OK</return></operation>\r\n<daemon>\r\n"
        "<status>active</status>\r\n</daemon>\r\n<torrent><total>7</total>\r\n"
        "<job>\r\n<id>3</id>\r\n<priority>3</priority>\r\n<partition>HDD2</partition>\r\n<space>0</space>\r\n"
        "<name>" + iconv_from("BIG5", big5) + "</name>\n<status>started</status>\r\n<size>0.00</size>\r\n"
        "<downloaded>0.00</downloaded>\r\n<timeleft>99:99:99</timeleft>\r\n<percent>10%</percent>\r\n"
        "<dwrate>0.00 kB/s</dwrate>\r\n<uprate>0.00 kB/s</uprate>\r\n<npeers>0</npeers>\r\n</job>\r\n"
        "<job>\r\n<id>2</id>\r\n<priority>1</priority>\r\n<partition>USB2</partition>\r\n<space>" +
        std::to_string(part_free("/tmp/usbmounts/sdb1/BT")) + "</space>\r\n"
        "<name>" + iconv_from("GBK", gbk) + "</name>\n<status>downloading</status>\r\n<size>0.01</size>\r\n"
        "<downloaded>0.00</downloaded>\r\n<timeleft>1:2:5</timeleft>\r\n<percent>25%</percent>\r\n"
        "<dwrate>0.00 kB/s</dwrate>\r\n<uprate>3.00 kB/s</uprate>\r\n<npeers>4</npeers>\r\n</job>\r\n"
        "<job>\r\n<id>1</id>\r\n<priority>9</priority>\r\n<partition>NONE</partition>\r\n<space>0</space>\r\n"
        "<name>seed</name>\n<status>seeding</status>\r\n<size>1.50</size>\r\n<downloaded>1.50</downloaded>\r\n"
        "<timeleft>00:00:00</timeleft>\r\n<percent>100%</percent>\r\n"
        "<dwrate>0.00 kB/s</dwrate>\r\n<uprate>0.00 kB/s</uprate>\r\n<npeers>0</npeers>\r\n</job>\r\n";
    // Has to stop the test on failure: the substr that takes the rest would throw on a reply
    // shorter than the expected part.
    ASSERT_GE(r.out.size(), expected.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    // Group 2 (no known flag: paused), then wait seeding, then finished; the stopped job is not shown.
    const std::string rest = r.out.substr(expected.size());
    size_t paused = rest.find("<id>5</id>"), waiting = rest.find("<id>7</id>"), finished = rest.find("<id>6</id>");
    EXPECT_LT(paused, waiting);
    EXPECT_LT(waiting, finished);
    EXPECT_NE(rest.find("<status>inactive/paused</status>"), std::string::npos);
    EXPECT_NE(rest.find("<status>inactive/wait seeding</status>"), std::string::npos);
    EXPECT_EQ(rest.find("<id>4</id>"), std::string::npos);
    // Markup blanked, control characters blanked, a broken sequence replaced: still XML.
    EXPECT_NE(rest.find("<name>a b  c    z\xEF\xBF\xBD</name>\n"), std::string::npos) << rest;
    // The name of six FF bytes is replaced as a whole, not byte by byte.
    EXPECT_NE(rest.find("<name>unrecognized name</name>\n"), std::string::npos);
    // A name is cut after 4095 bytes, so 905 of the 5000 letters are missing.
    EXPECT_NE(rest.find("<name>" + std::string(4095, 'n') + "</name>\n"), std::string::npos);
    EXPECT_TRUE(rest.ends_with("</torrent></report>\r\n"));
    expect_well_formed(body(r.out));

    // One job by op 7.
    r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7&op=7&opid=1"}});
    // opid is the daemon's job number, not a place in the sorted list. A number that does not
    // exist is no error: the reply has a total of 0 and no job.
    EXPECT_NE(r.out.find("<torrent><total>1</total>\r\n<job>\r\n<id>1</id>"), std::string::npos) << r.out;
    r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7&op=7&opid=99"}});
    EXPECT_TRUE(r.out.ends_with("<torrent><total>0</total>\r\n</torrent></report>\r\n")) << r.out;
    expect_well_formed(body(r.out));

    // The daemon down: the report still closes.
    daemon.fault("refuse");
    r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7&op=13"}});
    EXPECT_EQ(r.out, "Content-Type:application/xml;\r\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                     "<report>\r\n</report>\r\n");
    expect_well_formed(body(r.out));
}

TEST_F(TwJobList, OrderWithinAGroup)
{
    // Each case: the jobs in the daemon's order (numbers 1, 2, ...) as {state, priority}, and
    // the numbers in the order listed. The fetched list is the reverse of the daemon's, and of
    // two jobs with equal group and priority the later fetched comes first: the daemon's order.
    struct Job { const char* state; const char* priority; };
    struct Case { std::vector<Job> jobs; std::vector<int> order; };
    // The last case has a priority of -1, which as an unsigned number is the largest there is, so
    // job 2 comes first. In the third case priority 7 leads, and the two seeding jobs follow the
    // active ones of equal priority.
    const std::vector<Case> cases = {
        {{{"3", "5"}, {"3", "5"}, {"3", "5"}}, {1, 2, 3}},
        {{{"4", "0"}, {"2", "0"}, {"4", "0"}}, {1, 3}},  // stopped jobs are not listed
        {{{"1", "2"}, {"3", "2"}, {"3", "7"}, {"4", "2"}, {"4", "2"}}, {3, 1, 2, 4, 5}},
        {{{"3", "5"}, {"3", "-1"}, {"1", "5"}}, {2, 1, 3}},  // priorities compared unsigned
    };
    for (const Case& c : cases) {
        tw::StandIn daemon;
        for (const Job& j : c.jobs)
            daemon.add_job({{"name", "job"}, {"state", j.state}, {"priority", j.priority}});
        const test::RunResult r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7"}});
        std::vector<int> order;
        // Collects the job numbers in the order they appear; 4 is the length of "<id>", and stoi
        // stops at the "<" behind the digits.
        for (size_t at = r.out.find("<id>"); at != std::string::npos; at = r.out.find("<id>", at + 1))
            order.push_back(std::stoi(r.out.substr(at + 4)));
        EXPECT_EQ(order, c.order) << r.out;
    }
}

TEST(TwJobNames, DetectorAnswersAndUtf8Test)
{
    EXPECT_EQ(Is_UTF8("plain ascii"), 1);
    // A continuation byte with no lead byte before it is refused, at the start of the text as well
    // as after a letter.
    EXPECT_EQ(Is_UTF8("\x80" "abc"), 0);
    EXPECT_EQ(Is_UTF8("a\xC3"), 1);       // a lead byte may end the text
    // A lead byte must be followed by a continuation byte unless the text ends there, so the same
    // C3 that passes at the end fails before a letter.
    EXPECT_EQ(Is_UTF8("\xC3" "a"), 0);
    EXPECT_EQ(Is_UTF8("\xE4\xB8\x80"), 1);
    EXPECT_EQ(Is_UTF8("a\x80"), 0);
}
