// edid_report.cpp: the EDID decoders for the console and the test report, the 128-byte
// listing, the direct whole-EDID read and the report stream they write into.
#include "diag_private.h"
#include "hdmi_diag.h"
#include "hdmi_private.h"
#include "vid_text.h"

#include "i2c.h"

#include <atomic>
#include <mutex>
#include <string.h>

namespace {

constexpr int kEdidSize = 256;  // only the base block and the first extension are decoded

std::mutex g_streamLock;  // guards g_stream's ownership, not the writes
// Atomic because HDMI_ReportStream reads it without the lock. Null means no report is open, and
// the two report decoders then return without writing.
std::atomic<FILE*> g_stream{nullptr};
char g_tvName[14] = "";

// Rows follow EDID bytes 35 to 37, and entries run from bit 7 down to bit 0, so the lookup is
// [byte - 35][7 - bit]. Byte 35 = 0x21 has bits 5 and 0 set and prints 640 x 480 @ 60Hz and 800 x
// 600 @ 60Hz.
const char* const kEstablished[3][8] = {
    {"720 x 400 @ 70Hz (IBM,VGA)\n", "720 x 400 @ 88Hz (IBM,XGA2)\n", "640 x 480 @ 60Hz (IBM,VGA)\n",
     "640 x 480 @ 67Hz (Apple,Mac II)\n", "640 x 480 @ 72Hz (VESA)\n", "640 x 480 @ 75Hz (VESA)\n",
     "800 x 600 @ 56Hz (VESA)\n", "800 x 600 @ 60Hz (VESA)\n"},
    {"800 x 600 @ 72Hz (VESA)\n", "800 x 600 @ 75Hz (VESA)\n", "832 x 624 @ 75Hz (Apple,Mac II)\n",
     "1024 x 768 @ 87Hz(I) (IBM)\n", "1024 x 768 @ 60Hz (VESA)\n", "1024 x 768 @ 70Hz (VESA)\n",
     "1024 x 768 @ 75Hz (VESA)\n", "1280 x 1024 @ 75Hz (VESA)\n"},
    {"1152 x 870 @ 75Hz (Apple,Mac II)\n", "Reserved 6\n", "Reserved 5\n", "Reserved 4\n", "Reserved 3\n",
     "Reserved 2\n", "Reserved 1\n", "Reserved 0\n"},
};

const char* const kRates[7] = {" 32KHz\n", " 44KHz\n", " 48KHz\n", " 88KHz\n", " 96KHz\n", "176KHz\n", "192KHz\n"};

// The order must match payload bytes 9 to 12 of the vendor block, since vendor_block uses one
// index for both the name and the byte.
const char* const kLatency[4] = {"Video_Latency", "Audio_Latency", "Interlaced_Video_Latency",
                                 "Interlaced_Audio_Latency"};

struct Flag {
    int bit;
    const char* what;
};
const Flag kVendorFlags[6] = {{7, "AI"},
                              {6, "48 bits/pixel(16 bits/color)"},
                              {5, "36 bits/pixel(12 bits/color)"},
                              {4, "30 bits/pixel(10 bits/color)"},
                              {3, "YCbCr444 in Deep Color modes"},
                              {0, "DVI dual-link operation"}};

// Payload bytes of one data block as "EDID_buf[%d]=..." lines; at most up to the buffer's end.
void payload_lines(FILE* out, const uint8_t* edid, int cursor, int count, const char* format)
{
    // k starts at 1 because the cursor is on the block's header byte. A header at 250 that claims
    // 10 bytes prints 251 to 255 and stops.
    for (int k = 1; k <= count && cursor + k < kEdidSize; ++k)
        fprintf(out, format, cursor + k, edid[cursor + k]);
}

// The vendor-specific block's decoding; only fields inside the buffer are printed.
void vendor_block(FILE* out, const uint8_t* edid, int cursor, int length, const char* byteFormat)
{
    fprintf(out, "Vendor Specific Data Block, data_len=%d\n", length);
    payload_lines(out, edid, cursor, length, byteFormat);
    // Counts the payload bytes that are both claimed and present. A header at 250 with length 10
    // has 255 - 250 = 5 left, so the address is printed but the flag, clock and latency steps are
    // skipped.
    const int have = kEdidSize - 1 - cursor < length ? kEdidSize - 1 - cursor : length;
    const uint8_t* p = edid + cursor;  // p[k]: payload byte k
    if (have >= 5) {
        if (p[1] == 0x03 && p[2] == 0x0c && p[3] == 0x00)
            fputs("24-bit IEEE Registration Identifier (0x000C03)\n", out);
        fprintf(out, "Components of Source Physical Address(A,B,C,D)=(%x,%x,%x,%x)\n", p[4] >> 4, p[4] & 15,
                p[5] >> 4, p[5] & 15);
    }
    if (have >= 6)
        for (const Flag& f : kVendorFlags)
            fprintf(out, "This Sink %s %s.\n", p[6] >> f.bit & 1 ? "supports" : "does not support", f.what);
    if (have >= 7) {
        fprintf(out, "Max_TMDS_Clock=%d\n", p[7]);
        // The byte counts in steps of 5 MHz: 45 prints as 225MHz.
        fprintf(out, "Max Rate=%dMHz\n", p[7] * 5);
    }
    if (have >= 8) {
        if (p[8] & 0x80)
            fputs("Video_Latency and Audio_Latency fields are present.\n", out);
        if (p[8] & 0x40)
            fputs("Interlaced Video_Latency and Interlaced Audio_Latency fields are present.\n", out);
    }
    // The latency fields the presence bits announce: the pair, then the interlaced pair. A
    // byte v is 2 x (v - 1) ms; 0 is unknown, 255 not supported.
    int fields = 0;
    // Bytes 9 and 10 need a payload of 10, the interlaced pair one of 12. With both presence bits
    // set but 11 bytes there, just the first pair is printed; without bit 7, neither is.
    if (have >= 10 && (p[8] & 0x80))
        fields = (p[8] & 0x40) && have >= 12 ? 4 : 2;
    for (int i = 0; i < fields; ++i) {
        const uint8_t v = p[9 + i];
        if (v == 0)
            fprintf(out, "%s=0x%02x\n", kLatency[i], v);
        else if (v == 255)
            fprintf(out, "%s=0x%02x=not supported\n", kLatency[i], v);
        else
            fprintf(out, "%s=0x%02x=%03dms\n", kLatency[i], v, 2 * (v - 1));
    }
}

// Monitor name descriptors among the second to fourth descriptors: printed and stored.
void monitor_names(FILE* out, const uint8_t* edid)
{
    // Descriptors are 18 bytes long, starting at byte 54. The first is left out because
    // edid_size_lines reads it as a detailed timing.
    for (int at : {72, 90, 108}) {
        const uint8_t* d = edid + at;
        // A detailed timing begins with a nonzero pixel clock, so zeros here mark another kind of
        // descriptor, and 0xfc in byte 3 makes it the name.
        if (d[0] || d[1] || d[2] || d[3] != 0xfc)  // byte 4 is reserved: some TVs store 0x20
            continue;
        char name[14];
        int n = 0;
        // A shorter name ends at a line feed, but a full 13-character one has none, hence the
        // count limit. Bytes outside printable ASCII become '?', which keeps control codes out of
        // the output.
        for (; n < 13 && d[5 + n] != 0x0a; ++n)
            name[n] = d[5 + n] >= 0x20 && d[5 + n] < 0x7f ? static_cast<char>(d[5 + n]) : '?';
        name[n] = 0;
        fprintf(out, "Monitor Name Descriptor:\t%s\n", name);
        HDMI_SetTVName(name);
    }
}

// Both decoders' walk over the CEA data block collection.
void data_blocks(FILE* out, const uint8_t* edid, bool report)
{
    const char* byteFormat = report ? "EDID_buf[%d]=0x%02x\n" : "EDID_buf[%d]=0x%x\n";
    // Byte 130 is the offset, counted from 128, at which the data blocks end. 0x1e gives 158, so
    // the walk covers 132 to 157. The zero in a one-block EDID's view gives 128, and no block is
    // visited.
    const int end = 128 + edid[130];
    int cursor = 132;
    // end can reach 128 + 255 = 383, so the cursor is tested against the buffer size too.
    for (int n = 0; n < 8 && cursor < end && cursor < kEdidSize; ++n) {
        // The top 3 bits are the tag and the low 5 the length: 0x23 is tag 1 with 3 payload bytes.
        const int tag = edid[cursor] >> 5, length = edid[cursor] & 31;
        int step = length + 1;
        if (report)
            fprintf(out, "---CEA Data Block Collection--- Tag Code = %d len=%d-----------------\n", tag, length);
        switch (tag) {
        case 2:
            fprintf(out, "Video Data Block, data_len=%d\n", length);
            if (report)
                fprintf(out, "This TV supports %d video formats. Listed below:\n", length);
            for (int k = 1; k <= length && cursor + k < kEdidSize; ++k) {
                const uint8_t svd = edid[cursor + k];
                if (hdmi::svd_vic(svd) > 127)  // VICs 193-253 are plain codes, not native ones
                    fprintf(out, "VID=0x%02x\tReserved for the Future VID=0x%x\n", svd, svd);
                else
                    hdmi::print_vid(out, svd);
            }
            break;
        case 1:
            fprintf(out, "AUDIO Data Block, data_len=%d\n", length);
            if (report) {
                // A descriptor is shown if its 3 bytes lie wholly in the block and the buffer:
                // length 7 shows those at k = 1 and 4 and leaves the last byte.
                // ShowAudioDescriptor_s fetches the report stream itself.
                for (int k = 1; k + 2 <= length && cursor + k + 2 < kEdidSize; k += 3)
                    ShowAudioDescriptor_s(edid + cursor + k);
                break;
            }
            payload_lines(out, edid, cursor, length, byteFormat);
            if (cursor + 2 < kEdidSize) {
                const uint8_t b0 = edid[cursor + 1], b1 = edid[cursor + 2];
                fprintf(out, "AUDIO Format Code = 0x%x\n", b0 >> 3 & 15);
                fprintf(out, "Max Number of channels = %d\n", (b0 & 7) + 1);
                fputs("DTV monitor supports audio sampling freq:\n", out);
                for (int r = 0; r < 7; ++r)
                    if (b1 >> r & 1)
                        fputs(kRates[r], out);
            }
            break;
        case 3:
            vendor_block(out, edid, cursor, length, byteFormat);
            break;
        case 4:
            fprintf(out, "Speaker Allocation Data Block, data_len=%d\n", length);
            if (length != 3)
                fprintf(out, "Speaker Allocation Data Block, data_len=%d not 3\n", length);
            if (!report)
                step = 4;  // the console takes the block as 3 bytes whatever it says
            // step - 1 is 3 on the console and the stated length in the report, so the bytes
            // listed are the ones the walk then passes.
            payload_lines(out, edid, cursor, step - 1, byteFormat);
            break;
        case 7:
            fprintf(out, "Use Extended Tag, data_len=%d\n", length);
            // The report lists an extended block's bytes without decoding them, so
            // HDMI_SetTVSupportxvYCC is reached in the console pass alone.
            if (!report && cursor + 2 < kEdidSize) {
                const uint8_t ext = edid[cursor + 1], caps = edid[cursor + 2];
                fprintf(out, "Extended Tag = %d=0x%x\n", ext, ext);
                if (ext == 5) {  // xvYCC belongs to the colorimetry block only
                    fputs("Colorimetry Data Block\n", out);
                    if (caps & 2)
                        fputs("Colorimetry Data Block, supports xvYCC709\n", out);
                    if (caps & 1)
                        fputs("Colorimetry Data Block, supports xvYCC601\n", out);
                    HDMI_SetTVSupportxvYCC(caps & 3);
                }
            }
            payload_lines(out, edid, cursor, length, byteFormat);
            break;
        default:
            fprintf(out, "Other CEA Data Block Collection--- Tag Code = %d len=%d-----------------\n", tag, length);
            payload_lines(out, edid, cursor, length, "EDID_buf[%d]=0x%02x\n");
            break;
        }
        if (cursor + step > kEdidSize)
            break;  // the block runs past the buffer: what exists is printed, the walk ends
        cursor += step;
    }
}

}  // namespace

// ---- Shared report pieces -----------------------------------------------------------------

namespace hdmi {

void edid_checksum_lines(FILE* out, const uint8_t* edid)
{
    // Each block is summed alone: a one-block EDID is followed by padding, not by a block.
    // The line shows the sum over the blocks present; valid when every block's sum is.
    const int blocks = edid[126] ? 2 : 1;
    int sum = 0;
    bool valid = true;
    for (int b = 0; b < blocks; ++b) {
        int own = 0;
        for (int i = 0; i < 128; ++i)
            own += edid[128 * b + i];
        // A base block that leaves 10 and an extension that leaves 246 would add up to a remainder
        // of 0 though both are bad, so the test comes before the sums are joined. The "divide 256"
        // figure printed is the remainder of the joined sum.
        valid = valid && own % 256 == 0;
        sum += own;
    }
    if (valid)
        fprintf(out, "[HDMI]: EDID chksum valid!!! chksum=%d chksum divide 256=%d\n", sum, sum % 256);
    else
        fprintf(out, "[HDMI]: EDID chksum invalid!!! chksum=%d chksum divide 256=%d !!!!!!! \n", sum, sum % 256);
}

// The active pixels come from the first detailed timing, where a high nibble holds the upper four
// bits: byte 58 = 0x70 and byte 56 = 0x80 give 7 * 256 + 128 = 1920.
void edid_size_lines(FILE* out, const uint8_t* edid)
{
    fprintf(out, "Max H image size = %d cm\n", edid[21]);
    fprintf(out, "Max V image size = %d cm\n", edid[22]);
    fprintf(out, "Max Hor active = %d pixels\n", (edid[58] >> 4) * 256 + edid[56]);
    fprintf(out, "Max Ver active = %d pixels\n", (edid[61] >> 4) * 256 + edid[59]);
}

void edid_monitor_names(FILE* out, const uint8_t* edid)
{
    monitor_names(out, edid);
}

}  // namespace hdmi

namespace {

void capability_lines(FILE* out, const uint8_t* edid)
{
    const uint8_t caps = edid[131];
    fprintf(out, "EDID[131] = 0x%x\n", caps);
    if (caps & 0x80)
        fputs("DTV monitor supports underscan.\n", out);
    if (caps & 0x40)
        fputs("DTV monitor supports basic audio.\n", out);
    if (caps & 0x20)
        fputs("DTV monitor supports YCbCr444 in addition to RGB.\n", out);
    if (caps & 0x10)
        fputs("DTV monitor supports YCbCr422 in addition to RGB.\n", out);
    // Moves YCbCr422 to bit 0 and YCbCr444 to bit 1: caps = 0x70 passes 1 | 2 = 3. A sink without
    // an extension still causes the call, with 0.
    HDMI_SetTVSupportYCbCr((caps >> 4 & 1) | (caps >> 5 & 1) << 1);
}

// The bytes the capability and data-block lines decode. A one-block EDID (byte 126 is 0) is
// followed by padding, not by a block (an EEPROM's 0xFF, a caller's fill): as in the driver's
// read, the extension's place counts as zeros, so such a sink shows no capability, no data
// blocks and no YCbCr. The listing and the checksum line show the bytes as given.
const uint8_t* decoded_view(const uint8_t* edid, uint8_t (&view)[kEdidSize])
{
    // With an extension the caller's own buffer is returned and view stays unset; otherwise the
    // result points into view, which must outlive its use.
    if (edid[126] != 0)
        return edid;
    memcpy(view, edid, 128);
    memset(view + 128, 0, kEdidSize - 128);
    return view;
}

void end_lines(FILE* out, const uint8_t* edid)
{
    fputs(edid[126] ? "[HDMI]: HDMI Device\n" : "[HDMI]: DVI monitor\n", out);
    fputs("[HDMI]: Parse EDID data SP\n", out);
    fflush(out);
}

}  // namespace

// Checksum and listing get the bytes as given; the capability and data-block steps get the decoded
// view and also pass on the sink's YCbCr and xvYCC support. The monitor name is neither printed
// nor stored here, and the driver argument is unused.
HRESULT ShowEDIDData(CHdmiDriver*, const uint8_t edid[256])
{
    FILE* out = stdout;
    fputs("[HDMI]: Parse EDID data ST\n", out);
    hdmi::edid_checksum_lines(out, edid);
    ShowEDIDArray(edid);
    hdmi::edid_size_lines(out, edid);
    uint8_t view[kEdidSize];
    const uint8_t* decoded = decoded_view(edid, view);
    capability_lines(out, decoded);
    data_blocks(out, decoded, false);
    end_lines(out, edid);
    return S_OK;
}

// With no report open nothing is decoded, so the stored TV name and YCbCr support are not updated,
// yet the answer is S_OK. A full run updates both.
HRESULT ShowEDIDData_s(CHdmiDriver*, const uint8_t* edid)
{
    FILE* out = HDMI_ReportStream();
    if (!out)
        return S_OK;
    fputs("[HDMI]: Parse EDID data ST\n", out);
    hdmi::edid_checksum_lines(out, edid);
    fputs("[HDMI]: Content of EDID:\n", out);
    hdmi::print_edid_array(out, edid, 256);
    fprintf(out, "EDID Version # %d, Revision # %d\n", edid[18], edid[19]);
    fprintf(out, "Week of Manufacture : %d\n", edid[16]);
    fprintf(out, "Year of Manufacture : %d\n", edid[17] + 1990);
    fprintf(out, "Established Timings : 0x%02x %02x %02x\n", edid[35], edid[36], edid[37]);
    static const char* const kRoman[3] = {"I", "II", "III"};
    for (int t = 0; t < 3; ++t) {
        fprintf(out, "Established Timing %s : 0x%02x\n", kRoman[t], edid[35 + t]);
        for (int bit = 7; bit >= 0; --bit)
            if (edid[35 + t] >> bit & 1)
                fputs(kEstablished[t][7 - bit], out);
    }
    fputs("Standard Timing Identification:\n", out);
    for (int i = 0; i < 8; ++i)
        fprintf(out, "Standard Timing Identification # %d : 0x%02x %02x\n", i, edid[38 + 2 * i], edid[39 + 2 * i]);
    hdmi::edid_size_lines(out, edid);
    monitor_names(out, edid);
    uint8_t view[kEdidSize];
    const uint8_t* decoded = decoded_view(edid, view);
    capability_lines(out, decoded);
    data_blocks(out, decoded, true);
    fputs("---CEA Data Block Collection--- END ---------------------------------\n", out);
    end_lines(out, edid);
    return S_OK;
}

void ShowAudioDescriptor_s(const uint8_t d[3])
{
    FILE* out = HDMI_ReportStream();
    if (!out)
        return;
    const int format = d[0] >> 3 & 15;
    fprintf(out, "\t----- Audio Data Block ----- 0x%02x %02x %02x -----\n", d[0], d[1], d[2]);
    fprintf(out, "\tAUDIO Format Code = 0x%x\n", format);
    fprintf(out, "\tMax Number of channels = %d\n", (d[0] & 7) + 1);
    fputs("\tDTV monitor supports audio sampling freq:\n", out);
    for (int r = 0; r < 7; ++r)
        if (d[1] >> r & 1)
            fprintf(out, "\t%s", kRates[r]);
    // Format 1 is linear PCM, where the third byte is a mask of sample sizes: 0x03 prints 16bit
    // and 20bit. For a format such as AC-3, 0x50 = 80 means 640 kbit/s.
    if (format == 1) {
        static const char* const kSizes[3] = {"\t 16bit\n", "\t 20bit\n", "\t 24bit\n"};
        for (int s = 0; s < 3; ++s)
            if (d[2] >> s & 1)
                fputs(kSizes[s], out);
    } else {
        fprintf(out, "\tMaximum bit rate divided by 8 kHz = 0x%x = %d\n", d[2], d[2]);
    }
    fputs("\t---------------------------------------------\n", out);
}

void ShowEDIDBlockArray(const uint8_t block[128])
{
    HDMI_LOG("[HDMI]: Content of EDID:\n");
    hdmi::print_edid_array(stdout, block, 128);
}

// In YST mode the TV is not read: the built-in EDID is copied. Otherwise the caller gets the I2C
// read's own result.
HRESULT Read_EDID_Direct(uint8_t edid[256])
{
    HDMI_LOG("[HDMI]: Tx Reads EDID from Rx.\n");
    if (HDMI_IsYSTMode()) {
        HDMI_LOG("[HDMI]: YST Mode, do not read EDID from TV, use pseudo EDID instead.\n");
        memcpy(edid, YstPseudoEdid, 256);
        return S_OK;
    }
    uint8_t offset = 0;
    return I2C_Read(0, 0x50, 1, &offset, 256, edid, 0);
}

// Returns the static buffer itself, whose text changes with the next HDMI_SetTVName, so a caller
// that needs the name longer must copy it.
const char* HDMI_GetTVName()
{
    return g_tvName;
}

void HDMI_SetTVName(const char* name)
{
    // The "%s" keeps a '%' in a TV's name from acting as a format; longer names are cut to 13
    // characters.
    snprintf(g_tvName, sizeof g_tvName, "%s", name);
}

// ---- The report stream ----------------------------------------------------------------------

bool HDMI_OpenReportStream(const char* path)
{
    std::lock_guard<std::mutex> guard(g_streamLock);
    // A report already open is kept and the answer is false. A failed fopen leaves null, so a
    // later call can try again.
    if (g_stream)
        return false;
    g_stream = fopen(path, "w");
    return g_stream.load() != nullptr;
}

bool HDMI_CloseReportStream()
{
    std::lock_guard<std::mutex> guard(g_streamLock);
    FILE* stream = g_stream.load();
    if (!stream)
        return false;
    // ferror remembers a write that failed earlier in the report, and it must be read before
    // fclose ends the stream.
    const bool failed = fflush(stream) != 0 || ferror(stream);
    const bool closeFailed = fclose(stream) != 0;
    g_stream = nullptr;
    return !failed && !closeFailed;
}

// The stream is lent, not handed over: callers write to it, leave closing to
// HDMI_CloseReportStream, and must be done with it before that call.
FILE* HDMI_ReportStream()
{
    return g_stream;
}
