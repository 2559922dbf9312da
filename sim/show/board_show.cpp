// board_show.cpp: walks through the board hook table, the GPIO pins, the remote control and
// the media classification on the simulated player, printing what each answers.
#include "program_usage.h"
#include "board.h"
#include "gpio.h"
#include "ir_keymap.h"
#include "irrp.h"
#include "util.h"

#include "devio.h"
#include "pli.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Prints what the board, GPIO, remote control and media path functions answer, in the order main
// calls them. The wrappers in showHooks run once before boardOpsInit and once after it, so the two
// lines can be compared. pli_init must come first and pli_close last. The answers are printed, not
// checked: once past pli_init, main returns 0.
void showHooks()
{
    printf("  getTVE %d, boardHook0 %d, boardHook6(3) %d, boardHook22 %d, boardHook23 %d, boardHook28('N') %d, getHDMIHotPlug %d\n",
           getTVE(), boardHook0(0), boardHook6(3), boardHook22(), boardHook23(0), boardHook28('N'), getHDMIHotPlug());
}

// Leaves an empty file, cutting an existing one to zero length; a failure is ignored.
void touch(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f)
        fclose(f);
}

}  // namespace

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 1, 1, "usage: board-show FOLDER (a scratch folder for the media examples)\n");
    if (pli_init() != 0)
        return 1;
    std::string folder = argv[1];

    printf("== Board table empty: every wrapper answers its default\n");
    showHooks();
    boardOpsInit();
    printf("== boardOpsInit: board \"%s\"\n", g_boardOps.name);
    showHooks();
    for (int level : {1, 0}) {
        sim::gpio_set_level(sim::kHotPlugPin, level);
        printf("  hot-plug line (pin 95) %s: getHDMIHotPlug %d\n", level ? "high" : "low", getHDMIHotPlug());
    }
    printf("  mapTvSystem:");
    for (int32_t system = 0; system <= 6; ++system) {
        // -1 marks an output that mapTvSystem left alone, so both are set again for each system.
        int32_t standard = -1, flag = -1;
        mapTvSystem(system, &standard, &flag);
        printf(" %d->%d/%d", system, standard, flag);
    }
    printf("  (-1: not written)\n");
    for (uint8_t flag : {1, 0}) {
        boardAudioHook40(flag);
        printf("  boardAudioHook40(%d): pin 43 direction %d, latch %d\n", flag, sim::gpio_direction(43), sim::gpio_latch(43));
    }
    printf("  getGPIO(200): %d\n", getGPIO(200));
    boardOpsDeinit();

    printf("== Remote control: presses on the simulated receiver, read from /dev/lyrix_irrp\n");
    const struct {
        uint16_t custom;
        uint8_t command;
    } presses[] = {{0x6B86, 0x4C}, {0x6B86, 0x40}, {0x6B86, 0x06}, {0x6B86, 0x04}, {0x6B87, 0x4C}};
    // The presses are made before the device is opened, so the loop below reads what the simulated
    // receiver has kept. The last press differs from the first in its custom code alone.
    for (const auto& press : presses)
        sim::irrp_press(press.custom, press.command);
    // Without O_NONBLOCK the read loop could wait for another press instead of ending once the
    // codes are used up.
    int fd = devio_open("/dev/lyrix_irrp", O_RDWR | O_NONBLOCK);
    uint32_t code;
    while (fd >= 0 && devio_read(fd, &code, sizeof code) == sizeof code)
        printf("  code 0x%08x: key %d\n", code, irCodeToKey(code));
    if (fd >= 0)
        devio_close(fd);

    printf("== Media classification (the scratch folder holds VIDEO_TS/VIDEO_TS.BUP: a DVD-video folder, found\n"
           "   through the backup of its missing IFO file)\n");
    mkdir((folder + "/VIDEO_TS").c_str(), 0755);
    touch(folder + "/VIDEO_TS/VIDEO_TS.BUP");
    printf("  mkdirRecursive: %d\n", mkdirRecursive((folder + "/music/2026/").c_str(), 0755));
    // song.MP3 is not created here, so that path is classified without a file made for it.
    for (std::string path : {folder, folder + "/music/2026/song.MP3", std::string("http://host/clip.mp4"),
                             std::string("/media/holiday.jpg"), std::string("fileset:/a/b")}) {
        MediaPathInfo info;
        classifyMediaPath(path.c_str(), &info);
        printf("  %-40s source kind %d, flags 0x%05x, media type %d\n", path.c_str(), info.sourceKind, info.flags, info.mediaType);
    }
    pli_close();
    return 0;
}
