// nand_parts_test.cpp: the pieces of the NAND installation, run inside the simulated player:
// the table's entry addressing and stored form, the chip option probe on the simulated
// registers, pipelines whose every stage counts, the mount test and the package copy.
#include "installer.h"
#include "nand_install.h"
#include "nand_table.h"
#include "package.h"
#include "player.h"
#include "pli.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <sys/resource.h>

namespace {

using test::read_file;
using test::write_file;

// Reads four bytes at the given position, most significant first. The string must hold at least at
// + 4 bytes.
uint32_t be32(const std::string& b, size_t at)
{
    // The step through unsigned char matters where char is signed: a byte of 0xff would otherwise
    // widen to 0xffffffff and spoil the bytes above it.
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Adds the bytes as values from 0 to 255, wrapping at 32 bits, for comparison with the sum stored
// in the table's header.
uint32_t byte_sum(const std::string& b)
{
    return std::accumulate(b.begin(), b.end(), 0u, [](uint32_t s, char c) { return s + static_cast<unsigned char>(c); });
}

TEST(NandTable, FirmwareSlotsAreAddressedByVersion)
{
    uint8_t block[3200];
    // Slot 3 of the same block lies at byte 288 for versions 1 and 0x11, but at 960 for 0x21. An
    // unknown version gives null, which a caller must check for.
    EXPECT_EQ(get_fw_entry(1, block, 3), block + 288);
    EXPECT_EQ(get_fw_entry(0x11, block, 3), block + 288);
    EXPECT_EQ(get_fw_entry(0x21, block, 3), block + 960);
    EXPECT_EQ(get_fw_entry(5, block, 3), nullptr);
}

TEST(NandTable, StoredFormHasOnlyFilledSlotsAndItsByteSum)
{
    for (uint8_t version : {NAND_TABLE_V1, NAND_TABLE_V21}) {
        SCOPED_TRACE(static_cast<int>(version));
        NandTable t(version);
        memcpy(t.header().magic, "KELMAR__", 8);
        t.header().table_version = version;
        t.header().table_area_len = 0x20000;
        for (int p = 0; p < NAND_PARTITION_SLOTS; p++) {
            t.partition(p).type = 2;
            // Each partition gets a different length, so the 0x40000 read back below can only be
            // that of the first one.
            t.partition(p).length = 0x40000 * static_cast<uint32_t>(p + 1);
        }
        // Slots not named here stay empty and must be left out of the stored form. Type and offset
        // are derived from the slot number, so a stored entry shows which slot it came from.
        int filled[] = {FW_KERNEL, FW_AUDIO, FW_VIDEO, FW_ROOT, FW_RESOURCE, FW_USER, FW_ETC, FW_RESERVED};
        for (int slot : filled) {
            t.fw(slot).type = static_cast<uint8_t>(slot + 1);
            t.fw(slot).offset = 0x1020000 + static_cast<uint32_t>(slot);
            t.fw(slot).length = 0x100 + static_cast<uint32_t>(slot);
        }
        // hash() gives null for a table version whose entries carry no hash, so this block fills
        // one only where there is room for it.
        if (nand_fw_hash_21* h = t.hash(FW_ROOT)) {
            h->hashed_length = 0x01020304;
            memset(h->hash, 'h', sizeof h->hash);  // 256 characters, no terminator
        }
        // The list lengths in the header are in bytes and are set by the caller before encoding:
        // 288 for six partitions, then eight entries of the version's size.
        t.header().part_list_len = 48 * 6;
        t.header().fw_list_len = nand_entry_size(version) * 8;
        std::string bytes = t.encode();

        const size_t entry = version == NAND_TABLE_V21 ? 320 : 32;
        // For version 1 this is 32 + 288 + 256 = 576 bytes, for version 0x21 it is 32 + 288 + 2560
        // = 2880.
        ASSERT_EQ(bytes.size(), 32 + 6 * 48 + 8 * entry) << "six partitions and eight entries";
        // The sum is stored at byte 8 and covers byte 12 to the end, so neither the magic nor the
        // sum itself is counted.
        EXPECT_EQ(be32(bytes, 8), byte_sum(bytes.substr(12)));
        EXPECT_EQ(be32(bytes, 24), 48u * 6);
        EXPECT_EQ(be32(bytes, 32 + 2), 0x40000u) << "partition lengths are big-endian";
        // Stored entries are packed without gaps, so root is the fourth: at byte 416 with 32-byte
        // entries, at 1280 with 320-byte ones.
        size_t root = 32 + 6 * 48 + 3 * entry;  // kernel, audio, video, then root
        EXPECT_EQ(static_cast<unsigned char>(bytes[root]), FW_ROOT + 1u);
        EXPECT_EQ(be32(bytes, root + 10), 0x1020000u + FW_ROOT);
        if (version == NAND_TABLE_V21) {
            // Unlike the other numbers checked here, this one is not swapped: 0x01020304 is stored
            // as 04 03 02 01.
            EXPECT_EQ(bytes.substr(root + 32, 4), std::string("\x04\x03\x02\x01", 4)) << "hashed length stays little-endian";
            EXPECT_EQ(bytes.substr(root + 37, 256), std::string(256, 'h'));
            // The hash fills its 256 bytes completely, so the zero after it at 293 must come from
            // the encoding.
            EXPECT_EQ(bytes[root + 293], '\0');
        }
    }
}

TEST(NandTable, ChipOptionProbeReadsTheRegistersInOrder)
{
    // The platform is opened before its register addresses are asked for.
    ASSERT_EQ(pli_init(), 0);
    volatile uint32_t* r318 = pli_getRegisterAddress(0xb8000318);
    volatile uint32_t* r304 = pli_getRegisterAddress(0xb8000304);
    volatile uint32_t* r300 = pli_getRegisterAddress(0xb8000300);
    struct Case {
        uint32_t v318, v304, v300;
        // With bit 0 of the first register clear the answer is 0 whatever the others hold. With it
        // set, the answer is 0 only if bit 2 of the second (0x4) and bit 28 of the third
        // (0x10000000) are both set, otherwise 1. The values with one bit missing, such as
        // 0xfffffffb, show that no other bit counts.
        int expected;
    } cases[] = {
        {0x0, 0x4, 0x0, 0},           {0xfffffffe, 0xffffffff, 0xffffffff, 0},
        {0x1, 0x0, 0x10000000, 1},    {0x1, 0x4, 0x0, 1},
        {0x1, 0x4, 0x10000000, 0},    {0x1, 0xfffffffb, 0xffffffff, 1},
    };
    for (const Case& c : cases) {
        *r318 = c.v318;
        *r304 = c.v304;
        *r300 = c.v300;
        EXPECT_EQ(check_chip_option(), c.expected) << std::hex << c.v318 << " " << c.v304 << " " << c.v300;
    }
    *r318 = 0;
    *r304 = 0;
    *r300 = 0;
}

TEST(NandTable, ResumeRecordOnlyInAnUnfinishedTable)
{
    nand_fw_desc_header h = {};
    // This magic marks a table still being written; the record is believed only beside it.
    memcpy(h.magic, "01780000", 8);
    write_resume_record(h, true, 6);
    NandResume r = read_resume_record(h);
    EXPECT_TRUE(r.present);
    EXPECT_TRUE(r.upgrade);
    EXPECT_EQ(r.partitions, 6);
    // Only the magic changes and the record's bytes stay in place, so the refusal below rests on
    // the magic alone.
    memcpy(h.magic, "KELMAR__", 8);
    EXPECT_FALSE(read_resume_record(h).present) << "a complete table's checksum is no record";
    memset(&h, 0xff, sizeof h);
    EXPECT_FALSE(read_resume_record(h).present) << "erased flash";
}

TEST(Pipeline, EveryStageCounts)
{
    test::TempDir dir;
    const std::string out = dir.path() + "/out";
    struct Case {
        // A | inside quotes or after a backslash is data, and || is an operator; neither may be
        // taken for the border between two stages.
        std::string command;
        bool ok;
    } cases[] = {
        {"false | cat > " + out, false},
        {"true | false", false},
        {"printf x | cat | cat > " + out, true},
        {"cat /nonexistent/file | cat > " + out, false},
        // A producer that the next stage stops reading: its SIGPIPE is no failure.
        {"yes | head -c 10 > " + out, true},
        {"printf 'a|b' | cat > " + out, true},
        // Escaped quotes, as shell_quote writes a value holding one, stay escaped.
        {"printf %s 'a'\\''b|' | grep -qx \"a'b|\"", true},
        {"printf %s \"a\\\"|b\" | grep -qx 'a\"|b'", true},
        {"printf %s a\\|b | grep -qx 'a|b'", true},
        {"false || true | cat", true},
        {"printf x > " + out, true},
        {"exit 3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(run_pipeline(c.command.c_str()) == 0, c.ok);
    }
    // Order matters in the table above: the last command that writes this file is "printf x", so a
    // later case writing to it would change what is expected here.
    EXPECT_EQ(read_file(out), "x");
}

// No file may be written (as with a full /tmp): a failed stage still fails the pipeline, and
// the stage statuses reach the caller unchanged.
TEST(Pipeline, AFailedStageCountsWhenNoFileCanBeWritten)
{
    struct Case {
        // The output goes to /dev/null because the limit set below applies to regular files, and a
        // redirection into one would fail for that reason alone.
        const char* command;
        bool ok;
    } cases[] = {
        {"false | cat > /dev/null", false},
        {"cat /nonexistent/file | cat > /dev/null", false},
        {"printf x | false | cat > /dev/null", false},
        {"true | false", false},
        {"printf x | cat | cat > /dev/null", true},
        {"yes | head -c 10 > /dev/null", true},
    };
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the file size limit raises SIGXFSZ, which kills the process by default. While it
    // is ignored, the write just fails with an error, and child processes inherit this setting.
    sighandler_t saved_xfsz = signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved;
    // Only the soft limit drops to 0. The hard limit keeps its value, so the saved limit can be
    // restored without privileges.
    none.rlim_cur = 0;  // every write into a regular file fails
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    // Results are collected first and checked after the limit is lifted, because gtest's own
    // output may be going to a regular file.
    int results[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); i++)
        results[i] = run_pipeline(cases[i].command);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_xfsz);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(results[i] == 0, cases[i].ok) << cases[i].command;
    // The last stage's own status is the pipeline's.
    EXPECT_EQ(run_pipeline("true | exit 3"), 3 << 8);
    // When both stages fail, the last one's 3 is reported and not the 1 of the stage before it.
    EXPECT_EQ(run_pipeline("false | exit 3"), 3 << 8);
}

TEST(MountTest, MatchesTheWholeMountDirectory)
{
    // The original text is kept so that it can be put back at the end, since later tests in this
    // player read the same file.
    std::string mounts = read_file("/proc/mounts");
    write_file("/proc/mounts", mounts + "/dev/mtdblock/4 /usr/local/Resource yaffs2 rw 0 0\n");
    EXPECT_EQ(is_mounted("/usr/local/etc"), 0);
    // /usr/local is a leading part of the mounted directory but not itself a mount point, so a
    // plain text search of the table would answer wrongly here.
    EXPECT_EQ(is_mounted("/usr/local"), 0);
    EXPECT_EQ(is_mounted("/usr/local/Resource"), 1);
    write_file("/proc/mounts", mounts + "/dev/mtdblock/5 /usr/local/etc yaffs2 rw 0 0\n");
    EXPECT_EQ(is_mounted("/usr/local/etc"), 1);
    write_file("/proc/mounts", mounts);
}

TEST(PackageCopy, IsWrittenAndCheckedThroughTheFlash)
{
    test::TempDir dir;
    // The space, semicolon and quote in the name check that it survives being passed to a command.
    const std::string source = dir.path() + "/pkg 1;'x.img";
    std::string bytes(10000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7 + 3);
    write_file(source, bytes);
    const std::string before = read_file("/dev/mtdblock/0");
    error_reason[0] = '\0';
    // The 10000 bytes go to byte 8192 in blocks of 4096, which makes three blocks, 12288 bytes.
    ASSERT_EQ(backup_image_file("/dev/mtdblock/0", 4096, source.c_str(), 8192, 10000), 0) << error_reason;
    std::string flash = read_file("/dev/mtdblock/0");
    // The copy must change the flash in place, neither cutting it off after the last block nor
    // making it longer.
    EXPECT_EQ(flash.size(), before.size());
    EXPECT_EQ(flash.substr(8192, bytes.size()), bytes);

    EXPECT_EQ(backup_image_file("/dev/mtdblock/0", 4096, (dir.path() + "/missing").c_str(), 8192, 10000),
              INSTALL_FAILED);
    EXPECT_STREQ(error_reason, ("Backup Image File fail, " + dir.path() + "/missing, error!").c_str());

    // A package that has grown since its copy was planned: only the planned blocks are
    // written, and the copy fails.
    write_file("/dev/mtdblock/0", before);
    // The source now has 30000 bytes, but the call still plans for 10000.
    write_file(source, bytes + std::string(20000, '\x5a'));
    error_reason[0] = '\0';
    EXPECT_EQ(backup_image_file("/dev/mtdblock/0", 4096, source.c_str(), 8192, 10000), INSTALL_FAILED);
    EXPECT_STREQ(error_reason, "Backup file error!");
    flash = read_file("/dev/mtdblock/0");
    EXPECT_EQ(flash.substr(8192, bytes.size()), bytes);
    // Comparison starts at 8192 + 12288 = 20480, since the rest of the third block may hold bytes
    // of the grown package. EXPECT_TRUE keeps a failure from printing the whole flash.
    EXPECT_TRUE(flash.substr(8192 + 3 * 4096) == before.substr(8192 + 3 * 4096)) << "written past the planned blocks";
    write_file("/dev/mtdblock/0", before);
}

}  // namespace
