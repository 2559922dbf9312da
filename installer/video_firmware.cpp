// video_firmware.cpp: extracting the video processor's firmware and the screen font from the
// package, and restarting the video processor with that firmware.
#include "installer.h"

#include "devio.h"
#include "package.h"
#include "pli.h"
#include "pli_driver.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gets the video processor running on the firmware that comes in the package. load_av_images
// unpacks the firmware and the font into the current directory, passes the firmware to
// load_video_firmware and then deletes it. load_video_firmware checks the file, runs the register
// script, copies the image into memory with video_firmware_copy, stores its start address and
// releases the semaphore. The platform must be open first, since registers and memory are reached
// through its mappings.
constexpr const char* kFirmwareFile = "video_firmware.install.bin";
constexpr const char* kFontFile = "arial.ttf";

constexpr uint32_t REG_CHIP_ID = 0xB801A200;
constexpr uint32_t REG_SB2_DEBUG_CONTROL = 0xB801A498;
constexpr uint32_t REG_SB2_INT = 0xB801A4E0;
constexpr uint32_t REG_SB2_START = 0xB801A458;
constexpr uint32_t REG_SB2_END = 0xB801A478;
constexpr uint32_t REG_HW_SEMAPHORE = 0xB801A000;
constexpr uint32_t REG_RPC_AFTER_RESET[] = {0xB801B524, 0xB801B528};

// Subtracting this from a load address gives the physical one: 0x81E80000 becomes 0x01E80000.
constexpr uint32_t CACHED_FIRST = 0x80000000;
// Byte offsets from the uncached base. Only the last word receives an address; the other three are
// cleared.
constexpr uint32_t START_WORDS[] = {0xD0, 0xD4, 0xD8, 0xDC};

struct ScriptStep {
    uint32_t address;
    uint32_t value;
    bool read;  // a read of the register, no write and no pause
};

// Order and repeats matter: 0xB8000010 gets 0x10F and then 0x1AF, twice over. The semaphore
// register is read midway, and load_video_firmware writes 0 to it at its very end.
constexpr ScriptStep kControlScript[] = {
    {0xB8000010, 0x0000010F, false}, {0xB800000C, 0x00BE03FF, false}, {0xB8000004, 0x000003F0, false},
    {0xB8000000, 0xAFC07FFF, false}, {0xB8000010, 0x000001AF, false}, {0xB800000C, 0x01BFFBFF, false},
    {REG_HW_SEMAPHORE, 0, true},     {0xB8000010, 0x0000010F, false}, {0xB800000C, 0x00BE03FF, false},
    {0xB8000004, 0x000003FA, false}, {0xB8000000, 0xEFFF7FFF, false}, {0xB8000010, 0x000001AF, false},
    {0xB800000C, 0x01BFFBFF, false},
};

struct LoadAddresses {
    uint32_t audio;
    uint32_t video;
};

// Picks the load addresses by the low four bits of the chip id. An unknown revision gets the same
// pair as revision 2.
LoadAddresses addresses_for(uint32_t revision)
{
    switch (revision) {
    case 1:
        return {0x81C80000, 0x81E80000};
    case 2:
        return {0x81D00000, 0x81E80000};
    case 3:
        return {0x81C00000, 0x81E00000};
    default:
        return {0x81D00000, 0x81E80000};
    }
}

// Dereferences without a test, so callers must first know that the registers are mapped;
// load_video_firmware checks this once at its start.
uint32_t read_reg(uint32_t address)
{
    return *pli_getRegisterAddress(address);
}

void write_reg(uint32_t address, uint32_t value)
{
    *pli_getRegisterAddress(address) = value;
}

// "before --> after" for one register that is written.
void set_logged(const char* label, int index, uint32_t address, uint32_t value)
{
    if (index >= 0)
        printf("%s(%d)= 0x%x ", label, index, read_reg(address));
    else
        printf("%s = 0x%x ", label, read_reg(address));
    write_reg(address, value);
    // Reads the register again instead of printing the value, so the log shows what the hardware
    // holds.
    printf("--> 0x%x\n", read_reg(address));
}

// The extraction command by source kind; false when it cannot be formed.
bool extraction_command(char* command, size_t size, const char* package, const char* url)
{
    const char* tar = get_tar_option(lzma_package);
    // The NAND copy takes precedence over a URL, and a URL over a package path.
    if (from_nand_copy) {
        uint32_t page_size = 0;
        // A page size of 0 is refused because it is the divisor below.
        if (get_mtd_info(nand_copy_mtd, nullptr, &page_size, nullptr) != 0 || page_size == 0)
            return false;
        // dd counts skip in blocks of bs, hence the division: offset 0x20000 with 2048-byte pages
        // skips 64. The offset must be a multiple of the page size, as a remainder would be
        // dropped.
        return format_command(command, size, "dd if=%s bs=%lu skip=%lu | tar %s - -- %s %s",
                              shell_quote(std::string("/dev/mtdblock/") + nand_copy_mtd).c_str(),
                              static_cast<unsigned long>(page_size),
                              static_cast<unsigned long>(nand_package_offset / page_size), tar, kFirmwareFile,
                              kFontFile);
    }
    // The URL is quoted so that the shell takes it as one word, whatever characters it holds.
    if (url)
        return format_command(command, size, "wget -O - %s | tar %s - -- %s %s", shell_quote(url).c_str(), tar,
                              kFirmwareFile, kFontFile);
    return format_command(command, size, "tar %s %s -- %s %s", tar, shell_quote(package).c_str(), kFirmwareFile,
                          kFontFile);
}

bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

}  // namespace

// Copies from the descriptor's current position to the end of the file and returns the byte count,
// or -1. It writes at most limit bytes to dest and leaves fd open for the caller.
int64_t video_firmware_copy(int fd, uint8_t* dest, uint64_t limit)
{
    uint64_t count = 0;
    for (;;) {
        // Reads at most 1 MiB at a time. With a limit of 1.5 MiB and full reads, want is 1 MiB,
        // then 512 KiB, then 0. The subtraction cannot wrap, since a read returns no more than was
        // asked for.
        size_t want = limit - count < (1u << 20) ? static_cast<size_t>(limit - count) : (1u << 20);
        if (want == 0) {
            // The file grew past the size checked: take it as a failed read rather than overrun.
            uint8_t probe;
            // One byte more tells a file that fits exactly from one that is longer, without
            // writing to dest.
            ssize_t more = read(fd, &probe, 1);
            return more == 0 ? static_cast<int64_t>(count) : -1;
        }
        ssize_t got = read(fd, dest + count, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return static_cast<int64_t>(count);
        count += static_cast<uint64_t>(got);
    }
}

// Works in two halves. Up to the size check nothing in the hardware has changed, so a failure
// there costs nothing; after it the register writes begin, and the semaphore is released only if
// the whole image was copied.
int load_video_firmware(const char* dir, const char* name)
{
    if (!dir) {
        fprintf(stderr, "NULL dir argument!\n");
        return INSTALL_FAILED;
    }
    if (!name)
        name = "video_firmware.bin";
    // Both mappings are tested here because the register helpers and the pointer arithmetic below
    // use them unchecked.
    if (!pli_getRegisterAddress(REG_CHIP_ID) || !pli_getBaseAddress()) {
        printf("\nThe platform is not open: can not load %s/%s!\n", dir, name);
        return INSTALL_FAILED;
    }

    uint32_t chip_id = read_reg(REG_CHIP_ID) & 0xFFFF;
    printf("chip_id = %x\n", chip_id);
    LoadAddresses load = addresses_for(chip_id & 0xF);

    // The file is checked before the video processor is stopped: a firmware that is missing,
    // unreadable, empty or larger than the memory from the load address leaves it running.
    char path[128];
    // snprintf returns the length it needed, so 128 or more means the path was cut and might name
    // another file.
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) {
        printf("\nPath too long, %s/%s!\n", dir, name);
        return INSTALL_FAILED;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        printf("\nCannot find %s/%s!\n", dir, name);
        return INSTALL_FAILED;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("\nCannot open %s/%s!\n", dir, name);
        return INSTALL_FAILED;
    }
    const uint32_t phys = load.video - CACHED_FIRST;
    // The image has to end before PLI_GRAPHICS_OFFSET. For revision 3, phys is 0x01E00000 and the
    // room is what lies between the two.
    const uint64_t room = PLI_GRAPHICS_OFFSET - phys;
    // The type is tested first, as a size means little for anything but a regular file. Zero and
    // negative sizes are ruled out before the cast to unsigned.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > room) {
        printf("\nBad video image %s/%s: %lld bytes (1 to %llu fit at 0x%x)!\n", dir, name,
               static_cast<long long>(st.st_size), static_cast<unsigned long long>(room), load.video);
        close(fd);
        return INSTALL_FAILED;
    }

    // The hardware is changed from here on. Eight registers, 4 bytes apart, get the same value.
    for (int i = 0; i < 8; i++)
        set_logged("SB2 DEBUG CONTROL", i, REG_SB2_DEBUG_CONTROL + 4 * i, 0x2A02);
    set_logged("SB2 INT", -1, REG_SB2_INT, read_reg(REG_SB2_INT));
    for (int i = 0; i < 8; i++) {
        set_logged("SB2 start addr", i, REG_SB2_START + 4 * i, 0);
        set_logged("SB2 end addr", i, REG_SB2_END + 4 * i, 0);
    }
    printf("IS_CHIP(KOVA)\n");
    printf("Kova...\n");
    fflush(stdout);

    for (const ScriptStep& step : kControlScript) {
        if (step.read) {
            (void)read_reg(step.address);
            // A read step takes neither the sync nor the pause.
            continue;
        }
        write_reg(step.address, step.value);
        devio_sync();
        // With 2 ms after each of the twelve writes, the script takes at least 24 ms.
        installer_sleep(2000);
    }

    BYTE* uncached = pli_getBaseAddress() + PLI_UNCACHED_OFFSET;
    // The image is copied through the cached mapping and so needs the flush below. The start words
    // use the uncached alias and need none.
    uint8_t* load_ptr = pli_getBaseAddress() + phys;
    printf("\n got %s/%s\n", dir, name);
    printf("video start addr, ptr=%p\n", static_cast<void*>(load_ptr));

    // The limit is the room in memory, not the size from stat, so a file that has grown since then
    // still cannot run past the region. The comparison below then rejects it.
    int64_t count = video_firmware_copy(fd, load_ptr, room);
    close(fd);
    if (count < 0 || count != st.st_size) {
        // Never start a partial image: no start word, no release.
        printf("\nRead error in %s/%s after %lld of %lld bytes!\n", dir, name, static_cast<long long>(count),
               static_cast<long long>(st.st_size));
        return INSTALL_FAILED;
    }
    // Moves the image from the cache to memory, where the video processor will fetch it. This has
    // to come before the release.
    pli_flushMemory(load_ptr, static_cast<size_t>(count));
    printf("video image size, cnt=%d\n", static_cast<int>(count));

    auto word = [&](int i) { return reinterpret_cast<volatile uint32_t*>(uncached + START_WORDS[i]); };
    *word(0) = 0;
    *word(1) = 0;
    // Used only for the log line; the audio word itself is written as 0.
    uint32_t audio_be = swap32(load.audio);
    *word(2) = 0;
    // The address is stored byte-swapped: 0x81E80000 becomes 0x0000E881.
    uint32_t video_be = swap32(load.video);
    *word(3) = video_be;
    printf("\naudio_addr = 0x%x\n", audio_be);
    printf("\nvideo_addr = 0x%x\n", video_be);

    printf("\n sleep for 3 seconds...\n");
    fflush(stdout);
    installer_sleep(3000000);
    printf("\nCalling pli_resetRPC()...\n");
    fflush(stdout);
    // The RPC state is reset and its two registers cleared before the release, so the new firmware
    // does not meet leftovers of the old one.
    pli_resetRPC();
    for (uint32_t address : REG_RPC_AFTER_RESET)
        write_reg(address, 0);
    printf("\nRelease HW Semaphore.\n");
    fflush(stdout);
    // Comes last, when the image, the start words and the RPC state are all in place.
    write_reg(REG_HW_SEMAPHORE, 0);
    return 0;
}

// On success font_dir holds "./", ready to be passed to start_ui. It needs a real buffer: with
// null or a length of 0 the firmware is not loaded and the call fails.
int load_av_images(char* font_dir, int font_dir_len, const char* package, const char* url)
{
    char command[512];
    if (!extraction_command(command, sizeof command, package, url))
        return INSTALL_FAILED;
    int64_t start = pli_getMilliseconds();
    int status = run_pipeline(command);
    int result = 0;
    if (status != 0) {
        printf("Fail to execute command, %s!\n", command);
        result = INSTALL_FAILED;
    } else {
        uint64_t elapsed = static_cast<uint64_t>(pli_getMilliseconds() - start);
        // Seconds and milliseconds, three digits each: 12345 ms prints as t=012.345. The seconds
        // start again at 0 after 999.
        printf("[time] t=%03llu.%03llu\n", static_cast<unsigned long long>(elapsed / 1000 % 1000),
               static_cast<unsigned long long>(elapsed % 1000));
        // A zero status alone is not taken as proof that both files were unpacked.
        if (!exists(kFirmwareFile) || !exists(kFontFile)) {
            printf("Can not find %s or %s from %s!", kFirmwareFile, kFontFile, url ? url : package);
            printf("\n");
            result = INSTALL_FAILED;
        } else if (font_dir && font_dir_len > 0) {
            memset(font_dir, 0, static_cast<size_t>(font_dir_len));
            snprintf(font_dir, static_cast<size_t>(font_dir_len), "%s", "./");
            if (load_video_firmware(font_dir, kFirmwareFile) != 0) {
                printf("Load A/V images failed!\n");
                result = INSTALL_FAILED;
            }
        } else {
            result = INSTALL_FAILED;
        }
    }
    // The firmware file goes on every path; the font stays for the screen.
    if (unlink(kFirmwareFile) != 0 && errno != ENOENT) {
        printf("Fail to execute command, rm -f %s!\n", kFirmwareFile);
        // A firmware file that cannot be removed makes the call fail even if the firmware was
        // started. A file that was never unpacked does not.
        result = INSTALL_FAILED;
    }
    return result;
}
