// jobs_test.cpp: the job operations against the daemon stand-in inside the player: the job
// list, adding torrents into their content directories, the operations on jobs, the limits,
// the remount of read-only partitions through the mount stand-in, and the set-up lock.
#include "btjobs.h"
#include "player.h"
#include "standin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Log of the commands the tests count. Lines pile up in it, so a step whose remounts matter
// empties it first.
const std::string CALLS = "/sim/log/calls.log";
// Tests overwrite this table to pose partitions as read-only or writable. SetUp keeps the text
// found there and TearDown puts it back.
const std::string MOUNTS = "/proc/mounts";
const std::string DL = "/tmp/dl";

std::vector<std::string> remounts()
{
    // Picks out only the remount commands. Searching with rfind from position 0 matches the start
    // of a line alone, so other commands in the log don't count.
    std::vector<std::string> found;
    std::istringstream in(test::read_file(CALLS));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("mount -o remount", 0) == 0)
            found.push_back(line);
    return found;
}

mode_t current_umask()
{
    // The mask can only be read by setting it, so it is 0 for a moment and then put back. A file
    // made by another thread in between would get unmasked permissions.
    mode_t m = umask(0);
    umask(m);
    return m;
}

class JobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log directory marks the simulated player. The check must come before anything else,
        // since the steps below delete directories and empty files at fixed paths. After a skip
        // mounts_ stays empty, which TearDown relies on.
        if (access("/sim/log", F_OK) != 0)
            GTEST_SKIP() << "runs inside the simulated player only";
        mounts_ = test::read_file(MOUNTS);
        test::write_file(CALLS, "");
        // Leftovers of an earlier test would change results: several tests expect the download
        // directory to be created by the call, or a mount point to hold nothing yet. remove_all
        // accepts paths that don't exist.
        for (const char* d : {"/tmp/dl", "/tmp/btdownload", "/mnt/usb1", "/mnt/usb10", "/tmp/torrents"})
            fs::remove_all(d);
        fs::create_directories("/tmp/torrents");
        daemon_ = std::make_unique<tw::StandIn>();
    }

    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too. The text is then empty, and writing it would
        // wipe the mount table of the machine the test was started on.
        if (!mounts_.empty())
            test::write_file(MOUNTS, mounts_);
    }

    // Puts the bytes in a file and returns its path, for calls that take a torrent by file name.
    // SetUp clears the directory, so tests may reuse the same names.
    std::string torrent(const std::string& file, const std::string& bytes)
    {
        std::string path = "/tmp/torrents/" + file;
        test::write_file(path, bytes);
        return path;
    }

    std::string mounts_;
    std::unique_ptr<tw::StandIn> daemon_;
};

// Follows the fields of three jobs from the daemon into the list, then sets apart three outcomes:
// one job asked for by number, a number nobody has, and an answer that can't be read.
TEST_F(JobsTest, ListsJobs)
{
    std::string long_name;
    for (int i = 0; i < 2500; i++)
        long_name += "\xC3\xA9";  // 5000 bytes: cut at a character boundary
    // The size is above 4294967295 on purpose: held in 32 bits, 5000000000 would come back as
    // 705032704.
    daemon_->add_job({{"name", "first"}, {"dir", "/mnt/usb1/BT"}, {"state", "3"}, {"size", "5000000000"},
                      {"got", "1234"}, {"up", "77"}, {"rate_down", "1000"}, {"rate_up", "20"}, {"peers", "4"},
                      {"priority", "2"}, {"flags", "40"}});
    // The daemon gives an error code in place of this job's directory. The job stays in the list,
    // and its dir field carries the text of code 8.
    daemon_->add_job({{"name", "second"}, {"state", "9"}, {"error_dir", "8"}});
    daemon_->add_job({{"name", long_name}, {"state", "4"}});

    bt_jobitems* jobs = bt_torrent_list(-1);
    ASSERT_NE(jobs, nullptr);
    ASSERT_EQ(jobs->count, 3);
    bt_jobitem* j = jobs->head;  // the reverse of the daemon's order
    EXPECT_EQ(j->num, 3);
    // Each character takes two bytes, so 4094 bytes are 2047 whole characters. One byte more would
    // be the first half of the next character.
    EXPECT_EQ(strlen(j->name), 4094u);
    EXPECT_EQ(std::string(j->name), long_name.substr(0, 4094));
    EXPECT_EQ(j->state, BT_SEEDING);
    j = j->next;
    EXPECT_EQ(j->num, 2);
    EXPECT_EQ(j->state, BT_ERROR);
    EXPECT_STREQ(j->dir, "no such torrent entry");
    j = j->next;
    EXPECT_EQ(j->num, 1);
    EXPECT_STREQ(j->name, "first");
    EXPECT_STREQ(j->dir, "/mnt/usb1/BT");
    EXPECT_EQ(j->state, BT_DOWNLOADING);
    EXPECT_EQ(j->content_size, 5000000000);
    EXPECT_EQ(j->content_got, 1234);
    EXPECT_EQ(j->total_up, 77);
    EXPECT_EQ(j->rate_down, 1000);
    EXPECT_EQ(j->rate_up, 20);
    EXPECT_EQ(j->peer_count, 4);
    EXPECT_EQ(j->priority, 2);
    EXPECT_EQ(j->flags, 40);
    EXPECT_EQ(j->next, nullptr);
    bt_free_jobs(jobs);
    // The request in bencode: the command, then a dictionary. The argument -1 goes out as "from"
    // 0, which asks for all jobs. The order of the twelve keys fixes the order of the values in
    // each answered item; the third and fourth are name and directory, as list_answer below
    // assumes.
    EXPECT_EQ(daemon_->bodies().back(), "l4:tgetd4:fromi0e4:keysli4ei14ei3ei2ei7ei11ei10ei16ei1ei0ei19ei20eeee");

    jobs = bt_torrent_list(2);
    ASSERT_NE(jobs, nullptr);
    EXPECT_EQ(jobs->count, 1);
    EXPECT_STREQ(jobs->head->name, "second");
    bt_free_jobs(jobs);
    jobs = bt_torrent_list(99);  // unknown: an empty list, not a failure
    ASSERT_NE(jobs, nullptr);
    EXPECT_EQ(jobs->count, 0);
    EXPECT_EQ(jobs->head, nullptr);
    bt_free_jobs(jobs);

    // The fault holds for one request. An unreadable answer gives null, unlike the empty list for
    // an unknown number, so callers can tell a failure from no jobs.
    daemon_->fault("garbage count=1");
    EXPECT_EQ(bt_torrent_list(-1), nullptr);
}

// What a job list holds in memory: its items and the blocks of their texts.
size_t list_bytes(const bt_jobitems* jobs)
{
    size_t bytes = sizeof *jobs;
    // malloc_usable_size gives what the allocator really set aside, so a large buffer behind a
    // one-letter name counts in full. For a null pointer it gives 0.
    for (const bt_jobitem* j = jobs->head; j; j = j->next)
        bytes += sizeof *j + malloc_usable_size(j->name) + malloc_usable_size(j->dir);
    return bytes;
}

// A job-list answer of n items of the twelve keys; pair(k) is key k's [kind, value].
std::string list_answer(int n, std::string (*pair)(int key))
{
    // All n items are the same, so one is built and then repeated. Each value is a pair of kind
    // and content: kind 0 is an error code, 1 a text, 2 a number.
    std::string item = "l";
    for (int k = 0; k < 12; k++)
        item += pair(k);
    item += "e";
    // The dictionary and its result list stay open here; the "ee" added on return closes both.
    std::string body = "d4:codei0e6:resultl";
    body.reserve(body.size() + item.size() * static_cast<size_t>(n) + 2);
    for (int i = 0; i < n; i++)
        body += item;
    return body + "ee";
}

// A hostile daemon's answer costs the list memory in proportion to its own size: texts are
// held in blocks of their length, never a fixed 4 KiB each (an 8 MiB answer of the smallest
// items would otherwise make a list of about 900 MiB).
TEST_F(JobsTest, ListMemoryStaysInProportionToTheAnswer)
{
    // pair is a plain function pointer, so the lambdas in the table must not capture anything.
    struct Case {
        const char* what;
        int items;
        std::string (*pair)(int key);
    };
    // In each row the keys at positions 2 and 3 are the texts and the other ten are numbers. The
    // rows stress different ratios: almost no text on the wire, texts that grow from a short code,
    // and names long enough to be cut.
    const Case cases[] = {
        {"the smallest items: numbers 0, empty name and dir", 20000,
         [](int k) { return std::string(k == 2 || k == 3 ? "i1e0:" : "i2ei0e"); }},
        {"error codes for name and dir (texts longer than their wire form)", 20000,
         [](int k) { return std::string(k == 2 || k == 3 ? "i0ei6e" : "i2ei0e"); }},
        {"names of 5000 bytes", 200,
         [](int k) { return k == 2 ? "i1e5000:" + std::string(5000, 'n') : std::string(k == 3 ? "i1e0:" : "i2ei7e"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = list_answer(c.items, c.pair);
        daemon_->fault("reply " + tw::hex(answer) + " count=1");
        bt_jobitems* jobs = bt_torrent_list(-1);
        ASSERT_NE(jobs, nullptr);
        EXPECT_EQ(jobs->count, c.items);
        // In the first case an item is 72 bytes on the wire: ten numbers of 6, two empty texts of
        // 5, and the list's two marks. With 20000 items the answer is 1440021 bytes, which allows
        // about 288 bytes of list per item. Two blocks of 4 KiB each would take over 8000.
        EXPECT_LE(list_bytes(jobs), 4 * answer.size()) << "list of " << list_bytes(jobs) << " bytes";
        bt_free_jobs(jobs);
    }
}

// The steps build on each other: every operation runs against the state the one before it left, so
// their order matters.
TEST_F(JobsTest, OperationsOnJobs)
{
    fs::create_directories(DL + "/album/cd1");
    test::write_file(DL + "/album/cd1/01.flac", "music");
    int stopped = daemon_->add_job({{"name", "a"}, {"state", "2"}});
    // The size after the colon matches the five bytes of "music" written above, so the job's file
    // agrees with the one on disk.
    int done = daemon_->add_job({{"name", "album"}, {"dir", DL + "/album"}, {"files", "cd1/01.flac:5"}, {"state", "4"}});

    // Start and pause are each called twice. The second call returns -1 as the job is already in
    // the wanted state, so a caller can't take -1 to mean only an unknown job.
    EXPECT_EQ(bt_torrent_start(stopped), 0);
    EXPECT_EQ(bt_torrent_start(stopped), -1);  // active already
    EXPECT_EQ(bt_torrent_pause(stopped), 0);
    EXPECT_EQ(bt_torrent_pause(stopped), -1);  // inactive already
    EXPECT_EQ(bt_torrent_set_priority(stopped, 7), 0);
    EXPECT_EQ(daemon_->jobs()[0]["priority"], "7");
    EXPECT_EQ(bt_torrent_set_priority(99, 1), -1);
    // A job number travels as its unsigned 32 bits, negative ones too; the daemon knows none.
    EXPECT_EQ(bt_torrent_start(-1), -1);
    EXPECT_EQ(daemon_->bodies().back(), "l5:starti4294967295ee");
    EXPECT_EQ(bt_torrent_set_priority(INT32_MIN, 3), -1);
    EXPECT_EQ(daemon_->bodies().back(), "l4:sprid4:fromli2147483648ee4:keysli3eeee");

    EXPECT_EQ(bt_torrent_del(stopped), 0);
    EXPECT_EQ(bt_torrent_del(stopped), -1);
    // Unlike the plain removal above, this one is also expected to delete the job's content, which
    // the check on the file below confirms.
    EXPECT_EQ(bt_torrent_del_taskfile(done), 0);
    EXPECT_TRUE(daemon_->jobs().empty());
    EXPECT_FALSE(fs::exists(DL + "/album/cd1/01.flac"));

    // A round trip through the daemon. got begins as zeros, so a field that wasn't filled in shows
    // up, save the second, which is 0 in set as well. memcmp compares the whole struct, so padding
    // added to it later could make equal settings differ.
    bt_setting set = {200, 0, 60, 5, 1200, 1}, got = {};
    EXPECT_EQ(bt_torrent_ssetting(&set), 0);
    EXPECT_EQ(bt_torrent_gsetting(&got), 0);
    EXPECT_EQ(memcmp(&set, &got, sizeof set), 0);
    EXPECT_EQ(bt_torrent_ver(), 9);
    // A second value shows that the version is asked of the daemon each time and is neither fixed
    // nor remembered.
    daemon_->control("set version=12");
    EXPECT_EQ(bt_torrent_ver(), 12);

    EXPECT_EQ(bt_torrent_kill(1), 0);
    // The daemon must be gone before the last call, which could otherwise still get an answer.
    EXPECT_EQ(daemon_->wait_exit(5000), 0);
    EXPECT_EQ(bt_torrent_ver(), -1);
}

TEST_F(JobsTest, DaemonNotRunning)
{
    // From here on nothing answers. Each call must say so in its own way: null, -1, or the code
    // for no daemon.
    daemon_.reset();
    std::string t = torrent("one.torrent", tw::torrent_file("one"));
    bt_setting s = {};
    int code = 0;
    EXPECT_EQ(bt_torrent_list(-1), nullptr);
    EXPECT_EQ(bt_torrent_add(t.c_str(), nullptr), BT_ADD_NO_DAEMON);
    EXPECT_EQ(bt_torrent_start(1), -1);
    EXPECT_EQ(bt_torrent_pause(1), -1);
    EXPECT_EQ(bt_torrent_del(1), -1);
    EXPECT_EQ(bt_torrent_del_taskfile(1), -1);
    EXPECT_EQ(bt_torrent_set_priority(1, 1), -1);
    EXPECT_EQ(bt_torrent_kill(1), -1);
    EXPECT_EQ(bt_torrent_ver(), -1);
    EXPECT_EQ(bt_torrent_gsetting(&s), -1);
    EXPECT_EQ(bt_torrent_ssetting(&s), -1);
    EXPECT_EQ(bt_torrent_id(1, &code), nullptr);
    EXPECT_EQ(code, BT_ADD_NO_DAEMON);
    // bt_connect leaves its reason in errno, which has to be read before another library call
    // changes it.
    EXPECT_EQ(bt_connect(), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(JobsTest, AddsIntoContentDirectories)
{
    // Made by mktorrent: one file goes to the root itself, several to root/name.
    test::write_file("/tmp/src/Album/01.flac", std::string(40000, '1'));
    test::write_file("/tmp/src/Album/02.flac", std::string(30000, '2'));
    test::write_file("/tmp/src/disc.iso", std::string(50000, 'd'));
    for (const char* name : {"Album", "disc.iso"}) {
        // The expected sizes further down follow from the files just written: 50000 for the image,
        // and 40000 + 30000 = 70000 for the album.
        test::RunResult r = test::run({"mktorrent", "-a", "http://tracker.example/announce", "-o",
                                       std::string("/tmp/torrents/") + name + ".torrent", std::string("/tmp/src/") + name});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Trailing slashes and spaces are trimmed, so this names /tmp/dl. SetUp removed that directory
    // and this add creates it; the next one finds it in place.
    EXPECT_EQ(bt_torrent_add("/tmp/torrents/disc.iso.torrent", "/tmp/dl/ /"), BT_ADD_OK);
    EXPECT_EQ(bt_torrent_add("/tmp/torrents/Album.torrent", "/tmp/dl"), BT_ADD_OK);
    std::vector<tw::Fields> jobs = daemon_->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["dir"], "/tmp/dl");
    EXPECT_EQ(jobs[0]["size"], "50000");
    EXPECT_EQ(jobs[1]["dir"], "/tmp/dl/Album");
    EXPECT_EQ(jobs[1]["size"], "70000");
    struct stat st;
    ASSERT_EQ(stat("/tmp/dl/Album", &st), 0);
    // The new directory gets full permissions less the umask, for example 0755 with a umask of
    // 022. The mask 07777 drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~current_umask());
    std::string body = daemon_->bodies().back();
    std::string file = test::read_file("/tmp/torrents/Album.torrent");
    // The torrent travels as the exact bytes of its file, and the daemon gets the final content
    // directory, name included, not the root that was passed in.
    EXPECT_EQ(body, "l3:addd7:content13:/tmp/dl/Album7:torrent" + std::to_string(file.size()) + ":" + file + "ee");

    // A name that is not UTF-8 is cleaned before it names the directory.
    std::string t = torrent("latin.torrent", tw::torrent_file("Caf\xE9 \x80", {{"a", 10}, {"b", 10}}));
    EXPECT_EQ(bt_torrent_add(t.c_str(), "/tmp/dl"), BT_ADD_OK);
    // 0xE9 opens a three-byte character that the space doesn't continue, and 0x80 can't open one.
    // Each turns into U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_TRUE(fs::is_directory("/tmp/dl/Caf\xEF\xBF\xBD \xEF\xBF\xBD"));
    // name.utf-8 is preferred.
    std::string u = tw::torrent_file("plain", {{"a", 10}, {"b", 10}});
    // Replaces the 13 bytes of the name entry with the same entry and a second one. "name.utf-8"
    // sorts right after "name", so the keys stay in order, as the torrent check demands.
    u.replace(u.find("4:name5:plain"), 13, "4:name5:plain10:name.utf-84:\xC3\xBCni");
    EXPECT_EQ(bt_torrent_add(torrent("utf.torrent", u).c_str(), "/tmp/dl"), BT_ADD_OK);
    EXPECT_TRUE(fs::is_directory("/tmp/dl/\xC3\xBCni"));

    // Without a directory the default download directory is the root.
    EXPECT_EQ(bt_torrent_add(torrent("d.torrent", tw::torrent_file("d")).c_str(), nullptr), BT_ADD_OK);
    // A torrent of one file gets no directory of its own, so the content directory is the default
    // root itself.
    EXPECT_EQ(daemon_->jobs().back()["dir"], "/tmp/btdownload");
}

TEST_F(JobsTest, AddFailures)
{
    std::string one = torrent("one.torrent", tw::torrent_file("one"));
    fs::create_directories(DL);
    // Known codes of the daemon map to results of their own and the remaining ones to
    // BT_ADD_OTHER. An answer that can't be read or breaks off counts as no daemon, the same as
    // code 1.
    const std::pair<std::string, int> daemon_codes[] = {
        {"code 3", BT_ADD_BAD_TORRENT}, {"code 1", BT_ADD_NO_DAEMON}, {"code 2", BT_ADD_BAD_DIR},
        {"code 11", BT_ADD_EXISTS},     {"code 13", BT_ADD_TOO_MANY}, {"code 5", BT_ADD_OTHER},
        {"code 9", BT_ADD_OTHER},       {"garbage", BT_ADD_NO_DAEMON}, {"close-half", BT_ADD_NO_DAEMON},
    };
    for (const auto& [fault, want] : daemon_codes) {
        daemon_->fault(fault + " count=1");
        EXPECT_EQ(bt_torrent_add(one.c_str(), DL.c_str()), want) << fault;
    }

    // The faulted calls above added no job, so this torrent is still new to the daemon. Only the
    // second add finds it there.
    EXPECT_EQ(bt_torrent_add(one.c_str(), DL.c_str()), BT_ADD_OK);
    EXPECT_EQ(bt_torrent_add(one.c_str(), DL.c_str()), BT_ADD_EXISTS);
    // One job is held already, so a limit of one refuses the next torrent, though it is a
    // different one.
    daemon_->control("set max_torrents=1");
    EXPECT_EQ(bt_torrent_add(torrent("two.torrent", tw::torrent_file("two")).c_str(), DL.c_str()), BT_ADD_TOO_MANY);

    // Forgets the requests made so far, so that the check at the end speaks only for the refusals
    // below.
    daemon_->clear_requests();
    EXPECT_EQ(bt_torrent_add(one.c_str(), "/"), BT_ADD_BAD_DIR);                 // trims to nothing
    EXPECT_EQ(bt_torrent_add(one.c_str(), "/tmp/none/deeper"), BT_ADD_BAD_DIR);  // one level only
    EXPECT_FALSE(fs::exists("/tmp/none"));
    EXPECT_EQ(bt_torrent_add(one.c_str(), ("/tmp/" + std::string(5000, 'x')).c_str()), BT_ADD_BAD_DIR);
    EXPECT_EQ(bt_torrent_add("/tmp/torrents/missing.torrent", DL.c_str()), BT_ADD_BAD_TORRENT);
    EXPECT_EQ(bt_torrent_add(torrent("junk.torrent", "d4:junke").c_str(), DL.c_str()), BT_ADD_BAD_TORRENT);
    std::string big = tw::torrent_file("big");
    big.insert(big.size() - 1, "7:zpadding" + std::to_string(2097152) + ":" + std::string(2097152, 'z'));
    EXPECT_EQ(bt_torrent_add(torrent("big.torrent", big).c_str(), DL.c_str()), BT_ADD_BAD_TORRENT);
    EXPECT_TRUE(daemon_->frames().empty());  // none of these reached the daemon
}

TEST_F(JobsTest, HostileTorrentsStayInTheDownloadArea)
{
    fs::create_directories(DL);
    // Built with an explicit length, because a string literal would end at the NUL and add
    // nothing.
    std::string nul(1, '\0');
    // All have two files, since only then does the name become a directory. The NUL case looks
    // like a plain "ok" to code that stops at the first zero byte. In the last two a cut-off
    // character is dropped by cleaning, so a name that is harmless as raw bytes turns into nothing
    // or into "..", and has to be judged after cleaning too.
    const std::vector<std::string> hostile = {
        tw::torrent_file("..", {{"a", 1}, {"b", 1}}),
        tw::torrent_file(".", {{"a", 1}, {"b", 1}}),
        tw::torrent_file("../../escape", {{"a", 1}, {"b", 1}}),
        tw::torrent_file("ok" + nul + "/../../escape", {{"a", 1}, {"b", 1}}),
        tw::torrent_file("ok", {{"../../escape", 1}, {"b", 1}}),
        tw::torrent_file("ok", {{"a/./b", 1}, {"b", 1}}),
        tw::torrent_file("\xE2", {{"a", 1}, {"b", 1}}),    // cleaned to nothing
        tw::torrent_file("..\xE2", {{"a", 1}, {"b", 1}}),  // cleaned to ".."
    };
    for (size_t i = 0; i < hostile.size(); i++) {
        std::string t = torrent("hostile" + std::to_string(i) + ".torrent", hostile[i]);
        EXPECT_EQ(bt_torrent_add(t.c_str(), DL.c_str()), BT_ADD_BAD_TORRENT) << i;
    }
    EXPECT_TRUE(daemon_->frames().empty());
    EXPECT_TRUE(fs::is_empty(DL));
    // Where the names would lead if followed: /tmp/dl/ok/../../escape is /tmp/escape, and
    // /tmp/dl/../../escape is /escape.
    EXPECT_FALSE(fs::exists("/tmp/escape"));
    EXPECT_FALSE(fs::exists("/escape"));
}

TEST_F(JobsTest, RemountsTheReadOnlyPartitionThatHoldsThePath)
{
    fs::create_directories("/mnt/usb1");
    fs::create_directories("/mnt/usb10");
    // A table with the usual fields: device, mount point, type, options. A space in a mount point
    // is written as \040 and must be decoded before it is compared or passed on. The last line has
    // too few fields and must not upset the reading.
    test::write_file(MOUNTS,
                     "rootfs / rootfs rw 0 0\n"
                     "tmpfs /tmp tmpfs ro 0 0\n"
                     "/dev/sdb1 /mnt/usb1 vfat ro,noatime 0 0\n"
                     "/dev/sdb10 /mnt/usb10 vfat rw 0 0\n"
                     "/dev/sdc1 /mnt/my\\040disk vfat ro 0 0\n"
                     "/dev/sdd1 /mnt/a;touch\\040/tmp/pwned;$(touch\\040/tmp/pwned2) vfat ro 0 0\n"
                     "broken line\n");
    // Pairs of a path and the one command it should cause, or none. A mount point holds a path
    // only at a component boundary: /mnt/usb1x is not below /mnt/usb1 and falls to the writable
    // root.
    const std::pair<std::string, std::string> cases[] = {
        {"/mnt/usb1/dl", "mount -o remount rw /mnt/usb1"},
        {"/mnt/usb1", "mount -o remount rw /mnt/usb1"},
        {"/mnt/usb10/dl", ""},  // sdb10 is not sdb1
        {"/mnt/usb1x", ""},
        {"/x/mnt/usb1", ""},    // held by the root, which is read-write
        {"/tmp/dl", "mount -o remount rw /tmp"},
        {"/tmp/btdownload/BT", ""},  // the default download directory is never remounted
        {"/mnt/my disk/BT", "mount -o remount rw /mnt/my disk"},
        {"/mnt/a;touch /tmp/pwned;$(touch /tmp/pwned2)/x",
         "mount -o remount rw /mnt/a;touch /tmp/pwned;$(touch /tmp/pwned2)"},
    };
    for (const auto& [path, want] : cases) {
        test::write_file(CALLS, "");
        // The result is 0 whether a remount was made or none was needed; only the log tells the
        // two apart.
        EXPECT_EQ(bt_remount_partition(path.c_str()), 0) << path;
        std::vector<std::string> calls = remounts();
        EXPECT_EQ(calls, want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want}) << path;
    }
    // The mount point with shell syntax in it must reach the mount command as plain text. Had a
    // shell read it, these files would exist.
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    EXPECT_FALSE(fs::exists("/tmp/pwned2"));

    // Of two mounts on one point the later is the one in use.
    test::write_file(MOUNTS, "/dev/sdb1 /mnt/usb1 vfat ro 0 0\n/dev/sdb1 /mnt/usb1 vfat rw 0 0\n");
    test::write_file(CALLS, "");
    EXPECT_EQ(bt_remount_partition("/mnt/usb1/dl"), 0);
    EXPECT_TRUE(remounts().empty());

    // A directory missing on a read-only partition: remounted, then created.
    test::write_file(MOUNTS, "/dev/sdb1 /mnt/usb1 vfat ro 0 0\n");
    test::write_file(CALLS, "");
    EXPECT_EQ(bt_check_dir("/mnt/usb1/BT"), 0);
    EXPECT_EQ(remounts().size(), 1u);
    EXPECT_TRUE(fs::is_directory("/mnt/usb1/BT"));
    test::write_file(CALLS, "");
    EXPECT_EQ(bt_check_dir("/mnt/usb1/BT"), 0);  // exists on a writable file system: nothing to do
    EXPECT_TRUE(remounts().empty());
}

TEST_F(JobsTest, FailedRemountIsReported)
{
    fs::create_directories("/mnt/usb1");
    test::write_file(MOUNTS, "/dev/sdb1 /mnt/usb1 vfat ro 0 0\n/dev/sdd1 /mnt/rocard vfat ro 0 0\n");

    // The partition that stands for read-only media: a remount that leaves it read-only fails.
    test::write_file(CALLS, "");
    EXPECT_EQ(bt_check_dir("/mnt/rocard"), -1);
    // The remount was tried, so the failure above comes from the directory still being read-only
    // afterwards.
    EXPECT_EQ(remounts(), std::vector<std::string>{"mount -o remount rw /mnt/rocard"});
    test::write_file(MOUNTS, "rootfs / rootfs rw 0 0\n");  // the table does not know it as read-only
    // With no read-only entry in the table there is nothing to remount, yet the call still fails:
    // the table's word alone doesn't make a directory count as writable.
    EXPECT_EQ(bt_check_dir("/mnt/rocard"), -1);
    test::write_file(MOUNTS, "/dev/sdb1 /mnt/usb1 vfat ro 0 0\n");

    // A mount tool that fails: no directory is created, the add does not go on.
    test::write_file("/tmp/failbin/mount", "#!/bin/sh\necho \"mount $*\" >> /sim/log/calls.log\nexit 32\n");
    chmod("/tmp/failbin/mount", 0755);
    // Kept as a copy, since setenv may invalidate the text getenv points to. The old value must be
    // put back below because later tests run in the same process; the checks in between are
    // EXPECTs, so none of them leaves early.
    std::string path = getenv("PATH");
    setenv("PATH", ("/tmp/failbin:" + path).c_str(), 1);
    EXPECT_EQ(bt_remount_partition("/mnt/usb1/BT"), -1);
    EXPECT_EQ(bt_check_dir("/mnt/usb1/BT"), -1);
    EXPECT_FALSE(fs::exists("/mnt/usb1/BT"));
    std::string t = torrent("one.torrent", tw::torrent_file("one"));
    // The directory is settled before the daemon is asked, so a failed remount ends the add with
    // no request sent.
    EXPECT_EQ(bt_torrent_add(t.c_str(), "/mnt/usb1/BT"), BT_ADD_BAD_DIR);
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(daemon_->frames().empty());

    test::write_file("/tmp/dl-file", "x");
    EXPECT_EQ(bt_check_dir("/tmp/dl-file"), -1);  // not a directory
}

TEST_F(JobsTest, TorrentOfAJob)
{
    std::string t = torrent("album.torrent", tw::torrent_file("album", {{"cd1/01.flac", 30000}, {"cover.jpg", 100}}));
    ASSERT_EQ(bt_torrent_add(t.c_str(), "/tmp/dl"), BT_ADD_OK);
    // Takes the number the daemon gave the job, not an assumed one.
    int num = std::stoi(daemon_->jobs()[0]["num"]);
    // Starts as 1, so that the 0 expected on success must have been written by the call.
    int code = 1;
    bt_torrentinfo* info = bt_torrent_id(num, &code);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(info->name, "album");
    EXPECT_EQ(info->nfiles, 2);
    EXPECT_STREQ(info->files->name, "cd1/01.flac");
    EXPECT_EQ(info->files->content_size, 30000);
    EXPECT_STREQ(info->files->next->name, "cover.jpg");
    bt_free_file(info);

    // Here -1 is a bad number, while bt_torrent_list takes it to mean all jobs.
    EXPECT_EQ(bt_torrent_id(-1, &code), nullptr);
    EXPECT_EQ(code, BT_ID_BAD_NUMBER);
    EXPECT_EQ(bt_torrent_id(99, &code), nullptr);  // no such job: no file
    EXPECT_EQ(code, BT_ADD_BAD_TORRENT);
}

// Of the items of a tget answer only "no such torrent entry" (8) is left out, as a job that is
// gone; any other item error fails the job list and the lookup of a job's torrent file.
TEST_F(JobsTest, ItemErrorsFailAllButAGoneJob)
{
    std::string item = "l";
    for (int k = 0; k < 12; k++)
        item += k == 2 || k == 3 ? "i1e1:7" : "i2ei7e";  // every number 7, name and dir "7"
    item += "e";
    // An item of the result is either a list of twelve pairs or a bare integer, which is an error
    // code for the whole item.
    auto answer = [](const std::string& items) { return "d4:codei0e6:resultl" + items + "ee"; };
    // Two items come in but the list counts one: the job that is gone leaves no gap and no error.
    daemon_->fault("reply " + tw::hex(answer("i8e" + item)) + " count=1");
    bt_jobitems* jobs = bt_torrent_list(-1);
    ASSERT_NE(jobs, nullptr);
    EXPECT_EQ(jobs->count, 1);
    EXPECT_EQ(jobs->head->num, 7);
    bt_free_jobs(jobs);
    // The error stands before the good item, after it, or inside it. All pairs here are 6 bytes
    // long, so substr(7) drops the "l" and the first pair, and the last case puts error 4 in place
    // of the job's number.
    for (const std::string& items : {"i4e" + item, item + "i9e", item + "i1e", "li0ei4e" + item.substr(7)}) {
        daemon_->fault("reply " + tw::hex(answer(items)) + " count=1");
        EXPECT_EQ(bt_torrent_list(-1), nullptr) << items;
    }
    struct Case { std::string items; int code; };
    // Code 8 means a gone job only when it stands for the whole item. Inside an item, or with no
    // item at all, the answer counts as unusable and gives the code for no daemon.
    for (const Case& c : {Case{"i8e", BT_ADD_BAD_TORRENT}, Case{"i4e", BT_ADD_NO_DAEMON}, Case{"i13e", BT_ADD_NO_DAEMON},
                          Case{"li0ei8ee", BT_ADD_NO_DAEMON}, Case{"", BT_ADD_NO_DAEMON}}) {
        daemon_->fault("reply " + tw::hex(answer(c.items)) + " count=1");
        int code = 0;
        EXPECT_EQ(bt_torrent_id(1, &code), nullptr) << c.items;
        EXPECT_EQ(code, c.code) << c.items;
    }
}

TEST(SetupLock, TestedAndReleased)
{
    // The semaphore is found by a fixed key across the whole IPC namespace, so outside the player
    // this test could disturb one that is really in use.
    if (access("/sim/log", F_OK) != 0)
        GTEST_SKIP() << "runs inside the simulated player only (its own IPC namespace)";
    // With no semaphore in place the test reports 0, and both operations fail without creating
    // one.
    EXPECT_EQ(bt_torrent_setuplock_OK(), 0);
    EXPECT_EQ(bt_torrent_setuplock_release(), -1);
    EXPECT_EQ(bt_torrent_setuplock_lock(), -1);
    {
        // Holds a semaphore with the value 0 for this block; once the block ends it is gone again,
        // as the check after it shows. Release adds one and lock takes one, so lock is called only
        // after a release.
        tw::SetupLock lock(0);
        EXPECT_EQ(bt_torrent_setuplock_OK(), 1);
        EXPECT_EQ(bt_torrent_setuplock_release(), 0);
        EXPECT_EQ(lock.value(), 1);
        EXPECT_EQ(bt_torrent_setuplock_lock(), 0);
        EXPECT_EQ(lock.value(), 0);
        // The failure message goes to standard output, so it is captured around this one call.
        testing::internal::CaptureStdout();
        EXPECT_EQ(bt_torrent_setuplock_init(), -1);  // exists already
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to alloc a semid for bt\n");
    }
    EXPECT_EQ(bt_torrent_setuplock_OK(), 0);
    ASSERT_EQ(bt_torrent_setuplock_init(), 0);
    EXPECT_EQ(bt_torrent_setuplock_OK(), 1);
    EXPECT_EQ(bt_torrent_setuplock_lock(), 0);  // made with the value 1
    semctl(semget(BT_SETUPLOCK_KEY, 0, 0), 0, IPC_RMID);

    // The stand-in makes and removes it for tests that drive the program from outside.
    tw::StandIn daemon;
    daemon.control("setuplock create value=2");
    EXPECT_EQ(bt_torrent_setuplock_OK(), 1);
    EXPECT_EQ(bt_torrent_setuplock_release(), 0);
    EXPECT_EQ(daemon.control("setuplock value"), "value=3\n");
    daemon.control("setuplock remove");
    EXPECT_EQ(bt_torrent_setuplock_OK(), 0);
}

}  // namespace
