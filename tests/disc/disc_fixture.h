// disc_fixture.h: a simulated drive per test: its state side file written here, the library's
// pauses passed on to the drive's clock, and the drive's command log read back.
#ifndef TESTS_DISC_DISC_FIXTURE_H
#define TESTS_DISC_DISC_FIXTURE_H

#include "devio.h"
#include "disc_drive.h"
#include "mmc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace disc_test {

namespace fs = std::filesystem;

inline uint64_t g_paused_ms = 0;
inline uint32_t g_pauses = 0;

inline void pass_time(uint32_t ms)
{
    g_paused_ms += ms;
    g_pauses++;
    sim::disc_advance(ms);
}

// One logged packet command: its opcode, command block, direction, length, time-out, answer,
// and a short parameter list sent with it.
struct Logged {
    unsigned opcode = 0;
    std::string name, cdb, dir, answer, data;
    unsigned length = 0;
    int timeout = 0;
};

class DiscTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/disc-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        fs::create_directories(dir_ / "disc");
        fs::create_directories(dir_ / "log");
        setenv("PLAYER_SIM_DIR", dir_.c_str(), 1);
        g_paused_ms = 0;
        g_pauses = 0;
        discSetPauseHook(pass_time);
    }

    void TearDown() override
    {
        closeDrive();
        // The drive checks every command block's direction and length against its own table.
        for (const Logged& l : log())
            EXPECT_EQ(l.answer.find("mismatch"), std::string::npos) << l.name << " " << l.cdb << " " << l.answer;
        discSetPauseHook(nullptr);
        fs::remove_all(dir_);
    }

    // Writes the state file of drive cdrom0 ("medium NAME" and the extra lines) and opens it.
    void insert(const std::string& medium, const std::string& extra = "")
    {
        closeDrive();
        std::ofstream(dir_ / "disc" / "cdrom0.state") << "medium " << medium << "\n" << extra;
        fd_ = devio_open("/dev/cdrom0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
    }

    void faults(const std::string& lines) { std::ofstream(dir_ / "disc" / "cdrom0.faults") << lines; }

    void closeDrive()
    {
        if (fd_ >= 0)
            devio_close(fd_);
        fd_ = -1;
    }

    // Reopens the drive: the state comes back from the side file.
    void reopen()
    {
        closeDrive();
        fd_ = devio_open("/dev/cdrom0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
    }

    std::string state() const
    {
        std::ifstream in(dir_ / "disc" / "cdrom0.state");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<Logged> log() const
    {
        std::vector<Logged> out;
        std::ifstream in(dir_ / "log" / "disc.log");
        for (std::string line; std::getline(in, line);) {
            // "cdrom0 AA WRITE(12) cdb=... dir=write len=32768 timeout=180000 -> ok"
            size_t cdb = line.find(" cdb=");
            if (line.rfind("cdrom0 ", 0) != 0 || cdb == std::string::npos)
                continue;
            Logged l;
            l.opcode = static_cast<unsigned>(std::stoul(line.substr(7, 2), nullptr, 16));
            l.name = line.substr(10, cdb - 10);
            std::istringstream rest(line.substr(cdb + 1));
            std::string word;
            while (rest >> word) {
                if (word.rfind("cdb=", 0) == 0)
                    l.cdb = word.substr(4);
                else if (word.rfind("dir=", 0) == 0)
                    l.dir = word.substr(4);
                else if (word.rfind("len=", 0) == 0)
                    l.length = static_cast<unsigned>(std::stoul(word.substr(4)));
                else if (word.rfind("timeout=", 0) == 0)
                    l.timeout = std::stoi(word.substr(8));
                else if (word.rfind("data=", 0) == 0)
                    l.data = word.substr(5);
                else if (word == "->")
                    break;
            }
            std::getline(rest, l.answer);
            l.answer.erase(0, l.answer.find_first_not_of(' '));
            out.push_back(l);
        }
        return out;
    }

    // The opcodes sent since the log was last cleared.
    std::vector<unsigned> opcodes() const
    {
        std::vector<unsigned> out;
        for (const Logged& l : log())
            out.push_back(l.opcode);
        return out;
    }

    // How often an opcode was sent since the log was last cleared.
    long sent(unsigned opcode) const
    {
        std::vector<unsigned> all = opcodes();
        return std::count(all.begin(), all.end(), opcode);
    }

    void clearLog() { std::ofstream(dir_ / "log" / "disc.log", std::ios::trunc); }

    // Byte i of a logged command block.
    static unsigned cdbByte(const Logged& l, int i) { return static_cast<unsigned>(std::stoul(l.cdb.substr(2 * i, 2), nullptr, 16)); }

    fs::path dir_;
    int fd_ = -1;
};

// The output (with errors) of a shell command: the outside tools that read volumes back.
inline std::string runTool(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// 7-Zip's listing of a UDF image, empty when it reads the image to its end without an error or
// a warning (a descriptor or extent it could not use, no anchor closing the volume, or data
// after it).
inline std::string sevenZipComplaints(const std::string& img)
{
    std::string list = runTool("7zz l -tudf " + img);
    bool whole = list.find("Physical Size = " + std::to_string(fs::file_size(img)) + "\n") != std::string::npos;
    for (const char* bad : {"ERROR", "WARNING", "Error", "Warning", "Tail Size"})
        if (list.find(bad) != std::string::npos)
            whole = false;
    return whole ? std::string() : list;
}

// Counts the lines of text that contain what.
inline int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

}  // namespace disc_test

#endif
