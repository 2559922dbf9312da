// ide.h: the ATA commands of an IDE (ATAPI) optical drive: transfer mode, the selected DMA
// mode, standby and the power mode, each over a device path.
#ifndef DISC_IDE_H
#define DISC_IDE_H

#include <stdint.h>

// Transfer-mode codes: 0 none, 1 to 3 multiword DMA 0 to 2, 4 to 11 Ultra DMA 0 to 7.
constexpr uint8_t kTransferModeMax = 11;

int dvdDriveSetTransferMode(const char* path, uint8_t code);
int dvdDriveDmaMode(const char* path, uint8_t* code);
int dvdDriveStandby(const char* path);
int dvdDriveIsSleeping(const char* path);  // 1 in standby, 0 otherwise, -1 when the node cannot be opened

// The same over an open descriptor.
int hdioSetTransferMode(int32_t fd, uint8_t code);
int hdioIdentifyDma(int32_t fd, uint8_t* code);
int hdioPrintDmaModes(uint8_t selected, char letter, uint8_t* code);
int hdioStandby(int32_t fd);
int hdioCheckPowerMode(int32_t fd);

#endif
