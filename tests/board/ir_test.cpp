// ir_test.cpp: the remote control's key map, by its properties and a few rows, and codes
// read from the simulated receiver "/dev/lyrix_irrp".
#include "ir_keymap.h"

#include "devio.h"
#include "irrp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <thread>

namespace {

// Checks irCodeToKey over all 256 command bytes and on chosen rows, then reads codes through devio
// from the simulated receiver. A code word holds the custom code in its low 16 bits, the command
// in bits 16 to 23 and the inverted command in the top byte. The Receiver fixture resets the
// simulator before and after each test and holds a blocking descriptor, whose bytes readCode joins
// into the same word layout.
uint32_t codeOf(uint16_t custom, uint8_t command, uint8_t inverted)
{
    return custom | static_cast<uint32_t>(command) << 16 | static_cast<uint32_t>(inverted) << 24;
}

TEST(IrKeyMap, FortySixDistinctKeysWithThePromptKeys)
{
    std::set<int> keys;
    int mapped = 0;
    for (int command = 0; command < 256; ++command) {
        // The mask keeps the low byte of the int that ~ yields: command 0x4C gives 0xB3, so the
        // code is 0xB34C6B86.
        int key = irCodeToKey(codeOf(0x6B86, command, ~command & 0xFF));
        if (key == -1)
            continue;
        ++mapped;
        EXPECT_GE(key, 1) << command;
        EXPECT_LE(key, 121) << command;
        keys.insert(key);
        // The inverted byte plays no part; another remote's custom code gives no key.
        for (uint8_t inverted : {0x00, 0x5A, 0xFF})
            EXPECT_EQ(irCodeToKey(codeOf(0x6B86, command, inverted)), key) << command;
        for (uint16_t custom : {0x6B87, 0x866B, 0x0000, 0xFFFF, 0xEB86})
            EXPECT_EQ(irCodeToKey(codeOf(custom, command, ~command & 0xFF)), -1) << command;
    }
    EXPECT_EQ(mapped, 46);
    // As many distinct keys as mapped commands means no two commands share a key.
    EXPECT_EQ(keys.size(), 46u);
    for (int prompt : {19, 20, 21})
        EXPECT_TRUE(keys.count(prompt)) << prompt;
}

TEST(IrKeyMap, RowsByValue)
{
    struct {
        uint32_t code;
        int key;
    } rows[] = {
        {0x00006B86, 16}, {0xB34C6B86, 19}, {0x004C6B86, 19}, {0x00406B86, 20}, {0xF9066B86, 21},
        {0xF30C6B86, 1},  {0xAE516B86, 121}, {0xA05F6B86, 4},
        {0x00046B86, -1}, {0x00576B86, -1}, {0x00606B86, -1}, {0x00FF6B86, -1}, {0x80806B86, -1},
        {0x004C6B87, -1}, {0xFFFFFFFF, -1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(irCodeToKey(row.code), row.key) << std::hex << row.code;
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::irrp_reset();
        fd_ = devio_open("/dev/lyrix_irrp", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        devio_close(fd_);
        sim::irrp_reset();
    }

    // One code from the receiver, or -1 with the read's errno.
    int64_t readCode(size_t length = 4)
    {
        unsigned char bytes[8] = {};
        ssize_t n = devio_read(fd_, bytes, length);
        if (n < 0)
            return -1;
        EXPECT_EQ(n, 4);
        // Low byte first. The top byte is widened before its shift, so a code with bit 31 set,
        // such as 0xB34C6B86, stays positive and cannot be mistaken for the -1 of a failed read.
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<int64_t>(bytes[3]) << 24;
    }

    int fd_ = -1;
};

TEST_F(Receiver, PressesComeOutAsCodeWordsOnePerRead)
{
    sim::irrp_press(0x6B86, 0x4C);
    sim::irrp_press(0x6B86, 0x40);
    sim::irrp_press(0x1234, 0x06);
    sim::irrp_press(0x6B86, 0x06);
    EXPECT_EQ(readCode(8), 0xB34C6B86);  // a larger buffer still takes one code
    // Braced initialisers run left to right, so the codes land in the order pressed.
    const int64_t codes[] = {readCode(), readCode(), readCode()};
    EXPECT_EQ(codes[0], 0xBF406B86);
    EXPECT_EQ(codes[1], 0xF9061234);
    EXPECT_EQ(irCodeToKey(static_cast<uint32_t>(codes[0])), 20);
    EXPECT_EQ(irCodeToKey(static_cast<uint32_t>(codes[1])), -1);
    EXPECT_EQ(irCodeToKey(static_cast<uint32_t>(codes[2])), 21);

    errno = 0;
    EXPECT_EQ(readCode(2), -1);  // shorter than a code
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Receiver, ThreadedRemoteGoneFailsReadsAndWakesAWaitingOne)
{
    int64_t result = 0;
    int error = 0;
    std::thread waiting([&] {
        result = readCode();
        // errno belongs to each thread, so it is copied here, before the thread ends.
        error = errno;
    });
    // The read may start before or after this call; both orders must end in EIO.
    sim::irrp_set_gone(true);
    waiting.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EIO);
    sim::irrp_press(0x6B86, 0x00);
    EXPECT_EQ(readCode(), -1);  // still gone
    sim::irrp_set_gone(false);
    // The press made while the remote was gone is delivered now.
    EXPECT_EQ(readCode(), 0xFF006B86);
}

TEST_F(Receiver, NonBlockingReadWithNothingPressed)
{
    // A second descriptor, because a read on the blocking fd_ would wait for a press.
    int fd = devio_open("/dev/lyrix_irrp", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint32_t code;
    errno = 0;
    EXPECT_EQ(devio_read(fd, &code, sizeof code), -1);
    EXPECT_EQ(errno, EAGAIN);
    devio_close(fd);
}

}  // namespace
