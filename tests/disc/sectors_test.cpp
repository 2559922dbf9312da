// sectors_test.cpp: sector read through the RSAT, ECC-block writes with their retries, bounded
// transfers and the two test hooks, on the simulated drive.
#include "disc_fixture.h"

#include <cstring>
#include <memory>
#include <sys/wait.h>

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A DVD+R after the reservation whose blocks 15888 to 30000 are written, each block
// carrying its own number in its first four bytes.
const char* kWrittenDvdPlusR =
    "capacity 80000\ntrack 0 15872 0 1 r\ntrack 15888 64112 30000 1 i\nwritten 15888 30000\ndisc-status 1\n";

// Tags blocks with their own number, so that the data read back tells which physical block it came
// from, whatever address was asked for.
class SectorTest : public DiscTest {
protected:
    // Writes to the backing file directly, which avoids the drive's write-once rules and keeps the
    // log empty. The tag is in native byte order, matching tagOf.
    void tagImage(uint32_t first, uint32_t end)
    {
        int img = open((dir_ / "disc" / "cdrom0.img").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(img, 0);
        std::vector<uint32_t> block(kBlockSize / 4);
        for (uint32_t b = first; b < end; b++) {
            block[0] = b;
            ASSERT_EQ(pwrite(img, block.data(), kBlockSize, static_cast<off_t>(b) * kBlockSize), (ssize_t)kBlockSize);
        }
        close(img);
    }
    // Here i counts blocks within the buffer, not on the disc.
    static uint32_t tagOf(const std::vector<unsigned char>& buf, uint32_t i)
    {
        uint32_t t;
        memcpy(&t, &buf[static_cast<size_t>(i) * kBlockSize], 4);
        return t;
    }
    // The block addresses and counts of the logged reads or writes.
    std::vector<std::pair<uint32_t, uint32_t>> transfers(unsigned opcode) const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const Logged& l : log())
            if (l.opcode == opcode) {
                uint32_t lba = cdbByte(l, 2) << 24 | cdbByte(l, 3) << 16 | cdbByte(l, 4) << 8 | cdbByte(l, 5);
                // READ(10) has a 16-bit block count in bytes 7 and 8, while the 12-byte commands
                // have a 32-bit one in bytes 6 to 9.
                uint32_t n = opcode == 0x28 ? (cdbByte(l, 7) << 8 | cdbByte(l, 8))
                                            : (cdbByte(l, 6) << 24 | cdbByte(l, 7) << 16 | cdbByte(l, 8) << 8 | cdbByte(l, 9));
                out.push_back({lba, n});
            }
        return out;
    }
    // One static record serves all calls, and each call resets it, so earlier pointers see the new
    // state. Only the capacity is filled in.
    static DvdDisc* slot(uint32_t capacity)
    {
        static DvdDisc disc;
        disc = DvdDisc();
        disc.capacity = capacity;
        return &disc;
    }
};

TEST_F(SectorTest, ReadsRemapEveryEccBlockOfTheReservedTrack)
{
    insert("dvd+r", kWrittenDvdPlusR);
    tagImage(15888, 30000);
    auto rsat = std::make_unique<RsatTable>();
    memset(rsat.get(), 0, sizeof *rsat);
    rsat->RSAT = 1;
    rsat->entries[2] = 20000;
    std::vector<unsigned char> buf(64 * kBlockSize);

    // Block 35 is offset 3 in ECC block 2, which lives at 20000, so the drive must be asked for
    // 20003.
    ASSERT_EQ(mmcReadSectors(fd_, 0x1B, rsat.get(), 35, 1, buf.data(), kReadUse10), (int64_t)kBlockSize);
    EXPECT_EQ(tagOf(buf, 0), 20003u);

    // A read over three ECC blocks: each one goes to where it lives now.
    rsat->entries[1] = 22000;
    rsat->entries[3] = 25008;
    clearLog();
    // Blocks 20 to 59 take the last 12 of ECC block 1, the whole of ECC block 2 and the first 12
    // of ECC block 3. The new places are not adjacent, so the read has to be split at each ECC
    // border, and the pieces land in the buffer at blocks 0, 12 and 28.
    ASSERT_EQ(mmcReadSectors(fd_, 0x1B, rsat.get(), 20, 40, buf.data(), 0), 40 * (int64_t)kBlockSize);
    EXPECT_EQ(tagOf(buf, 0), 22004u);
    EXPECT_EQ(tagOf(buf, 11), 22015u);
    EXPECT_EQ(tagOf(buf, 12), 20000u);
    EXPECT_EQ(tagOf(buf, 28), 25008u);
    EXPECT_EQ(tagOf(buf, 39), 25019u);
    EXPECT_EQ(transfers(0xA8), (std::vector<std::pair<uint32_t, uint32_t>>{{22004, 12}, {20000, 16}, {25008, 12}}));

    // Past the reserved track, with no entry, or not in use, or on other media: unchanged.
    struct Case {
        uint32_t profile, inUse, lba, expected;
    } cases[] = {
        {0x1B, 1, 15872, 15872}, {0x1B, 1, 100, 100}, {0x1B, 0, 35, 35}, {0x1A, 1, 35, 35}, {0x11, 1, 35, 20003},
    };
    for (const Case& c : cases) {
        rsat->RSAT = c.inUse;
        clearLog();
        CaptureStderr();
        // Only the address sent matters here. Some of these blocks were never written, so the
        // result is left unchecked.
        mmcReadSectors(fd_, c.profile, rsat.get(), c.lba, 1, buf.data(), 0);
        GetCapturedStderr();
        ASSERT_EQ(transfers(0xA8).size(), 1u);
        EXPECT_EQ(transfers(0xA8)[0].first, c.expected) << c.profile << " " << c.lba;
    }
    clearLog();
}

TEST_F(SectorTest, LongReadsAndWritesGoOutInBoundedCommands)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    std::vector<unsigned char> data(96 * kBlockSize);
    // The multiple of 7 alone repeats every 256 bytes and would make all blocks alike. Adding the
    // block number makes a swapped or repeated block show up in the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 7 + i / kBlockSize);
    EXPECT_EQ(mmcWriteSectors(fd_, slot(90000), data.data(), 96, 160, 0), 96 * (int64_t)kBlockSize);
    std::vector<unsigned char> back(data.size());
    EXPECT_EQ(mmcReadSectors(fd_, 0x1A, nullptr, 160, 96, back.data(), 0), 96 * (int64_t)kBlockSize);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mmcReadSectors(fd_, 0x1A, nullptr, 170, 40, back.data(), kReadUse10), 40 * (int64_t)kBlockSize);
    // The read began at 170, ten blocks into the data written at 160.
    EXPECT_EQ(memcmp(back.data(), data.data() + 10 * kBlockSize, 40 * kBlockSize), 0);
    for (const Logged& l : log()) {
        // 65536 bytes is 32 blocks, so the 96-block write takes three commands and the 40-block
        // READ(10) is split into 32 and 8. Only writes carry a timeout of their own; the other
        // commands pass 0.
        EXPECT_LE(l.length, 65536u);
        EXPECT_EQ(l.timeout, l.opcode == 0xAA ? 180000 : 0);
    }
    EXPECT_EQ(transfers(0xAA).size(), 3u);
    EXPECT_EQ(transfers(0x28), (std::vector<std::pair<uint32_t, uint32_t>>{{170, 32}, {202, 8}}));

    // A million blocks is refused before anything is sent.
    clearLog();
    CaptureStderr();
    // 1048576 blocks of 2048 bytes make 2^31 bytes, one more than a signed 32-bit integer can
    // hold. The buffer has room for only 96 blocks, so the refusal must come before any transfer.
    EXPECT_EQ(mmcReadSectors(fd_, 0x1A, nullptr, 0, 1048576, back.data(), 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "Buffer overflow\n");
    EXPECT_TRUE(opcodes().empty());
}

TEST_F(SectorTest, WritesAreWholeEccBlocksWithinTheCapacity)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    std::vector<unsigned char> data(32 * kBlockSize);
    // The first call has a start off the 16-block boundary, the second a length that is not a
    // multiple of 16. Both are turned down with -1 before a command is built.
    EXPECT_EQ(mmcWriteSectors(fd_, slot(90000), data.data(), 16, 8, 0), -1);
    EXPECT_EQ(mmcWriteSectors(fd_, slot(90000), data.data(), 8, 16, 0), -1);
    struct Case {
        uint32_t lba, count;
        const char* line;
    } cases[] = {
        {89984, 32, "Invalid Address(lba, nbl, capacity)=(15f80, 20, 15f90)\n"},
        // An address near the top of 32 bits must not wrap below the capacity.
        {0xFFFFFFF0u, 32, "Invalid Address(lba, nbl, capacity)=(fffffff0, 20, 15f90)\n"},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        EXPECT_EQ(mmcWriteSectors(fd_, slot(90000), data.data(), c.count, c.lba, 0), -1);
        EXPECT_NE(GetCapturedStderr().find(c.line), std::string::npos);
    }
    EXPECT_EQ(sent(0xAA), 0);
    // 89984 + 16 is exactly 90000, so the last ECC block of the disc is still accepted. The final
    // argument 1 asks for streaming and shows up as 80 in the eleventh byte of the command.
    EXPECT_EQ(mmcWriteSectors(fd_, slot(90000), data.data(), 16, 89984, 1), 16 * (int64_t)kBlockSize);
    EXPECT_EQ(log().back().cdb, "aa0000015f80000000108000");
}

TEST_F(SectorTest, WriteOnceMediaRefuseWritesOffTheNextWritableAddress)
{
    insert("dvd+r", kWrittenDvdPlusR);
    std::vector<unsigned char> data(16 * kBlockSize, 0x5A);
    EXPECT_EQ(mmcWriteSectors(fd_, slot(80000), data.data(), 16, 30000, 0), 16 * (int64_t)kBlockSize);
    // After the first write the next writable address is 30016. The four addresses are a block
    // just written, one ECC block too far ahead, the reserved track, and the gap between the
    // tracks.
    for (uint32_t lba : {30000u, 30032u, 32u, 15872u}) {
        CaptureStderr();
        EXPECT_EQ(mmcWriteSectors(fd_, slot(80000), data.data(), 16, lba, 0), -1) << lba;
        EXPECT_NE(GetCapturedStderr().find("[ERROR] WRITE(12) failed (SK=5h/ASC=21h/ACQ=02h)"), std::string::npos);
    }
    // Only the accepted write moved the next writable address; the refused ones left it alone.
    EXPECT_NE(state().find("track 15888 64112 30016 1 i-"), std::string::npos);
}

TEST_F(SectorTest, ReadRetriesOnceOnCrcOrSequenceErrors)
{
    // Sense 4/08/03 is retried directly, 5/2c/00 after a cache flush (0x35), and other errors not
    // at all. A failed read returns 0, not -1 as a failed write does.
    struct Case {
        const char* faults;
        int64_t result;
        std::vector<unsigned> sent;
        int failures;
    } cases[] = {
        {"0xa8 sense 4/08/03 count 1\n", 2048, {0xA8, 0xA8}, 1},
        {"0xa8 sense 4/08/03 count 2\n", 0, {0xA8, 0xA8}, 2},
        {"0xa8 sense 5/2c/00 count 1\n", 2048, {0xA8, 0x35, 0xA8}, 1},
        // At most one retry in all, whichever code asked for it.
        {"0xa8 sense 4/08/03 count 1\n0xa8 sense 5/2c/00 nth 2\n", 0, {0xA8, 0xA8}, 2},
        {"0xa8 sense 3/11/00\n", 0, {0xA8}, 1},
        {"0xa8 nosense\n", 0, {0xA8}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        faults(c.faults);
        insert("dvd-rom", "capacity 5000\n");
        clearLog();
        std::vector<unsigned char> buf(kBlockSize);
        CaptureStderr();
        EXPECT_EQ(mmcReadSectors(fd_, 0x10, nullptr, 77, 1, buf.data(), 0), c.result);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(opcodes(), c.sent);
        // Each failed attempt logs its location, but the full error line comes only when the read
        // as a whole fails, so a retry that succeeds leaves no such line.
        EXPECT_EQ(countOf(err, "loc=77\n"), c.failures);
        EXPECT_EQ(err.find("Read(10/12)") != std::string::npos, c.result == 0);
    }
}

TEST_F(SectorTest, WritesWaitOutABusyDriveForABoundedTime)
{
    // Sense 2/04/08 waits 200 ms a try without a flush: three tries make 600. The 2/04/04, 2/04/07
    // and 5/2c/00 cases flush the cache and then wait 5000 ms, so 120 rounds reach the ten-minute
    // limit. A failed flush ends the write before any pause, hence 0 ms there.
    struct Case {
        const char* faults;
        int64_t result;
        long syncs;
        uint64_t minPaused, maxPaused;
    } cases[] = {
        {"0xaa sense 2/04/08 count 3\n", 32768, 0, 600, 600},
        {"0xaa sense 2/04/04 count 2\n", 32768, 2, 10000, 10000},
        {"0xaa sense 5/2c/00 count 1\n", 32768, 1, 5000, 5000},
        // A drive that never stops being busy: the write gives up after ten minutes.
        {"0xaa sense 2/04/07\n", -1, 120, 590000, 610000},
        {"0xaa sense 2/04/08\n", -1, 0, 590000, 601000},
        // The cache flush between the tries fails: the write's own error is reported.
        {"0xaa sense 2/04/04 count 1\n0x35 sense 3/0c/00\n", -1, 1, 0, 0},
        {"0xaa sense 3/0c/00 count 1\n", -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        faults(c.faults);
        insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
        clearLog();
        // The counter adds up the pauses requested, so it has to start from zero for each case.
        g_paused_ms = 0;
        std::vector<unsigned char> data(16 * kBlockSize);
        CaptureStderr();
        EXPECT_EQ(mmcWriteSectors(fd_, slot(90000), data.data(), 16, 32, 0), c.result);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(sent(0x35), c.syncs);
        EXPECT_GE(g_paused_ms, c.minPaused);
        EXPECT_LE(g_paused_ms, c.maxPaused);
        if (c.result < 0) {
            // The address is printed in hex: block 32 appears as 20.
            EXPECT_NE(err.find("lba=20\n[ERROR] WRITE(12) failed"), std::string::npos) << err;
        }
    }
}

// The hooks are decided at the first read and write of a process: each case runs in a new
// process (this program again, one disabled test of HookChild) in a folder of its own. A
// filter that matches nothing also exits 0, so the child's own report must show that it ran
// exactly that case and it passed.
void runChild(const fs::path& folder, const std::string& test)
{
    const std::string name = "HookChild.DISABLED_" + test;
    // The report path is opened before the child changes folder, so a relative path would still
    // resolve.
    const fs::path report = folder / "child.out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child replaces itself with a fresh run of this program, which clears the hook decisions
    // made so far. If the redirection, the chdir or the exec fails, it leaves through _exit with
    // 90, so that it neither runs the parent's exit handlers nor carries on with the parent's
    // tests.
    if (pid == 0) {
        std::string filter = "--gtest_filter=" + name;
        int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0 && dup2(out, STDOUT_FILENO) >= 0 && chdir(folder.c_str()) == 0)
            execl("/proc/self/exe", "disc_tests", filter.c_str(), "--gtest_also_run_disabled_tests", "--gtest_color=no",
                  nullptr);
        _exit(90);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::stringstream out;
    out << std::ifstream(report).rdbuf();
    // The exit status has a meaning only after a normal exit, so a child killed by a signal stops
    // here and shows its output.
    ASSERT_TRUE(WIFEXITED(status)) << out.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << out.str();
    EXPECT_NE(out.str().find("[       OK ] " + name + " ("), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("[  PASSED  ] 1 test."), std::string::npos) << out.str();
}

TEST_F(SectorTest, ReadHookFailsEveryHundredTwentyEighthStreamingRead)
{
    insert("dvd-rom", "capacity 5000\n");
    // The drive is released first because the child opens the same one itself.
    closeDrive();
    // Both folders are alike except that only the first holds atapi_read.txt, which the hook looks
    // for in the current folder.
    for (const char* name : {"work", "other"})
        fs::create_directories(dir_ / name);
    std::ofstream(dir_ / "work" / "atapi_read.txt") << "on\n";
    runChild(dir_ / "work", "ReadHookOn");
    runChild(dir_ / "other", "ReadHookOff");
}

TEST_F(SectorTest, WriteHookFailsEveryFourthStreamingWriteAfterAPause)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    closeDrive();
    fs::create_directories(dir_ / "work");
    std::ofstream(dir_ / "work" / "atapi_write.txt") << "on\n";
    runChild(dir_ / "work", "WriteHookOn");
}

// The child tests do not use the fixture, so the pause hook and the drive have to be set up here.
// The hook goes in before the drive is opened.
int openChildDrive()
{
    discSetPauseHook(pass_time);
    return devio_open("/dev/cdrom0", O_RDWR | O_NONBLOCK);
}

TEST(HookChild, DISABLED_ReadHookOn)
{
    int fd = openChildDrive();
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> buf(kBlockSize);
    CaptureStderr();
    // Streaming reads 128 and 256 fail. The plain reads in between must not be counted: if they
    // were, the failure would already come at i = 64.
    for (int i = 1; i <= 256; i++) {
        ASSERT_EQ(mmcReadSectors(fd, 0x10, nullptr, 5, 1, buf.data(), 0), kBlockSize);  // plain reads never fail
        int64_t got = mmcReadSectors(fd, 0x10, nullptr, 5, 1, buf.data(), kReadStreaming);
        ASSERT_EQ(got == 0, i % 128 == 0) << i;
    }
    EXPECT_EQ(countOf(GetCapturedStderr(), "Simulation read error\n"), 2);
}

TEST(HookChild, DISABLED_ReadHookOff)
{
    // Without the file at the first read the hook stays off, whatever comes later.
    int fd = openChildDrive();
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> buf(kBlockSize);
    CaptureStderr();
    // This first read settles the hook for the life of the process and reports the absent file.
    // The file created next must therefore have no effect.
    mmcReadSectors(fd, 0x10, nullptr, 5, 1, buf.data(), kReadStreaming);
    EXPECT_EQ(GetCapturedStderr(), ":-( unable to turn read simulation");
    std::ofstream("atapi_read.txt") << "on\n";
    // 300 reads go past two multiples of 128, so a hook that had switched on late would be caught.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(mmcReadSectors(fd, 0x10, nullptr, 5, 1, buf.data(), kReadStreaming), kBlockSize);
}

TEST(HookChild, DISABLED_WriteHookOn)
{
    int fd = openChildDrive();
    ASSERT_GE(fd, 0);
    DvdDisc disc{};
    disc.capacity = 90000;
    std::vector<unsigned char> data(16 * kBlockSize);
    // Streaming writes 4 and 8 fail, each after a pause of 8000 ms. If the plain writes counted
    // too, the fourth call would be the plain write at i = 2, and its check would fail.
    for (int i = 1; i <= 8; i++) {
        uint64_t before = g_paused_ms;
        CaptureStderr();
        int64_t got = mmcWriteSectors(fd, &disc, data.data(), 16, 0, 1);
        std::string err = GetCapturedStderr();
        ASSERT_EQ(got < 0, i % 4 == 0) << i;
        if (got < 0) {
            EXPECT_EQ(err, "Simulation write error\n");
            EXPECT_EQ(g_paused_ms - before, 8000u);
        }
        ASSERT_EQ(mmcWriteSectors(fd, &disc, data.data(), 16, 0, 0), 16 * (int64_t)kBlockSize);  // not streaming
    }
}

}  // namespace
