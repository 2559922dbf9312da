// mmc.h: MMC packet commands of the optical disc library: the packet-command object, the
// error printer and unit-ready wait, the drive and medium queries, sector read and write,
// formatting, blanking and closing, write set-up, speed, tray and lock.
#ifndef DISC_MMC_H
#define DISC_MMC_H

#include "disc_slot.h"

#include <linux/cdrom.h>
#include <stdint.h>

// One packet command on a drive descriptor (not owned). Writing byte 0 starts a new command.
class PacketCommand {
public:
    explicit PacketCommand(int32_t fd);
    unsigned char& cmdByte(int index);
    void setTimeout(int seconds);
    // 0 when the ioctl succeeds, else the packed sense code 0x0KAAQQ, or -1 without sense.
    // A read buffer is cleared first, so a short answer never leaves stale bytes.
    int transport(int direction, void* buffer, uint32_t length);
    const unsigned char* senseData() const { return sense_; }

private:
    int32_t fd_;
    cdrom_generic_command cgc_;
    unsigned char sense_[64];
};

// Sends a command prepared in cmd; a failure prints its error line with the label. The
// transport's result.
int mmcSend(PacketCommand& cmd, int direction, void* buffer, uint32_t length, const char* label);

// Packed sense codes the library compares against.
enum : int {
    kSenseNoMedium = 0x23A00,
    kSenseNoMediumTrayClosed = 0x23A01,
    kSenseNoMediumTrayOpen = 0x23A02,
    kSenseCrcError = 0x40803,
    kSenseSequenceError = 0x52C00,
    kSenseLongWrite = 0x20408,
    kSenseFormatInProgress = 0x20404,
    kSenseOperationInProgress = 0x20407,
};

// Profile words: the profile in the low 16 bits, kProfileBlank when the disc is blank.
constexpr uint32_t kProfileBlank = 0x10000;
bool mmcIsWriteOnceDvd(uint32_t profile);   // 0x11, 0x15, 0x1B, 0x2B
bool mmcIsDvdRw(uint32_t profile);          // 0x13, 0x14
bool mmcIsCd(uint32_t profile);             // 0x08 to 0x0A

// Time. mmcNowMs is the wall clock in milliseconds. Every wait of the library goes through
// discPause; tests install a hook that lets the time pass at once (the hook also tells the
// simulated drive). discClockMs is a monotonic clock that counts the hooked pauses too, so
// that every deadline holds whether the pauses slept or not.
uint64_t mmcNowMs();
void discPause(uint32_t ms);
uint64_t discClockMs();
using DiscPauseHook = void (*)(uint32_t ms);
void discSetPauseHook(DiscPauseHook hook);

// Longest wait for a drive that the library does not bound by a count (after formatting,
// blanking, stopping a background format): a full format takes as long as the drive needs,
// but not forever.
constexpr uint64_t kWaitNoLimitMs = 3ull * 3600 * 1000;

// Largest transfer of one READ or WRITE command: longer requests go out in several commands,
// as the kernel refuses a transfer above its limit.
constexpr uint32_t kMaxTransferBlocks = 32;

// Transport, printer and wait loop.
void mmcPrintError(const char* label, int code);
int mmcWaitUnitReady(int32_t fd, uint16_t* progress, uint32_t maxWaits);
int mmcHardwareReset(int32_t fd);

// Drive and medium queries.
int mmcTrayState(int32_t fd, int32_t* trayOpen, int32_t* mediumPresent);
int mmcInquiry(int32_t fd, char* out20);
int mmcDiscStatus(int32_t fd, uint32_t* profile, uint8_t* discType, int8_t* discStatus, int32_t* lastTrack);
int mmcCheckProfile(uint32_t profile);
const char* mmcProfileName(uint32_t profile);  // null for a profile the library does not know
int mmcCapacity(int32_t fd, uint32_t profile, int32_t track, uint32_t* blocks);
int mmcDiscSize(int32_t fd, uint32_t profile, uint32_t* sizeCode);
int mmcTrackState(int32_t fd, uint32_t profile, int32_t track);
int mmcReadFormatCapacities(int32_t fd, unsigned char* list);  // list holds 256 bytes
// The formattable descriptor of a format capacity list with the wanted type, or null.
const unsigned char* mmcFindFormatDescriptor(const unsigned char* list, int formatType);
uint32_t mmcReserveTrack(int32_t fd, uint32_t blocks);
int mmcNextWritable(int32_t fd, int32_t track, uint32_t* address);
// The same, answering 1 (address 0) when the drive reads the track but gives it no next
// writable address, as on a restricted-overwrite DVD-RW formatted whole; -1 (address kept)
// when the command fails.
int mmcNextWritableIfAny(int32_t fd, int32_t track, uint32_t* address);
int mmcReadLayerBoundary(int32_t fd, uint32_t* fixed, uint32_t* l0Capacity);
int mmcSendLayerBoundary(int32_t fd, uint32_t l0Capacity);
int mmcSyncCache(int32_t fd, int immediate);
int mmcSeek(int32_t fd, uint32_t block);
int mmcLastSessionStart(int32_t fd, uint32_t profile, uint32_t* start);

// Sector read and write. Read flags: kReadUse10 sends READ(10), kReadStreaming sets the
// Streaming bit (and counts for the read hook).
enum : uint32_t { kReadUse10 = 0x80, kReadStreaming = 0x08 };
int64_t mmcReadSectors(int32_t fd, uint32_t profile, const RsatTable* rsat, uint32_t lba, uint32_t count,
                       void* buffer, uint32_t flags);
int64_t mmcWriteSectors(int32_t fd, const DvdDisc* disc, const void* buffer, uint32_t count, uint32_t lba,
                        int streaming);

// Formatting, blanking and closing.
int mmcBlank(int32_t fd, int full);
int mmcFormatDvdRw(int32_t fd, uint32_t blocks, int grow);
int mmcFormatDvdPlusRw(int32_t fd, const unsigned char* list, uint8_t restart);
int mmcPrepareDvdPlusRw(int32_t fd, int force);
int mmcDeIce(int32_t fd, int stop);
int mmcCloseSession(int32_t fd, uint8_t close);
int mmcCloseDvdPlusRw(int32_t fd, int flush, uint8_t leadOut);
int mmcCloseWriteOnce(int32_t fd, uint32_t profile, uint8_t finalize);

// Write set-up, speed, tray and lock.
int mmcSetWriteParameters(int32_t fd, uint8_t byte2, uint8_t byte3, uint8_t byte4, uint8_t linkSize,
                          uint32_t packetSize);
int mmcSetupWriteParameters(int32_t fd, uint32_t profile);
int mmcPerformOpc(int32_t fd, DvdDisc* disc);
int mmcModeSense2A(int32_t fd, unsigned char* buffer, uint32_t size);
int mmcCurrentWriteSpeed(int32_t fd, const unsigned char* performance24, uint32_t* speed);
int mmcSetStreamingSpeed(int32_t fd, unsigned char* page, uint32_t pageSize, double* factor, uint32_t* current,
                         uint32_t capacity);
int mmcSetCdSpeed(int32_t fd, unsigned char* page, uint32_t pageSize, double* factor, uint32_t* current);
int mmcIsLocked(int32_t fd);
int mmcOpenTray(int32_t fd);
int mmcCloseTray(int32_t fd);
int mmcLockMedium(int32_t fd);
int mmcUnlockMedium(int32_t fd);

#endif
