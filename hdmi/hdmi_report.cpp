// hdmi_report.cpp: the HDMI test report on a marked USB stick: stick search, numbering, the
// EDID report, copies of the system files, the text report's sections and its HTML page.
#include "diag_private.h"
#include "hdmi_diag.h"
#include "hdmi_private.h"
#include "vid_text.h"

#include "board.h"
#include "devio.h"
#include "pli.h"
#include "shell.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <mutex>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Writes a numbered test report onto a USB stick that carries a marker directory.
// Save_HDMI_Info_To_Flashdisk runs the whole job: it claims the run, finds and remounts the stick,
// reserves a number, writes the EDID report, copies system files, then fills the text report and
// turns it into a page. The sections share one report stream instead of passing a file, so one
// file must be closed before the next is opened. Chk_HotPlug_s leaves its result in TV_Status_s
// for ShowSystemStatus, which therefore has to come later in the run.
int TV_Status_s = 0;

namespace {

// One report run at a time, from the choice of its number to its end (recursive: the run
// writes its EDID report through the public writer).
std::recursive_mutex g_reportRun;
using ReportRun = std::unique_lock<std::recursive_mutex>;

// The caller's path buffer is written with this size too, so raising it here means enlarging that
// buffer at each caller.
constexpr int kPath = 100;  // report paths are handled in 100-byte buffers
const char kFrame[] = "=====================================================================\n";
const char kRule[] = "---------------------------------------------------------------------\n";

// Formats a path into a 100-byte buffer; refuses (with a console line) one that does not fit
// or is shorter than 3 characters.
template <typename... Args>
bool format_path(char (&out)[kPath], const char* format, Args... args)
{
    // snprintf answers the length the whole path would need, so 100 or more means it was cut
    // short. The longest path accepted has 99 characters and its terminating zero.
    const int n = snprintf(out, kPath, format, args...);
    if (n < 3 || n >= kPath) {
        HDMI_LOG("[HDMI]: report path refused (%d bytes): %s\n", n, out);
        return false;
    }
    return true;
}

bool exists(const char* path)
{
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as existing and its
    // number is not reused.
    return lstat(path, &st) == 0;
}

// The command goes through a shell, so callers must pass variable paths through shell_quote.
int run(const std::string& command)
{
    return my_system(command.c_str());
}

// Drops the text when no report is open, which spares the sections a test before each line. The
// text is not a format string, so a percent sign in it is printed as it is.
void write(const char* text)
{
    if (FILE* out = HDMI_ReportStream())
        fputs(text, out);
}

void frame(const char* title)
{
    write(kFrame);
    write(kFrame);
    write(title);
    write(kFrame);
    write(kFrame);
}

void clock_line(const char* format)
{
    // Seconds wrap at 1000: 1234567 ms prints as 234.567. The format must take two unsigned long
    // long values, seconds first.
    const uint64_t ms = static_cast<uint64_t>(pli_getMilliseconds());
    HDMI_LOG(format, static_cast<unsigned long long>(ms / 1000 % 1000), static_cast<unsigned long long>(ms % 1000));
}

// Whether `dir` resolves to a folder under the mount point `mountDir`.
bool lies_under(const char* dir, const char* mountDir)
{
    // Both paths are resolved first, so links and ".." cannot hide where the folder really is. A
    // path that cannot be resolved counts as not under the mount.
    char realDir[PATH_MAX], realMount[PATH_MAX];
    if (!realpath(dir, realDir) || !realpath(mountDir, realMount))
        return false;
    const size_t n = strlen(realMount);
    // A matching prefix is not enough: /tmp/usbmounts/sda1x begins with /tmp/usbmounts/sda1 but
    // fails on the next character. The mount point itself fails too, as nothing follows it.
    return strncmp(realDir, realMount, n) == 0 && realDir[n] == '/' && realDir[n + 1] != 0;
}

// The marked stick's report directory, or false. A marker is a directory of the stick itself:
// neither it nor the mount point is followed when it is a link (a link on a stick could lead
// the report, its page and the mv into the player's own folders), it must lie on the mount's
// file system under the mount point, and anything else of that name (a FIFO would block a
// plain open) is passed over.
bool find_stick(char (&dir)[kPath], char (&mountDir)[kPath])
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // The order decides when several sticks are marked: the first mount with a usable marker wins,
    // and within one mount the first marker name. On failure both buffers may hold the last
    // candidate tried, so callers use them only after true.
    for (const char* mount : {"sda1", "sdb1", "sdc1", "sdd1"}) {
        snprintf(mountDir, kPath, "/tmp/usbmounts/%s", mount);
        const int mountFd = open(mountDir, kFlags);
        if (mountFd < 0)
            continue;
        struct stat mountStat;
        // If this fails, mountStat is not filled in; mountOk then keeps the markers from being
        // opened and compared with it.
        const bool mountOk = fstat(mountFd, &mountStat) == 0;
        for (const char* marker : {"hdmi_test_tarv129.3", "tarvelin"}) {
            // Looks the marker up in the directory already opened, not by its path again, so it
            // belongs to the mount that was just examined.
            const int fd = mountOk ? openat(mountFd, marker, kFlags) : -1;
            if (fd < 0)
                continue;
            struct stat markerStat;
            // Another file system mounted over the marker's name would show a different device
            // number.
            const bool onStick = fstat(fd, &markerStat) == 0 && markerStat.st_dev == mountStat.st_dev;
            if (close(fd) != 0)
                HDMI_LOG("unable to close device\n: %s\n", strerror(errno));
            snprintf(dir, kPath, "%s/%s", mountDir, marker);
            if (onStick && lies_under(dir, mountDir)) {
                close(mountFd);
                return true;
            }
            HDMI_LOG("[HDMI]: %s is not a folder of the stick, passed over\n", dir);
        }
        close(mountFd);
    }
    return false;
}

void listing(const uint8_t* bytes)
{
    // Lists 256 bytes, so the buffer must hold that many; of a 512-byte EDID the first two blocks
    // are shown.
    if (FILE* out = HDMI_ReportStream())
        hdmi::print_edid_array(out, bytes, 256);
}

}  // namespace

// Answers S_OK in all three cases; the outcome is in connected and TV_Status_s. Both failures put
// the link machine back to waiting for a sink, while success leaves linkState alone.
HRESULT Chk_HotPlug_s(CHdmiDriver* driver, uint8_t* connected)
{
    if (getHDMIHotPlug() == 0) {
        write("[HDMI]: Chk_HotPlug() TV is not connected.\n");
        *connected = 0;
        TV_Status_s = 0;
        driver->linkState = 1;
    } else if (HDMI_ProbeDDC(driver) != S_OK) {
        // The hot-plug level is high but the TV does not answer on DDC. This gets its own status,
        // 2, so that the report can tell it from an unplugged cable.
        write("[HDMI]: Chk_HotPlug() TV is connected but power off.\n");
        write("[HDMI]: Maybe TV is not at HDMI mode.\n");
        *connected = 0;
        TV_Status_s = 2;
        driver->linkState = 1;
    } else {
        write("[HDMI]: Chk_HotPlug() TV is connected and power on.\n");
        *connected = 1;
        TV_Status_s = 1;
    }
    return S_OK;
}

// Takes 15 samples 150 ms apart, so it blocks for at least 2.25 seconds. A full report runs it for
// the EDID report and again for the text report.
int HDMI_HPD_test_s(CHdmiDriver* driver)
{
    FILE* out = HDMI_ReportStream();
    if (!out)
        return 0;
    fprintf(out, "[HDMI]: %s ST\n", "HDMI_HPD_test_s");
    fputs("[HDMI]: HPD:      _- ", out);
    int highs = 0, lows = 0, answers = 0;
    // The hot-plug trace is written while sampling, so the DDC answers are kept here and printed
    // as a second line afterwards.
    bool probes[15];
    for (int i = 0; i < 15; ++i) {
        hdmi::g_sleep(150);
        if (getHDMIHotPlug()) {
            fputc('-', out);
            ++highs;
        } else {
            fputc('_', out);
            ++lows;
        }
        probes[i] = HDMI_ProbeDDC(driver) == S_OK;
        answers += probes[i];
    }
    fputs("\t\t_:LOW -:HIGH\tpoint/0.15sec\n", out);
    // Steady means that all 15 samples agree; 14 high and 1 low is already reported as unstable.
    // The DDC answers are judged the same way below.
    fputs(highs == 15  ? "[HDMI]: HPD voltage is steady HIGH. Sink is plugged in.\n"
          : lows == 15 ? "[HDMI]: HPD voltage is steady LOW. No sink is detected.\n"
                       : "[HDMI]: HPD voltage is unstable. Circuit problem.\n",
          out);
    fputs("[HDMI]: TV State: _- ", out);
    for (bool p : probes)
        fputc(p ? '-' : '_', out);
    fputs("\t\t_:OFF -:ON  \tpoint/0.15sec\n", out);
    fputs(answers == 15  ? "[HDMI]: TV is power on  steady\n"
          : answers == 0 ? "[HDMI]: TV is power off or not connected steady\n"
                         : "[HDMI]: Unknown TV status, unstable.\n",
          out);
    fprintf(out, "[HDMI]: %s SP\n", "HDMI_HPD_test_s");
    return 0;
}

HRESULT Read_EDID_s(CHdmiDriver* driver, uint8_t edid[512])
{
    return hdmi::report_read_edid(hdmi::EdidBlocks::ddc(driver), edid);
}

// Answers S_OK even when the TV could not be read; the report text and the substituted EDID show
// what happened. The buffer needs 512 bytes because blocks 0 to 3 are stored in place.
HRESULT hdmi::report_read_edid(const EdidBlocks& source, uint8_t edid[512])
{
    write("[HDMI]: Tx Reads EDID from Rx.\n");
    bool failed = false;
    if (HDMI_IsYSTMode()) {
        write("[HDMI]: YST Mode, do not read EDID from TV, use pseudo EDID instead.\n");
        memcpy(edid, YstPseudoEdid, 256);
    } else {
        // Blocks 0-3 land in place; later ones in a scratch block, a CEA one still over block 1.
        uint8_t scratch[128];
        // Only block 0 is certain at first. Its byte 126 gives the number of extensions, so a
        // value of 1 raises the count to 2 and the loop goes on to block 1.
        int count = 1;
        for (int b = 0; b < count; ++b) {
            uint8_t* into = b < 4 ? edid + 128 * b : scratch;
            if (source.read(b, into) != S_OK) {
                // Clearing block 0 also clears its extension count. A failure at any block
                // therefore ends in the branch for no extensions below, where the failed flag
                // selects the fallback EDID.
                memset(edid, 0, 128);
                failed = true;
                break;
            }
            if (b == 0)
                count = 1 + edid[126];
            else if (b >= 2 && into[0] == 2)
                memcpy(edid + 128, into, 128);
        }
    }
    if (edid[126] == 0) {
        write("\n[HDMI]: DVI monitor.\n");
        write("\n[HDMI]: Content of EDID:(original)\n");
        // The listing, sizes and monitor names are written before the fallback is copied in, so
        // the report keeps what was in the buffer after the read.
        listing(edid);
        if (FILE* out = HDMI_ReportStream()) {
            hdmi::edid_size_lines(out, edid);
            hdmi::edid_monitor_names(out, edid);
        }
        if (failed) {
            write("\n[HDMI]: DVI monitor, use TV's EDID instead.\n");
            memcpy(edid, DviFallbackEdid, 256);
        } else {
            // A monitor without extension block keeps its EDID, as in the driver's read: the
            // padding after block 0 is no block, and the monitor has no YCbCr.
            write("\n[HDMI]: DVI monitor without extension block, its own EDID is decoded.\n");
            memset(edid + 128, 0, 128);
        }
    } else if (edid[126] != 15) {
        write("[HDMI]: HDMI Device.\n");
    }
    return S_OK;
}

void SaveMBR_s()
{
    FILE* out = HDMI_ReportStream();
    if (!out)
        return;
    fputs("[HDMI]: SaveMBR_s ST\n", out);
    for (const char* device : {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"}) {
        const int fd = devio_open(device, O_RDONLY);
        if (fd < 0)
            continue;
        uint8_t mbr[512];
        // Bytes that could not be read show up as 0xaa in the listing, whether the seek failed or
        // the device gave less than a whole sector.
        memset(mbr, 0xaa, sizeof mbr);
        if (devio_lseek(fd, 0, SEEK_SET) == 0) {
            size_t got = 0;
            // A read may give fewer bytes than asked for, so it is repeated until the sector is
            // full; end of data or an error stops it.
            while (got < sizeof mbr) {
                const ssize_t n = devio_read(fd, mbr + got, sizeof mbr - got);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        }
        devio_close(fd);
        fprintf(out, "Content of MBR of %s:\n", device);
        fputs("\nunsigned char mbr_data[512]={\n", out);
        for (int i = 0; i < 512; ++i) {
            fprintf(out, "0x%02x,", mbr[i]);
            // The order of the tests matters, as 511 also ends a group of 128 and a row of 16, and
            // 127 also ends a row. The backspace follows the last comma, just before the closing
            // brace.
            if (i == 511)
                fputs("\b};\n\n", out);
            else if (i % 128 == 127)
                fputs("\n\n", out);
            else if (i % 16 == 15)
                fputs("\n", out);
        }
    }
    fputs("[HDMI]: SaveMBR_s SP\n", out);
}

// Prints stored state and does not ask the TV again: the name comes from the last EDID decoding of
// a report and the connection from the last Chk_HotPlug_s.
void ShowSystemStatus()
{
    FILE* out = HDMI_ReportStream();
    if (!out)
        return;
    fputs("[HDMI]: ShowSystemStatus ST\n", out);
    fprintf(out, "[HDMI]: TV name : %s\n", HDMI_GetTVName());
    fputs("[HDMI]: USE_HDMI = YES in MakeConfig\n[HDMI]: HDMI_MODEL = HDMI-KOVA\n", out);
    fprintf(out, "[HDMI]: CHIP_MODEL = 0x%x\t=>\t", 0x5521);
    fputs("Unknown Chip Model.\n", out);
    fputs(HDMI_IsYSTMode() ? "[HDMI]: YST Mode ON\n" : "[HDMI]: YST Mode OFF\n", out);
    fputs(HDMI_IsSwitching() ? "[HDMI]: HDMISwitchTVSystem ON\n" : "[HDMI]: HDMISwitchTVSystem OFF\n", out);
    switch (TV_Status_s) {
    case 1: fputs("[HDMI]: Chk_HotPlug() TV is connected and power on.\n", out); break;
    case 0: fputs("[HDMI]: Chk_HotPlug() TV is not connected.\n", out); break;
    case 2:
        fputs("[HDMI]: Chk_HotPlug() TV is connected but power off.\n[HDMI]: Maybe TV is not at HDMI mode.\n", out);
        break;
    default: fprintf(out, "[HDMI]: Unknown TV_Status_s=%d\n", TV_Status_s); break;
    }
    static const char* const kStatus[3] = {"[HDMI]: NO HDMI output.\n", "[HDMI]: HDMI ok, DVI mode.\n",
                                           "[HDMI]: HDMI ok, HDMI mode.\n"};
    const int status = HDMI_GetStatus();
    // The getters sign-extend a byte, so a stored 0xff arrives as -1. Both ends are tested before
    // the value is used as an index, here and for the two capabilities below.
    if (status >= 0 && status < 3)
        fputs(kStatus[status], out);
    else
        fprintf(out, "[HDMI]: Unknown HDMI_Status=%d\n", status);
    static const char* const kYCbCr[4] = {
        "[HDMI]: NO YCbCr\n", "[HDMI]: This TV only supports YCbCr422.\n", "[HDMI]: This TV only supports YCbCr444.\n",
        "[HDMI]: This TV supports both YCbCr444 & YCbCr422.\n"};
    // The value works as two bits: 1 for YCbCr422, 2 for YCbCr444, so 3 means both. The xvYCC
    // value follows the same pattern with 601 and 709.
    const int ycbcr = HDMI_GetTVSupportYCbCr();
    if (ycbcr >= 0 && ycbcr < 4)
        fputs(kYCbCr[ycbcr], out);
    else
        fprintf(out, "[HDMI]: Unknown TVSupportYCbCr=%d\n", ycbcr);
    static const char* const kxvYCC[4] = {"[HDMI]: This TV does not support xvYCC Enhanced Colorimetry.\n",
                                          "[HDMI]: This TV only supports xvYCC601(SD).\n",
                                          "[HDMI]: This TV only supports xvYCC709(HD).\n",
                                          "[HDMI]: This TV supports both xvYCC601(SD) & xvYCC709(HD).\n"};
    const int xvycc = HDMI_GetTVSupportxvYCC();
    fprintf(out, "[HDMI]: TVSupportxvYCC = %d\n", xvycc);
    if (xvycc >= 0 && xvycc < 4)
        fputs(kxvYCC[xvycc], out);
    else
        fprintf(out, "[HDMI]: Unknown TVSupportxvYCC=%d\n", xvycc);
    ShowVideoFormat_s();
    fputs("[HDMI]: ShowSystemStatus SP\n", out);
}

HRESULT Save_HDMI_EDID_DATA_To_Flashdisk(CHdmiDriver* driver, const char* path)
{
    ReportRun claim(g_reportRun, std::try_to_lock);  // within a report run: its own thread owns it
    if (!claim.owns_lock() || !HDMI_OpenReportStream(path)) {
        HDMI_LOG("file %s opened fails ... exit\n", path);
        return S_FALSE;
    }
    frame("[HDMI]: Save_HDMI_EDID_DATA_To_Flashdisk ST\n");
    HDMI_HPD_test_s(driver);
    uint8_t edid[512];
    // Gives the buffer known contents, so bytes that the read leaves alone print as 0x0f and not
    // as leftovers from the stack.
    memset(edid, 0x0f, sizeof edid);
    Read_EDID_Raw(driver, edid);
    write("[HDMI]: Read_EDID_s OK, save it...\n");
    // The stream can be passed without a null test: it was opened above and the claimed run keeps
    // other reports from closing it.
    hdmi::edid_checksum_lines(HDMI_ReportStream(), edid);
    write("[HDMI]: Content of EDID:\n");
    listing(edid);
    frame("[HDMI]: Save_HDMI_EDID_DATA_To_Flashdisk SP\n");
    // Single writes are not checked on the way; the close answers for all of them since the open.
    // The sync comes after it, once the buffered text has been handed to the system.
    const bool written = HDMI_CloseReportStream();
    my_system("sync");
    if (!written) {
        HDMI_LOG("file %s written fails\n", path);
        return S_FALSE;
    }
    return 0;
}

// Only looks for a marked stick: it neither remounts it nor creates anything there, and it does
// not claim the report run.
HRESULT Chk_HDMI_Flashdisk(CHdmiDriver*)
{
    clock_line("[HDMI]: Save_HDMI_Info_To_Flashdisk ST t=%03llu.%03llu\n");
    char dir[kPath], mountDir[kPath];
    return find_stick(dir, mountDir) ? S_OK : S_FALSE;
}

HRESULT Save_HDMI_Info_To_Flashdisk(CHdmiDriver* driver, char* path)
{
    // The run is claimed before the number is chosen and kept to the end: two reports never
    // take one number, and no other report opens the stream between this one's two files.
    ReportRun claim(g_reportRun, std::try_to_lock);
    // Does not wait for a running report. The lock is recursive and would let the same thread in
    // again, so the open stream is tested as well. Returns before a number is chosen leave the
    // caller's path untouched.
    if (!claim.owns_lock() || HDMI_ReportStream()) {
        HDMI_LOG("[HDMI]: a report is being written, try again later\n");
        return S_FALSE;
    }
    char dir[kPath], mountDir[kPath];
    if (!find_stick(dir, mountDir))
        return S_FALSE;

    // The number search creates a directory, so the stick has to be writable before it starts.
    const std::string remount = "mount -o remount,rw " + shell_quote(mountDir);
    const int status = run(remount);
    if (status != 0) {
        HDMI_LOG("unable to remount usb device\n: %s\n", strerror(errno));
        HDMI_LOG("remount command : %s ret=0x%x\n", remount.c_str(), status);
        return S_FALSE;
    }

    // A number is free only when none of its page, text report and data directory exists;
    // creating the data directory takes it in one step (another process may be choosing too).
    char page[kPath], text[kPath], data[kPath], edidPath[kPath];
    int number = 0;
    // The loop ends before the names are formatted again, so page, text and data keep those of the
    // number that was taken.
    for (int n = 1; n <= 1000 && !number; ++n) {
        if (!format_path(page, "%s/hdmi_test_%04d.html", dir, n) ||
            !format_path(text, "%s/hdmi_test_%04d.txt", dir, n) || !format_path(data, "%s/hdmi_test_%04d_data", dir, n))
            return S_FALSE;
        // mkdir stands last so that no directory is made for a number whose page or text report
        // exists. It fails on an existing name, which makes taking the number a single step.
        if (!exists(page) && !exists(text) && mkdir(data, 0777) == 0)
            number = n;
    }
    if (!number) {
        HDMI_LOG("[HDMI]: reports 1 to 1000 exist on the stick, none is overwritten\n");
        return S_FALSE;
    }
    // The longest path of the run: with the longer marker name it has 83 characters, so it fits
    // into the 100-byte buffer.
    if (!format_path(edidPath, "%s/hdmi_test_edid_%04d.txt", data, number))
        return S_FALSE;
    snprintf(path, kPath, "%s", text);

    // This opens and closes the shared stream itself, so it has to finish before the text report
    // is opened. A failure here does not stop the run.
    Save_HDMI_EDID_DATA_To_Flashdisk(driver, edidPath);

    const std::string to = shell_quote(data);
    // Both sources are called "version", so they get names of their own; copied under their file
    // names the second would overwrite the first.
    run("cp /proc/sys/kernel/version " + shell_quote(std::string(data) + "/kernel_version"));
    run("cp /proc/version " + shell_quote(std::string(data) + "/proc_version"));
    // These keep their own names in the data directory. The copy results are not tested, so a file
    // absent on this board is simply left out.
    for (const char* file : {"/sys/taveric_boards/kernel_source_code_info", "/sys/taveric_boards/tv_encoding_system",
                             "/sys/taveric_boards/bootup_version", "/sys/taveric_boards/bootloader_version",
                             "/etc/system_svn_version", "/sys/taveric_boards/system_parameters"})
        run(std::string("cp ") + file + " " + to);

    if (!HDMI_OpenReportStream(text)) {
        HDMI_LOG("file %s opened fails ... exit\n", text);
        return S_FALSE;
    }
    frame("=============  [HDMI]: Save_HDMI_Info_To_Flashdisk ST  ==============\n");
    write("[HDMI]: Chk_HotPlug_s ST\n");
    // Used only to receive the answer: the sections below run without a TV as well, so that the
    // report also documents a failed connection.
    uint8_t connected = 1;
    Chk_HotPlug_s(driver, &connected);
    HDMI_LOG("[HDMI]: Chk_HotPlug() OK\n");
    write("[HDMI]: Chk_HotPlug_s SP\n");
    write(kRule);
    HDMI_HPD_test_s(driver);
    write(kRule);
    write("[HDMI]: HDMI EDID Test ST\n");
    uint8_t edid[512];
    memset(edid, 0x0f, sizeof edid);
    Read_EDID_s(driver, edid);
    write("[HDMI]: Read_EDID_s OK, parse it...\n");
    // Has to run before ShowSystemStatus, which prints the TV name that the last decoding for a
    // report stored.
    ShowEDIDData_s(driver, edid);
    write("[HDMI]: HDMI EDID Test SP\n");
    write(kRule);
    ShowRegisterStatus_s();
    write(kRule);
    SaveMBR_s();
    write(kRule);
    ShowSystemStatus();
    frame("=============  [HDMI]: Save_HDMI_Info_To_Flashdisk SP  ==============\n");
    // The close must come before the page is made, since txt2html reads the text file back by its
    // path.
    if (!HDMI_CloseReportStream()) {
        HDMI_LOG("file %s written fails ... exit\n", text);
        return S_FALSE;
    }
    if (txt2html(text) != 0) {
        HDMI_LOG("[HDMI]: page of %s not written\n", text);
        return S_FALSE;
    }
    // The text report is moved only after the page exists, because the page is written next to it.
    // The page and the data directory stay in place and keep the number taken.
    run("mv " + shell_quote(text) + " " + to);
    // From here the caller sees the page; after a failure of the text report or the page, path
    // still names the text report.
    snprintf(path, kPath, "%s", page);
    HDMI_LOG("[HDMI]: Save_HDMI_Info_To_Flashdisk SP, file : %s\n", path);
    my_system("sync");
    clock_line("[HDMI]: Save_HDMI_Info_To_Flashdisk SP t=%03llu.%03llu\n");
    return S_OK;
}
