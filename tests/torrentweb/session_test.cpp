// session_test.cpp: session ids, the "sesid" cookie, the session record, the cleaning of idle
// sessions, and the file helpers under them (whole-file replacement, folder creation).
#include "fileio.h"
#include "pages.h"
#include "password.h"
#include "session.h"
#include "tw_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Fixture for tests that work on files in the session folder. The folder is made after the reset,
// so each test starts with an empty one; the exact directory listings below rely on that. Tests of
// ids, cookies, records and headers need no files and are plain TESTs.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tw::reset_player();
        ASSERT_TRUE(make_dirs(SESSION_DIR, 0755));
    }
};

TEST(SessionId, NewIdsAreRandomWithTheAlphabetOfTheFormat)
{
    std::set<std::string> ids;
    std::map<char, int> counts;
    // 2000 ids of 31 characters give 62000 samples, enough to judge how often each character comes
    // up.
    for (int i = 0; i < 2000; i++) {
        std::string id = session_new_id();
        ASSERT_EQ(id.size(), 31u);
        ASSERT_TRUE(session_id_valid(id)) << id;
        ids.insert(id);
        for (char c : id)
            counts[c]++;
    }
    EXPECT_EQ(ids.size(), 2000u);
    // Taken before the lookups below, since operator[] would itself add a missing '_' to the map.
    EXPECT_EQ(counts.size(), 63u);  // letters, digits and '_'
    // '_' stands twice in the 64-character alphabet: about 2 x 62000/64.
    EXPECT_GT(counts['_'], 1600);
    EXPECT_LT(counts['_'], 2300);
}

TEST(SessionId, Validity)
{
    const std::string good = "_0123456789abcdefghijABCDEFGHIJ";
    ASSERT_EQ(good.size(), 31u);
    EXPECT_TRUE(session_id_valid(good));
    // Most of these are exactly 31 characters long, the path included, so they get past the length
    // check and only the alphabet can reject them. The NUL row shows that the length is that of
    // the string object, and "\xc3" is negative where char is signed.
    const std::string bad[] = {"", good.substr(1), good + "a", "../../../../../usr/local/etc/qu",
                               good.substr(1) + "-", good.substr(1) + ".", std::string(31, '\0'),
                               good.substr(1) + "\xc3", std::string(300, 'a')};
    for (const std::string& id : bad)
        EXPECT_FALSE(session_id_valid(id)) << id;
}

TEST(SessionId, FromTheCookieHeader)
{
    using Ids = std::vector<std::string>;
    // Every "sesid" is returned, in order, and one with an empty value still gives an entry, so a
    // caller can tell it from a missing cookie. Spaces around name and value are dropped. The
    // first '=' ends the name, so "a=sesid=ABC" is a cookie called "a".
    const std::pair<const char*, Ids> cases[] = {
        {"sesid=ABC", {"ABC"}},
        {"a=1; sesid=ABC", {"ABC"}},
        {"sesid=ABC; b=2", {"ABC"}},
        {"a=1;sesid=ABC;b=2", {"ABC"}},
        {" sesid = ABC ", {"ABC"}},
        {"sesid=", {""}},
        {"xsesid=ABC", {}},
        {"sesidx=ABC", {}},
        {"sesid", {}},
        {"a=sesid=ABC", {}},
        {"sesid=ABC; sesid=DEF", {"ABC", "DEF"}},
        {"sesid=OLD; a=1; sesid=; sesid=NEW", {"OLD", "", "NEW"}},
        {"", {}},
        {nullptr, {}},
    };
    for (const auto& [cookie, want] : cases)
        EXPECT_EQ(session_cookie_ids(cookie), want) << (cookie ? cookie : "(none)");
}

TEST(SessionRecord, LayoutAndAddressBound)
{
    // Each byte of this time is different, so a wrong byte order shows at once. The record is 8
    // bytes of time, lowest byte first, followed by 32 bytes of address.
    session_data d = session_record(0x0102030405060708, "10.0.0.1");
    auto bytes = session_encode(d);
    std::string s(bytes.begin(), bytes.end());
    EXPECT_EQ(s, tw::record(0x0102030405060708, "10.0.0.1"));
    EXPECT_EQ(s.substr(0, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");

    session_data back = session_decode(bytes.data());
    EXPECT_EQ(back.time, 0x0102030405060708);
    EXPECT_STREQ(back.addr, "10.0.0.1");
    // A negative time must survive the way through the bytes with its sign.
    EXPECT_EQ(session_decode(session_encode(session_record(-5, "")).data()).time, -5);

    // An IPv6 text longer than the field is cut to 31 characters and a NUL.
    const char* v6 = "fd12:3456:789a:bcde:f012:3456:789a:bcde";
    // The address has 39 characters; what is kept ends in the seventh group,
    // "fd12:3456:789a:bcde:f012:3456:7". A null address is stored as empty text.
    EXPECT_STREQ(session_record(1, v6).addr, std::string(v6).substr(0, 31).c_str());
    EXPECT_STREQ(session_record(1, nullptr).addr, "");
    // A file whose address field has no NUL still gives a bounded text.
    std::string raw = tw::record(1, "") ;
    // Fills all 32 address bytes, from offset 8 to the end. Decoding has to put a NUL in the last
    // one, which leaves 31 characters.
    raw.replace(8, 32, std::string(32, 'z'));
    EXPECT_EQ(std::string(session_decode(reinterpret_cast<const unsigned char*>(raw.data())).addr), std::string(31, 'z'));
}

TEST_F(SessionTest, CleanRemovesSessionsIdleFor301Seconds)
{
    const int64_t now = 1700000000;
    // Exactly 300 seconds idle is kept and 301 is removed; times in the future are kept. For
    // INT64_MIN the difference now - time does not fit in 64 bits: if it wrapped it would be
    // negative and look like a future time, yet the session must go.
    const std::pair<int64_t, bool> cases[] = {
        {now - 300, true}, {now - 301, false}, {now - 100000, false}, {now + 500, true},
        {INT64_MIN, false}, {INT64_MAX, true}, {now, true},
    };
    // Each id is kept with its expected fate, since the files can be checked only after the
    // cleaning has gone over the whole folder.
    std::vector<std::pair<std::string, bool>> files;
    for (const auto& [time, kept] : cases)
        files.push_back({tw::make_session(time), kept});
    // Temporary files of a rewrite and other names are not sessions.
    std::string temp = std::string(SESSION_DIR) + "/.pordixsession_x.01234567";
    // The file is empty, so it would count as a damaged session if its name were taken for one.
    test::write_file(temp, "");
    test::write_file(std::string(SESSION_DIR) + "/sesspas", "kqkX/TvJAXdNI");

    session_clean_at(now);
    for (const auto& [id, kept] : files)
        EXPECT_EQ(access(tw::session_file(id).c_str(), F_OK) == 0, kept) << id;
    EXPECT_EQ(access(temp.c_str(), F_OK), 0);
    EXPECT_EQ(test::read_file(PASSWORD_FILE), "kqkX/TvJAXdNI");
}

TEST_F(SessionTest, DamagedSessionFileEndsOneRequestAndIsRemoved)
{
    std::string id = tw::make_session(1000);
    // A record has 40 bytes; this one is cut one byte short.
    test::write_file(tw::session_file(id), tw::record(1000, "x").substr(0, 39));
    // The call ends its process, so EXPECT_EXIT runs it in a child. The removal happens on disk
    // and is therefore visible here afterwards.
    EXPECT_EXIT(session_clean_at(1000), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(access(tw::session_file(id).c_str(), F_OK), 0);
    // Runs in the test process itself: if the damaged file were still there, this call would end
    // the whole test run.
    session_clean_at(1000);  // the next request goes through
}

TEST_F(SessionTest, SetDataReplacesTheWholeRecord)
{
    std::string id = tw::make_session(5, "1.2.3.4");
    std::string path = tw::session_file(id);
    ASSERT_EQ(session_set_data(path.c_str(), session_record(77, "::1")), 0);
    EXPECT_EQ(test::read_file(path), tw::record(77, "::1"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The session file is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The session file is the only entry, so the replacement left no temporary file behind.
    EXPECT_EQ(tw::list_dir(SESSION_DIR), std::vector<std::string>{"pordixsession_" + id});
}

TEST_F(SessionTest, WriteFileAtomic)
{
    std::string path = std::string(SESSION_DIR) + "/f";
    EXPECT_EQ(write_file_atomic(path.c_str(), "first", 5, 0644, true), WriteResult::ok);
    EXPECT_EQ(test::read_file(path), "first");
    // The second text is shorter than the first, so a file overwritten without being replaced or
    // cut would read "2ndst".
    EXPECT_EQ(write_file_atomic(path.c_str(), "2nd", 3, 0644, false), WriteResult::ok);
    EXPECT_EQ(test::read_file(path), "2nd");
    EXPECT_EQ(tw::list_dir(SESSION_DIR), std::vector<std::string>{"f"});

    // A folder where nothing can be created: the old file stays as it was, nothing is left.
    ASSERT_EQ(chmod(SESSION_DIR, 0555), 0);
    EXPECT_EQ(write_file_atomic(path.c_str(), "third", 5, 0644, true), WriteResult::create_failed);
    ASSERT_EQ(chmod(SESSION_DIR, 0755), 0);
    EXPECT_EQ(test::read_file(path), "2nd");
    EXPECT_EQ(tw::list_dir(SESSION_DIR), std::vector<std::string>{"f"});

    // The target is a folder: the rename fails, the temporary file goes.
    std::string dir = std::string(SESSION_DIR) + "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    test::write_file(dir + "/inside", "x");
    // The result differs from the case above because the temporary file could be created and only
    // the later step failed.
    EXPECT_EQ(write_file_atomic(dir.c_str(), "x", 1, 0644, false), WriteResult::write_failed);
    EXPECT_EQ((tw::list_dir(SESSION_DIR)), (std::vector<std::string>{"d", "f"}));

    // Missing parent folders are not created on the way.
    EXPECT_EQ(write_file_atomic("/tmp/no/such/folder/f", "x", 1, 0644, false), WriteResult::create_failed);
}

TEST_F(SessionTest, MakeDirs)
{
    // A trailing slash is accepted, and the next call shows that folders already there count as
    // success.
    EXPECT_TRUE(make_dirs("/tmp/tw-a/b/c/", 0755));
    EXPECT_TRUE(make_dirs("/tmp/tw-a/b/c", 0755));
    test::write_file("/tmp/tw-a/file", "");
    // A regular file blocks the path both in the middle and as the last name: existing is not
    // enough, it has to be a folder.
    EXPECT_FALSE(make_dirs("/tmp/tw-a/file/d", 0755));
    EXPECT_FALSE(make_dirs("/tmp/tw-a/file", 0755));
    // This tree lies outside the session folder, so the test removes it itself.
    fs::remove_all("/tmp/tw-a");
}

TEST_F(SessionTest, LogoutRemovesOnlyAValidSession)
{
    std::string id = tw::make_session(1000), id2 = tw::make_session(1000);
    test::write_file(PASSWORD_FILE, tw::hash("735"));
    // Two cookies hold no valid id, one holds a valid id, and the last has an invalid one first:
    // the valid id behind it must still be found and its session removed.
    for (const std::string& cookie : {std::string("sesid"), std::string("sesid=../sesspas"), "sesid=" + id + "; x=1",
                                      "sesid=../sesspas; sesid=" + id2}) {
        tw::Request r(tw::Env{{"HTTP_COOKIE", cookie}});
        // Logging out ends the process, so each cookie is tried in a child, which inherits the
        // request set up here.
        EXPECT_EXIT(session_destroy(), ::testing::ExitedWithCode(0), "") << cookie;
    }
    EXPECT_EQ(tw::list_dir(SESSION_DIR), std::vector<std::string>{"sesspas"});
}

TEST(SessionCrossSite, OriginAgainstHostAndFetchSite)
{
    // Null stands for a header that was not sent. https tells how the request itself arrived,
    // which decides the port of a host without one: 443 instead of 80.
    struct Case { const char *site, *origin, *host; bool cross; bool https = false; };
    for (const Case& c : {
             Case{nullptr, nullptr, "127.0.0.1:8080", false},  // curl, or an older browser
             Case{"same-origin", "http://127.0.0.1:8080", "127.0.0.1:8080", false},
             Case{"none", nullptr, "player", false},             // typed into the address bar
             Case{" Same-Origin ", nullptr, "player", false},
             // A page on another port of the player's address is "same-site": its GET carries
             // no Origin but does carry the cookie.
             Case{"same-site", nullptr, "player", true},
             Case{"same-site", "http://player", "player", true},
             Case{"", nullptr, "player", true},
             Case{"same-origin-ish", nullptr, "player", true},
             Case{nullptr, "http://Player", "player:80", false},
             Case{nullptr, "https://player", "player:443", false},
             Case{nullptr, "https://player", "player", false, true},
             Case{nullptr, "http://[fe80::1]:81", "[FE80::1]:81", false},
             Case{"cross-site", nullptr, "player", true},
             Case{" Cross-Site ", "http://player", "player", true},
             Case{nullptr, "http://evil.example", "player", true},
             Case{nullptr, "http://player:8080", "player", true},
             Case{nullptr, "https://player", "player", true},    // another scheme, another port
             Case{nullptr, "http://player.evil", "player", true},
             Case{nullptr, "null", "player", true},
             Case{nullptr, "http://player/x", "player", true},
             Case{nullptr, "http://", "", true},
             Case{nullptr, "http://player", nullptr, true},
         })
        EXPECT_EQ(session_cross_site(c.site, c.origin, c.host, c.https), c.cross)
            << (c.site ? c.site : "-") << " " << (c.origin ? c.origin : "-") << " " << (c.host ? c.host : "-");
}

// The password page's write failure: the old password file stays, so nobody is locked out.
TEST_F(SessionTest, FailedPasswordChangeKeepsTheOldFile)
{
    test::write_file(PASSWORD_FILE, tw::hash("735"));
    // Takes away the right to create files in the folder, so the new password cannot be written
    // beside the old one. As above, this needs a user other than root.
    ASSERT_EQ(chmod(SESSION_DIR, 0555), 0);
    tw::Request r(tw::Env{{"QUERY_STRING", "id=11&newpass=new"}});
    ASSERT_EQ(r.init_result(), 0);
    // The page ends its process with code 0 even when the write fails, so the outcome has to be
    // read from the files.
    EXPECT_EXIT(modify_password(), ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(chmod(SESSION_DIR, 0755), 0);
    EXPECT_EQ(test::read_file(PASSWORD_FILE), tw::hash("735"));
    // The failed attempt must not leave a temporary file next to the password file.
    EXPECT_EQ(tw::list_dir(SESSION_DIR), std::vector<std::string>{"sesspas"});
}

}  // namespace
