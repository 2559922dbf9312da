// sweep_test.cpp: the sample a long sweep takes (tests/support/sweep.h), over random sizes,
// sample sizes and always-taken cases, against the rules its callers rely on: the cases kept
// in their order, none twice, the always-taken ones among them, as many as asked, each case
// drawn in some run, the same cases for the same name and seed, every case in a full sweep, and
// the seed a run is given (PLAYER_SWEEP_SEED) drawing that run's cases.
#include "sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::vector<int> sample(const std::string& name, int n, size_t keep, const std::vector<size_t>& always)
{
    std::vector<int> all(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        all[static_cast<size_t>(i)] = 1000 + i;
    testing::internal::CaptureStdout();
    std::vector<int> got = test::sweep_sample(name, all, keep, always);
    testing::internal::GetCapturedStdout();
    return got;
}

TEST(SweepSample, KeepsAsManyAsAskedInOrderWithTheAlwaysTakenOnes)
{
    unsetenv("PLAYER_FULL_SWEEPS");
    std::mt19937 random(std::random_device{}());
    const unsigned seed = random();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    random.seed(seed);
    for (int round = 0; round < 400; ++round) {
        const int n = int(random() % 40);
        const size_t keep = 1 + random() % 12;
        std::set<size_t> always_set;
        for (unsigned k = random() % 3; k > 0; --k)
            always_set.insert(random() % size_t(n + 2));  // some past the end: ignored
        const std::vector<size_t> always(always_set.begin(), always_set.end());
        const std::string name = "round " + std::to_string(round);
        SCOPED_TRACE(testing::Message() << name << ": " << n << " cases, keep " << keep);
        const std::vector<int> got = sample(name, n, keep, always);
        size_t inside = 0;
        for (size_t a : always)
            inside += a < size_t(n);
        const size_t expected = size_t(n) <= keep ? size_t(n) : std::max(keep, inside);
        ASSERT_EQ(got.size(), expected);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(got[i] >= 1000 && got[i] < 1000 + n) << got[i];
            if (i > 0) {
                ASSERT_LT(got[i - 1], got[i]) << "out of order or twice";
            }
        }
        for (size_t a : always)
            if (a < size_t(n)) {
                ASSERT_NE(std::find(got.begin(), got.end(), 1000 + int(a)), got.end()) << "always-taken " << a;
            }
        EXPECT_EQ(sample(name, n, keep, always), got) << "the same name and seed drew other cases";
    }
}

TEST(SweepSample, EveryCaseIsDrawnInSomeSweepAndAFullSweepTakesAll)
{
    unsetenv("PLAYER_FULL_SWEEPS");
    std::vector<int> seen(20, 0);
    for (int name = 0; name < 200; ++name)
        for (int got : sample("sweep " + std::to_string(name), 20, 3, {0}))
            ++seen[size_t(got - 1000)];
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_GT(seen[i], 0) << "case " << i << " never drawn";
    EXPECT_EQ(seen[0], 200);  // always taken

    setenv("PLAYER_FULL_SWEEPS", "0", 1);  // only "1" asks for the full sweep
    EXPECT_EQ(sample("not full", 20, 3, {}).size(), 3u);
    setenv("PLAYER_FULL_SWEEPS", "1", 1);
    EXPECT_EQ(sample("full", 20, 3, {}).size(), 20u);
    unsetenv("PLAYER_FULL_SWEEPS");

    testing::internal::CaptureStdout();
    test::sweep_sample(std::string("printed"), std::vector<int>(9), 2);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("sweep printed: 2 of 9 cases, seed " + std::to_string(test::sweep_seed())), std::string::npos)
        << said;
}

// Run only as a child of the seed test: prints the cases of a few sweeps, drawn with the seed
// this process was given.
TEST(DISABLED_SweepChild, PrintsItsSamples)
{
    std::vector<int> all(50);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = 1000 + int(i);
    for (int name = 0; name < 4; ++name) {
        const std::vector<int> got = test::sweep_sample("sweep " + std::to_string(name), all, 4);
        printf("drawn:");
        for (int i : got)
            printf(" %d", i);
        printf("\n");
    }
}

// The cases a run of this program with PLAYER_SWEEP_SEED=seed draws, as it prints them.
std::string cases_of_a_run(unsigned long seed)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "no /proc/self/exe";
    exe[n] = 0;
    const std::string command = "env -u PLAYER_FULL_SWEEPS PLAYER_SWEEP_SEED=" + std::to_string(seed) + " '" + exe +
                                "' --gtest_also_run_disabled_tests --gtest_filter=DISABLED_SweepChild.*";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return "popen failed";
    std::string out, cases;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, p))
        out += buffer;
    if (pclose(p) != 0) {
        ADD_FAILURE() << "the run failed:\n" << out;
        return "";
    }
    for (size_t at = out.find("drawn:"); at != std::string::npos; at = out.find("drawn:", at + 1))
        cases += out.substr(at, out.find('\n', at) - at) + "\n";
    EXPECT_NE(out.find("seed " + std::to_string(seed) + " (PLAYER_SWEEP_SEED=" + std::to_string(seed)), std::string::npos)
        << out;
    return cases;
}

TEST(SweepSample, TheSeedGivenSelectsTheCases)
{
    const unsigned long seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::string first = cases_of_a_run(seed);
    ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 4) << first;
    EXPECT_EQ(cases_of_a_run(seed), first) << "the same seed drew other cases";
    // Four samples of 4 of 50 cases each: another seed draws the same ones by chance less
    // than once in 10^20 runs.
    EXPECT_NE(cases_of_a_run(seed + 1), first) << "another seed drew the same cases";
}

}  // namespace
