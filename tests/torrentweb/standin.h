// standin.h: test helpers of the daemon side: the daemon stand-in (sim/peers/btdaemon) run by a
// test inside the player and driven through its control socket, the set-up lock semaphore,
// and a bencoder of the tests' own for replies and torrent files.
#ifndef TESTS_TORRENTWEB_STANDIN_H
#define TESTS_TORRENTWEB_STANDIN_H

#include <initializer_list>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tw {

using Fields = std::map<std::string, std::string>;

// The stand-in listening on /tmp/btsock; started by the constructor (which waits until it
// answers), ended by the destructor.
class StandIn {
public:
    StandIn();
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // One control command; its answer after "ok" (throws on "error: ...").
    std::string control(const std::string& command);
    // A job with these fields (values as they are, encoded here); answers its number.
    int add_job(const Fields& fields);
    // The jobs as the stand-in holds them, by number.
    std::vector<Fields> jobs();
    // Every frame received so far, exactly (length prefix included), and their bodies.
    std::vector<std::string> frames();
    std::vector<std::string> bodies();
    void clear_requests() { control("clear-requests"); }
    void fault(const std::string& mode) { control("fault " + mode); }
    // Waits for the stand-in to end by itself (after "die"); its exit status or -1.
    int wait_exit(int timeout_ms);

private:
    pid_t pid_ = -1;
};

// The set-up lock (System V key 48331) with a value, removed when the object goes.
class SetupLock {
public:
    explicit SetupLock(int value = 1);
    ~SetupLock();
    int value() const;

private:
    int id_;
};

std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);
std::string percent(const std::string& bytes);

// Bencoding of the tests' own.
std::string bint(long long v);
std::string bstr(const std::string& s);
std::string blist(std::initializer_list<std::string> items);
std::string blist(const std::vector<std::string>& items);
// A dictionary with its keys sorted (values already encoded).
std::string bdict(const std::vector<std::pair<std::string, std::string>>& entries);
// A dictionary with its entries in the order given, sorted or not.
std::string bdict_raw(const std::vector<std::pair<std::string, std::string>>& entries);

// A torrent file's bytes, by the tests' bencoder: one file of 1000 bytes named name, or, with
// files given (path, length), a multi-file torrent named name; piece hashes are filler.
std::string torrent_file(const std::string& name, const std::vector<std::pair<std::string, long long>>& files = {});

}  // namespace tw

#endif
