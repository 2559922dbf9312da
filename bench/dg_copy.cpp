// dg_copy.cpp: bench_dg_copy: DirectGraphics moves on the simulated player, each against a
// reference in the same run: DG_CopyBlt of a 720x480 RGB565 frame, linear to linear, against
// memcpy of the same lines (target 1.5 at most); DG_StretchBlt queueing against se_write of
// the same command words (target 1.2 at most); a DG_DisplayAreaNoUpdate re-show against the
// bare 3186 stub with the same record (target 1.1 at most). Prints the best times of several
// rounds and their ratios. Run by hand from a release build: bench_dg_copy [rounds];
// bench_dg_copy --smoke checks that each pair gives the same pixels or the same request and
// judges no time.
#include "bench_support.h"
#include "dg_copy.h"
#include "dg_display.h"
#include "dg_stretch.h"
#include "md_kova.h"
#include "pli.h"
#include "rpc_agents.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"
#include "se_driver.h"

#include "engines.h"   // sim/models/
#include "rpc_link.h"  // sim/models/

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bench::Clock;

using bench::seconds_since;

struct Surface {
    DG_SURFACE_HANDLE handle = nullptr;
    SURFACEDESC desc{};
    size_t bytes() const { return static_cast<size_t>(desc.lPitch) * static_cast<size_t>(desc.dwHeight); }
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

void pattern(const Surface& s, uint32_t seed)
{
    for (size_t i = 0; i < s.bytes(); ++i) {
        seed = seed * 1103515245u + 12345u;
        s.desc.pVirtualAddress[i] = static_cast<uint8_t>(seed >> 16);
    }
}

void copy_lines(uint8_t* to, const uint8_t* from, int pitch, int lines, int bytes)
{
    for (int y = 0; y < lines; ++y)
        memcpy(to + y * pitch, from + y * pitch, static_cast<size_t>(bytes));
}

// The stretch's commands as the engine consumed them, with the instructions each counts.
struct Words {
    std::vector<uint32_t> words;
    int instructions;
};

std::vector<Words> captured_stretch(const Surface& dst, const Surface& src)
{
    sim::se_capture(true);
    DG_StretchBlt(dst.handle, 0, 0, 360, 240, src.handle, 0, 0, 720, 480, 2, 0, 1, 0);
    DG_WaitComplete(dst.handle);
    std::vector<Words> out;
    for (const sim::SeCapture& c : sim::se_captured()) {
        uint32_t op = c.words[0] & 0xf;
        out.push_back({c.words, op == 1 || op == 2 ? 3 : op == 5 || op == 12 ? 6 : 1});
    }
    sim::se_capture(false);
    return out;
}

bool stretch_with_words(const std::vector<Words>& commands, int n)
{
    for (int i = 0; i < n; ++i)
        for (const Words& c : commands) {
            size_t bytes = c.words.size() * 4;
            if (se_write(0, reinterpret_cast<const int8_t*>(c.words.data()), bytes, c.instructions) != bytes)
                return false;
        }
    return SE_Flush(0) == S_OK;
}

// The 3186 record of a re-show of the whole frame in window object id on plane 0.
VIDEO_ARG_3186 reshow_record(const Surface& s, int32_t id)
{
    VIDEO_ARG_3186 a{};
    a.objectId = static_cast<uint8_t>(id);
    a.f5 = 0xFF;
    a.rect = {0, 0, 720, 480};
    a.colorFormat = static_cast<VIDEO_ENUM_17>(4);
    a.key = 0x842;
    a.alpha = 0xFF;
    a.linear = static_cast<VIDEO_ENUM_20>(1);
    a.palette = 0xFF;
    a.pitch[0] = static_cast<uint16_t>(s.desc.lPitch);
    a.address[0] = static_cast<int32_t>(s.desc.dwPhysicalAddress);
    return a;
}

bool bare_3186(VIDEO_ARG_3186* a, const CLNT_STRUCT* clnt)
{
    HRESULT* reply = VIDEO_RPC_VOUT_ToAgent_P3186_0(a, clnt);
    if (!reply || rpcStubFailed(reply))
        return false;
    free(reply);
    return true;
}

int run(bool smoke, int rounds)
{
    Surface a = make_surface(720, 480), b = make_surface(720, 480), c = make_surface(720, 480);
    if (!a.handle || !b.handle || !c.handle)
        return 1;
    int failures = 0;
    const int copies = smoke ? 1 : 50, stretches = smoke ? 1 : 2000, shows = smoke ? 1 : 2000;

    // Copy: the engine against memcpy of the same lines.
    pattern(a, 1);
    double dg = 1e9, ref = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < copies; ++i)
            if (DG_CopyBlt(b.handle, 0, 0, 720, 480, a.handle, 0, 0) != S_OK)
                return 1;
        dg = std::min(dg, seconds_since(start));
        start = Clock::now();
        for (int i = 0; i < copies; ++i)
            copy_lines(c.desc.pVirtualAddress, a.desc.pVirtualAddress, a.desc.lPitch, 480, 1440);
        ref = std::min(ref, seconds_since(start));
    }
    bool same = memcmp(b.desc.pVirtualAddress, c.desc.pVirtualAddress, b.bytes()) == 0;
    failures += !same;
    printf("copy 720x480 RGB565 x %d: DG_CopyBlt %.2f ms, memcpy %.2f ms, ratio %.2f (target <= 1.5)%s\n", copies,
           dg * 1e3, ref * 1e3, dg / ref, same ? "" : " DIFFERENT");
    const double copyDg = dg, copyRef = ref;

    // Stretch: DG_StretchBlt queueing against se_write of the words it produced.
    std::vector<Words> words = captured_stretch(b, a);
    dg = ref = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < stretches; ++i)
            DG_StretchBlt(b.handle, 0, 0, 360, 240, a.handle, 0, 0, 720, 480, 2, 0, 1, 0);
        dg = std::min(dg, seconds_since(start));
        DG_WaitComplete(b.handle);
        start = Clock::now();
        if (!stretch_with_words(words, stretches))
            return 1;
        ref = std::min(ref, seconds_since(start));
        SE_WaitIdle(0);
    }
    memset(b.desc.pVirtualAddress, 0, b.bytes());
    if (!stretch_with_words(words, 1) || SE_WaitIdle(0) != S_OK)
        return 1;
    memcpy(c.desc.pVirtualAddress, b.desc.pVirtualAddress, b.bytes());
    memset(b.desc.pVirtualAddress, 0, b.bytes());
    DG_StretchBlt(b.handle, 0, 0, 360, 240, a.handle, 0, 0, 720, 480, 2, 0, 1, 0);
    DG_WaitComplete(b.handle);
    same = memcmp(b.desc.pVirtualAddress, c.desc.pVirtualAddress, b.bytes()) == 0 && !words.empty();
    failures += !same;
    printf("stretch 720x480 to 360x240 x %d queued: DG_StretchBlt %.2f ms, se_write of the words %.2f ms, ratio %.2f "
           "(target <= 1.2)%s\n",
           stretches, dg * 1e3, ref * 1e3, dg / ref, same ? "" : " DIFFERENT");

    // Display: a re-show without the update byte against the bare stub with its record.
    initRPCProxy(registerReplyHandler(nullptr));
    DG_WINDOW_HANDLE w = DG_GetDisplayHandle();
    if (DG_DisplayAreaNoUpdate(w, 0, 0, 720, 480, a.handle, 0, 0, 1, 255, 0, 0x842) != S_OK)
        return 1;
    const CLNT_STRUCT clnt = prepareCLNT(3, 100, 0);
    VIDEO_ARG_3186 record = reshow_record(a, 1);
    // Both sides are one round trip to the firmware's thread, whose latency drifts with the
    // machine's load: they alternate in short blocks, so that each meets the same load.
    const int block = std::min(shows, 50);
    dg = ref = 1e9;
    for (int r = 0; r < rounds; ++r) {
        double dgRound = 0, refRound = 0;
        for (int done = 0; done < shows; done += block) {
            auto start = Clock::now();
            for (int i = 0; i < block; ++i)
                if (DG_DisplayAreaNoUpdate(w, 0, 0, 720, 480, a.handle, 0, 0, 1, 255, 0, 0x842) != S_OK)
                    return 1;
            dgRound += seconds_since(start);
            start = Clock::now();
            for (int i = 0; i < block; ++i)
                if (!bare_3186(&record, &clnt))
                    return 1;
            refRound += seconds_since(start);
        }
        dg = std::min(dg, dgRound);
        ref = std::min(ref, refRound);
    }
    std::vector<sim::rpc::Message> sent = sim::rpc::requests(sim::rpc::Processor::Video);
    same = sent.size() > size_t(block) && sent[sent.size() - 1].body == sent[sent.size() - 1 - size_t(block)].body;
    failures += !same;
    printf("re-show x %d: DG_DisplayAreaNoUpdate %.2f ms, the bare 3186 stub %.2f ms, ratio %.2f (target <= 1.1)%s\n",
           shows, dg * 1e3, ref * 1e3, dg / ref, same ? "" : " DIFFERENT REQUESTS");
    bench::print_ratio("DG_CopyBlt / memcpy", copyDg, copyRef, 1.5);
    DG_ReleaseDisplayHandleNoUpdate(w);
    deinitRPCProxy();
    for (Surface* s : {&a, &b, &c})
        DG_CloseSurface(s->handle);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 5;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_dg_copy [ROUNDS] | --smoke\n", {&rounds});
    if (smoke)
        rounds = 1;
    if (pli_init() != 0 || se_open() != S_OK) {
        fprintf(stderr, "bench_dg_copy: no platform or engine\n");
        return 1;
    }
    DG_Init();
    int result = run(smoke, rounds);
    DG_UnInit();
    se_close();
    md_close();
    pli_close();
    return result;
}
