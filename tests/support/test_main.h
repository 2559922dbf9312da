// test_main.h: the end of every suite's main: RUN_ALL_TESTS, and a run whose filter selected
// no test fails (GoogleTest itself passes it), so that a renamed test never leaves a filtered
// run that tests nothing; a run with skipped cases exits 77.
#ifndef TESTS_SUPPORT_TEST_MAIN_H
#define TESTS_SUPPORT_TEST_MAIN_H

namespace test {

// RUN_ALL_TESTS' status, or 1 with a message when the filter selected no test (also when the
// tests are only listed, so that a filtered listing that finds none fails too), or
// kSkippedStatus when no case failed and some were skipped.
int run_selected_tests();

// The exit status of a run that skipped cases: the tests carry it as SKIP_RETURN_CODE, so that
// ctest tells a skip by the status alone and a skip line above a failing status stays a failure.
constexpr int kSkippedStatus = 77;

}  // namespace test

#endif
