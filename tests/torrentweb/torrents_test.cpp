// torrents_test.cpp: page 7's operations and uploads, the multipart streaming under them,
// page 8 (samba user) and page 12 (address on the client's subnet), inside the player with
// the daemon stand-in and the tool stand-ins.
#include "pages.h"
#include "pordix.h"
#include "standin.h"
#include "sweep.h"
#include "tw_test.h"
#include "upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* DOWNLOADS = "/tmp/btdownload";

// Whether a file whose name holds base (the fixed name or a request's own beside it) is left.
bool left_over(const std::string& dir, const std::string& base)
{
    for (const std::string& name : tw::list_dir(dir))
        if (name.find(base) != std::string::npos)
            return true;
    return false;
}

bool in_player() { return access("/sim/log", F_OK) == 0; }

std::string part(const std::string& boundary, const std::string& name, const std::string& content,
                 const std::string& tail = "--\r\n")
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"a.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + content + "\r\n--" +
           boundary + tail;
}

// params: the Content-Type's parameters; "boundary=" and the boundary when left out.
tw::Env post(const std::string& boundary, const std::string& body, const std::string& cookie = "",
             const std::string& params = "")
{
    tw::Env e = {{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "id=7"},
                 {"CONTENT_TYPE", "multipart/form-data; " + (params.empty() ? "boundary=" + boundary : params)},
                 {"CONTENT_LENGTH", std::to_string(body.size())}, {"REMOTE_ADDR", "127.0.0.1"}};
    if (!cookie.empty())
        e["HTTP_COOKIE"] = "sesid=" + cookie;
    return e;
}

test::RunResult get7(const std::string& query)
{
    return tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7&" + query}, {"REMOTE_ADDR", "127.0.0.1"}});
}

// The operation trailer of an XML reply.
std::string trailer(const std::string& command, const std::string& result, const std::string& message)
{
    return "<operation><command>" + command + "</command><return>" + result + "</return>\r\n<string>" + message +
           "</string></operation>\r\n</report>\r\n";
}

std::string alert(const std::string& message) { return "alert(\"" + message + ",press OK to homepage\");"; }

std::string read_or_empty(const std::string& path)
{
    return fs::exists(path) ? test::read_file(path) : "";
}

// A torrent of one file of the given size made by mktorrent.
std::string mktorrent(const std::string& name, size_t size)
{
    const std::string dir = "/tmp/mk-" + name;
    fs::create_directories(dir);
    test::write_file(dir + "/" + name, std::string(size, 'x'));
    const std::string out = dir + ".torrent";
    fs::remove(out);
    test::RunResult r = test::run({"mktorrent", "-a", "http://127.0.0.1/announce", "-o", out, dir + "/" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = test::read_file(out);
    fs::remove_all(dir);
    fs::remove(out);
    return bytes;
}

}  // namespace

// The window test: full boundary, the bytes that may still begin it, and a later start
// hidden behind a failing partial match.
TEST(TwUpload, BoundaryWindow)
{
    const std::string marker = "--XY";  // window of 6 bytes
    struct Case { std::string window; int result; size_t safe; };
    for (const Case& c : {Case{"\r\n--XY", 0, 0}, Case{"abcdef", -2, 6}, Case{"abcde\r", -2, 5},
                          Case{"abcd\r\n", -2, 4}, Case{"ab\r\n--", -2, 2}, Case{"\r\r\n--X", -2, 1},
                          Case{"\r\n-\r\n-", -2, 3}, Case{"\r\n--XZ", -2, 6}}) {
        size_t safe = 0;
        EXPECT_EQ(pordix_check_end_boundary(reinterpret_cast<const unsigned char*>(c.window.data()), 0, marker, safe),
                  c.result) << c.window;
        if (c.result != 0) {
            EXPECT_EQ(safe, c.safe) << c.window;
        }
    }
    // The same window read from the middle of the ring.
    const std::string ring = "XY\r\n--";
    size_t safe = 9;
    EXPECT_EQ(pordix_check_end_boundary(reinterpret_cast<const unsigned char*>(ring.data()), 2, marker, safe), 0);
}

class TwUploadStream : public ::testing::Test {
protected:
    // Streams the first part of body into a file: the result, the count and the file's bytes.
    struct Saved { int name_result; std::string name; int result; int64_t count; std::string bytes; };
    Saved save(const std::string& boundary, const std::string& body, int64_t limit = INT64_MAX)
    {
        tw::Request req(post(boundary, body), body);
        EXPECT_EQ(req.init_result(), 0);
        __fpurge(stdin);  // standard input is the new body: drop what stdio held of the last one
        clearerr(stdin);
        Saved s{};
        s.name_result = pordix_get_nextname(s.name);
        if (s.name_result != 0)
            return s;
        FILE* f = tmpfile();
        s.result = pordix_save_nextvalue_file(f, s.count, limit);
        fflush(f);
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.bytes.append(buf, n);
        fclose(f);
        return s;
    }
};

TEST_F(TwUploadStream, ContentUpToTheBoundary)
{
    const std::string b70(70, 'b');
    const std::string nul("a\0b\0\0c", 6);
    struct Case { std::string boundary, content; };
    for (const Case& c : {Case{"XY", ""}, Case{"XY", "plain"}, Case{"XY", "a\r\n--other\r\n--X\r\n-"},
                          Case{"XY", "ends with cr\r"}, Case{"XY", "\r\n\r\n"}, Case{"XY", nul},
                          Case{b70, std::string(5000, 'z') + "\r\n--" + b70.substr(0, 69)}}) {
        Saved s = save(c.boundary, part(c.boundary, "addfile", c.content) + "trailing junk never read");
        EXPECT_EQ(s.name_result, 0);
        EXPECT_EQ(s.name, "addfile");
        EXPECT_EQ(s.result, 0) << c.content;
        EXPECT_EQ(s.count, static_cast<int64_t>(c.content.size()));
        EXPECT_EQ(s.bytes, c.content);
    }
}

TEST_F(TwUploadStream, BadBodies)
{
    // Truncated: the bytes before the end stay in the file, the count is 0.
    const std::string whole = part("XY", "addf", "0123456789abcdef");
    Saved s = save("XY", whole.substr(0, whole.size() - 10));
    EXPECT_EQ(s.result, UPLOAD_FAILED);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.bytes.substr(0, 4), "0123");
    // Headers never end; no Content-Disposition; a nameless one.
    EXPECT_EQ(save("XY", "--XY\r\nContent-Disposition: form-data; name=\"addf\"\r\nX: y\r\n").result, UPLOAD_HEADERS_END);
    EXPECT_EQ(save("XY", "--XY\r\nnothing here\r\n").name_result, -1);
    EXPECT_EQ(save("XY", "--XY\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XY--").name_result, -2);
    // Above the limit: refused while streaming, nothing beyond the limit written.
    s = save("XY", part("XY", "addf", std::string(3000, 'q')), 1000);
    EXPECT_EQ(s.result, UPLOAD_TOO_LARGE);
    EXPECT_LE(s.bytes.size(), 1000u);
    EXPECT_EQ(save("XY", part("XY", "addf", std::string(1000, 'q')), 1000).result, 0);
}

TEST_F(TwUploadStream, HeaderLinesOfAnyLength)
{
    // A header line is skipped whole, whatever its length: lengths around and at multiples of
    // the 1,023 characters the line buffer holds (LINE_MAX_CHARS less its NUL), in a header of
    // its own and in the upload's Content-Disposition line.
    for (size_t length : {1022u, 1023u, 1024u, 2046u}) {
        const std::string pad = "X-Pad: " + std::string(length - 7, 'p');
        const std::string name_line = "Content-Disposition: form-data; name=\"addf\"; filename=\"";
        const std::string long_name = name_line + std::string(length - name_line.size() - 1, 'f') + "\"";
        for (const std::string& headers :
             {name_line + "a.torrent\"\r\n" + pad + "\r\nContent-Type: application/x-bittorrent\r\n", long_name + "\r\n"}) {
            Saved s = save("XY", "--XY\r\n" + headers + "\r\nd8:announce0:e\r\n--XY--\r\n");
            EXPECT_EQ(s.name_result, 0) << length;
            EXPECT_EQ(s.name, "addf") << length;
            EXPECT_EQ(s.result, 0) << length;
            EXPECT_EQ(s.bytes, "d8:announce0:e") << length;
        }
    }
}

class TwTorrents : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_player())
            GTEST_SKIP() << "runs inside the simulated player only";
        tw::reset_player();
        fs::remove_all("/tmp/btdownload");
        fs::create_directories("/tmp/btdownload");
        fs::create_directories(tw::QUELMARIS);
        fs::remove(std::string(tw::QUELMARIS) + "/.btpath");
        daemon_ = std::make_unique<tw::StandIn>();
    }
    void TearDown() override
    {
        daemon_.reset();
        fs::remove_all("/tmp/btdownload");
    }
    std::string field(int num, const std::string& key)
    {
        for (const tw::Fields& f : daemon_->jobs())
            if (f.at("num") == std::to_string(num))
                return f.count(key) ? f.at(key) : "";
        return "<no job>";
    }
    std::unique_ptr<tw::StandIn> daemon_;
};

TEST_F(TwTorrents, UploadAddsTheTorrentAndRaisesPriorities)
{
    daemon_->add_job({{"name", "old"}, {"state", "2"}, {"priority", "4"}});
    const std::string torrent = mktorrent("movie.bin", 70000);
    test::write_file(std::string(tw::QUELMARIS) + "/.btpath", "/tmp/btdownload");  // no line end: kept whole
    test::RunResult r = tw::cgi(post("B0undary", part("B0undary", "addfile", torrent)), part("B0undary", "addfile", torrent));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, test::read_file(test::source_dir() + "/tests/data/torrentweb/post_response_ok.html"));
    ASSERT_EQ(daemon_->jobs().size(), 2u);
    EXPECT_EQ(field(1, "priority"), "5");
    EXPECT_EQ(field(2, "name"), "movie.bin");
    EXPECT_EQ(field(2, "dir"), "/tmp/btdownload/BT");
    EXPECT_FALSE(left_over(DOWNLOADS, "webupload.torrent"));
}

// The browser's way of writing the boundary parameter: quoted, or followed by another one.
TEST_F(TwTorrents, UploadWithAQuotedOrParameterFollowedBoundary)
{
    struct Case { std::string boundary, params; };
    int n = 0;
    for (const Case& c : {Case{"q b", "boundary=\"q b\""}, Case{"XY", "boundary=XY; charset=UTF-8"},
                          Case{"Z9", "charset=UTF-8; Boundary=\"Z9\""}}) {
        const std::string body = part(c.boundary, "addfile", tw::torrent_file("t" + std::to_string(++n)));
        test::RunResult r = tw::cgi(post(c.boundary, body, "", c.params), body);
        EXPECT_EQ(r.status, 0) << c.params << ": " << r.out.substr(0, 300);
        EXPECT_EQ(daemon_->jobs().size(), static_cast<size_t>(n)) << c.params;
    }
}

TEST_F(TwTorrents, UploadRefusals)
{
    const std::string torrent = tw::torrent_file("one");
    struct Case { std::string name, content, message; int status; };
    for (const Case& c : {
             Case{"add", torrent, "input parameter is not correct\\n", 1},
             Case{"addf", "not a torrent", "torrent add failed... check for valid torrent file", 1},
             Case{"addf", std::string(2 * 1024 * 1024 + 1, 'd'), "torrent file too large\\n", 1},
         }) {
        test::RunResult r = tw::cgi(post("zz", part("zz", c.name, c.content)), part("zz", c.name, c.content));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(alert(c.message)), std::string::npos) << c.name << ": " << r.out.substr(0, 300);
        EXPECT_FALSE(left_over(DOWNLOADS, "webupload.torrent"));
    }
    EXPECT_TRUE(daemon_->jobs().empty());
    // Truncated body; not multipart; the same torrent twice.
    std::string body = part("zz", "addf", torrent).substr(0, 200);
    EXPECT_NE(tw::cgi(post("zz", body), body).out.find(alert("Unable to save torrent file\\n")), std::string::npos);
    EXPECT_FALSE(left_over(DOWNLOADS, "webupload.torrent"));
    test::RunResult r = tw::cgi({{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "id=7"},
                                 {"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", "3"}}, "a=b");
    EXPECT_NE(r.out.find(alert("input error: Not a multipart form data\\n")), std::string::npos) << r.out;
    body = part("zz", "addf", torrent);
    EXPECT_EQ(tw::cgi(post("zz", body), body).status, 0);
    EXPECT_NE(tw::cgi(post("zz", body), body).out.find(alert("Error, torrent already exists.")), std::string::npos);
    // The upload file cannot be made: an error page, not an empty success.
    fs::remove_all("/tmp/btdownload");
    r = tw::cgi(post("zz", body), body);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(alert("Unable to save torrent file\\n")), std::string::npos);
}

// A torrent of several files goes into a folder of its name under the content root; when that
// folder cannot be made, nothing reaches the daemon and the page reports the failure.
TEST_F(TwTorrents, AMultiFileTorrentWhoseFolderCannotBeMadeIsNeverSent)
{
    const std::string root = "/tmp/dl/BT", folder = root + "/Album";
    const std::string torrent = tw::torrent_file("Album", {{"01.flac", 4000}, {"02.flac", 3000}});
    const std::string body = part("zz", "addfile", torrent);
    test::write_file(std::string(tw::QUELMARIS) + "/.btpath", "/tmp/dl\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a file of its name", [&] { test::write_file(folder, "mine"); }},
        {"a link of its name to nowhere", [&] { fs::create_symlink("/tmp/no/such/place", folder); }},
        {"a content root nobody may write", [&] { fs::permissions(root, fs::perms(0555)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("/tmp/dl");
        fs::create_directories(root);
        c.plant();
        daemon_->clear_requests();
        test::RunResult r = tw::cgi(post("zz", body), body);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(alert("torrent add failed... check for valid torrent file")), std::string::npos)
            << r.out.substr(0, 300);
        EXPECT_TRUE(daemon_->frames().empty());
        EXPECT_TRUE(daemon_->jobs().empty());
        EXPECT_FALSE(fs::is_directory(folder));
        EXPECT_FALSE(left_over(DOWNLOADS, "webupload.torrent"));
        fs::permissions(root, fs::perms(0755));
    }
    // With the way clear the same upload is added, into the folder.
    fs::remove_all(folder);
    test::RunResult r = tw::cgi(post("zz", body), body);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
    ASSERT_EQ(daemon_->jobs().size(), 1u);
    EXPECT_EQ(daemon_->jobs()[0]["dir"], folder);
    EXPECT_TRUE(fs::is_directory(folder));
    fs::remove_all("/tmp/dl");
}

TEST(TwFat, LimitAndCheck)
{
    for (auto [size, fits] : {std::pair{0LL, true}, {0xFFFFFFFELL, true}, {0xFFFFFFFFLL, true},
                              {0x100000000LL, false}, {-1LL, false}})
        EXPECT_EQ(fat_fits(size), fits) << size;
    if (!in_player())
        GTEST_SKIP();
    EXPECT_EQ(legal_download_check("/tmp", "/nonexistent.torrent"), nullptr);  // not FAT: allowed
    EXPECT_STREQ(legal_download_check("/no/such/dir", "/x"), "error in download filesystem");
}

TEST_F(TwTorrents, BatchesAndSingleOperations)
{
    for (int i = 0; i < 3; i++)
        daemon_->add_job({{"name", "j" + std::to_string(i)}, {"state", "1"}, {"priority", std::to_string(i)}});
    // A batch handles the jobs before a bad entry, then fails.
    test::RunResult r = get7("op=1&opid=0&total=2&opid0=3");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(trailer("Pause", "Failed", "Get file list failed\n"))) << r.out;
    EXPECT_EQ(field(3, "state"), "2");
    for (const char* q : {"op=2&opid=0&total=0", "op=2&opid=0&total=33", "op=2&opid=0&total=1&opid0=-1"})
        EXPECT_TRUE(get7(q).out.ends_with(trailer("Start", "Failed", "Get file list failed\n"))) << q;
    std::string all32 = "op=2&opid=0&total=32";
    for (int i = 0; i < 32; i++)
        all32 += "&opid" + std::to_string(i) + "=3";
    // 32 is accepted: job 3 starts once, the other 31 starts of a running job fail.
    EXPECT_TRUE(get7(all32).out.ends_with(trailer("Start", "Failed", "unable to start all job\n")));
    EXPECT_EQ(field(3, "state"), "1");
    EXPECT_TRUE(get7("op=1&opid=0&total=2&opid0=1&opid1=9").out.ends_with(
        trailer("Pause", "Failed", "unable to stop all job\n")));

    // Priority swap, then with equal ids, then an unknown job.
    r = get7("op=15&opid=0&id1=1&id2=3");
    EXPECT_TRUE(r.out.ends_with(trailer("unknown", "OK", "Priority set.\n"))) << r.out;
    EXPECT_EQ(field(1, "priority"), "2");
    EXPECT_EQ(field(3, "priority"), "0");
    EXPECT_TRUE(get7("op=15&opid=0&id1=2&id2=2").out.ends_with(trailer("unknown", "OK", "Priority set.\n")));
    EXPECT_TRUE(get7("op=15&opid=0&id1=2&id2=8").out.ends_with(trailer("unknown", "Failed", "unmatched job number\n")));
    EXPECT_TRUE(get7("op=15&opid=0&id1=x&id2=8").out.ends_with(trailer("unknown", "Failed", "unable to get id\n")));

    EXPECT_TRUE(get7("op=4&opid=2").out.ends_with(trailer("Delete", "OK", "torrent deleted\n")));
    EXPECT_TRUE(get7("op=4&opid=2").out.ends_with(trailer("Delete", "Failed", "unable to del job\n")));
    for (const char* q : {"op=0&opid=1", "op=6&opid=1", "op=8&opid=1", "op=11&opid=1", "op=12&opid=1", "op=16&opid=1",
                          "op=-1&opid=1"})
        EXPECT_TRUE(get7(q).out.ends_with(trailer("unknown", "Error", "unsupported input\n"))) << q;
    // Without an integer op and opid: the job list, even for op 13.
    r = get7("op=13");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("<torrent><total>2</total>"), std::string::npos) << r.out;
    EXPECT_TRUE(get7("op=3&opid=0").out.ends_with(
        trailer("Kill", "OK", "daemon kill message sent, it may take a while for torrent to die\n")));
}

// A job number from the request that is not one (negative, or past 32 bits) is refused before
// any daemon request that names a job, on every operation that takes one: the daemon client
// sends numbers as their unsigned 32 bits, so -1 would reach job 4294967295.
TEST_F(TwTorrents, BadJobNumbersNeverReachTheDaemon)
{
    daemon_->add_job({{"name", "j"}, {"state", "1"}, {"priority", "1"}});
    const std::string list_all = "<torrent><total>1</total>";
    struct Case { std::string query, reply_end; };
    std::vector<Case> cases;
    for (const char* num : {"-1", "-2147483648", "4294967295"}) {
        const std::string n = num;
        const long long v = std::stoll(n);
        const bool integer = v >= INT32_MIN && v <= INT32_MAX;
        cases.push_back({"op=1&opid=0&total=1&opid0=" + n, trailer("Pause", "Failed", "Get file list failed\n")});
        cases.push_back({"op=2&opid=0&total=1&opid0=" + n, trailer("Start", "Failed", "Get file list failed\n")});
        cases.push_back({"op=5&opid=0&total=1&opid0=" + n, trailer("DeleteFile", "Failed", "Get file list failed\n")});
        // "opid" itself: refused when it is a negative integer; when it is no 32-bit integer
        // at all the reply is the list of all jobs.
        cases.push_back({"op=4&opid=" + n, integer ? trailer("Delete", "Failed", "unable to del job\n") : list_all});
        // op 7 lists one job, or all of them for -1.
        cases.push_back({"op=7&opid=" + n, integer && v != -1 ? trailer("unknown", "Error", "unsupported input\n") : list_all});
        for (const std::string& ids : {"id1=" + n + "&id2=1", "id1=1&id2=" + n})
            cases.push_back({"op=15&opid=0&" + ids, trailer("unknown", "Failed", "unable to get id\n")});
    }
    for (const Case& c : cases) {
        daemon_->clear_requests();
        test::RunResult r = get7(c.query);
        if (c.reply_end == list_all)
            EXPECT_NE(r.out.find(list_all), std::string::npos) << c.query << ": " << r.out;
        else
            EXPECT_TRUE(r.out.ends_with(c.reply_end)) << c.query << ": " << r.out;
        // At most the list of all jobs was asked for; nothing named a job.
        for (const std::string& body : daemon_->bodies())
            EXPECT_TRUE(body.starts_with("l4:tgetd4:fromi0e")) << c.query << ": " << body;
    }
    EXPECT_EQ(field(1, "state"), "1");
    EXPECT_EQ(daemon_->jobs().size(), 1u);
}

TEST_F(TwTorrents, DeleteWithDataKeepsFinishedFilesAndReportsFailures)
{
    for (const char* d : {"/tmp/btdownload/seed", "/tmp/btdownload/dl"})
        fs::create_directories(d);
    const std::string f1 = tw::torrent_file("s.bin"), f2 = tw::torrent_file("d.bin");
    daemon_->add_job({{"name", "s.bin"}, {"state", "4"}, {"dir", "/tmp/btdownload/seed"}, {"files", "s.bin:1000"}});
    daemon_->add_job({{"name", "d.bin"}, {"state", "0"}, {"dir", "/tmp/btdownload/dl"}, {"files", "d.bin:1000"}});
    test::write_file("/tmp/btdownload/seed/s.bin", std::string(1000, 's'));
    test::write_file("/tmp/btdownload/dl/d.bin", std::string(1000, 'd'));
    test::RunResult r = get7("op=5&opid=0&total=3&opid0=1&opid1=2&opid2=7");  // 7 does not exist: skipped
    EXPECT_TRUE(r.out.ends_with(trailer("DeleteFile", "OK", "Task and file deleted.\n"))) << r.out;
    EXPECT_TRUE(fs::exists("/tmp/btdownload/seed/s.bin"));
    EXPECT_FALSE(fs::exists("/tmp/btdownload/dl/d.bin"));
    EXPECT_TRUE(daemon_->jobs().empty());
    // A job the daemon refuses to remove is named in a failed reply.
    daemon_->add_job({{"name", "x"}, {"state", "3"}});
    daemon_->fault("code 8 count=1");  // the fetch of job 3 fails
    r = get7("op=5&opid=0&total=1&opid0=3");
    EXPECT_TRUE(r.out.ends_with(trailer("DeleteFile", "Failed", "unable to delete job 3\n"))) << r.out;
}

TEST_F(TwTorrents, SettingsAndDisplays)
{
    test::RunResult r = get7("op=14&opid=0&up=500&down=-1&seed=0&nact=3&autodel=1&idmin=2");
    EXPECT_TRUE(r.out.ends_with(trailer("set_setting", "OK", "upload/download limit set\n"))) << r.out;
    r = get7("op=13&opid=0");
    EXPECT_NE(r.out.find("<upload>500</upload>\r\n<download>0</download>\r\n<maxseedtime>0</maxseedtime>\r\n"
                         "<maxactivetr>3</maxactivetr>\r\n<maxinactivetm>2</maxinactivetm>\r\n<autodelfinish>1</autodelfinish>"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
    for (const char* q : {"op=14&opid=0&up=-1&down=1&seed=0&nact=3&autodel=1&idmin=2",
                          "op=14&opid=0&up=1&down=501&seed=0&nact=3&autodel=1&idmin=2"})
        EXPECT_TRUE(get7(q).out.ends_with(trailer("set_setting", "Failed", "limit is (0-500)"))) << q;
    EXPECT_TRUE(get7("op=14&opid=0&up=1&down=1&seed=0&nact=3&autodel=1").out.ends_with(
        trailer("set_setting", "Failed", "cannot scan in the limits\n")));
    // Install display: refused while the daemon runs; without the set-up lock once it is gone.
    EXPECT_TRUE(get7("op=10&opid=0").out.ends_with(
        trailer("Display_install", "Failed", "You must stop torrent client before installing\n")));
    daemon_->fault("refuse");
    EXPECT_TRUE(get7("op=10&opid=0").out.ends_with(
        trailer("Display_install", "Error", "Device has not initialized for BT\n")));
    {
        tw::SetupLock lock;
        r = get7("op=10&opid=0");
        EXPECT_TRUE(r.out.ends_with("</report>\r\n")) << r.out;
        EXPECT_NE(r.out.find("Display_install"), std::string::npos);
        EXPECT_EQ(lock.value(), 1);
    }
    // File-add display: /tmp/btdownload must be a link.
    EXPECT_TRUE(get7("op=9&opid=0").out.ends_with(trailer("FileAdd", "Failed", "torrent errror\n")));
}

// The samba tools at the paths page 8 runs them by, the stand-ins' records cleared.
void link_samba_tools()
{
    fs::create_directories(tw::QUELMARIS);
    fs::create_directories("/tmp/package/samba/sbin");
    fs::create_directories("/tmp/package/script");
    for (const char* p : {"/tmp/package/samba/sbin/smbpasswd", "/tmp/package/script/samba"})
        fs::remove(p);
    fs::create_symlink("/stub/smbpasswd", "/tmp/package/samba/sbin/smbpasswd");
    fs::create_symlink("/stub/samba", "/tmp/package/script/samba");
    for (const char* f : {"calls.log", "adduser.args", "adduser.stdin", "smbpasswd.args", "smbpasswd.stdin"})
        fs::remove(std::string("/sim/log/") + f);
}

test::RunResult page8(const std::string& user, const std::string& password)
{
    std::string body = "action=0&username=" + tw::percent(user) + "&passwd=" + tw::percent(password);
    return tw::cgi({{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "id=8"},
                    {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                    {"CONTENT_LENGTH", std::to_string(body.size())}}, body);
}

class TwSamba : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_player())
            GTEST_SKIP() << "runs inside the simulated player only";
        tw::reset_player();
        link_samba_tools();
    }
};

TEST_F(TwSamba, ValuesReachTheToolsLiterally)
{
    struct Case { std::string user, password; };
    for (const Case& c : {Case{"alice", "secret"}, Case{"bob-smith", "a b"}, Case{"x_1", "$(touch /tmp/owned)"},
                          Case{"it-s", "q\"uo'te`s`"}, Case{"back_slash", "pa\\nss\\\\w\\0rd"}, Case{"u2", "*?[a]"},
                          Case{std::string(32, 'z'), ";touch /tmp/owned"}}) {
        for (const char* f : {"adduser.args", "smbpasswd.args", "smbpasswd.stdin", "calls.log"})
            fs::remove(std::string("/sim/log/") + f);
        test::RunResult r = page8(c.user, c.password);
        EXPECT_EQ(r.status, 0) << c.user << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_or_empty("/sim/log/adduser.args"), tw::hex("-DH") + "-" + tw::hex(c.user) + "-\n") << c.user;
        EXPECT_EQ(read_or_empty("/sim/log/smbpasswd.args"),
                  tw::hex("-a") + "-" + tw::hex(c.user) + "-" + tw::hex("-s") + "-\n") << c.user;
        EXPECT_EQ(read_or_empty("/sim/log/smbpasswd.stdin"), c.password + "\n" + c.password + "\n");
        EXPECT_NE(read_or_empty("/sim/log/calls.log").find("samba restart\n"), std::string::npos);
        EXPECT_FALSE(fs::exists("/tmp/owned"));
        EXPECT_FALSE(left_over(tw::QUELMARIS, "tmpfile_samba"));
    }
}

TEST_F(TwSamba, RefusedValuesAddNoUserAndThePasswordFileIsPrivate)
{
    struct Case { std::string user, password; };
    // User names outside the set adduser documents (^[a-z][-a-z0-9_]*$, at most 32 bytes): a
    // ':' would split a line of /etc/passwd, /etc/group or the samba password file.
    for (const Case& c : {Case{"", "pw"}, Case{"-Gwheel", "pw"}, Case{"a\nb", "pw"}, Case{"ok", "two\nlines"},
                          Case{std::string(33, 'u'), "pw"}, Case{"ok", std::string(201, 'p')},
                          Case{"x:0:0::/:/bin/sh", "pw"}, Case{"evil:", "pw"}, Case{"bob smith", "pw"}, Case{"it's;id", "pw"},
                          Case{"\xc3\xbcn", "pw"}, Case{"Alice", "pw"}, Case{"1abc", "pw"}, Case{"a,b", "pw"},
                          Case{"a.b", "pw"}}) {
        test::RunResult r = page8(c.user, c.password);
        EXPECT_EQ(r.status, 255) << c.user.substr(0, 20);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists("/sim/log/adduser.args"));
    EXPECT_FALSE(fs::exists("/sim/log/smbpasswd.args"));
    // The file the samba tool reads is readable by its owner only, and gone afterwards.
    fs::remove("/tmp/package/samba/sbin/smbpasswd");
    test::write_file("/tmp/package/samba/sbin/smbpasswd",
                     "#!/bin/sh\nstat -c %a /usr/local/etc/quelmaris/.tmpfile_samba.* > /sim/log/tmpfile.mode\n");
    fs::permissions("/tmp/package/samba/sbin/smbpasswd", fs::perms::owner_all);
    EXPECT_EQ(page8("carol", "pw").status, 0);
    EXPECT_EQ(read_or_empty("/sim/log/tmpfile.mode"), "600\n");
    EXPECT_FALSE(left_over(tw::QUELMARIS, "tmpfile_samba"));
}

// The player's passwd replaced by the test's own while it lives; the player's link back after.
class OwnPasswd {
public:
    explicit OwnPasswd(const std::string& text) : link_(fs::read_symlink(PASSWD))
    {
        fs::remove(PASSWD);
        test::write_file(PASSWD, text);
    }
    ~OwnPasswd()
    {
        fs::remove(PASSWD);
        fs::create_symlink(link_, PASSWD);
    }

private:
    static constexpr const char* PASSWD = "/etc/passwd";
    fs::path link_;
};

// A system account (uid below 1000, or nobody's 65534) is refused before any tool runs: adduser
// would fail for it and smbpasswd would then give it a password the caller chose.
TEST_F(TwSamba, SystemAccountsAreRefusedBeforeAnyTool)
{
    {
        OwnPasswd passwd("root:x:0:0:root:/root:/bin/sh\ndaemon:x:1:1::/:/bin/false\nbin:x:2:2::/:/bin/false\n"
                         "sys:x:3:3::/:/bin/false\nsvc:x:999:999::/:/bin/false\nnobody:x:65534:65534::/:/bin/false\n"
                         "odd:x:u1:1::/:/bin/false\nbig:x:99999999999999999999:1::/:/bin/false\n"
                         "guest:x:1000:1000::/home/guest:/bin/sh\nlate:x:65533:100::/:/bin/sh\n");
        for (const char* user : {"root", "daemon", "bin", "sys", "svc", "nobody", "odd", "big"}) {
            test::RunResult r = page8(user, "chosen");
            EXPECT_EQ(r.status, 255) << user;
            EXPECT_EQ(r.out, "") << user;
        }
        EXPECT_FALSE(fs::exists("/sim/log/adduser.args"));
        EXPECT_FALSE(fs::exists("/sim/log/smbpasswd.args"));
        // Accounts of users reach adduser (the stand-in makes them; the real one would refuse).
        for (const char* user : {"guest", "late", "newcomer"})
            EXPECT_EQ(page8(user, "pw").status, 0) << user;
        const std::string given = read_or_empty("/sim/log/smbpasswd.args");
        EXPECT_EQ(std::count(given.begin(), given.end(), '\n'), 3) << given;
    }
    // The player's own passwd: its root is refused; a passwd that cannot be read refuses every name.
    fs::remove("/sim/log/adduser.args");
    EXPECT_EQ(page8("root", "pw").status, 255);
    {
        OwnPasswd passwd("");
        fs::remove("/etc/passwd");
        EXPECT_EQ(page8("newcomer", "pw").status, 255);
    }
    EXPECT_FALSE(fs::exists("/sim/log/adduser.args"));
}

TEST(TwAddress, SubnetMatch)
{
    const std::string out =
        "eth0 Link encap:Ethernet\n          inet addr:10.0.0.2  Bcast:10.255.255.255\n"
        "eth1 Link encap:Ethernet\n          inet addr:192.168.10.3  Mask:255.255.255.0\n"
        "eth2 Link encap:Ethernet\n          inet addr:192.168.1.5  Mask:255.255.255.0\n"
        "lo   Link encap:Local Loopback\n          inet addr:127.0.0.1  Mask:255.0.0.0\n";
    struct Case { const char* client; const char* found; };
    for (const Case& c : {Case{"192.168.1.20", "192.168.1.5"}, Case{"192.168.10.77", "192.168.10.3"},
                          Case{"10.1.1.1", "none"}, Case{"127.0.0.9", "127.0.0.1"}, Case{"::1", "none"},
                          Case{"", "none"},
                          // IPv4-mapped IPv6 texts, as a dual-stack web server gives an IPv4 client.
                          Case{"::ffff:192.168.1.20", "192.168.1.5"}, Case{"::FFFF:192.168.10.77", "192.168.10.3"},
                          Case{"0:0:0:0:0:ffff:c0a8:114", "192.168.1.5"}, Case{"::ffff:10.1.1.1", "none"},
                          Case{"::ffff:192.168.1", "none"}, Case{"64:ff9b::192.168.1.20", "none"}}) {
        FILE* f = fmemopen(const_cast<char*>(out.data()), out.size(), "r");
        EXPECT_EQ(find_ipaddr(f, c.client), c.found) << c.client;
        fclose(f);
    }
    EXPECT_NE(match2ip("192.168.1.20", "192.168.10.3"), 0);
    // A client without a dot: the box address begins with its whole text; an empty one matches nothing.
    struct Match { const char* client; const char* box; int result; };
    for (const Match& m : {Match{"fe80", "fe80", 0}, Match{"fe80", "fe80::1", 0}, Match{"fe80::1", "fe80", 1},
                           Match{"fe81", "fe80::1", 1}, Match{"", "10.0.0.2", 1}, Match{"192.168.1.20", "192.168.1.", 1}})
        EXPECT_EQ(match2ip(m.client, m.box) == 0 ? 0 : 1, m.result) << m.client << " " << m.box;
    // The first 192.168 address, whatever the client; none without one.
    for (auto [text, found] : {std::pair{out, "192.168.10.3"}, {std::string("lo x\n inet addr:127.0.0.1 M\n"), "none"},
                               {std::string(" inet addr:192.168.7.7;echo\n"), "192.168.7.7;echo"}}) {
        FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        EXPECT_EQ(find_ipaddr2(f, nullptr), found);
        fclose(f);
    }
}

TEST(TwAddress, LocalAddressFromTheInterfaceList)
{
    // The loopback interface is there on every machine; a documentation network never is.
    EXPECT_EQ(check_local_ip("127.0.0.9"), "127.0.0.1");
    EXPECT_EQ(check_local_ip("::ffff:127.0.0.9"), "127.0.0.1");
    EXPECT_EQ(check_local_ip("203.0.113.7"), "");
    EXPECT_EQ(check_local_ip(""), "");
}

TEST(TwAddress, Page12ThroughIfconfig)
{
    if (!in_player())
        GTEST_SKIP();
    tw::reset_player();
    test::write_file("/sim/ifconfig.out", "eth0 x\n inet addr:10.0.0.2  Mask:255.0.0.0\neth1 x\n"
                                          " inet addr:192.168.1.5  Mask:255.255.255.0\n");
    test::RunResult r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=12"}, {"REMOTE_ADDR", "192.168.1.20"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Content-Type: text/xml\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ITEM>\n"
                     "<return>192.168.1.5</return>\n</ITEM>\n");
    r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=12"}, {"REMOTE_ADDR", "172.16.0.1"}});
    EXPECT_NE(r.out.find("<return>none</return>"), std::string::npos);
    r = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=12"}, {"REMOTE_ADDR", "::ffff:192.168.1.20"}});
    EXPECT_NE(r.out.find("<return>192.168.1.5</return>"), std::string::npos) << r.out;
    fs::remove("/sim/ifconfig.out");
}

// Each command torrentweb runs and each item code of the daemon's answers, made to fail one at
// a time: the failure reaches the page's reply, and nothing that hung on it was done.
class TwFailures : public TwTorrents {
protected:
    void SetUp() override
    {
        TwTorrents::SetUp();
        if (IsSkipped())
            return;
        link_samba_tools();
        mounts_ = test::read_file("/proc/mounts");
    }
    void TearDown() override
    {
        clear_faults();
        TwTorrents::TearDown();
    }
    // The tool stand-ins succeed again, the mount table and the configuration folder are back.
    void clear_faults()
    {
        for (const char* f : {"/sim/adduser.exit", "/sim/smbpasswd.exit", "/sim/samba.exit", "/sim/ifconfig.exit",
                              "/sim/mount.fail"})
            fs::remove(f);
        if (!mounts_.empty())
            test::write_file("/proc/mounts", mounts_);
        if (fs::exists(tw::QUELMARIS))
            fs::permissions(tw::QUELMARIS, fs::perms::owner_all, fs::perm_options::add);
    }
    // Jobs 1 (downloading, a file of its own) and 2, the stand-in's faults cleared.
    void two_jobs(const tw::Fields& extra = {})
    {
        daemon_->control("reset");
        fs::create_directories("/tmp/btdownload/dl");
        test::write_file("/tmp/btdownload/dl/d.bin", std::string(1000, 'd'));
        tw::Fields first = {{"name", "d.bin"}, {"state", "3"}, {"priority", "1"}, {"dir", "/tmp/btdownload/dl"},
                            {"files", "d.bin:1000"}};
        first.insert(extra.begin(), extra.end());
        daemon_->add_job(first);
        daemon_->add_job({{"name", "e.bin"}, {"state", "3"}, {"priority", "2"}});
    }
    // The first connection answered with this tget result list.
    void answer_once(const std::string& result)
    {
        daemon_->fault("reply " + tw::hex(tw::bdict({{"code", tw::bint(0)}, {"result", result}})) + " count=1");
    }
    // Nothing was removed or changed of the two jobs.
    void jobs_untouched()
    {
        EXPECT_EQ(daemon_->jobs().size(), 2u);
        EXPECT_EQ(field(1, "priority"), "1");
        EXPECT_EQ(field(2, "priority"), "2");
        EXPECT_TRUE(fs::exists("/tmp/btdownload/dl/d.bin"));
    }
    std::string mounts_;
};

TEST_F(TwFailures, EachFailureReachesThePagesReply)
{
    auto has_call = [](const std::string& text) { return read_or_empty("/sim/log/calls.log").find(text) != std::string::npos; };
    auto no_restart = [&] { EXPECT_FALSE(has_call("samba restart")); };
    const std::string header_only = "?>\r\n<report>\r\n</report>\r\n";  // a job list that failed
    struct Row {
        std::string what;
        std::function<void()> arrange;
        std::function<test::RunResult()> act;
        int status;
        std::string reply_end;  // "": the reply is empty
        std::function<void()> verify;
    };
    auto samba = [] { return page8("alice", "pw"); };
    std::vector<Row> rows = {
        {"adduser fails (an existing user)", [] { test::write_file("/sim/adduser.exit", "1"); }, samba, 255, "",
         [&] {
             EXPECT_FALSE(fs::exists("/sim/log/smbpasswd.args"));
             no_restart();
         }},
        {"smbpasswd fails", [] { test::write_file("/sim/smbpasswd.exit", "1"); }, samba, 255, "",
         [&] {
             EXPECT_TRUE(fs::exists("/sim/log/smbpasswd.args"));
             no_restart();
         }},
        {"the password file cannot be written", [] { fs::permissions(tw::QUELMARIS, fs::perms(0500)); }, samba, 255, "",
         [&] {
             EXPECT_FALSE(fs::exists("/sim/log/smbpasswd.args"));
             no_restart();
         }},
        {"samba restart fails", [] { test::write_file("/sim/samba.exit", "3"); }, samba, 255, "",
         [&] { EXPECT_TRUE(has_call("samba restart")); }},
        {"ifconfig fails after printing a matching address", [] { test::write_file("/sim/ifconfig.exit", "1"); },
         [] { return tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=12"}, {"REMOTE_ADDR", "192.168.1.20"}}); },
         255, "", [&] { EXPECT_TRUE(has_call("ifconfig")); }},
        {"the remount of the download partition fails",
         [] {
             fs::create_directories("/mnt/usb1");
             fs::remove_all("/mnt/usb1/BT");
             test::write_file("/proc/mounts", "/dev/sdb1 /mnt/usb1 vfat ro 0 0\n");
             test::write_file("/sim/mount.fail", "/mnt/usb1\n");
             test::write_file(std::string(tw::QUELMARIS) + "/.btpath", "/mnt/usb1\n");
         },
         [] {
             const std::string body = part("zz", "addf", tw::torrent_file("one"));
             return tw::cgi(post("zz", body), body);
         },
         1, "<h4>torrent add failed... check for valid torrent file. You will automatically redirect to  webtorrenthome page</h4></body></html>",
         [&] {
             EXPECT_TRUE(has_call("mount -o remount rw /mnt/usb1"));
             EXPECT_FALSE(fs::exists("/mnt/usb1/BT"));
             EXPECT_TRUE(daemon_->jobs().empty());
             fs::remove(std::string(tw::QUELMARIS) + "/.btpath");
         }},
        {"the daemon refuses to die", [&] { daemon_->fault("code 9 count=1"); }, [] { return get7("op=3&opid=0"); }, 1,
         trailer("Kill", "Failed", "unable to kill daemon\n"), [] {}},
        {"the daemon answers the version request with an error: it runs",
         [&] { daemon_->fault("code 9 count=1"); }, [] { return get7("op=10&opid=0"); }, 1,
         trailer("Display_install", "Failed", "You must stop torrent client before installing\n"), [] {}},
    };
    // Every item code of a job's tget answer: only "no such torrent entry" (8) is a job that is
    // gone; every other one (0 included, which is no code) is a failed answer. Delete with data
    // meets each code; the other two pages that look one job up, a few.
    for (int code = 0; code <= 14; code++) {
        const std::string item = tw::blist({tw::bint(code)});
        const bool gone = code == 8;
        const std::string c = "item code " + std::to_string(code) + ": ";
        auto arrange = [this, item] {
            two_jobs();
            answer_once(item);
        };
        auto untouched = [this] { jobs_untouched(); };
        rows.push_back({c + "delete with data", arrange, [] { return get7("op=5&opid=0&total=1&opid0=1"); }, 1,
                        gone ? trailer("DeleteFile", "OK", "Task and file deleted.\n")
                             : trailer("DeleteFile", "Failed", "unable to delete job 1\n"),
                        untouched});
        if (code != 0 && code != 4 && code != 8 && code != 9)
            continue;
        rows.push_back({c + "priority swap", arrange, [] { return get7("op=15&opid=0&id1=1&id2=2"); }, 1,
                        trailer("unknown", "Failed", gone ? "unmatched job number\n" : "unable to get job\n"), untouched});
        rows.push_back({c + "one job's list", arrange, [] { return get7("op=7&opid=1"); }, 0,
                        gone ? "<torrent><total>0</total>\r\n</torrent></report>\r\n" : header_only, untouched});
    }
    // Answers for one job that are no answer, and a job's state or flags answered with an error
    // code: whether its files are finished is unknown, so they are not removed.
    const std::string del1 = "op=5&opid=0&total=1&opid0=1";
    const std::string failed1 = trailer("DeleteFile", "Failed", "unable to delete job 1\n");
    for (const std::string& result : {tw::blist(std::vector<std::string>{}), tw::blist({tw::bint(8), tw::bint(8)})})
        rows.push_back({"answer " + result + " for one job", [this, result] { two_jobs(); answer_once(result); },
                        [del1] { return get7(del1); }, 1, failed1, [this] { jobs_untouched(); }});
    // A job number answered with an error code fails every list: all jobs, and the one an
    // upload raises every priority by.
    rows.push_back({"error_num in the list of all jobs", [this] { two_jobs({{"error_num", "4"}}); },
                    [] { return get7("op=7&opid=-1"); }, 0, header_only, [this] { jobs_untouched(); }});
    rows.push_back({"error_num in the list after an upload", [this] { two_jobs({{"error_num", "4"}}); },
                    [] {
                        const std::string body = part("zz", "addf", tw::torrent_file("new"));
                        return tw::cgi(post("zz", body), body);
                    },
                    1, "<h4>Get torrent failed.. You will automatically redirect to  webtorrenthome page</h4></body></html>",
                    [this] {
                        EXPECT_EQ(field(1, "priority"), "1");
                        EXPECT_EQ(field(2, "priority"), "2");
                    }});
    for (const char* key : {"error_state", "error_flags", "error_num"})
        rows.push_back({std::string(key) + " on delete with data", [this, key] { two_jobs({{key, "4"}}); },
                        [del1] { return get7(del1); }, 1, failed1, [this] { jobs_untouched(); }});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const char* f : {"calls.log", "adduser.args", "smbpasswd.args", "smbpasswd.stdin"})
            fs::remove(std::string("/sim/log/") + f);
        row.arrange();
        test::RunResult r = row.act();
        clear_faults();
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.reply_end.empty())
            EXPECT_EQ(r.out, "");
        else
            EXPECT_TRUE(r.out.ends_with(row.reply_end)) << r.out;
        row.verify();
    }
}

// Every key of the job lookups the pages send, answered in every kind (the stand-in's
// kind_KEY), against a model of the protocol written here: an error code (kind 0) answers any
// key and says nothing of its value; byte strings (kinds 1, 3) answer name and dir, numbers
// (kind 2) every other key; any other pairing, or an unknown kind, fails the whole answer.
// From that, what each page must do; a delete never removes the files of a finished job.
class TwKinds : public TwTorrents {
protected:
    struct Key {
        const char* name;
        bool text;
    };
    static constexpr Key KEYS[] = {{"num", false},          {"state", false},       {"name", true},
                                   {"dir", true},           {"peer_count", false},  {"rate_up", false},
                                   {"rate_down", false},    {"total_up", false},    {"content_size", false},
                                   {"content_got", false},  {"priority", false},    {"flags", false}};
    static constexpr int KINDS[] = {-1, 0, 1, 2, 3, 4};

    // Whether the answer holds: the kind fits the key.
    static bool holds(const Key& key, int kind)
    {
        return kind == 0 || (key.text ? kind == 1 || kind == 3 : kind == 2);
    }
    // Whether a page that needs the keys named in needed gets the job: the answer holds and
    // none of those keys came as an error code.
    static bool usable(const Key& key, int kind, std::initializer_list<std::string> needed)
    {
        if (!holds(key, kind))
            return false;
        return kind != 0 || std::find(needed.begin(), needed.end(), key.name) == needed.end();
    }

    // Job 1 (this one's fields, its key answered in the kind, a file of its own that must stay)
    // and job 2, on a stand-in that forgot everything before.
    void jobs(const Key& key, int kind, const tw::Fields& first)
    {
        daemon_->control("reset");
        fs::create_directories("/tmp/btdownload/done");
        test::write_file("/tmp/btdownload/done/s.bin", std::string(1000, 's'));
        tw::Fields f = {{"name", "s.bin"}, {"dir", "/tmp/btdownload/done"}, {"files", "s.bin:1000"}, {"priority", "5"},
                        {std::string("kind_") + key.name, std::to_string(kind)}};
        for (const auto& [k, v] : first)
            f[k] = v;
        daemon_->add_job(f);
        daemon_->add_job({{"name", "e.bin"}, {"state", "3"}, {"priority", "9"}});
    }

    // Each key in each kind: a sample in a run (each run starts the program once or twice per
    // case), which always holds every key as an error code and in the first kind that does not
    // fit it; PLAYER_FULL_SWEEPS=1 takes them all.
    template <typename Check>
    void each(const std::string& sweep, Check check)
    {
        std::vector<std::pair<const Key*, int>> all;
        std::vector<size_t> always;
        for (const Key& key : KEYS) {
            bool mismatch = false;
            for (int kind : KINDS) {
                if (kind == 0 || (!holds(key, kind) && kind >= 0 && !mismatch)) {
                    always.push_back(all.size());
                    mismatch = mismatch || kind != 0;
                }
                all.emplace_back(&key, kind);
            }
        }
        for (const auto& [key, kind] : test::sweep_sample(sweep, all, always.size() + 12, always)) {
            SCOPED_TRACE(std::string(key->name) + " in kind " + std::to_string(kind));
            check(*key, kind);
        }
    }
};

TEST_F(TwKinds, JobLists)
{
    const std::string failed = "?>\r\n<report>\r\n</report>\r\n";
    each("kinds of JobLists", [&](const Key& key, int kind) {
        const bool ok = usable(key, kind, {"num"});
        jobs(key, kind, {{"state", "4"}});
        test::RunResult all = get7("op=7&opid=-1");
        EXPECT_EQ(all.status, 0);
        if (ok)
            EXPECT_NE(all.out.find("<torrent><total>2</total>"), std::string::npos) << all.out;
        else
            EXPECT_TRUE(all.out.ends_with(failed)) << all.out;
        test::RunResult one = get7("op=7&opid=1");
        if (ok)
            EXPECT_NE(one.out.find("<torrent><total>1</total>"), std::string::npos) << one.out;
        else
            EXPECT_TRUE(one.out.ends_with(failed)) << one.out;
    });
}

// A seeding job, and an inactive one that has finished: removed with their files kept, or
// named as failed and kept whole.
TEST_F(TwKinds, DeleteWithDataNeverRemovesFinishedFiles)
{
    each("kinds of DeleteWithDataNeverRemovesFinishedFiles", [&](const Key& key, int kind) {
        const bool ok = usable(key, kind, {"num", "state", "flags"});
        for (const tw::Fields& finished : {tw::Fields{{"state", "4"}, {"flags", "0"}},
                                           tw::Fields{{"state", "0"}, {"flags", "8"}}}) {
            SCOPED_TRACE("state " + finished.at("state"));
            jobs(key, kind, finished);
            test::RunResult r = get7("op=5&opid=0&total=1&opid0=1");
            EXPECT_TRUE(r.out.ends_with(ok ? trailer("DeleteFile", "OK", "Task and file deleted.\n")
                                           : trailer("DeleteFile", "Failed", "unable to delete job 1\n")))
                << r.out;
            EXPECT_EQ(field(1, "name"), ok ? "<no job>" : "s.bin");
            EXPECT_TRUE(fs::exists("/tmp/btdownload/done/s.bin"));
        }
    });
}

TEST_F(TwKinds, PrioritySwap)
{
    each("kinds of PrioritySwap", [&](const Key& key, int kind) {
        const bool ok = usable(key, kind, {"num", "priority"});
        jobs(key, kind, {{"state", "4"}});
        test::RunResult r = get7("op=15&opid=0&id1=1&id2=2");
        EXPECT_TRUE(r.out.ends_with(ok ? trailer("unknown", "OK", "Priority set.\n")
                                       : trailer("unknown", "Failed", "unable to get job\n")))
            << r.out;
        EXPECT_EQ(field(1, "priority"), ok ? "9" : "5");
        EXPECT_EQ(field(2, "priority"), ok ? "5" : "9");
    });
}

// After an upload every job's priority is raised by one, or none is.
TEST_F(TwKinds, UploadRaisesEveryPriorityOrNone)
{
    const std::string body = part("zz", "addf", tw::torrent_file("new.bin"));
    each("kinds of UploadRaisesEveryPriorityOrNone", [&](const Key& key, int kind) {
        const bool ok = usable(key, kind, {"num", "priority"});
        jobs(key, kind, {{"state", "4"}});
        test::RunResult r = tw::cgi(post("zz", body), body);
        EXPECT_EQ(r.status, ok ? 0 : 1);
        if (!ok) {
            EXPECT_NE(r.out.find(alert("Get torrent failed.")), std::string::npos) << r.out;
        }
        EXPECT_EQ(field(1, "priority"), ok ? "6" : "5");
        EXPECT_EQ(field(2, "priority"), ok ? "10" : "9");
        EXPECT_EQ(field(3, "name"), "new.bin");
    });
}

// The settings (six [kind, value] items, each a number) and the version ([kind, value], a
// number): one item in every kind.
TEST_F(TwKinds, SettingsAndVersion)
{
    auto item = [](int kind, long long v) {
        return tw::blist({tw::bint(kind), kind == 1 || kind == 3 ? tw::bstr(std::to_string(v)) : tw::bint(v)});
    };
    auto reply = [](const std::vector<std::string>& items) {
        return "reply " + tw::hex(tw::bdict({{"code", tw::bint(0)}, {"result", tw::blist(items)}})) + " count=1";
    };
    // Each item in each kind, a sample (always every item as a byte string); the version in
    // every kind.
    std::vector<std::pair<int, int>> settings;
    std::vector<size_t> always;
    for (int kind : KINDS)
        for (int at = 0; at < 6; at++) {
            if (kind == 1)
                always.push_back(settings.size());
            settings.emplace_back(kind, at);
        }
    for (const auto& [kind, at] : test::sweep_sample("kinds of the settings", settings, 12, always)) {
        SCOPED_TRACE("item " + std::to_string(at) + " in kind " + std::to_string(kind));
        std::vector<std::string> items;
        for (int i = 0; i < 6; i++)
            items.push_back(item(i == at ? kind : 2, 10 + i));
        daemon_->fault(reply(items));
        test::RunResult r = get7("op=13&opid=0");
        if (kind == 2)
            EXPECT_NE(r.out.find("<upload>11</upload>\r\n<download>10</download>"), std::string::npos) << r.out;
        else
            EXPECT_TRUE(r.out.ends_with(trailer("get_setting", "Failed", "unable to get setting\n"))) << r.out;
    }
    for (int kind : KINDS) {
        SCOPED_TRACE("version in kind " + std::to_string(kind));
        // A daemon that answers runs, whatever the kind: no install beside it.
        daemon_->fault(reply({item(kind, 9)}));
        EXPECT_TRUE(get7("op=10&opid=0").out.ends_with(
            trailer("Display_install", "Failed", "You must stop torrent client before installing\n")));
        daemon_->fault(reply({item(kind, 9)}));
        test::RunResult status = tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=5"}});
        EXPECT_NE(status.out.find(kind == 2 ? "<StatusTorrent><name>Operating</name>" : "<StatusTorrent><name>Busy</name>"),
                  std::string::npos)
            << status.out;
    }
}
