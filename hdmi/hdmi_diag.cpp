// hdmi_diag.cpp: the register diagnostics: the dump of the transmitter's registers with the
// colour format, mode, N/CTS and the packet slot decoded, and the report's video-format lines.
#include "hdmi_diag.h"
#include "hdmi_private.h"
#include "vid_text.h"

namespace {

// Prints the transmitter's registers as text, first raw and then decoded: colour format, mode, N
// and CTS, and the one packet held in the packet registers. print_registers does this for the
// console and for the test report, and Variant picks the wording and the amount of detail. The
// functions ending in _s fetch the report stream on each call and write nothing while no report is
// open. Values are read from the hardware again each time they are needed, so a decoded line may
// differ from the raw dump above it if the driver changes a register in between.
struct Row {
    const char* name;
    uint32_t address;
};

// The dumped registers in dump order (HDMI_CS_TRANS3 sits out of line with its neighbours).
const Row kRows[52] = {
    {"HDMI_INTEN", 0xb800d000},      {"HDMI_AUDIO_ST", 0xb800d004},  {"HDMI_RB_ST", 0xb800d008},
    {"HDMI_UPDATE_ST", 0xb800d00c},  {"HDMI_CHNL_SEL", 0xb800d020},  {"HDMI_CS_TRANS0", 0xb800d024},
    {"HDMI_CS_TRANS1", 0xb800d028},  {"HDMI_CS_TRANS2", 0xb800d02c}, {"HDMI_CS_TRANS3", 0xb800d200},
    {"HDMI_SYNC_DLY", 0xb800d030},   {"HDMI_CR", 0xb800d034},        {"HDMI_TMDS_EODR0", 0xb800d038},
    {"HDMI_TMDS_EODR1", 0xb800d03c}, {"HDMI_TMDS_SCR1", 0xb800d040}, {"HDMI_TMDS_SCR2", 0xb800d044},
    {"HDMI_TMDS_STR0", 0xb800d048},  {"HDMI_TMDS_STR1", 0xb800d04c}, {"HDMI_ASPCR0", 0xb800d050},
    {"HDMI_ASPCR1", 0xb800d054},     {"HDMI_ACACR", 0xb800d058},     {"HDMI_ACRPCR", 0xb800d06c},
    {"HDMI_ACRPCTSR", 0xb800d070},   {"HDMI_ACRPPR", 0xb800d074},    {"HDMI_GCPCR", 0xb800d078},
    {"HDMI_ORP6PH", 0xb800d07c},     {"HDMI_ORP6W_0", 0xb800d080},   {"HDMI_ORP6W_1", 0xb800d084},
    {"HDMI_ORP6W_2", 0xb800d088},    {"HDMI_ORP6W_3", 0xb800d08c},   {"HDMI_ORP6W_4", 0xb800d090},
    {"HDMI_ORP6W_5", 0xb800d094},    {"HDMI_ORP6W_6", 0xb800d098},   {"HDMI_ORP6W_7", 0xb800d09c},
    {"HDMI_RPCR", 0xb800d0a0},       {"HDMI_RPEN", 0xb800d0a4},      {"HDMI_RPRBDR", 0xb800d0a8},
    {"HDMI_OPCR", 0xb800d0b0},       {"HDMI_DIPCCR", 0xb800d0b4},    {"HDMI_SCHCR", 0xb800d0b8},
    {"HDMI_ICR", 0xb800d0bc},        {"HDMI_CRCCR", 0xb800d0c0},     {"HDMI_CRCDOR", 0xb800d0c4},
    {"HDMI_DBG", 0xb800d140},        {"HDMI_DUMMY_0", 0xb800d144},   {"HDMI_DUMMY_1", 0xb800d148},
    {"HDMI_PHY", 0xb800d14c},        {"GP0DATI", 0xb801b120},        {"GP1DATI", 0xb801b124},
    {"GP2DATI", 0xb801b128},         {"GP3DATI", 0xb801b12c},        {"USB_OTG", 0xb8013840},
    {"USB_OTGMUX", 0xb8013844},
};

// These two registers have no name in hdmi.h. The same addresses stand in kRows as HDMI_SCHCR and
// HDMI_ACRPPR, so a change has to be made in both places.
constexpr uint32_t kSCHCR = 0xb800d0b8, kACRPPR = 0xb800d074;

// Each name brings its own newline, because it finishes the "Packet Type" line that
// print_registers leaves open after a tab. InfoFrames carry bit 7 in their packet type, hence the
// jump from 0x07 to 0x81.
const char* packet_name(uint32_t type)
{
    switch (type) {
    case 0x00: return "Null\n";
    case 0x01: return "Audio Clock Regeneration(N/CTS)\n";
    case 0x02: return "Audio Sample(L-PCM and compressed formats)\n";
    case 0x03: return "General Control\n";
    case 0x04: return "ACP Packet\n";
    case 0x05: return "ISRC1 Packet\n";
    case 0x06: return "ISRC2 Packet\n";
    case 0x07: return "One Bit Audio Sample Packet\n";
    case 0x81: return "Vendor-Specific InfoFrame\n";
    case 0x82: return "AVI InfoFrame\n";
    case 0x83: return "Source Product Descriptor InfoFrame\n";
    case 0x84: return "Audio InfoFrame\n";
    case 0x85: return "MPEG Source InfoFrame\n";
    default: return "Unknown Packet Type\n";
    }
}

// Sixteen entries cover the whole 4-bit coding field, so the index needs no range check. kSize and
// kFrequency are likewise as long as their 2-bit and 3-bit fields allow.
const char* const kCoding[16] = {"Refer to Stream Header.\n", "IEC60958 PCM\n", "AC-3\n", "MPEG1(Layers 1 & 2)\n",
                                 "MP3(MPEG1 Layer 3)\n", "MPEG2(multichannel)\n", "AAC\n", "DTS\n", "ATRAC\n",
                                 "Unknown Audio Coding Type\n", "Unknown Audio Coding Type\n",
                                 "Unknown Audio Coding Type\n", "Unknown Audio Coding Type\n",
                                 "Unknown Audio Coding Type\n", "Unknown Audio Coding Type\n",
                                 "Unknown Audio Coding Type\n"};
const char* const kSize[4] = {"Refer to Stream Header.\n", "16 bit\n", "20 bit\n", "24 bit\n"};
const char* const kFrequency[8] = {"Refer to Stream Header.\n", "32kHz\n", "44.1kHz(CD)\n", "48kHz\n",
                                   "88.2kHz\n", "96kHz\n", "176.4kHz\n", "192kHz\n"};
const char* const kColour[4] = {"RGB444\n", "Reserved\n", "YCbCr444\n", "YCbCr422\n"};

// Byte 0 is the lowest: from 0x00112233, n = 1 gives 0x22. The register is read again on each
// call, so four bytes printed on one line come from four reads. n must stay within 0 to 3.
uint32_t byte_of(uint32_t address, int n)
{
    return HDMI_ReadReg(address) >> (8 * n) & 0xff;
}

// n runs from 0 to 7; 7 gives 0xb800d080 + 28 = 0xb800d09c, the last packet word.
uint32_t word_reg(int n)  // HDMI_ORP6W_n
{
    return HDMI_ORP6W_0 + 4 * n;
}

// InfoFrame byte PBn: packet byte 3 + n, where the packet writer puts it (PB0 is the
// checksum); a fresh read.
uint32_t pb(int n)
{
    // The packet words hold 4 and 3 bytes in turn, so a byte's register cannot be found by
    // dividing by 4. PB4, for example, is packet byte 7, which is the lowest byte of HDMI_ORP6W_1.
    return hdmi::packet_byte(3 + n);
}

void pb_lines(FILE* out, int count)
{
    // Starts at 1 because infoframe_lines prints PB0 as the checksum. One read feeds both number
    // formats, so they agree.
    for (int n = 1; n <= count; ++n) {
        const unsigned v = pb(n);
        fprintf(out, "PB%02d = %u = 0x%x\n", n, v, v);
    }
}

void header_lines(FILE* out)
{
    static const char* const kNames[4] = {"HB0", "HB1", "HB2", "BCH"};
    for (int i = 0; i < 4; ++i) {
        const uint32_t v = byte_of(HDMI_ORP6PH, i);
        fprintf(out, "%s = %d = 0x%x\n", kNames[i], v, v);
    }
}

// Expects 0x82 or 0x84; any type other than 0x82 is labelled Audio. The length is the low five
// bits of header byte 2.
void infoframe_lines(FILE* out, uint32_t type)
{
    fprintf(out, "%s InfoFrame Packet Header, Packet Type = 0x%x\n", type == 0x82 ? "AVI" : "Audio", type);
    fprintf(out, "Version =0x%x\n", byte_of(HDMI_ORP6PH, 1));
    const uint32_t length = byte_of(HDMI_ORP6PH, 2) & 31;
    fprintf(out, "Data Length = 0x%x = %d\n", length, length);
    fprintf(out, "Checksum= 0x%x\n", pb(0));
}

// Check and Show print to stdout and differ in one space and in the closing SP line, which Check
// leaves out. Report adds the remaining packet words and the raw PB bytes.
enum class Variant { Check, Show, Report };

// The stream must be open, since it is not tested here. Report does not use operation and line.
void print_registers(FILE* out, Variant variant, const char* operation, int line)
{
    const bool report = variant == Variant::Report;
    if (report)
        fputs("[HDMI]: Kova ShowRegisterStatus_s ST\n", out);
    else
        fprintf(out, "%s:%s(%d) ST\n", "HDMI-KOVA", operation, line);
    fputs("\n", out);
    for (const Row& r : kRows)
        fprintf(out, "%-19s0x%x\n", r.name, HDMI_ReadReg(r.address));

    fputs(variant == Variant::Check ? "\nPixel Color Format:\t" : "\nPixel Color Format: \t", out);
    // Bits 4-5 select the colour format and bit 0 the mode: 0x21 prints YCbCr444 and HDMI mode.
    fputs(kColour[HDMI_ReadReg(kSCHCR) >> 4 & 3], out);
    fputs("HDMI Mode Select:\t", out);
    fputs(HDMI_ReadReg(kSCHCR) & 1 ? "HDMI mode\n" : "DVI mode\n", out);

    // N is a 20-bit field, so the bits above it are masked off. The two CTS registers below are
    // printed whole.
    const uint32_t n = HDMI_ReadReg(HDMI_ACRPCR) & 0xfffff;
    fprintf(out, "\nN     = %6d = 0x%6x\n", n, n);
    const uint32_t ctsSw = HDMI_ReadReg(HDMI_ACRPCTSR);
    fprintf(out, "CTSSW = %6d = 0x%6x\n", ctsSw, ctsSw);
    const uint32_t ctsHw = HDMI_ReadReg(kACRPPR);
    fprintf(out, "CTSHW = %6d = 0x%6x\n", ctsHw, ctsHw);

    fprintf(out, "HB0 HB1 HB2 BCH = 0x %2x %2x %2x %2x\n", byte_of(HDMI_ORP6PH, 0), byte_of(HDMI_ORP6PH, 1),
            byte_of(HDMI_ORP6PH, 2), byte_of(HDMI_ORP6PH, 3));
    fprintf(out, "SB0 SB1 SB2 SB3 = 0x %2x %2x %2x %2x\n", byte_of(HDMI_ORP6W_0, 0), byte_of(HDMI_ORP6W_0, 1),
            byte_of(HDMI_ORP6W_0, 2), byte_of(HDMI_ORP6W_0, 3));
    for (int w = 1; w <= (report ? 7 : 1); ++w)
        fprintf(out, "SB4 SB5 SB6 BCH = 0x %2x %2x %2x %2x\n", byte_of(word_reg(w), 0), byte_of(word_reg(w), 1),
                byte_of(word_reg(w), 2), byte_of(word_reg(w), 3));

    // The type in header byte 0 decides what is decoded. The slot holds one packet at a time, so
    // AVI details appear only when an AVI InfoFrame was the last one put there; types other than
    // AVI and Audio end after their name.
    const uint32_t type = byte_of(HDMI_ORP6PH, 0);
    fprintf(out, "Packet Type = 0x%x\t", type);
    fputs(packet_name(type), out);
    if (type == 0x82) {
        infoframe_lines(out, type);
        const uint32_t vid = pb(4) & 0x7f;
        if (report) {
            fprintf(out, "VID = %d = 0x%x\n", vid, vid);
            header_lines(out);
            pb_lines(out, 13);
        }
        hdmi::print_vid(out, vid);
    } else if (type == 0x84) {
        if (report) {
            header_lines(out);
            pb_lines(out, 10);
        }
        infoframe_lines(out, type);
        // The field holds channels minus 1, with 0 meaning that the stream itself tells. PB1 =
        // 0x11 gives 2 ch and, from its upper four bits, coding type 1, IEC60958 PCM.
        const uint32_t channels = pb(1) & 7;
        fprintf(out, "Audio Channel Count= %d\t =>\t", channels);
        if (channels == 0)
            fputs("Refer to Stream Header.\n", out);
        else
            fprintf(out, "%d ch\n", channels + 1);
        const uint32_t coding = pb(1) >> 4 & 15;
        fprintf(out, "Audio Coding Type  = %d\t =>\t%s", coding, kCoding[coding]);
        // PB2 packs both values: 0x0d gives size 1, 16 bit, and frequency 3, 48kHz.
        const uint32_t size = pb(2) & 3;
        fprintf(out, "Sample Size  = %d\t =>\t%s", size, kSize[size]);
        const uint32_t frequency = pb(2) >> 2 & 7;
        fprintf(out, "Sample Frequency  = %d\t =>\t%s", frequency, kFrequency[frequency]);
    }
    if (report)
        fputs("[HDMI]: Kova ShowRegisterStatus_s SP\n", out);
    else if (variant == Variant::Show)
        fprintf(out, "%s:%s(%d) SP\n", "HDMI-KOVA", operation, line);
    fflush(out);
}

}  // namespace

// The S_OK is fixed and says nothing about the register contents; the result of the call is the
// printed text.
HRESULT CheckRegisterStatus()
{
    print_registers(stdout, Variant::Check, "CheckRegisterStatus", __LINE__);
    return S_OK;
}

void ShowRegisterStatus()
{
    print_registers(stdout, Variant::Show, "ShowRegisterStatus", __LINE__);
}

void ShowRegisterStatus_s()
{
    if (FILE* out = HDMI_ReportStream())
        print_registers(out, Variant::Report, "ShowRegisterStatus_s", __LINE__);
}

void ShowVidFormat_s(unsigned vid)
{
    if (FILE* out = HDMI_ReportStream())
        hdmi::print_vid(out, vid);
}

int HDMI_ShowRegisterStatus()
{
    HDMI_LOG("[HDMI]: Display KOVA Register Status\n");
    ShowRegisterStatus();
    return 0;
}

void GetVidNameByTV_s(int system, int standard)
{
    if (FILE* out = HDMI_ReportStream())
        hdmi::print_vid_name(out, system, standard);
}

int ShowVideoFormat_s()
{
    FILE* out = HDMI_ReportStream();
    if (!out)
        return 0;
    SetupClass* s = hdmi::settings("ShowVideoFormat_s");
    // Without a settings object the aspect becomes -1, which the switch prints as unknown, and the
    // name lookup below gets -1 for both system and standard.
    const int aspect = s ? s->GetAspectRatio() : -1;
    fputs("[HDMI]: Aspect Ratio:\t", out);
    switch (aspect) {
    case PS_4_3: fputs("PS_4_3\n", out); break;
    case LB_4_3: fputs("LB_4_3\n", out); break;
    case Wide_16_9: fputs("Wide_16_9\n", out); break;
    default: fprintf(out, "Unknown aspect ratio, 0x%x\n", aspect); break;
    }
    // This is 0 for a format that the TV's EDID does not list, so it can differ from the VID in
    // the AVI packet.
    const int vid = HDMI_GetVidByTV();
    fprintf(out, "[HDMI]: VID = 0x%02x = %d\n", vid, vid);
    GetVidNameByTV_s(s ? s->GetTvSystem() : -1, s ? s->GetTvStandard() : -1);
    return 0;
}
