// flash_writes.h: the simulated flash's write counter, one for every process of the player
// (the MTD model inside each program, the dd stand-in, nandwrite, flash_erase), kept in the
// file sim/mtd/<name>.writes (one 64-bit count, mapped shared by every writer and stepped
// atomically), so that a power cut can be chosen at any write into the flash or its spare
// areas, whichever process makes it, at the cost of one atomic step per write.
#ifndef SIM_TOOLS_FLASH_WRITES_H
#define SIM_TOOLS_FLASH_WRITES_H

#include <cstdint>
#include <string>

namespace sim {

// Faults of flash device <name>, read when the object is made:
// - sim/mtd/<name>.kill holding N: the power goes just before write N. The process making it
//   dies (SIGKILL) and so does every process that tries a later write, so nothing after the
//   cut reaches the flash. 0 only counts.
// - sim/mtd/<name>.drop holding N: write N is reported done but never reaches the flash.
// Writes are counted only while one of these files exists. The count goes on from what
// <name>.writes holds (a missing or empty file is 0): removing it between runs starts a new
// count. The file holds the count as 8 bytes in the host's byte order.
class FlashWrites {
public:
    // sim_dir: the simulated player's folder; who: how the log names the writer.
    FlashWrites(const std::string& sim_dir, const std::string& name, std::string who);
    // Logs the writes this object counted: "<who>: writes A-B" in sim/log/mtd.log.
    ~FlashWrites();
    FlashWrites(const FlashWrites&) = delete;
    FlashWrites& operator=(const FlashWrites&) = delete;

    bool counting() const { return kill_at_ >= 0 || drop_at_ >= 0; }

    // Counts one write (a page program with its spare area, a block erase, one block of dd's
    // output, one write() through the device seam); dies here when the power is cut. Answers
    // false when the write must be dropped, true when it goes ahead.
    bool next();

    // The shared count so far.
    uint64_t count() const;

private:
    std::string mtd_dir_, log_dir_, name_, who_;
    uint64_t* shared_ = nullptr;  // the mapped count, while counting
    int64_t kill_at_ = -1;
    int64_t drop_at_ = -1;
    uint64_t first_ = 0, last_ = 0;
};

}  // namespace sim

#endif
