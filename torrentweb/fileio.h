// fileio.h: file helpers of torrentweb: temporary files created exclusively under names of
// their own, whole-file replacement through one and a rename, and folder creation.
#ifndef TORRENTWEB_FILEIO_H
#define TORRENTWEB_FILEIO_H

#include <cstddef>
#include <string>
#include <sys/types.h>

// A file of this request only: created new beside a target name as ".BASE.<12 random hex>"
// with O_EXCL (never an existing file, never through a link planted at the name), and
// removed when the object goes, or when the process ends through exit() while it lives,
// unless it was committed. Parallel requests never share one.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the file beside target with mode (subject to the umask); false when none
    // could be made (errno tells why).
    bool create(const std::string& target, mode_t mode);
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // Hands the descriptor over (for fdopen); the file itself stays this object's.
    int release_fd();
    bool write_all(const void* data, size_t size);
    bool sync();
    // Closes the descriptor; the file stays until the object goes.
    bool close_fd();
    // Closes the descriptor and renames the file over target; the file is then no longer ours.
    bool commit(const std::string& target);
    // Removes the file now.
    void remove();

private:
    int fd_ = -1;
    std::string path_;
};

enum class WriteResult {
    ok,
    create_failed,  // the temporary file could not be made (folder missing, no room, rights)
    write_failed,   // writing, syncing or renaming failed; the old file is unchanged
};

// Replaces path with the given bytes so that a reader sees either the old file or the whole
// new one, never a part: the bytes go to a temporary file beside it (a hidden name, so that
// listings of the folder never meet it), which is renamed over path. durable also syncs
// the data before the rename. mode is the new file's permission, subject to the umask.
WriteResult write_file_atomic(const char* path, const void* data, size_t size, mode_t mode,
                              bool durable);

// Creates path and any missing parents with mode; true when path is a folder at the end.
bool make_dirs(const char* path, mode_t mode);

#endif
