// driver.cpp: the driver object with its user count, the driver lock, the transmitter's
// registers through the platform library's register window, and the hexadecimal helpers.
#include "hdmi_private.h"

#include "i2c.h"
#include "pli.h"

#include <string.h>

namespace {

int32_t g_userCount = 0;  // guarded by the driver lock

}  // namespace

std::recursive_mutex& hdmi::lock()
{
    static std::recursive_mutex m;
    return m;
}

// The buses open and close under the driver lock with the count, so that the last object
// going on one thread never closes them under a first one coming on another.
CHdmiDriver::CHdmiDriver()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    ++g_userCount;
    I2C_Init();
}

CHdmiDriver::~CHdmiDriver()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    if (g_userCount > 0 && --g_userCount == 0)
        I2C_UnInit();
}

int32_t HDMI_GetUserCount()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    return g_userCount;
}

void HDMI_WriteReg(uint32_t address, uint32_t value)
{
    volatile uint32_t* reg = pli_getRegisterAddress(address);
    if (!reg) {
        HDMI_LOG("[HDMI]: register window not mapped, 0x%08x not written\n", address);
        return;
    }
    *reg = value;
}

uint32_t HDMI_ReadReg(uint32_t address)
{
    volatile uint32_t* reg = pli_getRegisterAddress(address);
    if (!reg) {
        HDMI_LOG("[HDMI]: register window not mapped, 0x%08x reads 0\n", address);
        return 0;
    }
    return *reg;
}

int Setup_HPD_GPIO()
{
    HDMI_LOG("[HDMI]: Setup_HPD_GPIO, de-bounce = 10 ms\n");
    HDMI_WriteReg(HDMI_HPD_DEBOUNCE, 0xd00000);
    return 0;
}

int8_t HexCharToValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int8_t>(c - 'A' + 10);
    return 0;
}

int8_t HexPairToByte(char high, char low)
{
    return static_cast<int8_t>(HexCharToValue(high) * 16 | HexCharToValue(low));
}

namespace {

constexpr uint8_t kBus = 0;
constexpr int kMaxCounted = 8;

// A counted string longer than the driver's 8-byte buffer is refused; copies it otherwise.
bool counted(const uint8_t* string, uint8_t* copy, uint8_t* count)
{
    if (!string || string[0] > kMaxCounted) {
        HDMI_LOG("[HDMI]: DDC string of %d bytes refused, at most %d\n", string ? string[0] : -1, kMaxCounted);
        return false;
    }
    *count = string[0];
    memcpy(copy, string + 1, *count);
    return true;
}

}  // namespace

HRESULT HDMI_DDCRead(CHdmiDriver*, uint8_t device, const uint8_t* subAddress, uint16_t length, uint8_t* buffer)
{
    uint8_t copy[kMaxCounted], count;
    if (!counted(subAddress, copy, &count))
        return S_FALSE;
    if (I2C_Read(kBus, device, count, copy, length, buffer, 0) != S_OK)
        return S_FALSE;
    hdmi::g_sleep(1);
    return S_OK;
}

HRESULT HDMI_DDCWrite(CHdmiDriver*, uint8_t device, const uint8_t* bytes)
{
    uint8_t copy[kMaxCounted], count;
    if (!counted(bytes, copy, &count))
        return S_FALSE;
    if (I2C_Write(kBus, device, count, copy, 0) != S_OK)
        return S_FALSE;
    hdmi::g_sleep(1);
    return S_OK;
}

HRESULT HDMI_ProbeDDC(CHdmiDriver*)
{
    uint8_t reg = 0x40, value = 0;
    return I2C_Read(kBus, 0x3A, 1, &reg, 1, &value, 0) == S_OK ? S_OK : S_FALSE;
}

int Chk_TVPowerOn(CHdmiDriver* driver)
{
    return HDMI_ProbeDDC(driver) == S_OK;
}

HRESULT EDDC_Read(CHdmiDriver*, uint8_t segment, uint16_t offsetCount, const uint8_t* wordOffset, uint8_t length,
                  uint8_t* buffer)
{
    uint8_t seg = segment;
    uint8_t offset[kMaxCounted] = {};
    if (offsetCount == 0 || offsetCount > kMaxCounted)
        return S_FALSE;
    memcpy(offset, wordOffset, offsetCount);
    struct i2c_msg msgs[3] = {
        {0x30, 0, 1, &seg},
        {0x50, 0, offsetCount, offset},
        {0x50, I2C_M_RD, length, buffer},
    };
    return I2C_XferMsg(kBus, msgs, 3);
}
