// hdmi_edid.cpp: bench_hdmi_edid: the HDMI driver's EDID path (Read_EDID, Check_EDID,
// HDMI_ParseCEA and the record reset) on a simulated TV with four EDID blocks, against the same
// I2C_RDWR transfers issued by a plain loop at the device seam on the same model, in the same
// run; prints the best times of several rounds and their ratio (the goal is 1.1 at most), and
// the DDC time at 100 kHz of the driver's chunked read and of a two-transfer 128-byte read.
// Run by hand from a release build: bench_hdmi_edid [rounds]; bench_hdmi_edid --smoke checks
// that both read the same bytes and judges no time.
#include "bench_support.h"
#include "devio.h"
#include "hdmi.h"
#include "i2c_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Four blocks: a base block with three CEA extensions, checksums filled in.
std::vector<uint8_t> make_tv()
{
    std::vector<uint8_t> edid(512, 0);
    const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    memcpy(edid.data(), header, 8);
    edid[18] = 1;
    edid[19] = 3;
    edid[20] = 0x80;
    edid[126] = 3;
    for (int b = 1; b < 4; ++b) {
        uint8_t* x = &edid[128 * b];
        const uint8_t blocks[] = {0x43, 0x90, 0x04, static_cast<uint8_t>(0x10 + b), 0x65, 0x03, 0x0c, 0x00, 0x10, 0x00};
        x[0] = 2;
        x[1] = 3;
        x[2] = 4 + sizeof blocks;
        x[3] = 0x71;
        memcpy(x + 4, blocks, sizeof blocks);
    }
    for (int b = 0; b < 4; ++b) {
        unsigned sum = 0;
        for (int i = 0; i < 127; ++i)
            sum += edid[128 * b + i];
        edid[128 * b + 127] = static_cast<uint8_t>(-sum);
    }
    return edid;
}

// The driver's whole path once; the EDID it ended with.
std::vector<uint8_t> driver_path()
{
    uint8_t edid[256];
    CHdmiDriver driver;
    Read_EDID(&driver, edid);
    Check_EDID(&driver, edid);
    HDMI_ParseCEA(edid);
    HDMI_ResetParsedEDID();
    return std::vector<uint8_t>(edid, edid + 256);
}

// The same transfers by hand: 32 four-byte chunks a block, blocks 2 and 3 behind the segment
// pointer. Block 0 and the first CTA extension are kept, as the driver keeps them.
std::vector<uint8_t> plain_loop(int fd)
{
    std::vector<uint8_t> edid(256);
    for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < 32; ++i) {
            uint8_t segment = static_cast<uint8_t>(b / 2), offset = static_cast<uint8_t>((b * 32 + i) * 4), chunk[4];
            i2c_msg three[3] = {{0x30, 0, 1, &segment}, {0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 4, chunk}};
            i2c_rdwr_ioctl_data request = {b < 2 ? three + 1 : three, b < 2 ? 2u : 3u};
            if (devio_ioctl(fd, I2C_RDWR, &request) < 0)
                return {};
            if (b == 0 || b == 1)
                memcpy(&edid[(b ? 128 : 0) + 4 * i], chunk, 4);
        }
    }
    return edid;
}

double best_ms(int rounds, const std::function<void()>& run)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// Bits on the wire at 100 kHz: a start, per message the address and each byte with their
// acknowledge bits (9 each), a stop at the end of the transfer.
double ddc_ms(const std::vector<std::vector<int>>& transfers)
{
    long bits = 0;
    for (const auto& messages : transfers) {
        bits += 2;
        for (int bytes : messages)
            bits += 9 * (1 + bytes) + 1;  // a repeated start before each message
    }
    return bits / 100.0;
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 20;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_hdmi_edid [ROUNDS] | --smoke\n", {&rounds});
    if (smoke)
        rounds = 1;
    char dir[] = "/tmp/bench-hdmi-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    setenv("PLAYER_SIM_DIR", dir, 1);  // no log folder: the model logs nothing in either path
    sim::i2c::Config config;
    config.tv.edid = make_tv();
    sim::i2c::configure(config);
    if (!freopen("/dev/null", "w", stdout))  // the driver's log lines
        return 1;
    const int fd = devio_open("/dev/i2c/0", O_RDWR);
    if (fd < 0) {
        perror("/dev/i2c/0");
        return 1;
    }

    const std::vector<uint8_t> fromDriver = driver_path(), fromLoop = plain_loop(fd);
    const bool same = fromDriver == fromLoop;
    fprintf(stderr, "driver and plain loop read %s bytes\n", same ? "the same" : "DIFFERENT");
    if (!same || smoke) {
        devio_close(fd);
        rmdir(dir);
        return same ? 0 : 1;
    }

    const double driver = best_ms(rounds, [] { driver_path(); });
    const double loop = best_ms(rounds, [fd] { plain_loop(fd); });
    fprintf(stderr, "driver path: %.3f ms, plain transfers: %.3f ms, ratio %.2f (goal <= 1.1)\n", driver, loop,
            driver / loop);
    std::vector<std::vector<int>> chunked;
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 32; ++i)
            chunked.push_back(b < 2 ? std::vector<int>{1, 4} : std::vector<int>{1, 1, 4});
    fprintf(stderr, "DDC at 100 kHz: chunked four-block read %.1f ms; a 128-byte block as an offset write and one read %.1f ms\n",
            ddc_ms(chunked), ddc_ms({{1}, {128}}));
    bench::print_ratio("driver path / plain transfers", driver, loop, 1.1, stderr);
    devio_close(fd);
    rmdir(dir);
    return 0;
}
