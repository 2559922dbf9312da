// package.h: access to a firmware package (a plain or LZMA tar read through shell pipelines
// and libtar), the flash copies with their byte sums, and the small lookups the flash
// installations share.
#ifndef INSTALLER_PACKAGE_H
#define INSTALLER_PACKAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

// What a member is as the installer takes it. Only a regular member of less than 4 GiB can be
// taken whole: tar gives nothing for a link under its own name, and the flash tables hold 32
// bits. (A package with a sparse member is refused by the walk as a whole.)
enum class MemberKind : uint8_t { Regular, HardLink, SymLink, TooLarge, Other };

// One "package2" member of a package.
struct package_member {
    char name[128];
    uint32_t size;
    MemberKind kind = MemberKind::Regular;
};

// The NAND installation keeps this many "package2" members.
constexpr int PACKAGE_MEMBERS_MAX = 10;

const char* get_mount_point(int kind);
uint32_t get_mtd_erasesize(const char* path, const char* key);
int get_mtd_info(const char* name, uint32_t* erase_size, uint32_t* page_size, uint32_t* size);
const char* get_tar_option(int lzma);
const char* get_unlzma_pipe(int lzma);
uint32_t swap32(uint32_t value);

// Swaps the six 32-bit words of a flash table's firmware entry (version, target address,
// offset, length, paddings, checksum) between big-endian and the processor's order; the
// NOR and NAND tables share that part of their entries.
template <class Entry>
void swap_entry_words(Entry& e)
{
    e.version = swap32(e.version);
    e.target_address = swap32(e.target_address);
    e.offset = swap32(e.offset);
    e.length = swap32(e.length);
    e.paddings = swap32(e.paddings);
    e.checksum = swap32(e.checksum);
}

// Positioned I/O on a descriptor (flash devices go through the device seam).
int write_at(int fd, uint64_t offset, const void* buf, int len);
int read_at(int fd, uint64_t offset, void* buf, int len);

uint32_t get_checksum(const char* buf, uint32_t len);
uint32_t get_checksum_from_fd(int fd, uint64_t offset, uint32_t len);

// Copies into an open flash device; 0 or INSTALL_FAILED.
int update_image_from_file(int flash_fd, uint64_t offset, const char* path, uint32_t* sum, uint32_t* count);
int update_image_from_file_region(int flash_fd, uint64_t flash_offset, const char* path, uint64_t file_offset,
                                  uint32_t len, uint32_t* sum, uint32_t* count);

// Whether a member of that kind can be an image; if not, prints why and sets the reason.
bool member_usable(const char* name, MemberKind kind);

// A member name as an operand of tar, quoted for the shell: tar reads backslash escapes in the
// names it is given, so each backslash is doubled and tar looks for exactly this path. It is
// meant to follow "--", so that no name is read as an option.
std::string tar_member_operand(const char* name);

// Tar streams: tar_fd is a readable package stream, read strictly forward. The caller
// keeps the descriptor and closes it (PackageStream does).
// Members are found by their exact path. exact: the member must hold exactly len bytes (one
// that holds more is refused, not cut); a member that cannot be taken whole is refused.
int update_image_from_tarfd(int flash_fd, int tar_fd, uint64_t offset, int len, const char* name, uint32_t* sum,
                            bool exact = false);
int tar_get_filesize(int tar_fd, const char* name, uint32_t* size);
// One pass over the stream for several members: found[i], sizes[i] and kinds[i] for names[i]
// (the first member of that name). With seen, the whole stream is read and seen[i] counts
// the members of that name; the walk stops early at a wanted member of 4 GiB or more (its
// kind says so). Fails when the stream does not read as a tar archive as tar reads it (a
// broken header or record, a stream that ends inside a block or a member).
int tar_get_filesizes(int tar_fd, const char* const* names, int count, uint32_t* sizes, bool* found,
                      int* seen = nullptr, MemberKind* kinds = nullptr);
// Fills at most capacity entries; more members, a path too long for an entry, a member
// of 4 GiB or more (its size does not fit an entry), or a stream that does not read as a tar
// archive as tar reads it fail.
int tar_get_all_filesize(int tar_fd, package_member* list, int capacity);
int lookup_file_size(int count, const package_member* list, const char* key, uint32_t* size);
// The member whose path is exactly name: 0 with its size, -1 when none is, or the number of
// members of that name when it is stored more than once. With nested, the number of members
// inside a folder of that name (path name + "/..."), which tar writes along with the member.
// With kind, what the member of that name is.
int find_member_size(int count, const package_member* list, const char* name, uint32_t* size, int* nested = nullptr,
                     MemberKind* kind = nullptr);

int remove_file(const char* path);
char* extract_member_to_dir(const char* dir, const char* package, const char* member, char* path, int path_len,
                            struct stat* st);
char* get_model_string(const char* tool, const char* argument, char* buf, int len);

// Formats a shell command into buf; a command that does not fit is refused (false, with an
// error line) rather than run cut short. Values must already be quoted with shell_quote.
bool format_command(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Runs a command line through the shell like my_system, except that a pipeline fails when
// any of its stages fails, not only the last one (the shell has no pipefail). A stage ended
// by SIGPIPE, because the stage after it stopped reading, is no failure of its own: that
// stage's status tells. Answers my_system's status, or 1 << 8 for a failed earlier stage.
int run_pipeline(const char* command);

// The command whose output is the package's tar stream: dd of the local file, wget of
// the URL, or dd of the NAND copy, each followed by unlzma for an LZMA package.
bool package_stream_command(char* buf, size_t size, const char* package, const char* url);

// A package stream opened with popen; closes (and reaps) it when it goes.
class PackageStream {
public:
    // Prints "command: ..." and starts the command.
    explicit PackageStream(const char* command);
    ~PackageStream();
    PackageStream(const PackageStream&) = delete;
    PackageStream& operator=(const PackageStream&) = delete;

    int fd() const { return fd_; }

private:
    FILE* pipe_ = nullptr;
    int fd_ = -1;
};

#endif
