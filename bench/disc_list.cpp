// disc_list.cpp: bench_disc_list: a genisoimage volume of many files on a simulated DVD+RW,
// opened and read into the tree by the UDF reader (and the ISO9660 reader for the same files
// made without -udf), against 7zz l -tudf and isoinfo -l of the same images, in the same run;
// 10,000 files in 100 folders and in one folder. Prints best times and ratios (goal 1.0 at
// most); messages are discarded on both sides. bench_disc_list --smoke: small trees, the
// numbers of files read checked equal to the tools' listings, no time judged.
#include "bench_support.h"
#include "cfg.h"
#include "devio.h"
#include "parser.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_dir;

using bench::capture;

void makeImage(int folders, int perFolder, bool udf)
{
    fs::path tree = fs::path(g_dir) / "tree";
    fs::remove_all(tree);
    for (int d = 0; d < folders; d++) {
        fs::create_directories(tree / ("DIR" + std::to_string(d)));
        for (int i = 0; i < perFolder; i++)
            std::ofstream(tree / ("DIR" + std::to_string(d)) / ("F" + std::to_string(i) + ".DAT")) << i;
    }
    std::string img = g_dir + "/disc/cdrom0.img";
    fs::remove(img);
    std::string cmd = std::string("genisoimage -quiet ") + (udf ? "-udf " : "") + "-o " + img + " " + tree.string();
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "bench_disc_list: genisoimage failed\n");
        exit(1);
    }
    std::ofstream(g_dir + "/disc/cdrom0.state")
        << "medium dvd+rw\ncapacity " << fs::file_size(img) / 2048 << "\nformatted 1\ndisc-status 2\n";
}

// Opens the drive, reads the descriptors and builds the tree; the number of files in it.
long readTree(bool udf)
{
    int fd = devio_open("/dev/cdrom0", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return -1;
    auto disc = std::make_unique<DvdDisc>();
    disc->fd = fd;
    disc->profile = 0x1A;
    disc->capacity = static_cast<uint32_t>(fs::file_size(g_dir + "/disc/cdrom0.img") / 2048);
    CreateRoot(disc.get());
    VolumeScan scan;
    ScanVolume(fd, 0x1A, &disc->rsat, disc->capacity, 0, disc->sectorBuffer, disc.get(), &scan);
    int rc = udf ? ReadUdfTree(disc.get()) : ReadIsoTree(disc.get());
    long files = rc == 0 ? static_cast<long>(disc->fileCount) : -1;
    FreeTree(disc.get());
    devio_close(fd);
    return files;
}

// stderr to /dev/null while f runs: the readers' messages cost what a terminal would.
template <typename F>
double quietly(F f)
{
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    auto t0 = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_disc_list [--smoke]\n");
    char templ[] = "/tmp/bench-disc-XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    g_dir = templ;
    fs::create_directories(g_dir + "/disc");
    fs::create_directories(g_dir + "/log");
    setenv("PLAYER_SIM_DIR", g_dir.c_str(), 1);
    int rounds = smoke ? 1 : 3;
    struct Shape {
        const char* name;
        int folders, perFolder;
    } shapes[] = {{"100 folders", smoke ? 4 : 100, smoke ? 50 : 100}, {"one folder", 1, smoke ? 200 : 10000}};
    int failures = 0;
    double headline = 0, headlineRef = 0;  // the first row's times (100 folders, UDF), for the last line
    for (const Shape& s : shapes) {
        for (bool udf : {true, false}) {
            makeImage(s.folders, s.perFolder, udf);
            std::string img = g_dir + "/disc/cdrom0.img";
            long ours = 0;
            double best = 1e9, ref = 1e9;
            for (int r = 0; r < rounds; r++) {
                best = std::min(best, quietly([&] { ours = readTree(udf); }));
                ref = std::min(ref, quietly([&] {
                    system((udf ? "7zz l -tudf " + img : "isoinfo -l -i " + img).append(" >/dev/null 2>&1").c_str());
                }));
            }
            // The tools' counts of files: 7zz's summary line, isoinfo -f's non-folder paths.
            long want = 0;
            if (udf) {
                std::string last = capture("7zz l -tudf " + img + " | tail -1");
                size_t files = last.find(" files");
                size_t start = last.rfind(' ', files - 1);
                want = files == std::string::npos ? -1 : atol(last.substr(start + 1, files - start - 1).c_str());
            } else {
                want = atol(capture("isoinfo -f -i " + img + " | grep -c ';1$'").c_str());
            }
            printf("%-12s %-8s files %6ld (tool %6ld)  reader %8.4f s  %-10s %8.4f s  ratio %.2f\n", s.name,
                   udf ? "UDF" : "ISO9660", ours, want, best, udf ? "7zz l" : "isoinfo -l", ref, best / ref);
            if (headlineRef == 0) {
                headline = best;
                headlineRef = ref;
            }
            if (ours != want || ours != static_cast<long>(s.folders) * s.perFolder) {
                fprintf(stderr, "bench_disc_list: %s %s: read %ld files, the tool lists %ld\n", s.name,
                        udf ? "UDF" : "ISO9660", ours, want);
                failures++;
            }
        }
    }
    bench::print_ratio("UDF reader, 100 folders / 7zz l -tudf", headline, headlineRef, 1.0);
    fs::remove_all(g_dir);
    return failures ? 1 : 0;
}
