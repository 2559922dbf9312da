// engines.cpp: bench_engines: fills, copies and constant-alpha blends of a 720 x 480 RGB565
// and a 1280 x 720 ARGB8888 frame through the encoders, the Streaming Engine driver and the
// simulated engine, against pixman on the same buffers in the same run; and pli_dmaCopy of
// 64 MiB through the move-data engine against memcpy. Prints the best times of several rounds
// and the ratio (system time / reference time: 1.0 means as fast as the reference), and last
// the ratio of all the Streaming Engine rows' times together to pixman's.
// Run by hand from a release build: bench_engines [rounds]; bench_engines --smoke runs small
// frames once, checks the results equal the references' (blends within one step per
// channel) and judges no time.
#include "bench_support.h"
#include "md_kova.h"
#include "pli.h"
#include "se_driver.h"
#include "se_encoders.h"

#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// The times of the Streaming Engine rows and of their pixman references, summed for the last line.
double engineTotal = 0, pixmanTotal = 0;

using Clock = std::chrono::steady_clock;

// One pixel layout under both names it needs, the engine's code and pixman's. bpp counts bytes,
// not bits: the pitch is width * bpp, and 2 or 4 selects the channel table in close_enough.
struct Frame {
    const char* name;
    SE_COLOR_FORMAT code;
    pixman_format_code_t pixman;
    int bpp;
    uint16_t width, height;
};

// One piece of continuous memory by its two addresses: the CPU and pixman use cached, the engine's
// surface slots take phys. There is no destructor, so whoever calls alloc frees it through cached.
struct Block {
    BYTE* cached = nullptr;
    uint32_t phys = 0;
};

// Ends the program with status 2 when memory runs out, so callers use the block without testing
// it.
Block alloc(size_t size)
{
    Block b;
    b.cached = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("bench", size, nullptr, &b.phys));
    if (!b.cached) {
        fprintf(stderr, "bench_engines: no continuous memory for %zu bytes\n", size);
        exit(2);
    }
    return b;
}

// The same seed gives the same bytes in every run. The byte comes from bits 16 to 23 because the
// low bits of such a generator repeat after short periods.
void randomize(BYTE* p, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        p[i] = static_cast<BYTE>(seed >> 16);
    }
}

// Keeps the fastest round, the one least disturbed by other work. run must include any waiting for
// the engine, or only the queueing is timed.
double best_ms(int rounds, const std::function<void()>& run)
{
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// Hands ok back so that callers can write check(...) && ok, which still runs and reports a check
// after an earlier one failed.
bool check(bool ok, const char* what)
{
    if (!ok)
        fprintf(stderr, "bench_engines: %s differs from the reference\n", what);
    return ok;
}

// Channel-wise comparison of two frames, within tolerance steps of each 4-, 5-, 6- or 8-bit
// channel (RGB565 and ARGB8888 only).
bool close_enough(const BYTE* a, const BYTE* b, const Frame& f, int tolerance)
{
    size_t pixels = static_cast<size_t>(f.width) * f.height;
    for (size_t i = 0; i < pixels; ++i) {
        // Cleared first because a 2-byte pixel fills only half of each word.
        uint32_t x = 0, y = 0;
        memcpy(&x, a + i * f.bpp, f.bpp);
        memcpy(&y, b + i * f.bpp, f.bpp);
        // Shift and width of each channel. For 0xf81f the 565 table gives 31, 0 and 31: 0xf81f >>
        // 11 & 31 is 31, and the six bits from bit 5 are all clear.
        static const int k565[][2] = {{11, 5}, {5, 6}, {0, 5}};
        static const int k8888[][2] = {{24, 8}, {16, 8}, {8, 8}, {0, 8}};
        int n = f.bpp == 2 ? 3 : 4;
        for (int c = 0; c < n; ++c) {
            int shift = f.bpp == 2 ? k565[c][0] : k8888[c][0], bits = f.bpp == 2 ? k565[c][1] : k8888[c][1];
            int u = static_cast<int>(x >> shift & ((1u << bits) - 1)), v = static_cast<int>(y >> shift & ((1u << bits) - 1));
            if (std::abs(u - v) > tolerance)
                return false;
        }
    }
    return true;
}

struct Engine {
    // Slot 0 gets the source and slot 1 the destination. A fill points slot 0 at the destination,
    // so this must run again before a copy or blend that follows one.
    static void program(const Frame& f, const Block& src, const Block& dst, uint32_t pitch)
    {
        SE_SetColorFormat(0, f.code, 0, 0, 1, 1);
        SE_SetSurfaceSlot(0, 0, src.phys, pitch, 0);
        SE_SetSurfaceSlot(0, 1, dst.phys, pitch, 0);
    }
};

// Checks blend, copy and fill against pixman on separate copies of the buffers, then, unless smoke
// is set, times them with both sides working on the same engine memory. Returns false if a check
// failed; the timing does not affect the result.
bool bench_frame(const Frame& f, int rounds, int ops, bool smoke)
{
    uint32_t pitch = f.width * static_cast<uint32_t>(f.bpp);
    size_t bytes = static_cast<size_t>(pitch) * f.height;
    Block src = alloc(bytes), dst = alloc(bytes);
    randomize(src.cached, bytes, 1);
    randomize(dst.cached, bytes, 2);
    if (f.bpp == 4)  // an opaque destination: blends keep its alpha, pixman's over does too
        for (size_t i = 3; i < bytes; i += 4)
            dst.cached[i] = 0xff;
    // Copied after the alpha bytes are set, so both sides start from identical pixels.
    std::vector<BYTE> refSrc(src.cached, src.cached + bytes), refDst(dst.cached, dst.cached + bytes);
    auto image = [&](BYTE* p, pixman_format_code_t format) {
        return pixman_image_create_bits(format, f.width, f.height, reinterpret_cast<uint32_t*>(p), static_cast<int>(pitch));
    };
    // The x8 format makes pixman ignore the random alpha bytes of the source, leaving the mask as
    // the only weight in the blend.
    pixman_format_code_t opaque = f.bpp == 4 ? PIXMAN_x8r8g8b8 : f.pixman;
    pixman_image_t* srcImage = image(src.cached, opaque);
    pixman_image_t* copyImage = image(src.cached, f.pixman);
    pixman_image_t* refCopyImage = image(refSrc.data(), f.pixman);
    pixman_image_t* dstImage = image(dst.cached, f.pixman);
    pixman_image_t* refSrcImage = image(refSrc.data(), opaque);
    pixman_image_t* refDstImage = image(refDst.data(), f.pixman);
    const uint8_t alpha = 0x80;
    // Widens 8 bits to pixman's 16: 0x80 * 257 is 0x8080, and 255 * 257 would be exactly 65535.
    pixman_color_t maskColour{0, 0, 0, static_cast<uint16_t>(alpha * 257)};
    pixman_image_t* mask = pixman_image_create_solid_fill(&maskColour);
    uint32_t colour = f.bpp == 2 ? 0xf81f : 0xff336699;

    // Height comes before width here. The two rectangles differ only in the sixth value, 1 for the
    // destination and 0 for the source, the same numbers as the slots set in program.
    SE_RECT rect{0, 0, f.height, f.width, 0, 1, 0, 0};
    SE_RECT srcRect{0, 0, f.height, f.width, 0, 0, 0, 0};
    auto engine_fill = [&] {
        // Leaves slot 0 on the destination after the fill.
        SE_SetSurfaceSlot(0, 0, dst.phys, pitch, 0);
        SE_SetConstantColor(0, colour);
        SE_BitBlt(0, nullptr, &rect, nullptr, &rect, 6, 0, 6, 0, 0, 0, 0, 4, 4, 0, 3);
    };
    auto engine_copy = [&] { SE_BitBlt(0, nullptr, &rect, nullptr, &srcRect, 6, 0, 6, 0, 0, 0, 1, 0, 4, 0, 3); };
    auto engine_blend = [&] {
        // The weights are 128 and 127, which add up to 255.
        SE_BitBlt(0, nullptr, &rect, nullptr, &srcRect, 0, alpha, 0, 255 - alpha, 0, 0, 1, 0, 4, 0, 0);
    };
    auto pixman_fill_on = [&](BYTE* p) {
        // pixman_fill takes its stride in 32-bit words, not bytes: 1440 bytes for 720 RGB565
        // pixels become 360.
        pixman_fill(reinterpret_cast<uint32_t*>(p), static_cast<int>(pitch / 4), f.bpp * 8, 0, 0, f.width, f.height, colour);
    };
    auto pixman_copy_on = [&](pixman_image_t* s, pixman_image_t* d) {
        pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, f.width, f.height);
    };
    auto pixman_blend_on = [&](pixman_image_t* s, pixman_image_t* d) {
        pixman_image_composite32(PIXMAN_OP_OVER, s, mask, d, 0, 0, 0, 0, 0, 0, f.width, f.height);
    };

    // Results first: each operation once on the engine and on pixman's copy.
    bool ok = true;
    // The blend goes first because it reads the destination, which is still equal on both sides.
    // It may differ by one rounding step per channel; the copy then overwrites every pixel, so the
    // later comparisons can be exact.
    Engine::program(f, src, dst, pitch);
    engine_blend();
    // Operations are only queued until this returns, so the CPU must not compare the pixels
    // earlier.
    SE_WaitIdle(0);
    pixman_blend_on(refSrcImage, refDstImage);
    ok = check(close_enough(dst.cached, refDst.data(), f, 1), "blend") && ok;
    Engine::program(f, src, dst, pitch);
    engine_copy();
    SE_WaitIdle(0);
    pixman_copy_on(refCopyImage, refDstImage);
    ok = check(memcmp(dst.cached, refDst.data(), bytes) == 0, "copy") && ok;
    engine_fill();
    SE_WaitIdle(0);
    pixman_fill_on(refDst.data());
    ok = check(memcmp(dst.cached, refDst.data(), bytes) == 0, "fill") && ok;

    if (!smoke) {
        struct Row {
            const char* op;
            std::function<void()> engine, reference;
        } rows[] = {
            {"fill", engine_fill, [&] { pixman_fill_on(dst.cached); }},
            {"copy", engine_copy, [&] { pixman_copy_on(copyImage, dstImage); }},
            {"blend", engine_blend, [&] { pixman_blend_on(srcImage, dstImage); }},
        };
        for (const Row& row : rows) {
            // Restores slot 0, which the fill row before the copy row has redirected.
            Engine::program(f, src, dst, pitch);
            double engine = best_ms(rounds, [&] {
                for (int i = 0; i < ops; ++i)
                    row.engine();
                // One wait for the whole batch, inside the timed part, so the time covers the
                // drawing as well as the queueing.
                SE_WaitIdle(0);
            });
            double reference = best_ms(rounds, [&] {
                for (int i = 0; i < ops; ++i)
                    row.reference();
            });
            printf("%-5s %4ux%-4u %-8s x%d: engine %8.2f ms, pixman %8.2f ms, ratio %.2f\n", row.op, f.width, f.height,
                   f.name, ops, engine, reference, engine / reference);
            // Sums of times, so slow rows weigh more in the last line than they would in a mean of
            // ratios.
            engineTotal += engine;
            pixmanTotal += reference;
        }
    }
    // The images only borrow their pixels, so they are released before the memory beneath them.
    for (pixman_image_t* i : {srcImage, copyImage, dstImage, refSrcImage, refCopyImage, refDstImage, mask})
        pixman_image_unref(i);
    pli_freeContinuousMemory("bench", src.cached);
    pli_freeContinuousMemory("bench", dst.cached);
    return ok;
}

bool bench_dma(size_t bytes, int rounds, bool smoke)
{
    Block a = alloc(bytes), b = alloc(bytes);
    randomize(a.cached, bytes, 3);
    // Zeroed so that a copy that moved nothing fails the comparison.
    memset(b.cached, 0, bytes);
    auto dma = [&] {
        uint64_t sequence = pli_dmaCopy(b.cached, a.cached, bytes);
        // Polls until the copy is done; a sequence of 0 skips the wait.
        while (sequence && !pli_dmaIsDone(sequence))
            ;
    };
    dma();
    bool ok = check(memcmp(a.cached, b.cached, bytes) == 0, "pli_dmaCopy");
    if (!smoke) {
        double engine = best_ms(rounds, dma);
        double reference = best_ms(rounds, [&] { memcpy(b.cached, a.cached, bytes); });
        printf("pli_dmaCopy %zu MiB: engine %8.2f ms, memcpy %8.2f ms, ratio %.2f\n", bytes >> 20, engine, reference,
               engine / reference);
    }
    pli_freeContinuousMemory("bench", a.cached);
    pli_freeContinuousMemory("bench", b.cached);
    return ok;
}

}  // namespace

// Exits with 0 when all results match, 1 on a mismatch and 2 when the setup or an allocation
// fails.
int main(int argc, char** argv)
{
    long rounds = 5;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_engines [ROUNDS] | --smoke\n", {&rounds});

    // A simulator folder of its own, with memory for two 64 MiB blocks.
    char dir[] = "/tmp/bench-engines-XXXXXX";
    // mkdtemp writes the final name into dir, which is why it is a writable array.
    if (!mkdtemp(dir)) {
        perror("bench_engines: mkdtemp");
        return 2;
    }
    std::string conf = std::string(dir) + "/platform.conf";
    FILE* c = fopen(conf.c_str(), "w");
    if (c) {
        // 256 MiB, twice what the two 64 MiB blocks of the copy test need.
        fputs("memory 0x10000000\n", c);
        fclose(c);
    }
    // Set before pli_init, so the folder and its configuration are in place when the platform
    // starts.
    setenv("PLAYER_SIM_DIR", dir, 1);
    if (pli_init() != 0 || se_open() != S_OK) {
        std::filesystem::remove_all(dir);
        return 2;
    }
    const Frame frames[] = {{"r5g6b5", SE_FORMAT_RGB565, PIXMAN_r5g6b5, 2, 720, 480},
                            {"a8r8g8b8", SE_FORMAT_ARGB8888, PIXMAN_a8r8g8b8, 4, 1280, 720}};
    bool ok = true;
    // Taken by value so that the smoke run can shrink its own copy.
    for (Frame f : frames) {
        if (smoke) {
            // A width of 62 gives pitches of 124 and 248 bytes, both multiples of 4 as pixman
            // requires.
            f.width = 62;
            f.height = 17;
        }
        ok = bench_frame(f, rounds, smoke ? 1 : 50, smoke) && ok;
    }
    // The smoke size is 1,048,600 bytes, so the copy does not end on a page boundary.
    ok = bench_dma(smoke ? (1u << 20) + 24 : 64u << 20, rounds, smoke) && ok;
    // The engines close before the memory they work on is freed and the platform shut down.
    se_close();
    md_close();
    pli_freeAllMemory();
    pli_close();
    std::filesystem::remove_all(dir);
    if (smoke)
        printf("bench_engines --smoke: %s\n", ok ? "results equal the references'" : "MISMATCH");
    else
        bench::print_ratio("Streaming Engine rows together / pixman", engineTotal, pixmanTotal, 0);
    return ok ? 0 : 1;
}
