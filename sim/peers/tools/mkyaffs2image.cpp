// mkyaffs2image.cpp: stand-in for the mkyaffs2image a firmware package carries: builds a
// YAFFS2 image of a folder for 2048-byte pages with a 64-byte spare area each.
//
//   mkyaffs2image DIR IMAGE [all-root]
//
// Every object (folder, file, symlink, device node) is a header chunk followed, for a file,
// by its data chunks; each chunk's spare area starts with its tags (sequence number, object
// id, chunk id, byte count). "all-root" gives every object owner and group 0. The three times
// of a header are the object's modification time, so the same folder gives the same image.
#include "flash_tool.h"
#include "program_usage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// Walks a folder depth first and streams its objects to IMAGE.new, which takes the final name only
// once all of it was written and closed without error. add_tree lists a folder and gives each
// entry to add_object, which writes the header and then goes back through add_tree for a folder or
// copies a file's data. An object takes its id before its contents are visited, so a folder's
// header stands before those of its entries. The first failure stops the walk and reaches main as
// false.
constexpr size_t kChunk = 2048;
constexpr size_t kSpare = 64;
constexpr uint32_t kSequence = 0x1000;  // the lowest sequence number a block may carry
// The top folder gets no header of its own: this id appears just as the parent of its direct
// entries.
constexpr uint32_t kRootId = 1;
constexpr uint32_t kFirstId = 0x101;
constexpr size_t kNameMax = 255;
// With a closing zero the link target fills 160 bytes, from offset 300 up to H_RDEV at 460.
constexpr size_t kAliasMax = 159;

enum ObjectType : uint32_t { OBJ_FILE = 1, OBJ_SYMLINK = 2, OBJ_DIRECTORY = 3, OBJ_SPECIAL = 5 };

// Object header fields (little-endian words at these offsets of the header chunk).
enum HeaderOffset : size_t {
    H_TYPE = 0, H_PARENT = 4, H_SUM = 8, H_NAME = 10, H_MODE = 268, H_UID = 272, H_GID = 276,
    H_ATIME = 280, H_MTIME = 284, H_CTIME = 288, H_SIZE_LOW = 292, H_EQUIV = 296, H_ALIAS = 300,
    H_RDEV = 460, H_SIZE_HIGH = 496, H_END = 512,
};

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class Image {
public:
    Image(FILE* out, bool all_root) : out_(out), all_root_(all_root) {}

    bool add_tree(const std::string& dir, uint32_t parent);

private:
    bool write_chunk(const uint8_t* data, uint32_t object, uint32_t chunk, uint32_t bytes);
    bool add_object(const std::string& path, const std::string& name, uint32_t parent);

    FILE* out_;
    bool all_root_;
    uint32_t next_id_ = kFirstId;
};

// Appends one record of 2048 + 64 bytes. Chunk 0 is an object's header and file data counts from
// 1; the spare bytes after the 16 of tags stay 0xFF.
bool Image::write_chunk(const uint8_t* data, uint32_t object, uint32_t chunk, uint32_t bytes)
{
    uint8_t spare[kSpare];
    memset(spare, 0xFF, sizeof spare);
    put32(spare + 0, kSequence);
    put32(spare + 4, object);
    put32(spare + 8, chunk);
    put32(spare + 12, bytes);
    if (fwrite(data, 1, kChunk, out_) != kChunk || fwrite(spare, 1, kSpare, out_) != kSpare) {
        fprintf(stderr, "mkyaffs2image: write error: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool Image::add_object(const std::string& path, const std::string& name, uint32_t parent)
{
    struct stat st;
    // lstat keeps a symlink as a link; stat would describe what it points to.
    if (lstat(path.c_str(), &st) != 0) {
        fprintf(stderr, "mkyaffs2image: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (name.size() > kNameMax) {
        fprintf(stderr, "mkyaffs2image: %s: name too long\n", path.c_str());
        return false;
    }
    uint32_t type = S_ISDIR(st.st_mode) ? OBJ_DIRECTORY : S_ISREG(st.st_mode) ? OBJ_FILE
                  : S_ISLNK(st.st_mode) ? OBJ_SYMLINK : OBJ_SPECIAL;
    const uint32_t id = next_id_++;

    uint8_t header[kChunk];
    // Bytes 512 to 2047 stay 0xFF. The zeroed part before them also supplies the name's closing
    // zero: a 255-byte name ends at offset 264 and H_MODE starts at 268.
    memset(header, 0xFF, sizeof header);
    memset(header, 0, H_END);
    put32(header + H_TYPE, type);
    put32(header + H_PARENT, parent);
    header[H_SUM] = header[H_SUM + 1] = 0xFF;
    memcpy(header + H_NAME, name.data(), name.size());
    put32(header + H_MODE, st.st_mode);
    put32(header + H_UID, all_root_ ? 0 : st.st_uid);
    put32(header + H_GID, all_root_ ? 0 : st.st_gid);
    put32(header + H_ATIME, static_cast<uint32_t>(st.st_mtime));
    put32(header + H_MTIME, static_cast<uint32_t>(st.st_mtime));
    put32(header + H_CTIME, static_cast<uint32_t>(st.st_mtime));
    put32(header + H_EQUIV, 0xFFFFFFFF);
    if (type == OBJ_FILE) {
        // A 5 GiB file (0x140000000) stores 0x40000000 here and 1 in the high word.
        put32(header + H_SIZE_LOW, static_cast<uint32_t>(st.st_size));
        put32(header + H_SIZE_HIGH, static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 32));
    } else if (type == OBJ_SYMLINK) {
        char alias[kAliasMax + 1] = {};
        // readlink cuts a long target without an error and adds no zero. The extra byte reveals
        // it: a target of 160 bytes or more gives 160, which is over kAliasMax and refused.
        ssize_t n = readlink(path.c_str(), alias, sizeof alias);
        if (n < 0 || static_cast<size_t>(n) > kAliasMax) {
            fprintf(stderr, "mkyaffs2image: %s: %s\n", path.c_str(), n < 0 ? strerror(errno) : "link too long");
            return false;
        }
        memcpy(header + H_ALIAS, alias, static_cast<size_t>(n));
    } else if (type == OBJ_SPECIAL) {
        put32(header + H_RDEV, static_cast<uint32_t>(st.st_rdev));
    }
    if (!write_chunk(header, id, 0, 0xFFFF))
        return false;

    if (type == OBJ_DIRECTORY)
        return add_tree(path, id);
    if (type != OBJ_FILE)
        return true;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "mkyaffs2image: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    uint8_t data[kChunk];
    bool ok = true;
    // A 5000-byte file gives chunks 1 and 2 of 2048 bytes and chunk 3 of 904. A 4096-byte file
    // gives two, then a read of nothing ends the loop; an empty file has just its header.
    for (uint32_t chunk = 1; ok; chunk++) {
        size_t got = 0;
        // read may return less than asked before the end of the file, so a chunk counts as the
        // last one only after read has returned 0.
        while (got < kChunk) {
            ssize_t r = read(fd, data + got, kChunk - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                ok = r == 0;
                break;
            }
            got += static_cast<size_t>(r);
        }
        if (!ok) {
            fprintf(stderr, "mkyaffs2image: %s: %s\n", path.c_str(), strerror(errno));
            break;
        }
        if (got == 0)
            break;
        const bool last = got < kChunk;
        if (last)
            memset(data + got, 0xFF, kChunk - got);
        ok = write_chunk(data, id, chunk, static_cast<uint32_t>(got));
        if (last)
            break;
    }
    close(fd);
    return ok;
}

bool Image::add_tree(const std::string& dir, uint32_t parent)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        fprintf(stderr, "mkyaffs2image: %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    // Closed before the entries are visited, so a deep tree doesn't hold one open folder per
    // level.
    closedir(d);
    // readdir's order depends on the file system; sorting fixes the ids and the order of the
    // chunks.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (!add_object(dir + "/" + name, name, parent))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage = "usage: mkyaffs2image DIR IMAGE [all-root]\n";
    sim::answer_help(argc, argv, usage);
    if (!simtool::log_call("mkyaffs2image", argc, argv))
        return 126;
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "all-root") != 0))
        sim::usage_exit(usage, 2);
    std::string dir = argv[1];
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "mkyaffs2image: %s is not a folder\n", argv[1]);
        return 1;
    }
    std::string tmp = std::string(argv[2]) + ".new";
    FILE* out = fopen(tmp.c_str(), "wb");
    if (!out) {
        fprintf(stderr, "mkyaffs2image: %s: %s\n", tmp.c_str(), strerror(errno));
        return 1;
    }
    Image image(out, argc == 4);
    bool ok = image.add_tree(dir, kRootId);
    // fclose comes first in the expression so that it runs even after a failure; it also reports
    // buffered writes that fail at the last flush.
    ok = fclose(out) == 0 && ok;
    // On failure an IMAGE from an earlier run stays as it was, since the output went to the .new
    // file.
    if (!ok || rename(tmp.c_str(), argv[2]) != 0) {
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}
