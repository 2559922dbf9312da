// checked.h: overflow-checked integer arithmetic and a strict decimal parser for values
// that come from outside (CGI variables, parameters).
#ifndef TORRENTWEB_CHECKED_H
#define TORRENTWEB_CHECKED_H

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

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

// a - b into out; false (out untouched) when the result does not fit T.
template <typename T>
bool checked_sub(T a, T b, T& out)
{
    T r;
    if (__builtin_sub_overflow(a, b, &r))
        return false;
    out = r;
    return true;
}

// a / b into out; false (out untouched) for a divisor of 0 or a quotient that does not fit
// T (the smallest signed value divided by -1).
template <typename T>
bool checked_div(T a, T b, T& out)
{
    if (b == 0 || (std::is_signed_v<T> && b == T(-1) && a == std::numeric_limits<T>::min()))
        return false;
    out = a / b;
    return true;
}

// text as an unsigned decimal number: one or more digits and nothing else, at most max.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t& out);

#endif
