// charset_mapping.cpp: torrentweb's own part of the charset decoder: the two-row mapping
// table (GBK, Big5) and its search.
#include "charset.h"

#include <iterator>

// Names are short: decoding character by character costs less than building the whole-text
// converters' tables in every request.
const CharsetMapping MAPPING_TABLE[] = {
    {gbk2unicode, CHARSET_GBK},
    {big52unicode, CHARSET_BIG5},
};

int getMappingIndex(int charset)
{
    for (int row = 0; row < static_cast<int>(std::size(MAPPING_TABLE)); row++)
        if (MAPPING_TABLE[row].charset == charset)
            return row;
    return -1;
}
