// pordix.h: the CGI request layer under every page of torrentweb: the rotating debug log,
// the request record (method, content type, length, body, boundary, cookie), parameter
// lookups and URL coding.
#ifndef TORRENTWEB_PORDIX_H
#define TORRENTWEB_PORDIX_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum : int32_t { PORDIX_GET = 0, PORDIX_POST = 1, PORDIX_UNKNOWN = 2 };
enum : int32_t { PORDIX_URLENCODED = 0, PORDIX_MULTIPART = 1 };

constexpr const char* PORDIX_LOG_DIR = "/tmp/package/pordix/log";
constexpr const char* PORDIX_LOG1 = "/tmp/package/pordix/log/pordix.log1";
constexpr const char* PORDIX_LOG2 = "/tmp/package/pordix/log/pordix.log2";
constexpr int64_t PORDIX_LOG_LIMIT = 10 * 1024 * 1024;  // a log is chosen while below this

// CONTENT_TYPE and CONTENT_LENGTH must be shorter than this.
constexpr size_t PORDIX_ENV_MAX = 257;
// Largest URL-encoded body read into memory: the forms of the pages are a few hundred bytes.
constexpr int64_t PORDIX_BODY_MAX = 64 * 1024;

// One request; made by pordix_init, released by pordix_deinit.
struct pordix_request {
    int32_t method = PORDIX_UNKNOWN;
    int32_t content_type = 2;  // 2 until known; a GET keeps it
    int32_t content_len = -1;
    std::optional<std::string> body;      // URL-encoded POST body
    std::optional<std::string> boundary;  // "--" and the multipart boundary
    std::optional<std::string> cookie;    // copy of HTTP_COOKIE, made on first use
};

extern pordix_request* handle;
extern int debugfd;

// Opens the log and reads the request; 0, or -2 when the request cannot be served.
int pordix_init();
// Writes the log's end banner, closes the log and releases the record.
void pordix_deinit();

// Debug text: ordinary characters and %d (int), %s (text), %c (character); a '%' before any
// other character writes nothing for both. Returns 0.
int pordix_log(const char* format, ...);

int32_t pordix_get_method();
int32_t pordix_get_content_type();
int32_t pordix_get_content_len();
const char* pordx_get_boundary();

// The decoded value of parameter name (up to a decoded NUL byte); 0, or -2 when the
// parameter is not available or cannot be decoded.
int pordix_get_svalue(const char* name, std::string& value);
// The parameter as a 32-bit integer ("-" or a digit, then digits only); 0, or -2.
int pordix_get_ivalue(const char* name, int32_t& value);
// The integer parameter "id" from the query string, or -1.
int32_t pordix_get_id();
// HTTP_COOKIE as copied on the first call; nullptr when the request has none.
const char* pordix_get_cookie();

// URL decoding ('+' is a space, "%XY" a byte); nothing when a '%' ends the text.
std::optional<std::string> pordix_decode_url(std::string_view text);
// URL encoding: letters and digits kept, space as '+', every other byte as "%xy".
std::string pordix_encode_url(std::string_view text);

// Log files (pordix_log.cpp): chooses, rotates and opens the log; the descriptor or -1.
int pordix_open_log();

#endif
