// tw_test.cpp: helpers of the torrentweb tests.
#include "tw_test.h"

#include "pordix.h"

#include <crypt.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <algorithm>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tw {

namespace {
// Sets up CGI requests for the tests in two ways: Request swaps this process's environment and
// standard input around pordix_init, while cgi starts the program as a child. Both take the same
// variable map and body. Request changes state of the whole process, so two must not overlap: the
// end of one clears the variables of the other. The record helpers share one 40-byte layout, the
// time in bytes 0 to 7 and the address from byte 8, which make_session writes to disk.
const char* const CGI_VARS[] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH",
                                "HTTP_COOKIE", "REMOTE_ADDR", "HTTP_ORIGIN", "HTTP_SEC_FETCH_SITE", "HTTP_HOST"};
}

const char* const LOGERR_XML =
    "Content-Type: text/xml\n\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<report>\n<operation>\n<return>logerr</return>\n"
    "</operation>\n</report>\n";

const char* const LOGIN_REDIRECT =
    "Content-Type:text/html\r\n\n<html><head><title>Logging in</title>\n"
    "<meta HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=/home.html\"></head><body></body></html>\n";

std::string error_page(const std::string& message)
{
    return "Content-Type:text/html;\r\n\n<html><head><title>Error</title>\n"
           "<meta HTTP-EQUIV=\"REFRESH\" CONTENT=\"1; URL=/index.html\"></head><body>" +
           message + "</body></html>\n";
}

void reset_player()
{
    // Only ever inside the player: these are its folders, not the machine's.
    if (access("/sim/log", F_OK) != 0)
        throw std::runtime_error("the torrentweb tests run inside the simulated player only");
    std::error_code ec;
    // Deleting entries needs write and search permission on their folder, so the owner's rights
    // come back first. Errors land in ec, so a missing folder does not throw.
    fs::permissions(std::string(QUELMARIS) + "/session", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(QUELMARIS, ec);
    fs::remove_all("/tmp/package", ec);
}

Request::Request(const Env& env, const std::string& body)
{
    for (const char* v : CGI_VARS)
        unsetenv(v);
    for (const auto& [k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    char path[] = "/tmp/tw-body-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        throw std::runtime_error("cannot write the request body");
    // The write left the offset at the end; without the rewind a reader of standard input would
    // get end of file at once.
    lseek(fd, 0, SEEK_SET);
    // Only the name goes; the data lasts while a descriptor is open.
    unlink(path);
    saved_stdin_ = dup(STDIN_FILENO);
    dup2(fd, STDIN_FILENO);
    close(fd);
    // Runs last, once variables and body are both in place.
    result_ = pordix_init();
}

Request::~Request()
{
    if (handle)
        pordix_deinit();
    if (debugfd >= 0) {
        close(debugfd);
        debugfd = -1;
    }
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
    for (const char* v : CGI_VARS)
        unsetenv(v);
}

test::RunResult cgi(const Env& env, const std::string& body)
{
    // env -i starts from an empty environment, so nothing of the test runner's leaks in.
    std::vector<std::string> argv = {"env", "-i"};
    for (const auto& [k, v] : env)
        argv.push_back(k + "=" + v);
    argv.push_back(TORRENTWEB_PROGRAM);
    return test::run(argv, body);
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string hash(const std::string& password)
{
    return crypt(password.c_str(), "kq");
}

bool holds(const std::string& stored, const std::string& password)
{
    const bool modern = stored.starts_with("$y$") || stored.starts_with("$6$");
    // crypt takes method and salt from the stored text, so the right password reproduces it whole.
    const char* again = crypt(password.c_str(), stored.c_str());
    return modern && again && stored == again;
}

std::string record(int64_t time, const std::string& addr)
{
    std::string r(40, '\0');
    // Lowest byte first: time 258 gives 2, 1, then six zeros.
    for (int i = 0; i < 8; i++)
        r[i] = static_cast<char>(static_cast<uint64_t>(time) >> (8 * i));
    // At most 31 characters, bytes 8 to 38, so byte 39 stays NUL and the size stays 40.
    r.replace(8, std::min<size_t>(addr.size(), 31), addr.substr(0, 31));
    return r;
}

int64_t record_time(const std::string& r)
{
    uint64_t t = 0;
    // The unsigned char cast stops a byte of 0x80 or more from sign-extending over the higher
    // bits.
    for (int i = 0; i < 8 && i < static_cast<int>(r.size()); i++)
        t |= static_cast<uint64_t>(static_cast<unsigned char>(r[i])) << (8 * i);
    return static_cast<int64_t>(t);
}

std::string record_addr(const std::string& r)
{
    // Reads up to the first NUL after the time.
    return r.size() < 40 ? std::string() : std::string(r.c_str() + 8);
}

std::string session_file(const std::string& id)
{
    return std::string(QUELMARIS) + "/session/pordixsession_" + id;
}

std::string make_session(int64_t time, const std::string& addr)
{
    static std::mt19937_64 gen(std::random_device{}());
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string id;
    // The -1 leaves out the alphabet's terminating NUL.
    for (int i = 0; i < 31; i++)
        id += alphabet[gen() % (sizeof alphabet - 1)];
    test::write_file(session_file(id), record(time, addr));
    return id;
}

}  // namespace tw
