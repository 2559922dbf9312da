// sanitizers.cpp: the sanitizers' rule (tools/lib/sanitizers, read at configure time into
// sanitizer_rule.h) for the programs a test starts, and for the test program itself.
#include "sanitizers.h"

#include "sanitizer_rule.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <sstream>

namespace test {

namespace {

struct Option {
    const char* name;
    const char* value;
};

constexpr Option kOptions[] = {PLAYER_SANITIZER_OPTIONS};

// value with the rule's options after it, once: a value that already ends with them is kept.
std::string merged(const std::string& value, const std::string& ours)
{
    if (value.empty() || value == ours)
        return ours;
    if (value.size() > ours.size() && value.compare(value.size() - ours.size(), ours.size(), ours) == 0 &&
        value[value.size() - ours.size() - 1] == ':')
        return value;
    return value + ":" + ours;
}

}  // namespace

std::vector<std::string> sanitizer_environment(char** env)
{
    std::vector<std::string> out;
    bool seen[std::size(kOptions)] = {};
    for (char** e = env; e && *e; ++e) {
        std::string entry = *e;
        const size_t eq = entry.find('=');
        for (size_t i = 0; i < std::size(kOptions); ++i) {
            if (eq != std::string::npos && entry.compare(0, eq, kOptions[i].name) == 0 &&
                eq == std::strlen(kOptions[i].name)) {
                entry = std::string(kOptions[i].name) + "=" + merged(entry.substr(eq + 1), kOptions[i].value);
                seen[i] = true;
            }
        }
        out.push_back(std::move(entry));
    }
    for (size_t i = 0; i < std::size(kOptions); ++i)
        if (!seen[i])
            out.push_back(std::string(kOptions[i].name) + "=" + kOptions[i].value);
    return out;
}

void apply_sanitizer_environment()
{
    for (const Option& o : kOptions) {
        const char* now = getenv(o.name);
        setenv(o.name, merged(now ? now : "", o.value).c_str(), 1);
    }
}

std::string sanitizer_report(const std::string& output)
{
    static const std::regex report(PLAYER_SANITIZER_REPORT, std::regex::extended);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, report))
            return line;
    return "";
}

bool sanitizer_status(int status)
{
    for (int code : {PLAYER_SANITIZER_CODES})
        if (status == code)
            return true;
    return false;
}

}  // namespace test

// The test program's own reports exit with the same codes, also when it is run by hand or as a
// child of a test; options in the environment come after these and win.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return PLAYER_SANITIZER_ASAN_OPTIONS;
}

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options()
{
    return PLAYER_SANITIZER_UBSAN_OPTIONS;
}

extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options()
{
    return PLAYER_SANITIZER_TSAN_OPTIONS;
}
