// edid_builtin.cpp: the three built-in EDIDs (YST pseudo EDID, DVI and invalid fallbacks),
// assembled at compile time from their descriptions so that both checksums are computed.
#include "hdmi.h"

#include <array>
#include <string_view>

namespace {

// Turns three declarative descriptions into finished 256-byte EDID images during compilation.
// build writes block 0 at fixed offsets, then appends the CEA data blocks and timings of block 1
// behind a running position, using put_timing and put_bytes. put_checksum closes a block and has
// to follow the last write to it. Since the images are constant expressions, a write past byte 255
// does not compile.
struct Edid {
    uint8_t b[256]{};
    constexpr uint8_t& operator[](int i) { return b[i]; }
};

struct Timing {  // one detailed timing descriptor
    uint32_t khz;
    uint16_t hActive, hBlank, hFront, hSync;
    uint16_t vActive, vBlank, vFront, vSync;  // per field when interlaced
    uint8_t flags;  // byte 17: 0x80 interlaced, 0x18 digital separate sync, 0x04 +vsync, 0x02 +hsync
};

constexpr Timing k480p{27000, 720, 138, 16, 62, 480, 45, 9, 6, 0x18};
constexpr Timing k1080i{74250, 1920, 280, 88, 44, 540, 22, 2, 5, 0x9e};
constexpr Timing k720p{74250, 1280, 370, 110, 40, 720, 30, 5, 5, 0x1e};
constexpr Timing k640x480{25175, 640, 160, 16, 96, 480, 45, 10, 2, 0x18};
constexpr Timing k576p{27000, 720, 144, 12, 64, 576, 49, 5, 5, 0x18};
constexpr Timing k1360x768{85500, 1360, 432, 64, 112, 768, 27, 3, 6, 0x1e};
constexpr Timing k1280x768{68250, 1280, 160, 48, 32, 768, 22, 3, 7, 0x1a};

struct Ranges {
    // Vertical limits in Hz, horizontal in kHz; clock10 is the highest pixel clock in tens of MHz,
    // so 17 means 170 MHz.
    uint8_t vMin, vMax, hMin, hMax, clock10;
};

// The views point at string literals, which live as long as the program. Payloads with zero bytes
// need an explicit length, or the view would end at the first zero.
struct Description {
    uint16_t product;
    uint8_t widthCm, heightCm, gamma, features;
    std::array<uint8_t, 3> established;
    std::array<uint16_t, 8> standard;
    std::array<Timing, 2> timings;
    std::string_view name;
    Ranges ranges;
    std::string_view video;    // short video descriptors
    std::string_view audio;    // short audio descriptors
    std::string_view speaker;  // speaker allocation payload, or empty
    std::string_view xvycc;    // colorimetry payload (after the extended tag), or empty
    std::string_view vendor;   // HDMI vendor payload
    std::array<Timing, 4> extTimings;
    int extTimingCount;
};

// The image size of every timing is the screen size.
constexpr void put_timing(Edid& e, int at, const Timing& t, uint16_t widthMm, uint16_t heightMm)
{
    // The field counts 10 kHz units, low byte first: 74250 kHz gives 7425 = 0x1d01, stored as 01
    // 1d. The division drops the rest, so 25175 becomes 2517.
    const uint16_t clock = static_cast<uint16_t>(t.khz / 10);
    e[at] = clock & 0xff;
    e[at + 1] = clock >> 8;
    e[at + 2] = t.hActive & 0xff;
    e[at + 3] = t.hBlank & 0xff;
    // High nibbles share a byte: active 1280 (0x500) and blanking 370 (0x172) give 0x51 here,
    // after the low bytes 00 and 72.
    e[at + 4] = static_cast<uint8_t>((t.hActive >> 8) << 4 | (t.hBlank >> 8));
    e[at + 5] = t.vActive & 0xff;
    e[at + 6] = t.vBlank & 0xff;
    e[at + 7] = static_cast<uint8_t>((t.vActive >> 8) << 4 | (t.vBlank >> 8));
    e[at + 8] = t.hFront & 0xff;
    e[at + 9] = t.hSync & 0xff;
    e[at + 10] = static_cast<uint8_t>((t.vFront & 0xf) << 4 | (t.vSync & 0xf));
    // Bits 8-9 of the horizontal values and bits 4-5 of the vertical ones, two bits each; larger
    // values do not fit the format.
    e[at + 11] = static_cast<uint8_t>((t.hFront >> 8) << 6 | (t.hSync >> 8) << 4 | (t.vFront >> 4) << 2 | (t.vSync >> 4));
    e[at + 12] = widthMm & 0xff;
    e[at + 13] = heightMm & 0xff;
    e[at + 14] = static_cast<uint8_t>((widthMm >> 8) << 4 | (heightMm >> 8));
    e[at + 15] = 0;
    e[at + 16] = 0;
    e[at + 17] = t.flags;
}

// Returns the position after the last byte written, so calls can be chained.
constexpr int put_bytes(Edid& e, int at, std::string_view bytes)
{
    for (char c : bytes)
        e[at++] = static_cast<uint8_t>(c);
    return at;
}

// Stores the negated sum of the first 127 bytes, so that all 128 add up to a multiple of 256: a
// sum of 0x1234 gives 0xcc.
constexpr void put_checksum(Edid& e, int block)
{
    unsigned sum = 0;
    for (int i = block * 128; i < block * 128 + 127; ++i)
        sum += e[i];
    e[block * 128 + 127] = static_cast<uint8_t>(-sum & 0xff);
}

constexpr Edid build(const Description& d)
{
    Edid e{};
    put_bytes(e, 0, std::string_view("\x00\xff\xff\xff\xff\xff\xff\x00", 8));
    // Three letters of five bits each, A = 1, high byte first: 20, 22, 18 pack to 0x52d2.
    e[8] = 0x52;  // manufacturer "TVR"
    e[9] = 0xd2;
    e[10] = d.product & 0xff;
    e[11] = d.product >> 8;
    e[16] = 1;   // week
    e[17] = 18;  // 2008
    e[18] = 1;
    e[19] = 3;
    e[20] = 0x80;  // digital input
    e[21] = d.widthCm;
    e[22] = d.heightCm;
    e[23] = d.gamma;
    e[24] = d.features;
    // Chromaticity, 10-bit fractions: red 0.640/0.340, green 0.300/0.600, blue 0.150/0.060, white D65.
    put_bytes(e, 25, std::string_view("\xce\x91\xa3\x57\x4c\x99\x26\x0f\x50\x54", 10));
    for (int i = 0; i < 3; ++i)
        e[35 + i] = d.established[i];
    for (int i = 0; i < 8; ++i) {
        // High byte first, unlike the product code; 0x81c0 is 1280 wide, 16:9 at 60 Hz, and 0x0101
        // marks an unused slot.
        e[38 + 2 * i] = d.standard[i] >> 8;
        e[39 + 2 * i] = d.standard[i] & 0xff;
    }
    put_timing(e, 54, d.timings[0], d.widthCm * 10, d.heightCm * 10);
    put_timing(e, 72, d.timings[1], d.widthCm * 10, d.heightCm * 10);
    // Monitor name, padded as the standard asks.
    e[93] = 0xfc;
    // The name has 13 bytes, 95 to 107. "Taveric-DVI" ends at 106, leaving room for the newline
    // and one space; a name of 13 characters gets neither.
    int at = put_bytes(e, 95, d.name);
    if (at < 108)
        e[at++] = 0x0a;
    while (at < 108)
        e[at++] = 0x20;
    // Range limits, default GTF.
    e[111] = 0xfd;
    e[113] = d.ranges.vMin;
    e[114] = d.ranges.vMax;
    e[115] = d.ranges.hMin;
    e[116] = d.ranges.hMax;
    e[117] = d.ranges.clock10;
    e[119] = 0x0a;
    for (int i = 120; i < 126; ++i)
        e[i] = 0x20;
    e[126] = 1;
    put_checksum(e, 0);

    // CEA-861 extension, revision 3: basic audio, YCbCr 4:4:4 and 4:2:2, one native timing.
    e[128] = 0x02;
    e[129] = 0x03;
    e[131] = 0x71;
    at = 132;
    // Tag in the top three bits, length in the low five: 13 video bytes give 0x4d. A payload over
    // 31 bytes would spill into the tag.
    e[at++] = static_cast<uint8_t>(0x40 | d.video.size());
    at = put_bytes(e, at, d.video);
    e[at++] = static_cast<uint8_t>(0x20 | d.audio.size());
    at = put_bytes(e, at, d.audio);
    if (!d.speaker.empty()) {
        e[at++] = static_cast<uint8_t>(0x80 | d.speaker.size());
        at = put_bytes(e, at, d.speaker);
    }
    if (!d.xvycc.empty()) {
        // The extended tag byte counts as payload, hence one more than the view's size.
        e[at++] = static_cast<uint8_t>(0xe0 | (d.xvycc.size() + 1));
        e[at++] = 0x05;  // colorimetry
        at = put_bytes(e, at, d.xvycc);
    }
    e[at++] = static_cast<uint8_t>(0x60 | d.vendor.size());
    at = put_bytes(e, at, d.vendor);
    // Offset of the first detailed timing within the block, which is also where CeaWalk stops, so
    // it is taken before any timing is written.
    e[130] = static_cast<uint8_t>(at - 128);
    for (int i = 0; i < d.extTimingCount; ++i, at += 18)
        put_timing(e, at, d.extTimings[i], d.widthCm * 10, d.heightCm * 10);
    put_checksum(e, 1);
    return e;
}

// The data blocks end at byte 191 and three timings reach 245; a fourth would run past the block,
// so the last array entry is only filler.
constexpr Description kYst{
    0x0001, 12, 9, 120, 0x0a,
    {0, 0, 0},
    {0x0101, 0x0101, 0x0101, 0x0101, 0x0101, 0x0101, 0x0101, 0x0101},
    {k480p, k1080i},
    "Taveric-HDMI",
    {23, 61, 13, 46, 17},
    std::string_view("\x82\x05\x04\x01\x10\x11\x14\x13\x1f\x06\x15\x03\x12", 13),
    std::string_view("\x0f\x7f\x07\x17\x1f\x38\x1f\x07\x30\x2f\x07\x72\x3f\x7f\x72\x4f\x7f\x00\x57\x7f\x00"
                     "\x5f\x7f\x01\x37\x7f\x72", 27),
    std::string_view("\x4f\x00\x00", 3),
    std::string_view("\x03\x00", 2),
    std::string_view("\x03\x0c\x00\x10\x00\xb8\x2d\x00", 8),
    {k720p, k640x480, k576p, k576p},
    3,
};

constexpr Description kDvi{
    0x0002, 51, 29, 160, 0x0b,
    {0x25, 0x4a, 0x00},
    {0x81c0, 0x818f, 0x8180, 0x0101, 0x0101, 0x0101, 0x0101, 0x0101},
    {k1360x768, k1280x768},
    "Taveric-DVI",
    {50, 85, 30, 85, 14},
    std::string_view("\x02\x03\x04\x05", 4),
    std::string_view("\x09\x07\x07", 3),
    {},
    {},
    std::string_view("\x03\x0c\x00\x10\x00", 5),
    {k480p, k480p, k720p, k1080i},
    4,
};

// Copies kDvi with another product code and four times video code 2. The payload length is
// unchanged, so the layout stays the same while build computes new checksums.
constexpr Description kInvalid = [] {
    Description d = kDvi;
    d.product = 0x0003;
    d.video = std::string_view("\x02\x02\x02\x02", 4);
    return d;
}();

constexpr Edid kYstEdid = build(kYst);
constexpr Edid kDviEdid = build(kDvi);
constexpr Edid kInvalidEdid = build(kInvalid);

}  // namespace

const uint8_t (&YstPseudoEdid)[256] = kYstEdid.b;
const uint8_t (&DviFallbackEdid)[256] = kDviEdid.b;
const uint8_t (&InvalidFallbackEdid)[256] = kInvalidEdid.b;

const uint8_t SupportedVidList[15] = {6, 7, 2, 3, 21, 22, 17, 18, 19, 4, 20, 5, 31, 16, 32};
