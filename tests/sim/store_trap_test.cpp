// store_trap_test.cpp: the register-store trap behind the serial console and the register
// log: every store form lands with the value the models keep, stores into the loader's and
// the HDMI script's pages are logged in order (others not), and two threads storing on one
// trapped page at once lose nothing.
#include "player.h"

#include "pli.h"

#include "sim.h"  // sim/models/

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

namespace {

#if defined(__x86_64__)

std::string log_file(const char* name)
{
    return test::read_file(sim::sim_dir() + "/log/" + name);
}

class StoreTrap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pli_init(), 0); }

    static volatile uint32_t* reg(uint32_t address) { return pli_getRegisterAddress(address); }
};

// One store of each form the trap carries out itself, and one it must step (an exchange):
// each lands, and the logged word is the word after the store.
TEST_F(StoreTrap, EveryStoreFormLandsAndIsLoggedInOrder)
{
    volatile uint32_t* a = reg(0xB8000010);
    volatile uint32_t* b = reg(0xB800D020);
    volatile uint32_t* c = reg(0xB8018000);
    volatile uint32_t* d = reg(0xB801A498);
    volatile uint32_t* outside = reg(0xB80FF004);  // a page nobody watches
    std::string before = log_file("registers.log");
    *a = 0;
    *b = 0;
    *c = 0;
    uint32_t value = 0x1234ABCD;
    uint64_t pair = 0x0000000700000006ull;
    uint8_t byte = 0x5A;
    uint16_t half = 0xBEEF;
    auto* c8 = reinterpret_cast<volatile uint8_t*>(c);
    auto* c16 = reinterpret_cast<volatile uint16_t*>(reinterpret_cast<volatile char*>(c) + 2);
    auto* d64 = reinterpret_cast<volatile uint64_t*>(d);
    asm volatile("movl %1, %0" : "=m"(*a) : "r"(value));  // 32 bits from a register
    asm volatile("movl $0x0000010F, %0" : "=m"(*b));      // 32 bits immediate
    asm volatile("movb %1, %0" : "=m"(*c8) : "q"(byte));
    asm volatile("movw %1, %0" : "=m"(*c16) : "r"(half));
    asm volatile("movq %1, %0" : "=m"(*d64) : "r"(pair));
    uint32_t swapped = 0x2A02;
    asm volatile("xchgl %1, %0" : "+m"(*a), "+r"(swapped));  // stepped, not decoded
    *outside = 9;

    EXPECT_EQ(*a, 0x2A02u);
    EXPECT_EQ(swapped, 0x1234ABCDu);
    EXPECT_EQ(*b, 0x10Fu);
    EXPECT_EQ(*c, 0xBEEF005Au);
    EXPECT_EQ(d[0], 6u);
    EXPECT_EQ(d[1], 7u);
    EXPECT_EQ(*outside, 9u);
    EXPECT_EQ(log_file("registers.log").substr(before.size()),
              "0xb8000010 0x00000000\n"
              "0xb800d020 0x00000000\n"
              "0xb8018000 0x00000000\n"
              "0xb8000010 0x1234abcd\n"
              "0xb800d020 0x0000010f\n"
              "0xb8018000 0x0000005a\n"
              "0xb8018000 0xbeef005a\n"
              "0xb801a498 0x00000006\n"
              "0xb801a49c 0x00000007\n"
              "0xb8000010 0x00002a02\n");
}

// Two threads write the console at once, and a third stores on the console's page (a GPIO
// word) meanwhile: every byte reaches the log, none twice.
TEST_F(StoreTrap, ConcurrentStoresThreaded_NoByteIsLost)
{
    constexpr int kBytes = 3000;
    std::string before = log_file("console.log");
    volatile uint32_t* tx = reg(0xB801B200);
    volatile uint32_t* gpio = reg(0xB801B104);
    // Relaxed atomic stores: plain moves, which the race detector does not count as a race.
    auto store = [](volatile uint32_t* r, uint32_t v) { __atomic_store_n(r, v, __ATOMIC_RELAXED); };
    auto writer = [&](char c) {
        for (int i = 0; i < kBytes; ++i)
            store(tx, static_cast<unsigned char>(c));
    };
    std::thread one(writer, 'a'), two(writer, 'b');
    std::thread other([&] {
        for (uint32_t i = 0; i < kBytes; ++i)
            store(gpio, i);
    });
    one.join();
    two.join();
    other.join();
    std::string written = log_file("console.log").substr(before.size());
    EXPECT_EQ(written.size(), 2u * kBytes);
    EXPECT_EQ(std::count(written.begin(), written.end(), 'a'), kBytes);
    EXPECT_EQ(std::count(written.begin(), written.end(), 'b'), kBytes);
    EXPECT_EQ(*tx, 0u);
    EXPECT_EQ(*gpio, uint32_t(kBytes - 1));
}

#endif

}  // namespace
