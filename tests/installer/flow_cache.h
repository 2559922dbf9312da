// flow_cache.h: what the flow tests' setup runs leave (a player's fresh state, a player with a
// package installed, a clean run to compare with), kept for the other test processes of the same
// build: ctest runs each test as a process of its own, and these runs are the same in each.
// An entry belongs to the programs that made it: its stamp holds the size, time and inode of
// the test program, the built programs, the stand-ins and the tools the flows run, so a rebuilt
// program never meets an old entry; entries of other programs are removed when one is added.
#ifndef TESTS_INSTALLER_FLOW_CACHE_H
#define TESTS_INSTALLER_FLOW_CACHE_H

#include "player.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace flow_cache {

inline std::string programs_stamp()
{
    static const std::string stamp = [] {
        namespace fs = std::filesystem;
        std::string s;
        auto add = [&s](const std::string& path) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0)
                s += path + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
                     std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ino) + '\n';
            else
                s += path + " missing\n";
        };
        add("/proc/self/exe");
        for (const std::string& dir : {test::bin_dir(), test::source_dir() + "/sim/peers/stubs"}) {
            std::vector<std::string> files;
            for (const auto& e : fs::directory_iterator(dir))
                files.push_back(e.path().string());
            std::sort(files.begin(), files.end());
            for (const std::string& f : files)
                add(f);
        }
        for (const char* tool : {"/tools/player-sandbox", "/tools/mkpackage"})
            add(test::source_dir() + tool);
        return s;
    }();
    return stamp;
}

// Copies a player's state (or any folder) into another, links as links.
inline void copy_state(const std::string& from, const std::string& to)
{
    std::filesystem::create_directories(to);
    test::RunResult r = test::run({"cp", "-a", from + "/.", to});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The folder of entry `name`: made by make(folder) into an empty folder when these programs
// have not made it yet. An entry appears whole or not at all; one whose making failed a check
// is not kept (this process uses it, and the next one makes it again).
inline std::string entry(const std::string& name, const std::function<void(const std::string&)>& make)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(test::bin_dir()).parent_path() / "installer-flow-cache";
    const std::string stamp = programs_stamp() + "entry: " + name + "\n";
    char key[17];
    snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(stamp));
    const fs::path dir = root / key;
    if (test::read_file((dir / "stamp").string()) == stamp)
        return dir.string();
    const fs::path tmp = root / (std::string(key) + ".new-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    const bool failed_before = ::testing::Test::HasFailure();
    make(tmp.string());
    if (::testing::Test::HasFailure() && !failed_before)
        return tmp.string();
    test::write_file((tmp / "stamp").string(), stamp);
    std::error_code ec;
    fs::rename(tmp, dir, ec);
    if (ec) {  // another process made it first
        if (test::read_file((dir / "stamp").string()) != stamp)
            return tmp.string();
        fs::remove_all(tmp, ec);
        return dir.string();
    }
    // Entries of other programs go.
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const std::string other = test::read_file((e.path() / "stamp").string());
        if (e.path().filename().string().find(".new-") == std::string::npos &&
            other.compare(0, programs_stamp().size(), programs_stamp()) != 0)
            fs::remove_all(e.path(), ec);
    }
    return dir.string();
}

// A file made by make(path) once in this process, named by key (what it holds): the images and
// tarballs that most packages carry.
inline const std::string& made_once(const std::string& key, const std::function<void(const std::string&)>& make)
{
    static test::TempDir dir;
    static std::map<std::string, std::string> made;
    auto it = made.find(key);
    if (it == made.end()) {
        const std::string path = dir.path() + "/" + std::to_string(made.size());
        make(path);
        it = made.emplace(key, path).first;
    }
    return it->second;
}

}  // namespace flow_cache

#endif
