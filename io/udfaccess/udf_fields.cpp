// udf_fields.cpp: byte-order writers, descriptor tags (checksum, CRC-CCITT), entity
// identifiers, character sets, dstrings and the three timestamp forms.
#include "udf_fields.h"

#include "bytes.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint16_t kTagVersion = 2;

// Each entry is the CRC of one byte, high bit first with polynomial 0x1021. For i = 1, seven
// shifts take 0x100 to 0x8000 and the eighth gives 0x11021, stored as 0x1021: the cast drops what
// has passed bit 15.
constexpr std::array<uint16_t, 256> makeCrcTable()
{
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 8;
        for (int b = 0; b < 8; b++)
            c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

}  // namespace

void PutLE16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v)
{
    PutLE16(p, v);
    PutLE16(p + 2, v >> 16);
}
void PutLE64(uint8_t* p, uint64_t v)
{
    PutLE32(p, static_cast<uint32_t>(v));
    PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}
void PutBE16(uint8_t* p, uint32_t v) { putBe16(p, v); }
void PutBE32(uint8_t* p, uint32_t v) { putBe32(p, v); }
uint32_t GetLE16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
uint32_t GetLE32(const uint8_t* p) { return GetLE16(p) | GetLE16(p + 2) << 16; }
uint64_t GetLE64(const uint8_t* p) { return GetLE32(p) | static_cast<uint64_t>(GetLE32(p + 4)) << 32; }

// Sums the 16 tag bytes modulo 256 but skips byte 4, where the sum itself is stored, so the result
// is the same before and after sealing and serves for checking too.
uint8_t TagChecksum(const uint8_t* tag)
{
    uint8_t sum = 0;
    for (int i = 0; i < 16; i++)
        if (i != 4)
            sum = static_cast<uint8_t>(sum + tag[i]);
    return sum;
}

uint16_t TagCrc(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0;
    // The shift binds tighter than the XOR: the high byte of the CRC, mixed with the input byte,
    // picks the entry that is folded into the remaining low byte.
    for (size_t i = 0; i < length; i++)
        crc = static_cast<uint16_t>(crc << 8 ^ kCrcTable[(crc >> 8 ^ bytes[i]) & 0xFF]);
    return crc;
}

// The body must be complete before the call, since the CRC is taken from byte 16 on; the buffer
// must hold 16 + crcLength bytes. The CRC leaves out the tag itself, so a descriptor can be moved
// by changing just its location and checksum.
void SealTag(uint8_t* d, uint16_t id, uint32_t location, uint16_t crcLength)
{
    PutLE16(d, id);
    PutLE16(d + 2, kTagVersion);
    d[5] = 0;
    PutLE16(d + 6, 0);
    PutLE16(d + 8, TagCrc(d + 16, crcLength));
    PutLE16(d + 10, crcLength);
    PutLE32(d + 12, location);
    // Last, because the sum covers the CRC, its length and the location.
    d[4] = TagChecksum(d);
}

// Text fills at most bytes 1 to 23 and the suffix bytes 24 to 31; longer input is cut, shorter is
// padded with zeros.
void PutRegid(uint8_t* p, uint8_t flags, const char* id, const uint8_t* suffix, size_t suffixLen)
{
    memset(p, 0, 32);
    p[0] = flags;
    memcpy(p + 1, id, strnlen(id, 23));
    if (suffix)
        memcpy(p + 24, suffix, suffixLen < 8 ? suffixLen : 8);
}

void PutDomainId(uint8_t* p)
{
    // The first two bytes are revision 0x0102, low byte first, as WriteLvid also records it.
    static const uint8_t suffix[] = {0x02, 0x01, 0x03};
    PutRegid(p, 0, "*OSTA UDF Compliant", suffix, sizeof suffix);
}

void PutImplId(uint8_t* p) { PutRegid(p, 0, "*vol", nullptr, 0); }

void PutCharspec(uint8_t* p)
{
    memset(p, 0, 64);
    memcpy(p + 1, "OSTA Compressed Unicode", 23);
}

void PutDstring(uint8_t* p, size_t size, const uint8_t* head)
{
    memset(p, 0, size);
    // Two bytes are held back: the compression identifier in front and the length at the end. size
    // must therefore be at least 2.
    size_t n = strnlen(reinterpret_cast<const char*>(head + 1), size - 2);
    if (head[0] != 8 || n == 0)
        return;
    p[0] = 8;
    memcpy(p + 1, head + 1, n);
    // The length counts the identifier byte: 16 characters in a 128-byte field store 17 in byte
    // 127. Empty text leaves the field all zero.
    p[size - 1] = static_cast<uint8_t>(n + 1);
}

void MakeTimestamps(int64_t when, uint8_t* ecma, uint8_t* iso17, uint8_t* iso7)
{
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    // A zeroed tm has day 0, which fieldsToTime rejects when the date is read back.
    if (!localtime_r(&t, &tm))
        memset(&tm, 0, sizeof tm);
    // Offsets in minutes (ECMA-167, 12 bits signed) and in quarter hours (ISO9660).
    long offset = tm.tm_gmtoff / 60;
    if (ecma) {
        memset(ecma, 0, 12);
        // Type 1 sits in the top four bits, the offset below it in two's complement: -300 minutes
        // gives 0x1ED4.
        PutLE16(ecma, 0x1000 | (static_cast<uint32_t>(offset) & 0xFFF));
        PutLE16(ecma + 2, static_cast<uint32_t>(tm.tm_year + 1900));
        ecma[4] = static_cast<uint8_t>(tm.tm_mon + 1);
        ecma[5] = static_cast<uint8_t>(tm.tm_mday);
        ecma[6] = static_cast<uint8_t>(tm.tm_hour);
        ecma[7] = static_cast<uint8_t>(tm.tm_min);
        ecma[8] = static_cast<uint8_t>(tm.tm_sec);
    }
    if (iso17) {
        char text[32];
        snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        memcpy(iso17, text, 16);
        // The 17th byte is a signed binary number, not a digit: -300 minutes is -20, stored as
        // 0xEC.
        iso17[16] = static_cast<uint8_t>(static_cast<int8_t>(offset / 15));
    }
    if (iso7) {
        // One byte counts years from 1900, so the form reaches 2155.
        iso7[0] = static_cast<uint8_t>(tm.tm_year);
        iso7[1] = static_cast<uint8_t>(tm.tm_mon + 1);
        iso7[2] = static_cast<uint8_t>(tm.tm_mday);
        iso7[3] = static_cast<uint8_t>(tm.tm_hour);
        iso7[4] = static_cast<uint8_t>(tm.tm_min);
        iso7[5] = static_cast<uint8_t>(tm.tm_sec);
        iso7[6] = static_cast<uint8_t>(static_cast<int8_t>(offset / 15));
    }
}

namespace {

// Seconds of a broken-down time: as UTC less the offset in minutes, or as local time.
int64_t fieldsToTime(int year, int month, int day, int hour, int minute, int second, bool hasOffset, int offsetMin)
{
    // Second 60 admits a leap second. The day is not checked against the month; the library call
    // normalises such a date.
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    if (!hasOffset) {
        // Lets mktime work out whether daylight saving applied on that date.
        tm.tm_isdst = -1;
        return static_cast<int64_t>(mktime(&tm));
    }
    // The fields are read as if UTC, then the offset is removed: 12:00 at +60 minutes becomes
    // 11:00 UTC.
    return static_cast<int64_t>(timegm(&tm)) - static_cast<int64_t>(offsetMin) * 60;
}

}  // namespace

int64_t ReadEcmaTimestamp(const uint8_t* ecma)
{
    uint32_t typeTz = GetLE16(ecma);
    int tz = static_cast<int>(typeTz & 0xFFF);
    // Extends the sign of the 12-bit field: 0xED4 is 3796, less 4096 gives -300.
    if (tz & 0x800)
        tz -= 0x1000;
    // Type 1 is local time with its offset; -2047 says the offset is not known.
    bool hasOffset = (typeTz >> 12) == 1 && tz != -2047 && tz >= -1440 && tz <= 1440;
    return fieldsToTime(static_cast<int>(GetLE16(ecma + 2)), ecma[4], ecma[5], ecma[6], ecma[7], ecma[8], hasOffset,
                        tz);
}

int64_t ReadIso7Date(const uint8_t* iso7)
{
    int quarters = static_cast<int8_t>(iso7[6]);
    // Accepts -12 to +13 hours in quarter hours; a value outside that makes the date count as
    // local time.
    bool hasOffset = quarters >= -48 && quarters <= 52;
    return fieldsToTime(1900 + iso7[0], iso7[1], iso7[2], iso7[3], iso7[4], iso7[5], hasOffset, quarters * 15);
}
