// flash_tool.cpp: the NAND device, spare-area store and call log of the flash tool stand-ins.
#include "flash_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace simtool {

// Imitates a NAND chip with two files: the one at the opened path holds the pages, and NAME.oob in
// the mtd folder below this directory holds their spare bytes. A successful open must come first,
// since it loads the geometry that program and erase use to check offsets and find the spare
// bytes. Both then go through rewrite, where programming can only clear bits and erasing sets them
// all again. The call log and number parser serve the tools' command lines.
std::string sim_dir()
{
    const char* dir = getenv("PLAYER_SIM_DIR");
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
    // Stops at the first entry that is not a word and a number; unknown words are skipped. A field
    // that is not listed keeps the caller's value, and open passes zeros, so a missing page or
    // block size is refused there.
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

bool log_call(const char* name, int argc, char** argv)
{
    std::string dir = sim_dir() + "/log";
    struct stat st;
    // The log folder doubles as the sign of the sandbox, so a tool must stop when this answers
    // false. Failing to open calls.log itself is not an error.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: stand-in runs only inside the player sandbox\n", name);
        return false;
    }
    std::string line = name;
    for (int i = 1; i < argc; i++)
        line += std::string(" ") + argv[i];
    line += "\n";
    FILE* f = fopen((dir + "/calls.log").c_str(), "a");
    if (f) {
        fputs(line.c_str(), f);
        fclose(f);
    }
    return true;
}

bool parse_number(const char* text, uint64_t* value)
{
    // A minus is refused up front because strtoull would wrap it to a large value. Base 0 accepts
    // "0x20000" as 131072, while "12k" fails on the leftover letter. *value is untouched on
    // failure.
    if (!text || !*text || *text == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end)
        return false;
    *value = v;
    return true;
}

// Also closes what an open that failed halfway left behind, as open returns without closing
// anything.
NandDevice::~NandDevice()
{
    if (fd_ >= 0)
        close(fd_);
    if (oob_fd_ >= 0)
        close(oob_fd_);
}

bool NandDevice::open(const char* tool, const std::string& path)
{
    // Only the pointer is kept for later messages, so the caller's string must outlive the device.
    tool_ = tool;
    const char* slash = strrchr(path.c_str(), '/');
    const std::string name = slash ? slash + 1 : path;
    fd_ = ::open(path.c_str(), O_RDWR);
    if (fd_ < 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, path.c_str(), strerror(errno));
        return false;
    }
    mtd_info_user info{};
    // The zero tests come before the remainders, which would otherwise divide by zero. A spare
    // size of 0 is allowed.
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
    // One spare record per page: 134217728 bytes in pages of 2048 make 65536 pages, and at 64
    // spare bytes each the store needs 4194304 bytes.
    uint64_t oob_bytes = size_ / page_size_ * oob_size_;
    oob_fd_ = ::open(store.c_str(), O_RDWR | O_CREAT, 0644);
    struct stat st;
    if (oob_fd_ < 0 || fstat(oob_fd_, &st) != 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, store.c_str(), strerror(errno));
        return false;
    }
    // A new store starts erased, like the flash file.
    if (static_cast<uint64_t>(st.st_size) < oob_bytes) {
        std::vector<uint8_t> erased(64 * 1024, 0xFF);
        // Filling starts at the current end, so spare bytes already stored survive and a fill that
        // was cut short is completed by the next open.
        for (uint64_t at = static_cast<uint64_t>(st.st_size); at < oob_bytes;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(erased.size(), oob_bytes - at));
            if (pwrite(oob_fd_, erased.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                fprintf(stderr, "%s: %s: %s\n", tool, store.c_str(), strerror(errno));
                return false;
            }
            at += n;
        }
    }
    return true;
}

// Reads what the file holds, merges, writes back.
bool NandDevice::rewrite(int fd, uint64_t offset, const uint8_t* bytes, size_t len, bool and_old)
{
    std::vector<uint8_t> buf(bytes, bytes + len);
    if (and_old) {
        std::vector<uint8_t> old(len);
        // A short read counts as a failure, so the file must already hold the whole range.
        if (pread(fd, old.data(), len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len)) {
            fprintf(stderr, "%s: read at 0x%llx failed\n", tool_, static_cast<unsigned long long>(offset));
            return false;
        }
        // Like real NAND, programming turns ones into zeros only: 0x3C over an old 0xF0 leaves
        // 0x30.
        for (size_t i = 0; i < len; i++)
            buf[i] &= old[i];
    }
    ssize_t w = pwrite(fd, buf.data(), len, static_cast<off_t>(offset));
    if (w != static_cast<ssize_t>(len)) {
        fprintf(stderr, "%s: write at 0x%llx failed: %s\n", tool_, static_cast<unsigned long long>(offset),
                w < 0 ? strerror(errno) : "short write");
        return false;
    }
    return true;
}

// Takes exactly one page; data must hold page_size_ bytes and a non-null oob must hold oob_size_
// bytes. The page is written first, so a failure on the spare bytes leaves it programmed.
bool NandDevice::program(uint64_t offset, const uint8_t* data, const uint8_t* oob)
{
    if (offset % page_size_ != 0 || offset + page_size_ > size_) {
        fprintf(stderr, "%s: page at 0x%llx is outside the device\n", tool_, static_cast<unsigned long long>(offset));
        return false;
    }
    if (!rewrite(fd_, offset, data, page_size_, true))
        return false;
    // The page number selects the spare record: with pages of 2048 and 64 spare bytes, offset 4096
    // is page 2 and its record starts at 128. A null oob leaves the record as it was.
    return !oob || oob_size_ == 0 || rewrite(oob_fd_, offset / page_size_ * oob_size_, oob, oob_size_, true);
}

bool NandDevice::erase(uint64_t offset)
{
    if (offset % erase_size_ != 0 || offset + erase_size_ > size_) {
        fprintf(stderr, "%s: block at 0x%llx is outside the device\n", tool_, static_cast<unsigned long long>(offset));
        return false;
    }
    std::vector<uint8_t> erased(erase_size_, 0xFF);
    // Merging is off here, since an AND with the old bytes could never bring a cleared bit back to
    // one.
    if (!rewrite(fd_, offset, erased.data(), erased.size(), false))
        return false;
    // Covers the spare records of the whole block: 131072 / 2048 = 64 pages, times 64 bytes, is
    // 4096.
    size_t oob = static_cast<size_t>(erase_size_ / page_size_) * oob_size_;
    return oob == 0 || rewrite(oob_fd_, offset / page_size_ * oob_size_, erased.data(), oob, false);
}

}  // namespace simtool
