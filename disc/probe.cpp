// probe.cpp: disc-probe, a small front end to the disc library's drive commands: what a drive
// and its medium report, the disc query record, the volume's tree, the tray and the lock,
// DVD+RW formatting and the IDE power commands.
#include "program_usage.h"
#include "atapi.h"
#include "cfg.h"
#include "devio.h"
#include "ide.h"
#include "mmc.h"
#include "parser.h"
#include "probe.h"

#include <memory>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

// Picks one action from the command line, runs it on a drive and turns the outcome into an exit
// code: 0 for success, 1 for a failed action, 2 for wrong usage or a script that cannot be opened
// or read. standby, dma, query and session are given the device path, while the other commands
// share one descriptor that main opens and closes around them. printTree stands outside the
// unnamed namespace because session scripts list their disc with it too.
const char* const kUsage =
    "usage: disc-probe DEVICE [info|query|tree|eject|load|lock|unlock|format|stop-format|standby|dma]\n"
    "       disc-probe DEVICE session SCRIPT|-\n";

// The disc query record: what a player asks before it opens a disc.
int query(const char* path)
{
    auto q = std::make_unique<DiscQueryInfo>();
    if (atapiQuery(path, q.get()) < 0)
        return 1;
    printf("tray open %d, medium %d, profile 0x%x, capacity %u, status %d\n", q->trayOpen, q->mediumPresent,
           q->profile, q->capacity, q->discStatus);
    printf("file systems:%s%s", (q->fsFlags & 1) ? " ISO9660" : "", (q->fsFlags & 2) ? " UDF" : "");
    // Revisions are printed as hex digits, high byte before the point: 0x0250 comes out as 2.50
    // and 0x0102 as 1.02.
    if (q->fsFlags & 2)
        printf(" (read revision %x.%02x, write revision %x.%02x)", q->udfReadRevision >> 8, q->udfReadRevision & 0xFF,
               q->udfWriteRevision >> 8, q->udfWriteRevision & 0xFF);
    printf("%s\n", q->fsFlags ? "" : " none");
    if (q->rsat.RSAT)
        printf("RSAT block %u, sequence %u\n", q->rsat.rsatLoc, q->rsat.RSAT_COUNT);
    return 0;
}


// The volume's tree as the readers build it: from UDF, or from ISO9660 without it.
int tree(int32_t fd)
{
    auto disc = std::make_unique<DvdDisc>();
    disc->fd = fd;
    uint8_t type = 0;
    int32_t last = 0;
    // The order matters: mmcDiscStatus fills in the profile and last track that mmcCapacity is
    // given, and the first failure stops the chain.
    if (mmcDiscStatus(fd, &disc->profile, &type, &disc->discStatus, &last) < 0 ||
        mmcCapacity(fd, disc->profile, last, &disc->capacity) < 0 || CreateRoot(disc.get()) < 0)
        return 1;
    VolumeScan scan;
    ScanVolume(fd, disc->profile & 0xFFFF, &disc->rsat, disc->capacity, 0, disc->sectorBuffer, disc.get(), &scan);
    int rc = -1;
    // A volume with both file systems (flags 3) is read as UDF. With neither flag rc stays -1, so
    // nothing is printed and the command exits with 1.
    if (scan.fsFlags & 2) {
        rc = ReadUdfTree(disc.get());
        printf("UDF volume \"%s\"\n", disc->volumeIdText ? disc->volumeIdText : "");
    } else if (scan.fsFlags & 1) {
        rc = ReadIsoTree(disc.get());
        printf("ISO9660 volume \"%s\"\n", disc->volumeIdText ? disc->volumeIdText : "");
    }
    if (rc == 0)
        printTree(&disc->rootNode, "/");
    // Runs whether or not the read worked, so a tree built only in part is released as well.
    FreeTree(disc.get());
    return rc == 0 ? 0 : 1;
}

int info(int32_t fd)
{
    char id[21] = {};
    // A failed inquiry only leaves out this line; the tray and disc status calls below decide the
    // exit code.
    if (mmcInquiry(fd, id) == 0)
        printf("drive:       %s\n", id);
    int32_t open = 0, present = 0;
    if (mmcTrayState(fd, &open, &present) < 0)
        return 1;
    printf("tray:        %s, %s\n", open ? "open" : "closed", present ? "medium present" : "no medium");
    // An open tray or an empty drive is a complete answer, hence 0 and not an error.
    if (open || !present)
        return 0;
    uint32_t profile = 0;
    uint8_t type = 0;
    int8_t status = 0;
    int32_t last = 0;
    if (mmcDiscStatus(fd, &profile, &type, &status, &last) < 0)
        return 1;
    const char* name = mmcProfileName(profile);
    printf("profile:     0x%02x %s%s\n", profile & 0xFFFF, (profile & kProfileBlank) ? "blank " : "",
           name ? name : "(unknown)");
    if (!name)
        return 0;
    static const char* const kStatus[] = {"empty", "incomplete", "complete", "other"};
    // The mask keeps the index within the four names, even for a negative status: -1 & 3 is 3,
    // "other".
    printf("disc status: %s, last track %d\n", kStatus[status & 3], static_cast<int>(last));
    uint32_t blocks = 0;
    // The cast comes before the multiplication because the byte count passes 32 bits from 2097152
    // blocks on. 2295104 blocks print as 4482 MiB, rounded down.
    if (mmcCapacity(fd, profile, last, &blocks) == 0 && blocks)
        printf("capacity:    %u blocks (%llu MiB)\n", blocks, static_cast<unsigned long long>(blocks) * 2048 >> 20);
    uint32_t p = profile & 0xFFFF;
    // Asked for these two profiles only; if the call fails, the line is left out and the exit code
    // stays 0.
    if (p == 0x15 || p == 0x2B) {
        uint32_t fixed = 0, l0 = 0;
        if (mmcReadLayerBoundary(fd, &fixed, &l0) == 0)
            printf("layer 0:     %u blocks%s\n", l0, fixed ? " (fixed)" : "");
    }
    uint32_t start = 0;
    if (mmcIsCd(profile) && mmcLastSessionStart(fd, profile, &start) == 0)
        printf("last session starts at block %u\n", start);
    printf("locked:      %s\n", mmcIsLocked(fd) ? "yes" : "no");
    return 0;
}

}  // namespace

// Goes depth first: a folder's own line comes before its contents, and siblings keep their list
// order. An empty folder adds nothing beneath its line.
void printTree(const UdfNode* dir, const std::string& prefix)
{
    for (const UdfNode* c = dir->child; c; c = c->sibling) {
        std::string name;
        // Names are read as 16-bit units, high byte first. A unit with a nonzero high byte prints
        // as a question mark, so 00 41 30 42 gives "A?", and an odd last byte is ignored.
        for (int i = 0; i + 1 < c->id_len; i += 2)
            name += c->id[i] ? '?' : static_cast<char>(c->id[i + 1]);
        if (c->type == kNodeDirectory) {
            printf("%s%s/\n", prefix.c_str(), name.c_str());
            printTree(c, prefix + name + "/");
        } else {
            printf("%s%s  %u bytes at block %u\n", prefix.c_str(), name.c_str(), c->len, c->loc);
        }
    }
}

int main(int argc, char** argv)
{
    sim::operands_only(argc, argv, 1, 3, kUsage);
    if (argc == 4 && strcmp(argv[2], "session") == 0) {
        // "-" reads the steps from standard input, which main does not open and so leaves open
        // afterwards.
        FILE* script = strcmp(argv[3], "-") == 0 ? stdin : fopen(argv[3], "r");
        if (!script) {
            fprintf(stderr, "disc-probe: cannot open %s: %s\n", argv[3], strerror(errno));
            return 2;
        }
        int rc = runSession(argv[1], script);
        if (script != stdin)
            fclose(script);
        return rc;
    }
    if (argc < 2 || argc > 3) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char* path = argv[1];
    std::string what = argc == 3 ? argv[2] : "info";
    if (what == "standby")
        return dvdDriveStandby(path) == 0 ? 0 : 1;
    if (what == "dma") {
        uint8_t code = 0;
        if (dvdDriveDmaMode(path, &code) < 0)
            return 1;
        // Codes 1 to 3 print as multiword DMA 0 to 2, and from 4 on as Ultra DMA counted from 0:
        // code 6 is shown as Ultra DMA 2.
        if (code == 0)
            printf("transfer mode: none selected\n");
        else
            printf("transfer mode: code %u (%s DMA %u)\n", code, code <= 3 ? "multiword" : "Ultra",
                   code <= 3 ? code - 1u : code - 4u);
        return 0;
    }
    if (what == "query")
        return query(path);
    // O_NONBLOCK lets Linux open an optical drive that has no disc in it, which info, eject and
    // load depend on.
    int32_t fd = devio_open(path, O_RDWR | O_NONBLOCK | O_DIRECT);
    if (fd < 0) {
        fprintf(stderr, "disc-probe: cannot open %s: %s\n", path, strerror(errno));
        return 1;
    }
    int rc;
    if (what == "info")
        rc = info(fd);
    else if (what == "tree")
        rc = tree(fd);
    else if (what == "eject")
        rc = mmcOpenTray(fd) == 0 ? 0 : 1;
    else if (what == "load")
        rc = mmcCloseTray(fd) == 0 ? 0 : 1;
    else if (what == "lock")
        rc = mmcLockMedium(fd) == 0 ? 0 : 1;
    else if (what == "unlock")
        rc = mmcUnlockMedium(fd) == 0 ? 0 : 1;
    else if (what == "format")
        rc = mmcPrepareDvdPlusRw(fd, 0) == 0 ? 0 : 1;
    else if (what == "stop-format")
        rc = mmcDeIce(fd, 1) == 0 ? 0 : 1;
    else {
        // Sets rc instead of returning, so that the descriptor opened above is still closed.
        fputs(kUsage, stderr);
        rc = 2;
    }
    devio_close(fd);
    return rc;
}
