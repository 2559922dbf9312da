// cgi_test.cpp: the torrentweb program run as the web server runs it (CGI environment,
// body on standard input) inside the simulated player: replies byte for byte, exit
// statuses, and what the password, session and log files hold afterwards.
#include "tw_test.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tw::cgi;
using tw::Env;
namespace fs = std::filesystem;

// The password file sits in the same folder as the session files, so one listing of this folder
// shows both what was stored and what was left behind.
const std::string SESSION_DIR = std::string(tw::QUELMARIS) + "/session";
const std::string PASSWORD_FILE = SESSION_DIR + "/sesspas";

// Replies are compared byte for byte, so the bare "\n\n" that ends the header here is part of what
// is checked. NO is the answer while there is no password file, and also while one exists but
// cannot be read.
const char* const CHECK_AUTH_NO =
    "Content-Type: text/xml\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<operation>\n"
    "<return>NO</return>\n</operation>\n";
const char* const CHECK_AUTH_YES =
    "Content-Type: text/xml\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<operation>\n"
    "<return>YES</return>\n</operation>\n";
// The reply to a stored password change. A change that could not be stored answers with an error
// page instead.
const char* const PASSWORD_OK =
    "Content-Type: text/xml\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<operation>\n"
    "<return>OK</return>\n</operation>\n";

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

Env get(const std::string& query, const std::string& cookie = "")
{
    Env e = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"REMOTE_ADDR", "192.168.1.20"}};
    // Without a cookie the variable is left out of the environment altogether, not set to an empty
    // string.
    if (!cookie.empty())
        e["HTTP_COOKIE"] = cookie;
    return e;
}

// Builds the environment alone. The body has to be handed to cgi() as well, which lets a test send
// a length or type that does not match it.
Env post(const std::string& query, const std::string& body, const std::string& cookie = "")
{
    Env e = get(query, cookie);
    e["REQUEST_METHOD"] = "POST";
    e["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    // The length counts bytes, so "newpass=evil" gives 12.
    e["CONTENT_LENGTH"] = std::to_string(body.size());
    return e;
}

// The well-formed case, with the same body used for the length and for standard input. Tests that
// alter a variable call post() and cgi() themselves.
test::RunResult send_post(const std::string& query, const std::string& body, const std::string& cookie = "")
{
    return cgi(post(query, body, cookie), body);
}

// Each test starts from a reset player: no password file, no session, no log. With no password
// file the gated pages are open, so tests of the gate call logged_in() first.
class CgiTest : public ::testing::Test {
protected:
    void SetUp() override { tw::reset_player(); }

    // A password file with password, and a fresh session; answers the session's cookie.
    std::string logged_in(const std::string& password = "secret")
    {
        // Both files are written directly, without going through the login page, so a failure
        // there does not spread to the tests of other pages.
        test::write_file(PASSWORD_FILE, tw::hash(password));
        id_ = tw::make_session(now(), "10.0.0.1");
        return "sesid=" + id_;
    }

    // Set by logged_in() and empty before it. A further call replaces it, so sessions made with
    // tw::make_session() keep their ids in local variables.
    std::string id_;
};

TEST_F(CgiTest, RequestsWithoutAUsableIdGetNoReply)
{
    // The id has to be a positive number that fits: 99999999999 is beyond 32 bits. "xid=4" shows
    // that the whole name must match, and the POST case that an id in the body does not count when
    // the query string has none.
    const std::pair<Env, std::string> cases[] = {
        {get(""), ""}, {get("id=abc"), ""}, {get("id="), ""}, {get("id=-3"), ""}, {get("xid=4"), ""},
        {get("id=99999999999"), ""}, {post("", "id=9&check_auth=1"), "id=9&check_auth=1"},
    };
    for (const auto& [env, body] : cases) {
        test::RunResult r = cgi(env, body);
        EXPECT_EQ(r.status, 255) << env.at("QUERY_STRING");
        EXPECT_EQ(r.out, "") << env.at("QUERY_STRING");
    }
}

TEST_F(CgiTest, PagesStillToComeAnswerLikeUnknownIds)
{
    // 2147483647 is the largest 32-bit signed value and still a usable id. Status 0 with an empty
    // reply sets these apart from the unusable ids, which exit with 255.
    for (const char* id : {"4", "6", "10", "13", "2147483647"}) {
        test::RunResult r = cgi(get(std::string("id=") + id));
        EXPECT_EQ(r.status, 0) << id;
        EXPECT_EQ(r.out, "") << id;  // no password file: open, and the reply is empty
    }
    std::string cookie = logged_in();
    // Once a password exists the gate answers before the page is chosen: without a session even a
    // page that prints nothing gives the login error.
    for (const char* id : {"4", "6"}) {
        EXPECT_EQ(cgi(get(std::string("id=") + id)).out, tw::LOGERR_XML) << id;
        test::RunResult r = cgi(get(std::string("id=") + id, cookie));
        EXPECT_EQ(r.status, 0) << id;
        EXPECT_EQ(r.out, "") << id;
    }
}

TEST_F(CgiTest, BadRequestsGetNoReplyAndChangeNothing)
{
    std::string cookie = logged_in("secret");
    std::string session = test::read_file(tw::session_file(id_));
    const std::string body = "newpass=evil";
    // Works on its own copy of the environment, so base stays intact for the next case. An empty
    // value removes the variable.
    auto with = [&](Env e, const std::string& k, const std::string& v) {
        if (v.empty())
            e.erase(k);
        else
            e[k] = v;
        return e;
    };
    const Env base = post("id=11", body, cookie);
    // The base request is valid and would change the password, so each case fails for its one
    // altered variable. The body is 12 bytes: 4294967308 is 2^32 + 12 and would pass if cut to 32
    // bits, and "12junk" would pass if parsing stopped at the first letter. The 100000 case really
    // sends that many bytes, so it is refused for its size and not for a short body.
    const std::pair<Env, std::string> cases[] = {
        {with(base, "REQUEST_METHOD", "PUT"), body},
        {with(base, "REQUEST_METHOD", "DELETE"), body},
        {with(base, "CONTENT_LENGTH", ""), body},
        {with(base, "CONTENT_LENGTH", "0"), body},
        {with(base, "CONTENT_LENGTH", "-12"), body},
        {with(base, "CONTENT_LENGTH", "99999999999999999999999"), body},
        {with(base, "CONTENT_LENGTH", "4294967308"), body},  // 12 in 32 bits
        {with(base, "CONTENT_LENGTH", "1000"), body},         // longer than what comes
        {with(base, "CONTENT_LENGTH", "12junk"), body},
        {with(base, "CONTENT_LENGTH", std::string(300, '1')), body},
        {with(base, "CONTENT_LENGTH", "100000"), body + std::string(100000 - body.size(), 'x')},
        {with(base, "CONTENT_TYPE", ""), body},
        {with(base, "CONTENT_TYPE", std::string(300, 'a')), body},
        {with(base, "CONTENT_TYPE", "multipart/form-data"), body},
    };
    for (const auto& [env, in] : cases) {
        test::RunResult r = cgi(env, in);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
    }
    // The password and the session record are both checked, since an empty reply alone would not
    // show that nothing was stored.
    EXPECT_EQ(test::read_file(PASSWORD_FILE), tw::hash("secret"));
    EXPECT_EQ(test::read_file(tw::session_file(id_)), session);

    // Malformed escapes: the parameter is not available, the page does nothing.
    for (const char* q : {"id=11&newpass=%", "id=11&newpass=ab%"}) {
        test::RunResult r = cgi(get(q, cookie));
        EXPECT_EQ(r.status, 0) << q;
        EXPECT_EQ(r.out, "") << q;
    }
    EXPECT_EQ(test::read_file(PASSWORD_FILE), tw::hash("secret"));
}

TEST_F(CgiTest, NoMethodIsAGet)
{
    // The environment holds the query string and nothing else, so the missing remote address must
    // not stop the request either.
    test::RunResult r = cgi({{"QUERY_STRING", "id=9&check_auth=1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, CHECK_AUTH_NO);
}

TEST_F(CgiTest, FirstLoginAndLogin)
{
    // On a fresh player the status query, an unknown check_auth value, a login without a password
    // and a wrong user name all leave the disk alone. The access() check below confirms that the
    // folder was not made.
    EXPECT_EQ(cgi(get("id=9&check_auth=1")).out, CHECK_AUTH_NO);
    EXPECT_EQ(cgi(get("id=9&check_auth=x")).out, "");
    EXPECT_EQ(cgi(get("id=9&check_auth=0&username=wedro")).out, "");
    EXPECT_EQ(send_post("id=9", "check_auth=0&username=root&password=1").out, tw::error_page("Username error\n"));
    EXPECT_NE(access(tw::QUELMARIS, F_OK), 0);

    // The first login makes the folders and the password file with the default password.
    test::RunResult first = send_post("id=9", "check_auth=0&username=wedro&password=anything");
    // The password sent is not compared with anything on this first login. The reply asks for a
    // new login and carries no cookie, so the user still has to enter the default one.
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, tw::error_page("Please log in again.\n"));
    EXPECT_TRUE(tw::holds(test::read_file(PASSWORD_FILE), "735"));
    EXPECT_EQ(cgi(get("id=9&check_auth=1")).out, CHECK_AUTH_YES);

    // A wrong password must not leave a session file behind, hence the listing with the password
    // file alone.
    EXPECT_EQ(send_post("id=9", "check_auth=0&username=wedro&password=736").out, tw::error_page("Password error\n"));
    EXPECT_EQ(tw::list_dir(SESSION_DIR), std::vector<std::string>{"sesspas"});

    Env env = post("id=9", "check_auth=0&username=wedro&password=735");
    // A full IPv6 address of 39 characters, longer than the record has room for. The stored text
    // checked below is its first 31 characters.
    env["REMOTE_ADDR"] = "fd12:3456:789a:bcde:f012:3456:789a:bcde";
    int64_t before = now();
    test::RunResult r = cgi(env, "check_auth=0&username=wedro&password=735");
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    // The whole reply has to match. The session id is not known beforehand, so it is captured from
    // the cookie and used to find the session file; without a match the rest of the test has
    // nothing to work on, hence the ASSERT.
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(
        "Content-Type:text/html\r\nSet-Cookie: sesid=([A-Za-z0-9_]{31}); expires=Fri, 31-Dec-2039 "
        "23:59:59 GMT; path=/; HttpOnly; SameSite=Strict\r\n\n<html><head><title>Logging in</title>\n<meta "
        "HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=/home.html\"></head><body></body></html>\n")))
        << r.out;
    std::string record = test::read_file(tw::session_file(m[1]));
    ASSERT_EQ(record.size(), 40u);
    // The stored time must lie between the clock readings taken before and after the run, which
    // allows for a second passing in between.
    EXPECT_GE(tw::record_time(record), before);
    EXPECT_LE(tw::record_time(record), now());
    EXPECT_EQ(tw::record_addr(record), "fd12:3456:789a:bcde:f012:3456:7");  // cut to its field

    // The new session opens the gated pages.
    EXPECT_EQ(cgi(get("id=8", "sesid=" + m[1].str())).out, "");
    EXPECT_EQ(cgi(get("id=8")).out, tw::LOGERR_XML);
}

TEST_F(CgiTest, EmptyOrUnreadablePasswordFile)
{
    // An empty file is not taken for a missing one: it starts no first login, and an empty
    // password does not match it.
    test::write_file(PASSWORD_FILE, "");
    EXPECT_EQ(cgi(get("id=9&check_auth=0&username=wedro&password=")).out, tw::error_page("Password error\n"));

    // A password file that exists but cannot be read keeps the pages closed and is not
    // replaced by a first login.
    std::string cookie = logged_in("secret");
    // Mode 0 does not hold back root, so this step depends on the program running without that
    // privilege.
    ASSERT_EQ(chmod(PASSWORD_FILE.c_str(), 0), 0);
    EXPECT_EQ(cgi(get("id=5", cookie)).out, tw::LOGERR_XML);
    EXPECT_EQ(cgi(get("id=9&check_auth=1")).out, CHECK_AUTH_NO);
    // The default password is tried here because it would succeed if the unreadable file had been
    // treated as missing and written anew.
    EXPECT_EQ(cgi(get("id=9&check_auth=0&username=wedro&password=735")).out, tw::error_page("Password error\n"));
    // The test needs to read the file itself to show that the old hash is still there.
    ASSERT_EQ(chmod(PASSWORD_FILE.c_str(), 0644), 0);
    EXPECT_EQ(test::read_file(PASSWORD_FILE), tw::hash("secret"));
}

TEST_F(CgiTest, SessionGate)
{
    std::string cookie = logged_in();
    const std::string& id = id_;
    const std::string stale = std::string(31, 'S');  // a well-formed id of no session
    // The refusal depends on the method: a GET gets the XML error, a POST the redirect to the
    // login.
    EXPECT_EQ(cgi(get("id=10")).out, tw::LOGERR_XML);
    EXPECT_EQ(send_post("id=10", "a=1").out, tw::LOGIN_REDIRECT);

    // A value counts if it is exactly 31 letters, digits or underscores and a session file of that
    // id exists. An added "x" makes 32, substr(1) leaves 30, and the "-" keeps the length but is
    // not an allowed character. The values with "../" must be refused for their form, before they
    // are used as part of a path. The last row has two well-formed ids, neither with a session.
    const std::pair<std::string, bool> cookies[] = {
        {"sesid=" + id, true},
        {"a=1; sesid=" + id, true},
        {"sesid=" + id + "; b=2", true},
        {"a=1;sesid=" + id + ";b=2", true},
        {"sesid=" + id + "x", false},
        {"sesid=" + id.substr(1), false},
        {"sesid=" + id.substr(0, 30) + "-", false},
        {"sesid=../../../../../usr/local/etc/quelmaris/session/sesspas", false},
        {"sesid=../session/pordixsession_" + id, false},
        {"sesid=" + std::string(400, 'A'), false},
        {"sesid=", false},
        {"sesid", false},
        {"xsesid=" + id, false},
        {"\x01\xff\xfe garbage ;;; ==", false},
        // Several "sesid" cookies (a stale one of another path sent first): any valid one lets
        // the request through.
        {"sesid=" + stale + "; sesid=" + id, true},
        {"sesid=../x; a=1; sesid=" + id + "; sesid=" + stale, true},
        {"sesid=" + stale + "; sesid=" + stale.substr(1) + "Z", false},
    };
    // Taken once before the loop, so a cookie that created or removed a file would show up in its
    // own case and in those after it.
    std::vector<std::string> files = tw::list_dir(SESSION_DIR);
    for (const auto& [c, pass] : cookies) {
        test::RunResult r = cgi(get("id=10", c), "");
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_EQ(r.out, pass ? "" : tw::LOGERR_XML) << c;
        EXPECT_EQ(tw::list_dir(SESSION_DIR), files) << c;
    }
    // The login page needs no session.
    EXPECT_EQ(cgi(get("id=9&check_auth=1")).out, CHECK_AUTH_YES);
}

TEST_F(CgiTest, GatedRequestRenewsTheSession)
{
    std::string cookie = logged_in();
    // A record 250 seconds old is still accepted, while the expiry test uses 400. The age also
    // makes the time check below meaningful: a record left as it was would fail it.
    test::write_file(tw::session_file(id_), tw::record(now() - 250, "10.0.0.1"));
    // The three requests use the same session one after the other, each replacing the address
    // stored by the one before. A null address means that the variable is not set, which stores an
    // empty text.
    const std::pair<const char*, std::string> addrs[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"2001:db8:85a3:1234:5678:8a2e:370:7334", "2001:db8:85a3:1234:5678:8a2e:37"},
        {nullptr, ""},
    };
    for (const auto& [addr, stored] : addrs) {
        Env env = get("id=10", cookie);
        if (addr)
            env["REMOTE_ADDR"] = addr;
        else
            env.erase("REMOTE_ADDR");
        int64_t before = now();
        ASSERT_EQ(cgi(env).out, "");
        std::string record = test::read_file(tw::session_file(id_));
        ASSERT_EQ(record.size(), 40u);
        EXPECT_GE(tw::record_time(record), before);
        EXPECT_EQ(tw::record_addr(record), stored);
    }
}

TEST_F(CgiTest, IdleSessionsExpire)
{
    std::string cookie = logged_in();
    // No request carries this session's cookie. It has to disappear all the same, which shows that
    // expired sessions are swept from the folder and not just the one being used.
    std::string other = tw::make_session(now() - 1000);
    test::write_file(tw::session_file(id_), tw::record(now() - 400, "10.0.0.1"));
    EXPECT_EQ(cgi(get("id=10", cookie)).out, tw::LOGERR_XML);
    EXPECT_EQ(send_post("id=10", "a=1", cookie).out, tw::LOGIN_REDIRECT);
    EXPECT_EQ(tw::list_dir(SESSION_DIR), std::vector<std::string>{"sesspas"});
}

TEST_F(CgiTest, DamagedSessionFile)
{
    std::string cookie = logged_in();
    std::string good = tw::make_session(now());
    // One byte short of the 40 a record has.
    test::write_file(tw::session_file(id_), tw::record(now(), "x").substr(0, 39));
    // The cookie is that of the intact session, so the error comes from another session's file met
    // while going through the folder. That file is removed on the way, so the same request passes
    // next time and the damaged session's own cookie no longer does.
    EXPECT_EQ(cgi(get("id=10", "sesid=" + good)).out, tw::error_page("Invalid data in session file\n"));
    EXPECT_NE(access(tw::session_file(id_).c_str(), F_OK), 0);
    EXPECT_EQ(cgi(get("id=10", "sesid=" + good)).out, "");
    EXPECT_EQ(cgi(get("id=10", cookie)).out, tw::LOGERR_XML);
}

TEST_F(CgiTest, PasswordChange)
{
    std::string cookie = logged_in("old");
    EXPECT_EQ(cgi(get("id=11&newpass=new", "")).out, tw::LOGERR_XML);
    EXPECT_EQ(test::read_file(PASSWORD_FILE), tw::hash("old"));

    test::RunResult missing = cgi(get("id=11", cookie));
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(test::read_file(PASSWORD_FILE), tw::hash("old"));

    // The body is form encoded: %C3%AB stands for the two UTF-8 bytes of one letter and "+" for a
    // space, so the password stored is "n\xc3\xabw pw".
    test::RunResult r = send_post("id=11", "newpass=n%C3%ABw+pw", cookie);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, PASSWORD_OK);
    EXPECT_TRUE(tw::holds(test::read_file(PASSWORD_FILE), "n\xc3\xabw pw"));
    // The exact listing shows that storing the password left no additional file and kept the
    // session.
    EXPECT_EQ(tw::list_dir(SESSION_DIR), (std::vector<std::string>{"pordixsession_" + id_, "sesspas"}));

    // The browser stays logged in; the old password no longer logs in, the new one does.
    EXPECT_EQ(cgi(get("id=10", cookie)).out, "");
    EXPECT_EQ(cgi(get("id=9&check_auth=0&username=wedro&password=old")).out, tw::error_page("Password error\n"));
    // The new session id differs from run to run, so the reply is searched for the cookie and not
    // compared as a whole.
    EXPECT_NE(cgi(get("id=9&check_auth=0&username=wedro&password=n%C3%ABw+pw")).out.find("Set-Cookie: sesid="),
              std::string::npos);
}

TEST_F(CgiTest, PasswordChangeOnAFreshPlayerSwitchesTheLoginOn)
{
    // No cookie is needed while there is no password file. The change creates the file, and from
    // then on the same visitor is refused without a session.
    EXPECT_EQ(cgi(get("id=11&newpass=first")).out, PASSWORD_OK);
    EXPECT_TRUE(tw::holds(test::read_file(PASSWORD_FILE), "first"));
    EXPECT_EQ(cgi(get("id=10")).out, tw::LOGERR_XML);
}

// The program run as cgi() runs it, with a file-size limit of 0 and the limit's signal ignored:
// every write into a file fails, as on a file system with no room left. Its reply goes through
// a pipe, which the limit does not hold back.
test::RunResult cgi_without_room(const Env& env)
{
    // An ignored signal stays ignored across exec, so writes return an error and the program is
    // not killed. The limit is set in the subshell, which leaves cat outside it, and pipefail
    // passes on the program's exit status in place of cat's. The second "bash" becomes $0, and
    // "$@" starts at "env".
    std::vector<std::string> argv = {"bash", "-c", "trap '' XFSZ; set -o pipefail; (ulimit -f 0; exec \"$@\") | cat",
                                     "bash", "env", "-i"};
    // env takes the first argument that is not an assignment as the command, so the variables must
    // come before the program.
    for (const auto& [k, v] : env)
        argv.push_back(k + "=" + v);
    argv.push_back(TORRENTWEB_PROGRAM);
    return test::run(argv);
}

// A password or session file that could not be written, synced or renamed into place is a
// failure the page shows, never "OK" nor a login: the stores fail for real, on a read-only file
// system (the session folder a link into the read-only /mnt/rocard), with no room for the bytes,
// and with the rename refused (a folder at the password file's name).
TEST_F(CgiTest, PasswordAndSessionFilesThatCannotBeStoredAreFailures)
{
    const std::string change = "id=11&newpass=new", first_login = "id=9&check_auth=0&username=wedro&password=x";
    // Three points at which storing can fail: creating a file in the folder, writing its bytes,
    // and moving it to its final name.
    enum Store { READ_ONLY, NO_ROOM, RENAME_REFUSED };
    struct Case {
        const char* what;
        Store store;
        std::string query;
        bool password;  // a password file (with a session) before the request
        const char* message;
        std::vector<std::string> left;  // the session folder afterwards ("*" for the session file)
    } cases[] = {
        {"password change, read-only", READ_ONLY, change, false, "Can not init password file.\n", {}},
        {"password change, no room", NO_ROOM, change, false, "Can not update password.\n", {}},
        {"password change, rename refused", RENAME_REFUSED, change, true, "Can not update password.\n",
         {"*", "sesspas"}},
        {"first login, read-only", READ_ONLY, first_login, false, "Init user failed.\n", {}},
        {"first login, no room", NO_ROOM, first_login, false, "Init user failed.\n", {}},
        {"login, no room for the session", NO_ROOM, "id=9&check_auth=0&username=wedro&password=secret", true,
         "Invalid data in session file\n", {"sesspas"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp() runs once for the whole test, so each case has to clear what the one before
        // left.
        tw::reset_player();
        std::string cookie, session;
        if (c.store == READ_ONLY) {
            // The parent folder must exist before the link can be made in it. The program then
            // finds a session folder where nothing can be created.
            fs::create_directories(tw::QUELMARIS);
            fs::create_directory_symlink("/mnt/rocard", SESSION_DIR);
        } else if (c.store == RENAME_REFUSED) {
            // Writing a file below the password file's name makes that name a folder, and a file
            // cannot be renamed over a folder.
            test::write_file(PASSWORD_FILE + "/inside", "x");
            const std::string id = tw::make_session(now(), "10.0.0.1");
            cookie = "sesid=" + id;
            session = "pordixsession_" + id;
        } else if (c.password) {
            test::write_file(PASSWORD_FILE, tw::hash("secret"));
        }
        test::RunResult r = c.store == NO_ROOM ? cgi_without_room(get(c.query, cookie)) : cgi(get(c.query, cookie));
        // A failed store still ends with status 0; the failure is told by the page alone.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, tw::error_page(c.message));
        // The listing would show the contents of the linked read-only folder, not something the
        // program wrote.
        if (c.store == READ_ONLY)
            continue;
        std::vector<std::string> left = c.left;
        // The session's file name is made inside the loop, so the table can hold just a
        // placeholder for it.
        std::replace(left.begin(), left.end(), std::string("*"), session);
        EXPECT_EQ(tw::list_dir(SESSION_DIR), left) << "nothing written is left";
        if (c.store == RENAME_REFUSED)
            EXPECT_EQ(tw::list_dir(PASSWORD_FILE), std::vector<std::string>{"inside"});
        else if (c.password)
            EXPECT_EQ(test::read_file(PASSWORD_FILE), tw::hash("secret")) << "the old password stays";
    }
}

TEST_F(CgiTest, DebugLog)
{
    // The two requests show that the log is appended to: the second block follows the first in the
    // same file.
    EXPECT_EQ(cgi(get("id=9&check_auth=1")).status, 0);
    EXPECT_EQ(cgi(get("id=11&newpass=x")).status, 0);
    EXPECT_EQ(test::read_file("/tmp/package/pordix/log/pordix.log1"),
              "*********Pordix log start*********\nid=9\nid-----------\nid---->7\nid++++++++++\n"
              "*********Pordix log end*********\n"
              "*********Pordix log start*********\nid=11\nid-----------\nid---->7\nid++++++++++\n"
              "*********Pordix log end*********\n");
    // An error page ends the process: no end banner.
    tw::reset_player();
    EXPECT_EQ(cgi(get("id=9&check_auth=0&username=x&password=y")).out, tw::error_page("Username error\n"));
    EXPECT_EQ(test::read_file("/tmp/package/pordix/log/pordix.log1"),
              "*********Pordix log start*********\nid=9\nid-----------\nid---->7\n");

    // No log can be written: no reply, the reason on standard error.
    tw::reset_player();
    // With a plain file at this name, the folders for the log cannot be made below it.
    test::write_file("/tmp/package", "not a folder");
    test::RunResult r = cgi(get("id=9&check_auth=1"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // rfind() from position 0 tests for a prefix; the rest of the line is left open because it
    // gives the reason for the failure.
    EXPECT_EQ(r.err.rfind("open pordix.log error: ", 0), 0u) << r.err;
    // Removed at the end so that the plain file does not block the log folder for whatever runs
    // next.
    unlink("/tmp/package");
}

}  // namespace
