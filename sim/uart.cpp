// uart.cpp: the simulated player's serial console. Stores into the transmit register
// 0xb801b200 are caught by the store watch and appended to sim_dir()/log/console.log.
#include "sim.h"

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace sim {
namespace {

constexpr uint32_t kTxRegister = 0xb801b200;

int g_log = -1;

// Runs in the signal handler: one write(2), and the register reads 0 again.
uint32_t on_tx(uint32_t, uint32_t value)
{
    char byte = static_cast<char>(value & 0xFF);
    ssize_t ignored = write(g_log, &byte, 1);
    (void)ignored;
    return 0;
}

}  // namespace

void uart_attach(char* registers, size_t size)
{
    if (g_log >= 0)
        return;  // one console per process
    std::string path = sim_dir() + "/log/console.log";
    g_log = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (g_log < 0)
        return;  // no log folder: no console to show, stores land in the array
    store_watch(kTxRegister, on_tx);
    store_watch_attach(registers, size);
    log_line("platform", "serial console at 0x%x logged to %s", kTxRegister, path.c_str());
}

}  // namespace sim
