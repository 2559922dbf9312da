// state.cpp: the installer-wide state.
#include "installer.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

// Keeps the settings, status and failure text that the installer's parts share, and the sleep
// routine they pause with.
const char source_revision[] = "300071";

char error_reason[128];
std::atomic<int> install_status{0};
int lzma_package;
int from_nand_copy;
int package_on_usb;
uint32_t nand_package_offset;
int install_options;
char nand_copy_mtd[64] = "0";

static unsigned reason_serial;

void set_error_reason(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error_reason, sizeof error_reason, fmt, ap);
    va_end(ap);
    // Counts calls, not changes of text, so comparing two serials shows that a reason was set in
    // between even if the wording is the same.
    reason_serial++;
}

unsigned error_reason_serial()
{
    return reason_serial;
}

namespace {

void default_sleep(uint32_t microseconds)
{
    usleep(microseconds);
}

std::atomic<void (*)(uint32_t)> g_sleep{default_sleep};

}  // namespace

void installer_sleep(uint32_t microseconds)
{
    g_sleep.load()(microseconds);
}

void installer_set_sleep(void (*sleep_us)(uint32_t))
{
    // Null brings back the usleep default, so g_sleep can always be called.
    g_sleep.store(sleep_us ? sleep_us : default_sleep);
}
