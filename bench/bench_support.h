// bench_support.h: small helpers the benchmark programs share: the clock they time with, the
// output of a reference command and the closing line every bench prints.
#ifndef BENCH_BENCH_SUPPORT_H
#define BENCH_BENCH_SUPPORT_H

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// glibc takes and releases a mutex without atomic instructions while its process has a single
// thread, which no process of the player is: a bench that times locks keeps one of these alive
// through its measurements, so that both sides lock as they would on the player.
class IdleThread {
public:
    IdleThread() : thread_([f = done_.get_future()] { f.wait(); }) {}
    ~IdleThread()
    {
        done_.set_value();
        thread_.join();
    }
    IdleThread(const IdleThread&) = delete;
    IdleThread& operator=(const IdleThread&) = delete;

private:
    std::promise<void> done_;
    std::thread thread_;
};

// A bench's command line: "--smoke" (tiny inputs, the agreement of project and reference
// checked, no ratio judged), "--help", or up to numbers.size() positive whole numbers, each in
// place of its default in order. True for "--smoke"; anything else prints the usage on
// standard error and ends with status 2.
inline bool parse_args(int argc, char** argv, const char* usage, std::initializer_list<long*> numbers = {})
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            exit(0);
        }
    if (argc == 2 && strcmp(argv[1], "--smoke") == 0)
        return true;
    if (static_cast<size_t>(argc - 1) > numbers.size()) {
        fputs(usage, stderr);
        exit(2);
    }
    auto number = numbers.begin();
    for (int i = 1; i < argc; ++i, ++number) {
        char* end = nullptr;
        errno = 0;
        const long value = strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || errno != 0 || value < 1) {
            fputs(usage, stderr);
            exit(2);
        }
        **number = value;
    }
    return false;
}

// The standard output of a shell command, its errors dropped; empty when it cannot run.
inline std::string capture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The last line of every bench: its headline figure as project time / reference time (lower
// is better) beside its goal; a goal of 0 or less prints "no goal set".
inline void print_ratio(const char* what, double project, double reference, double goal, FILE* out = stdout)
{
    const double ratio = reference > 0 ? project / reference : 0.0;
    if (goal > 0)
        fprintf(out, "ratio %s: %.2f (project / reference, lower is better; goal <= %g)\n", what, ratio, goal);
    else
        fprintf(out, "ratio %s: %.2f (project / reference, lower is better; no goal set)\n", what, ratio);
}

}  // namespace bench

#endif
