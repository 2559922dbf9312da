// packet.cpp: the packet-command transport, the error printer, the unit-ready wait and the
// library's clock and pause.
#include "mmc.h"

#include "devio.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace {

// Sends SCSI packets to a drive through the CDROM_SEND_PACKET ioctl and packs the drive's sense
// bytes into one integer code. A caller fills the command through cmdByte, starting at index 0,
// then calls transport, either directly or through mmcSend, which also prints a failure.
// mmcWaitUnitReady builds on this and on discPause: it polls about once a second until the drive
// is ready, an answer ends the wait or the limit runs out. Pauses can be diverted to a hook, and
// the diverted time is added to discClockMs so that deadlines still pass.
std::atomic<DiscPauseHook> g_pauseHook{nullptr};
std::atomic<uint64_t> g_hookedMs{0};  // time passed through the hook instead of sleeping
unsigned g_spinner = 0;               // position of the unit-ready spinner

uint64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

uint64_t mmcNowMs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

void discSetPauseHook(DiscPauseHook hook) { g_pauseHook.store(hook); }

void discPause(uint32_t ms)
{
    DiscPauseHook hook = g_pauseHook.load();
    if (hook) {
        // Counted before the call, so a hook that reads discClockMs already sees this pause as
        // passed.
        g_hookedMs += ms;
        hook(ms);
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep leaves the unslept rest in ts, so the loop
    // carries on with that instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// With a hook that returns at once, ten pauses of 1000 ms still move this clock on by 10000 ms.
uint64_t discClockMs() { return monotonicMs() + g_hookedMs.load(); }

bool mmcIsWriteOnceDvd(uint32_t profile)
{
    // Only the low 16 bits are compared, so bits carried above them do not matter: 0x10015 is
    // matched as 0x15.
    uint32_t p = profile & 0xFFFF;
    return p == 0x11 || p == 0x15 || p == 0x1B || p == 0x2B;
}

bool mmcIsDvdRw(uint32_t profile)
{
    uint32_t p = profile & 0xFFFF;
    return p == 0x13 || p == 0x14;
}

bool mmcIsCd(uint32_t profile)
{
    uint32_t p = profile & 0xFFFF;
    return p >= 0x08 && p <= 0x0A;
}

PacketCommand::PacketCommand(int32_t fd) : fd_(fd)
{
    memset(&cgc_, 0, sizeof cgc_);
    memset(sense_, 0, sizeof sense_);
}

unsigned char& PacketCommand::cmdByte(int index)
{
    // Index 0 starts a new command: it wipes the other bytes, the timeout and the old sense, and
    // sets the sense pointer. Write it first and call setTimeout after it, or those settings are
    // lost.
    if (index == 0) {
        memset(&cgc_, 0, sizeof cgc_);
        memset(sense_, 0, sizeof sense_);
        cgc_.quiet = 1;
        cgc_.sense = reinterpret_cast<request_sense*>(sense_);
    }
    return cgc_.cmd[index];
}

void PacketCommand::setTimeout(int seconds) { cgc_.timeout = seconds * 1000; }

int PacketCommand::transport(int direction, void* buffer, uint32_t length)
{
    if (direction == CGC_DATA_READ && buffer)
        memset(buffer, 0, length);
    memset(sense_, 0, sizeof sense_);
    cgc_.buffer = static_cast<unsigned char*>(buffer);
    cgc_.buflen = length;
    cgc_.data_direction = static_cast<unsigned char>(direction);
    if (devio_ioctl(fd_, CDROM_SEND_PACKET, &cgc_) == 0)
        return 0;
    // Sense key, ASC and ASCQ become one number: key 2, ASC 3Ah and ASCQ 00h give 0x023A00. A
    // failure that leaves these at zero returns -1, so 0 stays reserved for success.
    int code = ((sense_[2] & 0x0F) << 16) | (sense_[12] << 8) | sense_[13];
    return code ? code : -1;
}

int mmcSend(PacketCommand& cmd, int direction, void* buffer, uint32_t length, const char* label)
{
    int rc = cmd.transport(direction, buffer, length);
    if (rc)
        mmcPrintError(label, rc);
    return rc;
}

void mmcPrintError(const char* label, int code)
{
    // fprintf may change errno, so the value is kept for the strerror text below.
    int saved = errno;
    if (code == -1)
        fprintf(stderr, "[ERROR] unable to %s: ", label);
    else
        fprintf(stderr, "[ERROR] %s failed (SK=%Xh/ASC=%02Xh/ACQ=%02Xh): ", label, (code >> 16) & 0x0F,
                (code >> 8) & 0xFF, code & 0xFF);
    errno = saved;
    fprintf(stderr, "%s\n", strerror(saved));
}

int mmcWaitUnitReady(int32_t fd, uint16_t* progress, uint32_t maxWaits)
{
    static const char kSpin[] = "|/-\\";
    fprintf(stderr, "Wait for unit ready...\n");
    PacketCommand cmd(fd);
    // Every poll after the first counts, slept or not; without a count the wait is bounded
    // by a deadline on the monotonic clock.
    const uint64_t deadline = discClockMs() + kWaitNoLimitMs;
    uint32_t delay = 0;
    uint32_t waits = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            if (delay > 0)
                discPause(delay);
            waits++;
        }
        uint64_t start = mmcNowMs();
        cmd.cmdByte(0) = 0x00;
        int code = cmd.transport(CGC_DATA_NONE, nullptr, 0);
        if (code == 0) {
            fprintf(stderr, "\n");
            return 0;
        }
        const unsigned char* sense = cmd.senseData();
        // transport clears the sense buffer before sending, so no response code here means the
        // call failed without sense data; errno then holds the reason.
        if ((sense[0] & 0x70) == 0) {
            perror(":-( unable to TEST UNIT READY");
            return -1;
        }
        // This ASC ends the wait at once with the packed code; other sense errors lead to another
        // poll.
        if (sense[12] == 0x3A)
            return code;
        if (progress) {
            // Bytes 16 and 17 hold a value, high byte first, only when the top bit of byte 15 is
            // set. Otherwise a separate REQUEST SENSE asks for it, and *progress keeps its old
            // value if that has none either.
            if (sense[15] & 0x80) {
                *progress = static_cast<uint16_t>(sense[16] << 8 | sense[17]);
            } else {
                unsigned char data[18];
                PacketCommand rs(fd);
                rs.cmdByte(0) = 0x03;
                rs.cmdByte(4) = 18;
                int rc = rs.transport(CGC_DATA_READ, data, sizeof data);
                if (rc) {
                    mmcPrintError("REQUEST SENSE", rc);
                    return rc;
                }
                if (data[15] & 0x80)
                    *progress = static_cast<uint16_t>(data[16] << 8 | data[17]);
            }
        }
        uint64_t now = mmcNowMs();
        int64_t elapsed = now >= start ? static_cast<int64_t>(now - start) : 0;
        // The poll's own time comes off the second: after 300 ms the next pause is 700 ms, and
        // after 1000 ms or more there is none. A wall clock set back counts as 0 ms.
        delay = elapsed >= 1000 ? 0 : static_cast<uint32_t>(1000 - elapsed);
        fprintf(stderr, "[TEST UNIT READY] cost %ld mesc\t%c\n", static_cast<long>(elapsed), kSpin[g_spinner]);
        g_spinner = (g_spinner + 1) % 4;
        // The first poll is not counted, so maxWaits of 3 allows four polls before the time-out.
        bool timedOut = maxWaits ? waits >= maxWaits : discClockMs() >= deadline;
        if (timedOut) {
            fprintf(stderr, "\n Loader time out\n");
            return -1;
        }
    }
}

int mmcHardwareReset(int32_t)
{
    fprintf(stderr, "[ERROR] HDIO_DRIVE_RESET not defined, cannot issue hw reset!!\n");
    return -1;
}
