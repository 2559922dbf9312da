// Disc slots, the disc API and the file API on the simulated drive: volumes written through
// files read back by a new open and by Debian's udfinfo, isoinfo and 7zz.
#include "disc_api.h"
#include "disc_fixture.h"

#include "atapi.h"
#include "cfg.h"
#include "mmc.h"
#include "writer.h"
#include "udf_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace disc_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string run(const std::string& cmd) { return runTool(cmd); }

std::string pattern(size_t bytes, char seed)
{
    std::string s(bytes, 0);
    for (size_t i = 0; i < bytes; i++)
        s[i] = static_cast<char>(seed + i * 7 + i / 2048);
    return s;
}

class DiscApiTest : public DiscTest {
protected:
    void TearDown() override
    {
        for (int s = 0; s < kDiscSlots; s++)
            if (dvdSlot(s))
                dvdDiscClose(s);
        GetCapturedStderrIfAny();
        DiscTest::TearDown();
    }
    void GetCapturedStderrIfAny()
    {
        if (capturing_)
            messages_ += GetCapturedStderr();
        capturing_ = false;
    }
    void quiet()
    {
        GetCapturedStderrIfAny();
        CaptureStderr();
        capturing_ = true;
    }
    std::string said()
    {
        GetCapturedStderrIfAny();
        std::string m = messages_;
        messages_.clear();
        return m;
    }
    // Opens cdrom0 into a slot (the fixture's own descriptor is closed first).
    int open(int fresh = 0)
    {
        closeDrive();
        quiet();
        DvdDisc* d = nullptr;
        int slot = dvdDiscOpen("/dev/cdrom0", fresh, &d);
        disc_ = d;
        return slot;
    }
    bool put(int slot, const std::string& path, const std::string& bytes, uint32_t loc)
    {
        DvdFile* f = dvdFileOpen(slot, path.c_str(), "w", loc, 0, 0, 0);
        if (!f)
            return false;
        std::string padded = bytes;
        padded.resize((bytes.size() + 2047) / 2048 * 2048);
        bool ok = dvdFileWrite(padded.data(), static_cast<uint32_t>(padded.size()), f) == padded.size();
        // Sizes are whole sectors through the file API.
        return dvdFileClose(f) == 0 && ok;
    }
    std::string get(int slot, const std::string& path)
    {
        DvdFile* f = dvdFileOpen(slot, path.c_str(), "r", 0, 0, 0, 0);
        if (!f)
            return "<missing>";
        std::string out(f->node->len, 0);
        uint32_t n = dvdFileRead(out.data(), static_cast<uint32_t>(out.size()), f);
        dvdFileClose(f);
        out.resize(n);
        return out;
    }
    std::string image(const std::string& name)
    {
        fs::path out = dir_ / name;
        fs::copy_file(dir_ / "disc" / "cdrom0.img", out, fs::copy_options::overwrite_existing);
        return out.string();
    }
    // Writes a small tree: a folder, two files (one over one ECC block), a hard link.
    void writeTree(int slot, uint32_t base)
    {
        DvdFile* dir = dvdFileOpen(slot, "/MOVIES", "d", 0, 0, 0, 0);
        ASSERT_NE(dir, nullptr);
        dvdFileClose(dir);
        ASSERT_TRUE(put(slot, "/MOVIES/a.bin", a_, base));
        ASSERT_TRUE(put(slot, "/b.txt", b_, base + 48));
        ASSERT_EQ(dvdFileLink(slot, "/MOVIES/same.txt", "/b.txt"), 0) << dvdLastError << said();
    }
    // A finalised volume: udfinfo finds its second anchor, at the volume's end, and the reserve
    // sequence before it; 7-Zip reads the volume to the image's end without an error or warning.
    void checkAnchors(const std::string& img)
    {
        std::string info = run("udfinfo " + img);
        EXPECT_EQ(info.find("nchor"), std::string::npos) << info;
        EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
        EXPECT_EQ(countOf(info, "type=ANCHOR"), 2) << info;
        EXPECT_EQ(countOf(info, "type=RVDS"), 1) << info;
        EXPECT_EQ(sevenZipComplaints(img), "");
    }
    // Every file of the tree, read back through the tools from a raw image.
    void checkWithTools(const std::string& img, const std::string& label)
    {
        std::string info = run("udfinfo " + img);
        EXPECT_NE(info.find("label=" + label + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
        std::string iso = run("isoinfo -l -i " + img);
        EXPECT_NE(iso.find("a.bin;1"), std::string::npos) << iso;
        fs::path x = dir_ / ("x" + label);
        run("7zz x -y -tudf -o" + x.string() + " " + img);
        auto read = [](const fs::path& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        EXPECT_TRUE(read(x / "MOVIES" / "a.bin") == a_);
        EXPECT_TRUE(read(x / "b.txt") == b_);
        EXPECT_TRUE(read(x / "MOVIES" / "same.txt") == b_);
    }

    // A genisoimage volume of the tree as the image of cdrom0, with room for this library's file
    // structure before the files: a file hidden from every tree, its bytes first (from UDF
    // through Joliet, whose descriptor -hide-joliet adds).
    void outsideVolume(const std::string& options, const fs::path& tree)
    {
        fs::path pad = tree / "~pad~";
        std::ofstream(pad, std::ios::binary) << std::string(600 * 2048, 'p');
        std::ofstream(dir_ / "sort") << pad.string() << " 100\n";
        run("genisoimage -quiet " + options + " -sort " + (dir_ / "sort").string() + " -hide ~pad~" +
            (options.find("-udf") != std::string::npos ? " -hide-joliet ~pad~" : "") + " -o " +
            (dir_ / "disc" / "cdrom0.img").string() + " " + tree.string());
        fs::remove(pad);
    }

    DvdDisc* disc_ = nullptr;
    std::string messages_;
    bool capturing_ = false;
    std::string a_ = pattern(40 * 2048, 'a');
    std::string b_ = pattern(3 * 2048, 'b');
};

TEST_F(DiscApiTest, BlankDvdPlusRIsReservedWrittenReopenedAndFinalised)
{
    insert("dvd+r", "capacity 80000\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->pending & kPendingFileSystem, kPendingFileSystem);
    EXPECT_EQ(disc_->fsFlags, 0u);
    EXPECT_EQ(disc_->appendable, 1);
    EXPECT_EQ(disc_->rootNode.child, nullptr);
    EXPECT_EQ(disc_->nwa, kSecondTrackStart);
    bool reserved = false;
    for (const Logged& l : log())
        if (l.opcode == 0x53)
            reserved = l.cdb.substr(10, 8) == "00003e00";
    EXPECT_TRUE(reserved);

    writeTree(slot, 16000);
    ASSERT_EQ(dvdDiscSync(slot), 0) << said();
    EXPECT_EQ(disc_->pending & kPendingFileSystem, 0u);
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();

    // A new open finds the RSAT and the same tree and bytes.
    slot = open();
    ASSERT_GE(slot, 0) << said();
    EXPECT_EQ(disc_->fsFlags & 3, 3u) << said();
    EXPECT_EQ(disc_->rsat.RSAT, 1u);
    EXPECT_TRUE(get(slot, "/MOVIES/a.bin") == a_);
    EXPECT_TRUE(get(slot, "/MOVIES/SAME.TXT") == b_);
    EXPECT_TRUE(get(slot, "b.txt") == b_);

    ASSERT_EQ(dvdDiscFinalize(slot), 0) << said();
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    checkWithTools(image("plusr.img"), "DEDEZIREDI");
    checkAnchors(image("plusr.img"));
}

TEST_F(DiscApiTest, DvdPlusRwRoundTripAndFreshOpen)
{
    insert("dvd+rw", "capacity 90000\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->appendable, 1);
    writeTree(slot, 4000);
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    checkWithTools(image("plusrw.img"), "DEDEZIREDI");

    slot = open();
    ASSERT_GE(slot, 0) << said();
    EXPECT_EQ(disc_->overwritable, 1u);
    EXPECT_EQ(disc_->fsFlags & 2, 2u);
    EXPECT_TRUE(get(slot, "/MOVIES/a.bin") == a_);
    // Rewriting the middle of a file on an overwritable disc keeps the rest of its ECC block.
    DvdFile* f = dvdFileOpen(slot, "/b.txt", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr) << said();
    ASSERT_EQ(dvdFileSeek(f, 2048, 0), 0) << said();
    std::string mid(2048, 'M');
    ASSERT_EQ(dvdFileWrite(mid.data(), 2048, f), 2048u);
    ASSERT_EQ(dvdFileClose(f), 0);
    std::string want = b_;
    want.replace(2048, 2048, mid);
    EXPECT_TRUE(get(slot, "/b.txt") == want);

    // Opening the tray closes the slot first: its volume reaches the disc before it leaves.
    ASSERT_TRUE(put(slot, "/late.bin", b_, 6000));
    ASSERT_EQ(dvdTrayControl("/dev/cdrom0", 1), 0) << said();
    EXPECT_EQ(dvdDiscFind("/dev/cdrom0"), -1);
    EXPECT_NE(run("udfinfo " + image("tray.img")).find("numfiles=4\n"), std::string::npos);
    ASSERT_EQ(dvdTrayControl("/dev/cdrom0", 0), 0) << said();

    // A fresh open ignores the volume found.
    slot = open(1);
    ASSERT_GE(slot, 0) << said();
    EXPECT_EQ(disc_->rootNode.child, nullptr);
    EXPECT_EQ(disc_->pending & kPendingFileSystem, kPendingFileSystem);
}

TEST_F(DiscApiTest, DvdRomOpensReadOnlyWithTheIsoTreeOrNone)
{
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "DOCS");
    std::ofstream(tree / "DOCS" / "README.TXT") << b_;
    run("genisoimage -quiet -o " + (dir_ / "disc" / "cdrom0.img").string() + " " + tree.string());
    insert("dvd-rom");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->fsFlags, 1u);
    EXPECT_EQ(disc_->appendable, 0);
    EXPECT_TRUE(get(slot, "/DOCS/README.TXT") == b_);
    quiet();
    EXPECT_EQ(dvdFileOpen(slot, "/new", "w", 4000, 0, 0, 0), nullptr);
    EXPECT_EQ(dvdLastError, 12);
    EXPECT_NE(said().find("Disc can't be appendable\n"), std::string::npos);
    ASSERT_EQ(dvdDiscClose(slot), 0);

    // Neither volume: an empty tree.
    fs::remove(dir_ / "disc" / "cdrom0.img");
    insert("dvd-rom");
    slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->fsFlags, 0u);
    EXPECT_EQ(disc_->rootNode.child, nullptr);
}

// A UDF volume whose tree or descriptors do not read is opened through its ISO9660 tree, but
// read-only: its names there are ISO9660's (8.3 here), and a sync would write them as the
// volume's, without the UDF names and links.
TEST_F(DiscApiTest, AUdfVolumeReadAsIso9660OpensReadOnly)
{
    fs::path img = dir_ / "disc" / "cdrom0.img";
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "a long name.text") << b_;
    for (uint16_t broken : {uint16_t(kTagFileEntry), uint16_t(kTagLvd)}) {
        SCOPED_TRACE(broken);
        run("genisoimage -quiet -udf -o " + img.string() + " " + tree.string());
        // Every descriptor of that kind (its tag identifier, a sound tag checksum) loses its
        // checksum.
        std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
        std::string block(2048, 0);
        for (uint32_t b = 0; f.seekg(b * 2048ull) && f.read(&block[0], 2048); b++) {
            auto* d = reinterpret_cast<uint8_t*>(&block[0]);
            if ((d[0] | d[1] << 8) == broken && TagChecksum(d) == d[4]) {
                f.seekp(b * 2048ull + 4);
                f.put(static_cast<char>(d[4] ^ 0xFF));
            }
        }
        f.close();
        insert("dvd+rw", "formatted 1\ndisc-status 2\ncapacity 90000\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_EQ(disc_->appendable, 0);
        EXPECT_NE(said().find("a UDF volume read as ISO9660: the disc opens read-only"), std::string::npos);
        EXPECT_TRUE(get(slot, "/A_LONG_N.TEX") == b_);
        ASSERT_EQ(dvdDiscClose(slot), 0);
    }
}

TEST_F(DiscApiTest, CdsOpenReadOnlyAtTheirLastSession)
{
    // Two sessions: the second (at 31000) lists the first's file and a new one.
    fs::path t1 = dir_ / "t1", t2 = dir_ / "t2";
    fs::create_directories(t1);
    fs::create_directories(t2 / "NEW");
    std::ofstream(t1 / "OLD.BIN") << b_;
    std::ofstream(t2 / "NEW" / "A.BIN") << a_;
    std::string s1 = (dir_ / "s1.iso").string(), s2 = (dir_ / "s2.iso").string();
    run("genisoimage -quiet -o " + s1 + " " + t1.string());
    run("genisoimage -quiet -C 0,31000 -M " + s1 + " -o " + s2 + " " + t2.string());
    const char* twoSessions =
        "capacity 300000\ntrack 0 20000 0 1 c\ntrack 31000 5000 0 2 c\nwritten 0 20000\nwritten 31000 36000\n";
    struct Case {
        const char* medium;
        std::string state;
    } cases[] = {
        {"cd-rom", std::string(twoSessions) + "disc-status 2\n"},
        // An appendable CD-R: its open third session is empty.
        {"cd-r", std::string(twoSessions) + "disc-status 1\nsession-state 0\ntrack 47000 1000 47000 3 i\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        fs::path img = dir_ / "disc" / "cdrom0.img";
        fs::copy_file(s1, img, fs::copy_options::overwrite_existing);
        std::ifstream in(s2, std::ios::binary);
        std::string second((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fstream out(img, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(31000LL * 2048);
        out << second;
        out.close();
        insert(c.medium, c.state);
        clearLog();
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_EQ(disc_->fsFlags, 1u);
        EXPECT_EQ(disc_->appendable, 0);
        EXPECT_TRUE(get(slot, "/OLD.BIN") == b_);
        EXPECT_TRUE(get(slot, "/NEW/A.BIN") == a_);
        quiet();
        EXPECT_EQ(dvdFileOpen(slot, "/NEW/B.BIN", "w", 40000, 0, 0, 0), nullptr);
        EXPECT_EQ(dvdLastError, 12);
        EXPECT_EQ(dvdDiscClose(slot), 0) << said();
        // Nothing was set up for writing or burnt.
        for (unsigned op : {0x55u, 0x2Au, 0xAAu, 0x5Bu})
            EXPECT_EQ(sent(op), 0) << std::hex << op;
    }
}

TEST_F(DiscApiTest, DoubleLayerDvdPlusRTakesItsLayerBreakOnlyBeforeTheFirstWrite)
{
    insert("dvd+r", "capacity 80000\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(dvdDiscSetLayerBreak(slot, 16000), -1);  // single layer
    dvdDiscClose(slot);

    insert("dvd+r-dl", "capacity 40000\n");
    slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->l0Init, 0u);
    EXPECT_EQ(disc_->l0Capacity, 20000u);
    // Not below the layer's capacity, or not a whole ECC block (the drive refuses it).
    for (uint32_t bad : {20000u, 20016u, 18001u})
        EXPECT_EQ(dvdDiscSetLayerBreak(slot, bad), -1) << bad;
    ASSERT_EQ(dvdDiscSetLayerBreak(slot, 18000), 0) << said();
    EXPECT_EQ(disc_->l0Capacity, 18000u);
    EXPECT_NE(state().find("l0 18000\n"), std::string::npos);

    // A file across the break; the first write fixes it.
    writeTree(slot, 17984);
    ASSERT_EQ(dvdDiscSync(slot), 0) << said();
    EXPECT_EQ(disc_->l0Init, 1u);
    EXPECT_EQ(dvdDiscSetLayerBreak(slot, 16000), -1);
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();

    slot = open();
    ASSERT_GE(slot, 0) << said();
    EXPECT_EQ(disc_->l0Capacity, 18000u);
    EXPECT_EQ(dvdDiscSetLayerBreak(slot, 16000), -1);
    EXPECT_TRUE(get(slot, "/MOVIES/a.bin") == a_);
    ASSERT_EQ(dvdDiscFinalize(slot), 0) << said();
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    checkWithTools(image("dl.img"), "DEDEZIREDI");
}

TEST_F(DiscApiTest, TitleSetIsSplitIntoGigabyteFiles)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    dvdFileClose(dvdFileOpen(slot, "/VIDEO_TS", "d", 0, 0, 0, 0));
    auto vob = [&](int set, int j) {
        char path[64];
        snprintf(path, sizeof path, "/VIDEO_TS/VTS_0%d_%d.VOB", set, j);
        return std::string(path);
    };
    auto node = [&](const std::string& path) {
        UdfNode* dir = FindNode(&disc_->rootNode, "VIDEO_TS");
        std::string upper = path.substr(10);
        return dir ? FindNode(dir, upper.c_str()) : nullptr;
    };
    for (int j = 1; j <= 5; j++)
        dvdFileClose(dvdFileOpen(slot, vob(1, j).c_str(), "w", 0x1000, 0, 0, 0));
    dvdFileClose(dvdFileOpen(slot, vob(2, 5).c_str(), "w", 0, 0, 0, 0));
    node(vob(1, 1))->len = 0xA0000000u;  // 2.5 GiB recorded into the first file

    // A file open elsewhere stops the split.
    DvdFile* busy = dvdFileOpen(slot, vob(1, 2).c_str(), "r", 0, 0, 0, 0);
    EXPECT_EQ(dvdVideoSplitVob(slot), -1);
    EXPECT_NE(said().find("Multiple access error(/VIDEO_TS/VTS_01_2.VOB)"), std::string::npos);
    dvdFileClose(busy);

    quiet();
    ASSERT_EQ(dvdVideoSplitVob(slot), 0) << said();
    const uint32_t gib = 0x40000000u;
    struct {
        int j;
        uint32_t loc, len;
    } want[] = {{1, 0x1000, gib}, {2, 0x81000, gib}, {3, 0x101000, gib / 2}};
    for (const auto& w : want) {
        UdfNode* n = node(vob(1, w.j));
        ASSERT_NE(n, nullptr) << w.j;
        EXPECT_EQ(n->loc, w.loc) << w.j;
        EXPECT_EQ(n->off9660, w.loc) << w.j;
        EXPECT_EQ(n->len, w.len) << w.j;
    }
    EXPECT_EQ(node(vob(1, 4)), nullptr);
    EXPECT_EQ(node(vob(1, 5)), nullptr);
    EXPECT_EQ(node(vob(2, 5)), nullptr);

    // More than five such files would hold: refused, nothing moved.
    node(vob(1, 1))->len = 0xFFFFF800u;
    node(vob(1, 2))->len = 0xFFFFF800u;
    EXPECT_EQ(dvdVideoSplitVob(slot), -1);
    EXPECT_EQ(node(vob(1, 2))->loc, 0x81000u);
}

TEST_F(DiscApiTest, SlotsAreFoundThroughLinksAndRefusedTwice)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    // The model answers only its own node names; the link resolves to one of them.
    fs::path link = dir_ / "dvd";
    fs::create_symlink("/dev/cdrom0", link);
    EXPECT_EQ(dvdDiscFind(link.c_str()), 0);
    fs::path longLink = dir_ / "long";
    fs::create_symlink("/" + std::string(130, 'x'), longLink);
    EXPECT_EQ(dvdDiscFind(longLink.c_str()), -1);
    fs::path loop = dir_ / "loop";
    fs::create_symlink(loop, loop);
    EXPECT_EQ(dvdDiscFind(loop.c_str()), -1);

    quiet();
    EXPECT_EQ(dvdSlotAlloc(link.c_str()), -1);
    EXPECT_NE(said().find("The disc has been opened\n"), std::string::npos);

    // Bad or freed slot indices are refused, never used.
    for (int bad : {-1, 1, 2}) {
        dvdLastError = 0;
        EXPECT_EQ(dvdDiscSync(bad), -1);
        EXPECT_EQ(dvdLastError, 12);
        EXPECT_EQ(dvdFileOpen(bad, "/x", "w", 0, 0, 0, 0), nullptr);
    }
    quiet();
    EXPECT_EQ(dvdDiscFinalize(slot), -1);
    EXPECT_NE(said().find("Wrong media\n"), std::string::npos);
    ASSERT_EQ(dvdDiscClose(slot), 0);
    EXPECT_EQ(dvdDiscClose(slot), -1);
}

TEST_F(DiscApiTest, OwnerBytesAreRecordedAsCgmsAndProtectionType)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    struct Case {
        const char* name;
        int32_t owner1, owner2;
        int cgms, type;  // as recorded; -1: no CGMS bytes
    } cases[] = {{"/A.BIN", 2, 0x11, 2, 0x11}, {"/B.BIN", -1, -1, -1, 0}, {"/C.BIN", 3, -5, 3, 0xFF}};
    uint32_t loc = 4000;
    for (const Case& c : cases) {
        DvdFile* f = dvdFileOpen(slot, c.name, "w", loc, 0, c.owner1, c.owner2);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dvdFileWrite(b_.data(), 2048, f), 2048u);
        ASSERT_EQ(dvdFileClose(f), 0);
        loc += 16;
    }
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();

    // The root's ISO9660 records, read from the image: a record with a CGMS value ends in six
    // more bytes, the value in bits 4-5 of the first and the protection type in the third.
    std::ifstream img(dir_ / "disc" / "cdrom0.img", std::ios::binary);
    auto blockAt = [&](uint32_t b) {
        std::string s(2048, 0);
        img.seekg(static_cast<std::streamoff>(b) * 2048);
        img.read(s.data(), 2048);
        return s;
    };
    std::string pvd = blockAt(16);
    ASSERT_EQ(pvd.substr(1, 5), "CD001");
    auto u8 = [](const std::string& s, size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(s[i])); };
    uint32_t rootAt = u8(pvd, 158) | u8(pvd, 159) << 8 | u8(pvd, 160) << 16 | u8(pvd, 161) << 24;
    std::string dir = blockAt(rootAt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = std::string(c.name + 1) + ";1";
        bool found = false;
        for (size_t at = 0; at < 2048 && u8(dir, at);) {
            size_t len = u8(dir, at), nameLen = u8(dir, at + 32);
            if (dir.substr(at + 33, nameLen) == want) {
                found = true;
                size_t plain = 33 + nameLen + (nameLen % 2 == 0 ? 1 : 0);
                if (c.cgms < 0) {
                    EXPECT_EQ(len, plain);
                } else {
                    ASSERT_EQ(len, plain + 6);
                    EXPECT_EQ(u8(dir, at + len - 6), static_cast<unsigned>(c.cgms) << 4);
                    EXPECT_EQ(u8(dir, at + len - 4), static_cast<unsigned>(c.type));
                }
            }
            at += len;
        }
        EXPECT_TRUE(found);
    }
    EXPECT_NE(run("udfinfo " + image("owners.img")).find("numfiles=3\n"), std::string::npos);
}

TEST_F(DiscApiTest, FileErrorsTable)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    dvdFileClose(dvdFileOpen(slot, "/DIR", "d", 0, 0, 0, 0));
    ASSERT_NE(FindNode(&disc_->rootNode, "DIR"), nullptr);
    ASSERT_TRUE(put(slot, "/DIR/f", std::string(3 * 2048, 'f'), 4000));
    ASSERT_TRUE(put(slot, "/g", std::string(2048, 'g'), 4096));
    struct Case {
        const char* what;
        std::function<bool()> call;
        int error;
    };
    const Case cases[] = {
        {"read a missing file", [&] { return !dvdFileOpen(slot, "/nope", "r", 0, 0, 0, 0); }, 23},
        {"read a directory", [&] { return !dvdFileOpen(slot, "/DIR", "rd", 0, 0, 0, 0); }, 12},
        {"open a folder as a file", [&] { return !dvdFileOpen(slot, "/DIR", "r", 0, 0, 0, 0); }, 24},
        {"through a missing folder", [&] { return !dvdFileOpen(slot, "/no/f", "r", 0, 0, 0, 0); }, 10},
        {"through a file", [&] { return !dvdFileOpen(slot, "/g/f", "r", 0, 0, 0, 0); }, 11},
        {"cd into a file", [&] { return dvdChangeDir(slot, "/g") == -1; }, 11},
        {"cd into a missing folder", [&] { return dvdChangeDir(slot, "/nope") == -1; }, 10},
        {"link to a folder", [&] { return dvdFileLink(slot, "/L", "/DIR") == -1; }, 24},
        {"delete a missing file", [&] { return dvdFileDelete(slot, "/nope") == -1; }, 23},
        {"delete a full folder", [&] { return dvdFileDelete(slot, "/DIR") == -1; }, 13},
    };
    for (const Case& c : cases) {
        quiet();
        // An earlier failure's code never stands for this one's.
        dvdLastError = 17;
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(dvdLastError, c.error) << c.what;
    }
    quiet();
    EXPECT_EQ(FindNode(&disc_->rootNode, "L"), nullptr);

    // Reads and seeks in whole sectors; the last partial sector is not readable.
    DvdFile* f = dvdFileOpen(slot, "/DIR/f", "r", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    f->node->len = 3000;
    char buf[4096];
    EXPECT_EQ(dvdFileRead(buf, 2048, f), 2048u);
    EXPECT_EQ(dvdFileRead(buf, 2048, f), 0u);
    EXPECT_EQ(dvdLastError, 12);
    EXPECT_EQ(dvdFileSeek(f, 1000, 0), -1);
    EXPECT_EQ(dvdLastError, 12);
    EXPECT_EQ(dvdFileSeek(f, 4096, 2), -1);  // back past the start
    EXPECT_EQ(dvdLastError, 19);
    EXPECT_EQ(dvdFileSeek(f, 4096, 0), -1);  // past the end
    EXPECT_EQ(dvdLastError, 19);
    EXPECT_EQ(dvdFileWrite(buf, 2048, f), 0u);
    EXPECT_EQ(dvdLastError, 22);

    // Open nodes and the current directory stay in the tree.
    EXPECT_EQ(dvdFileDelete(slot, "/DIR/f"), -1);
    EXPECT_EQ(dvdLastError, 13);
    EXPECT_EQ(dvdFileOpen(slot, "/DIR/f", "w", 4200, 0, 0, 0), nullptr);
    EXPECT_EQ(dvdLastError, 13);
    f->node->len = 3 * 2048;
    dvdFileClose(f);
    ASSERT_EQ(dvdChangeDir(slot, "/DIR"), 0);
    EXPECT_EQ(dvdFileDelete(slot, "f"), 0);
    EXPECT_EQ(dvdFileDelete(slot, "/DIR"), -1);
    EXPECT_EQ(dvdLastError, 13);
    ASSERT_EQ(dvdChangeDir(slot, "/"), 0);
    EXPECT_EQ(dvdFileDelete(slot, "/DIR"), 0);

    // Two writers on one link ring are refused.
    ASSERT_EQ(dvdFileLink(slot, "/h", "/g"), 0);
    DvdFile* w1 = dvdFileOpen(slot, "/g", "w+", 0, 0, 0, 0);
    ASSERT_NE(w1, nullptr);
    EXPECT_EQ(dvdFileOpen(slot, "/h", "w+", 0, 0, 0, 0), nullptr);
    EXPECT_EQ(dvdLastError, 25);
    // A linked name deleted leaves its ring: the other name keeps the data.
    dvdFileClose(w1);
    EXPECT_EQ(dvdFileDelete(slot, "/g"), 0);
    EXPECT_TRUE(get(slot, "/h") == std::string(2048, 'g'));
    // Literal paths are never written into.
    EXPECT_EQ(dvdPathFind(slot, "/missing/x", nullptr), nullptr);
}

TEST_F(DiscApiTest, BufferedWritesFillEccBlocksAndClosingDetachesOpenFiles)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    DvdFile* f = dvdFileOpen(slot, "/twenty", "w", 5008, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(20 * 2048, 't');
    clearLog();
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(dvdFileWrite(data.data() + i * 2048, 2048, f), 2048u);
        EXPECT_EQ(sent(0xAA), i < 15 ? 0 : 1) << i;
    }
    EXPECT_EQ(f->buffered, 8192u);
    // A flush mid-block, then more data: the block's head is read back, not lost.
    ASSERT_EQ(dvdFileFlush(f), 0);
    std::string more = pattern(2048, 'm');
    ASSERT_EQ(dvdFileWrite(more.data(), 2048, f), 2048u);
    // The slot closes under the open file: its data goes out, the file is detached.
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    EXPECT_EQ(dvdFileWrite(more.data(), 2048, f), 0u);
    EXPECT_EQ(dvdLastError, 22);
    EXPECT_EQ(dvdFileClose(f), 0);

    slot = open();
    ASSERT_GE(slot, 0) << said();
    EXPECT_TRUE(get(slot, "/twenty") == data + more);
}

TEST_F(DiscApiTest, FailedVolumeWriteStaysPendingForTheNextSync)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    faults("0xAA sense 3/0C/00 nth 1 lba 0 300\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    ASSERT_TRUE(put(slot, "/b.txt", b_, 4000));
    EXPECT_EQ(dvdDiscSync(slot), -1);
    EXPECT_EQ(disc_->pending & kPendingFileSystem, kPendingFileSystem);
    EXPECT_EQ(dvdDiscSync(slot), 0) << said();
    EXPECT_EQ(disc_->pending & kPendingFileSystem, 0u);
    ASSERT_EQ(dvdDiscClose(slot), 0);
    std::string info = run("udfinfo " + image("retry.img"));
    EXPECT_NE(info.find("numfiles=1\n"), std::string::npos) << info;
}

TEST_F(DiscApiTest, SequentialDvdRwIsWrittenOnlyOnceFormattedAndBlanksBack)
{
    // Unformatted, a sequential disc takes no file away from its next writable address.
    insert("dvd-rw", "capacity 80000\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->profile, 0x10014u);
    DvdFile* f = dvdFileOpen(slot, "/a.bin", "w", 4000, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dvdFileWrite(a_.data(), 32768, f), 0u);
    EXPECT_EQ(dvdLastError, 17);
    dvdFileClose(f);
    dvdDiscClose(slot);

    // Formatting (quick) turns it into a restricted-overwrite disc: files inside the formatted
    // area and past it (the area grows up to them), closed and reopened.
    quiet();
    ASSERT_EQ(dvdDiscFormat("/dev/cdrom0", 1, 1), 0) << said();
    slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->profile, 0x13u);
    EXPECT_EQ(disc_->appendable, 1);
    writeTree(slot, 4000);
    ASSERT_TRUE(put(slot, "/far.bin", b_, 20000));
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    slot = open();
    ASSERT_GE(slot, 0) << said();
    EXPECT_EQ(disc_->fsFlags & 2, 2u);
    EXPECT_TRUE(get(slot, "/MOVIES/a.bin") == a_);
    EXPECT_TRUE(get(slot, "/far.bin") == b_);
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    checkWithTools(image("seq.img"), "DEDEZIREDI");

    // Blanking makes it sequential and blank again: an empty tree.
    ASSERT_EQ(dvdDiscBlank("/dev/cdrom0", 0), 0) << said();
    slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->profile, 0x10014u);
    EXPECT_EQ(disc_->rootNode.child, nullptr);
}

}  // namespace

namespace {

// Each writable medium: opened blank, a folder and file written, closed, reopened with the
// same tree and bytes (write-once media through their RSAT, then finalised).
struct Profile {
    const char* medium;
    const char* state;
    uint32_t base;  // the file's first block
};

class DiscProfiles : public DiscApiTest, public ::testing::WithParamInterface<Profile> {};

TEST_P(DiscProfiles, WrittenClosedAndReopened)
{
    const Profile& p = GetParam();
    insert(p.medium, p.state);
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    writeTree(slot, p.base);
    said();
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    slot = open();
    ASSERT_GE(slot, 0) << said();
    EXPECT_EQ(disc_->fsFlags & 2, 2u);
    EXPECT_TRUE(get(slot, "/MOVIES/a.bin") == a_);
    EXPECT_TRUE(get(slot, "/MOVIES/same.txt") == b_);
    bool writeOnce = mmcIsWriteOnceDvd(disc_->profile & 0xFFFF);
    if (writeOnce) {
        ASSERT_EQ(dvdDiscFinalize(slot), 0) << said();
    }
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    checkWithTools(image("profile.img"), "DEDEZIREDI");
    if (writeOnce)
        checkAnchors(image("profile.img"));
}

INSTANTIATE_TEST_SUITE_P(Media, DiscProfiles,
                         ::testing::Values(Profile{"dvd-r", "capacity 80000\n", 16000},
                                           Profile{"dvd+r-dl", "capacity 80000\n", 16000},
                                           Profile{"dvd-ram", "capacity 80000\n", 4000},
                                           Profile{"dvd-rw-ro", "capacity 80000\n", 4000}),
                         [](const ::testing::TestParamInfo<Profile>& i) {
                             std::string n = i.param.medium;
                             for (char& c : n)
                                 c = c == '+' ? 'P' : c == '-' ? '_' : c;
                             return n;
                         });

}  // namespace

TEST_F(DiscApiTest, AFileWhoseTailFailsAtCloseKeepsOnlyWhatReachedTheDisc)
{
    // The file's second ECC block's write fails once, on every medium: the volume records only
    // its first ECC block.
    for (const char* medium : {"dvd+r", "dvd+rw", "dvd-ram", "dvd-rw-ro"}) {
        SCOPED_TRACE(medium);
        fs::remove(dir_ / "disc" / "cdrom0.img");
        insert(medium, std::string(medium == std::string("dvd+rw") ? "formatted 1\ndisc-status 2\n" : "") +
                           "capacity 80000\n");
        uint32_t tail = 16000 + 16;
        faults("0xAA sense 3/0C/00 nth 1 lba " + std::to_string(tail) + " " + std::to_string(tail + 15) + "\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        DvdFile* f = dvdFileOpen(slot, "/a.bin", "w", 16000, 0, 0, 0);
        ASSERT_NE(f, nullptr);
        std::string data = pattern(18 * 2048, 'a');
        ASSERT_EQ(dvdFileWrite(data.data(), static_cast<uint32_t>(data.size()), f), data.size());
        ASSERT_EQ(f->buffered, 4096u);
        // The buffered tail is lost: the file must not claim the blocks it never wrote.
        EXPECT_EQ(dvdFileClose(f), -1);
        EXPECT_EQ(dvdLastError, 17);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        fs::remove(dir_ / "disc" / "cdrom0.faults");

        slot = open();
        ASSERT_GE(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/a.bin") == data.substr(0, 16 * 2048));
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    }
}

// A write-mode seek past a file's end on a medium written in place writes the blocks it passes
// over as zeros: a new file over a deleted file's blocks never records that file's bytes.
TEST_F(DiscApiTest, ASeekPastTheEndWritesZerosOverTheBlocksPassed)
{
    for (const char* medium : {"dvd+rw", "dvd-ram", "dvd-rw-ro"}) {
        SCOPED_TRACE(medium);
        fs::remove(dir_ / "disc" / "cdrom0.img");
        insert(medium, std::string(medium == std::string("dvd+rw") ? "formatted 1\ndisc-status 2\n" : "") +
                           "capacity 80000\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        ASSERT_TRUE(put(slot, "/old.bin", pattern(40 * 2048, 'd'), 4000)) << said();
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        ASSERT_EQ(dvdFileDelete(slot, "/old.bin"), 0);
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        DvdFile* f = dvdFileOpen(slot, "/new.bin", "w", 4000, 0, 0, 0);
        ASSERT_NE(f, nullptr) << said();
        ASSERT_EQ(dvdFileSeek(f, 20 * 2048, 0), 0) << dvdLastError << said();
        const std::string end = pattern(2048, 'e');
        ASSERT_EQ(dvdFileWrite(end.data(), 2048, f), 2048u) << said();
        ASSERT_EQ(dvdFileClose(f), 0) << said();
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/new.bin") == std::string(20 * 2048, 0) + end);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    }
}

// A sync with a file still open for writing records only the bytes on the disc: the ECC block
// in its buffer is not yet there. The disc as the sync left it (copied to a second drive, as a
// cut before the close would leave it) holds the file up to its last whole ECC block, with its
// bytes. Closing the file then writes its tail (on a write-once disc the sync took those
// blocks: the close fails and the volume is written again with what the disc holds).
TEST_F(DiscApiTest, ASyncRecordsOnlyTheBytesOfAnOpenFileThatAreOnTheDisc)
{
    const std::string data = pattern(40 * 2048, 'o');
    for (const Profile& p : {Profile{"dvd+rw", "formatted 1\ndisc-status 2\ncapacity 40000\n", 4000},
                             Profile{"dvd-ram", "capacity 40000\n", 4000},
                             Profile{"dvd+r", "capacity 40000\n", 16000},
                             Profile{"dvd-r", "capacity 40000\n", 16000}}) {
        SCOPED_TRACE(p.medium);
        fs::remove(dir_ / "disc" / "cdrom0.img");
        insert(p.medium, p.state);
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        DvdFile* f = dvdFileOpen(slot, "/open.bin", "w", p.base, 0, 0, 0);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dvdFileWrite(data.data(), static_cast<uint32_t>(data.size()), f), data.size());
        ASSERT_EQ(f->buffered, 8u * 2048);
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        EXPECT_EQ(f->node->len, data.size()) << "the open file keeps its size";
        // The disc as the sync left it, in a second drive.
        closeDrive();
        fs::copy_file(dir_ / "disc" / "cdrom0.img", dir_ / "disc" / "cdrom1.img", fs::copy_options::overwrite_existing);
        fs::copy_file(dir_ / "disc" / "cdrom0.state", dir_ / "disc" / "cdrom1.state",
                      fs::copy_options::overwrite_existing);
        int other = dvdDiscOpen("/dev/cdrom1", 0, nullptr);
        ASSERT_EQ(other, 1) << said();
        EXPECT_TRUE(get(other, "/open.bin") == data.substr(0, 32 * 2048));
        ASSERT_EQ(dvdDiscClose(other), 0);
        fs::remove(dir_ / "disc" / "cdrom1.state");
        if (p.medium == std::string("dvd+rw")) {
            // Flushed, then two blocks more buffered: the next sync records the flushed ones.
            ASSERT_EQ(dvdFileFlush(f), 0) << said();
            ASSERT_EQ(dvdFileWrite(data.data(), 2 * 2048, f), 2u * 2048) << said();
            ASSERT_EQ(dvdDiscSync(slot), 0) << said();
            closeDrive();
            fs::copy_file(dir_ / "disc" / "cdrom0.img", dir_ / "disc" / "cdrom1.img", fs::copy_options::overwrite_existing);
            fs::copy_file(dir_ / "disc" / "cdrom0.state", dir_ / "disc" / "cdrom1.state",
                          fs::copy_options::overwrite_existing);
            other = dvdDiscOpen("/dev/cdrom1", 0, nullptr);
            ASSERT_EQ(other, 1) << said();
            EXPECT_TRUE(get(other, "/open.bin") == data) << "the flushed blocks are on the disc";
            ASSERT_EQ(dvdDiscClose(other), 0);
            fs::remove(dir_ / "disc" / "cdrom1.state");
            ASSERT_EQ(dvdFileClose(f), 0) << said();
            ASSERT_EQ(dvdDiscClose(slot), 0) << said();
            slot = open();
            ASSERT_EQ(slot, 0) << said();
            EXPECT_TRUE(get(slot, "/open.bin") == data + data.substr(0, 2 * 2048));
            ASSERT_EQ(dvdDiscClose(slot), 0) << said();
            continue;
        }

        const bool writeOnce = p.base == 16000;
        EXPECT_EQ(dvdFileClose(f), writeOnce ? -1 : 0) << said();
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/open.bin") == data.substr(0, (writeOnce ? 32 : 40) * 2048));
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    }
}

// A write-once disc filled so that the reserve sequence and the end anchor (five ECC blocks)
// no longer fit after the data: the finalisation fails with its error instead of closing the
// disc without them. The disc is as small as the reserved first track allows, sized from what
// one sync of the same tree takes on a roomy disc, and left full or one ECC block short.
TEST_F(DiscApiTest, FinalisingAWriteOnceDiscWithNoRoomLeftFails)
{
    const std::string file = pattern(16 * 2048, 'a');
    auto written = [&](uint32_t capacity) {
        fs::remove(dir_ / "disc" / "cdrom0.img");  // a blank disc each time
        insert("dvd+r", "capacity " + std::to_string(capacity) + "\n");
        int slot = open();
        EXPECT_EQ(slot, 0) << said();
        EXPECT_TRUE(put(slot, "/a.bin", file, 16000)) << said();
        EXPECT_EQ(dvdDiscSync(slot), 0) << said();
        return slot;
    };
    const uint32_t roomy = kSecondTrackStart + 4096;
    int slot = written(roomy);
    ASSERT_EQ(slot, 0);
    const uint32_t used = disc_->nwa;  // the next writable address after the sync
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();

    for (uint32_t left : {0u, kEccBlocks}) {
        SCOPED_TRACE(std::to_string(left) + " blocks left");
        slot = written(used + left);
        ASSERT_EQ(slot, 0);
        ASSERT_EQ(disc_->capacity, used + left);
        if (left) {  // a full track has no next writable address
            ASSERT_EQ(disc_->nwa, used) << "the sync took other blocks than on the roomy disc";
        }
        EXPECT_EQ(dvdDiscFinalize(slot), -1);
        EXPECT_EQ(dvdLastError, 17);
        std::string m = said();
        EXPECT_NE(m.find("Fail to Finalize"), std::string::npos) << m;
        EXPECT_EQ(dvdDiscClose(slot), 0) << said();
        EXPECT_EQ(state().find("disc-status 2"), std::string::npos) << "the disc was closed:\n" << state();
    }
}

namespace {

// The raw image of the medium, block by block.
struct Image {
    fs::path path;
    std::string block(uint32_t lba) const
    {
        std::ifstream in(path, std::ios::binary);
        std::string b(2048, 0);
        in.seekg(static_cast<std::streamoff>(lba) * 2048);
        in.read(b.data(), 2048);
        return b;
    }
    void put(uint32_t lba, const std::string& b) const
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(lba) * 2048);
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
};

}  // namespace

TEST_F(DiscApiTest, LinkRingsFollowTheNamesFoundNotTheRecordedCount)
{
    // Two names of one File Entry whose link count says 3, and one saying 1: the rings are the
    // names found, and deleting, linking and replacing names keeps every survivor sound.
    for (uint16_t recorded : {3, 1}) {
        SCOPED_TRACE(recorded);
        fs::remove(dir_ / "disc" / "cdrom0.img");
        insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        ASSERT_TRUE(put(slot, "/b.txt", b_, 4000));
        ASSERT_EQ(dvdFileLink(slot, "/c.txt", "/b.txt"), 0);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_GE(slot, 0) << said();
        uint32_t entry = FindNode(&disc_->rootNode, "B.TXT")->entryLoc;
        ASSERT_EQ(dvdDiscClose(slot), 0);
        Image img{dir_ / "disc" / "cdrom0.img"};
        std::string fe = img.block(entry);
        auto* d = reinterpret_cast<uint8_t*>(fe.data());
        ASSERT_EQ(d[48], 2);
        d[48] = static_cast<uint8_t>(recorded);
        uint16_t crc = TagCrc(d + 16, d[10] | d[11] << 8);
        d[8] = static_cast<uint8_t>(crc);
        d[9] = static_cast<uint8_t>(crc >> 8);
        d[4] = TagChecksum(d);
        img.put(entry, fe);

        slot = open();
        ASSERT_GE(slot, 0) << said();
        UdfNode* b = FindNode(&disc_->rootNode, "B.TXT");
        UdfNode* c = FindNode(&disc_->rootNode, "C.TXT");
        ASSERT_TRUE(b && c);
        if (recorded == 3) {
            EXPECT_EQ(b->lnkCnt, 2u);
            EXPECT_EQ(c->lnkCnt, 2u);
            EXPECT_EQ(b->nextLink, c);
            EXPECT_EQ(b->linkOwner + c->linkOwner, 1);
        }
        ASSERT_EQ(dvdFileDelete(slot, "/c.txt"), 0);
        ASSERT_EQ(dvdFileLink(slot, "/d.txt", "/b.txt"), 0) << said();
        ASSERT_EQ(dvdFileLink(slot, "/e.txt", "/d.txt"), 0) << said();
        ASSERT_TRUE(put(slot, "/d.txt", std::string(2048, 'd'), 4016));  // replaced by "w"
        ASSERT_EQ(dvdFileDelete(slot, "/b.txt"), 0);
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_GE(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/e.txt") == b_);
        EXPECT_TRUE(get(slot, "/d.txt") == std::string(2048, 'd'));
        EXPECT_EQ(FindNode(&disc_->rootNode, "B.TXT"), nullptr);
        EXPECT_EQ(FindNode(&disc_->rootNode, "E.TXT")->lnkCnt, 1u);
        ASSERT_EQ(dvdDiscClose(slot), 0);
        std::string info = run("udfinfo " + image("rings.img"));
        EXPECT_NE(info.find("numfiles=2\n"), std::string::npos) << info;
    }
}

TEST_F(DiscApiTest, AFailedLinkTakesItsNameOutAsAFile)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    ASSERT_TRUE(put(slot, "/f0", b_, 4000));
    // The readers take 15 names of one File Entry: the 16th link is refused.
    for (int i = 1; i < 15; i++)
        ASSERT_EQ(dvdFileLink(slot, ("/f" + std::to_string(i)).c_str(), "/f0"), 0) << i;
    uint32_t files = disc_->fileCount, dirs = disc_->dirCount;
    quiet();
    EXPECT_EQ(dvdFileLink(slot, "/f15", "/f0"), -1);
    EXPECT_EQ(dvdLastError, 21);
    EXPECT_EQ(disc_->fileCount, files);
    EXPECT_EQ(disc_->dirCount, dirs);
    EXPECT_EQ(FindNode(&disc_->rootNode, "F15"), nullptr);
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    slot = open();
    ASSERT_GE(slot, 0) << said();
    EXPECT_EQ(disc_->fsFlags & 2, 2u);
    EXPECT_EQ(FindNode(&disc_->rootNode, "F14")->lnkCnt, 15u);
    EXPECT_TRUE(get(slot, "/f14") == b_);
}

TEST_F(DiscApiTest, PartialEccBlocksOnDvdPlusRwKeepTheDiscsOwnBytes)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    ASSERT_TRUE(put(slot, "/a.bin", std::string(5 * 2048, 'a'), 4000));
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    // What follows the file inside its last ECC block belongs to someone else.
    Image img{dir_ / "disc" / "cdrom0.img"};
    std::string neighbour = pattern(11 * 2048, 'n');
    img.put(4005, neighbour);
    auto ecc = [&] {
        std::string all;
        for (uint32_t b = 4000; b < 4016; b++)
            all += img.block(b);
        return all;
    };
    std::string before = ecc();

    slot = open();
    ASSERT_GE(slot, 0) << said();
    // Opened to append and closed unwritten: nothing reaches the disc.
    clearLog();
    DvdFile* f = dvdFileOpen(slot, "/a.bin", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dvdFileSeek(f, 2048, 0), 0);
    ASSERT_EQ(dvdFileClose(f), 0);
    EXPECT_EQ(sent(0xAA), 0);
    EXPECT_TRUE(ecc() == before);

    // A size that is no whole sector (as other tools record): appended bytes land right after
    // it and the rest of the block is the disc's, each byte at its own place.
    UdfNode* a = FindNode(&disc_->rootNode, "A.BIN");
    a->len = 5 * 2048 - 100;
    f = dvdFileOpen(slot, "/a.bin", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    std::string more(2048, 'm');
    ASSERT_EQ(dvdFileWrite(more.data(), 2048, f), 2048u);
    ASSERT_EQ(dvdFileClose(f), 0);
    std::string want = before;
    want.replace(5 * 2048 - 100, 2048, more);
    EXPECT_TRUE(ecc() == want);

    // A rewrite of the first sector keeps the rest of the block.
    f = dvdFileOpen(slot, "/a.bin", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dvdFileSeek(f, 0, 0), 0);
    std::string first(2048, 'F');
    ASSERT_EQ(dvdFileWrite(first.data(), 2048, f), 2048u);
    ASSERT_EQ(dvdFileClose(f), 0);
    want.replace(0, 2048, first);
    EXPECT_TRUE(ecc() == want);

    // A seek past the disc is refused and leaves the size; so is a seek past the end of a file
    // that does not end on a block (the blocks passed over are written as zeros, whole).
    f = dvdFileOpen(slot, "/a.bin", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    uint32_t len = a->len;
    EXPECT_EQ(dvdFileSeek(f, (90000 - 4000 + 1) * 2048, 0), -1);
    EXPECT_EQ(dvdLastError, 12);
    if (len % 2048) {
        EXPECT_EQ(dvdFileSeek(f, 64 * 2048, 0), -1);
        EXPECT_EQ(dvdLastError, 12);
    }
    ASSERT_EQ(dvdFileClose(f), 0);
    EXPECT_EQ(a->len, len);
}

TEST_F(DiscApiTest, StreamingReadsSetTheStreamingBit)
{
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    ASSERT_TRUE(put(slot, "/a.bin", a_, 4000));
    for (const char* mode : {"r", "rs"}) {
        DvdFile* f = dvdFileOpen(slot, "/a.bin", mode, 0, 0, 0, 0);
        ASSERT_NE(f, nullptr);
        std::string got(4096, 0);
        clearLog();
        ASSERT_EQ(dvdFileRead(got.data(), 4096, f), 4096u);
        dvdFileClose(f);
        EXPECT_TRUE(got == a_.substr(0, 4096));
        int reads = 0;
        for (const Logged& l : log())
            if (l.opcode == 0xA8) {
                reads++;
                EXPECT_EQ(cdbByte(l, 10), mode[1] ? 0x80u : 0u) << mode;
            }
        EXPECT_EQ(reads, 1) << mode;
    }
}

TEST_F(DiscApiTest, NamesDifferingInCaseOnlyEachStayReachable)
{
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "README.TXT") << std::string(2048, 'U');
    std::ofstream(tree / "readme.txt") << std::string(2048, 'l');
    run("genisoimage -quiet -udf -o " + (dir_ / "disc" / "cdrom0.img").string() + " " + tree.string());
    insert("dvd+rw", "formatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_TRUE(get(slot, "/README.TXT") == std::string(2048, 'U'));
    EXPECT_TRUE(get(slot, "/readme.txt") == std::string(2048, 'l'));
    // A spelling that is neither still finds one by its folded name.
    EXPECT_NE(get(slot, "/Readme.txt"), "<missing>");
}

TEST_F(DiscApiTest, DriveHelperFailuresReachThePublicCalls)
{
    // Each helper's failure, driven through the drive's faults, answers -1 with its code.
    struct Case {
        const char* what;
        const char* medium;
        const char* state;
        const char* faults;
        std::function<int()> call;
        int error;
    };
    DvdDisc* out = nullptr;
    const Case cases[] = {
        {"lock refused", "dvd-rom", "", "0x1e sense 5/24/00\n", [] { return dvdMediaLock("/dev/cdrom0", 1); }, 4},
        {"second lock step refused", "dvd-rom", "", "0x1e sense 5/24/00 nth 2\n",
         [] { return dvdMediaLock("/dev/cdrom0", 1); }, 4},
        {"unlock refused", "dvd-rom", "", "0x1e sense 5/24/00\n", [] { return dvdMediaLock("/dev/cdrom0", 0); }, 4},
        {"lock on no drive", "dvd-rom", "", "", [] { return dvdMediaLock("/dev/cdrom7", 1); }, 1},
        {"blank an empty drive", "none", "", "", [] { return dvdDiscBlank("/dev/cdrom0", 0); }, 1},
        {"format an empty drive", "none", "", "", [] { return dvdDiscFormat("/dev/cdrom0", 1, 1); }, 1},
        {"open an empty drive", "none", "", "", [&] { return dvdDiscOpen("/dev/cdrom0", 0, &out); }, 1},
        {"blank an unknown profile", "dvd-rom", "profile 64\n", "",
         [] { return dvdDiscBlank("/dev/cdrom0", 0); }, 1},
        {"format an unknown profile", "dvd-rom", "profile 64\n", "",
         [] { return dvdDiscFormat("/dev/cdrom0", 1, 1); }, 1},
        {"open an unknown profile", "dvd-rom", "profile 64\n", "",
         [&] { return dvdDiscOpen("/dev/cdrom0", 0, &out); }, 1},
    };
    for (const Case& c : cases) {
        faults(c.faults);
        insert(c.medium, c.state);
        closeDrive();
        quiet();
        dvdLastError = 17;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(dvdLastError, c.error) << c.what;
        EXPECT_EQ(dvdDiscFind("/dev/cdrom0"), -1) << c.what;
        fs::remove(dir_ / "disc" / "cdrom0.faults");
    }
    // Lock and unlock that go through clear an earlier code.
    insert("dvd-rom");
    closeDrive();
    dvdLastError = 17;
    EXPECT_EQ(dvdMediaLock("/dev/cdrom0", 1), 0);
    EXPECT_EQ(dvdLastError, 0);
    EXPECT_NE(state().find("prevent 1"), std::string::npos) << state();
    EXPECT_EQ(dvdMediaLock("/dev/cdrom0", 0), 0);
    EXPECT_NE(state().find("prevent 0"), std::string::npos) << state();
}

TEST_F(DiscApiTest, VolumesOfOtherToolsOpenWithTheirNamesAndTimes)
{
    // mkudffs ends the integrity sequence with its extent, without a Terminating Descriptor.
    fs::path img = dir_ / "disc" / "cdrom0.img";
    run("truncate -s 180M " + img.string() + " && mkudffs --media-type=dvd --label=MKVOL " + img.string());
    insert("dvd+rw", "formatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(disc_->fsFlags & 2, 2u) << said();
    EXPECT_STREQ(disc_->volumeIdText, "MKVOL");
    ASSERT_TRUE(put(slot, "/new.txt", b_, 4000));
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    std::string info = run("udfinfo " + image("mk.img"));
    EXPECT_NE(info.find("numfiles=1\n"), std::string::npos) << info;

    // Times of the files already there are read, from UDF and from ISO9660.
    const int64_t when = 981173106;  // 2001-02-03 04:05:06 UTC
    for (const char* udf : {"-udf ", ""}) {
        SCOPED_TRACE(udf);
        fs::path tree = dir_ / "tree";
        fs::remove_all(tree);
        fs::create_directories(tree / "DOCS");
        std::ofstream(tree / "DOCS" / "OLD.TXT") << b_;
        run("touch -d '2001-02-03 04:05:06 UTC' " + (tree / "DOCS" / "OLD.TXT").string());
        run("genisoimage -quiet " + std::string(udf) + "-o " + img.string() + " " + tree.string());
        insert("dvd+rw", "formatted 1\ndisc-status 2\n");
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        UdfNode* docs = FindNode(&disc_->rootNode, "DOCS");
        ASSERT_NE(docs, nullptr);
        EXPECT_EQ(FindNode(docs, "OLD.TXT")->time, when);
        ASSERT_EQ(dvdDiscClose(slot), 0);
    }

    // And they stay theirs across later sessions.
    fs::remove(img);
    insert("dvd+rw", "formatted 1\ndisc-status 2\n");
    slot = open();
    ASSERT_EQ(slot, 0) << said();
    ASSERT_TRUE(put(slot, "/old.txt", b_, 4000));
    FindNode(&disc_->rootNode, "OLD.TXT")->time = when;
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    for (int session = 0; session < 2; session++) {
        slot = open();
        ASSERT_GE(slot, 0) << said();
        EXPECT_EQ(FindNode(&disc_->rootNode, "OLD.TXT")->time, when) << session;
        ASSERT_TRUE(put(slot, "/new" + std::to_string(session), b_, 4016 + 16 * session));
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    }
    std::string list = run("7zz l -tudf " + image("times.img"));
    EXPECT_NE(list.find("2001-02-03"), std::string::npos) << list;
    EXPECT_NE(run("isoinfo -l -i " + image("times.img")).find("Feb  3 2001"), std::string::npos);
}

TEST_F(DiscApiTest, RewritableVolumesAlternateTheirStructuresBetweenSessions)
{
    // Each sync lays its structures where the volume on the disc has none, and switches to
    // them with its last writes: the places alternate, every session reads back whole.
    insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
    std::vector<uint32_t> places, lvids;
    for (int session = 0; session < 4; session++) {
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        for (int i = 0; i < session; i++)
            EXPECT_TRUE(get(slot, "/f" + std::to_string(i)) == b_) << session << " " << i;
        ASSERT_TRUE(put(slot, "/f" + std::to_string(session), b_, 4000 + 16 * static_cast<uint32_t>(session)));
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        places.push_back(disc_->fsdLoc);
        lvids.push_back(disc_->lvidLoc);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        std::string info = run("udfinfo " + image("alt.img"));
        EXPECT_NE(info.find("numfiles=" + std::to_string(session + 1) + "\n"), std::string::npos) << info;
        std::string iso = run("isoinfo -l -i " + image("alt.img"));
        EXPECT_NE(iso.find("f" + std::to_string(session) + ";1"), std::string::npos) << iso;
    }
    for (size_t i = 1; i < places.size(); i++) {
        EXPECT_NE(places[i], places[i - 1]) << i;
        EXPECT_NE(lvids[i], lvids[i - 1]) << i;
    }
    EXPECT_EQ(places[0], 0u);
    EXPECT_EQ(places[2], 0u);
}

TEST_F(DiscApiTest, SlotOperationsOnAWriteOnceDisc)
{
    insert("dvd-r", "capacity 80000\n");
    char product[21] = {};
    closeDrive();
    EXPECT_EQ(dvdDriveInquiry("/dev/cdrom0", product), 0);
    EXPECT_NE(product[0], 0);
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    ASSERT_EQ(disc_->nwa, kSecondTrackStart);
    // Padding on DVD-R: a size that ends within 17 blocks of the next writable address is refused.
    quiet();
    EXPECT_EQ(dvdDiscPad(slot, kSecondTrackStart + 16), -1);
    EXPECT_NE(said().find("Too small dummy ECC\n"), std::string::npos);
    clearLog();
    EXPECT_EQ(dvdDiscPad(slot, kSecondTrackStart + 64), 0) << said();
    EXPECT_EQ(sent(0xAA), 3);
    EXPECT_EQ(disc_->nwa, kSecondTrackStart + 48);
    // The seek goes to the next writable address.
    clearLog();
    EXPECT_EQ(dvdDiscSeekNwa(slot), 0);
    ASSERT_EQ(sent(0x2B), 1);
    // Pending steps: closing a session only on a restricted-overwrite DVD-RW; a format only on
    // the media that take one after the open.
    EXPECT_EQ(dvdDiscSetPending(slot, kPendingCloseSession), nullptr);
    DvdDisc* d = dvdDiscSetPending(slot, kPendingFormat);
    ASSERT_EQ(d, disc_);
    dvdLastError = 17;
    EXPECT_EQ(dvdDiscApplyPending(slot, d), -1);
    EXPECT_EQ(dvdLastError, 0);
    d->pending &= ~kPendingFormat;
    EXPECT_EQ(dvdDiscApplyPending(slot, dvdDiscSetPending(slot, kPendingWriteParameters | kPendingNoOperation)), 0);
    EXPECT_EQ(disc_->pending & (kPendingWriteParameters | kPendingNoOperation), 0u);
    quiet();
    dvdDiscShowInfo(slot);
    std::string info = said();
    EXPECT_NE(info.find("NWA=3e40\n"), std::string::npos) << info;
    EXPECT_NE(info.find("profile=11\n"), std::string::npos) << info;
}

// A tree of folders one below another: the readers take 256 levels below the root, so the
// file API makes no folder, file or link deeper; a tree at the limit opens again.
TEST_F(DiscApiTest, NothingIsMadeDeeperThanTheReadersTake)
{
    const int limit = 256;  // levels the readers follow below the root (the root is level 0)
    insert("dvd+rw", "formatted 1\ndisc-status 2\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    std::string path;
    for (int level = 1; level < limit; level++) {
        path += "/d";
        DvdFile* dir = dvdFileOpen(slot, path.c_str(), "d", 0, 0, 0, 0);
        ASSERT_NE(dir, nullptr) << level;
        dvdFileClose(dir);
    }
    // Level 256: a file here, a folder there (from a current folder part of the way down).
    ASSERT_TRUE(put(slot, path + "/deepest.txt", b_, 4000)) << said();
    ASSERT_EQ(dvdChangeDir(slot, path.substr(0, 2 * 200).c_str()), 0);
    std::string rel = path.substr(2 * 200 + 1) + "/e";
    DvdFile* dir = dvdFileOpen(slot, rel.c_str(), "d", 0, 0, 0, 0);
    ASSERT_NE(dir, nullptr) << said();
    dvdFileClose(dir);
    // Level 257: refused however it is asked for.
    struct Case {
        const char* what;
        std::function<bool()> call;
    } cases[] = {
        {"folder", [&] { return dvdFileOpen(slot, (path + "/e/f").c_str(), "d", 0, 0, 0, 0) != nullptr; }},
        {"folder from the current one", [&] { return dvdFileOpen(slot, (rel + "/f").c_str(), "d", 0, 0, 0, 0) != nullptr; }},
        {"file", [&] { return dvdFileOpen(slot, (path + "/e/f").c_str(), "w", 4100, 0, 0, 0) != nullptr; }},
        {"link", [&] { return dvdFileLink(slot, (path + "/e/f").c_str(), (path + "/deepest.txt").c_str()) == 0; }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(dvdLastError, 14) << c.what;
    }
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    slot = open();
    ASSERT_EQ(slot, 0) << said();
    EXPECT_EQ(get(slot, path + "/deepest.txt"), b_);
    EXPECT_EQ(dvdChangeDir(slot, (path + "/e").c_str()), 0);
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    EXPECT_NE(run("udfinfo " + image("deep.img")).find("numfiles=1\nnumdirs=257\n"), std::string::npos);
}

// An outside tool packs its files block after block: a file grown by an append, a seek or a
// new file's first write never reaches the blocks of another file or of the volume's
// structures (error 12); the last file grows into the free blocks after it.
TEST_F(DiscApiTest, FilesGrowOnlyIntoBlocksNoOtherNodeHolds)
{
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    const std::string first = pattern(3 * 2048, '1'), second = pattern(2 * 2048, '2');
    std::ofstream(tree / "first.bin", std::ios::binary) << first;
    std::ofstream(tree / "second.bin", std::ios::binary) << second;
    outsideVolume("-udf", tree);
    insert("dvd+rw", "formatted 1\ndisc-status 2\ncapacity 200000\n");
    int slot = open();
    ASSERT_EQ(slot, 0) << said();
    ASSERT_EQ(disc_->appendable, 1) << said();
    UdfNode* one = FindNode(&disc_->rootNode, "FIRST.BIN");
    UdfNode* two = FindNode(&disc_->rootNode, "SECOND.BIN");
    ASSERT_TRUE(one && two);
    ASSERT_EQ(one->loc + 3, two->loc) << "genisoimage packs its files";
    const std::string more(2048, 'm');

    DvdFile* f = dvdFileOpen(slot, "/first.bin", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dvdFileWrite(more.data(), 2048, f), 0u);
    EXPECT_EQ(dvdLastError, 12);
    EXPECT_EQ(dvdFileSeek(f, 4096, 1), -1);
    EXPECT_EQ(dvdLastError, 12);
    EXPECT_EQ(dvdFileClose(f), 0);
    EXPECT_EQ(one->len, first.size());
    // A new file on the other's blocks, or on the volume's structures.
    for (uint32_t at : {two->loc, two->loc + 1, one->loc - 1, 257u, 20u}) {
        const uint32_t bytes = at == one->loc - 1 ? 4096 : 2048;
        f = dvdFileOpen(slot, "/new.bin", "w", at, 0, 0, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(dvdFileWrite((more + more).data(), bytes, f), 0u) << at;
        EXPECT_EQ(dvdLastError, 12) << at;
        EXPECT_EQ(dvdFileClose(f), 0);
        ASSERT_EQ(dvdFileDelete(slot, "/new.bin"), 0);
    }
    // Another tool's file that does not begin an ECC block takes no write at all.
    f = dvdFileOpen(slot, "/second.bin", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    if (two->loc % 16) {
        EXPECT_EQ(dvdFileWrite(more.data(), 2048, f), 0u);
        EXPECT_EQ(dvdLastError, 12);
    }
    EXPECT_EQ(dvdFileClose(f), 0);
    // A file grows into free blocks, up to the next file.
    const uint32_t mine = (two->loc + 2 + 16) / 16 * 16;
    std::string fifteen;
    for (int i = 0; i < 15; i++)
        fifteen += more;
    ASSERT_TRUE(put(slot, "/mine.bin", fifteen, mine)) << said();
    ASSERT_TRUE(put(slot, "/next.bin", more, mine + 16)) << said();
    f = dvdFileOpen(slot, "/mine.bin", "w+", 0, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dvdFileWrite(more.data(), 2048, f), 2048u) << said();
    EXPECT_EQ(dvdFileWrite(more.data(), 2048, f), 0u);
    EXPECT_EQ(dvdLastError, 12);
    EXPECT_EQ(dvdFileClose(f), 0);
    ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    fs::path x = dir_ / "x";
    run("7zz x -y -tudf -o" + x.string() + " " + image("grown.img"));
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(read(x / "first.bin") == first);
    EXPECT_TRUE(read(x / "second.bin") == second);
    EXPECT_TRUE(read(x / "mine.bin") == fifteen + more);
    EXPECT_TRUE(read(x / "next.bin") == more);
}

// A sync on a medium written in place writes nothing the volume on the disc uses before its
// switch: its file structure goes in the first extent from 272 on clear of that volume, of its
// files and of the files deleted since. Where the medium has none, the sync and the close are
// refused (error 12) and the disc keeps every byte: the old volume opens again whole.
TEST_F(DiscApiTest, ASyncPlacesItsStructureInTheFirstClearExtentOrWritesNothing)
{
    const std::string one = pattern(3 * 2048, '1'), more = pattern(2 * 2048, 'm');
    auto imageBytes = [&] {
        std::ifstream in(dir_ / "disc" / "cdrom0.img", std::ios::binary);
        std::string bytes(fs::file_size(dir_ / "disc" / "cdrom0.img"), 0);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    };
    // An ISO9660-only volume whose first file starts below the end of a file structure at 272;
    // a volume of this library with a file right after its file structure, kept or deleted in
    // the next session; one whose only file fills the medium past its structure.
    for (const char* kind : {"iso9660 only", "file right after", "deleted right after", "no room", "packed iso9660"}) {
        SCOPED_TRACE(kind);
        const std::string k = kind;
        const bool refused = k == "no room" || k == "packed iso9660";
        uint32_t nearLoc = 0;
        if (k == "packed iso9660") {
            // genisoimage keeps an ISO9660-only volume's files right after its structures,
            // where the UDF descriptors go (32 on): no place for them before the switch.
            fs::path tree = dir_ / "isotree";
            fs::create_directories(tree);
            std::ofstream(tree / "ONE.BIN", std::ios::binary) << std::string(80 * 2048, 'o');
            run("genisoimage -quiet -o " + (dir_ / "disc" / "cdrom0.img").string() + " " + tree.string());
            fs::remove_all(tree);
            insert("dvd+rw", "formatted 1\ndisc-status 2\ncapacity 3000\n");
        } else if (k == "iso9660 only") {
            // xorriso puts the hidden file first: ONE.BIN starts at 288, where a file structure
            // at 272 does not end.
            fs::path tree = dir_ / "isotree";
            fs::create_directories(tree);
            std::ofstream(tree / "ONE.BIN", std::ios::binary) << one;
            std::ofstream(tree / "PAD", std::ios::binary) << std::string(255 * 2048, 'p');
            run("xorriso -as mkisofs -quiet --norock --sort-weight 100 /PAD -hide PAD -o " +
                (dir_ / "disc" / "cdrom0.img").string() + " " + tree.string());
            fs::remove_all(tree);
            insert("dvd+rw", "formatted 1\ndisc-status 2\ncapacity 3000\n");
        } else {
            fs::remove(dir_ / "disc" / "cdrom0.img");
            const bool full = k == "no room";
            insert("dvd+rw", std::string("formatted 1\ndisc-status 2\ncapacity ") + (full ? "1008" : "3000") + "\n");
            int slot = open();
            ASSERT_EQ(slot, 0) << said();
            // The file structure of two files (of one) ends in the ECC block before 320.
            nearLoc = 320;
            ASSERT_TRUE(put(slot, "/ONE.BIN", full ? pattern(688 * 2048, '1') : one, full ? 320 : 608)) << said();
            if (!full) {
                ASSERT_TRUE(put(slot, "/NEAR.BIN", more, nearLoc)) << said();
            }
            ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        }
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        ASSERT_EQ(disc_->appendable, 1) << said();
        const std::string oneNow = get(slot, "/ONE.BIN");
        if (k == "iso9660 only") {
            ASSERT_EQ(FindNode(&disc_->rootNode, "ONE.BIN")->loc, 288u);
        }
        if (nearLoc) {
            ASSERT_EQ((disc_->oldAreaEnd + 15) / 16 * 16, nearLoc);
        }
        if (k == "deleted right after") {
            ASSERT_EQ(dvdFileDelete(slot, "/NEAR.BIN"), 0);
            // Its blocks stay the old volume's until a switch: no new file takes them.
            DvdFile* f = dvdFileOpen(slot, "/OVER.BIN", "w", nearLoc, 0, 0, 0);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(dvdFileWrite(more.data(), 2048, f), 0u);
            EXPECT_EQ(dvdLastError, 12);
            dvdFileClose(f);
            ASSERT_EQ(dvdFileDelete(slot, "/OVER.BIN"), 0);
        }
        if (refused) {
            dvdDiscSetPending(slot, kPendingFileSystem);
            const std::string before = imageBytes();
            EXPECT_EQ(dvdDiscSync(slot), -1);
            EXPECT_EQ(dvdLastError, 12);
            EXPECT_EQ(dvdDiscClose(slot), -1);
            EXPECT_TRUE(imageBytes() == before) << "the disc was written";
            EXPECT_NE(said().find(k == "no room" ? "No free extent" : "lies below the partition: nothing written"),
                      std::string::npos);
            slot = open();
            ASSERT_EQ(slot, 0) << said();
            EXPECT_TRUE(get(slot, "/ONE.BIN") == oneNow);
            ASSERT_EQ(dvdDiscClose(slot), 0) << said();
            continue;
        }
        ASSERT_TRUE(put(slot, "/ADDED.BIN", more, 1200)) << said();
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        // Past the old structure and the file after it: the first clear extent.
        const uint32_t place = 272 + disc_->fsdLoc;
        EXPECT_EQ(place, k == "iso9660 only" ? 304u : 336u) << said();
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/ONE.BIN") == one);
        EXPECT_TRUE(get(slot, "/ADDED.BIN") == more);
        EXPECT_EQ(get(slot, "/NEAR.BIN"), k == "file right after" ? more : std::string("<missing>"));
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        const std::string img = image("placed.img");
        EXPECT_NE(run("udfinfo " + img).find("numfiles=" + std::string(k == "file right after" ? "3" : "2")),
                  std::string::npos);
        EXPECT_NE(run("isoinfo -l -i " + img).find("ADDED.BIN;1"), std::string::npos);
        fs::path x = dir_ / "x";
        fs::remove_all(x);
        run("7zz x -y -tudf -o" + x.string() + " " + img);
        std::ifstream added(x / "ADDED.BIN", std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(added), {}) == more);
        std::ifstream first(x / "ONE.BIN", std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(first), {}) == one);
    }
}

// After a sync the volume on the disc is the one it wrote: a file written before the sync and
// deleted after it keeps its blocks until the next switch, so a new file does not take them.
TEST_F(DiscApiTest, TheOldVolumesBlocksAreTheLastSyncsVolume)
{
    for (const char* medium : {"dvd+rw", "dvd-ram"}) {
        SCOPED_TRACE(medium);
        fs::remove(dir_ / "disc" / "cdrom0.img");
        insert(medium, "formatted 1\ndisc-status 2\ncapacity 6000\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        ASSERT_TRUE(put(slot, "/A.BIN", b_, 4000)) << said();
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        ASSERT_EQ(dvdFileDelete(slot, "/A.BIN"), 0);
        DvdFile* f = dvdFileOpen(slot, "/B.BIN", "w", 4000, 0, 0, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(dvdFileWrite(b_.data(), 2048, f), 0u);
        EXPECT_EQ(dvdLastError, 12);
        dvdFileClose(f);
        ASSERT_EQ(dvdFileDelete(slot, "/B.BIN"), 0);
        // Once the next sync has switched, the blocks are free.
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        ASSERT_TRUE(put(slot, "/B.BIN", a_, 4000)) << said();
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/B.BIN") == a_);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    }
}

// A volume of another tool naming a sequence away from 32 and 48 (its integrity sequence at 64,
// its reserve sequence moved to 96): the sync puts its integrity sequence elsewhere and leaves
// that sequence as it was. Moved to 40, over where this library's reserve sequence goes, the sync is
// refused with nothing written.
TEST_F(DiscApiTest, SequencesOfAnotherVolumeAwayFrom32And48AreLeftAlone)
{
    for (uint32_t moved : {96u, 40u}) {
        SCOPED_TRACE(moved);
        fs::path tree = dir_ / "tree";
        fs::create_directories(tree);
        std::ofstream(tree / "ONE.BIN", std::ios::binary) << a_;
        outsideVolume("-udf", tree);
        const fs::path img = dir_ / "disc" / "cdrom0.img";
        std::string bytes;
        {
            std::ifstream in(img, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        auto block = [&](uint32_t b) { return reinterpret_cast<uint8_t*>(bytes.data()) + static_cast<size_t>(b) * 2048; };
        ASSERT_EQ(GetLE32(block(256) + 28), 48u);
        std::string reserve = bytes.substr(48 * 2048, 16 * 2048);
        memset(block(48), 0, 16 * 2048);
        memcpy(block(moved), reserve.data(), reserve.size());
        for (uint32_t i = 0; i < 16; i++)
            if (GetLE16(block(moved + i))) {
                PutLE32(block(moved + i) + 12, moved + i);
                block(moved + i)[4] = TagChecksum(block(moved + i));
            }
        PutLE32(block(256) + 28, moved);
        SealTag(block(256), 2, 256, 496);
        std::ofstream(img, std::ios::binary | std::ios::trunc) << bytes;
        const std::string sequence = bytes.substr(static_cast<size_t>(moved) * 2048, 16 * 2048);

        insert("dvd+rw", "formatted 1\ndisc-status 2\ncapacity 20000\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        ASSERT_EQ(disc_->appendable, 1) << said();
        ASSERT_EQ(disc_->lvidLoc, 64u);
        ASSERT_TRUE(put(slot, "/ADDED.BIN", b_, 8000)) << said();
        if (moved == 40) {
            const std::string before = image("before.img");
            EXPECT_EQ(dvdDiscSync(slot), -1);
            EXPECT_EQ(dvdLastError, 12);
            EXPECT_NE(said().find("new descriptors take: nothing written"), std::string::npos);
            disc_->pending &= ~kPendingFileSystem;
            ASSERT_EQ(dvdDiscClose(slot), 0) << said();
            std::ifstream a(before, std::ios::binary), b(image("after.img"), std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(a), {}) == std::string(std::istreambuf_iterator<char>(b), {}));
            continue;
        }
        ASSERT_EQ(dvdDiscSync(slot), 0) << said();
        EXPECT_EQ(disc_->lvidLoc, 80u);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        const std::string out = image("moved.img");
        {
            std::ifstream in(out, std::ios::binary);
            std::string now((std::istreambuf_iterator<char>(in)), {});
            EXPECT_TRUE(now.substr(96 * 2048, 16 * 2048) == sequence) << "the sequence at 96 was written";
        }
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/ONE.BIN") == a_);
        EXPECT_TRUE(get(slot, "/ADDED.BIN") == b_);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        EXPECT_NE(run("udfinfo " + out).find("numfiles=2\n"), std::string::npos);
    }
}

// The guard at the block-write layer: while it is on, a write that would change a block of the
// volume on the disc is not sent (error 12); one writing those blocks back with the disc's own
// bytes, or meeting none, goes out. A file structure laid out onto the old one is refused at its
// first write, with nothing sent.
TEST_F(DiscApiTest, TheWriteGuardRefusesAnyWriteThatWouldChangeTheVolumeOnTheDisc)
{
    for (const char* medium : {"dvd+rw", "dvd-ram"}) {
        SCOPED_TRACE(medium);
        fs::remove(dir_ / "disc" / "cdrom0.img");
        insert(medium, "formatted 1\ndisc-status 2\ncapacity 6000\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        ASSERT_TRUE(put(slot, "/ONE.BIN", b_, 608)) << said();
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        const std::string before = image("before.img");
        std::string ecc(kEccBlocks * 2048, 0);
        ASSERT_EQ(mmcReadSectors(disc_->fd, disc_->profile, &disc_->rsat, 608, kEccBlocks, ecc.data(), 0),
                  static_cast<int64_t>(ecc.size()));
        disc_->guardOn = true;
        struct Case {
            const char* what;
            uint32_t lba;
            bool change;
            bool sent;
        } cases[] = {{"the file's ECC block as the disc holds it", 608, false, true},
                     {"one byte of the file changed", 608, true, false},
                     {"the old file structure's first block", 272, true, false},
                     {"past the volume", 2000, true, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::string data = c.lba == 608 ? ecc : std::string(kEccBlocks * 2048, 'z');
            if (c.change && c.lba == 608)
                data[2048 + 5] ^= 1;
            clearLog();
            dvdLastError = 0;
            int64_t n = atapiWrite(disc_->fd, disc_, data.data(), kEccBlocks, c.lba, 0);
            EXPECT_EQ(n > 0, c.sent);
            EXPECT_EQ(sent(0xAA), c.sent ? 1 : 0);
            if (!c.sent) {
                EXPECT_EQ(dvdLastError, 12);
            }
        }
        // A layout forced onto the volume on the disc: the sync's first write is refused.
        quiet();
        ASSERT_TRUE(put(slot, "/TWO.BIN", b_, 3008)) << said();
        disc_->fsdLoc = 0;
        ASSERT_EQ(LayoutTree(disc_, nullptr), 0);
        clearLog();
        dvdLastError = 0;
        EXPECT_EQ(WriteFileStructure(disc_), -1);
        EXPECT_EQ(dvdLastError, 12);
        EXPECT_EQ(sent(0xAA), 0);
        EXPECT_NE(said().find("not sent"), std::string::npos);
        disc_->guardOn = false;
        // Nothing of the old volume changed: it opens whole.
        disc_->pending &= ~kPendingFileSystem;
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
        std::string now = image("now.img");
        {
            std::ifstream a(before, std::ios::binary), b(now, std::ios::binary);
            std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
            y.resize(x.size());
            EXPECT_TRUE(x == y) << "the volume on the disc changed";
        }
        slot = open();
        ASSERT_EQ(slot, 0) << said();
        EXPECT_TRUE(get(slot, "/ONE.BIN") == b_);
        ASSERT_EQ(dvdDiscClose(slot), 0) << said();
    }
}

// ISO9660:1999 names carry no version: only ";" and digits at the end are one (with the "." of
// an empty extension before it); a name holding ";" elsewhere keeps it, and a rewritten disc
// holds the same names.
TEST_F(DiscApiTest, IsoNamesLoseOnlyTheirVersionSuffix)
{
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "d;x");
    std::ofstream(tree / "a;b.txt") << b_;
    std::ofstream(tree / "d;x" / "in;x.;y") << b_;
    std::ofstream(tree / "12;3a") << b_;
    fs::path img = dir_ / "disc" / "cdrom0.img";
    outsideVolume("-iso-level 3", tree);
    fs::path img3 = dir_ / "level3.img";
    fs::copy_file(img, img3);
    outsideVolume("-iso-level 4", tree);
    for (const char* level : {"4", "3"}) {
        SCOPED_TRACE(std::string("-iso-level ") + level);
        if (level[0] == '3')
            fs::copy_file(img3, img, fs::copy_options::overwrite_existing);
        insert("dvd+rw", "formatted 1\ndisc-status 2\ncapacity 200000\n");
        int slot = open();
        ASSERT_EQ(slot, 0) << said();
        std::set<std::string> names;
        WalkTree(&disc_->rootNode, [&](UdfNode* n, UdfNode*) {
            if (n != &disc_->rootNode) {
                char text[256] = "";
                Name16To8(text, n->id, n->id_len / 2);
                names.insert(text);
            }
            return true;
        });
        std::set<std::string> want = level[0] == '4' ? std::set<std::string>{"a;b.txt", "d;x", "in;x.;y", "12;3a"}
                                                     : std::set<std::string>{"A_B.TXT", "D_X", "IN_X._Y", "12_3A"};
        EXPECT_EQ(names, want);
        ASSERT_EQ(dvdDiscClose(slot), 0);
        if (level[0] == '4') {
            // Rewritten with one file more: the names as they were.
            slot = open();
            ASSERT_EQ(slot, 0) << said();
            ASSERT_TRUE(put(slot, "/added", b_, 8000)) << said();
            ASSERT_EQ(dvdDiscClose(slot), 0) << said();
            std::string list = run("isoinfo -f -i " + image("names.img"));
            for (const char* n : {"/a;b.txt;1", "/d;x\n", "/d;x/in;x.;y;1", "/12;3a;1", "/added;1"})
                EXPECT_NE(list.find(n), std::string::npos) << n << "\n" << list;
        }
    }
}
