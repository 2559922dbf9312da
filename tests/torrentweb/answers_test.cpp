// answers_test.cpp: daemon answers that read one way only. The reply check and the tget decoder
// against a model of the protocol written here, over answers built byte by byte (key orders,
// repeated keys, kinds, nesting, integers at and past each width); the pages' replies to a
// sample of them through the program and the stand-in; and delete with data over every state
// and flags word the page can meet, against the page's rule.
#include "ipc.h"
#include "standin.h"
#include "sweep.h"
#include "tw_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tw::bdict;
using tw::bint;
using tw::blist;
using tw::bstr;

// ---- the model: bencode read as the protocol has it, and what the client must make of it ----

struct Node {
    enum Type { INT, STR, LIST, DICT } type = INT;
    int64_t num = 0;            // INT, saturated to 64 bits
    std::string text;           // STR
    std::vector<Node> items;    // LIST; DICT keys and values alternating
};

// A reply read whole: a dictionary that fills the frame, every dictionary's keys (byte
// strings) strictly ascending, containers nested at most 256 deep.
class ModelReader {
public:
    explicit ModelReader(const std::string& bytes) : b_(bytes) {}

    std::optional<Node> reply()
    {
        std::optional<Node> v = value(0);
        if (!v || pos_ != b_.size() || v->type != Node::DICT)
            return std::nullopt;
        return v;
    }

private:
    bool digit(size_t at) const { return at < b_.size() && b_[at] >= '0' && b_[at] <= '9'; }

    std::optional<Node> value(int depth)
    {
        if (pos_ >= b_.size())
            return std::nullopt;
        const char c = b_[pos_];
        Node n;
        if (c == 'i') {
            pos_++;
            const bool negative = pos_ < b_.size() && b_[pos_] == '-';
            if (negative)
                pos_++;
            if (!digit(pos_))
                return std::nullopt;
            unsigned __int128 mag = 0;
            while (digit(pos_)) {
                mag = std::min<unsigned __int128>(mag * 10 + (b_[pos_] - '0'), (unsigned __int128)1 << 64);
                pos_++;
            }
            if (pos_ >= b_.size() || b_[pos_] != 'e')
                return std::nullopt;
            pos_++;
            const __int128 s = negative ? -(__int128)mag : (__int128)mag;
            n.num = s > INT64_MAX ? INT64_MAX : s < INT64_MIN ? INT64_MIN : (int64_t)s;
            return n;
        }
        if (digit(pos_)) {
            unsigned __int128 len = 0;
            while (digit(pos_)) {
                len = std::min<unsigned __int128>(len * 10 + (b_[pos_] - '0'), (unsigned __int128)1 << 64);
                pos_++;
            }
            if (pos_ >= b_.size() || b_[pos_] != ':' || len > b_.size() - pos_ - 1)
                return std::nullopt;
            n.type = Node::STR;
            n.text = b_.substr(pos_ + 1, (size_t)len);
            pos_ += 1 + (size_t)len;
            return n;
        }
        if (c != 'l' && c != 'd')
            return std::nullopt;
        if (depth == 256)
            return std::nullopt;
        n.type = c == 'l' ? Node::LIST : Node::DICT;
        pos_++;
        while (pos_ < b_.size() && b_[pos_] != 'e') {
            std::optional<Node> e = value(depth + 1);
            if (!e)
                return std::nullopt;
            if (n.type == Node::DICT && n.items.size() % 2 == 0) {
                if (e->type != Node::STR)
                    return std::nullopt;
                // Strictly ascending bytes: a key out of order or repeated is no answer.
                if (!n.items.empty() && !(n.items[n.items.size() - 2].text < e->text))
                    return std::nullopt;
            }
            n.items.push_back(std::move(*e));
        }
        if (pos_ >= b_.size() || (n.type == Node::DICT && n.items.size() % 2 != 0))
            return std::nullopt;
        pos_++;
        return n;
    }

    const std::string& b_;
    size_t pos_ = 0;
};

const Node* entry(const Node& dict, const std::string& key)
{
    for (size_t i = 0; i + 1 < dict.items.size(); i += 2)
        if (dict.items[i].text == key)
            return &dict.items[i + 1];
    return nullptr;
}

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// What a reply's "code" reads: the code, or 1 when it is missing, no integer or outside 32 bits.
int model_code(const Node& reply)
{
    const Node* code = entry(reply, "code");
    return code && code->type == Node::INT && fits32(code->num) ? static_cast<int>(code->num) : IPC_COMM_ERROR;
}

bool text_key(int key) { return key == TV_DIR || key == TV_NAME || key == TV_INFO_HASH || key == TV_TR_FILE; }

// A tget answer for the keys: the result, and the callback calls ("index code", or "index 0"
// and each key's "kind:value") when the result is 0.
struct Outcome {
    int result = 0;
    std::vector<std::string> calls;
};

Outcome model_tget(const Node& reply, const std::vector<int>& keys)
{
    Outcome o;
    if ((o.result = model_code(reply)) != 0)
        return o;
    const Node* result = entry(reply, "result");
    if (!result || result->type != Node::LIST) {
        o.result = IPC_COMM_ERROR;
        return o;
    }
    for (size_t index = 0; index < result->items.size(); index++) {
        const Node& item = result->items[index];
        std::string call = std::to_string(index);
        if (item.type == Node::INT && fits32(item.num)) {
            o.calls.push_back(call + " " + std::to_string(item.num != 0 ? item.num : int64_t{IPC_COMM_ERROR}));
            continue;
        }
        if (item.type != Node::LIST || item.items.size() < 2 * keys.size()) {
            o = {IPC_COMM_ERROR, {}};
            return o;
        }
        call += " 0";
        for (size_t k = 0; k < keys.size(); k++) {
            const Node& kind = item.items[2 * k];
            const Node& value = item.items[2 * k + 1];
            bool ok = kind.type == Node::INT;
            if (ok && kind.num == TV_KIND_ERROR)
                ok = value.type == Node::INT && fits32(value.num);
            else if (ok && kind.num == TV_KIND_NUM)
                ok = value.type == Node::INT && !text_key(keys[k]);
            else if (ok && (kind.num == TV_KIND_STR || kind.num == TV_KIND_PSTR))
                ok = value.type == Node::STR && text_key(keys[k]);
            else
                ok = false;
            if (!ok) {
                o = {IPC_COMM_ERROR, {}};
                return o;
            }
            call += " " + std::to_string(kind.num) + ":" +
                    (value.type == Node::INT ? std::to_string(value.num) : value.text);
        }
        o.calls.push_back(call);
    }
    return o;
}

// ---- answers built byte by byte ----

class AnswerMaker {
public:
    explicit AnswerMaker(uint64_t seed) : random_(seed) {}

    // A reply; values: whether "result" may hold items with values (lists of [kind, value]).
    std::string reply(bool values)
    {
        std::vector<std::pair<std::string, std::string>> entries;
        if (chance(85))
            entries.push_back({"code", chance(80) ? (chance(50) ? "i0e" : integer()) : any(2)});
        if (chance(85))
            entries.push_back({"result", chance(90) ? result(values) : any(2)});
        for (int extra = pick(3) == 0 ? 1 + pick(2) : 0; extra > 0; extra--)
            entries.push_back({key(), any(2)});
        std::string out = dict(entries);
        // Now and then damaged as bytes: cut short, followed by more, or one byte changed.
        switch (pick(20)) {
        case 0:
            out.resize(1 + pick(out.size() - 1));
            break;
        case 1:
            out += pick(2) ? "e" : "de";
            break;
        case 2:
            out[pick(out.size())] = "ide:0-9x"[pick(8)];
            break;
        default:
            break;
        }
        return out;
    }

private:
    bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
    size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(random_() % n); }

    // Integers at and one past each width, the item codes that mean something, forms the
    // validator takes (leading zeros, "-0") and numbers past 64 bits.
    std::string integer()
    {
        static const char* const texts[] = {
            "0", "1", "4", "8", "9", "10", "-1", "2147483647", "2147483648", "-2147483648", "-2147483649",
            "4294967295", "4294967296", "4294967304", "-4294967288", "4294967300", "9223372036854775807",
            "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "99999999999999999999",
            "008", "-0", "00"};
        return "i" + std::string(texts[pick(std::size(texts))]) + "e";
    }

    std::string key()
    {
        static const char* const keys[] = {"a", "cod", "code", "code0", "codf", "resul", "result", "result0", "z",
                                           "", "\x7f", "\xff", "coDe"};
        return keys[pick(std::size(keys))];
    }

    std::string text()
    {
        static const char* const texts[] = {"", "a", "abc", "7", "e", "d1:ai0ee", "code"};
        return bstr(texts[pick(std::size(texts))]);
    }

    // Entries in order, reversed, shuffled, or with one repeated.
    std::string dict(std::vector<std::pair<std::string, std::string>> entries)
    {
        std::sort(entries.begin(), entries.end());
        switch (pick(10)) {
        case 0:
            std::reverse(entries.begin(), entries.end());
            break;
        case 1:
            std::shuffle(entries.begin(), entries.end(), random_);
            break;
        case 2:
            if (!entries.empty()) {
                auto twice = entries[pick(entries.size())];
                twice.second = chance(50) ? twice.second : any(1);
                entries.insert(entries.begin() + static_cast<long>(pick(entries.size() + 1)), twice);
            }
            break;
        default:
            break;
        }
        return tw::bdict_raw(entries);
    }

    // Any value, containers down to depth levels; now and then nested 256 or 257 deep.
    std::string any(int depth)
    {
        switch (pick(depth > 0 ? 5 : 2)) {
        case 0:
            return integer();
        case 1:
            return text();
        case 2: {
            std::vector<std::string> items;
            for (size_t n = pick(3); n > 0; n--)
                items.push_back(any(depth - 1));
            return blist(items);
        }
        case 3: {
            std::vector<std::pair<std::string, std::string>> entries;
            for (size_t n = pick(3); n > 0; n--)
                entries.push_back({key(), any(depth - 1)});
            return dict(entries);
        }
        default: {
            // 256 containers deep at most: in the reply, in "result" and below, one past.
            const size_t levels = 254 + pick(3);
            return std::string(levels, 'l') + std::string(levels, 'e');
        }
        }
    }

    std::string result(bool values)
    {
        std::vector<std::string> items;
        for (size_t n = pick(4); n > 0; n--) {
            const size_t form = pick(values ? 8 : 5);
            if (form < 4)
                items.push_back(integer());
            else if (form == 4)
                items.push_back(any(1));
            else
                items.push_back(pairs());
        }
        return blist(items);
    }

    // An item's [kind, value] pairs for the keys num and name, mostly of fitting kinds.
    std::string pairs()
    {
        std::string out = "l";
        for (bool text_key : {false, true}) {
            int kind = chance(70) ? (text_key ? (chance(50) ? 1 : 3) : 2) : static_cast<int>(pick(6)) - 1;
            if (chance(10))
                kind = 0;
            out += chance(95) ? bint(kind) : integer();
            const bool bytes = kind == 1 || kind == 3;
            out += chance(90) ? (bytes ? text() : integer()) : any(1);
        }
        if (chance(10))
            out += chance(50) ? "i2e" : "";  // one element more, or the last pair cut below
        if (chance(8))
            out.pop_back();
        return out + "e";
    }

    std::mt19937_64 random_;
};

const std::vector<int> KEYS = {TV_NUM, TV_NAME};

void record(int index, int code, tget_value* values, void* arg)
{
    std::string s = std::to_string(index) + " " + std::to_string(code);
    if (values) {
        for (int key : KEYS) {
            const tget_value& v = values[key];
            s += " " + std::to_string(v.kind) + ":" +
                 (v.kind == TV_KIND_ERROR || v.kind == TV_KIND_NUM ? std::to_string(v.v.num)
                                                                   : std::string(v.v.mem.p, v.v.mem.l));
        }
    }
    static_cast<std::vector<std::string>*>(arg)->push_back(s);
}

// The client's reading of an answer in a buffer of exactly its size.
Outcome client_tget(const std::string& answer, bool* readable)
{
    std::vector<char> frame(answer.begin(), answer.end());
    *readable = ipc_reply_readable(frame.data(), static_cast<uint32_t>(frame.size()));
    Outcome o;
    if (*readable)
        o.result = tget_common(frame.data(), KEYS.data(), KEYS.size(), record, &o.calls);
    return o;
}

// The answers of the issue that once read as success, and their kin.
const std::vector<std::string> KNOWN = {
    "d6:resultle4:codei10ee",          // "code" after a greater key
    "d1:zi0e4:codei9ee",
    "d4:codei0e4:codei8ee",            // "code" twice
    "d4:codei0e6:resultle4:codei8ee",
    "de",                              // no "code"
    "d6:resultlee",
    "d4:codei0e6:resultli4294967304eee",   // an item code outside 32 bits: 2^32 + 8
    "d4:codei0e6:resultli-4294967288eee",
    "d4:codei4294967296ee",            // a code outside 32 bits
    "d4:codei0ee1:x",                  // bytes after the reply
    "d4:codei0e1:xd1:bi0e1:ai0eee",    // a nested dictionary out of order
    "d4:codei0e1:xd1:ai0e1:ai0eee",    // a nested key twice
    "d4:codei0e6:resultld1:bi0e1:ai0eeee",
    "d4:codei0e6:resultli8eee",            // the job is gone: the one answer that skips it
};

}  // namespace

// Every answer is read as the model reads it: readable or not, then the result and each
// callback. An answer the model cannot read exactly one way must never reach a callback.
TEST(TwAnswers, DecoderAgreesWithTheModel)
{
    const uint64_t seed = test::sweep_seed();
    const int count = test::full_sweeps() ? 200000 : 20000;
    printf("answers: %d built from seed %" PRIu64 " (PLAYER_SWEEP_SEED=%" PRIu64 " repeats them)\n", count, seed, seed);
    AnswerMaker maker(seed);
    std::map<std::string, int> outcomes;
    std::vector<std::string> answers = KNOWN;
    for (int i = 0; i < count; i++)
        answers.push_back(maker.reply(true));
    for (const std::string& answer : answers) {
        std::optional<Node> model = ModelReader(answer).reply();
        bool readable = false;
        Outcome got = client_tget(answer, &readable);
        ASSERT_EQ(readable, model.has_value()) << tw::hex(answer) << " " << answer;
        if (!model) {
            outcomes["not readable"]++;
            continue;
        }
        ASSERT_EQ(ipc_reply_code(answer.data()), model_code(*model)) << tw::hex(answer) << " " << answer;
        const Outcome want = model_tget(*model, KEYS);
        ASSERT_EQ(got.result, want.result) << tw::hex(answer) << " " << answer;
        ASSERT_EQ(got.calls, want.calls) << tw::hex(answer) << " " << answer;
        outcomes[want.result == IPC_COMM_ERROR ? "communication error"
                 : want.result != 0             ? "daemon code"
                 : want.calls.empty()           ? "no items"
                                                : "items"]++;
    }
    for (const auto& [outcome, n] : outcomes)
        printf("  %-20s %d\n", outcome.c_str(), n);
    for (const char* outcome : {"not readable", "communication error", "daemon code", "no items", "items"})
        EXPECT_GT(outcomes[outcome], 0) << outcome << " never drawn";
}

class TwAnswerPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/sim/log", F_OK) != 0)
            GTEST_SKIP() << "runs inside the simulated player only";
        tw::reset_player();
        fs::remove_all("/tmp/btdownload");
        fs::create_directories("/tmp/btdownload");
        daemon_ = std::make_unique<tw::StandIn>();
    }
    void TearDown() override
    {
        daemon_.reset();
        fs::remove_all("/tmp/btdownload");
    }
    static test::RunResult get7(const std::string& query)
    {
        return tw::cgi({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "id=7&" + query}, {"REMOTE_ADDR", "127.0.0.1"}});
    }
    static std::string trailer(const std::string& command, const std::string& result, const std::string& message)
    {
        return "<operation><command>" + command + "</command><return>" + result + "</return>\r\n<string>" + message +
               "</string></operation>\r\n</report>\r\n";
    }
    std::vector<tw::Fields> jobs() { return daemon_->jobs(); }
    std::unique_ptr<tw::StandIn> daemon_;
};

// The pages, given each answer of a sample: delete reads only the "code" (as start, stop and
// the others do); delete with data and the one job's list read a tget for one job, whose items
// here are never values (each page's reading of values is the delete test below and TwKinds).
// Nothing is carried out that the model does not allow, and the job's file always stays.
TEST_F(TwAnswerPages, EachPageReadsEachAnswerAsTheModel)
{
    AnswerMaker maker(test::sweep_seed() ^ 0x9e3779b97f4a7c15u);
    std::vector<std::string> all = KNOWN;
    std::vector<size_t> always;
    for (size_t i = 0; i < KNOWN.size(); i++)
        always.push_back(i);
    for (int i = 0; i < 300; i++)
        all.push_back(maker.reply(false));
    std::map<std::string, int> outcomes;
    const std::string header_only = "?>\r\n<report>\r\n</report>\r\n";
    for (const std::string& answer : test::sweep_sample("answers of the pages", all, KNOWN.size() + 4, always)) {
        SCOPED_TRACE(tw::hex(answer) + " " + answer);
        std::optional<Node> model = ModelReader(answer).reply();
        const int code = model ? model_code(*model) : IPC_COMM_ERROR;
        const Outcome tget = model ? model_tget(*model, KEYS) : Outcome{IPC_COMM_ERROR, {}};
        // One job's lookup: gone (item code 8), failed, or (never here) a job.
        const bool gone = tget.result == 0 && tget.calls.size() == 1 && tget.calls[0] == "0 8";
        outcomes[!model ? "not readable" : code != 0 ? "failed code" : gone ? "job gone" : "code 0"]++;

        daemon_->control("reset");
        fs::create_directories("/tmp/btdownload/dl");
        test::write_file("/tmp/btdownload/dl/d.bin", std::string(100, 'd'));
        daemon_->add_job({{"name", "d.bin"}, {"state", "3"}, {"dir", "/tmp/btdownload/dl"}, {"files", "d.bin:100"}});
        const std::string reply = "reply " + tw::hex(answer) + " count=1";

        daemon_->fault(reply);
        EXPECT_TRUE(get7("op=4&opid=1").out.ends_with(code == 0 ? trailer("Delete", "OK", "torrent deleted\n")
                                                                : trailer("Delete", "Failed", "unable to del job\n")));
        daemon_->fault(reply);
        test::RunResult del = get7("op=5&opid=0&total=1&opid0=1");
        EXPECT_TRUE(del.out.ends_with(gone ? trailer("DeleteFile", "OK", "Task and file deleted.\n")
                                           : trailer("DeleteFile", "Failed", "unable to delete job 1\n")))
            << del.out;
        daemon_->fault(reply);
        test::RunResult one = get7("op=7&opid=1");
        EXPECT_TRUE(one.out.ends_with(gone ? "<torrent><total>0</total>\r\n</torrent></report>\r\n" : header_only))
            << one.out;
        // The stand-in answered each request in place of the job: the job and its file stay.
        EXPECT_EQ(jobs().size(), 1u);
        EXPECT_TRUE(fs::exists("/tmp/btdownload/dl/d.bin"));
    }
    for (const auto& [outcome, n] : outcomes)
        printf("  %-14s %d\n", outcome.c_str(), n);
}

// Delete with data over every state and flags word: the daemon's five states, numbers outside
// them (past 32 bits too) and an error code, against finished (0x08), waiting to seed (0x20),
// both, neither, other bits, words outside 32 bits and an error code. The page's rule: a
// seeding job, or an inactive one finished or waiting to seed, is removed without its files;
// any other known state with its files; an unknown state or flags word, or one answered with an
// error code, fails the job and keeps it whole, as does a flags word that is no 32-bit word.
TEST_F(TwAnswerPages, DeleteWithDataOverEveryStateAndFlags)
{
    const std::vector<std::string> states = {"0", "1", "2", "3", "4", "5", "7", "-1", "4294967300", "4294967296",
                                             "error"};
    const std::vector<std::string> flags = {"0",          "8",          "32",         "40",
                                            "87",         "95",         "119",        "4294967295",
                                            "2147483680", "4294967296", "4294967328", "-1",
                                            "error"};
    struct Job {
        std::string state, flags;
    };
    std::vector<Job> all;
    for (const std::string& s : states)
        for (const std::string& f : flags)
            all.push_back({s, f});
    std::map<std::string, int> outcomes;
    for (size_t first = 0; first < all.size(); first += 32) {
        const size_t n = std::min<size_t>(32, all.size() - first);
        daemon_->control("reset");
        std::string query = "op=5&opid=0&total=" + std::to_string(n);
        for (size_t i = 0; i < n; i++) {
            const Job& job = all[first + i];
            const std::string dir = "/tmp/btdownload/j" + std::to_string(i + 1);
            fs::create_directories(dir);
            test::write_file(dir + "/f.bin", "x");
            tw::Fields f = {{"num", std::to_string(i + 1)}, {"name", "f.bin"}, {"dir", dir}, {"files", "f.bin:1"}};
            (job.state == "error" ? f["error_state"] : f["state"]) = job.state == "error" ? "4" : job.state;
            (job.flags == "error" ? f["error_flags"] : f["flags"]) = job.flags == "error" ? "4" : job.flags;
            daemon_->add_job(f);
            query += "&opid" + std::to_string(i) + "=" + std::to_string(i + 1);
        }
        test::RunResult r = get7(query);
        std::string failed;
        std::vector<std::string> left;
        for (const tw::Fields& f : jobs())
            left.push_back(f.at("num"));
        for (size_t i = 0; i < n; i++) {
            const Job& job = all[first + i];
            SCOPED_TRACE("state " + job.state + ", flags " + job.flags);
            const std::string num = std::to_string(i + 1);
            const bool word = job.flags == "error" || (std::stoll(job.flags) >= 0 && std::stoll(job.flags) <= UINT32_MAX);
            const bool known = job.state != "error" && job.flags != "error" && std::stoll(job.state) >= 0 &&
                               std::stoll(job.state) <= 4;
            const long long st = known ? std::stoll(job.state) : -1;
            const bool finished = known && (st == 4 || (st == 0 && (std::stoll(job.flags) & 0x28)));
            const bool fails = !word || !known;
            if (fails)
                failed += " " + num;
            const bool job_left = std::find(left.begin(), left.end(), num) != left.end();
            const bool file_left = fs::exists("/tmp/btdownload/j" + num + "/f.bin");
            EXPECT_EQ(job_left, fails);
            EXPECT_EQ(file_left, fails || finished);
            outcomes[fails ? "refused" : finished ? "removed, files kept" : "removed with files"]++;
        }
        EXPECT_TRUE(r.out.ends_with(failed.empty() ? trailer("DeleteFile", "OK", "Task and file deleted.\n")
                                                   : trailer("DeleteFile", "Failed", "unable to delete job" + failed + "\n")))
            << r.out;
        for (size_t i = 0; i < n; i++)
            fs::remove_all("/tmp/btdownload/j" + std::to_string(i + 1));
    }
    for (const auto& [outcome, n] : outcomes)
        printf("  %-20s %d\n", outcome.c_str(), n);
}
