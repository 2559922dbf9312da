// install_main.cpp: the installer's start-up: command line, package source, platform
// open and close, choice of flash target and type, and the verdict.
#include "installer.h"

#include "devio.h"
#include "feature_check.h"
#include "package.h"
#include "pli.h"
#include "screen.h"
#include "se_driver.h"
#include "shell.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The MTD name of the flash that update_flash will install: the -t target's, else its default's.
std::string target_mtd_name(const char* target)
{
    if (!target)
        target = exists("/dev/mtdblock/disc") ? "/dev/mtdblock/disc" : "/dev/mtdblock/0";
    const char* slash = strrchr(target, '/');
    return slash ? slash + 1 : target;
}

// With -n: the package is the copy in the target's NAND flash. A copy that does not read as
// a plain tar is taken as an LZMA tar from here on.
int probe_nand_copy(const char* operand, const char* target)
{
    nand_package_offset = static_cast<uint32_t>(strtoul(operand, nullptr, 16));
    printf("ImageFileInNandOffset : 0x%x\n", nand_package_offset);
    const std::string name = target_mtd_name(target);
    snprintf(nand_copy_mtd, sizeof nand_copy_mtd, "%s", name.c_str());
    uint32_t page_size = 0;
    unsigned reasons_before = error_reason_serial();
    int result = get_mtd_info(name.c_str(), nullptr, &page_size, nullptr);
    if (result != 0) {
        // get_mtd_info fails silently on a device that is not NAND.
        if (error_reason_serial() == reasons_before) {
            printf("ERROR: /dev/mtd/%s is not a NAND flash: -n installs from a package copy kept in NAND!\n",
                   name.c_str());
            set_error_reason("-n needs a NAND flash!");
        }
        return result;
    }
    if (page_size == 0) {
        printf("ERROR: page size of /dev/mtd/%s is 0!\n", name.c_str());
        set_error_reason("NAND page size is 0!");
        return INSTALL_FAILED;
    }
    char command[512];
    if (!format_command(command, sizeof command, "dd if=%s bs=%lu skip=%lu | tar -O %s - -- fwsetup > /dev/null",
                        shell_quote("/dev/mtdblock/" + name).c_str(), static_cast<unsigned long>(page_size),
                        static_cast<unsigned long>(nand_package_offset / page_size), get_tar_option(lzma_package)))
        return INSTALL_FAILED;
    printf("command: %s\n", command);
    if (my_system(command) != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        lzma_package = 1;
    }
    return 0;
}

// One installation at a time: they share fixed paths ("/fw_tbl.bin", "configuration.xml",
// "/tmp/etc", "/jffs2", ...) and the flash. The lock is held until the process and every
// process it started have ended: the descriptor is inherited by every command it runs, so a
// killed fwsetup whose pipelines still write keeps the next run out.
const char kInstallLock[] = "/tmp/fwsetup.lock";

bool take_install_lock()
{
    int fd = open(kInstallLock, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        printf("ERROR: open %s error.(%s)\n", kInstallLock, strerror(errno));
        set_error_reason("Open %s error!", kInstallLock);
        return false;
    }
    int r;
    do
        r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        int saved = errno;
        close(fd);
        if (saved == EWOULDBLOCK)
            printf("ERROR: another installation is running (%s is locked)!\n", kInstallLock);
        else
            printf("ERROR: lock %s error.(%s)\n", kInstallLock, strerror(saved));
        set_error_reason("Another installation is running!");
        return false;
    }
    return true;  // the descriptor stays open, also in every child
}

// The wait between the verdict and the close, in which the progress thread shows it.
constexpr uint32_t VERDICT_WAIT_US = 5000000;
// How long the close waits for the progress thread beyond that (it ends within a tick).
constexpr uint32_t PROGRESS_STOP_MS = 3000;

void close_platform()
{
    // The progress thread draws through the engine, DirectGraphics and the platform: it has
    // ended (or draws no more) before they close. A draw that never finished leaves them open.
    if (!progress_stop(PROGRESS_STOP_MS))
        return;
    // The RPC server threads of the screen end before the process does: left running, they
    // would read through a platform that is closed and objects that exit destroys.
    stopRPCProxy();
    se_close();
    DG_UnInit();
    pli_freeAllMemory();
    pli_close();
}

// "Install completed !" with its zero byte, CR and LF.
void write_verdict_to_console()
{
    static const char verdict[] = "Install completed !\0\r\n";
    console_write(verdict, sizeof verdict - 1);
}

// Makes the folder that holds a local package writable. Only a missing folder fails.
int remount_package_dir(const char* package)
{
    char cwd[128];
    if (!getcwd(cwd, sizeof cwd)) {
        printf("ERROR: fail to get cwd!\n");
        set_error_reason("Get cwd failed!");
        return INSTALL_FAILED;
    }
    char dir[128];
    snprintf(dir, sizeof dir, "%s", package);
    char* slash = strrchr(dir, '/');
    if (!slash || strlen(package) >= sizeof dir) {
        printf("ERROR: mount point of %s not found.(%s)\n", package, strerror(errno));
        set_error_reason("mount point not found!");
        return INSTALL_FAILED;
    }
    *slash = '\0';
    if (chdir(dir[0] ? dir : "/") != 0) {
        printf("ERROR: mount point of %s not found.(%s)\n", package, strerror(errno));
        set_error_reason("mount point not found!");
        return INSTALL_FAILED;
    }
    const char* command = "mount -oremount,rw .";
    printf("command: %s\n", command);
    if (my_system(command) != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        set_error_reason("Remount USB to R/W failed!");
    }
    if (chdir(cwd) != 0) {
        printf("ERROR: fail to get cwd!\n");
        set_error_reason("Get cwd failed!");
        return INSTALL_FAILED;
    }
    return 0;
}

}  // namespace

void usage(const char* program)
{
    const char* slash = strrchr(program, '/');
    const char* name = slash ? slash + 1 : program;
    printf("Usage: %s [-o INST____|UPGR____] [-t target_device] [-z tarlzma] filename.img\n", name);
    printf("Usage: %s -n Nand_address\n", name);
    fflush(stdout);
    exit(1);
}

int update_flash(const char* package, const char* url, const char* target, int options)
{
    if (!target) {
        if (exists("/dev/mtdblock/disc")) {
            target = "/dev/mtdblock/disc";
        } else if (exists("/dev/mtdblock/0")) {
            target = "/dev/mtdblock/0";
        } else {
            printf("ERROR: Can not find target device, %s!\n", "/dev/mtdblock/0");
            set_error_reason("Target device not found!");
            return INSTALL_FAILED;
        }
    }
    printf("Target device: %s!\n", target);

    unsigned reasons_before_install = error_reason_serial();
    if (!from_nand_copy && !url) {
        if (remount_package_dir(package) != 0)
            return INSTALL_FAILED;
        reasons_before_install = error_reason_serial();
    }

    const char* slash = strrchr(target, '/');
    char mtd_name[128];
    char device[160];
    snprintf(mtd_name, sizeof mtd_name, "%s", slash ? slash + 1 : target);
    snprintf(device, sizeof device, "/dev/mtd/%s", mtd_name);

    int result;
    if (!exists(device)) {
        printf("WARNING: %s not found.(%s)\n", device, strerror(errno));
        result = update_nor_xml(package, url, mtd_name, options);
    } else {
        int fd = devio_open(device, O_RDWR | O_SYNC);
        if (fd < 0) {
            printf("ERROR: open %s error.(%s)\n", device, strerror(errno));
            set_error_reason("Open %s error!", device);
            return INSTALL_FAILED;
        }
        mtd_info_user info{};
        int got = devio_ioctl(fd, MEMGETINFO, &info);
        int saved_errno = errno;
        devio_close(fd);  // only asked for the type: the installations open what they write
        if (got != 0) {
            printf("ERROR: get meminfo from %s error.(%s)\n", device, strerror(saved_errno));
            set_error_reason("Get meminfo from %s error!", device);
            return INSTALL_FAILED;
        }
        switch (info.type) {
        case MTD_NORFLASH:
            printf("\n\n>>>>>> Got NOR Flash device! Start installation...\n\n");
            result = update_nor_xml(package, url, mtd_name, options);
            break;
        case MTD_NANDFLASH:
            printf("\n\n>>>>>> Got NAND Flash device! Start installation...\n\n");
            result = update_nand_xml(package, url, mtd_name, options);
            break;
        default:
            printf("ERROR: Flash type(%u) from %s is not supported! (%s)\n", info.type, device, strerror(saved_errno));
            set_error_reason("Err: flash type(%u) not supported!", info.type);
            return INSTALL_FAILED;
        }
    }
    // A failure that wrote no reason of its own must not show an earlier step's.
    if (result != 0 && error_reason_serial() == reasons_before_install)
        error_reason[0] = '\0';
    return result;
}

void end_installation(int result)
{
    if (result != 0) {
        install_status = -1;
    } else {
        install_status = 1;
        write_verdict_to_console();
    }
    installer_sleep(VERDICT_WAIT_US);
    close_platform();
}

int install_main(int argc, char** argv)
{
    int64_t start = pli_getMilliseconds();
    const char* target = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "o:t:z:n")) != -1) {
        switch (opt) {
        case 'o':
            if (strncmp(optarg, "UPGR____", 8) == 0)
                install_options |= INSTALL_UPGRADE;
            break;
        case 't':
            target = optarg;
            break;
        case 'z':
            if (strstr(optarg, "tarlzma"))
                lzma_package = 1;
            break;
        case 'n':
            from_nand_copy = 1;
            break;
        default:
            usage(argv[0]);
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "Can not find package file!\n");
        usage(argv[0]);
    }
    const char* package = argv[optind];
    const char* url = nullptr;
    if (strncmp(package, "http", 4) == 0 || strncmp(package, "ftp", 3) == 0)
        url = package;
    if (strstr(package, "usbmounts"))
        package_on_usb = 1;
    if (!take_install_lock())
        return INSTALL_FAILED;

    if (from_nand_copy) {
        int result = probe_nand_copy(package, target);
        if (result != 0)
            return result;
    } else if (!url && !exists(package)) {
        fprintf(stderr, "Can not find package file, %s!\n", package);
        return INSTALL_FAILED;
    }

    printf("call pli_init\n");
    pli_init();
    pli_driverCommand17();

    // Without the video firmware, or without a screen, the installation goes on without one.
    char font_dir[128];
    se_open();
    DG_Init();
    if (load_av_images(font_dir, sizeof font_dir, package, url) != 0)
        fprintf(stderr, "Can not find AV images!\n");
    else if (start_ui(font_dir) != 0)
        fprintf(stderr, "No screen: the installation goes on without one.\n");
    else
        progress_start();

    int result = update_flash(package, url, target, install_options);
    end_installation(result);
    if (result != 0)
        return result;
    devio_sync();
    uint64_t elapsed = static_cast<uint64_t>(pli_getMilliseconds() - start);
    printf("[total time] t=%03llu.%03llu\n", static_cast<unsigned long long>(elapsed / 1000 % 1000),
           static_cast<unsigned long long>(elapsed % 1000));
    my_system("reboot");
    return 0;
}
