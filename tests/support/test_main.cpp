// test_main.cpp: main of the suites without their own, and run_selected_tests.
#include "test_main.h"

#include "sanitizers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace test {

int run_selected_tests()
{
    // Every child a test starts, by whatever means, runs under the sanitizers' rule.
    apply_sanitizer_environment();
    const int status = RUN_ALL_TESTS();
    // A shard of a sharded run may rightly hold none.
    const char* shards = getenv("GTEST_TOTAL_SHARDS");
    if (testing::UnitTest::GetInstance()->test_to_run_count() == 0 && !(shards && atoi(shards) > 1)) {
        fprintf(stderr, "no test selected by the filter \"%s\": a run that tests nothing fails\n",
                GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    // A run whose cases passed but for some skipped ones tested less than it was asked to: it
    // exits with the status ctest counts as a skip (SKIP_RETURN_CODE), never 0 nor a failure.
    if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
        return kSkippedStatus;
    }
    return status;
}

}  // namespace test

// Weak, so that a suite with a main of its own links this file for run_selected_tests alone.
__attribute__((weak)) int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return test::run_selected_tests();
}
