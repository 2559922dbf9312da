// dg_draw.cpp: bench_dg_draw: DirectGraphics on the simulated Streaming Engine, each against
// a reference in the same run: 10,000 16x16 DG_DrawRectangle calls queued without waiting
// against se_write of the same pre-encoded words (target 1.2 at most), and graphic memory
// pool allocate/free against glibc malloc/free of the same sizes (target 1.0 at most).
// Prints the best times of several rounds and their ratios. Run by hand from a release
// build: bench_dg_draw [rounds]; bench_dg_draw --smoke draws a few rectangles both ways and
// checks that the pixels are equal, fills the pool's and malloc's blocks alike and checks the
// bytes, and judges no time.
#include "bench_support.h"
#include "dg_draw.h"
#include "osd.h"
#include "pli.h"
#include "se_driver.h"
#include "se_encoders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bench::Clock;

using bench::seconds_since;

// One register write of the engine (opcode 1, 16 bytes, 3 instructions), encoded here from
// the command layout, apart from the encoders.
struct Command {
    uint32_t words[8];
    size_t bytes;
    int instructions;
};

Command reg(uint32_t number, uint32_t value)
{
    return {{1u | number << 4, value, 0xF, 0xF}, 16, 3};
}

// What a 16x16 RGB565 fill at (x, y) into a surface at phys with pitch queues.
std::vector<Command> fill_words(uint32_t phys, uint32_t pitch, uint32_t x, uint32_t y, uint32_t colour)
{
    uint32_t format = 4 | 1u << 4 | 0u << 5 | 1u << 6 | 0u << 13 | 1u << 14 | 1u << 10 | 1u << 12 | 1u << 7 | 1u << 9;
    return {reg(64, format), reg(148, phys), reg(164, pitch), reg(152, phys), reg(168, pitch), reg(76, 0x842),
            reg(88, colour), reg(112, 0),
            // Bit blit, raster form, no slot flag (the constant colour), raster operation 3.
            {{5u | 16u << 4 | 16u << 16, x | y << 12 | 3u << 26, x | y << 12 | 1u << 24, 0xF, 0xF, 0xF, 0xF, 0xF}, 32, 6}};
}

struct Surface {
    DG_SURFACE_HANDLE handle = nullptr;
    SURFACEDESC desc{};
};

Surface make_surface(int width, int height)
{
    Surface s;
    s.desc.dwWidth = width;
    s.desc.dwHeight = height;
    s.desc.pixelFormat = PIXEL_FORMAT_RGB565;
    s.desc.storageMode = DG_STORAGE_LINEAR;
    s.handle = DG_CreateSurface(&s.desc);
    return s;
}

// The rectangles of one round: n 16x16 fills over a 720x480 surface.
void draw_with_dg(const Surface& s, int n)
{
    for (int i = 0; i < n; ++i)
        DG_DrawRectangle(s.handle, (i * 16) % 704, (i / 44 * 16) % 464, 16, 16, 0x1000u + i, 0);
}

bool draw_with_words(const Surface& s, int n)
{
    for (int i = 0; i < n; ++i)
        for (const Command& c : fill_words(s.desc.dwPhysicalAddress, s.desc.lPitch, (i * 16) % 704,
                                           (i / 44 * 16) % 464, 0x1000u + i))
            if (se_write(0, reinterpret_cast<const int8_t*>(c.words), c.bytes, c.instructions) != c.bytes)
                return false;
    return true;
}

// Sizes of screen-sized and glyph-sized surfaces, freed in a mixed order.
const size_t kSizes[] = {692224, 16384, 65536, 8192, 163840, 32768, 4096, 24576};

void pool_round(int rounds, std::vector<void*>& blocks)
{
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < std::size(kSizes); ++i)
            blocks[i] = DG_allocGraphicMemory(kSizes[i], nullptr, nullptr);
        for (size_t i : {1, 3, 5, 7, 0, 2, 4, 6})
            DG_freeGraphicMemory(blocks[i]);
    }
}

void malloc_round(int rounds, std::vector<void*>& blocks)
{
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < std::size(kSizes); ++i)
            blocks[i] = malloc(kSizes[i]);
        for (size_t i : {1, 3, 5, 7, 0, 2, 4, 6})
            free(blocks[i]);
    }
}

int smoke()
{
    Surface a = make_surface(720, 480), b = make_surface(720, 480);
    if (!a.handle || !b.handle)
        return 1;
    memset(a.desc.pVirtualAddress, 0, static_cast<size_t>(a.desc.lPitch) * a.desc.dwHeight);
    memset(b.desc.pVirtualAddress, 0, static_cast<size_t>(b.desc.lPitch) * b.desc.dwHeight);
    draw_with_dg(a, 200);
    if (!draw_with_words(b, 200) || SE_WaitIdle(0) != S_OK || DG_WaitComplete(a.handle) != S_OK)
        return 1;
    bool same = memcmp(a.desc.pVirtualAddress, b.desc.pVirtualAddress,
                       static_cast<size_t>(a.desc.lPitch) * a.desc.dwHeight) == 0;
    DG_CloseSurface(a.handle);
    DG_CloseSurface(b.handle);
    printf("rectangles: %s\n", same ? "equal" : "DIFFERENT");

    // Pool blocks hold what malloc's hold: no two overlap.
    std::vector<void*> pool(std::size(kSizes)), heap(std::size(kSizes));
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        pool[i] = DG_allocGraphicMemory(kSizes[i], nullptr, nullptr);
        heap[i] = malloc(kSizes[i]);
        if (!pool[i] || !heap[i])
            return 1;
        memset(pool[i], static_cast<int>(i + 1), kSizes[i]);
        memset(heap[i], static_cast<int>(i + 1), kSizes[i]);
    }
    bool blocks = true;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        blocks = blocks && memcmp(pool[i], heap[i], kSizes[i]) == 0;
        DG_freeGraphicMemory(pool[i]);
        free(heap[i]);
    }
    printf("pool blocks: %s\n", blocks ? "equal" : "DIFFERENT");
    return same && blocks ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 5;
    const bool isSmoke = bench::parse_args(argc, argv, "usage: bench_dg_draw [ROUNDS] | --smoke\n", {&rounds});
    if (pli_init() != 0 || se_open() != S_OK) {
        fprintf(stderr, "bench_dg_draw: no platform or engine\n");
        return 1;
    }
    DG_Init();
    int result = 0;
    if (isSmoke) {
        result = smoke();
    } else {
        constexpr int kRectangles = 10000;
        Surface s = make_surface(720, 480);
        double dg = 1e9, words = 1e9;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            draw_with_dg(s, kRectangles);
            dg = std::min(dg, seconds_since(start));
            DG_WaitComplete(s.handle);
            start = Clock::now();
            draw_with_words(s, kRectangles);
            words = std::min(words, seconds_since(start));
            SE_WaitIdle(0);
        }
        DG_CloseSurface(s.handle);
        printf("%d 16x16 rectangles queued: DG_DrawRectangle %.2f ms, se_write of the words %.2f ms, ratio %.2f "
               "(target <= 1.2)\n",
               kRectangles, dg * 1e3, words * 1e3, dg / words);

        // The pool stays alive through a kept block, as it does under a screen surface.
        void* kept = DG_allocGraphicMemory(4096, nullptr, nullptr);
        std::vector<void*> blocks(std::size(kSizes));
        double pool = 1e9, heap = 1e9;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            pool_round(20000, blocks);
            pool = std::min(pool, seconds_since(start));
            start = Clock::now();
            malloc_round(20000, blocks);
            heap = std::min(heap, seconds_since(start));
        }
        DG_freeGraphicMemory(kept);
        printf("pool allocate/free of %zu sizes x 20000: %.2f ms, malloc/free %.2f ms, ratio %.2f (target <= 1.0)\n",
               std::size(kSizes), pool * 1e3, heap * 1e3, pool / heap);
        bench::print_ratio("DG_DrawRectangle / se_write of the words", dg, words, 1.2);
    }
    DG_UnInit();
    se_close();
    pli_close();
    return result;
}
