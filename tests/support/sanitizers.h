// sanitizers.h: the sanitizers' rule for every program a test starts (tools/lib/sanitizers):
// the sanitizers exit with codes no program uses, so that a report is never taken for a
// refusal, and a report in a child's output fails the test whatever the child's status.
#ifndef TESTS_SUPPORT_SANITIZERS_H
#define TESTS_SUPPORT_SANITIZERS_H

#include <string>
#include <vector>

namespace test {

// The entries of env (NAME=VALUE, as environ holds them) with the sanitizer options merged in:
// each option variable holds what it held, then the rule's options, which win over any of the
// same name before them.
std::vector<std::string> sanitizer_environment(char** env);

// Merges the options into this process's own environment, so that every child, however it is
// started (test::run, fork, system, popen), runs under the rule.
void apply_sanitizer_environment();

// The first line of output that holds a sanitizer report, or "" when there is none.
std::string sanitizer_report(const std::string& output);

// Whether status is one of the sanitizers' exit codes.
bool sanitizer_status(int status);

}  // namespace test

#endif
