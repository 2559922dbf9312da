// ide.cpp: the ATA commands of an IDE optical drive through HDIO_DRIVE_CMD.
#include "ide.h"

#include "devio.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/hdreg.h>

namespace {

// HDIO_DRIVE_CMD buffer: command, sector count, feature, data sectors, then the data.
struct DriveCommand {
    // One 512-byte data sector follows the four header bytes, so a command may ask for at most one
    // sector.
    unsigned char args[4 + 512];

    DriveCommand(uint8_t command, uint8_t nsect, uint8_t feature, uint8_t sectors)
    {
        memset(args, 0, sizeof args);
        args[0] = command;
        args[1] = nsect;
        args[2] = feature;
        args[3] = sectors;
    }
    bool send(int32_t fd) { return devio_ioctl(fd, HDIO_DRIVE_CMD, args) == 0; }
    // Words are in host byte order and i must stay within 0 to 255, as nothing checks it. Word 63
    // starts at args[130].
    uint16_t word(int i) const
    {
        uint16_t w;
        memcpy(&w, args + 4 + 2 * i, sizeof w);
        return w;
    }
};

// The node opened for one operation and closed on every way out.
class DriveNode {
public:
    // O_NONBLOCK lets the open succeed with no disc in the drive.
    explicit DriveNode(const char* path) : fd_(devio_open(path, O_RDWR | O_NONBLOCK | O_DIRECT))
    {
        if (fd_ < 0)
            fprintf(stderr, " Open device(%s) failed\n", path);
    }
    ~DriveNode()
    {
        if (fd_ >= 0)
            devio_close(fd_);
    }
    // A copy would close the same descriptor twice.
    DriveNode(const DriveNode&) = delete;
    DriveNode& operator=(const DriveNode&) = delete;
    int32_t fd() const { return fd_; }

private:
    int32_t fd_;
};

}  // namespace

int hdioSetTransferMode(int32_t fd, uint8_t code)
{
    // Code 0 must leave here, since the subtraction below would turn it into 0xFF.
    if (code == 0)
        return -1;
    if (code > kTransferModeMax) {
        fprintf(stderr, " Transfer mode %u is not defined\n", code);
        return -1;
    }
    // Codes 1 to 3 become 0x20 to 0x22 and codes 4 to 11 become 0x40 to 0x47; code 6, Ultra DMA 2,
    // gives 0x42.
    uint8_t value = code <= 3 ? static_cast<uint8_t>((code - 1) | 0x20) : static_cast<uint8_t>((code - 4) | 0x40);
    DriveCommand cmd(0xEF, value, 0x03, 0);
    if (!cmd.send(fd)) {
        fprintf(stderr, " HDIO_DRIVE_CMD(xfermode = %x) failed\n", value);
        return -1;
    }
    return 0;
}

// Turns the lowest set bit into a transfer-mode code: bit 2 gives 3 for 'm' and 6 for 'u'. A
// further selected mode is printed, but the code already stored stays and the result is 1.
int hdioPrintDmaModes(uint8_t selected, char letter, uint8_t* code)
{
    for (unsigned i = 0; i < 8; i++) {
        if (!(selected & (1u << i)))
            continue;
        fprintf(stderr, "*%cdma%u ", letter, i);
        if (*code)
            return 1;
        *code = static_cast<uint8_t>(letter == 'm' ? i + 1 : i + 4);
    }
    return 0;
}

int hdioIdentifyDma(int32_t fd, uint8_t* code)
{
    *code = 0;
    DriveCommand cmd(0xA1, 0, 0, 1);
    if (!cmd.send(fd)) {
        // The ioctl writes its results into the buffer, so the whole command is built anew.
        cmd = DriveCommand(0xEC, 0, 0, 1);
        if (!cmd.send(fd)) {
            fprintf(stderr, " HDIO_DRIVE_CMD(identify) failed\n");
            return -1;
        }
    }
    // Without DMA the result is still 0, with *code left at 0.
    if (!(cmd.word(49) & 0x0100)) {
        fprintf(stderr, "No DMA supported\n");
        return 0;
    }
    // The high byte holds the selected modes, the low byte the supported ones.
    if (cmd.word(63))
        hdioPrintDmaModes(static_cast<uint8_t>(cmd.word(63) >> 8), 'm', code);
    // Bit 2 of word 53 tells whether word 88 is valid.
    if ((cmd.word(53) & 0x0004) && cmd.word(88))
        hdioPrintDmaModes(static_cast<uint8_t>(cmd.word(88) >> 8), 'u', code);
    return 0;
}

int hdioStandby(int32_t fd)
{
    DriveCommand standby(0xE0, 0, 0, 0);
    if (standby.send(fd))
        return 0;
    // Drives that refuse the first opcode get the older one.
    DriveCommand older(0x94, 0, 0, 0);
    if (older.send(fd))
        return 0;
    fprintf(stderr, " HDIO_DRIVE_CMD(standby) failed\n");
    return -1;
}

int hdioCheckPowerMode(int32_t fd)
{
    DriveCommand cmd(0xE5, 0, 0, 0);
    if (!cmd.send(fd)) {
        fprintf(stderr, " Unknown or sleeping mode\n");
        return 0;
    }
    // On return the kernel has put the sector count register in args[2], where the feature was
    // sent; 0 there means standby.
    return cmd.args[2] == 0 ? 1 : 0;
}

int dvdDriveSetTransferMode(const char* path, uint8_t code)
{
    DriveNode node(path);
    return node.fd() < 0 ? -1 : hdioSetTransferMode(node.fd(), code);
}

int dvdDriveDmaMode(const char* path, uint8_t* code)
{
    DriveNode node(path);
    return node.fd() < 0 ? -1 : hdioIdentifyDma(node.fd(), code);
}

int dvdDriveStandby(const char* path)
{
    DriveNode node(path);
    return node.fd() < 0 ? -1 : hdioStandby(node.fd());
}

int dvdDriveIsSleeping(const char* path)
{
    DriveNode node(path);
    return node.fd() < 0 ? -1 : hdioCheckPowerMode(node.fd());
}
