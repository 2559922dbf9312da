// gpio_test.cpp: GPIO pins through the register window, checked against the register words
// read through the simulator's own mapping with the bank formula worked out here.
#include "board.h"

#include "gpio.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <string>
#include <thread>

namespace {

// Direction, output and input words of bank b: 0xb801b100 + 4b, 0xb801b110 + 4b, 0xb801b120 + 4b.
enum Block : uint32_t { kDir = 0xb801b100, kOut = 0xb801b110, kIn = 0xb801b120 };

volatile uint32_t& word(Block block, int bank)
{
    return *sim::platform_register(block + 4u * static_cast<uint32_t>(bank));
}

std::array<uint32_t, 12> allWords()
{
    std::array<uint32_t, 12> words;
    for (int b = 0; b < 4; ++b) {
        words[b] = word(kDir, b);
        words[4 + b] = word(kOut, b);
        words[8 + b] = word(kIn, b);
    }
    return words;
}

TEST(Gpio, GetSwitchesThePinToInputAndReadsItsBit)
{
    // getGPIO(96) clears bit 0 of 0xb801b10c and reads bit 0 of 0xb801b12c.
    word(kDir, 3) = 0xFFFFFFFFu;
    word(kIn, 3) = 0x1u;
    EXPECT_EQ(getGPIO(96), 1);
    EXPECT_EQ(word(kDir, 3), 0xFFFFFFFEu);
    word(kIn, 3) = 0xFFFFFFFEu;
    EXPECT_EQ(getGPIO(96), 0);

    for (int pin : {0, 31, 32, 42, 63, 64, 95, 108}) {
        int bank = pin / 32;
        uint32_t bit = 1u << (pin % 32);
        word(kDir, bank) = 0xFFFFFFFFu;
        for (int level : {1, 0}) {
            word(kIn, bank) = 0xFFFFFFFFu;  // every other pin high
            ASSERT_TRUE(sim::gpio_set_level(pin, level));
            EXPECT_EQ(word(kIn, bank) & bit, level ? bit : 0u) << pin;
            EXPECT_EQ(getGPIO(pin), level) << pin;
            EXPECT_EQ(word(kDir, bank), ~bit) << pin;  // only its own direction bit cleared
        }
    }
}

TEST(Gpio, SetSwitchesThePinToOutputAndDrivesItsLatch)
{
    // setGPIO(43, 1) sets bit 11 of 0xb801b104 and of 0xb801b114.
    word(kDir, 1) = 0;
    word(kOut, 1) = 0;
    EXPECT_EQ(setGPIO(43, 1), 0);
    EXPECT_EQ(word(kDir, 1), 1u << 11);
    EXPECT_EQ(word(kOut, 1), 1u << 11);

    for (int pin : {0, 31, 32, 43, 64, 95, 96, 108}) {
        int bank = pin / 32;
        uint32_t bit = 1u << (pin % 32);
        for (uint32_t others : {0u, 0xFFFFFFFFu}) {
            word(kDir, bank) = others & ~bit;
            word(kOut, bank) = others & ~bit;
            EXPECT_EQ(setGPIO(pin, 7), 0);
            EXPECT_EQ(word(kDir, bank), others | bit) << pin;
            EXPECT_EQ(word(kOut, bank), others | bit) << pin;
            EXPECT_EQ(sim::gpio_latch(pin), 1);
            EXPECT_EQ(setGPIO(pin, 0), 0);
            EXPECT_EQ(word(kOut, bank), others & ~bit) << pin;
            EXPECT_EQ(sim::gpio_direction(pin), 1);
            EXPECT_EQ(sim::gpio_latch(pin), 0);
        }
    }
}

TEST(Gpio, PinOutsideTheBanksIsRefusedWithoutTouchingARegister)
{
    for (int b = 0; b < 4; ++b) {
        word(kDir, b) = 0x12345678u + b;
        word(kOut, b) = 0x9abcdef0u + b;
    }
    const auto before = allWords();
    for (int pin : {-1, 109, 127, 128, INT_MIN, INT_MAX}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(getGPIO(pin), -1) << pin;
        EXPECT_EQ(setGPIO(pin, 1), -1) << pin;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("int getGPIO(int): pin " + std::to_string(pin)), std::string::npos) << out;
        EXPECT_NE(out.find("int setGPIO(int, int): pin " + std::to_string(pin)), std::string::npos) << out;
        EXPECT_EQ(allWords(), before) << pin;
    }
    EXPECT_FALSE(sim::gpio_set_level(109, 1));
    EXPECT_EQ(sim::gpio_latch(-1), -1);
}

// Two threads turn pins of one bank between output low, output high and input while a third
// reads another pin of it. Each pin's direction and latch change every round, and before each
// change its thread checks that they still hold what it left: with every read-modify-write
// under the lock no thread's update is lost, also not for a moment.
TEST(GpioThreaded, PinsOfOneBankLoseNoUpdate)
{
    word(kDir, 1) = 0;
    word(kOut, 1) = 0;
    ASSERT_TRUE(sim::gpio_set_level(63, 1));
    constexpr int kRounds = 60000;
    std::atomic<int> ready{0}, lost{0};
    auto drive = [&](int first) {
        ++ready;
        while (ready < 3) {
        }
        std::array<int, 15> direction{}, latch{};
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < 15; ++i) {
                const int pin = first + i;
                if (round > 0)
                    lost += sim::gpio_direction(pin) != direction[i] || sim::gpio_latch(pin) != latch[i];
                switch ((round + pin) % 3) {
                case 0:
                case 1:
                    setGPIO(pin, (round + pin) % 3);
                    direction[i] = 1;
                    latch[i] = (round + pin) % 3;
                    break;
                default:
                    getGPIO(pin);
                    direction[i] = 0;
                }
            }
        for (int i = 0; i < 15; ++i)
            lost += sim::gpio_direction(first + i) != direction[i] || sim::gpio_latch(first + i) != latch[i];
    };
    std::atomic<bool> stop{false};
    int wrongReads = 0;
    std::thread reader([&] {
        ++ready;
        while (!stop)
            wrongReads += getGPIO(63) != 1;
    });
    std::thread a(drive, 32), b(drive, 47);
    a.join();
    b.join();
    stop = true;
    reader.join();
    EXPECT_EQ(wrongReads, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(sim::gpio_direction(63), 0);  // read: an input
}

}  // namespace
