// video_firmware_load.cpp: the video firmware copy (an 8 MiB file to the load address through
// video_firmware_copy) against one read() of the same file into the same memory, best of
// several runs each; prints the ratio, and the whole load_video_firmware (pauses skipped, its
// register script with the syncs included), and the time from the start of the load to the
// first frame of the screen (load, start_ui's bring-up, the simulated TV's first picture), less
// the loader's fixed pauses. Runs inside the simulated player: started outside it (no board
// files), it runs itself there through tools/player-sandbox, as the installation benches do.
// --smoke loads a small file both ways and checks that the memory holds the file and that the
// screen shows a frame; no time judged.
#include "bench_support.h"
#include "installer.h"
#include "pli.h"
#include "screen.h"

#include "direct_graphics.h"
#include "feature_check.h"
#include "font_renderer.h"
#include "se_driver.h"

#include "sim.h"  // sim/models/

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kLoadPhys = 0x01E80000;  // revision 2's video load address, physical

void no_sleep(uint32_t) {}

using bench::seconds_since;

// Standard output to /dev/null while alive: the system's lines are not part of the measure.
class Quiet {
public:
    Quiet() : saved_(dup(1)), null_(open("/dev/null", O_WRONLY))
    {
        fflush(stdout);
        dup2(null_, 1);
    }
    ~Quiet()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(null_);
    }

private:
    int saved_, null_;
};

double system_load(const char* dir, const char* name)
{
    auto start = std::chrono::steady_clock::now();
    int result;
    {
        Quiet quiet;
        result = load_video_firmware(dir, name);
    }
    double t = seconds_since(start);
    if (result != 0) {
        fprintf(stderr, "load_video_firmware failed\n");
        exit(1);
    }
    return t;
}

off_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// From the start of the load to the first picture the simulated TV lists in its screen log
// (at most 10 s); the firmware in dir/name, the font in font_dir/arial.ttf. -1 without one.
double first_frame(const char* dir, const char* name, const char* font_dir)
{
    const std::string log = sim::sim_dir() + "/log/screen.log";
    const off_t before = file_size(log);
    se_open();
    DG_Init();
    auto start = std::chrono::steady_clock::now();
    int result;
    {
        Quiet quiet;
        result = load_video_firmware(dir, name);
        if (result == 0)
            result = start_ui(font_dir);
    }
    double t = -1;
    while (result == 0 && seconds_since(start) < 10) {
        if (file_size(log) > before) {
            t = seconds_since(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (ui_window != -1)
        DG_ReleaseDisplayHandle(ui_window);
    if (ui_surface)
        DG_CloseSurface(ui_surface);
    delete font_renderer;
    font_renderer = nullptr;
    stopRPCProxy();
    DG_UnInit();
    se_close();
    return t;
}

bool copy_file(const char* from, const std::string& to)
{
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to.c_str(), "wb");
    bool ok = in && out;
    char buffer[65536];
    for (size_t n; ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = fwrite(buffer, 1, n, out) == n;
    if (in)
        fclose(in);
    if (out)
        ok = fclose(out) == 0 && ok;
    return ok;
}

double system_copy(const char* path, size_t size)
{
    auto start = std::chrono::steady_clock::now();
    int fd = open(path, O_RDONLY);
    int64_t got = fd < 0 ? -1 : video_firmware_copy(fd, pli_getBaseAddress() + kLoadPhys, size);
    if (fd >= 0)
        close(fd);
    double t = seconds_since(start);
    if (got != static_cast<int64_t>(size)) {
        fprintf(stderr, "video_firmware_copy failed\n");
        exit(1);
    }
    return t;
}

double reference_load(const char* path, size_t size)
{
    auto start = std::chrono::steady_clock::now();
    int fd = open(path, O_RDONLY);
    ssize_t got = fd < 0 ? -1 : read(fd, pli_getBaseAddress() + kLoadPhys, size);
    if (fd >= 0)
        close(fd);
    double t = seconds_since(start);
    if (got != static_cast<ssize_t>(size)) {
        fprintf(stderr, "reference read failed\n");
        exit(1);
    }
    return t;
}

bool memory_holds(const std::vector<char>& file)
{
    return memcmp(pli_getBaseAddress() + kLoadPhys, file.data(), file.size()) == 0;
}

// The player's board file: present inside the simulated player only.
constexpr const char* kBoardParameters = "/sys/taveric_boards/system_parameters";
constexpr const char* kInPlayer = "PLAYER_BENCH_IN_PLAYER";  // set on the run inside

// Runs this program with the same arguments inside a fresh simulated player, its own folder
// as the player's programs (vfw-image is beside it); answers only when that cannot start.
int run_in_player(char** argv)
{
    if (getenv(kInPlayer)) {
        fprintf(stderr, "bench_video_firmware_load: %s is missing inside the player\n", kBoardParameters);
        return 1;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("bench_video_firmware_load: /proc/self/exe");
        return 1;
    }
    std::string exe(self, static_cast<size_t>(n));
    std::string dir = exe.substr(0, exe.rfind('/'));
    std::string name = exe.substr(exe.rfind('/') + 1);
    std::vector<char*> args = {const_cast<char*>(PLAYER_SANDBOX_TOOL), const_cast<char*>("--bin"), dir.data(),
                               const_cast<char*>("--"), name.data()};
    for (char** a = argv + 1; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    setenv(kInPlayer, "1", 1);
    fflush(stdout);
    execv(args[0], args.data());
    fprintf(stderr, "bench_video_firmware_load: cannot run %s: %s\n", args[0], strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_video_firmware_load [--smoke]\n");
    if (access(kBoardParameters, F_OK) != 0)
        return run_in_player(argv);
    if (pli_init() != 0)
        return 1;
    installer_set_sleep(no_sleep);
    *pli_getRegisterAddress(0xB801A200) = 2;

    char dir[] = "/tmp/bench_vfw.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    // An image the simulated video processor boots, made by the simulator's vfw-image (built
    // beside this program).
    std::string path = std::string(dir) + "/fw.bin";
    std::vector<char> file(smoke ? 65537 : 8u << 20);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string bin = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    bin = bin.substr(0, bin.rfind('/') + 1);
    std::string make = "'" + bin + "vfw-image' --size " + std::to_string(file.size()) + " " + path;
    FILE* in = std::system(make.c_str()) == 0 ? fopen(path.c_str(), "rb") : nullptr;
    bool made = in && fread(file.data(), 1, file.size(), in) == file.size();
    if (in)
        fclose(in);
    if (!made) {
        fprintf(stderr, "%s failed\n", make.c_str());
        return 1;
    }

    int runs = smoke ? 1 : 7;
    double best_system = 1e9, best_reference = 1e9, best_whole = 1e9;
    bool ok = true;
    for (int i = 0; i < runs; i++) {
        memset(pli_getBaseAddress() + kLoadPhys, 0, file.size());
        best_whole = std::min(best_whole, system_load(dir, "fw.bin"));
        ok = ok && memory_holds(file);
        memset(pli_getBaseAddress() + kLoadPhys, 0, file.size());
        best_system = std::min(best_system, system_copy(path.c_str(), file.size()));
        ok = ok && memory_holds(file);
        memset(pli_getBaseAddress() + kLoadPhys, 0, file.size());
        best_reference = std::min(best_reference, reference_load(path.c_str(), file.size()));
        ok = ok && memory_holds(file);
    }
    if (!ok) {
        fprintf(stderr, "the load address does not hold the file\n");
        return 1;
    }

    const std::string font = std::string(dir) + "/arial.ttf";
    if (!copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf", font))
        return 1;
    double frame = first_frame(dir, "fw.bin", dir);
    unlink(font.c_str());
    unlink(path.c_str());
    rmdir(dir);
    if (frame < 0) {
        fprintf(stderr, "the screen showed no frame\n");
        return 1;
    }
    if (smoke) {
        printf("smoke: both loads leave the file at the load address; the screen shows a frame\n");
        return 0;
    }
    printf("firmware copy of %zu bytes: system %.3f ms, one read() %.3f ms, ratio %.2f (goal 1.2 or better)\n",
           file.size(), best_system * 1e3, best_reference * 1e3, best_system / best_reference);
    printf("whole load_video_firmware, pauses skipped: %.3f ms\n", best_whole * 1e3);
    printf("from the load's start to the screen's first frame, the loader's 3.024 s of pauses skipped: %.3f ms\n",
           frame * 1e3);
    bench::print_ratio("firmware copy / one read()", best_system, best_reference, 1.2);
    return 0;
}
