// package.cpp: package access: shell pipelines and libtar streams over the package, flash
// copies with byte sums, positioned I/O and the MTD lookups.
#include "package.h"

#include "devio.h"
#include "installer.h"
#include "shell.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <libtar.h>
#include <memory>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int BLOCK = T_BLOCKSIZE;  // copies move one tar block at a time

ssize_t read_retry(int fd, void* buf, size_t len)
{
    ssize_t r;
    do
        r = read(fd, buf, len);
    while (r < 0 && errno == EINTR);
    return r;
}

// libtar reads whole blocks: a pipe delivers whatever wget or unlzma wrote last, so gather
// a block from as many reads as it takes. Answers a short count only at the stream's end.
ssize_t read_block(int fd, void* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read_retry(fd, static_cast<char*>(buf) + got, len - got);
        if (r < 0)
            return got ? static_cast<ssize_t>(got) : -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The descriptor belongs to the caller (usually a popen stream that pclose must close).
int keep_open(int) { return 0; }

tartype_t stream_type = {reinterpret_cast<openfunc_t>(open), keep_open, read_block,
                         reinterpret_cast<writefunc_t>(write)};


// tar_close leaves the long-name buffers of the last header read to the next th_read.
void close_tar(TAR* t)
{
    free(t->th_buf.gnu_longname);
    free(t->th_buf.gnu_longlink);
    t->th_buf.gnu_longname = nullptr;
    t->th_buf.gnu_longlink = nullptr;
    tar_close(t);
}

using TarHandle = std::unique_ptr<TAR, decltype(&close_tar)>;

TarHandle open_tar(int fd)
{
    TAR* t = nullptr;
    if (tar_fdopen(&t, fd, nullptr, &stream_type, O_RDONLY, 2, TAR_GNU) != 0)
        t = nullptr;
    return TarHandle(t, close_tar);
}

// A number field of a tar header in the form the writers use: leading blanks, one or more octal
// digits, then only NULs and blanks to the field's end; or, where allowed, GNU's base-256
// form (a first byte of 0x80: positive). False for anything else, or a value past max.
bool header_number(const char* field, size_t width, bool base256, uint64_t max, uint64_t* value)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(field);
    uint64_t v = 0;
    if (p[0] == 0x80) {
        if (!base256)
            return false;
        for (size_t i = 1; i < width; i++) {
            if (v >> 56)
                return false;
            v = v << 8 | p[i];
        }
    } else {
        size_t i = 0;
        while (i < width && p[i] == ' ')
            i++;
        const size_t digits = i;
        for (; i < width && p[i] >= '0' && p[i] <= '7'; i++) {
            if (v >> 61)
                return false;
            v = v << 3 | static_cast<uint64_t>(p[i] - '0');
        }
        if (i == digits)
            return false;
        for (; i < width; i++) {
            if (p[i] != '\0' && p[i] != ' ')
                return false;
        }
    }
    if (v > max)
        return false;
    *value = v;
    return true;
}

std::string field_text(const char* field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

// Whether path (as the walk gives it, trailing slashes dropped) is the member that tar takes
// for the operand name: tar drops an operand's trailing slashes too.
bool names_member(const char* name, const char* path)
{
    size_t length = strlen(name);
    while (length > 1 && name[length - 1] == '/')
        length--;
    return strncmp(name, path, length) == 0 && path[length] == '\0';
}

// Why a member path is not one the installer takes, or nullptr: tar strips a leading "/" and
// refuses to extract a name with a ".." component, and a name holds no NUL.
const char* path_problem(const std::string& path)
{
    if (path.empty())
        return "a member's name is empty";
    if (path.find('\0') != std::string::npos)
        return "a member's name holds a NUL";
    if (path[0] == '/')
        return "a member's name starts with '/'";
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (path.compare(at, slash - at, "..") == 0)
            return "a member's name has a '..' component";
        at = slash + 1;
    }
    return nullptr;
}

// Reads a tar stream member by member. It takes only the forms whose meaning to GNU tar is
// plain, the forms that GNU tar, Python's tarfile, bsdtar and mkpackage write for regular
// files, folders and links, and reads them exactly as tar does; at the first header outside
// them it refuses the whole package (naming the block and the reason), as it does a stream
// tar itself fails on. The accepted form:
// - every header has the POSIX ("ustar" "00") or the GNU ("ustar  ") magic, a checksum in
//   octal that matches the unsigned or signed byte sum, and mode, uid, gid, size and mtime
//   fields that are octal numbers (uid, gid, size and mtime also positive base-256), uid and
//   gid below 2^32, size and mtime below 2^63;
// - its type is a regular file (0, NUL), a hard link (1), a symbolic link (2) or a folder (5),
//   the last three without data (a contiguous file, 7, tar lists as a kind of its own); each may follow at most one GNU long name (L), one long
//   link name (K, a link's only) and one pax header (x), in any order, which a member must
//   follow; a long name record is its text and one NUL;
// - a pax header is whole "LENGTH KEY=VALUE\n" records, each key once, of path, linkpath (a
//   link's only), size (a regular file's only), mtime, atime, ctime, uid, gid, uname, gname or
//   comment, numbers in decimal (times with a fraction), never a path beside a long name;
// - a path (the long name, else the ustar prefix and name; a pax path overrides) is not
//   empty, starts with no "/", has no ".." component and no NUL, and ends in "/" only for a
//   folder; trailing slashes are dropped; a hard link's target is held to the same;
// - an all-zero block ends the archive, also a lone one (tar stops there with a warning), but
//   tar first reads the header after it: a long name or pax header there that breaks off or a
//   header outside the form still fails it, one whose checksum does not match does not;
// - a stream that ends inside a block or a member, a long name or pax header of more than
//   1 MiB, fails.
// Everything else (sparse members, global, volume and multi-volume headers, devices, V7
// headers, ...) refuses the package. libtar reads the blocks.
class TarReader {
public:
    explicit TarReader(int fd) : tar_(open_tar(fd)) {}

    bool ok() const { return tar_ != nullptr; }

    // The next member; false at the end of the archive, or when the stream does not read as a
    // tar archive in the accepted form (failed() then says so, with the reason set).
    bool next()
    {
        if (ended_ || failed_)
            return false;
        std::string long_name, long_link;
        bool has_long_name = false, has_long_link = false, has_pax = false;
        Records local;
        // After a lone zero block tar reads one more header, with the records before it, and
        // ends the archive there; what it cannot read on the way fails it all the same.
        bool past_zero = false;
        for (;;) {
            unsigned char block[BLOCK];
            ssize_t n = tar_block_read(tar_.get(), block);
            if (n == 0 && blocks_ == 0)
                return fail("the stream is empty");  // tar: not a tar archive
            // Past a lone zero block, the end of the stream, a second zero block or a header
            // that does not check ends the archive.
            if (n == 0 && (past_zero || !(has_long_name || has_long_link || has_pax)))
                return end();
            if (n == 0)
                return refuse("the stream ends after a long name or pax header");
            if (past_zero && n != BLOCK)
                return end();
            if (n != BLOCK)
                return fail("the stream ends inside a header block");
            blocks_++;
            if (std::all_of(block, block + BLOCK, [](unsigned char c) { return c == 0; })) {
                if (past_zero)
                    return end();
                if (has_long_name || has_long_link || has_pax)
                    return refuse("a zero block follows a long name or pax header");
                past_zero = true;
                continue;
            }
            tar_header h{};
            memcpy(&h, block, BLOCK);
            uint64_t recorded = 0;
            if (!header_number(h.chksum, sizeof h.chksum, false, UINT64_MAX, &recorded))
                return refuse("a header's checksum is not an octal number");
            if (!checksum_ok(block, recorded))
                return past_zero ? end() : fail("a header's checksum does not match");
            const bool posix = memcmp(block + kMagic, "ustar\0" "00", 8) == 0;
            if (!posix && memcmp(block + kMagic, "ustar  ", 8) != 0)
                return refuse("a header has neither the POSIX nor the GNU magic");
            uint64_t size = 0, number = 0;
            if (!header_number(h.mode, sizeof h.mode, false, UINT64_MAX, &number) ||
                !header_number(h.uid, sizeof h.uid, true, UINT32_MAX, &number) ||
                !header_number(h.gid, sizeof h.gid, true, UINT32_MAX, &number) ||
                !header_number(h.mtime, sizeof h.mtime, true, INT64_MAX, &number))
                return refuse("a header's mode, owner or time is not a number");
            if (!header_number(h.size, sizeof h.size, true, INT64_MAX, &size))
                return refuse("a header's size is not a number below 2^63");
            if (h.typeflag == GNU_LONGNAME_TYPE || h.typeflag == GNU_LONGLINK_TYPE) {
                const bool name = h.typeflag == GNU_LONGNAME_TYPE;
                if (!past_zero && (name ? has_long_name : has_long_link))
                    return refuse("a member has two long name records");
                // tar takes the record's whole blocks and the text up to the first NUL in
                // them; the form is the text and one NUL, so that nothing runs on.
                std::string text;
                if (size > kMaxRecords || !read_data((size + BLOCK - 1) / BLOCK * BLOCK, &text))
                    return fail("a long name record breaks off or is too long");
                if (past_zero)
                    continue;
                if (size < 2 || text[size - 1] != '\0' || strnlen(text.data(), size) != size - 1)
                    return refuse("a long name record is not its text and one NUL");
                text.resize(size - 1);
                (name ? long_name : long_link) = text;
                (name ? has_long_name : has_long_link) = true;
                continue;
            }
            if (h.typeflag == 'x') {
                std::string data;
                if (!past_zero && has_pax)
                    return refuse("a member has two pax headers");
                if (size > kMaxRecords || !read_data(size, &data))
                    return fail("a pax header breaks off or is too long");
                // tar reads a member's own pax records only with the member.
                if (past_zero)
                    continue;
                if (const char* why = pax_records(data, &local))
                    return refuse(why);
                has_pax = true;
                continue;
            }
            // Past a lone zero block too: tar reads a global or volume header there.
            if (h.typeflag != REGTYPE && h.typeflag != AREGTYPE && h.typeflag != LNKTYPE && h.typeflag != SYMTYPE &&
                h.typeflag != DIRTYPE)
                return refuse("a header's type is not a file, link or folder");
            if (past_zero)
                return end();
            const bool regular = h.typeflag == REGTYPE || h.typeflag == AREGTYPE;
            const bool link = h.typeflag == LNKTYPE || h.typeflag == SYMTYPE;
            if (has_long_link && !link)
                return refuse("a long link name precedes a member that is no link");
            if (has_long_name) {
                path_ = long_name;
            } else {
                path_.clear();
                if (posix && h.prefix[0])
                    path_ = field_text(h.prefix, sizeof h.prefix) + "/";
                path_ += field_text(h.name, sizeof h.name);
            }
            link_ = has_long_link ? long_link : field_text(h.linkname, sizeof h.linkname);
            for (const auto& [key, value] : local) {
                if (key == "path") {
                    if (has_long_name)
                        return refuse("a pax path and a long name name one member");
                    path_ = value;
                } else if (key == "linkpath") {
                    if (has_long_link || !link)
                        return refuse("a pax linkpath beside a long link name or for no link");
                    link_ = value;
                } else if (key == "size") {
                    if (!regular)
                        return refuse("a pax size for a member that holds no data");
                    decimal(value, INT64_MAX, &size);  // checked with the records
                }
            }
            if (const char* why = path_problem(path_))
                return refuse(why);
            if (path_.back() == '/' && h.typeflag != DIRTYPE)
                return refuse("a member that is no folder has a name ending in '/'");
            if (link && (link_.empty() || link_.find('\0') != std::string::npos))
                return refuse("a link's target is empty or holds a NUL");
            if (h.typeflag == LNKTYPE) {
                if (const char* why = path_problem(link_))
                    return refuse(why);
            }
            if (!regular && size != 0)
                return refuse("a link or folder holds data");
            while (path_.size() > 1 && path_.back() == '/')
                path_.pop_back();
            stored_ = size;
            if (h.typeflag == LNKTYPE)
                kind_ = MemberKind::HardLink;
            else if (h.typeflag == SYMTYPE)
                kind_ = MemberKind::SymLink;
            else if (h.typeflag == DIRTYPE)
                kind_ = MemberKind::Other;
            else
                kind_ = size > UINT32_MAX ? MemberKind::TooLarge : MemberKind::Regular;
            return true;
        }
    }

    // Whether the walk stopped at a stream that does not read as a tar archive in the
    // accepted form.
    bool failed() const { return failed_; }

    const char* path() const { return path_.c_str(); }
    const std::string& link() const { return link_; }
    MemberKind kind() const { return kind_; }
    // The bytes stored for the member: for a regular member, what tar extracts; else 0.
    uint64_t size() const { return stored_; }

    // Reads past the member's data.
    bool skip()
    {
        unsigned char block[BLOCK];
        for (uint64_t blocks = (stored_ + BLOCK - 1) / BLOCK; blocks > 0; blocks--) {
            if (!read_block(block))
                return fail("the stream ends inside a member");
        }
        return true;
    }

    // One block of the member's data.
    bool read_block(unsigned char* block)
    {
        if (tar_block_read(tar_.get(), block) != BLOCK)
            return false;
        blocks_++;
        return true;
    }

private:
    using Records = std::vector<std::pair<std::string, std::string>>;

    // Long names and pax headers are read whole; larger ones refuse the package.
    static constexpr uint64_t kMaxRecords = 1u << 20;
    // The magic and version fields, 8 bytes: "ustar\0" "00" (POSIX) or "ustar  \0" (GNU).
    static constexpr size_t kMagic = offsetof(tar_header, magic);

    // The end of the archive: no member follows.
    bool end()
    {
        ended_ = true;
        return false;
    }

    // A stream tar itself fails on.
    bool fail(const char* why)
    {
        if (!failed_) {
            failed_ = true;
            printf("ERROR: the package does not read as a tar archive at block %llu: %s!\n",
                   static_cast<unsigned long long>(blocks_), why);
            set_error_reason("Broken package at block %llu!", static_cast<unsigned long long>(blocks_));
        }
        return false;
    }

    // A header outside the form whose meaning is plain: the whole package is refused.
    bool refuse(const char* why)
    {
        if (!failed_) {
            failed_ = true;
            printf("ERROR: the package holds a tar header the installer does not take at block %llu: %s!\n",
                   static_cast<unsigned long long>(blocks_), why);
            set_error_reason("Unsupported package at block %llu!", static_cast<unsigned long long>(blocks_));
        }
        return false;
    }

    // The recorded checksum against the byte sum of the block with that field as blanks,
    // taken unsigned or signed as tar accepts either.
    static bool checksum_ok(const unsigned char* block, uint64_t recorded)
    {
        const size_t at = offsetof(tar_header, chksum);
        const size_t width = sizeof(tar_header::chksum);
        int64_t unsigned_sum = 0, signed_sum = 0;
        for (size_t i = 0; i < BLOCK; i++) {
            unsigned char c = i >= at && i < at + width ? ' ' : block[i];
            unsigned_sum += c;
            signed_sum += static_cast<signed char>(c);
        }
        return static_cast<int64_t>(recorded) == unsigned_sum || static_cast<int64_t>(recorded) == signed_sum;
    }

    // A pax number: decimal digits only, at most max.
    static bool decimal(const std::string& text, uint64_t max, uint64_t* value)
    {
        if (text.empty())
            return false;
        uint64_t v = 0;
        for (char c : text) {
            if (c < '0' || c > '9' || v > (max - static_cast<uint64_t>(c - '0')) / 10)
                return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        *value = v;
        return true;
    }

    // A pax time: decimal seconds, optionally with a fraction.
    static bool pax_time(const std::string& text)
    {
        uint64_t seconds = 0;
        const size_t dot = text.find('.');
        if (!decimal(text.substr(0, dot), INT64_MAX, &seconds))
            return false;
        if (dot == std::string::npos)
            return true;
        const std::string fraction = text.substr(dot + 1);
        return !fraction.empty() && fraction.find_first_not_of("0123456789") == std::string::npos;
    }

    bool read_data(uint64_t size, std::string* out)
    {
        unsigned char block[BLOCK];
        for (uint64_t left = size; left > 0;) {
            if (!read_block(block))
                return false;
            size_t n = left < BLOCK ? static_cast<size_t>(left) : BLOCK;
            out->append(reinterpret_cast<char*>(block), n);
            left -= n;
        }
        return true;
    }

    // A pax header's records in the accepted form: whole "LENGTH KEY=VALUE\n" records filling
    // the data, the length a decimal count of the whole record, each key once and known, its
    // value in the key's form. Answers why the records are not in that form, or nullptr.
    static const char* pax_records(const std::string& data, Records* out)
    {
        if (data.empty())
            return "a pax header holds no record";
        for (size_t at = 0; at < data.size();) {
            size_t p = at;
            uint64_t length = 0;
            for (; p < data.size() && data[p] >= '0' && data[p] <= '9'; p++) {
                if (length > data.size())
                    return "a pax record's length runs past its header";
                length = length * 10 + static_cast<uint64_t>(data[p] - '0');
            }
            if (p == at || data[at] == '0' || p == data.size() || data[p] != ' ')
                return "a pax record does not start with its length and a blank";
            if (length > data.size() - at || at + length <= p + 1)
                return "a pax record's length runs past its header";
            const size_t end = at + static_cast<size_t>(length);
            if (data[end - 1] != '\n')
                return "a pax record does not end in a newline";
            const size_t eq = data.find('=', p + 1);
            if (eq == std::string::npos || eq >= end - 1 || eq == p + 1)
                return "a pax record has no key";
            std::string key = data.substr(p + 1, eq - (p + 1));
            std::string value = data.substr(eq + 1, end - 1 - (eq + 1));
            if (key.find('\0') != std::string::npos)
                return "a pax record's key holds a NUL";
            for (const auto& record : *out) {
                if (record.first == key)
                    return "a pax header gives one key twice";
            }
            uint64_t number = 0;
            if (key == "size") {
                if (!decimal(value, INT64_MAX, &number))
                    return "a pax size is not a number below 2^63";
            } else if (key == "uid" || key == "gid") {
                if (!decimal(value, UINT32_MAX, &number))
                    return "a pax owner is not a number below 2^32";
            } else if (key == "mtime" || key == "atime" || key == "ctime") {
                if (!pax_time(value))
                    return "a pax time is not a number";
            } else if (key != "path" && key != "linkpath" && key != "uname" && key != "gname" && key != "comment") {
                return key.compare(0, 11, "GNU.sparse.") == 0 ? "a pax header describes a sparse member"
                                                               : "a pax header has a key the installer does not take";
            }
            out->emplace_back(std::move(key), std::move(value));
            at = end;
        }
        return nullptr;
    }

    TarHandle tar_;
    std::string path_, link_;
    MemberKind kind_ = MemberKind::Other;
    uint64_t stored_ = 0;
    uint64_t blocks_ = 0;
    bool ended_ = false, failed_ = false;
};

// Writes all of buf into the flash; a short write (the end of the device) is a failure.
bool write_flash(int fd, const void* buf, size_t len)
{
    ssize_t w = devio_write(fd, buf, len);
    if (w >= 0 && static_cast<size_t>(w) != len)
        errno = ENOSPC;
    return w >= 0 && static_cast<size_t>(w) == len;
}

uint32_t byte_sum(const unsigned char* p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += p[i];
    return sum;
}

}  // namespace

const char* get_mount_point(int kind)
{
    switch (kind) {
    case 1:
        return "/";
    case 2:
        return "/usr/local/Resource";
    case 4:
        return "/usr/local/etc";
    default:
        return "";
    }
}

uint32_t get_mtd_erasesize(const char* path, const char* key)
{
    FILE* f = fopen(path, "r");
    if (!f) {
        printf("ERROR: open %s failed!\n", path);
        return 0x20000;
    }
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        char* save = nullptr;
        const char* dev = strtok_r(line, " \n\r", &save);
        if (!dev || strcmp(dev, key) != 0)
            continue;
        strtok_r(nullptr, " \n\r", &save);  // size
        const char* erase = strtok_r(nullptr, " \n\r", &save);
        if (!erase)
            continue;
        fclose(f);
        return static_cast<uint32_t>(strtoul(erase, nullptr, 16));
    }
    fclose(f);
    return 0x20000;
}

int get_mtd_info(const char* name, uint32_t* erase_size, uint32_t* page_size, uint32_t* size)
{
    char dev[128];
    if (snprintf(dev, sizeof dev, "/dev/mtd/%s", name ? name : "0") >= static_cast<int>(sizeof dev)) {
        printf("ERROR: MTD name too long, %s!\n", name);
        set_error_reason("MTD name too long!");
        return INSTALL_FAILED;
    }
    int fd = devio_open(dev, O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("ERROR: open %s error.(%s)\n", dev, strerror(errno));
        set_error_reason("Open %s error!", dev);
        return INSTALL_FAILED;
    }
    mtd_info_user info{};
    if (devio_ioctl(fd, MEMGETINFO, &info) != 0) {
        printf("ERROR: get meminfo from %s error.(%s)\n", dev, strerror(errno));
        set_error_reason("Get meminfo from %s error!", dev);
        devio_close(fd);
        return INSTALL_FAILED;
    }
    devio_close(fd);
    if (info.type != MTD_NANDFLASH)
        return INSTALL_FAILED;
    if (erase_size)
        *erase_size = info.erasesize;
    if (page_size)
        *page_size = info.writesize;
    if (size)
        *size = info.size;
    return 0;
}

const char* get_tar_option(int lzma)
{
    return lzma == 0 ? "-xf" : lzma == 1 ? "-axf" : nullptr;
}

const char* get_unlzma_pipe(int lzma)
{
    return lzma == 0 ? "" : lzma == 1 ? "| unlzma" : nullptr;
}

uint32_t swap32(uint32_t value)
{
    return __builtin_bswap32(value);
}

int write_at(int fd, uint64_t offset, const void* buf, int len)
{
    if (devio_lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        printf("ERROR: lseek to %u error.(%s)\n", static_cast<uint32_t>(offset), strerror(errno));
        return INSTALL_FAILED;
    }
    ssize_t w = devio_write(fd, buf, static_cast<size_t>(len));
    if (w < 0) {
        printf("ERROR: write error!(%s)\n", strerror(errno));
        return INSTALL_FAILED;
    }
    return static_cast<int>(w);
}

int read_at(int fd, uint64_t offset, void* buf, int len)
{
    if (devio_lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        printf("ERROR: lseek to %u error.(%s)\n", static_cast<uint32_t>(offset), strerror(errno));
        return INSTALL_FAILED;
    }
    ssize_t r = devio_read(fd, buf, static_cast<size_t>(len));
    if (r < 0) {
        printf("ERROR: read error!(%s)\n", strerror(errno));
        return INSTALL_FAILED;
    }
    return static_cast<int>(r);
}

uint32_t get_checksum(const char* buf, uint32_t len)
{
    return byte_sum(reinterpret_cast<const unsigned char*>(buf), len);
}

uint32_t get_checksum_from_fd(int fd, uint64_t offset, uint32_t len)
{
    if (devio_lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        printf("%s: lseek to %llu error! (%s)\n", "get_checksum_from_fd", static_cast<unsigned long long>(offset),
               strerror(errno));
        return 0;
    }
    // Many blocks a read: the sum is the same, and a package copy of tens of megabytes is read
    // back in a thousand reads rather than a hundred thousand.
    unsigned char buf[64 * 1024];
    uint32_t sum = 0;
    while (len > 0) {
        ssize_t r = devio_read(fd, buf, len < sizeof buf ? len : sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // The data ended before len bytes: a sum of fewer bytes than asked is no answer.
            printf("%s: read from fd error!(%s)\n", "get_checksum_from_fd", r < 0 ? strerror(errno) : "end of data");
            return 0;
        }
        sum += byte_sum(buf, static_cast<size_t>(r));
        len -= static_cast<uint32_t>(r);
    }
    return sum;
}

int update_image_from_file(int flash_fd, uint64_t offset, const char* path, uint32_t* sum, uint32_t* count)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ERROR: error open %s.(%s)\n", path, strerror(errno));
        set_error_reason("Open %s error!", path);
        return INSTALL_FAILED;
    }
    int result = 0;
    if (devio_lseek(flash_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        printf("ERROR: lseek to %u error.(%s)\n", static_cast<uint32_t>(offset), strerror(errno));
        set_error_reason("lseek %s to 0x%x error!", path, static_cast<uint32_t>(offset));
        result = INSTALL_FAILED;
    } else {
        *sum = 0;
        *count = 0;
        unsigned char buf[BLOCK];
        for (;;) {
            ssize_t r = read_retry(fd, buf, sizeof buf);
            if (r == 0)
                break;
            if (r < 0) {
                printf("ERROR: error read image, %s, to buffer.(%s)\n", path, strerror(errno));
                set_error_reason("Read %s error!", path);
                result = INSTALL_FAILED;
                break;
            }
            if (!write_flash(flash_fd, buf, static_cast<size_t>(r))) {
                printf("ERROR: error write image, %s, to flash.(%s)\n", path, strerror(errno));
                set_error_reason("Write %s error!", path);
                result = INSTALL_FAILED;
                break;
            }
            *sum += byte_sum(buf, static_cast<size_t>(r));
            *count += static_cast<uint32_t>(r);
        }
    }
    close(fd);
    return result;
}

int update_image_from_file_region(int flash_fd, uint64_t flash_offset, const char* path, uint64_t file_offset,
                                  uint32_t len, uint32_t* sum, uint32_t* count)
{
    *sum = 0;
    *count = 0;
    if (len == 0)
        return 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("ERROR: error open %s.(%s)\n", path, strerror(errno));
        set_error_reason("Open %s error!", path);
        return INSTALL_FAILED;
    }
    int result = 0;
    if (lseek(fd, static_cast<off_t>(file_offset), SEEK_SET) < 0) {
        printf("ERROR: lseek to %u error.(%s)\n", static_cast<uint32_t>(file_offset), strerror(errno));
        set_error_reason("lseek %s to 0x%x error!", path, static_cast<uint32_t>(file_offset));
        result = INSTALL_FAILED;
    } else if (devio_lseek(flash_fd, static_cast<off_t>(flash_offset), SEEK_SET) < 0) {
        printf("ERROR: lseek to %u error.(%s)\n", static_cast<uint32_t>(flash_offset), strerror(errno));
        set_error_reason("lseek flash to 0x%x error!", static_cast<uint32_t>(flash_offset));
        result = INSTALL_FAILED;
    }
    unsigned char buf[BLOCK];
    while (result == 0 && len > 0) {
        ssize_t r = read_retry(fd, buf, len < sizeof buf ? len : sizeof buf);
        if (r <= 0) {
            // A file that ends before the region does is as much a failure as a read error.
            printf("ERROR: error read image, %s, to buffer.(%s)\n", path, r < 0 ? strerror(errno) : "end of file");
            set_error_reason("Read %s error!", path);
            result = INSTALL_FAILED;
            break;
        }
        len -= static_cast<uint32_t>(r);
        if (!write_flash(flash_fd, buf, static_cast<size_t>(r))) {
            printf("ERROR: error write image, %s, to flash.(%s)\n", path, strerror(errno));
            set_error_reason("Write %s error!", path);
            result = INSTALL_FAILED;
            break;
        }
        *sum += byte_sum(buf, static_cast<size_t>(r));
        *count += static_cast<uint32_t>(r);
    }
    close(fd);
    return result;
}

bool member_usable(const char* name, MemberKind kind)
{
    const char* what = kind == MemberKind::HardLink   ? "is a hard link"
                       : kind == MemberKind::SymLink  ? "is a symbolic link"
                       : kind == MemberKind::TooLarge ? "is 4 GiB or larger"
                       : kind == MemberKind::Other    ? "is not a regular file"
                                                      : nullptr;
    if (!what)
        return true;
    printf("ERROR: member %s %s: an image must be a regular member of less than 4 GiB!\n", name, what);
    set_error_reason("Member %s %s!", name, what);
    return false;
}

std::string tar_member_operand(const char* name)
{
    std::string escaped;
    for (const char* p = name; *p; p++) {
        if (*p == '\\')
            escaped += '\\';
        escaped += *p;
    }
    return shell_quote(escaped);
}

int update_image_from_tarfd(int flash_fd, int tar_fd, uint64_t offset, int len, const char* name, uint32_t* sum,
                            bool exact)
{
    TarReader tar(tar_fd);
    if (!tar.ok()) {
        printf("ERROR: tar_fdopen error.(%s)\n", strerror(errno));
        set_error_reason("open firmware package error!");
        return INSTALL_FAILED;
    }
    bool found = false;
    while (tar.next()) {
        if (names_member(name, tar.path())) {
            found = true;
            break;
        }
        if (!tar.skip()) {
            fprintf(stderr, "%s(): %s\n", "update_image_from_tarfd", strerror(errno ? errno : EIO));
            return INSTALL_FAILED;
        }
    }
    if (!found) {
        printf("ERROR: Can not find image, %s.\n", name);
        set_error_reason("%s not found!", name);
        return INSTALL_FAILED;
    }
    if (!member_usable(name, tar.kind()))
        return INSTALL_FAILED;
    // Copying past the member would write the next header into the flash.
    const uint64_t member_size = tar.size();
    if (len < 0 || static_cast<uint64_t>(len) > member_size || (exact && static_cast<uint64_t>(len) != member_size)) {
        printf("ERROR: image %s holds %llu bytes, not %d!\n", name, static_cast<unsigned long long>(member_size), len);
        set_error_reason(len >= 0 && static_cast<uint64_t>(len) < member_size ? "%s larger than planned!" : "%s too short!",
                         name);
        return INSTALL_FAILED;
    }
    if (devio_lseek(flash_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        printf("ERROR: lseek to %u error.(%s)\n", static_cast<uint32_t>(offset), strerror(errno));
        set_error_reason("lseek flash to 0x%x error!", static_cast<uint32_t>(offset));
        return INSTALL_FAILED;
    }
    *sum = 0;
    unsigned char buf[BLOCK];
    uint32_t remaining = static_cast<uint32_t>(len);
    while (remaining > 0) {
        errno = 0;
        if (!tar.read_block(buf)) {
            printf("ERROR: tar_block_read image, %s, error!(%s)\n", name, strerror(errno ? errno : EIO));
            set_error_reason("TAR block read %s error!", name);
            return INSTALL_FAILED;
        }
        uint32_t n = remaining < BLOCK ? remaining : BLOCK;
        if (!write_flash(flash_fd, buf, n)) {
            printf("ERROR: error write image, %s, to flash.(%s)\n", name, strerror(errno));
            set_error_reason("Write %s error!", name);
            return INSTALL_FAILED;
        }
        *sum += byte_sum(buf, n);
        remaining -= n;
    }
    return 0;
}

int tar_get_filesize(int tar_fd, const char* name, uint32_t* size)
{
    TarReader tar(tar_fd);
    if (!tar.ok()) {
        fprintf(stderr, "tar_open(): %s\n", strerror(errno));
        return INSTALL_FAILED;
    }
    while (tar.next()) {
        if (names_member(name, tar.path())) {
            if (!member_usable(name, tar.kind()))
                return INSTALL_FAILED;
            *size = static_cast<uint32_t>(tar.size());
            return 0;
        }
        if (!tar.skip()) {
            fprintf(stderr, "tar_get_filesize(): %s\n", strerror(errno ? errno : EIO));
            break;
        }
    }
    return INSTALL_FAILED;
}

int tar_get_filesizes(int tar_fd, const char* const* names, int count, uint32_t* sizes, bool* found, int* seen,
                      MemberKind* kinds)
{
    for (int i = 0; i < count; i++) {
        found[i] = false;
        if (seen)
            seen[i] = 0;
        if (kinds)
            kinds[i] = MemberKind::Regular;
    }
    TarReader tar(tar_fd);
    if (!tar.ok()) {
        fprintf(stderr, "tar_open(): %s\n", strerror(errno));
        return INSTALL_FAILED;
    }
    int left = count;
    while ((left > 0 || seen) && tar.next()) {
        bool too_large = false;
        for (int i = 0; i < count; i++) {
            if (!names_member(names[i], tar.path()))
                continue;
            if (seen)
                seen[i]++;
            if (!found[i]) {
                found[i] = true;
                sizes[i] = static_cast<uint32_t>(tar.size());
                if (kinds)
                    kinds[i] = tar.kind();
                too_large = tar.kind() == MemberKind::TooLarge;
                left--;
            }
        }
        // A wanted member of 4 GiB or more refuses the package: its data is not worth reading.
        if (too_large)
            return 0;
        if (!tar.skip()) {
            fprintf(stderr, "tar_get_filesizes(): %s\n", strerror(errno ? errno : EIO));
            return INSTALL_FAILED;
        }
    }
    return tar.failed() ? INSTALL_FAILED : 0;
}

int tar_get_all_filesize(int tar_fd, package_member* list, int capacity)
{
    char key[16];
    snprintf(key, sizeof key, "%s", "package2");
    const size_t key_len = strlen(key);
    TarReader tar(tar_fd);
    if (!tar.ok()) {
        fprintf(stderr, "tar_open(): %s\n", strerror(errno));
        return INSTALL_FAILED;
    }
    int count = 0;
    while (tar.next()) {
        const char* path = tar.path();
        if (strstr(path, key) && strlen(path) > key_len + 1) {
            if (count == capacity) {
                printf("ERROR: the package holds more than %d %s members!\n", capacity, key);
                set_error_reason("Too many %s members!", key);
                return INSTALL_FAILED;
            }
            if (strlen(path) >= sizeof list[count].name) {
                printf("ERROR: member name too long, %s!\n", path);
                set_error_reason("Member name too long!");
                return INSTALL_FAILED;
            }
            // Its size does not fit the entry: the list cannot say what the member is.
            if (tar.kind() == MemberKind::TooLarge) {
                member_usable(path, tar.kind());
                return INSTALL_FAILED;
            }
            strcpy(list[count].name, path);
            list[count].size = static_cast<uint32_t>(tar.size());
            list[count].kind = tar.kind();
            count++;
        }
        if (!tar.skip()) {
            fprintf(stderr, "%s(): %s\n", "tar_get_all_filesize", strerror(errno ? errno : EIO));
            return INSTALL_FAILED;
        }
    }
    return tar.failed() ? INSTALL_FAILED : count;
}

int lookup_file_size(int count, const package_member* list, const char* key, uint32_t* size)
{
    for (int i = 0; i < count; i++) {
        if (strstr(list[i].name, key)) {
            *size = list[i].size;
            return 0;
        }
    }
    return -1;
}

int find_member_size(int count, const package_member* list, const char* name, uint32_t* size, int* nested,
                     MemberKind* kind)
{
    int matches = 0;
    const size_t length = strlen(name);
    if (nested)
        *nested = 0;
    for (int i = 0; i < count; i++) {
        if (names_member(name, list[i].name)) {
            if (matches++ == 0) {
                *size = list[i].size;
                if (kind)
                    *kind = list[i].kind;
            }
        } else if (nested && strncmp(list[i].name, name, length) == 0 && list[i].name[length] == '/') {
            ++*nested;
        }
    }
    return matches == 0 ? -1 : matches == 1 ? 0 : matches;
}

int remove_file(const char* path)
{
    printf("Removing %s...\n", path);
    char command[128];
    if (!format_command(command, sizeof command, "rm -f -- %s", shell_quote(path).c_str()))
        return INSTALL_FAILED;
    return my_system(command);
}

char* extract_member_to_dir(const char* dir, const char* package, const char* member, char* path, int path_len,
                            struct stat* st)
{
    if (!dir)
        dir = "/";
    if (snprintf(path, static_cast<size_t>(path_len), "%s/%s", dir, member) >= path_len) {
        printf("Can not stat %s!\n", member);
        return nullptr;
    }
    char command[128];
    if (!format_command(command, sizeof command, "tar xvf %s -C %s -- %s", shell_quote(package).c_str(),
                        shell_quote(dir).c_str(), tar_member_operand(member).c_str()))
        return nullptr;
    if (my_system(command) != 0) {
        printf("Can not execute command, %s!\n", command);
        return nullptr;
    }
    if (stat(path, st) != 0) {
        printf("Can not stat %s!\n", path);
        return nullptr;
    }
    return path;
}

char* get_model_string(const char* tool, const char* argument, char* buf, int len)
{
    static const char kModelFile[] = "/tmp/.model_string";
    char command[128];
    if (!format_command(command, sizeof command, "%s %s > %s", shell_quote(tool).c_str(),
                        shell_quote(argument).c_str(), kModelFile))
        return nullptr;
    printf("command: %s\n", command);
    if (my_system(command) != 0) {
        printf("ERROR: fail to execute command, %s!\n", command);
        return nullptr;
    }
    FILE* f = fopen(kModelFile, "r");
    if (!f) {
        printf("ERROR: fail to open file, %s!\n", kModelFile);
        return nullptr;
    }
    memset(buf, 0, static_cast<size_t>(len));
    if (!fgets(buf, len, f)) {
        printf("ERROR: fail to read line from file, %s!\n", kModelFile);
        fclose(f);
        return nullptr;
    }
    buf[strcspn(buf, "\n")] = '\0';
    fclose(f);
    printf("Got model string: %s\n", buf);
    return buf;
}

bool format_command(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        printf("ERROR: command too long (%zu bytes at most): %s...\n", size - 1, buf);
        set_error_reason("Command too long!");
        return false;
    }
    return true;
}

namespace {

// The stages of a pipeline: the command split at each "|" outside quotes ("||" is no split).
std::vector<std::string> pipeline_stages(const char* command)
{
    std::vector<std::string> stages(1);
    char quote = 0;
    for (const char* p = command; *p; p++) {
        char c = *p;
        // A backslash keeps the character after it (outside quotes and within double quotes):
        // both go into the stage, and that character neither quotes nor splits.
        if (c == '\\' && p[1] && quote != '\'') {
            stages.back() += c;
            stages.back() += *++p;
            continue;
        }
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '|' && p[1] == '|') {
            stages.back() += *p++;
        } else if (c == '|') {
            stages.emplace_back();
            continue;
        }
        stages.back() += c;
    }
    return stages;
}

}  // namespace

int run_pipeline(const char* command)
{
    std::vector<std::string> stages = pipeline_stages(command);
    if (stages.size() < 2)
        return my_system(command);
    // Every earlier stage that fails writes a mark, and the last stage its status, into a pipe
    // that the shell itself makes (its descriptor 3); the reader at the end answers the last
    // stage's status, else 1 when a mark came. No file holds the marks: a full or read-only
    // /tmp cannot lose one.
    std::string line = "{ { ";
    for (size_t i = 0; i + 1 < stages.size(); i++)
        line += "{ " + stages[i] + " || [ $? -eq 141 ] || echo x >&3; } |";
    line += stages.back() +
            "; echo $? >&3; } 3>&1 >&4 | { c=0; x=0; while read -r m; do if [ \"$m\" = x ]; then x=1; "
            "else c=$m; fi; done; [ \"$c\" -ne 0 ] && exit \"$c\"; exit \"$x\"; }; } 4>&1";
    return my_system(line.c_str());
}

bool package_stream_command(char* buf, size_t size, const char* package, const char* url)
{
    const char* unlzma = get_unlzma_pipe(lzma_package);
    if (from_nand_copy) {
        uint32_t page_size = 0;
        if (get_mtd_info(nand_copy_mtd, nullptr, &page_size, nullptr) != 0 || page_size == 0)
            return false;
        return format_command(buf, size, "dd if=%s bs=%lu skip=%lu %s",
                              shell_quote(std::string("/dev/mtdblock/") + nand_copy_mtd).c_str(),
                              static_cast<unsigned long>(page_size),
                              static_cast<unsigned long>(nand_package_offset / page_size), unlzma);
    }
    if (url)
        return format_command(buf, size, "wget -O - %s %s", shell_quote(url).c_str(), unlzma);
    return format_command(buf, size, "dd if=%s %s", shell_quote(package).c_str(), unlzma);
}

PackageStream::PackageStream(const char* command)
{
    printf("command: %s\n", command);
    fflush(stdout);
    pipe_ = popen(command, "r");
    fd_ = pipe_ ? fileno(pipe_) : -1;
    if (fd_ < 0)
        printf("ERROR: fail to execute command through popen, %s!\n", command);
}

PackageStream::~PackageStream()
{
    if (pipe_)
        pclose(pipe_);
}
