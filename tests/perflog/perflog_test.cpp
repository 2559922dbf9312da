// perflog_test.cpp: the performance log over the simulated platform driver: registration and
// release, the VCD file read back by the tests' own reader and round-tripped through gtkwave's
// vcd2fst and fst2vcd, the signal limits, bad write positions and paths. Tests with "Threaded"
// in their name also run under ThreadSanitizer.
#include "perflog.h"

#include "devio.h"
#include "perflog_sim.h"
#include "pli.h"
#include "pli_driver.h"
#include "sim.h"
#include "vcd_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::perflog::Entry;

// One temporary directory serves the whole run. It is created and exported as PLAYER_SIM_DIR
// before pli_init is called, and removed after the last test.
class SimDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The template must be a writable array because mkdtemp replaces the X's in place.
        char templ[] = "/tmp/perflog-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        fs::create_directory(dir_ / "log");
        setenv("PLAYER_SIM_DIR", dir_.c_str(), 1);
        ASSERT_EQ(pli_init(), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

private:
    fs::path dir_;
};

// googletest takes ownership of the environment, so nothing here deletes it. The variable exists
// only to run the registration during static initialisation, before the tests start.
[[maybe_unused]] ::testing::Environment* const g_simDir = ::testing::AddGlobalTestEnvironment(new SimDir);

// The kind sits in the top bits of an entry's second word and the signal's number below it. For
// interrupts kLevel gives the new level: 0x10000007 is interrupt 7 rising, 0x00000007 the same
// interrupt falling.
constexpr uint32_t kInterrupt = 0x00000000, kLevel = 0x10000000, kEvent = 0x20000000, kTask = 0x80000000;

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// rather than throwing.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// googletest allows one stdout capture at a time, so this must be called outside any capture a
// test has open.
std::string usage_report()
{
    testing::internal::CaptureStdout();
    pli_reportMemoryUsage();
    return testing::internal::GetCapturedStdout();
}

// A raw request on a descriptor of our own: a second client of the driver.
int raw_request(unsigned long request, void* arg)
{
    // The descriptor is opened and closed for each request. A ring registered this way stays with
    // the driver after the close, until a release request.
    int fd = devio_open(PLI_DEVICE, O_RDWR);
    int answer = devio_ioctl(fd, request, arg);
    devio_close(fd);
    return answer;
}

// Each test works in a directory named after itself and starts without a log, since TearDown
// releases what the previous test left registered.
class PerfLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(sim::sim_dir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // Uninit prints an error when the test has already released its log or never had one. The
        // capture keeps that out of the test output, and the answer is ignored for the same
        // reason.
        testing::internal::CaptureStdout();
        pli_logUninit();
        testing::internal::GetCapturedStdout();
    }
    fs::path vcd() const { return dir_ / "log.vcd"; }

    // The dump's answer and what it printed.
    std::pair<int, std::string> dump()
    {
        testing::internal::CaptureStdout();
        int answer = pli_logDump(vcd().c_str());
        return {answer, testing::internal::GetCapturedStdout()};
    }

    // For dumps that must succeed. The checks are EXPECTs because googletest's ASSERTs cannot be
    // used in a function that returns a value, so after a failure the caller gets an empty or
    // partly filled Vcd.
    Vcd dumped()
    {
        auto [answer, out] = dump();
        EXPECT_EQ(answer, 0) << out;
        Vcd parsed;
        std::string error;
        EXPECT_TRUE(read_vcd(read_file(vcd()), &parsed, &error)) << error;
        return parsed;
    }

    fs::path dir_;
};

// Entries take 8 bytes, so a size is cut down to a multiple of 8: 100 becomes 96, while 7 holds no
// entry and is refused. 0 selects the default of 0x10000 bytes. 0x10000000 is the first multiple
// of 8 above the upper limit.
TEST_F(PerfLog, InitCutsTheSizeAndRefusesWhatCannotBeALog)
{
    struct Case {
        uint32_t size;
        int answer;
        // The size the driver ends up with; compared only in the cases where init succeeds.
        uint32_t registered;
        const char* message;
    };
    const Case cases[] = {
        {0, 0, 0x10000, ""},
        {100, 0, 96, ""},
        {8, 0, 8, ""},
        {7, 1, 0, "error, log size must be 8 to 0xffffff8 bytes...\n"},
        {0x10000000, 1, 0, "error, log size must be 8 to 0xffffff8 bytes...\n"},
        {0xfffffff8, 1, 0, "error, log size must be 8 to 0xffffff8 bytes...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        testing::internal::CaptureStdout();
        EXPECT_EQ(pli_logInit(c.size), c.answer);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        sim::perflog::State state = sim::perflog::state();
        EXPECT_EQ(state.registered, c.answer == 0);
        if (c.answer == 0) {
            EXPECT_EQ(state.size, c.registered);
            EXPECT_NE(usage_report().find("message: log buffe"), std::string::npos);
            EXPECT_EQ(pli_logUninit(), 0);
        }
        // Checked on both paths: a refused size must leave no buffer allocated, and a released log
        // must have returned its own.
        EXPECT_EQ(usage_report().find("log buffe"), std::string::npos);
        EXPECT_FALSE(sim::perflog::state().registered);
    }
}

// Both refusals fall in one capture, so the expected text also fixes their order. The failed
// second init must leave the first ring registered at its old offset with 64 bytes, not 128.
TEST_F(PerfLog, SecondInitAndUninitWithoutLogChangeNothing)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_logUninit(), 1);
    ASSERT_EQ(pli_logInit(64), 0);
    sim::perflog::State before = sim::perflog::state();
    EXPECT_EQ(pli_logInit(128), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error, log mechanism must be initialized first...\nerror, log mechanism is in use...\n");
    sim::perflog::State after = sim::perflog::state();
    EXPECT_EQ(after.offset, before.offset);
    EXPECT_EQ(after.size, 64u);
}

// The buffer is freed when the driver refuses it, and kept while the driver has not let go.
TEST_F(PerfLog, TheBufferIsFreedOnlyWhenTheDriverIsDoneWithIt)
{
    void* other = pli_allocContinuousMemoryMesg("other", 64, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    // The driver is given the ring as an offset from the pool's base address, not as a pointer.
    PLI_LOG_BUFFER taken{static_cast<uint32_t>(static_cast<BYTE*>(other) - pli_getBaseAddress()), 64};
    ASSERT_EQ(raw_request(PLI_REQ_LOG_BUFFER, &taken), 0);
    testing::internal::CaptureStdout();
    // The driver already holds the other client's ring and answers busy. By then pli_logInit has
    // allocated its own buffer, which must be gone from the usage report afterwards.
    EXPECT_EQ(pli_logInit(64), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error, the driver refused the log buffer: Device or resource busy...\n");
    EXPECT_EQ(usage_report().find("log buffe"), std::string::npos);
    // The driver lets go of the ring before its memory is freed, and is then free to accept the
    // log of the second half.
    ASSERT_EQ(raw_request(PLI_REQ_LOG_RELEASE, nullptr), 0);
    pli_freeContinuousMemory("other", other);

    // A driver that does not acknowledge the release may still write: the buffer stays.
    ASSERT_EQ(pli_logInit(64), 0);
    // The offset is noted while the ring is still registered, because the same ring has to be
    // handed back to the driver below.
    PLI_LOG_BUFFER mine{sim::perflog::state().offset, 64};
    // Releasing behind the library's back makes the release inside pli_logUninit fail with an
    // invalid argument, which stands in for a driver that does not acknowledge.
    ASSERT_EQ(raw_request(PLI_REQ_LOG_RELEASE, nullptr), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_logUninit(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error, the driver did not release the log buffer: Invalid argument...\n");
    EXPECT_NE(usage_report().find("log buffe"), std::string::npos);
    // With the same ring registered again, the next pli_logUninit gets its acknowledgement and
    // frees the buffer. This also shows that the failed attempt kept the library's record of the
    // log.
    ASSERT_EQ(raw_request(PLI_REQ_LOG_BUFFER, &mine), 0);
    EXPECT_EQ(pli_logUninit(), 0);
    EXPECT_EQ(usage_report().find("log buffe"), std::string::npos);
}

// pli_freeAllMemory lets the log go first: the driver stops writing before the ring is handed
// out again, and the log neither dumps from nor frees the block's next owner.
TEST_F(PerfLog, FreeAllLetsTheLogGoBeforeItsRingIsHandedOutAgain)
{
    testing::internal::CaptureStdout();
    pli_freeAllMemory();  // an empty pool: the log and the next block land at the same place
    ASSERT_EQ(pli_logInit(64), 0);
    sim::perflog::append({{1, kEvent | 1}});
    const uint32_t ring = sim::perflog::state().offset;
    pli_freeAllMemory();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sim::perflog::state().registered);

    BYTE* next = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("next", 64, nullptr, nullptr));
    ASSERT_NE(next, nullptr);
    // A precondition for the rest of the test: only if the new block occupies the old ring can a
    // stray write or a stray free be noticed.
    ASSERT_EQ(static_cast<uint32_t>(next - pli_getBaseAddress()), ring);
    const std::vector<BYTE> pattern(64, 0xa5);
    memcpy(next, pattern.data(), pattern.size());
    // Two entries would overwrite the first 16 bytes of the pattern if the driver still held the
    // ring.
    sim::perflog::append({{2, kEvent | 2}, {3, kTask | 5}});  // the driver would log now
    EXPECT_EQ(std::vector<BYTE>(next, next + 64), pattern);

    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_logDump(vcd().c_str()), 1);
    // Passing the old ring's offset directly does not help either: the writer refuses as long as
    // no log is initialized.
    EXPECT_EQ(pli_writeLogVcd(vcd().c_str(), ring, 0), 1);
    EXPECT_EQ(pli_logUninit(), 1);
    // The dump fails when it asks the driver for its state, hence the errno text. The other two
    // calls stop at the library's own check.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error, cannot read the log state: Invalid argument...\n"
              "error, log mechanism must be initialized first...\n"
              "error, log mechanism must be initialized first...\n");
    EXPECT_FALSE(fs::exists(vcd()));
    // The failed pli_logUninit must not have freed the block that now lies at the ring's old
    // place.
    EXPECT_NE(usage_report().find("message: next"), std::string::npos);

    // A new log starts afresh beside the block, and goes again at the next free-all.
    ASSERT_EQ(pli_logInit(64), 0);
    EXPECT_NE(sim::perflog::state().offset, ring);
    // The block is freed by its owner first, so the free-all that follows has only the log left to
    // release.
    pli_freeContinuousMemory("next", next);
    testing::internal::CaptureStdout();
    pli_freeAllMemory();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sim::perflog::state().registered);
}

// Interrupt 7 rises, task switches, an event pulses, interrupt 7 falls: the whole file.
TEST_F(PerfLog, ThreadedDumpWritesTheLogAsAValueChangeDump)
{
    std::thread([] { pli_setTaskName("demo task\x01"); }).join();  // before the log: no switch logged
    int32_t task = 4321;
    std::thread([&] {
        // Task entries carry the kernel's thread id. Taking it inside the thread ties the name set
        // there to the entries appended below, and the name is still found after the thread has
        // ended.
        task = static_cast<int32_t>(syscall(SYS_gettid));
        pli_setTaskName("demo task\x01");
    }).join();
    ASSERT_EQ(pli_logInit(0), 0);
    // Times in the file count from the oldest entry: stamps 100, 150, 150, 400 and 500 become #0,
    // #50, #50, #300 and #400.
    sim::perflog::append({{100, kInterrupt | kLevel | 7}, {150, kTask | static_cast<uint32_t>(task)}, {150, kEvent | 3},
                          {400, kInterrupt | 7}, {500, kTask | static_cast<uint32_t>(task)}});
    auto [answer, out] = dump();
    ASSERT_EQ(answer, 0);
    EXPECT_EQ(out, "writing log data...done\n");
    char taskLine[80];
    // The space and the control character of the name each become an underscore, because white
    // space would split the reference in a VCD file. The id is padded to six digits.
    snprintf(taskLine, sizeof taskLine, "$var wire 1 001 task[%06d]:demo_task_ $end\n", task);
    // In a change line the first character is the value and the rest the identifier, so 1001 sets
    // wire 001 to 1. An event is written as 1 and 0 under one time line, while the second switch
    // to the same task just repeats its 1.
    EXPECT_EQ(read_file(vcd()), std::string("$date\n Jan 1, 1900 0:00:00\n$end\n\n"
                                            "$version\n System Performance Graph\n$end\n\n"
                                            "$timescale\n 10 ns\n$end\n\n"
                                            "$scope module SP $end\n"
                                            "$var wire 1 000 intrrupt7 $end\n") +
                                    taskLine +
                                    "$var wire 1 002 event3 $end\n"
                                    "$upscope $end\n"
                                    "$enddefinitions  $end\n\n"
                                    "#0\n$dumpvars\n0000\n0001\n0002\n$end\n"
                                    "#0\n1000\n"
                                    "#50\n1001\n"
                                    "#50\n1002\n0002\n"
                                    "#300\n0000\n"
                                    "#400\n1001\n");
    EXPECT_EQ(fs::file_status(fs::status(vcd())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The walk of a wrapped ring starts at the write position; time is summed over 32-bit stamps
// that wrap, past 2^32 ticks.
TEST_F(PerfLog, AWrappedRingIsWalkedFromTheWritePositionAndTimeNeverGoesBack)
{
    ASSERT_EQ(pli_logInit(32), 0);  // four entries
    sim::perflog::append({{7, kEvent | 9}, {8, kEvent | 9},              // overwritten
                          {0x00000000, kInterrupt | kLevel | 1}, {0xC0000000, kInterrupt | 1},
                          {0x80000000, kInterrupt | kLevel | 1}, {0x40000000, kEvent | 2}});
    sim::perflog::State state = sim::perflog::state();
    ASSERT_TRUE(state.wrapped);
    // Six entries of 8 bytes are 48 bytes, which leaves the write position at 16 in a ring of 32.
    // The oldest surviving entry, the third one appended, lies there.
    ASSERT_EQ(state.position, 16u);
    Vcd vcd = dumped();
    // event9 occurs only in the overwritten entries, so it must not even be declared.
    EXPECT_EQ(vcd.references, (std::vector<std::string>{"intrrupt1", "event2"}));
    // Each step is the 32-bit difference of neighbouring stamps, and each is 0xC0000000 here: from
    // 0xC0000000 to 0x80000000, for instance, the counter has wrapped. The sums are kept in 64
    // bits. The first 0 belongs to $dumpvars.
    EXPECT_EQ(vcd.times, (std::vector<uint64_t>{0, 0, 0xC0000000ull, 0x180000000ull, 0x240000000ull}));
    using Changes = std::vector<std::pair<uint64_t, char>>;
    EXPECT_EQ(vcd.changes["intrrupt1"], (Changes{{0, '0'}, {0, '1'}, {0xC0000000ull, '0'}, {0x180000000ull, '1'}}));
    EXPECT_EQ(vcd.changes["event2"], (Changes{{0, '0'}, {0x240000000ull, '1'}, {0x240000000ull, '0'}}));
}

// Time lines of every width, across the digit counts.
TEST_F(PerfLog, TimeLinesOfEveryWidth)
{
    ASSERT_EQ(pli_logInit(0), 0);
    // Stamps keep only the low 32 bits, so 4294967296 is logged as 0 and 8589934591 as 0xffffffff.
    // The last step, 4294967295 ticks, is the longest that a 32-bit difference can still tell
    // apart.
    const std::vector<uint64_t> times = {0, 9, 10, 99, 100, 9999999, 10000000, 99999999, 100000000, 4294967295u,
                                         4294967296u, 8589934591u};
    std::vector<Entry> entries;
    for (uint64_t t : times)
        entries.push_back({static_cast<uint32_t>(t), kEvent | 1});
    sim::perflog::append(entries);
    Vcd vcd = dumped();
    EXPECT_EQ(std::vector<uint64_t>(vcd.times.begin() + 1, vcd.times.end()), times);  // after the #0 of $dumpvars
}

TEST_F(PerfLog, ThreadedCallsAndTaskNamesReachTheLog)
{
    // The log must exist before the thread names itself; only then does the naming leave a task
    // entry.
    ASSERT_EQ(pli_logInit(0), 0);
    int32_t worker = 0;
    std::thread([&] {
        worker = static_cast<int32_t>(syscall(SYS_gettid));
        pli_setTaskName("worker");
    }).join();
    // The top four bits of the argument are replaced by the event kind, so 0xF2345678 appears as
    // the event numbered 0x2345678.
    EXPECT_EQ(pli_logCommand11(0xF2345678), 0);
    Vcd vcd = dumped();
    // Adding 1000000 and dropping the leading digit pads the id with zeros: 4321 gives 1004321 and
    // then 004321.
    EXPECT_EQ(vcd.references, (std::vector<std::string>{"task[" + std::to_string(1000000 + worker).substr(1) + "]:worker",
                                                        "event" + std::to_string(0x2345678)}));
    EXPECT_EQ(pli_logCommand0D(), 0);  // the driver starts anew
    EXPECT_TRUE(dumped().references.empty());
    EXPECT_EQ(sim::perflog::state().position, 0u);
}

// Every refused dump must leave the earlier file as it was. The largest allowed counts are 7
// interrupts, 9 events and 199 tasks, checked together at the end.
TEST_F(PerfLog, TooManySignalsOrABadWritePositionWriteNoFile)
{
    ASSERT_EQ(pli_logInit(4096), 0);
    const uint32_t buffer = sim::perflog::state().offset;
    std::ofstream(vcd()) << "an earlier dump\n";
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        // Signed and 64 bits wide, so that -1 cannot collide with a 32-bit offset.
        int64_t position;  // answered by the driver, or -1 for the true one
        std::string message;
    };
    // Makes n entries of one kind with n different numbers, starting at 10, so each entry adds one
    // signal to the dump.
    auto distinct = [](uint32_t kind, uint32_t n) {
        std::vector<Entry> entries;
        for (uint32_t i = 0; i < n; ++i)
            entries.push_back({i, kind | (i + 10)});
        return entries;
    };
    // A valid position lies inside the buffer and a multiple of 8 from its start. buffer + 12 is
    // inside but falls in the middle of an entry; buffer + 4096 is the first byte past the end.
    const Case cases[] = {
        {"8 interrupts", distinct(kInterrupt, 8), -1, "too many interrupts...\n"},
        {"10 events", distinct(kEvent, 10), -1, "too many events...\n"},
        {"200 tasks", distinct(kTask, 200), -1, "too many tasks...\n"},
        {"beyond the buffer", {}, buffer + 4096, "error, log write position 0x" + (std::stringstream() << std::hex << buffer + 4096).str() + " is not an entry of the log buffer...\n"},
        {"before the buffer", {}, buffer - 8, "error, log write position 0x" + (std::stringstream() << std::hex << buffer - 8).str() + " is not an entry of the log buffer...\n"},
        {"off the grid", {}, buffer + 12, "error, log write position 0x" + (std::stringstream() << std::hex << buffer + 12).str() + " is not an entry of the log buffer...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restarting the log keeps the signals of one case from counting towards the limits of the
        // next.
        pli_logCommand0D();
        sim::perflog::append(c.entries);
        if (c.position >= 0)
            sim::perflog::answer_position(static_cast<uint32_t>(c.position));
        auto [answer, out] = dump();
        EXPECT_EQ(answer, 1);
        // The message stands alone, without the "writing log data..." line, so the refusal comes
        // before any writing begins.
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(read_file(vcd()), "an earlier dump\n");
    }
    // One fewer of each is fine.
    pli_logCommand0D();
    // Each batch starts its stamps at 0 again. The dump takes that as a counter wrap, so time
    // still moves forward.
    for (auto [kind, n] : {std::pair{kInterrupt, 7u}, {kEvent, 9u}, {kTask, 199u}})
        sim::perflog::append(distinct(kind, n));
    EXPECT_EQ(dumped().references.size(), 7u + 9u + 199u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(PerfLog, AnUnwritablePathOrNoLogAnswersOne)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_logDump(vcd().c_str()), 1);
    EXPECT_EQ(pli_writeLogVcd(vcd().c_str(), 0, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error, cannot read the log state: Invalid argument...\nerror, log mechanism must be initialized first...\n");
    ASSERT_EQ(pli_logInit(64), 0);
    sim::perflog::append({{1, kEvent | 1}});
    // A regular file in the place of a directory makes the path unwritable whatever the user's
    // rights, so the test also holds when run as root.
    std::ofstream(dir_ / "file") << "x";
    std::string path = (dir_ / "file" / "log.vcd").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(pli_logDump(path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "writing log data...\nerror, cannot write " + path + ": Not a directory...\n");
    EXPECT_FALSE(fs::exists(vcd()));
}

// A waveform tool reads the file: gtkwave's converters take it to FST and back with the same
// wires and the same changes.
TEST_F(PerfLog, TheFileRoundTripsThroughFstWithTheSameWaveforms)
{
    // 1024 bytes hold 128 entries, so the 100 below fit without the ring wrapping; only the time
    // stamps wrap.
    ASSERT_EQ(pli_logInit(1024), 0);
    std::vector<Entry> entries;
    uint32_t stamp = 0xFFFFF000;  // the counter wraps on the way
    for (uint32_t i = 0; i < 100; ++i) {
        // The steps run from 3 to 151 ticks and add up to 385 over five entries. The start is 4096
        // ticks below the wrap, which is passed at the 55th entry.
        stamp += 37 * (i % 5) + 3;
        // i % 3 picks the kind and i / 3 counts the rounds, giving 4 tasks, 3 events and 2
        // interrupts in turn. The interrupt level flips every seven entries, so some changes
        // repeat the current level.
        uint32_t kinds[] = {kTask | (100 + i / 3 % 4), kEvent | (i / 3 % 3), kInterrupt | (i / 7 % 2 ? kLevel : 0) | (i / 3 % 2)};
        entries.push_back({stamp, kinds[i % 3]});
    }
    sim::perflog::append(entries);
    Vcd original = dumped();
    ASSERT_EQ(original.references.size(), 4u + 3u + 2u);
    fs::path fst = dir_ / "log.fst", back = dir_ / "back.vcd";
    // Both converters must be on the PATH; a nonzero exit status ends the test.
    ASSERT_EQ(std::system(("vcd2fst " + vcd().string() + " " + fst.string() + " >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("fst2vcd " + fst.string() + " > " + back.string()).c_str()), 0);
    Vcd roundTrip;
    std::string error;
    ASSERT_TRUE(read_vcd(read_file(back), &roundTrip, &error)) << error;
    std::vector<std::string> a = original.references, b = roundTrip.references;
    // The order of declarations is not compared, only the set of names.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    // Repeated values are dropped on both sides first, since they do not alter the waveform and a
    // converter may leave them out.
    EXPECT_EQ(waveforms(original), waveforms(roundTrip));
    EXPECT_EQ(original.times.back(), roundTrip.times.back());
}

// The driver keeps writing while a dump reads the ring: every dump is one whole, well-formed
// file of one snapshot.
TEST_F(PerfLog, ThreadedDumpWhileTheDriverWrites)
{
    // The default ring holds 8192 entries, and the writer goes round it for as long as the dumps
    // take.
    ASSERT_EQ(pli_logInit(0), 0);
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        for (uint32_t i = 0; !stop; ++i) {
            uint32_t kinds[] = {kTask | (i % 3), kEvent | (i % 4), kInterrupt | (i % 2 ? kLevel : 0) | 5};
            sim::perflog::append({{i * 10, kinds[i % 3]}});
        }
    });
    for (int i = 0; i < 10; ++i) {
        Vcd vcd = dumped();
        // An upper bound, because a dump may come before the writer has logged every signal. It is
        // an EXPECT since leaving the test early would destroy a joinable thread and terminate the
        // program.
        EXPECT_LE(vcd.references.size(), 3u + 4u + 1u);
    }
    // The writer loops until it sees the flag, so setting it has to come before the join.
    stop = true;
    driver.join();
}

}  // namespace
