// session.h: web sessions: the session files under /usr/local/etc/quelmaris/session, their
// 40-byte record, session ids and the "sesid" cookie, the session gate and the error page.
#ifndef TORRENTWEB_SESSION_H
#define TORRENTWEB_SESSION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

constexpr const char* SESSION_DIR = "/usr/local/etc/quelmaris/session";
constexpr const char* SESSION_PREFIX = "pordixsession_";
constexpr size_t SESSION_ID_LEN = 31;
constexpr int64_t SESSION_IDLE_MAX = 301;  // a session idle this long (seconds) is removed
constexpr size_t SESSION_RECORD_SIZE = 40;
constexpr size_t SESSION_ADDR_SIZE = 32;

// The session file's record: little-endian signed 64-bit time, then the client address,
// NUL-terminated in its 32 bytes.
struct session_data {
    int64_t time = 0;
    char addr[SESSION_ADDR_SIZE] = {};
};

std::array<unsigned char, SESSION_RECORD_SIZE> session_encode(const session_data& data);
session_data session_decode(const unsigned char* bytes);
// A record for now and the client address, cut to fit its field (an absent address is empty).
session_data session_record(int64_t now, const char* remote_addr);

// A new session id: 31 characters from the kernel's random source.
std::string session_new_id();
// True when id has the length and the alphabet of a session id (letters, digits, '_').
bool session_id_valid(std::string_view id);
// The values of every cookie named "sesid" in a Cookie header, in their order (a browser
// may send a stale one of another path or domain beside the valid one).
std::vector<std::string> session_cookie_ids(const char* cookie);
// The session file of a valid id.
std::string session_path(std::string_view id);

// The error page that ends the request (exit status 0).
[[noreturn]] void session_error(const char* message);
// Reads the record of an open session file and closes it; 0. A record that cannot be read
// whole removes the file and ends the request with the error page.
int session_get_data(int fd, const char* path, session_data& data);
// Replaces the session file with the record (through a temporary file); 0, or the error page.
int session_set_data(const char* path, const session_data& data);

// Removes session files idle for SESSION_IDLE_MAX seconds or more at time now.
void session_clean_at(int64_t now);
void session_clean();
// Whether a request may not act: its Sec-Fetch-Site is anything but "same-origin" or "none"
// ("same-site" included: another port of the player's address is the same site), or its
// Origin names another host or port than its Host header ("null" and malformed origins
// included; a port left out is the scheme's, the request's own by https). Either header may
// be absent (nullptr).
bool session_cross_site(const char* sec_fetch_site, const char* origin, const char* host, bool https);
// The session gate: 0 when the request may go on, else the not-logged-in reply and the end.
// A cross-site request never passes, with or without a password file.
int session_check();
// Logout: removes the cookie's sessions and shows the error page "Loggin out.".
[[noreturn]] void session_destroy();

int64_t session_now();

#endif
