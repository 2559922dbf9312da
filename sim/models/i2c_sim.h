// i2c_sim.h: the simulated I2C buses "/dev/i2c/0" and "/dev/i2c/1" with their devices: the TV's
// DDC devices on bus 0 (EDID EEPROM, E-DDC segment pointer, power probe) and plain register
// devices, with fault injection and a log of every transfer. See docs/i2c.md.
#ifndef SIM_I2C_SIM_H
#define SIM_I2C_SIM_H

#include "sim.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

std::unique_ptr<Node> open_i2c(const char* path, int flags, mode_t mode, int* fd);

namespace i2c {

// The TV at the end of the HDMI cable, answering on bus 0.
struct Tv {
    bool attached = true;              // detached: every TV device refuses and the hot-plug line
                                       // (GPIO pin 95) reads low
    bool powered = true;               // the power probe at 0x3A answers only while powered
    std::vector<uint8_t> edid;         // the EEPROM at 0x50, 1-256 blocks of 128 bytes
    bool writable = false;             // the EEPROM takes page writes
    bool segmentPointer = true;        // the E-DDC segment pointer at 0x30 exists
    uint8_t powerByte = 0x00;          // what register 0x40 of 0x3A reads
    bool writeProtect = false;         // a writable EEPROM with WP held: page writes are acknowledged, nothing is stored
    int writeCycleMs = 5;              // after a stored page the EEPROM acknowledges nothing for this long
};

// A device of 256 one-byte registers: a write's first byte is the register pointer, the rest
// are stored from there on; reads go on from the pointer. Both wrap at 256.
struct RegisterDevice {
    int bus = 0;
    uint16_t address = 0;
    std::vector<uint8_t> registers = std::vector<uint8_t>(256, 0);
};

struct Config {
    bool busPresent[2] = {true, true};  // an absent bus fails to open (ENOENT)
    Tv tv;
    std::vector<RegisterDevice> devices;
};

// The configuration sim_dir()/i2c.conf describes (the defaults where it is missing). Lines:
//   bus N absent|present
//   tv attached|detached|powered|unpowered|writable|readonly|segment|nosegment
//   tv edid FILE            (relative to sim_dir() unless absolute)
//   tv power-byte VALUE
//   device BUS ADDRESS [REGISTER=VALUE ...]
// Unknown or malformed lines are logged and skipped.
Config load_config();

// Test controls. configure replaces the whole state of the buses (EEPROM contents, pointers,
// faults); the model otherwise loads sim_dir()/i2c.conf at the first open of a bus.
void configure(const Config& config);
Config current();                    // the state now, EEPROM writes and register stores included
void set_bus_present(int bus, bool present);
void set_tv(const Tv& tv);

// Fault injection, counted over every message of every bus from now on: the count-th message
// is refused (0 disarms); the next count transfers fail whole with EIO before any message.
void refuse_message(int count);
void fail_transfers(int count);
// The next transfer carries out only its first `messages` messages and answers that number,
// as a bus driver that stops early without an error does (-1 disarms).
void stop_short(int messages);

}  // namespace i2c
}  // namespace sim

#endif
