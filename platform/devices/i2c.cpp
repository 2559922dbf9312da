// i2c.cpp: the I2C buses: two bus objects made on demand, each transfer one I2C_RDWR request
// on "/dev/i2c/<bus>", all under one lock.
#include "i2c.h"

#include "devio.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <mutex>

namespace {

constexpr unsigned kBusCount = 2;
constexpr uint8_t kMaxMessages = 5;

// The created flag, both bus objects and their handles; a transfer holds it, so the last
// user's I2C_UnInit cannot delete a bus another thread is transferring on.
std::mutex g_lock;
bool g_created = false;
I2CBus* g_buses[kBusCount] = {};

// Under g_lock.
I2CBus* bus_object(uint8_t bus)
{
    if (!g_created) {
        for (unsigned i = 0; i < kBusCount; ++i)
            g_buses[i] = new I2CBus(static_cast<uint8_t>(i));
        g_created = true;
    }
    return g_buses[bus];
}

// A message's flags are 16 bits: flags beyond them are refused, never cut.
bool flags_fit(int flags)
{
    if (flags >= 0 && flags <= 0xffff)
        return true;
    printf("[%s], flags 0x%x do not fit a message's 16 bits\n", "I2C", static_cast<unsigned>(flags));
    return false;
}

}  // namespace

I2CBus::I2CBus() : I2CBus(0) {}

I2CBus::I2CBus(uint8_t bus) : m_bus(bus) {}

I2CBus::~I2CBus()
{
    Close();
}

void I2CBus::Open()
{
    if (m_open)
        return;
    char path[32];
    snprintf(path, sizeof path, "/dev/i2c/%d", m_bus);
    int handle = devio_open(path, O_RDWR | O_CLOEXEC);
    if (handle < 0)
        return;
    m_handle = handle;
    m_open = true;
}

void I2CBus::Close()
{
    if (!m_open)
        return;
    devio_close(m_handle);
    m_handle = -1;
    m_open = false;
}

HRESULT I2CBus::Write(uint16_t address, uint16_t length, uint8_t* data, int flags)
{
    if (length == 0 || !flags_fit(flags))
        return S_FALSE;
    i2c_msg msg{address, static_cast<uint16_t>(flags & ~I2C_M_RD), length, data};
    return XferMsg(&msg, 1);
}

HRESULT I2CBus::Read(uint16_t address, uint16_t writeLength, uint8_t* writeData, uint16_t readLength,
                     uint8_t* readBuffer, int flags)
{
    if (readLength == 0 || !flags_fit(flags))
        return S_FALSE;
    i2c_msg msgs[2];
    uint8_t count = 0;
    if (writeLength != 0)
        msgs[count++] = i2c_msg{address, static_cast<uint16_t>(flags & ~I2C_M_RD), writeLength, writeData};
    msgs[count++] = i2c_msg{address, static_cast<uint16_t>(flags | I2C_M_RD), readLength, readBuffer};
    return XferMsg(msgs, count);
}

HRESULT I2CBus::XferMsg(i2c_msg* msgs, uint8_t count)
{
    if (!msgs)
        return S_FALSE;
    if (count > kMaxMessages) {
        printf("[%s], WARNING, too much messages in one transfer, n_msg should less than %d\n", "XferMsg",
               kMaxMessages);
        return S_FALSE;
    }
    Open();
    if (!m_open)
        return S_FALSE;
    i2c_rdwr_ioctl_data request{msgs, count};
    int done = devio_ioctl(m_handle, I2C_RDWR, &request);
    if (done < 0)
        return S_FALSE;
    // The bus driver answers how many messages it carried out: only all of them is success.
    if (done != count) {
        printf("[%s], bus %d carried out %d of %d messages\n", "XferMsg", m_bus, done, count);
        return S_FALSE;
    }
    return S_OK;
}

void I2C_Init()
{
    std::lock_guard<std::mutex> guard(g_lock);
    bus_object(0);
}

void I2C_UnInit()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_created)
        return;
    for (I2CBus*& bus : g_buses) {
        delete bus;  // closes its device
        bus = nullptr;
    }
    g_created = false;
}

HRESULT I2C_Write(uint8_t bus, uint16_t address, uint16_t length, uint8_t* data, int flags)
{
    if (bus >= kBusCount)
        return S_FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    return bus_object(bus)->Write(address, length, data, flags);
}

HRESULT I2C_Read(uint8_t bus, uint16_t address, uint16_t writeLength, uint8_t* writeData, uint16_t readLength,
                 uint8_t* readBuffer, int flags)
{
    if (bus >= kBusCount)
        return S_FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    return bus_object(bus)->Read(address, writeLength, writeData, readLength, readBuffer, flags);
}

HRESULT I2C_XferMsg(uint8_t bus, i2c_msg* msgs, uint8_t count)
{
    if (bus >= kBusCount)
        return S_FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    return bus_object(bus)->XferMsg(msgs, count);
}

HRESULT I2C_NotSupported(uint8_t, uint8_t, int)
{
    return S_FALSE;
}
