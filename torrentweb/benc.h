// benc.h: bencode read in place: the validator that every untrusted buffer passes first, and
// the small readers that walk a validated value and extract its parts by pointer.
#ifndef TORRENTWEB_BENC_H
#define TORRENTWEB_BENC_H

#include <cstddef>
#include <cstdint>

// Containers nested deeper than this are refused by the validator: no daemon reply or
// torrent file comes near it, and every walk stays bounded.
constexpr int BENC_MAX_DEPTH = 256;

// 0 when one complete value begins at p[0] and ends within len bytes (bytes after it are
// not examined), else EINVAL (also for len 0). Integers may carry leading zeros and "-0";
// dictionary keys must be byte strings, in any order.
int benc_validate(const char* p, size_t len);
// As benc_validate, and every dictionary's keys must also be in strictly ascending byte
// order (so none repeats): the lookups below rely on that order.
int benc_validate_sorted(const char* p, size_t len);
// The last byte of the value that begins at p, which must end at or before last; nullptr
// when it is invalid. sorted: as benc_validate_sorted.
const char* benc_validate_aux(const char* p, const char* last, bool sorted = false);

// The readers below expect a validated value and do not check buffer bounds.

// Size in bytes of the value at p.
size_t benc_length(const char* p);
// First element of a list or dictionary, nullptr when it is empty.
const char* benc_first(const char* p);
// Element after p inside its container, nullptr when p is the last one.
const char* benc_next(const char* p);
// Number of elements (a dictionary's keys and values both count).
size_t benc_nelems(const char* p);

// A byte string's data, its length and the element after it; nullptr (nothing written) for
// any other value.
const char* benc_mem(const char* p, size_t* len, const char** next);
// A malloc'd NUL-terminated copy of a byte string; nullptr for any other value or no memory.
char* benc_str(const char* p, size_t* len, const char** next);
// A malloc'd copy of a byte string's exact bytes (no NUL).
char* benc_mema(const char* p, size_t* len, const char** next);
// An integer's value (saturated to the 64-bit range) and the element after it; 0 (next not
// written) for any other value.
int64_t benc_int(const char* p, const char** next);

// Dictionary lookups by key, walking the keys in their ascending order.
const char* benc_dget_any(const char* p, const char* key);
const char* benc_dget_lst(const char* p, const char* key);
const char* benc_dget_dct(const char* p, const char* key);
const char* benc_dget_mem(const char* p, const char* key, size_t* len);
char* benc_dget_mema(const char* p, const char* key, size_t* len);
char* benc_dget_str(const char* p, const char* key, size_t* len);
int64_t benc_dget_int(const char* p, const char* key);

bool benc_isdct(const char* p);
bool benc_islst(const char* p);  // a dictionary counts as a list
bool benc_isint(const char* p);
bool benc_isstr(const char* p);

enum benc_type { BE_ANY = 0, BE_DICT = 1, BE_INT = 2, BE_LIST = 3, BE_STR = 4 };
// Whether p is of the type; any other type number aborts.
bool benc_istype(const char* p, int type);

#endif
