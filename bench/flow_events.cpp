// flow_events.cpp: bench_flow_events: four threads post 6-word events to a flow manager while
// one thread reads and releases them, against a std::mutex + std::condition_variable +
// std::deque<std::vector<int32_t>> queue of the same 32 places doing the same copies in the same
// run (framework / queue; goal 1.25 at most). Then the levelling of a ladder of 16 diamonds
// (the walk re-levels a filter each time a longer path reaches it) against a Kahn sort of the
// same edges (levelling / Kahn; goal 2 at most). bench_flow_events [events per poster]; --smoke runs a few events both ways and
// checks that both readers saw the same words and that both orders respect every edge.
#include "bench_support.h"
#include "filters.h"
#include "flow_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kPosters = 4;
constexpr int kWords = 6;

using bench::Clock;

using bench::seconds_since;

// The poster, the event's number and four words made of both.
void fill(int poster, long n, int32_t words[kWords])
{
    words[0] = poster;
    words[1] = int32_t(n);
    for (int i = 2; i < kWords; ++i)
        words[i] = int32_t(uint32_t(n) * 2654435761u + uint32_t(poster * 8 + i));
}

// What the reader folds in, per poster in the order it read them: every word.
struct Seen {
    uint64_t events = 0, sum[kPosters] = {};
    void Add(const int32_t* words)
    {
        ++events;
        uint64_t& s = sum[uint32_t(words[0]) % kPosters];
        for (int i = 0; i < kWords; ++i)
            s = s * 1000003u + uint32_t(words[i]);
    }
    bool operator==(const Seen&) const = default;
};

// The framework: posts refused by a full queue are made again.
Seen run_framework(long perPoster)
{
    CFlowManager manager(false);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&manager, p, perPoster] {
            int32_t words[kWords];
            for (long n = 0; n < perPoster; ++n) {
                fill(p, n, words);
                while (manager.PostEvent(30, kWords, words) != S_OK)
                    std::this_thread::yield();
            }
        });
    Seen seen;
    for (long left = perPoster * kPosters; left > 0;) {
        EVId id;
        int32_t code, count;
        int32_t* data;
        if (manager.GetEvent(&id, &code, &count, &data, 100) != S_OK)
            continue;
        if (count == kWords)
            seen.Add(data);
        manager.FreeEventParams(id);
        --left;
    }
    for (std::thread& t : posters)
        t.join();
    return seen;
}

// The reference queue: 32 places, posters wait for room, the reader for an item.
Seen run_reference(long perPoster)
{
    std::mutex lock;
    std::condition_variable notEmpty, notFull;
    std::deque<std::vector<int32_t>> queue;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            int32_t words[kWords];
            for (long n = 0; n < perPoster; ++n) {
                fill(p, n, words);
                std::unique_lock<std::mutex> guard(lock);
                notFull.wait(guard, [&] { return queue.size() < 32; });
                queue.emplace_back(words, words + kWords);
                notEmpty.notify_one();
            }
        });
    Seen seen;
    for (long left = perPoster * kPosters; left > 0; --left) {
        std::vector<int32_t> item;
        {
            std::unique_lock<std::mutex> guard(lock);
            notEmpty.wait(guard, [&] { return !queue.empty(); });
            item = std::move(queue.front());
            queue.pop_front();
            notFull.notify_one();
        }
        seen.Add(item.data());
    }
    for (std::thread& t : posters)
        t.join();
    return seen;
}

// ---- levelling ----

struct Edge {
    int from, to;
};

// 16 diamonds in a row: top -> left, top -> right, left -> bottom, right -> bottom; each
// bottom is the next top. Filters 0 .. 48.
std::vector<Edge> ladder(int diamonds, int* count)
{
    std::vector<Edge> edges;
    for (int d = 0; d < diamonds; ++d) {
        int top = 3 * d, left = top + 1, right = top + 2, bottom = top + 3;
        edges.insert(edges.end(), {{top, left}, {top, right}, {left, bottom}, {right, bottom}});
    }
    *count = 3 * diamonds + 1;
    return edges;
}

std::vector<int> kahn(int count, const std::vector<Edge>& edges)
{
    std::vector<int> indegree(size_t(count), 0), order, ready;
    std::vector<std::vector<int>> out(static_cast<size_t>(count));
    for (const Edge& e : edges) {
        ++indegree[size_t(e.to)];
        out[size_t(e.from)].push_back(e.to);
    }
    for (int i = 0; i < count; ++i)
        if (!indegree[size_t(i)])
            ready.push_back(i);
    while (!ready.empty()) {
        int n = ready.back();
        ready.pop_back();
        order.push_back(n);
        for (int m : out[size_t(n)])
            if (--indegree[size_t(m)] == 0)
                ready.push_back(m);
    }
    return order;
}

// Every edge goes from an earlier to a later position of order.
bool respects(const std::vector<int>& order, const std::vector<Edge>& edges, int count)
{
    std::vector<int> at(size_t(count), -1);
    for (size_t i = 0; i < order.size(); ++i)
        at[size_t(order[i])] = int(i);
    for (const Edge& e : edges)
        if (at[size_t(e.from)] < 0 || at[size_t(e.to)] < 0 || at[size_t(e.from)] >= at[size_t(e.to)])
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    long perPoster = 200000;
    const bool smoke =
        bench::parse_args(argc, argv, "usage: bench_flow_events [EVENTS_PER_POSTER] | --smoke\n", {&perPoster});
    if (smoke)
        perPoster = 500;
    const int rounds = smoke ? 1 : 5;
    FILE* out = stdout;

    double framework = 1e9, reference = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        Seen a = run_framework(perPoster);
        framework = std::min(framework, seconds_since(start));
        start = Clock::now();
        Seen b = run_reference(perPoster);
        reference = std::min(reference, seconds_since(start));
        if (!(a == b) || a.events != uint64_t(perPoster * kPosters)) {
            fprintf(out, "the framework read %llu events, the reference %llu, or their words differ\n",
                    (unsigned long long)a.events, (unsigned long long)b.events);
            return 1;
        }
    }

    // The ladder, added bottom first so that the walk starts at the most downstream filter.
    int count = 0;
    std::vector<Edge> edges = ladder(16, &count);
    std::vector<std::unique_ptr<flowsim::PlainFilter>> filters;
    std::vector<int> inputs(size_t(count), 0);
    for (const Edge& e : edges)
        ++inputs[size_t(e.to)];
    CFlowManager manager(false);
    for (int i = 0; i < count; ++i)
        filters.push_back(std::make_unique<flowsim::PlainFilter>(inputs[size_t(i)], 1));
    for (int i = count - 1; i >= 0; --i)
        manager.AddFilter(filters[size_t(i)].get(), const_cast<char*>("f"));
    std::vector<int> used(size_t(count), 0);
    for (const Edge& e : edges)
        manager.ConnectDirect(filters[size_t(e.from)]->Out(0), filters[size_t(e.to)]->In(used[size_t(e.to)]++), nullptr);
    manager.Run();
    std::vector<int> levelOrder;
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < count; ++k)
            if (manager.m_IFilterArr[i] == filters[size_t(k)].get())
                levelOrder.push_back(k);
    if (!respects(levelOrder, edges, count) || !respects(kahn(count, edges), edges, count)) {
        fprintf(out, "an order breaks an edge of the ladder\n");
        return 1;
    }
    // A running graph's Run levels when the levelled bit is clear and then only reads states.
    long repeats = smoke ? 10 : 20000;
    double levelled = 1e9, unlevelled = 1e9, kahnTime = 1e9;
    size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (long i = 0; i < repeats; ++i)
            manager.Run();
        levelled = std::min(levelled, seconds_since(start));
        start = Clock::now();
        for (long i = 0; i < repeats; ++i) {
            manager.m_graphFlags &= uint8_t(~2);
            manager.Run();
        }
        unlevelled = std::min(unlevelled, seconds_since(start));
        start = Clock::now();
        for (long i = 0; i < repeats; ++i)
            sink += kahn(count, edges).size();
        kahnTime = std::min(kahnTime, seconds_since(start));
    }
    manager.Stop();
    for (auto& f : filters) {
        f->Out(0)->Disconnect();
        manager.RemoveFilter(f.get());
    }
    double levelling = std::max(unlevelled - levelled, 0.0);

    fprintf(out, "%d posters x %ld events of %d words, one reader\n", kPosters, perPoster, kWords);
    fprintf(out, "CFlowManager PostEvent/GetEvent : %8.3f ms (%.0f ns an event)\n", framework * 1e3,
            framework * 1e9 / double(perPoster * kPosters));
    fprintf(out, "mutex + condition + deque       : %8.3f ms (%.0f ns an event)\n", reference * 1e3,
            reference * 1e9 / double(perPoster * kPosters));
    fprintf(out, "ladder of 16 diamonds (%d filters, %zu edges; Kahn placed %zu)\n", count, edges.size(),
            sink / size_t(rounds * repeats));
    fprintf(out, "levelling and sort (LevelFilters): %8.2f us\n", levelling * 1e6 / double(repeats));
    fprintf(out, "Kahn sort of the edges           : %8.2f us\n", kahnTime * 1e6 / double(repeats));
    fprintf(out, "ratio (levelling / Kahn): %.2fx (goal 2 at most)\n", levelling / kahnTime);
    bench::print_ratio("PostEvent/GetEvent / mutex + condition + deque", framework, reference, 1.25, out);
    return 0;
}
