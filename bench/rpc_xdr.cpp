// rpc_xdr.cpp: bench_rpc: encodes and decodes three records through the compact XDR and,
// in the same run, the same records through libtirpc's standard XDR memory stream, and
// times waited calls through the simulated RPC link; last, the ratio of the encoding times.
// Run by hand from a release build: bench_rpc [rounds] [calls]; bench_rpc --smoke checks
// both halves on a few rounds and calls and judges no time.
#include "bench_support.h"
#include "rpc_proxy.h"
#include "rpc_records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Has C linkage because its definition is compiled as C against libtirpc's headers, where
// xdr_u_int and its siblings are a different implementation. It answers seconds, or a negative
// value that encoding() treats as a failed run.
extern "C" double tirpc_round_trips(long rounds);

namespace {

// The encoding's best times, compact and libtirpc, for the last line.
double g_compact = 0, g_tirpc = 0;

// The three records have the same fields and order as the structs in rpc_xdr_tirpc.c. A field
// changed on one side alone would make the two timings measure different work.
struct Header {
    uint32_t w[6];
};
struct Mixed {
    uint8_t kind;
    uint16_t width, height;
    uint32_t address;
    uint64_t pts;
    uint8_t a, b;
    int32_t values[4];
};
struct Blob {
    uint32_t id;
    char data[24];
    bool_t enable;
    uint8_t last;
};

// One routine serves both directions: the mode given to xdrmem_create decides whether the stream
// reads from the record or fills it. The first field that fails ends the record with 0.
bool_t xdr_Header(XDR* x, Header* h)
{
    for (uint32_t& w : h->w)
        if (!xdr_u_int(x, &w))
            return 0;
    return 1;
}

// The && chain fixes the field order in the stream, so encoding and decoding agree, and it stops
// at the first field that fails.
bool_t xdr_Mixed(XDR* x, Mixed* m)
{
    return xdr_u_char(x, &m->kind) && xdr_u_short(x, &m->width) && xdr_u_short(x, &m->height) &&
           xdr_u_int(x, &m->address) && xdr_uint64_t(x, &m->pts) && xdr_u_char(x, &m->a) && xdr_u_char(x, &m->b) &&
           xdr_int(x, &m->values[0]) && xdr_int(x, &m->values[1]) && xdr_int(x, &m->values[2]) &&
           xdr_int(x, &m->values[3]);
}

bool_t xdr_Blob(XDR* x, Blob* b)
{
    return xdr_u_int(x, &b->id) && xdr_opaque(x, b->data, sizeof b->data) && xdr_bool(x, &b->enable) &&
           xdr_u_char(x, &b->last);
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The same work as tirpc_round_trips, through the compact encoding.
double compact_round_trips(long rounds)
{
    Header h = {{100, 0, 3010, 4242, 5, 0x1234}}, h2;
    Mixed m = {7, 1920, 1080, 0x80001000u, 0x123456789abcull, 1, 2, {-1, 2, -3, 4}}, m2;
    // The text is 23 characters and its terminating NUL, which fill data exactly. Its fourth
    // character, data[3], is the 'n' that the checksum below counts on.
    Blob b = {9, "twenty-four bytes here!", 1, 0xee}, b2;
    alignas(8) char buffer[256];
    uint64_t sum = 0;
    auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r) {
        XDR x;
        // Changing one word each round makes the sum depend on every round's decode, not just on
        // the last one.
        h.w[5] = static_cast<uint32_t>(r);
        xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
        if (!xdr_Header(&x, &h) || !xdr_Mixed(&x, &m) || !xdr_Blob(&x, &b))
            return -1;
        // Creating the stream again over the same buffer starts reading at the first byte just
        // written.
        xdrmem_create(&x, buffer, sizeof buffer, XDR_DECODE);
        if (!xdr_Header(&x, &h2) || !xdr_Mixed(&x, &m2) || !xdr_Blob(&x, &b2))
            return -1;
        // Each round adds r + 4 + 'n': the changed header word, the last of m.values and the
        // fourth character of the text.
        sum += h2.w[5] + static_cast<uint32_t>(m2.values[3]) + static_cast<uint8_t>(b2.data[3]);
    }
    // The clock is read before the checks below, so they cost the measurement nothing.
    double taken = seconds(std::chrono::steady_clock::now() - start);
    // The rounds 0 to rounds - 1 sum to rounds * (rounds - 1) / 2. For 1000 rounds that is 499500,
    // plus 1000 * (4 + 110) = 114000, so 613500 is expected.
    if (sum != static_cast<uint64_t>(rounds) * (rounds - 1) / 2 + static_cast<uint64_t>(rounds) * (4 + 'n'))
        return -1;
    if (memcmp(m2.values, m.values, sizeof m.values) != 0 || m2.pts != m.pts || m2.height != m.height ||
        memcmp(b2.data, b.data, sizeof b.data) != 0 || b2.last != b.last || b2.enable != 1)
        return -1;
    return taken;
}

// Runs the two halves in turn, so that both meet similar machine conditions, and keeps the
// shortest time of each, the one least disturbed by other work. The globals are set only after
// every run has passed.
int encoding(long rounds, int runs)
{
    double best_compact = 1e9, best_tirpc = 1e9;
    for (int run = 0; run < runs; ++run) {
        double compact = compact_round_trips(rounds);
        double tirpc = tirpc_round_trips(rounds);
        if (compact < 0 || tirpc < 0) {
            fprintf(stderr, "bench_rpc: a decoded record differs\n");
            return 1;
        }
        best_compact = std::min(best_compact, compact);
        best_tirpc = std::min(best_tirpc, tirpc);
    }
    printf("encode+decode of 3 records, %ld rounds, best of %d runs\n", rounds, runs);
    printf("  compact XDR (this system): %.4f s  %6.1f ns per round\n", best_compact, best_compact * 1e9 / rounds);
    printf("  libtirpc standard XDR:     %.4f s  %6.1f ns per round\n", best_tirpc, best_tirpc * 1e9 / rounds);
    g_compact = best_compact;
    g_tirpc = best_tirpc;
    return 0;
}

// Times each call from building its header to decoding its result. A failed call shuts the proxy
// down and ends the benchmark with 1.
int latency(int calls, int warm_up)
{
    rpcSetReplyTimeout(2000);
    initRPCProxy(registerReplyHandler(nullptr));
    CLNT_STRUCT clnt = prepareCLNT(3, 100, 0);
    std::vector<double> micros;
    // Negative indexes are the warm-up calls: with 20 calls and a warm-up of 5, i runs from -5 to
    // 19 and 20 times are kept.
    for (int i = -warm_up; i < calls; ++i) {  // the first ones warm up
        HRESULT* result = static_cast<HRESULT*>(malloc(sizeof(HRESULT)));
        auto start = std::chrono::steady_clock::now();
        RPC_STRUCT header = makeRPCStruct(&clnt, rpcReplyContext(result, sizeof *result));
        // A video standard the firmware accepts (0 to 26), progressive, over HDMI.
        VIDEO_ARG_3010 arg = {};
        // Adding 200, the longest warm-up main passes, keeps the dividend from going negative. So
        // i = -200 gives 0 and i = 0 gives 200 % 27 = 11.
        arg.standard = (i + 200) % 27;
        arg.progressive = 1;
        arg.useHdmi = 1;
        // The wait is skipped when sending fails, as no reply would be due.
        bool ok = sendRPC(&header, 3010, clnt.options, xdr_routine<xdr_VIDEO_ARG_3010>, &arg, sizeof arg) == 0 &&
                  waitReply();
        if (ok) {
            XDR x;
            // Decodes in place: the stream reads the reply from the same HRESULT that it then
            // writes.
            xdrmem_create(&x, reinterpret_cast<char*>(result), sizeof *result, XDR_DECODE);
            ok = xdr_HRESULT(&x, result) && *result == S_OK;
        }
        double taken = seconds(std::chrono::steady_clock::now() - start) * 1e6;
        free(result);
        if (!ok) {
            fprintf(stderr, "bench_rpc: call %d failed\n", i);
            deinitRPCProxy();
            return 1;
        }
        if (i >= 0)
            micros.push_back(taken);
    }
    deinitRPCProxy();
    std::sort(micros.begin(), micros.end());
    double mean = 0;
    for (double m : micros)
        mean += m / micros.size();
    printf("waited call through the simulated link (video agent's set video standard, HRESULT result), %d calls\n",
           calls);
    // The times are sorted, so an index is a rank. With 5000 calls the median is entry 2500 and
    // the 99th percentile entry 4950; with 20 calls the latter is entry 19, the slowest.
    printf("  round trip: mean %.1f us, median %.1f us, 99th percentile %.1f us\n", mean, micros[micros.size() / 2],
           micros[micros.size() * 99 / 100]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 1000000, calls = 5000;
    if (bench::parse_args(argc, argv, "usage: bench_rpc [ROUNDS] [CALLS] | --smoke\n", {&rounds, &calls})) {
        int status = encoding(1000, 1);
        return status ? status : latency(20, 5);
    }
    // The latency half runs only if the encoding half succeeded, and the ratio is printed only if
    // both did.
    int status = encoding(rounds, 7);
    status = status ? status : latency(calls, 200);
    if (status == 0)
        bench::print_ratio("compact XDR / libtirpc XDR", g_compact, g_tirpc, 0.5);
    return status;
}
