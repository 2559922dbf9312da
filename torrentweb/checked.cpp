// checked.cpp: the strict decimal parser over the overflow-checked helpers.
#include "checked.h"

bool parse_decimal(std::string_view text, uint64_t max, uint64_t& out)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (!checked_mul<uint64_t>(v, 10, v) || !checked_add<uint64_t>(v, c - '0', v) || v > max)
            return false;
    }
    out = v;
    return true;
}
