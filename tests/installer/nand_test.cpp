// nand_test.cpp: NAND installations on the simulated player, checked from outside: the
// description table decoded by this test's own reader, raw images against `tar -xOf`, the
// squashfs partition with unsquashfs, yaffs2 partitions (pages and spare areas cut from the
// flash) with unyaffs, the package copy against the package; and power loss at each step.
#include "flow_cache.h"
#include "package_writers.h"
#include "tar_shapes.h"
#include "player.h"
#include "sweep.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using test::Player;
using test::read_file;
using test::RunResult;
using test::write_file;

namespace fs = std::filesystem;

constexpr uint32_t kFlashSize = 64 << 20;
constexpr uint32_t kErase = 0x20000;
constexpr uint32_t kPage = 2048;
constexpr uint32_t kOob = 64;
constexpr uint32_t kTable = 0x1000000;
constexpr uint32_t kReserved = 0x340000;  // 5 % of 64 MiB in whole blocks, plus one block
constexpr uint32_t kEtcSize = 0x300000;   // the packages' etc partition
constexpr uint32_t kUserSize = 0x400000;  // and their user partition
constexpr int FAILED = 256 - 22;
const char kPackage[] = "/tmp/pk/install.img";

// len bytes of a file from offset (all of it without a length): a flash file is 64 MiB,
// so the checks read what they look at.
std::string slurp(const std::string& path, uint64_t offset = 0, size_t len = SIZE_MAX)
{
    std::string data;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return data;
    if (len == SIZE_MAX)
        len = static_cast<size_t>(lseek(fd, 0, SEEK_END)) - offset;
    data.resize(len);
    ssize_t got = pread(fd, data.data(), len, static_cast<off_t>(offset));
    data.resize(got < 0 ? 0 : static_cast<size_t>(got));
    close(fd);
    return data;
}

uint32_t be32(const std::string& b, size_t at)
{
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

uint32_t le32(const std::string& b, size_t at)
{
    return __builtin_bswap32(be32(b, at));
}

uint32_t byte_sum(const std::string& b)
{
    return std::accumulate(b.begin(), b.end(), 0u, [](uint32_t s, char c) { return s + static_cast<unsigned char>(c); });
}

// The table as the boot code reads it at 16 MiB: header, 48-byte partitions, firmware
// entries of 32 (version 1), 96 (0x11) or 320 (0x21) bytes.
struct Partition {
    unsigned type, flags, count, fs;
    uint32_t length;
    std::string mount;
};

struct Entry {
    unsigned type = 0, flags = 0;
    uint32_t version = 0, target = 0, offset = 0, length = 0, paddings = 0, checksum = 0;
    uint32_t hashed_length = 0;
    unsigned hash_flag = 0;
    std::string hash;
};

struct Table {
    std::string magic;
    unsigned version = 0;
    uint32_t checksum = 0, computed = 0, area = 0;
    std::vector<Partition> partitions;
    std::vector<Entry> entries;
    bool lists_ok = false;

    const Entry* find(unsigned type) const
    {
        for (const Entry& e : entries)
            if (e.type == type)
                return &e;
        return nullptr;
    }
    const Entry* find_at(uint32_t offset) const
    {
        for (const Entry& e : entries)
            if (e.offset == offset)
                return &e;
        return nullptr;
    }
    const Partition* mounted(const std::string& mount) const
    {
        for (const Partition& p : partitions)
            if (p.mount == mount)
                return &p;
        return nullptr;
    }
};

// table: the flash's bytes from 16 MiB on (at least the table area).
Table read_table(const std::string& table)
{
    Table t;
    std::string h = table.substr(0, 32);
    t.magic = h.substr(0, 8);
    t.checksum = be32(h, 8);
    t.version = static_cast<unsigned char>(h[12]);
    t.area = be32(h, 20);
    uint32_t part_len = be32(h, 24), fw_len = be32(h, 28);
    size_t size = t.version == 1 ? 32 : t.version == 0x11 ? 96 : t.version == 0x21 ? 320 : 0;
    if (!size || part_len % 48 || part_len > 6 * 48 || fw_len % size || fw_len > 10 * size)
        return t;
    t.lists_ok = true;
    size_t at = 32;
    for (uint32_t i = 0; i < part_len / 48; i++, at += 48) {
        std::string p = table.substr(at, 48);
        std::string mount = p.substr(16, 32);
        t.partitions.push_back({static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
                                static_cast<unsigned char>(p[6]), static_cast<unsigned char>(p[7]), be32(p, 2),
                                mount.substr(0, mount.find('\0'))});
    }
    for (uint32_t i = 0; i < fw_len / size; i++, at += size) {
        std::string e = table.substr(at, size);
        Entry x;
        x.type = static_cast<unsigned char>(e[0]);
        x.flags = static_cast<unsigned char>(e[1]);
        x.version = be32(e, 2);
        x.target = be32(e, 6);
        x.offset = be32(e, 10);
        x.length = be32(e, 14);
        x.paddings = be32(e, 18);
        x.checksum = be32(e, 22);
        if (size == 320) {
            x.hashed_length = le32(e, 32);
            x.hash_flag = static_cast<unsigned char>(e[36]);
            std::string hash = e.substr(37, 256);
            x.hash = hash.substr(0, hash.find('\0'));
        }
        t.entries.push_back(x);
    }
    // Raw area 0 counts 3 entries and its files, and the list length counts the same, also
    // when an image is missing and not stored: the stored raw entries are found by type.
    size_t stored = 0;
    for (int last = -1; stored < t.entries.size() && stored < 5; stored++) {
        static const std::map<unsigned, int> raw_slot = {{2, 0}, {3, 1}, {4, 2}, {10, 3}, {11, 4}};
        auto slot = raw_slot.find(t.entries[stored].type);
        if (slot == raw_slot.end() || slot->second <= last)
            break;
        last = slot->second;
    }
    for (size_t i = 1; i < t.partitions.size(); i++)
        stored += t.partitions[i].count;
    if (stored < t.entries.size()) {
        t.entries.resize(stored);
        at = 32 + part_len + stored * size;
    }
    t.computed = byte_sum(table.substr(12, at - 12));
    return t;
}

std::string member(const std::string& package, const std::string& name, bool lzma = false)
{
    RunResult r = test::run({"tar", lzma ? "--lzma" : "--no-auto-compress", "--no-unquote", "-xOf", package, "--", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The flash tools a package carries: the stand-ins, without their debugging sections.
const std::string& tool_dir()
{
    static test::TempDir dir;
    static bool made = false;
    if (!made) {
        for (const char* tool : {"nandwrite", "flash_erase", "mkyaffs2image"}) {
            RunResult r = test::run({"strip", "-o", dir.path() + "/" + tool, test::bin_dir() + "/" + tool});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        made = true;
    }
    return dir.path();
}

// Builds a yaffs2 image of files with the stand-in builder (a test tool, not the installer).
std::string yaffs2_image(const std::string& work, const std::map<std::string, std::string>& files)
{
    fs::remove_all(work + "/ytree");
    for (const auto& [path, text] : files)
        write_file(work + "/ytree/" + path, text);
    fs::create_directories(work + "/ytree");
    fs::create_directories(work + "/ysim/log");
    std::string image = work + "/image.yaffs2";
    RunResult r = test::run({"env", "PLAYER_SIM_DIR=" + work + "/ysim", tool_dir() + "/mkyaffs2image", work + "/ytree",
                             image, "all-root"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(image);
}

std::string files_key(const std::map<std::string, std::string>& files)
{
    std::string key;
    for (const auto& [path, text] : files)
        key += std::to_string(path.size()) + ":" + path + std::to_string(text.size()) + ":" + text;
    return key;
}

// What a NAND package carries; each part can be left out or changed.
struct NandPackage {
    std::string kernel = "package2/vmlinux.bin@1M";
    std::string audio = "package2/audio.bin@300K";
    std::string video = "package2/video.bin@200K";
    std::string audio_file;  // e.g. "package2/sound.bin@100K"
    std::string video_file;
    enum Etc { TARBALL, IMAGE, NONE } etc = TARBALL;
    std::map<std::string, std::string> etc_files = {{"conf/player.conf", "volume=3\n"},
                                                    {"quelmaris/from-package", "package\n"}};
    std::string etc_min = "0x300000";
    bool resource = true;  // a yaffs2 Resource image
    std::string root_members = "squash";  // "squash", "yaffs2" or "" (no root image)
    std::string root_suffix;              // added to the root member's name, not to its fileName
    std::string user_min = "0x400000";    // "" for no user partition, "0" for all the room left
    bool secure_boot = false;
    std::string kernel_hash, root_hash;
    std::string xml;  // replaces the generated configuration when set
    std::vector<std::string> extra;
    bool tools = true;

    static std::string image(const std::string& type, const std::string& file, const std::string& body = "")
    {
        return "<image type=\"" + type + "\">" + (file.empty() ? "" : "<fileName>" + file + "</fileName>") + body +
               "</image>";
    }

    static std::string name_of(const std::string& m) { return m.substr(0, std::min(m.find_first_of("@=~%"), m.find("->"))); }

    std::string configuration() const
    {
        if (!xml.empty())
            return xml;
        std::string c = "<packageFile><info><company>Z</company><version>0.0.1</version></info>"
                        "<package><flash/></package><package><nand" +
                        std::string(secure_boot ? " secureboot=\"y\"" : "") + ">";
        if (!kernel.empty())
            c += image("linuxKernel", name_of(kernel),
                       "<targetAddress>0x80100000</targetAddress><version>0x12</version>" +
                           (kernel_hash.empty() ? "" : "<kovasha1_rsa_hashValue>" + kernel_hash + "</kovasha1_rsa_hashValue>"));
        if (!audio.empty())
            c += image("audioKernel", name_of(audio), "<targetAddress>0x81000000</targetAddress>");
        if (!video.empty())
            c += image("videoKernel", name_of(video), "<targetAddress>81800000</targetAddress>");
        if (!audio_file.empty())
            c += image("audioFile", name_of(audio_file), "<targetAddress>0x82000000</targetAddress>");
        if (!video_file.empty())
            c += image("videoFile", name_of(video_file), "<targetAddress>0x83000000</targetAddress>");
        if (etc != NONE)
            c += image("yaffs2", etc == TARBALL ? "package2/etc.tar.bz2" : "package2/etc.yaffs2",
                       "<mountPoint>/usr/local/etc</mountPoint><sizeBytesMin>" + etc_min + "</sizeBytesMin>");
        if (!user_min.empty())
            c += "<image type=\"yaffs2\" userDefined=\"y\"><mountPoint>/usr/local/user</mountPoint><sizeBytesMin>" +
                 user_min + "</sizeBytesMin></image>";
        if (resource)
            c += image("yaffs2", "package2/resource.yaffs2", "<mountPoint>/usr/local/Resource</mountPoint>");
        if (root_members == "squash")
            c += image("squash", "package2/root.sqfs",
                       "<mountPoint>/</mountPoint>" +
                           (root_hash.empty() ? "" : "<kovasha1_rsa_hashValue>" + root_hash + "</kovasha1_rsa_hashValue>"));
        if (root_members == "yaffs2")
            c += image("yaffs2", "package2/root.yaffs2", "<mountPoint>/</mountPoint><hashValue>abc</hashValue>");
        return c + "</nand></package></packageFile>";
    }

    // Everything build() makes the package of.
    std::string describe() const
    {
        std::string d = configuration() + "\n" + files_key(etc_files) + "\n" + root_suffix + (tools ? " tools" : "");
        for (const std::string& m : {kernel, audio, video, audio_file, video_file})
            d += "\n" + m;
        for (const std::string& m : extra)
            d += "\n" + m;
        return d;
    }

    void build(const std::string& out, bool lzma = false) const
    {
        test::TempDir work;
        const std::string& w = work.path();
        write_file(w + "/configuration.xml", configuration());
        // "fwsetup" is what a start from the NAND copy probes the copy for.
        std::vector<std::string> members = {"configuration.xml=" + w + "/configuration.xml", "fwsetup@4K"};
        if (tools)
            for (const char* tool : {"nandwrite", "flash_erase", "mkyaffs2image"})
                members.push_back(std::string(tool) + "=" + tool_dir() + "/" + tool);
        members.push_back("package2/");
        for (const std::string& m : {kernel, audio, video, audio_file, video_file})
            if (!m.empty())
                members.push_back(m);
        // The file-system images, made once per process for all the packages that hold them.
        auto yaffs2 = [](const std::string& what, const std::map<std::string, std::string>& files) {
            return flow_cache::made_once(what + files_key(files), [&files](const std::string& path) {
                test::TempDir y;
                write_file(path, yaffs2_image(y.path(), files));
            });
        };
        if (etc == TARBALL) {
            const std::map<std::string, std::string>& files = etc_files;
            members.push_back("package2/etc.tar.bz2=" + flow_cache::made_once("etc.tar.bz2 " + files_key(files), [&files](const std::string& path) {
                                  test::TempDir e;
                                  for (const auto& [name, text] : files)
                                      write_file(e.path() + "/etc/" + name, text);
                                  EXPECT_EQ(test::run({"tar", "cjf", path, "--mtime=2010-01-01", "-C", e.path() + "/etc", "."}).status, 0);
                              }));
        } else if (etc == IMAGE) {
            members.push_back("package2/etc.yaffs2=" + yaffs2("etc.yaffs2 ", etc_files));
        }
        if (resource)
            members.push_back("package2/resource.yaffs2=" + yaffs2("resource.yaffs2 ", {{"fonts/arial.ttf", std::string(5000, 'f')}}));
        if (root_members == "squash") {
            members.push_back("package2/root.sqfs" + root_suffix + "=" + flow_cache::made_once("root.sqfs", [](const std::string& path) {
                                  test::TempDir sq;
                                  write_file(sq.path() + "/bin/init", "root file system\n");
                                  EXPECT_EQ(test::run({"mksquashfs", sq.path(), path, "-noappend", "-quiet"}).status, 0);
                              }));
        } else if (root_members == "yaffs2") {
            members.push_back("package2/root.yaffs2=" + yaffs2("root.yaffs2 ", {{"bin/init", "yaffs2 root\n"}}));
        }
        members.insert(members.end(), extra.begin(), extra.end());
        test::make_package(out, members, lzma);
    }
};

// A NAND player whose etc partition is mounted and holds the web settings in "quelmaris".
struct NandPlayer {
    enum Quelmaris { FILES, EMPTY, MISSING };

    explicit NandPlayer(uint8_t version = 0x21, Quelmaris q = FILES, const std::string& geometry = "64M:128K:2K:64")
        : player({"--nand", geometry})
    {
        // A fresh state copied from one made once: starting the sandbox costs more than the copy.
        const std::string made = flow_cache::entry("NAND player " + geometry + ", /tmp/pk and /usr/local/etc made",
                                                   [&geometry](const std::string& d) {
                                                       Player fresh({"--nand", geometry});
                                                       EXPECT_EQ(fresh.run({"mkdir", "-p", "/tmp/pk", "/usr/local/etc"}).status, 0);
                                                       flow_cache::copy_state(fresh.state(), d + "/state");
                                                   });
        flow_cache::copy_state(made + "/state", player.state());
        if (version == 1)  // the chip option probe answers 1: no secure table unless asked for
            write_file(player.root() + "/sim/platform.conf", "register 0xb8000318 0x1\nregister 0xb8000304 0x0\n");
        const std::string q_dir = player.root() + "/usr/local/etc/quelmaris";
        if (q != MISSING)
            fs::create_directories(q_dir);
        if (q == FILES) {
            write_file(q_dir + "/sesspas", "admin:secret\n");
            write_file(q_dir + "/from-package", "the player's own\n");
        }
        if (q != MISSING) {
            RunResult r = test::run({"find", q_dir, "-exec", "touch", "-h", "-d", "2011-01-01 00:00:00Z", "{}", "+"});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        boot();
    }

    // What the player's start does: the etc partition is mounted.
    void boot() const
    {
        std::string mounts = read_file(player.root() + "/proc/mounts");
        if (mounts.find(" /usr/local/etc ") == std::string::npos)
            write_file(player.root() + "/proc/mounts", mounts + "/dev/mtdblock/5 /usr/local/etc yaffs2 rw 0 0\n");
    }

    std::string package_path() const { return player.root() + kPackage; }

    RunResult install(const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> command = {"fwsetup"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(kPackage);
        return player.run(command);
    }

    std::string flash(uint64_t offset, size_t len) const { return slurp(player.flash(), offset, len); }
    Table table() const { return read_table(flash(kTable, kErase)); }
    bool erased(uint64_t offset, size_t len) const { return flash(offset, len) == std::string(len, '\xff'); }

    // The yaffs2 image of pages [offset, offset + pages) with their spare areas, unpacked by
    // unyaffs: relative path -> content ("/" ends a folder).
    std::map<std::string, std::string> unyaffs(uint32_t offset, uint32_t pages) const
    {
        std::string data = flash(offset, static_cast<size_t>(pages) * kPage);
        std::string spare = slurp(player.root() + "/sim/mtd/0.oob", offset / kPage * kOob, pages * kOob);
        std::string image;
        for (uint32_t i = 0; i < pages; i++) {
            image += data.substr(static_cast<size_t>(i) * kPage, kPage);
            image += spare.substr(static_cast<size_t>(i) * kOob, kOob);
        }
        test::TempDir out;
        write_file(out.path() + "/image", image);
        RunResult r = test::run({"unyaffs", out.path() + "/image", out.path() + "/tree"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::map<std::string, std::string> files;
        if (!fs::exists(out.path() + "/tree"))
            return files;
        for (const auto& e : fs::recursive_directory_iterator(out.path() + "/tree")) {
            std::string rel = fs::relative(e.path(), out.path() + "/tree").string();
            files[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : read_file(e.path().string());
        }
        return files;
    }

    Player player;
};

// A player of the given chip option with package p installed by a clean run at kPackage: a copy
// of the state the run left, made once for all the tests and test processes that start from it
// (flow_cache.h).
void install_copied(NandPlayer& nand, const NandPackage& p, uint8_t version = 0x21)
{
    const std::string made =
        flow_cache::entry("NAND installation on chip " + std::to_string(version) + " of\n" + p.describe(),
                          [&p, version](const std::string& d) {
                              NandPlayer first(version);
                              p.build(first.package_path());
                              RunResult r = first.install();
                              ASSERT_EQ(r.status, 0) << r.out << r.err;
                              flow_cache::copy_state(first.player.state(), d + "/state");
                          });
    flow_cache::copy_state(made + "/state", nand.player.state());
}

// The etc files a new installation from p must leave: the package's, with the player's
// "quelmaris" carried over when etc was mounted.
std::map<std::string, std::string> expected_etc(const NandPackage& p, NandPlayer::Quelmaris q, bool mounted = true)
{
    std::map<std::string, std::string> files;
    for (const auto& [path, text] : p.etc_files) {
        files[path] = text;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            files[path.substr(0, slash) + "/"] = "";
    }
    if (mounted && q != NandPlayer::MISSING)
        files["quelmaris/"] = "";
    if (mounted && q == NandPlayer::FILES) {
        files["quelmaris/sesspas"] = "admin:secret\n";
        files["quelmaris/from-package"] = "the player's own\n";
    }
    return files;
}

// Checks a complete installation of package p from outside.
void expect_installed(const NandPlayer& nand, const NandPackage& p, unsigned version, bool lzma = false)
{
    const std::string pkg = nand.package_path();
    Table t = nand.table();
    ASSERT_EQ(t.magic, "KELMAR__");
    ASSERT_TRUE(t.lists_ok);
    EXPECT_EQ(t.checksum, t.computed);
    EXPECT_EQ(t.version, version);
    EXPECT_EQ(t.area, kErase);

    // Raw images upwards from the table, each in whole erase blocks, equal to the members.
    uint32_t next = kTable + kErase;
    struct Raw {
        const std::string& member;
        unsigned type;
        uint32_t target;
    } raws[] = {{p.kernel, 2, 0x80100000}, {p.audio, 3, 0x81000000}, {p.video, 4, 0x81800000},
                {p.audio_file, 10, 0x82000000}, {p.video_file, 11, 0x83000000}};
    for (const Raw& r : raws) {
        if (r.member.empty())
            continue;
        std::string name = NandPackage::name_of(r.member);
        SCOPED_TRACE(name);
        const Entry* e = t.find(r.type);
        ASSERT_NE(e, nullptr);
        std::string bytes = member(pkg, name, lzma);
        EXPECT_EQ(e->offset, next);
        EXPECT_EQ(e->length, bytes.size());
        EXPECT_EQ(e->paddings, (bytes.size() + kErase - 1) / kErase * kErase);
        EXPECT_EQ(e->target, r.target);
        EXPECT_EQ(e->flags, 0x80u);
        EXPECT_EQ(e->checksum, 0u);
        EXPECT_TRUE(nand.flash(e->offset, bytes.size()) == bytes) << "image bytes differ";
        next += e->paddings;
    }
    EXPECT_EQ(t.find(2)->version, 0x12u);

    const Entry* reserved = t.find(0);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->offset, kFlashSize - kReserved);
    EXPECT_EQ(reserved->length, kReserved);
    EXPECT_EQ(t.partitions.back().length, kReserved);

    // File systems downwards from the reserved area: etc, user, Resource, root.
    const Partition* etc = t.mounted("/usr/local/etc");
    ASSERT_NE(etc, nullptr);
    const Entry* etc_entry = t.find_at(kFlashSize - kReserved - etc->length);
    ASSERT_NE(etc_entry, nullptr) << "etc lies right below the reserved area";
    EXPECT_EQ(etc_entry->type, 9u);
    EXPECT_EQ(etc_entry->flags, 0u) << "the etc entry has bit 7 clear";
    EXPECT_EQ(etc_entry->paddings, etc->length);
    EXPECT_EQ(etc_entry->length % 2112, 0u);
    uint32_t below = etc_entry->offset;
    if (!p.user_min.empty()) {
        const Partition* user = t.mounted("/usr/local/user");
        ASSERT_NE(user, nullptr);
        const Entry* u = t.find_at(below - user->length);
        ASSERT_NE(u, nullptr);
        below = u->offset;
    }
    if (p.resource) {
        const Partition* res = t.mounted("/usr/local/Resource");
        ASSERT_NE(res, nullptr);
        const Entry* r = t.find_at(below - res->length);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->length, member(pkg, "package2/resource.yaffs2", lzma).size() / 2112 * 2048);
        auto files = nand.unyaffs(r->offset, r->length / kPage);
        EXPECT_EQ(files["fonts/arial.ttf"], std::string(5000, 'f'));
        below = r->offset;
    }
    const Partition* root = t.mounted("/");
    if (p.root_members == "squash") {
        ASSERT_NE(root, nullptr);
        const Entry* r = t.find_at(below - root->length);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, 6u);
        std::string bytes = member(pkg, "package2/root.sqfs", lzma);
        EXPECT_EQ(r->length, bytes.size());
        test::TempDir out;
        write_file(out.path() + "/root.img", nand.flash(r->offset, r->length));
        EXPECT_EQ(test::run({"unsquashfs", "-s", out.path() + "/root.img"}).status, 0);
        RunResult list = test::run({"unsquashfs", "-l", out.path() + "/root.img"});
        EXPECT_NE(list.out.find("bin/init"), std::string::npos) << list.out;
        EXPECT_EQ(t.partitions[0].length, r->offset) << "raw area 0 reaches up to the root file system";
        if (version == 0x21 && !p.root_hash.empty()) {
            EXPECT_EQ(r->hash, p.root_hash.substr(0, 256));
            EXPECT_EQ(r->hash_flag, 1u);
            EXPECT_EQ(r->hashed_length, bytes.size());
        }
    }
    const std::string verdict("Install completed !\0\r\n", 22);
    std::string console = read_file(nand.player.root() + "/sim/log/console.log");
    EXPECT_TRUE(console.size() >= verdict.size() && console.compare(console.size() - verdict.size(), verdict.size(), verdict) == 0);
    EXPECT_NE(nand.player.calls().find("\nreboot\n"), std::string::npos);
}

void expect_etc(const NandPlayer& nand, const std::map<std::string, std::string>& files)
{
    Table t = nand.table();
    const Partition* etc = t.mounted("/usr/local/etc");
    ASSERT_NE(etc, nullptr);
    const Entry* e = t.find_at(kFlashSize - kReserved - etc->length);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(nand.unyaffs(e->offset, e->length / 2112), files);
}

struct KillPoint {
    const char* name;
    const char* call;  // the stand-in call during which the power goes
    int occurrence;
};

// Runs command on the player and kills the whole sandbox once the call log holds the
// occurrence-th line containing call since the start. Answers whether the kill came.
bool run_until(const NandPlayer& nand, const std::vector<std::string>& command, const KillPoint& k)
{
    const std::string log = nand.player.root() + "/sim/log/calls.log";
    const size_t start = read_file(log).size();
    std::vector<std::string> argv = {test::source_dir() + "/tools/player-sandbox", "--state", nand.player.state(),
                                     "--bin", test::bin_dir(), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    bool killed = false;
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        std::string calls = read_file(log);
        int seen = 0;
        for (size_t at = start; (at = calls.find(k.call, at)) != std::string::npos; at++)
            seen++;
        if (seen >= k.occurrence) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Power is off once every process of the player is gone.
    for (int i = 0; i < 500 && kill(-pid, 0) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return killed;
}

// The flash write counter is one for the whole player: writers racing from several
// processes (the real stand-ins: nandwrite, the dd stand-in, flash_erase) are each counted
// exactly once, and what they wrote all lands.
TEST(FlashWriteCounter, WritersRacingFromSeveralProcessesAreEachCountedOnce)
{
    test::Player player({"--nand", "64M:128K:2K:64"});
    player.cut_power_before(0);
    const int rounds = 8, pages = 64;
    RunResult r = player.run({"sh", "-c", R"(
        head -c $((64 * 2112)) /dev/urandom > /tmp/records
        head -c $((64 * 2048)) /dev/urandom > /tmp/pages
        i=1
        while [ $i -le 8 ]; do
            nandwrite -o -s $((0x3a00000 + i * 0x20000)) /dev/mtd/0 /tmp/records || echo "nandwrite -o failed" &
            dd if=/tmp/pages of=/dev/mtdblock/0 bs=2048 seek=$((0x1000 + i * 64)) 2>/dev/null || echo "dd failed" &
            dd if=/tmp/pages of=/dev/mtdblock/0 bs=1 count=4000 seek=$((0x2800000 + i * 4000)) 2>/dev/null || echo "dd failed" &
            dd if=/tmp/pages of=/dev/mtdblock/0 bs=1 count=4000 seek=$((0x2900000 + i * 4000)) 2>/dev/null || echo "dd failed" &
            nandwrite -s $((i * 0x100000 + 0x1000000)) /dev/mtd/0 /tmp/pages || echo "nandwrite failed" &
            flash_erase /dev/mtd/0 $((0x3000000 + i * 0x40000)) 2 || echo "flash_erase failed" &
            wait
            i=$((i + 1))
        done
        cp /tmp/records /tmp/pages /sim/)"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Per round: two nandwrite runs and dd of 64 pages each, two erased blocks, and two dd runs
    // of a byte a write (cheap writes, so that the counter's updates collide).
    EXPECT_EQ(player.flash_writes(), static_cast<uint64_t>(rounds * (3 * pages + 2 + 2 * 4000)));
    const std::string records = read_file(player.root() + "/sim/records");
    const std::string written = read_file(player.root() + "/sim/pages");
    std::string data, spare;
    for (int p = 0; p < pages; p++) {
        data += records.substr(static_cast<size_t>(p) * 2112, kPage);
        spare += records.substr(static_cast<size_t>(p) * 2112 + kPage, kOob);
    }
    for (int i = 1; i <= rounds; i++) {
        SCOPED_TRACE(i);
        // High in the flash: late in the spare-area store that the first round's tools create.
        const uint64_t at = 0x3a00000 + i * 0x20000ull;
        EXPECT_TRUE(slurp(player.flash(), at, data.size()) == data);
        EXPECT_TRUE(slurp(player.root() + "/sim/mtd/0.oob", at / kPage * kOob, spare.size()) == spare);
        EXPECT_TRUE(slurp(player.flash(), (0x1000ull + i * 64) * kPage, written.size()) == written);
        EXPECT_TRUE(slurp(player.flash(), i * 0x100000ull + 0x1000000, written.size()) == written);
        for (uint64_t at : {0x2800000ull, 0x2900000ull})
            EXPECT_TRUE(slurp(player.flash(), at + i * 4000ull, 4000) == written.substr(0, 4000));
    }
}

// A power cut before write k: the writer dies before it, every later writer of any process
// dies before its first write, and a page is programmed with its spare area or not at all.
TEST(FlashWriteCounter, APowerCutStopsEveryLaterWriteAndNeverSplitsAPage)
{
    struct Case {
        const char* name;
        const char* command;  // writes 8 pages or blocks from the start of the flash
        uint64_t cut;
    } cases[] = {
        {"nandwrite, pages with spare areas", "nandwrite -o /dev/mtd/0 /tmp/records", 3},
        {"dd, one page a block", "dd if=/tmp/pages of=/dev/mtdblock/0 bs=2048", 6},
        {"flash_erase", "flash_erase /dev/mtd/0 0 8", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Player player({"--nand", "64M:128K:2K:64"});
        // Pages 0-7 programmed with 0x00 data and spare areas, so that an erase shows.
        RunResult r = player.run({"sh", "-c", R"(
            head -c $((8 * 2112)) /dev/zero > /tmp/zero && nandwrite -o /dev/mtd/0 /tmp/zero &&
            head -c $((8 * 2112)) /dev/urandom | tr '\377' '\001' > /tmp/records &&
            head -c $((8 * 2048)) /dev/zero > /tmp/pages)"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string(c.name) != "flash_erase")
            player.run({"flash_erase", "/dev/mtd/0", "0", "1"});
        const std::string data_before = slurp(player.flash(), 0, 8 * kPage);
        const std::string spare_before = slurp(player.root() + "/sim/mtd/0.oob", 0, 8 * kOob);
        player.cut_power_before(c.cut);
        r = player.run({"sh", "-c", std::string(c.command) + "; echo $?; nandwrite -s 0x100000 /dev/mtd/0 /tmp/pages;"
                                    " echo $?; printf x | dd of=/dev/mtd/0 seek=60000 2>/dev/null; echo $?"});
        EXPECT_EQ(r.out, "137\n137\n137\n") << r.err;
        EXPECT_EQ(player.flash_writes(), c.cut + 2) << "the two later writers were counted, and died";
        EXPECT_TRUE(slurp(player.flash(), 0x100000, kPage) == std::string(kPage, '\xff'));
        EXPECT_TRUE(slurp(player.flash(), 60000 * 512ull, 1) == "\xff");
        const std::string data = slurp(player.flash(), 0, 8 * kPage);
        const std::string spare = slurp(player.root() + "/sim/mtd/0.oob", 0, 8 * kOob);
        const std::string records = read_file(player.root() + "/tmp/records");
        const size_t step = std::string(c.name) == "flash_erase" ? 64 : 1;  // pages a write covers
        for (size_t page = 0; page < 8; page++) {
            SCOPED_TRACE(page);
            const bool done = page / step + 1 < c.cut;
            const std::string d = data.substr(page * kPage, kPage), o = spare.substr(page * kOob, kOob);
            if (!done) {
                EXPECT_TRUE(d == data_before.substr(page * kPage, kPage));
                EXPECT_TRUE(o == spare_before.substr(page * kOob, kOob));
            } else if (std::string(c.name) == "flash_erase") {
                EXPECT_TRUE(d == std::string(kPage, '\xff') && o == std::string(kOob, '\xff'));
            } else if (std::string(c.name) == "dd, one page a block") {
                EXPECT_TRUE(d == std::string(kPage, '\0'));
            } else {
                EXPECT_TRUE(d == records.substr(page * 2112, kPage) && o == records.substr(page * 2112 + kPage, kOob));
            }
        }
    }
}

TEST(NandInstall, NewInstallationOnErasedFlash)
{
    struct Case {
        const char* name;
        uint8_t chip;
        bool lzma, secure;
        unsigned version;
    } cases[] = {
        {"version 1 by the chip option", 1, false, false, 1},
        {"secure boot asked for, lzma package", 1, true, true, 0x21},
        {"version 0x21 by the chip option", 0x21, false, false, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandPlayer nand(c.chip);
        NandPackage p;
        p.secure_boot = c.secure;
        p.kernel_hash = "k-hash";
        p.root_hash = std::string(300, 'r');  // longer than its field: cut at 256
        p.audio_file = "package2/sound.bin@100K";
        p.build(nand.package_path(), c.lzma);
        RunResult r = nand.install(c.lzma ? std::vector<std::string>{"-z", "tarlzma"} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("ERROR: Invaild fw desc table version 0xff\n"), std::string::npos);
        EXPECT_NE(r.out.find("###### image_start_offset fail, table may be error!\n"), std::string::npos);
        expect_installed(nand, p, c.version, c.lzma);
        expect_etc(nand, expected_etc(p, NandPlayer::FILES));
        Table t = nand.table();
        EXPECT_EQ(t.partitions[0].count, 4u) << "kernel, audio, video and the audio file";
        const Entry* sound = t.find(10);
        ASSERT_NE(sound, nullptr);
        // The gap for the package copy follows the audio file: 12 erase blocks and etc.
        EXPECT_EQ(t.find_at(sound->offset + sound->paddings), nullptr);
        if (c.version == 0x21) {
            EXPECT_EQ(t.find(2)->hash, "k-hash");
            EXPECT_EQ(t.find(2)->hash_flag, 0u);
        }
        // The user partition is left erased.
        const Entry* user = t.find_at(t.find_at(kFlashSize - kReserved - kEtcSize)->offset - kUserSize);
        ASSERT_NE(user, nullptr);
        EXPECT_TRUE(nand.erased(user->offset, user->paddings));
    }
}

TEST(NandInstall, EtcFromAYaffs2ImageOrATarballCarriesTheSettingsOver)
{
    struct Case {
        const char* name;
        NandPackage::Etc etc;
        NandPlayer::Quelmaris q;
        bool mounted;
        std::string package;
    } cases[] = {
        {"tarball, settings carried over", NandPackage::TARBALL, NandPlayer::FILES, true, kPackage},
        {"tarball, empty settings folder", NandPackage::TARBALL, NandPlayer::EMPTY, true, kPackage},
        {"tarball, no settings folder", NandPackage::TARBALL, NandPlayer::MISSING, true, kPackage},
        {"tarball, etc not mounted", NandPackage::TARBALL, NandPlayer::FILES, false, kPackage},
        {"yaffs2 image from a USB stick, no copy", NandPackage::IMAGE, NandPlayer::FILES, true,
         "/tmp/usbmounts/sda1/install.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandPlayer nand(0x21, c.q);
        if (!c.mounted)
            write_file(nand.player.root() + "/proc/mounts", "rootfs / rootfs rw 0 0\n");
        write_file(nand.player.root() + "/tmp/etc/left-by-an-earlier-run", "stale");
        NandPackage p;
        p.etc = c.etc;
        fs::create_directories(fs::path(nand.player.root() + c.package).parent_path());
        p.build(nand.player.root() + c.package);
        RunResult r = nand.player.run({"fwsetup", c.package});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (c.etc == NandPackage::IMAGE)
            expect_etc(nand, expected_etc(p, NandPlayer::FILES, false));
        else
            expect_etc(nand, expected_etc(p, c.q, c.mounted));
        // A mounted etc is unmounted before it is erased, copy or not.
        EXPECT_EQ(nand.player.calls().find("umount /usr/local/etc") != std::string::npos, c.mounted);
        EXPECT_EQ(read_file(nand.player.root() + "/proc/mounts").find("/usr/local/etc"), std::string::npos);
    }
}

// A second installation keeps a copy of the package in NAND while it runs: the table page
// names it, -n installs from it, and an interrupted upgrade from it stays an upgrade.
TEST(NandInstall, PackageCopyServesAnInterruptedInstallation)
{
    {
        const bool upgrade = true;  // new installations from the copy: see NandPowerLoss
        NandPlayer nand;
        NandPackage p;
        install_copied(nand, p);
        const std::string package = read_file(nand.package_path());
        Table first = nand.table();
        const Entry* video = first.find(4);
        const uint32_t copy_at = video->offset + video->paddings + 12 * kErase;

        // Stop the next run at its first raw image: the table page is marked, nothing written yet.
        nand.boot();
        std::vector<std::string> command = {"fwsetup"};
        if (upgrade)
            command.insert(command.end(), {"-o", "UPGR____"});
        command.push_back(kPackage);
        ASSERT_TRUE(run_until(nand, command, {"kernel", "package2/vmlinux.bin", 1}));
        std::string page = nand.flash(kTable, 32);
        char magic[9];
        snprintf(magic, sizeof magic, "%.8x", copy_at);
        EXPECT_EQ(page.substr(0, 8), magic) << "the table page names the copy";
        EXPECT_TRUE(nand.flash(copy_at, package.size()) == package) << "the copy is the package, byte for byte";
        EXPECT_EQ(be32(page, 24), 0u);

        // The package is gone from its medium; the copy serves a run with -n.
        fs::remove(nand.package_path());
        nand.boot();
        RunResult r = nand.player.run({"fwsetup", "-n", magic});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Got option: Upgrade") != std::string::npos, upgrade);
        write_file(nand.package_path(), package);
        expect_installed(nand, p, 0x21);
    }
}

TEST(NandInstall, NewImagesNeverOverwriteThePackageCopy)
{
    NandPlayer nand;
    NandPackage p;
    install_copied(nand, p);
    // A kernel 2 MiB longer: the images reach past the gap of 12 erase blocks to the copy.
    NandPackage next = p;
    next.kernel = "package2/vmlinux.bin@3M";
    next.etc_min = "0x600000";  // room for a copy of the larger package
    next.build(nand.package_path());
    nand.boot();
    const size_t calls_before = nand.player.calls().size();
    RunResult r = nand.install();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" reaches the package copy at 0x1340000-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the copy is not used!"), std::string::npos);
    std::string calls = nand.player.calls().substr(calls_before);
    EXPECT_EQ(calls.find("dd if=/dev/mtdblock/0 bs=2048 skip="), std::string::npos) << "nothing read from the copy";
    expect_installed(nand, next, 0x21);

    // Started from a copy that the new images would overwrite, the installation stops first.
    std::fstream f(nand.player.flash(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string package = read_file(nand.package_path());
    f.seekp(0x1340000);
    f.write(package.data(), static_cast<std::streamsize>(package.size()));
    f.close();
    nand.boot();
    r = nand.player.run({"fwsetup", "-n", "01340000"});
    EXPECT_EQ(r.status, FAILED) << r.out;
    EXPECT_NE(r.out.find("would overwrite the package copy"), std::string::npos) << r.out;
    EXPECT_EQ(nand.flash(kTable, 8), "KELMAR__") << "a complete table stays as it is";
}

std::string flash_and_spare(const NandPlayer& nand);

// Installs the package built into nand's player and expects it refused with message, the flash
// and its spare areas as they were.
void expect_refused_unchanged(NandPlayer& nand, const std::string& message)
{
    const std::string before = flash_and_spare(nand);
    RunResult r = nand.install();
    EXPECT_EQ(r.status, FAILED) << r.out;
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    EXPECT_TRUE(flash_and_spare(nand) == before) << "the flash was written";
}

// An image's member is the one of exactly its file name, stored once: a member whose name
// holds another's does not size it, and a member stored twice, or also a folder with members,
// is refused (tar would write them all).
TEST(NandInstall, MembersAreFoundByTheirExactNameAndStoredOnce)
{
    NandPackage base;
    base.xml = base.configuration();
    base.root_members = "";  // the root members come as extras, in the order given
    {
        SCOPED_TRACE("a signature listed before its image");
        NandPlayer nand;
        NandPackage p = base;
        p.extra = {"package2/root.sqfs.sig@1K", "package2/root.sqfs@3M"};
        p.build(nand.package_path());
        RunResult r = nand.install();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Table t = nand.table();
        const Entry* root = t.find(6);
        const Entry* resource = t.find(9);
        ASSERT_TRUE(root && resource);
        EXPECT_EQ(root->length, 3u << 20);
        EXPECT_GE(root->paddings, 3u << 20);
        EXPECT_LE(root->offset + root->paddings, resource->offset) << "root reaches Resource";
        EXPECT_TRUE(nand.flash(root->offset, 3 << 20) == member(nand.package_path(), "package2/root.sqfs"));
    }
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {"stored twice", {"package2/root.sqfs@1K", "package2/root.sqfs@3M"},
         "ERROR: member package2/root.sqfs is stored 2 times in the package!\n"},
        {"only a longer name", {"package2/root.sqfs.old@1K"}, "Can not get package2/root.sqfs image size!\n"},
        // tar -O of the name would write the folder's member first, then the image. The walk
        // reads the folder's own entry without its slash, as tar does: one more copy of the name.
        {"a folder of the same name", {"package2/root.sqfs/", "package2/root.sqfs/a@1K", "package2/root.sqfs@3M"},
         "ERROR: member package2/root.sqfs is stored 2 times in the package!\n"},
        {"a folder of the name without its own entry", {"package2/root.sqfs/a@1K", "package2/root.sqfs@3M"},
         "ERROR: member package2/root.sqfs is also a folder of 1 members in the package!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandPlayer nand;
        NandPackage p = base;
        p.extra = c.extra;
        p.build(nand.package_path());
        expect_refused_unchanged(nand, c.message);
    }
}

// A member tar cannot give whole under its name is refused before the table page is marked,
// with the same words as on NOR: a hard or symbolic link (tar -O gives nothing for it), a
// sparse member (its header sizes the stored chunks, tar -O writes it expanded; the whole
// package is refused at its header), a size of
// 4 GiB or more (the package file is sparse; the walk stops at the member's header).
TEST(NandInstall, MembersTarCannotGiveWholeAreRefusedBeforeTheMark)
{
    struct Case {
        const char* kernel;
        const char* message;
    } cases[] = {
        {"package2/vmlinux.bin=>package2/audio.bin", "ERROR: member package2/vmlinux.bin is a hard link: "},
        {"package2/vmlinux.bin->audio.bin", "ERROR: member package2/vmlinux.bin is a symbolic link: "},
        {"package2/vmlinux.bin~0x50000", ": a header's type is not a file, link or folder!"},
        {"package2/vmlinux.bin%4G+1K", "ERROR: member package2/vmlinux.bin is 4 GiB or larger: "},
        {"package2/vmlinux.bin%4G", "ERROR: member package2/vmlinux.bin is 4 GiB or larger: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        NandPlayer nand;
        NandPackage p;
        p.xml = p.configuration();
        p.kernel = c.kernel;
        p.build(nand.package_path());
        expect_refused_unchanged(nand, c.message);
    }
}

// A package whose image member is in a tar form GNU tar reads apart from a plain member is
// refused before the table page is marked, the flash and its spare areas as they were, with
// the header's block and the reason (the shapes of the NOR test: before, NAND marked the
// flash and then found the member stream short, or wrote a kernel tar never extracts).
TEST(NandInstall, PackagesOutsideThePlainTarFormAreRefusedBeforeTheMark)
{
    using tar_shapes::Shape;
    struct Case {
        Shape shape;
        const char* reason;  // nullptr: tar fails on the package as the configuration is extracted
    } cases[] = {
        {Shape::NameEndsInSlash, "a member that is no folder has a name ending in '/'"},
        {Shape::PosixSparse, "a header's type is not a file, link or folder"},
        // tar takes the audio member for a second kernel.
        {Shape::SparseRecord, "a pax header describes a sparse member"},
        {Shape::RenamedWithDotDot, "a member's name has a '..' component"},
        {Shape::MtimeNotANumber, nullptr},
        {Shape::Base256Checksum, nullptr},
        {Shape::SizePast2To63, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.shape));
        NandPlayer nand;
        NandPackage p;
        const std::string name = c.shape == Shape::RenamedWithDotDot ? "package2/x/../vmlinux.bin" : "package2/vmlinux.bin";
        p.xml = p.configuration();
        p.xml.replace(p.xml.find("package2/vmlinux.bin"), strlen("package2/vmlinux.bin"), name);
        p.build(nand.package_path());
        const std::string member = c.shape == Shape::SparseRecord ? "package2/audio.bin" : "package2/vmlinux.bin";
        const size_t block = tar_shapes::reshape(nand.package_path(), member, c.shape, name);
        ASSERT_NE(block, 0u);
        expect_refused_unchanged(nand, c.reason ? "at block " + std::to_string(block) + ": " + c.reason + "!"
                                                : "Can not extract configuration file");
    }
}

// Every tar writer a package builder may use, in each of its formats, stores a package that
// the walk takes and the installation writes: long names (GNU records, pax paths or ustar
// prefixes) below the member list's 128 bytes, a multi-megabyte kernel, folders and a
// symbolic link among the package2 members.
TEST(NandInstall, PackagesOfEveryTarWriterAreInstalled)
{
    NandPackage p;
    p.kernel = "package2/vmlinux.bin@3M";
    const std::string long_dir = "package2/" + std::string(60, 'l');
    p.extra = {long_dir + "/", long_dir + "/" + std::string(40, 'f') + "@3K", "package2/kernel-link->vmlinux.bin"};
    test::TempDir built;
    p.build(built.path() + "/install.img");
    // Each writer's package is taken by the walk in installer.package; two installations a run.
    for (const package_writers::Writer& w : test::sweep_sample("NAND tar writers", package_writers::all(), 2)) {
        SCOPED_TRACE(w.name);
        NandPlayer nand;
        write_file(nand.package_path(), read_file(built.path() + "/install.img"));
        package_writers::rewrite(nand.package_path(), w);
        RunResult r = nand.install();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Table t = nand.table();
        const Entry* e = t.find(2);
        ASSERT_TRUE(e);
        const std::string kernel = member(nand.package_path(), "package2/vmlinux.bin");
        EXPECT_EQ(kernel.size(), 3u << 20);
        EXPECT_EQ(e->length, kernel.size());
        EXPECT_TRUE(nand.flash(e->offset, e->length) == kernel);
    }
}

// Image names are paths: a name of shell-pattern characters, backslashes or quotes is the
// member of exactly that name, and a name that begins with "-" is no option of tar's.
TEST(NandInstall, ImageNamesArePathsAndNeverOptions)
{
    NandPlayer nand;
    NandPackage p;
    p.xml = p.configuration();
    const std::string kernel = "package2/vmlinux[1].bin", audio = "-package2-a\\b.bin", video = "package2/v? 'x'.bin";
    for (auto [from, to] : {std::pair<std::string, std::string>{"package2/vmlinux.bin", kernel},
                            {"package2/audio.bin", audio}, {"package2/video.bin", video}})
        p.xml.replace(p.xml.find(from), from.size(), to);
    p.kernel = "package2/vmlinux1.bin@1M";
    p.audio = audio + "@300K";
    p.video = video + "@200K";
    p.extra = {kernel + "@700K", "package2/vX 'x'.bin@100K"};
    p.build(nand.package_path());
    RunResult r = nand.install();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Table t = nand.table();
    for (auto [type, name] : {std::pair<unsigned, std::string>{2, kernel}, {3, audio}, {4, video}}) {
        SCOPED_TRACE(name);
        const Entry* e = t.find(type);
        ASSERT_TRUE(e);
        const std::string bytes = member(nand.package_path(), name);
        EXPECT_EQ(e->length, bytes.size());
        EXPECT_TRUE(nand.flash(e->offset, e->length) == bytes);
    }
}

// nandwrite programs a broken last record as one more page: a yaffs2 image that is not whole
// 2112-byte records is refused before anything is written, whichever partition it is for.
TEST(NandInstall, Yaffs2ImagesOfPartialRecordsAreRefused)
{
    const std::string partial = std::to_string(2112 * 200 + 1000);
    struct Case {
        const char* name;
        const char* member;
    } cases[] = {
        {"Resource", "package2/resource.yaffs2"},
        {"root", "package2/root.yaffs2"},
        {"etc", "package2/etc.yaffs2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandPlayer nand;
        NandPackage p;
        p.root_members = "yaffs2";
        p.etc = NandPackage::IMAGE;
        p.xml = p.configuration();
        if (std::string(c.name) == "Resource")
            p.resource = false;
        else if (std::string(c.name) == "root")
            p.root_members = "";
        else
            p.etc = NandPackage::NONE;
        p.extra = {std::string(c.member) + "@" + partial};
        p.build(nand.package_path());
        const std::string before = flash_and_spare(nand);
        RunResult r = nand.install();
        EXPECT_EQ(r.status, FAILED) << r.out;
        EXPECT_NE(r.out.find("ERROR: yaffs2 image " + std::string(c.member) + " (0x" ), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("is not a whole number of 2112-byte pages!"), std::string::npos) << r.out;
        EXPECT_TRUE(flash_and_spare(nand) == before) << "the flash was written";
    }
}

// A run from the NAND copy protects the copy as far as the etc partition may reach: an etc
// size whose rounding would wrap leaves no empty region that new images may cover.
TEST(NandInstall, AnEtcSizeOfFourGigabytesStillProtectsTheCopyARunReads)
{
    NandPlayer nand;
    NandPackage p;
    install_copied(nand, p);
    NandPackage next = p;
    next.video = "";  // no gap above the raw images: nothing else stops the file systems
    next.etc_min = "0xFFFFFFFF";
    next.build(nand.package_path());
    std::fstream f(nand.player.flash(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string package = read_file(nand.package_path());
    f.seekp(0x1340000);
    f.write(package.data(), static_cast<std::streamsize>(package.size()));
    f.close();
    nand.boot();
    const std::string before = flash_and_spare(nand);
    RunResult r = nand.player.run({"fwsetup", "-o", "UPGR____", "-n", "01340000"});
    EXPECT_EQ(r.status, FAILED) << r.out;
    EXPECT_NE(r.out.find("bNandUserPartition was set 1!"), std::string::npos) << "the upgrade stays: " << r.out;
    EXPECT_NE(r.out.find("would overwrite the package copy"), std::string::npos) << r.out;
    EXPECT_TRUE(flash_and_spare(nand) == before) << "the flash was written";
}

TEST(NandUpgrade, KeepsEtcAndTheUserPartition)
{
    struct Case {
        const char* name;
        bool by_magic;
        bool audio;  // without it raw area 0 still counts 3 entries, but only 2 are stored
    } cases[] = {
        {"-o UPGR____", false, true},
        {"UPGR____ left on the flash", true, true},
        {"-o UPGR____, no audio image, etc grows", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool by_magic = c.by_magic;
        NandPlayer nand(1);
        NandPackage p;
        if (!c.audio)
            p.audio = "";
        install_copied(nand, p, 1);
        Table old = nand.table();
        const Partition* etc = old.mounted("/usr/local/etc");
        const Entry* etc_entry = old.find_at(kFlashSize - kReserved - etc->length);
        const Entry* user = old.find_at(etc_entry->offset - kUserSize);
        ASSERT_NE(user, nullptr);
        // The user's data in the user partition.
        std::fstream f(nand.player.flash(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(user->offset + 4096);
        f.write("user data", 9);
        f.close();
        const uint32_t kept_at = user->offset, kept_len = etc_entry->offset + etc_entry->paddings - user->offset;
        const std::string kept_before = nand.flash(kept_at, kept_len);

        // The next package: another kernel, a chip that now asks for version 0x21 tables.
        write_file(nand.player.root() + "/sim/platform.conf", "");
        NandPackage next = p;
        next.kernel = "package2/vmlinux.bin@1200K";
        next.etc_files = {{"conf/other", "x\n"}};
        if (!c.audio)
            next.etc_min = "0x400000";
        next.build(nand.package_path());
        if (by_magic) {
            std::fstream m(nand.player.flash(), std::ios::in | std::ios::out | std::ios::binary);
            m.seekp(kTable);
            m.write("UPGR____", 8);
        }
        nand.boot();
        const size_t calls_before = nand.player.calls().size();
        RunResult r = nand.install(by_magic ? std::vector<std::string>{} : std::vector<std::string>{"-o", "UPGR____"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Got option: Upgrade\n"), std::string::npos);
        Table t = nand.table();
        EXPECT_EQ(t.version, 0x21u);
        EXPECT_EQ(t.checksum, t.computed);
        EXPECT_EQ(t.find(2)->length, 1200u * 1024);
        // etc and the user partition: same places, same bytes, same entries.
        for (const Entry* kept : {etc_entry, user}) {
            const Entry* now = t.find_at(kept->offset);
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(now->length, kept->length);
            EXPECT_EQ(now->paddings, kept->paddings);
            EXPECT_EQ(now->flags, kept->flags);
        }
        EXPECT_TRUE(nand.flash(kept_at, kept_len) == kept_before) << "etc or the user partition changed";
        expect_etc(nand, expected_etc(p, NandPlayer::FILES));
        EXPECT_EQ(nand.player.calls().find("umount", calls_before), std::string::npos) << "etc stays mounted";
    }
}

// An old table whose lists do not read as the installer writes them could hide the etc or
// user partition an upgrade keeps: the upgrade is refused before anything is written.
TEST(NandUpgrade, AnOldTableThatDoesNotReadSoundlyIsRefused)
{
    struct Case {
        const char* name;
        uint32_t at;  // from the table's start
        std::string bytes;
        const char* message;
    } cases[] = {
        // raw, root, Resource, user, etc, reserved: the user partition's count.
        {"a file system counting 2 entries", 32 + 48 * 3 + 6, std::string(1, '\2'), "(entry counts)"},
        {"raw area 0 counting fewer entries than it stores", 32 + 6, std::string(1, '\1'), "(raw area entry count)"},
        {"a partition list of 3 partitions", 24, std::string("\0\0\0\x90", 4), "(entry types)"},
        {"the etc entry no longer a yaffs2 entry", 32 + 48 * 6 + 32 * 6, std::string(1, '\6'), "(entry types)"},
    };
    // One installation; each refused run leaves it as it was but for the bytes changed.
    NandPlayer nand(1);
    NandPackage p;
    install_copied(nand, p, 1);
    Table old = nand.table();
    ASSERT_EQ(old.partitions.size(), 6u);
    ASSERT_EQ(old.entries.size(), 8u);  // kernel, audio, video, root, Resource, user, etc, reserved
    const std::string table = nand.flash(kTable, 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string changed = table;
        changed.replace(c.at, c.bytes.size(), c.bytes);
        std::fstream f(nand.player.flash(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(kTable);
        f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
        f.close();
        nand.boot();
        const std::string before = flash_and_spare(nand);
        RunResult r = nand.install({"-o", "UPGR____"});
        EXPECT_EQ(r.status, FAILED) << r.out;
        EXPECT_NE(r.out.find(std::string("ERROR: the old firmware description table is inconsistent ") + c.message +
                             ", the upgrade is refused!\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(flash_and_spare(nand) == before) << "the flash was written";
    }
}

TEST(NandInstall, BadPackagesChangeNothing)
{
    struct Case {
        const char* name;
        NandPackage package;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"no package2 members", {}, "Can not get kernel image size!\n"});
    cases.back().package.xml = "<packageFile><info/><package><nand>" +
                               NandPackage::image("linuxKernel", "vmlinux.bin", "<targetAddress>0</targetAddress>") +
                               "</nand></package></packageFile>";
    cases.back().package.extra = {"vmlinux.bin@1K"};
    cases.back().package.kernel = cases.back().package.audio = cases.back().package.video = "";
    cases.back().package.resource = false;
    cases.back().package.root_members = "";
    cases.back().package.etc = NandPackage::NONE;
    cases.push_back({"more than ten package2 members", {}, "ERROR: the package holds more than 10 package2 members!"});
    for (int i = 0; i < 5; i++)
        cases.back().package.extra.push_back("package2/more" + std::to_string(i) + "@1K");
    cases.push_back({"no etc image", {}, "Can not find image description, yaffs2, and mount point, /usr/local/etc"});
    cases.back().package.etc = NandPackage::NONE;
    cases.push_back({"user partition larger than the room left", {}, "yaffs2 image length exceeds available size!\n"});
    cases.back().package.user_min = "0x3000000";
    cases.push_back({"user partition size past 32 bits", {}, "ERROR: sizeBytesMin 4294967296 of the yaffs2 image"});
    cases.back().package.user_min = "4294967296";  // would wrap to 0: all the room left
    for (const char* size : {"4M", "1e6", "abc", "0x"}) {
        // Cut to its leading digits it would be 4 bytes, 1, or 0: all the room left.
        cases.push_back({"user partition size not a number", {}, "of the yaffs2 image is not a number!"});
        cases.back().package.user_min = size;
    }
    cases.push_back({"kernel without a target address", {}, "Can not find kernel targetAddress!\n"});
    cases.push_back({"truncated configuration", {}, "Can not load configuration document, configuration.xml!"});
    cases.back().package.xml = "<packageFile><info>";
    cases.push_back({"truncated package", {}, "Can not extract configuration file, nandwrite and flasherase!"});
    // tar ends the archive at a lone zero block: the root image after it is no member.
    cases.push_back({"root image past a lone zero block", {}, "package2/root.sqfs"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandPlayer nand;
        std::string name = c.name;
        if (name == "kernel without a target address") {
            NandPackage full = c.package;
            std::string xml = full.configuration();
            xml.replace(xml.find("<targetAddress>0x80100000</targetAddress>"), 41, "");
            c.package.xml = xml;
        }
        c.package.build(nand.package_path());
        if (name == "truncated package") {
            std::string pkg = read_file(nand.package_path());
            write_file(nand.package_path(), pkg.substr(0, pkg.find("hsqs") + 1024));  // inside the root image
        }
        if (name == "root image past a lone zero block") {
            std::string pkg = read_file(nand.package_path());
            size_t at = 0;
            while (at < pkg.size() && pkg.compare(at, 19, std::string("package2/root.sqfs\0", 19)) != 0)
                at += 512;
            ASSERT_LT(at, pkg.size());
            write_file(nand.package_path(), pkg.insert(at, 512, '\0'));
        }
        test::TempDir saved;
        fs::copy_file(nand.player.flash(), saved.path() + "/flash");
        RunResult r = nand.install();
        EXPECT_EQ(r.status, FAILED) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(test::run({"cmp", saved.path() + "/flash", nand.player.flash()}).status, 0) << "the flash was written";
        EXPECT_EQ(nand.player.calls().find("reboot"), std::string::npos);
    }
}

// A package served by URL that changes between the installation's reads: this server of the
// test's own answers the first switch_at requests with one file and every later one with
// another, and counts them.
class ChangingServer {
public:
    ChangingServer(const std::string& first, const std::string& then, int switch_at) : count_(dir_.path() + "/count")
    {
        static const char kScript[] = R"(
import http.server, os, sys
first, then, switch_at, port_file, count_file = sys.argv[1:6]
served = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        served[0] += 1
        with open(count_file, "w") as f:
            f.write(str(served[0]))
        with open(first if served[0] <= int(switch_at) else then, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass  # the reader had what it wanted
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".new", port_file)
server.serve_forever()
)";
        const std::string port_file = dir_.path() + "/port";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("python3", "python3", "-c", kScript, first.c_str(), then.c_str(), std::to_string(switch_at).c_str(),
                   port_file.c_str(), count_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the server has bound its port (it writes the port file then), at most 10 s.
        for (int i = 0; i < 1000 && !fs::exists(port_file); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port_ = read_file(port_file);
    }
    ~ChangingServer()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + port_ + "/install.img"; }
    int served() const { return fs::exists(count_) ? std::stoi(read_file(count_)) : 0; }

private:
    test::TempDir dir_;
    std::string count_;
    std::string port_;
    pid_t pid_ = -1;
};

// The member stream of a raw image must hold exactly what the plan read: a kernel shorter
// than planned (dd ends well on it and would leave stale bytes after it in the flash) or
// longer within the last page fails the run; the table is never completed.
TEST(NandInstall, AMemberThatChangedSinceThePlanFailsTheRun)
{
    struct Case {
        const char* planned;
        std::vector<const char*> changed;
        const char* message;  // what the failed write says
    } cases[] = {
        // 489 pages, the last one partial: dd's count falls short or the stream runs over it.
        {"package2/vmlinux.bin@1000000", {"package2/vmlinux.bin@900000", "package2/vmlinux.bin@1000500"},
         "ERROR: the member stream did not hold 1000000 bytes!"},
        // 500 whole pages: dd copies them all, and only the check that nothing is left fails.
        {"package2/vmlinux.bin@1024000", {"package2/vmlinux.bin@1024500"}, "ERROR: fail to execute command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planned);
        test::TempDir served;
        NandPackage planned;
        planned.kernel = c.planned;
        planned.build(served.path() + "/planned.img");
        // Which of the run's package reads is the first write's.
        int writes_from = 0;
        {
            NandPlayer nand;
            ChangingServer server(served.path() + "/planned.img", served.path() + "/planned.img", 1000);
            RunResult r = nand.player.run({"fwsetup", server.url()});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::istringstream lines(r.out);
            std::string line;
            int reads = 0;
            while (std::getline(lines, line)) {
                if (line.rfind("command: wget ", 0) != 0)
                    continue;
                reads++;
                if (!writes_from && line.find(" dd of=") != std::string::npos)
                    writes_from = reads;
            }
            ASSERT_GT(writes_from, 1) << r.out;
            // The AV images' extraction, first of all, prints no command when it succeeds.
            ASSERT_EQ(server.served(), reads + 1);
            writes_from++;
        }
        for (const char* kernel : c.changed) {
            SCOPED_TRACE(kernel);
            NandPackage changed = planned;
            changed.kernel = kernel;
            changed.build(served.path() + "/changed.img");
            NandPlayer nand;
            ChangingServer server(served.path() + "/planned.img", served.path() + "/changed.img", writes_from - 1);
            RunResult r = nand.player.run({"fwsetup", server.url()});
            EXPECT_EQ(r.status, FAILED) << r.out;
            EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
            EXPECT_EQ(r.out.find("Install completed"), std::string::npos);
            EXPECT_EQ(nand.player.calls().find("reboot"), std::string::npos);
        }
    }
}

TEST(NandInstall, FailuresWhileWritingNeverCompleteTheTable)
{
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"failing flash tool", "ERROR: fail to execute command, flash_erase '/dev/mtd/0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandPlayer nand;
        NandPackage p;
        install_copied(nand, p);
        const Table installed = nand.table();
        const Entry* etc = installed.find_at(kFlashSize - kReserved - kEtcSize);
        ASSERT_NE(etc, nullptr);
        const uint32_t kept = etc->offset - kUserSize;
        const std::string kept_before = nand.flash(kept, kUserSize + kEtcSize);
        nand.boot();
        if (std::string(c.name) == "failing flash tool") {
            fs::remove(nand.player.root() + "/sim/mtd/0.oob");
            fs::create_directories(nand.player.root() + "/sim/mtd/0.oob");  // the spare area cannot be opened
        }
        RunResult r = nand.install({"-o", "UPGR____"});
        EXPECT_EQ(r.status, FAILED) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(nand.flash(kTable, 8), "KELMAR__");
        // An upgrade never loses the settings or the user partition.
        EXPECT_TRUE(nand.flash(kept, kUserSize + kEtcSize) == kept_before);
    }
}

// The flash and its spare areas (empty when the spare areas were never written).
std::string flash_and_spare(const NandPlayer& nand)
{
    const std::string oob = nand.player.root() + "/sim/mtd/0.oob";
    return read_file(nand.player.flash()) + (fs::exists(oob) ? read_file(oob) : std::string());
}

// Nothing new may reach what an upgrade keeps, or past the device: a layout that does not fit
// is refused before the flash is marked, and the flash stays byte for byte as it was.
TEST(NandInstall, LayoutsThatDoNotFitAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        const char* geometry;
        bool upgrade;  // of the standard package installed first
        const char* kernel;
        const char* message;
    } cases[] = {
        // The kernel grows from 1 MiB: the raw images and their gap reach the user partition.
        {"upgrade, raw images past the user partition", "64M:128K:2K:64", true, "package2/vmlinux.bin@37M",
         "video image length exceeds available size!\n"},
        // The raw images fit below it, Resource and root do not.
        {"upgrade, file systems past the user partition", "64M:128K:2K:64", true, "package2/vmlinux.bin@32M",
         "yaffs2 image length exceeds available size!\n"},
        {"new installation, no room for the images", "20M:128K:2K:64", false, "package2/vmlinux.bin@1M",
         "video image length exceeds available size!\n"},
        // 5 % of the device is reserved: it reaches below the table's end.
        {"new installation, no room for the table", "16392K:2K:512:16", false, "package2/vmlinux.bin@1K",
         "ERROR: no room for the table between 0x1001000 and 0xf35000!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NandPlayer nand(0x21, NandPlayer::FILES, c.geometry);
        NandPackage p;
        if (c.upgrade) {
            ASSERT_STREQ(c.geometry, "64M:128K:2K:64");
            install_copied(nand, p);
            std::fstream f(nand.player.flash(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(kFlashSize - kReserved - kEtcSize - kUserSize + 4096);
            f.write("user data", 9);
            f.close();
            nand.boot();
        }
        p.kernel = c.kernel;
        p.build(nand.package_path());
        const std::string before = flash_and_spare(nand);
        const size_t calls_before = nand.player.calls().size();
        RunResult r = nand.install(c.upgrade ? std::vector<std::string>{"-o", "UPGR____"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, FAILED) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("update_nand_xml (Done.)"), std::string::npos);
        EXPECT_TRUE(flash_and_spare(nand) == before) << "the flash was written";
        const std::string calls = nand.player.calls().substr(calls_before);
        EXPECT_EQ(calls.find("of=/dev/mtdblock/0"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("\nnandwrite "), std::string::npos) << calls;
        EXPECT_EQ(calls.find("\nflash_erase "), std::string::npos) << calls;
    }
}

// One installation at a time: while another holds the lock, fwsetup refuses before it writes
// anything (configuration.xml, /fw_tbl.bin, the flash); the lock goes with its holder.
TEST(NandInstall, ASecondRunRefusesToStartWhileOneRuns)
{
    NandPlayer nand;
    NandPackage p;
    p.build(nand.package_path());
    const std::string before = flash_and_spare(nand);
    const std::string lock = nand.player.root() + "/tmp/fwsetup.lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = nand.install();
    close(fd);
    EXPECT_EQ(r.status, FAILED) << r.out;
    EXPECT_NE(r.out.find("ERROR: another installation is running (/tmp/fwsetup.lock is locked)!\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(flash_and_spare(nand) == before) << "the flash was written";
    EXPECT_FALSE(fs::exists(nand.player.root() + "/fw_tbl.bin"));
    EXPECT_FALSE(fs::exists(nand.player.root() + "/configuration.xml"));
    EXPECT_EQ(nand.player.calls().find("tar"), std::string::npos) << nand.player.calls();

    r = nand.install();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_installed(nand, p, 0x21);
}

TEST(NandInstall, UserPartitionOfAllTheRoomLeftStopsShortOfTheCopyAndTheReserve)
{
    NandPlayer nand;
    NandPackage p;
    p.user_min = "0";
    p.build(nand.package_path());
    RunResult r = nand.install();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_installed(nand, p, 0x21);
    Table t = nand.table();
    const Partition* user = t.mounted("/usr/local/user");
    ASSERT_NE(user, nullptr);
    const Entry* video = t.find(4);
    const Entry* root = t.find(6);
    uint32_t raw_end = video->offset + video->paddings + 12 * kErase + kEtcSize;
    EXPECT_GE(root->offset, raw_end + 0x2000000) << "32 MiB are left free below the file systems";
    EXPECT_GE(user->length, kErase);
}

// The writers of a run made with the flash write counter on: "WHO: writes A-B" lines of the
// flash log, in the order of their writes.
struct Writer {
    std::string who;
    uint64_t first, last;
};

std::vector<Writer> flash_writers(const test::Player& player)
{
    std::vector<Writer> writers;
    std::istringstream log(read_file(player.root() + "/sim/log/mtd.log"));
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.rfind(": writes ");
        unsigned long long first, last;
        if (at != std::string::npos && sscanf(line.c_str() + at, ": writes %llu-%llu", &first, &last) == 2)
            writers.push_back({line.substr(0, at), first, last});
    }
    std::sort(writers.begin(), writers.end(), [](const Writer& a, const Writer& b) { return a.first < b.first; });
    return writers;
}

// Where the power goes: a write of the occurrence-th writer whose call holds writer (at
// fraction of its writes), or with no writer the write at fraction of the run (-1: the last).
struct CutPoint {
    const char* name;
    const char* writer;
    int occurrence;
    double fraction;
};

uint64_t cut_write(const CutPoint& c, const std::vector<Writer>& writers, uint64_t writes)
{
    auto at = [](uint64_t first, uint64_t last, double fraction) {
        return first + static_cast<uint64_t>(fraction * static_cast<double>(last - first));
    };
    if (!c.writer)
        return c.fraction < 0 ? writes : at(1, writes, c.fraction);
    int seen = 0;
    for (const Writer& w : writers)
        if (w.who.find(c.writer) != std::string::npos && ++seen == c.occurrence)
            return at(w.first, w.last, c.fraction);
    return 0;
}

// A case of a power-loss sweep: the write the power goes before, named after the flow's point
// that falls on it, else after its number.
struct Cut {
    uint64_t write;
    std::string name;
};

// Every write of a clean run of `writes` writes is a case, in order, once; the flow's named
// points name theirs. Empty when a point names a writer the clean run does not have.
std::vector<Cut> power_loss_cuts(const std::vector<CutPoint>& points, const std::vector<Writer>& writers,
                                 uint64_t writes)
{
    std::vector<Cut> cuts;
    for (uint64_t write = 1; write <= writes; write++)
        cuts.push_back({write, "write " + std::to_string(write)});
    for (const CutPoint& point : points) {
        const uint64_t write = cut_write(point, writers, writes);
        if (write == 0 || write > writes)
            return {};
        Cut& cut = cuts[write - 1];
        cut.name = cut.name.compare(0, 6, "write ") == 0 ? point.name : cut.name + ", " + point.name;
    }
    return cuts;
}

// The sweep's cases against a clean run written out by hand: writers in the log's order, the
// named points at the first, a fraction of, and the last write of their writers and the run.
TEST(NandPowerLossCuts, EveryWriteIsACaseOnceAndTheNamedPointsFallOnTheirWrites)
{
    const std::vector<Writer> writers = {{"dd of=/dev/mtdblock/0", 1, 4}, {"flash_erase /dev/mtd/0", 5, 5},
                                         {"nandwrite /dev/mtd/0", 6, 9}, {"dd of=/dev/mtdblock/0", 10, 10}};
    const std::vector<CutPoint> points = {{"first write", nullptr, 0, 0.0},
                                          {"erase", "flash_erase", 1, 0.0},
                                          {"nandwrite, middle", "nandwrite", 1, 0.5},
                                          {"nandwrite, last page", "nandwrite", 1, 1.0},
                                          {"second dd", "dd of=", 2, 0.0},
                                          {"last write", nullptr, 0, -1},
                                          {"half of the run", nullptr, 0, 0.5}};
    std::vector<Cut> cuts = power_loss_cuts(points, writers, 10);
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const Cut& c : cuts)
        got.emplace_back(c.write, c.name);
    const std::vector<std::pair<uint64_t, std::string>> want = {
        {1, "first write"}, {2, "write 2"}, {3, "write 3"}, {4, "write 4"}, {5, "erase, half of the run"},
        {6, "write 6"}, {7, "nandwrite, middle"}, {8, "write 8"}, {9, "nandwrite, last page"},
        {10, "second dd, last write"}};
    EXPECT_EQ(got, want);
    // A point whose writer the run does not have leaves no sweep at all.
    EXPECT_TRUE(power_loss_cuts({{"third dd", "dd of=", 3, 0.0}}, writers, 10).empty());
    EXPECT_EQ(power_loss_cuts({}, writers, 1).size(), 1u);
}

// Power loss: the power goes just before one chosen write into the flash or its spare areas,
// whichever process of the player makes it (the dd stand-in, nandwrite, flash_erase). The
// installation reports failure; the player starts again (etc mounted) and the installation
// runs again the way the flash asks for: with -n from the package copy when the table page
// names it. The flash and its spare areas then end as after a clean run. Every write of the
// clean run is a case (the flow's named points among them): a run cuts before one of them per
// flow, drawn afresh; PLAYER_FULL_SWEEPS=1 before every one (sweep.h).
struct PowerLossFlow {
    const char* name;
    bool upgrade;
    const char* kernel;  // the next package's
    std::vector<CutPoint> points;
};

class NandPowerLoss : public ::testing::TestWithParam<PowerLossFlow> {};

TEST_P(NandPowerLoss, ARerunEndsLikeACleanRun)
{
    const bool upgrade = GetParam().upgrade;
    NandPackage first;
    NandPackage next = first;
    next.kernel = GetParam().kernel;
    next.etc_files = {{"conf/player.conf", "volume=5\n"}, {"quelmaris/from-package", "package 2\n"}};
    std::vector<std::string> command = {"fwsetup"};
    if (upgrade)
        command.insert(command.end(), {"-o", "UPGR____"});
    command.push_back(kPackage);

    // A player with the first package installed, data in its user partition and the next
    // package ready; each cut starts from a copy of it.
    NandPlayer prepared;
    install_copied(prepared, first);
    std::fstream f(prepared.player.flash(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kFlashSize - kReserved - kEtcSize - kUserSize + 4096);
    f.write("user data", 9);
    f.close();
    next.build(prepared.package_path());
    prepared.boot();
    auto copy_of_prepared = [&](NandPlayer& nand) {
        RunResult r = test::run({"cp", "-a", prepared.player.state() + "/.", nand.player.state()});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    // The clean run, counted: its writes and who made them.
    NandPlayer clean;
    copy_of_prepared(clean);
    clean.player.cut_power_before(0);
    ASSERT_EQ(clean.player.run(command).status, 0);
    const uint64_t writes = clean.player.flash_writes();
    const std::vector<Writer> writers = flash_writers(clean.player);
    clean.player.power_stays_on();
    ASSERT_GT(writes, 2u);
    const std::string oob = "/sim/mtd/0.oob";

    const std::vector<Cut> cuts = power_loss_cuts(GetParam().points, writers, writes);
    ASSERT_EQ(cuts.size(), writes) << "a named point names no writer of the clean run";
    for (const Cut& c : test::sweep_sample(std::string("NandPowerLoss/") + GetParam().name, cuts, 1)) {
        const uint64_t cut = c.write;
        SCOPED_TRACE(c.name + ": before write " + std::to_string(cut) + " of " + std::to_string(writes));
        NandPlayer nand;
        copy_of_prepared(nand);
        const std::string before = nand.flash(kTable, kErase);
        nand.player.cut_power_before(cut);
        RunResult killed = nand.player.run(command);
        EXPECT_NE(killed.status, 0) << killed.out;
        const std::string log = read_file(nand.player.root() + "/sim/log/mtd.log");
        EXPECT_NE(log.find("killed before write " + std::to_string(cut) + " "), std::string::npos) << log;
        nand.player.power_stays_on();
        const std::string after = nand.flash(kTable, kErase);
        const std::string magic = after.substr(0, 8);
        EXPECT_FALSE(magic == "KELMAR__" && after != before) << "a cut run looks complete";

        // The player starts again and runs the installation the flash asks for.
        nand.boot();
        RunResult rerun = magic.find_first_not_of("0123456789abcdef") == std::string::npos
                              ? nand.player.run({"fwsetup", "-n", magic})
                          : magic == "UPGR____" ? nand.player.run({"fwsetup", kPackage})
                                                : nand.player.run(command);
        ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_EQ(test::run({"cmp", clean.player.flash(), nand.player.flash()}).status, 0) << "flash differs";
        EXPECT_EQ(test::run({"cmp", clean.player.root() + oob, nand.player.root() + oob}).status, 0)
            << "spare areas differ";
        expect_etc(nand, expected_etc(upgrade ? first : next, NandPlayer::FILES));
    }
}

// The writers of a run, as the flash log names them.
const char* const kCopy = "of=/dev/mtdblock/0 bs=2048 seek=9856";  // the package copy
const char* const kTableWrite = "dd if=/fw_tbl.bin of=/dev/mtdblock/0";  // 1: the mark, 2: the table
const char* const kRawImage = "dd of=/dev/mtdblock/0";  // 1: the kernel

// The cuts of each flow: the first write and the last (the final magic), the package copy,
// the mark, an image, the erase of etc (new installations) or of Resource (upgrades), the
// table, and a spread between.
const PowerLossFlow kFlows[] = {
    {"install_first_steps", false, "package2/vmlinux.bin@1100K",
     {{"first write", nullptr, 0, 0.0},
      {"package copy, middle", kCopy, 1, 0.5},
      {"table page marked", kTableWrite, 1, 0.0},
      {"kernel, middle", kRawImage, 1, 0.5},
      {"a third of the run", nullptr, 0, 1.0 / 3}}},
    {"install_last_steps", false, "package2/vmlinux.bin@1100K",
     {{"etc erased", "flash_erase", 1, 0.0},
      {"etc written, last page", "nandwrite", 1, 1.0},
      {"user partition erased", "flash_erase", 2, 0.0},
      {"two thirds of the run", nullptr, 0, 2.0 / 3},
      {"final table", kTableWrite, 2, 0.0},
      {"final magic, the last write", nullptr, 0, -1}}},
    {"upgrade", true, "package2/vmlinux.bin@1100K",
     {{"first write", nullptr, 0, 0.0},
      {"table page marked", kTableWrite, 1, 0.0},
      {"kernel, middle", kRawImage, 1, 0.5},
      {"resource erased", "flash_erase", 1, 0.0},
      {"half of the run", nullptr, 0, 0.5},
      {"final table", kTableWrite, 2, 0.0},
      {"final magic, the last write", nullptr, 0, -1}}},
    // The kernel grows from 1 MiB to 30 MiB: the raw images fill most of the room below the
    // kept partitions (no package copy: the package is larger than etc).
    {"upgrade_grows", true, "package2/vmlinux.bin@30M",
     {{"table page marked, the first write", nullptr, 0, 0.0},
      {"kernel, last page", kRawImage, 1, 1.0},
      {"video", kRawImage, 3, 0.5},
      {"resource erased", "flash_erase", 1, 0.0},
      {"three quarters of the run", nullptr, 0, 0.75},
      {"final table", kTableWrite, 2, 0.0},
      {"final magic, the last write", nullptr, 0, -1}}},
    // The kernel shrinks from 1 MiB to 200 KiB: the images move down, a package copy above them.
    {"upgrade_shrinks", true, "package2/vmlinux.bin@200K",
     {{"first write", nullptr, 0, 0.0},
      {"kernel, last page", kRawImage, 1, 1.0},
      {"resource erased", "flash_erase", 1, 0.0},
      {"final table", kTableWrite, 2, 0.0},
      {"final magic, the last write", nullptr, 0, -1}}},
};

INSTANTIATE_TEST_SUITE_P(Steps, NandPowerLoss, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<PowerLossFlow>& info) { return std::string(info.param.name); });

}  // namespace
