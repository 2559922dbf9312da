// hdmi_report_tool.cpp: hdmi-report: writes the HDMI test report onto a marked stick of the
// simulated player (run it inside tools/player-sandbox), checks for the stick, or converts a
// text report.
//   hdmi-report [--quick] [--cable STATE] [--fsize BYTES] save | save-twice | check | html FILE
//   --quick        the hot-plug test's 150-ms waits take 1 ms
//   --cable STATE  plugged (default), unplugged, off (plugged, TV in standby), flapping
//                  (the line drops and returns every 400 ms until the report ends, through
//                  both hot-plug tests)
//   --fsize BYTES  a full stick: files of the process grow to BYTES at most (SIGXFSZ ignored)
#include "board.h"
#include "hdmi.h"
#include "hdmi_diag.h"
#include "hdmi_private.h"
#include "hotplug.h"
#include "pli.h"
#include "player_app.h"
#include "program_usage.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

const char* const kUsage =
    "usage: hdmi-report [--quick] [--cable plugged|unplugged|off|flapping] [--fsize BYTES] save | save-twice | check | html FILE\n";

}  // namespace

int main(int argc, char** argv)
{
    sim::answer_help(argc, argv, kUsage);
    int i = 1;
    rlim_t fsize = RLIM_INFINITY;
    const char* cable = "plugged";
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            hdmi::g_sleep = [](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        } else if (strcmp(argv[i], "--fsize") == 0 && i + 1 < argc) {
            char* end = nullptr;
            fsize = strtoul(argv[++i], &end, 0);
            if (*argv[i] == '\0' || *end != '\0')
                sim::usage_exit(kUsage, 2);
        } else if (strcmp(argv[i], "--cable") == 0 && i + 1 < argc) {
            cable = argv[++i];
            if (strcmp(cable, "plugged") != 0 && strcmp(cable, "unplugged") != 0 && strcmp(cable, "off") != 0 &&
                strcmp(cable, "flapping") != 0)
                sim::usage_exit(kUsage, 2);
        } else {
            sim::usage_exit(kUsage, 2);
        }
    }
    const char* what = i < argc ? argv[i] : "";
    const bool html = strcmp(what, "html") == 0;
    if (!(html ? argc - i == 2 : argc - i == 1 && (strcmp(what, "save") == 0 || strcmp(what, "save-twice") == 0 || strcmp(what, "check") == 0)))
        sim::usage_exit(kUsage, 2);
    if (pli_init() != 0)
        return 1;
    boardOpsInit();
    using sim::hotplug::Event;
    if (strcmp(cable, "unplugged") == 0) {
        sim::hotplug::apply(Event::Unplug);
    } else {
        sim::hotplug::apply(Event::Plug);
        sim::hotplug::apply(strcmp(cable, "off") == 0 ? Event::PowerOff : Event::PowerOn);
        if (strcmp(cable, "flapping") == 0) {
            // Until the report has ended (the timeline is cancelled then), however slowly it
            // runs on a busy machine; ten minutes at most.
            std::vector<sim::hotplug::Step> steps;
            for (int t = 200; t < 600000; t += 400)
                steps.insert(steps.end(), {{t, Event::Unplug}, {t + 200, Event::Plug}});
            sim::hotplug::play(steps);
        }
    }
    // The stick is full from here on: files grow to fsize bytes at most.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{fsize, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 1;
    hdmi_player::Settings settings;
    set_setup_instance(&settings);
    int status = 1;
    {
        CHdmiDriver driver;
        if (strcmp(what, "save") == 0) {
            char path[100] = "";
            const HRESULT r = Save_HDMI_Info_To_Flashdisk(&driver, path);
            printf("hdmi-report: %s %s\n", r == S_OK ? "S_OK" : r == S_FALSE ? "S_FALSE" : "?", path);
            status = r == S_OK ? 0 : 1;
        } else if (strcmp(what, "save-twice") == 0) {
            // Two reports started at once on two threads: one is written, the other refused.
            HRESULT r[2];
            char paths[2][100] = {"", ""};
            std::thread other([&] {
                CHdmiDriver second;
                r[1] = Save_HDMI_Info_To_Flashdisk(&second, paths[1]);
            });
            r[0] = Save_HDMI_Info_To_Flashdisk(&driver, paths[0]);
            other.join();
            for (int k = 0; k < 2; ++k)
                printf("hdmi-report: %s %s\n", r[k] == S_OK ? "S_OK" : r[k] == S_FALSE ? "S_FALSE" : "?", paths[k]);
            status = r[0] == S_OK || r[1] == S_OK ? 0 : 1;
        } else if (strcmp(what, "check") == 0) {
            status = Chk_HDMI_Flashdisk(&driver) == S_OK ? 0 : 1;
            printf("hdmi-report: %s\n", status ? "no marked stick" : "marked stick found");
        } else {
            status = txt2html_test(argv[i + 1]);
        }
    }
    set_setup_instance(nullptr);
    sim::hotplug::cancel();
    boardOpsDeinit();
    return status;
}
