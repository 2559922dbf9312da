// util_test.cpp: the framework's fatal checks, the growable array and the event queues; the
// variable-size queue is run against a model of its pool on random post and remove runs.
#include "dassert.h"
#include "ulDArray.h"
#include "ulQueue.h"

#include <gtest/gtest.h>

#include "flow_test_support.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(DAssert, PrintsFileAndLineThenFailsTheAssertion)
{
    // The check stays in a build with NDEBUG (this one may or may not have it).
    int line = __LINE__ + 1;
    auto fail = [] { DASSERT(1 == 2); };
    EXPECT_DEATH(with_stdout_on_stderr(fail), "\\[DASSERT\\] util_test\\.cpp:" + std::to_string(line) + "\n(.|\n)*Assertion `0' failed");
}

TEST(DAssert, ErrorDetectLine)
{
    testing::internal::CaptureStdout();
    int line = __LINE__ + 1;
    ERROR_DETECT();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR_DETECT in util_test.cpp:" + std::to_string(line) + "\n");
}

TEST(DArray, GrowsByItsStepAndKeepsValuesInOrder)
{
    ulDArray<int*> array(2);
    int values[7];
    const int capacities[7] = {2, 2, 4, 4, 6, 6, 8};
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(array.Add(&values[i]));
        EXPECT_EQ(array.GetCapacity(), capacities[i]) << "after add " << i + 1;
        for (int j = 0; j <= i; ++j) {
            EXPECT_EQ(array[j], &values[j]);
        }
    }
    EXPECT_EQ(array.GetCount(), 7);
    EXPECT_EQ(array.GetSize(), 7);
    int index = -1;
    EXPECT_TRUE(array.Find(&values[3], &index));
    EXPECT_EQ(index, 3);

    // Removing the last moves nothing; one in the middle closes the gap; an absent value is refused.
    EXPECT_TRUE(array.Remove(&values[6]));
    EXPECT_TRUE(array.Remove(&values[1]));
    EXPECT_FALSE(array.Remove(&values[1]));
    const int kept[5] = {0, 2, 3, 4, 5};
    ASSERT_EQ(array.GetCount(), 5);
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(array[j], &values[kept[j]]);
    }

    array.RemoveAll();
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(array.GetCapacity(), 0);
    EXPECT_TRUE(array.Append(&values[0]));
    EXPECT_EQ(array.GetCapacity(), 2);
}

void* no_memory(size_t)
{
    return nullptr;
}

TEST(DArray, FailedGrowthLeavesTheArrayUnchanged)
{
    ulDArray<int*> array(2);
    int a, b, c;
    ASSERT_TRUE(array.Add(&a));
    ASSERT_TRUE(array.Add(&b));
    ulDArrayAllocate = no_memory;
    EXPECT_FALSE(array.Add(&c));
    ulDArrayAllocate = std::malloc;
    EXPECT_EQ(array.GetCount(), 2);
    EXPECT_EQ(array.GetCapacity(), 2);
    EXPECT_EQ(array[1], &b);

    ulDArray<int*> huge(INT_MAX);  // the second growth would overflow the capacity
    ulDArrayAllocate = no_memory;
    EXPECT_FALSE(huge.Add(&a));
    ulDArrayAllocate = std::malloc;
    EXPECT_EQ(huge.GetCount(), 0);
}

TEST(DArrayDeathTest, IndexOutsideTheArray)
{
    ulDArray<int*> array(2);
    int a;
    array.Add(&a);
    EXPECT_DEATH(with_stdout_on_stderr([&] { array[1]; }), "\\[DASSERT\\] ulDArray\\.h:");
    EXPECT_DEATH(with_stdout_on_stderr([&] { array[-1]; }), "\\[DASSERT\\] ulDArray\\.h:");
}

TEST(CircularQueue, HoldsItsCapacityAndKeepsOrderAcrossTheWrap)
{
    for (bool locked : {false, true}) {
        ulCircularQueue<int> queue(32, locked);
        EXPECT_EQ(queue.GetCapacity(), 32u);
        int next = 0, expected = 0, item;
        for (int i = 0; i < 32; ++i)
            ASSERT_TRUE(queue.EnQueue(next++));
        EXPECT_FALSE(queue.EnQueue(next));
        ASSERT_TRUE(queue.DeQueue(&item));
        EXPECT_EQ(item, expected++);
        EXPECT_TRUE(queue.EnQueue(next++));
        EXPECT_FALSE(queue.EnQueue(next));
        // Twice more round the ring while it drains to 2 items.
        for (int round = 0; round < 60; ++round) {
            ASSERT_TRUE(queue.Head(&item));
            EXPECT_EQ(item, expected);
            ASSERT_TRUE(queue.DeQueue(&item));
            EXPECT_EQ(item, expected++);
            if (round % 2 == 0) {
                ASSERT_TRUE(queue.EnQueue(next++));
            }
        }
        EXPECT_EQ(queue.GetCount(), uint32_t(next - expected));
        queue.Clear();
        EXPECT_EQ(queue.GetCount(), 0u);
        EXPECT_FALSE(queue.DeQueue(&item));
        EXPECT_FALSE(queue.Head(&item));
    }
}

TEST(SemCirQueue, HeadWaitsForItsTimeOut)
{
    ulSemCirQueue<int> queue(4);
    int item;
    EXPECT_FALSE(queue.Head(&item, 0));  // no wait: nothing is ever queued here
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.Head(&item, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    // Head gives back what it took: repeated calls see the same item.
    ASSERT_TRUE(queue.EnQueue(5, 0));
    ASSERT_TRUE(queue.EnQueue(6, 0));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.Head(&item, 0));
        EXPECT_EQ(item, 5);
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(queue.EnQueue(7 + i, 0));
    EXPECT_FALSE(queue.EnQueue(9, 0));
    queue.Clear();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(queue.EnQueue(i, 0));
    EXPECT_FALSE(queue.EnQueue(4, 0));
}

using EventQueue = CVariableSizeQueue<512, 32>;

std::vector<int32_t> words(int count, int32_t seed)
{
    std::vector<int32_t> data(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        data[size_t(i)] = seed * 1000 + i;
    return data;
}

struct HeadItem {
    int32_t id = -1, size = -1;
    int32_t* data = nullptr;
};

HeadItem head(EventQueue& queue)
{
    HeadItem item;
    EXPECT_TRUE(queue.Head(&item.id, &item.data, &item.size, 0));
    return item;
}

TEST(VariableSizeQueue, ItemsStayInOnePieceAndWrapToTheStart)
{
    EventQueue queue;
    auto a = words(300, 1), b = words(200, 2), c = words(100, 3), d = words(300, 4);
    ASSERT_TRUE(queue.EnQueue(1, a.data(), 300, 0));
    ASSERT_TRUE(queue.EnQueue(2, b.data(), 200, 0));
    HeadItem first = head(queue);
    int32_t* pool = first.data;  // the first item sits at the start of the pool
    ASSERT_TRUE(queue.DeQueue());
    HeadItem second = head(queue);
    EXPECT_EQ(second.data, pool + 300);
    ASSERT_TRUE(queue.EnQueue(3, c.data(), 100, 0));  // 12 words left at the end: wraps to 0
    EXPECT_FALSE(queue.EnQueue(4, d.data(), 300, 0));   // 100 + 300 passes the read position
    ASSERT_TRUE(queue.DeQueue());
    HeadItem third = head(queue);
    EXPECT_EQ(third.id, 3);
    EXPECT_EQ(third.data, pool);
    EXPECT_EQ(std::vector<int32_t>(third.data, third.data + 100), c);

    // An item without data takes no pool words and shows a null data pointer.
    ASSERT_TRUE(queue.EnQueue(5, nullptr, 0, 0));
    ASSERT_TRUE(queue.DeQueue());
    HeadItem empty = head(queue);
    EXPECT_EQ(empty.id, 5);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.data, nullptr);
}

TEST(VariableSizeQueue, AFullPoolIsNotTakenForAnEmptyOne)
{
    EventQueue queue;
    auto a = words(256, 1), b = words(256, 2), c = words(1, 3);
    ASSERT_TRUE(queue.EnQueue(1, a.data(), 256, 0));
    ASSERT_TRUE(queue.EnQueue(2, b.data(), 256, 0));  // the write position comes round to the read position
    EXPECT_FALSE(queue.EnQueue(3, c.data(), 1, 0));
    EXPECT_FALSE(queue.EnQueue(3, c.data(), 513, 0));  // larger than the pool: refused before any sum
    EXPECT_EQ(std::vector<int32_t>(head(queue).data, head(queue).data + 256), a);
    ASSERT_TRUE(queue.DeQueue());
    EXPECT_EQ(std::vector<int32_t>(head(queue).data, head(queue).data + 256), b);
}

TEST(VariableSizeQueue, ClearEmptiesTheQueueAndThePool)
{
    EventQueue queue;
    auto data = words(16, 1);
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(queue.EnQueue(i, data.data(), 16, 0));
    EXPECT_FALSE(queue.EnQueue(32, nullptr, 0, 0));  // no slot left
    queue.Clear();
    EXPECT_FALSE(queue.DeQueue());
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(queue.EnQueue(i, data.data(), 16, 0));
    EXPECT_EQ(head(queue).id, 0);
    auto big = words(512, 2);
    queue.Clear();
    EXPECT_TRUE(queue.EnQueue(1, big.data(), 512, 0));  // both positions back at 0
}

TEST(VariableSizeQueue, DeQueueOfAnEmptyQueueAnswersAtOnce)
{
    EventQueue queue;
    EXPECT_FALSE(queue.DeQueue());  // nothing is ever queued here: a wait would be for ever
}

TEST(VariableSizeQueueDeathTest, BadSizesFailTheirAssertions)
{
    EventQueue queue;
    int32_t word = 0;
    EXPECT_DEATH(queue.EnQueue(1, &word, -1, 0), "Assertion `dataSize >= 0' failed");
    EXPECT_DEATH(queue.EnQueue(1, nullptr, 2, 0), "Assertion `dataSize == 0 \\|\\| pData != __null' failed");
}

// The model: the queued items with their data, and a ledger of the pool's words. A new item's
// data goes where the last one's ended, or to the start of the pool when it would pass the
// end; it fits when those words are free in the ledger. An empty pool starts again at 0.
class PoolModel {
public:
    struct Item {
        int32_t id;
        std::vector<int32_t> data;
        int offset;
    };

    bool Post(int32_t id, const std::vector<int32_t>& data)
    {
        int size = int(data.size());
        if (items_.size() == 32 || size > 512)
            return false;
        int at = write_;
        if (size > 0) {
            if (std::find(used_.begin(), used_.end(), true) == used_.end())
                at = write_ = 0;
            if (at + size > 512)
                at = 0;
            for (int w = at; w < at + size; ++w)
                if (used_[size_t(w)])
                    return false;
            for (int w = at; w < at + size; ++w)
                used_[size_t(w)] = true;
            write_ = (at + size) % 512;
        }
        items_.push_back(Item{id, data, at});
        return true;
    }
    void Remove()
    {
        const Item& item = items_.front();
        for (size_t w = 0; w < item.data.size(); ++w)
            used_[size_t(item.offset) + w] = false;
        items_.pop_front();
    }
    const std::deque<Item>& Items() const { return items_; }

private:
    std::deque<Item> items_;
    std::vector<bool> used_ = std::vector<bool>(512, false);
    int write_ = 0;
};

TEST(VariableSizeQueue, RandomRunsAgreeWithThePoolModel)
{
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        EventQueue queue;
        PoolModel model;
        int32_t nextId = 0;
        int refusals = 0;
        for (int step = 0; step < 3000; ++step) {
            if (random() % 100 < 55) {
                // Mostly small events, now and then a large one.
                int size = random() % 10 == 0 ? int(random() % 300) : int(random() % 41);
                auto data = words(size, nextId);
                bool queued = queue.EnQueue(nextId, data.data(), size, 0);
                bool room = model.Post(nextId, data);
                ASSERT_EQ(queued, room) << "seed " << seed << " step " << step << " size " << size;
                refusals += !queued;
                ++nextId;
            } else if (!model.Items().empty()) {
                const PoolModel::Item& expected = model.Items().front();
                HeadItem item = head(queue);
                ASSERT_EQ(item.id, expected.id) << "seed " << seed << " step " << step;
                ASSERT_EQ(item.size, int32_t(expected.data.size()));
                if (item.size > 0) {
                    ASSERT_EQ(std::vector<int32_t>(item.data, item.data + item.size), expected.data)
                        << "seed " << seed << " step " << step;
                }
                ASSERT_TRUE(queue.DeQueue());
                model.Remove();
            } else {
                int32_t id;
                EXPECT_FALSE(queue.Head(&id, nullptr, nullptr, 0));
                EXPECT_FALSE(queue.DeQueue());
            }
        }
        EXPECT_GT(refusals, 0) << "the run never filled the queue";
    }
}

// Eight posters, one reader: each poster's events come out in its order, intact; a poster is
// refused only while the queue is full, and then posts the same event again.
TEST(VariableSizeQueueThreaded, EightPostersOneReader)
{
    EventQueue queue;
    constexpr int kPosters = 8, kEvents = 400;
    std::atomic<int> refusals{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            std::mt19937 random(unsigned(p) + 1);
            for (int n = 0; n < kEvents; ++n) {
                int size = int(random() % 41);
                std::vector<int32_t> data(static_cast<size_t>(size));
                for (int i = 0; i < size; ++i)
                    data[size_t(i)] = (p << 24) | (n << 8) | i;
                while (!queue.EnQueue(p * 100000 + n, data.data(), size, 0)) {
                    ++refusals;
                    std::this_thread::yield();
                }
            }
        });
    std::vector<int> next(kPosters, 0);
    int taken = 0, bad = 0;
    while (taken < kPosters * kEvents) {  // however long a loaded machine takes
        int32_t id, size;
        int32_t* data;
        if (!queue.Head(&id, &data, &size, 100))
            continue;
        int p = id / 100000, n = id % 100000;
        if (p < 0 || p >= kPosters || n != next[size_t(p)])
            ++bad;
        else
            ++next[size_t(p)];
        for (int i = 0; i < size; ++i)
            if (data[i] != ((p << 24) | (n << 8) | i)) {
                ++bad;
                break;
            }
        ASSERT_TRUE(queue.DeQueue());
        ++taken;
    }
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(taken, kPosters * kEvents);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(queue.GetCount(), 0u);
}

// One writer and one reader on a ring without a lock: every item arrives once, in order. On a
// loaded machine the two sides rarely run at once, and each wait for the other costs a turn of
// the scheduler: the ring holds enough items for a turn to move many, so that the run's length
// follows the count of items, not the count of turns a loaded machine gives.
TEST(CircularQueueThreaded, OneWriterOneReaderWithoutALock)
{
    ulCircularQueue<uint64_t> queue(64, false);
    constexpr uint64_t kItems = 100000;
    std::thread writer([&] {
        for (uint64_t i = 1; i <= kItems; ++i)
            while (!queue.EnQueue(i * 0x9e3779b97f4a7c15ull))
                std::this_thread::yield();
    });
    uint64_t next = 1, item = 0;
    int bad = 0;
    while (next <= kItems) {
        if (!queue.DeQueue(&item)) {
            std::this_thread::yield();
            continue;
        }
        bad += item != next * 0x9e3779b97f4a7c15ull;
        ++next;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

// Clear while posters post: afterwards the slots, the semaphores and the pool agree again.
// The clearing lasts a count of clears and of items posted, whatever the machine's speed.
TEST(VariableSizeQueueThreaded, ClearWhilePostersPost)
{
    EventQueue queue;
    constexpr int kClears = 2000;
    constexpr long kPosted = 4000;
    std::atomic<bool> done{false};
    std::atomic<long> posted{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&, p] {
            auto data = words(20, p);
            while (!done)
                if (queue.EnQueue(p, data.data(), int32_t(p * 5), 0))
                    ++posted;
                else
                    std::this_thread::yield();
        });
    for (int clears = 0; clears < kClears || posted < kPosted; ++clears) {
        queue.Clear();
        int32_t id;
        if (queue.Head(&id, nullptr, nullptr, 0))
            queue.DeQueue();
        std::this_thread::yield();
    }
    done = true;
    for (auto& t : posters)
        t.join();
    queue.Clear();
    auto data = words(16, 9);
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(queue.EnQueue(i, data.data(), 16, 0)) << i;
    EXPECT_FALSE(queue.EnQueue(32, data.data(), 16, 0));
    queue.Clear();
    auto whole = words(512, 3);
    EXPECT_TRUE(queue.EnQueue(1, whole.data(), 512, 0));
}

// A Clear on another thread than the reader's, while posters post: the reader's Head never
// finds its slot emptied under it (a DASSERT ends the process) nor gives a count back for an
// item that is gone, and afterwards the slots, the semaphores and the pool agree again.
TEST(VariableSizeQueueThreaded, ClearBesideTheReaderAndThePosters)
{
    EventQueue queue;
    constexpr int kClears = 3000, kReads = 300;  // the clearing lasts until both are reached
    std::atomic<bool> clearing{true};
    std::atomic<long> read{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p)
        posters.emplace_back([&, p] {
            auto data = words(12, p);
            while (clearing)
                if (!queue.EnQueue(p, data.data(), int32_t(p * 6), 0))
                    std::this_thread::yield();
        });
    std::thread clearer([&] {
        for (int clears = 0; clears < kClears || read < kReads; ++clears) {
            queue.Clear();
            std::this_thread::yield();
        }
        clearing = false;
    });
    long bad = 0;
    for (int round = 0; clearing; ++round) {
        int32_t id = -1, size = -1;
        int32_t* data = nullptr;
        if (!queue.Head(&id, &data, &size, round % 3 == 0 ? 0 : 2))
            continue;
        bad += id < 0 || id > 2 || size != id * 6 || (size == 0) != (data == nullptr);
        ++read;
        queue.DeQueue();  // false when a Clear came first
    }
    clearer.join();
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GE(read, kReads);

    // Whatever is left is read out whole, then the queue holds 32 items again and no more.
    for (int32_t id; queue.Head(&id, nullptr, nullptr, 0);)
        ASSERT_TRUE(queue.DeQueue());
    EXPECT_EQ(queue.GetCount(), 0u);
    auto data = words(16, 9);
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(queue.EnQueue(i, data.data(), 16, 0)) << i;
    EXPECT_FALSE(queue.EnQueue(32, data.data(), 16, 0));
    for (int i = 0; i < 32; ++i) {
        int32_t id = -1;
        ASSERT_TRUE(queue.Head(&id, nullptr, nullptr, 0));
        EXPECT_EQ(id, i);
        ASSERT_TRUE(queue.DeQueue());
    }
    EXPECT_FALSE(queue.DeQueue());
}

// A reader that waits without limit on an empty queue gets the item posted while it waits.
TEST(VariableSizeQueueThreaded, HeadWaitingWithoutLimitWakesForAPost)
{
    for (int round = 0; round < 50; ++round) {
        EventQueue queue;
        int32_t id = -1;
        std::thread reader([&] { EXPECT_TRUE(queue.Head(&id, nullptr, nullptr, -1)); });
        if (round % 2)
            std::this_thread::yield();
        const int32_t word = round;
        ASSERT_TRUE(queue.EnQueue(round, &word, 1, 0));
        reader.join();
        EXPECT_EQ(id, round);
    }
}

}  // namespace
