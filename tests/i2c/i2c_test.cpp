// i2c_test.cpp: the I2C buses over the simulated buses: the messages each call puts on the
// bus (read back from the model's log), the TV's EDID read block by block and through the
// E-DDC segment pointer, the power probe, EEPROM page writes, register devices, bad input,
// fault injection and the bus lifecycle. Tests with "Threaded" in their name also run under
// ThreadSanitizer.
#include "i2c.h"

#include "devio.h"
#include "i2c_sim.h"
#include "pli.h"
#include "sim.h"
#include "sim_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/i2c-dev.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Registered while statics are initialised, so its set-up runs before the first test. GoogleTest
// owns the object and deletes it; the pointer exists just to give the registration a place at
// namespace scope.
[[maybe_unused]] ::testing::Environment* const g_simDir =
    ::testing::AddGlobalTestEnvironment(new test::SimDirEnvironment("i2c-test"));

// A file that cannot be opened gives an empty vector, not an error, so a caller that compares
// against the result has to rule out empty itself.
Bytes fixture(const std::string& name)
{
    std::ifstream in(std::string(EDID_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string log_path()
{
    return sim::sim_dir() + "/log/i2c.log";
}

// One message as the model logged it.
struct Logged {
    int bus;
    unsigned address, flags, length;
    // Bytes as lower-case hex pairs with one blank between them. For a read message these are the
    // bytes the device answered.
    std::string data;
    bool operator==(const Logged&) const = default;
};

// GoogleTest picks this up to print a mismatch. The stream goes back to decimal before the length,
// so hex does not leak into what is printed next.
std::ostream& operator<<(std::ostream& out, const Logged& m)
{
    return out << "{bus " << m.bus << " 0x" << std::hex << m.address << " flags " << m.flags << std::dec << " len "
               << m.length << " '" << m.data << "'}";
}

// Returns the messages in log order. Lines of other kinds, such as opens, do not match the whole
// pattern and are skipped; a log that does not exist gives an empty list, which is how a test sees
// that nothing went out.
std::vector<Logged> logged_messages()
{
    std::ifstream in(log_path());
    std::vector<Logged> messages;
    // "bus 0 msg 0x50 flags 0x1 len 2 data 00 00" becomes {0, 0x50, 1, 2, "00 00"}. Address and
    // flags are captured without their 0x and parsed as base 16, bus and length as decimal.
    static const std::regex line(R"(bus (\d) msg 0x([0-9a-f]+) flags 0x([0-9a-f]+) len (\d+) data ?(.*))");
    std::smatch m;
    for (std::string text; std::getline(in, text);)
        if (std::regex_match(text, m, line))
            messages.push_back({std::stoi(m[1]), static_cast<unsigned>(std::stoul(m[2], nullptr, 16)),
                                static_cast<unsigned>(std::stoul(m[3], nullptr, 16)),
                                static_cast<unsigned>(std::stoul(m[4])), m[5]});
    return messages;
}

// Counts lines, not occurrences: a line holding the text twice adds one. A short text also matches
// longer lines, so "open /dev/i2c/1" covers both the opens that succeed and those that end in "no
// such bus".
size_t logged_count(const std::string& part)
{
    std::ifstream in(log_path());
    size_t n = 0;
    for (std::string text; std::getline(in, text);)
        n += text.find(part) != std::string::npos;
    return n;
}

constexpr uint16_t kRegisters = 0x39;  // a register device on both buses

sim::i2c::Config tv_config(const Bytes& edid)
{
    sim::i2c::Config config;
    config.tv.edid = edid;
    // Not zero, so a probe that really read the byte differs from a buffer still holding its
    // initial 0.
    config.tv.powerByte = 0x5a;
    // The order matters: bus 0's device is pushed first, so devices[bus] is the device on that
    // bus, and tests index it that way.
    for (int bus : {0, 1}) {
        sim::i2c::RegisterDevice device;
        device.bus = bus;
        device.address = kRegisters;
        config.devices.push_back(device);
    }
    return config;
}

class I2C : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops any bus an earlier test left open, so tests that count opens start from none. The
        // log is removed last, which keeps messages from before the test out of its counts.
        I2C_UnInit();
        sim::i2c::configure(tv_config(fixture("hdmi_tv.bin")));
        fs::remove(log_path());
    }
    void TearDown() override { I2C_UnInit(); }
};

// Block b as the HDMI driver reads it: blocks 0 and 1 with the word offset written first,
// the others in one transfer through the segment pointer.
HRESULT read_block(unsigned b, uint8_t* out)
{
    // Odd blocks are the upper half of a 256-byte segment. Block 3 is segment 3 / 2 = 1 at offset
    // 128, that is byte 1 * 256 + 128 = 384 of the EDID.
    uint8_t offset = b % 2 ? 128 : 0;
    if (b < 2)
        return I2C_Read(0, 0x50, 1, &offset, 128, out, 0);
    // The segment has to travel in the same transfer as the read, because the model falls back to
    // segment 0 when a transfer ends.
    uint8_t segment = static_cast<uint8_t>(b / 2);
    i2c_msg msgs[3] = {{0x30, 0, 1, &segment}, {0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 128, out}};
    return I2C_XferMsg(0, msgs, 3);
}

// One failed block discards the whole result, so a caller gets either all the blocks or an empty
// vector and cannot mistake a partial EDID for a full one.
Bytes read_edid(size_t blocks)
{
    Bytes edid(blocks * 128);
    for (unsigned b = 0; b < blocks; ++b)
        if (read_block(b, edid.data() + b * 128) != S_OK)
            return {};
    return edid;
}

TEST_F(I2C, EachCallPutsItsMessagesOnTheBusInOneTransfer)
{
    uint8_t reg = 0, buf[128], data[2] = {0x10, 0x22};
    i2c_msg five[5], six[6];
    // Fills both arrays in one loop; the second half of the condition stops at index 4 for the
    // shorter one, which has no sixth element.
    for (i2c_msg* list : {five, six})
        for (int i = 0; i < 6 && (list == six || i < 5); ++i)
            list[i] = {kRegisters, 0, 1, &reg};
    struct Case {
        const char* what;
        // The lambdas hold references to the locals above and run later, inside the loop, after
        // the log has been cleared for their case.
        std::function<HRESULT()> call;
        HRESULT answer;
        std::vector<Logged> messages;
    };
    Bytes edid = fixture("hdmi_tv.bin");
    std::string block0;
    for (int i = 0; i < 128; ++i) {
        // Room for a blank, two hex digits and the terminating zero. The first byte gets no blank,
        // which matches the log's format exactly.
        char byte[4];
        snprintf(byte, sizeof byte, i ? " %02x" : "%02x", edid[i]);
        block0 += byte;
    }
    // The expected flags are those on the bus, not those passed in: a read asked with 0 goes out
    // with the read bit, and a write asked with 1 goes out without it. Five messages is the
    // longest list accepted; the sixth makes the call fail before anything is logged.
    const Case cases[] = {
        {"register then read", [&] { return I2C_Read(0, 0x50, 1, &reg, 128, buf, 0); }, S_OK,
         {{0, 0x50, 0, 1, "00"}, {0, 0x50, 1, 128, block0}}},
        {"a lone read", [&] { return I2C_Read(1, kRegisters, 0, nullptr, 2, buf, 0); }, S_OK,
         {{1, kRegisters, 1, 2, "00 00"}}},
        {"a write asked with the read bit", [&] { return I2C_Write(1, kRegisters, 2, data, 1); }, S_OK,
         {{1, kRegisters, 0, 2, "10 22"}}},
        {"five messages", [&] { return I2C_XferMsg(1, five, 5); }, S_OK,
         std::vector<Logged>(5, Logged{1, kRegisters, 0, 1, "00"})},
        {"six messages", [&] { return I2C_XferMsg(1, six, 6); }, S_FALSE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_path());
        // Output is captured for the successful cases too, so a stray warning on a good transfer
        // fails the test.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.answer);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(logged_messages(), c.messages);
        EXPECT_EQ(out, c.answer == S_OK ? ""
                                        : "[XferMsg], WARNING, too much messages in one transfer, n_msg should "
                                          "less than 5\n");
    }
}

TEST_F(I2C, EdidReadsBackBlockByBlockThroughTheSegmentPointer)
{
    for (const char* name : {"hdmi_tv.bin", "dvi_monitor.bin", "tv_3ext.bin"}) {
        SCOPED_TRACE(name);
        Bytes file = fixture(name);
        // Without this a missing fixture would pass: zero blocks would be read, and an empty
        // result equals an empty file.
        ASSERT_FALSE(file.empty());
        sim::i2c::configure(tv_config(file));
        EXPECT_EQ(read_edid(file.size() / 128), file);
    }
    // Beyond the file the EEPROM reads 0xFF: the DVI monitor has one block.
    sim::i2c::configure(tv_config(fixture("dvi_monitor.bin")));
    uint8_t block[128];
    ASSERT_EQ(read_block(1, block), S_OK);
    EXPECT_EQ(Bytes(block, block + 128), Bytes(128, 0xFF));
}

TEST_F(I2C, SegmentLastsOneTransferAndTheWordPointerWrapsWithinIt)
{
    Bytes file = fixture("tv_3ext.bin");
    sim::i2c::configure(tv_config(file));
    // Segment 1 at offset 254 starts at byte 256 + 254 = 510. After 511 the 8-bit offset wraps to
    // 0 but the segment stays, so the next bytes are 256 and 257, not 512 and 513.
    uint8_t segment = 1, offset = 254, out[4];
    i2c_msg msgs[3] = {{0x30, 0, 1, &segment}, {0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 4, out}};
    ASSERT_EQ(I2C_XferMsg(0, msgs, 3), S_OK);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{file[510], file[511], file[256], file[257]}));
    // The next transfer is in segment 0 again, and a read without offset goes on from the pointer.
    ASSERT_EQ(I2C_Read(0, 0x50, 0, nullptr, 2, out, 0), S_OK);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{file[2], file[3]}));
    // One read of the whole first segment, as the direct EDID read does it.
    Bytes whole(256);
    uint8_t zero = 0;
    ASSERT_EQ(I2C_Read(0, 0x50, 1, &zero, 256, whole.data(), 0), S_OK);
    EXPECT_EQ(whole, Bytes(file.begin(), file.begin() + 256));
}

// The hot-plug line, GPIO pin 95: bit 31 of the third input word from 0xb801b120.
int hot_plug_line()
{
    // The answer -1 matches neither expected level, so a failed mapping shows up as a test failure
    // instead of a read through an unmapped register.
    if (pli_init() != 0)
        return -1;
    // Each input word holds 32 pins and 95 = 2 * 32 + 31, hence the word 8 bytes past the first
    // and its top bit.
    return static_cast<int>(*pli_getRegisterAddress(0xb801b128) >> 31);
}

TEST_F(I2C, TheTvAnswersByItsState)
{
    Bytes file = fixture("tv_3ext.bin");
    struct Case {
        const char* what;
        bool attached, powered, segmentPointer;
        // Expected answers for block 1, which needs no segment message, for block 3, which does,
        // and for the one-byte read at 0x3A.
        HRESULT edid, eddc, probe;
    };
    const Case cases[] = {
        {"on", true, true, true, S_OK, S_OK, S_OK},
        {"standby: the EEPROM still answers", true, false, true, S_OK, S_OK, S_FALSE},
        {"no segment pointer", true, true, false, S_OK, S_FALSE, S_OK},
        {"unplugged", false, true, true, S_FALSE, S_FALSE, S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::i2c::Config config = tv_config(file);
        config.tv.attached = c.attached;
        config.tv.powered = c.powered;
        config.tv.segmentPointer = c.segmentPointer;
        sim::i2c::configure(config);
        // Set up afresh for each case: the probe byte must still be 0 after a refused read, which
        // shows that a failure leaves the caller's buffer alone.
        uint8_t block[128], probe = 0, reg = 0x40;
        EXPECT_EQ(read_block(1, block), c.edid);
        EXPECT_EQ(read_block(3, block), c.eddc);
        if (c.eddc == S_OK) {
            EXPECT_EQ(Bytes(block, block + 128), Bytes(file.begin() + 384, file.end()));
        }
        EXPECT_EQ(I2C_Read(0, 0x3A, 1, &reg, 1, &probe, 0), c.probe);
        EXPECT_EQ(probe, c.probe == S_OK ? 0x5a : 0);
        // The line follows the cable, not the power: in standby it is still 1 although the probe
        // is refused.
        EXPECT_EQ(hot_plug_line(), c.attached ? 1 : 0);
    }
}

TEST_F(I2C, EepromTakesPageWritesOnlyWhenWritable)
{
    Bytes file = fixture("hdmi_tv.bin");
    // Offset 0x85 and ten data bytes: the page 0x80-0x87 takes them, wrapping at its end.
    uint8_t write[11] = {0x85, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    sim::i2c::configure(tv_config(file));
    // A read-only EEPROM refuses the write, and the comparison after it shows that no byte was
    // changed on the way.
    EXPECT_EQ(I2C_Write(0, 0x50, sizeof write, write, 0), S_FALSE);
    EXPECT_EQ(sim::i2c::current().tv.edid, file);

    sim::i2c::Config config = tv_config(file);
    config.tv.writable = true;
    config.tv.writeCycleMs = 0;  // read back at once, without waiting out the write cycle
    sim::i2c::configure(config);
    ASSERT_EQ(I2C_Write(0, 0x50, sizeof write, write, 0), S_OK);
    Bytes expected = file;
    // The wrapped bytes run over the first ones: 9 and 10 replace the 1 and 2 at 0x85 and 0x86,
    // and just the 3 at 0x87 survives.
    const uint8_t page[8] = {4, 5, 6, 7, 8, 9, 10, 3};  // 0x85-0x87 got 1-3, then 4-10 wrapped from 0x80
    std::copy(page, page + 8, expected.begin() + 0x80);
    EXPECT_EQ(sim::i2c::current().tv.edid, expected);
    uint8_t zero = 0x80, back[8];
    ASSERT_EQ(I2C_Read(0, 0x50, 1, &zero, 8, back, 0), S_OK);
    EXPECT_EQ(Bytes(back, back + 8), Bytes(page, page + 8));
}

TEST_F(I2C, RegisterDevicesOnBothBuses)
{
    for (uint8_t bus : {0, 1}) {
        SCOPED_TRACE(int(bus));
        // The last data byte is 0x33 on bus 0 and 0x34 on bus 1, so a write that landed on the
        // other bus's device at the same address would be noticed. The register pointer wraps from
        // 0xff to 0x00 inside the transfer.
        uint8_t write[4] = {0xfe, 0x11, 0x22, static_cast<uint8_t>(0x33 + bus)}, reg = 0xfe, back[3] = {};
        ASSERT_EQ(I2C_Write(bus, kRegisters, 4, write, 0), S_OK);
        ASSERT_EQ(I2C_Read(bus, kRegisters, 1, &reg, 3, back, 0), S_OK);
        EXPECT_EQ(Bytes(back, back + 3), Bytes(write + 1, write + 4));  // 0xfe, 0xff, then 0x00
        EXPECT_EQ(sim::i2c::current().devices[bus].registers[0], 0x33 + bus);
    }
}

TEST_F(I2C, BadInputAnswersFalseAndPutsNothingOnTheBus)
{
    uint8_t byte = 0, buf[4];
    i2c_msg one{kRegisters, 0, 1, &byte};
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
    };
    // Cut to 16 bits, 0x10000 would become 0 and 0x10000 | I2C_M_RD would become a plain read,
    // both valid requests to a device that exists; the call has to refuse them before narrowing.
    const Case cases[] = {
        {"bus 2 write", [&] { return I2C_Write(2, kRegisters, 1, &byte, 0); }},
        {"bus 2 read", [&] { return I2C_Read(2, kRegisters, 1, &byte, 1, buf, 0); }},
        {"bus 255 list", [&] { return I2C_XferMsg(255, &one, 1); }},
        {"zero write length", [&] { return I2C_Write(0, kRegisters, 0, &byte, 0); }},
        {"zero read length", [&] { return I2C_Read(0, kRegisters, 1, &byte, 0, buf, 0); }},
        {"null list", [&] { return I2C_XferMsg(0, nullptr, 1); }},
        {"no message", [&] { return I2C_XferMsg(0, &one, 0); }},
        {"no device at the address", [&] { return I2C_Write(1, 0x42, 1, &byte, 0); }},
        // A message's flags are 16 bits: more is refused, never cut.
        {"write flags above 16 bits", [&] { return I2C_Write(0, kRegisters, 1, &byte, 0x10000); }},
        {"read flags above 16 bits", [&] { return I2C_Read(0, kRegisters, 1, &byte, 1, buf, 0x10000 | I2C_M_RD); }},
        {"negative flags", [&] { return I2C_Read(0, kRegisters, 0, &byte, 1, buf, -1); }},
        {"not supported", [&] { return I2C_NotSupported(0, 0, 0); }},
    };
    // Snapshot of the bus 0 device, the target of most of the bad writes, compared once all the
    // cases have run.
    Bytes before = sim::i2c::current().devices[0].registers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), S_FALSE);
    }
    EXPECT_EQ(sim::i2c::current().devices[0].registers, before);
    std::vector<Logged> messages = logged_messages();
    ASSERT_EQ(messages.size(), 1u);  // only the address that no device answers went out
    EXPECT_EQ(messages[0].address, 0x42u);
}

// The model checks the request as the kernel does: nothing goes out when a check fails; a
// refused message ends the transfer with the earlier messages' effects kept.
TEST_F(I2C, BusDeviceChecksTheRequestLikeTheKernel)
{
    // Opened directly, bypassing the I2C_ calls, because their own checks would stop most of these
    // requests before the model saw them.
    int fd = devio_open("/dev/i2c/1", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t set[2] = {0x07, 0x99}, byte = 0;
    // One more than the 42 messages a single I2C_RDWR request may carry. Each message writes 0x99
    // to register 0x07, which serves as the trace that something was carried out.
    std::vector<i2c_msg> many(43, i2c_msg{kRegisters, 0, 2, set});
    // One byte over the 8192 limit. The buffer really has two bytes, so the length must be refused
    // before any data is moved.
    i2c_msg huge{kRegisters, I2C_M_RD, 8193, set};
    i2c_msg nobuf{kRegisters, 0, 1, nullptr};
    // The first message takes effect, the second meets an address without a device, and the third
    // is not needed to explain the result since it repeats the first.
    i2c_msg refused[3] = {{kRegisters, 0, 2, set}, {0x42, 0, 1, &byte}, {kRegisters, 0, 2, set}};
    struct Case {
        const char* what;
        unsigned long request;
        i2c_msg* msgs;
        uint32_t count;
        int answer, error;
    };
    const Case cases[] = {
        {"43 messages", I2C_RDWR, many.data(), 43, -1, EINVAL},
        {"no message", I2C_RDWR, many.data(), 0, -1, EINVAL},
        {"null list", I2C_RDWR, nullptr, 1, -1, EINVAL},
        {"8193 bytes", I2C_RDWR, &huge, 1, -1, EINVAL},
        {"no buffer", I2C_RDWR, &nobuf, 1, -1, EFAULT},
        {"another request", I2C_SLAVE, many.data(), 1, -1, ENOTTY},
        {"second message refused", I2C_RDWR, refused, 3, -1, EREMOTEIO},
        {"42 messages", I2C_RDWR, many.data(), 42, 42, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets register 0x07 to 0 for each case while the descriptor stays open; otherwise a
        // write from an earlier case would look like one from this case.
        sim::i2c::configure(tv_config({}));
        i2c_rdwr_ioctl_data request{c.msgs, c.count};
        // A successful call need not touch errno, so it is cleared here to make the expected 0
        // meaningful.
        errno = 0;
        EXPECT_EQ(devio_ioctl(fd, c.request, &request), c.answer);
        EXPECT_EQ(errno, c.error);
        // The register changes on full success and also when the second message is refused, as the
        // first one is not rolled back. The requests refused by a check leave it at 0.
        bool wrote = c.error == EREMOTEIO || c.error == 0;
        EXPECT_EQ(sim::i2c::current().devices[1].registers[0x07], wrote ? 0x99 : 0);
    }
    errno = 0;
    EXPECT_EQ(devio_ioctl(fd, I2C_RDWR, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    devio_close(fd);
    sim::i2c::configure(tv_config({}));
    EXPECT_EQ(sim::i2c::current().tv.edid, Bytes{});  // no EEPROM: 0x50 refuses
    EXPECT_EQ(I2C_Read(0, 0x50, 1, &byte, 1, &byte, 0), S_FALSE);
}

TEST_F(I2C, InjectedFaultsFailTheTransferAndPassOn)
{
    Bytes file = fixture("tv_3ext.bin");
    sim::i2c::configure(tv_config(file));
    uint8_t block[128];
    // Fails the segment write, the offset write and the data read in turn. The fault is used up by
    // one transfer, and the repeat must return bytes 256 to 383, so nothing of the broken attempt
    // may linger.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        sim::i2c::refuse_message(k);
        EXPECT_EQ(read_block(2, block), S_FALSE);
        ASSERT_EQ(read_block(2, block), S_OK);
        EXPECT_EQ(Bytes(block, block + 128), Bytes(file.begin() + 256, file.begin() + 384));
    }
    // This fault counts transfers, not messages: two reads fail and the third succeeds without any
    // reset.
    sim::i2c::fail_transfers(2);
    EXPECT_EQ(read_block(0, block), S_FALSE);
    EXPECT_EQ(read_block(0, block), S_FALSE);
    EXPECT_EQ(read_block(0, block), S_OK);
}

// A bus driver that carries out fewer messages than asked answers that number without an
// error: the transfer is not whole, so the caller is told it failed.
TEST_F(I2C, ATransferCarriedOutOnlyInPartIsAFailure)
{
    Bytes file = fixture("tv_3ext.bin");
    sim::i2c::configure(tv_config(file));
    uint8_t block[128];
    // 0, 1 and 2 are the short counts possible for a three-message transfer. In each case the
    // caller must compare the count with what it asked for, since no error is reported.
    for (int done = 0; done < 3; ++done) {
        SCOPED_TRACE(done);
        sim::i2c::stop_short(done);
        EXPECT_EQ(read_block(2, block), S_FALSE);  // three messages
        ASSERT_EQ(read_block(2, block), S_OK);
        EXPECT_EQ(Bytes(block, block + 128), Bytes(file.begin() + 256, file.begin() + 384));
    }
    uint8_t reg = 0, byte = 0;
    sim::i2c::stop_short(1);
    EXPECT_EQ(I2C_Read(1, kRegisters, 1, &reg, 1, &byte, 0), S_FALSE);  // the register write only
    // The same limit of one is harmless here because a write is a single message. It adds no
    // "stopped after" line, so the total is three from the loop plus one from the register read.
    sim::i2c::stop_short(1);
    EXPECT_EQ(I2C_Write(1, kRegisters, 1, &reg, 0), S_OK);  // one message, carried out whole
    EXPECT_EQ(logged_count("stopped after"), 4u);
}

TEST_F(I2C, AMissingBusIsTriedAgainAtTheNextTransfer)
{
    uint8_t reg = 0, byte;
    // The bus is missing before its first use, so both reads below have to attempt an open. Two
    // log lines show that the first failure is not remembered.
    sim::i2c::set_bus_present(1, false);
    EXPECT_EQ(I2C_Read(1, kRegisters, 1, &reg, 1, &byte, 0), S_FALSE);
    EXPECT_EQ(I2C_Read(1, kRegisters, 1, &reg, 1, &byte, 0), S_FALSE);
    EXPECT_EQ(logged_count("open /dev/i2c/1: no such bus"), 2u);
    EXPECT_EQ(I2C_Read(0, kRegisters, 1, &reg, 1, &byte, 0), S_OK);  // bus 0 goes on
    sim::i2c::set_bus_present(1, true);
    EXPECT_EQ(I2C_Read(1, kRegisters, 1, &reg, 1, &byte, 0), S_OK);
    // Uses the descriptor the previous read opened; a further open would raise the count below to
    // four.
    EXPECT_EQ(I2C_Read(1, kRegisters, 1, &reg, 1, &byte, 0), S_OK);
    EXPECT_EQ(logged_count("open /dev/i2c/1"), 3u);  // two failed opens, then one that stays open
}

// Descriptor 0 is a valid open bus: opened once, kept, closed by I2C_UnInit, and never
// inherited by a program the process starts.
TEST_F(I2C, ABusOnDescriptorZeroStaysOpenAndIsCloseOnExec)
{
    // Keeps standard input aside. Closing 0 then makes it the lowest free number, which the next
    // open receives.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    uint8_t reg = 0, byte;
    EXPECT_EQ(I2C_Read(1, kRegisters, 1, &reg, 1, &byte, 0), S_OK);
    int flags = fcntl(0, F_GETFD);
    // Code that took descriptor 0 to mean "not open" would open the bus a second time here, and
    // the count would be 2.
    EXPECT_EQ(I2C_Read(1, kRegisters, 1, &reg, 1, &byte, 0), S_OK);
    EXPECT_EQ(logged_count("open /dev/i2c/1"), 1u);
    I2C_UnInit();
    // Both findings are stored in locals so that standard input can be put back before they are
    // checked. This one has to be taken before dup2, which makes descriptor 0 valid again.
    bool closed = fcntl(0, F_GETFD) < 0;
    dup2(saved, 0);
    close(saved);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));
    EXPECT_TRUE(closed);
}

TEST_F(I2C, UnInitThenAnyCallMakesTheBusesAgain)
{
    uint8_t reg = 0, byte;
    // Repeating either call must change nothing: the log shows one open of bus 0 before the buses
    // are dropped and one after, although no I2C_Init precedes the second read.
    I2C_Init();
    I2C_Init();
    EXPECT_EQ(I2C_Read(0, kRegisters, 1, &reg, 1, &byte, 0), S_OK);
    I2C_UnInit();
    I2C_UnInit();
    EXPECT_EQ(I2C_Read(0, kRegisters, 1, &reg, 1, &byte, 0), S_OK);
    EXPECT_EQ(logged_count("open /dev/i2c/0"), 2u);
}

TEST(I2CConfig, TheConfigurationFileDescribesTheTvAndTheDevices)
{
    fs::path dir = sim::sim_dir();
    Bytes file = fixture("dvi_monitor.bin");
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the configuration that names it is loaded. The same holds for the stream below.
    std::ofstream(dir / "monitor.bin", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    std::ofstream(dir / "i2c.conf") << "# a DVI monitor in standby\n"
                                       "bus 1 absent\n"
                                       "tv unpowered\n"
                                       "tv writable\n"
                                       "tv nosegment\n"
                                       "tv edid monitor.bin\n"
                                       "tv power-byte 0x21\n"
                                       "device 1 0x1c 0x00=0x12 0xff=7\n"
                                       "device 2 0x1c\n"
                                       "tv sideways\n";
    sim::i2c::Config config = sim::i2c::load_config();
    // Removed at once so that a later load in the same directory does not pick up this set-up.
    fs::remove(dir / "i2c.conf");
    EXPECT_TRUE(config.busPresent[0]);
    EXPECT_FALSE(config.busPresent[1]);
    EXPECT_TRUE(config.tv.attached);
    EXPECT_FALSE(config.tv.powered);
    EXPECT_TRUE(config.tv.writable);
    EXPECT_FALSE(config.tv.segmentPointer);
    EXPECT_EQ(config.tv.edid, file);
    EXPECT_EQ(config.tv.powerByte, 0x21);
    // The device line for bus 2 is dropped, leaving one. It and "tv sideways" are the two ignored
    // lines counted at the end; the # comment is not reported.
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].bus, 1);
    EXPECT_EQ(config.devices[0].address, 0x1c);
    EXPECT_EQ(config.devices[0].registers[0], 0x12);
    EXPECT_EQ(config.devices[0].registers[0xff], 7);
    EXPECT_EQ(logged_count("line ignored"), 2u);
}

// HDMI driver objects come and go on one thread while two others read the EDID and probe
// the TV: every answer is the file's bytes or S_FALSE.
TEST(I2CThreaded, TransfersSurviveBusesBeingDeletedAndMadeAgain)
{
    Bytes file = fixture("tv_3ext.bin");
    sim::i2c::configure(tv_config(file));
    std::atomic<bool> stop{false};
    // The threads just count, and the checks run after they have been joined. Two readers of 300
    // rounds each must add up to 600, so a round that is neither good nor bad would show.
    std::atomic<int> good{0}, bad{0};
    auto reader = [&](bool probe) {
        for (int i = 0; i < 300; ++i) {
            if (probe) {
                uint8_t reg = 0x40, byte = 0;
                HRESULT r = I2C_Read(0, 0x3A, 1, &reg, 1, &byte, 0);
                (r == S_OK && byte == 0x5a) || r == S_FALSE ? ++good : ++bad;
                continue;
            }
            // Four separate transfers, so the buses may be dropped and made again between blocks.
            // A result put together across such a change must still equal the file; a failed block
            // gives the empty vector, which is accepted.
            Bytes edid = read_edid(4);
            edid == file || edid.empty() ? ++good : ++bad;
        }
    };
    std::thread cycler([&] {
        while (!stop) {
            I2C_Init();
            I2C_UnInit();
        }
    });
    std::thread a(reader, false), b(reader, true);
    a.join();
    b.join();
    // Set after both readers are done, so the buses keep cycling for as long as they read, and
    // before the join, which would otherwise wait for ever.
    stop = true;
    cycler.join();
    // This test does not use the fixture class, so it has to release the buses itself.
    I2C_UnInit();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(good, 600);
}

}  // namespace
