// disc_write.cpp: bench_disc_write: a tree of 10,000 files of 32 KiB in 100 folders read from the
// host and written through the file API (dvdFileOpen, dvdFileWrite, dvdFileClose) and
// dvdDiscClose onto a simulated DVD+RW and a blank DVD+R, against genisoimage -udf -o of the same
// tree into the same folder, in the same run. Prints best times, the ratio (goal 1.0 at most)
// with and without the time inside the simulated drive, and where the time goes: the open, path
// lookups and node creation, file data writes, the volume (layout and structures), the source
// reads, and of those the drive model's share. bench_disc_write --smoke: a small tree; every file of both volumes is extracted by
// 7zz and compared with the tree; no time judged.
#include "bench_support.h"
#include "cfg.h"
#include "devio.h"
#include "disc_api.h"
#include "disc_drive.h"
#include "mmc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kFileBytes = 32 * 1024;
constexpr uint32_t kDataStart = 15888;  // after the reserved track of a write-once disc

std::string g_dir;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void passTime(uint32_t ms) { sim::disc_advance(ms); }

std::string folderName(int d) { return std::string("DIR").append(std::to_string(d)); }
std::string fileName(int i) { return std::string("F").append(std::to_string(i)).append(".DAT"); }

// Each file's bytes differ (its folder and number lead, a pattern follows).
void makeTree(const fs::path& tree, int folders, int perFolder)
{
    fs::remove_all(tree);
    std::string data(kFileBytes, 0);
    for (int d = 0; d < folders; d++) {
        fs::create_directories(tree / folderName(d));
        for (int i = 0; i < perFolder; i++) {
            for (uint32_t k = 0; k < kFileBytes; k++)
                data[k] = static_cast<char>(k * 31 + d * 7 + i * 13 + k / 4096);
            snprintf(data.data(), 32, "%d/%d", d, i);
            std::ofstream(tree / folderName(d) / fileName(i), std::ios::binary) << data;
        }
    }
}

struct Parts {
    double total = 0, open = 0, lookups = 0, writes = 0, reads = 0, volume = 0;
    double model = 0, writesModel = 0, volumeModel = 0;  // of those, inside the drive model
};

// The tree written through the file API onto the drive's medium; -1 when a call failed.
int writeDisc(const fs::path& tree, int folders, int perFolder, Parts* parts)
{
    auto t0 = Clock::now();
    double model0 = sim::disc_model_seconds();
    DvdDisc* disc = nullptr;
    int slot = dvdDiscOpen("/dev/cdrom0", 1, &disc);
    if (slot < 0)
        return -1;
    parts->open = since(t0);
    std::vector<char> data(kFileBytes);
    uint32_t loc = kDataStart;
    for (int d = 0; d < folders; d++) {
        std::string folder = std::string("/").append(folderName(d));
        auto t = Clock::now();
        DvdFile* dir = dvdFileOpen(slot, folder.c_str(), "d", 0, 0, 0, 0);
        parts->lookups += since(t);
        if (!dir)
            return -1;
        dvdFileClose(dir);
        for (int i = 0; i < perFolder; i++) {
            t = Clock::now();
            int in = open((tree / folderName(d) / fileName(i)).c_str(), O_RDONLY);
            bool read = in >= 0 && ::read(in, data.data(), kFileBytes) == static_cast<ssize_t>(kFileBytes);
            if (in >= 0)
                close(in);
            parts->reads += since(t);
            if (!read)
                return -1;
            std::string path = folder;
            path.append("/").append(fileName(i));
            t = Clock::now();
            DvdFile* f = dvdFileOpen(slot, path.c_str(), "w", loc, 0, 0, 0);
            parts->lookups += since(t);
            if (!f)
                return -1;
            t = Clock::now();
            double m = sim::disc_model_seconds();
            bool ok = dvdFileWrite(data.data(), kFileBytes, f) == kFileBytes;
            ok = dvdFileClose(f) == 0 && ok;
            parts->writes += since(t);
            parts->writesModel += sim::disc_model_seconds() - m;
            if (!ok)
                return -1;
            loc += kFileBytes / 2048;
        }
    }
    auto t = Clock::now();
    double m = sim::disc_model_seconds();
    int rc = dvdDiscClose(slot);
    parts->volume = since(t);
    parts->volumeModel = sim::disc_model_seconds() - m;
    parts->total = since(t0);
    parts->model = sim::disc_model_seconds() - model0;
    return rc;
}

void insert(const char* medium)
{
    fs::remove(g_dir + "/disc/cdrom0.img");
    fs::remove(g_dir + "/disc/cdrom0.faults");
    std::ofstream state(g_dir + "/disc/cdrom0.state");
    state << "medium " << medium << "\n";
    if (strcmp(medium, "dvd+rw") == 0)
        state << "formatted 1\ndisc-status 2\n";
}

// The library's messages to /dev/null while f runs; genisoimage's too (in its command).
template <typename F>
auto quietly(F f)
{
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    auto r = f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
    return r;
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the tree extracted from the image by 7zz, with the same bytes; the number of
// files that differ or are missing, -1 when the image did not extract.
long compareExtracted(const fs::path& image, const fs::path& tree, const fs::path& out)
{
    fs::remove_all(out);
    std::string cmd = "7zz x -y -tudf -o" + out.string() + " " + image.string() + " >/dev/null 2>&1";
    if (system(cmd.c_str()) < 0 || !fs::exists(out))
        return -1;
    long bad = 0, seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file())
            continue;
        seen++;
        fs::path there = out / fs::relative(e.path(), tree);
        if (!fs::exists(there) || readFile(there) != readFile(e.path()))
            bad++;
    }
    long extracted = 0;
    for (const auto& e : fs::recursive_directory_iterator(out))
        extracted += e.is_regular_file();
    fs::remove_all(out);
    return bad + (extracted != seen ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_disc_write [--smoke]\n");
    char templ[] = "/tmp/bench-disc-write-XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    g_dir = templ;
    fs::create_directories(g_dir + "/disc");
    fs::create_directories(g_dir + "/log");
    setenv("PLAYER_SIM_DIR", g_dir.c_str(), 1);
    discSetPauseHook(passTime);
    int folders = smoke ? 4 : 100, perFolder = smoke ? 10 : 100;
    int rounds = smoke ? 1 : 3;
    fs::path tree = fs::path(g_dir) / "tree";
    makeTree(tree, folders, perFolder);
    long files = static_cast<long>(folders) * perFolder;
    printf("%ld files of %u KiB in %d folders\n", files, kFileBytes / 1024, folders);

    int failures = 0;
    fs::path ref = fs::path(g_dir) / "ref.iso";
    double headline = 0, headlineRef = 0;  // the DVD+RW's times, for the last line
    for (const char* medium : {"dvd+rw", "dvd+r"}) {
        Parts best;
        best.total = 1e9;
        double refBest = 1e9;
        for (int r = 0; r < rounds; r++) {
            insert(medium);
            Parts p;
            int rc = quietly([&] { return writeDisc(tree, folders, perFolder, &p); });
            if (rc < 0) {
                fprintf(stderr, "bench_disc_write: %s: the file API failed (error %d)\n", medium,
                        static_cast<int>(dvdLastError));
                failures++;
                break;
            }
            if (p.total < best.total)
                best = p;
            auto t0 = Clock::now();
            std::string cmd = "genisoimage -quiet -udf -o " + ref.string() + " " + tree.string() + " 2>/dev/null";
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "bench_disc_write: genisoimage failed\n");
                return 1;
            }
            refBest = std::min(refBest, since(t0));
        }
        if (failures)
            break;
        // A DVD+R's volume lies remapped in its reserved track until finalised (not timed).
        if (strcmp(medium, "dvd+r") == 0 && quietly([] {
                DvdDisc* disc = nullptr;
                int slot = dvdDiscOpen("/dev/cdrom0", 0, &disc);
                return slot < 0 || dvdDiscFinalize(slot) < 0 || dvdDiscClose(slot) < 0;
            })) {
            fprintf(stderr, "bench_disc_write: the DVD+R did not finalise\n");
            failures++;
        }
        // The medium as written, checked against the tree (and so is the reference's image).
        fs::path ours = fs::path(g_dir) / "ours.img";
        fs::copy_file(g_dir + "/disc/cdrom0.img", ours, fs::copy_options::overwrite_existing);
        std::string info = bench::capture("udfinfo " + ours.string());
        if (info.find("numfiles=" + std::to_string(files) + "\n") == std::string::npos) {
            fprintf(stderr, "bench_disc_write: %s: udfinfo does not count %ld files\n", medium, files);
            failures++;
        }
        if (smoke) {
            for (const fs::path& img : {ours, ref}) {
                long bad = compareExtracted(img, tree, fs::path(g_dir) / "x");
                if (bad != 0) {
                    fprintf(stderr, "bench_disc_write: %s: %s: %ld files missing or different\n", medium,
                            img.filename().c_str(), bad);
                    failures++;
                }
            }
        }
        double library = best.total - best.model;
        printf("%-7s ours %7.3f s  genisoimage -udf %7.3f s  ratio %.2f   without the drive model %7.3f s  ratio %.2f\n",
               medium, best.total, refBest, best.total / refBest, library, library / refBest);
        printf("        open %.3f  lookups and nodes %.3f  file writes %.3f (model %.3f)  volume %.3f (model %.3f)"
               "  source reads %.3f  drive model in all %.3f\n",
               best.open, best.lookups, best.writes, best.writesModel, best.volume, best.volumeModel, best.reads,
               best.model);
        if (strcmp(medium, "dvd+rw") == 0) {
            headline = best.total;
            headlineRef = refBest;
        }
    }
    if (!failures)
        bench::print_ratio("file API onto a DVD+RW / genisoimage -udf", headline, headlineRef, 1.0);
    fs::remove_all(g_dir);
    return failures ? 1 : 0;
}
