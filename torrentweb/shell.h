// shell.h: shell commands of torrentweb: running a command line through /bin/sh, and the one
// quoting helper for every value that is put into a command line.
#ifndef TORRENTWEB_SHELL_H
#define TORRENTWEB_SHELL_H

#include <string>
#include <string_view>

// Runs command with "/bin/sh -c" like system(3), after flushing standard output so that
// the reply keeps its order: the wait status (0 when the command succeeded), or -1.
int shell_run(const char* command);
// value as one shell word: single-quoted, so that no character of it is interpreted.
std::string shell_quote(std::string_view value);

#endif
