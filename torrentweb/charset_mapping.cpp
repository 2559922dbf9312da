// charset_mapping.cpp: torrentweb's own part of the charset decoder: the two-row mapping
// table (GBK, Big5), its search and the GBK character decoder.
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

// A lead byte 0x81-0xFE takes the next byte with it; codes outside the table give 0. A lead
// byte right before the terminator is one byte, so the walk never steps over the end.
int gbk2unicode(const char* text, int* length)
{
    const unsigned char b0 = static_cast<unsigned char>(text[0]);
    *length = 1;
    if (b0 == 0)
        return 0;
    if (b0 < 0x81 || b0 == 0xFF || text[1] == 0)
        return find_gbk_mapping(b0);
    *length = 2;
    return find_gbk_mapping(b0 << 8 | static_cast<unsigned char>(text[1]));
}
