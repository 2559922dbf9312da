// flash_tool.h: what the simulated player's flash tools (nandwrite, flash_erase) share: the
// NAND device (the flash file with the geometry the MTD model answers from), its spare-area
// store and the call log.
#ifndef SIM_TOOLS_FLASH_TOOL_H
#define SIM_TOOLS_FLASH_TOOL_H

#include "tools/flash_writes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace simtool {

// The simulated player's folder: $PLAYER_SIM_DIR, else "/sim".
std::string sim_dir();

// false (after a message naming the tool) outside the player sandbox, where sim_dir()/log is
// missing: the tool then refuses to run.
bool in_sandbox(const char* name);

// "NAME ARGS...": the call as the call log records it.
std::string call_line(const char* name, int argc, char** argv);

// Appends the call line to sim_dir()/log/calls.log; false (after a message) when that folder
// is missing, that is outside the player sandbox: the tool then refuses to run.
bool log_call(const char* name, int argc, char** argv);

// The flash write counter of device path (named by its last component); who names the writer
// in the log.
std::unique_ptr<sim::FlashWrites> flash_writes(const std::string& path, const std::string& who);

// A NAND device of the simulated player. Data pages live in the flash file; the spare
// area of every page lives in sim_dir()/mtd/<name>.oob (created erased when first needed).
// Programming a page clears bits only, as NAND does: what was not erased reads back as the
// AND of the old and the new bytes. A page program (data and spare area) and a block erase
// are each one step of the flash write counter: a power cut comes before it or after it,
// never between the data and its spare area.
class NandDevice {
public:
    ~NandDevice();
    // false after a message naming the tool; who names the writer in the flash log.
    bool open(const char* tool, const std::string& path, const std::string& who);

    uint64_t size() const { return size_; }
    uint32_t erase_size() const { return erase_size_; }
    uint32_t page_size() const { return page_size_; }
    uint32_t oob_size() const { return oob_size_; }

    bool program(uint64_t offset, const uint8_t* data, const uint8_t* oob);
    bool erase(uint64_t offset);

private:
    bool merge(int fd, uint64_t offset, const uint8_t* bytes, size_t len, std::vector<uint8_t>* out);
    bool put(int fd, uint64_t offset, const std::vector<uint8_t>& bytes);

    const char* tool_ = "";
    int fd_ = -1;
    int oob_fd_ = -1;
    uint64_t size_ = 0;
    uint32_t erase_size_ = 0;
    uint32_t page_size_ = 0;
    uint32_t oob_size_ = 0;
    std::unique_ptr<sim::FlashWrites> writes_;
};

// Reads up to len bytes; answers the count (short only at the end of the input) or -1.
ssize_t read_full(int fd, uint8_t* buf, size_t len);

// A number with an optional "0x" prefix (C rules); false when the text is not one.
bool parse_number(const char* text, uint64_t* value);

}  // namespace simtool

#endif
