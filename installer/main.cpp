// main.cpp: fwsetup, the firmware installer: prints its banner and runs the installation.
#include "installer.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#ifdef FWSETUP_SIMULATED
namespace {

// On the simulated player, FWSETUP_WAIT_SCALE=N makes the installer's waits N times shorter,
// so that flow tests do not wait out the firmware load's and the verdict's seconds.
uint32_t g_wait_scale = 1;

void scaled_sleep(uint32_t microseconds)
{
    usleep(microseconds / g_wait_scale);
}

void apply_wait_scale()
{
    const char* text = getenv("FWSETUP_WAIT_SCALE");
    const long scale = text ? strtol(text, nullptr, 10) : 1;
    if (scale > 1 && scale <= 1000000) {
        g_wait_scale = static_cast<uint32_t>(scale);
        installer_set_sleep(scaled_sleep);
    }
}

}  // namespace
#endif

int main(int argc, char** argv)
{
#ifdef FWSETUP_SIMULATED
    apply_wait_scale();
#endif
    printf("ZELTO Kelmar installer (src rev: %s)......%s %s\n", source_revision, __DATE__, __TIME__);
    return install_main(argc, argv);
}
