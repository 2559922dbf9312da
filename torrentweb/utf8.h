// utf8.h: a UTF-8 codec: a resumable decoder and encoder driven by state records with error
// callbacks (fail, skip or replace), single-character functions, wrappers, character tests,
// and utf8_convert, which turns any name into valid UTF-8.
#ifndef TORRENTWEB_UTF8_H
#define TORRENTWEB_UTF8_H

#include <cstddef>
#include <cstdint>

constexpr int32_t UTF8_REPLACEMENT = 0xFFFD;

struct utf8_decode_state;
struct utf8_encode_state;

// Answers 0 (fail), 1 (skip) or 2 (a replacement has been written into *slot).
using utf8_decode_callback = int (*)(utf8_decode_state* state, int error_kind, int32_t* slot);
// Answers 0 (fail), 1 (skip the code point) or 2 (*code_point replaced: encode it again).
using utf8_encode_callback = int (*)(utf8_encode_state* state, int32_t* code_point);

// Decoder error kinds.
enum utf8_decode_error {
    UTF8_ERR_CONTINUATION = 0,  // a continuation byte where a lead byte was expected
    UTF8_ERR_BROKEN = 1,        // a byte that is not a continuation inside a sequence
    UTF8_ERR_NEVER_LEADS = 2,   // 0xFE or 0xFF
    UTF8_ERR_OVERLONG = 3,      // below the smallest value of the sequence's length
    UTF8_ERR_NOT_SCALAR = 4,    // not a Unicode scalar value
};

// Zeroed by its user before the first call.
struct utf8_decode_state {
    uint8_t complete;           // 1 after a complete character or the terminating NUL
    const unsigned char* in;    // next input byte
    int32_t in_len;             // bytes left; negative: the input ends at a NUL
    int32_t mode;               // 0 lead byte expected, 1-5 continuations expected, 7 resync
    utf8_decode_callback callback;
    int32_t* out;
    uint32_t out_cap;           // slots, the terminating 0 included; at least 2
    int32_t written;            // code points written by the last call
    int32_t line;
    int32_t column;
    int32_t chars;              // characters decoded, replacements not counted
    int32_t bytes;              // input bytes consumed
    int32_t acc;                // the code point being assembled
    int32_t min;                // smallest value allowed for the open sequence
};

// Zeroed by its user.
struct utf8_encode_state {
    const int32_t* in;          // next code point
    int32_t in_count;           // code points left; negative: the input ends at a 0
    utf8_encode_callback callback;
    unsigned char* out;
    uint32_t out_cap;           // bytes, the terminating NUL included; at least 7
    int32_t written;            // bytes written by the last call
    int32_t line;
    int32_t column;
    int32_t chars;              // code points consumed
};

// The name as valid UTF-8 in out (size bytes, NUL-terminated): 0; -2 when out is too small
// (the whole characters that fitted stay); -1 when the codec fails.
int utf8_convert(const char* in, char* out, size_t size);

utf8_decode_state* utf8_decoder(utf8_decode_state* state);
utf8_encode_state* utf8_encoder(utf8_encode_state* state);

int32_t* utf8_decode(int32_t* out, uint32_t cap, const char* in);
int32_t* utf8_decode2(int32_t* out, uint32_t cap, int32_t* count, const char* in, int32_t in_len);
int32_t* utf8_decode_force(int32_t* out, uint32_t cap, const char* in);
int32_t* utf8_decode_force2(int32_t* out, uint32_t cap, int32_t* count, const char* in, int32_t in_len);
char* utf8_encode(char* out, uint32_t cap, const int32_t* in);
char* utf8_encode2(char* out, uint32_t cap, int32_t* count, const int32_t* in, int32_t in_count);
char* utf8_encode_force(char* out, uint32_t cap, const int32_t* in);
char* utf8_encode_force2(char* out, uint32_t cap, int32_t* count, const int32_t* in, int32_t in_count);

int32_t utf8_decode_char(const char* s, int* len);
int32_t utf8_decode_char2(const char* s, int max, int* len);
int32_t utf8_decode_char_force(const char* s, int* len, int32_t replacement);
int32_t utf8_decode_char2_force(const char* s, int max, int* len, int32_t replacement);
char* utf8_encode_char(char* out, size_t room, int32_t code_point);
char* utf8_encode_char_force(char* out, size_t room, int32_t code_point, int32_t replacement);

bool utf8_isvalid(int32_t c);
bool utf8_isascii(int32_t c);
bool utf8_isspace(int32_t c);

int utf8_decode_error_callback_replace(utf8_decode_state* state, int error_kind, int32_t* slot);
int utf8_decode_error_callback_skip(utf8_decode_state* state, int error_kind, int32_t* slot);
int error_callback(utf8_decode_state* state, int error_kind, int32_t* slot);
int utf8_encode_error_callback_replace(utf8_encode_state* state, int32_t* code_point);
int utf8_encode_error_callback_skip(utf8_encode_state* state, int32_t* code_point);

#endif
