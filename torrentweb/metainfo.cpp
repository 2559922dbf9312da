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

// The key of a dictionary entry against a name.
template <size_t N>
bool key_is(const char* key, size_t len, const char (&name)[N])
{
    return len == N - 1 && memcmp(key, name, N - 1) == 0;
}

// The byte after the value at p.
const char* skip(const char* p)
{
    return p + benc_length(p);
}

// The data and length of the byte string at p (of a validated value): read here rather than
// by benc_mem, as the walks below read every key and path component.
const char* key_at(const char* p, size_t* len)
{
    size_t n = 0;
    while (*p != ':')
        n = n * 10 + static_cast<size_t>(*p++ - '0');
    *len = n;
    return p + 1;
}

// Walks a dictionary's entries in order (each key read once): `visit(key, len, value)`
// answers the byte after the value it read, the value itself to have it skipped, or nullptr
// to fail the walk. Answers the byte after the dictionary, nullptr when a visit failed.
template <class Visit>
const char* dict_end(const char* dict, Visit&& visit)
{
    const char* k = dict + 1;
    while (*k != 'e') {
        size_t len;
        const char* key = key_at(k, &len);
        const char* v = key + len;
        const char* end = visit(key, len, v);
        if (!end)
            return nullptr;
        k = end == v ? skip(v) : end;
    }
    return k + 1;
}

// A path list: byte strings only, every non-empty one a usable component, at least one. A
// dictionary passes every list test, as everywhere in the readers (its keys and values are
// the components, in order). Answers the byte after the list, nullptr when it is not such a list.
const char* path_list_end(const char* list)
{
    if (*list != 'l' && *list != 'd')
        return nullptr;
    bool named = false;
    const char* e = list + 1;
    while (*e != 'e') {
        if (!benc_isstr(e))
            return nullptr;
        size_t len;
        const char* data = key_at(e, &len);
        if (len > 0) {
            if (!mi_test_path(data, len))
                return nullptr;
            named = true;
        }
        e = data + len;
    }
    return named ? e + 1 : nullptr;
}

// The sum of a file list's integer lengths; overflow is kept apart, the list may still be valid.
struct FileSum {
    int64_t total = 0;
    bool overflow = false;
};

// One walk of a file list: at least one entry, every one a dictionary whose "length", when an
// integer, is not negative, whose "path" is a path list and whose "path.utf-8", when present,
// is one too. Answers the byte after the list, nullptr when it fails.
const char* files_end(const char* list, FileSum& sum)
{
    int entries = 0;
    const char* f = list + 1;
    while (*f != 'e') {
        if (!benc_isdct(f))
            return nullptr;
        bool path = false;
        f = dict_end(f, [&](const char* key, size_t len, const char* v) -> const char* {
            if (key_is(key, len, "length") && benc_isint(v)) {
                const int64_t length = benc_int(v, nullptr);
                if (length < 0)
                    return nullptr;
                sum.overflow |= !checked_add<int64_t>(sum.total, length, sum.total);
                const char* e = v + 1;
                while (*e != 'e')
                    e++;
                return e + 1;
            }
            if (key_is(key, len, "path") || key_is(key, len, "path.utf-8")) {
                path |= len == 4;
                return path_list_end(v);
            }
            return v;
        });
        if (!f || !path)
            return nullptr;
        entries++;
    }
    return entries > 0 ? f + 1 : nullptr;
}

// What mi_test needs of the info dictionary, gathered in one walk of its keys; the name
// components and the file list are checked on the way.
struct Info {
    const char* piece_length = nullptr;
    const char* pieces = nullptr;
    const char* length = nullptr;
    bool files = false;
    FileSum sum;
};

// The byte after the info dictionary, nullptr when a name or the file list fails.
const char* info_end(const char* info, Info& out)
{
    return dict_end(info, [&](const char* key, size_t len, const char* v) -> const char* {
        if (key_is(key, len, "files")) {
            // Any "files" but a valid list fails the torrent: beside a length, or alone.
            out.files = true;
            return *v == 'l' ? files_end(v, out.sum) : nullptr;
        }
        if (key_is(key, len, "name") || key_is(key, len, "name.utf-8")) {
            size_t name_len;
            const char* name = benc_mem(v, &name_len, nullptr);
            if (name && !mi_test_path(name, name_len))
                return nullptr;
        } else if (key_is(key, len, "length")) {
            out.length = v;
        } else if (key_is(key, len, "piece length")) {
            out.piece_length = v;
        } else if (key_is(key, len, "pieces")) {
            out.pieces = v;
        }
        return v;
    });
}

}  // namespace

int mi_test_path(const char* p, size_t len)
{
    if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
        return 0;
    // Control characters (NUL, line ends, escapes, DEL) never become part of a file or
    // directory name: such a torrent is refused like one with "/" in a name. Eight bytes
    // at a time first (a byte below 0x20, or equal to 0x7F or '/', sets its high bit).
    constexpr uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        const uint64_t del = w ^ 0x7F * ones, slash = w ^ '/' * ones;
        if (((w - 0x20 * ones) | (del - ones) | (slash - ones)) & ~w & high)
            return 0;
    }
    for (; i < len; i++) {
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
    FileSum sum;
    return files_end(p, sum) != nullptr;
}

// One walk of the top-level keys and one of the info dictionary (each value's end found once):
// a lookup per key would walk the whole file list again for every key after "files".
int mi_test(const char* p, size_t len)
{
    if (benc_validate_sorted(p, len) != 0 || !benc_isdct(p))
        return 0;

    const char *announce_list = nullptr, *announce = nullptr, *nodes = nullptr;
    bool has_info = false;
    Info info;
    const char* end = dict_end(p, [&](const char* key, size_t klen, const char* v) -> const char* {
        if (key_is(key, klen, "info")) {
            has_info = true;
            return benc_isdct(v) ? info_end(v, info) : nullptr;
        }
        if (key_is(key, klen, "announce-list"))
            announce_list = v;
        else if (key_is(key, klen, "announce"))
            announce = v;
        else if (key_is(key, klen, "nodes"))
            nodes = v;
        return v;
    });
    if (!end)
        return 0;

    if (announce_list) {
        if (!benc_islst(announce_list) || !mi_test_announce_list(announce_list))
            return 0;
    } else if (!(announce && benc_isstr(announce)) && !(nodes && benc_islst(nodes) && benc_first(nodes))) {
        return 0;
    }
    if (!has_info || !info.piece_length || !benc_isint(info.piece_length))
        return 0;
    const int64_t piece_length = benc_int(info.piece_length, nullptr);
    if (piece_length <= 0)
        return 0;

    size_t pieces_len;
    if (!info.pieces || !benc_mem(info.pieces, &pieces_len, nullptr) || pieces_len % 20 != 0)
        return 0;
    const int64_t npieces = static_cast<int64_t>(pieces_len / 20);

    int64_t total;
    const int64_t length = info.length && benc_isint(info.length) ? benc_int(info.length, nullptr) : 0;
    if (length != 0) {
        if (length < 0 || info.files)
            return 0;
        total = length;
    } else {
        if (!info.files || info.sum.overflow)
            return 0;
        total = info.sum.total;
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
