// transport_test.cpp: client handles, requests and replies over the simulated link, the six
// server threads, dispatch and the firmware's faults. Suites named "...Threaded" run the
// server threads and also run under ThreadSanitizer. Every wait here is bounded.
#include "bounds.h"
#include "rpc_proxy.h"

#include "devio.h"
#include "pli.h"
#include "rpc_link.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::rpc::Fault;
using sim::rpc::Processor;
using Clock = std::chrono::steady_clock;

class SimDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        char templ[] = "/tmp/rpc-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        fs::create_directory(dir_ / "log");
        setenv("PLAYER_SIM_DIR", dir_.c_str(), 1);
        ASSERT_EQ(pli_init(), 0);  // the server threads register their names with it
    }
    void TearDown() override { fs::remove_all(dir_); }

private:
    fs::path dir_;
};

[[maybe_unused]] ::testing::Environment* const g_simDir = ::testing::AddGlobalTestEnvironment(new SimDir);

// Big-endian words, written here from the wire rules.
std::vector<uint8_t> be(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(uint8_t(w >> shift));
    return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int64_t ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An argument of one i32 and one u8: 8 bytes in memory, 5 on the wire.
struct IntByte {
    int32_t value;
    uint8_t flag;
};
bool_t xdr_IntByte(XDR* x, IntByte* r) { return xdr_int(x, &r->value) && xdr_u_char(x, &r->flag); }

// A call in the shape of a generated stub: reply buffer and its token, header, request,
// wait, in-place decoding. Answers false when the request was not written or no reply came.
template <typename Arg, typename Result>
bool call(uint32_t options, uint32_t program, uint32_t procedure, bool_t (*argRoutine)(XDR*, Arg*), Arg* arg,
          bool_t (*resultRoutine)(XDR*, Result*), Result* out)
{
    CLNT_STRUCT clnt = prepareCLNT(options, program, 0);
    Result* buffer = nullptr;
    uint32_t context = 0;
    if (options & RPC_WAIT_REPLY) {
        buffer = static_cast<Result*>(calloc(1, sizeof(Result)));
        context = rpcReplyContext(buffer, sizeof(Result));
    }
    RPC_STRUCT header = makeRPCStruct(&clnt, context);
    bool ok = sendRPC(&header, procedure, options, reinterpret_cast<xdrproc_t>(argRoutine), arg, sizeof(Arg)) == 0;
    if (ok && buffer) {
        ok = waitReply() == 1;
        if (ok) {
            XDR x;
            xdrmem_create(&x, reinterpret_cast<char*>(buffer), sizeof(Result), XDR_DECODE);
            resultRoutine(&x, buffer);
            *out = *buffer;
        }
    }
    free(buffer);
    return ok;
}

bool call_long(uint32_t options, uint32_t program, uint32_t procedure, int32_t value, RPCRES_LONG* out)
{
    return call(options, program, procedure, xdr_int, &value, xdr_RPCRES_LONG, out);
}

// A served program for the tests: one i32 argument, result the argument + 1. It records
// the ring options of each message and drops a message whose arguments do not decode.
struct Served {
    std::mutex lock;
    std::vector<uint32_t> rings;
    std::atomic<int> calls{0};
};
Served g_served;

void echo_dispatch(RPC_STRUCT* header, uint32_t ringOptions, osal_mutex_t* cpuLock)
{
    int32_t value = 0;
    if (!getArgs(header, xdr_routine<xdr_int>, &value, ringOptions)) {
        osal_MutexUnlock(cpuLock);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_served.lock);
        g_served.rings.push_back(ringOptions);
    }
    ++g_served.calls;  // counted before the device's lock goes: in the order the messages came
    osal_MutexUnlock(cpuLock);
    HRESULT result = value + 1;
    if (header->taskID != 0)
        replyRPC(header->taskID, header->context, &result, sizeof result, xdr_routine<xdr_HRESULT>, ringOptions);
}

std::vector<uint32_t> program_ids(const RPC_PROGRAM* list)
{
    std::vector<uint32_t> ids;
    for (; list; list = list->next)
        ids.push_back(list->programID);
    return ids;
}

TEST(RpcHandleThreaded, HeaderCarriesTheCallingThreadsOwnTaskId)
{
    CLNT_STRUCT waiting = prepareCLNT(3, 100, 0);
    CLNT_STRUCT silent = prepareCLNT(0, 97, 0);
    EXPECT_EQ(waiting.options, 3u);
    EXPECT_EQ(waiting.programID, 100u);
    EXPECT_EQ(waiting.versionID, 0u);

    RPC_STRUCT mine = makeRPCStruct(&waiting, 0x55);
    EXPECT_EQ(mine.taskID, uint32_t(getpid()));  // the main thread
    EXPECT_EQ(mine.context, 0x55u);
    EXPECT_EQ(mine.procedureID, 0u);
    EXPECT_EQ(mine.parameterSize, 0u);
    EXPECT_EQ(makeRPCStruct(&silent, 0).taskID, 0u);

    RPC_STRUCT other;
    std::thread([&] { other = makeRPCStruct(&waiting, 0); }).join();
    EXPECT_NE(other.taskID, mine.taskID);
    EXPECT_NE(other.taskID, 0u);
}

TEST(RpcHandle, OptionsSelectTheDevices)
{
    struct Case {
        uint32_t options;
        const char* written;
        const char* read;
    };
    const Case cases[] = {
        {0, "/dev/rpc/4", "/dev/rpc/6"}, {3, "/dev/rpc/5", "/dev/rpc/7"},
        {4, "/dev/rpc/0", "/dev/rpc/2"}, {7, "/dev/rpc/1", "/dev/rpc/3"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(kRpcDevices[rpcWriteDevice(c.options)], c.written) << c.options;
        EXPECT_STREQ(kRpcDevices[rpcReadDevice(c.options)], c.read) << c.options;
    }
}

TEST(RpcRegistration, DuplicateIsRefusedAndTheListKeepsItsOrder)
{
    RPC_PROGRAM* list = registerProgram(nullptr, 98, 0, echo_dispatch);
    list = registerProgram(list, 300, 0, echo_dispatch);
    list = registerProgram(list, 202, 0, echo_dispatch);
    list = registerReplyHandler(list);
    testing::internal::CaptureStdout();
    RPC_PROGRAM* again = registerProgram(list, 202, 0, replyHandler);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(register error! program and version has been registered \n");
    EXPECT_EQ(again, list);
    EXPECT_EQ(program_ids(list), (std::vector<uint32_t>{98, 300, 202, 99}));
    EXPECT_EQ(list->next->next->dispatch, echo_dispatch);
    EXPECT_EQ(list->next->next->next->dispatch, replyHandler);
    EXPECT_EQ(list->next->next->next->versionID, 99u);
    freeProgramList(list);
}

TEST(RpcWait, WithoutAnOutstandingCallReturnsAtOnce)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(waitReply(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "**********Error in waitReply**********\n");
}

std::string rpc_log()
{
    std::ifstream in(sim::sim_dir() + "/log/rpc.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The driver model as the transport relies on it: whole messages in order, reads that stop
// at a message's end, the blocking modes, and the reset that "/dev/rpc/100" offers.
TEST(RpcLink, ChannelsKeepMessagesWholeAndInOrder)
{
    sim::rpc::reset();
    sim::rpc::set_read_wait(50);
    sim::rpc::send_bytes(3, std::vector<uint8_t>(30, 1));
    sim::rpc::send_bytes(3, std::vector<uint8_t>(10, 2));
    int second = devio_open("/dev/rpc/3", O_RDONLY);
    int first = devio_open("/dev/rpc/2", O_RDONLY);
    ASSERT_GE(second, 0);
    ASSERT_GE(first, 0);
    uint8_t buf[100];
    int left = -1;
    EXPECT_EQ(devio_ioctl(second, RPC_REQ_MESSAGE_LEFT, &left), 0);
    EXPECT_EQ(left, 0);  // nothing read yet
    EXPECT_EQ(devio_read(second, buf, 24), 24);
    EXPECT_EQ(devio_ioctl(second, RPC_REQ_MESSAGE_LEFT, &left), 0);
    EXPECT_EQ(left, 6);
    EXPECT_EQ(devio_read(second, buf, sizeof buf), 6);  // the rest of the first message only
    EXPECT_EQ(devio_ioctl(second, RPC_REQ_MESSAGE_LEFT, &left), 0);
    EXPECT_EQ(left, 0);  // that read ended its message; the next one is not counted
    EXPECT_EQ(devio_read(second, buf, sizeof buf), 10);
    EXPECT_EQ(buf[0], 2);

    EXPECT_EQ(devio_read(first, buf, sizeof buf), 0);  // the first device never blocks
    auto start = Clock::now();
    EXPECT_EQ(devio_read(second, buf, sizeof buf), 0);  // the second waits, bounded
    EXPECT_GE(ms_since(start), 45);
    int on = 1;
    ASSERT_EQ(devio_ioctl(second, FIONBIO, &on), 0);
    errno = 0;
    EXPECT_EQ(devio_read(second, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(devio_write(first, buf, 4), -1);  // read devices are not written

    sim::rpc::send_bytes(3, std::vector<uint8_t>(8, 3));
    pli_resetRPC();
    EXPECT_EQ(devio_read(second, buf, sizeof buf), -1);  // emptied
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_NE(rpc_log().find("reset: every channel emptied"), std::string::npos);
    devio_close(first);
    devio_close(second);
}

TEST(RpcOpen, SecondOpenOfTheWriteSideOpensNothing)
{
    ASSERT_EQ(rpcstubapi::openRPC(), 0);
    std::string before = rpc_log();
    EXPECT_EQ(rpcstubapi::openRPC(), 0);
    EXPECT_EQ(rpc_log(), before);
    EXPECT_NE(before.find("open /dev/rpc/5"), std::string::npos);
}

class TransportThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);
        {
            std::lock_guard<std::mutex> guard(g_served.lock);
            g_served.rings.clear();
        }
        g_served.calls = 0;
        RPC_PROGRAM* list = registerProgram(nullptr, 300, 0, echo_dispatch);
        list = registerProgram(list, 202, 0, echo_dispatch);
        list = registerReplyHandler(list);
        initRPCProxy(list);
    }

    void TearDown() override
    {
        sim::rpc::reset();  // also wakes threads blocked in a read
        EXPECT_EQ(deinitRPCProxy(), 1);  // a thread left blocked meets the test's time limit
    }

    // A call that must succeed, with its result.
    RPCRES_LONG expect_long(uint32_t options, uint32_t program, uint32_t procedure, int32_t value = 0)
    {
        RPCRES_LONG r = {0, 0};
        EXPECT_TRUE(call_long(options, program, procedure, value, &r));
        return r;
    }
};

TEST_F(TransportThreaded, RequestsLeaveOnTheHandlesDeviceAsExactBytes)
{
    struct Case {
        uint32_t options;
        uint32_t program;
        Processor processor;
        int device;
    };
    const Case cases[] = {
        {7, 201, Processor::Audio, 1}, {3, 100, Processor::Video, 5},
        {4, 97, Processor::Audio, 0},  {0, 97, Processor::Video, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        size_t before = sim::rpc::requests(c.processor).size();
        IntByte arg = {3, 1};
        HRESULT result = 0;
        ASSERT_TRUE(call(c.options, c.program, 129, xdr_IntByte, &arg, xdr_HRESULT, &result));
        ASSERT_TRUE(sim::rpc::wait_requests(c.processor, before + 1, test::kMustAnswerMs));
        sim::rpc::Message m = sim::rpc::requests(c.processor).back();
        bool waits = c.options & RPC_WAIT_REPLY;
        EXPECT_EQ(m.device, c.device);
        if (waits) {
            EXPECT_EQ(result, S_OK);
            EXPECT_NE(m.context, 0u);
        }
        uint32_t task = waits ? getTaskID() : 0;
        EXPECT_EQ(m.bytes, cat(be({c.program, 0, 129, task, 5, m.context}), {0, 0, 0, 3, 1}));
    }
}

TEST_F(TransportThreaded, LongResultsDecodeInHostOrder)
{
    RPCRES_LONG first = expect_long(3, 100, 10);
    RPCRES_LONG second = expect_long(3, 100, 10);
    EXPECT_EQ(first.result, S_OK);
    EXPECT_EQ(first.data, 0x10);
    EXPECT_EQ(second.data, 0x11);
    EXPECT_EQ(expect_long(7, 201, 1).result, S_OK);
}

TEST_F(TransportThreaded, TwoWaitingThreadsEachGetTheirOwnReply)
{
    // The firmware answers {S_OK, argument} and sends the two replies in reverse order.
    sim::rpc::set_handler(Processor::Video, 100, 2180, [](const sim::rpc::Message& m) {
        return std::optional(cat(be({0x10000000}), m.body));
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        sim::rpc::hold_replies(Processor::Video, 2);
        RPCRES_LONG results[2] = {};
        bool ok[2] = {};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([&, i] { ok[i] = call_long(3, 100, 2180, 1000 * round + i, &results[i]); });
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(ok[i]);
            EXPECT_EQ(results[i].data, 1000 * round + i);
        }
    }
}

TEST_F(TransportThreaded, ReplyThatArrivesBeforeTheWaitIsKept)
{
    CLNT_STRUCT clnt = prepareCLNT(7, 201, 0);
    HRESULT buffer = 0;
    RPC_STRUCT header = makeRPCStruct(&clnt, rpcReplyContext(&buffer, sizeof buffer));
    int32_t value = 208;
    ASSERT_EQ(sendRPC(&header, 208, 7, xdr_routine<xdr_int>, &value, sizeof value), 0);
    // The server thread signals the reply's delivery; SIGUSR1 stays pending until the wait.
    bool delivered = false;
    for (; !delivered; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {  // the test's time limit bounds it
        sigset_t pending;
        sigpending(&pending);
        delivered = sigismember(&pending, SIGUSR1);
    }
    EXPECT_EQ(waitReply(), 1);  // no reply comes after this one: a lost one ends in the time-out, 0
    EXPECT_EQ(int32_t(__builtin_bswap32(uint32_t(buffer))), S_OK);  // still in wire order
}

TEST_F(TransportThreaded, FirmwareCallsAreAnsweredOnTheirOwnDevice)
{
    struct Case {
        Processor processor;
        bool second;
        uint32_t program;
        int replyDevice;
        uint32_t ring;
    };
    const Case cases[] = {
        {Processor::Audio, true, 202, 1, 7},  {Processor::Audio, false, 202, 0, 4},
        {Processor::Video, true, 300, 5, 3},  {Processor::Video, false, 300, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replyDevice);
        auto reply = sim::rpc::call(c.processor, c.second, c.program, 5, be({41}), test::kMustAnswerMs);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->device, c.replyDevice);
        EXPECT_EQ(reply->body, be({42}));
        EXPECT_EQ(reply->program, 99u);
        EXPECT_EQ(reply->version, 99u);
        EXPECT_EQ(reply->parameterSize, 8u);
        std::lock_guard<std::mutex> guard(g_served.lock);
        EXPECT_EQ(g_served.rings.back(), c.ring);
    }
}

TEST_F(TransportThreaded, UnservedMessagesAreDroppedAndTheNextOneServed)
{
    // An unregistered program with a body, a version not registered, and a request that
    // waits for nothing: none is answered, and the stream stays in step.
    sim::rpc::send(Processor::Audio, true, 555, 1, std::vector<uint8_t>(40, 0xab));
    sim::rpc::send_bytes(3, cat(be({202, 7, 1, 0x7777, 4, 0}), be({1})));
    sim::rpc::send(Processor::Audio, true, 202, 1, be({9}));
    for (int i = 0; i < 6; ++i) {
        auto reply = sim::rpc::call(Processor::Audio, i % 2 == 0, 202, 1, be({uint32_t(i)}), test::kMustAnswerMs);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, be({uint32_t(i + 1)}));
    }
    EXPECT_EQ(g_served.calls.load(), 7);  // six calls and the one that waited for nothing
}

TEST_F(TransportThreaded, EveryFirmwareFaultEndsInATimeOutOrAnError)
{
    struct Case {
        Fault fault;
        bool immediate;  // refused at once rather than timed out
    };
    const Case cases[] = {
        {Fault::Silence, false}, {Fault::ShortBody, false}, {Fault::Runt, false},     {Fault::WrongTask, false},
        {Fault::BadSize, false}, {Fault::HugeSize, false},  {Fault::HugeReply, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fault));
        // A refusal ends the wait before a time-out of an hour (one that waited for it would meet
        // the test's time limit); a time-out not before its end.
        rpcSetReplyTimeout(c.immediate ? 3600000 : 600);
        sim::rpc::inject_fault(Processor::Video, c.fault);
        RPCRES_LONG r = {};
        auto start = Clock::now();
        EXPECT_FALSE(call_long(3, 100, 3010, 0, &r));
        int64_t took = ms_since(start);
        if (!c.immediate) {
            EXPECT_GE(took, 590);
        }
        rpcSetReplyTimeout(3600000);  // the next reply may come late on a loaded machine
        EXPECT_EQ(expect_long(3, 100, 10).result, S_OK);  // the link is in step again
    }
}

TEST_F(TransportThreaded, MalformedMessagesFromTheFirmwareAreRefused)
{
    testing::internal::CaptureStdout();
    sim::rpc::send_bytes(7, {0, 0, 1, 44, 0, 0});  // not a header
    // Arguments too short for the procedure, then a parameter size beyond any record.
    EXPECT_FALSE(sim::rpc::call(Processor::Video, true, 300, 1, {0, 1}, 300));
    sim::rpc::send_bytes(7, cat(be({300, 0, 1, 0, 0xfffffff0, 0}), be({5})));
    auto reply = sim::rpc::call(Processor::Video, true, 300, 1, be({5}), test::kMustAnswerMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, be({6}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[RPC] 6-byte read on /dev/rpc/7 is not a message header; dropped"), std::string::npos) << out;
    EXPECT_NE(out.find("parameter size 4294967280 refused"), std::string::npos) << out;
    EXPECT_EQ(g_served.calls.load(), 1);
}

// A result one byte longer than the caller's buffer is refused whole, never copied in.
TEST_F(TransportThreaded, AResultOneByteLongerThanItsBufferIsRefused)
{
    sim::rpc::set_handler(Processor::Video, 100, 3022, [](const sim::rpc::Message&) {
        return std::optional(cat(be({0x10000000, 0x1234}), {0x56}));
    });
    testing::internal::CaptureStdout();
    RPCRES_LONG r = {};
    EXPECT_FALSE(call_long(3, 100, 3022, 0, &r));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("result bytes for a 8-byte buffer"), std::string::npos) << out;
    EXPECT_EQ(expect_long(3, 100, 10).result, S_OK);  // the link is in step again
}

TEST_F(TransportThreaded, LateReplyNeverReachesAFinishedCall)
{
    rpcSetReplyTimeout(150);
    sim::rpc::set_handler(Processor::Video, 100, 3020, [](const sim::rpc::Message&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::optional(be({0x10000000, 0x1234}));
    });
    testing::internal::CaptureStdout();
    RPCRES_LONG r = {};
    EXPECT_FALSE(call_long(3, 100, 3020, 0, &r));  // its buffer is freed when this returns
    rpcSetReplyTimeout(test::kMustAnswerMs);
    RPCRES_LONG next = expect_long(3, 100, 10);  // waiting when the late reply comes in
    EXPECT_EQ(next.result, S_OK);
    EXPECT_EQ(next.data, 0x10);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no reply within 150 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("refused: context"), std::string::npos) << out;
}

TEST_F(TransportThreaded, FailedOrShortWriteRestoresTheSignalMask)
{
    for (ssize_t result : {ssize_t{3}, ssize_t{-1}}) {
        SCOPED_TRACE(result);
        sigset_t before, after;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        ASSERT_FALSE(sigismember(&before, SIGUSR1));
        sim::rpc::fail_next_write(5, result);
        testing::internal::CaptureStdout();
        IntByte arg = {1, 2};
        HRESULT out = 0;
        EXPECT_FALSE(call(3, 100, 3040, xdr_IntByte, &arg, xdr_HRESULT, &out));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "cnt: " + std::to_string(result) + ", size_ToShm: 29\n");
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        EXPECT_FALSE(sigismember(&after, SIGUSR1));
    }
    EXPECT_EQ(expect_long(3, 100, 10).result, S_OK);
}

TEST_F(TransportThreaded, FirstDeviceIsServedWhileAThreadWaitsOnTheSecond)
{
    // The read on 7 waits longer than the call may: a first device served only after that read
    // ends leaves the call unanswered. (The fixture's reset wakes the read at the end.)
    sim::rpc::set_read_wait(2 * test::kMustAnswerMs);
    ASSERT_TRUE(sim::rpc::wait_blocked_read(7, test::kMustAnswerMs)) << "no thread waits on 7";
    auto reply = sim::rpc::call(Processor::Video, false, 300, 1, be({1}), test::kMustAnswerMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->device, 4);
}

TEST_F(TransportThreaded, FailingReadsDoNotSpin)
{
    testing::internal::CaptureStdout();
    sim::rpc::fail_reads(2, EIO);
    sim::rpc::fail_reads(3, EIO);
    // Each server thread pauses at least 1 ms after a failed read, doubling up to 64 ms: some
    // tens of reads in half a second. A thread that spins makes thousands, even on a loaded
    // machine, and a slow one makes fewer, never more.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t reads = sim::rpc::refused_reads(2) + sim::rpc::refused_reads(3);
    sim::rpc::fail_reads(2, 0);
    sim::rpc::fail_reads(3, 0);
    EXPECT_GE(reads, 2u);
    EXPECT_LT(reads, 1000u) << "a thread spins on failed reads";
    EXPECT_EQ(expect_long(7, 201, 10).result, S_OK);
    std::string out = testing::internal::GetCapturedStdout();
    size_t reports = 0;
    for (size_t at = out.find("failed: "); at != std::string::npos; at = out.find("failed: ", at + 1))
        ++reports;
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 6u) << out;  // once per thread and device, not once per read
}

// A message is read whole: one whose size disagrees with its header is refused and dropped
// whole, on every read device, and the message after it is served as itself.
TEST_F(TransportThreaded, MessagesWhoseSizeDisagreesWithTheirHeaderAreDroppedWhole)
{
    struct Device {
        Processor processor;
        bool second;
        int number;
        uint32_t program;
    };
    const Device devices[] = {
        {Processor::Audio, false, 2, 202}, {Processor::Audio, true, 3, 202},
        {Processor::Video, false, 6, 300}, {Processor::Video, true, 7, 300},
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> (*bytes)(uint32_t program);
        const char* refusal;
    };
    const Case cases[] = {
        {"a request header stating a body, alone", [](uint32_t p) { return be({p, 0, 1, 0, 4, 0}); },
         "parameter size 4 refused, the message carries 0"},
        {"a request body longer than stated, holding a request",
         [](uint32_t p) { return cat(be({p, 0, 1, 0, 4, 0, 7}), be({p, 0, 1, 0, 4, 0, 70})); },
         "parameter size 4 refused, the message carries 32"},
        {"a request stating no body, carrying one", [](uint32_t p) { return be({p, 0, 1, 0, 0, 0, 9}); },
         "parameter size 0 refused, the message carries 4"},
        {"a reply header stating a body, alone", [](uint32_t) { return be({99, 99, 0, 0, 8, 0}); },
         "parameter size 8 refused, the message carries 0"},
        {"a reply longer than stated, holding a request",
         [](uint32_t p) { return cat(be({99, 99, 0, 0, 4, 0, 0x1234}), be({p, 0, 1, 0, 4, 0, 70})); },
         "parameter size 4 refused, the message carries 32"},
        {"a request above 64 KiB, stated truly",
         [](uint32_t p) { return cat(be({p, 0, 1, 0, 0x20000, 0}), std::vector<uint8_t>(0x20000, 0)); },
         "parameter size 131072 refused"},
    };
    uint32_t value = 0;
    for (const Device& d : devices) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on /dev/rpc/" + std::to_string(d.number));
            int before = g_served.calls.load();
            testing::internal::CaptureStdout();
            sim::rpc::send_bytes(d.number, c.bytes(d.program));
            auto reply = sim::rpc::call(d.processor, d.second, d.program, 1, be({++value}), test::kMustAnswerMs);
            std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(reply) << out;
            EXPECT_EQ(reply->body, be({value + 1}));
            EXPECT_EQ(g_served.calls.load(), before + 1) << "only the call itself is served";
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
        }
    }
}

// A message longer than the server's read buffer (a driver with a ring larger than the
// default) is dropped by what the link reports left of it: one that is an exact multiple of
// the buffer ends with a full read, and the message queued behind it is still served (the
// call after it on the same device finds it counted: messages of a device are read in order).
TEST_F(TransportThreaded, MessageLongerThanTheReadBufferIsDroppedAloneWhateverItsLength)
{
    const size_t buffer = 256 * 1024 + 1;  // the server's read buffer
    sim::rpc::set_channel_capacity(8 * buffer);
    struct Device {
        int number;
        uint32_t program;
    };
    const Device devices[] = {{2, 202}, {3, 202}, {6, 300}, {7, 300}};
    const size_t lengths[] = {2 * buffer, 2 * buffer + 100};
    uint32_t value = 0;
    for (const Device& d : devices) {
        for (size_t length : lengths) {
            SCOPED_TRACE(std::to_string(length) + " bytes on /dev/rpc/" + std::to_string(d.number));
            int before = g_served.calls.load();
            testing::internal::CaptureStdout();
            sim::rpc::fail_reads(d.number, EAGAIN);  // both messages queue before the server reads
            uint32_t stated = uint32_t(length - 24);
            sim::rpc::send_bytes(d.number, cat(be({d.program, 0, 1, 0, stated, 0}), std::vector<uint8_t>(stated, 0x5a)));
            sim::rpc::send_bytes(d.number, be({d.program, 0, 1, 0, 4, 0, ++value}));  // no task id: no reply
            sim::rpc::fail_reads(d.number, 0);
            auto reply = sim::rpc::call(d.number < 4 ? Processor::Audio : Processor::Video, d.number % 2 == 1,
                                        d.program, 1, be({++value}), test::kMustAnswerMs);
            std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(reply) << out;
            EXPECT_EQ(reply->body, be({value + 1}));
            EXPECT_EQ(g_served.calls.load(), before + 2) << "the message behind the long one was lost\n" << out;
            EXPECT_NE(out.find("is longer than 262144 bytes (program " + std::to_string(d.program)), std::string::npos)
                << out;
        }
    }
}

// Replies out of step with their header: a lone header never takes the reply behind it as
// its body, and bytes past a reply's stated size are never served as a request.
TEST_F(TransportThreaded, RepliesOutOfStepWithTheirHeaderNeverReachAnotherMessage)
{
    testing::internal::CaptureStdout();
    sim::rpc::inject_fault(Processor::Video, Fault::LoneHeader);
    RPCRES_LONG r = {};
    EXPECT_TRUE(call_long(3, 100, 10, 0, &r));
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(r.data, 0x10);

    rpcSetReplyTimeout(300);
    sim::rpc::inject_fault(Processor::Video, Fault::Trailing);
    EXPECT_FALSE(call_long(3, 100, 10, 0, &r));  // refused whole: the caller times out
    rpcSetReplyTimeout(test::kMustAnswerMs);
    EXPECT_EQ(g_served.calls.load(), 0) << "the request inside the reply was served";
    EXPECT_EQ(expect_long(3, 100, 10).data, 0x12);  // the link is in step
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("parameter size 12 refused, the message carries 0"), std::string::npos) << out;
    EXPECT_NE(out.find("parameter size 12 refused, the message carries 40"), std::string::npos) << out;
}

// A second start while the proxy runs fails and releases the list it was handed (the leak
// check sees it otherwise); the programs of that list are never served.
TEST_F(TransportThreaded, StartWhileRunningFailsAndReleasesItsList)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(initRPCProxy(registerProgram(nullptr, 555, 1, echo_dispatch)), 0);
    sim::rpc::send(Processor::Audio, true, 555, 1, be({4}));
    auto reply = sim::rpc::call(Processor::Audio, true, 202, 1, be({1}), test::kMustAnswerMs);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, be({2}));
    EXPECT_EQ(g_served.calls.load(), 1);
    EXPECT_NE(out.find("[RPC] initRPCProxy: the proxy is already running"), std::string::npos) << out;
}

TEST_F(TransportThreaded, ServerThreadsAreNamedAndRealTimeWherePermitted)
{
    // Where a thread of this process may take the real-time class, all six server threads
    // run in it; where it may not, none does.
    bool permitted = false;
    std::thread([&] {
        sched_param priority{};
        priority.sched_priority = 1;
        permitted = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
    }).join();
    const int expected = permitted ? 6 : 0;
    // The threads name themselves and change class as they start: look until they have.
    int audio = 0, video = 0, realtime = 0;
    // The test's time limit bounds the wait.
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        audio = video = realtime = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            int32_t tid = std::stoi(entry.path().filename().string());
            std::string name = pli_getTaskName(tid);
            bool server = name == "RPC_thread_A" || name == "RPC_thread_V";
            audio += name == "RPC_thread_A";
            video += name == "RPC_thread_V";
            realtime += server && sched_getscheduler(tid) == SCHED_FIFO;
        }
        if (audio == 3 && video == 3 && realtime == expected)
            break;
    }
    EXPECT_EQ(audio, 3);
    EXPECT_EQ(video, 3);
    EXPECT_EQ(realtime, expected) << (permitted ? "real-time class permitted" : "real-time class refused");
}

}  // namespace
