// manager_test.cpp: the flow manager's graph side: adding, finding and removing filters, the
// filter enumerators, the clock it owns or is given, and levelling (chains, tees, diamonds,
// separate chains, isolated filters, cycles, random graphs over many seeds) checked against the
// test's own levels and by the order in which a state change asks the filters.
#include "flow_graph.h"
#include "reference_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>

namespace {

using flowsim::Journal;
using flowsim::PlainFilter;

char* text(const char* s)
{
    return const_cast<char*>(s);
}

TEST(FlowManager, EnumeratesFindsAndRemovesFilters)
{
    PlainFilter a, b, c;
    CFlowManager manager(false);
    ASSERT_EQ(manager.AddFilter(&a, text("Alpha")), S_OK);
    ASSERT_EQ(manager.AddFilter(&b, text("beta")), S_OK);
    IEnumFilters* first = nullptr;
    ASSERT_EQ(manager.EnumFilters(&first), S_OK);
    IBaseFilter* got = nullptr;
    EXPECT_EQ(first->Next(&got), S_OK);
    EXPECT_EQ(got, &a);
    EXPECT_EQ(first->Next(&got), S_OK);
    EXPECT_EQ(got, &b);
    EXPECT_EQ(first->Next(&got), S_FALSE);

    // A new filter: every enumerator answers E_FILTERS_CHANGED until one of them is reset.
    ASSERT_EQ(manager.AddFilter(&c, text("gamma")), S_OK);
    IEnumFilters* second = nullptr;
    ASSERT_EQ(manager.EnumFilters(&second), S_OK);  // EnumFilters puts the list back in step
    ASSERT_EQ(manager.RemoveFilter(&c), S_OK);
    EXPECT_EQ(first->Next(&got), E_FILTERS_CHANGED);
    EXPECT_EQ(second->Next(&got), E_FILTERS_CHANGED);
    EXPECT_EQ(c.m_pFlowManager.load(), nullptr);  // the removed filter left the graph
    ASSERT_EQ(first->Reset(), S_OK);
    // second still counts three filters, but stops at the list's end of two.
    EXPECT_EQ(second->Next(&got), S_OK);
    EXPECT_EQ(second->Next(&got), S_OK);
    EXPECT_EQ(second->Next(&got), S_FALSE);
    EXPECT_EQ(manager.RemoveFilter(&c), S_FALSE);
    EXPECT_EQ(first->Next(&got), S_OK);  // a removal of a stranger leaves the enumerators alone

    IBaseFilter* found = nullptr;
    EXPECT_EQ(manager.FindFilterByName(&found, text("ALPHA")), S_OK);
    EXPECT_EQ(found, &a);
    EXPECT_EQ(manager.FindFilterByName(&found, text("gamma")), S_FALSE);
    EXPECT_EQ(found, nullptr);
    delete first;
    delete second;
}

TEST(FlowManager, RefusesFiltersThatAreNotFree)
{
    PlainFilter a;
    CFlowManager manager(false), other(false);
    ASSERT_EQ(manager.AddFilter(&a, text("a")), S_OK);
    EXPECT_EQ(manager.AddFilter(&a, text("again")), E_BAD_ARGUMENT);
    EXPECT_EQ(other.AddFilter(&a, text("a")), E_BAD_ARGUMENT);
    EXPECT_EQ(manager.m_IFilterArr.GetCount(), 1);
    EXPECT_EQ(other.m_IFilterArr.GetCount(), 0);
}

// A filter is in one graph at most: one whose JoinFlow failed stays in its graph's list (and
// only there), so is one that was made to leave its manager by other means; the manager that
// goes releases its own filters only.
TEST(FlowManager, AFilterBelongsToOneGraphAtMost)
{
    PlainFilter a, b;
    CFlowManager second(false);
    {
        CFlowManager first(false);
        std::string tooLong(128, 'n');
        EXPECT_EQ(first.AddFilter(&a, tooLong.data()), E_NAME_TOO_LONG);
        EXPECT_EQ(first.m_IFilterArr.GetCount(), 1);
        EXPECT_EQ(a.m_pFlowManager.load(), nullptr);
        EXPECT_EQ(second.AddFilter(&a, text("a")), E_BAD_ARGUMENT);

        ASSERT_EQ(first.AddFilter(&b, text("b")), S_OK);
        ASSERT_EQ(b.JoinFlow(nullptr, nullptr), S_OK);
        EXPECT_EQ(second.AddFilter(&b, text("b")), E_BAD_ARGUMENT);
        EXPECT_EQ(second.m_IFilterArr.GetCount(), 0);
        ASSERT_EQ(first.RemoveFilter(&b), S_OK);
        ASSERT_EQ(second.AddFilter(&b, text("b")), S_OK);
    }
    EXPECT_EQ(b.m_pFlowManager.load(), &second);
    ASSERT_EQ(second.AddFilter(&a, text("a")), S_OK);
    EXPECT_EQ(a.m_pFlowManager.load(), &second);
    ASSERT_EQ(second.RemoveFilter(&b), S_OK);
    EXPECT_EQ(b.m_pFlowManager.load(), nullptr);
}

TEST(FlowManager, FiltersLeaveAManagerThatIsDeleted)
{
    PlainFilter a;
    {
        CFlowManager manager(false);
        ASSERT_EQ(manager.AddFilter(&a, text("a")), S_OK);
        EXPECT_EQ(a.m_pFlowManager.load(), &manager);
    }
    EXPECT_EQ(a.m_pFlowManager.load(), nullptr);
    FILTER_INFO info;
    ASSERT_EQ(a.QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.flowManager, nullptr);
}

TEST(FlowManager, OwnClockOrAGivenOne)
{
    PlainFilter a, b;
    CFlowManager owning(true), plain(false);
    ASSERT_NE(owning.m_pRefClock, nullptr);
    ASSERT_EQ(owning.AddFilter(&a, text("a")), S_OK);
    ASSERT_EQ(plain.AddFilter(&b, text("b")), S_OK);

    IReferenceClock* clock = nullptr;
    EXPECT_EQ(a.GetRefClock(&clock), S_OK);
    EXPECT_EQ(clock, owning.m_pRefClock);
    testing::internal::CaptureStdout();
    EXPECT_EQ(a.SetRefClock(nullptr), S_FALSE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CFlowManager::Already has Reference Clock, can't set again\n");
    EXPECT_EQ(owning.m_pRefClock, clock);

    CReferenceClock given;
    EXPECT_EQ(b.SetRefClock(&given), S_OK);
    EXPECT_EQ(b.GetRefClock(&clock), S_OK);
    EXPECT_EQ(clock, &given);
    EXPECT_EQ(plain.SetRefClock(nullptr), S_OK);
    EXPECT_EQ(b.GetRefClock(&clock), S_OK);
    EXPECT_EQ(clock, nullptr);
}

struct LevelCase {
    const char* name;
    int count;
    std::vector<Edge> edges;
    std::vector<int> order;            // insertion order
    std::vector<int32_t> levels;       // expected level of f0, f1, ... (empty: not checked)
};

// Levels, sort and the downstream-first walk of Run, on the shapes that matter.
TEST(FlowManagerLevels, ShapesAreWalkedDownstreamFirst)
{
    const int32_t none = INT32_MIN;
    const LevelCase cases[] = {
        // X(0) -> Y(1) -> Z(2), added Z, X, Y: Z at 0, Y -1, X -2; an isolated fourth sorts first.
        {"chain", 4, {{0, 1}, {1, 2}}, {2, 0, 1, 3}, {-2, -1, 0, none}},
        {"tee", 4, {{0, 1}, {0, 2}, {0, 3}}, {0, 1, 2, 3}, {0, 1, 1, 1}},
        // A(0) -> B(1) -> D(2), A -> D: D above B whichever connection is met first.
        {"diamond", 3, {{0, 1}, {1, 2}, {0, 2}}, {0, 1, 2}, {0, 1, 2}},
        {"diamond other way", 3, {{0, 2}, {0, 1}, {1, 2}}, {2, 1, 0}, {-2, -1, 0}},
        // f0 -> f1 -> f2 -> f3 -> f4 with a bypass f0 -> f4, added f1, f0, f3, f4, f2: the
        // levels run past the filter count from f1 on a walk, not here.
        {"chain with a bypass", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}}, {1, 0, 3, 4, 2}, {-1, 0, 1, 2, 3}},
        // Two chains: the second is levelled too, from its own first filter.
        {"two chains", 4, {{0, 1}, {2, 3}}, {1, 0, 3, 2}, {-1, 0, -1, 0}},
        {"isolated first", 3, {{1, 2}}, {0, 1, 2}, {none, 0, 1}},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        CFlowManager manager(false);
        TestGraph graph(&manager, &journal, c.count, c.edges, c.order);
        EXPECT_EQ(manager.Run(), S_FALSE);
        EXPECT_TRUE(manager.m_graphFlags & 2);
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(graph.filters[size_t(i)]->m_level, c.levels[size_t(i)]) << "f" << i;
        for (int i = 1; i < c.count; ++i) {
            auto* before = static_cast<CBaseFilter*>(manager.m_IFilterArr[i - 1]);
            auto* after = static_cast<CBaseFilter*>(manager.m_IFilterArr[i]);
            EXPECT_LE(before->m_level, after->m_level);
        }
        graph.ExpectDownstreamFirst(graph.Asked(journal, "Pause 5"));
        graph.ExpectDownstreamFirst(graph.Asked(journal, "Run"));
        EXPECT_EQ(manager.Stop(), S_FALSE);
    }
}

// The levels the manager must give, from the test's own reading of the edges: the longest
// path into each filter (by recursion over its predecessors), less that of the first filter in
// the insertion order of its component (by a search over the edges both ways); no edge, no level.
std::vector<int32_t> expected_levels(int count, const std::vector<Edge>& edges, const std::vector<int>& order)
{
    std::vector<std::vector<int>> into(static_cast<size_t>(count)), around(static_cast<size_t>(count));
    for (const Edge& e : edges) {
        into[size_t(e.to)].push_back(e.from);
        around[size_t(e.from)].push_back(e.to);
        around[size_t(e.to)].push_back(e.from);
    }
    std::vector<int32_t> longest(size_t(count), -1);
    std::function<int32_t(int)> path_into = [&](int n) {
        if (longest[size_t(n)] < 0) {
            int32_t best = 0;
            for (int from : into[size_t(n)])
                best = std::max(best, path_into(from) + 1);
            longest[size_t(n)] = best;
        }
        return longest[size_t(n)];
    };
    std::vector<int32_t> levels(size_t(count), INT32_MIN);
    std::vector<bool> seen(size_t(count), false);
    for (int first : order) {
        if (seen[size_t(first)] || around[size_t(first)].empty())
            continue;
        std::vector<int> component = {first};
        seen[size_t(first)] = true;
        for (size_t k = 0; k < component.size(); ++k)
            for (int next : around[size_t(component[k])])
                if (!seen[size_t(next)]) {
                    seen[size_t(next)] = true;
                    component.push_back(next);
                }
        for (int n : component)
            levels[size_t(n)] = path_into(n) - path_into(first);
    }
    return levels;
}

// The filters connected, directly or not, to a filter of the list: the ones levelling reaches.
std::vector<bool> reached_from(int count, const std::vector<Edge>& edges, const std::vector<int>& listed)
{
    std::vector<bool> reached(size_t(count), false);
    for (int n : listed)
        reached[size_t(n)] = true;
    for (bool grew = true; grew;) {
        grew = false;
        for (const Edge& e : edges)
            if (reached[size_t(e.from)] != reached[size_t(e.to)])
                reached[size_t(e.from)] = reached[size_t(e.to)] = grew = true;
    }
    return reached;
}

// Random graphs over many seeds, drawn as ranks with forward edges (acyclic) and, in some,
// edges against the ranks or onto the filter itself; added in random orders, in some rounds
// with filters left out of the list (followed through their connections, never levelled). The
// test's Kahn sort of the connections the list reaches says whether there is a cycle: without
// one the levels are exactly the model's, the list is sorted by level and then address, and a
// Pause walks it downstream first; with one the cycle is reported and the graph stays
// unlevelled.
TEST(FlowManagerLevels, RandomGraphsOverManySeedsAgainstAnIndependentOrder)
{
    int acyclic = 0, cyclic = 0, partial = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        for (int round = 0; round < 100; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            int count = 1 + int(random() % 14);
            std::vector<int> rank(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i)
                rank[size_t(i)] = i;
            std::shuffle(rank.begin(), rank.end(), random);
            unsigned density = 2 + random() % 5;  // an edge in 1 of density pairs
            bool backwards = random() % 5 == 0;
            std::vector<Edge> edges;
            for (int a = 0; a < count; ++a)
                for (int b = 0; b < count; ++b)
                    if (rank[size_t(a)] < rank[size_t(b)] ? random() % density == 0
                                                          : backwards && random() % (density * 4) == 0)
                        edges.push_back({a, b});
            std::shuffle(edges.begin(), edges.end(), random);
            std::vector<int> order = rank;
            std::shuffle(order.begin(), order.end(), random);
            if (count > 1 && random() % 4 == 0) {
                order.resize(size_t(1 + random() % unsigned(count - 1)));
                ++partial;
            }
            std::vector<bool> reached = reached_from(count, edges, order);
            std::vector<Edge> followed;
            for (const Edge& e : edges)
                if (reached[size_t(e.from)])
                    followed.push_back(e);
            bool acyclicGraph = !TestGraph::Kahn(count, followed).empty();

            Journal journal;
            CFlowManager manager(false);
            TestGraph graph(&manager, &journal, count, edges, order);
            if (!acyclicGraph) {
                ++cyclic;
                testing::internal::CaptureStdout();
                EXPECT_EQ(manager.Pause(), S_FALSE);
                EXPECT_NE(testing::internal::GetCapturedStdout().find("form a cycle"), std::string::npos);
                EXPECT_FALSE(manager.m_graphFlags & 2);
                continue;
            }
            ++acyclic;
            EXPECT_EQ(manager.Pause(), S_FALSE);
            ASSERT_TRUE(manager.m_graphFlags & 2);
            std::vector<int32_t> levels = expected_levels(count, followed, order);
            std::vector<bool> listed(size_t(count), false);
            for (int n : order)
                listed[size_t(n)] = true;
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(graph.filters[size_t(i)]->m_level, listed[size_t(i)] ? levels[size_t(i)] : INT32_MIN) << "f" << i;
            ASSERT_EQ(manager.m_IFilterArr.GetCount(), int(order.size()));
            for (int i = 1; i < int(order.size()); ++i) {
                auto* before = static_cast<CBaseFilter*>(manager.m_IFilterArr[i - 1]);
                auto* after = static_cast<CBaseFilter*>(manager.m_IFilterArr[i]);
                ASSERT_LT(std::make_pair(before->m_level, uintptr_t(before)), std::make_pair(after->m_level, uintptr_t(after)));
            }
            if (int(order.size()) == count)
                graph.ExpectDownstreamFirst(graph.Asked(journal, "Pause 4"));
        }
    }
    EXPECT_GT(acyclic, 3000);
    EXPECT_GT(cyclic, 200);
    EXPECT_GT(partial, 800);
}

TEST(FlowManagerLevels, ACycleIsReportedAndLeavesTheGraphUnlevelled)
{
    Journal journal;
    CFlowManager manager(false);
    const std::vector<Edge> edges = {{0, 1}, {1, 2}, {2, 0}};
    ASSERT_TRUE(TestGraph::Kahn(3, edges).empty());
    TestGraph graph(&manager, &journal, 3, edges, {0, 1, 2});
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.Run(), S_FALSE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("form a cycle"), std::string::npos) << out;
    EXPECT_FALSE(manager.m_graphFlags & 2);
    EXPECT_EQ(graph.Asked(journal, "Run").size(), 3u);  // the graph still runs, in list order
    EXPECT_EQ(manager.Stop(), S_FALSE);
}

TEST(FlowManagerLevels, EmptyGraphAndSortingAnEntryWithItself)
{
    CFlowManager manager(false);
    EXPECT_EQ(manager.Run(), S_FALSE);
    EXPECT_FALSE(manager.m_graphFlags & 2);
    PlainFilter a;  // never added
    IBaseFilter* entry = &a;
    EXPECT_EQ(CFlowManager::SortFilterByLevel(&entry, &entry), 0);
}

}  // namespace
