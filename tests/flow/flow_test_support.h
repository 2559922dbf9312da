// flow_test_support.h: helpers of the framework's tests.
#ifndef TESTS_FLOW_FLOW_TEST_SUPPORT_H
#define TESTS_FLOW_FLOW_TEST_SUPPORT_H

#include <cstdio>
#include <unistd.h>

// Runs fn with standard output joined to standard error, so that a death test sees the
// "[DASSERT]" line that the framework prints on standard output before it aborts.
template <typename Fn>
void with_stdout_on_stderr(Fn fn)
{
    fflush(stdout);
    dup2(2, 1);
    fn();
}

#endif
