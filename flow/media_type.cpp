// media_type.cpp: resetting and comparing media type records.
#include "flow_types.h"

#include <cstring>

// Drops the pointer to the format block without freeing it, since the record does not own the
// block.
void MEDIA_TYPE::Reset()
{
    type = subtype = param1 = param2 = 0;
    format = nullptr;
    formatSize = 0;
}

bool MEDIA_TYPE::operator==(const MEDIA_TYPE& other) const
{
    if (this == &other)
        return true;
    if (type != other.type || subtype != other.subtype || param1 != other.param1 || param2 != other.param2 ||
        formatSize != other.formatSize)
        return false;
    // Past this point the sizes are equal and positive, so a null on one side means unequal and
    // never reaches memcmp.
    if (formatSize <= 0 || format == other.format)
        return true;
    if (!format || !other.format)
        return false;
    return std::memcmp(format, other.format, size_t(formatSize)) == 0;
}
