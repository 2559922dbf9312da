// flow_test.cpp: fwsetup's start-up run on the simulated player: command line, package
// source, flash target and type, and what it leaves on the flash and in the call log.
#include "player.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

// fwsetup's seconds (the firmware load's, the progress tick, the wait before the close) pass
// a hundred times faster in every flow test of this program but the one that keeps them.
const bool g_fast_waits = setenv("FWSETUP_WAIT_SCALE", "100", 1) == 0;

namespace {

using test::Player;
using test::read_file;
using test::RunResult;

// An exit status keeps only the low 8 bits, so -22 is seen as 234.
constexpr int FAILED = 256 - 22;  // exit status of an installation answering -22

// Both lines are searched for as one string, so they must be printed together and in this order.
const char kUsage[] =
    "Usage: fwsetup [-o INST____|UPGR____] [-t target_device] [-z tarlzma] filename.img\n"
    "Usage: fwsetup -n Nand_address\n";

// Erased flash reads as 0xff throughout. Empty contents do not count, so a flash file that is
// missing or was never filled cannot pass as untouched.
bool erased(const std::string& flash)
{
    std::string bytes = read_file(flash);
    return !bytes.empty() && bytes.find_first_not_of('\xff') == std::string::npos;
}

// A player with a package at path (inside the player) and its state made.
void put_package(const Player& player, const std::string& path, bool lzma = false)
{
    // Running a trivial command makes the player's state, which the files below are then written
    // into.
    ASSERT_EQ(player.run({"true"}).status, 0);
    // The paths are joined as strings on purpose: path starts with "/", and the filesystem
    // library's / operator would drop the root and point outside the player.
    std::filesystem::create_directories(std::filesystem::path(player.root() + path).parent_path());
    test::make_package(player.root() + path, {"configuration.xml:=<packageFile/>", "fwsetup@100"}, lzma);
}

TEST(FwsetupFlow, BadCommandLinesPrintUsageAndExitOne)
{
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "Can not find package file!\n"},
        {{"-x", "/tmp/p.img"}, "invalid option"},
        {{"/tmp/p.img", "-t"}, "requires an argument"},
        {{"-o"}, "requires an argument"},
    };
    Player player;
    for (const Case& c : cases) {
        std::vector<std::string> command = {"fwsetup"};
        command.insert(command.end(), c.args.begin(), c.args.end());
        RunResult r = player.run(command);
        SCOPED_TRACE(r.out + r.err);
        // A bad command line exits with 1, which keeps it apart from an installation that started
        // and failed (234).
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("ZELTO Kelmar installer (src rev: 300071)......"), std::string::npos);
        EXPECT_NE(r.out.find(kUsage), std::string::npos);
        // The specific complaint goes to stderr, while the banner and the usage text above go to
        // stdout.
        EXPECT_NE(r.err.find(c.error), std::string::npos);
    }
}

TEST(FwsetupFlow, MissingPackageFailsBeforeThePlatformOpens)
{
    Player player({"--erased"});
    RunResult r = player.run({"fwsetup", "/tmp/absent.img"});
    EXPECT_EQ(r.status, FAILED);
    EXPECT_EQ(r.err, "Can not find package file, /tmp/absent.img!\n");
    // The simulated platform logs its calls to stdout, so a missing pli_init line shows that the
    // run stopped before opening it.
    EXPECT_EQ(r.out.find("call pli_init"), std::string::npos);
    EXPECT_TRUE(erased(player.flash()));
}

TEST(FwsetupFlow, FlashTypeChoosesTheInstallation)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> args;
        // The type is asked of the character device with the target's number: /dev/mtdblock/5
        // leads to /dev/mtd/5. When that device is missing the run only warns and goes on, as the
        // pli_init and mount checks below require of each case.
        const char* expected;
    } cases[] = {
        {{"--erased"}, {}, "\n\n>>>>>> Got NOR Flash device! Start installation...\n\n"},
        {{"--nand", "16M"}, {}, "\n\n>>>>>> Got NAND Flash device! Start installation...\n\n"},
        {{"--erased", "--no-mtd-char"}, {}, "WARNING: /dev/mtd/0 not found.(No such file or directory)\n"},
        {{"--erased"}, {"-t", "/dev/mtdblock/5"}, "WARNING: /dev/mtd/5 not found.(No such file or directory)\n"},
    };
    for (const Case& c : cases) {
        Player player(c.options);
        put_package(player, "/tmp/pkg.img");
        std::vector<std::string> command = {"fwsetup"};
        // Options go before the package name, which is added last.
        command.insert(command.end(), c.args.begin(), c.args.end());
        command.push_back("/tmp/pkg.img");
        RunResult r = player.run(command);
        SCOPED_TRACE(r.out + r.err);
        EXPECT_NE(r.out.find(c.expected), std::string::npos);
        EXPECT_NE(r.out.find("call pli_init\n"), std::string::npos);
        EXPECT_NE(r.out.find("command: mount -oremount,rw .\n"), std::string::npos);
        // An erased flash has no boot code parameters: nothing can be installed on it.
        EXPECT_EQ(r.status, FAILED);
        EXPECT_EQ(player.calls().find("reboot"), std::string::npos);
        EXPECT_TRUE(erased(player.flash()));
    }
}

TEST(FwsetupFlow, NandCopyOnAFlashThatIsNotNandIsRefusedWithAMessage)
{
    // The first case has a character device that is not NAND, the second has no character device.
    // The first element spells out its type because the list's type is deduced from it.
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--no-mtd-char"}}) {
        Player player(options);
        RunResult r = player.run({"fwsetup", "-n", "0x100"});
        SCOPED_TRACE(r.out + r.err);
        EXPECT_EQ(r.status, FAILED);
        const char* message = options.empty() ? "ERROR: /dev/mtd/0 is not a NAND flash: -n installs from a package copy"
                                              : "ERROR: open /dev/mtd/0 error.(No such file or directory)";
        EXPECT_NE(r.out.find(message), std::string::npos);
        // With -n the flash type is checked before the platform opens. In the package runs above,
        // a missing device is only a warning.
        EXPECT_EQ(r.out.find("call pli_init"), std::string::npos);
    }
}

TEST(FwsetupFlow, UnsupportedFlashTypeIsRefused)
{
    Player player;
    put_package(player, "/tmp/pkg.img");
    // Written after put_package, which has already made the state, so that this description with
    // type 1 is the one fwsetup meets.
    test::write_file(player.root() + "/sim/mtd/0", "type 1\nsize 8388608\nerasesize 65536\nwritesize 1\noobsize 0\n");
    RunResult r = player.run({"fwsetup", "/tmp/pkg.img"});
    EXPECT_EQ(r.status, FAILED);
    EXPECT_NE(r.out.find("ERROR: Flash type(1) from /dev/mtd/0 is not supported!"), std::string::npos) << r.out;
}

TEST(FwsetupFlow, PackageNamesNeverRunAsCommands)
{
    Player player;
    // The name mixes a space, a semicolon, both command substitutions and both kinds of quote, so
    // quoting that handles just some of them would still leave a file behind.
    const std::string path = "/tmp/usbmounts/sda1/a b;$(touch pwned)'q\"`touch pwned2`.img";
    put_package(player, path);
    RunResult r = player.run({"fwsetup", path});
    SCOPED_TRACE(r.out + r.err);
    EXPECT_NE(r.out.find("Target device: /dev/mtdblock/0!"), std::string::npos);
    // A stray touch would create its file in the working directory of the shell that ran it, so
    // the likely directories are searched.
    for (const char* dir : {"/", "/tmp/", "/tmp/usbmounts/sda1/"}) {
        EXPECT_FALSE(std::filesystem::exists(player.root() + dir + "pwned"));
        EXPECT_FALSE(std::filesystem::exists(player.root() + dir + "pwned2"));
    }
    // The remount shows that the run got as far as issuing commands. Without this check, an early
    // exit would also leave no stray files and the test would prove nothing.
    EXPECT_NE(player.calls().find("mount -oremount,rw ."), std::string::npos);
}

TEST(FwsetupFlow, UrlNeedsNoFileAndNoRemount)
{
    // The loopback address keeps the test off the network. The run gets as far as naming the flash
    // type and then ends as a failed installation.
    for (const char* url : {"http://127.0.0.1:9/pkg.img", "https://127.0.0.1:9/p.img", "ftp://127.0.0.1:9/p.img"}) {
        Player player;
        RunResult r = player.run({"fwsetup", url});
        SCOPED_TRACE(r.out + r.err);
        EXPECT_EQ(r.err.find("Can not find package file"), std::string::npos);
        // The remount belongs to packages read from a local file, so a URL must not cause one.
        EXPECT_EQ(r.out.find("mount -oremount"), std::string::npos);
        EXPECT_NE(r.out.find(">>>>>> Got NOR Flash device!"), std::string::npos);
        EXPECT_EQ(r.status, FAILED);
    }
}

TEST(FwsetupFlow, NandCopyNeedsANandDevice)
{
    Player player;
    RunResult r = player.run({"fwsetup", "-n", "40000"});
    EXPECT_EQ(r.status, FAILED);
    // The address is read as hexadecimal even without a prefix: 40000 means 0x40000.
    EXPECT_NE(r.out.find("ImageFileInNandOffset : 0x40000\n"), std::string::npos);
    EXPECT_EQ(r.out.find("call pli_init"), std::string::npos);
}

TEST(FwsetupFlow, NandCopyProbeDecidesTheCompression)
{
    struct Case {
        bool lzma_copy;
        std::vector<std::string> z;
        const char* probe;
        // An LZMA copy read without -z makes the plain tar probe fail. That is an expected outcome
        // which chooses the compression, not an error that ends the run.
        bool probe_fails;
    } cases[] = {
        {false, {}, "-xf", false},
        {true, {}, "-xf", true},
        {true, {"-z", "mytarlzmapkg"}, "-axf", false},
    };
    for (const Case& c : cases) {
        // The geometry lists flash size, erase block, page and spare bytes. The 2K page becomes
        // the bs=2048 of the probe command.
        Player player({"--nand", "4M:128K:2K:64"});
        ASSERT_EQ(player.run({"true"}).status, 0);
        std::string pkg = player.state() + "/copy.img";
        test::make_package(pkg, {"fwsetup@3000", "configuration.xml:=<x/>"}, c.lzma_copy);
        std::string bytes = read_file(pkg);
        // Opening for both input and output keeps the existing contents; output alone would
        // truncate the flash file to nothing.
        std::fstream flash(player.flash(), std::ios::in | std::ios::out | std::ios::binary);
        flash.seekp(0x40000);
        flash.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing writes out the buffered bytes before the player, a separate process, reads the
        // flash.
        flash.close();

        std::vector<std::string> command = {"fwsetup", "-n"};
        // The -z option stands between -n and the address, so the address is a plain argument and
        // not the value of -n.
        command.insert(command.end(), c.z.begin(), c.z.end());
        command.push_back("40000");
        RunResult r = player.run(command);
        SCOPED_TRACE(r.out + r.err);
        // dd skips whole pages: 0x40000 / 2048 = 128. With -z the tar options change from -xf to
        // -axf.
        std::string probe = std::string("dd if='/dev/mtdblock/0' bs=2048 skip=128 | tar -O ") + c.probe +
                            " - -- fwsetup > /dev/null";
        EXPECT_NE(r.out.find("command: " + probe + "\n"), std::string::npos);
        // The error line must appear exactly when the probe is meant to fail, and the next check
        // shows that the installation goes on in either case.
        EXPECT_EQ(r.out.find("ERROR: fail to execute command, " + probe + "!") != std::string::npos, c.probe_fails);
        EXPECT_NE(r.out.find(">>>>>> Got NAND Flash device!"), std::string::npos);
        EXPECT_EQ(r.out.find("mount -oremount"), std::string::npos);
    }
}

}  // namespace
