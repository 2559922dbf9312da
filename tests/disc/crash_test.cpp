// Sessions in child processes. Crash consistency on write-once DVDs: the process killed, or one
// write failing, at each write of a sync and at a sample of a finalisation's; a new process then
// opens the volume before or after, and a repeated sync or finalisation completes. And each
// command of a session failing once, on DVD+R, DVD-R, DVD+RW and DVD-RAM. A run takes a sample
// of each sweep's cases, PLAYER_FULL_SWEEPS=1 all of them (sweep.h).
#include "disc_api.h"
#include "disc_fixture.h"
#include "mmc.h"
#include "sanitizers.h"
#include "sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>

namespace {

using namespace disc_test;

std::string pattern(size_t blocks, char seed)
{
    std::string s(blocks * 2048, 0);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<char>(seed + i * 7 + i / 2048);
    return s;
}

// The writes first..last of a step, the sweep's cases.
std::vector<long> each(long first, long last)
{
    std::vector<long> out;
    for (long k = first; k <= last; k++)
        out.push_back(k);
    return out;
}

// A sweep's name for its sample line: what it cuts and the medium.
std::string sweepName(const char* what, const char* medium)
{
    return std::string(what) + "/" + medium;
}

struct Child {
    bool killed = false;
    std::string out;
};

class CrashTest : public DiscTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Runs body in a new process (its messages go to err.txt); its answer comes back by a pipe.
    // A child the drive's fault did not kill (SIGKILL) must exit 0: one that died otherwise (a
    // sanitizer report, a crash) gives no answer, which must not read as a failed step. A
    // sanitizer report in its messages fails the test in any case.
    Child inChild(const std::function<std::string()>& body)
    {
        closeDrive();
        int p[2];
        if (pipe(p) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return {};
        }
        std::error_code ec;
        const auto errFrom = std::filesystem::exists(dir_ / "err.txt") ? std::filesystem::file_size(dir_ / "err.txt", ec) : 0;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            int e = ::open((dir_ / "err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(e, 2);
            std::string s = body();
            ssize_t n = write(p[1], s.data(), s.size());
            _exit(n == static_cast<ssize_t>(s.size()) ? 0 : 1);
        }
        close(p[1]);
        Child c;
        char buf[512];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            c.out.append(buf, static_cast<size_t>(n));
        close(p[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        c.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const std::string all = err();
        const std::string messages = all.substr(std::min<size_t>(errFrom, all.size()));
        if (!c.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            ADD_FAILURE() << "a session's process ended with "
                          << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status)))
                          << ", neither killed by the drive nor done; its messages:\n"
                          << messages;
        else if (const std::string report = test::sanitizer_report(messages); !report.empty())
            ADD_FAILURE() << "a sanitizer report in a session's messages: " << report << "\n" << messages;
        return c;
    }

    static bool put(int slot, const char* path, const std::string& bytes, uint32_t loc)
    {
        DvdFile* f = dvdFileOpen(slot, path, "w", loc, 0, 0, 0);
        if (!f)
            return false;
        bool ok = dvdFileWrite(bytes.data(), static_cast<uint32_t>(bytes.size()), f) == bytes.size();
        return dvdFileClose(f) == 0 && ok;
    }

    static std::string get(int slot, const char* path)
    {
        DvdFile* f = dvdFileOpen(slot, path, "r", 0, 0, 0, 0);
        if (!f)
            return "<missing>";
        std::string out(f->node->len, 0);
        out.resize(dvdFileRead(out.data(), static_cast<uint32_t>(out.size()), f));
        dvdFileClose(f);
        return out;
    }

    // A session in a new process: open, step, and the writes sent before and after the step.
    Child session(const std::function<int(int)>& step)
    {
        return inChild([&] {
            clearLog();
            DvdDisc* d = nullptr;
            int slot = dvdDiscOpen("/dev/cdrom0", 0, &d);
            if (slot < 0)
                return std::string("open failed");
            long before = sent(0xAA);
            int r = step(slot);
            return std::to_string(r) + " " + std::to_string(before) + " " + std::to_string(sent(0xAA));
        });
    }

    // The volume a new process opens: "V1" (one file), "V2" (and a second), else what it found;
    // with whether the RSAT was used and the disc is appendable. The drive query must find the
    // same RSAT and both volumes first.
    std::string volume()
    {
        return inChild([&] {
                   DiscQueryInfo q{};
                   if (dvdDiscQuery("/dev/cdrom0", &q) != 0 || q.fsFlags != 3)
                       return "query failed, fsFlags " + std::to_string(q.fsFlags);
                   DvdDisc* d = nullptr;
                   int slot = dvdDiscOpen("/dev/cdrom0", 0, &d);
                   if (slot < 0)
                       return std::string("open failed");
                   std::string one = get(slot, "/one.bin"), two = get(slot, "/DIR/two.bin");
                   std::string v = one != one_ ? "bad one" : two == "<missing>" ? "V1" : two == two_ ? "V2" : "bad two";
                   if (q.rsat.RSAT != d->rsat.RSAT || q.rsat.rsatLoc != d->rsat.rsatLoc)
                       v += " query found another RSAT";
                   return v + " rsat=" + std::to_string(d->rsat.RSAT) + " appendable=" + std::to_string(d->appendable);
               })
            .out;
    }

    void snapshot(const char* name)
    {
        runTool("cp --sparse=always " + (dir_ / "disc" / "cdrom0.img").string() + " " + (dir_ / name).string() + ".img");
        fs::copy_file(dir_ / "disc" / "cdrom0.state", dir_ / (std::string(name) + ".state"),
                      fs::copy_options::overwrite_existing);
    }
    void restore(const char* name)
    {
        runTool("cp --sparse=always " + (dir_ / name).string() + ".img " + (dir_ / "disc" / "cdrom0.img").string());
        fs::copy_file(dir_ / (std::string(name) + ".state"), dir_ / "disc" / "cdrom0.state",
                      fs::copy_options::overwrite_existing);
        fs::remove(dir_ / "disc" / "cdrom0.faults");
    }

    // A blank disc of the medium with V1 synced and closed; the state kept as "v1".
    void writeV1()
    {
        insert(GetParam(), "capacity 40000\n");
        Child c = session([&](int slot) {
            return put(slot, "/one.bin", one_, 16000) && dvdDiscSync(slot) == 0 ? dvdDiscClose(slot) : -1;
        });
        ASSERT_EQ(c.out.substr(0, 2), "0 ") << c.out;
        ASSERT_EQ(volume().substr(0, 2), "V1");
        snapshot("v1");
    }

    int addV2(int slot)
    {
        DvdFile* dir = dvdFileOpen(slot, "/DIR", "d", 0, 0, 0, 0);
        if (!dir)
            return -1;
        dvdFileClose(dir);
        return put(slot, "/DIR/two.bin", two_, twoAt(slot)) ? dvdDiscSync(slot) : -1;
    }

    // The data goes at the next writable address (after a broken sync, past what it left), on
    // rewritable media (which have none) past the first file.
    static uint32_t twoAt(int slot)
    {
        const DvdDisc* d = dvdSlot(slot);
        return mmcIsWriteOnceDvd(d->profile & 0xFFFF) && d->nwa ? d->nwa : 17008;
    }

    // The writes of a step from a clean run: first and last (the count in the process).
    void writesOf(const Child& dry, long* first, long* last)
    {
        int r = -1;
        ASSERT_EQ(sscanf(dry.out.c_str(), "%d %ld %ld", &r, first, last), 3) << dry.out;
        ASSERT_EQ(r, 0) << dry.out << err();
        ASSERT_GT(*last, *first);
        (*first)++;
    }

    // Writes since the log was cleared that went into the reserved track of a write-once disc:
    // outside a finalisation's copy home, every one of them must have been redirected.
    long reservedTrackWrites() const
    {
        long n = 0;
        for (const Logged& l : log())
            if (l.opcode == 0xAA && (cdbByte(l, 2) << 24 | cdbByte(l, 3) << 16 | cdbByte(l, 4) << 8 | cdbByte(l, 5)) < 15888)
                n++;
        return n;
    }

    std::string err()
    {
        std::ifstream in(dir_ / "err.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str().substr(s.str().size() > 2000 ? s.str().size() - 2000 : 0);
    }

    std::string one_ = pattern(20, 'o');
    std::string two_ = pattern(17, 't');
};

TEST_P(CrashTest, SyncKilledOrFailingAtEachWriteLeavesTheVolumeBeforeOrAfter)
{
    ASSERT_NO_FATAL_FAILURE(writeV1());
    auto sync = [&](int slot) { return addV2(slot); };
    long first = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(writesOf(session(sync), &first, &last));
    ASSERT_EQ(volume().substr(0, 2), "V2");

    bool after = false;
    // The first and the last write always, a sample between (in order: "after" holds for later ones).
    const std::vector<long> writes = each(first, last);
    for (long k : test::sweep_sample(sweepName("sync", GetParam()), writes, 8, {0, writes.size() - 1})) {
        restore("v1");
        faults("0xAA kill nth " + std::to_string(k) + "\n");
        EXPECT_TRUE(session(sync).killed) << k;
        EXPECT_EQ(reservedTrackWrites(), 0) << k;
        fs::remove(dir_ / "disc" / "cdrom0.faults");
        std::string v = volume();
        // The volume before or after; once the new one is found it stays found for later writes.
        bool isV2 = v.substr(0, 2) == "V2";
        EXPECT_TRUE(isV2 || (!after && v.substr(0, 2) == "V1")) << "killed at write " << k << ": " << v << err();
        after = after || isV2;
        // The disc stays appendable after the broken sync: the next one completes.
        if (!isV2) {
            EXPECT_EQ(session(sync).out.substr(0, 2), "0 ") << "after write " << k << err();
            EXPECT_EQ(reservedTrackWrites(), 0) << k;
            EXPECT_EQ(volume().substr(0, 2), "V2") << "after write " << k << err();
        }

        // One write failing: a sync that answers success left the new volume, else either.
        restore("v1");
        faults("0xAA sense 3/0C/00 nth " + std::to_string(k) + "\n");
        Child failed = session(sync);
        fs::remove(dir_ / "disc" / "cdrom0.faults");
        EXPECT_EQ(reservedTrackWrites(), 0) << k;
        v = volume();
        if (failed.out.substr(0, 2) == "0 ") {
            EXPECT_EQ(v.substr(0, 2), "V2") << "write " << k << " failing: " << v << err();
        } else {
            EXPECT_TRUE(v.substr(0, 2) == "V1" || v.substr(0, 2) == "V2") << "write " << k << " failing: " << v << err();
        }
    }
}

// Media written in place: a sync killed or failing at any write leaves the volume before or
// after, read alike by this library and by udfinfo and 7-Zip, and a later sync completes.
using InPlaceCrashTest = CrashTest;

TEST_P(InPlaceCrashTest, SyncKilledOrFailingAtEachWriteLeavesTheVolumeBeforeOrAfter)
{
    ASSERT_NO_FATAL_FAILURE(writeV1());
    auto sync = [&](int slot) { return addV2(slot); };
    long first = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(writesOf(session(sync), &first, &last));
    ASSERT_EQ(volume().substr(0, 2), "V2");
    std::string img = (dir_ / "disc" / "cdrom0.img").string();
    // udfinfo and 7-Zip find the same volume as the library on the UDF side; on the ISO9660
    // side (switched last) isoinfo and 7-Zip find that one or the one before, never a mix.
    auto outside = [&](const std::string& v, long k) {
        std::string info = runTool("udfinfo " + img);
        EXPECT_NE(info.find(v == "V2" ? "numfiles=2\nnumdirs=2\n" : "numfiles=1\nnumdirs=1\n"), std::string::npos)
            << k << info;
        std::string list = runTool("7zz l -tudf " + img);
        EXPECT_NE(list.find("one.bin"), std::string::npos) << k << list;
        EXPECT_EQ(list.find("two.bin") != std::string::npos, v == "V2") << k << list;
        std::string iso = runTool("isoinfo -f -i " + img), isoList = runTool("7zz l -tiso " + img);
        bool isoV2 = iso.find("/DIR/two.bin;1") != std::string::npos;
        EXPECT_NE(iso.find("/one.bin;1"), std::string::npos) << k << iso;
        EXPECT_EQ(iso.find("/DIR\n") != std::string::npos, isoV2) << k << iso;
        EXPECT_FALSE(isoV2 && v == "V1") << k << ": the ISO9660 side switched first\n" << iso;
        EXPECT_NE(isoList.find("one.bin"), std::string::npos) << k << isoList;
        EXPECT_EQ(isoList.find("two.bin") != std::string::npos, isoV2) << k << isoList;
    };
    bool after = false;
    const std::vector<long> writes = each(first, last);
    for (long k : test::sweep_sample(sweepName("in-place sync", GetParam()), writes, 6, {0, writes.size() - 1})) {
        restore("v1");
        faults("0xAA kill nth " + std::to_string(k) + "\n");
        EXPECT_TRUE(session(sync).killed) << k;
        fs::remove(dir_ / "disc" / "cdrom0.faults");
        std::string v = volume();
        bool isV2 = v.substr(0, 2) == "V2";
        EXPECT_TRUE(isV2 || (!after && v.substr(0, 2) == "V1")) << "killed at write " << k << ": " << v << err();
        after = after || isV2;
        outside(v.substr(0, 2), k);
        if (!isV2) {
            EXPECT_EQ(session(sync).out.substr(0, 2), "0 ") << "after write " << k << err();
            EXPECT_EQ(volume().substr(0, 2), "V2") << "after write " << k << err();
            outside("V2", k);
        }
        restore("v1");
        faults("0xAA sense 3/0C/00 nth " + std::to_string(k) + "\n");
        Child failed = session(sync);
        fs::remove(dir_ / "disc" / "cdrom0.faults");
        v = volume();
        EXPECT_TRUE(v.substr(0, 2) == "V1" || v.substr(0, 2) == "V2") << "write " << k << " failing: " << v << err();
        if (failed.out.substr(0, 2) == "0 ") {
            EXPECT_EQ(v.substr(0, 2), "V2") << "write " << k << " failing: " << v << err();
        }
    }
}

// A tree too large for either place beside the volume on the disc (at 272 it meets that
// volume's file structure, after it the first file's data, here at 4000): the sync and the
// close are refused and write nothing, and the disc keeps its volume. Sizes: the largest tree
// that still fits, the least that does not, and a much larger one. The refusal comes before any
// write, alike on every medium: a run takes the least on DVD+RW, PLAYER_FULL_SWEEPS=1 every size
// on every medium.
// A tree too large for the room before the volume's one file goes past that file, and a tree
// that grows across syncs takes a place clear of the structure the last sync left, wherever
// that lies: every sync completes and the volume reads back whole.
TEST_P(InPlaceCrashTest, ATreeTooLargeForTheRoomBeforeAFileGoesPastIt)
{
    if (!test::full_sweeps() && std::string(GetParam()) != "dvd+rw") {
        printf("tree too large/%s: DVD+RW's in this run (PLAYER_FULL_SWEEPS=1 takes every medium)\n", GetParam());
        return;
    }
    insert(GetParam(), "capacity 40000\n");
    ASSERT_EQ(session([&](int slot) {
                  return put(slot, "/one.bin", one_, 4000) && dvdDiscSync(slot) == 0 ? dvdDiscClose(slot) : -1;
              }).out.substr(0, 2),
              "0 ");
    ASSERT_EQ(volume().substr(0, 2), "V1");
    snapshot("v1");
    // Found by trying: 3472 empty files in folders of 500 fit between the first volume's
    // structures and 4000.
    const long least = 3473;
    const std::vector<long> sizes = {least - 1, least, 4 * least};
    for (long n : test::sweep_sample(sweepName("tree too large", GetParam()), sizes, 1, {1})) {
        SCOPED_TRACE(std::to_string(n) + " files");
        restore("v1");
        // Empty files (no data to write), 500 to a folder; synced, then 600 more synced again.
        Child c = inChild([&] {
            DvdDisc* d = nullptr;
            int slot = dvdDiscOpen("/dev/cdrom0", 0, &d);
            if (slot < 0)
                return std::string("open failed");
            std::string out;
            for (long upTo : {n, n + 600}) {
                for (long i = upTo == n ? 0 : n; i < upTo; i++) {
                    char path[32];
                    snprintf(path, sizeof path, "/D%03ld", i / 500);
                    if (i % 500 == 0 || i == n) {
                        DvdFile* dir = dvdFileOpen(slot, path, "d", 0, 0, 0, 0);
                        if (dir)
                            dvdFileClose(dir);
                    }
                    snprintf(path + strlen(path), sizeof path - strlen(path), "/F%05ld", i);
                    DvdFile* f = dvdFileOpen(slot, path, "w", 0, 0, 0, 0);
                    if (!f || dvdFileClose(f) != 0)
                        return std::string("file failed");
                }
                const uint32_t oldFirst = d->oldAreaStart, oldEnd = d->oldAreaEnd;
                if (dvdDiscSync(slot) != 0)
                    return "sync failed " + std::to_string(dvdLastError);
                const uint32_t first = d->partitionStart + d->fsdLoc, end = d->rootLoc9660 + d->dirAreaOffset;
                // The new structure meets neither the last one nor the file.
                if (first < (oldEnd + 15) / 16 * 16 && oldFirst < (end + 15) / 16 * 16)
                    return std::string("meets the last structure");
                if (first < 4000 + 16 && 4000 < (end + 15) / 16 * 16)
                    return std::string("meets the file");
                out += first < 4000 ? "before " : "past ";
            }
            return out + std::to_string(dvdDiscClose(slot));
        });
        EXPECT_EQ(c.out, n < least ? "before past 0" : "past past 0") << err();
        EXPECT_EQ(volume().substr(0, 2), "V1");
        std::string info = runTool("udfinfo " + (dir_ / "disc" / "cdrom0.img").string());
        EXPECT_NE(info.find("numfiles=" + std::to_string(n + 600 + 1) + "\n"), std::string::npos) << info;
    }
}

TEST_P(CrashTest, FinalisationKilledOrFailingCompletesWhenRepeated)
{
    ASSERT_NO_FATAL_FAILURE(writeV1());
    ASSERT_EQ(session([&](int slot) { return addV2(slot); }).out.substr(0, 2), "0 ");
    snapshot("v2");
    auto finalise = [](int slot) { return dvdDiscFinalize(slot); };
    long first = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(writesOf(session(finalise), &first, &last));
    const long closes = sent(0x5B);
    EXPECT_EQ(reservedTrackWrites(), kRsatEntries);  // each ECC block of it copied home once
    ASSERT_GE(closes, 2);
    std::string done = volume();
    ASSERT_EQ(done, "V2 rsat=0 appendable=0");

    // The copy home: the process killed at any of its writes, its first write failing (a
    // failed write stops the copy as a kill does); the close: each command killed or failing
    // (the other closing steps are still tried).
    std::vector<std::string> points;
    for (long k : each(first, last))
        points.push_back("0xAA kill nth " + std::to_string(k));
    points.push_back("0xAA sense 3/0C/00 nth " + std::to_string(first));
    for (long n = 1; n <= closes; n++) {
        points.push_back("0x5B kill nth " + std::to_string(n));
        points.push_back("0x5B sense 3/0C/00 nth " + std::to_string(n));
    }
    // The copy home's first and last writes and the first close, always; a sample between.
    const size_t copies = static_cast<size_t>(last - first + 1);
    for (const std::string& line : test::sweep_sample(sweepName("finalisation", GetParam()), points, 8,
                                                      {0, copies - 1, copies + 1})) {
        restore("v2");
        faults(line + "\n");
        Child c = session(finalise);
        fs::remove(dir_ / "disc" / "cdrom0.faults");
        SCOPED_TRACE(line + ": " + c.out);
        // Never reported as done; the disc still opens to the same volume, through its RSAT
        // unless the disc's own close went through.
        EXPECT_TRUE(c.killed || c.out.substr(0, 3) == "-1 ");
        std::string v = volume();
        EXPECT_TRUE(v.substr(0, 9) == "V2 rsat=1" || v == done) << v << err();
        // Finalising again completes: the same volume, the disc closed, read by udfinfo.
        Child again = session(finalise);
        EXPECT_EQ(again.out.substr(0, 2), "0 ") << again.out << err();
        EXPECT_EQ(volume(), done) << err();
        std::string info = runTool("udfinfo " + (dir_ / "disc" / "cdrom0.img").string());
        EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
        EXPECT_NE(info.find("numfiles=2\n"), std::string::npos) << info;
        EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
        EXPECT_EQ(sevenZipComplaints((dir_ / "disc" / "cdrom0.img").string()), "");
    }
}

TEST_P(CrashTest, DiscCopiedPartlyHomeTakesNothingMoreAndFinalises)
{
    ASSERT_NO_FATAL_FAILURE(writeV1());
    ASSERT_EQ(session([&](int slot) { return addV2(slot); }).out.substr(0, 2), "0 ");
    auto finalise = [](int slot) { return dvdDiscFinalize(slot); };
    // The third write of the copy home, after the four that record the reserve sequence at the
    // end (the anchor remapped, the RSAT twice, the sequence).
    faults("0xAA kill nth 7\n");
    ASSERT_TRUE(session(finalise).killed);
    fs::remove(dir_ / "disc" / "cdrom0.faults");
    ASSERT_EQ(volume(), "V2 rsat=1 appendable=0") << err();
    // A later volume could not reach the blocks already home: no file or folder is taken, and
    // a sync writes nothing.
    auto image = [&] {
        std::ifstream in(dir_ / "disc" / "cdrom0.img", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = image();
    Child added = session([&](int slot) {
        DvdFile* dir = dvdFileOpen(slot, "/NEW", "d", 0, 0, 0, 0);
        if (dir)
            dvdFileClose(dir);
        int taken = (dir ? 2 : 0) + (put(slot, "/new.bin", two_, 0) ? 1 : 0);
        dvdDiscSync(slot);
        return taken;
    });
    EXPECT_EQ(added.out.substr(0, 2), "0 ") << added.out << err();
    EXPECT_TRUE(image() == before) << "the disc was written";
    EXPECT_EQ(session(finalise).out.substr(0, 2), "0 ") << err();
    EXPECT_EQ(volume(), "V2 rsat=0 appendable=0") << err();
    std::string info = runTool("udfinfo " + (dir_ / "disc" / "cdrom0.img").string());
    EXPECT_NE(info.find("numfiles=2\nnumdirs=2\n"), std::string::npos) << info;
    EXPECT_EQ(sevenZipComplaints((dir_ / "disc" / "cdrom0.img").string()), "");
}

using FailureTest = CrashTest;

// Each command of a session (open, a folder and a file added, sync, close) failing once, its
// n-th of each opcode in turn (the run's sample drawn from all of them): every step that fails
// completes when tried again, and a new process then reads the new volume.
TEST_P(FailureTest, EachCommandFailingOnceLeavesAStepThatCompletesWhenRetried)
{
    ASSERT_NO_FATAL_FAILURE(writeV1());
    auto run = [&] {
        return inChild([&] {
            clearLog();
            std::string failed;
            auto step = [&](const char* name, const std::function<bool()>& f) {
                if (f())
                    return true;
                failed += std::string(" ") + name;
                return f();
            };
            int slot = -1;
            auto open = [&] { return (slot = dvdDiscOpen("/dev/cdrom0", 0, nullptr)) >= 0; };
            auto mkdir = [&] {
                DvdFile* dir = dvdFileOpen(slot, "/DIR", "d", 0, 0, 0, 0);
                return dir && dvdFileClose(dir) == 0;
            };
            // A close that failed freed the slot: it is tried again on the disc opened again.
            bool reopen = false;
            auto close = [&] {
                if (reopen && !open())
                    return false;
                reopen = true;
                return dvdDiscClose(slot) == 0;
            };
            bool ok = step("open", open) && step("mkdir", mkdir) &&
                      step("put", [&] { return put(slot, "/DIR/two.bin", two_, twoAt(slot)); }) &&
                      step("sync", [&] { return dvdDiscSync(slot) == 0; }) && step("close", close);
            return std::string(ok ? "done" : "FAILED") + failed;
        });
    };
    Child clean = run();
    ASSERT_EQ(clean.out, "done") << err();
    const std::string medium = GetParam();
    const bool writeOnce = medium == "dvd+r" || medium == "dvd-r";
    std::map<unsigned, long> counts;
    for (unsigned op : opcodes())
        counts[op]++;
    ASSERT_EQ(volume().substr(0, 2), "V2");

    // A hardware error's sense, or the ioctl failing without sense data.
    std::vector<std::string> lines;
    // The first and the last command of each kind fail always (with sense); a sample between.
    std::vector<size_t> always;
    for (const auto& [op, count] : counts) {
        for (long n : each(1, count)) {
            if (n == 1 || n == count)
                always.push_back(lines.size());
            for (const char* how : {"sense 4/44/00", "nosense"}) {
                char line[64];
                snprintf(line, sizeof line, "0x%02X %s nth %ld\n", op, how, n);
                lines.push_back(line);
            }
        }
    }
    for (const std::string& text : test::sweep_sample(sweepName("failing commands", GetParam()), lines, 12, always)) {
        const char* line = text.c_str();
        restore("v1");
        faults(line);
        Child c = run();
        fs::remove(dir_ / "disc" / "cdrom0.faults");
        std::vector<Logged> sent = log();
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Logged& l) {
            return l.answer == "4/44/00" || l.answer.rfind("no sense", 0) == 0;
        })) << line << "never failed";
        if (writeOnce) {
            EXPECT_EQ(reservedTrackWrites(), 0) << line;
        }
        EXPECT_EQ(c.out.substr(0, 4), "done") << line << c.out << err();
        EXPECT_EQ(volume().substr(0, 2), "V2") << line << c.out << err();
    }
}

// Syncs over volumes of other tools on media written in place: the tool keeps its own
// structures where this library's fixed ones go (genisoimage its File Set Descriptor and path
// tables in the anchor's ECC block, mkudffs its sequences elsewhere, named by its anchor).
// Killed or failing at any write of a session that adds a file (and deletes one, or holds the
// added one open across a first sync), the disc holds the tool's volume, the first sync's or
// the new one, whole: for this library, and for the outside readers on its UDF side
// (udfinfo, 7-Zip) and its ISO9660 side (isoinfo, 7-Zip); a later sync completes.
using OutsideCrashTest = CrashTest;

// Names in one folder that differ only in characters above 0xFF, with their ISO9660 names in a
// volume of this library: each such character narrowed to "_", and where that form is taken
// ("a_.txt" is) the narrowed characters numbered in the folder's order (丁 sorts before 中).
const std::array<std::string, 2> kWideNames[] = {
    {"DIR/a_.txt", "DIR/a_.txt"}, {"DIR/a丁.txt", "DIR/a1.txt"}, {"DIR/a中.txt", "DIR/a2.txt"}};

TEST_P(OutsideCrashTest, SyncOverAnotherToolsVolumeLeavesItOrTheNewOneOnBothSides)
{
    const std::string param = GetParam();
    const std::string medium = param.substr(0, param.find(' '));
    std::string tool = param.substr(param.find(' ') + 1);
    // What the session does besides adding a file, named after the tool: "delete" also deletes
    // a file of the tool's volume (it stays that volume's until the switch); "open" holds the
    // added file open for writing across a first sync (its last ECC block still buffered), then
    // writes more, closes it and syncs again; "wide": the tool's volume holds names in one
    // folder that differ only in characters above 0xFF.
    auto suffix = [&](const std::string& word) {
        const std::string w = " " + word;
        const bool has = tool.size() > w.size() && tool.compare(tool.size() - w.size(), w.size(), w) == 0;
        if (has)
            tool.resize(tool.size() - w.size());
        return has;
    };
    // "folders": 24 folders of one file each (many Joliet folders beside the ISO9660 ones);
    // "packed": the tool's files right after its structures (no room kept before them).
    const bool folders = suffix("folders");
    const bool packed = suffix("packed");
    const bool wide = suffix("wide");
    const bool holdsOpen = suffix("open");
    const bool deletes = suffix("delete");
    // The tool's volume has a UDF side (else only ISO9660: genisoimage without -udf, xorriso).
    const bool oldUdf = tool == "mkudffs" || tool.find("-udf") != std::string::npos;
    const std::string img = (dir_ / "disc" / "cdrom0.img").string();
    // What each side holds: file paths with their bytes.
    using Files = std::map<std::string, std::string>;
    Files old;
    if (tool == "mkudffs") {
        runTool("truncate -s " + std::to_string(40000 * 2048) + " " + img + " && mkudffs --media-type=dvd " + img);
    } else {
        fs::path tree = dir_ / "tree";
        fs::create_directories(tree / "DIR");
        old = {{"ONE.BIN", one_}, {"DIR/TWO.BIN", two_}};
        if (wide)
            for (size_t i = 0; i < std::size(kWideNames); i++)
                old[kWideNames[i][0]] = pattern(1, static_cast<char>('w' + i));
        for (int i = 0; folders && i < 24; i++) {
            fs::create_directories(tree / ("D" + std::to_string(10 + i)));
            old["D" + std::to_string(10 + i) + "/F.BIN"] = pattern(1 + i % 3, static_cast<char>('A' + i));
        }
        for (auto& [path, bytes] : old)
            std::ofstream(tree / path, std::ios::binary) << bytes;
        // Room before the files for this library's file structure: a file hidden from both trees.
        if (!packed) {
            std::ofstream(tree / "PAD", std::ios::binary) << std::string(600 * 2048, 'p');
            std::ofstream(dir_ / "sort") << (tree / "PAD").string() << " 100\n";
        }
        if (packed)
            runTool("genisoimage -quiet " + tool + " -o " + img + " " + tree.string());
        else if (tool.rfind("xorriso", 0) == 0)
            runTool("xorriso -as mkisofs -quiet --norock" + tool.substr(7) + " --sort-weight 100 /PAD -hide PAD -o " +
                    img + " " + tree.string());
        else
            runTool("genisoimage -quiet " + tool + " -sort " + (dir_ / "sort").string() +
                    " -hide PAD" + (oldUdf || tool.find("-J") != std::string::npos ? " -hide-joliet PAD" : "") +
                    " -o " + img + " " + tree.string());
        fs::remove(tree / "PAD");
    }
    Files added = old;
    // Held open: 20 blocks before the first sync (one ECC block on the disc, four buffered),
    // five more after it.
    const std::string three = holdsOpen ? pattern(25, 'a') : pattern(5, 'a');
    const size_t firstPart = 20 * 2048, onDisc = 16 * 2048;
    added["ADDED.BIN"] = three;
    if (deletes)
        added.erase("ONE.BIN");
    // A tree as this library's ISO9660 side names it.
    auto isoView = [&](Files files) {
        for (auto& [name, iso] : kWideNames)
            if (name != iso && files.count(name)) {
                files[iso] = files[name];
                files.erase(name);
            }
        return files;
    };
    // The states a cut may leave, in order, each as the UDF and the ISO9660 side hold it: the
    // tool's volume, the first sync's (the open file with the bytes that were on the disc
    // then), the whole session's.
    struct State {
        std::string name;
        Files udf, iso;
        std::set<std::string> isoinfo;  // when not the paths of iso
    };
    std::vector<State> states = {{"old", old, old, {}}};
    if (holdsOpen) {
        Files mid = added;
        mid["ADDED.BIN"] = three.substr(0, onDisc);
        states.push_back({"mid", mid, isoView(mid), {}});
    }
    states.push_back({"new", added, isoView(added), {}});
    auto rank = [&](const std::string& which) {
        for (size_t i = 0; i < states.size(); i++)
            if (states[i].name == which)
                return static_cast<int>(i);
        return -1;
    };
    // The paths the library is asked for: its file API takes 8-bit names only (wide ones come
    // from the volumes it reads), so those are left to the outside readers.
    std::vector<std::string> paths;
    for (const Files* f : {&old, &added})
        for (auto& e : *f)
            if (std::find(paths.begin(), paths.end(), e.first) == paths.end() &&
                std::all_of(e.first.begin(), e.first.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
                paths.push_back(e.first);
    insert(medium, std::string(medium == "dvd+rw" ? "formatted 1\ndisc-status 2\n" : "") + "capacity 40000\n");
    snapshot("outside");

    // The files a new process finds through the library, "read-only" when it would not write.
    auto library = [&] {
        Child c = inChild([&] {
            DvdDisc* d = nullptr;
            int slot = dvdDiscOpen("/dev/cdrom0", 0, &d);
            if (slot < 0)
                return std::string("open failed");
            std::string out = d->appendable ? "" : "read-only\n";
            for (const std::string& p : paths) {
                std::string got = get(slot, ("/" + p).c_str());
                if (got != "<missing>")
                    out += p + "=" + std::to_string(std::hash<std::string>{}(got)) + "\n";
            }
            dvdDiscClose(slot);
            return out;
        });
        return c.out;
    };
    auto described = [&](const Files& files) {
        std::string out;
        for (const std::string& p : paths)
            if (files.count(p))
                out += p + "=" + std::to_string(std::hash<std::string>{}(files.at(p))) + "\n";
        return out;
    };
    // The files 7-Zip extracts from one side, each with its bytes.
    auto extracted = [&](const char* type) {
        fs::path out = dir_ / (std::string("x-") + type);
        fs::remove_all(out);
        fs::create_directories(out);
        runTool("7zz x -y -t" + std::string(type) + " -o" + out.string() + " " + img);
        Files files;
        for (auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                files[fs::relative(e.path(), out).string()] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        return files;
    };
    // isoinfo's paths, files without their version suffix.
    auto isoinfoPaths = [&] {
        std::set<std::string> names;
        std::istringstream lines(runTool("isoinfo -f -i " + img));
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 1 && line[0] == '/')
                names.insert(line.substr(1, line.size() > 3 && line.compare(line.size() - 2, 2, ";1") == 0
                                                ? line.size() - 3
                                                : std::string::npos));
        return names;
    };
    auto keys = [](const Files& f) {
        std::set<std::string> k;
        for (auto& e : f) {
            k.insert(e.first);
            if (e.first.find('/') != std::string::npos)
                k.insert(e.first.substr(0, e.first.find('/')));
        }
        return k;
    };
    // "old" or "new" as every reader finds it, else what differs.
    auto state = [&](const std::string& when) -> std::string {
        std::string lib = library();
        std::string which;
        for (const State& st : states)
            if (lib == described(st.udf))
                which = st.name;
        if (which.empty())
            return when + ": the library finds\n" + lib + err();
        const Files& want = states[static_cast<size_t>(rank(which))].udf;
        std::string bad;
        std::string info = runTool("udfinfo " + img);
        // Over a volume without UDF, udfinfo finds the new UDF side only with the recognition
        // sequence, which goes out with the ISO9660 descriptor: until then it finds none (the
        // side as it was), while the library and 7-Zip read the new one by its anchor.
        bool noUdfYet = which != "old" && !oldUdf && extracted("iso") == states[0].iso &&
                        info.find("Recognition Sequence not found") != std::string::npos;
        if (noUdfYet) {
            if (extracted("udf") != want)
                bad += "7-Zip's UDF side differs\n";
        } else if (which == "old" && !oldUdf) {
            if (!extracted("udf").empty())
                bad += "7-Zip finds a UDF side before the switch\n";
        } else {
            if (info.find("numfiles=" + std::to_string(want.size()) + "\n") == std::string::npos)
                bad += "udfinfo:\n" + info;
            if (extracted("udf") != want)
                bad += "7-Zip's UDF side differs\n";
        }
        // The ISO9660 side switches last: the tool's tree or a later one (none on mkudffs's),
        // each file under its own path.
        Files iso = extracted("iso");
        int isoRank = -1;
        for (size_t i = 0; i < states.size(); i++)
            if (iso == states[i].iso)
                isoRank = static_cast<int>(i);
        if (isoRank < 0)
            bad += "7-Zip's ISO9660 side is none of the volumes\n";
        const State& isoState = states[static_cast<size_t>(std::max(isoRank, 0))];
        const Files& isoWant = isoState.iso;
        if (isoinfoPaths() != (isoState.isoinfo.empty() ? keys(isoWant) : isoState.isoinfo))
            bad += "isoinfo lists another tree\n";
        // The path table (read by readers that look folders up through it) names the same
        // folders, each at a recorded extent under a recorded parent.
        std::set<std::string> tableDirs, treeDirs;
        for (const std::string& k : keys(isoWant))
            if (!isoWant.count(k))
                treeDirs.insert(k);
        std::istringstream table(runTool("isoinfo -p -i " + img));
        bool tableWhole = true;
        int records = 0;
        for (std::string line; std::getline(table, line);) {
            unsigned number = 0, parent = 0, extent = 0;
            char name[256] = "";
            if (sscanf(line.c_str(), " %u: %u %x %255s", &number, &parent, &extent, name) < 3)
                continue;
            tableWhole = tableWhole && parent >= 1 && extent > 0;
            if (records++)
                tableDirs.insert(name);
        }
        if (!tableWhole || tableDirs != treeDirs)
            bad += "the ISO9660 path table is not the tree's\n";
        if (isoRank > rank(which))
            bad += "ISO9660 switched before UDF\n";
        return bad.empty() ? which : when + ": " + which + "\n" + bad;
    };
    if (wide) {
        // The tool's own ISO9660 side of the wide names: 7-Zip reads its Joliet tree, isoinfo
        // its level 1 names; one path for each file.
        states[0].iso = extracted("iso");
        ASSERT_EQ(states[0].iso.size(), old.size());
        states[0].isoinfo = isoinfoPaths();
        ASSERT_EQ(states[0].isoinfo.size(), keys(old).size());
    }
    ASSERT_EQ(state("before"), "old");
    bool onlyFirstSync = false;
    auto sync = [&](int slot) {
        if (deletes && dvdFileDelete(slot, "/ONE.BIN") != 0)
            return -1;
        if (!holdsOpen)
            return put(slot, "/ADDED.BIN", three, 30000) ? dvdDiscSync(slot) : -1;
        DvdFile* f = dvdFileOpen(slot, "/ADDED.BIN", "w", 30000, 0, 0, 0);
        if (!f || dvdFileWrite(three.data(), firstPart, f) != firstPart || f->buffered != firstPart - onDisc ||
            dvdDiscSync(slot) != 0)
            return -1;
        if (onlyFirstSync)
            return 0;
        const uint32_t rest = static_cast<uint32_t>(three.size() - firstPart);
        bool written = dvdFileWrite(three.data() + firstPart, rest, f) == rest;
        return dvdFileClose(f) == 0 && written ? dvdDiscSync(slot) : -1;
    };
    long first = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(writesOf(session(sync), &first, &last));
    ASSERT_EQ(state("after a whole sync"), "new");

    const std::vector<long> writes = each(first, last);
    std::vector<size_t> always = {writes.size() - 1};
    if (holdsOpen) {
        // Always the write after the first sync (the file's tail): the synced volume is all a
        // cut there leaves.
        restore("outside");
        onlyFirstSync = true;
        long synced = 0, end = 0;
        ASSERT_NO_FATAL_FAILURE(writesOf(session(sync), &synced, &end));
        onlyFirstSync = false;
        always.push_back(static_cast<size_t>(end + 1 - first));
    }
    int reached = 0;
    for (long k : test::sweep_sample(sweepName("sync over another tool's volume", param.c_str()), writes, 3, always)) {
        for (const char* how : {"kill", "sense 3/0C/00"}) {
            SCOPED_TRACE(std::string(how) + " at write " + std::to_string(k));
            restore("outside");
            faults(std::string("0xAA ") + how + " nth " + std::to_string(k) + "\n");
            Child c = session(sync);
            fs::remove(dir_ / "disc" / "cdrom0.faults");
            std::string s = state("cut");
            ASSERT_GE(rank(s), 0) << s;
            if (how[0] == 'k') {
                EXPECT_TRUE(c.killed);
                EXPECT_GE(rank(s), reached) << "a later volume was found at an earlier write";
                reached = std::max(reached, rank(s));
            } else if (c.out.substr(0, 2) == "0 ") {
                EXPECT_EQ(s, "new") << "a sync that answered success";
            }
            if (s == "old") {
                EXPECT_EQ(session(sync).out.substr(0, 2), "0 ") << err();
                EXPECT_EQ(state("synced again"), "new");
            } else if (s == "mid") {
                // The file's tail went with the process: a later sync completes, the file as
                // the first sync recorded it.
                EXPECT_EQ(session([](int slot) {
                              dvdDiscSetPending(slot, kPendingFileSystem);
                              return dvdDiscSync(slot);
                          }).out.substr(0, 2),
                          "0 ")
                    << err();
                EXPECT_EQ(state("synced again"), "mid");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Media, OutsideCrashTest,
                         ::testing::Values("dvd+rw -udf", "dvd-ram -udf -J", "dvd-rw-ro -udf -iso-level 4",
                                           "dvd+rw mkudffs", "dvd+rw xorriso", "dvd-ram xorriso",
                                           "dvd-rw-ro xorriso delete", "dvd+rw -udf delete", "dvd+rw -udf open",
                                           "dvd-ram xorriso open", "dvd-rw-ro -udf wide", "dvd+rw -udf packed",
                                           "dvd+rw -udf -J folders", "dvd+rw -udf -J packed folders", "dvd-ram -udf -R packed",
                                           "dvd-rw-ro -udf -J -R packed"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string n;
                             for (const char* c = p.param; *c; c++)
                                 if (isalnum(static_cast<unsigned char>(*c)))
                                     n += *c == '+' ? 'P' : *c;
                                 else if (*c == '+')
                                     n += 'P';
                             return n;
                         });

INSTANTIATE_TEST_SUITE_P(Media, FailureTest, ::testing::Values("dvd+r", "dvd-r", "dvd+rw", "dvd-ram"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string n = p.param;
                             for (char& c : n)
                                 c = c == '+' ? 'P' : c == '-' ? '_' : c;
                             return n;
                         });

INSTANTIATE_TEST_SUITE_P(Media, InPlaceCrashTest, ::testing::Values("dvd+rw", "dvd-ram", "dvd-rw-ro"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string n = p.param;
                             for (char& c : n)
                                 c = c == '+' ? 'P' : c == '-' ? '_' : c;
                             return n;
                         });

INSTANTIATE_TEST_SUITE_P(WriteOnce, CrashTest, ::testing::Values("dvd+r", "dvd-r"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param[3] == '+' ? "PlusR" : "MinusR");
                         });

}  // namespace
