// installer.h: the installer-wide state that the start-up, the flash installations and
// the progress thread share, and the installer's failure convention.
#ifndef INSTALLER_INSTALLER_H
#define INSTALLER_INSTALLER_H

#include <atomic>
#include <cstdint>

// Every installer operation answers 0 or this value.
constexpr int INSTALL_FAILED = -22;

// Bit of install_options: the installation is an upgrade ("-o UPGR____").
constexpr int INSTALL_UPGRADE = 1;

extern const char source_revision[];

// Short reason of the last failure, shown by the progress screen.
extern char error_reason[128];
// 0 while installing, 1 after success, -1 after failure. The main thread writes
// error_reason before it stores the status; the progress thread polls it.
extern std::atomic<int> install_status;

extern int lzma_package;             // the package is an LZMA-compressed tar
extern int from_nand_copy;           // the package is the copy kept in NAND flash (-n)
extern int package_on_usb;           // the package operand names a USB stick path
extern uint32_t nand_package_offset; // byte offset of the NAND copy
extern int install_options;          // INSTALL_UPGRADE or 0
// MTD name of the flash that holds the NAND copy (-n): the installation target's, "0" by default.
extern char nand_copy_mtd[64];

// Writes the failure reason (formatted, bounded, always zero-terminated).
void set_error_reason(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Counts the reasons written, so that a caller can tell whether a later step wrote its own.
unsigned error_reason_serial();

int install_main(int argc, char** argv);
[[noreturn]] void usage(const char* program);
int update_flash(const char* package, const char* url, const char* target, int options);
// The end of an installation with update_flash's result: the verdict in install_status (and
// on the serial console after success), the wait in which the screen shows it, then the
// progress thread's end and the close of the engine, DirectGraphics and the platform.
void end_installation(int result);

// The flash installations, chosen by update_flash from the MTD type.
int update_nor_xml(const char* package, const char* url, const char* mtd_name, int options);
// NOR helpers: the audio build check (0: may be installed) and the jffs2 image build
// (answers the image's path in out and its size, or null).
int check_audio_image(const char* stream_command, const char* audio_file);
char* make_jffs2_image(const char* tarball, const char* tool, char* out, int out_len, uint32_t erase_size,
                       uint32_t pad_sectors, uint32_t* size);
int update_nand_xml(const char* package, const char* url, const char* mtd_name, int options);

// The TV system of the installer's screen (not the video firmware's VIDEO_SYSTEM, whose
// numbers are the other way round).
enum TV_SYSTEM : int { TV_SYSTEM_PAL = 0, TV_SYSTEM_NTSC = 1 };
// The board file's "tv_system=NTSC" or "=PAL"; NTSC when absent or unreadable.
int get_tv_system();

// One writer for the serial console, under a lock, so that stores of two threads never
// interleave: each call's bytes go out together.
void console_write(const char* text, size_t length);

// The video processor's firmware and the progress screen's font from the package (0, or
// INSTALL_FAILED after a message); font_dir then holds "./".
int load_av_images(char* font_dir, int font_dir_len, const char* package, const char* url);
// Restarts the video processor with dir/name (null name: "video_firmware.bin").
int load_video_firmware(const char* dir, const char* name);
// The copy of an open firmware file to dest, at most limit bytes: the count, or -1 on a read
// error or a file longer than limit.
int64_t video_firmware_copy(int fd, uint8_t* dest, uint64_t limit);

// Every wait of the installer (the firmware load's pauses, the progress screen's tick, the
// waits before the close) goes through installer_sleep; tests pass a faster sleep, null
// restores usleep.
void installer_sleep(uint32_t microseconds);
void installer_set_sleep(void (*sleep_us)(uint32_t microseconds));

#endif
