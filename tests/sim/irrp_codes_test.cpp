// irrp_codes_test.cpp: "/dev/lyrix_irrp" on the simulated player reads the codes of
// sim_dir()/ir/codes, 4 bytes a read (a last piece of fewer bytes as a short read), then the
// end of file or the error that sim_dir()/ir/end names, for every read after.
#include "player.h"

#include "devio.h"

#include "irrp.h"  // sim/models/

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fcntl.h>
#include <string>

namespace {

TEST(IrCodes, CodesFromTheFileThenTheConfiguredEnd)
{
    const std::string folder = sim::sim_dir() + "/ir";
    std::filesystem::create_directories(folder);
    const std::string codes("\x0a\xbf\x12\xed" "\x0a\xbf\x13\xec" "\x0a\xbf", 10);
    const struct {
        const char* end;  // sim_dir()/ir/end, none when null
        int error;        // 0: end of file
    } cases[] = {{nullptr, 0}, {"eof", 0}, {"EIO", EIO}, {"EINTR", EINTR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end ? c.end : "no end file");
        test::write_file(folder + "/codes", codes);
        std::filesystem::remove(folder + "/end");
        if (c.end)
            test::write_file(folder + "/end", std::string(c.end) + "\n");
        sim::irrp_reset();
        int fd = devio_open("/dev/lyrix_irrp", O_RDONLY);
        ASSERT_GE(fd, 0);
        uint8_t word[4];
        for (uint32_t want : {0xED12BF0Au, 0xEC13BF0Au}) {
            ASSERT_EQ(devio_read(fd, word, 4), 4);
            EXPECT_EQ(uint32_t{word[0]} | word[1] << 8 | word[2] << 16 | uint32_t{word[3]} << 24, want);
        }
        EXPECT_EQ(devio_read(fd, word, 4), 2);  // the short piece
        EXPECT_EQ(word[0], 0x0A);
        for (int i = 0; i < 2; ++i) {  // the end stays
            errno = 0;
            EXPECT_EQ(devio_read(fd, word, 4), c.error ? -1 : 0);
            EXPECT_EQ(errno, c.error);
        }
        devio_close(fd);
    }
    std::filesystem::remove_all(folder);
    sim::irrp_reset();
}

}  // namespace
