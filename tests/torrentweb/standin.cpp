// standin.cpp: the daemon stand-in, the set-up lock and the tests' bencoder.
#include "standin.h"

#include "bounds.h"
#include "player.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tw {

namespace {

// ask() connects here, and the StandIn constructor unlinks the same path before it starts a new
// process.
constexpr const char* CONTROL = "/tmp/btdaemon.ctl";

// One command on the control socket: the whole answer, or "" when nobody answers.
std::string ask(const std::string& command)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, CONTROL);
    // Every failure to reach the socket ends as the same empty answer, which the constructor's
    // ping loop takes for "not up yet" and control() turns into an exception.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return "";
    }
    // A stand-in that stops answering fails the test instead of holding it until ctest's limit;
    // the bound is one only a hang meets.
    struct timeval limit = {test::kMustAnswerMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return "";
    }
    std::string answer;
    char buf[65536];
    ssize_t n;
    // The answer carries no length, so it ends when the other side closes; each command therefore
    // needs a connection of its own.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    close(fd);
    return answer;
}

// Expects the "ok" already cut off by control(). What is left of "ok\na\nb" is "\na\nb", and
// dropping empty lines removes that leading blank one.
std::vector<std::string> lines_after_ok(const std::string& answer)
{
    std::vector<std::string> lines;
    std::istringstream in(answer);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Undoes percent(). A '%' without two characters after it is copied as it stands, so "a%4" stays
// "a%4", while two characters that are not hex digits make stoi throw.
std::string unpercent(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

StandIn::StandIn()
{
    // With the old name gone, a ping cannot reach a listener left by an earlier run, so the first
    // "ok" comes from a process that bound the path afterwards.
    unlink(CONTROL);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        execl(BTDAEMON_PROGRAM, BTDAEMON_PROGRAM, "--dir", "/tmp/btdaemon", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and the parent reports the end as "status 127".
        _exit(127);
    }
    // Ready once it answers, however long a loaded machine takes (ctest's limit guards a hang);
    // a stand-in that ended instead did not start.
    for (;;) {
        if (ask("ping").rfind("ok", 0) == 0)
            return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the daemon stand-in ended before it answered (" +
                                     std::string(WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                                   : "signal " + std::to_string(WTERMSIG(status))) +
                                     ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

StandIn::~StandIn()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // wait_exit() answers -1 both for a timeout and for an end by signal; pid_ tells them
        // apart, being still positive only when the process was not reaped.
        if (wait_exit(5000) == -1 && pid_ > 0) {  // stuck in a stall: no clean stop
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

// Checks first and sleeps afterwards, so a timeout of 0 still looks once. The time counted is that
// of the sleeps alone.
int StandIn::wait_exit(int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A reaped pid may be given to another process, so it is forgotten here and the
            // destructor sends no signal to it.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string StandIn::control(const std::string& command)
{
    std::string answer = ask(command);
    if (answer.rfind("ok", 0) != 0)
        throw std::runtime_error("stand-in: " + command + ": " + answer);
    // Skips one blank after "ok" but keeps a line end: "ok a=3" gives "a=3", "ok\nx" gives "\nx",
    // and a bare "ok" gives "".
    return answer.substr(answer.size() > 2 && answer[2] == ' ' ? 3 : 2);
}

int StandIn::add_job(const Fields& fields)
{
    std::string command = "add-job";
    // Values are encoded because the command is one line of words split at blanks: name "a b" is
    // sent as name=a%20b. Keys go out unchanged.
    for (const auto& [k, v] : fields)
        command += " " + k + "=" + percent(v);
    std::string answer = control(command);
    // Takes the number after the first '='. Without one, npos + 1 wraps to 0 and the whole answer
    // is parsed.
    return std::stoi(answer.substr(answer.find('=') + 1));
}

std::vector<Fields> StandIn::jobs()
{
    std::vector<Fields> jobs;
    for (const std::string& line : lines_after_ok(control("jobs"))) {
        Fields f;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            // Decoding comes after the split into words, so an encoded blank or '=' stays inside
            // its value.
            f[word.substr(0, eq)] = unpercent(word.substr(eq + 1));
        }
        jobs.push_back(f);
    }
    return jobs;
}

std::vector<std::string> StandIn::frames()
{
    std::vector<std::string> frames;
    for (const std::string& line : lines_after_ok(control("requests")))
        frames.push_back(unhex(line));
    return frames;
}

std::vector<std::string> StandIn::bodies()
{
    std::vector<std::string> bodies;
    // Cuts the four-byte length prefix. A shorter frame gives an empty body rather than none, so
    // bodies() and frames() keep matching indexes.
    for (const std::string& f : frames())
        bodies.push_back(f.size() >= 4 ? f.substr(4) : "");
    return bodies;
}

SetupLock::SetupLock(int value)
{
    // IPC_EXCL makes this fail when the key already has a semaphore, so the destructor removes
    // only one that this object created.
    id_ = semget(48331, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id_ < 0 || semctl(id_, 0, SETVAL, value) < 0)
        throw std::runtime_error(std::string("cannot create the set-up lock: ") + strerror(errno));
}

SetupLock::~SetupLock()
{
    semctl(id_, 0, IPC_RMID);
}

int SetupLock::value() const
{
    return semctl(id_, 0, GETVAL);
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside the
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    // Reads whole pairs only, so an odd last digit is dropped: "643" gives "d".
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string percent(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == ',' || c == ':') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the terminating NUL.
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

std::string bint(long long v) { return "i" + std::to_string(v) + "e"; }
std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string blist(const std::vector<std::string>& items)
{
    std::string out = "l";
    for (const std::string& i : items)
        out += i;
    return out + "e";
}

std::string blist(std::initializer_list<std::string> items)
{
    // Naming the vector type selects the other overload; passing items on as it is would call this
    // function again.
    return blist(std::vector<std::string>(items));
}

std::string bdict_raw(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string out = "d";
    for (const auto& [k, v] : entries)
        out += bstr(k) + v;
    return out + "e";
}

std::string bdict(const std::vector<std::pair<std::string, std::string>>& entries)
{
    auto sorted = entries;
    // Sorts the bare keys, before bstr() adds their lengths, as bencoding orders dictionaries by
    // raw key. Sorted in encoded form, "4:info" would come before "8:announce".
    std::sort(sorted.begin(), sorted.end());
    return bdict_raw(sorted);
}

std::string torrent_file(const std::string& name, const std::vector<std::pair<std::string, long long>>& files)
{
    long long total = files.empty() ? 1000 : 0;
    std::vector<std::string> entries;
    for (const auto& [path, length] : files) {
        std::vector<std::string> parts;
        // For "a/b.bin" the parts are "a" and "b.bin"; start then becomes 8, past the size of 7,
        // and the loop ends. The <= lets an empty path still give one empty part.
        for (size_t start = 0; start <= path.size();) {
            size_t slash = std::min(path.find('/', start), path.size());
            parts.push_back(bstr(path.substr(start, slash - start)));
            start = slash + 1;
        }
        entries.push_back(bdict({{"length", bint(length)}, {"path", blist(parts)}}));
        total += length;
    }
    const long long piece = 16384;
    // Rounds up to whole pieces: 7000 bytes need 1 and 16385 need 2. The minimum of 1 covers files
    // that are all empty. Each piece gets 20 filler bytes, the length of a SHA-1 hash.
    long long pieces = std::max(1LL, (total + piece - 1) / piece);
    std::vector<std::pair<std::string, std::string>> info = {
        {"name", bstr(name)}, {"piece length", bint(piece)}, {"pieces", bstr(std::string(pieces * 20, 'h'))}};
    // The info dictionary holds either "length" or "files", which is what marks a torrent as
    // single-file or multi-file. Appending out of order is fine, since bdict() sorts.
    if (files.empty())
        info.push_back({"length", bint(total)});
    else
        info.push_back({"files", blist(entries)});
    return bdict({{"announce", bstr("http://tracker.example/announce")}, {"info", bdict(info)}});
}

}  // namespace tw
