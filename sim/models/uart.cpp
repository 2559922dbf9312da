// uart.cpp: the simulated player's serial console and register-store log. Stores into the
// transmit register 0xb801b200 are caught by the store watch and appended to
// sim_dir()/log/console.log; stores into the pages of the video processor's loader and the
// HDMI script go to sim_dir()/log/registers.log, one line per word written, in order.
#include "sim.h"

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace sim {
namespace {

constexpr uint32_t kTxRegister = 0xb801b200;
constexpr uint32_t kLoggedPages[] = {0xb8000000, 0xb8018000, 0xb800d000, 0xb801a000};
constexpr uint32_t kPage = 4096;

int g_console = -1;
int g_registers = -1;

// Runs in the signal handler: one write(2), and the register reads 0 again.
uint32_t on_tx(uint32_t, uint32_t value)
{
    char byte = static_cast<char>(value & 0xFF);
    ssize_t ignored = write(g_console, &byte, 1);
    (void)ignored;
    return 0;
}

// Runs in the signal handler: "0xb8000010 0x0000010f\n" in one write(2); the register keeps
// the value.
uint32_t on_register(uint32_t address, uint32_t value)
{
    static const char kHex[] = "0123456789abcdef";
    char line[23] = "0x00000000 0x00000000\n";
    for (int i = 0; i < 8; ++i) {
        line[9 - i] = kHex[address >> (4 * i) & 15];
        line[20 - i] = kHex[value >> (4 * i) & 15];
    }
    ssize_t ignored = write(g_registers, line, sizeof line - 1);
    (void)ignored;
    return value;
}

}  // namespace

void uart_attach(char* registers, size_t size)
{
    if (g_console >= 0 || g_registers >= 0)
        return;  // one console per process
    std::string console = sim_dir() + "/log/console.log";
    std::string stores = sim_dir() + "/log/registers.log";
    g_console = open(console.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    g_registers = open(stores.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // No log folder: no console to show, stores land in the array.
    if (g_registers >= 0)
        for (uint32_t page : kLoggedPages)
            store_watch_range(page, kPage, on_register);
    if (g_console >= 0)
        store_watch(kTxRegister, on_tx);
    store_watch_attach(registers, size);
    if (g_console >= 0)
        log_line("platform", "serial console at 0x%x logged to %s", kTxRegister, console.c_str());
    if (g_registers >= 0)
        log_line("platform", "register stores logged to %s", stores.c_str());
}

}  // namespace sim
