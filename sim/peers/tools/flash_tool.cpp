// flash_tool.cpp: the NAND device, spare-area store and call log of the flash tool stand-ins.
#include "flash_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace simtool {

// Gives the folder that every path built here starts from: the geometry and spare-area store lie
// under its mtd, the call log under its log. A tool passes in_sandbox or log_call first, then
// opens a NandDevice, whose open loads the geometry, prepares the store and creates the write
// counter that program and erase step before they touch either file.
std::string sim_dir()
{
    const char* dir = getenv("PLAYER_SIM_DIR");
    // An empty variable counts as unset; otherwise the paths would begin at the root, as in
    // "/mtd/NAME".
    return dir && *dir ? dir : "/sim";
}

namespace {

// The geometry the simulated player keeps beside flash device NAME, as the MTD model answers
// MEMGETINFO from it: lines "type 4", "size N", "erasesize N", "writesize N", "oobsize N".
bool read_geometry(const std::string& name, mtd_info_user* info)
{
    FILE* f = fopen((sim_dir() + "/mtd/" + name).c_str(), "r");
    if (!f)
        return false;
    char key[32];
    unsigned long long value;
    // %lli takes decimal, 0x and leading-0 octal values. Reading ends at the first pair that
    // doesn't parse, unknown keys are skipped, and a key that is absent leaves its field as the
    // caller set it.
    while (fscanf(f, "%31s %lli", key, &value) == 2) {
        if (!strcmp(key, "type"))
            info->type = static_cast<uint8_t>(value);
        else if (!strcmp(key, "size"))
            info->size = static_cast<uint32_t>(value);
        else if (!strcmp(key, "erasesize"))
            info->erasesize = static_cast<uint32_t>(value);
        else if (!strcmp(key, "writesize"))
            info->writesize = static_cast<uint32_t>(value);
        else if (!strcmp(key, "oobsize"))
            info->oobsize = static_cast<uint32_t>(value);
    }
    fclose(f);
    return true;
}

}  // namespace

std::string call_line(const char* name, int argc, char** argv)
{
    std::string line = name;
    for (int i = 1; i < argc; i++)
        line += std::string(" ") + argv[i];
    return line;
}

std::unique_ptr<sim::FlashWrites> flash_writes(const std::string& path, const std::string& who)
{
    const size_t slash = path.rfind('/');
    // Only the last component names the counter, so different paths ending in the same name share
    // one count.
    return std::make_unique<sim::FlashWrites>(sim_dir(), slash == std::string::npos ? path : path.substr(slash + 1),
                                              who);
}

bool in_sandbox(const char* name)
{
    struct stat st;
    if (stat((sim_dir() + "/log").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: stand-in runs only inside the player sandbox\n", name);
        return false;
    }
    return true;
}

bool log_call(const char* name, int argc, char** argv)
{
    if (!in_sandbox(name))
        return false;
    const std::string dir = sim_dir() + "/log";
    std::string line = call_line(name, argc, argv) + "\n";
    // A log that can't be opened doesn't stop the tool; only a missing folder does.
    FILE* f = fopen((dir + "/calls.log").c_str(), "a");
    if (f) {
        fputs(line.c_str(), f);
        fclose(f);
    }
    return true;
}

// Loops because a pipe may hand over less than was asked for, while callers take a short count as
// the end of input. An error after some bytes still answers -1, and the count so far is lost.
ssize_t read_full(int fd, uint8_t* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool parse_number(const char* text, uint64_t* value)
{
    // strtoull would accept "-1" and wrap it to the largest value, so a leading minus is refused
    // first.
    if (!text || !*text || *text == '-')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end)
        return false;
    *value = v;
    return true;
}

// Also cleans up after an open that failed halfway: descriptors not reached are still -1, and
// closing the store drops a lock still held on it.
NandDevice::~NandDevice()
{
    if (fd_ >= 0)
        close(fd_);
    if (oob_fd_ >= 0)
        close(oob_fd_);
}

bool NandDevice::open(const char* tool, const std::string& path, const std::string& who)
{
    tool_ = tool;
    const char* slash = strrchr(path.c_str(), '/');
    const std::string name = slash ? slash + 1 : path;
    fd_ = ::open(path.c_str(), O_RDWR);
    if (fd_ < 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, path.c_str(), strerror(errno));
        return false;
    }
    mtd_info_user info{};
    // The zero tests must come before the remainders, which would divide by zero. A missing
    // geometry key is caught here too, since info starts zeroed.
    if (!read_geometry(name, &info) || info.type != MTD_NANDFLASH || info.writesize == 0 || info.erasesize == 0 ||
        info.erasesize % info.writesize != 0 || info.size % info.erasesize != 0) {
        fprintf(stderr, "%s: %s is not a NAND device\n", tool, path.c_str());
        return false;
    }
    size_ = info.size;
    erase_size_ = info.erasesize;
    page_size_ = info.writesize;
    oob_size_ = info.oobsize;

    std::string store = sim_dir() + "/mtd/" + name + ".oob";
    // One spare area per page: 128 MiB in 2048-byte pages gives 65536 pages, and with 64 spare
    // bytes each the store takes 4 MiB.
    uint64_t oob_bytes = size_ / page_size_ * oob_size_;
    oob_fd_ = ::open(store.c_str(), O_RDWR | O_CREAT, 0644);
    // A new store starts erased, like the flash file. Tools that start together make it
    // once: under the store's lock, so that none erases what another has just programmed.
    struct stat st;
    // The size is read only once the lock is held, so it includes what another tool filled in
    // while this one waited.
    if (oob_fd_ < 0 || flock(oob_fd_, LOCK_EX) != 0 || fstat(oob_fd_, &st) != 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, store.c_str(), strerror(errno));
        return false;
    }
    // Fills from the current end, so a partly filled store is completed and existing bytes stay.
    // Growing it with ftruncate would give zeros, which programming could never turn back into
    // ones.
    if (static_cast<uint64_t>(st.st_size) < oob_bytes) {
        std::vector<uint8_t> erased(64 * 1024, 0xFF);
        for (uint64_t at = static_cast<uint64_t>(st.st_size); at < oob_bytes;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(erased.size(), oob_bytes - at));
            if (pwrite(oob_fd_, erased.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                fprintf(stderr, "%s: %s: %s\n", tool, store.c_str(), strerror(errno));
                return false;
            }
            at += n;
        }
    }
    flock(oob_fd_, LOCK_UN);
    writes_ = flash_writes(path, who);
    return true;
}

// The bytes a program leaves at offset: the new ones ANDed with what the file holds.
bool NandDevice::merge(int fd, uint64_t offset, const uint8_t* bytes, size_t len, std::vector<uint8_t>* out)
{
    out->assign(bytes, bytes + len);
    std::vector<uint8_t> old(len);
    if (pread(fd, old.data(), len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len)) {
        fprintf(stderr, "%s: read at 0x%llx failed\n", tool_, static_cast<unsigned long long>(offset));
        return false;
    }
    // Bits only go from 1 to 0: old 0xF0 with new 0x3C leaves 0x30.
    for (size_t i = 0; i < len; i++)
        (*out)[i] &= old[i];
    return true;
}

bool NandDevice::put(int fd, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    ssize_t w = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (w != static_cast<ssize_t>(bytes.size())) {
        fprintf(stderr, "%s: write at 0x%llx failed: %s\n", tool_, static_cast<unsigned long long>(offset),
                w < 0 ? strerror(errno) : "short write");
        return false;
    }
    return true;
}

// Both halves are read and merged before the counted step, then written together.
bool NandDevice::program(uint64_t offset, const uint8_t* data, const uint8_t* oob)
{
    if (offset % page_size_ != 0 || offset + page_size_ > size_) {
        fprintf(stderr, "%s: page at 0x%llx is outside the device\n", tool_, static_cast<unsigned long long>(offset));
        return false;
    }
    const bool with_oob = oob && oob_size_ != 0;
    // Divide before multiplying: with 2048-byte pages and 64 spare bytes, offset 6144 is page 3,
    // whose spare area starts at 192.
    const uint64_t oob_at = offset / page_size_ * oob_size_;
    std::vector<uint8_t> page, spare;
    if (!merge(fd_, offset, data, page_size_, &page) || (with_oob && !merge(oob_fd_, oob_at, oob, oob_size_, &spare)))
        return false;
    // A false answer means this write is to be dropped: nothing reaches the files, yet the caller
    // sees success. A configured kill ends the process inside next(), before any byte is written.
    if (!writes_->next())
        return true;
    return put(fd_, offset, page) && (!with_oob || put(oob_fd_, oob_at, spare));
}

bool NandDevice::erase(uint64_t offset)
{
    if (offset % erase_size_ != 0 || offset + erase_size_ > size_) {
        fprintf(stderr, "%s: block at 0x%llx is outside the device\n", tool_, static_cast<unsigned long long>(offset));
        return false;
    }
    const std::vector<uint8_t> erased(erase_size_, 0xFF);
    // Spare bytes of the whole block: 131072 / 2048 * 64 = 4096. Without a spare area this is
    // empty and the second write is skipped.
    const std::vector<uint8_t> erased_oob(static_cast<size_t>(erase_size_ / page_size_) * oob_size_, 0xFF);
    if (!writes_->next())
        return true;
    return put(fd_, offset, erased) && (erased_oob.empty() || put(oob_fd_, offset / page_size_ * oob_size_, erased_oob));
}

}  // namespace simtool
