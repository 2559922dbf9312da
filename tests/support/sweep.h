// sweep.h: the cases a long sweep (power cuts, failing commands, one per step) takes in a run.
// By default a sample drawn with a fresh seed each run, printed so that a failing run can be
// repeated (PLAYER_SWEEP_SEED=N); PLAYER_FULL_SWEEPS=1 takes every case.
#ifndef TESTS_SUPPORT_SWEEP_H
#define TESTS_SUPPORT_SWEEP_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace test {

inline bool full_sweeps()
{
    const char* full = getenv("PLAYER_FULL_SWEEPS");
    return full && strcmp(full, "1") == 0;
}

// The seed of this run's samples: PLAYER_SWEEP_SEED, else a fresh one.
inline unsigned long sweep_seed()
{
    static const unsigned long seed = [] {
        const char* text = getenv("PLAYER_SWEEP_SEED");
        return text && *text ? strtoul(text, nullptr, 0) : static_cast<unsigned long>(std::random_device{}());
    }();
    return seed;
}

// The cases of sweep `name` that this run takes, in their order: all of them in a full sweep,
// else `keep` of them drawn at random (always those at the indices in `always`).
template <typename T>
std::vector<T> sweep_sample(const std::string& name, const std::vector<T>& all, size_t keep,
                            const std::vector<size_t>& always = {})
{
    if (full_sweeps() || all.size() <= keep)
        return all;
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // Each sweep draws on its own from the run's seed.
    std::seed_seq seq{sweep_seed(), static_cast<unsigned long>(std::hash<std::string>{}(name))};
    std::mt19937_64 random(seq);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<size_t> taken;
    for (size_t i : always)
        if (i < all.size())
            taken.push_back(i);
    for (size_t i : order)
        if (taken.size() < keep && std::find(taken.begin(), taken.end(), i) == taken.end())
            taken.push_back(i);
    std::sort(taken.begin(), taken.end());
    printf("sweep %s: %zu of %zu cases, seed %lu (PLAYER_SWEEP_SEED=%lu repeats them, PLAYER_FULL_SWEEPS=1 takes all)\n",
           name.c_str(), taken.size(), all.size(), sweep_seed(), sweep_seed());
    fflush(stdout);
    std::vector<T> out;
    for (size_t i : taken)
        out.push_back(all[i]);
    return out;
}

}  // namespace test

#endif
