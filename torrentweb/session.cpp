// session.cpp: session files and their record, session ids, the "sesid" cookie, the
// cleaning of idle sessions, the session gate, logout and the error page.
#include "session.h"

#include "fileio.h"
#include "password.h"
#include "pordix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <unistd.h>

namespace {

// '_' stands at both ends, so it is drawn twice as often as any other character.
constexpr char ID_ALPHABET[] = "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
static_assert(sizeof ID_ALPHABET - 1 == 64);

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

[[noreturn]] void not_logged_in()
{
    if (pordix_get_method() == PORDIX_POST)
        fputs("Content-Type:text/html\r\n\n"
              "<html><head><title>Logging in</title>\n"
              "<meta HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=/home.html\">"
              "</head><body></body></html>\n",
              stdout);
    else
        fputs("Content-Type: text/xml\n\n"
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<report>\n<operation>\n<return>logerr</return>\n</operation>\n</report>\n",
              stdout);
    fflush(stdout);
    exit(0);
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// a - b, saturated instead of overflowing (a record's time is whatever the file holds).
int64_t age(int64_t now, int64_t then)
{
    int64_t d;
    if (__builtin_sub_overflow(now, then, &d))
        return then < 0 ? INT64_MAX : INT64_MIN;
    return d;
}

std::string lower(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// host[:port] of an Origin or a Host header, lowercased, with the port made explicit from
// the scheme's default; "" when the text is not of that form.
std::string host_port(std::string_view text, std::string_view default_port)
{
    if (text.empty() || text.find_first_of("/?#@ \t") != std::string_view::npos)
        return {};
    // The port follows the last ':' that is not inside an IPv6 address's brackets.
    size_t bracket = text.rfind(']');
    size_t colon = text.rfind(':');
    std::string_view host = text, port = default_port;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty())
        return {};
    return lower(host) + ":" + std::string(port);
}

}  // namespace

bool session_cross_site(const char* sec_fetch_site, const char* origin, const char* host, bool https)
{
    // Only a request of the page's own origin, or one the user made (typed address,
    // bookmark), may act. "same-site" is refused too: a page on another port of the
    // player's address is same-site, and its GET carries the SameSite=Strict cookie.
    if (sec_fetch_site) {
        const std::string site = lower(trim(sec_fetch_site));
        if (site != "same-origin" && site != "none")
            return true;
    }
    if (!origin)
        return false;
    std::string_view o = origin;
    std::string_view port;
    if (o.starts_with("http://"))
        port = "80", o.remove_prefix(7);
    else if (o.starts_with("https://"))
        port = "443", o.remove_prefix(8);
    else
        return true;  // "null", or no web origin at all
    const std::string from = host_port(o, port);
    return from.empty() || !host || from != host_port(host, https ? "443" : "80");
}

std::array<unsigned char, SESSION_RECORD_SIZE> session_encode(const session_data& data)
{
    std::array<unsigned char, SESSION_RECORD_SIZE> out{};
    uint64_t t = static_cast<uint64_t>(data.time);
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<unsigned char>(t >> (8 * i));
    memcpy(out.data() + 8, data.addr, SESSION_ADDR_SIZE);
    out[SESSION_RECORD_SIZE - 1] = '\0';
    return out;
}

session_data session_decode(const unsigned char* bytes)
{
    session_data data;
    uint64_t t = 0;
    for (int i = 0; i < 8; i++)
        t |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    data.time = static_cast<int64_t>(t);
    memcpy(data.addr, bytes + 8, SESSION_ADDR_SIZE);
    data.addr[SESSION_ADDR_SIZE - 1] = '\0';
    return data;
}

session_data session_record(int64_t now, const char* remote_addr)
{
    session_data data;
    data.time = now;
    if (remote_addr)
        strncpy(data.addr, remote_addr, SESSION_ADDR_SIZE - 1);
    return data;
}

std::string session_new_id()
{
    unsigned char rnd[SESSION_ID_LEN];
    size_t got = 0;
    while (got < sizeof rnd) {
        ssize_t n = getrandom(rnd + got, sizeof rnd - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        got += static_cast<size_t>(n);
    }
    std::string id;
    for (unsigned char b : rnd)
        id += ID_ALPHABET[b & 63];
    return id;
}

bool session_id_valid(std::string_view id)
{
    if (id.size() != SESSION_ID_LEN)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'))
            return false;
    return true;
}

std::vector<std::string> session_cookie_ids(const char* cookie)
{
    std::vector<std::string> ids;
    if (!cookie)
        return ids;
    std::string_view rest = cookie;
    while (true) {
        size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && trim(item.substr(0, eq)) == "sesid")
            ids.emplace_back(trim(item.substr(eq + 1)));
        if (semi == std::string_view::npos)
            return ids;
        rest.remove_prefix(semi + 1);
    }
}

std::string session_path(std::string_view id)
{
    return std::string(SESSION_DIR) + "/" + SESSION_PREFIX + std::string(id);
}

int64_t session_now()
{
    return static_cast<int64_t>(time(nullptr));
}

void session_error(const char* message)
{
    printf("Content-Type:text/html;\r\n\n"
           "<html><head><title>Error</title>\n"
           "<meta HTTP-EQUIV=\"REFRESH\" CONTENT=\"1; URL=/index.html\">"
           "</head><body>%s</body></html>\n",
           message);
    fflush(stdout);
    exit(0);
}

int session_get_data(int fd, const char* path, session_data& data)
{
    if (fd < 0)
        session_error("Invalid session file descriptor\n");
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        unlink(path);
        session_error("Can not seek session file\n");
    }
    unsigned char bytes[SESSION_RECORD_SIZE];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof bytes) {
        unlink(path);
        session_error("Invalid data in session file\n");
    }
    data = session_decode(bytes);
    return 0;
}

int session_set_data(const char* path, const session_data& data)
{
    // A request of the same session may read the file at any moment: it is replaced whole.
    std::array<unsigned char, SESSION_RECORD_SIZE> bytes = session_encode(data);
    switch (write_file_atomic(path, bytes.data(), bytes.size(), 0600, false)) {
    case WriteResult::ok:
        return 0;
    case WriteResult::create_failed:
        session_error("Can not open session file\n");
    case WriteResult::write_failed:
        break;
    }
    session_error("Invalid data in session file\n");
}

void session_clean_at(int64_t now)
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(SESSION_DIR));
    if (!dir)
        session_error("Open session dir failed.\n");
    size_t prefix = strlen(SESSION_PREFIX);
    while (struct dirent* e = readdir(dir.get())) {
        if (strncmp(e->d_name, SESSION_PREFIX, prefix) != 0)
            continue;
        std::string path = std::string(SESSION_DIR) + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            continue;  // another request removed it since the listing
        if (fd < 0)
            session_error("Can not open session file\n");
        session_data data;
        session_get_data(fd, path.c_str(), data);
        if (age(now, data.time) >= SESSION_IDLE_MAX)
            unlink(path.c_str());
    }
}

void session_clean()
{
    session_clean_at(session_now());
}

int session_check()
{
    // Before anything else: a page of another site must not act with this browser's cookie,
    // nor, without a password file, set the first password.
    const char* https = getenv("HTTPS");
    if (session_cross_site(getenv("HTTP_SEC_FETCH_SITE"), getenv("HTTP_ORIGIN"), getenv("HTTP_HOST"),
                           https && lower(https) == "on"))
        not_logged_in();
    const char* cookie = pordix_get_cookie();
    PasswordFile state = password_file_state();
    if (state == PasswordFile::absent)
        return 0;
    if (state == PasswordFile::unreadable)
        not_logged_in();
    session_clean();
    // Any "sesid" the browser sends may be the valid one: the first that names a session
    // is renewed.
    for (const std::string& id : session_cookie_ids(cookie)) {
        if (!session_id_valid(id))
            continue;
        std::string path = session_path(id);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        session_data data;
        session_get_data(fd, path.c_str(), data);
        session_set_data(path.c_str(), session_record(session_now(), getenv("REMOTE_ADDR")));
        return 0;
    }
    not_logged_in();
}

void session_destroy()
{
    bool any = false;
    for (const std::string& id : session_cookie_ids(pordix_get_cookie())) {
        if (!session_id_valid(id))
            continue;
        unlink(session_path(id).c_str());
        any = true;
    }
    if (!any)
        session_error("Cookie error\n");
    session_error("Loggin out.\n");
}
