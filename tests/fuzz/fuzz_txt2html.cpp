// fuzz_txt2html.cpp: the report page conversion over arbitrary text.
#include "hdmi_diag.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string g_text;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Without its folder or with stdout left open every input would test nothing: stop instead.
    char dir[] = "/tmp/fuzz-txt2html-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("fuzz_txt2html: mkdtemp /tmp/fuzz-txt2html-XXXXXX");
        exit(1);
    }
    g_text = std::string(dir) + "/report.txt";
    if (!freopen("/dev/null", "w", stdout)) {
        perror("fuzz_txt2html: /dev/null as stdout");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fopen(g_text.c_str(), "wb");
    if (!f) {
        perror(("fuzz_txt2html: " + g_text).c_str());
        exit(1);
    }
    fwrite(data, 1, size, f);
    fclose(f);
    if (txt2html(g_text.c_str()) != 0)
        __builtin_trap();
    return 0;
}
