// sim_main.cpp: the simulator suite's main: one simulator folder with its log folder per run.
#include "sim_dir.h"
#include "test_main.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::AddGlobalTestEnvironment(new test::SimDirEnvironment("sim-test"));
    return test::run_selected_tests();
}
