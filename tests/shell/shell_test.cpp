// shell_test.cpp: the shell-command runner and shell quoting, run inside the simulated player.
#include "shell.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Runs real shell commands through my_system and checks the status it returns, its answer to null,
// and that the caller's SIGINT and SIGQUIT handling comes back, for one caller and for four in
// parallel. The last test chains shell_quote with my_system: a quoted value is printed to a file
// and read back unchanged. Signal handlers belong to the whole process, so the tests that install
// one put SIGINT back to its default at their end.
TEST(MySystem, AnswersTheShellsWaitStatus)
{
    // A wait status holds the exit code in its second byte, so exit 1 gives 256, while death by a
    // signal puts the signal number in the low bits.
    struct Case {
        const char* command;
        int status;
    } cases[] = {
        {"true", 0},
        {"exit 1", 256},
        {"no-such-command-anywhere", 127 * 256},
        {"", 0},
        {"kill -TERM $$", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(my_system(c.command), c.status);
    }
}

TEST(MySystem, NullCommandTracesAndStartsNothing)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(my_system(nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "In my system...\n");
}

TEST(MySystem, RestoresTheSignalHandlers)
{
    struct sigaction mine = {}, now = {};
    // A handler of the test's own differs from both SIG_DFL and SIG_IGN, so resetting to the
    // default would not pass for restoring.
    mine.sa_handler = [](int) {};
    sigaction(SIGINT, &mine, nullptr);
    EXPECT_EQ(my_system("true"), 0);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    signal(SIGINT, SIG_DFL);
}

// Callers on several threads at once: each finds SIGINT and SIGQUIT ignored while its command
// runs, and when the last one ends the process has its own handlers back.
TEST(MySystemThreaded, ConcurrentCallersRestoreTheProcessHandlers)
{
    struct sigaction mine = {}, quit_before = {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    sigaction(SIGINT, &mine, nullptr);
    sigaction(SIGQUIT, nullptr, &quit_before);
    for (int round = 0; round < 8; round++) {
        std::vector<std::thread> threads;
        // One slot per thread, read after the joins, so the counters need no lock.
        std::vector<int> wrong_after(4, 0), failed(4, 0);
        for (int t = 0; t < 4; t++)
            threads.emplace_back([t, &wrong_after, &failed, &mine] {
                for (int i = 0; i < 3; i++) {
                    failed[t] += my_system(t % 2 ? "true" : ": ; :") != 0;
                    // Another caller may still run; then SIGINT is still ignored, else it is
                    // the process's own handler again.
                    struct sigaction now = {};
                    sigaction(SIGINT, nullptr, &now);
                    wrong_after[t] += now.sa_handler != SIG_IGN && now.sa_handler != mine.sa_handler;
                }
            });
        for (std::thread& t : threads)
            t.join();
        for (int t = 0; t < 4; t++) {
            EXPECT_EQ(failed[t], 0);
            EXPECT_EQ(wrong_after[t], 0);
        }
        // With all callers joined, SIG_IGN is no longer acceptable: a caller that saved another's
        // ignored state and restored it last would show here.
        struct sigaction intr = {}, quit = {};
        sigaction(SIGINT, nullptr, &intr);
        sigaction(SIGQUIT, nullptr, &quit);
        ASSERT_EQ(intr.sa_handler, mine.sa_handler) << "round " << round;
        ASSERT_EQ(quit.sa_handler, quit_before.sa_handler) << "round " << round;
    }
    signal(SIGINT, SIG_DFL);
}

TEST(ShellQuote, EveryValueIsOneWord)
{
    for (const char* value : {"plain", "with space", "semi;colon", "$(touch x)", "it's", "\"dq\"", "back\\slash",
                              "new\nline", "*", ""}) {
        SCOPED_TRACE(value);
        // The redirection truncates the file each time, and %s adds no newline and leaves
        // backslashes alone, so the file holds exactly the word the shell passed.
        std::string command = "printf %s " + shell_quote(value) + " > /tmp/quoted";
        ASSERT_EQ(my_system(command.c_str()), 0);
        FILE* f = fopen("/tmp/quoted", "r");
        ASSERT_NE(f, nullptr);
        char buf[64] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        EXPECT_EQ(std::string(buf, n), value);
    }
}

}  // namespace
