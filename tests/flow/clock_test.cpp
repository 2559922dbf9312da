// clock_test.cpp: the reference clock's record read back from the simulated memory with the
// test's own big-endian decoder at the physical address the clock gives; presentation time
// over the platform counter model; the firmware peer's values coming back; the mode bytes
// that single-step mode writes as the peer reads them.
#include "clock_peer.h"
#include "counter.h"
#include "filters.h"
#include "flow_manager.h"
#include "platform.h"
#include "reference_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr uint8_t kPattern = 0xa5;

// The record as the test reads it: bytes at the physical address in the model's memory.
class Record {
public:
    explicit Record(CReferenceClock& clock)
    {
        uint32_t phys = 0;
        clock.GetRecordAddresses(&phys, nullptr, nullptr);
        sim::ModelMemory memory;
        EXPECT_TRUE(sim::platform_model_memory(&memory));
        m_bytes = memory.memory + phys;
    }
    uint8_t Byte(int at) const { return __atomic_load_n(m_bytes + at, __ATOMIC_RELAXED); }
    uint64_t Be(int at, int size) const
    {
        uint64_t value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | Byte(at + i);
        return value;
    }
    // Bytes the system side never writes still hold the fill pattern.
    void ExpectUntouched() const
    {
        for (int at : {8, 9, 10, 11, 12, 13, 14, 15, 76, 77, 78, 79})
            EXPECT_EQ(Byte(at), kPattern) << "byte " << at;
        for (int at = 112; at < 128; ++at)
            EXPECT_EQ(Byte(at), kPattern) << "byte " << at;
    }

private:
    uint8_t* m_bytes;
};

// A clock made in memory filled with the pattern; the counter frozen at a known value.
class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::counter_run(0);
        sim::counter_set(1000000);
        sim::platform_fill_new_blocks(kPattern);
        clock = std::make_unique<CReferenceClock>();
        sim::platform_fill_new_blocks(-1);
        record = std::make_unique<Record>(*clock);
    }
    std::unique_ptr<CReferenceClock> clock;
    std::unique_ptr<Record> record;
};

TEST_F(ClockTest, TheConstructorsImageBigEndian)
{
    const uint64_t ones = ~uint64_t{0};
    struct {
        int at, size;
        uint64_t value;
    } fields[] = {{0, 8, ones},  {16, 8, 0},  {24, 8, ones}, {32, 8, ones},       {40, 8, ones},
                  {48, 8, ones}, {56, 4, 0xffffffff}, {60, 4, 0xffffffff}, {64, 4, 0x00010100}, {68, 4, 0x7fffffff},
                  {72, 4, 0x7fffffff}, {80, 8, ones}, {96, 4, 0}, {100, 4, 0}, {104, 4, 0xffffffff}, {108, 4, 0}};
    for (const auto& f : fields)
        EXPECT_EQ(record->Be(f.at, f.size), f.value) << "offset " << f.at;
    for (int at = 88; at < 96; ++at)  // the auxiliary values are not written at construction
        EXPECT_EQ(record->Byte(at), kPattern);
    record->ExpectUntouched();

    clock->SetTimeOffset(0x0102030405060708);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(record->Byte(i), i + 1);
    clock->SetThresholds(-2, 0x11223344);
    clock->SetAuxValues(0xa1b2c3d4, 5);
    clock->SetStartDelay(0x100);
    EXPECT_EQ(record->Be(68, 4), 0xfffffffeu);
    EXPECT_EQ(record->Be(72, 4), 0x11223344u);
    EXPECT_EQ(record->Be(88, 4), 0xa1b2c3d4u);
    EXPECT_EQ(record->Be(16, 8), 1000000u + 0x100);
    uint32_t a = 0, b = 0;
    clock->GetAuxValues(&a, nullptr);
    clock->GetAuxValues(nullptr, &b);
    EXPECT_EQ(a, 0xa1b2c3d4u);
    EXPECT_EQ(b, 5u);
    const uint8_t mode[4] = {1, 2, 3, 4};
    clock->SetClockMode(mode);
    EXPECT_EQ(record->Be(64, 4), 0x01020304u);
    clock->ResetStatus();
    clock->ResetCounts();
    record->ExpectUntouched();

    uint32_t phys = 0;
    void* cached = &phys;
    void* uncached = &phys;
    EXPECT_EQ(clock->GetRecordAddresses(&phys, nullptr, nullptr), S_OK);
    EXPECT_NE(phys, 0u);
    EXPECT_EQ(clock->GetRecordAddresses(nullptr, &cached, &uncached), S_OK);
    EXPECT_EQ(cached, clock->m_pRecordCached);
    EXPECT_EQ(uncached, clock->m_pRecord);
}

TEST_F(ClockTest, PresentationTimeFollowsTheCounter)
{
    int64_t t = 7, offset = 0;
    clock->GetPresentationTime(&t);
    EXPECT_EQ(t, 0);
    clock->GetTimeOffset(&offset);
    EXPECT_EQ(offset, -1);

    clock->SetPresentationTime(1000);
    clock->GetTimeOffset(&offset);
    EXPECT_EQ(offset, 1000 - 1000000);
    sim::counter_set(1000500);
    clock->GetPresentationTime(&t);
    EXPECT_EQ(t, 1500);

    // Stopped with a start ahead: -1 until the counter passes it, 0 after.
    clock->SetPresentationTime(-1);
    clock->SetStartDelay(5000);
    clock->GetPresentationTime(&t);
    EXPECT_EQ(t, -1);
    sim::counter_set(1005501);
    clock->GetPresentationTime(&t);
    EXPECT_EQ(t, 0);

    // Offsets the firmware may write wrap instead of overflowing.
    clock->SetTimeOffset(INT64_MAX);
    clock->GetPresentationTime(&t);
    EXPECT_EQ(uint64_t(t), uint64_t(INT64_MAX) + 1005501u);
    sim::counter_set(~uint64_t{0} - 5);
    clock->SetPresentationTime(INT64_MIN);
    clock->GetTimeOffset(&offset);
    EXPECT_EQ(uint64_t(offset), uint64_t(INT64_MIN) + 6u);

    // A running counter: the clock's counter reads move on. The model's thread stores every
    // 100 us, but a loaded machine may not schedule it for a while: wait for it.
    sim::counter_set(0);
    sim::counter_run(27000000);
    int64_t first = 0, later = 0;
    clock->GetCounterTime(&first);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock->GetCounterTime(&later);
    } while (later <= first);
    EXPECT_GT(later, first);
    sim::counter_run(0);
    int64_t system = 0;
    clock->GetSystemTime(&system);
    EXPECT_GT(system, 0);
}

// Only -1 stops the clock. A time one tick behind the counter would make the offset the
// "not running" pattern: the record, as the firmware reads it, keeps a running offset.
TEST_F(ClockTest, OnlyMinusOneStopsTheClock)
{
    const uint64_t ones = ~uint64_t{0};
    struct Case {
        uint64_t counter;
        int64_t time;
        bool running;
    } cases[] = {
        {1000000, 999999, true},      // one tick behind
        {1, 0, true},                 // one tick behind, at time 0
        {ones, -2, true},             // one tick behind, the counter at its top
        {0x8000000000000000u, INT64_MAX, true},
        {1000000, 999998, true},      // two ticks behind: offset -2 as it is
        {1000000, 1000000, true},     // offset 0
        {1000000, -1, false},
        {0, -1, false},               // -1 stops also where it is one tick behind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.counter << " " << c.time);
        sim::counter_set(c.counter);
        clock->SetPresentationTime(c.time);
        const uint64_t stored = record->Be(0, 8);
        int64_t t = 0;
        sim::counter_set(c.counter + 10);
        clock->GetPresentationTime(&t);
        if (!c.running) {
            EXPECT_EQ(stored, ones);
            EXPECT_EQ(t, 0);  // no start time: a stopped clock reads 0
            continue;
        }
        EXPECT_NE(stored, ones);
        // Ten ticks on, the time has moved ten ticks from the one set, give or take the tick
        // that keeps the offset clear of the pattern.
        const int64_t moved = int64_t(uint64_t(t) - uint64_t(c.time));
        EXPECT_GE(moved, 9);
        EXPECT_LE(moved, 10);
        if (uint64_t(c.time) - c.counter != ones) {
            EXPECT_EQ(moved, 10);
        }
    }
}

TEST_F(ClockTest, ThePeersValuesComeBack)
{
    uint32_t phys = 0;
    clock->GetRecordAddresses(&phys, nullptr, nullptr);
    sim::ClockPeer peer(phys);
    ASSERT_TRUE(peer.Ready());
    peer.Write(0x1234567);
    clock->SetTimeOffset(-42);
    REF_CLOCK_SNAPSHOT s;
    clock->GetSnapshot(&s);
    sim::ClockPeer::Values v = sim::ClockPeer::ValuesFor(0x1234567);
    EXPECT_EQ(s.timeOffset, -42);
    EXPECT_EQ(s.counter, 1000000u);
    EXPECT_EQ(s.statusTime0, v.statusTime[0]);
    EXPECT_EQ(s.statusTime1, v.statusTime[1]);
    EXPECT_EQ(s.statusTime2, v.statusTime[2]);
    EXPECT_EQ(s.statusTime3, v.statusTime[3]);
    EXPECT_EQ(s.statusValue0, v.statusValue[0]);
    EXPECT_EQ(s.statusValue1, v.statusValue[1]);
    EXPECT_EQ(s.statusValue2, v.statusValue[2]);
    int32_t a = 0, b = 0;
    int64_t offset = 0;
    clock->GetCounts(&a, &b, &offset);
    EXPECT_EQ(uint32_t(a), v.countA);
    EXPECT_EQ(uint32_t(b), v.countB);
    EXPECT_EQ(offset, -42);

    clock->ResetStatus();
    clock->GetSnapshot(&s);
    for (int64_t time : {s.statusTime0, s.statusTime1, s.statusTime2, s.statusTime3})
        EXPECT_EQ(time, -1);
    for (int32_t value : {s.statusValue0, s.statusValue1, s.statusValue2})
        EXPECT_EQ(value, -1);
    clock->ResetCounts();
    clock->GetCounts(&a, &b, &offset);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(offset, -42);
}

// The manager's own clock: the peer reads 0, 1, 0, 0 after Step and the saved bytes after Run.
TEST(ClockStep, ThePeerReadsTheStepModeBytes)
{
    flowsim::PlainFilter filter;
    CFlowManager manager(true);
    ASSERT_EQ(manager.AddFilter(&filter, const_cast<char*>("f")), S_OK);
    auto* clock = static_cast<CReferenceClock*>(manager.m_pRefClock);
    uint32_t phys = 0;
    clock->GetRecordAddresses(&phys, nullptr, nullptr);
    sim::ClockPeer peer(phys);
    uint8_t mode[4];
    peer.ReadMode(mode);
    EXPECT_EQ(std::vector<int>(mode, mode + 4), (std::vector<int>{0, 1, 1, 0}));
    manager.Step();
    peer.ReadMode(mode);
    EXPECT_EQ(std::vector<int>(mode, mode + 4), (std::vector<int>{0, 1, 0, 0}));
    manager.Run();
    peer.ReadMode(mode);
    EXPECT_EQ(std::vector<int>(mode, mode + 4), (std::vector<int>{0, 1, 1, 0}));
    manager.Stop();
    manager.RemoveFilter(&filter);
}

}  // namespace
