// mtd.cpp: MTD flash devices of the simulated player. The flash is a regular file (erased
// bytes are 0xFF) and its geometry is read from the side file sim_dir()/mtd/<name>.
#include "sim.h"
#include "tools/flash_writes.h"

#include <cerrno>
#include <errno.h>  // program_invocation_short_name
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <unistd.h>

namespace sim {
namespace {

struct Geometry {
    uint32_t type = 0;  // MTD_NORFLASH (3) or MTD_NANDFLASH (4); 0 when unknown
    uint64_t size = 0;
    uint32_t erasesize = 0;
    uint32_t writesize = 0;
    uint32_t oobsize = 0;
};

// Side file lines: "type 3", "size 8388608", "erasesize 65536", "writesize 1", "oobsize 0".
bool read_geometry(const std::string& name, Geometry* g)
{
    std::string path = sim_dir() + "/mtd/" + name;
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char key[32];
    uint64_t value;
    while (fscanf(f, "%31s %" SCNi64, key, &value) == 2) {
        if (!strcmp(key, "type"))
            g->type = static_cast<uint32_t>(value);
        else if (!strcmp(key, "size"))
            g->size = value;
        else if (!strcmp(key, "erasesize"))
            g->erasesize = static_cast<uint32_t>(value);
        else if (!strcmp(key, "writesize"))
            g->writesize = static_cast<uint32_t>(value);
        else if (!strcmp(key, "oobsize"))
            g->oobsize = static_cast<uint32_t>(value);
    }
    fclose(f);
    return g->type != 0 && g->size != 0;
}

class MtdNode : public Node {
public:
    MtdNode(std::string path, const std::string& name, bool has_geometry, const Geometry& g)
        : path_(std::move(path)), has_geometry_(has_geometry), geometry_(g),
          writes_(sim_dir(), name, std::string(program_invocation_short_name) + " " + path_)
    {
    }

    ~MtdNode() override
    {
        if (writes_.counting())
            log_line("mtd", "close %s after %" PRIu64 " writes", path_.c_str(), writes_.count());
    }

    // Like the MTD drivers, a write never grows the device: it stops at the end. Every write
    // counts on the player's one flash write counter (power cuts and dropped writes).
    ssize_t write(int fd, const void* buf, size_t len) override
    {
        if (!writes_.next())
            return static_cast<ssize_t>(len);
        if (!has_geometry_)
            return ::write(fd, buf, len);
        off_t pos = ::lseek(fd, 0, SEEK_CUR);
        if (pos < 0)
            return -1;
        uint64_t at = static_cast<uint64_t>(pos);
        if (len > 0 && at >= geometry_.size) {
            log_line("mtd", "write %s at 0x%" PRIx64 " beyond the end", path_.c_str(), at);
            errno = ENOSPC;
            return -1;
        }
        if (len > geometry_.size - at)
            len = static_cast<size_t>(geometry_.size - at);
        return ::write(fd, buf, len);
    }

    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request != MEMGETINFO) {
            log_line("mtd", "ioctl 0x%lx %s refused", request, path_.c_str());
            errno = ENOTTY;
            return -1;
        }
        // Only the character device answers; a block device or a file without geometry does not.
        if (!has_geometry_ || path_.rfind("/dev/mtd/", 0) != 0) {
            errno = ENOTTY;
            return -1;
        }
        mtd_info_user info{};
        info.type = static_cast<__u8>(geometry_.type);
        info.flags = geometry_.type == MTD_NANDFLASH ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        info.size = static_cast<__u32>(geometry_.size);
        info.erasesize = geometry_.erasesize;
        info.writesize = geometry_.writesize;
        info.oobsize = geometry_.oobsize;
        memcpy(arg, &info, sizeof info);
        log_line("mtd", "MEMGETINFO %s type %u size 0x%" PRIx64, path_.c_str(), geometry_.type, geometry_.size);
        return 0;
    }

private:
    std::string path_;
    bool has_geometry_;
    Geometry geometry_;
    FlashWrites writes_;
};

}  // namespace

std::unique_ptr<Node> open_mtd(const char* path, int flags, mode_t mode, int* fd)
{
    const char* slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    Geometry g;
    bool has_geometry = read_geometry(name, &g);
    // Synchronous writes are not passed on: a power cut here is a killed process, and what a
    // write left in the host's page cache survives it, so a commit to the host's disk for
    // each small write (the installers write NOR flash 512 bytes at a time) would buy nothing.
    *fd = open(path, flags & ~(O_CREAT | O_TRUNC | O_SYNC | O_DSYNC), mode);
    if (*fd < 0)
        return nullptr;
    return std::make_unique<MtdNode>(path, name, has_geometry, g);
}

}  // namespace sim
