// flow_env.cpp: the flow suite's simulator folder (with a log folder, so the platform model's
// log can be read), the platform library opened once, and a pthread_create that a test can make
// fail (the suite links with --wrap=pthread_create; only the framework's own threads go
// through it).
#include "flow_env.h"

#include "pli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

class SimDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        char templ[] = "/tmp/flow-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        g_dir = templ;
        fs::create_directory(g_dir / "log");
        setenv("PLAYER_SIM_DIR", g_dir.c_str(), 1);
        ASSERT_EQ(pli_init(), 0);
    }
    void TearDown() override { fs::remove_all(g_dir); }
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SimDir);

std::atomic<int> g_failThreadStarts{0};

}  // namespace

std::string sim_log(const char* model)
{
    std::ifstream in(g_dir / "log" / (std::string(model) + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void fail_thread_starts(int count)
{
    g_failThreadStarts = count;
}

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    int left = g_failThreadStarts.load();
    while (left > 0)
        if (g_failThreadStarts.compare_exchange_weak(left, left - 1))
            return EAGAIN;
    return __real_pthread_create(thread, attr, start, arg);
}
