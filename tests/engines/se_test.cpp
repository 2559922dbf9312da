// se_test.cpp: the Streaming Engine driver and encoders: the words the engine consumed,
// decoded here from the command tables, the counts, refusals, sub-queues, bounded waits,
// reopening and the display-controller entries.
#include "engines_fixture.h"

#include "pli_driver.h"
#include "se_private.h"

#include <chrono>
#include <functional>
#include <map>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace test {
namespace {

constexpr uint32_t F = SE_FILLER;

// The test's decoder of a register write: {register, value}, or {-1, 0} when not one.
struct RegisterWrite {
    int number;
    uint32_t value;
};

RegisterWrite decode_register(const sim::SeCapture& c)
{
    if (c.words.size() != 4 || (c.words[0] & 0xf) != 1 || c.words[2] != F || c.words[3] != F)
        return {-1, 0};
    return {static_cast<int>(c.words[0] >> 4 & 0xfff), c.words[1]};
}

std::vector<sim::SeCapture> run_captured(const std::function<void()>& encode, SE_QUEUE_HANDLE queue = 0)
{
    sim::se_capture(true);
    encode();
    EXPECT_EQ(SE_WaitIdle(queue), S_OK);
    auto captured = sim::se_captured();
    sim::se_capture(false);
    return captured;
}

using SeDriver = Engines;

TEST_F(SeDriver, NothingIsOutstandingAfterOpenAndCountsWrapWithoutLoss)
{
    EXPECT_EQ(SE_IsCounterReached(0, 0), 1);
    uint32_t raw[2];
    ASSERT_EQ(se_ioctl(SE_IOC_RAW_EXECUTED, raw), S_OK);
    uint64_t before = issued(0);
    // 3 instructions each: the 16-bit count (from 0xfff0 at the model's start) wraps.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(SE_SetSrcAlpha(0, static_cast<uint32_t>(i)), S_OK);
    EXPECT_EQ(issued(0), before + 120);
    ASSERT_EQ(SE_WaitIdle(0), S_OK);
    uint32_t executed[2];
    ASSERT_EQ(se_ioctl(SE_IOC_EXECUTED, executed), S_OK);
    EXPECT_EQ(static_cast<uint64_t>(executed[1]) << 32 | executed[0], before + 120);
    uint64_t target = before + 120;
    EXPECT_EQ(SE_IsCounterReached(static_cast<uint32_t>(target), static_cast<uint32_t>(target >> 32)), 1);
    // A target above everything issued is reached once everything issued is executed.
    EXPECT_EQ(SE_IsCounterReached(0xffffffff, 0x0fffffff), 1);
}

// Slots 0 and 1 on one ARGB8888 block of 512 x rows pixels, so that blits have memory.
void program_surfaces(const Block& b, uint32_t rows)
{
    (void)rows;
    ASSERT_EQ(SE_SetColorFormat(0, SE_FORMAT_ARGB8888, 0, 0, 1, 1), S_OK);
    ASSERT_EQ(SE_SetSurfaceSlot(0, 0, b.phys, 2048, 0), S_OK);
    ASSERT_EQ(SE_SetSurfaceSlot(0, 1, b.phys, 2048, 0), S_OK);
}

TEST_F(SeDriver, EncodersProduceTheTableWordsAndCounts)
{
    program_surfaces(alloc(2048 * 80), 80);
    SE_RECT dst{10, 20, 50, 100, 0, 1, 0, 0};
    SE_RECT src{0, 0, 50, 100, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<HRESULT()> encode;
        std::vector<uint32_t> last;  // the last command's words
        uint64_t instructions;       // of all the encoder's commands
    };
    const Case cases[] = {
        {"register 112", [] { return SE_WriteRegister(0, 0, 112, 0x80); }, {0x701, 0x80, F, F}, 3},
        {"copy blit", [&] { return SE_BitBlt(0, nullptr, &dst, nullptr, &src, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 3); },
         {0x10320645, 0x4C01400A, 0x01000000, F, F, F, F, F}, 6},
        {"blend blit with output alpha",
         [&] { return SE_BitBlt(0, nullptr, &dst, nullptr, &src, 3, 0x40, 2, 0x20, 1, 0x99, 1, 0, 4, 1, 0); },
         {0x10320645 | 2u << 29, 0x4001400A | 1u << 28, 3u << 27 | 1u << 25, F, F, F, F, F}, 3 * 3 + 6},
        {"felics full", [&] { return SE_FelicsDecode(0, nullptr, &dst, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8); },
         {11u | 100u << 4 | 50u << 16 | 1u << 31, 10u << 5 | 20u << 17, 1u << 8 | 1u << 17, F, F, F, F, F}, 4 * 3 + 6},
        {"felics companions", [&] { return SE_FelicsDecode(0, nullptr, &dst, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8); },
         {11u | 100u << 4 | 50u << 16, 10u << 5 | 20u << 17, 1u << 17, 2, 4, 6, 8, F}, 4 * 3 + 3},
        {"opcode 2", [] { return SE_Opcode2(0, 3, 0x0abcdef1); }, {2u | 3u << 4, 0x0abcdef1, F, F}, 3},
        {"opcode 8", [&] { return SE_Opcode8(0, nullptr, &dst, 5, 0xffff, 1); },
         {8u | 10u << 5 | 20u << 17 | 1u << 30, 5, 0x1ffff, F}, 2},
        {"opcode 12 split", [&] { return SE_Opcode12(0, nullptr, &dst, 1, 0, 1, 7, 1, 0xffff, 0, 0x789a, 0); },
         {12u | 10u << 5 | 20u << 17 | 1u << 30, 7u | 1u << 31, 1u << 5 | 1u << 6 | 50u << 8 | 100u << 20,
          0xffffu << 16 | 0x789a, F, F, F, F}, 6},
        {"opcode 12 whole words", [&] { return SE_Opcode12(0, nullptr, &dst, 0, 1, 0, 7, 0, 0x12345, 1, 0x6789a, 1); },
         {12u | 1u << 4 | 10u << 5 | 20u << 17 | 1u << 30, 7u | 1u << 30, 1u << 7 | 50u << 8 | 100u << 20, 0x12345,
          0x6789a, F, F, F}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = issued(0);
        HRESULT result = S_FALSE;
        auto captured = run_captured([&] { result = c.encode(); });
        ASSERT_EQ(result, S_OK);
        ASSERT_FALSE(captured.empty());
        EXPECT_EQ(captured.back().words, c.last);
        EXPECT_EQ(issued(0) - before, c.instructions);
    }
    // The two FELICS commands name buffers that hold no bitstream: a fault each, nothing else.
    EXPECT_EQ(sim::se_model_errors() - errors_at_start_, 2u) << se_log();
    expect_model_errors_ = true;
}

TEST_F(SeDriver, StretchPicksBandsAndStepsAndUploadsCoefficients)
{
    SE_RECT dst{0, 0, 300, 300, 0, 1, 0, 0};
    SE_RECT src{0, 0, 100, 100, 0, 0, 0, 0};
    struct Case {
        uint8_t mode;
        uint32_t ratio;
        uint32_t step;
        int32_t firstCoefficient;  // of table 1: names the band
    };
    // Shrinking from ratio 262144 on, the step's product passes 32 bits (4000 pixels into 150:
    // 266666); the step itself fits its register up to ratio 2621439999.
    const Case cases[] = {{0, 30000, 5461, -288},       {1, 30000, 49152, 16028},
                          {1, 60001, 98305, 256},       {0, 60001, 2730, 16028},
                          {1, 266666, 436905, 256},     {1, 2621439999u, 4294967294u, 256}};
    program_surfaces(alloc(2048 * 300), 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        auto captured = run_captured([&] {
            // Vertical only: the horizontal direction is equal (mode 2).
            ASSERT_EQ(SE_StretchBlt(0, nullptr, &dst, nullptr, &src, c.mode, c.ratio, 1, 2, 0, 0, 1, 0, 0), S_OK);
        });
        std::map<int, uint32_t> regs;
        for (const auto& cmd : captured)
            if (RegisterWrite w = decode_register(cmd); w.number >= 0)
                regs[w.number] = w.value;
        EXPECT_EQ(regs[476], 1u << 2);
        EXPECT_EQ(regs[500], c.step);
        EXPECT_EQ(static_cast<int32_t>(regs[640]), c.firstCoefficient);
        EXPECT_EQ(regs.count(488), 0u);
        ASSERT_FALSE(captured.empty());
        EXPECT_EQ(captured.back().words[0], 6u | 1u << 30);
    }
    // The engine draws with table 0 only: each stretch here is a fault for it.
    EXPECT_EQ(sim::se_model_errors() - errors_at_start_, 6u) << se_log();
    expect_model_errors_ = true;
}

TEST_F(SeDriver, RefusesWhatCannotBeEncodedOrQueuedWhole)
{
    SE_RECT ok{0, 0, 2, 2, 0, 0, 0, 0};
    SE_RECT wide{0, 0, 2, 4096, 0, 0, 0, 0};
    SE_RECT slot4{0, 0, 2, 2, 0, 4, 0, 0};
    SE_RECT thin{0, 0, 1, 1, 0, 0, 0, 0};
    uint64_t before = issued(0);
    EXPECT_EQ(SE_WriteRegister(0, 0, 0x1000, 1), E_FAIL);
    EXPECT_EQ(SE_WriteRegister(0, 0, 114, 1), E_FAIL);
    EXPECT_EQ(SE_SetSurfaceSlot(0, 4, 0x4000000, 64, 0), E_FAIL);
    EXPECT_EQ(SE_SetSurfaceSlot(0, 0, 0x4000000, 0x4000, 0), E_FAIL);
    EXPECT_EQ(SE_SetFelicsBuffer(0, 4, 0), E_FAIL);
    EXPECT_EQ(SE_Opcode2(0, 0, 0x10000000), E_FAIL);
    // P and Q split into one word take 16 bits each: refused above, never cut.
    EXPECT_EQ(SE_Opcode12(0, nullptr, &ok, 0, 0, 0, 0, 1, 0x10000, 0, 0, 0), E_FAIL);
    EXPECT_EQ(SE_Opcode12(0, nullptr, &ok, 0, 0, 0, 0, 0, 0, 1, 0x10000, 0), E_FAIL);
    EXPECT_EQ(SE_Opcode12(0, nullptr, &ok, 0, 0, 0, 0, 1, 0xffffffff, 1, 0xffffffff, 2), E_FAIL);
    EXPECT_EQ(SE_BitBlt(0, nullptr, &wide, nullptr, &ok, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 3), E_FAIL);
    EXPECT_EQ(SE_BitBlt(0, nullptr, &ok, nullptr, &slot4, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 3), E_FAIL);
    EXPECT_EQ(SE_BitBlt(0, nullptr, &thin, nullptr, &thin, 6, 0, 6, 0, 0, 0, 0, 0, 1, 0, 3), E_FAIL);
    EXPECT_EQ(SE_BitBlt(0, nullptr, nullptr, nullptr, &ok, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 3), E_FAIL);
    EXPECT_EQ(SE_StretchBlt(0, nullptr, &ok, nullptr, &ok, 0, 0, 0, 2, 0, 0, 1, 0, 0), E_FAIL);
    EXPECT_EQ(SE_StretchBlt(0, nullptr, &ok, nullptr, &ok, 1, 2621440000u, 0, 2, 0, 0, 1, 0, 0), E_FAIL);  // step 2^32
    EXPECT_EQ(SE_InsertZeroWords(0, 3), E_FAIL);  // zero words belong in sub-queues
    int32_t words[4] = {0, 1, 2, 3};
    auto cmd = reinterpret_cast<const int8_t*>(words);
    EXPECT_EQ(se_write(0, cmd, 16, 1), 0u);    // first word 0 on the main ring
    words[0] = 0x701;
    EXPECT_EQ(se_write(0, cmd, 0, 1), 0u);
    EXPECT_EQ(se_write(0, cmd, 14, 1), 0u);
    EXPECT_EQ(se_write(0, cmd, 16, -1), 0u);
    EXPECT_EQ(se_write(0x20001, cmd, 16, 3), 0u);  // a sub-queue nobody holds
    EXPECT_EQ(se_write(0x100001, cmd, 16, 3), 0u);
    EXPECT_EQ(se_write(2, cmd, 16, 3), 0u);
    EXPECT_EQ(se_write_ex(0, cmd, 16), 0u);
    EXPECT_EQ(issued(0), before);  // nothing reached the ring
    EXPECT_EQ(se_write(0, cmd, 16, 3), 16u);
    uint32_t ring[2] = {3, 0};
    EXPECT_EQ(se_ioctl(SE_IOC_ISSUED, ring), E_FAIL);
    EXPECT_EQ(se_ioctl(SE_IOC_ISSUED, nullptr), E_FAIL);
    EXPECT_EQ(se_ioctl(0x12345678, ring), E_FAIL);
    EXPECT_EQ(SE_WaitIdle(2), E_FAIL);  // no ring 2 to wait on
    EXPECT_EQ(SE_GetHeaderValue(std::vector<uint32_t>{0, 0x00010000}.data()), 256u);
    EXPECT_EQ(SE_GetHeaderValue(std::vector<uint32_t>{0, 0x00000008}.data()), 0u);
}

// The engine takes the bytes and counts the instructions its opcode gives, whatever se_write
// was told: any other length or count is refused with nothing queued, on either queue, and
// the rings run on.
TEST_F(SeDriver, ACommandNotShapedLikeItsOpcodeIsRefusedAndTheRingRunsOn)
{
    uint32_t words[8] = {};
    auto cmd = reinterpret_cast<const int8_t*>(words);
    struct Case {
        uint32_t word0;
        size_t bytes;
        int instructions;
    };
    const Case refused[] = {
        {0x701, 32, 3},         // a register write is 16 bytes
        {0x701, 4, 3},          // ... and never a lone word
        {0x701, 16, 1},         // ... counting 3
        {0x5, 16, 6},           // a blit is 32 bytes
        {0x2, 32, 3},           // opcode 2 is 16
        {0x6, 32, 1},           // a stretch is 16
        {0x7, 16, 1},           // opcode 7 counts 2
        {0xb, 16, 3},           // FELICS is 32 bytes
        {0xb, 32, 6},           // ... counting 3 without the full flag
        {0x8000000bu, 32, 3},   // ... and 6 with it
        {0xc, 16, 6},           // opcode 12 is 32
        {0xe, 20, 0},           // an opcode the driver does not build: 16 or 32 bytes
        {0x0, 16, 0},           // a zero first word is a lone delay word
        {0x0, 4, 1},            // ... counting nothing
    };
    SE_QUEUE_HANDLE q = SE_RequestQueue();
    ASSERT_NE(q, 0u);
    const uint64_t ring1 = issued(1);
    for (SE_QUEUE_HANDLE handle : {SE_QUEUE_HANDLE{0}, q})
        for (const Case& c : refused) {
            SCOPED_TRACE(testing::Message() << "handle 0x" << std::hex << handle << " word 0x" << c.word0 << std::dec
                                            << " bytes " << c.bytes << " instructions " << c.instructions);
            words[0] = c.word0;
            uint64_t before = issued(0);
            testing::internal::CaptureStdout();
            EXPECT_EQ(se_write(handle, cmd, c.bytes, c.instructions), 0u);
            EXPECT_NE(testing::internal::GetCapturedStdout().find("se_write: "), std::string::npos);
            EXPECT_EQ(issued(0), before);
        }
    // Nothing reached either queue: the main ring and the released sub-queue run what follows.
    ASSERT_EQ(SE_SetSrcAlpha(q, 1), S_OK);
    ASSERT_EQ(SE_ReleaseQueue(q), S_OK);
    EXPECT_EQ(issued(1), ring1 + 3);
    for (int i = 0; i < 8; ++i) {
        words[0] = 0x701;
        words[1] = static_cast<uint32_t>(i);
        words[2] = words[3] = F;
        ASSERT_EQ(se_write(0, cmd, 16, 3), 16u);
    }
    EXPECT_EQ(SE_WaitIdle(0), S_OK) << se_log();
    EXPECT_EQ(SE_WaitIdle(1), S_OK) << se_log();
    EXPECT_EQ(sim::se_model_errors(), errors_at_start_) << se_log();
}

TEST_F(SeDriver, SubQueuesAreHandedOutInOrderAndReusedOnlyWhenDrained)
{
    std::vector<SE_QUEUE_HANDLE> handles;
    for (int i = 0; i < 16; ++i)
        handles.push_back(SE_RequestQueue());
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(handles[i], (i << 16) + 1);
    EXPECT_EQ(SE_RequestQueue(), 0u);
    EXPECT_EQ(SE_ReleaseQueue(0x100001), E_FAIL);
    EXPECT_EQ(SE_ReleaseQueue(0x30000), E_FAIL);  // low nibble 0: not a sub-queue handle

    sim::se_pause(true);
    uint64_t ring1 = issued(1);
    ASSERT_EQ(SE_SetSrcAlpha(0x30001, 1), S_OK);
    ASSERT_EQ(SE_InsertZeroWords(0x30001, 3), S_OK);
    EXPECT_EQ(issued(1), ring1);  // pending until released
    ASSERT_EQ(SE_ReleaseQueue(0x30001), S_OK);
    EXPECT_EQ(SE_ReleaseQueue(0x30001), E_FAIL);
    EXPECT_EQ(issued(1), ring1 + 3);
    EXPECT_EQ(SE_RequestQueue(), 0u);  // released, not yet drained
    EXPECT_EQ(se_write(0x30001, reinterpret_cast<const int8_t*>("\x01\x07\0\0\0\0\0\0\x0f\0\0\0\x0f\0\0\0"), 16, 3), 0u);
    sim::se_pause(false);
    EXPECT_EQ(SE_WaitIdle(1), S_OK);
    EXPECT_EQ(SE_RequestQueue(), 0x30001u);
    for (SE_QUEUE_HANDLE h : handles)
        EXPECT_EQ(SE_ReleaseQueue(h), S_OK);
    EXPECT_EQ(SE_WaitIdle(1), S_OK);
}

// A batch for the main ring as large as the ring can never fit (a full ring would read as an
// empty one): it is refused at once, with its message and nothing queued; one command less runs.
TEST_F(SeDriver, ABatchAsLargeAsTheMainRingIsRefusedAndOneCommandLessRuns)
{
    std::vector<SeCommand> batch(SE_MAIN_RING_SIZE / 16);
    for (size_t i = 0; i < batch.size(); ++i)
        batch[i] = {{0x701, static_cast<uint32_t>(i % 8), F, F}, 16, 3};
    ASSERT_EQ(SE_WaitIdle(0), S_OK);
    const uint64_t before = issued(0);
    // Refused before any wait; a wait for room the idle engine never makes gives up at once.
    se_setStallTimeout(200);
    testing::internal::CaptureStdout();
    EXPECT_EQ(se_writeCommands(0, batch.data(), batch.size()), E_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot fit the main ring"), std::string::npos);
    se_setStallTimeout(kNoStallBound);
    EXPECT_EQ(issued(0), before);
    EXPECT_EQ(se_writeCommands(0, batch.data(), batch.size() - 1), S_OK);
    EXPECT_EQ(SE_WaitIdle(0), S_OK) << se_log();
    EXPECT_EQ(sim::se_model_errors(), errors_at_start_) << se_log();
}

TEST_F(SeDriver, AFullSubQueueRefusesTheCommandWithTheMessage)
{
    SE_QUEUE_HANDLE q = SE_RequestQueue();
    ASSERT_NE(q, 0u);
    // 20-byte records in 0x3fec bytes: a record needs more free space than its size.
    int accepted = 0;
    testing::internal::CaptureStdout();
    while (SE_SetSrcAlpha(q, 1) == S_OK && accepted < 1000)
        ++accepted;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted, 818);
    EXPECT_NE(out.find("[FATAL]: SE command is dropped due to command queue full\n"), std::string::npos);
    // A set-up and its blit fit together or not at all.
    SE_RECT r{0, 0, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(SE_BitBlt(q, nullptr, &r, nullptr, &r, 3, 1, 2, 1, 0, 0, 1, 0, 4, 0, 0), E_FAIL);
    uint64_t ring1 = issued(1);
    ASSERT_EQ(SE_ReleaseQueue(q), S_OK);
    EXPECT_EQ(issued(1), ring1 + 818 * 3);
    EXPECT_EQ(SE_WaitIdle(1), S_OK) << se_log();
}

// Zero words that do not all fit are refused together: none of them takes the room.
TEST_F(SeDriver, ZeroWordsAreQueuedAllOrNone)
{
    SE_QUEUE_HANDLE q = SE_RequestQueue();
    ASSERT_NE(q, 0u);
    for (int i = 0; i < 817; ++i)  // 20-byte records: 24 bytes stay free
        ASSERT_EQ(SE_SetSrcAlpha(q, 1), S_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SE_InsertZeroWords(q, 6), E_FAIL);  // 24 bytes: a record needs more than its size
    EXPECT_EQ(SE_InsertZeroWords(q, 4092), E_FAIL);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(SE_SetSrcAlpha(q, 2), S_OK);  // the room is still there
    auto captured = run_captured([&] { ASSERT_EQ(SE_ReleaseQueue(q), S_OK); }, 1);
    size_t zeros = 0, writes = 0;
    for (const auto& c : captured) {
        zeros += c.words.size() == 1 && c.words[0] == 0;
        writes += decode_register(c).number == 112;
    }
    EXPECT_EQ(zeros, 0u);
    EXPECT_EQ(writes, 818u);
}

TEST_F(SeDriver, EveryWaitFailsWithinItsBoundOnAStalledEngineAndResumes)
{
    se_setStallTimeout(300);
    sim::se_pause(true);
    ASSERT_EQ(SE_SetSrcAlpha(0, 1), S_OK);
    // Each wait gives up only after the bound without progress (a load only lengthens it; the
    // drivers count whole milliseconds); one that never gives up meets the test's time limit.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SE_WaitIdle(0), E_FAIL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(299));
    // The main ring fills: a write gives up rather than hang.
    HRESULT result = S_OK;
    for (int i = 0; i < 2000 && result == S_OK; ++i)
        result = SE_SetSrcAlpha(0, 2);
    EXPECT_EQ(result, E_FAIL);
    se_setStallTimeout(kNoStallBound);
    sim::se_pause(false);
    EXPECT_EQ(SE_WaitIdle(0), S_OK);
    EXPECT_EQ(SE_IsCounterReached(0, 0), 1);

    // An unknown opcode stops the engine; resumed, it skips that command and goes on.
    expect_model_errors_ = true;
    uint32_t bad[4] = {0x0000000e, 0, 0, 0};
    ASSERT_EQ(se_write(0, reinterpret_cast<const int8_t*>(bad), 16, 0), 16u);
    ASSERT_EQ(SE_SetSrcAlpha(0, 3), S_OK);
    se_setStallTimeout(300);
    EXPECT_EQ(SE_WaitIdle(0), E_FAIL);
    se_setStallTimeout(kNoStallBound);
    EXPECT_EQ(sim::se_model_errors(), errors_at_start_ + 1);
    EXPECT_NE(se_log().find("unknown opcode 14"), std::string::npos);
    sim::se_resume();
    EXPECT_EQ(SE_WaitIdle(0), S_OK);
}

TEST_F(SeDriver, ReopeningNeverTakesACountBackwards)
{
    SE_QUEUE_HANDLE q = SE_RequestQueue();
    ASSERT_EQ(SE_SetSrcAlpha(q, 1), S_OK);
    ASSERT_EQ(SE_ReleaseQueue(q), S_OK);
    uint64_t last[2] = {0, 0};
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(SE_SetSrcAlpha(0, 1), S_OK);
        ASSERT_EQ(se_close(), S_OK);
        EXPECT_EQ(se_close(), S_OK);  // closing a closed engine touches nothing
        ASSERT_EQ(se_open(), S_OK);
        EXPECT_EQ(se_open(), E_FAIL);
        for (uint32_t ring = 0; ring < 2; ++ring) {
            uint64_t now = issued(ring);
            EXPECT_GE(now, last[ring]);
            last[ring] = now;
        }
        EXPECT_GT(last[0], 0u);
        EXPECT_EQ(SE_IsCounterReached(0, 0), 1);
        // Ring 1's released sub-queue may still be running on the model's thread: wait for
        // its count, bounded, rather than assume the thread has run.
        for (int polls = 0; polls < 10000 && SE_IsCounterReached(0, 1u << 28) != 1; ++polls)
            usleep(1000);
        EXPECT_EQ(SE_IsCounterReached(0, 1u << 28), 1);
    }
}

// Only (index << 16) + 1 names a sub-queue; a wait on ring 1 returns once a released
// sub-queue's delay words, which count no instruction, have run too.
TEST_F(SeDriver, SubQueueWaitsCoverDelayWordsAndOnlyTrueHandlesRelease)
{
    SE_QUEUE_HANDLE q0 = SE_RequestQueue(), q1 = SE_RequestQueue();
    ASSERT_EQ(q0, 0x1u);
    ASSERT_EQ(q1, 0x10001u);
    testing::internal::CaptureStdout();
    for (uint32_t bad : {0x10011u, 0x10101u, 0x11001u, 0x10003u, 0x100001u, 0xfff10001u})
        EXPECT_EQ(SE_ReleaseQueue(bad), E_FAIL) << std::hex << bad;
    EXPECT_EQ(se_write(0x10011, reinterpret_cast<const int8_t*>("\x01\x07\0\0\0\0\0\0\x0f\0\0\0\x0f\0\0\0"), 16, 3), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SE_ReleaseQueue: 0x10011 is not a sub-queue handle"), std::string::npos) << out;
    ASSERT_EQ(SE_SetSrcAlpha(q1, 1), S_OK);  // still held

    constexpr size_t kWords = 600;  // 6 ms of delay ticks
    auto zeros = [](const std::vector<sim::SeCapture>& captured) {
        size_t n = 0;
        for (const sim::SeCapture& c : captured)
            n += c.words.size() == 1 && c.words[0] == 0 ? 1 : 0;
        return n;
    };
    for (int round = 0; round < 3; ++round) {
        SE_QUEUE_HANDLE q = round == 0 ? q1 : SE_RequestQueue();
        ASSERT_NE(q, 0u);
        ASSERT_EQ(SE_InsertZeroWords(q, kWords), S_OK);
        sim::se_capture(true);
        ASSERT_EQ(SE_ReleaseQueue(q), S_OK);
        ASSERT_EQ(SE_WaitIdle(q), S_OK);
        EXPECT_EQ(zeros(sim::se_captured()), kWords) << "round " << round;
        sim::se_capture(false);
    }
    ASSERT_EQ(SE_ReleaseQueue(q0), S_OK);
    EXPECT_EQ(SE_WaitIdle(1), S_OK);
}

// A close that gave up leaves commands that never run: the reopened ring does not wait for
// them. Sub-queues held when the platform library frees its memory go with the area: their
// pending counts reach no later holder.
TEST_F(SeDriver, WorkDroppedByACloseOrAFreeLeavesLaterWaitsWorking)
{
    se_setStallTimeout(200);
    sim::se_pause(true);
    ASSERT_EQ(SE_SetSrcAlpha(0, 1), S_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(se_close(), E_FAIL);
    testing::internal::GetCapturedStdout();
    // Only the close that must give up has the short bound; the waits below must succeed.
    se_setStallTimeout(kNoStallBound);
    sim::se_pause(false);
    ASSERT_EQ(se_open(), S_OK);
    for (int i = 0; i < 3; ++i) {
        uint64_t before = issued(0);
        ASSERT_EQ(SE_SetSrcAlpha(0, 2), S_OK);
        EXPECT_EQ(SE_WaitIdle(0), S_OK) << i;
        EXPECT_EQ(SE_IsCounterReached(0, 0), 1);
        EXPECT_EQ(issued(0), before + 3);
    }

    SE_QUEUE_HANDLE held = SE_RequestQueue();
    ASSERT_NE(held, 0u);
    ASSERT_EQ(SE_SetSrcAlpha(held, 1), S_OK);
    uint64_t ring1 = issued(1);
    pli_freeAllMemory();
    ASSERT_EQ(se_open(), S_OK);
    SE_QUEUE_HANDLE again = SE_RequestQueue();
    ASSERT_EQ(again, held);
    EXPECT_EQ(issued(1), ring1);
    ASSERT_EQ(SE_SetSrcAlpha(again, 1), S_OK);
    ASSERT_EQ(SE_ReleaseQueue(again), S_OK);
    EXPECT_EQ(issued(1), ring1 + 3);
    EXPECT_EQ(SE_WaitIdle(1), S_OK);
    EXPECT_EQ(SE_IsCounterReached(0, 1u << 28), 1);
}

// A reopen programs the ring after starting the engine (6, then 5): until the driver's first go
// nothing runs, not even the last session's commands that the new read pointer and the old
// write pointer enclose. A halt ends when the driver stops and reopens the engine.
TEST_F(SeDriver, AReopenedRingRunsNothingBeforeItsFirstGoAndEndsAHalt)
{
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(SE_SetSrcAlpha(0, 1), S_OK);
    ASSERT_EQ(SE_WaitIdle(0), S_OK);
    volatile uint32_t* write = pli_getRegisterAddress(SE_REG_WRITE_POINTER(0));
    const uint32_t used = *write - *pli_getRegisterAddress(SE_REG_RING_BASE);
    ASSERT_EQ(se_close(), S_OK);
    ASSERT_EQ(se_open(), S_OK);
    // The moment between se_open's stores of the read and the write pointer.
    const uint32_t start = *write;
    sim::se_capture(true);
    *write = start + used;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *write = start;
    EXPECT_TRUE(sim::se_captured().empty());
    sim::se_capture(false);
    EXPECT_EQ(sim::se_model_errors(), errors_at_start_);
    ASSERT_EQ(SE_SetSrcAlpha(0, 2), S_OK);
    EXPECT_EQ(SE_WaitIdle(0), S_OK);

    // Only the halt's waits are cut short; the waits that must succeed keep the suite's bound,
    // which a loaded machine's late model thread stays within.
    expect_model_errors_ = true;
    se_setStallTimeout(300);
    uint32_t bad[4] = {0x0000000e, 0, 0, 0};
    ASSERT_EQ(se_write(0, reinterpret_cast<const int8_t*>(bad), 16, 0), 16u);
    EXPECT_EQ(SE_WaitIdle(0), E_FAIL);
    EXPECT_EQ(se_close(), E_FAIL);
    se_setStallTimeout(kNoStallBound);
    ASSERT_EQ(se_open(), S_OK);
    ASSERT_EQ(SE_SetSrcAlpha(0, 3), S_OK);
    EXPECT_EQ(SE_WaitIdle(0), S_OK);
}

TEST_F(SeDriver, OpenUnwindsWhenTheDeviceRefusesTheSubQueueArea)
{
    ASSERT_EQ(se_close(), S_OK);
    // A device that answers no request: the open fails whole and can be made again.
    sim::register_model(SE_DEVICE, [](const char*, int, mode_t, int* fd) -> std::unique_ptr<sim::Node> {
        *fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        return std::make_unique<sim::Node>();
    });
    EXPECT_EQ(se_open(), E_FAIL);
    EXPECT_EQ(SE_SetSrcAlpha(0, 1), E_FAIL);  // nothing half-open to write into
    sim::register_model(SE_DEVICE, nullptr);
    ASSERT_EQ(se_open(), S_OK);
    EXPECT_EQ(SE_SetSrcAlpha(0, 1), S_OK);
    EXPECT_EQ(SE_WaitIdle(0), S_OK);
}

TEST_F(SeDriver, PictureEntriesAreCheckedProgrammedAndLatched)
{
    Block picture = alloc(0x10000);
    // Page-size code 2: addresses in 8 KiB units.
    struct Case {
        uint32_t index, address, pitch;
        HRESULT result;
    } cases[] = {
        {5, picture.phys, 0x400, S_OK},
        {128, picture.phys, 0x400, E_FAIL},
        {5, picture.phys + 0x1000, 0x400, E_FAIL},
        {5, picture.phys, 0x410, E_FAIL},
        {5, picture.phys, 0x4000, E_FAIL},
        {5, 0x8000000, 0x400, E_FAIL},  // beyond the 14-bit field
    };
    for (const Case& c : cases) {
        uint32_t record[3] = {c.index, c.address, c.pitch};
        EXPECT_EQ(se_ioctl(SE_IOC_DCU_PICTURE, record), c.result) << c.index << " " << c.address << " " << c.pitch;
    }
    EXPECT_EQ(*pli_getRegisterAddress(SE_DCU_PICTURE), 5u << 24 | 4u << 16 | picture.phys >> 13);
    EXPECT_EQ(*pli_getRegisterAddress(SE_DCU_SELECT), 5u << 24);
#if defined(__x86_64__)
    uint32_t address = 0, pitch = 0;
    ASSERT_TRUE(sim::dcu_picture(5, &address, &pitch));
    EXPECT_EQ(address, picture.phys);
    EXPECT_EQ(pitch, 0x400u);
#endif
    forget_picture(5);
}

}  // namespace
}  // namespace test
