// metainfo.cpp: torrent file loading and validation, and the readers of what the program
// needs from it.
#include "metainfo.h"

#include "benc.h"
#include "checked.h"
#include "descio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A path list: byte strings only, every non-empty one a usable component, at least one. A
// dictionary passes every list test, as everywhere in the readers (its keys and values are
// the components, in order).
bool path_list_valid(const char* list)
{
    if (!list || !benc_islst(list))
        return false;
    bool named = false;
    for (const char* e = benc_first(list); e; e = benc_next(e)) {
        size_t len;
        const char* data = benc_mem(e, &len, nullptr);
        if (!data)
            return false;
        if (len == 0)
            continue;
        if (!mi_test_path(data, len))
            return false;
        named = true;
    }
    return named;
}

// A byte string under key, when there is one, must be a usable path component.
bool component_valid(const char* dict, const char* key)
{
    const char* v = benc_dget_any(dict, key);
    if (!v || !benc_isstr(v))
        return true;
    size_t len;
    const char* data = benc_mem(v, &len, nullptr);
    return mi_test_path(data, len);
}

// The sum of the file entries' lengths into total; false when it overflows.
bool files_total(const char* files, int64_t& total)
{
    int64_t sum = 0;
    for (const char* f = benc_first(files); f; f = benc_next(f))
        if (!checked_add<int64_t>(sum, benc_dget_int(f, "length"), sum))
            return false;
    total = sum;
    return true;
}

}  // namespace

int mi_test_path(const char* p, size_t len)
{
    if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
        return 0;
    // Control characters (NUL, line ends, escapes, DEL) never become part of a file or
    // directory name: such a torrent is refused like one with "/" in a name.
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '/' || c < 0x20 || c == 0x7F)
            return 0;
    }
    return 1;
}

int mi_test_announce_list(const char* p)
{
    int tiers = 0;
    for (const char* tier = benc_first(p); tier && benc_islst(tier); tier = benc_next(tier)) {
        const char* first = benc_first(tier);
        if (!first || !benc_isstr(first))
            return 0;
        tiers++;
    }
    return tiers > 0;
}

int mi_test_files(const char* p)
{
    int entries = 0;
    for (const char* f = benc_first(p); f; f = benc_next(f)) {
        if (!benc_isdct(f))
            return 0;
        const char* length = benc_dget_any(f, "length");
        if (length && benc_isint(length) && benc_int(length, nullptr) < 0)
            return 0;
        if (!path_list_valid(benc_dget_any(f, "path")))
            return 0;
        const char* path_utf8 = benc_dget_any(f, "path.utf-8");
        if (path_utf8 && !path_list_valid(path_utf8))
            return 0;
        entries++;
    }
    return entries > 0;
}

int mi_test(const char* p, size_t len)
{
    if (benc_validate_sorted(p, len) != 0 || !benc_isdct(p))
        return 0;

    if (const char* al = benc_dget_any(p, "announce-list")) {
        if (!benc_islst(al) || !mi_test_announce_list(al))
            return 0;
    } else {
        const char* announce = benc_dget_any(p, "announce");
        const char* nodes = benc_dget_lst(p, "nodes");
        if (!(announce && benc_isstr(announce)) && !(nodes && benc_first(nodes)))
            return 0;
    }

    const char* info = benc_dget_dct(p, "info");
    if (!info || !component_valid(info, "name") || !component_valid(info, "name.utf-8"))
        return 0;

    const char* plen = benc_dget_any(info, "piece length");
    if (!plen || !benc_isint(plen))
        return 0;
    int64_t piece_length = benc_int(plen, nullptr);
    if (piece_length <= 0)
        return 0;

    size_t pieces_len;
    if (!benc_dget_mem(info, "pieces", &pieces_len) || pieces_len % 20 != 0)
        return 0;
    int64_t npieces = static_cast<int64_t>(pieces_len / 20);

    int64_t total;
    int64_t length = benc_dget_int(info, "length");
    if (length != 0) {
        if (length < 0 || benc_dget_any(info, "files"))
            return 0;
        total = length;
    } else {
        const char* files = benc_dget_lst(info, "files");
        if (!files || !mi_test_files(files) || !files_total(files, total))
            return 0;
    }

    // (P - 1) * piece length <= total <= P * piece length, without overflow; no pieces fails.
    int64_t low, high;
    if (npieces == 0 || !checked_mul<int64_t>(npieces - 1, piece_length, low) ||
        !checked_mul<int64_t>(npieces, piece_length, high))
        return 0;
    return total >= low && total <= high;
}

char* mi_load(const char* path, size_t* len)
{
    size_t size = MI_MAX_SIZE;
    char* buf = static_cast<char*>(bt_read_file(path, nullptr, &size));
    if (!buf)
        return nullptr;
    if (!mi_test(buf, size)) {
        free(buf);
        errno = EINVAL;
        return nullptr;
    }
    if (len)
        *len = size;
    return buf;
}

char* mi_name(const char* p)
{
    const char* info = benc_dget_dct(p, "info");
    if (!info)
        return nullptr;
    if (char* name = benc_dget_str(info, "name.utf-8", nullptr))
        return name;
    return benc_dget_str(info, "name", nullptr);
}

size_t mi_nfiles(const char* p)
{
    const char* files = benc_dget_lst(benc_dget_dct(p, "info"), "files");
    return files ? benc_nelems(files) : 1;
}

char* mi_filepath(const char* path)
{
    size_t n = 0, total = 0;
    for (const char* e = benc_first(path); e; e = benc_next(e)) {
        size_t len;
        benc_mem(e, &len, nullptr);
        if (len > 0) {
            n++;
            total += len;
        }
    }
    char* out = static_cast<char*>(malloc(n + total > 0 ? n + total : 1));
    if (!out)
        return nullptr;
    char* o = out;
    for (const char* e = benc_first(path); e; e = benc_next(e)) {
        size_t len;
        const char* data = benc_mem(e, &len, nullptr);
        if (len == 0)
            continue;
        if (o != out)
            *o++ = '/';
        memcpy(o, data, len);
        o += len;
    }
    *o = '\0';
    return out;
}

mi_fileentry* mi_files(const char* p)
{
    const char* info = benc_dget_dct(p, "info");
    const char* files = benc_dget_lst(info, "files");
    if (!files) {
        char* name = benc_dget_str(info, "name", nullptr);
        if (!name)
            return nullptr;
        auto* entry = static_cast<mi_fileentry*>(malloc(sizeof(mi_fileentry)));
        if (!entry) {
            free(name);
            return nullptr;
        }
        entry->path = name;
        entry->length = benc_dget_int(info, "length");
        return entry;
    }
    size_t n = benc_nelems(files);
    auto* entries = static_cast<mi_fileentry*>(calloc(n > 0 ? n : 1, sizeof(mi_fileentry)));
    if (!entries)
        return nullptr;
    size_t i = 0;
    for (const char* f = benc_first(files); f; f = benc_next(f), i++) {
        entries[i].length = benc_dget_int(f, "length");
        const char* path = benc_dget_lst(f, "path");
        entries[i].path = path ? mi_filepath(path) : nullptr;
        if (!entries[i].path) {
            mi_free_files(i, entries);
            return nullptr;
        }
    }
    return entries;
}

void mi_free_files(size_t n, mi_fileentry* files)
{
    if (!files)
        return;
    for (size_t i = 0; i < n; i++)
        free(files[i].path);
    free(files);
}

uint8_t* mi_hashes(const char* p)
{
    return reinterpret_cast<uint8_t*>(benc_dget_mema(benc_dget_dct(p, "info"), "pieces", nullptr));
}

size_t mi_npieces(const char* p)
{
    size_t len = 0;
    if (!benc_dget_mem(benc_dget_dct(p, "info"), "pieces", &len))
        return 0;
    return len / 20;
}

int mi_simple(const char* p)
{
    return benc_dget_lst(benc_dget_dct(p, "info"), "files") == nullptr;
}

void mi_free_announce(mi_announce* announce)
{
    if (!announce)
        return;
    for (int32_t t = 0; t < announce->ntiers; t++) {
        for (int32_t u = 0; u < announce->tiers[t].nurls; u++)
            free(announce->tiers[t].urls[u]);
        free(announce->tiers[t].urls);
    }
    free(announce->tiers);
    free(announce);
}
