// edid_check.cpp: the EDID checks: a block's plausibility and the whole EDID's verdict
// (HDMI device, DVI monitor or invalid), with the latency and xvYCC capability it records.
#include "cea_walk.h"
#include "hdmi_private.h"

#include <string.h>

// Judges EDID data and records what the sink can do. check_and_substitute runs Check_EDID over the
// whole 256 bytes and then makes the buffer fit the verdict: 0 for an HDMI device, 1 for a DVI
// monitor, 2 for invalid. Check_EDID walks the CEA data blocks and records latency and xvYCC
// through setters as it meets them, so a later failure does not undo them. Check_EDID_Block is a
// separate test for a single block.
int Check_EDID_Block(const uint8_t block[128])
{
    unsigned sum = 0;
    for (int i = 0; i < 128; ++i)
        sum += block[i];
    // Unsigned bytes cannot cancel out in this sum, so it is 0 only for a block of all zeros. The
    // modulo-256 checksum is tested by read_verified.
    if (sum == 0) {
        HDMI_LOG("[HDMI]: Invalid EDID block 1.\n");
        return 0;
    }
    // In block 0 this byte belongs to the fixed header and is 0xff.
    if (block[4] == 0) {
        HDMI_LOG("[HDMI]: Invalid EDID block 2.\n");
        return 0;
    }
    return 1;
}

namespace {

constexpr uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// Hands the verdict back unchanged, so a return statement can log it in passing.
int check_sp(int ret)
{
    HDMI_LOG("[HDMI]: Check EDID data SP ret=%d\n", ret);
    return ret;
}

// The format must take two integers, the EDID index and the byte value. Counting starts at 1 to
// pass over the header byte.
void log_payload(const uint8_t* edid, const hdmi::CeaBlock& b, const char* format)
{
    for (int i = 1; i <= b.length; ++i)
        HDMI_LOG(format, b.offset + i, edid[b.offset + i]);
}

}  // namespace

int Check_EDID(CHdmiDriver*, const uint8_t edid[256])
{
    // A block 0 that read_blocks cleared fails here, which leads to the invalid fallback. The sum
    // below only feeds the log; the verdict is 2 either way.
    if (memcmp(edid, kHeader, sizeof kHeader) != 0) {
        HDMI_LOG("[HDMI]: EDID Fail\n");
        unsigned sum = 0;
        for (int i = 0; i < 256; ++i)
            sum += edid[i];
        if (sum % 256 == 0)
            HDMI_LOG("[HDMI]: EDID chksum valid!!! chksum=%d chksum divide 256=%d\n", sum, sum % 256);
        else
            HDMI_LOG("[HDMI]: EDID chksum invalid!!! chksum=%d chksum divide 256=%d !!!!!!! \n", sum, sum % 256);
        return check_sp(2);
    }
    // No extension block means no CEA data, which is taken as a DVI monitor.
    if (edid[126] == 0) {
        HDMI_LOG("[HDMI]: DVI monitor\n");
        HDMI_SetSinkDVI(1);
        HDMI_SetDVIMonitor(1);
        return check_sp(1);
    }
    HDMI_LOG("[HDMI]: HDMI Device\n");
    HDMI_SetSinkDVI(0);
    HDMI_SetDVIMonitor(0);
    if (edid[128] != 2) {
        HDMI_LOG("[HDMI]: Invalid CEA EDID Timing Extensin Tag Number = %d\n", edid[128]);
        return 2;
    }

    int matches = 0;
    hdmi::CeaWalk walk(edid);
    // Looks at no more than eight data blocks, even if the collection holds more.
    for (int n = 0; n < 8; ++n) {
        hdmi::CeaBlock b;
        if (!walk.next(&b, true))
            break;
        const uint8_t* p = edid + b.offset;
        switch (b.tag) {
        case 2:
            if (b.length == 0) {
                HDMI_LOG("[HDMI]: Check EDID data SP ret=%d VDB length fails\n", 2);
                return 2;
            }
            // The count runs on across video blocks: once one code has matched, a later block
            // without a supported code passes. An EDID with no video block is not refused.
            for (int i = 1; i <= b.length; ++i)
                matches += memchr(SupportedVidList, p[i], sizeof SupportedVidList) != nullptr;
            if (matches == 0) {
                HDMI_LOG("[HDMI]: Check EDID data SP ret=%d VDB data fails\n", 2);
                return 2;
            }
            break;
        case 3:
            hdmi::store_vendor_latency(p, b.length);
            break;
        case 4:
            if (b.length != 3)
                HDMI_LOG("Speaker Allocation Data Block, data_len=%d not 3\n", b.length);
            break;
        case 7: {
            HDMI_LOG("Use Extended Tag, data_len=%d\n", b.length);
            // A payload too short for these bytes reads as 0, so the next block's bytes are not
            // mistaken for capabilities.
            const uint8_t ext = b.length >= 1 ? p[1] : 0;
            const uint8_t caps = b.length >= 2 ? p[2] : 0;
            HDMI_LOG("Extended Tag = %d=0x%x\n", ext, ext);
            if (ext == 5) {  // xvYCC belongs to the colorimetry block, not to other extended tags
                HDMI_LOG("Colorimetry Data Block\n");
                if (caps & 2)
                    HDMI_LOG("Colorimetry Data Block, supports xvYCC709\n");
                if (caps & 1)
                    HDMI_LOG("Colorimetry Data Block, supports xvYCC601\n");
            }
            log_payload(edid, b, "EDID_buf[%d]=0x%x\n");
            if (ext == 5)
                HDMI_SetTVSupportxvYCC(caps & 3);
            break;
        }
        case 1:
            break;
        default:
            HDMI_LOG("Other CEA Data Block Collection--- Tag Code = %d len=%d-----------------\n", b.tag, b.length);
            log_payload(edid, b, "EDID_buf[%d]=0x%02x\n");
            break;
        }
    }
    return 0;
}

void hdmi::store_vendor_latency(const uint8_t* block, int length)
{
    if (!is_hdmi_vendor(block, length) || length < 8)
        return;
    // Bit 7 announces the first latency pair, bit 6 the interlaced one. With 0x80 and the pair 20,
    // 30, the call stores 20, 30, 20, 30; if bit 6 is set but the payload ends before byte 12, the
    // interlaced pair is stored as 0, 0.
    const uint8_t present = block[8];
    if (!(present & 0x80) || length < 10)
        return;
    // Without the interlaced pair, the one pair applies to interlaced formats as well.
    if ((present & 0x40) && length >= 12)
        HDMI_StoreLatency(block[9], block[10], block[11], block[12]);
    else if (!(present & 0x40))
        HDMI_StoreLatency(block[9], block[10], block[9], block[10]);
    else
        HDMI_StoreLatency(block[9], block[10], 0, 0);
}

int hdmi::check_and_substitute(CHdmiDriver* driver, uint8_t edid[256])
{
    const int result = Check_EDID(driver, edid);
    if (result == 2) {
        HDMI_LOG("[HDMI]: Invalid EDID.\n");
        // Printed before the copy, while the buffer still holds the rejected data.
        ShowEDIDArray(edid);
        memcpy(edid, InvalidFallbackEdid, 256);
    } else if (result == 1) {
        memset(edid + 128, 0, 128);  // a DVI monitor keeps its own one block (no fallback)
    }
    // Read after the substitution, so it describes the EDID the caller gets: the fallback's 0x71
    // gives 3 (both YCbCr formats), a DVI monitor's cleared block 0. The returned verdict is still
    // that of the EDID as read.
    HDMI_SetTVSupportYCbCr(edid[131] >> 4 & 3);
    return result;
}
