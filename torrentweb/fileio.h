// fileio.h: file helpers of torrentweb: whole-file replacement through a temporary file
// and a rename, and folder creation with its parents.
#ifndef TORRENTWEB_FILEIO_H
#define TORRENTWEB_FILEIO_H

#include <cstddef>
#include <sys/types.h>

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
