// edid_read.cpp: reading the TV's EDID over DDC (4-byte chunks, E-DDC segments from block 2),
// the sink type, and programming the DVI fallback EDID into an EDID EEPROM.
#include "hdmi_private.h"

#include "i2c.h"
#include "osal.h"

#include <chrono>
#include <string.h>

namespace {

constexpr uint8_t kBus = 0;
constexpr uint8_t kEdidDevice = 0x50;

bool checksum_holds(const uint8_t block[128])
{
    unsigned sum = 0;
    for (int i = 0; i < 128; ++i)
        sum += block[i];
    return sum % 256 == 0;
}

// Reads one block; one whose checksum fails is read once more. False when a transfer fails;
// *valid: the checksum holds.
bool read_verified(const hdmi::EdidBlocks& source, int b, uint8_t into[128], bool* valid)
{
    if (source.read(b, into) != S_OK)
        return false;
    *valid = checksum_holds(into);
    if (*valid)
        return true;
    HDMI_LOG("[HDMI]: EDID block %d checksum fails, reading it again\n", b);
    if (source.read(b, into) != S_OK)
        return false;
    *valid = checksum_holds(into);
    if (!*valid)
        HDMI_LOG("[HDMI]: EDID block %d checksum fails again, block invalid\n", b);
    return true;
}

// Reads block 0, block 1 and any later block in turn. Block 1's place ends holding the first
// CEA extension (tag 2) that is valid; other extensions (DisplayID, block maps) are neither
// used nor invalid. With the check, a block whose checksum fails twice is not used: block 0
// is cleared (the invalid fallback follows), a CEA block 1 too. A failed read clears block 0
// and stops.
void read_blocks(const hdmi::EdidBlocks& source, uint8_t edid[256], bool check)
{
    uint8_t scratch[128];
    int count = 1;
    bool ceaInPlace = false;
    for (int b = 0; b < count; ++b) {
        uint8_t* into = b < 2 ? edid + 128 * b : scratch;
        bool valid;
        if (!read_verified(source, b, into, &valid)) {
            memset(edid, 0, 128);
            return;
        }
        const bool cea = b > 0 && into[0] == 2;
        if (check && (b == 0 || cea))
            valid = Check_EDID_Block(into) == 1 && valid;
        if (!check)
            valid = true;  // the EDID as the TV gave it
        if (b == 0) {
            if (!valid) {
                memset(edid, 0, 128);
                return;
            }
            count = 1 + edid[126];
        } else if (b == 1) {
            ceaInPlace = cea && valid;
            if (cea && !valid)
                memset(edid + 128, 0, 128);
        } else if (cea && valid && !ceaInPlace) {
            memcpy(edid + 128, scratch, 128);
            ceaInPlace = true;
        }
    }
}


// Acknowledge polling: the EEPROM refuses its address while it writes a page.
bool wait_eeprom(uint8_t wordAddress)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;  // one try after the bound
        if (I2C_Write(kBus, kEdidDevice, 1, &wordAddress, 0) == S_OK)
            return true;
        if (late)
            return false;
        osal_Sleep(1);
    }
}

}  // namespace

HRESULT Read_EDID_Block(CHdmiDriver* driver, int block, uint8_t destination[128])
{
    HDMI_LOG("[HDMI]: Tx Reads EDID from Rx. block=%d\n", block);
    for (int i = 0; i < 32; ++i) {
        uint8_t offset = static_cast<uint8_t>((block * 32 + i) * 4);
        uint8_t chunk[4];
        const HRESULT hr = block < 2 ? I2C_Read(kBus, kEdidDevice, 1, &offset, 4, chunk, 0)
                                     : EDDC_Read(driver, static_cast<uint8_t>(block / 2), 1, &offset, 4, chunk);
        if (hr != S_OK) {
            HDMI_LOG("[HDMI]: Read EDID fails, i=%d\n", i);
            return S_FALSE;
        }
        memcpy(destination + 4 * i, chunk, 4);
    }
    return S_OK;
}

HRESULT hdmi::EdidBlocks::read(int block, uint8_t into[128]) const
{
    if (!inMemory)
        return Read_EDID_Block(driver, block, into);
    const size_t start = 128 * static_cast<size_t>(block);
    if (block < 0 || start >= size)
        return S_FALSE;  // no block there acknowledges
    const size_t have = size - start < 128 ? size - start : 128;
    memcpy(into, bytes + start, have);
    memset(into + have, 0xff, 128 - have);  // a short last block: the bus reads high
    return S_OK;
}

void hdmi::read_edid(const EdidBlocks& source, uint8_t edid[256], bool check)
{
    HDMI_LOG("[HDMI]: Tx Reads EDID from Rx.\n");
    if (HDMI_IsYSTMode()) {
        HDMI_LOG("[HDMI]: YST Mode, do not read EDID from TV, use pseudo EDID instead.\n");
        memcpy(edid, YstPseudoEdid, 256);
    } else {
        read_blocks(source, edid, check);
    }
}

HRESULT hdmi::read_checked_edid(const EdidBlocks& source, uint8_t edid[256])
{
    read_edid(source, edid, true);
    check_and_substitute(source.driver, edid);
    return S_OK;
}

HRESULT Read_EDID(CHdmiDriver* driver, uint8_t edid[256])
{
    return hdmi::read_checked_edid(hdmi::EdidBlocks::ddc(driver), edid);
}

HRESULT Read_EDID_Raw(CHdmiDriver* driver, uint8_t edid[256])
{
    hdmi::read_edid(hdmi::EdidBlocks::ddc(driver), edid, false);
    // Without an extension block byte 131 is the caller's fill, not a capability byte.
    HDMI_SetTVSupportYCbCr(edid[126] ? edid[131] >> 4 & 3 : 0);
    return S_OK;
}

int HDMI_GetSinkType(CHdmiDriver* driver)
{
    uint8_t edid[256];
    memset(edid, 0x0F, sizeof edid);
    hdmi::read_edid(hdmi::EdidBlocks::ddc(driver), edid, false);  // the EDID as the TV gave it; no capability is changed
    if (edid[128] != 2)
        HDMI_LOG("Not supported data type\n");
    return edid[126] == 0 ? 2 : 1;
}

HRESULT Write_EDID(CHdmiDriver* driver)
{
    for (int i = 0; i < 32; ++i) {
        uint8_t bytes[9];
        bytes[0] = static_cast<uint8_t>(8 * i);
        memcpy(bytes + 1, DviFallbackEdid + 8 * i, 8);
        if (I2C_Write(kBus, kEdidDevice, sizeof bytes, bytes, 0) != S_OK) {
            HDMI_LOG("[HDMI]: Write_EDID fails, i=%d\n", i);
            return S_FALSE;
        }
        HDMI_LOG("[HDMI]: Write_EDID OK, i=%d\n", i);
        if (!wait_eeprom(bytes[0])) {
            HDMI_LOG("[HDMI]: Write_EDID EEPROM busy after the write, i=%d\n", i);
            return S_FALSE;
        }
    }
    uint8_t back[256];
    if (Read_EDID_Block(driver, 0, back) != S_OK || Read_EDID_Block(driver, 1, back + 128) != S_OK ||
        memcmp(back, DviFallbackEdid, sizeof back) != 0) {
        HDMI_LOG("[HDMI]: Write_EDID read-back differs\n");
        return S_FALSE;
    }
    return S_OK;
}
