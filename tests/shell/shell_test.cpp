// shell_test.cpp: the shell-command runner and shell quoting, run inside the simulated player.
#include "shell.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

TEST(MySystem, AnswersTheShellsWaitStatus)
{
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
    mine.sa_handler = [](int) {};
    sigaction(SIGINT, &mine, nullptr);
    EXPECT_EQ(my_system("true"), 0);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    signal(SIGINT, SIG_DFL);
}

TEST(ShellQuote, EveryValueIsOneWord)
{
    for (const char* value : {"plain", "with space", "semi;colon", "$(touch x)", "it's", "\"dq\"", "back\\slash",
                              "new\nline", "*", ""}) {
        SCOPED_TRACE(value);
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
