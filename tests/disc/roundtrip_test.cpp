// roundtrip_test.cpp: volumes of an outside tool (genisoimage) made from random trees, opened
// through the library on a simulated DVD+RW, rewritten unchanged and then with one unrelated
// file added, and read back by udfinfo, 7zz and isoinfo: every file and folder of the tree is
// there with its bytes, or the library opened the disc read-only and left it as it was.
//
// DISC_ROUNDTRIP_SEED sets the first seed (fresh each run, printed on failure),
// DISC_ROUNDTRIP_COUNT the number of volumes (30 by default; more by hand).
#include "disc_api.h"
#include "disc_fixture.h"

#include "cfg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

using namespace disc_test;

// A way genisoimage records a tree, with the longest name it keeps and whether the library
// must open it read-only whatever the names (a Joliet tree beside ISO9660 names only).
struct Format {
    const char* options;
    uint32_t maxName;
    bool joliet;   // Joliet names beside a primary tree of 8.3 names
    bool udf;
};
const Format kFormats[] = {
    {"-udf", 254, false, true},
    {"-iso-level 4", 207, false, false},
    {"-J", 64, true, false},
    {"-udf -J", 64, false, true},
    {"-udf -iso-level 4", 207, false, true},
};

// A file of the source tree hidden from every tree of the volume: room before the files.
const std::string kPad = "~pad~";

// Characters every format keeps as they are (no leading or trailing dot or space).
const std::string kInner = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=~. ";
const std::string kEdge = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

struct Tree {
    std::map<std::string, std::string> files;  // path below the root: bytes
    std::set<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> links;  // new name, existing name
    uint32_t longest = 0;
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
        const bool longNames = pick(0, 2) == 0;
        for (int i = 0; i < top; i++) {
            // Mostly names the tree holds; now and then up to the format's limit.
            std::string n = name(pick(1, longNames ? f_.maxName : std::min(f_.maxName, kMaxNameChars)));
            addFile(t, n);
            if (pick(0, 3) == 0)
                addFile(t, swapCase(n));
        }
        addFile(t, name(longNames ? f_.maxName : std::min(f_.maxName, kMaxNameChars)));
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

uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* v = getenv(name);
    return v && *v ? std::stoull(v) : fallback;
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
    const uint64_t count = envNumber("DISC_ROUNDTRIP_COUNT", 30);
    int readOnly = 0, refused = 0, roundTrips = 0;
    for (uint64_t v = 0; v < count && !HasFatalFailure(); v++) {
        const uint64_t seed = first + v;
        const Format& f = kFormats[seed % std::size(kFormats)];
        SCOPED_TRACE("DISC_ROUNDTRIP_SEED=" + std::to_string(seed) + " genisoimage " + f.options);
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
        // genisoimage lays its files right after its own structures, where this library's
        // larger ones do not fit (a sync is then refused, see below). Most volumes get room: a
        // file hidden from every tree whose bytes come first (hidden from UDF through Joliet,
        // whose descriptor -hide-joliet adds: on an ISO9660-only volume that would be a tree of
        // other names).
        auto make = [&](const std::string& options) {
            fs::remove(image());
            return status("genisoimage -quiet " + options + " -o " + image().string() + " " + src.string()) == 0;
        };
        bool room = seed % 4 != 3;
        if (room) {
            const size_t blocks = 3 * (t.files.size() + t.dirs.size()) + 600;
            std::ofstream(src / kPad, std::ios::binary) << std::string(blocks * kBlockSize, 'p');
            std::ofstream(dir_ / "sort") << (src / kPad).string() << " 100\n";
            // genisoimage aborts on some trees with a hidden name (its Joliet sizes go wrong):
            // those are made as they are.
            room = make(std::string(f.options) + " -sort " + (dir_ / "sort").string() + " -hide " + kPad +
                        (f.udf || f.joliet ? " -hide-joliet " + kPad : ""));
            fs::remove(src / kPad);
        }
        if (!room) {
            ASSERT_TRUE(make(f.options)) << runTool("genisoimage -quiet " + std::string(f.options) + " -o " +
                                                    image().string() + " " + src.string());
        }
        const std::string before = readFile(image());

        insert("dvd+rw", "formatted 1\ndisc-status 2\ncapacity 200000\n");
        closeDrive();
        testing::internal::CaptureStderr();
        DvdDisc* d = nullptr;
        int slot = dvdDiscOpen("/dev/cdrom0", 0, &d);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_GE(slot, 0) << said;
        bool mustBeReadOnly = f.joliet || t.longest > kMaxNameChars;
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
        if (!room && synced < 0 && said.find("File Structure overlapped with the 1st file") != std::string::npos) {
            // The tool packed its files right after its own structures, where this library's
            // larger file structure does not fit: the sync is refused and writes nothing.
            EXPECT_EQ(closed, -1);
            EXPECT_TRUE(readFile(image()) == before) << "a refused sync wrote the disc";
            refused++;
            continue;
        }
        ASSERT_EQ(synced, 0) << said;
        ASSERT_EQ(closed, 0) << said;
        expectReadBack(t, "rewritten unchanged");
        roundTrips++;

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
        synced = dvdDiscSync(slot);
        closed = dvdDiscClose(slot);
        said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(synced, 0) << said;
        ASSERT_EQ(closed, 0) << said;
        t.files["zz added file"] = added;
        expectReadBack(t, "one file added");
    }
    // Most volumes have room for a sync: a run that rewrote none tested no sync at all.
    if (count >= 20) {
        EXPECT_GT(roundTrips, 0) << "no volume was rewritten";
    }
    printf("seeds %llu-%llu: %d rewritten and read back, %d read-only, %d syncs refused\n",
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count - 1), roundTrips,
           readOnly, refused);
}

}  // namespace
