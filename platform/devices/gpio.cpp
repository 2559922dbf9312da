// gpio.cpp: GPIO pins read and driven through the register window: a direction, an output
// and an input word per bank of 32 pins, changed by read-modify-write under one lock.
#include "board.h"

#include "pli.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_gpioLock;

struct Bank {
    volatile uint32_t* direction;
    volatile uint32_t* output;
    volatile uint32_t* input;
    uint32_t mask;
};

// The pin's bank words, or false after a message naming the caller.
bool bank_of(const char* caller, int pin, Bank* bank)
{
    if (pin < 0 || pin >= GPIO_PIN_COUNT) {
        printf("GPIO: %s: pin %d outside 0-%d\n", caller, pin, GPIO_PIN_COUNT - 1);
        return false;
    }
    uint32_t offset = 4u * static_cast<uint32_t>(pin / 32);
    bank->direction = pli_getRegisterAddress(GPIO_DIR_BASE + offset);
    bank->output = pli_getRegisterAddress(GPIO_OUT_BASE + offset);
    bank->input = pli_getRegisterAddress(GPIO_IN_BASE + offset);
    bank->mask = 1u << (pin % 32);
    if (!bank->direction || !bank->output || !bank->input) {
        printf("GPIO: %s: pin %d: registers not mapped\n", caller, pin);
        return false;
    }
    return true;
}

}  // namespace

int getGPIO(int pin)
{
    Bank bank;
    if (!bank_of("int getGPIO(int)", pin, &bank))
        return -1;
    std::lock_guard<std::mutex> guard(g_gpioLock);
    *bank.direction = *bank.direction & ~bank.mask;
    return (*bank.input & bank.mask) ? 1 : 0;
}

int setGPIO(int pin, int value)
{
    Bank bank;
    if (!bank_of("int setGPIO(int, int)", pin, &bank))
        return -1;
    std::lock_guard<std::mutex> guard(g_gpioLock);
    *bank.direction = *bank.direction | bank.mask;
    if (value)
        *bank.output = *bank.output | bank.mask;
    else
        *bank.output = *bank.output & ~bank.mask;
    return 0;
}
