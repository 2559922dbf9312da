// program_usage.h: the command line shared by the simulated player's programs. "--help" (or
// "-h") prints the usage on standard output and ends with 0; an option the program does not
// take, or a wrong count of arguments, prints it on standard error and ends with 2.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

[[noreturn]] inline void usage_exit(const char* usage, int status)
{
    fputs(usage, status == 0 ? stdout : stderr);
    exit(status);
}

inline bool is_help(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

// Answers --help anywhere among the arguments.
inline void answer_help(int argc, char** argv, const char* usage)
{
    for (int i = 1; i < argc; i++)
        if (is_help(argv[i]))
            usage_exit(usage, 0);
}

// For a program that takes between min and max plain operands and no option ("-" alone is an
// operand): returns only when the arguments fit.
inline void operands_only(int argc, char** argv, int min, int max, const char* usage)
{
    answer_help(argc, argv, usage);
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            usage_exit(usage, 2);
    if (argc - 1 < min || argc - 1 > max)
        usage_exit(usage, 2);
}

}  // namespace sim
