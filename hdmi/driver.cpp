// driver.cpp: the driver object with its user count, the driver lock, the transmitter's
// registers through the platform library's register window, and the hexadecimal helpers.
#include "hdmi_private.h"

#include "pli.h"

namespace {

int32_t g_userCount = 0;  // guarded by the driver lock

}  // namespace

std::recursive_mutex& hdmi::lock()
{
    static std::recursive_mutex m;
    return m;
}

CHdmiDriver::CHdmiDriver()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    ++g_userCount;
}

CHdmiDriver::~CHdmiDriver()
{
    std::lock_guard<std::recursive_mutex> guard(hdmi::lock());
    if (g_userCount > 0)
        --g_userCount;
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
