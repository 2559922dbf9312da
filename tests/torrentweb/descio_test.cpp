// descio_test.cpp: exact reads and writes with their waits, whole-file reading under a cap,
// the growable request buffer, and the two path routines.
#include "bytebuf.h"
#include "descio.h"
#include "ipc.h"
#include "paths.h"
#include "player.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Owns both ends of a connected stream pair. A value of -1 marks an end that is not open, so the
// destructor skips it.
struct SocketPair {
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // Gives the other end an end of stream in the middle of a test. The slot goes back to -1
    // because the destructor would otherwise close the same number twice, and by then it could
    // belong to another descriptor.
    void close_peer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

TEST(DescIoThreaded, ExactReadsAndWrites)
{
    SocketPair s;
    std::string data(300000, 'x');  // more than the socket holds at once
    int written = -1;
    // The writer needs its own thread: write_fully cannot finish until the other end is drained,
    // so calling it before read_fully on one thread would block. The result in written may be read
    // only after join.
    std::thread writer([&] { written = write_fully(s.fd[0], data.data(), data.size()); });
    std::string got(data.size(), '\0');
    EXPECT_EQ(read_fully(s.fd[1], got.data(), got.size()), 0);
    writer.join();
    EXPECT_EQ(written, 0);
    EXPECT_EQ(got, data);
}

TEST(DescIo, PeerEndsEarlyOrStays)
{
    {
        SocketPair s;
        ASSERT_EQ(write(s.fd[1], "half", 4), 4);
        s.close_peer();
        char buf[8];
        // Four of the eight bytes arrive before the end, and a short read counts as a failure, not
        // as a count of 4.
        EXPECT_EQ(read_fully(s.fd[0], buf, sizeof buf), EIO);
    }
    {
        SocketPair s;  // a silent peer: the wait ends the read
        char buf[8];
        // A read that waited for ever would meet the test's time limit.
        EXPECT_EQ(read_fully_within(s.fd[0], buf, sizeof buf, 200), ETIMEDOUT);
    }
    {
        SocketPair s;  // a peer that went away is EPIPE, and the process lives on
        s.close_peer();
        EXPECT_EQ(write_fully(s.fd[0], "abc", 3), EPIPE);
    }
    {
        SocketPair s;  // a peer that reads nothing: the write waits, then fails
        std::string big(4 << 20, 'y');
        // Non-blocking mode keeps write itself from sleeping in the kernel once the socket is
        // full, so the 200 ms limit can take effect.
        ASSERT_EQ(set_nonblocking(s.fd[0]), 0);
        EXPECT_EQ(write_fully_within(s.fd[0], big.data(), big.size(), 200), ETIMEDOUT);
    }
}

TEST(DescIo, ReadFileUnderACap)
{
    test::TempDir dir;
    std::string exact = dir.path() + "/exact", over = dir.path() + "/over", empty = dir.path() + "/empty";
    test::write_file(exact, std::string(2097152, 'a'));
    test::write_file(over, std::string(2097153, 'b'));
    test::write_file(empty, "");

    // size works both ways: the limit on entry, the number of bytes read on success. The limit is
    // inclusive, so a file of exactly 2097152 bytes passes and one byte more is refused.
    size_t size = 2097152;
    void* data = bt_read_file(exact.c_str(), nullptr, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 2097152u);
    EXPECT_EQ(static_cast<char*>(data)[2097151], 'a');
    free(data);

    // Set again before each call, since the call before may have changed it. errno is cleared so
    // that EFBIG can only come from this read.
    size = 2097152;
    errno = 0;
    EXPECT_EQ(bt_read_file(over.c_str(), nullptr, &size), nullptr);
    EXPECT_EQ(errno, EFBIG);

    size = 0;  // no limit
    data = bt_read_file(over.c_str(), nullptr, &size);
    EXPECT_EQ(size, 2097153u);
    free(data);

    size = 0;
    data = bt_read_file(empty.c_str(), nullptr, &size);
    // An empty file still yields a buffer to free, which keeps null as the sign of failure alone.
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    free(data);

    char small[16];
    size = sizeof small;
    EXPECT_EQ(bt_read_file(exact.c_str(), small, &size), nullptr);
    EXPECT_EQ(errno, EFBIG);
    size = 0;  // a caller's buffer of unknown size is never filled
    EXPECT_EQ(bt_read_file(exact.c_str(), small, &size), nullptr);
    EXPECT_EQ(errno, EINVAL);

    size = 10;
    EXPECT_EQ(bt_read_file((dir.path() + "/missing").c_str(), nullptr, &size), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ByteBuf, GrowsInSteps)
{
    byte_buf b = buf_init(4);
    EXPECT_EQ(buf_write(&b, "abcd", 4), 1);
    EXPECT_EQ(b.cap, 4u);
    EXPECT_EQ(buf_write(&b, "e", 1), 1);  // 1 more byte: 16384 more room
    EXPECT_EQ(b.cap, 4u + 16384);
    std::string block(16384, 'z');
    // Starting from no room at all, a write of exactly one step still gets a second step to spare.
    byte_buf c = buf_init(0);
    EXPECT_EQ(buf_write(&c, block.data(), block.size()), 1);  // 16384 bytes: 32768 more
    EXPECT_EQ(c.cap, 32768u);
    // Formatted text goes after the five bytes already there: "abcde" and "i-7e" make a len of 9.
    EXPECT_EQ(buf_print(&b, "i%de", -7), 1);
    EXPECT_EQ(std::string(b.data, b.len), "abcdei-7e");
    EXPECT_EQ(b.data[b.len], '\0');  // left by buf_print, outside len
    buf_free(&b);
    buf_free(&c);
}

TEST(ByteBuf, FailedGrowthStopsEveryAppend)
{
    byte_buf b = buf_init(16);
    EXPECT_EQ(buf_print(&b, "l3:vere"), 1);
    // The refused growth sets error, and that sticks: later appends return 0 even though 9 of the
    // 16 bytes are free, and len stays at the 7 bytes of "l3:vere". A request can thus be built
    // without checking each step.
    EXPECT_EQ(buf_grow(&b, UINT32_MAX), 0);  // beyond 32 bits: refused
    EXPECT_NE(b.error, 0);
    EXPECT_EQ(buf_write(&b, "x", 1), 0);
    EXPECT_EQ(buf_print(&b, "y"), 0);
    EXPECT_EQ(b.len, 7u);
    buf_free(&b);
}

TEST(Paths, AbsolutePaths)
{
    char out[ABS_PATH_SIZE];
    // In the first case the empty and "." parts drop out and ".." takes back "c", leaving "/a/b".
    // Going up from the root stays at the root, and names that merely begin with dots, such as
    // "..y" or "...", are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"/a//b/./c/../", "/a/b"}, {"/..", "/"}, {"/", "/"}, {"/a/../../b", "/b"}, {"/.x/..y/...", "/.x/..y/..."},
    };
    for (const auto& [in, want] : cases) {
        ASSERT_EQ(make_abs_path(in, out), 0) << in;
        EXPECT_STREQ(out, want) << in;
    }
    // Relative paths are resolved against the working directory, which belongs to the whole
    // process, so it is saved here and put back below.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_EQ(make_abs_path("a/b", out), 0);
    EXPECT_STREQ(out, "/tmp/a/b");
    EXPECT_EQ(make_abs_path(std::string(4091, 'a').c_str(), out), ENAMETOOLONG);  // "/tmp/" + 4091 > 4095
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(make_abs_path("", out), EINVAL);
    // The slash makes this 4096 characters, one over the limit; the next line's 4095 is the
    // longest path accepted.
    EXPECT_EQ(make_abs_path(("/" + std::string(4095, 'a')).c_str(), out), ENAMETOOLONG);
    EXPECT_EQ(make_abs_path(("/" + std::string(4094, 'a')).c_str(), out), 0);
}

TEST(Paths, DaemonHome)
{
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("BTPD_HOME");
    setenv("HOME", "/root", 1);
    char* dir = find_btpd_dir();
    EXPECT_STREQ(dir, "/root/.btpd");
    free(dir);
    // BTPD_HOME wins over HOME and is taken as it stands, with no "/.btpd" added. The returned
    // string is the caller's to free in both cases.
    setenv("BTPD_HOME", "/var/bt", 1);
    dir = find_btpd_dir();
    EXPECT_STREQ(dir, "/var/bt");
    free(dir);
    unsetenv("BTPD_HOME");
    setenv("HOME", home.c_str(), 1);
}

}  // namespace
