// utf8.cpp: the UTF-8 decoder and encoder state machines, the single-character functions,
// the wrappers and utf8_convert.
#include "utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Smallest value and lead-byte value bits of a sequence, by its number of continuation bytes.
constexpr int32_t MIN_VALUE[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
// Indexed like MIN_VALUE. Entry 0 keeps all seven bits of an ASCII byte, so the single-character
// decoders need no separate ASCII case. With five continuations the value has 1 + 5 * 6 = 31 bits
// and still fits an int32_t.
constexpr unsigned char LEAD_BITS[6] = {0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Continuation bytes that a lead byte announces: 0 for ASCII, -1 for a byte that cannot lead.
int continuations(unsigned char b)
{
    if (b < 0x80)
        return 0;
    // 0x80 to 0xBF can only continue a sequence. 0xC0 and 0xC1 pass as leads here and are caught
    // later by the smallest-value check.
    if (b < 0xC0)
        return -1;
    if (b < 0xE0)
        return 1;
    if (b < 0xF0)
        return 2;
    if (b < 0xF8)
        return 3;
    // Leads of five- and six-byte forms are accepted so that the decoder takes the whole sequence
    // as one error instead of one error for each byte.
    if (b < 0xFC)
        return 4;
    if (b < 0xFE)
        return 5;
    return -1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Line and column both count from 0; U+2028 ends a line just as a line feed does.
void advance_position(int32_t& line, int32_t& column, int32_t c)
{
    if (c == 0x0A || c == 0x2028) {
        line++;
        column = 0;
    } else {
        column++;
    }
}

void consume(utf8_decode_state* s)
{
    s->in++;
    s->bytes++;
    // A negative length means NUL-terminated input and must stay negative, so only a positive one
    // counts down.
    if (s->in_len > 0)
        s->in_len--;
}

// Whether the decoder stopped on the terminating NUL (it counts the NUL, but leaves the
// input pointer on it).
bool reached_nul(const utf8_decode_state& s, const char* start)
{
    // Each consumed byte moves both in and bytes by one; only the terminating NUL raises bytes
    // alone. After "ab" and its NUL, bytes is 3 and in is start + 2, so the test holds.
    return s.bytes == static_cast<int32_t>(reinterpret_cast<const char*>(s.in) - start) + 1;
}

// Runs the decoder once over a fresh state and turns output that ran out of room into ENOMEM. With
// whole set, input that ends inside a sequence fails the same way. count is written on success
// only and may be null.
int32_t* decode_with(int32_t* out, uint32_t cap, int32_t* count, const char* in, int32_t in_len,
                     utf8_decode_callback callback, bool whole)
{
    utf8_decode_state s = {};
    s.in = reinterpret_cast<const unsigned char*>(in);
    s.in_len = in_len;
    s.out = out;
    s.out_cap = cap;
    s.callback = callback;
    if (!utf8_decoder(&s))
        return nullptr;
    bool all = in_len < 0 ? reached_nul(s, in) : s.in_len == 0;
    if (!all || (whole && !s.complete)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (count)
        *count = s.written;
    return out;
}

// The encoding counterpart of decode_with. Without whole, output that ran out of room is still a
// success, cut after the last code point that fitted, and count tells how many bytes there are.
char* encode_with(char* out, uint32_t cap, int32_t* count, const int32_t* in, int32_t in_count,
                  utf8_encode_callback callback, bool whole)
{
    utf8_encode_state s = {};
    s.in = in;
    s.in_count = in_count;
    s.out = reinterpret_cast<unsigned char*>(out);
    s.out_cap = cap;
    s.callback = callback;
    if (!utf8_encoder(&s))
        return nullptr;
    // The encoder leaves in on the first code point it did not consume, so for 0-terminated input
    // anything but 0 there means that output space ran out.
    bool left = in_count < 0 ? *s.in != 0 : s.in_count != 0;
    if (whole && left) {
        errno = ENOMEM;
        return nullptr;
    }
    if (count)
        *count = s.written;
    return out;
}

}  // namespace

// Decodes until the input ends or one slot is left for the terminating 0. Mode, acc and min live
// in the state, so a sequence cut by the end of one input block goes on when the caller sets in
// and in_len to the next. written restarts at each call, while line, column, chars and bytes add
// up.
utf8_decode_state* utf8_decoder(utf8_decode_state* s)
{
    if (!s || !s->in || !s->out || s->out_cap < 2 || s->mode < 0 || (s->mode > 5 && s->mode != 7)) {
        errno = EINVAL;
        return nullptr;
    }
    s->written = 0;
    uint32_t room = s->out_cap;
    int32_t* o = s->out;

    while (s->in_len != 0) {
        unsigned char b = *s->in;
        int error = -1;
        int32_t c = 0;
        if (s->mode == 0 || s->mode == 7) {
            // Only NUL-terminated input ends here; with a byte count, a NUL is decoded as the
            // character 0. A NUL inside an open sequence is first reported as UTF8_ERR_BROKEN and
            // ends the input when it is looked at again in mode 7.
            if (b == 0 && s->in_len < 0) {
                *o = 0;
                s->mode = 0;
                s->complete = 1;
                s->bytes++;
                return s;
            }
            int n = continuations(b);
            if (n > 0) {
                // From here on mode is the number of continuation bytes still due. For E2 82 AC it
                // becomes 2, acc starts as 2 and min is 0x800.
                s->mode = n;
                s->acc = b & LEAD_BITS[n];
                s->min = MIN_VALUE[n];
                s->complete = 0;
                consume(s);
                continue;
            }
            if (n == 0) {
                c = b;
            } else if (s->mode == 7) {
                s->mode = 0;  // the rest of a broken sequence, dropped
                s->complete = 1;
                consume(s);
                continue;
            } else {
                error = b >= 0xFE ? UTF8_ERR_NEVER_LEADS : UTF8_ERR_CONTINUATION;
            }
        } else if (!is_continuation(b)) {
            error = UTF8_ERR_BROKEN;
        } else {
            // Six more bits per byte: for E2 82 AC, acc goes from 2 to 0x82 to 0x20AC.
            s->acc = static_cast<int32_t>((static_cast<uint32_t>(s->acc) << 6) | (b & 0x3F));
            if (--s->mode > 0) {
                consume(s);
                continue;
            }
            // These checks run before the last byte is consumed, so on an error that byte is still
            // the current one and mode 7 drops it. C0 80 gives acc 0, below 0x80, and so a single
            // error.
            if (s->acc < s->min)
                error = UTF8_ERR_OVERLONG;
            else if (!utf8_isvalid(s->acc))
                error = UTF8_ERR_NOT_SCALAR;
            else
                c = s->acc;
        }

        if (error < 0) {
            *o++ = c;
            room--;
            s->written++;
            s->chars++;
            advance_position(s->line, s->column, c);
            s->mode = 0;
            s->complete = 1;
            consume(s);
            // The last slot belongs to the terminating 0: with out_cap 4, a call stops after three
            // code points and the next call continues from in.
            if (room == 1)
                break;
            continue;
        }

        // The byte is examined again in mode 7: a stray continuation byte is then dropped,
        // a byte that broke a sequence starts afresh.
        int r = s->callback ? s->callback(s, error, o) : 0;
        // Neither answer consumes the byte. With replacement, E2 41 becomes U+FFFD and then "A",
        // because 41 is decoded afresh in mode 7.
        if (r == 1) {
            s->mode = 7;
        } else if (r == 2) {
            s->mode = 7;
            // The callback must have filled *o before answering 2, since the slot is read here and
            // kept as output. The loop holds at least two free slots whenever the callback runs,
            // so the 0 still fits.
            advance_position(s->line, s->column, *o);
            o++;
            room--;
            s->written++;
            if (room == 1)
                break;
        } else {
            // On failure the output gets no terminating 0, and in still points at the byte where
            // the error was found.
            errno = EILSEQ;
            return nullptr;
        }
    }
    *o = 0;
    return s;
}

// Encodes whole code points only, so the output never ends inside a character. The minimum out_cap
// of 7 leaves room for at least one character, and a caller can go on by giving new output space
// while in_count or *in shows code points left.
utf8_encode_state* utf8_encoder(utf8_encode_state* s)
{
    if (!s || !s->in || !s->out || s->out_cap < 7) {
        errno = EINVAL;
        return nullptr;
    }
    s->written = 0;
    unsigned char* o = s->out;
    size_t room = s->out_cap - 1;  // the last byte is the NUL's

    while (s->in_count != 0 && room > 0) {
        int32_t c = *s->in;
        // With a count, a 0 is an ordinary code point and is written as a NUL byte.
        if (c == 0 && s->in_count < 0)
            break;
        char* end = utf8_encode_char(reinterpret_cast<char*>(o), room, c);
        bool skip = false;
        if (!end) {
            // errno tells the two possible failures apart: ENOMEM means the character did not fit,
            // anything else an invalid code point for the callback.
            if (errno == ENOMEM)
                break;  // the code point stays pending
            int r = s->callback ? s->callback(s, &c) : 0;
            if (r == 1) {
                skip = true;
            } else if (r == 2) {
                // The callback's code point gets the same checks as the input, so an invalid
                // replacement fails with EILSEQ.
                end = utf8_encode_char(reinterpret_cast<char*>(o), room, c);
                // in has not moved, so the next call meets the same invalid code point and asks
                // the callback again.
                if (!end && errno == ENOMEM)
                    break;
                if (!end) {
                    errno = EILSEQ;
                    return nullptr;
                }
            } else {
                errno = EILSEQ;
                return nullptr;
            }
        }
        size_t n = skip ? 0 : static_cast<size_t>(reinterpret_cast<unsigned char*>(end) - o);
        // A skipped code point writes nothing but still counts as consumed, in chars and in the
        // position too.
        if (s->in_count > 0)
            s->in_count--;
        s->in++;
        s->chars++;
        advance_position(s->line, s->column, c);
        s->written += static_cast<int32_t>(n);
        o += n;
        room -= n;
    }
    *o = 0;
    return s;
}

// Bad sequences become U+FFFD through error_callback. Clearing out first keeps it terminated even
// when nothing is encoded, as for an empty name.
int utf8_convert(const char* in, char* out, size_t size)
{
    memset(out, 0, size);
    int32_t points[4096];
    utf8_decode_state d = {};
    d.in = reinterpret_cast<const unsigned char*>(in);
    d.in_len = static_cast<int32_t>(strnlen(in, INT32_MAX));
    d.callback = error_callback;
    d.out = points;
    d.out_cap = 4096;

    // The name is decoded a block of code points at a time, each block encoded before the
    // next is decoded, so a long name keeps its start (as much of it as out holds).
    size_t pos = 0;
    // The body runs at least once. Each round decodes up to 4,095 code points; d carries the input
    // position and the mode over to the next round.
    do {
        if (!utf8_decoder(&d)) {
            fprintf(stderr, "utf8 decoder error! (at line %d, col %d, char %d, byte %d)\n", d.line + 1,
                    d.column + 1, d.chars, d.bytes);
            return -1;
        }
        utf8_encode_state e = {};
        e.in = points;
        e.in_count = d.written;
        while (e.in_count > 0) {
            // Each step gives the encoder a 20-byte window, 19 bytes of text and a NUL, and
            // demands it in full. With size 256, a step may start at pos 236 but not at 237, even
            // if the remaining text is shorter.
            if (pos + 20 > size) {
                fprintf(stderr, "insufficient length at dest\n");
                return -2;
            }
            e.out = reinterpret_cast<unsigned char*>(out + pos);
            e.out_cap = 20;
            if (!utf8_encoder(&e)) {
                perror("utf8_encoder");
                return -1;
            }
            // written leaves out the NUL, so the next step overwrites it and the pieces join up.
            // Three-byte characters go six to a window: 18 bytes, then the seventh waits for the
            // next step.
            pos += static_cast<size_t>(e.written);
        }
    } while (d.in_len > 0);
    return 0;
}

int32_t* utf8_decode(int32_t* out, uint32_t cap, const char* in)
{
    return decode_with(out, cap, nullptr, in, -1, nullptr, true);
}

int32_t* utf8_decode2(int32_t* out, uint32_t cap, int32_t* count, const char* in, int32_t in_len)
{
    return decode_with(out, cap, count, in, in_len, nullptr, true);
}

int32_t* utf8_decode_force(int32_t* out, uint32_t cap, const char* in)
{
    return decode_with(out, cap, nullptr, in, -1, utf8_decode_error_callback_replace, true);
}

// Unlike utf8_decode_force, accepts input that ends inside a sequence; the unfinished sequence
// then adds no code point.
int32_t* utf8_decode_force2(int32_t* out, uint32_t cap, int32_t* count, const char* in, int32_t in_len)
{
    return decode_with(out, cap, count, in, in_len, utf8_decode_error_callback_replace, false);
}

char* utf8_encode(char* out, uint32_t cap, const int32_t* in)
{
    return utf8_encode2(out, cap, nullptr, in, -1);
}

char* utf8_encode2(char* out, uint32_t cap, int32_t* count, const int32_t* in, int32_t in_count)
{
    return encode_with(out, cap, count, in, in_count, nullptr, true);
}

char* utf8_encode_force(char* out, uint32_t cap, const int32_t* in)
{
    return utf8_encode_force2(out, cap, nullptr, in, -1);
}

char* utf8_encode_force2(char* out, uint32_t cap, int32_t* count, const int32_t* in, int32_t in_count)
{
    return encode_with(out, cap, count, in, in_count, utf8_encode_error_callback_replace, false);
}

// Six is the longest form that continuations knows. In a NUL-terminated string the NUL is no
// continuation byte, so the read stops there.
int32_t utf8_decode_char(const char* s, int* len)
{
    return utf8_decode_char2(s, 6, len);
}

// Returns 0 both for a NUL character and for a failure. To tell them apart, a caller has to clear
// errno first and look at it afterwards.
int32_t utf8_decode_char2(const char* s, int max, int* len)
{
    if (!s || max <= 0) {
        errno = EINVAL;
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    int n = continuations(p[0]);
    if (n < 0) {
        errno = EILSEQ;
        return 0;
    }
    // Set before the sequence is checked, so a cut or broken one still reports the length its lead
    // byte announced.
    if (len)
        *len = n + 1;
    if (n + 1 > max) {
        errno = EILSEQ;
        return 0;
    }
    uint32_t acc = p[0] & LEAD_BITS[n];
    for (int i = 1; i <= n; i++) {
        if (!is_continuation(p[i])) {
            errno = EILSEQ;
            return 0;
        }
        acc = (acc << 6) | (p[i] & 0x3F);
    }
    if (static_cast<int32_t>(acc) < MIN_VALUE[n]) {
        errno = EILSEQ;
        return 0;
    }
    return static_cast<int32_t>(acc);
}

int32_t utf8_decode_char_force(const char* s, int* len, int32_t replacement)
{
    return utf8_decode_char2_force(s, 6, len, replacement);
}

// An invalid sequence is skipped up to the first byte that does not belong to it: a byte that
// cannot lead alone, a broken or cut sequence up to the break, an overlong one whole.
int32_t utf8_decode_char2_force(const char* s, int max, int* len, int32_t replacement)
{
    if (!s || max <= 0) {
        errno = EINVAL;
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    int n = continuations(p[0]);
    int used = 1;
    if (n < 0) {
        if (len)
            *len = used;
        return replacement;
    }
    uint32_t acc = p[0] & LEAD_BITS[n];
    while (used <= n && used < max && is_continuation(p[used])) {
        acc = (acc << 6) | (p[used] & 0x3F);
        used++;
    }
    if (len)
        *len = used;
    if (used <= n || static_cast<int32_t>(acc) < MIN_VALUE[n])
        return replacement;
    return static_cast<int32_t>(acc);
}

// Writes no NUL and returns the position after the last byte, which is how utf8_encoder gets the
// length. Nothing is written on failure.
char* utf8_encode_char(char* out, size_t room, int32_t c)
{
    if (!out || room == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (!utf8_isvalid(c)) {
        errno = EILSEQ;
        return nullptr;
    }
    uint32_t u = static_cast<uint32_t>(c);
    size_t n = u < 0x80 ? 1 : u < 0x800 ? 2 : u <= 0xFFFF ? 3 : 4;
    if (n > room) {
        errno = ENOMEM;
        return nullptr;
    }
    auto* o = reinterpret_cast<unsigned char*>(out);
    switch (n) {
    case 1:
        o[0] = static_cast<unsigned char>(u);
        break;
    case 2:
        o[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        break;
    // U+20AC splits into 2, 2 and 0x2C, which gives E2 82 AC.
    case 3:
        o[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        break;
    default:
        o[0] = static_cast<unsigned char>(0xF0 | (u >> 18));
        o[1] = static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        o[3] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        break;
    }
    return out + n;
}

char* utf8_encode_char_force(char* out, size_t room, int32_t c, int32_t replacement)
{
    // Checked even when c itself is valid, so a bad replacement shows up at the first call.
    if (!utf8_isvalid(replacement)) {
        errno = EILSEQ;
        return nullptr;
    }
    return utf8_encode_char(out, room, utf8_isvalid(c) ? c : replacement);
}

// The shared rule for decoder and encoder: no surrogates, nothing above 0x10FFFF, and neither
// 0xFFFE nor 0xFFFF. 0 is valid.
bool utf8_isvalid(int32_t c)
{
    return c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
}

bool utf8_isascii(int32_t c) { return c >= 0 && c <= 127; }

bool utf8_isspace(int32_t c)
{
    // The range 0x2000 to 0x200A stops short of the zero-width space 0x200B, which does not count
    // as space.
    return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

int utf8_decode_error_callback_replace(utf8_decode_state*, int, int32_t* slot)
{
    *slot = UTF8_REPLACEMENT;
    return 2;
}

// Leaves the slot alone: the decoder does not advance its output after a 1, so the next code point
// takes that slot.
int utf8_decode_error_callback_skip(utf8_decode_state*, int, int32_t*)
{
    return 1;
}

int error_callback(utf8_decode_state* state, int error_kind, int32_t* slot)
{
    return utf8_decode_error_callback_replace(state, error_kind, slot);
}

// U+FFFD passes utf8_isvalid, so the encoder's second attempt can fail only for lack of room.
int utf8_encode_error_callback_replace(utf8_encode_state*, int32_t* code_point)
{
    *code_point = UTF8_REPLACEMENT;
    return 2;
}

int utf8_encode_error_callback_skip(utf8_encode_state*, int32_t*)
{
    return 1;
}
