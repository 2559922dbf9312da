// console.cpp: the installer's serial console writer: bytes stored one by one into the
// transmit register, one caller at a time.
#include "installer.h"

#include "pli.h"

#include <mutex>

namespace {

constexpr uint32_t SERIAL_TX_REGISTER = 0xB801B200;
std::mutex g_console;

}  // namespace

void console_write(const char* text, size_t length)
{
    std::lock_guard<std::mutex> hold(g_console);
    volatile uint32_t* tx = pli_getRegisterAddress(SERIAL_TX_REGISTER);
    if (!tx)
        return;  // the platform is not open: there is no console to write to
    for (size_t i = 0; i < length; i++)
        *tx = static_cast<unsigned char>(text[i]);
}
