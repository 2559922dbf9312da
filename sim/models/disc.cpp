// disc.cpp: the simulated optical drive: an MMC drive per node behind CDROM_SEND_PACKET and
// an ATAPI device behind HDIO_DRIVE_CMD, on a sparse image file and a state side file that is
// rewritten after every change, so that a killed process leaves the medium as a drive would.
// It decodes command blocks with its own tables and logs every command in log/disc.log.
#include "disc_drive.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/hdreg.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <climits>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kBlock = 2048;

// Milliseconds added to the clock by disc_advance. Busy and background times are measured with
// model_now, so advancing by 60000 lets a full blank of the default length end without waiting.
std::atomic<uint64_t> g_advanced{0};

uint64_t model_now()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
           g_advanced.load();
}

// Multi-byte fields in command blocks and replies are big-endian. Reading them byte by byte also
// allows odd offsets, such as the block count at cdb + 5 in RESERVE TRACK.
uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// The second call may pass v whole because put16 keeps just the low 16 bits.
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

// Media the drive knows: name in the state file, MMC profile, default capacity in blocks.
enum class Kind { Rom, WriteOnce, RwSequential, PlusRw, Ram };

// One row of the table of media. Drives point into that constant table, so a Medium pointer stays
// valid for the life of the process and is not owned.
struct Medium {
    const char* name;
    uint16_t profile;
    uint32_t capacity;
    Kind kind;
    bool cd;
    bool dual;
    uint8_t bookType;  // byte 4 of the physical format information
};

const Medium kMedia[] = {
    {"cd-rom", 0x08, 333000, Kind::Rom, true, false, 0},
    {"cd-r", 0x09, 359844, Kind::Rom, true, false, 0},
    {"cd-rw", 0x0A, 359844, Kind::Rom, true, false, 0},
    {"dvd-rom", 0x10, 2298496, Kind::Rom, false, false, 0x01},
    {"dvd-r", 0x11, 2298496, Kind::WriteOnce, false, false, 0x25},
    {"dvd-ram", 0x12, 2236704, Kind::Ram, false, false, 0x16},
    {"dvd-rw-ro", 0x13, 2297888, Kind::RwSequential, false, false, 0x32},
    {"dvd-rw", 0x14, 2297888, Kind::RwSequential, false, false, 0x32},
    {"dvd-r-dl", 0x15, 4171712, Kind::WriteOnce, false, true, 0x61},
    {"dvd+rw", 0x1A, 2295104, Kind::PlusRw, false, false, 0x92},
    {"dvd+r", 0x1B, 2295104, Kind::WriteOnce, false, false, 0xA1},
    {"dvd+r-dl", 0x2B, 4173824, Kind::WriteOnce, false, true, 0xE1},
};

// Needs the exact name as spelled in the table. Null means unknown, which load_state logs and then
// treats like an empty drive.
const Medium* find_medium(const std::string& name)
{
    for (const Medium& m : kMedia)
        if (name == m.name)
            return &m;
    return nullptr;
}

// A run of blocks from start up to, but not including, start + size. The invisible track is the
// still unassigned rest of a sequential disc: READ TOC leaves it out, and close_track turns its
// written part into an ordinary track.
struct Track {
    uint32_t start = 0;
    uint32_t size = 0;
    // Next writable address. Sequential writes must begin exactly here, and the track is full once
    // it reaches start + size.
    uint32_t nwa = 0;
    uint32_t session = 1;
    bool reserved = false;
    bool closed = false;
    bool invisible = false;
};

// A sense answer, or a kernel-level failure without sense (errno only).
struct Result {
    uint8_t key = 0, asc = 0, ascq = 0;
    int kernel_errno = 0;
    bool progress = false;
    uint16_t progress_value = 0;
    // The errno is part of the test because a "nosense" fault sets nothing else and must still
    // count as a failure.
    bool ok() const { return key == 0 && asc == 0 && kernel_errno == 0; }
};

Result sense(uint8_t key, uint8_t asc, uint8_t ascq) { return Result{key, asc, ascq, 0, false, 0}; }
const Result kOk{};
const Result kInvalidField = sense(5, 0x24, 0);
const Result kInvalidParameter = sense(5, 0x26, 0);
const Result kOutOfRange = sense(5, 0x21, 0);
const Result kBadWriteAddress = sense(5, 0x21, 2);
const Result kSequence = sense(5, 0x2C, 0);
const Result kIncompatible = sense(5, 0x30, 5);

// One fault line of <name>.faults.
struct Fault {
    int opcode = -1;          // -1: any command
    std::string action;       // sense, nosense, short, ignore, kill
    Result answer;
    // Most bytes copied to the caller by a "short" fault. The command itself still runs in full.
    uint32_t short_length = 0;
    uint64_t nth = 0;         // 0: from the first matching command
    uint64_t count = 0;       // 0: every matching command
    bool has_lba = false;
    uint32_t lba_first = 0, lba_last = 0;
    uint64_t seen = 0;        // matching commands so far
};

// The state of one drive, shared by the descriptors on the same node. DiscNode::ioctl holds the
// lock for a whole command, so the handlers and the methods here take no lock themselves.
struct Drive {
    std::mutex lock;
    std::string name;
    std::string state_path, image_path;
    // -1 without an image file: reads then return zeros and a write of one or more blocks fails
    // with a medium error.
    int image = -1;
    const Medium* medium = nullptr;
    // Kept apart from medium->profile because it changes with use: a DVD-RW goes to 0x13 when
    // formatted and back to 0x14 when blanked. 0 means not given, and set_defaults takes the
    // medium's own.
    uint16_t profile = 0;
    uint32_t capacity = 0;
    bool tray_open = false;
    bool prevent = false, persistent = false;
    // Two-bit status as READ DISC INFORMATION reports it: 0 empty, 1 incomplete, 2 complete, 3
    // other, the last used for DVD-RAM.
    int disc_status = 0;
    int session_state = -1;  // -1: follows the disc status
    uint32_t cd_disc_type = 0;
    std::vector<Track> tracks;
    std::map<uint32_t, uint32_t> written;  // start -> end, merged
    bool formatted = false;
    // Background format of a DVD+RW: 0 none, 1 begun but stopped, 2 running, 3 complete.
    // cmd_format_unit sets 2, tick moves 2 to 3 and cmd_close moves 2 to 1.
    int bg_status = 0;
    uint64_t bg_done_at = 0;
    uint16_t busy_ascq = 0;  // 0x04 format, 0x07 operation, 0x01 becoming ready
    uint64_t busy_from = 0, busy_until = 0;
    // The write parameters mode page with its two header bytes: 2 + 0x32 gives the 52 bytes. MODE
    // SELECT replaces all but the header.
    uint8_t page5[52] = {};
    uint32_t write_speed = 0;
    std::vector<uint32_t> speeds;
    // Blocks on layer 0 of a dual-layer disc. It can be set by SEND DISC STRUCTURE until l0_fixed
    // is true, which the first sequential write brings about.
    uint32_t l0 = 0;
    bool l0_fixed = false;
    uint32_t disc_size = 0;
    // The length field that READ DISC INFORMATION claims. The answer itself stays at 34 bytes, so
    // a value other than 32 makes the field disagree with the data.
    uint32_t discinfo_length = 32;
    bool progress_in_tur = true;
    uint32_t inquiry_type = 5;
    uint16_t ide_words[4] = {0x0F00, 0x0006, 0x0007, 0x043F};  // words 49, 53, 63, 88
    // ATA commands that drive_cmd aborts before looking at them. By default that is 0xEC, the
    // identify command for non-packet devices.
    std::vector<int> ide_abort = {0xEC};
    bool standby = false;
    uint32_t time_blank_minimal = 5000, time_blank_full = 60000, time_format = 10000, time_plus_format = 2000,
             time_bg_format = 20000, time_stop = 1000, time_load = 1500;
    // Faults, read from <name>.faults when the drive is first opened in the process.
    std::vector<Fault> faults;
    std::string faults_id;  // the faults file as loaded (device, inode, size, time); "" without one
    // Largest transfer in bytes that send_packet lets through to the drive.
    uint32_t limit = 65536;
    uint32_t reserve_size = 0;
    std::string bad_format;
    bool block_descriptors = false;
    bool insane_performance = false;
    std::map<int, uint64_t> command_counts;
    Result last_sense;
    std::string saved;  // the state last written to the side file

    ~Drive();

    bool writable() const { return medium && medium->kind != Kind::Rom; }
    bool dual() const { return medium && medium->dual; }

    // Looking at one stored range is enough because mark_written joins ranges that touch. With 0
    // to 32 written, blocks 16 to 31 are found inside it, while a request for 32 blocks from 16
    // ends at 48 and fails.
    bool is_written(uint32_t lba, uint32_t n) const
    {
        auto it = written.upper_bound(lba);
        if (it == written.begin())
            return false;
        --it;
        return it->first <= lba && it->second >= lba + n;
    }
    // Finds the last range that starts before the end of the request. The ranges are sorted and do
    // not overlap, so none before it reaches further. With 0 to 32 written, a request from block
    // 32 gives false, since the end is exclusive.
    bool any_written(uint32_t lba, uint32_t n) const
    {
        auto it = written.lower_bound(lba + n);
        if (it == written.begin())
            return false;
        --it;
        return it->second > lba;
    }
    // Adds a range and joins it with those it overlaps or touches, which is_written relies on.
    // With 0 to 16 and 32 to 48 stored, adding 16 blocks at 16 first takes in the range before it,
    // giving 0 to 32, and then the one that starts at 32, leaving the single range 0 to 48.
    void mark_written(uint32_t lba, uint32_t n)
    {
        uint32_t a = lba, b = lba + n;
        auto it = written.upper_bound(a);
        if (it != written.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= a) {
                a = prev->first;
                b = std::max(b, prev->second);
                it = written.erase(prev);
            }
        }
        while (it != written.end() && it->first <= b) {
            b = std::max(b, it->second);
            it = written.erase(it);
        }
        written[a] = b;
    }
    // The block after the last written one, not the last itself; 0 when nothing is written.
    uint32_t last_written() const { return written.empty() ? 0 : std::prev(written.end())->second; }
    int current_session_state() const
    {
        if (session_state >= 0)
            return session_state;
        // Derived from the disc status when no explicit state is set: an empty disc gives an empty
        // session, an incomplete one an incomplete session, the rest a complete session.
        return disc_status == 0 ? 0 : disc_status == 1 ? 1 : 3;
    }
    // Track numbers start at 1; 0 and numbers past the last give null. The pointer goes into the
    // vector, so it must not be used after a track was added.
    Track* track(uint32_t number) { return number >= 1 && number <= tracks.size() ? &tracks[number - 1] : nullptr; }

    // Puts the disc back to one invisible, writable track over the full capacity. The capacity
    // must therefore be set before this is called. The image file keeps its old bytes, but they no
    // longer count as written.
    void blank_tracks()
    {
        tracks.assign(1, Track{0, capacity, 0, 1, false, false, true});
        written.clear();
        disc_status = 0;
        session_state = -1;
    }

    // Fills in what the state file left at zero or empty, so values given there win. Needs a
    // medium, and must run after load_state. The capacity comes first because the layer split and
    // the tracks are computed from it.
    void set_defaults()
    {
        capacity = capacity ? capacity : medium->capacity;
        profile = profile ? profile : medium->profile;
        if (speeds.empty())
            speeds = medium->cd ? std::vector<uint32_t>{7056, 5645, 2822, 1411}
                                : std::vector<uint32_t>{22160, 11080, 5540, 3324};
        if (!write_speed)
            write_speed = speeds.front();
        // Half the capacity, rounded down to a multiple of 16 blocks: a capacity of 100 would give
        // 48.
        if (dual() && !l0)
            l0 = capacity / 2 / 16 * 16;
        // The two header bytes are set whatever the state file held, since MODE SENSE returns this
        // array as it stands.
        page5[0] = 0x05;
        page5[1] = 0x32;
        // Tracks from the state file describe a disc already in use; its tracks, written ranges
        // and status are left alone.
        if (!tracks.empty())
            return;
        switch (medium->kind) {
        case Kind::Rom:
            tracks.push_back(Track{0, capacity, 0, 1, false, true, false});
            written[0] = capacity;
            disc_status = 2;
            break;
        case Kind::WriteOnce:
            blank_tracks();
            break;
        case Kind::RwSequential:
            if (profile == 0x13) {
                // A disc in profile 0x13 without listed tracks counts as formatted over its full
                // size, so the next writable address is the capacity and writes may start at any
                // aligned block.
                tracks.assign(1, Track{0, capacity, capacity, 1, false, false, false});
                written[0] = capacity;
                formatted = true;
                disc_status = 1;
            } else {
                blank_tracks();
            }
            break;
        case Kind::PlusRw:
        case Kind::Ram:
            tracks.push_back(Track{0, capacity, 0, 1, false, false, false});
            disc_status = formatted ? 2 : 0;
            // DVD-RAM overrides the status just set: it counts as formatted from the start and
            // reports status 3.
            if (medium->kind == Kind::Ram) {
                formatted = true;
                disc_status = 3;
            }
            break;
        }
    }
};

// ---- the state side file ----------------------------------------------------------------

std::string disc_dir() { return sim_dir() + "/disc"; }

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading zero, so "010" is 8. Text after
// the number refuses the word, and *v is written only on success.
bool parse_number(const std::string& s, uint64_t* v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(s.c_str(), &end, 0);
    if (errno || *end)
        return false;
    *v = n;
    return true;
}

// Reads "key value..." lines into the drive. False means the file could not be opened, which
// drive_for takes as no such drive. Lines it does not understand are logged and skipped. The keys
// with words or several values are tested first; those after the !num test take one number, so a
// new key must go on the right side of that test.
bool load_state(Drive* d)
{
    FILE* f = fopen(d->state_path.c_str(), "r");
    if (!f)
        return false;
    uint64_t now = model_now();
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        std::string key;
        if (!(in >> key) || key[0] == '#')
            continue;
        std::vector<std::string> w;
        for (std::string s; in >> s;)
            w.push_back(s);
        uint64_t v = 0;
        bool num = !w.empty() && parse_number(w[0], &v);
        auto u32 = [&]() { return static_cast<uint32_t>(v); };
        if (key == "medium") {
            d->medium = w.empty() || w[0] == "none" ? nullptr : find_medium(w[0]);
            if (!w.empty() && w[0] != "none" && !d->medium)
                log_line("disc", "%s: unknown medium %s", d->name.c_str(), w[0].c_str());
        } else if (key == "image" && !w.empty()) {
            // A name without a leading slash is taken relative to the disc directory.
            d->image_path = w[0][0] == '/' ? w[0] : disc_dir() + "/" + w[0];
        } else if (key == "track" && w.size() >= 4) {
            Track t;
            uint64_t a, b, c, s;
            if (parse_number(w[0], &a) && parse_number(w[1], &b) && parse_number(w[2], &c) && parse_number(w[3], &s)) {
                t.start = static_cast<uint32_t>(a);
                t.size = static_cast<uint32_t>(b);
                t.nwa = static_cast<uint32_t>(c);
                t.session = static_cast<uint32_t>(s);
                // save_state ends the flags with "-", so a track without flags still has a fifth
                // word; the dash itself matches none of the letters.
                std::string flags = w.size() > 4 ? w[4] : "";
                t.reserved = flags.find('r') != std::string::npos;
                t.closed = flags.find('c') != std::string::npos;
                t.invisible = flags.find('i') != std::string::npos;
                d->tracks.push_back(t);
            }
        } else if (key == "written" && w.size() == 2) {
            uint64_t a, b;
            // Needs b > a, as an empty or reversed range must not get into the map. Going through
            // mark_written joins ranges that overlap in the file.
            if (parse_number(w[0], &a) && parse_number(w[1], &b) && b > a)
                d->mark_written(static_cast<uint32_t>(a), static_cast<uint32_t>(b - a));
        } else if (key == "tray" && !w.empty()) {
            d->tray_open = w[0] == "open";
        } else if (key == "page5") {
            // The bytes are bare hexadecimal, so they are read with base 16 and not through
            // parse_number. Words beyond the 52nd are ignored.
            for (size_t i = 0; i < w.size() && i < sizeof d->page5; i++)
                d->page5[i] = static_cast<uint8_t>(strtoul(w[i].c_str(), nullptr, 16));
        } else if (key == "speeds") {
            std::vector<uint32_t> speeds;
            // Speeds go out in 16-bit fields of the capabilities page, hence the bound. If no
            // usable number is left, the drive keeps the speeds it had.
            for (const std::string& s : w)
                if (parse_number(s, &v) && v > 0 && v < 0x10000)
                    speeds.push_back(static_cast<uint32_t>(v));
            if (!speeds.empty())
                d->speeds = speeds;
        } else if (key == "ide-abort") {
            // The line replaces the default list, so a line without numbers means that no command
            // is aborted.
            d->ide_abort.clear();
            for (const std::string& s : w)
                if (parse_number(s, &v))
                    d->ide_abort.push_back(static_cast<int>(v));
        } else if (key == "ide-power" && !w.empty()) {
            d->standby = w[0] == "standby";
        } else if (key == "busy" && w.size() == 3) {
            uint64_t ascq, left, total;
            if (parse_number(w[0], &ascq) && parse_number(w[1], &left) && parse_number(w[2], &total) && left) {
                d->busy_ascq = static_cast<uint16_t>(ascq);
                // Rebuilds absolute times from what was left. With 2000 ms left of 10000, the
                // start lies 8000 ms in the past and progress goes on from 80 percent. Taking the
                // larger of total and left keeps the start from lying in the future.
                d->busy_until = now + left;
                d->busy_from = d->busy_until - std::max(total, left);
            }
        } else if (!num) {
            log_line("disc", "%s: state line not understood: %s", d->name.c_str(), key.c_str());
        } else if (key == "profile") {
            d->profile = static_cast<uint16_t>(v);
        } else if (key == "capacity") {
            d->capacity = u32();
        } else if (key == "prevent") {
            d->prevent = v != 0;
        } else if (key == "persistent") {
            d->persistent = v != 0;
        } else if (key == "disc-status") {
            d->disc_status = static_cast<int>(v);
        } else if (key == "session-state") {
            d->session_state = static_cast<int>(v);
        } else if (key == "cd-disc-type") {
            d->cd_disc_type = u32();
        } else if (key == "formatted") {
            d->formatted = v != 0;
        } else if (key == "bg-status") {
            d->bg_status = static_cast<int>(v);
        } else if (key == "bg-left") {
            // Has an effect only together with bg-status 2, the state in which tick looks at this
            // time.
            d->bg_done_at = now + v;
        } else if (key == "write-speed") {
            d->write_speed = u32();
        } else if (key == "l0") {
            d->l0 = u32();
        } else if (key == "l0-fixed") {
            d->l0_fixed = v != 0;
        } else if (key == "disc-size") {
            d->disc_size = u32();
        } else if (key == "discinfo-length") {
            d->discinfo_length = u32();
        } else if (key == "progress-in-tur") {
            d->progress_in_tur = v != 0;
        } else if (key == "inquiry-type") {
            d->inquiry_type = u32();
        } else if (key == "ide-word49") {
            d->ide_words[0] = static_cast<uint16_t>(v);
        } else if (key == "ide-word53") {
            d->ide_words[1] = static_cast<uint16_t>(v);
        } else if (key == "ide-word63") {
            d->ide_words[2] = static_cast<uint16_t>(v);
        } else if (key == "ide-word88") {
            d->ide_words[3] = static_cast<uint16_t>(v);
        } else if (key == "time-blank-minimal") {
            d->time_blank_minimal = u32();
        } else if (key == "time-blank-full") {
            d->time_blank_full = u32();
        } else if (key == "time-format") {
            d->time_format = u32();
        } else if (key == "time-plus-format") {
            d->time_plus_format = u32();
        } else if (key == "time-bg-format") {
            d->time_bg_format = u32();
        } else if (key == "time-stop") {
            d->time_stop = u32();
        } else if (key == "time-load") {
            d->time_load = u32();
        } else {
            log_line("disc", "%s: state line not understood: %s", d->name.c_str(), key.c_str());
        }
    }
    fclose(f);
    return true;
}

// Appends printf-formatted text to out.
void add(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 255 characters; longer text is cut there. vsnprintf returns the length it
// would have needed, so that number must be capped before it is used to copy from buf.
void add(std::string& out, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0)
        out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Rewrites the state side file through a temporary file and a rename when the state changed
// (always with force): a killed process leaves either the old or the new state. Running
// times are stored as what is left of them.
void save_state(Drive* d, bool force = false)
{
    uint64_t now = model_now();
    std::string body;
    add(body, "medium %s\nimage %s\n", d->medium ? d->medium->name : "none", d->image_path.c_str());
    add(body, "profile 0x%x\ncapacity %u\n", d->profile, d->capacity);
    add(body, "tray %s\nprevent %d\npersistent %d\n", d->tray_open ? "open" : "closed", d->prevent, d->persistent);
    add(body, "disc-status %d\nsession-state %d\ncd-disc-type %u\n", d->disc_status, d->session_state,
        d->cd_disc_type);
    // One line per track in order, since the position in the file gives the track its number when
    // it is loaded again.
    for (const Track& t : d->tracks)
        add(body, "track %u %u %u %u %s%s%s-\n", t.start, t.size, t.nwa, t.session, t.reserved ? "r" : "",
            t.closed ? "c" : "", t.invisible ? "i" : "");
    for (const auto& [a, b] : d->written)
        add(body, "written %u %u\n", a, b);
    add(body, "formatted %d\nbg-status %d\npage5", d->formatted, d->bg_status);
    for (uint8_t b : d->page5)
        add(body, " %02x", b);
    body += "\nspeeds";
    for (uint32_t sp : d->speeds)
        add(body, " %u", sp);
    add(body, "\nwrite-speed %u\nl0 %u\nl0-fixed %d\ndisc-size %u\ndiscinfo-length %u\nprogress-in-tur %d\n",
        d->write_speed, d->l0, d->l0_fixed, d->disc_size, d->discinfo_length, d->progress_in_tur);
    add(body, "inquiry-type %u\nide-word49 0x%04x\nide-word53 0x%04x\nide-word63 0x%04x\nide-word88 0x%04x\n",
        d->inquiry_type, d->ide_words[0], d->ide_words[1], d->ide_words[2], d->ide_words[3]);
    body += "ide-abort";
    for (int c : d->ide_abort)
        add(body, " 0x%02x", c);
    add(body, "\nide-power %s\n", d->standby ? "standby" : "active");
    add(body, "time-blank-minimal %u\ntime-blank-full %u\ntime-format %u\ntime-plus-format %u\n",
        d->time_blank_minimal, d->time_blank_full, d->time_format, d->time_plus_format);
    add(body, "time-bg-format %u\ntime-stop %u\ntime-load %u\n", d->time_bg_format, d->time_stop, d->time_load);
    // The running operations, compared by their absolute ends, stored by what is left.
    bool bg = d->bg_status == 2;
    bool busy = d->busy_ascq && d->busy_until > now;
    std::string key = body;
    // The key holds absolute end times because the time left differs on each call and would force
    // a rewrite every time. An operation that is not running adds 0, so an old end time does not
    // count as a change.
    add(key, "%d %" PRIu64 " %d %" PRIu64 "\n", bg, bg ? d->bg_done_at : 0, busy, busy ? d->busy_until : 0);
    if (!force && key == d->saved)
        return;
    // A background format past its end is stored with 0 left, so the first tick after loading
    // completes it.
    if (bg)
        add(body, "bg-left %" PRIu64 "\n", d->bg_done_at > now ? d->bg_done_at - now : 0);
    if (busy)
        add(body, "busy %u %" PRIu64 " %" PRIu64 "\n", d->busy_ascq, d->busy_until - now, d->busy_until - d->busy_from);
    // A state of one page goes over the file in place, in one write padded with newlines to
    // the page, which a killed process cannot cut short (and which costs no new file per
    // command); a longer one, or a file of another size, through a temporary file and a rename.
    constexpr size_t kPage = 4096;
    if (body.size() <= kPage) {
        // load_state skips the padding, because a line without a word has no key.
        body.resize(kPage, '\n');
        int fd = open(d->state_path.c_str(), O_WRONLY | O_CLOEXEC);
        struct stat st;
        // A file of another size cannot be written in place: a longer one would keep its old tail
        // after the new page.
        bool inPlace = fd >= 0 && fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kPage);
        bool ok = inPlace && pwrite(fd, body.data(), kPage, 0) == static_cast<ssize_t>(kPage);
        if (fd >= 0)
            close(fd);
        if (ok) {
            d->saved = key;
            return;
        }
    }
    std::string tmp = d->state_path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    // d->saved keeps its old value when writing fails, so the next save with a different key tries
    // again.
    if (!f)
        return;
    bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
    ok = fclose(f) == 0 && ok;
    // The key is remembered only once the new file has taken the old one's place; a failed rename
    // leaves the state counted as unsaved.
    if (ok && rename(tmp.c_str(), d->state_path.c_str()) == 0)
        d->saved = key;
}

void keep_fault_counts(const Drive* d);

Drive::~Drive()
{
    // What is left of running operations is stored as of now.
    if (!saved.empty())
        save_state(this, true);
    keep_fault_counts(this);
    if (image >= 0)
        close(image);
}

// Fault lines: "OPCODE ACTION [ARG] [nth N] [count N] [lba FIRST LAST]" with OPCODE a number
// or "any", ACTION "sense K/ASC/ASCQ", "nosense", "short BYTES" (answers only so many bytes)
// "ignore" (answers success and does nothing) or "kill" (the process is killed as the command
// arrives, before the drive acts: a crash between two commands); and the drive-wide lines
// "limit BYTES", "reserve-size BLOCKS", "bad-format length|change", "block-descriptors",
// "insane-performance".
// What the fault lines of each faults file have counted when its drive was last closed in this
// process: a drive opened again goes on counting ("nth 3" is the third matching command since
// the file was written, whatever descriptors came and went) until the file is written anew.
struct FaultCounts {
    // Guards the map, as drives with locks of their own may be closed and opened by different
    // threads.
    std::mutex lock;
    std::map<std::string, std::pair<std::string, std::vector<uint64_t>>> counts;
};

FaultCounts& fault_counts()
{
    static FaultCounts* f = new FaultCounts;  // never destroyed: threads may still reach it while the process exits
    return *f;
}

// Identifies one version of a file by device, inode, size and modification time to the nanosecond,
// so rewriting it gives a new id. A missing file gives the empty string.
std::string file_id(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    char id[128];
    snprintf(id, sizeof id, "%ju:%ju:%jd:%jd.%09ld", static_cast<uintmax_t>(st.st_dev), static_cast<uintmax_t>(st.st_ino),
             static_cast<intmax_t>(st.st_size), static_cast<intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return id;
}

// Stores the counters in the order of the fault lines, together with the id of the file they
// belong to. Called from the destructor of Drive, and undone by load_faults at the next open.
void keep_fault_counts(const Drive* d)
{
    std::vector<uint64_t> seen;
    for (const Fault& f : d->faults)
        seen.push_back(f.seen);
    std::lock_guard<std::mutex> g(fault_counts().lock);
    fault_counts().counts[d->name] = {d->faults_id, seen};
}

void load_faults_lines(Drive* d);

void load_faults(Drive* d)
{
    // The id is taken before the lines are read and later saved with the counters.
    d->faults_id = file_id(disc_dir() + "/" + d->name + ".faults");
    load_faults_lines(d);
    std::lock_guard<std::mutex> g(fault_counts().lock);
    auto it = fault_counts().counts.find(d->name);
    // Counters are matched to faults by position, so they are restored only for the same version
    // of the file and the same number of faults. Otherwise counting starts at zero.
    if (it != fault_counts().counts.end() && !d->faults_id.empty() && it->second.first == d->faults_id &&
        it->second.second.size() == d->faults.size())
        for (size_t i = 0; i < d->faults.size(); i++)
            d->faults[i].seen = it->second.second[i];
}

// Parses the faults file line by line. The drive-wide words are tested first; what remains is read
// as a fault on a command. A line with an unreadable command or action is skipped without a
// message.
void load_faults_lines(Drive* d)
{
    FILE* f = fopen((disc_dir() + "/" + d->name + ".faults").c_str(), "r");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string s; in >> s;)
            w.push_back(s);
        if (w.empty() || w[0][0] == '#')
            continue;
        uint64_t v = 0;
        if (w[0] == "limit" && w.size() == 2 && parse_number(w[1], &v)) {
            d->limit = static_cast<uint32_t>(v);
        } else if (w[0] == "reserve-size" && w.size() == 2 && parse_number(w[1], &v)) {
            d->reserve_size = static_cast<uint32_t>(v);
        } else if (w[0] == "bad-format" && w.size() == 2) {
            d->bad_format = w[1];
        } else if (w[0] == "block-descriptors") {
            d->block_descriptors = true;
        } else if (w[0] == "insane-performance") {
            d->insane_performance = true;
        } else if (w.size() >= 2) {
            Fault fault;
            // With "any" the opcode stays -1, which matching_fault takes as fitting each command.
            if (w[0] != "any") {
                if (!parse_number(w[0], &v))
                    continue;
                fault.opcode = static_cast<int>(v);
            }
            fault.action = w[1];
            size_t i = 2;
            if (fault.action == "sense" && w.size() > 2) {
                unsigned k, a, q;
                // The three numbers are hexadecimal without a prefix: "5/24/0" gives the same
                // answer as kInvalidField.
                if (sscanf(w[2].c_str(), "%x/%x/%x", &k, &a, &q) != 3)
                    continue;
                fault.answer = sense(static_cast<uint8_t>(k), static_cast<uint8_t>(a), static_cast<uint8_t>(q));
                i = 3;
            } else if (fault.action == "short" && w.size() > 2 && parse_number(w[2], &v)) {
                fault.short_length = static_cast<uint32_t>(v);
                i = 3;
            } else if (fault.action != "nosense" && fault.action != "ignore" && fault.action != "kill") {
                continue;
            }
            // Options are read as pairs of word and number, and an unknown pair is stepped over.
            // "lba" has two numbers, so its branch advances by one more.
            for (; i + 1 < w.size(); i += 2) {
                if (w[i] == "nth" && parse_number(w[i + 1], &v)) {
                    fault.nth = v;
                } else if (w[i] == "count" && parse_number(w[i + 1], &v)) {
                    fault.count = v;
                } else if (w[i] == "lba" && i + 2 < w.size()) {
                    uint64_t a, b;
                    if (parse_number(w[i + 1], &a) && parse_number(w[i + 2], &b)) {
                        fault.has_lba = true;
                        fault.lba_first = static_cast<uint32_t>(a);
                        fault.lba_last = static_cast<uint32_t>(b);
                    }
                    i++;
                }
            }
            // "nth 3" alone means the third matching command and no other. Without this, a count
            // of 0 would make the fault fire from the third one on.
            if (fault.nth && !fault.count)
                fault.count = 1;
            d->faults.push_back(fault);
        }
    }
    fclose(f);
}

// ---- commands ---------------------------------------------------------------------------

enum class Dir { None, Read, Write };
// Says where a command block holds its transfer length: the digits are the byte numbers, as in
// Bytes78 for bytes 7 and 8. The Blocks values count blocks of 2048 bytes instead of bytes.
enum class Len { None, Byte4, Bytes78, Bytes89, Bytes910, Fixed8, Blocks10, Blocks12, Performance, FormatList };

struct Command;
using Handler = Result (*)(Drive&, const uint8_t* cdb, std::vector<uint8_t>& data);

// One row of the dispatch table. Direction and length are checked against the caller's buffer
// before run is called.
struct Command {
    uint8_t opcode;
    const char* name;
    Dir dir;
    Len len;
    // When true, send_packet calls not_ready first, so the handler may use d.medium without a
    // test. Handlers with false here can be reached with an empty or open drive.
    bool needs_medium;
    // Gets sent data in the vector, or fills the vector with the reply, depending on dir.
    Handler run;
};

// The exact buffer length send_packet demands for this command block. READ(10) with a count of 16
// needs 32768 bytes.
uint32_t expected_length(const Command& c, const uint8_t* cdb)
{
    switch (c.len) {
    case Len::None: return 0;
    case Len::Byte4: return cdb[4];
    case Len::Bytes78: return get16(cdb + 7);
    case Len::Bytes89: return get16(cdb + 8);
    case Len::Bytes910: return get16(cdb + 9);
    case Len::Fixed8: return 8;
    case Len::Blocks10: return get16(cdb + 7) * kBlock;
    case Len::Blocks12: return get32(cdb + 6) * kBlock;
    // An 8-byte header and 16 bytes for each descriptor asked for: 4 descriptors make 72 bytes.
    case Len::Performance: return 8 + 16 * get16(cdb + 8);
    // Bit 0x10 of byte 1 says that a parameter list follows: a 4-byte header and one 8-byte
    // descriptor.
    case Len::FormatList: return (cdb[1] & 0x10) ? 12 : 0;
    }
    return 0;
}

// Sense of a medium-access command while the drive cannot serve it.
Result not_ready(Drive& d, uint64_t now)
{
    // The order sets which reason the caller sees: an open tray hides both a missing medium and a
    // running operation.
    if (d.tray_open)
        return sense(2, 0x3A, 2);
    if (!d.medium)
        return sense(2, 0x3A, 1);
    if (d.busy_ascq && now < d.busy_until) {
        Result r = sense(2, 0x04, static_cast<uint8_t>(d.busy_ascq));
        // While the medium is still loading, with qualifier 1, no progress is reported.
        if (d.busy_ascq != 1) {
            r.progress = true;
            // At least 1, so that an operation of zero length does not divide by zero.
            uint64_t total = std::max<uint64_t>(1, d.busy_until - d.busy_from);
            // Progress runs on a scale of 65536: 2500 ms into 10000 gives 16384, a quarter. The
            // cap keeps the value within 16 bits.
            r.progress_value = static_cast<uint16_t>(std::min<uint64_t>(0xFFFF, (now - d.busy_from) * 65536 / total));
        }
        return r;
    }
    return kOk;
}

// Replaces an operation that is still running, as the drive holds one at a time. not_ready reports
// it until the time is up, and tick then clears it.
void start_busy(Drive& d, uint16_t ascq, uint32_t ms)
{
    uint64_t now = model_now();
    d.busy_ascq = ascq;
    d.busy_from = now;
    d.busy_until = now + ms;
}

Result cmd_test_unit_ready(Drive& d, const uint8_t*, std::vector<uint8_t>&)
{
    Result r = not_ready(d, model_now());
    // Some settings hide the progress from TEST UNIT READY; REQUEST SENSE still reports it.
    if (!d.progress_in_tur)
        r.progress = false;
    return r;
}

Result cmd_request_sense(Drive& d, const uint8_t*, std::vector<uint8_t>& data)
{
    Result r = not_ready(d, model_now());
    // The present condition goes before the remembered one, so a busy drive reports its progress
    // here. The remembered sense is cleared in both cases and is therefore given out at most once.
    if (r.ok())
        r = d.last_sense;
    d.last_sense = kOk;
    data.assign(18, 0);
    // Fixed-format sense data of 18 bytes: byte 7 counts the 10 bytes that follow it. Bit 0x80 in
    // byte 15 marks the progress in bytes 16 and 17 as valid.
    data[0] = 0x70;
    data[2] = r.key;
    data[7] = 10;
    data[12] = r.asc;
    data[13] = r.ascq;
    if (r.progress) {
        data[15] = 0x80;
        put16(&data[16], r.progress_value);
    }
    return kOk;
}

Result cmd_inquiry(Drive& d, const uint8_t*, std::vector<uint8_t>& data)
{
    // Filled with spaces first, as text fields in INQUIRY data are padded with them. Byte 4 counts
    // what follows it: 36 - 5 = 31.
    data.assign(36, ' ');
    data[0] = static_cast<uint8_t>(d.inquiry_type);
    data[1] = 0x80;
    data[2] = 0;
    data[3] = 0x32;
    data[4] = 31;
    data[5] = data[6] = data[7] = 0;
    memcpy(&data[8], "SIMDISC ", 8);
    memcpy(&data[16], "OPTICAL DRIVE 1 ", 16);
    memcpy(&data[32], "1.00", 4);
    return kOk;
}

Result cmd_get_configuration(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    // Value 3 of the request type is reserved. The others all get the bare 8-byte header without
    // feature descriptors, whose length field of 4 counts the bytes after itself.
    if ((cdb[1] & 0x03) == 3)
        return kInvalidField;
    data.assign(8, 0);
    put32(&data[0], 4);
    // A running operation does not matter here: the profile is reported as soon as the tray is
    // closed on a medium.
    bool present = d.medium && !d.tray_open;
    put16(&data[6], present ? d.profile : 0);
    return kOk;
}

Result cmd_get_event(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    if (!(cdb[1] & 0x01))
        return kInvalidField;  // only polled operation
    data.assign(8, 0);
    // The media class is the one event class supported. A request without its bit gets a 4-byte
    // header with the "no event" bit 0x80 and the mask of supported classes.
    if (!(cdb[4] & 0x10)) {
        put16(&data[0], 2);
        data[2] = 0x80;
        data[3] = 0x10;
        data.resize(4);
        return kOk;
    }
    put16(&data[0], 6);
    data[2] = 4;
    data[3] = 0x10;
    // Bit 0 says that the tray is open, bit 1 that a medium is present; an open tray hides the
    // medium.
    data[5] = static_cast<uint8_t>((d.tray_open ? 0x01 : 0) | (d.medium && !d.tray_open ? 0x02 : 0));
    data[7] = 0;
    return kOk;
}

uint32_t session_count(const Drive& d)
{
    uint32_t n = 1;
    for (const Track& t : d.tracks)
        n = std::max(n, t.session);
    return n;
}

// Builds the standard disc information block from the tracks. Counts and track numbers are split,
// with the low bytes in 4 to 6 and the high bytes in 9 to 11.
Result cmd_read_disc_information(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    if (cdb[1] & 0x07)
        return kInvalidField;
    data.assign(34, 0);
    put16(&data[0], d.discinfo_length);
    bool erasable = d.medium->kind == Kind::RwSequential || d.medium->kind == Kind::PlusRw ||
                    d.medium->kind == Kind::Ram || d.profile == 0x0A;
    // Bit 4 is erasable, bits 2 and 3 the state of the last session, bits 0 and 1 the disc status.
    // A complete DVD-RW gives 0x10 + 3 * 4 + 2 = 0x1E.
    data[2] = static_cast<uint8_t>((erasable ? 0x10 : 0) | (d.current_session_state() << 2) | (d.disc_status & 3));
    data[3] = 1;
    uint32_t sessions = session_count(d);
    uint32_t last = static_cast<uint32_t>(d.tracks.size());
    // Ends as the number of the first track in the last session; the search stops at the first
    // match because tracks are in ascending order.
    uint32_t first_in_last = last;
    for (uint32_t i = 0; i < d.tracks.size(); i++)
        if (d.tracks[i].session == sessions) {
            first_in_last = i + 1;
            break;
        }
    data[4] = static_cast<uint8_t>(sessions);
    data[9] = static_cast<uint8_t>(sessions >> 8);
    data[5] = static_cast<uint8_t>(first_in_last);
    data[10] = static_cast<uint8_t>(first_in_last >> 8);
    data[6] = static_cast<uint8_t>(last);
    data[11] = static_cast<uint8_t>(last >> 8);
    if (d.medium->kind == Kind::PlusRw)
        data[7] = static_cast<uint8_t>(d.bg_status & 3);
    data[8] = d.medium->cd ? static_cast<uint8_t>(d.cd_disc_type) : 0;
    put32(&data[20], d.capacity);
    return kOk;
}

// Finds the track by number or by block address, depending on the low two bits of byte 1. A block
// in the gap between two tracks belongs to neither, so it is refused like an unknown number.
Result cmd_read_track_information(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    uint32_t address = get32(cdb + 2);
    Track* t = nullptr;
    uint32_t number = 0;
    if ((cdb[1] & 0x03) == 1) {
        t = d.track(address);
        number = address;
    } else if ((cdb[1] & 0x03) == 0) {
        for (uint32_t i = 0; i < d.tracks.size(); i++)
            if (address >= d.tracks[i].start && address - d.tracks[i].start < d.tracks[i].size) {
                t = &d.tracks[i];
                number = i + 1;
            }
    }
    if (!t)
        return kInvalidField;
    data.assign(36, 0);
    put16(&data[0], 34);
    data[2] = static_cast<uint8_t>(number);
    data[32] = static_cast<uint8_t>(number >> 8);
    data[3] = static_cast<uint8_t>(t->session);
    data[33] = static_cast<uint8_t>(t->session >> 8);
    data[5] = 0x04;
    bool blank = !d.any_written(t->start, t->size);
    // Tells whether the next writable address is valid. Media written at random and full or closed
    // tracks have none, and their fields in bytes 12 to 19 stay zero.
    bool open = !t->closed && d.medium->kind != Kind::Rom && d.medium->kind != Kind::PlusRw &&
                d.medium->kind != Kind::Ram && t->nwa < t->start + t->size;
    // The reserved bit goes away once the track is closed. The low bit is the data mode.
    data[6] = static_cast<uint8_t>((t->reserved && !t->closed ? 0x80 : 0) | (blank ? 0x40 : 0) | 0x01);
    data[7] = static_cast<uint8_t>((open ? 0x01 : 0) | (!blank ? 0x02 : 0));
    put32(&data[8], t->start);
    if (open) {
        put32(&data[12], t->nwa);
        put32(&data[16], t->start + t->size - t->nwa);
    }
    put32(&data[20], 16);
    put32(&data[24], t->size);
    // Last recorded address in the track. The ranges are in ascending order, so the last one that
    // overlaps wins, and its end is cut to the track: 0 to 100 written and a track of 64 blocks at
    // 0 give 63.
    uint32_t lra = 0;
    for (const auto& [a, b] : d.written)
        if (a < t->start + t->size && b > t->start)
            lra = std::min(b, t->start + t->size) - 1;
    put32(&data[28], lra);
    return kOk;
}

Result cmd_read_toc(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    if ((cdb[2] & 0x0F) != 0 || (cdb[1] & 0x02))
        return kInvalidField;  // only format 0 with block addresses
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // track number, start
    uint32_t end = 0;
    for (uint32_t i = 0; i < d.tracks.size(); i++) {
        const Track& t = d.tracks[i];
        // Tracks without recorded data are left out, as is the invisible one, so a blank disc
        // answers with just the lead-out entry.
        if (t.invisible || !d.any_written(t.start, t.size))
            continue;
        // The starting track in byte 6 limits the entries, but the lead-out still takes the tracks
        // before it into account.
        if (i + 1 >= cdb[6])
            entries.push_back({i + 1, t.start});
        end = std::max(end, t.start + t.size);
    }
    // 0xAA is the track number of the lead-out, which closes the list even when it is otherwise
    // empty.
    entries.push_back({0xAA, end});
    uint32_t first = entries.front().first == 0xAA ? 0 : entries.front().first;
    data.assign(4 + 8 * entries.size(), 0);
    put16(&data[0], static_cast<uint32_t>(data.size() - 2));
    data[2] = static_cast<uint8_t>(first ? 1 : 0);
    // The entry before the lead-out is the last track listed.
    data[3] = static_cast<uint8_t>(entries.size() > 1 ? entries[entries.size() - 2].first : 0);
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t* e = &data[4 + 8 * i];
        e[1] = 0x14;
        e[2] = static_cast<uint8_t>(entries[i].first);
        put32(e + 4, entries[i].second);
    }
    return kOk;
}

Result cmd_read_capacity(Drive& d, const uint8_t*, std::vector<uint8_t>& data)
{
    data.assign(8, 0);
    // Sequentially written discs report how far they are recorded, the others their full size.
    uint32_t last = d.medium->kind == Kind::WriteOnce || d.profile == 0x14 ? d.last_written() : d.capacity;
    // The reply holds the last address and not a count, so 32 recorded blocks give 31. A blank
    // disc gives 0, since subtracting from 0 would wrap.
    put32(&data[0], last ? last - 1 : 0);
    put32(&data[4], kBlock);
    return kOk;
}

// Lists the current capacity and then one descriptor for each format the medium accepts. The types
// match those cmd_format_unit takes, so a new format has to be added in both places.
Result cmd_read_format_capacities(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    struct Desc {
        uint32_t blocks;
        uint8_t type;
        uint32_t param;
    };
    std::vector<Desc> list;
    // Descriptor type of the current capacity: 1 for an unformatted medium, 2 for a formatted one.
    uint8_t current = 2;
    switch (d.medium->kind) {
    case Kind::RwSequential:
        current = d.formatted ? 2 : 1;
        list = {{d.capacity, 0x00, 16}, {d.capacity, 0x10, 16}, {0, 0x15, 16}};
        if (d.profile == 0x13)
            list.push_back({0, 0x13, 16});
        break;
    case Kind::PlusRw:
        current = d.formatted ? 2 : 1;
        list = {{d.capacity, 0x26, 0}};
        break;
    case Kind::Ram:
        list = {{d.capacity, 0x00, 0}, {d.capacity, 0x01, 0}};
        break;
    default:
        break;
    }
    uint32_t length = 8 + 8 * static_cast<uint32_t>(list.size());
    // With "change", a request of more than 12 bytes finds one descriptor more than a first
    // request for just the header and the current capacity, so the two answers disagree about the
    // length.
    if (d.bad_format == "change" && get16(cdb + 7) > 12) {
        list.push_back({d.capacity, 0x3F, 0});
        length += 8;
    }
    data.assign(4 + length, 0);
    // 12 is no multiple of 8, so with "length" the list cannot consist of whole descriptors.
    data[3] = static_cast<uint8_t>(d.bad_format == "length" ? 12 : length);
    put32(&data[4], d.capacity);
    data[8] = current;
    data[10] = 0x08;  // block length 2048
    for (size_t i = 0; i < list.size(); i++) {
        uint8_t* e = &data[12 + 8 * i];
        put32(e, list[i].blocks);
        // The type takes the upper six bits of the byte: 0x15 is stored as 0x54. cmd_format_unit
        // shifts it back.
        e[4] = static_cast<uint8_t>(list[i].type << 2);
        e[5] = static_cast<uint8_t>(list[i].param >> 16);
        e[6] = static_cast<uint8_t>(list[i].param >> 8);
        e[7] = static_cast<uint8_t>(list[i].param);
    }
    return kOk;
}

Result cmd_read_disc_structure(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    // A CD has no such structures, so the refusal names the medium and not the command block.
    if (d.medium->cd)
        return sense(5, 0x30, 2);
    switch (cdb[7]) {
    case 0x00:
        data.assign(4 + 2048, 0);
        // The length field does not count its own two bytes: 2052 bytes give 2050.
        put16(&data[0], 2050);
        data[4] = d.medium->bookType;
        data[5] = static_cast<uint8_t>(d.disc_size << 4 | 0x02);
        // Bit 0x20 marks the second layer.
        data[6] = static_cast<uint8_t>(d.dual() ? 0x21 : 0x01);
        return kOk;
    case 0x20:
        if (!d.dual())
            return kInvalidField;
        data.assign(12, 0);
        put16(&data[0], 10);
        data[4] = d.l0_fixed ? 0x80 : 0;
        put32(&data[8], d.l0);
        return kOk;
    // Format 0xFF lists the formats that can be read. 0x20 is put in the middle to keep the list
    // ascending, and only for dual-layer media, the same condition as in its own case above.
    case 0xFF: {
        std::vector<uint8_t> formats = {0x00, 0xFF};
        if (d.dual())
            formats.insert(formats.begin() + 1, 0x20);
        data.assign(4 + 4 * formats.size(), 0);
        put16(&data[0], static_cast<uint32_t>(data.size() - 2));
        for (size_t i = 0; i < formats.size(); i++) {
            data[4 + 4 * i] = formats[i];
            data[5 + 4 * i] = 0x40;
        }
        return kOk;
    }
    default:
        return kInvalidField;
    }
}

// Sets the layer split of a dual-layer write-once disc. The checks run from the kind of medium to
// whether the split may still change and then to the list itself, so the sense tells which one
// failed.
Result cmd_send_disc_structure(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    if (cdb[7] != 0x20 || !d.dual() || d.medium->kind != Kind::WriteOnce)
        return kInvalidField;
    if (d.l0_fixed)
        return kSequence;
    if (data.size() < 12 || get16(&data[0]) != 10)
        return kInvalidParameter;
    uint32_t l0 = get32(&data[8]);
    // The split must be a multiple of 16 blocks and at most half the disc, as the second layer has
    // to hold the rest. For 4171712 blocks the largest value is 2085856.
    if (l0 == 0 || l0 % 16 || l0 > d.capacity / 2 / 16 * 16)
        return kInvalidParameter;
    d.l0 = l0;
    return kOk;
}

// Builds the page first and then puts the 8-byte header, and a block descriptor if wanted, in
// front of it. Requests for default or saved values get the current ones.
Result cmd_mode_sense(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    uint8_t page = cdb[2] & 0x3F;
    if ((cdb[2] >> 6) == 1)
        return sense(5, 0x39, 0);  // changeable values are not kept
    std::vector<uint8_t> body;
    if (page == 0x05) {
        body.assign(d.page5, d.page5 + sizeof d.page5);
    } else if (page == 0x2A) {
        uint32_t n = static_cast<uint32_t>(d.speeds.size());
        body.assign(32 + 4 * n, 0);
        body[0] = 0x2A;
        // The length byte leaves out the two bytes before the rest of the page: 4 speeds make a
        // page of 48 bytes and the value 46.
        body[1] = static_cast<uint8_t>(30 + 4 * n);
        body[2] = 0x3F;
        body[3] = 0x37;
        body[4] = 0x71;
        body[5] = 0x73;
        // Bit 0x02 is the lock state, set while either kind of prevention is active.
        body[6] = static_cast<uint8_t>(0x29 | (d.prevent || d.persistent ? 0x02 : 0));
        put16(&body[8], d.speeds.front());
        put16(&body[12], 2048);
        put16(&body[28], d.write_speed);
        put16(&body[30], n);
        for (uint32_t i = 0; i < n; i++) {
            body[33 + 4 * i] = d.medium && d.medium->cd ? 0 : 1;
            put16(&body[34 + 4 * i], d.speeds[i]);
        }
    } else {
        return kInvalidField;
    }
    // Bit 0x08 asks for no block descriptor; the "block-descriptors" fault line sends one all the
    // same. A caller must therefore use the length in bytes 6 and 7 to find the page.
    uint32_t bd = (d.block_descriptors || !(cdb[1] & 0x08)) ? 8 : 0;
    data.assign(8 + bd, 0);
    if (bd)
        put32(&data[8 + 4], kBlock);
    put16(&data[6], bd);
    data.insert(data.end(), body.begin(), body.end());
    put16(&data[0], static_cast<uint32_t>(data.size() - 2));
    return kOk;
}

Result cmd_mode_select(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    if (!(cdb[1] & 0x10) && data.size() >= 9 && (data[8] & 0x80))
        return kInvalidField;
    // Just an 8-byte header without a block descriptor is accepted, so the page is known to start
    // at byte 8. A MODE SENSE reply that carries a descriptor cannot be sent back as it is.
    if (data.size() < 10 || get16(&data[6]) != 0)
        return kInvalidParameter;
    const uint8_t* page = &data[8];
    if ((page[0] & 0x3F) != 0x05 || page[1] != 0x32 || data.size() < 8 + 52u)
        return kInvalidParameter;
    if ((page[2] & 0x0F) > 4)
        return kInvalidParameter;  // write type
    // The header is left out of the copy, so page5 keeps its plain page code and length.
    memcpy(d.page5 + 2, page + 2, sizeof d.page5 - 2);
    return kOk;
}

// The listed speed with the smallest distance. Both differences are taken larger minus smaller, as
// unsigned values would wrap. On a tie the earlier one stays: 8310 lies 2770 from both 11080 and
// 5540 and gives 11080 with the default list. The list must not be empty.
uint32_t nearest_speed(const Drive& d, uint32_t wanted)
{
    uint32_t best = d.speeds.front();
    for (uint32_t s : d.speeds)
        if ((s > wanted ? s - wanted : wanted - s) < (best > wanted ? best - wanted : wanted - best))
            best = s;
    return best;
}

Result cmd_get_performance(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    uint32_t max = get16(cdb + 8);
    std::vector<std::vector<uint8_t>> descs;
    // Type 0 gives one descriptor with the same speed at the first and the last block. Type 3
    // gives one for each write speed.
    if (cdb[10] == 0) {
        std::vector<uint8_t> e(16, 0);
        uint32_t speed = (cdb[1] & 0x04) ? d.write_speed : d.speeds.front();
        put32(&e[4], speed);
        put32(&e[8], d.capacity - 1);
        put32(&e[12], speed);
        descs.push_back(e);
    } else if (cdb[10] == 3) {
        for (uint32_t s : d.speeds) {
            std::vector<uint8_t> e(16, 0);
            put32(&e[4], d.capacity - 1);
            put32(&e[8], d.speeds.front());
            put32(&e[12], s);
            descs.push_back(e);
        }
    } else {
        return kInvalidField;
    }
    // Counts all descriptors even if fewer were asked for, so a caller can see that more exist: 4
    // speeds give 4 + 64 = 68. "insane-performance" adds 5, which no whole number of descriptors
    // can make up.
    uint32_t length = 4 + 16 * static_cast<uint32_t>(descs.size()) + (d.insane_performance ? 5 : 0);
    data.assign(8, 0);
    put32(&data[0], length);
    data[4] = (cdb[1] & 0x04) ? 0x02 : 0;
    for (uint32_t i = 0; i < descs.size() && i < max; i++)
        data.insert(data.end(), descs[i].begin(), descs[i].end());
    return kOk;
}

Result cmd_set_streaming(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    if (cdb[8] != 0)
        return kInvalidField;
    if (data.size() < 28)
        return kInvalidParameter;
    uint32_t size = get32(&data[20]), time = get32(&data[24]);
    // A time of zero would divide by zero below. The block range must be in order and end on the
    // medium.
    if (!time || get32(&data[8]) < get32(&data[4]) || get32(&data[8]) >= d.capacity)
        return kInvalidParameter;
    // Size is in kilobytes and time in milliseconds, so the factor 1000 gives kilobytes per
    // second: 11080 in 1000 ms is 11080. The product is formed in 64 bits because it can exceed
    // 32.
    d.write_speed = nearest_speed(d, static_cast<uint32_t>(static_cast<uint64_t>(size) * 1000 / time));
    return kOk;
}

Result cmd_set_cd_speed(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    uint32_t wanted = get16(cdb + 4);
    // 0xFFFF asks for the maximum, for which the first listed speed is taken.
    d.write_speed = wanted == 0xFFFF ? d.speeds.front() : nearest_speed(d, wanted);
    return kOk;
}

// Bit 1 selects the persistent flag, bit 0 is the new value. The two flags are independent, and
// cmd_start_stop refuses to open the tray while either is set.
Result cmd_prevent_allow(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    switch (cdb[4] & 0x03) {
    case 0: d.prevent = false; break;
    case 1: d.prevent = true; break;
    case 2: d.persistent = false; break;
    case 3: d.persistent = true; break;
    }
    return kOk;
}

Result cmd_start_stop(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    switch (cdb[4] & 0x03) {
    case 2:
        if (d.prevent || d.persistent)
            return sense(5, 0x53, 2);
        d.tray_open = true;
        // Opening the tray drops the running operation, since it belongs to the medium that is
        // taken out.
        d.busy_ascq = 0;
        return kOk;
    case 3:
        // Loading takes time only if the tray was really open and holds a medium; closing a closed
        // tray leaves a running operation alone.
        if (d.tray_open && d.medium)
            start_busy(d, 1, d.time_load);
        d.tray_open = false;
        return kOk;
    default:
        // Plain start and stop just check for a medium. They succeed while the drive is busy.
        return d.tray_open || !d.medium ? not_ready(d, model_now()) : kOk;
    }
}

// cmd_write puts the blocks into the image before it answers, so no data is waiting here.
Result cmd_sync_cache(Drive&, const uint8_t*, std::vector<uint8_t>&) { return kOk; }

Result cmd_seek(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    return get32(cdb + 2) >= d.capacity ? kOutOfRange : kOk;
}

Result cmd_reserve_track(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    if (d.medium->kind != Kind::WriteOnce || d.medium->cd)
        return kIncompatible;
    // A track can be reserved only on an untouched disc, which has exactly the one invisible track
    // made by blank_tracks.
    if (d.tracks.size() != 1 || !d.tracks[0].invisible || d.any_written(0, d.capacity))
        return kSequence;
    uint32_t size = get32(cdb + 5);
    // Rounded up to whole groups of 16 blocks: 100 becomes 112. A size from the faults file is
    // taken as it is.
    size = d.reserve_size ? d.reserve_size : (size + 15) / 16 * 16;
    if (size == 0 || static_cast<uint64_t>(size) + 16 >= d.capacity)
        return kInvalidField;
    // Splits the disc into the reserved track and the invisible rest, with a gap of 16 blocks
    // between them: a reservation of 112 blocks puts the next track at 128.
    d.tracks.assign(1, Track{0, size, 0, 1, true, false, false});
    d.tracks.push_back(Track{size + 16, d.capacity - size - 16, size + 16, 1, false, false, true});
    d.disc_status = 1;
    return kOk;
}

Result cmd_perform_opc(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    if (!d.writable())
        return kIncompatible;
    return (cdb[1] & 0x01) ? kOk : kInvalidField;
}

// Writes and reads go to the image file at 2048 bytes per block.
Result cmd_read(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    uint32_t lba = get32(cdb + 2);
    // READ(10) and READ(12) share this handler but hold the count in different bytes.
    uint32_t n = cdb[0] == 0x28 ? get16(cdb + 7) : get32(cdb + 6);
    if (static_cast<uint64_t>(lba) + n > d.capacity)
        return kOutOfRange;
    // These kinds can be read anywhere within the capacity. On the others a block must have been
    // recorded first.
    bool all_readable = d.medium->kind == Kind::Rom || d.medium->kind == Kind::Ram ||
                        (d.medium->kind == Kind::PlusRw && d.formatted);
    if (!all_readable && n && !d.is_written(lba, n))
        return kOutOfRange;
    // The zero fill is the content of blocks the sparse image does not reach: a short pread leaves
    // the rest as zeros and is no error.
    data.assign(static_cast<size_t>(n) * kBlock, 0);
    if (d.image >= 0 && n) {
        ssize_t got = pread(d.image, data.data(), data.size(), static_cast<off_t>(lba) * kBlock);
        if (got < 0)
            return sense(3, 0x11, 0);
    }
    return kOk;
}

// data holds exactly n * 2048 bytes, since send_packet compares the buffer length with the count
// in the command block before calling this.
Result cmd_write(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    uint32_t lba = get32(cdb + 2);
    uint32_t n = get32(cdb + 6);
    if (!d.writable() || d.medium->cd)
        return sense(7, 0x27, 0);
    if (static_cast<uint64_t>(lba) + n > d.capacity)
        return kOutOfRange;
    switch (d.medium->kind) {
    case Kind::WriteOnce:
    case Kind::RwSequential:
        if (d.profile == 0x13) {
            // In this mode writes cover whole groups of 16 blocks and may go over old data, but
            // must not leave a hole past the next writable address. With that address at 32,
            // writing at 16 or 32 is accepted and at 48 refused.
            if (lba % 16 || n % 16 || lba > d.tracks[0].nwa)
                return kBadWriteAddress;
            // Overwriting earlier blocks must not move the address back.
            d.tracks[0].nwa = std::max(d.tracks[0].nwa, lba + n);
            break;
        } else {
            Track* t = nullptr;
            // A sequential write must begin at the next writable address of an open track with
            // room left. After a reservation there are two such tracks, and the block address
            // decides which one is meant.
            for (Track& c : d.tracks)
                if (!c.closed && lba == c.nwa && c.nwa < c.start + c.size)
                    t = &c;
            if (!t || lba + n > t->start + t->size || d.any_written(lba, n))
                return kBadWriteAddress;
            t->nwa += n;
            if (d.disc_status == 0)
                d.disc_status = 1;
            // From the first sequential write on, the layer split can no longer be moved.
            d.l0_fixed = true;
        }
        break;
    case Kind::PlusRw:
        if (!d.formatted)
            return sense(2, 0x30, 0x10);
        break;
    default:
        break;
    }
    if (n && (d.image < 0 || pwrite(d.image, data.data(), static_cast<size_t>(n) * kBlock,
                                    static_cast<off_t>(lba) * kBlock) != static_cast<ssize_t>(n) * kBlock))
        return sense(3, 0x0C, 0);
    // A write of zero blocks succeeds but must not leave an empty range in the map.
    if (n)
        d.mark_written(lba, n);
    return kOk;
}

// Both blanking types reset the disc in the same way and at once; they differ in how long it
// takes. With the immediate bit 0x10 the drive stays busy for that time, without it the command
// returns with no delay.
Result cmd_blank(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    if (d.medium->kind != Kind::RwSequential)
        return kIncompatible;
    uint8_t type = cdb[1] & 0x07;
    if (type > 1)
        return kInvalidField;
    d.profile = 0x14;
    d.formatted = false;
    d.blank_tracks();
    uint32_t ms = type == 0 ? d.time_blank_full : d.time_blank_minimal;
    if (cdb[1] & 0x10)
        start_busy(d, 7, ms);
    return kOk;
}

Result cmd_format_unit(Drive& d, const uint8_t* cdb, std::vector<uint8_t>& data)
{
    // Needs a list with one descriptor: the length in bytes 2 and 3 must be 8, which with the
    // 4-byte header makes the 12 bytes expected_length asks for.
    if (cdb[1] != 0x11 || data.size() < 12 || get16(&data[2]) != 8)
        return kInvalidField;
    uint32_t blocks = get32(&data[4]);
    uint8_t type = data[8] >> 2;
    bool immediate = data[1] & 0x02;
    uint32_t ms = d.time_format;
    switch (d.medium->kind) {
    case Kind::RwSequential:
        if (type == 0x15) {
            // At least 16 blocks, at most the capacity, rounded down to a multiple of 16: 100
            // becomes 96. That part counts as written, and the next writable address follows it.
            uint32_t size = std::min(std::max<uint32_t>(blocks, 16), d.capacity) / 16 * 16;
            d.profile = 0x13;
            d.formatted = true;
            d.written.clear();
            d.mark_written(0, size);
            d.tracks.assign(1, Track{0, d.capacity, size, 1, false, false, false});
            d.disc_status = 1;
            d.session_state = -1;
        } else if (type == 0x13 && d.profile == 0x13) {
            // Type 0x13 extends the formatted part by the given blocks. The sum is formed in 64
            // bits, so a very large request ends at the capacity instead of wrapping.
            uint32_t end = std::min<uint64_t>(static_cast<uint64_t>(d.tracks[0].nwa) + blocks, d.capacity);
            d.mark_written(0, end);
            d.tracks[0].nwa = end;
            d.disc_status = 1;
        } else if (type == 0x00) {
            d.profile = 0x13;
            d.formatted = true;
            d.mark_written(0, d.capacity);
            d.tracks.assign(1, Track{0, d.capacity, d.capacity, 1, false, false, false});
            d.disc_status = 2;
        } else {
            return kInvalidParameter;
        }
        break;
    case Kind::PlusRw:
        if (type != 0x26)
            return kInvalidParameter;
        // A stopped background format that is resumed with the restart bit takes half the
        // background time. With the default times that is 2000 + 10000 ms instead of 2000 + 20000
        // ms.
        if (!d.formatted || !(data[11] & 1) || d.bg_status != 1) {
            d.bg_done_at = model_now() + d.time_plus_format + d.time_bg_format;
        } else {
            d.bg_done_at = model_now() + d.time_plus_format + d.time_bg_format / 2;
        }
        d.formatted = true;
        d.bg_status = 2;
        d.disc_status = 2;
        // The drive is busy for the short first phase only. The background phase runs on while it
        // accepts commands, until tick finds bg_done_at reached.
        ms = d.time_plus_format;
        break;
    // Formatting DVD-RAM changes neither its data nor its tracks and only takes time.
    case Kind::Ram:
        if (type > 1)
            return kInvalidParameter;
        break;
    default:
        return kIncompatible;
    }
    if (immediate)
        start_busy(d, 4, ms);
    return kOk;
}

// Closing the invisible track cuts it to what was written, makes it visible and opens a new
// invisible one behind it. With the next address at 100 the end is rounded up to 112, and 16
// blocks of gap put the new track at 128. A reserved track is just marked closed and keeps its
// size.
void close_track(Drive& d, Track& t)
{
    if (t.invisible) {
        if (t.nwa == t.start)
            return;  // an empty invisible track stays open
        t.size = t.nwa - t.start;
        t.invisible = false;
        t.closed = true;
        uint32_t next = (t.nwa + 15) / 16 * 16 + 16;
        // Adding a track can move the vector and leave t dangling, so t must not be used after
        // this. Too close to the end of the disc, no further track is opened.
        if (next < d.capacity)
            d.tracks.push_back(Track{next, d.capacity - next, next, t.session, false, false, true});
        return;
    }
    t.closed = true;
}

// Drops the unassigned rest and closes the remaining tracks, so that cmd_write finds no open one
// and refuses further sequential writes.
void close_disc(Drive& d)
{
    if (!d.tracks.empty() && d.tracks.back().invisible)
        d.tracks.pop_back();
    for (Track& t : d.tracks)
        t.closed = true;
    d.disc_status = 2;
}

// The function in the low three bits of byte 2 chooses between stopping a background format,
// closing a track, and closing the session or disc. Which of them is allowed depends on the
// profile, which may differ from the one the medium began with.
Result cmd_close(Drive& d, const uint8_t* cdb, std::vector<uint8_t>&)
{
    uint8_t function = cdb[2] & 0x07;
    Kind kind = d.medium->kind;
    switch (function) {
    case 0:
        if (kind != Kind::PlusRw)
            return kInvalidField;
        if (d.bg_status == 2) {
            // State 1 lets a later format resume at the shorter time. If no format is running the
            // function succeeds without doing anything.
            d.bg_status = 1;
            if (cdb[1] & 0x01)
                start_busy(d, 7, d.time_stop);
        }
        return kOk;
    case 1: {
        if (kind != Kind::WriteOnce && d.profile != 0x14)
            return kInvalidField;
        Track* t = d.track(get16(cdb + 4));
        if (!t)
            return kInvalidField;
        close_track(d, *t);
        return kOk;
    }
    case 2:
        if (kind == Kind::PlusRw)
            return kOk;  // the lead-out of a DVD+RW
        if (d.profile == 0x13) {
            // Closing is possible once, from the incomplete state that a quick or grown format
            // leaves; a second attempt is a sequence error.
            if (d.disc_status != 1)
                return kSequence;
            d.disc_status = 2;
            return kOk;
        }
        if (d.profile == 0x11 || d.profile == 0x15 || d.profile == 0x14) {
            close_disc(d);
            return kOk;
        }
        return kInvalidField;
    case 5:
    case 6:
        // Each of these two functions belongs to one write-once profile: 6 to 0x1B and 5 to 0x2B.
        if ((function == 6 && d.profile != 0x1B) || (function == 5 && d.profile != 0x2B))
            return kInvalidField;
        close_disc(d);
        return kOk;
    default:
        return kInvalidField;
    }
}

// The model's own table of the commands it answers: direction and transfer length as the
// command block gives them.
const Command kCommands[] = {
    {0x00, "TEST UNIT READY", Dir::None, Len::None, false, cmd_test_unit_ready},
    {0x03, "REQUEST SENSE", Dir::Read, Len::Byte4, false, cmd_request_sense},
    {0x04, "FORMAT UNIT", Dir::Write, Len::FormatList, true, cmd_format_unit},
    {0x12, "INQUIRY", Dir::Read, Len::Byte4, false, cmd_inquiry},
    {0x1B, "START STOP UNIT", Dir::None, Len::None, false, cmd_start_stop},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL", Dir::None, Len::None, false, cmd_prevent_allow},
    {0x23, "READ FORMAT CAPACITIES", Dir::Read, Len::Bytes78, true, cmd_read_format_capacities},
    {0x25, "READ CAPACITY", Dir::Read, Len::Fixed8, true, cmd_read_capacity},
    {0x28, "READ(10)", Dir::Read, Len::Blocks10, true, cmd_read},
    {0x2B, "SEEK(10)", Dir::None, Len::None, true, cmd_seek},
    {0x35, "SYNCHRONIZE CACHE", Dir::None, Len::None, true, cmd_sync_cache},
    {0x43, "READ TOC/PMA/ATIP", Dir::Read, Len::Bytes78, true, cmd_read_toc},
    {0x46, "GET CONFIGURATION", Dir::Read, Len::Bytes78, false, cmd_get_configuration},
    {0x4A, "GET EVENT STATUS NOTIFICATION", Dir::Read, Len::Bytes78, false, cmd_get_event},
    {0x51, "READ DISC INFORMATION", Dir::Read, Len::Bytes78, true, cmd_read_disc_information},
    {0x52, "READ TRACK INFORMATION", Dir::Read, Len::Bytes78, true, cmd_read_track_information},
    {0x53, "RESERVE TRACK", Dir::None, Len::None, true, cmd_reserve_track},
    {0x54, "PERFORM OPC", Dir::None, Len::None, true, cmd_perform_opc},
    {0x55, "MODE SELECT(10)", Dir::Write, Len::Bytes78, false, cmd_mode_select},
    {0x5A, "MODE SENSE(10)", Dir::Read, Len::Bytes78, false, cmd_mode_sense},
    {0x5B, "CLOSE TRACK/SESSION", Dir::None, Len::None, true, cmd_close},
    {0xA1, "BLANK", Dir::None, Len::None, true, cmd_blank},
    {0xA8, "READ(12)", Dir::Read, Len::Blocks12, true, cmd_read},
    {0xAA, "WRITE(12)", Dir::Write, Len::Blocks12, true, cmd_write},
    {0xAC, "GET PERFORMANCE", Dir::Read, Len::Performance, true, cmd_get_performance},
    {0xAD, "READ DISC STRUCTURE", Dir::Read, Len::Bytes89, true, cmd_read_disc_structure},
    {0xB6, "SET STREAMING", Dir::Write, Len::Bytes910, true, cmd_set_streaming},
    {0xBB, "SET CD SPEED", Dir::None, Len::None, false, cmd_set_cd_speed},
    {0xBF, "SEND DISC STRUCTURE", Dir::Write, Len::Bytes89, true, cmd_send_disc_structure},
};

const char* dir_name(int dir)
{
    switch (dir) {
    case CGC_DATA_WRITE: return "write";
    case CGC_DATA_READ: return "read";
    case CGC_DATA_NONE: return "none";
    default: return "unknown";
    }
}

// Gives the start address for commands that have one. For the rest it returns false and leaves
// *lba alone, and a fault limited to a block range then does not match.
bool lba_of(const uint8_t* cdb, uint32_t* lba)
{
    switch (cdb[0]) {
    case 0x28: case 0xA8: case 0xAA: case 0x2B:
        *lba = get32(cdb + 2);
        return true;
    default:
        return false;
    }
}

// The fault that answers this command instead of the drive, or null.
Fault* matching_fault(Drive& d, const uint8_t* cdb)
{
    uint32_t lba = 0;
    bool has_lba = lba_of(cdb, &lba);
    Fault* firing = nullptr;
    for (Fault& f : d.faults) {
        if (f.opcode >= 0 && f.opcode != cdb[0])
            continue;
        // Just the start address is compared; a transfer that begins before the range and runs
        // into it does not match.
        if (f.has_lba && (!has_lba || lba < f.lba_first || lba > f.lba_last))
            continue;
        uint64_t n = ++f.seen;  // every fault counts every command it matches
        uint64_t first = f.nth ? f.nth : 1;
        // The first fault in file order wins, but the loop goes on so that later ones keep
        // counting. "nth 3 count 2" fires on the third and fourth match: n must be at least 3 and
        // below 5.
        if (!firing && n >= first && (f.count == 0 || n < first + f.count))
            firing = &f;
    }
    return firing;
}

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

void fill_sense(cdrom_generic_command* cgc, const Result& r)
{
    // The caller may pass no sense buffer; the values then remain available through REQUEST SENSE.
    if (!cgc->sense)
        return;
    uint8_t s[64] = {};
    // Without key and code the copy is all zeros, which is how a "nosense" failure reaches the
    // caller.
    if (r.key || r.asc) {
        s[0] = 0x70;
        s[2] = r.key;
        s[7] = 10;
        s[12] = r.asc;
        s[13] = r.ascq;
        if (r.progress) {
            s[15] = 0x80;
            put16(&s[16], r.progress_value);
        }
    }
    // Copies the full 64 bytes of the kernel's sense structure.
    memcpy(cgc->sense, s, sizeof s);
}

// Advances the drive's own time: finished operations end, background formatting completes.
bool tick(Drive& d)
{
    // send_packet calls this before the command is handled, so the handler sees operations that
    // have ended as ended. The return value tells the caller to save the state even if the command
    // then fails.
    uint64_t now = model_now();
    bool changed = false;
    if (d.busy_ascq && now >= d.busy_until) {
        d.busy_ascq = 0;
        changed = true;
    }
    if (d.bg_status == 2 && now >= d.bg_done_at) {
        d.bg_status = 3;
        changed = true;
    }
    return changed;
}

// Takes one packet command through the drive: size limit, passing of time, check against the
// command table, faults, readiness and then the handler. Failures come back as -1 with EIO and
// sense data, as through the kernel's packet interface.
int send_packet(Drive& d, cdrom_generic_command* cgc)
{
    const uint8_t* cdb = cgc->cmd;
    const Command* c = nullptr;
    for (const Command& k : kCommands)
        if (k.opcode == cdb[0])
            c = &k;
    std::string what = c ? c->name : "unknown";
    char head[320];
    // Parameter lists sent to the drive are short; the log keeps them for the checks.
    std::string sent = cgc->data_direction == CGC_DATA_WRITE && cgc->buffer && cgc->buflen <= 64
                           ? " data=" + hex(cgc->buffer, cgc->buflen)
                           : "";
    snprintf(head, sizeof head, "%s %02X %s cdb=%s dir=%s len=%u timeout=%d%s", d.name.c_str(), cdb[0], what.c_str(),
             hex(cdb, 12).c_str(), dir_name(cgc->data_direction), cgc->buflen, cgc->timeout, sent.c_str());
    // Refused ahead of the drive: the state, the fault counters and the sense data stay as they
    // were.
    if (cgc->buflen > d.limit) {
        log_line("disc", "%s -> refused: transfer above the limit of %u bytes", head, d.limit);
        errno = EINVAL;
        return -1;
    }
    bool changed = tick(d);
    Result r;
    std::vector<uint8_t> data;
    const char* mismatch = nullptr;
    if (!c) {
        // An opcode missing from the table gives "invalid command operation code".
        r = sense(5, 0x20, 0);
    } else {
        Dir dir = cgc->data_direction == CGC_DATA_READ    ? Dir::Read
                  : cgc->data_direction == CGC_DATA_WRITE ? Dir::Write
                                                          : Dir::None;
        uint32_t expected = expected_length(*c, cdb);
        // A command with data moves it in its own direction; with none, nothing moves.
        if (dir != c->dir && !(expected == 0 && dir == Dir::None))
            mismatch = "direction";
        else if (cgc->buflen != expected)
            mismatch = "length";
        else if (expected && !cgc->buffer)
            mismatch = "buffer";
        if (mismatch)
            r = kInvalidField;
    }
    // Commands refused for a mismatch are not counted by the faults, so "nth" counts well-formed
    // commands.
    Fault* fault = (c && !mismatch) ? matching_fault(d, cdb) : nullptr;
    if (c)
        d.command_counts[cdb[0]]++;
    // The log line is written first, as nothing after raise runs. The handler has not run, so the
    // medium is as the previous command left it.
    if (fault && fault->action == "kill") {
        log_line("disc", "%s -> killed", head);
        raise(SIGKILL);
    }
    // Reports success without calling the handler. The reply stays empty, so the caller's buffer
    // is left as it was.
    if (c && !mismatch && fault && fault->action == "ignore") {
        r = kOk;
    } else if (c && !mismatch && fault && fault->action != "short") {
        // A "nosense" failure carries just an errno, while the "sense" action returns the answer
        // built from its line.
        r = fault->action == "nosense" ? Result{0, 0, 0, EIO, false, 0} : fault->answer;
    } else if (c && !mismatch) {
        // A packet command that reaches the drive wakes it from the standby set by drive_cmd.
        d.standby = false;
        if (c->needs_medium)
            r = not_ready(d, model_now());
        if (r.ok()) {
            if (c->dir == Dir::Write)
                data.assign(cgc->buffer, cgc->buffer + cgc->buflen);
            r = c->run(d, cdb, data);
            // Set after each handler, even one that failed. save_state compares the state itself
            // and writes nothing if it is the same.
            changed = true;
        }
    }
    if (!r.ok()) {
        // Remembered for a later REQUEST SENSE, which hands it out and clears it.
        d.last_sense = r;
        fill_sense(cgc, r);
        cgc->stat = 2;
        log_line("disc", "%s -> %s%x/%02x/%02x%s%s", head, r.kernel_errno ? "no sense " : "", r.key, r.asc, r.ascq,
                 mismatch ? " mismatch " : "", mismatch ? mismatch : "");
        if (changed)
            save_state(&d);
        errno = EIO;
        return -1;
    }
    // c is not null here, since an unknown opcode has failed above. A reply longer than the buffer
    // is cut, and one shorter leaves the end of the buffer untouched.
    if (c->dir == Dir::Read && cgc->buffer) {
        size_t n = std::min<size_t>(data.size(), cgc->buflen);
        if (fault && fault->action == "short")
            n = std::min<size_t>(n, fault->short_length);
        memcpy(cgc->buffer, data.data(), n);
    }
    cgc->stat = 0;
    // Saved before the caller learns of the success, so a process killed right afterwards finds
    // the command's effect on the next start.
    if (changed)
        save_state(&d);
    log_line("disc", "%s -> ok%s", head, fault ? " short" : "");
    return 0;
}

// HDIO_DRIVE_CMD: bytes 0-3 command, sector count, feature, data sectors; data after them.
int drive_cmd(Drive& d, uint8_t* args)
{
    if (!args)
        return 0;
    uint8_t command = args[0], nsect = args[1], feature = args[2], count = args[3];
    // The configured abort list goes before the commands handled below, so it can switch off even
    // those.
    bool ok = std::find(d.ide_abort.begin(), d.ide_abort.end(), command) == d.ide_abort.end();
    if (ok) {
        switch (command) {
        case 0xEF:
            if (feature == 0x03) {
                // The low three bits of the sector count are the mode and the upper five its kind:
                // 0x20 for multiword DMA, 0x40 for Ultra DMA. In each word the low byte lists the
                // supported modes and the high byte the selected one. 0x45 asks for Ultra DMA mode
                // 5, which turns 0x043F into 0x203F and clears the multiword selection, as one
                // mode is active at a time.
                uint8_t mode = nsect & 0x07;
                if ((nsect & 0xF8) == 0x20 && mode <= 2 && (d.ide_words[2] & (1 << mode))) {
                    d.ide_words[2] = static_cast<uint16_t>((d.ide_words[2] & 0xFF) | (0x100 << mode));
                    d.ide_words[3] &= 0xFF;
                } else if ((nsect & 0xF8) == 0x40 && (d.ide_words[3] & (1 << mode))) {
                    d.ide_words[3] = static_cast<uint16_t>((d.ide_words[3] & 0xFF) | (0x100 << mode));
                    d.ide_words[2] &= 0xFF;
                } else if ((nsect & 0xF8) != 0x08) {
                    ok = false;
                }
            }
            break;
        case 0xA1:
        case 0xEC: {
            // The identify block is 512 bytes, exactly one sector, so another count is aborted.
            // The caller's buffer must have room for it behind the 4 command bytes.
            if (count != 1) {
                ok = false;
                break;
            }
            uint16_t words[256] = {};
            words[0] = 0x85C0;
            const char model[] = "SIMDISC OPTICAL DRIVE 1";
            // Identify strings put the first character of each pair in the high byte: "SI" becomes
            // 0x5349 in word 27.
            for (size_t i = 0; i < sizeof model - 1; i++)
                words[27 + i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(model[i]) << (i % 2 ? 0 : 8));
            words[49] = d.ide_words[0];
            words[53] = d.ide_words[1];
            words[63] = d.ide_words[2];
            words[88] = d.ide_words[3];
            memcpy(args + 4, words, sizeof words);
            break;
        }
        case 0xE0:
        case 0x94:
            d.standby = true;
            break;
        case 0xE5:
            // The power mode goes back in the byte that held the feature: 0x00 for standby, 0xFF
            // for active.
            args[2] = d.standby ? 0x00 : 0xFF;
            break;
        default:
            ok = false;
        }
    }
    log_line("disc", "%s ide %02X nsect=%02X feature=%02X count=%u -> %s", d.name.c_str(), command, nsect, feature,
             count, ok ? "ok" : "abort");
    // The command bytes are overwritten with the result: status 0x50 or, with the error bit, 0x51,
    // and 0x04 for an aborted command.
    args[0] = ok ? 0x50 : 0x51;
    args[1] = ok ? 0 : 0x04;
    save_state(&d);
    if (!ok) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Drives open in this process, shared by every descriptor on the same node.
struct Drives {
    std::mutex lock;
    // Weak pointers, so that the last closed descriptor destroys the drive and thereby stores its
    // state. The next open reads it from the file again.
    std::map<std::string, std::weak_ptr<Drive>> byName;
};

Drives& drives()
{
    static Drives* d = new Drives;  // never destroyed: threads may still reach it while the process exits
    return *d;
}

std::shared_ptr<Drive> drive_for(const std::string& name)
{
    // Held until the drive is loaded and entered, so two threads that open the same node at once
    // get the same object.
    std::lock_guard<std::mutex> g(drives().lock);
    if (auto d = drives().byName[name].lock())
        return d;
    auto d = std::make_shared<Drive>();
    d->name = name;
    d->state_path = disc_dir() + "/" + name + ".state";
    d->image_path = disc_dir() + "/" + name + ".img";
    // The state file decides whether a drive exists; without it nothing is created.
    if (!load_state(d.get()))
        return nullptr;
    if (d->medium) {
        d->set_defaults();
        bool rom = d->medium->kind == Kind::Rom;
        // A read-only medium needs an existing image, and its absence is no error: reads then give
        // zeros. For writable media a missing image is created.
        d->image = open(d->image_path.c_str(), rom ? O_RDONLY : O_RDWR | O_CREAT, 0644);
        if (d->image < 0 && !rom)
            log_line("disc", "%s: cannot open image %s", name.c_str(), d->image_path.c_str());
        struct stat st;
        // A read-only medium takes its size from the image unless the state file gives a capacity
        // other than the table's: an image of 4 MiB gives 2048 blocks. Track and written range
        // must follow the new size, as set_defaults made them for the old one.
        if (rom && d->image >= 0 && fstat(d->image, &st) == 0 && d->capacity == d->medium->capacity &&
            st.st_size >= static_cast<off_t>(kBlock)) {
            d->capacity = static_cast<uint32_t>(st.st_size / kBlock);
            d->tracks.assign(1, Track{0, d->capacity, 0, 1, false, true, false});
            d->written.clear();
            d->written[0] = d->capacity;
        }
    }
    load_faults(d.get());
    // Writes the defaults just filled in back to the file. It also sets saved, which the
    // destructor needs in order to store the state.
    save_state(d.get());
    drives().byName[name] = d;
    return d;
}

// Time spent inside the drive (benchmarks tell it from the library's own).
std::atomic<uint64_t> g_model_ns{0};

// Adds its own lifetime to g_model_ns when it goes out of scope, so the early returns are counted
// as well.
struct ModelTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~ModelTimer()
    {
        g_model_ns += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    }
};

class DiscNode : public Node {
public:
    explicit DiscNode(std::shared_ptr<Drive> d) : drive_(std::move(d)) {}

    int ioctl(int, unsigned long request, void* arg) override
    {
        // Held for the whole command, since the handlers change tracks, ranges and the side file
        // together. The timer starts after it, so waiting for another thread is not counted.
        std::lock_guard<std::mutex> g(drive_->lock);
        ModelTimer timer;
        if (request == CDROM_SEND_PACKET) {
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            return send_packet(*drive_, static_cast<cdrom_generic_command*>(arg));
        }
        if (request == HDIO_DRIVE_CMD)
            return drive_cmd(*drive_, static_cast<uint8_t*>(arg));
        log_line("disc", "%s ioctl 0x%lx not answered", drive_->name.c_str(), request);
        errno = ENOTTY;
        return -1;
    }

    int fstat(int, struct stat* st) override
    {
        // The descriptor underneath is /dev/null, so a real fstat would show a character device.
        // This one describes a block device with major number 11, the number Linux gives SCSI
        // CD-ROM drives.
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFBLK | 0660;
        st->st_rdev = makedev(11, 0);
        st->st_blksize = kBlock;
        return 0;
    }

private:
    std::shared_ptr<Drive> drive_;
};

}  // namespace

// Affects all drives in the process, since they share the one clock. A finished operation shows up
// when the next command calls tick or not_ready.
void disc_advance(uint32_t ms) { g_advanced += ms; }

double disc_model_seconds() { return static_cast<double>(g_model_ns.load()) / 1e9; }

std::unique_ptr<Node> open_disc(const char* path, int flags, mode_t, int* fd)
{
    // The node's name: the last component of what the path resolves to (/dev/dvd -> cdrom0).
    char resolved[PATH_MAX];
    std::string target = realpath(path, resolved) ? resolved : path;
    std::string name = target.substr(target.rfind('/') + 1);
    std::shared_ptr<Drive> d = name.empty() ? nullptr : drive_for(name);
    if (!d) {
        log_line("disc", "%s: no simulated drive", path);
        errno = ENOENT;
        return nullptr;
    }
    *fd = open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
    if (*fd < 0)
        return nullptr;
    // The node shares ownership of the drive, which lives until its last node is closed.
    return std::make_unique<DiscNode>(std::move(d));
}

}  // namespace sim
