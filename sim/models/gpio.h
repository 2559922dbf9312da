// gpio.h: the simulated player's GPIO pins: levels driven from outside (tests, and the TV
// model's hot-plug line, pin 95) and the direction and output latch read back.
#ifndef SIM_GPIO_H
#define SIM_GPIO_H

namespace sim {

// Pins 0-108 in banks of 32; each bank has a direction word (bit set = output), an output
// latch and an input word, from 0xb801b100, 0xb801b110 and 0xb801b120.
constexpr int kGpioPins = 109;
constexpr int kHotPlugPin = 95;

// Sets the level (0 or non-zero) that the pin presents in its bank's input word. Written
// through the models' own mapping of the register array, so it works before and after
// the program maps its views, from any thread. False for a pin outside 0-108.
bool gpio_set_level(int pin, int level);

// The pin's direction bit (1 = output) and output latch bit as the program left them;
// -1 for a pin outside 0-108.
int gpio_direction(int pin);
int gpio_latch(int pin);

}  // namespace sim

#endif
