// benc.cpp: the bencode validator (iterative, depth-bounded, overflow-safe lengths) and the
// in-place readers.
#include "benc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The readers' preconditions, checked in every build (never compiled out with NDEBUG): the
// standard assertion message naming the source "benc.c", then the process ends. Validated
// data never fails them.
[[noreturn]] void check_failed(const char* text, unsigned line, const char* function)
{
    // abort need not flush open streams, so pending output is written out first and comes before
    // the message.
    fflush(stdout);
    fprintf(stderr, "%s: benc.c:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, line, function,
            text);
    abort();
}

// A macro, so that the line and function are those of the failed check. The text is passed
// separately and need not match the expression.
#define BENC_CHECK(ok, text) ((ok) ? (void)0 : check_failed(text, __LINE__, __func__))

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal length prefix at p: its value, saturated at SIZE_MAX, and the byte after the
// digits.
size_t parse_length(const char* p, const char** end)
{
    size_t v = 0;
    while (is_digit(*p)) {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Tested before multiplying, so the product cannot wrap. Once at SIZE_MAX the value stays
        // there, whatever digits follow.
        v = v > (SIZE_MAX - d) / 10 ? SIZE_MAX : v * 10 + d;
        p++;
    }
    *end = p;
    return v;
}

int compare_keys(const char* a, size_t alen, const char* b, size_t blen)
{
    // Bytes are compared as unsigned values over the shorter length, and a tie puts the shorter
    // key first: "ab" comes before "abc". Keys may contain zero bytes.
    int c = memcmp(a, b, alen < blen ? alen : blen);
    if (c != 0)
        return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

}  // namespace

// last is the final readable byte, not one past it. The result is the last byte of the first
// complete element, or null; bytes after that element are not examined.
const char* benc_validate_aux(const char* p, const char* last, bool sorted)
{
    // One open list or dictionary. In a dictionary an even count means that a key comes next, an
    // odd one that its value is due.
    struct Level {
        bool dict;
        size_t count;          // elements begun so far
        const char* key;       // the previous key (sorted checks)
        size_t key_len;
    };
    Level levels[BENC_MAX_DEPTH];
    int depth = 0;

    while (p <= last) {
        Level* top = depth > 0 ? &levels[depth - 1] : nullptr;
        // With no container open, an 'e' falls through to the final branch and is rejected.
        if (top && *p == 'e') {
            if (top->dict && top->count % 2 != 0)
                return nullptr;  // a key without its value
            if (--depth == 0)
                return p;
            p++;
            continue;
        }
        bool is_key = top && top->dict && top->count % 2 == 0;
        if (is_key && !is_digit(*p))
            return nullptr;
        // Counted in the parent before a nested container is pushed. In "d1:ai1ee" the key makes
        // the count 1 and the integer 2, so the closing 'e' finds it even.
        if (top)
            top->count++;

        const char* end;  // last byte of the scalar that starts at p
        if (*p == 'l' || *p == 'd') {
            // Checked before the push, as levels has exactly BENC_MAX_DEPTH entries.
            if (depth == BENC_MAX_DEPTH)
                return nullptr;
            levels[depth++] = Level{*p == 'd', 0, nullptr, 0};
            p++;
            continue;
        } else if (*p == 'i') {
            const char* q = p + 1;
            if (q <= last && *q == '-')
                q++;
            // At least one digit is required, so "ie" and "i-e" both fail.
            if (q > last || !is_digit(*q))
                return nullptr;
            while (q <= last && is_digit(*q))
                q++;
            if (q > last || *q != 'e')
                return nullptr;
            end = q;
        } else if (is_digit(*p)) {
            const char* q = p;
            size_t len = 0;
            bool too_long = false;
            while (q <= last && is_digit(*q)) {
                unsigned d = static_cast<unsigned>(*q - '0');
                // On overflow the remaining digits are still consumed, but len no longer means
                // anything and too_long rejects the string below.
                if (len > (SIZE_MAX - d) / 10)
                    too_long = true;
                else
                    len = len * 10 + d;
                q++;
            }
            // last - q is the number of bytes after the colon: in "3:abc" it is 4 - 1 = 3, just
            // enough. Comparing lengths avoids forming a pointer past the data.
            if (q > last || *q != ':' || too_long || len > static_cast<size_t>(last - q))
                return nullptr;
            end = q + len;
            if (is_key && sorted) {
                // Equality fails as well, so sorted mode also refuses duplicate keys.
                if (top->key && compare_keys(top->key, top->key_len, q + 1, len) >= 0)
                    return nullptr;
                top->key = q + 1;
                top->key_len = len;
            }
        } else {
            return nullptr;
        }
        // Outside any container a single scalar is the whole element; inside one, scanning goes on
        // behind it.
        if (depth == 0)
            return end;
        p = end + 1;
    }
    // The data ran out while a container was still open.
    return nullptr;
}

int benc_validate(const char* p, size_t len)
{
    // Length 0 is refused first, because the last byte would lie before p. Dictionary keys may
    // come in any order here.
    if (!p || len == 0 || !benc_validate_aux(p, p + len - 1, false))
        return EINVAL;
    return 0;
}

int benc_validate_sorted(const char* p, size_t len)
{
    // The check to use before the benc_dget_ lookups, which rely on ascending keys.
    if (!p || len == 0 || !benc_validate_aux(p, p + len - 1, true))
        return EINVAL;
    return 0;
}

size_t benc_length(const char* p)
{
    const char* q = p;
    int depth = 0;
    // Runs until every opened container is closed, or once for a scalar: "l1:ae" goes to depth 1,
    // skips three bytes and closes, giving 5. No end is passed in, so p must be validated data.
    do {
        if (*q == 'd' || *q == 'l') {
            depth++;
            q++;
        } else if (*q == 'e') {
            depth--;
            q++;
        } else if (*q == 'i') {
            while (*q != 'e')
                q++;
            q++;
        } else {
            size_t blen = 0;
            const char* data = benc_mem(q, &blen, nullptr);
            BENC_CHECK(data != nullptr, "(next = benc_mem(p, &blen, ((void *)0))) != ((void *)0)");
            q = data + blen;
        }
    } while (depth > 0);
    return static_cast<size_t>(q - p);
}

const char* benc_first(const char* p)
{
    // benc_islst accepts dictionaries too, so this steps into either kind; for a dictionary the
    // first element is a key. An empty container gives null.
    BENC_CHECK(benc_islst(p), "benc_islst(p)");
    return p[1] == 'e' ? nullptr : p + 1;
}

const char* benc_next(const char* p)
{
    // Reads the byte behind the element, so p must lie inside a container, whose closing 'e' ends
    // the walk.
    const char* q = p + benc_length(p);
    return *q == 'e' ? nullptr : q;
}

size_t benc_nelems(const char* p)
{
    // Keys and values count separately: "d1:ai1ee" has 2 elements.
    size_t n = 0;
    for (const char* e = benc_first(p); e; e = benc_next(e))
        n++;
    return n;
}

const char* benc_mem(const char* p, size_t* len, const char** next)
{
    if (!benc_isstr(p))
        return nullptr;
    const char* endptr;
    size_t blen = parse_length(p, &endptr);
    BENC_CHECK(*endptr == ':', "*endptr == ':'");
    // Points into the caller's buffer with no terminator, so it is valid only as long as that
    // buffer and needs the length with it.
    const char* data = endptr + 1;
    if (len)
        *len = blen;
    if (next)
        *next = data[blen] == 'e' ? nullptr : data + blen;
    return data;
}

char* benc_mema(const char* p, size_t* len, const char** next)
{
    size_t blen;
    const char* nx;
    const char* data = benc_mem(p, &blen, &nx);
    if (!data)
        return nullptr;
    // malloc(0) may return null, which would look like a failure for an empty string. The caller
    // frees the copy.
    char* copy = static_cast<char*>(malloc(blen > 0 ? blen : 1));
    if (!copy)
        return nullptr;
    memcpy(copy, data, blen);
    if (len)
        *len = blen;
    if (next)
        *next = nx;
    return copy;
}

char* benc_str(const char* p, size_t* len, const char** next)
{
    size_t blen;
    const char* nx;
    const char* data = benc_mem(p, &blen, &nx);
    if (!data)
        return nullptr;
    char* copy = static_cast<char*>(malloc(blen + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, data, blen);
    // The terminator is not included in len; the string itself may hold zero bytes, so strlen can
    // give less.
    copy[blen] = '\0';
    if (len)
        *len = blen;
    if (next)
        *next = nx;
    return copy;
}

int64_t benc_int(const char* p, const char** next)
{
    // Something other than an integer yields 0 and leaves next untouched.
    if (!benc_isint(p))
        return 0;
    const char* q = p + 1;
    bool negative = *q == '-';
    if (negative)
        q++;
    // Accumulated as a magnitude and saturated at the type's bounds, like strtoimax.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t mag = 0;
    while (is_digit(*q)) {
        unsigned d = static_cast<unsigned>(*q - '0');
        mag = mag > (limit - d) / 10 ? limit : mag * 10 + d;
        q++;
    }
    BENC_CHECK(*q == 'e', "*endptr == 'e'");
    if (next)
        *next = q[1] == 'e' ? nullptr : q + 1;
    if (negative)
        return mag == limit ? INT64_MIN : -static_cast<int64_t>(mag);
    return static_cast<int64_t>(mag);
}

const char* benc_dget_any(const char* p, const char* key)
{
    if (!p || !benc_isdct(p))
        return nullptr;
    size_t klen = strlen(key);
    const char* k = benc_first(p);
    while (k && benc_isstr(k)) {
        size_t len;
        const char* value;
        // For a key, the next element is its value, so one call yields both the key's bytes and
        // the result to return.
        const char* data = benc_mem(k, &len, &value);
        int c = compare_keys(data, len, key, klen);
        if (c == 0)
            return value;
        if (c > 0)
            return nullptr;  // keys ascend: the wanted one would have come already
        // Steps over the whole value, nested containers included, to reach the next key.
        k = value ? benc_next(value) : nullptr;
    }
    return nullptr;
}

const char* benc_dget_lst(const char* p, const char* key)
{
    const char* v = benc_dget_any(p, key);
    // A dictionary under the key is returned too, since benc_islst accepts it.
    return v && benc_islst(v) ? v : nullptr;
}

const char* benc_dget_dct(const char* p, const char* key)
{
    const char* v = benc_dget_any(p, key);
    return v && benc_isdct(v) ? v : nullptr;
}

const char* benc_dget_mem(const char* p, const char* key, size_t* len)
{
    const char* v = benc_dget_any(p, key);
    // A missing key and a value of another type both give null, and len is then not written.
    return v && benc_isstr(v) ? benc_mem(v, len, nullptr) : nullptr;
}

char* benc_dget_mema(const char* p, const char* key, size_t* len)
{
    const char* v = benc_dget_any(p, key);
    return v && benc_isstr(v) ? benc_mema(v, len, nullptr) : nullptr;
}

char* benc_dget_str(const char* p, const char* key, size_t* len)
{
    const char* v = benc_dget_any(p, key);
    // The caller owns the copy and frees it; null can also mean that the allocation failed.
    return v && benc_isstr(v) ? benc_str(v, len, nullptr) : nullptr;
}

int64_t benc_dget_int(const char* p, const char* key)
{
    const char* v = benc_dget_any(p, key);
    // A missing key, another type and a stored 0 all give 0; where that matters, look the key up
    // with benc_dget_any.
    return v && benc_isint(v) ? benc_int(v, nullptr) : 0;
}

bool benc_isdct(const char* p) { return *p == 'd'; }
// Dictionaries count as lists so that benc_first and benc_nelems work on both; benc_isdct tells
// them apart.
bool benc_islst(const char* p) { return *p == 'l' || *p == 'd'; }
bool benc_isint(const char* p) { return *p == 'i'; }
bool benc_isstr(const char* p) { return is_digit(*p); }

bool benc_istype(const char* p, int type)
{
    switch (type) {
    case BE_ANY:
        return benc_isdct(p) || benc_islst(p) || benc_isint(p) || benc_isstr(p);
    case BE_DICT:
        return benc_isdct(p);
    case BE_INT:
        return benc_isint(p);
    case BE_LIST:
        return benc_islst(p);
    case BE_STR:
        return benc_isstr(p);
    default:
        // An unknown type constant is a mistake in the calling code, not in the data, so the
        // process ends.
        abort();
    }
}
