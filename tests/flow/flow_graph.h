// flow_graph.h: graphs of plain stand-in filters built through a flow manager from an edge
// list, and the checks the suite makes on them (a walk order against a topological order).
#ifndef TESTS_FLOW_FLOW_GRAPH_H
#define TESTS_FLOW_FLOW_GRAPH_H

#include "filters.h"
#include "flow_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Edge {
    int from, to;
};

// Filters named "f0", "f1", ... with one output pin each and as many input pins as edges end
// at them, added in the given order and connected along the edges.
class TestGraph {
public:
    TestGraph(CFlowManager* manager, flowsim::Journal* journal, int count, std::vector<Edge> edges,
              std::vector<int> order)
        : m_manager(manager), m_edges(std::move(edges))
    {
        std::vector<int> inputs(size_t(count), 0);
        for (const Edge& e : m_edges)
            ++inputs[size_t(e.to)];
        for (int i = 0; i < count; ++i)
            filters.push_back(std::make_unique<flowsim::PlainFilter>(inputs[size_t(i)], 1, journal, "f" + std::to_string(i)));
        for (int i : order)
            EXPECT_EQ(manager->AddFilter(filters[size_t(i)].get(), const_cast<char*>(filters[size_t(i)]->Name().c_str())), S_OK);
        std::vector<int> used(size_t(count), 0);
        for (const Edge& e : m_edges)
            EXPECT_EQ(manager->ConnectDirect(filters[size_t(e.from)]->Out(0), filters[size_t(e.to)]->In(used[size_t(e.to)]++), nullptr),
                      S_OK);
    }
    // Filters must outlive their membership: they leave the graph before they go.
    ~TestGraph()
    {
        m_manager->Stop();
        for (auto& f : filters) {
            f->Out(0)->Disconnect();
            m_manager->RemoveFilter(f.get());
        }
    }

    // The filters' indexes in the order the journal shows them asked for what (e.g. "Pause 5").
    std::vector<int> Asked(flowsim::Journal& journal, const std::string& what) const
    {
        std::vector<int> order;
        for (const std::string& entry : journal.Entries()) {
            size_t dot = entry.find('.');
            if (entry.substr(dot + 1) == what && entry[0] == 'f')
                order.push_back(std::stoi(entry.substr(1, dot - 1)));
        }
        return order;
    }

    // Along every edge the downstream filter comes first in order; every connected filter is
    // there once. A topological order (Kahn) of the edges exists, so one walk satisfies this.
    void ExpectDownstreamFirst(const std::vector<int>& order) const
    {
        std::map<int, size_t> at;
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_TRUE(at.emplace(order[i], i).second) << "filter " << order[i] << " asked twice";
        for (const Edge& e : m_edges) {
            ASSERT_TRUE(at.count(e.from) && at.count(e.to));
            EXPECT_LT(at[e.to], at[e.from]) << "edge f" << e.from << " -> f" << e.to;
        }
    }

    // Kahn's sort of the edges over count filters; empty when they form a cycle.
    static std::vector<int> Kahn(int count, const std::vector<Edge>& edges)
    {
        std::vector<int> indegree(size_t(count), 0), order, ready;
        for (const Edge& e : edges)
            ++indegree[size_t(e.to)];
        for (int i = 0; i < count; ++i)
            if (!indegree[size_t(i)])
                ready.push_back(i);
        while (!ready.empty()) {
            int n = ready.back();
            ready.pop_back();
            order.push_back(n);
            for (const Edge& e : edges)
                if (e.from == n && --indegree[size_t(e.to)] == 0)
                    ready.push_back(e.to);
        }
        return int(order.size()) == count ? order : std::vector<int>{};
    }

    std::vector<std::unique_ptr<flowsim::PlainFilter>> filters;

private:
    CFlowManager* m_manager;
    std::vector<Edge> m_edges;
};

#endif
