// hdmi_report.cpp: bench_hdmi_report: txt2html on a 1-MiB HDMI test report against a plain
// fgets/fputs copy of the same lines with the same escaping, in the same run; prints the best
// times of several rounds and their ratio (the goal is 1.2 at most).
// Run by hand from a release build: bench_hdmi_report [rounds]; bench_hdmi_report --smoke
// converts a small report and checks that every line of the copy shows, in order, in the page.
#include "bench_support.h"
#include "hdmi_diag.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A report of about `bytes` bytes: sections with plain, tabbed and markup lines and listings.
std::string make_report(size_t bytes)
{
    std::string r = std::string(69, '=') + "\n" + std::string(69, '=') + "\n";
    for (int s = 0; r.size() < bytes; ++s) {
        r += "[HDMI]: Section " + std::to_string(s) + " <" + std::to_string(s) + "> & more ST\n";
        for (int l = 0; l < 20; ++l)
            r += (l % 3 ? "" : "\t") + std::string("Line ") + std::to_string(l) + " of a <b>section</b> & text\n";
        r += "\nunsigned char edid_data[256]={\n";
        for (int i = 0; i < 256; ++i) {
            char b[8];
            snprintf(b, sizeof b, "0x%02x,", i);
            r += b;
            r += i == 255 ? "\b};\n\n" : i % 16 == 15 ? "\n" : "";
        }
        r += std::string(69, '-') + "\n";
    }
    return r;
}

void escape_into(FILE* out, const char* line)
{
    for (const char* p = line; *p; ++p) {
        if (*p == '<')
            fputs("&lt;", out);
        else if (*p == '>')
            fputs("&gt;", out);
        else if (*p == '&')
            fputs("&amp;", out);
        else
            fputc(*p, out);
    }
}

// The reference: every line read with fgets, escaped and written with fputs.
bool plain_copy(const char* in, const char* out)
{
    FILE* f = fopen(in, "r");
    FILE* g = fopen(out, "w");
    if (!f || !g)
        return false;
    char line[255];
    while (fgets(line, sizeof line, f))
        escape_into(g, line);
    fclose(f);
    return fclose(g) == 0;
}

std::string slurp(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char b[65536];
    for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;)
        s.append(b, n);
    fclose(f);
    return s;
}

template <typename F>
double best_ms(int rounds, F run)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 7;
    const bool smoke = bench::parse_args(argc, argv, "usage: bench_hdmi_report [ROUNDS] | --smoke\n", {&rounds});
    if (smoke)
        rounds = 1;
    char dir[] = "/tmp/bench-hdmi-report-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string text = std::string(dir) + "/report.txt", page = std::string(dir) + "/report.html",
                      copy = std::string(dir) + "/copy.txt";
    const std::string report = make_report(smoke ? 8 << 10 : 1 << 20);
    FILE* f = fopen(text.c_str(), "w");
    if (!f || fwrite(report.data(), 1, report.size(), f) != report.size() || fclose(f) != 0)
        return 1;

    int status = 0;
    const double system = best_ms(rounds, [&] {
        if (txt2html(text.c_str()) != 0)
            status = 1;
    });
    const double reference = best_ms(rounds, [&] {
        if (!plain_copy(text.c_str(), copy.c_str()))
            status = 1;
    });
    if (smoke) {
        // Every line of the copy but the frames, separators, empty lines and listing ends
        // shows in the page, in order.
        const std::string html = slurp(page), plain = slurp(copy);
        size_t at = 0, from = 0;
        for (size_t end; status == 0 && (end = plain.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = plain.substr(from, end - from);
            if (line.empty() || line.rfind("====", 0) == 0 || line.rfind("----", 0) == 0 ||
                line.find('\b') != std::string::npos)
                continue;
            at = html.find(line, at);
            if (at == std::string::npos) {
                fprintf(stderr, "bench_hdmi_report: line missing from the page: %s\n", line.c_str());
                status = 1;
            }
        }
    } else {
        printf("txt2html of %zu bytes: %.2f ms; plain escaped copy: %.2f ms; ratio %.2f (goal 1.2 at most)\n",
               report.size(), system, reference, system / reference);
        bench::print_ratio("txt2html / plain escaped copy", system, reference, 1.2);
    }
    for (const std::string& p : {text, page, copy})
        unlink(p.c_str());
    rmdir(dir);
    return status;
}
