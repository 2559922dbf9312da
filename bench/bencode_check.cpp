// bencode_check.cpp: bench_bencode: checks a 2 MiB multi-file torrent the way an upload is
// checked (bencode validation plus the metainfo checks) and, in the same run, scans the same
// buffer with a plain memchr loop; prints the best times of several runs and their ratio.
// Run by hand from a release build: bench_bencode [rounds]; bench_bencode --smoke checks one
// round's results (files counted, colons found) against the generator's, and judges no time.
#include "bench_support.h"
#include "benc.h"
#include "metainfo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The torrent, bencoded here by hand (not by the code under test): directories of files
// with their lengths, then piece hashes, padded by a comment to exactly 2 MiB.
std::string make_torrent(size_t size, size_t* file_count)
{
    const long long file_length = 1000000, piece_length = 16 << 20;
    std::string files = "l";
    long long total = 0;
    for (int i = 0; files.size() < size - 100000; i++) {
        char entry[128];
        snprintf(entry, sizeof entry, "d6:lengthi%llde4:pathl6:dir%03d14:file%06d.binee", file_length, i % 1000, i);
        files += entry;
        total += file_length;
        ++*file_count;
    }
    files += "e";
    long long pieces = (total + piece_length - 1) / piece_length;
    std::string info = "d5:files" + files + "4:name7:archive12:piece lengthi" + std::to_string(piece_length) +
                       "e6:pieces" + std::to_string(pieces * 20) + ":" + std::string(pieces * 20, '\x5a') + "e";
    std::string head = "d8:announce31:http://tracker.example/announce";
    std::string tail = "4:info" + info + "e";
    size_t used = head.size() + tail.size() + strlen("7:comment") + 1;  // + the ':' of the pad
    if (used + 8 > size)
        abort();
    size_t pad = size - used;
    pad -= std::to_string(pad).size();  // its length prefix

    return head + "7:comment" + std::to_string(pad) + ":" + std::string(pad, 'c') + tail;
}

using bench::seconds_since;

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 50;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_bencode [ROUNDS] | --smoke\n", {&rounds});
    if (smoke)
        rounds = 1;
    size_t files = 0;
    std::string torrent = make_torrent(MI_MAX_SIZE, &files);
    const char* p = torrent.data();
    size_t size = torrent.size();
    if (benc_validate(p, size) != 0 || !mi_test(p, size) || mi_nfiles(p) != files) {
        fprintf(stderr, "the benchmark torrent does not pass the checks (%zu files made)\n", files);
        return 1;
    }
    // The scan's reference count: every colon the generator wrote, counted by std::count.
    const size_t expected_colons = static_cast<size_t>(std::count(torrent.begin(), torrent.end(), ':'));

    double check = 1e9, validate = 1e9, scan = 1e9;
    volatile size_t sink = 0;
    for (int r = 0; r < rounds; r++) {
        auto start = std::chrono::steady_clock::now();
        sink = sink + static_cast<size_t>(mi_test(p, size));  // validates, then checks
        check = std::min(check, seconds_since(start));

        start = std::chrono::steady_clock::now();
        sink = sink + static_cast<size_t>(benc_validate(p, size));
        validate = std::min(validate, seconds_since(start));

        start = std::chrono::steady_clock::now();
        size_t colons = 0;
        for (const char* q = p; (q = static_cast<const char*>(memchr(q, ':', size - (q - p)))); q++)
            colons++;
        sink = sink + colons;
        scan = std::min(scan, seconds_since(start));
        if (colons != expected_colons) {
            fprintf(stderr, "the scan found %zu colons, not %zu\n", colons, expected_colons);
            return 1;
        }
    }
    printf("torrent %zu bytes, %zu files\n", size, mi_nfiles(p));
    printf("mi_test (validation+checks): %8.3f ms\n", check * 1e3);
    printf("benc_validate alone        : %8.3f ms\n", validate * 1e3);
    printf("memchr scan for ':'        : %8.3f ms\n", scan * 1e3);
    bench::print_ratio("mi_test / memchr scan", check, scan, 3);
    return 0;
}
