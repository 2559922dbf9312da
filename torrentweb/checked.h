// checked.h: overflow-checked integer arithmetic and a strict decimal parser for values
// that come from outside (CGI variables, parameters).
#ifndef TORRENTWEB_CHECKED_H
#define TORRENTWEB_CHECKED_H

#include <cstdint>
#include <string_view>

// a + b into out; false (out untouched) when the result does not fit T.
template <typename T>
bool checked_add(T a, T b, T& out)
{
    T r;
    if (__builtin_add_overflow(a, b, &r))
        return false;
    out = r;
    return true;
}

// a * b into out; false (out untouched) when the result does not fit T.
template <typename T>
bool checked_mul(T a, T b, T& out)
{
    T r;
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    out = r;
    return true;
}

// text as an unsigned decimal number: one or more digits and nothing else, at most max.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t& out);

#endif
