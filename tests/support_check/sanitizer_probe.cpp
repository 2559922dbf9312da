// sanitizer_probe.cpp: a child for the support tests of the sanitizers' rule. Each mode makes
// a fault and then refuses with status 1, as a program that took a fault on its refusal path
// would; in a build without the sanitizers it prints the report a sanitizer would.
//   sanitizer_probe double-free | overflow | report | env
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SANITIZE_ADDRESS__)
#define PROBE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROBE_SANITIZED 1
#endif
#endif

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "double-free")) {
#ifdef PROBE_SANITIZED
        char* volatile p = static_cast<char*>(malloc(16));
        free(p);
        free(p);
#else
        fprintf(stderr, "==1==ERROR: AddressSanitizer: attempting double-free (printed: no sanitizer here)\n");
#endif
    } else if (!strcmp(mode, "overflow")) {
#ifdef PROBE_SANITIZED
        volatile int big = INT_MAX;
        printf("%d\n", big + argc);
#else
        fprintf(stderr, "sanitizer_probe.cpp:1:1: runtime error: signed integer overflow (printed)\n");
#endif
    } else if (!strcmp(mode, "report")) {
        // A report on standard output, the status an ordinary refusal.
        printf("WARNING: ThreadSanitizer: data race (printed)\n");
    } else if (!strcmp(mode, "env")) {
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* value = getenv(name);
            printf("%s=%s\n", name, value ? value : "(unset)");
        }
        return 0;
    } else {
        fprintf(stderr, "usage: sanitizer_probe double-free | overflow | report | env\n");
        return 2;
    }
    fprintf(stderr, "refused\n");
    return 1;
}
