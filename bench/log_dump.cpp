// log_dump.cpp: bench_logdump: pli_logDump of a full default performance log (8192 entries of
// task switches, events and interrupts) against writing the same VCD bytes with one write, in
// the same run, each into a new file; prints the best times of several rounds and their ratio
// (the target is 2 at most). The reference's bytes
// are formatted here, from the entries, apart from the library. Run by hand from a release
// build: bench_logdump [rounds]; bench_logdump --smoke checks a 64-entry log's file equals the
// reference's bytes and judges no time.
#include "bench_support.h"
#include "perflog.h"
#include "perflog_sim.h"
#include "pli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sim::perflog::Entry;

// Four tasks, five events and two interrupt lines, one after another; the counter wraps.
std::vector<Entry> make_entries(size_t count)
{
    std::vector<Entry> entries;
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t k = n / 3, word;
        if (n % 3 == 0)
            word = 0x80000000u | (100 + k % 4);
        else if (n % 3 == 1)
            word = 0x20000000u | (k % 5);
        else
            word = (k / 2 % 2 ? 0x10000000u : 0) | (2 + k % 2);
        entries.push_back({0xFFFFFF00u + n * 7, word});
    }
    return entries;
}

// The VCD the entries make, written from the format's rules: wires in order of first
// appearance, declared interrupts first, then tasks, then events.
std::string reference_vcd(const std::vector<Entry>& entries)
{
    enum Kind { Interrupt, Task, Event };
    auto kind_of = [](uint32_t word) { return word >> 30 ? Task : word & 0x20000000u ? Event : Interrupt; };
    std::map<std::pair<int, uint32_t>, int> wires;
    std::vector<std::pair<uint32_t, int>> declared[3];
    for (const Entry& e : entries) {
        auto key = std::make_pair(static_cast<int>(kind_of(e.word)), e.word & 0x0FFFFFFFu);
        if (wires.emplace(key, static_cast<int>(wires.size())).second)
            declared[key.first].emplace_back(key.second, wires[key]);
    }
    std::ostringstream out;
    out << "$date\n Jan 1, 1900 0:00:00\n$end\n\n$version\n System Performance Graph\n$end\n\n"
        << "$timescale\n 10 ns\n$end\n\n$scope module SP $end\n";
    char line[96];
    auto wire = [&](int w) {
        snprintf(line, sizeof line, "%03d", w);
        return std::string(line);
    };
    for (auto [id, w] : declared[Interrupt])
        out << "$var wire 1 " << wire(w) << " intrrupt" << id << " $end\n";
    for (auto [id, w] : declared[Task]) {
        char name[32];
        snprintf(name, sizeof name, "task[%06u]:", id);
        out << "$var wire 1 " << wire(w) << " " << name << " $end\n";
    }
    for (auto [id, w] : declared[Event])
        out << "$var wire 1 " << wire(w) << " event" << id << " $end\n";
    out << "$upscope $end\n$enddefinitions  $end\n\n#0\n$dumpvars\n";
    for (size_t w = 0; w < wires.size(); ++w)
        out << "0" << wire(static_cast<int>(w)) << "\n";
    out << "$end\n";
    uint64_t time = 0;
    uint32_t previous = entries.empty() ? 0 : entries[0].stamp;
    int running = -1;
    for (const Entry& e : entries) {
        time += static_cast<uint32_t>(e.stamp - previous);  // ticks elapsed, across a counter wrap
        previous = e.stamp;
        out << "#" << time << "\n";
        int w = wires[{kind_of(e.word), e.word & 0x0FFFFFFFu}];
        if (kind_of(e.word) == Task) {
            out << "1" << wire(w) << "\n";
            if (running >= 0 && running != w)
                out << "0" << wire(running) << "\n";
            running = w;
        } else if (kind_of(e.word) == Event) {
            out << "1" << wire(w) << "\n0" << wire(w) << "\n";
        } else {
            out << (e.word & 0x10000000u ? "1" : "0") << wire(w) << "\n";
        }
    }
    return out.str();
}

using bench::seconds_since;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 20;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_logdump [ROUNDS] | --smoke\n", {&rounds});
    if (smoke)
        rounds = 1;
    char dir[] = "/tmp/bench-logdump-XXXXXX";
    if (!mkdtemp(dir) || pli_init() != 0)
        return 1;
    const size_t count = smoke ? 64 : 8192;
    std::vector<Entry> entries = make_entries(count);
    if (pli_logInit(static_cast<uint32_t>(count * 8)) != 0)
        return 1;
    sim::perflog::append(entries);  // exactly full: the walk covers every entry from the start
    const std::string expected = reference_vcd(entries);
    const std::string dumped = std::string(dir) + "/log.vcd", plain = std::string(dir) + "/plain.vcd";

    double dump = 1e9, write_once = 1e9;
    int status = 0;
    for (int r = 0; r < rounds && status == 0; ++r) {
        // Both make their file anew: neither pays for the previous round's file.
        unlink(dumped.c_str());
        unlink(plain.c_str());
        fflush(stdout);
        int saved = dup(1), null = open("/dev/null", O_WRONLY);  // the dump's progress text
        dup2(null, 1);
        auto start = std::chrono::steady_clock::now();
        int answer = pli_logDump(dumped.c_str());
        fflush(stdout);
        dump = std::min(dump, seconds_since(start));
        dup2(saved, 1);
        close(saved);
        close(null);

        start = std::chrono::steady_clock::now();
        int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool wrote = fd >= 0 && write(fd, expected.data(), expected.size()) == static_cast<ssize_t>(expected.size());
        wrote = fd >= 0 && close(fd) == 0 && wrote;
        write_once = std::min(write_once, seconds_since(start));
        if (answer != 0 || !wrote || read_file(dumped) != expected) {
            fprintf(stderr, "pli_logDump answered %d; its file differs from the reference's bytes\n", answer);
            status = 1;
        }
    }
    pli_logUninit();
    if (status == 0)
        std::filesystem::remove_all(dir);
    if (status == 0) {
        printf("log of %zu entries, VCD %zu bytes\n", count, expected.size());
        printf("pli_logDump          : %8.3f ms\n", dump * 1e3);
        printf("one write of the text: %8.3f ms\n", write_once * 1e3);
        bench::print_ratio("pli_logDump / one write", dump, write_once, 2);
    }
    return status;
}
