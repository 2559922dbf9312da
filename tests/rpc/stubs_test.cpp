// stubs_test.cpp: the generated client stubs end to end through the simulated link and the
// firmware stand-in's procedures, and the dispatch routine of served programs. The suites run
// the server threads (names end in "Threaded"); every wait is bounded.
#include "bounds.h"
#include "rpc_agents.h"
#include "rpc_stub.h"

#include "rpc_link.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>

namespace {

using sim::rpc::Fault;
using sim::rpc::Processor;

// The word a served reply carries when its service returns without writing a result;
// ResultStartsAsFailureForEveryCall compares the reply body with it.
constexpr uint32_t kFailWord = 0x20010001;

// Builds wire bytes with the most significant byte first whatever the host's order: 0x0002fffe
// becomes 00 02 ff fe. Expected bytes made here do not depend on the XDR routines under test.
std::vector<uint8_t> be(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(uint8_t(w >> shift));
    return out;
}

// Waits until the processor has recorded count requests, then returns a copy of the newest. The
// count is a running total, not the number still to come, so a test that makes several calls
// passes the size it read before the call plus one.
sim::rpc::Message last_request(Processor p, size_t count)
{
    EXPECT_TRUE(sim::rpc::wait_requests(p, count, test::kMustAnswerMs));
    return sim::rpc::requests(p).back();
}

// The first word of a reply record, then the record freed.
template <typename R>
HRESULT first_word(R* reply)
{
    EXPECT_NE(reply, nullptr);
    // A failed stub's return value is a marker rather than a buffer, so it must be neither read
    // nor freed.
    if (!reply || rpcStubFailed(reply))
        return 0;
    HRESULT word;
    // Copying the bytes lets one helper serve every reply type, whatever its first member is
    // declared as; R has to be at least one HRESULT long.
    memcpy(&word, reply, sizeof word);
    free(reply);
    return word;
}

class StubsThreaded : public ::testing::Test {
protected:
    // The link is reset before the proxy starts, so its server threads find no messages from an
    // earlier test. The program list holds the reply handler alone: this fixture serves no
    // programs, it just receives replies.
    void SetUp() override
    {
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);
        initRPCProxy(registerReplyHandler(nullptr));
    }
    // The reset comes first because it wakes server threads blocked in a read; deinitRPCProxy can
    // then see them finish. The time-out is put back because some tests shorten it.
    void TearDown() override
    {
        sim::rpc::reset();
        EXPECT_EQ(deinitRPCProxy(), 1);
        rpcSetReplyTimeout(test::kMustAnswerMs);
    }

    // The options combine three bits, as the devices and task ids checked in these tests show: 4
    // selects the audio processor, 2 the second device, 1 waits for a reply. So 7 writes to device
    // 1 and 3 to device 5, and both wait.
    const CLNT_STRUCT audio_ = prepareCLNT(7, 201, 0);
    const CLNT_STRUCT video_ = prepareCLNT(3, 100, 0);
};

TEST_F(StubsThreaded, HdmiMuteIsOneWriteOfTwentyNineBytes)
{
    AUDIO_ARG_129 arg = {3, 1};
    HRESULT* reply = AUDIO_RPC_ToAgent_HDMI_Mute_0(&arg, &audio_);
    ASSERT_FALSE(rpcStubFailed(reply));
    EXPECT_EQ(first_word(reply), S_OK);

    sim::rpc::Message m = last_request(Processor::Audio, 1);
    EXPECT_EQ(m.device, 1);
    // Six header words (program, version, procedure, task, parameter size, context) make 24 bytes;
    // the argument adds a 4-byte integer and one byte, 24 + 5 = 29. The padding of the record in
    // memory is not sent.
    ASSERT_EQ(m.bytes.size(), 29u);
    EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 24, m.bytes.end()), (std::vector<uint8_t>{0, 0, 0, 3, 1}));
    EXPECT_EQ(m.program, 201u);
    EXPECT_EQ(m.procedure, 129u);
    EXPECT_EQ(m.parameterSize, 5u);
    EXPECT_EQ(m.decodeError, "");
    EXPECT_EQ(m.field("hdmi_mute"), 1);
}

// What the callers' records make of a request, from the interface's own description.
TEST_F(StubsThreaded, ArgumentsTravelAtTheirWireLength)
{
    struct Case {
        const char* what;
        // Wraps the stub so that calls with different argument and reply types fit one table; the
        // reply comes back untyped, and the loop checks and frees it.
        std::function<void*()> call;
        Processor processor;
        uint32_t procedure;
        // Header included, so the parameter size expected in the header is this value less 24.
        size_t messageBytes;
        const char* argument;
    };
    VIDEO_ENUM_12 mode = 0;
    uint8_t byte = 1;
    VIDEO_ARG_100 tve = {0};
    VIDEO_ARG_3151 a3151 = {};
    VIDEO_ARG_3171 a3171 = {};
    VIDEO_ARG_3080 a3080 = {};
    AUDIO_ARG_127 a127 = {5};
    AUDIO_ARG_218 a218 = {};
    uint32_t u32 = 7;
    // The lambdas capture the argument records above by reference, so those records must stay in
    // scope until the loop has made its calls.
    const Case cases[] = {
        {"3210 sends the header alone", [&] { return VIDEO_RPC_VOUT_ToAgent_P3210_0(nullptr, &video_); },
         Processor::Video, 3210, 24, "void"},
        {"3020 sends one enumeration", [&] { return VIDEO_RPC_VOUT_ToAgent_P3020_0(&mode, &video_); },
         Processor::Video, 3020, 28, "VIDEO_ENUM_12"},
        {"3090 sends one byte", [&] { return VIDEO_RPC_VOUT_ToAgent_P3090_0(&byte, &video_); }, Processor::Video, 3090,
         25, "u8"},
        {"110 carries 100's record", [&] { return VIDEO_RPC_ToAgent_VideoDestroy_0(&tve, &video_); }, Processor::Video,
         110, 28, "VIDEO_ARG_100"},
        {"3150 carries 3151's record", [&] { return VIDEO_RPC_VOUT_ToAgent_P3150_0(&a3151, &video_); },
         Processor::Video, 3150, 24 + 33, "VIDEO_ARG_3151"},
        {"3170 carries 3171's record", [&] { return VIDEO_RPC_VOUT_ToAgent_P3170_0(&a3171, &video_); },
         Processor::Video, 3170, 24 + 13, "VIDEO_ARG_3171"},
        {"3080 sends 25 of its 28 bytes",
         [&] { return VIDEO_RPC_VOUT_ToAgent_ConfigureDisplayWindow_0(&a3080, &video_); },
         Processor::Video, 3080, 24 + 25, "VIDEO_ARG_3080"},
        {"127 sends one byte", [&] { return AUDIO_RPC_ToAgent_P127_0(&a127, &audio_); }, Processor::Audio, 127, 25,
         "AUDIO_ARG_127"},
        {"218 sends 56 of its 60 bytes", [&] { return AUDIO_RPC_ToAgent_P218_0(&a218, &audio_); }, Processor::Audio,
         218, 24 + 56, "AUDIO_ARG_218"},
        {"215 sends one word", [&] { return AUDIO_RPC_ToAgent_P215_0(&u32, &audio_); }, Processor::Audio, 215, 28,
         "u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests pile up over the cases, so the size is read before each call to tell this
        // call's request from the earlier ones.
        size_t before = sim::rpc::requests(c.processor).size();
        void* reply = c.call();
        // Stops the test on a failed call, since the marker it returns must not reach free below.
        ASSERT_FALSE(rpcStubFailed(reply));
        free(reply);
        sim::rpc::Message m = last_request(c.processor, before + 1);
        EXPECT_EQ(m.procedure, c.procedure);
        EXPECT_EQ(m.bytes.size(), c.messageBytes);
        EXPECT_EQ(m.parameterSize, c.messageBytes - 24);
        ASSERT_NE(m.signature, nullptr);
        EXPECT_STREQ(m.signature->argument->name, c.argument);
        EXPECT_EQ(m.decodeError, "");
    }
}

// Calls a stub with a zeroed argument (none for a stub without one).
template <typename R, typename A>
void* call_zeroed(R* (*stub)(A*, const CLNT_STRUCT*), const CLNT_STRUCT* clnt)
{
    // The test has to be made at compile time: with A void, the other branch would declare a
    // variable of type void and not compile.
    if constexpr (std::is_void_v<A>) {
        return stub(nullptr, clnt);
    } else {
        A arg;
        // Clears padding as well as members, and works alike for records, enumerations and plain
        // integers.
        memset(&arg, 0, sizeof arg);
        return stub(&arg, clnt);
    }
}

// A stub with its types erased, so that stubs of every signature can sit in one array.
struct StubUnderTest {
    uint32_t program;
    uint32_t procedure;
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing; each one
    // has its stub's name compiled in.
    void* (*call)(const CLNT_STRUCT*);
};

// Each STUB line of the included list becomes one entry. The name is used twice, as the function
// to call and, through #name, as the text compared with the firmware's own name for the procedure,
// so a stub wired to the wrong number shows up as a name mismatch.
const StubUnderTest kStubs[] = {
#define STUB(program, procedure, name) \
    {program, procedure, #name, [](const CLNT_STRUCT* c) { return call_zeroed(name, c); }},
#include "firmware_stubs.inc"
#undef STUB
};

TEST_F(StubsThreaded, EveryStubSendsWhatTheFirmwareDecodes)
{
    // Pins the list at 209 entries, so a line lost from it cannot quietly shrink the test. Adding
    // or removing a stub means changing this sum.
    ASSERT_EQ(std::size(kStubs), 127u + 81u + 1u);  // program 97 has one procedure
    // Options 3 lack the audio bit, so program 97 goes to the video processor here, which is why p
    // below is Video for everything but program 201.
    const CLNT_STRUCT shared = prepareCLNT(3, 97, 0);
    for (const StubUnderTest& s : kStubs) {
        SCOPED_TRACE(s.name);
        Processor p = s.program == 201 ? Processor::Audio : Processor::Video;
        size_t before = sim::rpc::requests(p).size();
        void* reply = s.call(s.program == 201 ? &audio_ : s.program == 97 ? &shared : &video_);
        // Null and the failure marker are different answers: null is what a handle without the
        // wait bit gets, and these handles all wait.
        ASSERT_NE(reply, nullptr);
        ASSERT_FALSE(rpcStubFailed(reply));
        free(reply);
        sim::rpc::Message m = last_request(p, before + 1);
        EXPECT_EQ(m.procedure, s.procedure);
        ASSERT_NE(m.signature, nullptr);
        EXPECT_STREQ(m.signature->name, s.name);
        EXPECT_EQ(m.decodeError, "");
    }
}

TEST_F(StubsThreaded, ReplyRecordsAreDecodedInPlace)
{
    VIDEO_ARG_10 type = {1};
    RPCRES_LONG* agent = VIDEO_RPC_ToAgent_Create_0(&type, &video_);
    ASSERT_FALSE(rpcStubFailed(agent));
    EXPECT_EQ(agent->result, S_OK);
    EXPECT_EQ(agent->data, 0x10);
    free(agent);

    // 68 bytes of VIDEO_RES_108: a word, then eight pairs.
    std::vector<uint8_t> res108;
    // Word i carries i in its top and bottom byte, so a field's value tells which word it was read
    // from. entries[0].f0 is word 1, 0x01000001; entries[7].f4 is word 1 + 7 * 2 + 1 = 16,
    // 0x10000010.
    for (uint32_t i = 0; i < 17; ++i) {
        auto w = be({0x01000000u * i + i});
        res108.insert(res108.end(), w.begin(), w.end());
    }
    sim::rpc::set_handler(Processor::Video, 100, 108, [&](const sim::rpc::Message&) { return std::optional(res108); });
    int32_t zero = 0;
    VIDEO_RES_108* r108 = VIDEO_RPC_ToAgent_P108_0(&zero, &video_);
    ASSERT_FALSE(rpcStubFailed(r108));
    EXPECT_EQ(r108->f0, 0);
    EXPECT_EQ(r108->entries[0].f0, 0x01000001);
    EXPECT_EQ(r108->entries[7].f4, 0x10000010);
    free(r108);

    // AUDIO_RES_15 is 17 bytes on the wire in a 20-byte record; AUDIO_RES_226 has 16-bit fields.
    sim::rpc::set_handler(Processor::Audio, 201, 15, [](const sim::rpc::Message&) {
        // These four bytes are not a big-endian word: f0 is expected to be 9, where a swapped word
        // would give 0x09000000. The three words after them are big-endian.
        std::vector<uint8_t> r = {9, 0, 0, 0};
        for (uint32_t w : {2u, 0xfffffffdu, 4u})
            for (uint8_t b : be({w}))
                r.push_back(b);
        // The 17th and last byte, for f16; the three bytes that fill the record up to 20 are not
        // sent.
        r.push_back(0x81);
        return std::optional(r);
    });
    AUDIO_ARG_15 a15 = {0, 0};
    AUDIO_RES_15* r15 = AUDIO_RPC_ToAgent_P15_0(&a15, &audio_);
    ASSERT_FALSE(rpcStubFailed(r15));
    EXPECT_EQ(r15->f0, 9);
    EXPECT_EQ(r15->f4, 2);
    // 0xfffffffd on the wire, read as a signed value.
    EXPECT_EQ(r15->f8, -3);
    EXPECT_EQ(r15->f12, 4);
    EXPECT_EQ(r15->f16, 0x81);
    free(r15);

    sim::rpc::set_handler(Processor::Audio, 201, 226, [](const sim::rpc::Message&) {
        // The second word holds two 16-bit fields, 0x0002 for f4 and 0xfffe for f6, the latter
        // unsigned. The last four words fill f16[0] to f16[3] with 5 to 8.
        return std::optional(be({1, 0x0002fffe, 3, 4, 5, 6, 7, 8}));
    });
    int32_t which = 0;
    AUDIO_RES_226* r226 = AUDIO_RPC_ToAgent_P226_0(&which, &audio_);
    ASSERT_FALSE(rpcStubFailed(r226));
    EXPECT_EQ(r226->f0, 1);
    EXPECT_EQ(r226->f4, 2);
    EXPECT_EQ(r226->f6, 0xfffe);
    EXPECT_EQ(r226->f16[3], 8);
    free(r226);
}

// Only the bytes that arrived are decoded: a reply shorter than its result record is a failed
// call, never a record completed with zeros (an agent id of 0 that nobody created).
TEST_F(StubsThreaded, ReplyShorterThanItsRecordIsAFailure)
{
    struct Case {
        const char* what;
        uint32_t procedure;
        size_t bytes;  // of the 17-byte AUDIO_RES_15
        bool ok;
    };
    // The limit lies between 16 and 17 bytes. The case with 4 shows that a readable first word
    // does not save the call, the one with 20 that surplus bytes up to the record's size in memory
    // do no harm.
    const Case cases[] = {
        {"no result", 15, 0, false}, {"the first word", 15, 4, false}, {"one byte short", 15, 16, false},
        {"whole", 15, 17, true},     {"padded to the record", 15, 20, true},
    };
    // Builds 20 bytes from which each case takes a prefix. 0x81000000 puts 0x81 at index 16,
    // followed by three zeros, so a prefix of 16 lacks just the last field and one of 17 is
    // complete.
    std::vector<uint8_t> full = {9, 0, 0, 0};
    for (uint8_t b : be({2, 0xfffffffd, 4, 0x81000000}))
        full.push_back(b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> result(full.begin(), full.begin() + static_cast<long>(c.bytes));
        // The handler keeps its own copy of the bytes, since result ends with this turn of the
        // loop.
        sim::rpc::set_handler(Processor::Audio, 201, c.procedure,
                              [result](const sim::rpc::Message&) { return std::optional(result); });
        AUDIO_ARG_15 a15 = {0, 0};
        testing::internal::CaptureStdout();
        AUDIO_RES_15* r = AUDIO_RPC_ToAgent_P15_0(&a15, &audio_);
        // Fetching the text also ends the capture. That has to happen on each turn, before the
        // next one starts a new capture.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rpcStubFailed(r), !c.ok) << out;
        if (c.ok) {
            EXPECT_EQ(r->f0, 9);
            EXPECT_EQ(r->f16, 0x81);
            free(r);
        } else {
            EXPECT_NE(out.find("reply does not hold its result; call failed"), std::string::npos) << out;
        }
    }

    // The agent's create with half its RPCRES_LONG: no invented instance.
    sim::rpc::set_handler(Processor::Video, 100, 10, [](const sim::rpc::Message&) { return std::optional(be({0x10000000})); });
    VIDEO_ARG_10 type = {1};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(rpcStubFailed(VIDEO_RPC_ToAgent_Create_0(&type, &video_)));
    // Called to end the capture and give stdout back; the text itself is not checked here.
    testing::internal::GetCapturedStdout();
}

TEST_F(StubsThreaded, WithoutTheWaitBitNothingComesBack)
{
    // The same devices' options with the wait bit left out: 2 is the video processor's second
    // device, 4 the audio processor's first.
    CLNT_STRUCT videoNoWait = prepareCLNT(2, 100, 0);
    CLNT_STRUCT audioNoWait = prepareCLNT(4, 201, 0);
    EXPECT_EQ(VIDEO_RPC_VOUT_ToAgent_P3210_0(nullptr, &videoNoWait), nullptr);
    AUDIO_ARG_129 arg = {3, 0};
    EXPECT_EQ(AUDIO_RPC_ToAgent_HDMI_Mute_0(&arg, &audioNoWait), nullptr);

    // The stubs returned without waiting, so the requests may still be on their way; last_request
    // waits for them to be recorded.
    sim::rpc::Message video = last_request(Processor::Video, 1);
    EXPECT_EQ(video.device, 5);
    // A zero task id is how the message itself says that nobody waits for a reply.
    EXPECT_EQ(video.taskID, 0u);
    EXPECT_EQ(video.context, 0u);
    sim::rpc::Message audio = last_request(Processor::Audio, 1);
    EXPECT_EQ(audio.device, 0);
    EXPECT_EQ(audio.taskID, 0u);
    EXPECT_EQ(audio.field("hdmi_mute"), 0);
}

TEST_F(StubsThreaded, FailureValueWhenTheRequestIsNotWrittenOrNotAnswered)
{
    // The reply buffers these calls allocated are released: LeakSanitizer would report them.
    VIDEO_ARG_3010 arg = {7, 1, 1, 0, 1};
    // The two ways a write can go wrong: an error, and 10 bytes taken out of 36.
    for (ssize_t written : {ssize_t{-1}, ssize_t{10}}) {
        SCOPED_TRACE(written);
        sim::rpc::fail_next_write(5, written);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(rpcStubFailed(VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&arg, &video_)));
        // The report gives the length that should have been written, 24 header bytes and 12 of
        // argument.
        EXPECT_NE(testing::internal::GetCapturedStdout().find("size_ToShm: 36"), std::string::npos);
    }
    // Silence has to be waited out in full, so the time-out is cut to 300 ms for this one call and
    // restored before the next.
    rpcSetReplyTimeout(300);
    sim::rpc::inject_fault(Processor::Video, Fault::Silence);
    EXPECT_TRUE(rpcStubFailed(VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&arg, &video_)));
    rpcSetReplyTimeout(test::kMustAnswerMs);
    sim::rpc::inject_fault(Processor::Audio, Fault::HugeReply);
    AUDIO_ARG_129 mute = {3, 1};
    EXPECT_TRUE(rpcStubFailed(AUDIO_RPC_ToAgent_HDMI_Mute_0(&mute, &audio_)));
    // A good call after all the failures shows that none of them left the thread or the link
    // unusable.
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&arg, &video_)), S_OK);
}

TEST_F(StubsThreaded, VideoInstanceAndStandard)
{
    VIDEO_ARG_100 tve = {0};
    EXPECT_EQ(first_word(VIDEO_RPC_ToAgent_VideoCreate_0(&tve, &video_)), S_OK);
    EXPECT_TRUE(sim::rpc::video_state().instance);
    EXPECT_EQ(first_word(VIDEO_RPC_ToAgent_VideoDestroy_0(&tve, &video_)), S_OK);
    EXPECT_EQ(first_word(VIDEO_RPC_ToAgent_VideoDestroy_0(&tve, &video_)), E_FAIL);  // nothing left to destroy

    VIDEO_ARG_3010 standard = {7, 1, 1, 0, 1};
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&standard, &video_)), S_OK);
    VIDEO_ARG_3010 unknown = {27, 0, 0, 0, 1};
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&unknown, &video_)), E_FAIL);
    // Taken after the refused standard 27: the state must still hold 7, so a refusal does not
    // overwrite the last accepted request.
    sim::rpc::VideoState state = sim::rpc::video_state();
    ASSERT_TRUE(state.standard);
    EXPECT_EQ(state.standard->field("standard"), 7);
    EXPECT_EQ(state.standard->field("boardValue"), 1);
}

// The display-area calls as their caller makes them: the reply's first word of 3184 is the
// new object's id (or -1), which 3186, 3188 and 3187 then name.
TEST_F(StubsThreaded, DisplayObjectsAndPalettes)
{
    VIDEO_ARG_3184 create = {};
    create.plane = 0;
    create.rect = {0, 0, 720, 480};
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3184_0(&create, &video_)), 1);
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3184_0(&create, &video_)), 2);
    // Plane 3 is refused with -1. The object count checked below stays at 2, so the refusal leaves
    // nothing behind.
    create.plane = 3;
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3184_0(&create, &video_)), -1);

    VIDEO_ARG_3186 configure = {};
    configure.objectId = 1;
    configure.rect = {0, 0, 720, 480};
    configure.address[0] = 0x04000000;
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3186_0(&configure, &video_)), S_OK);
    // No object has id 9, so configuring it must fail rather than create one.
    configure.objectId = 9;
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3186_0(&configure, &video_)), E_FAIL);
    VIDEO_ARG_3188 complete = {};
    complete.objectId = 1;
    complete.update = 1;
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3188_0(&complete, &video_)), S_OK);

    // A snapshot by value: calls made after this line do not show in it.
    sim::rpc::VideoState state = sim::rpc::video_state();
    ASSERT_EQ(state.objects.size(), 2u);
    const sim::rpc::DisplayObject& first = state.objects[0];
    EXPECT_EQ(first.id, 1u);
    // Both are empty until 3186 and 3188 have been accepted for the object, so they are tested
    // before the lines below look inside.
    ASSERT_TRUE(first.configured && first.completed);
    EXPECT_EQ(first.configured->field("rect.width"), 720);
    EXPECT_EQ(first.configured->field("address[0]"), 0x04000000);
    EXPECT_EQ(first.completed->field("update"), 1);

    VIDEO_ARG_3187 remove = {0, 1, 1};
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3187_0(&remove, &video_)), S_OK);
    // The same request again, now that the object is gone.
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3187_0(&remove, &video_)), E_FAIL);
    create.plane = 0;
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3184_0(&create, &video_)), 1);  // the freed id again

    // Ids are counted per plane: plane 1 starts at 1 although plane 0 already holds objects 1 and
    // 2. A plane takes 16.
    create.plane = 1;
    for (int id = 1; id <= 16; ++id)
        EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3184_0(&create, &video_)), id);
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3184_0(&create, &video_)), -1);  // the plane is full

    // The colours are copied during the call: an address in no memory block is refused.
    VIDEO_ARG_3131 palette = {2, 0x04001000};
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3131_0(&palette, &video_)), E_FAIL);
    palette.index = 4;
    EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3131_0(&palette, &video_)), E_FAIL);
    EXPECT_TRUE(sim::rpc::video_state().palettes.empty());
}

// ---------------------------------------------------------------------------------------
// Served programs: the dispatch routine's shape with a table of test services.

struct Pair {
    // The argument of every test service, two big-endian words on the wire.
    int32_t a;
    int32_t b;
};
// Fails as soon as one word cannot be read, so a body of fewer than 8 bytes does not decode.
bool_t xdr_Pair(XDR* x, Pair* p)
{
    return xdr_long(x, &p->a) && xdr_long(x, &p->b);
}

// Three services meet here before they answer, so that three dispatches run at once.
struct Meeting {
    std::mutex lock;
    std::condition_variable all;
    // Guarded by lock. It goes up and not down while a test runs, so the condition "at least 3"
    // stays true for a thread that wakes late; the fixture sets it back to 0 before the server
    // threads start.
    int inside = 0;
} g_meeting;

// Returns the result area untouched, so the reply shows what the dispatch routine had put there
// beforehand.
void* sets_nothing(void*, RPC_STRUCT*, void* result)
{
    return result;
}

// Serves both tables below: their result routines differ, but the result is 4 bytes in each.
void* answers_sum(void* arg, RPC_STRUCT*, void* result)
{
    const Pair* p = static_cast<Pair*>(arg);
    *static_cast<HRESULT*>(result) = p->a + p->b;
    return result;
}

// Holds its dispatch until three calls are inside, so a test must make three at once; a single
// call would keep its server thread waiting.
void* meets_then_answers(void* arg, RPC_STRUCT*, void* result)
{
    const Pair* p = static_cast<Pair*>(arg);
    {
        std::unique_lock<std::mutex> guard(g_meeting.lock);
        ++g_meeting.inside;
        g_meeting.all.notify_all();
        g_meeting.all.wait(guard, [] { return g_meeting.inside >= 3; });
    }
    // Read only after the others have decoded theirs: a shared area would show their values.
    *static_cast<HRESULT*>(result) = p->a * 1000 + p->b;
    return result;
}

// A null return means "no answer", as opposed to sets_nothing, which returns an area it did not
// fill.
void* answers_nothing(void*, RPC_STRUCT*, void*)
{
    return nullptr;
}

// The index is the procedure number. Entries 0 and 4 are empty, so 4 is a number inside the table
// without a service while 5 lies beyond it. An entry gives the argument decoder, the result
// encoder, the result's size and the service.
const RpcService kWaitedProcedures[] = {
    {},
    {xdr_routine<xdr_Pair>, xdr_routine<xdr_HRESULT>, 4, sets_nothing},
    {xdr_routine<xdr_Pair>, xdr_routine<xdr_HRESULT>, 4, answers_sum},
    {xdr_routine<xdr_Pair>, xdr_routine<xdr_HRESULT>, 4, meets_then_answers},
    {},
};
// The 5 is the number of table entries and must follow any change to the table; sizeof(Pair) is
// the room the decoded argument needs.
const RpcServedProgram kWaited = {kWaitedProcedures, 5, sizeof(Pair), RPC_REPLY_WHEN_WAITED};

const RpcService kAnsweredProcedures[] = {
    {},
    {xdr_routine<xdr_Pair>, xdr_routine<xdr_int>, 4, answers_nothing},
    {xdr_routine<xdr_Pair>, xdr_routine<xdr_int>, 4, answers_sum},
};
const RpcServedProgram kAnswered = {kAnsweredProcedures, 3, sizeof(Pair), RPC_REPLY_WHEN_ANSWERED};

// A registered dispatch function receives no pointer to its program's table, so each served
// program needs a small function of its own that names it.
void waited_dispatch(RPC_STRUCT* header, uint32_t ringOptions, osal_mutex_t* cpuLock)
{
    rpcDispatchServed(&kWaited, header, ringOptions, cpuLock);
}

void answered_dispatch(RPC_STRUCT* header, uint32_t ringOptions, osal_mutex_t* cpuLock)
{
    rpcDispatchServed(&kAnswered, header, ringOptions, cpuLock);
}

// Reads the whole log afresh on each call, so a caller can poll it for new lines. A log that
// cannot be opened reads as empty text.
std::string rpc_log()
{
    std::ifstream in(sim::sim_dir() + "/log/rpc.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServedThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::rpc::reset();
        // Cleared before initRPCProxy starts the threads that could touch it, so no lock is taken.
        g_meeting.inside = 0;
        // The list is complete before the proxy starts, because initRPCProxy takes it over and
        // serves from it. 301 replies by the caller's wish to wait, 302 by whether the service
        // answered.
        RPC_PROGRAM* list = registerProgram(nullptr, 301, 0, waited_dispatch);
        list = registerProgram(list, 302, 0, answered_dispatch);
        initRPCProxy(registerReplyHandler(list));
    }
    void TearDown() override
    {
        // Reset before stopping, for the same reason as in StubsThreaded: it releases threads
        // blocked in a read.
        sim::rpc::reset();
        EXPECT_EQ(deinitRPCProxy(), 1);
    }

    // Plays the firmware calling a served program. An empty optional means that no reply came
    // within timeoutMs; second chooses between the processor's two devices.
    static std::optional<sim::rpc::Message> call(uint32_t program, uint32_t procedure, std::vector<uint8_t> args,
                                                 int timeoutMs = test::kMustAnswerMs, bool second = true)
    {
        return sim::rpc::call(Processor::Video, second, program, procedure, args, timeoutMs);
    }
};

TEST_F(ServedThreaded, ResultStartsAsFailureForEveryCall)
{
    // Runs first on purpose: 40 + 2 leaves 42 as the value a reused result area would show in the
    // next reply.
    auto sum = call(301, 2, be({40, 2}));
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->body, be({42}));
    auto nothing = call(301, 1, be({1, 2}));  // must not see the 42 of the call before
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->body, be({kFailWord}));
}

TEST_F(ServedThreaded, ThreeDispatchesAtOnceKeepTheirOwnArguments)
{
    std::optional<sim::rpc::Message> replies[3];
    std::thread callers[3];
    // One call goes out on the first device and two on the second. Each thread writes its own
    // element of replies, which is read after the joins, so the array needs no lock.
    for (int i = 0; i < 3; ++i)
        callers[i] = std::thread(
            [&, i] { replies[i] = call(301, 3, be({uint32_t(i + 1), uint32_t(10 * i)}), 5000, i != 0); });
    for (std::thread& t : callers)
        t.join();
    {
        // The joined threads are the callers, not the server threads that changed the counter,
        // hence the lock for reading it.
        std::lock_guard<std::mutex> guard(g_meeting.lock);
        EXPECT_EQ(g_meeting.inside, 3);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(replies[i]) << i;
        // Each reply encodes its own arguments: the third call sends 3 and 20 and must get 3 *
        // 1000 + 20 = 3020. Arguments shared between dispatches would repeat one caller's value.
        EXPECT_EQ(replies[i]->body, be({uint32_t((i + 1) * 1000 + 10 * i)})) << i;
    }
}

TEST_F(ServedThreaded, ProceduresWithoutAnEntryAreDroppedAndTheNextServed)
{
    testing::internal::CaptureStdout();
    // These three waits run to their end because no reply is due, so they use 300 ms instead of
    // the usual limit.
    EXPECT_FALSE(call(301, 4, be({1, 2}), 300));  // in the table, no service
    EXPECT_FALSE(call(301, 5, be({1, 2}), 300));  // beyond the table
    EXPECT_FALSE(call(301, 0, {}, 300, false));   // no entry, on the first device
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[RPC] program 301 has no procedure 5; request dropped"), std::string::npos) << out;
    // Both devices received dropped requests, so both must show that they still serve.
    for (bool second : {false, true}) {
        auto next = call(301, 2, be({1, 2}), 2000, second);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, be({3}));
    }
}

TEST_F(ServedThreaded, ReplyRules)
{
    // The log also holds lines of earlier tests; counting starts at its present length.
    size_t mark = rpc_log().size();
    auto answers_to_no_task = [&] {
        const std::string line = "video firmware: reply for task 0 that is not waiting";
        std::string log = rpc_log().substr(mark);
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    };
    // Waited: a request without a task id runs its service and gets no reply.
    sim::rpc::send(Processor::Video, true, 301, 2, be({5, 6}));
    // Answered: a service that returns nothing gets no reply even when the caller waits ...
    testing::internal::CaptureStdout();
    EXPECT_FALSE(call(302, 1, be({1, 2}), 300));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error! function must return value.\n"), std::string::npos);
    // ... and one that answers is replied to whatever the task id.
    auto answered = call(302, 2, be({20, 22}));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, be({42}));
    // The request with 5 and 6 carried no task id and program 301 replies just to waiting callers,
    // so the log must hold no such line yet.
    EXPECT_EQ(answers_to_no_task(), 0u);
    // The same kind of request to program 302, which replies because its service answered: this
    // time one line must appear.
    sim::rpc::send(Processor::Video, true, 302, 2, be({1, 1}));
    while (answers_to_no_task() == 0)  // the test's time limit bounds the wait
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly one, so the reply was not sent twice.
    EXPECT_EQ(answers_to_no_task(), 1u);
}

}  // namespace
