// fuzz_metainfo.cpp: the torrent metainfo checks over arbitrary bytes, and for what they
// accept, the readers and the name cleaning: every name and path stays a relative path of
// usable components.
#include "metainfo.h"
#include "utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check_path(const char* path)
{
    if (!path || path[0] == '\0' || path[0] == '/')
        abort();
    for (const char* c = path;;) {
        const char* slash = strchr(c, '/');
        size_t len = slash ? static_cast<size_t>(slash - c) : strlen(c);
        if (!mi_test_path(c, len))
            abort();
        if (!slash)
            break;
        c = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buf(data, data + size);
    const char* p = buf.data();
    if (!mi_test(p, size))
        return 0;
    if (char* name = mi_name(p)) {
        check_path(name);
        char clean[4096];
        utf8_convert(name, clean, sizeof clean);
        if (strchr(clean, '/'))
            abort();  // cleaning never makes a separator ("." and ".." are refused by the add)
        free(name);
    }
    size_t n = mi_nfiles(p);
    if (mi_fileentry* files = mi_files(p)) {
        for (size_t i = 0; i < n; i++) {
            check_path(files[i].path);
            if (files[i].length < 0)
                abort();
        }
        mi_free_files(n, files);
    }
    free(mi_hashes(p));
    if (mi_npieces(p) == 0)
        abort();
    mi_simple(p);
    return 0;
}
