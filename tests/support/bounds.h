// bounds.h: the time bound of a wait for work that must succeed (a reply, a request arriving, a
// helper process answering): so generous that only a hang meets it, on a loaded machine and
// under the sanitizers alike. ctest's time limit of each test is the guard against a hang; a
// wait that must end unanswered (a give-up case) sets its own short bound.
#ifndef TESTS_SUPPORT_BOUNDS_H
#define TESTS_SUPPORT_BOUNDS_H

namespace test {

constexpr int kMustAnswerMs = 120000;

}  // namespace test

#endif
