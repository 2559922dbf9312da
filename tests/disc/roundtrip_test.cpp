// roundtrip_test.cpp: volumes of outside tools (genisoimage: UDF, ISO9660:1999, level 3,
// Joliet, Rock Ridge; xorriso: plain, Rock Ridge, Joliet, two sessions) made from random trees (names in every character the formats take, at
// and past each limit, case twins, hard links, deep chains at and past the readers' depth),
// opened through the library on a medium of the drive model (DVD+RW, DVD-RAM, restricted-
// overwrite DVD-RW, DVD-ROM), rewritten unchanged and then with one unrelated file added, and
// read back by udfinfo, 7zz and isoinfo: every file and folder the volume held is there with
// its bytes and its links, or the library opened the disc read-only and left it as it was.
//
// DISC_ROUNDTRIP_SEED sets the first seed (fresh each run, printed), DISC_ROUNDTRIP_COUNT the
// number of volumes (24 by default, two in three rewritten on average; more by hand).
#include "disc_api.h"
#include "disc_fixture.h"

#include "cfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

using namespace disc_test;

// A way a tool records a tree, with the longest name the format keeps (written here from
// the format: UDF's identifier holds 254 8-bit characters, ISO9660:1999's 207, Joliet's as
// the tools make it 64) and whether the library must open it read-only whatever the names:
// a Joliet tree beside ISO9660 names, Rock Ridge entries beside them.
struct Format {
    const char* options;
    uint32_t maxName;
    bool readOnly;  // names or entries of another tree beside the ISO9660 one
    bool udf;
    bool mangled;   // the ISO9660 names are not the source's (levels 1 to 3 alone)
    const char* tool = "genisoimage";  // or "xorriso" (its mkisofs emulation)
    // Two sessions (xorriso): the first without one top-level folder, the second adds it; the
    // volume descriptors at 16 name the second session's tree, which keeps the first's files.
    bool twoSessions = false;
};
const Format kFormats[] = {
    {"-udf", 254, false, true, false},
    {"-iso-level 4", 207, false, false, false},
    {"-J", 64, true, false, false},
    {"-udf -J", 64, false, true, false},
    {"-udf -iso-level 4", 207, false, true, false},
    {"-iso-level 3", 31, false, false, true},
    {"-udf -R", 254, false, true, false},
    {"-R", 207, true, false, true},
    // xorriso: Rock Ridge unless --norock, level 1 names on the ISO9660 tree.
    {"--norock", 31, false, false, true, "xorriso"},
    {"", 207, true, false, true, "xorriso"},
    {"--norock -J", 64, true, false, true, "xorriso"},
    {"--norock", 31, false, false, true, "xorriso", true},
};
// The longest name the library's tree holds: a UDF identifier of 16-bit characters (254 bytes).
// Longer names open the disc read-only.
constexpr uint32_t kTreeHolds = 254 / 2;
// The deepest level the readers take below the root (the root is level 0).
constexpr int kReadersDepth = 256;
// Media the drive model offers that take another tool's image as it is: written in place, and
// read-only ones (never written).
struct Medium {
    const char* name;
    const char* state;
    bool writable;
};
const Medium kMedia[] = {
    {"dvd+rw", "formatted 1\ndisc-status 2\ncapacity 200000\n", true},
    {"dvd-ram", "capacity 200000\n", true},
    {"dvd-rw-ro", "capacity 200000\n", true},
    {"dvd-rom", "", false},
};

// A file of the source tree hidden from every tree of the volume: room before the files.
const std::string kPad = "~pad~";

// Characters every format keeps as they are (no leading or trailing dot or space).
const std::string kInner = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=~. ;,!#$%&'()@[]^{}";
const std::string kEdge = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

struct Tree {
    std::map<std::string, std::string> files;  // path below the root: bytes
    std::set<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> links;  // new name, existing name
    uint32_t longest = 0;
    int depth = 0;  // of the deep chain, when there is one
    // Links whose names share one File Entry in the volume as the tool made it (genisoimage
    // records two entries on one extent).
    std::vector<std::pair<std::string, std::string>> sharedEntries;
};

class Generator {
public:
    Generator(uint64_t seed, const Format& f) : rng_(seed), f_(f) {}

    Tree make()
    {
        Tree t;
        std::uniform_int_distribution<int> few(1, 6);
        // Names of every length up to the format's limit, some twinned in another case.
        int top = few(rng_) + 3;
        // Mostly names the tree holds; now and then one at the tree's limit, one past it, or
        // one at the format's limit.
        const uint32_t shortest = std::min(f_.maxName, kTreeHolds);
        for (int i = 0; i < top; i++) {
            std::string n = name(pick(1, shortest));
            addFile(t, n);
            if (pick(0, 3) == 0)
                addFile(t, swapCase(n));
        }
        if (pick(0, 7) == 0) {
            const uint32_t lengths[] = {shortest, std::min(f_.maxName, kTreeHolds + 1), f_.maxName};
            addFile(t, name(lengths[pick(0, 2)]));
        }
        // A deep folder chain of short names (ISO9660 keeps 8 levels).
        std::string path;
        int depth = pick(2, 6);
        for (int d = 0; d < depth; d++) {
            path += (path.empty() ? "" : "/") + name(pick(1, 8));
            if (t.files.count(path) || t.dirs.count(path))
                break;
            t.dirs.insert(path);
            if (pick(0, 1))
                addFile(t, path + "/" + name(pick(1, 12)));
        }
        // Now and then a chain of folders as deep as the readers go, or one deeper.
        if (pick(0, 7) == 0) {
            t.depth = kReadersDepth + static_cast<int>(pick(0, 1));
            std::string deep = "deep";
            if (!taken(t, deep)) {
                for (int level = 1; level <= t.depth; level++) {
                    t.dirs.insert(deep);
                    if (level < t.depth)
                        deep += "/d";
                }
            }
        }
        // A folder of many files, an empty folder.
        std::string many = name(pick(1, 10));
        if (!t.files.count(many) && !t.dirs.count(many)) {
            t.dirs.insert(many);
            int n = pick(0, 1) ? pick(3, 12) : pick(20, 90);
            for (int i = 0; i < n; i++)
                addFile(t, many + "/" + name(pick(1, 16)), true);
        }
        std::string empty = name(pick(1, 10));
        if (!t.files.count(empty) && !t.dirs.count(empty))
            t.dirs.insert(empty);
        // Hard links, in the same folder and across folders.
        std::vector<std::string> existing;
        for (auto& [p, b] : t.files)
            if (!b.empty())
                existing.push_back(p);
        int links = pick(0, 3);
        for (int i = 0; i < links && !existing.empty(); i++) {
            const std::string& target = existing[pick(0, static_cast<uint32_t>(existing.size() - 1))];
            std::string dir = t.dirs.empty() || pick(0, 1) ? "" : *std::next(t.dirs.begin(), pick(0, static_cast<uint32_t>(t.dirs.size() - 1)));
            std::string n = (dir.empty() ? "" : dir + "/") + name(pick(1, 20));
            if (taken(t, n))
                continue;
            t.files[n] = t.files[target];
            t.links.push_back({n, target});
        }
        return t;
    }

private:
    uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }

    std::string name(uint32_t len)
    {
        std::string n;
        for (uint32_t i = 0; i < len; i++) {
            const std::string& set = i == 0 || i + 1 == len ? kEdge : kInner;
            n += set[pick(0, static_cast<uint32_t>(set.size() - 1))];
        }
        // ";" and digits at the end are a version suffix to every reader, not part of a name.
        size_t digits = n.find_last_not_of("0123456789");
        if (digits != std::string::npos && n[digits] == ';')
            n[digits] = '_';
        return n;
    }

    static std::string swapCase(std::string n)
    {
        for (char& c : n)
            c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                            : static_cast<char>(std::toupper(c));
        return n;
    }

    static bool taken(const Tree& t, const std::string& p)
    {
        // Names that differ only in case are distinct; the same name is not.
        return t.files.count(p) || t.dirs.count(p);
    }

    void addFile(Tree& t, const std::string& path, bool small = false)
    {
        if (taken(t, path))
            return;
        static const uint32_t edges[] = {0, 1, 2047, 2048, 2049, 32768, 32769};
        uint32_t size;
        switch (small ? pick(0, 2) : pick(0, 4)) {
        case 0: size = edges[pick(0, 6)]; break;
        case 1: size = pick(0, 5000); break;
        case 2: size = pick(0, 70000); break;
        case 3: size = pick(200000, 1500000); break;  // large
        default: size = 0; break;
        }
        std::string bytes(size, 0);
        for (char& c : bytes)
            c = static_cast<char>(pick(0, 255));
        t.files[path] = bytes;
        size_t slash = path.rfind('/');
        uint32_t last = static_cast<uint32_t>(slash == std::string::npos ? path.size() : path.size() - slash - 1);
        t.longest = std::max(t.longest, last);
    }

    std::mt19937_64 rng_;
    const Format& f_;
};

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int status(const std::string& cmd)
{
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// What an extracted folder holds: files with bytes, folders.
void collect(const fs::path& root, std::map<std::string, std::string>* files, std::set<std::string>* dirs)
{
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory())
            dirs->insert(rel);
        else
            (*files)[rel] = readFile(e.path());
    }
}

// Every file's File Entry block and recorded link count, read from a UDF image by a walk
// written here from ECMA-167 (anchor at 256, main sequence, partition and file set, File
// Entries with short allocation descriptors, File Identifiers): names by path below the root.
struct Entry {
    uint32_t block = 0;
    uint32_t links = 0;
};
std::map<std::string, Entry> udfEntries(const std::string& image)
{
    std::map<std::string, Entry> out;
    auto at = [&](uint64_t block) -> const uint8_t* {
        return (block + 1) * 2048 <= image.size() ? reinterpret_cast<const uint8_t*>(image.data()) + block * 2048 : nullptr;
    };
    auto le16 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); };
    auto le32 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; };
    const uint8_t* anchor = at(256);
    if (!anchor || le16(anchor) != 2)
        return out;
    uint32_t partition = 0, fsd = 0;
    for (uint32_t b = le32(anchor + 20), n = 0; n < 16; n++, b++) {
        const uint8_t* d = at(b);
        if (!d || le16(d) == 8)
            break;
        if (le16(d) == 5)
            partition = le32(d + 188);
        if (le16(d) == 6)
            fsd = le32(d + 252);
    }
    const uint8_t* set = at(partition + fsd);
    if (!set || le16(set) != 256)
        return out;
    std::vector<std::pair<std::string, uint32_t>> work{{"", le32(set + 404)}};
    while (!work.empty()) {
        auto [path, icb] = work.back();
        work.pop_back();
        const uint8_t* fe = at(partition + icb);
        if (!fe || le16(fe) != 261 || (le16(fe + 34) & 7) != 0)
            continue;
        if (!path.empty())
            out[path] = {partition + icb, le16(fe + 48)};
        if (fe[27] != 4)
            continue;
        const uint8_t* ad = fe + 176 + le32(fe + 168);
        uint32_t len = le32(ad) & 0x3FFFFFFF;
        std::string dir;
        for (uint32_t b = 0; b * 2048 < len; b++)
            if (const uint8_t* p = at(partition + le32(ad + 4) + b))
                dir.append(reinterpret_cast<const char*>(p), 2048);
        for (size_t off = 0; off + 38 <= std::min<size_t>(len, dir.size());) {
            const uint8_t* fid = reinterpret_cast<const uint8_t*>(dir.data()) + off;
            uint32_t nameLen = fid[19], iu = le16(fid + 36);
            if (le16(fid) != 257)
                break;
            std::string name;
            const uint8_t* id = fid + 38 + iu;
            for (uint32_t i = 1; nameLen && i < nameLen; i += id[0] == 16 ? 2 : 1)
                name += static_cast<char>(id[0] == 16 ? id[i + 1] : id[i]);
            if (!(fid[18] & 0x08))
                work.push_back({path.empty() ? name : path + "/" + name, le32(fid + 24)});
            off += (38 + iu + nameLen + 3) / 4 * 4;
        }
    }
    return out;
}

uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* v = getenv(name);
    return v && *v ? std::stoull(v) : fallback;
}

// Each file's extent on the ISO9660 side as isoinfo lists it, by path below the root (the
// version and the dot of a name without extension left out).
std::map<std::string, std::string> isoExtents(const std::string& img)
{
    std::map<std::string, std::string> extents;
    std::istringstream listing(runTool("isoinfo -l -i " + img));
    std::string folder;
    for (std::string line; std::getline(listing, line);) {
        if (line.rfind("Directory listing of /", 0) == 0) {
            folder = line.substr(22);
            continue;
        }
        size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || line.size() < close + 3)
            continue;
        std::string name = line.substr(close + 3);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) {
            name.resize(name.size() - 2);
            if (name.size() > 1 && name.back() == '.')
                name.pop_back();
            extents[folder + name] = line.substr(open + 1, close - open - 4);
        }
    }
    return extents;
}

class RoundTripTest : public DiscTest {
protected:
    fs::path image() const { return dir_ / "disc" / "cdrom0.img"; }

    // The tree as udfinfo, 7zz (UDF and ISO9660) and isoinfo read it from the image.
    void expectReadBack(const Tree& want, const std::string& when)
    {
        SCOPED_TRACE(when);
        std::string img = image().string();
        EXPECT_EQ(status("udfinfo " + img), 0) << runTool("udfinfo " + img);
        for (const char* type : {"udf", "iso"}) {
            fs::path out = dir_ / (std::string("x-") + type);
            fs::remove_all(out);
            fs::create_directories(out);
            std::string list = runTool("7zz x -y -t" + std::string(type) + " -o" + out.string() + " " + img);
            std::map<std::string, std::string> files;
            std::set<std::string> dirs;
            collect(out, &files, &dirs);
            EXPECT_EQ(dirs, want.dirs) << type;
            EXPECT_EQ(files.size(), want.files.size()) << type << "\n" << list;
            for (auto& [path, bytes] : want.files) {
                auto got = files.find(path);
                if (got == files.end())
                    ADD_FAILURE() << type << ": " << path << " missing";
                else if (got->second != bytes)
                    ADD_FAILURE() << type << ": " << path << " differs (" << got->second.size() << " bytes, "
                                  << bytes.size() << " wanted)";
            }
        }
        // isoinfo: every path of the tree, files with their version suffix; a few extracted.
        std::set<std::string> listed;
        std::istringstream lines(runTool("isoinfo -f -i " + img));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                listed.insert(line.substr(1));
        std::set<std::string> wanted;
        for (auto& d : want.dirs)
            wanted.insert(d);
        for (auto& [path, bytes] : want.files)
            wanted.insert(path + ";1");
        EXPECT_EQ(listed, wanted);
        // Hard links stay one file: both names record one extent on the ISO9660 side.
        std::map<std::string, std::string> extents = isoExtents(img);
        for (auto& [name, target] : want.links) {
            EXPECT_TRUE(extents.count(name) && extents[name] == extents[target])
                << name << " and " << target << " are not one file";
        }
        // On the UDF side they share one File Entry, which counts every name it has.
        std::map<std::string, Entry> entries = udfEntries(readFile(image()));
        std::map<uint32_t, uint32_t> names;
        for (auto& e : entries)
            names[e.second.block]++;
        for (auto& [path, bytes] : want.files) {
            auto e = entries.find(path);
            if (e == entries.end())
                ADD_FAILURE() << "udf: no File Entry for " << path;
            else
                EXPECT_EQ(e->second.links, names[e->second.block]) << path << ": link count";
        }
        for (auto& [name, target] : want.sharedEntries)
            EXPECT_EQ(entries[name].block, entries[target].block) << name << " and " << target << " are two File Entries";
        int n = 0;
        for (auto& [path, bytes] : want.files) {
            if (n++ % 17)
                continue;
            EXPECT_EQ(runTool("isoinfo -i " + img + " -x " + quoted("/" + path + ";1") + " 2>/dev/null"), bytes)
                << "isoinfo -x " << path;
        }
    }
};

TEST_F(RoundTripTest, VolumesOfOtherToolsKeepEverythingTheyHoldOrOpenReadOnly)
{
    const uint64_t first = envNumber("DISC_ROUNDTRIP_SEED", std::random_device{}());
    const uint64_t count = envNumber("DISC_ROUNDTRIP_COUNT", 24);
    int readOnly = 0, refused = 0, roundTrips = 0, isoRefused = 0;
    for (uint64_t v = 0; v < count && !HasFatalFailure(); v++) {
        const uint64_t seed = first + v;
        // Mostly formats and media the library rewrites; one volume in six of a read-only kind.
        std::mt19937_64 draw(seed ^ 0x5eedu);
        std::vector<const Format*> kinds[2];
        for (const Format& k : kFormats)
            kinds[k.readOnly].push_back(&k);
        const bool readOnlyKind = draw() % 6 == 0;
        const Format& f = *kinds[readOnlyKind][draw() % kinds[readOnlyKind].size()];
        const Medium& m = readOnlyKind && draw() % 2 ? kMedia[3] : kMedia[draw() % 3];
        SCOPED_TRACE("DISC_ROUNDTRIP_SEED=" + std::to_string(seed) + " " + f.tool + " " + f.options +
                     (f.twoSessions ? " (two sessions)" : "") + " on " + m.name);
        Tree t = Generator(seed, f).make();
        fs::path src = dir_ / "tree";
        fs::remove_all(src);
        fs::create_directories(src);
        for (auto& d : t.dirs)
            fs::create_directories(src / d);
        for (auto& [path, bytes] : t.files) {
            bool linked = false;
            for (auto& l : t.links)
                linked = linked || l.first == path;
            if (!linked)
                std::ofstream(src / path, std::ios::binary) << bytes;
        }
        for (auto& [name, target] : t.links)
            fs::create_hard_link(src / target, src / name);
        // The tools lay their files right after their own structures, where this library's
        // larger ones do not fit (a sync is then refused, see below). Most volumes get room: a
        // file hidden from every tree whose bytes come first (hidden from UDF through Joliet,
        // whose descriptor genisoimage's -hide-joliet adds: on an ISO9660-only volume that
        // would be a tree of other names).
        const bool xorriso = std::string(f.tool) == "xorriso";
        auto make = [&](const std::string& options) {
            fs::remove(image());
            return status(std::string(xorriso ? "xorriso -as mkisofs" : "genisoimage") + " -quiet " + options +
                          " -o " + image().string() + " " + src.string()) == 0;
        };
        // Two sessions: one top-level entry waits outside the tree for the second.
        fs::path later;
        fs::remove_all(dir_ / "later");
        if (f.twoSessions) {
            std::vector<fs::path> top;
            for (auto& e : fs::directory_iterator(src))
                top.push_back(e.path().filename());
            std::sort(top.begin(), top.end());
            if (!top.empty()) {
                later = top[draw() % top.size()];
                fs::rename(src / later, dir_ / "later");
            }
        }
        bool room = draw() % 8 != 0;
        if (room) {
            const size_t blocks = 3 * (t.files.size() + t.dirs.size()) + 600;
            std::ofstream(src / kPad, std::ios::binary) << std::string(blocks * kBlockSize, 'p');
            std::ofstream(dir_ / "sort") << (src / kPad).string() << " 100\n";
            // genisoimage aborts on some trees with a hidden name (its Joliet sizes go wrong):
            // those are made as they are.
            const bool joliet = f.udf || f.readOnly || std::string(f.options).find("-J") != std::string::npos;
            room = make(std::string(f.options) +
                        (xorriso ? " --sort-weight 100 /" + kPad : " -sort " + (dir_ / "sort").string()) +
                        " -hide " + kPad + (joliet && (!xorriso || f.readOnly) ? " -hide-joliet " + kPad : ""));
            fs::remove(src / kPad);
        }
        if (!room) {
            ASSERT_TRUE(make(f.options)) << runTool(std::string(xorriso ? "xorriso -as mkisofs" : "genisoimage") +
                                                    " -quiet " + f.options + " -o " + image().string() + " " +
                                                    src.string());
        }
        if (!later.empty()) {
            // xorriso grows a volume in a file as on a medium written in place: the second
            // session goes after the first, its descriptors also at 16.
            fs::rename(dir_ / "later", src / later);
            const std::string second = "xorriso -dev stdio:" + image().string() + " -rockridge off -map " +
                                       quoted((src / later).string()) + " " + quoted("/" + later.string()) +
                                       " -commit";
            ASSERT_EQ(status(second), 0) << runTool(second);
        }
        const std::string before = readFile(image());
        // A path the volume records twice as readers list it (a file "S.;1" beside a folder "S",
        // as xorriso's second session may name a level 1 entry beside the first's): the tree
        // takes no duplicate, the disc opens read-only.
        bool twice = false;
        {
            // The tree is what the volume holds as its readers see it: genisoimage maps some
            // characters itself (";" to "_" in UDF, ISO9660 names of levels 1 to 3).
            Tree as = t;
            as.files.clear();
            as.dirs.clear();
            as.links.clear();
            fs::path out = dir_ / "x-before";
            fs::remove_all(out);
            fs::create_directories(out);
            runTool("7zz x -y -t" + std::string(f.udf ? "udf" : "iso") + " -o" + out.string() + " " + image().string());
            collect(out, &as.files, &as.dirs);
            std::map<std::string, Entry> made = udfEntries(readFile(image()));
            // Names the tool recorded as two files (two sessions) stay two.
            std::map<std::string, std::string> madeExtents = isoExtents(image().string());
            auto twoFiles = [&](const std::pair<std::string, std::string>& l) {
                return !f.udf && madeExtents.count(l.first) && madeExtents.count(l.second) &&
                       madeExtents[l.first] != madeExtents[l.second];
            };
            for (auto& l : t.links)
                if (as.files.count(l.first) && as.files.count(l.second) && !twoFiles(l)) {
                    as.links.push_back(l);
                    if (made.count(l.first) && made[l.first].block == made[l.second].block)
                        as.sharedEntries.push_back(l);
                }
            // genisoimage moves folders deeper than ISO9660's eight levels (on both trees
            // unless the ISO9660:1999 tree is the only one): the depth is the volume's.
            as.depth = 0;
            for (auto& dir : as.dirs)
                as.depth = std::max(as.depth, static_cast<int>(std::count(dir.begin(), dir.end(), '/')) + 1);
            // Or deeper on the ISO9660 tree than on the one 7-Zip reads (xorriso leaves paths
            // too long for Joliet out of its Joliet tree).
            std::istringstream iso(runTool("isoinfo -f -i " + image().string()));
            std::set<std::string> listed;
            for (std::string line; std::getline(iso, line);) {
                std::string path = line;
                if (path.size() > 2 && path.compare(path.size() - 2, 2, ";1") == 0) {
                    path.resize(path.size() - 2);
                    if (path.size() > 1 && path.back() == '.')
                        path.pop_back();
                }
                twice = twice || !listed.insert(path).second;
                const bool file = line.size() > 2 && line.compare(line.size() - 2, 2, ";1") == 0;
                as.depth = std::max(as.depth, static_cast<int>(std::count(line.begin(), line.end(), '/')) - file);
            }
            t = as;
        }

        insert(m.name, m.state);
        closeDrive();
        testing::internal::CaptureStderr();
        DvdDisc* d = nullptr;
        int slot = dvdDiscOpen("/dev/cdrom0", 0, &d);
        std::string said = testing::internal::GetCapturedStderr();
        if (t.depth > kReadersDepth) {
            // Deeper than the readers go: the disc does not open, or opens read-only.
            EXPECT_TRUE(slot < 0 || d->appendable == 0) << said;
            if (slot >= 0) {
                testing::internal::CaptureStderr();
                dvdDiscSetPending(slot, kPendingFileSystem);
                EXPECT_EQ(dvdDiscSync(slot), -1);
                dvdDiscClose(slot);
                testing::internal::GetCapturedStderr();
            }
            EXPECT_TRUE(readFile(image()) == before) << "a disc too deep was written";
            readOnly++;
            continue;
        }
        ASSERT_GE(slot, 0) << said;
        bool mustBeReadOnly = f.readOnly || t.longest > kTreeHolds || !m.writable || twice;
        if (mustBeReadOnly)
            EXPECT_EQ(d->appendable, 0) << "longest name " << t.longest;
        else
            EXPECT_EQ(d->appendable, 1) << said;

        if (!d->appendable) {
            // Read-only: nothing is taken, nothing is written.
            testing::internal::CaptureStderr();
            EXPECT_EQ(dvdFileOpen(slot, "/added", "w", 100000, 0, 0, 0), nullptr);
            EXPECT_EQ(dvdFileOpen(slot, "/added", "d", 0, 0, 0, 0), nullptr);
            dvdDiscSetPending(slot, kPendingFileSystem);
            EXPECT_EQ(dvdDiscSync(slot), -1);
            EXPECT_EQ(dvdLastError, 12);
            dvdDiscClose(slot);
            testing::internal::GetCapturedStderr();
            readOnly++;
            EXPECT_TRUE(readFile(image()) == before) << "a read-only disc was written";
            continue;
        }
        // Rewritten as read, then with one file added.
        testing::internal::CaptureStderr();
        dvdDiscSetPending(slot, kPendingFileSystem);
        int synced = dvdDiscSync(slot);
        int closed = dvdDiscClose(slot);
        said = testing::internal::GetCapturedStderr();
        // On an ISO9660-only volume genisoimage keeps its files right after its structures
        // whatever the sort says, where the UDF descriptors go: a sync would write over them
        // before its switch, and is refused.
        const bool isoOnlyRefused = !f.udf && said.find("nothing written") != std::string::npos;
        if (synced < 0 && ((!room && said.find("File Structure overlapped with the 1st file") != std::string::npos) ||
                           isoOnlyRefused)) {
            // The tool packed its files right after its own structures, where this library's
            // larger file structure does not fit: the sync is refused and writes nothing.
            EXPECT_EQ(closed, -1);
            EXPECT_TRUE(readFile(image()) == before) << "a refused sync wrote the disc";
            refused++;
            isoRefused += room && isoOnlyRefused;
            continue;
        }
        ASSERT_EQ(synced, 0) << said;
        ASSERT_EQ(closed, 0) << said;
        expectReadBack(t, "rewritten unchanged");
        roundTrips++;
        const std::string rewritten = readFile(image());

        testing::internal::CaptureStderr();
        slot = dvdDiscOpen("/dev/cdrom0", 0, &d);
        said = testing::internal::GetCapturedStderr();
        ASSERT_GE(slot, 0) << said;
        EXPECT_EQ(d->appendable, 1);
        std::string added(5000, 'n');
        added.resize(6144);
        uint32_t loc = static_cast<uint32_t>((before.size() / kBlockSize + 16) / 16 * 16 + 4096);
        testing::internal::CaptureStderr();
        DvdFile* file = dvdFileOpen(slot, "/zz added file", "w", loc, 0, 0, 0);
        ASSERT_NE(file, nullptr) << testing::internal::GetCapturedStderr();
        EXPECT_EQ(dvdFileWrite(added.data(), static_cast<uint32_t>(added.size()), file), added.size());
        EXPECT_EQ(dvdFileClose(file), 0);
        // And a second name for it: one File Entry counting both.
        EXPECT_EQ(dvdFileLink(slot, "/zz added link", "/zz added file"), 0);
        const std::string unsynced = readFile(image());
        synced = dvdDiscSync(slot);
        closed = dvdDiscClose(slot);
        said = testing::internal::GetCapturedStderr();
        if (synced < 0 && said.find("No free extent") != std::string::npos) {
            // No extent of the medium holds the grown tree clear of the volume just written:
            // refused, the disc as the rewrite left it but for the added file's own blocks past
            // everything, and the volume reads back as it was.
            EXPECT_EQ(closed, -1);
            EXPECT_TRUE(readFile(image()) == unsynced) << "a refused sync wrote the disc";
            const size_t head = static_cast<size_t>(loc) * kBlockSize;
            std::string was = rewritten;
            was.resize(std::max(was.size(), head), 0);
            EXPECT_TRUE(unsynced.substr(0, head) == was.substr(0, head)) << "the session wrote below its file";
            expectReadBack(t, "a refused sync after the rewrite");
            refused++;
            continue;
        }
        ASSERT_EQ(synced, 0) << said;
        ASSERT_EQ(closed, 0) << said;
        t.files["zz added file"] = t.files["zz added link"] = added;
        t.links.push_back({"zz added link", "zz added file"});
        t.sharedEntries.push_back({"zz added link", "zz added file"});
        expectReadBack(t, "one file added");
    }
    // Most volumes are rewritten (two in three on average; the rest open read-only or have no
    // room): a run of 20 or more that rewrote less than a third drew too few syncs.
    if (count >= 20) {
        EXPECT_GE(roundTrips * 3, static_cast<int>(count) - isoRefused) << "too few volumes were rewritten";
    }
    printf("DISC_ROUNDTRIP_SEED=%llu, %llu volumes: %d rewritten and read back, %d read-only, %d syncs refused\n",
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(count), roundTrips,
           readOnly, refused);
}

}  // namespace
