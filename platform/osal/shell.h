// shell.h: the shell-command runner and the quoting of values for a shell command line.
#ifndef PLATFORM_OSAL_SHELL_H
#define PLATFORM_OSAL_SHELL_H

#include <string>

// Runs command with "/bin/sh -c" like system(3), after the trace line "In my system...".
// Answers the shell's wait status (0: ran and exited 0), 1 for a null command, -1 when
// no child could be started or waited for.
int my_system(const char* command);

// value as one shell word: single-quoted, so that no character of it is interpreted.
std::string shell_quote(const std::string& value);

#endif
