// player.h: test helpers that run commands on the simulated player (tools/player-sandbox)
// and build firmware packages with tools/mkpackage.
#ifndef TESTS_SUPPORT_PLAYER_H
#define TESTS_SUPPORT_PLAYER_H

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct RunResult {
    int status = -1;  // the command's exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv (no shell) with stdin from the given text; captures both outputs. The child runs
// under the sanitizers' rule (sanitizers.h), and a sanitizer report in its output fails the
// calling test (ADD_FAILURE) whatever its status.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "");

// A fresh temporary folder, removed with its content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One simulated player with its own persistent state (flash, root file system, logs).
class Player {
public:
    // options: sandbox options such as {"--nand", "64M"}.
    explicit Player(std::vector<std::string> options = {});

    // Runs a command inside the player; the built programs are on its PATH.
    RunResult run(const std::vector<std::string>& command, const std::string& input = "") const;

    std::string state() const { return dir_.path(); }
    std::string root() const { return dir_.path() + "/root"; }
    std::string flash() const { return dir_.path() + "/flash/0"; }
    // What the stand-in tools were called with, one call per line.
    std::string calls() const;

    // The flash write counter of device 0, shared by every process of the player: the writes
    // counted since counting began (0 when it never did).
    uint64_t flash_writes() const;
    // Power cut just before flash write n, counted from 1 from here on; 0 only counts.
    void cut_power_before(uint64_t n) const;
    // No cut point any more, and the count starts again.
    void power_stays_on() const;

private:
    TempDir dir_;
    std::vector<std::string> options_;
};

std::string source_dir();
std::string bin_dir();

// Builds a package with tools/mkpackage: members as the tool takes them.
void make_package(const std::string& out, const std::vector<std::string>& members, bool lzma = false);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace test

#endif
