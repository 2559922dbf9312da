// page_login.cpp: page 9: whether a login exists, the login with its new session, and the
// first login that creates the password file with the default password.
#include "fileio.h"
#include "pages.h"
#include "password.h"
#include "pordix.h"
#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Answers the login page in one of two ways, chosen by check_auth: non-zero asks only whether a
// readable password file exists, zero attempts a login. A login passes the user name, the state of
// the password file and the password in that order, and then gets a session record and its cookie.
// Each refusal goes through session_error, which does not return, so a later step can rely on the
// earlier ones.
void answer_check_auth()
{
    fputs("Content-Type: text/xml\n\n"
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<operation>\n",
          stdout);
    fputs(password_file_state() == PasswordFile::readable ? "<return>YES</return>\n" : "<return>NO</return>\n",
          stdout);
    fputs("</operation>\n", stdout);
}

void check_password(const std::string& password)
{
    std::optional<std::string> stored = password_read();
    // An empty stored hash is refused just like a failed read, before anything is compared with
    // it.
    if (!stored || stored->empty())
        session_error("Password error\n");
    if (!password_matches(password.c_str(), *stored))
        session_error("Password error\n");
}

void start_session()
{
    int64_t now = session_now();
    // The same time serves the cleaning and the new record.
    session_clean_at(now);
    std::string id = session_new_id();
    if (id.empty())
        session_error("Can not open session file\n");
    session_set_data(session_path(id).c_str(), session_record(now, getenv("REMOTE_ADDR")));
    printf("Content-Type:text/html\r\n"
           "Set-Cookie: sesid=%s; expires=Fri, 31-Dec-2039 23:59:59 GMT; path=/; HttpOnly; SameSite=Strict\r\n\n"
           "<html><head><title>Logging in</title>\n"
           "<meta HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=/home.html\">"
           "</head><body></body></html>\n",
           id.c_str());
}

// No password file yet: it is made with the default password, and the user logs in again.
[[noreturn]] void first_login()
{
    std::optional<std::string> hash = password_hash(DEFAULT_PASSWORD);
    if (!hash || !password_make_dir())
        session_error("Init user failed.\n");
    if (write_file_atomic(PASSWORD_FILE, hash->data(), hash->size(), 0666, true) != WriteResult::ok)
        session_error("Init user failed.\n");
    // Success ends here too: the password just sent was never compared, so no session starts.
    session_error("Please log in again.\n");
}

}  // namespace

int login()
{
    int32_t check_auth = 0;
    if (pordix_get_ivalue("check_auth", check_auth) != 0)
        return 0;
    if (check_auth != 0) {
        answer_check_auth();
        return 0;
    }
    std::string username, password;
    if (pordix_get_svalue("username", username) != 0 || pordix_get_svalue("password", password) != 0)
        return 0;
    if (username != LOGIN_USER)
        session_error("Username error\n");
    // Only an absent file leads to the default password; an unreadable one is refused, or a read
    // failure would reset the password.
    switch (password_file_state()) {
    case PasswordFile::absent:
        first_login();
    case PasswordFile::unreadable:
        session_error("Password error\n");
    case PasswordFile::readable:
        break;
    }
    check_password(password);
    start_session();
    return 0;
}
