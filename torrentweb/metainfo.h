// metainfo.h: torrent files: loading under the 2 MiB cap, the checks that decide what the
// program accepts, and the readers of the name, the file list and the piece hashes.
#ifndef TORRENTWEB_METAINFO_H
#define TORRENTWEB_METAINFO_H

#include <cstddef>
#include <cstdint>

constexpr size_t MI_MAX_SIZE = 2097152;

struct mi_fileentry {
    char* path;      // components joined by "/", malloc'd
    int64_t length;
};

struct mi_tier {
    int32_t nurls;
    char** urls;
};

struct mi_announce {
    int32_t ntiers;
    mi_tier* tiers;
};

// The file's bytes (malloc'd, not NUL-terminated) when it holds at most MI_MAX_SIZE bytes and
// passes mi_test; its length in *len when asked. nullptr otherwise, with errno from reading
// (EFBIG for a larger file) or EINVAL.
char* mi_load(const char* path, size_t* len);
// 1 when the buffer is valid metainfo, else 0. Besides the format's rules: every dictionary's
// keys are in ascending order without repeats, "name", "name.utf-8" and every component of a
// file's "path" (and "path.utf-8") is one usable path component, and no size computation
// overflows.
int mi_test(const char* p, size_t len);
int mi_test_announce_list(const char* p);
int mi_test_files(const char* p);
// 1 when the bytes are one path component: not empty, not "." or "..", no "/" and no
// control character (below 0x20, NUL included, or 0x7F).
int mi_test_path(const char* p, size_t len);

// The readers expect a buffer that passed mi_test; strings and arrays are malloc'd.
char* mi_name(const char* p);  // "name.utf-8" when it is a byte string, else "name", else nullptr
size_t mi_nfiles(const char* p);
mi_fileentry* mi_files(const char* p);
char* mi_filepath(const char* path);
void mi_free_files(size_t n, mi_fileentry* files);
uint8_t* mi_hashes(const char* p);
size_t mi_npieces(const char* p);
int mi_simple(const char* p);
void mi_free_announce(mi_announce* announce);

#endif
