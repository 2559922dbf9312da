// package_writers.h: a package written again by each tar writer a package builder may use
// (GNU tar in its four formats, Python's tarfile in three, bsdtar), from the files of one
// built by mkpackage, members at the top in the same order.
#ifndef TESTS_INSTALLER_PACKAGE_WRITERS_H
#define TESTS_INSTALLER_PACKAGE_WRITERS_H

#include "player.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace package_writers {

struct Writer {
    const char* name;
    std::vector<std::string> command;  // followed by the output and the top-level members
};

inline std::vector<Writer> all()
{
    const std::string python =
        "import sys, tarfile\n"
        "fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT, 'ustar': tarfile.USTAR_FORMAT}[sys.argv[1]]\n"
        "with tarfile.open(sys.argv[2], 'w', format=fmt) as t:\n"
        "    for name in sys.argv[3:]:\n"
        "        t.add(name)\n";
    return {
        {"GNU tar --format=gnu", {"tar", "--format=gnu", "-cf"}},
        {"GNU tar --format=oldgnu", {"tar", "--format=oldgnu", "-cf"}},
        {"GNU tar --format=ustar", {"tar", "--format=ustar", "-cf"}},
        {"GNU tar --format=posix", {"tar", "--format=posix", "-cf"}},
        {"Python tarfile GNU", {"python3", "-c", python, "gnu"}},
        {"Python tarfile PAX", {"python3", "-c", python, "pax"}},
        {"Python tarfile USTAR", {"python3", "-c", python, "ustar"}},
        {"bsdtar", {"bsdtar", "-cf"}},
    };
}

// Rewrites the plain package at path with writer: its files are extracted into a folder of
// their own and stored again from there, the top-level members in the package's order.
inline void rewrite(const std::string& path, const Writer& writer)
{
    test::TempDir files;
    ASSERT_EQ(test::run({"tar", "-xpf", path, "-C", files.path()}).status, 0);
    test::RunResult listed = test::run({"tar", "-tf", path});
    ASSERT_EQ(listed.status, 0);
    std::vector<std::string> top;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string first = line.substr(0, line.find('/'));
        if (std::find(top.begin(), top.end(), first) == top.end())
            top.push_back(first);
    }
    std::vector<std::string> argv = writer.command;
    argv.push_back(path + ".new");
    argv.insert(argv.end(), top.begin(), top.end());
    std::vector<std::string> sh = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", files.path()};
    sh.insert(sh.end(), argv.begin(), argv.end());
    test::RunResult r = test::run(sh);
    ASSERT_EQ(r.status, 0) << writer.name << ": " << r.err;
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

}  // namespace package_writers

#endif
