// tw_test.h: helpers of the torrentweb tests, which run inside the simulated player: a CGI
// request set up in this process, the torrentweb program run with a CGI environment, and
// the player's session and log folders.
#ifndef TESTS_TORRENTWEB_TW_TEST_H
#define TESTS_TORRENTWEB_TW_TEST_H

#include "player.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tw {

using Env = std::map<std::string, std::string>;

constexpr const char* QUELMARIS = "/usr/local/etc/quelmaris";

// Removes the session folder's parent and the log folder's parent: a fresh player.
void reset_player();

// The CGI variables of env (all others unset) and body on standard input, for a
// pordix_init in this process; pordix_deinit and the old standard input when it goes.
class Request {
public:
    explicit Request(const Env& env, const std::string& body = "");
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    int init_result() const { return result_; }

private:
    int saved_stdin_ = -1;
    int result_ = -2;
};

// Runs the torrentweb program with exactly the variables of env and body on standard input.
test::RunResult cgi(const Env& env, const std::string& body = "");

// Files of a folder, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::string& dir);

// crypt of password with the salt "kq", as the password file holds it.
std::string hash(const std::string& password);
// Whether a stored crypt text is of a modern method (yescrypt, SHA-512) and of password.
bool holds(const std::string& stored, const std::string& password);

// A session file's 40-byte record as the player stores it, written by the test itself.
std::string record(int64_t time, const std::string& addr);
int64_t record_time(const std::string& record);
std::string record_addr(const std::string& record);
std::string session_file(const std::string& id);
// A session file with a random id, the given time and address; answers the id.
std::string make_session(int64_t time, const std::string& addr = "127.0.0.1");

// The reply texts that are given byte for byte.
std::string error_page(const std::string& message);
extern const char* const LOGERR_XML;
extern const char* const LOGIN_REDIRECT;

}  // namespace tw

#endif
