// shell.cpp: running shell commands and quoting the values put into them.
#include "shell.h"

#include <cstdio>
#include <cstdlib>

int shell_run(const char* command)
{
    fflush(stdout);
    return system(command);
}

std::string shell_quote(std::string_view value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
