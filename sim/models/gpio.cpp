// gpio.cpp: the simulated GPIO banks: the pins' input levels are written into the register
// array through the models' own mapping; direction and latch are read back from it.
#include "gpio.h"

#include "platform.h"
#include "sim.h"

#include <cstdint>

namespace sim {
namespace {

constexpr uint32_t kDirection = 0xb801b100;
constexpr uint32_t kLatch = 0xb801b110;
constexpr uint32_t kInput = 0xb801b120;

// The word of the pin's bank in the register block that starts at first, or null.
volatile uint32_t* bank_word(uint32_t first, int pin)
{
    if (pin < 0 || pin >= kGpioPins)
        return nullptr;
    return platform_register(first + 4u * static_cast<uint32_t>(pin / 32));
}

int bit_of(uint32_t first, int pin)
{
    volatile uint32_t* word = bank_word(first, pin);
    if (!word)
        return -1;
    return static_cast<int>((__atomic_load_n(word, __ATOMIC_SEQ_CST) >> (pin % 32)) & 1u);
}

}  // namespace

bool gpio_set_level(int pin, int level)
{
    volatile uint32_t* word = bank_word(kInput, pin);
    if (!word)
        return false;
    uint32_t mask = 1u << (pin % 32);
    if (level)
        __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
    log_line("gpio", "pin %d level %d", pin, level ? 1 : 0);
    return true;
}

int gpio_direction(int pin) { return bit_of(kDirection, pin); }
int gpio_latch(int pin) { return bit_of(kLatch, pin); }

}  // namespace sim
