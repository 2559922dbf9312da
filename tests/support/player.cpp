// player.cpp: running commands on the simulated player for the tests.
#include "player.h"

#include "sanitizers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

// Starts programs as child processes and hands back their status and captured output. Player::run
// wraps a command in the sandbox script and passes it to the free run, which spawns it with files
// as its standard streams, waits, and reads the files back; make_package uses the same path
// without the sandbox. The other Player methods exchange small files with the simulation under the
// player's root, so they act on the state that its later commands see.
std::string source_dir() { return PLAYER_SOURCE_DIR; }
std::string bin_dir() { return PLAYER_BIN_DIR; }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "player-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

RunResult run(const std::vector<std::string>& argv, const std::string& input)
{
    // Files rather than pipes let the child write any amount without the parent having to drain
    // it. They go when this function returns, after being read into the result.
    TempDir io;
    std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
    write_file(in, input);
    RunResult r;
    // Everything below relies on argv[0], so an empty command ends like one that was not found.
    if (argv.empty()) {
        r.status = 127;
        return r;
    }
    // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 as 0, 1 and
    // 2 do not carry the flag and stay open.
    int i = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto close_all = [&] {
        for (int fd : {i, o, e})
            if (fd >= 0)
                close(fd);
    };
    if (i < 0 || o < 0 || e < 0) {
        close_all();
        r.status = 126;
        return r;
    }
    // posix_spawn rather than fork: a sanitized test process has a large address space that
    // fork would copy the page tables of, for every command a test runs.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, i, 0);
    posix_spawn_file_actions_adddup2(&actions, o, 1);
    posix_spawn_file_actions_adddup2(&actions, e, 2);
    // These pointers borrow the strings in argv, and the list must end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child runs under the sanitizers' rule whatever this process's environment holds.
    const std::vector<std::string> env_entries = sanitizer_environment(environ);
    // Borrows from env_entries, which must outlive the spawn call.
    std::vector<char*> env;
    for (const std::string& e : env_entries)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    // Returns an error number instead of setting errno, and searches PATH when the name has no
    // slash.
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close_all();
    if (failed) {
        // As a child whose exec failed would end.
        r.status = 127;
        return r;
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the status would stay 0 and read as
    // success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    // A report fails the test even when the child's status is the one the test expects.
    for (const std::string* output : {&r.err, &r.out}) {
        // Standard error is searched first, and the loop stops at the first report so that one run
        // adds at most one failure.
        const std::string report = sanitizer_report(*output);
        if (!report.empty()) {
            ADD_FAILURE() << "a sanitizer report in the output of " << argv[0] << " (status " << r.status
                          << "): " << report << "\nits standard error:\n" << r.err;
            break;
        }
    }
    return r;
}

Player::Player(std::vector<std::string> options) : options_(std::move(options)) {}

RunResult Player::run(const std::vector<std::string>& command, const std::string& input) const
{
    // The sandbox's own options must come before the "--"; what follows it is the command, whose
    // options the sandbox then leaves alone. The call below is qualified because this method hides
    // the free function.
    std::vector<std::string> argv = {source_dir() + "/tools/player-sandbox", "--state", state(), "--bin", bin_dir()};
    argv.insert(argv.end(), options_.begin(), options_.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return test::run(argv, input);
}

std::string Player::calls() const
{
    return read_file(root() + "/sim/log/calls.log");
}

uint64_t Player::flash_writes() const
{
    // The counter file holds the count as 8 bytes in the host's byte order.
    std::ifstream f(root() + "/sim/mtd/0.writes", std::ios::binary);
    // A missing counter, or one shorter than 8 bytes, counts as 0.
    uint64_t n = 0;
    return f.read(reinterpret_cast<char*>(&n), sizeof n) ? n : 0;
}

void Player::cut_power_before(uint64_t n) const
{
    // Dropping the old counter makes n count from here rather than from earlier writes. Removing a
    // file that does not exist is not an error.
    std::filesystem::remove(root() + "/sim/mtd/0.writes");
    write_file(root() + "/sim/mtd/0.kill", std::to_string(n));
}

void Player::power_stays_on() const
{
    // Both files go, so neither the cut point nor the old count reaches the next command.
    std::filesystem::remove(root() + "/sim/mtd/0.kill");
    std::filesystem::remove(root() + "/sim/mtd/0.writes");
}

void make_package(const std::string& out, const std::vector<std::string>& members, bool lzma)
{
    std::vector<std::string> argv = {source_dir() + "/tools/mkpackage"};
    if (lzma)
        argv.push_back("--lzma");
    argv.push_back("-o");
    argv.push_back(out);
    argv.insert(argv.end(), members.begin(), members.end());
    // Runs directly on the host; a failure throws with the tool's error text, so a caller never
    // goes on without its package.
    RunResult r = run(argv);
    if (r.status != 0)
        throw std::runtime_error("mkpackage failed: " + r.err);
}

}  // namespace test
