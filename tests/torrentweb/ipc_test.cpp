// ipc_test.cpp: the daemon client against the daemon stand-in: the exact bytes of every
// request, the decoding of answers, and daemons that are down, stall or answer garbage.
#include "ipc.h"
#include "standin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tw::bdict;
using tw::bint;
using tw::blist;
using tw::bstr;

// One connection for the length of a scope. Tests open a new one for each exchange, often in a
// block of its own, because a fault with count=1 is used up by the next connection. result keeps
// what ipc_open returned, for tests that must stop when it failed.
struct Conn {
    Conn() { result = ipc_open(&conn); }
    ~Conn() { ipc_close(conn); }
    ipc_conn* conn = nullptr;
    int result;
};

// Zeroing the struct leaves by_hash at 0, which is what marks the union as holding a number.
ipc_torrent_id by_num(uint32_t num)
{
    ipc_torrent_id id = {};
    id.u.num = num;
    return id;
}

// Copies exactly 20 raw bytes with no terminator, so hash must be at least that long.
ipc_torrent_id by_hash(const std::string& hash)
{
    ipc_torrent_id id = {};
    id.by_hash = 1;
    memcpy(id.u.hash, hash.data(), 20);
    return id;
}

// What the tget callback saw, one line per call.
struct Seen {
    std::vector<std::string> calls;
};

// The kind decides which union member may be read: num for errors and numbers, pointer and length
// for the rest. Number 5 becomes "2:5" and the text abc becomes "1:abc". Using the length keeps
// bytes that are not text intact.
std::string value_text(const tget_value& v)
{
    if (v.kind == TV_KIND_ERROR || v.kind == TV_KIND_NUM)
        return std::to_string(v.kind) + ":" + std::to_string(v.v.num);
    return std::to_string(v.kind) + ":" + std::string(v.v.mem.p, v.v.mem.l);
}

// The order matters for the hand-made answers below: each item lists its values in the order of
// these keys, first the number, then the name.
const int KEYS[] = {TV_NUM, TV_NAME};

// values is null when the daemon answered an item with a code alone, giving a line such as "1 8".
// Otherwise the array is indexed by key number, not by position in the request, so only keys that
// were asked for may be read here.
void record(int index, int code, tget_value* values, void* arg)
{
    std::string s = std::to_string(index) + " " + std::to_string(code);
    if (values)
        s += " " + value_text(values[TV_NUM]) + " " + value_text(values[TV_NAME]);
    static_cast<Seen*>(arg)->calls.push_back(s);
}

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override { daemon_ = std::make_unique<tw::StandIn>(); }

    // The next connection is answered with this body, whatever it asks.
    void answer(const std::string& body) { daemon_->fault("reply " + tw::hex(body) + " count=1"); }

    // Held by pointer so that a test can also take the daemon away before its end.
    std::unique_ptr<tw::StandIn> daemon_;
};

TEST_F(IpcTest, RequestBytes)
{
    const std::string hash = "0123456789abcdefghij";
    std::string torrent = bdict({{"announce", bstr("http://t")}, {"info", bdict({{"length", bint(1)},
                                 {"name", bstr("f")}, {"piece length", bint(16384)}, {"pieces", bstr(std::string(20, 'p'))}})}});
    // By position these are upload 50 and download 100. The request carries download first, hence
    // "li100ei50e" in the expected bytes below; mixing up the two orders would swap the limits.
    bt_setting s = {50, 100, 3600, 3, 600, 0};
    // Each pair is a call and the payload it must send, without the length prefix, which the loop
    // adds. The first two show that btpd_die sends its number when it is 1 and leaves it out when
    // it is -1.
    const std::vector<std::pair<std::function<int(ipc_conn*)>, std::string>> cases = {
        {[](ipc_conn* c) { return btpd_die(c, 1); }, "l3:diei1ee"},
        {[](ipc_conn* c) { return btpd_die(c, -1); }, "l3:diee"},
        {[](ipc_conn* c) {
             // The largest 32-bit number must go out unsigned, as i4294967295e and not as i-1e.
             ipc_torrent_id ids[] = {by_num(3), by_num(4294967295u)};
             const int keys[] = {4, 14};
             return btpd_tget(c, ids, 2, keys, 2, record, nullptr);
         },
         "l4:tgetd4:fromli3ei4294967295ee4:keysli4ei14eeee"},
        {[&](ipc_conn* c) {
             // A torrent named by hash goes out as a 20-byte string in the place where a number
             // would be an integer.
             ipc_torrent_id id = by_hash(hash);
             const int keys[] = {5};
             return btpd_tget(c, &id, 1, keys, 1, record, nullptr);
         },
         "l4:tgetd4:froml20:" + hash + "e4:keysli5eeee"},
        {[](ipc_conn* c) {
             // The wildcard form sends "from" as a bare integer, where the form with ids sends a
             // list.
             const int keys[] = {3, 20};
             return btpd_tget_wc(c, 0, keys, 2, record, nullptr);
         },
         "l4:tgetd4:fromi0e4:keysli3ei20eeee"},
        {[&](ipc_conn* c) { return btpd_add(c, torrent.data(), torrent.size(), "/mnt/usb1/BT", nullptr); },
         "l3:addd7:content12:/mnt/usb1/BT7:torrent" + std::to_string(torrent.size()) + ":" + torrent + "ee"},
        {[&](ipc_conn* c) { return btpd_add(c, torrent.data(), torrent.size(), "/d", "nm"); },
         "l3:addd7:content2:/d4:name2:nm7:torrent" + std::to_string(torrent.size()) + ":" + torrent + "ee"},
        {[](ipc_conn* c) {
             // The priority travels in a list under "keys", and its sign must survive.
             ipc_torrent_id id = by_num(7);
             return btpd_set_priority(c, &id, -2);
         },
         "l4:sprid4:fromli7ee4:keysli-2eeee"},
        {[&](ipc_conn* c) { return btpd_set_settings(c, &s); }, "l4:ssetd4:keysli100ei50ei3600ei3ei600ei0eeee"},
        {[&](ipc_conn* c) { return btpd_get_settings(c, &s); }, "l4:gsete"},
        {[](ipc_conn* c) {
             int v;
             return btpd_ver(c, &v);
         },
         "l3:vere"},
        {[](ipc_conn* c) {
             ipc_torrent_id id = by_num(7);
             return btpd_start(c, &id);
         },
         "l5:starti7ee"},
        {[&](ipc_conn* c) {
             ipc_torrent_id id = by_hash(hash);
             return btpd_stop(c, &id);
         },
         "l4:stop20:" + hash + "e"},
        {[](ipc_conn* c) {
             ipc_torrent_id id = by_num(0);
             return btpd_del(c, &id);
         },
         "l3:deli0ee"},
        {[](ipc_conn* c) {
             ipc_torrent_id id = by_num(12);
             return btpd_del_taskfile(c, &id);
         },
         "l3:dfli12ee"},
        {[](ipc_conn* c) { return btpd_stop_all(c); }, "l8:stop-alle"},
    };
    for (const auto& [request, want] : cases) {
        // Drops what earlier cases recorded, so the count of one frame below speaks for this
        // request alone.
        daemon_->clear_requests();
        daemon_->fault("code 0 count=1");  // answered, not carried out: "die" leaves it running
        Conn c;
        ASSERT_EQ(c.result, 0);
        // The return value is left unchecked: a bare code 0 is a full answer for some of these
        // calls and, for want of a result, a failure for others. Only the bytes sent matter here.
        request(c.conn);
        std::vector<std::string> frames = daemon_->frames();
        ASSERT_EQ(frames.size(), 1u) << want;
        // The prefix is the payload's length, without its own four bytes, in the machine's byte
        // order. For "l3:vere" it is 7, which a little-endian machine sends as 07 00 00 00.
        uint32_t len = static_cast<uint32_t>(want.size());
        EXPECT_EQ(frames[0], std::string(reinterpret_cast<char*>(&len), 4) + want);
    }
}

TEST_F(IpcTest, NothingSentWithoutKeysOrTorrents)
{
    // One connection serves all four calls, since each is turned down before a byte is written.
    Conn c;
    ipc_torrent_id id = by_num(1);
    EXPECT_EQ(btpd_tget(c.conn, &id, 1, KEYS, 0, record, nullptr), IPC_COMM_ERROR);
    EXPECT_EQ(btpd_tget(c.conn, &id, 0, KEYS, 2, record, nullptr), IPC_COMM_ERROR);
    EXPECT_EQ(btpd_tget_wc(c.conn, 0, KEYS, 0, record, nullptr), IPC_COMM_ERROR);
    // 21 is one past the last key, 20. It gets its own error, unlike an empty list of keys or
    // torrents.
    const int bad_key[] = {21};
    EXPECT_EQ(btpd_tget(c.conn, &id, 1, bad_key, 1, record, nullptr), IPC_NO_SUCH_KEY);
    EXPECT_TRUE(daemon_->frames().empty());
}

TEST_F(IpcTest, TgetAnswers)
{
    // One item for each id asked for, in the same order. A list holds kind and value pairs; a bare
    // number is the code for that torrent. The third item has a 9 left over after its two pairs,
    // which is ignored.
    answer(bdict({{"code", bint(0)},
                  {"result", blist({blist({bint(2), bint(5), bint(1), bstr("abc")}), bint(8),
                                    blist({bint(0), bint(3), bint(3), bstr("\x01\x02"), bint(9)}), bint(0)})}}));
    Conn c;
    Seen seen;
    ipc_torrent_id ids[] = {by_num(5), by_num(6), by_num(7), by_num(8)};
    ASSERT_EQ(btpd_tget(c.conn, ids, 4, KEYS, 2, record, &seen), 0);
    // The first number is the item's place in the answer, so index 1 stands for torrent 6, refused
    // with code 8. In the third line, "0:3" is a single value that failed with error 3 while the
    // item as a whole has code 0. The last item, a bare 0, has code 1's counterpart in its own
    // line: index 3, code 1.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"0 0 2:5 1:abc", "1 8", "2 0 0:3 3:\x01\x02", "3 1"}));
}

TEST_F(IpcTest, MalformedTgetAnswersAreNotWalked)
{
    // A sound item placed ahead of the broken one: if items were handed on while the answer was
    // still being checked, the callback would see this one and the test for no calls would fail.
    const std::string good = blist({bint(2), bint(5), bint(1), bstr("abc")});
    // The last body has a code of 4294967296, which cut to 32 bits would be 0 and pass for
    // success.
    const std::vector<std::string> bodies = {
        bdict({{"code", bint(0)}}),                                                  // no result
        bdict({{"code", bint(0)}, {"result", bdict({{"a", bint(1)}})}}),              // not a list
        bdict({{"code", bint(0)}, {"result", blist({good, bstr("x")})}}),             // a string item
        bdict({{"code", bint(0)}, {"result", blist({good, blist({bint(2), bint(5)})})}}),  // too few
        bdict({{"code", bint(0)}, {"result", blist({good, blist({bint(2)})})}}),
        bdict({{"code", bint(0)}, {"result", blist({blist({bint(5), bint(1), bint(1), bstr("a")})})}}),  // kind
        bdict({{"code", bint(0)}, {"result", blist({blist({bint(2), bstr("5"), bint(1), bstr("a")})})}}),
        bdict({{"code", bint(0)}, {"result", blist({blist({bint(2), bint(5), bint(1), bint(7)})})}}),
        bdict({{"code", bstr("0")}, {"result", blist({good})}}),                     // code not a number
        bdict({{"code", bint(4294967296LL)}, {"result", blist({good})}}),            // code beyond 32 bits
    };
    for (const std::string& body : bodies) {
        answer(body);
        Conn c;
        Seen seen;
        EXPECT_EQ(btpd_tget_wc(c.conn, 0, KEYS, 2, record, &seen), IPC_COMM_ERROR) << body;
        EXPECT_TRUE(seen.calls.empty()) << body;
    }
    // A non-zero code needs no result: it is returned as it is, not turned into a communication
    // error.
    answer(bdict({{"code", bint(8)}}));
    Conn c;
    EXPECT_EQ(btpd_tget_wc(c.conn, 0, KEYS, 2, record, nullptr), 8);
}

// Every key of the protocol in every kind, decoded from a reply of one item: an error code
// answers any key, byte strings (kinds 1 and 3) the four texts (keys 2 dir, 3 name, 5
// info_hash, 18 tr_file), numbers (kind 2) every other key. Any other pairing fails the whole
// answer before a callback sees it, so no number ever reads as 0 for want of its kind.
TEST(IpcKinds, AKindFitsItsKeyOrTheAnswerFails)
{
    const std::vector<int> texts = {2, 3, 5, 18};
    // Runs through keys 0 to 20. The kinds go from -1 to 4, one step outside the valid 0 to 3 at
    // each end.
    for (int key = 0; key < 21; key++) {
        const bool text = std::find(texts.begin(), texts.end(), key) != texts.end();
        for (int kind = -1; kind <= 4; kind++) {
            const bool bytes = kind == 1 || kind == 3;
            // The value's own type always agrees with its kind, so a refusal can only come from
            // the pairing of kind and key. For key 3, a text, kind 1 with "7" fits and kind 2 with
            // 7 does not.
            const std::string reply =
                bdict({{"code", bint(0)}, {"result", blist({blist({bint(kind), bytes ? bstr("7") : bint(7)})})}});
            const bool fits = kind == 0 || (text ? bytes : kind == 2);
            int seen = 0;
            // The lambda captures nothing, so it can be passed as a plain callback; the counter
            // travels through arg instead.
            auto count = [](int, int code, tget_value* values, void* arg) {
                EXPECT_EQ(code, 0);
                EXPECT_NE(values, nullptr);
                ++*static_cast<int*>(arg);
            };
            // The reply goes straight into the decoder, so no daemon is needed here.
            EXPECT_EQ(tget_common(reply.c_str(), &key, 1, count, &seen), fits ? 0 : IPC_COMM_ERROR)
                << "key " << key << ", kind " << kind;
            EXPECT_EQ(seen, fits ? 1 : 0) << "key " << key << ", kind " << kind;
        }
    }
}

TEST_F(IpcTest, SettingsAndVersion)
{
    // Written over one connection and read back over another, so the values must have been kept by
    // the daemon and not by the client.
    bt_setting set = {50, 100, 3600, 3, 600, 1};
    {
        Conn c;
        ASSERT_EQ(btpd_set_settings(c.conn, &set), 0);
    }
    bt_setting got = {};
    {
        Conn c;
        ASSERT_EQ(btpd_get_settings(c.conn, &got), 0);
    }
    EXPECT_EQ(memcmp(&got, &set, sizeof set), 0);

    auto item = [](int kind, long long v) { return blist({bint(kind), bint(v)}); };
    // The fourth entry is a string where a number belongs.
    answer(bdict({{"code", bint(0)},
                  {"result", blist({item(2, 11), item(2, 22), item(2, 33), blist({bint(1), bstr("x")}),
                                    item(2, 55), item(2, 66)})}}));
    // The -1 values show how far decoding got. Entries are stored one at a time, so the three
    // before the bad one are kept and the fourth field stays untouched. A caller must not take the
    // struct as unchanged after IPC_BAD_ENTRY.
    bt_setting partial = {-1, -1, -1, -1, -1, -1};
    {
        Conn c;
        EXPECT_EQ(btpd_get_settings(c.conn, &partial), IPC_BAD_ENTRY);
    }
    EXPECT_EQ(partial.download, 11);
    EXPECT_EQ(partial.upload, 22);
    EXPECT_EQ(partial.maxseedtime, 33);
    EXPECT_EQ(partial.maxactivetr, -1);

    answer(bdict({{"code", bint(0)}, {"result", blist({item(2, 1), item(2, 2)})}}));  // two of six
    {
        Conn c;
        EXPECT_EQ(btpd_get_settings(c.conn, &partial), IPC_BAD_ENTRY);
    }

    int version = -1;
    {
        Conn c;
        ASSERT_EQ(btpd_ver(c.conn, &version), 0);
        EXPECT_EQ(version, 9);
    }
    // The first number is 2 to the power of 32 plus 2, which would read as version 2 if cut to 32
    // bits. A missing result is a bad entry here, whereas tget reports a communication error. The
    // last body shows that a non-zero code is passed on as it is.
    const std::pair<std::string, int> versions[] = {
        {bdict({{"code", bint(0)}, {"result", blist({item(2, 4294967298LL)})}}), IPC_BAD_ENTRY},  // not cut
        {bdict({{"code", bint(0)}, {"result", blist({blist({bint(1), bstr("9")})})}}), IPC_BAD_ENTRY},
        {bdict({{"code", bint(0)}, {"result", blist({blist({bint(2)})})}}), IPC_BAD_ENTRY},
        {bdict({{"code", bint(0)}}), IPC_BAD_ENTRY},
        {bdict({{"code", bint(9)}}), IPC_SHUTTING_DOWN},
    };
    for (const auto& [body, want] : versions) {
        answer(body);
        Conn c;
        EXPECT_EQ(btpd_ver(c.conn, &version), want) << body;
    }
    // None of the failed calls wrote to version, so it still holds the 9 from the good answer.
    EXPECT_EQ(version, 9);
}

TEST_F(IpcTest, BadRepliesAreCommunicationErrors)
{
    ipc_torrent_id id = by_num(1);
    // The raw modes give the bytes of the frame in hex, length first. 0a000000 announces ten
    // bytes, read as little-endian, and none follow. Every mode must end in the same error, so a
    // caller need not tell them apart.
    const std::string modes[] = {
        "raw 00000000",               // a frame of length 0
        "raw ffffffff",               // a length far beyond any reply: refused, never allocated
        "raw 0a000000",               // a length, then the end
        "raw 0200",                   // half a length
        "garbage",                    // not valid bencode
        "close-half",                 // half a reply
        "reply " + tw::hex("li1ee"),  // not a dictionary
        "reply " + tw::hex("d4:code"),
    };
    for (const std::string& mode : modes) {
        daemon_->fault(mode + " count=1");
        Conn c;
        // The fault shows only in the exchange; opening the connection still succeeds.
        ASSERT_EQ(c.result, 0);
        EXPECT_EQ(btpd_start(c.conn, &id), IPC_COMM_ERROR) << mode;
    }
    // In contrast to the broken replies above, a well-formed refusal keeps its own code.
    daemon_->fault("code 11 count=1");
    {
        Conn c;
        EXPECT_EQ(btpd_start(c.conn, &id), IPC_ENTRY_EXISTS);
    }
    answer("de");  // a reply without "code" is no answer, never a success
    Conn c;
    EXPECT_EQ(btpd_start(c.conn, &id), IPC_COMM_ERROR);
}

TEST_F(IpcTest, DaemonDownOrRefusing)
{
    daemon_->fault("refuse");
    ipc_conn* conn = nullptr;
    EXPECT_EQ(ipc_open(&conn), ECONNREFUSED);
    daemon_.reset();
    EXPECT_EQ(ipc_open(&conn), ENOENT);
    // The path is 125 characters, more than a Unix socket address can hold. It is refused, since a
    // shortened path would name a different socket.
    EXPECT_EQ(ipc_open_path(("/tmp/" + std::string(120, 's')).c_str(), &conn), ENAMETOOLONG);
    EXPECT_EQ(conn, nullptr);
}

TEST_F(IpcTest, StalledDaemonCostsOneWait)
{
    daemon_->fault("stall");
    Conn c;
    ASSERT_EQ(c.result, 0);
    int version;
    // The clock starts after the connection is open, so only the exchange itself is measured.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(btpd_ver(c.conn, &version), IPC_COMM_ERROR);
    auto took = std::chrono::steady_clock::now() - start;
    // The 100 ms of slack allows for a wait that ends slightly early. Together the two bounds say
    // that the client waited once and did not give up sooner.
    EXPECT_GE(took, std::chrono::milliseconds(IPC_WAIT_MS - 100));
    // Not a second wait: that would take twice as long; a load of the machine takes no 10 s.
    EXPECT_LT(took, std::chrono::milliseconds(2 * IPC_WAIT_MS));
}

TEST_F(IpcTest, WholeRequestBudgetEndsEveryLaterExchange)
{
    daemon_->fault("stall");
    // The budget outlives any one connection, so it must be cleared even when an ASSERT leaves the
    // test early; otherwise it would cut short the tests that follow. Starting it with 0 means no
    // budget.
    struct Budget {
        Budget() { ipc_budget_start(400); }
        ~Budget() { ipc_budget_start(0); }
    };
    // Held in an optional so that it can be ended in the middle of the test, before the last
    // connection is tried.
    std::optional<Budget> budget(std::in_place);
    Conn c;
    ASSERT_EQ(c.result, 0);
    int version;
    auto start = std::chrono::steady_clock::now();
    // The stalled exchange uses up the whole 400 ms.
    EXPECT_EQ(btpd_ver(c.conn, &version), IPC_COMM_ERROR);
    // Spent: a further connection is not even tried, whatever the daemon does now.
    daemon_->fault("none");
    ipc_conn* more = nullptr;
    EXPECT_EQ(ipc_open(&more), ETIMEDOUT);
    EXPECT_EQ(more, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    budget.reset();
    // 50 ms of slack below the budget of 400.
    EXPECT_GE(took, std::chrono::milliseconds(350));
    // Not one whole wait: the budget cut it (a load of the machine takes no 10 s).
    EXPECT_LT(took, std::chrono::milliseconds(IPC_WAIT_MS));
    Conn after;
    EXPECT_EQ(after.result, 0);  // without a budget every exchange has its own waits again
}

TEST(IpcBudget, OnlyEverShortened)
{
    // A null env stands for a variable that is not set. Values from 1 to 30000 are taken as given.
    // Anything else, be it zero, negative, too large, empty or with trailing text such as "2s",
    // falls back to the default; 30001 is not trimmed to 30000.
    struct Case { const char* env; int ms; };
    for (const Case& c : {Case{nullptr, IPC_BUDGET_MS}, Case{"2000", 2000}, Case{"1", 1}, Case{"30000", 30000},
                          Case{"30001", IPC_BUDGET_MS}, Case{"99999999999999999999", IPC_BUDGET_MS},
                          Case{"0", IPC_BUDGET_MS}, Case{"-5", IPC_BUDGET_MS}, Case{"2s", IPC_BUDGET_MS},
                          Case{"", IPC_BUDGET_MS}})
        EXPECT_EQ(ipc_budget_ms(c.env), c.ms) << (c.env ? c.env : "(none)");
}

TEST(IpcConnect, ConnectionNotMadeWithinTheWaitFails)
{
    // A loopback listener whose queue is full: further connections stay in progress.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind. getsockname then writes the real
    // port back into addr, which the connects below depend on.
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // These stay open until the end: closing one early could free its place in the queue and let a
    // later connection through.
    std::vector<int> fillers;
    int result = 0;
    // The system may admit a few connections before the queue counts as full, so the loop goes on
    // until one times out, with eight tries at most.
    for (int i = 0; i < 8 && result != ETIMEDOUT; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Without this, connect itself would block and the 300 ms limit could not apply.
        ASSERT_EQ(set_nonblocking(fd), 0);
        fillers.push_back(fd);
        result = ipc_connect_within(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, 300);
    }
    EXPECT_EQ(result, ETIMEDOUT);
    for (int fd : fillers)
        close(fd);
    close(listener);
}

TEST(IpcTables, Texts)
{
    EXPECT_STREQ(ipc_strerror(0), "no error");
    EXPECT_STREQ(ipc_strerror(6), "couldn't create content directory");
    EXPECT_STREQ(ipc_strerror(9), "btpd is shutting down");
    EXPECT_STREQ(ipc_strerror(13), "too many torrents");
    // 13 is the last code with a text. Numbers past it, up to the largest 32-bit value, get a
    // fixed text and are never used as an index beyond the table.
    EXPECT_STREQ(ipc_strerror(14), "unknown error");
    EXPECT_STREQ(ipc_strerror(4294967295u), "unknown error");
    // A null entry closes each table, right after the last real one: index 14 here and index 21
    // for the key names.
    EXPECT_EQ(errmsgs[14], nullptr);
    EXPECT_STREQ(tval_name(0), "content_got");
    EXPECT_STREQ(tval_name(14), "state");
    EXPECT_STREQ(tval_name(20), "flags");
    EXPECT_STREQ(tval_name(21), "unknown key");
    EXPECT_EQ(tval_names[21], nullptr);
}

}  // namespace
