// i2c.h: the two I2C buses of the SoC through the Linux i2c-dev interface; every transfer is
// one combined I2C_RDWR request, so a register write and the read after it share one start.
#ifndef PLATFORM_DEVICES_I2C_H
#define PLATFORM_DEVICES_I2C_H

#include "hresult.h"

#include <linux/i2c.h>
#include <stdint.h>

// Bus objects are made on first use and live until I2C_UnInit; I2C_UnInit followed by any
// call makes them anew. One lock guards them, so any thread may call any of these.
void I2C_Init();
void I2C_UnInit();

// The answers are S_OK when the bus driver carried out the whole transfer, else S_FALSE (bus
// above 1, a zero length, flags beyond 16 bits, a null list, more than 5 messages, a bus that
// cannot be opened, a device that refused, fewer messages carried out than asked).
HRESULT I2C_Write(uint8_t bus, uint16_t address, uint16_t length, uint8_t* data, int flags);
HRESULT I2C_Read(uint8_t bus, uint16_t address, uint16_t writeLength, uint8_t* writeData, uint16_t readLength,
                 uint8_t* readBuffer, int flags);
HRESULT I2C_XferMsg(uint8_t bus, struct i2c_msg* msgs, uint8_t count);
HRESULT I2C_NotSupported(uint8_t bus, uint8_t value, int flags);

// One bus: its device "/dev/i2c/<number>" is opened at the first transfer and stays open
// until Close. Not locked by itself; the functions above hold the I2C lock around it.
class I2CBus {
public:
    I2CBus();
    explicit I2CBus(uint8_t bus);
    ~I2CBus();
    I2CBus(const I2CBus&) = delete;
    I2CBus& operator=(const I2CBus&) = delete;

    void Open();
    void Close();
    HRESULT Write(uint16_t address, uint16_t length, uint8_t* data, int flags);
    HRESULT Read(uint16_t address, uint16_t writeLength, uint8_t* writeData, uint16_t readLength,
                 uint8_t* readBuffer, int flags);
    HRESULT XferMsg(struct i2c_msg* msgs, uint8_t count);

private:
    uint8_t m_bus;
    int m_handle = -1;    // valid only while m_open
    bool m_open = false;  // apart from the handle: descriptor 0 is a valid open bus
};

#endif
