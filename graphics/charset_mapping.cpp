// charset_mapping.cpp: fwsetup's mapping table of table-driven decoders (GBK, Big5 and the
// seven single-byte code pages), its search, and the code-page decoders.
#include "charset.h"

#include <iterator>

namespace {

// Code pages map every byte: the table's row b holds byte b.
int codepage(const CharsetPair* table, const char* text, int* length)
{
    *length = 1;
    // The cast keeps the index in 0-255: where char is signed, byte 0xE9 would otherwise index row
    // -23.
    return table[static_cast<unsigned char>(text[0])].unicode;
}

// The table is a template argument, so each instantiation has the plain signature that the convert
// column stores, with no table parameter.
template <const CharsetPair* Table>
unsigned convert_codepage(const char* source, int end, char* out, unsigned room)
{
    return codepage_convert(Table, source, end, out, room);
}

}  // namespace

// Both functions of a row must use the same table, or get_char_code and charset_convert would
// disagree on the same text.
const CharsetMapping MAPPING_TABLE[] = {
    {gbk2unicode, CHARSET_GBK, gbk_convert},
    {big52unicode, CHARSET_BIG5, big5_convert},
    {cp1252_2unicode, CHARSET_CP1252, convert_codepage<CP1252_2_UNICODE_TABLE>},
    {cp1253_2unicode, CHARSET_CP1253, convert_codepage<CP1253_2_UNICODE_TABLE>},
    {cp1254_2unicode, CHARSET_CP1254, convert_codepage<CP1254_2_UNICODE_TABLE>},
    {cp1250_2unicode, CHARSET_CP1250, convert_codepage<CP1250_2_UNICODE_TABLE>},
    {cp1255_2unicode, CHARSET_CP1255, convert_codepage<CP1255_2_UNICODE_TABLE>},
    {cp1251_2unicode, CHARSET_CP1251, convert_codepage<CP1251_2_UNICODE_TABLE>},
    {iso8859_16_2unicode, CHARSET_ISO8859_16, convert_codepage<ISO8859_16_2_UNICODE_TABLE>},
};

int getMappingIndex(int charset)
{
    // A linear scan where the first match wins; get_char_code repeats it for every character it
    // looks up here, charset_convert once per text.
    for (int row = 0; row < static_cast<int>(std::size(MAPPING_TABLE)); row++)
        if (MAPPING_TABLE[row].charset == charset)
            return row;
    // Both callers then take each byte as its own code point.
    return -1;
}

// A 0 in the table is returned unchanged; only conversion to UTF-8 turns it into U+FFFD.
int cp1252_2unicode(const char* text, int* length)
{
    return codepage(CP1252_2_UNICODE_TABLE, text, length);
}

int cp1253_2unicode(const char* text, int* length)
{
    return codepage(CP1253_2_UNICODE_TABLE, text, length);
}

int cp1254_2unicode(const char* text, int* length)
{
    return codepage(CP1254_2_UNICODE_TABLE, text, length);
}

int cp1250_2unicode(const char* text, int* length)
{
    return codepage(CP1250_2_UNICODE_TABLE, text, length);
}

int cp1251_2unicode(const char* text, int* length)
{
    return codepage(CP1251_2_UNICODE_TABLE, text, length);
}

int cp1255_2unicode(const char* text, int* length)
{
    return codepage(CP1255_2_UNICODE_TABLE, text, length);
}

// Reads one byte and nothing after it, so a call on the terminator stays inside the text.
int iso8859_16_2unicode(const char* text, int* length)
{
    return codepage(ISO8859_16_2_UNICODE_TABLE, text, length);
}
