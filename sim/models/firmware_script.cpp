// firmware_script.cpp: the firmware stand-ins' start-up script, sim_dir()/firmware.conf. Once a
// firmware has read its program-97 word as 1 it runs its lines, from a thread of its own so
// that it keeps answering the system: buffers allocated through program 98 (checked against
// the platform model's block table and filled with a pattern), and the audio firmware's HDMI
// audio setting sent as 202/50.
#include "platform.h"
#include "rpc_channels.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace sim::rpc {

namespace {

// Plays a start-up script for one firmware processor on a detached thread. start_script_locked
// gives the run a token, and run_script reads that processor's lines and carries them out as calls
// to the system, checking and filling the blocks it is given. Results go through note(), which
// changes the shared ScriptRun under the link's lock and only while the token is still current, so
// a superseded run cannot write into its successor. script_run and wait_script let other threads
// read the outcome.
constexpr uint32_t kFirmwareCachedSegment = 0x80000000u;
constexpr int kCallTimeoutMs = 5000;

const char* name(Processor p)
{
    return p == Processor::Audio ? "audio" : "video";
}

// One line of the script, for its processor.
struct Step {
    // read_script fills a Step by position as kind, size, bytes, line, so reordering the fields
    // would change those initialisers.
    enum { Alloc, Hdmi } kind;
    uint32_t size = 0;           // Alloc
    std::vector<uint8_t> bytes;  // Hdmi: the encoded HDMI_AUDIO_SETTING
    int line = 0;
};

bool parse_number(const char* text, uint32_t* out)
{
    // strtoull would accept a minus sign and wrap the value round, so signs are refused first.
    // Base 0 then takes 4096 and 0x1000 alike.
    if (!*text || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 0);
    if (errno || *end || value > std::numeric_limits<uint32_t>::max())
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool parse_signed(const char* text, int64_t* out)
{
    if (!*text)
        return false;
    // Unlike parse_number this accepts a sign; whether the value suits its field is decided later
    // by write_leaf.
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 0);
    if (errno || *end)
        return false;
    *out = value;
    return true;
}

// Writes value into the leaf's big-endian bytes; false when it does not fit the leaf's kind.
bool write_leaf(const wire::Leaf& leaf, int64_t value, std::vector<uint8_t>& bytes)
{
    int64_t low = 0, high = 0;
    int width = 0;
    switch (leaf.kind) {
    case wire::Kind::U8: low = 0, high = 0xff, width = 1; break;
    case wire::Kind::I8: low = -0x80, high = 0x7f, width = 1; break;
    case wire::Kind::U16: low = 0, high = 0xffff, width = 2; break;
    case wire::Kind::I16: low = -0x8000, high = 0x7fff, width = 2; break;
    case wire::Kind::I32: low = INT32_MIN, high = INT32_MAX, width = 4; break;
    case wire::Kind::U32: low = 0, high = UINT32_MAX, width = 4; break;
    case wire::Kind::I64: low = INT64_MIN, high = INT64_MAX, width = 8; break;
    }
    // Range and position are checked before the first byte is stored, so a refused value leaves
    // the record as it was.
    if (value < low || value > high || leaf.wire + width > static_cast<int>(bytes.size()))
        return false;
    const uint64_t bits = static_cast<uint64_t>(value);
    // The highest byte goes first: -2 in an I16 leaf is stored as ff fe, the low 16 bits of its
    // 64-bit form.
    for (int i = 0; i < width; ++i)
        bytes[leaf.wire + i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
    return true;
}

// "field=value ...": the HDMI_AUDIO_SETTING with those leaves set and the others 0.
bool encode_setting(char* fields, std::vector<uint8_t>* out, std::string* error)
{
    const wire::Record* record = wire::find_record("HDMI_AUDIO_SETTING");
    if (!record) {
        *error = "no HDMI_AUDIO_SETTING record";
        return false;
    }
    // Starting from zeros lets the script name just the fields it cares about; with none named,
    // the whole setting stays zero and is still accepted. A field named twice keeps its later
    // value.
    out->assign(record->wireLength, 0);
    for (char* save = nullptr, *item = strtok_r(fields, " \t\r\n", &save); item;
         item = strtok_r(nullptr, " \t\r\n", &save)) {
        char* equals = strchr(item, '=');
        int64_t value = 0;
        if (!equals || !parse_signed(equals + 1, &value)) {
            *error = std::string("\"") + item + "\" is not field=value";
            return false;
        }
        *equals = '\0';
        const wire::Leaf* leaf = nullptr;
        for (uint16_t i = 0; i < record->leafCount; ++i)
            if (!strcmp(record->leaves[i].path, item))
                leaf = &record->leaves[i];
        if (!leaf) {
            *error = std::string("HDMI_AUDIO_SETTING has no field ") + item;
            return false;
        }
        if (!write_leaf(*leaf, value, *out)) {
            *error = std::string("value out of range for ") + item;
            return false;
        }
    }
    return true;
}

// The processor's steps, in file order; a bad line is logged and skipped.
std::vector<Step> read_script(Processor p, bool* present)
{
    std::vector<Step> steps;
    const std::string path = sim_dir() + "/firmware.conf";
    FILE* f = fopen(path.c_str(), "r");
    *present = f != nullptr;
    if (!f)
        return steps;
    char text[512];
    for (int number = 1; fgets(text, sizeof text, f); ++number) {
        // The line is cut at the hash before it is split, so a comment may follow an action, and a
        // line holding nothing but a comment yields no word and is skipped.
        char* hash = strchr(text, '#');
        if (hash)
            *hash = '\0';
        char* save = nullptr;
        const char* who = strtok_r(text, " \t\r\n", &save);
        if (!who)
            continue;
        const char* action = strtok_r(nullptr, " \t\r\n", &save);
        const bool audio = !strcmp(who, "audio");
        if ((!audio && strcmp(who, "video") != 0) || !action) {
            // Both processors read the same file, so only the audio run reports a line that
            // belongs to neither.
            if (p == Processor::Audio)  // reported once
                log_line("rpc", "%s: line %d ignored: neither \"audio ACTION\" nor \"video ACTION\"", path.c_str(),
                         number);
            continue;
        }
        if (audio != (p == Processor::Audio))
            continue;
        std::string error;
        if (!strcmp(action, "alloc")) {
            // Sizes are gathered apart and added only when the whole line parses, so "alloc 4096
            // x" allocates nothing rather than just its first block.
            std::vector<Step> sizes;
            for (const char* item = strtok_r(nullptr, " \t\r\n", &save); item && error.empty();
                 item = strtok_r(nullptr, " \t\r\n", &save)) {
                Step s{Step::Alloc, 0, {}, number};
                if (parse_number(item, &s.size))
                    sizes.push_back(s);
                else
                    error = std::string("\"") + item + "\" is no size";
            }
            if (error.empty() && sizes.empty())
                error = "alloc names no size";
            if (error.empty())
                steps.insert(steps.end(), sizes.begin(), sizes.end());
        } else if (!strcmp(action, "hdmi")) {
            Step s{Step::Hdmi, 0, {}, number};
            if (!audio)
                error = "only the audio firmware reports an HDMI audio setting";
            else if (encode_setting(save ? save : const_cast<char*>(""), &s.bytes, &error))
                steps.push_back(std::move(s));
        } else {
            error = std::string("unknown action ") + action;
        }
        if (!error.empty())
            log_line("rpc", "%s: line %d ignored: %s", path.c_str(), number, error.c_str());
    }
    fclose(f);
    return steps;
}

uint32_t be32(const std::vector<uint8_t>& body)
{
    // A reply shorter than four bytes counts as 0, which take_block refuses because it lies below
    // the cached segment.
    return body.size() < 4 ? 0 : get_be32(body.data());
}

// Under the link's lock: the state of this run of the script, or null once a reset or a
// restart of the firmware began another.
ScriptRun* run_of(Link& l, Processor p, uint64_t token)
{
    ScriptRun& run = l.firmware[static_cast<int>(p)].script;
    return run.token == token ? &run : nullptr;
}

void note(Processor p, uint64_t token, const std::function<void(ScriptRun&)>& change)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    // The token test and the change happen under one lock, so a reset cannot fall between them.
    // The callback runs with that lock held and must not take it again.
    if (ScriptRun* run = run_of(l, p, token)) {
        change(*run);
        l.progress.notify_all();
    }
}

void fail(Processor p, uint64_t token, const std::string& what)
{
    // The log line is written even when the run is out of date, but the error is recorded only for
    // the current one. A failed step does not end the script: run_script goes on with the next.
    log_line("rpc", "%s firmware: start-up script: %s", name(p), what.c_str());
    note(p, token, [&](ScriptRun& run) { run.errors.push_back(what); });
}

// A block the system answered: inside one live block of the model, clear of the blocks this
// run already holds; then filled with the pattern the firmware writes into its buffers.
bool take_block(Processor p, uint64_t token, uint32_t answer, uint32_t size, const std::vector<ScriptBlock>& held)
{
    // Must come before the subtraction, which would wrap for a smaller answer. An answer of
    // 0x81400000 becomes physical 0x01400000.
    if (answer < kFirmwareCachedSegment) {
        fail(p, token, "program 98 answered 0x" + std::to_string(answer) + " for " + std::to_string(size) + " bytes");
        return false;
    }
    const uint32_t phys = answer - kFirmwareCachedSegment;
    if (!platform_block_holds(phys, size)) {
        fail(p, token, "block at physical " + std::to_string(phys) + " is not " + std::to_string(size) + " bytes of one live block");
        return false;
    }
    // Both ranges exclude their end, so neighbours may touch: with 0x1000 bytes held at physical
    // 0x1000, a block at 0x2000 passes and one at 0x1800 is refused.
    for (const ScriptBlock& b : held)
        if (phys < b.address - kFirmwareCachedSegment + b.size && b.address - kFirmwareCachedSegment < phys + size) {
            fail(p, token, "block at physical " + std::to_string(phys) + " overlaps one already held");
            return false;
        }
    ModelMemory memory{};
    if (!platform_model_memory(&memory) || uint64_t(phys) + size > memory.size) {
        fail(p, token, "block at physical " + std::to_string(phys) + " is outside memory");
        return false;
    }
    // The pattern is keyed to the address as answered, cached segment included, so a later check
    // must pass that address to script_pattern and not the physical one.
    for (uint32_t i = 0; i < size; ++i)
        memory.memory[phys + i] = script_pattern(answer, i);
    return true;
}

void run_script(Processor p, uint64_t token)
{
    bool present = false;
    const std::vector<Step> steps = read_script(p, &present);
    if (present)
        log_line("rpc", "%s firmware: start-up script of %zu steps", name(p), steps.size());
    std::vector<ScriptBlock> held;
    for (const Step& step : steps) {
        {
            Link& l = link();
            std::lock_guard<std::mutex> guard(l.lock);
            // The inner scope releases the lock before call(), which may wait for seconds while
            // other threads need the link. A run that has been replaced leaves here without
            // marking itself finished.
            if (!run_of(l, p, token))
                return;  // reset or restarted meanwhile
        }
        if (step.kind == Step::Alloc) {
            auto reply = call(p, true, 98, 1, words({step.size}), kCallTimeoutMs);
            if (!reply) {
                fail(p, token, "line " + std::to_string(step.line) + ": no answer to the allocation");
                continue;
            }
            const uint32_t answer = be32(reply->body);
            if (!take_block(p, token, answer, step.size, held))
                continue;
            // held is this thread's own list for the overlap check and can be read without the
            // lock; note() publishes the same entry to other threads.
            held.push_back(ScriptBlock{answer, step.size});
            note(p, token, [&](ScriptRun& run) { run.blocks.push_back(held.back()); });
        } else {
            auto reply = call(p, true, 202, 50, step.bytes, kCallTimeoutMs);
            if (!reply) {
                fail(p, token, "line " + std::to_string(step.line) + ": no answer to the HDMI audio setting");
                continue;
            }
            const uint32_t answer = be32(reply->body);
            note(p, token, [&](ScriptRun& run) { run.hdmiAnswers.push_back(answer); });
        }
    }
    // Reached after failed steps and with no script file too, so finished means the run is over,
    // not that it succeeded; run.errors tells the difference.
    note(p, token, [](ScriptRun& run) { run.finished = true; });
}

// Starts at 1 because a token of 0 marks a firmware whose script has not been started.
std::atomic<uint64_t> g_nextToken{1};

}  // namespace

uint8_t script_pattern(uint32_t address, uint32_t offset)
{
    // The address adds its 4 KiB page number, so blocks on neighbouring pages get different bytes.
    // For address 0x80003000 and offset 2 the sum ends in 0x03 + 0x0e + 0x5a, giving 0x6b.
    return static_cast<uint8_t>((address >> 12) + offset * 7 + 0x5a);
}

// Takes no lock itself: the caller must hold the link's lock, which guards the token. The new
// thread gets the token by value and waits for that lock when it first touches the run.
void start_script_locked(Link& l, Processor p)
{
    ScriptRun& run = l.firmware[static_cast<int>(p)].script;
    if (run.token != 0)
        return;  // once per start of the firmware
    run.token = g_nextToken.fetch_add(1);
    std::thread(run_script, p, run.token).detach();
}

ScriptRun script_run(Processor processor)
{
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.firmware[static_cast<int>(processor)].script;
}

bool wait_script(Processor processor, int timeoutMs)
{
    Link& l = link();
    std::unique_lock<std::mutex> guard(l.lock);
    // The condition is tested again at each wake-up, because note() also signals for single blocks
    // and errors. On a timeout the result is the state of finished at that moment.
    return l.progress.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return l.firmware[static_cast<int>(processor)].script.finished; });
}

}  // namespace sim::rpc
