// dg_pool_test.cpp: the graphic memory pool: its table walked independently after every step
// of a random script (address order, 4 MiB tiled without gaps or overlaps, granule
// multiples, first fit), the worked cases, refused frees, and the pool's life in the
// platform driver's log.
#include "dg_fixture.h"
#include "dg_private.h"

#include "platform.h"
#include "pli.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using dgtest::count_of;
using dgtest::platform_log;
using dgtest::printed;

constexpr uint32_t kPool = 0x400000;
constexpr uint32_t kMiB = 0x100000;

struct Entry {
    uintptr_t address;
    uint32_t size;
    bool used;
};

struct Table {
    uintptr_t start = 0;
    std::vector<Entry> entries;  // every entry, empty ones included
};

Table table()
{
    DG_POOL_ENTRY raw[256];
    Table t;
    int n = dg_poolTable(raw, 256, &t.start);
    EXPECT_LE(n, 256);
    for (int i = 0; i < n && i < 256; ++i)
        t.entries.push_back({raw[i].address, raw[i].sizeUsed >> 1, (raw[i].sizeUsed & 1) != 0});
    return t;
}

// The table's own rules: entries that describe memory lie in address order and tile the
// pool from its start without gaps; empty entries are free, address 0, size 0.
void check_tiling(const Table& t, uint32_t granule)
{
    ASSERT_NE(t.start, 0u);
    ASSERT_EQ(t.entries.size() % 4, 0u);
    uintptr_t at = t.start;
    for (size_t i = 0; i < t.entries.size(); ++i) {
        const Entry& e = t.entries[i];
        if (e.address == 0) {
            EXPECT_FALSE(e.used) << i;
            EXPECT_EQ(e.size, 0u) << i;
            continue;
        }
        EXPECT_EQ(e.address, at) << "entry " << i << " leaves a gap or overlaps";
        EXPECT_EQ(e.size % granule, 0u) << i;
        at = e.address + e.size;
    }
    EXPECT_EQ(at, t.start + kPool);
}

// First fit, decided from the table before the request: the lowest-numbered free entry that
// is large enough; 0 when none is (the platform library serves it).
uintptr_t first_fit(const Table& t, uint32_t rounded)
{
    for (const Entry& e : t.entries)
        if (!e.used && e.address && e.size >= rounded)
            return e.address;
    return 0;
}

std::string pool_free_line(uint32_t physical)
{
    char line[32];
    snprintf(line, sizeof line, "free 0x%x\n", physical);
    return line;
}

class Pool : public dgtest::DgTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(table().start, 0u) << "a test left pool blocks behind";
        DgTest::TearDown();
    }
};

TEST_F(Pool, RandomScriptKeepsTheTableTiledAndTakesFirstFit)
{
    for (uint32_t code : {0u, 3u}) {
        dgtest::set_page_size_code(code);
        const uint32_t granule = 1u << (11 + code);
        std::mt19937 random(1234 + code);
        struct Live {
            void* address;
            uint32_t size;
            uint8_t fill;
        };
        std::vector<Live> live;
        uint32_t poolPhysical = 0;
        size_t poolFrees = 0;
        for (int step = 0; step < 600; ++step) {
            bool allocate = live.empty() || (live.size() < 12 && random() % 100 < 55);
            if (allocate) {
                uint32_t size = 1 + random() % (random() % 8 == 0 ? 5 * kMiB : kMiB / 2);
                uint32_t rounded = (size + granule - 1) / granule * granule;
                Table before = table();
                uintptr_t expected = before.start ? first_fit(before, rounded) : 0;
                BYTE* uncached = nullptr;
                uint32_t physical = 0;
                void* block = DG_allocGraphicMemory(size, &uncached, &physical);
                ASSERT_NE(block, nullptr);
                Table after = table();
                bool inPool = reinterpret_cast<uintptr_t>(block) - after.start < kPool;
                if (!before.start) {
                    // A new pool: its first block is its start.
                    poolPhysical = physical;
                    poolFrees = count_of(platform_log(), pool_free_line(poolPhysical));
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(block), after.start);
                } else if (expected) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(block), expected) << "step " << step;
                } else {
                    EXPECT_FALSE(inPool) << "step " << step;
                }
                if (inPool) {
                    EXPECT_EQ(static_cast<void*>(uncached), block);
                    EXPECT_EQ(physical, poolPhysical + (reinterpret_cast<uintptr_t>(block) - after.start));
                }
                uint8_t fill = static_cast<uint8_t>(random());
                memset(uncached, fill, size);
                live.push_back({block, size, fill});
            } else {
                size_t pick = random() % live.size();
                Live gone = live[pick];
                live.erase(live.begin() + pick);
                // Nobody wrote over the block while it lived.
                const BYTE* bytes = static_cast<const BYTE*>(gone.address);
                for (uint32_t i = 0; i < gone.size; i += 509)
                    ASSERT_EQ(bytes[i], gone.fill) << "step " << step;
                DG_freeGraphicMemory(gone.address);
            }
            Table now = table();
            bool poolBlocksLeft = false;
            for (const Live& l : live)
                poolBlocksLeft |= now.start && reinterpret_cast<uintptr_t>(l.address) - now.start < kPool;
            // The pool goes back to the driver exactly when its last block goes.
            size_t frees = count_of(platform_log(), pool_free_line(poolPhysical));
            if (now.start) {
                check_tiling(now, granule);
                ASSERT_TRUE(poolBlocksLeft) << "step " << step << ": an empty pool was kept";
                ASSERT_EQ(frees, poolFrees) << "step " << step;
            } else if (poolPhysical) {
                ASSERT_EQ(frees, poolFrees + 1) << "step " << step;
                poolPhysical = 0;
            }
            if (HasFatalFailure() || HasFailure())
                return;
        }
        for (const Live& l : live)
            DG_freeGraphicMemory(l.address);
    }
}

TEST_F(Pool, RequestsAreRoundedToTheGranule)
{
    struct Case {
        uint32_t code, request, taken;
    } cases[] = {{0, 692224, 692224}, {3, 692224, 704512}, {0, 1, 2048}, {3, 16384, 16384}, {2, 8193, 16384}};
    for (const Case& c : cases) {
        dgtest::set_page_size_code(c.code);
        void* block = DG_allocGraphicMemory(c.request, nullptr, nullptr);
        Table t = table();
        ASSERT_GE(t.entries.size(), 2u);
        EXPECT_EQ(t.entries[0].size, c.taken) << c.code << " " << c.request;
        EXPECT_EQ(t.entries[1].size, kPool - c.taken);
        DG_freeGraphicMemory(block);
    }
}

TEST_F(Pool, SplitsMergesAndHandsOutWholeEntries)
{
    uint32_t physical = 0;
    BYTE* uncached = nullptr;
    void* a = DG_allocGraphicMemory(kMiB, &uncached, &physical);
    Table t = table();
    ASSERT_EQ(t.entries.size(), 4u);
    EXPECT_EQ(a, reinterpret_cast<void*>(t.start));
    EXPECT_EQ(static_cast<void*>(uncached), a);
    EXPECT_EQ(physical, reinterpret_cast<uintptr_t>(a) - reinterpret_cast<uintptr_t>(pli_getUncachedBase()));
    EXPECT_TRUE(t.entries[0].used && t.entries[0].size == kMiB);
    EXPECT_TRUE(!t.entries[1].used && t.entries[1].size == 3 * kMiB && t.entries[1].address == t.start + kMiB);

    void* b = DG_allocGraphicMemory(kMiB, nullptr, nullptr);
    void* c = DG_allocGraphicMemory(kMiB, nullptr, nullptr);
    DG_freeGraphicMemory(b);
    // The free 1 MiB entry lies between two used ones: a smaller request takes it whole.
    void* d = DG_allocGraphicMemory(kMiB / 2, nullptr, nullptr);
    EXPECT_EQ(d, b);
    EXPECT_EQ(table().entries[1].size, kMiB);
    DG_freeGraphicMemory(d);

    DG_freeGraphicMemory(a);
    t = table();
    EXPECT_TRUE(!t.entries[0].used && t.entries[0].size == 2 * kMiB);
    EXPECT_EQ(t.entries[1].address, 0u);
    EXPECT_EQ(t.entries[1].size, 0u);
    check_tiling(t, 2048);

    // A fifth entry grows the table by four, existing entries unchanged.
    void* e = DG_allocGraphicMemory(kMiB, nullptr, nullptr);
    void* f = DG_allocGraphicMemory(kMiB / 2, nullptr, nullptr);
    void* g = DG_allocGraphicMemory(kMiB / 4, nullptr, nullptr);
    void* h = DG_allocGraphicMemory(kMiB / 8, nullptr, nullptr);
    Table grown = table();
    EXPECT_EQ(grown.entries.size(), 8u);
    check_tiling(grown, 2048);
    for (void* p : {e, f, g, h, c})
        DG_freeGraphicMemory(p);
}

TEST_F(Pool, LargeRequestsGoToThePlatformAndTheEmptyPoolIsReleased)
{
    void* keep = DG_allocGraphicMemory(4096, nullptr, nullptr);
    uint32_t poolPhysical = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(keep) -
                                                  reinterpret_cast<uintptr_t>(pli_getUncachedBase()));
    size_t before = platform_log().size();
    uint32_t physical = 0;
    void* big = DG_allocGraphicMemory(5 * kMiB, nullptr, &physical);
    ASSERT_NE(big, nullptr);
    EXPECT_NE(platform_log().substr(before).find("alloc 0x500000 at"), std::string::npos);
    EXPECT_EQ(DG_largestFreeGraphicBlock(), kPool - 4096);
    DG_freeGraphicMemory(big);
    EXPECT_NE(platform_log().substr(before).find(pool_free_line(physical)), std::string::npos);

    DG_freeGraphicMemory(keep);
    EXPECT_EQ(table().start, 0u);
    EXPECT_EQ(DG_largestFreeGraphicBlock(), 0u);
    EXPECT_NE(platform_log().substr(before).find(pool_free_line(poolPhysical)), std::string::npos);
    // The next allocation builds a new pool and answers its start.
    void* again = DG_allocGraphicMemory(4096, nullptr, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again), table().start);
    DG_freeGraphicMemory(again);
}

// A second free of a block, a pointer into a block or a free entry would free the whole pool
// under live blocks: refused, the table unchanged.
TEST_F(Pool, FreesOfNoUsedBlockStartAreRefused)
{
    void* a = DG_allocGraphicMemory(kMiB, nullptr, nullptr);
    void* b = DG_allocGraphicMemory(kMiB, nullptr, nullptr);
    DG_freeGraphicMemory(a);
    Table before = table();
    size_t logBefore = platform_log().size();
    for (void* wrong : {a, static_cast<void*>(static_cast<BYTE*>(b) + 4096),
                        reinterpret_cast<void*>(before.start + 3 * kMiB)}) {
        std::string out = printed([&] { DG_freeGraphicMemory(wrong); });
        EXPECT_NE(out.find("is not a block of the pool"), std::string::npos) << out;
    }
    Table after = table();
    ASSERT_EQ(after.entries.size(), before.entries.size());
    for (size_t i = 0; i < after.entries.size(); ++i)
        EXPECT_TRUE(after.entries[i].address == before.entries[i].address &&
                    after.entries[i].size == before.entries[i].size && after.entries[i].used == before.entries[i].used);
    EXPECT_EQ(platform_log().substr(logBefore).find("free"), std::string::npos);
    DG_freeGraphicMemory(b);
}

TEST_F(Pool, RefusedRequestsAnswerNull)
{
    BYTE* uncached = reinterpret_cast<BYTE*>(1);
    uint32_t physical = 1;
    for (size_t size : {size_t{0}, size_t{0x10000000}, SIZE_MAX}) {
        EXPECT_EQ(DG_allocGraphicMemory(size, &uncached, &physical), nullptr) << size;
        EXPECT_EQ(uncached, nullptr);
        EXPECT_EQ(physical, 0u);
    }
    EXPECT_EQ(table().start, 0u);
    // The pool's own block refused by the platform: null, no pool, and the next one works.
    sim::platform_fail_allocations(1000);
    EXPECT_EQ(DG_allocGraphicMemory(4096, &uncached, nullptr), nullptr);
    sim::platform_fail_allocations(0);
    EXPECT_EQ(table().start, 0u);
    void* block = DG_allocGraphicMemory(4096, nullptr, nullptr);
    EXPECT_NE(block, nullptr);
    DG_freeGraphicMemory(block);
}

}  // namespace
