// nor_test.cpp: NOR installations on the simulated player, checked from outside: the
// description table decoded by this test's own reader, images against `tar -xOf`, the
// jffs2 region with jffs2dump and the squashfs region with unsquashfs.
#include "flow_cache.h"
#include "player.h"
#include "package_writers.h"
#include "sweep.h"
#include "tar_shapes.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <lzma.h>
#include <map>
#include <netinet/in.h>
#include <numeric>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using test::Player;
using test::read_file;
using test::RunResult;
using test::write_file;

constexpr uint32_t kFlashSize = 8 << 20;
constexpr uint32_t kErase = 0x10000;
constexpr uint32_t kReserve = 0x120000;
constexpr uint32_t kLimit = kFlashSize - kReserve;
constexpr uint32_t kSignature = kFlashSize - 0x100100;
constexpr int FAILED = 256 - 22;

uint32_t be32(const std::string& b, size_t at)
{
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

uint32_t byte_sum(const std::string& b)
{
    return std::accumulate(b.begin(), b.end(), 0u, [](uint32_t s, char c) { return s + static_cast<unsigned char>(c); });
}

// The table as the boot code reads it: a 32-byte header and 8 packed 32-byte entries.
struct Entry {
    unsigned type;
    uint32_t version, target, offset, length, paddings, checksum;
    std::string raw;
};

struct Table {
    std::string magic;
    uint32_t checksum, computed, list_length;
    unsigned version;
    Entry e[8];
};

Table read_table(const std::string& flash)
{
    Table t;
    t.magic = flash.substr(0, 8);
    t.checksum = be32(flash, 8);
    t.version = static_cast<unsigned char>(flash[12]);
    t.list_length = be32(flash, 28);
    t.computed = byte_sum(flash.substr(12, 20)) + byte_sum(flash.substr(32, 256));
    for (int i = 0; i < 8; i++) {
        size_t at = 32 + 32 * static_cast<size_t>(i);
        Entry& e = t.e[i];
        e.raw = flash.substr(at, 32);
        e.type = static_cast<unsigned char>(flash[at]);
        e.version = be32(flash, at + 2);
        e.target = be32(flash, at + 6);
        e.offset = be32(flash, at + 10);
        e.length = be32(flash, at + 14);
        e.paddings = be32(flash, at + 18);
        e.checksum = be32(flash, at + 22);
    }
    return t;
}

std::string member(const std::string& package, const std::string& name, bool lzma = false)
{
    RunResult r = test::run({"tar", lzma ? "--lzma" : "--no-auto-compress", "--no-unquote", "-xOf", package, "--", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string lzma_alone(const std::string& data)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &options), LZMA_OK);
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// What a package carries; each member can be left out or changed.
struct NorPackage {
    std::string kernel = "vmlinux.bin@1M";
    std::string audio = "audio.bin@300K";
    std::string video = "video.bin@200K";
    bool jffs2 = true;
    std::string jffs2_name = "jffs2.tar.bz2";
    bool squash = true;
    size_t squash_bytes = 0;  // a file of that many random bytes in the squashfs image
    std::string version = "0.0.1";
    std::string xml;  // replaces the generated configuration when set
    std::vector<std::string> extra;
    std::vector<std::string> drop;  // members the configuration names but the package lacks

    std::string configuration() const
    {
        if (!xml.empty())
            return xml;
        std::string c = "<packageFile><info><company>Z</company><version>" + version +
                        "</version></info><package><flash>";
        if (!kernel.empty())
            c += "<image type=\"linuxKernel\"><fileName>vmlinux.bin</fileName>"
                 "<targetAddress>0x80100000</targetAddress><version>10</version></image>";
        if (!audio.empty())
            c += "<image type=\"audioKernel\"><fileName>audio.bin</fileName>"
                 "<targetAddress>0x81000000</targetAddress></image>";
        if (!video.empty())
            c += "<image type=\"videoKernel\"><fileName>video.bin</fileName>"
                 "<targetAddress>81800000</targetAddress><version>0x3</version></image>";
        if (jffs2)
            c += "<image type=\"jffs2\"><fileName>" + jffs2_name + "</fileName><sizeBytesMin>0x60000</sizeBytesMin></image>";
        if (squash)
            c += "<image type=\"squash\"><fileName>squashfs.img</fileName></image>";
        return c + "</flash></package></packageFile>";
    }

    void build(const std::string& out, bool lzma = false) const
    {
        test::TempDir work;
        const std::string& w = work.path();
        write_file(w + "/configuration.xml", configuration());
        std::vector<std::string> members = {"configuration.xml=" + w + "/configuration.xml"};
        for (const std::string& m : {kernel, audio, video})
            if (!m.empty())
                members.push_back(m);
        if (jffs2) {
            members.push_back(jffs2_name + "=" + flow_cache::made_once("jffs2.tar.bz2", [](const std::string& path) {
                                  test::TempDir j;
                                  write_file(j.path() + "/etc/motd", "hello\n");
                                  write_file(j.path() + "/file.txt", "data\n");
                                  EXPECT_EQ(test::run({"tar", "cjf", path, "-C", j.path(), "."}).status, 0);
                              }));
            members.push_back("mkfs.jffs2=/usr/sbin/mkfs.jffs2");
        }
        if (squash) {
            const size_t random_bytes = squash_bytes;
            members.push_back("squashfs.img=" +
                              flow_cache::made_once("squashfs.img " + std::to_string(random_bytes), [random_bytes](const std::string& path) {
                                  test::TempDir sq;
                                  write_file(sq.path() + "/squashed-file", "in squashfs\n");
                                  if (random_bytes) {
                                      std::mt19937 random(7);
                                      std::string bytes(random_bytes, '\0');
                                      for (char& c : bytes)
                                          c = static_cast<char>(random());
                                      write_file(sq.path() + "/random", bytes);
                                  }
                                  EXPECT_EQ(test::run({"mksquashfs", sq.path(), path, "-noappend", "-quiet"}).status, 0);
                              }));
        }
        for (const std::string& m : extra) {
            // "video_firmware.install.bin@SIZE": an image of SIZE bytes that the simulated video
            // processor boots (vfw-image), not deterministic bytes.
            const std::string firmware = "video_firmware.install.bin@";
            if (m.rfind(firmware, 0) == 0) {
                std::string size = m.substr(firmware.size());
                size = std::to_string(std::stoul(size) * (size.back() == 'K' ? 1024 : 1));
                EXPECT_EQ(test::run({test::bin_dir() + "/vfw-image", "--size", size, w + "/firmware.img"}).status, 0);
                members.push_back("video_firmware.install.bin=" + w + "/firmware.img");
            } else {
                members.push_back(m);
            }
        }
        std::erase_if(members, [&](const std::string& m) {
            return std::find(drop.begin(), drop.end(), m.substr(0, m.find_first_of("=@"))) != drop.end();
        });
        test::make_package(out, members, lzma);
    }
};

// A NOR player whose boot code has left its parameter block (no rescue image).
struct NorPlayer {
    explicit NorPlayer(uint32_t rescue_start = 0, uint32_t rescue_length = 0) : player({"--nor", "8M:64K:1"})
    {
        // A fresh state copied from one made once: starting the sandbox costs more than the copy.
        static const std::string made = flow_cache::entry("NOR player, /tmp/usbmounts/sda1 made", [](const std::string& d) {
            Player fresh({"--nor", "8M:64K:1"});
            EXPECT_EQ(fresh.run({"mkdir", "-p", "/tmp/usbmounts/sda1"}).status, 0);
            flow_cache::copy_state(fresh.state(), d + "/state");
        });
        flow_cache::copy_state(made + "/state", player.state());
        std::string params(0x88, '\0');
        for (int i = 0; i < 4; i++) {
            params[0x3c + i] = static_cast<char>(rescue_start >> (8 * i));
            params[0x40 + i] = static_cast<char>(rescue_length >> (8 * i));
        }
        patch(kFlashSize - 0x800, params);
        before = read_file(player.flash());
    }

    void patch(uint32_t offset, const std::string& bytes) const
    {
        std::fstream f(player.flash(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string package_path() const { return player.root() + "/tmp/usbmounts/sda1/install.img"; }

    RunResult install(const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> command = {"fwsetup"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back("/tmp/usbmounts/sda1/install.img");
        return player.run(command);
    }

    std::string flash() const { return read_file(player.flash()); }

    Player player;
    std::string before;
};

// Checks a complete installation of pkg from outside.
// screen: the screen came up: besides the verdict the console shows "." from HDMI with NTSC
// and the progress thread's dots, one a real second each, ended by its CR LF.
void expect_installed(const NorPlayer& nor, const std::string& pkg, bool lzma, const NorPackage& p = {},
                      bool screen = false)
{
    std::string flash = nor.flash();
    Table t = read_table(flash);
    EXPECT_EQ(t.magic, "KELMAR__");
    EXPECT_EQ(t.checksum, t.computed);
    EXPECT_EQ(t.version, 0u);
    EXPECT_EQ(t.list_length, 0x100u);
    EXPECT_EQ(flash.substr(kSignature, 8), "SCIT____");

    struct Image {
        int slot;
        unsigned type;
        const char* file;
        uint32_t target, version;
    } images[] = {
        {0, 2, "vmlinux.bin", 0x80100000, 0x10},
        {1, 3, "audio.bin", 0x81000000, 0},
        {2, 4, "video.bin", 0x81800000, 3},
        {3, 6, "squashfs.img", 0, 0},
    };
    for (const Image& i : images) {
        SCOPED_TRACE(i.file);
        const Entry& e = t.e[i.slot];
        std::string bytes = member(pkg, i.file, lzma);
        EXPECT_EQ(e.type, i.type);
        EXPECT_EQ(e.length, bytes.size());
        EXPECT_EQ(e.paddings, e.length);
        EXPECT_EQ(e.checksum, byte_sum(bytes));
        EXPECT_EQ(e.target, i.target);
        EXPECT_EQ(e.version, i.version);
        EXPECT_TRUE(flash.compare(e.offset, bytes.size(), bytes) == 0) << "image bytes differ";
    }
    EXPECT_EQ(t.e[0].offset, 0x120u);
    EXPECT_EQ(t.e[1].offset, t.e[0].offset + t.e[0].length);
    EXPECT_EQ(t.e[2].offset, t.e[1].offset + t.e[1].length);

    const Entry& reserved = t.e[5];
    EXPECT_EQ(reserved.type, 1u);
    EXPECT_EQ(reserved.offset, kLimit);
    EXPECT_EQ(reserved.length, kReserve);
    EXPECT_EQ(reserved.paddings, kReserve);
    EXPECT_EQ(reserved.checksum, 0u);

    const Entry& jffs2 = t.e[4];
    EXPECT_EQ(jffs2.type, 5u);
    EXPECT_EQ(jffs2.length, 6 * kErase) << "sizeBytesMin 0x60000 pads to six erase blocks";
    EXPECT_EQ(jffs2.offset, kLimit - jffs2.length);
    EXPECT_EQ(jffs2.checksum, byte_sum(flash.substr(jffs2.offset, jffs2.length)));
    EXPECT_EQ(t.e[3].offset, jffs2.offset - t.e[3].length);
    EXPECT_EQ(t.e[6].raw, std::string(32, '\0'));

    test::TempDir out;
    write_file(out.path() + "/jffs2.img", flash.substr(jffs2.offset, jffs2.length));
    RunResult dump = test::run({"jffs2dump", "-c", out.path() + "/jffs2.img"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    for (const char* name : {"name etc", "name motd", "name file.txt"})
        EXPECT_NE(dump.out.find(name), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("left-by-an-earlier-run"), std::string::npos);
    write_file(out.path() + "/squash.img", flash.substr(t.e[3].offset, t.e[3].length));
    EXPECT_EQ(test::run({"unsquashfs", "-s", out.path() + "/squash.img"}).status, 0);
    RunResult list = test::run({"unsquashfs", "-l", out.path() + "/squash.img"});
    EXPECT_NE(list.out.find("squashed-file"), std::string::npos) << list.out;

    const std::string console = read_file(nor.player.root() + "/sim/log/console.log");
    const std::string verdict("Install completed !\0\r\n", 22);
    if (!screen) {
        EXPECT_EQ(console, verdict);
    } else {
        std::string screen_side = console;
        const size_t at = screen_side.find(verdict);
        ASSERT_NE(at, std::string::npos) << console;
        screen_side.erase(at, verdict.size());
        const size_t dots = screen_side.find_first_not_of('.');
        EXPECT_GE(dots, 2u) << console;  // HDMI's and the first second's
        EXPECT_EQ(screen_side.substr(std::min(dots, screen_side.size())), "\r\n") << console;
    }
    EXPECT_NE(nor.player.calls().find("\nreboot\n"), std::string::npos);
    (void)p;
}

void expect_not_completed(const NorPlayer& nor, const RunResult& r)
{
    EXPECT_EQ(r.status, FAILED);
    EXPECT_NE(nor.flash().substr(kSignature, 8), "SCIT____");
    EXPECT_EQ(nor.player.calls().find("reboot"), std::string::npos);
    EXPECT_EQ(read_file(nor.player.root() + "/sim/log/console.log"), "");
}

// The standard package and a clean installation of it, counted: its writes and the flash it
// leaves. One package for all players (a rebuilt one would differ in its file times), and one
// clean run for all the kill points, each a test process of its own (flow_cache.h).
struct CleanRun {
    std::string package, expected;
    uint64_t writes = 0;
    std::string installed;  // the player's state after the run
};

const CleanRun& clean_run()
{
    static const CleanRun run = [] {
        const std::string dir = flow_cache::entry("NOR clean installation, counted", [](const std::string& d) {
            NorPackage().build(d + "/install.img");
            NorPlayer clean;
            write_file(clean.package_path(), read_file(d + "/install.img"));
            clean.player.cut_power_before(0);
            ASSERT_EQ(clean.install().status, 0);
            write_file(d + "/writes", std::to_string(clean.player.flash_writes()));
            write_file(d + "/flash", clean.flash());
            clean.player.power_stays_on();
            flow_cache::copy_state(clean.player.state(), d + "/installed");
        });
        CleanRun r{read_file(dir + "/install.img"), read_file(dir + "/flash"), 0, dir + "/installed"};
        const std::string writes = read_file(dir + "/writes");
        r.writes = writes.empty() ? 0 : std::stoull(writes);
        return r;
    }();
    return run;
}

// A local HTTP server for wget, on a free loopback port, for the test's duration.
class HttpServer {
public:
    explicit HttpServer(const std::string& dir)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        close(s);
        pid_ = fork();
        if (pid_ == 0) {
            freopen("/dev/null", "w", stderr);
            execlp("python3", "python3", "-m", "http.server", std::to_string(port_).c_str(), "--bind", "127.0.0.1",
                   "--directory", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the server listens or has ended (the test then fails on its downloads); the
        // test's time limit bounds the wait.
        for (;;) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            bool up = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(c);
            if (up)
                break;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~HttpServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }

private:
    pid_t pid_;
    int port_;
};

TEST(NorInstall, FromAFileOrALzmaPackage)
{
    for (bool lzma : {false, true}) {
        SCOPED_TRACE(lzma ? "lzma" : "plain");
        NorPlayer nor;
        NorPackage p;
        p.build(nor.package_path(), lzma);
        write_file(nor.player.root() + "/jffs2/left-by-an-earlier-run", "stale");
        RunResult r = nor.install(lzma ? std::vector<std::string>{"-o", "INST____", "-z", "tarlzma"}
                                       : std::vector<std::string>{"-o", "INST____"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[total time] t="), std::string::npos);
        expect_installed(nor, nor.package_path(), lzma);
    }
}

// With the AV images the video firmware is loaded before the flash is written; a firmware the
// loader refuses leaves the processor alone and the installation goes on without a screen.
// This flow keeps the installer's real seconds.
TEST(NorInstall, LoadsTheVideoFirmwareFirst)
{
    unsetenv("FWSETUP_WAIT_SCALE");
    struct Restore {
        ~Restore() { setenv("FWSETUP_WAIT_SCALE", "100", 1); }
    } restore;
    const struct {
        const char* firmware;
        bool loaded;
    } cases[] = {{"video_firmware.install.bin@100K", true}, {"video_firmware.install.bin:=", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        NorPlayer nor;
        NorPackage p;
        p.extra = {c.firmware, "arial.ttf:=font"};
        p.build(nor.package_path());
        RunResult r = nor.install();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Release HW Semaphore.") != std::string::npos, c.loaded) << r.out;
        EXPECT_EQ(r.out.find("video image size, cnt=102400\n") != std::string::npos, c.loaded) << r.out;
        EXPECT_EQ(r.err.find("Can not find AV images!") != std::string::npos, !c.loaded) << r.err;
        EXPECT_EQ(r.out.find("Kova...") != std::string::npos, c.loaded) << r.out;
        EXPECT_EQ(r.out.find("call EnableUI() end.") != std::string::npos, c.loaded) << r.out;  // the screen is up
        EXPECT_LT(r.out.find("chip_id = "), r.out.find(">>>>>> Got NOR Flash device!"));
        expect_installed(nor, nor.package_path(), false, p, c.loaded);
    }
}

// A corrupt video firmware is loaded but never starts: the screen's bring-up finds no answer,
// and the flash is installed as without a screen (no progress dots, only the verdict).
TEST(NorInstall, ACorruptVideoFirmwareInstallsWithoutAScreen)
{
    NorPlayer nor;
    test::TempDir w;
    ASSERT_EQ(test::run({test::bin_dir() + "/vfw-image", "--size", "65536", w.path() + "/firmware.img"}).status, 0);
    std::string image = read_file(w.path() + "/firmware.img");
    image[image.size() / 2] ^= 0x01;  // the payload no longer matches its checksum
    write_file(w.path() + "/firmware.img", image);
    NorPackage p;
    p.extra = {"video_firmware.install.bin=" + w.path() + "/firmware.img", "arial.ttf:=font"};
    p.build(nor.package_path());
    RunResult r = nor.install();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Release HW Semaphore."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("No screen: the installation goes on without one."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("call SetVO() start."), std::string::npos) << r.out;
    EXPECT_NE(read_file(nor.player.root() + "/sim/log/video.log").find("not booted"), std::string::npos);
    expect_installed(nor, nor.package_path(), false, p, false);
}

TEST(NorInstall, FromAUrl)
{
    NorPlayer nor;
    test::TempDir served;
    NorPackage().build(served.path() + "/install.img");
    HttpServer server(served.path());
    RunResult r = nor.player.run({"fwsetup", server.url("install.img")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("mount -oremount"), std::string::npos);
    expect_installed(nor, served.path() + "/install.img", false);
}

// AV images the screen cannot use: the installation goes on and ends as it does without a
// screen, with a line on standard output that says why. Each case is one ctest test.
enum class Damage { None, Truncated, Corrupt };

struct AvImagesCase {
    const char* name;
    std::vector<std::string> extra;  // package members beside the images of NorPackage
    bool url;                        // fetched with wget from a URL full of shell syntax
    const char* line;                // on standard output
    bool loaded;                     // the firmware was copied and the video processor released
    bool screen;                     // the video processor booted it and the screen came up
    Damage damage = Damage::None;    // the package's firmware is a well-formed image, damaged
};

const char* const kFont = "arial.ttf=/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf";
const char* const kNoTar =
    "Fail to execute command, tar -xf '/tmp/usbmounts/sda1/install.img' -- video_firmware.install.bin arial.ttf!\n";

const AvImagesCase kAvImagesCases[] = {
    {"NoFirmware", {kFont}, false, kNoTar, false, false},
    {"NoFont", {"video_firmware.install.bin@100K"}, false, kNoTar, false, false},
    // The processor boots only a whole image: it stays silent, and the bring-up gives up.
    {"TruncatedFirmware", {kFont}, false, "The video firmware did not answer VideoCreate!", true, false, Damage::Truncated},
    {"CorruptFirmware", {kFont}, false, "The video firmware did not answer VideoCreate!", true, false, Damage::Corrupt},
    {"FontThatDoesNotOpen", {"video_firmware.install.bin@100K", "arial.ttf:=not a font"}, false,
     "the screen shows no text", true, true},
    {"UrlWithShellSyntax", {"video_firmware.install.bin@100K", kFont}, true, "video image size, cnt=102400\n", true, true},
};

void PrintTo(const AvImagesCase& c, std::ostream* os)
{
    *os << c.name;
}

class NorAvImages : public ::testing::TestWithParam<AvImagesCase> {};

TEST_P(NorAvImages, TheInstallationEndsAsWithoutAScreen)
{
    const AvImagesCase& c = GetParam();
    NorPlayer nor;
    NorPackage p;
    p.extra = c.extra;
    test::TempDir served;
    if (c.damage != Damage::None) {
        const std::string image = served.path() + "/firmware.img";
        ASSERT_EQ(test::run({test::bin_dir() + "/vfw-image", "--size", "102400", image}).status, 0);
        std::string bytes = read_file(image);
        if (c.damage == Damage::Truncated)
            bytes.resize(bytes.size() / 2);
        else
            bytes[bytes.size() / 2] ^= 0x01;
        write_file(image, bytes);
        p.extra.push_back("video_firmware.install.bin=" + image);
    }
    p.build(c.url ? served.path() + "/install.img" : nor.package_path());
    RunResult r;
    if (c.url) {
        HttpServer server(served.path());
        // The server ignores the query: only a URL that reaches wget as one word fetches the package.
        r = nor.player.run({"fwsetup", server.url("install.img?a=1;touch${IFS}pwned&b=$(touch pwned2)`touch pwned3`'\"")});
    } else {
        r = nor.install();
    }
    SCOPED_TRACE(r.out + r.err);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.line), std::string::npos);
    EXPECT_EQ(nor.flash().substr(kSignature, 8), "SCIT____");
    EXPECT_NE(nor.player.calls().find("\nreboot\n"), std::string::npos);
    for (const char* file : {"/pwned", "/pwned2", "/pwned3", "/tmp/pwned", "/tmp/pwned2", "/tmp/pwned3"})
        EXPECT_FALSE(std::filesystem::exists(nor.player.root() + file)) << file;
    EXPECT_FALSE(std::filesystem::exists(nor.player.root() + "/video_firmware.install.bin"));
    EXPECT_EQ(r.out.find("Release HW Semaphore.\n") != std::string::npos, c.loaded);
    EXPECT_EQ(r.out.find("call EnableUI() end.\n") != std::string::npos, c.screen);
    if (!c.loaded) {
        // The video processor was never touched and nothing was asked of it.
        EXPECT_NE(r.err.find("Can not find AV images!\n"), std::string::npos);
        EXPECT_EQ(r.out.find("chip_id = "), std::string::npos);
        EXPECT_EQ(r.out.find("call initRPCProxy"), std::string::npos);
        // No register store but DirectGraphics' lock windows, which share the semaphore's page.
        std::istringstream stores(read_file(nor.player.root() + "/sim/log/registers.log"));
        for (std::string line; std::getline(stores, line);)
            EXPECT_EQ(line.rfind("0xb801a5", 0), 0u) << line;
    }
    if (!c.screen) {
        // No progress thread: the console holds the verdict alone.
        EXPECT_EQ(read_file(nor.player.root() + "/sim/log/console.log"), std::string("Install completed !\0\r\n", 22));
    }
    if (c.loaded && !c.screen) {
        EXPECT_NE(r.err.find("No screen: the installation goes on without one.\n"), std::string::npos);
        EXPECT_NE(read_file(nor.player.root() + "/sim/log/video.log").find("checksum"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NorAvImages, ::testing::ValuesIn(kAvImagesCases),
                         [](const ::testing::TestParamInfo<AvImagesCase>& info) { return info.param.name; });

TEST(NorInstall, UpgradeKeepsTheJffs2ImageAndForeignEntries)
{
    NorPlayer nor;
    flow_cache::copy_state(clean_run().installed, nor.player.state());  // the standard package installed
    std::string first = nor.flash();
    Table old = read_table(first);

    // Entries the installer does not own, and bytes of its own entries it does not write.
    std::string foreign(32, '\x5a');
    nor.patch(32 + 6 * 32, foreign);
    nor.patch(32 + 0 * 32 + 1, "\x77");

    NorPackage next;
    next.kernel = "vmlinux.bin@700K";  // another kernel, no jffs2
    next.jffs2 = false;
    next.build(nor.package_path());
    for (const auto& how : {std::vector<std::string>{"-o", "UPGR____"}, std::vector<std::string>{}}) {
        if (how.empty())
            nor.patch(kSignature, "UPGR____");  // the request left on the flash
        RunResult r = nor.install(how);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Got option: Upgrade\n"), std::string::npos);
        std::string flash = nor.flash();
        Table t = read_table(flash);
        EXPECT_EQ(t.checksum, t.computed);
        EXPECT_EQ(t.e[4].raw, old.e[4].raw) << "the jffs2 entry stays";
        EXPECT_EQ(flash.substr(old.e[4].offset, old.e[4].length), first.substr(old.e[4].offset, old.e[4].length));
        EXPECT_EQ(t.e[6].raw, foreign);
        EXPECT_EQ(t.e[0].raw[1], '\x77');
        EXPECT_EQ(t.e[0].length, 700u * 1024);
        EXPECT_EQ(t.e[3].offset, old.e[4].offset - t.e[3].length) << "squashfs goes right below the kept jffs2";
        EXPECT_EQ(flash.substr(kSignature, 8), "SCIT____");
    }
}

// The squashfs image goes directly below the jffs2 image, but never down into the images
// below it or the table: an upgrade keeps the entries of the images the package lacks, here no
// video image at all, and the audio image's end is the bound.
TEST(NorInstall, SquashfsNeverReachesTheImagesBelowIt)
{
    NorPlayer nor;
    NorPackage first;
    first.video = "";
    first.build(nor.package_path());
    ASSERT_EQ(nor.install().status, 0);
    const std::string installed = nor.flash();
    const Table old = read_table(installed);
    ASSERT_GT(old.e[4].offset, old.e[1].offset + old.e[1].length + 0x500000) << "room for the first squashfs";

    NorPackage next = first;
    next.kernel = next.audio = "";
    next.jffs2 = false;
    next.squash_bytes = 0x580000;  // from below the jffs2 image down over the audio image
    next.build(nor.package_path());
    const std::string calls_before = nor.player.calls();
    RunResult r = nor.install({"-o", "UPGR____"});
    EXPECT_EQ(r.status, FAILED) << r.out;
    EXPECT_NE(r.out.find("Squash image length exceeds available size!"), std::string::npos) << r.out;
    EXPECT_TRUE(nor.flash() == installed) << "the flash was written";
    EXPECT_EQ(nor.player.calls().find("reboot", calls_before.size()), std::string::npos);
}

// An upgrade keeps the jffs2 image and every old image whose entry stays: a new image that
// would reach one of them is refused before the flash is marked; one that fits leaves them
// byte for byte.
TEST(NorInstall, UpgradeNeverWritesOverWhatItKeeps)
{
    const std::string installed = clean_run().expected;  // the standard package installed
    const Table old = read_table(installed);
    const uint32_t jffs2_at = old.e[4].offset;
    struct Case {
        const char* name;
        std::string kernel, audio, video;
        const char* refusal;  // null: installs
        int foreign_entry = 0;  // 6 or 7: that entry describes an image right after the old video image
    } cases[] = {
        // Ends at 0x6a0000: over the old audio, video and squashfs images and into jffs2.
        {"kernel only, grown", "vmlinux.bin@" + std::to_string(0x6a0000 - 0x120), "", "",
         "would overwrite the kept audio image"},
        {"kernel and audio, grown", "vmlinux.bin@2M", "audio.bin@300K", "", "would overwrite the kept video image"},
        {"video only, grown into squashfs", "", "", "video.bin@" + std::to_string(old.e[3].offset - old.e[2].offset + 1),
         "would overwrite the kept squash image"},
        {"kernel only, the same size", "vmlinux.bin@1M", "", "", nullptr},
        // Entries 6 and 7 are not the installer's: the image each describes stays where it is.
        {"all three grown over the image of entry 6", "vmlinux.bin@1088K", "audio.bin@300K", "video.bin@200K",
         "would overwrite the kept image of table entry 6", 6},
        {"all three grown over the image of entry 7", "vmlinux.bin@1088K", "audio.bin@300K", "video.bin@200K",
         "would overwrite the kept image of table entry 7", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NorPlayer nor;
        std::string before = installed;
        if (c.foreign_entry) {
            std::string entry(32, '\0');
            entry[0] = '\x09';
            for (auto [at, value] : {std::pair<size_t, uint32_t>{10, old.e[2].offset + old.e[2].length}, {14, 0x1000}})
                for (int i = 0; i < 4; i++)
                    entry[at + static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
            before.replace(32 + static_cast<size_t>(c.foreign_entry) * 32, 32, entry);
        }
        write_file(nor.player.flash(), before);
        NorPackage next;
        next.kernel = c.kernel;
        next.audio = c.audio;
        next.video = c.video;
        next.jffs2 = next.squash = false;
        next.build(nor.package_path());
        RunResult r = nor.install({"-o", "UPGR____"});
        const std::string flash = nor.flash();
        if (c.refusal) {
            EXPECT_EQ(r.status, FAILED) << r.out;
            EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("INST____"), std::string::npos) << r.out;
            EXPECT_TRUE(flash == before) << "the flash was written";
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        const Table t = read_table(flash);
        for (int slot : {1, 2, 3, 4}) {
            EXPECT_EQ(t.e[slot].raw, old.e[slot].raw) << "entry " << slot;
            EXPECT_TRUE(flash.substr(old.e[slot].offset, old.e[slot].length) ==
                        installed.substr(old.e[slot].offset, old.e[slot].length))
                << "image " << slot << " was written";
        }
        EXPECT_EQ(t.e[4].offset, jffs2_at);
    }
}

// The installation lock is held by every process a run starts: a killed fwsetup whose
// pipeline still reads the package keeps the next run out until the pipeline has ended.
TEST(NorInstall, TheLockOutlivesAKilledRunUntilItsCommandsEnd)
{
    NorPlayer nor;
    ASSERT_EQ(nor.player.run({"mkfifo", "/tmp/usbmounts/sda1/install.img"}).status, 0);
    // The FIFO opens for writing once a command of the run opens it for reading: the run has
    // taken the lock and started a child that blocks on the package.
    const char* script =
        "fwsetup /tmp/usbmounts/sda1/install.img >/dev/null 2>&1 & run=$!\n"
        "exec 3>/tmp/usbmounts/sda1/install.img\n"
        "kill -9 $run; wait $run\n"
        "echo \"second: $(fwsetup /tmp/none.img 2>&1 | grep -c 'another installation is running')\"\n"
        "exec 3>&-\n"
        "flock /tmp/fwsetup.lock true\n"
        "echo \"third: $(fwsetup /tmp/none.img 2>&1 | grep -c 'Can not find package file, /tmp/none.img!')\"\n";
    RunResult r = nor.player.run({"sh", "-c", script});
    EXPECT_NE(r.out.find("second: 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("third: 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(nor.flash() == nor.before) << "the flash was written";
}

TEST(NorInstall, BadConfigurationLeavesTheFlashAsItWas)
{
    struct Case {
        const char* name;
        std::string xml;
        std::string version;
        const char* message;
    } cases[] = {
        {"malformed", "<packageFile><info>", "0.0.1", "Can not load configuration document, configuration.xml!"},
        {"no root", "<other/>", "0.0.1", "Can not find packageFile element!"},
        {"no info", "<packageFile><package><flash/></package></packageFile>", "0.0.1",
         "ERROR: can not find info section."},
        {"wrong syntax version", "", "1.0.0", ">> Error! XML syntax version not support!(ver: 0.0.1)"},
        {"no flash element", "<packageFile><info/><package><nand/></package></packageFile>", "0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NorPlayer nor;
        NorPackage p;
        p.xml = c.xml;
        p.version = c.version;
        p.build(nor.package_path());
        RunResult r = nor.install();
        expect_not_completed(nor, r);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_TRUE(nor.flash() == nor.before) << "the flash was written";
    }
}

// A package that can never install is refused before the flash is marked "INST____": the
// player keeps its firmware, the flash byte for byte as it was.
TEST(NorInstall, PackagesThatCannotBeInstalledLeaveTheFlashAsItWas)
{
    struct Case {
        const char* name;
        NorPackage package;
        const char* message;
        bool truncate = false;
        const char* zero_block_before = nullptr;  // a lone zero block before that member
    };
    std::vector<Case> cases;
    // tar ends the archive at a lone zero block: what lies after it is no member.
    cases.push_back({"kernel past a lone zero block", {}, "Can not get kernel image size!", false, "vmlinux.bin"});
    cases.push_back({"jffs2 tarball past a lone zero block", {}, "Image name: jffs2.tar.bz2\n", false, "jffs2.tar.bz2"});
    cases.push_back({"mkfs.jffs2 past a lone zero block", {}, "Image name: jffs2.tar.bz2\n", false, "mkfs.jffs2"});
    cases.push_back({"kernel larger than its area", {}, "kernel image length exceeds available size!"});
    cases.back().package.kernel = "vmlinux.bin@" + std::to_string(kLimit - 0x120 + 1);
    cases.push_back({"video image missing from the package", {}, "Image name: video.bin\nCan not get video image size!"});
    cases.back().package.drop = {"video.bin"};
    cases.push_back({"audio image missing from the package", {}, "Can not get audio image size!"});
    cases.back().package.drop = {"audio.bin"};
    cases.push_back({"audio without a kernel", {}, "audio image length exceeds available size!"});
    cases.back().package.kernel = "";
    cases.push_back({"squashfs without jffs2", {}, "Squash image length exceeds available size!"});
    cases.back().package.jffs2 = false;
    cases.push_back({"squashfs larger than the room below jffs2", {}, "Squash image length exceeds available size!"});
    cases.back().package.squash = false;
    cases.back().package.xml = NorPackage().configuration();
    cases.back().package.extra = {"squashfs.img@6M"};
    cases.push_back({"no mkfs.jffs2 in the package", {}, "| tar -xf - -- 'mkfs.jffs2'!\n"});
    cases.back().package.drop = {"mkfs.jffs2"};
    cases.push_back({"no jffs2 tarball in the package", {}, "Image type: jffs2\nImage name: jffs2.tar.bz2\nERROR: fail to"});
    cases.back().package.drop = {"jffs2.tar.bz2"};
    cases.push_back({"jffs2 padded beyond its room", {}, "jffs2 image length exceeds available size!"});
    cases.back().package.xml = NorPackage().configuration();
    cases.back().package.xml.replace(cases.back().package.xml.find("0x60000"), 7, "0x600000");
    cases.push_back({"truncated package", {}, "Can not extract configuration file!", true});
    // An installed firmware that the refused packages must not touch.
    const std::string installed = clean_run().expected;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        NorPlayer nor;
        write_file(nor.player.flash(), installed);
        c.package.build(nor.package_path());
        if (c.truncate) {
            std::string bytes = read_file(nor.package_path());
            write_file(nor.package_path(), bytes.substr(0, 600 * 1024));
        }
        if (c.zero_block_before) {
            std::string bytes = read_file(nor.package_path());
            const std::string name = std::string(c.zero_block_before) + '\0';
            size_t at = 0;
            while (at < bytes.size() && bytes.compare(at, name.size(), name) != 0)
                at += 512;
            ASSERT_LT(at, bytes.size());
            write_file(nor.package_path(), bytes.insert(at, 512, '\0'));
        }
        RunResult r = nor.install();
        EXPECT_EQ(r.status, FAILED);
        EXPECT_EQ(nor.player.calls().find("reboot"), std::string::npos);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("INST____"), std::string::npos) << r.out;
        EXPECT_TRUE(nor.flash() == installed) << "the flash was written";
    }
}

// A member tar cannot give whole under its name is refused before the flash is marked, with
// the same words as on NAND: a hard or symbolic link (installed as empty before), a sparse
// member (its stored chunks run together before; now the whole package is refused), or one
// of 4 GiB or more (cut to 32 bits before; here a sparse one, so that the package stays small).
TEST(NorInstall, MembersTarCannotGiveWholeAreRefusedBeforeTheMark)
{
    struct Case {
        const char* kernel;
        const char* message;
    } cases[] = {
        {"vmlinux.bin=>audio.bin", "ERROR: member vmlinux.bin is a hard link: "},
        {"vmlinux.bin->audio.bin", "ERROR: member vmlinux.bin is a symbolic link: "},
        // A sparse member refuses the whole package at its header.
        {"vmlinux.bin~0x50000", ": a header's type is not a file, link or folder!"},
        {"vmlinux.bin~4G+1K", ": a header's type is not a file, link or folder!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        NorPlayer nor;
        NorPackage p;
        p.kernel = c.kernel;
        p.build(nor.package_path());
        RunResult r = nor.install();
        expect_not_completed(nor, r);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("INST____"), std::string::npos) << r.out;
        EXPECT_TRUE(nor.flash() == nor.before) << "the flash was written";
    }
}

// A package whose image member is in a tar form GNU tar reads apart from a plain member is
// refused before the flash is marked, the flash byte for byte as it was, with the header's
// block and the reason: a regular member named as a folder (tar extracts nothing), an old
// sparse header outside the GNU format (tar reads its map as data), a sparse pax record, a
// ".." name (tar refuses to extract it), and numbers tar does not decode.
TEST(NorInstall, PackagesOutsideThePlainTarFormAreRefusedBeforeTheMark)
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
        NorPlayer nor;
        NorPackage p;
        const std::string name = c.shape == Shape::RenamedWithDotDot ? "boot/../vmlinux.bin" : "vmlinux.bin";
        p.xml = p.configuration();
        p.xml.replace(p.xml.find("vmlinux.bin"), strlen("vmlinux.bin"), name);
        p.build(nor.package_path());
        const std::string member = c.shape == Shape::SparseRecord ? "audio.bin" : "vmlinux.bin";
        const size_t block = tar_shapes::reshape(nor.package_path(), member, c.shape, name);
        ASSERT_NE(block, 0u);
        RunResult r = nor.install();
        expect_not_completed(nor, r);
        const std::string said = c.reason ? "at block " + std::to_string(block) + ": " + c.reason + "!"
                                          : "Can not extract configuration file!";
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("INST____"), std::string::npos) << r.out;
        EXPECT_TRUE(nor.flash() == nor.before) << "the flash was written";
    }
}

// Every tar writer a package builder may use, in each of its formats, stores a package that
// the walk takes and the installation writes: long names (GNU records, pax paths or ustar
// prefixes), a multi-megabyte kernel, folders and a symbolic link.
TEST(NorInstall, PackagesOfEveryTarWriterAreInstalled)
{
    NorPackage p;
    p.kernel = "vmlinux.bin@3M";
    const std::string long_dir = "boot/" + std::string(60, 'l');
    p.extra = {long_dir + "/", long_dir + "/" + std::string(40, 'f') + "@3K", "kernel-link->vmlinux.bin"};
    test::TempDir built;
    p.build(built.path() + "/install.img");
    // Each writer's package is taken by the walk in installer.package; two installations a run.
    for (const package_writers::Writer& w : test::sweep_sample("NOR tar writers", package_writers::all(), 2)) {
        SCOPED_TRACE(w.name);
        NorPlayer nor;
        write_file(nor.package_path(), read_file(built.path() + "/install.img"));
        package_writers::rewrite(nor.package_path(), w);
        RunResult r = nor.install();
        ASSERT_EQ(r.status, 0) << r.out;
        const Table t = read_table(nor.flash());
        const std::string kernel = member(nor.package_path(), "vmlinux.bin");
        EXPECT_EQ(kernel.size(), 3u << 20);
        EXPECT_EQ(t.e[0].length, kernel.size());
        EXPECT_TRUE(nor.flash().compare(t.e[0].offset, kernel.size(), kernel) == 0);
    }
}

// Image names are paths, never patterns nor options: "vmlinux[1].bin" is not the member
// vmlinux1.bin, "video?.bin" is one member beside video1.bin, and names that begin with "-"
// (the audio image that the build check extracts, the jffs2 tarball) reach tar after "--".
TEST(NorInstall, ImageNamesArePathsAndNeverOptions)
{
    NorPlayer nor;
    NorPackage p;
    p.xml = p.configuration();
    p.jffs2_name = "-j.tar.bz2";
    const std::string kernel = "vmlinux[1].bin", audio = "-a\\b.bin", video = "video?.bin";
    for (auto [from, to] : {std::pair<std::string, std::string>{"vmlinux.bin", kernel}, {"audio.bin", audio},
                            {"video.bin", video}, {"jffs2.tar.bz2", p.jffs2_name}})
        p.xml.replace(p.xml.find(from), from.size(), to);
    p.kernel = "vmlinux1.bin@1M";
    p.audio = audio + "@300K";
    p.video = "video1.bin@100K";
    p.extra = {kernel + "@700K", video + "@200K"};
    p.build(nor.package_path());
    RunResult r = nor.install();
    ASSERT_EQ(r.status, 0) << r.out;
    const Table t = read_table(nor.flash());
    const std::string flash = nor.flash();
    for (auto [slot, name] : {std::pair<int, std::string>{0, kernel}, {1, audio}, {2, video}}) {
        SCOPED_TRACE(name);
        const std::string bytes = member(nor.package_path(), name);
        EXPECT_EQ(t.e[slot].length, bytes.size());
        EXPECT_EQ(t.e[slot].checksum, byte_sum(bytes));
        EXPECT_TRUE(flash.compare(t.e[slot].offset, bytes.size(), bytes) == 0);
    }
    EXPECT_EQ(t.e[4].type, 5u) << "the jffs2 image was built";
}

TEST(NorInstall, RescueImageOutsideTheFlashStopsBeforeWriting)
{
    for (auto [start, length] : {std::pair<uint32_t, uint32_t>{0xbf400000, 0x1000}, {0xbfbff000, 0x2000}}) {
        NorPlayer nor(start, length);
        NorPackage().build(nor.package_path());
        RunResult r = nor.install();
        expect_not_completed(nor, r);
        EXPECT_NE(r.out.find("ERROR: Invalid rescue image start address!"), std::string::npos);
        EXPECT_TRUE(nor.flash() == nor.before);
    }
}

TEST(NorInstall, RefusesTheOneKnownBadAudioBuild)
{
    for (const char* date : {"Apr 15 2009", "May 01 2010"}) {
        SCOPED_TRACE(date);
        std::string audio(0x1D6638 + 8, '\x11');
        audio.replace(0x1D6638, 8, std::string("\x00\x02\xB5\x3A\x00\x02\xA6\x68", 8));
        audio.replace(0x130AEC, 11, date);
        NorPlayer nor;
        test::TempDir work;
        write_file(work.path() + "/audio.bin", lzma_alone(audio));
        NorPackage p;
        p.audio = "audio.bin=" + work.path() + "/audio.bin";
        p.build(nor.package_path());
        RunResult r = nor.install();
        if (std::string(date) == "Apr 15 2009") {
            expect_not_completed(nor, r);
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
        }
        EXPECT_FALSE(std::filesystem::exists(nor.player.root() + "/test_file"));
        EXPECT_FALSE(std::filesystem::exists(nor.player.root() + "/test_file.lzma"));
    }
}

// Power loss: the installation killed at one write, then run again on the same player,
// must end exactly as a clean installation does, and no killed run may look complete.
class NorPowerLoss : public ::testing::TestWithParam<double> {};

TEST_P(NorPowerLoss, ARerunEndsLikeACleanInstallation)
{
    const CleanRun& clean = clean_run();
    const uint64_t writes = clean.writes;
    ASSERT_GT(writes, 2u);
    const std::string& package = clean.package;
    const std::string& expected = clean.expected;

    // The fraction picks a write: the first one, the middle of an image, the table, the signature.
    uint64_t kill_at = GetParam() < 0 ? writes + static_cast<uint64_t>(GetParam())
                                      : 1 + static_cast<uint64_t>(GetParam() * static_cast<double>(writes - 1));
    NorPlayer nor;
    write_file(nor.package_path(), package);
    nor.player.cut_power_before(kill_at);
    RunResult killed = nor.install();
    EXPECT_EQ(killed.status, 128 + SIGKILL) << "killed before write " << kill_at << " of " << writes;
    EXPECT_NE(nor.flash().substr(kSignature, 8), "SCIT____");

    nor.player.power_stays_on();
    RunResult rerun = nor.install();
    ASSERT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_TRUE(nor.flash() == expected) << "flash after kill at write " << kill_at << " differs";
}

// The same for an upgrade whose kernel grows from 1 MiB to 3 MiB over an installed flash: a
// killed run leaves the old flash as it was or one that is not complete, and the rerun (an
// upgrade again) ends as a clean upgrade does, the jffs2 image kept.
class NorUpgradePowerLoss : public ::testing::TestWithParam<double> {};

struct GrowingUpgrade {
    std::string prepared;  // the state of a player with the first package installed, the next one in place
    std::string expected;  // the flash after a clean upgrade
    uint64_t writes = 0;   // the writes it makes

    GrowingUpgrade() : GrowingUpgrade("kernel grows to 3 MiB", grown(), 3u << 20) {}

    static NorPackage grown()
    {
        NorPackage next;
        next.kernel = "vmlinux.bin@3M";
        next.jffs2 = false;
        return next;
    }

    // The prepared player and the clean upgrade are made once for all the kill points, each a
    // test process of its own (flow_cache.h).
    GrowingUpgrade(const std::string& name, const NorPackage& next, uint32_t kernel_length)
    {
        const std::string dir = flow_cache::entry("NOR upgrade, " + name, [&next](const std::string& d) {
            NorPlayer first;
            NorPackage().build(first.package_path());
            ASSERT_EQ(first.install().status, 0);
            next.build(first.package_path());
            flow_cache::copy_state(first.player.state(), d + "/prepared");
            NorPlayer clean;
            flow_cache::copy_state(d + "/prepared", clean.player.state());
            clean.player.cut_power_before(0);
            EXPECT_EQ(clean.install({"-o", "UPGR____"}).status, 0);
            write_file(d + "/writes", std::to_string(clean.player.flash_writes()));
            write_file(d + "/expected", clean.flash());
        });
        prepared = dir + "/prepared";
        const std::string count = read_file(dir + "/writes");
        writes = count.empty() ? 0 : std::stoull(count);
        expected = read_file(dir + "/expected");
        EXPECT_EQ(read_table(expected).e[0].length, kernel_length);
        const std::string jffs2_before = read_file(prepared + "/flash/0").substr(kLimit - 6 * kErase, 6 * kErase);
        EXPECT_TRUE(expected.substr(kLimit - 6 * kErase, 6 * kErase) == jffs2_before) << "the jffs2 image stays";
    }

    // The first package installed, the next one in place.
    void prepare(NorPlayer& nor) const { flow_cache::copy_state(prepared, nor.player.state()); }

    // Prepares nor and runs the upgrade with the power cut before one of its writes: `at` is
    // a fraction of them, or negative, counted back from the last. Answers the flash before.
    std::string killed_run(NorPlayer& nor, double at) const
    {
        const uint64_t kill_at = at < 0 ? writes + static_cast<uint64_t>(at)
                                        : 1 + static_cast<uint64_t>(at * static_cast<double>(writes - 1));
        prepare(nor);
        std::string before = nor.flash();
        nor.player.cut_power_before(kill_at);
        RunResult killed = nor.install({"-o", "UPGR____"});
        EXPECT_EQ(killed.status, 128 + SIGKILL) << "killed before write " << kill_at << " of " << writes;
        return before;
    }
};

TEST_P(NorUpgradePowerLoss, AnUpgradeThatGrowsEndsLikeACleanOne)
{
    static const GrowingUpgrade upgrade;
    ASSERT_GT(upgrade.writes, 2u);
    NorPlayer nor;
    const std::string before = upgrade.killed_run(nor, GetParam());
    const std::string after = nor.flash();
    EXPECT_TRUE(after == before || after.substr(kSignature, 8) != "SCIT____") << "a killed run looks complete";

    nor.player.power_stays_on();
    RunResult rerun = nor.install({"-o", "UPGR____"});
    ASSERT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_TRUE(nor.flash() == upgrade.expected) << "flash after the cut at " << GetParam() << " differs";
}

// The first write (the mark), inside the kernel, the squashfs image, the entries, the signature.
INSTANTIATE_TEST_SUITE_P(KillPoints, NorUpgradePowerLoss, ::testing::Values(0.0, 0.3, 0.9, -2.0, -1.0));

// An upgrade carrying only a new kernel of the same size: the old audio, video, squashfs and
// jffs2 images and their entries stay, and a killed run ends as the clean one does.
class NorKernelOnlyUpgradePowerLoss : public ::testing::TestWithParam<double> {};

TEST_P(NorKernelOnlyUpgradePowerLoss, AnUpgradeThatKeepsImagesEndsLikeACleanOne)
{
    static const GrowingUpgrade upgrade = [] {
        NorPackage next;
        next.kernel = "vmlinux.bin@1M";
        next.audio = next.video = "";
        next.jffs2 = next.squash = false;
        next.extra = {"other.bin@1K"};  // another package than the first: other bytes of the same kernel
        return GrowingUpgrade("a kernel of the same size alone", next, 1u << 20);
    }();
    ASSERT_GT(upgrade.writes, 2u);
    NorPlayer nor;
    const std::string before = upgrade.killed_run(nor, GetParam());
    nor.player.power_stays_on();
    RunResult rerun = nor.install({"-o", "UPGR____"});
    ASSERT_EQ(rerun.status, 0) << rerun.out;
    const std::string after = nor.flash();
    EXPECT_TRUE(after == upgrade.expected) << "flash after the cut at " << GetParam() << " differs";
    EXPECT_TRUE(after.substr(0x100120, kLimit - 0x100120) == before.substr(0x100120, kLimit - 0x100120))
        << "a kept image was written";
}

// The first write (the mark), inside the kernel, the entries, the signature.
INSTANTIATE_TEST_SUITE_P(KillPoints, NorKernelOnlyUpgradePowerLoss, ::testing::Values(0.0, 0.5, -2.0, -1.0));

TEST(NorInstall, ACompletionSignatureThatDidNotStickFails)
{
    const CleanRun& counted = clean_run();
    ASSERT_GT(counted.writes, 2u);
    const std::string writes = std::to_string(counted.writes);

    NorPlayer nor;
    write_file(nor.package_path(), counted.package);
    write_file(nor.player.root() + "/sim/mtd/0.drop", writes);  // the last write: "SCIT____"
    RunResult r = nor.install();
    expect_not_completed(nor, r);
    EXPECT_NE(r.out.find("Update signature fail....\n"), std::string::npos) << r.out;
}

// Fractions of the run; -1 and -2 are the last writes: the completion signature and the entries.
INSTANTIATE_TEST_SUITE_P(KillPoints, NorPowerLoss,
                         ::testing::Values(0.0, 0.0005, 0.001, 0.1, 0.3, 0.45, 0.6, 0.75, 0.9, 0.99, -2.0, -1.0));

}  // namespace
