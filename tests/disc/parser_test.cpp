// parser_test.cpp: volumes made by genisoimage (with and without -udf), mkudffs and the
// writer, read into the tree and compared with what 7zz, isoinfo and udfinfo list; crafted
// descriptors for the parser's checks and bounds; genisoimage volumes mutated byte by byte,
// read as isoinfo and 7zz read them, and genisoimage and mkudffs volumes whose UDF structures
// are, read as udfinfo and 7zz read them.
#include "cfg.h"
#include "disc_fixture.h"
#include "parser.h"
#include "udf_fields.h"
#include "writer.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string run(const std::string& cmd) { return runTool(cmd); }

// path -> size (-1 for a folder) of a tree read into a slot.
using Listing = std::map<std::string, long long>;

void list(const UdfNode* dir, const std::string& prefix, Listing& out)
{
    for (const UdfNode* c = dir->child; c; c = c->sibling) {
        std::string name;
        for (int i = 0; i + 1 < c->id_len; i += 2) {
            if (c->id[i] == 0)
                name += static_cast<char>(c->id[i + 1]);
            else
                name += '?';
        }
        std::string path = prefix + name;
        out[path] = c->type == kNodeDirectory ? -1 : static_cast<long long>(c->len);
        if (c->type == kNodeDirectory)
            list(c, path + "/", out);
    }
}

// 7zz's view of an image: Path/Size/Folder of -slt, item by item (a path may come twice).
std::vector<std::pair<std::string, long long>> sevenZipItems(const std::string& text)
{
    std::vector<std::pair<std::string, long long>> out;
    std::istringstream in(text);
    std::string line, path;
    long long size = 0;
    bool folder = false, inItems = false;
    auto flush = [&] {
        if (!path.empty())
            out.push_back({path, folder ? -1 : size});
        path.clear();
        size = 0;
        folder = false;
    };
    while (std::getline(in, line)) {
        if (line == "----------")
            inItems = true;
        if (!inItems)
            continue;
        if (line.rfind("Path = ", 0) == 0) {
            flush();
            path = line.substr(7);
        } else if (line.rfind("Size = ", 0) == 0)
            size = strtoll(line.c_str() + 7, nullptr, 10);
        else if (line == "Folder = +")
            folder = true;
    }
    flush();
    return out;
}

Listing sevenZip(const std::string& type, const std::string& img)
{
    Listing out;
    for (const auto& [path, size] : sevenZipItems(run("7zz l -slt -t" + type + " " + img)))
        out[path] = size;
    return out;
}

// What differs between two listings: each path only in one, or with another size.
std::string differences(const Listing& ours, const Listing& theirs)
{
    std::string out;
    for (const auto& [path, size] : ours) {
        auto it = theirs.find(path);
        if (it == theirs.end())
            out += "only ours: " + path + " " + std::to_string(size) + "\n";
        else if (it->second != size)
            out += path + ": ours " + std::to_string(size) + ", theirs " + std::to_string(it->second) + "\n";
    }
    for (const auto& [path, size] : theirs)
        if (!ours.count(path))
            out += "only theirs: " + path + " " + std::to_string(size) + "\n";
    return out;
}

// isoinfo -f: every path of the ISO9660 tree; sizes from isoinfo -l.
std::set<std::string> isoPaths(const std::string& img)
{
    std::set<std::string> out;
    std::istringstream in(run("isoinfo -f -i " + img));
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        size_t semi = line.rfind(';');
        if (semi != std::string::npos)
            line.erase(semi);
        out.insert(line.substr(1));
    }
    return out;
}

// A descriptor's tag sealed again here (independently of the library) over the CRC length it
// records, as far as the bytes available reach: checksum and CRC-CCITT.
void reseal(uint8_t* d, size_t available)
{
    const uint32_t crcLen = d[10] | d[11] << 8;
    if (16 + size_t{crcLen} <= available) {
        uint32_t crc = 0;
        for (uint32_t i = 0; i < crcLen; i++) {
            crc ^= static_cast<uint32_t>(d[16 + i]) << 8;
            for (int b = 0; b < 8; b++)
                crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
        }
        d[8] = static_cast<uint8_t>(crc);
        d[9] = static_cast<uint8_t>(crc >> 8);
    }
    unsigned sum = 0;
    for (int i = 0; i < 16; i++)
        if (i != 4)
            sum += d[i];
    d[4] = static_cast<uint8_t>(sum);
}

// A descriptor sealed here: identifier, version 2, CRC length, then the tag as above.
void seal(uint8_t* d, uint16_t id, uint16_t crcLen)
{
    d[0] = static_cast<uint8_t>(id);
    d[1] = static_cast<uint8_t>(id >> 8);
    d[2] = 2;
    d[10] = static_cast<uint8_t>(crcLen);
    d[11] = static_cast<uint8_t>(crcLen >> 8);
    reseal(d, 16 + size_t{crcLen});
}

void le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The seed of a run of mutated volumes (DISC_MUTATE_SEED repeats one) and how many it takes:
// a sample, or all of them with PLAYER_FULL_SWEEPS=1.
uint64_t mutateSeed(const char* what, int sample, int all, int* count)
{
    const char* given = getenv("DISC_MUTATE_SEED");
    const uint64_t seed = given ? strtoull(given, nullptr, 0) : std::random_device{}();
    const char* full = getenv("PLAYER_FULL_SWEEPS");
    *count = full && strcmp(full, "1") == 0 ? all : sample;
    printf("mutated %s volumes: %d, seed %llu (DISC_MUTATE_SEED)\n", what, *count,
           static_cast<unsigned long long>(seed));
    return seed;
}

class ParserTest : public DiscTest {
protected:
    void SetUp() override
    {
        DiscTest::SetUp();
        tree_ = dir_ / "tree";
        fs::create_directories(tree_);
    }
    void TearDown() override
    {
        if (disc_)
            FreeTree(disc_.get());
        DiscTest::TearDown();
    }
    void put(const std::string& rel, const std::string& bytes)
    {
        fs::create_directories((tree_ / rel).parent_path());
        std::ofstream(tree_ / rel, std::ios::binary) << bytes;
    }
    std::string image() const { return (dir_ / "disc" / "cdrom0.img").string(); }
    // Loads the medium and reads its descriptors into a fresh slot, as an open does.
    VolumeScan open(const std::string& medium, uint32_t capacity)
    {
        insert(medium, medium == "dvd-rom" ? "" : "capacity " + std::to_string(capacity) + "\nformatted 1\ndisc-status 2\n");
        disc_.reset(new DvdDisc());
        disc_->fd = fd_;
        disc_->profile = medium == "dvd-rom" ? 0x10 : 0x1A;
        disc_->capacity = capacity;
        disc_->appendable = 1;
        EXPECT_EQ(CreateRoot(disc_.get()), 0);
        VolumeScan scan;
        CaptureStderr();
        ScanVolume(fd_, disc_->profile, &disc_->rsat, capacity, 0, disc_->sectorBuffer, disc_.get(), &scan);
        messages_ = GetCapturedStderr();
        return scan;
    }
    int udfTree()
    {
        CaptureStderr();
        int rc = ReadUdfTree(disc_.get());
        messages_ = GetCapturedStderr();
        return rc;
    }
    int isoTree()
    {
        FreeTree(disc_.get());
        CreateRoot(disc_.get());
        CaptureStderr();
        int rc = ReadIsoTree(disc_.get());
        messages_ = GetCapturedStderr();
        return rc;
    }
    Listing tree()
    {
        Listing out;
        list(&disc_->rootNode, "", out);
        return out;
    }
    // A slot on a formatted DVD+RW of 90000 blocks for the writer to lay a tree onto.
    std::unique_ptr<DvdDisc> writerSlot()
    {
        insert("dvd+rw", "capacity 90000\nformatted 1\ndisc-status 2\n");
        auto w = std::make_unique<DvdDisc>();
        w->fd = fd_;
        w->profile = 0x1A;
        w->capacity = 90000;
        EXPECT_EQ(CreateRoot(w.get()), 0);
        return w;
    }
    uint32_t blocksOfImage() const { return static_cast<uint32_t>(fs::file_size(image()) / 2048); }

    fs::path tree_;
    std::unique_ptr<DvdDisc> disc_;
    std::string messages_;
};

TEST_F(ParserTest, GenisoimageTreesReadAsToolsListThem)
{
    put("VIDEO_TS/VIDEO_TS.IFO", std::string(5000, 'i'));
    put("VIDEO_TS/VTS_01_1.VOB", std::string(100000, 'v'));
    fs::create_directories(tree_ / "AUDIO_TS");
    put("EXTRA/notes.txt", "notes");
    std::string deep = "d1/d2/d3/d4/d5/d6/d7";
    put(deep + "/bottom.txt", "deep");
    put("same/a.bin", "shared bytes");
    fs::create_hard_link(tree_ / "same/a.bin", tree_ / "same/b.bin");
    fs::create_hard_link(tree_ / "same/a.bin", tree_ / "same/c.bin");
    for (int i = 0; i < 500; i++)
        put("many/f" + std::to_string(1000 + i) + ".txt", std::to_string(i));
    ASSERT_EQ(system(("genisoimage -quiet -udf -V 'MY DISC' -o " + image() + " " + tree_.string()).c_str()), 0);

    VolumeScan scan = open("dvd+rw", blocksOfImage());
    EXPECT_EQ(scan.fsFlags, 3u) << messages_;
    EXPECT_EQ(scan.udfReadRevision, 0x0102u);
    EXPECT_STREQ(disc_->volumeIdText, "MY");  // ISO9660 identifier up to its first space
    ASSERT_EQ(udfTree(), 0) << messages_;
    Listing want = sevenZip("udf", image());
    ASSERT_GT(want.size(), 500u);
    EXPECT_EQ(tree(), want);
    EXPECT_EQ(disc_->appendable, 1);

    ASSERT_EQ(isoTree(), 0) << messages_;
    std::set<std::string> paths;
    for (auto& [p, size] : tree())
        paths.insert(p);
    EXPECT_EQ(paths, isoPaths(image()));

    // On a DVD-ROM the UDF root keeps only the two DVD-Video folders.
    closeDrive();
    fs::path rom = dir_ / "rom.iso";
    fs::rename(image(), rom);
    fs::create_symlink(rom, image());
    FreeTree(disc_.get());
    open("dvd-rom", blocksOfImage());
    ASSERT_EQ(udfTree(), 0) << messages_;
    std::set<std::string> top;
    for (const UdfNode* c = disc_->rootNode.child; c; c = c->sibling)
        top.insert(std::string(reinterpret_cast<const char*>(c->id) + 1, 1) + std::to_string(c->id_len));
    EXPECT_EQ(tree().count("VIDEO_TS/VTS_01_1.VOB"), 1u);
    EXPECT_EQ(tree().count("AUDIO_TS"), 1u);
    EXPECT_EQ(tree().count("EXTRA"), 0u);
    EXPECT_EQ(top.size(), 2u);
}

TEST_F(ParserTest, TenThousandFilesWithoutUdfReadFromIso9660)
{
    for (int d = 0; d < 20; d++)
        for (int i = 0; i < 500; i++)
            put("D" + std::to_string(d) + "/F" + std::to_string(i) + ".DAT", "");
    ASSERT_EQ(system(("genisoimage -quiet -o " + image() + " " + tree_.string()).c_str()), 0);
    VolumeScan scan = open("dvd+rw", blocksOfImage());
    EXPECT_EQ(scan.fsFlags, 1u);
    ASSERT_EQ(isoTree(), 0) << messages_.substr(0, 500);
    std::set<std::string> paths;
    for (auto& [p, size] : tree())
        paths.insert(p);
    EXPECT_EQ(paths.size(), 10020u);
    EXPECT_EQ(paths, isoPaths(image()));
}

TEST_F(ParserTest, MkudffsVolumesGiveAnEmptyRootAndTheirRevision)
{
    for (const char* rev : {"1.02", "1.50", "2.01"}) {
        SCOPED_TRACE(rev);
        closeDrive();
        fs::remove(image());
        ASSERT_EQ(system(("truncate -s 20M " + image() + " && mkudffs --media-type=hd -b 2048 --udfrev=" + rev +
                          " --label=EMPTY " + image() + " >/dev/null 2>&1")
                             .c_str()),
                  0);
        std::string info = run("udfinfo " + image());
        size_t at = info.find("udfrev=");
        ASSERT_NE(at, std::string::npos);
        std::string want = info.substr(at + 7, info.find('\n', at) - at - 7);
        VolumeScan scan = open("dvd+rw", blocksOfImage());
        EXPECT_EQ(scan.fsFlags & 2, 2u) << messages_;
        char got[16];
        snprintf(got, sizeof got, "%x.%02x", scan.udfReadRevision >> 8, scan.udfReadRevision & 0xFF);
        EXPECT_EQ(got, want);
        ASSERT_EQ(udfTree(), 0) << messages_ << run("udfinfo " + image());
        EXPECT_EQ(disc_->rootNode.child, nullptr);
        EXPECT_EQ(disc_->rootNode.type, kNodeDirectory);
        FreeTree(disc_.get());
        disc_.reset();
    }
}

TEST_F(ParserTest, WrittenVolumesReadBackWithLinksAndCgms)
{
    // The writer's own volume: the same tree, sizes, CGMS and a ring of three links.
    auto w = writerSlot();
    UdfNode* d = InsertNode(w.get(), &w->rootNode, 8, 4, "dvd1", 0, 0, kNodeDirectory, 0, 2, 0);
    UdfNode* a = InsertNode(w.get(), d, 8, 5, "a.vob", 5000, 70000, kNodeFile, 0, 3, 0);
    UdfNode* b = InsertNode(w.get(), &w->rootNode, 8, 5, "b.vob", 0, 0, kNodeFile, 0, -1, 0);
    UdfNode* c = InsertNode(w.get(), &w->rootNode, 8, 5, "c.vob", 0, 0, kNodeFile, 0, -1, 0);
    ASSERT_EQ(AddLink(b, a), 0);
    ASSERT_EQ(AddLink(c, a), 0);
    CaptureStderr();
    ASSERT_EQ(LayoutVolume(w.get(), "BACK"), 0);
    ASSERT_EQ(WriteFileStructure(w.get()), 0);
    GetCapturedStderr();
    uint32_t shared = a->entryLoc;
    FreeTree(w.get());

    VolumeScan scan = open("dvd+rw", 90000);
    disc_->fd = fd_;
    EXPECT_EQ(scan.fsFlags, 3u) << messages_;
    EXPECT_STREQ(disc_->volumeIdText, "BACK");
    ASSERT_EQ(udfTree(), 0) << messages_;
    EXPECT_EQ(tree(), (Listing{{"b.vob", 70000}, {"c.vob", 70000}, {"dvd1", -1}, {"dvd1/a.vob", 70000}}));
    UdfNode* dvd1 = FindNode(&disc_->rootNode, "DVD1");
    ASSERT_NE(dvd1, nullptr);
    EXPECT_EQ(dvd1->cgms, 2);
    UdfNode* ra = FindNode(dvd1, "A.VOB");
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra->cgms, 3);
    EXPECT_EQ(ra->loc, 5000u);
    EXPECT_EQ(ra->entryLoc, shared);
    // Three identifiers, one File Entry: a ring of three.
    UdfNode* rb = FindNode(&disc_->rootNode, "B.VOB");
    ASSERT_NE(rb->nextLink, nullptr);
    int members = 1;
    for (UdfNode* m = rb->nextLink; m != rb && members < 10; m = m->nextLink)
        members++;
    EXPECT_EQ(members, 3);
    EXPECT_EQ(rb->lnkCnt, 3u);
}

// What a volume holds and the tree cannot (a name too long for it, a duplicate, another
// compression, extents that do not add up; an ISO9660 identifier past its record, an
// interleaved file) opens the disc read-only: a sync would write the volume without it. Each
// case is a genisoimage volume, patched where no tool writes such a thing.
TEST_F(ParserTest, WhatTheTreeCannotHoldOpensTheDiscReadOnly)
{
    const std::string longName(200, 'L');  // UDF allows 254, ISO9660:1999 207; the tree 127
    struct Case {
        const char* what;
        const char* options;  // genisoimage's
        bool udf;
        bool longName;
        std::function<void(std::string&)> patch;  // on the image's bytes
    };
    // The File Identifier naming "bb.txt" (8- or 16-bit), resealed after the change.
    auto fid = [](std::string& img, const std::function<void(uint8_t* fid, uint8_t* id)>& change) {
        for (std::string name : {std::string("\x08" "bb.txt"), std::string("\x10\0b\0b\0.\0t\0x\0t", 13)}) {
            for (size_t at = img.find(name); at != std::string::npos; at = img.find(name, at + 1)) {
                auto* id = reinterpret_cast<uint8_t*>(&img[at]);
                for (size_t p = at >= 38 ? at - 38 : 0; p + 64 > at && p > 0; p--) {
                    auto* f = reinterpret_cast<uint8_t*>(&img[p]);
                    if ((f[0] | f[1] << 8) != kTagFid || p + 38 + (f[36] | f[37] << 8) != at)
                        continue;
                    change(f, id);
                    uint16_t crc = TagCrc(f + 16, f[10] | f[11] << 8);
                    f[8] = static_cast<uint8_t>(crc);
                    f[9] = static_cast<uint8_t>(crc >> 8);
                    f[4] = TagChecksum(f);
                    return;
                }
            }
        }
        ADD_FAILURE() << "no File Identifier of bb.txt";
    };
    // The ISO9660 record of "bb.txt" (identifier length, then the identifier).
    auto record = [](std::string& img, const std::function<void(uint8_t* rec)>& change) {
        size_t at = img.find(std::string("\x06" "bb.txt"));
        ASSERT_NE(at, std::string::npos);
        change(reinterpret_cast<uint8_t*>(&img[at - 32]));
    };
    const Case cases[] = {
        {"nothing", "-udf", true, false, nullptr},
        {"nothing", "-iso-level 4", false, false, nullptr},
        {"a UDF name over 127 characters", "-udf", true, true, nullptr},
        {"an ISO9660 name over 127 characters", "-iso-level 4", false, true, nullptr},
        {"a duplicate UDF name", "-udf", true, false,
         [&](std::string& img) { fid(img, [](uint8_t*, uint8_t* id) {
             int step = id[0] == 8 ? 1 : 2;
             id[step] = id[2 * step] = 'a';  // "aa.txt"
         }); }},
        {"another compression", "-udf", true, false,
         [&](std::string& img) { fid(img, [](uint8_t*, uint8_t* id) { id[0] = 9; }); }},
        {"a duplicate ISO9660 name", "-iso-level 4", false, false,
         [&](std::string& img) { record(img, [](uint8_t* r) { r[33] = r[34] = 'a'; }); }},
        {"an ISO9660 identifier past its record", "-iso-level 4", false, false,
         [&](std::string& img) { record(img, [](uint8_t* r) { r[32] = static_cast<uint8_t>(r[0] - 32); }); }},
        {"an interleaved ISO9660 file", "-iso-level 4", false, false,
         [&](std::string& img) { record(img, [](uint8_t* r) { r[26] = 1; }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        closeDrive();
        fs::remove_all(tree_);
        put("aa.txt", std::string(3000, 'a'));
        put("bb.txt", std::string(3000, 'b'));
        put("cc.txt", "c");
        if (c.longName)
            put(longName, "long");
        fs::remove(image());
        ASSERT_EQ(system(("genisoimage -quiet " + std::string(c.options) + " -o " + image() + " " + tree_.string()).c_str()), 0);
        if (c.patch) {
            std::string img = bytesOf(image());
            c.patch(img);
            std::ofstream(image(), std::ios::binary) << img;
        }
        VolumeScan scan = open("dvd+rw", blocksOfImage());
        ASSERT_EQ(scan.fsFlags & 2, c.udf ? 2u : 0u);
        EXPECT_EQ(c.udf ? udfTree() : isoTree(), 0) << messages_;
        EXPECT_EQ(disc_->appendable, c.patch || c.longName ? 0 : 1) << messages_;
        if (c.patch || c.longName) {
            EXPECT_NE(messages_.find("the disc opens read-only"), std::string::npos) << messages_;
        }
        FreeTree(disc_.get());
        disc_.reset();
    }
}

// isoinfo's paths without a version suffix (";" and digits, and the "." of an empty extension
// before it), as readers list them; any other ";" is the name's own.
std::string withoutVersion(std::string path)
{
    size_t cut = path.size();
    while (cut > 0 && isdigit(static_cast<unsigned char>(path[cut - 1])))
        cut--;
    if (cut < path.size() && cut > 0 && path[cut - 1] == ';') {
        path.erase(cut - 1);
        if (path.size() > 1 && path.back() == '.' && path[path.size() - 2] != '/')
            path.pop_back();
    }
    return path;
}

// Each path of a tree read into a slot, and that path as the test takes it from isoinfo's lines:
// isoinfo prints a name as a C string (up to a zero character) and a line feed in it ends the
// line (what follows is no path); a name cut so shows the version suffix its identifier holds
// there, which the test then cuts as from any line.
void isoinfoForms(const UdfNode* dir, const std::string& raw, const std::string& printed, bool ended,
                  std::map<std::string, std::string>& out)
{
    for (const UdfNode* c = dir->child; c; c = c->sibling) {
        std::string name;
        for (int i = 0; i + 1 < c->id_len; i += 2)
            name += c->id[i] == 0 ? static_cast<char>(c->id[i + 1]) : '?';
        const size_t cut = name.find_first_of(std::string("\0\n", 2));
        const std::string line = ended ? printed : printed + name.substr(0, cut);
        const bool ends = ended || (cut != std::string::npos && name[cut] == '\n');
        out[raw + name] = ended || cut != std::string::npos ? withoutVersion(line) : line;
        if (c->type == kNodeDirectory)
            isoinfoForms(c, raw + name + "/", ends ? line : line + "/", ends, out);
    }
}

// A record whose one-byte identifier is 0 or 1 names its folder itself or the parent wherever
// it stands (a folder whose recorded size runs over another folder's records meets its "."
// and ".."): it names no file, as isoinfo lists the folder.
TEST_F(ParserTest, Iso9660RecordsNamingTheFolderOrItsParentAreNoNames)
{
    for (const char self : {'\0', '\1'}) {
        SCOPED_TRACE(int(self));
        closeDrive();
        fs::remove_all(tree_);
        put("aa.txt", "a");
        put("bb.txt", "b");
        put("SUB/cc.txt", "c");
        fs::remove(image());
        ASSERT_EQ(system(("genisoimage -quiet -iso-level 4 -o " + image() + " " + tree_.string()).c_str()), 0);
        std::string img = bytesOf(image());
        for (const char* name : {"\x06" "bb.txt", "\x03" "SUB"}) {
            const size_t at = img.find(name);
            ASSERT_NE(at, std::string::npos);
            img[at] = 1;  // the identifier's length: the record keeps its own
            img[at + 1] = self;
        }
        std::ofstream(image(), std::ios::binary | std::ios::trunc) << img;
        open("dvd+rw", blocksOfImage());
        ASSERT_EQ(isoTree(), 0) << messages_;
        std::set<std::string> ours;
        for (const auto& [path, size] : tree())
            ours.insert(path);
        EXPECT_EQ(ours, std::set<std::string>{"aa.txt"});
        EXPECT_EQ(ours, isoPaths(image()));
        FreeTree(disc_.get());
        disc_.reset();
    }
}

// The records of an ISO9660 volume's folders as this test reads them (apart from the parser):
// the byte offset of each record other than "." and "..", folder by folder from the root.
std::vector<size_t> isoRecordOffsets(const std::string& img)
{
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(img[at])) | uint32_t(uint8_t(img[at + 1])) << 8 |
               uint32_t(uint8_t(img[at + 2])) << 16 | uint32_t(uint8_t(img[at + 3])) << 24;
    };
    std::vector<size_t> out;
    std::vector<std::pair<uint32_t, uint32_t>> folders = {{le32(16 * 2048 + 156 + 2), le32(16 * 2048 + 156 + 10)}};
    for (size_t f = 0; f < folders.size() && f < 1000; ++f) {
        const size_t start = size_t{folders[f].first} * 2048, end = start + folders[f].second;
        for (size_t at = start; at < end && at < img.size();) {
            const uint8_t len = uint8_t(img[at]);
            if (len == 0) {
                at = (at / 2048 + 1) * 2048;
                continue;
            }
            const uint8_t idLen = uint8_t(img[at + 32]);
            const bool self = idLen == 1 && uint8_t(img[at + 33]) <= 1;
            if (!self) {
                out.push_back(at);
                if (uint8_t(img[at + 25]) & 2)
                    folders.push_back({le32(at + 2), le32(at + 10)});
            }
            at += len;
        }
    }
    return out;
}

// A genisoimage volume with some of its folder records changed byte by byte: names, lengths,
// flags, and sizes and places (both byte orders alike). The parser refuses it, or reads only
// names isoinfo and 7zz also list, with 7zz's sizes; and where the two tools agree on the
// whole tree, that tree. DISC_MUTATE_SEED repeats a run (seed printed), PLAYER_FULL_SWEEPS=1
// takes 150 volumes instead of 15.
TEST_F(ParserTest, MutatedIso9660VolumesReadAsToolsListThem)
{
    put("VIDEO_TS/VIDEO_TS.IFO", std::string(5000, 'i'));
    put("VIDEO_TS/VTS_01_1.VOB", std::string(70000, 'v'));
    put("EXTRA/NOTES.TXT", "notes");
    put("EXTRA/SUB/DEEP.TXT", std::string(3000, 'd'));
    for (int i = 0; i < 40; i++)
        put("MANY/F" + std::to_string(100 + i) + ".DAT", std::string(size_t(i) * 97, 'm'));
    const std::string base = (dir_ / "base.iso").string();
    ASSERT_EQ(system(("genisoimage -quiet -V MUTATED -o " + base + " " + tree_.string()).c_str()), 0);
    const std::string original = bytesOf(base);
    const std::vector<size_t> records = isoRecordOffsets(original);
    ASSERT_GT(records.size(), 45u);

    int count = 0;
    const uint64_t seed = mutateSeed("ISO9660", 15, 150, &count);
    std::mt19937_64 random(seed);
    int accepted = 0, agreed = 0;
    for (int v = 0; v <= count; ++v) {
        std::string bytes = original;
        std::string what = "unchanged";  // the first volume: the parser's reading of the tools' own
        for (int m = 0, changes = v == 0 ? 0 : 1 + int(random() % 3); m < changes; ++m) {
            const size_t at = records[random() % records.size()];
            const uint8_t idLen = uint8_t(bytes[at + 32]);
            auto both = [&](size_t field, uint32_t value) {
                for (int i = 0; i < 4; i++) {
                    bytes[at + field + size_t(i)] = char(value >> (8 * i));
                    bytes[at + field + 7 - size_t(i)] = char(value >> (8 * i));
                }
            };
            switch (random() % 6) {
            case 0:  // a character of the name
                bytes[at + 33 + random() % std::max<uint8_t>(idLen, 1)] = char(random());
                what += "; name byte";
                break;
            case 1:  // the record's or the name's length
                bytes[at + (random() % 2 ? 0 : 32)] = char(random());
                what += "; a length byte";
                break;
            case 2:  // the flags
                bytes[at + 25] = char(random());
                what += "; flags";
                break;
            case 3:  // the size
                both(10, random() % 2 ? uint32_t(random()) : uint32_t(random() % 200000));
                what += "; size";
                break;
            case 4:  // the place
                both(2, random() % 2 ? uint32_t(random()) : uint32_t(random() % (original.size() / 2048 + 8)));
                what += "; place";
                break;
            default:  // any byte of the record
                bytes[at + random() % 34] = char(random());
                what += "; a byte";
                break;
            }
        }
        SCOPED_TRACE("DISC_MUTATE_SEED=" + std::to_string(seed) + " volume " + std::to_string(v) + ": " + what);
        closeDrive();
        if (disc_)
            FreeTree(disc_.get());
        std::ofstream(image(), std::ios::binary | std::ios::trunc) << bytes;
        open("dvd+rw", blocksOfImage());
        const int rc = isoTree();
        Listing ours = tree();

        const std::string isoinfo = run("timeout 20 isoinfo -f -i " + image() + "; echo status $?");
        const bool isoinfoRead = isoinfo.find("status 0\n") != std::string::npos;
        std::set<std::string> theirs;
        {
            std::istringstream lines(isoinfo);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line[0] == '/')
                    theirs.insert(withoutVersion(line).substr(1));
        }
        const std::string sevenText = run("timeout 20 7zz l -slt -tiso " + image() + " 2>&1; echo status $?");
        const bool sevenRead = sevenText.find("status 0\n") != std::string::npos;
        // Each path's sizes: a name the volume holds twice is two items (the parser keeps the
        // first and opens the disc read-only).
        std::map<std::string, std::set<long long>> seven;
        for (const auto& [path, size] : sevenZipItems(sevenText))
            seven[path].insert(size);
        if (v == 0) {
            ASSERT_EQ(rc, 0) << messages_;
            ASSERT_TRUE(isoinfoRead && sevenRead);
        }
        if (rc != 0)
            continue;
        ++accepted;
        std::map<std::string, std::string> shown;  // our path -> as isoinfo prints it
        isoinfoForms(&disc_->rootNode, "", "", false, shown);
        for (const auto& [path, size] : ours) {
            if (isoinfoRead) {
                EXPECT_EQ(theirs.count(shown[path]), 1u) << path << " is not in isoinfo's listing";
            }
            if (sevenRead && seven.count(path)) {
                EXPECT_EQ(seven[path].count(size), 1u) << path << ": 7zz's size differs, " << *seven[path].begin();
            }
        }
        std::set<std::string> sevenPaths;
        for (const auto& [path, sizes] : seven)
            sevenPaths.insert(path);
        if (isoinfoRead && sevenRead && sevenPaths == theirs) {
            ++agreed;
            std::set<std::string> oursPaths;
            for (const auto& [path, form] : shown)
                oursPaths.insert(form);
            EXPECT_EQ(oursPaths, theirs) << messages_.substr(0, 2000);
        }
    }
    printf("mutated volumes: %d read, %d of them listed alike by both tools\n", accepted, agreed);
}

// The UDF structures of a volume as this test finds them (apart from the reader, by ECMA-167's
// field places): the anchor at 256, the descriptors of the main sequence it names, the
// integrity sequence, the File Set Descriptor, and from its root every File Entry and File
// Identifier, folder by folder. Each is kept with its byte offset in the image.
enum class UdfKind { Anchor, Vds, Lvid, Fsd, Entry, Fid };
struct UdfPlace {
    size_t at;
    UdfKind kind;
};

uint64_t leAt(const std::string& img, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = v << 8 | uint8_t(img[at + size_t(i)]);
    return v;
}

std::vector<UdfPlace> udfPlaces(const std::string& img)
{
    constexpr size_t kBlock = 2048;
    std::vector<UdfPlace> out;
    auto inside = [&](size_t at, size_t n) { return at + n <= img.size(); };
    auto tag = [&](size_t at) { return inside(at, kBlock) ? leAt(img, at, 2) : 0; };
    const size_t anchor = 256 * kBlock;
    if (tag(anchor) != 2)
        return out;
    out.push_back({anchor, UdfKind::Anchor});
    uint64_t partStart = 0, fsd = 0, lvid = 0, lvidBlocks = 1;
    const uint64_t vds = leAt(img, anchor + 20, 4), vdsBlocks = leAt(img, anchor + 16, 4) / kBlock;
    for (uint64_t b = 0; b < vdsBlocks && b < 64; b++) {
        const size_t at = size_t(vds + b) * kBlock;
        const uint64_t id = tag(at);
        if (id == 0)
            break;
        out.push_back({at, UdfKind::Vds});
        if (id == 5)  // Partition Descriptor: its start
            partStart = leAt(img, at + 188, 4);
        if (id == 6) {  // Logical Volume Descriptor: the File Set Descriptor, the integrity extent
            fsd = leAt(img, at + 252, 4);
            lvidBlocks = std::max<uint64_t>(1, leAt(img, at + 432, 4) / kBlock);
            lvid = leAt(img, at + 436, 4);
        }
        if (id == 8)
            break;
    }
    for (uint64_t b = 0; b < lvidBlocks && b < 64 && tag(size_t(lvid + b) * kBlock) != 0; b++)
        out.push_back({size_t(lvid + b) * kBlock, UdfKind::Lvid});
    const size_t fsdAt = size_t(partStart + fsd) * kBlock;
    if (tag(fsdAt) != 256)
        return out;
    out.push_back({fsdAt, UdfKind::Fsd});
    std::vector<uint64_t> entries = {leAt(img, fsdAt + 404, 4)};
    std::set<uint64_t> seen;
    for (size_t e = 0; e < entries.size() && e < 5000; e++) {
        const size_t at = size_t(partStart + entries[e]) * kBlock;
        const uint64_t id = tag(at);
        if ((id != 261 && id != 266) || !seen.insert(entries[e]).second)
            continue;
        out.push_back({at, UdfKind::Entry});
        if (uint8_t(img[at + 27]) != 4)  // not a folder
            continue;
        const bool extended = id == 266;
        const uint64_t ea = leAt(img, at + (extended ? 208 : 168), 4), ad = leAt(img, at + (extended ? 212 : 172), 4);
        const size_t area = at + (extended ? 216 : 176) + ea;
        if (area + ad > at + kBlock)
            continue;
        // The folder's identifiers: embedded in the entry, or in its extents (short or long).
        std::vector<std::pair<size_t, size_t>> extents;
        const unsigned adType = leAt(img, at + 34, 2) & 7;
        if (adType == 3)
            extents.push_back({area, ad});
        for (size_t d = 0, step = adType == 1 ? 16 : 8; adType < 2 && d + step <= ad; d += step) {
            const uint64_t len = leAt(img, area + d, 4) & 0x3FFFFFFF;
            if (len == 0)
                break;
            extents.push_back({size_t(partStart + leAt(img, area + d + 4, 4)) * kBlock, len});
        }
        for (auto [from, len] : extents) {
            for (size_t f = from; f + 38 <= from + len && inside(f, 38) && leAt(img, f, 2) == 257;) {
                out.push_back({f, UdfKind::Fid});
                const uint8_t characteristics = uint8_t(img[f + 18]);
                if (!(characteristics & 8))  // not the parent
                    entries.push_back(leAt(img, f + 24, 4));
                f += (38 + leAt(img, f + 36, 2) + uint8_t(img[f + 19]) + 3) / 4 * 4;
            }
        }
    }
    return out;
}

// A path as this test compares it: a character outside printable ASCII as "?" (7zz shows
// such characters its own way), a line feed as "_" and each name up to a zero character, "[]"
// when that leaves it empty (7zz shows them so).
std::string plainName(const std::string& path)
{
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == 0) {
            if (out.empty() || out.back() == '/')
                out += "[]";  // nothing before it: 7zz's empty name
            i = std::min(path.find('/', i), path.size()) - 1;
            continue;
        }
        if (c >= 0x80) {  // one UTF-8 sequence: one character
            while (i + 1 < path.size() && (static_cast<unsigned char>(path[i + 1]) & 0xC0) == 0x80)
                i++;
            out += '?';
        } else {
            out += c == '\n' ? '_' : c < 0x20 || c == 0x7F ? '?' : char(c);
        }
    }
    return out;
}

// A genisoimage or mkudffs volume with some of its UDF structures changed byte by byte, the
// tags mostly sealed again so that the changes reach past the tag check: the anchor's extents,
// the descriptors' partition, File Set and integrity places, the File Set's root, the File
// Entries' kinds, lengths and extents, the File Identifiers' characteristics, places, lengths
// and names, and any byte of any of them. The reader never crashes or reads outside a buffer
// (ASan). udfinfo checks the descriptors (it lists no files); 7zz walks the tree. Where both
// read the volume and the reader reads it too, the reader's tree is 7zz's (paths, folders,
// sizes); on a disc it opens read-only (it found something its tree cannot hold) it may list
// less, but nothing 7zz does not list, with 7zz's sizes, or kept empty. Where udfinfo reads it
// without a warning, the revision is udfinfo's. A volume both read without a word, its tags
// all sealed, the reader reads. DISC_MUTATE_SEED repeats a run (seed printed), PLAYER_FULL_SWEEPS=1 takes 160 volumes
// changed at random instead of 16.
TEST_F(ParserTest, MutatedUdfVolumesReadAsToolsListThem)
{
    put("VIDEO_TS/VIDEO_TS.IFO", std::string(5000, 'i'));
    put("VIDEO_TS/VTS_01_1.VOB", std::string(70000, 'v'));
    put("EXTRA/notes.txt", "notes");
    put("EXTRA/SUB/DEEP.TXT", std::string(3000, 'd'));
    fs::create_directories(tree_ / "EMPTY");
    for (int i = 0; i < 40; i++)
        put("MANY/file" + std::to_string(100 + i) + ".dat", std::string(size_t(i) * 97, 'm'));
    const std::string made = (dir_ / "made.img").string();
    ASSERT_EQ(system(("genisoimage -quiet -udf -V MUTATED -o " + made + " " + tree_.string()).c_str()), 0);
    const std::string genisoimage = bytesOf(made);
    fs::remove(made);
    ASSERT_EQ(system(("truncate -s 4M " + made + " && mkudffs --media-type=hd -b 2048 --udfrev=2.01 --label=MK " +
                      made + " >/dev/null 2>&1")
                         .c_str()),
              0);
    const std::string mkudffs = bytesOf(made);
    // The structures of each volume by kind: half the changes draw a kind first, so that the
    // few descriptors are changed about as often as the many File Entries and Identifiers.
    std::map<UdfKind, std::vector<size_t>> places[2];
    for (int t = 0; t < 2; t++)
        for (const UdfPlace& p : udfPlaces(t ? mkudffs : genisoimage))
            places[t][p.kind].push_back(p.at);
    ASSERT_EQ(places[0].size(), 6u);
    ASSERT_GT(places[0][UdfKind::Fid].size(), 50u);
    ASSERT_EQ(places[1].size(), 6u);

    int count = 0;
    const uint64_t seed = mutateSeed("UDF", 16, 160, &count);
    std::mt19937_64 random(seed);
    // A new value for a field of `width` bytes: any, small, near the old one, or at an edge.
    auto value = [&](uint64_t old, int width) -> uint64_t {
        const uint64_t edges[] = {0, 1, 2047, 2048, 2049, 0x3FFFFFFF, 0x40000000 | old, 0xC0000000 | old, ~0ull};
        switch (random() % 5) {
        case 0:
            return random();
        case 1:
            return random() % (width == 1 ? 256 : 5000);
        case 2:
            return old + random() % 5 - 2;
        case 3:
            return edges[random() % std::size(edges)];
        default:
            return old + (random() % 2 ? 1 : -1) * int64_t(random() % 64) * 2048;
        }
    };
    int accepted = 0, agreed = 0, refusedRead = 0;
    // Limits of the format, and one past them, in every run (one change each, sealed): the
    // partitions an integrity descriptor may name before its implementation use (46 bytes
    // after 80 + 8 per partition) leaves the 2048-byte block; a File Entry recording more links
    // than it has names: read up to the readers' limit of 15 (the names found make the links),
    // refused above it, up to the field's largest.
    size_t file = 0;
    for (size_t at : places[0][UdfKind::Entry])
        if (!file && uint8_t(genisoimage[at + 27]) == 5)
            file = at;
    const size_t lvid = places[0][UdfKind::Lvid][0];
    const struct {
        size_t at;
        int width;
        uint64_t value;
    } limits[] = {{lvid + 72, 4, (2048 - 80 - 46) / 8}, {lvid + 72, 4, (2048 - 80 - 46) / 8 + 1},
                  {lvid + 72, 4, 0xFFFFFFFF}, {file + 48, 2, 15}, {file + 48, 2, 16}, {file + 48, 2, 0xFFFF}};
    const int planned = 2 + int(std::size(limits));
    for (int v = 0; v < planned + count; ++v) {
        const int base = v == 1 || (v >= planned && random() % 4 == 0) ? 1 : 0;
        std::string bytes = base ? mkudffs : genisoimage;
        std::string what = base ? "mkudffs" : "genisoimage";
        bool sealed = true;  // every tag changed sealed again
        if (v >= 2 && v < planned) {
            const auto& l = limits[v - 2];
            for (int i = 0; i < l.width; i++)
                bytes[l.at + size_t(i)] = char(l.value >> (8 * i));
            const size_t structure = l.at / 2048 * 2048;
            reseal(reinterpret_cast<uint8_t*>(&bytes[structure]), 2048);
            what += "; " + std::to_string(l.width) + " bytes at " + std::to_string(structure) + "+" +
                    std::to_string(l.at - structure) + " = " + std::to_string(l.value);
        }
        // The first volume of each tool unchanged: the reader's reading of the tools' own.
        for (int m = 0, changes = v < planned ? 0 : 1 + int(random() % 3); m < changes; ++m) {
            // Half the time a kind first, else any structure (mostly Entries and Identifiers).
            auto kind = places[base].begin();
            if (random() % 2) {
                std::advance(kind, random() % places[base].size());
            } else {
                size_t all = 0;
                for (const auto& [k, at] : places[base])
                    all += at.size();
                for (size_t pick = random() % all; pick >= kind->second.size(); ++kind)
                    pick -= kind->second.size();
            }
            const UdfPlace p{kind->second[random() % kind->second.size()], kind->first};
            const std::string& original = base ? mkudffs : genisoimage;
            const uint64_t id = leAt(original, p.at, 2);
            std::vector<std::pair<size_t, int>> fields;  // offset in the structure, width
            size_t span = 512;
            switch (p.kind) {
            case UdfKind::Anchor:
                fields = {{16, 4}, {20, 4}, {24, 4}, {28, 4}};
                break;
            case UdfKind::Vds:
                if (id == 1)
                    fields = {{24, 1}, {55, 1}};
                else if (id == 5)
                    fields = {{188, 4}, {192, 4}};
                else if (id == 6)
                    fields = {{212, 4}, {248, 4}, {252, 4}, {264, 4}, {268, 4}, {432, 4}, {436, 4}, {440, 1}, {441, 1}};
                break;
            case UdfKind::Lvid:
                fields = {{72, 4}, {76, 4}};
                break;
            case UdfKind::Fsd:
                fields = {{400, 4}, {404, 4}};
                break;
            case UdfKind::Entry: {
                const bool extended = id == 266;
                const size_t area = (extended ? 216 : 176) + leAt(original, p.at + (extended ? 208 : 168), 4);
                fields = {{27, 1}, {34, 1}, {48, 2}, {56, 8}, {size_t(extended ? 208 : 168), 4},
                          {size_t(extended ? 212 : 172), 4}, {area, 4}, {area + 4, 4}, {area + 8, 4}, {area + 12, 4}};
                span = std::min<size_t>(2048, area + leAt(original, p.at + (extended ? 212 : 172), 4));
                break;
            }
            case UdfKind::Fid: {
                const size_t iu = leAt(original, p.at + 36, 2), fi = uint8_t(original[p.at + 19]);
                fields = {{18, 1}, {19, 1}, {20, 4}, {24, 4}, {36, 2}};
                for (size_t c = 0; c < fi; c++)
                    fields.push_back({38 + iu + c, 1});
                span = 38 + iu + fi;
                break;
            }
            }
            if (fields.empty() || random() % 5 == 0) {
                const size_t at = p.at + random() % span;
                bytes[at] = char(random());
                what += "; byte " + std::to_string(at);
            } else {
                const auto [off, width] = fields[random() % fields.size()];
                const uint64_t v2 = value(leAt(bytes, p.at + off, width), width);
                for (int i = 0; i < width; i++)
                    bytes[p.at + off + size_t(i)] = char(v2 >> (8 * i));
                what += "; " + std::to_string(width) + " bytes at " + std::to_string(p.at) + "+" + std::to_string(off);
            }
            if (random() % 8) {
                auto* d = reinterpret_cast<uint8_t*>(&bytes[p.at]);
                reseal(d, p.kind == UdfKind::Fid ? bytes.size() - p.at : std::min<size_t>(2048, bytes.size() - p.at));
            } else {
                what += " (tag unsealed)";
                sealed = false;
            }
        }
        SCOPED_TRACE("DISC_MUTATE_SEED=" + std::to_string(seed) + " volume " + std::to_string(v) + ": " + what);
        closeDrive();
        if (disc_)
            FreeTree(disc_.get());
        std::ofstream(image(), std::ios::binary | std::ios::trunc) << bytes;
        const VolumeScan scan = open("dvd+rw", blocksOfImage());
        const std::string scanned = messages_;
        const int rc = scan.fsFlags & 2 ? udfTree() : -1;
        Listing ours;
        // Each compared path's sizes: names that differ only in what plainName hides are one
        // key, compared by the sizes of all of them.
        std::map<std::string, std::multiset<long long>> oursAll, sevenAll;
        for (const auto& [listed, size] : tree()) {
            // tree() gives one byte a character: as UTF-8, as 7zz's paths are.
            std::string path;
            for (const char c : listed) {
                const auto u = static_cast<unsigned char>(c);
                if (u < 0x80) {
                    path += c;
                } else {
                    path += static_cast<char>(0xC0 | u >> 6);
                    path += static_cast<char>(0x80 | (u & 0x3F));
                }
            }
            ours[plainName(path)] = size;
            oursAll[plainName(path)].insert(size);
        }

        // udfinfo checks the descriptors, 7zz walks the tree: each reads the volume (status 0),
        // and reads it cleanly when it says nothing of what it met on the way.
        const std::string info = run("{ timeout 20 udfinfo " + image() + "; } 2>&1; echo status $?");
        const bool udfinfoRead = info.find("status 0\n") != std::string::npos;
        const bool udfinfoClean = udfinfoRead && info.find("Warning") == std::string::npos &&
                                  info.find("Error") == std::string::npos;
        const std::string sevenText = run("timeout 20 7zz l -slt -tudf " + image() + " 2>&1; echo status $?");
        const bool sevenRead = sevenText.find("status 0\n") != std::string::npos;
        bool sevenClean = sevenRead;
        for (const char* said : {"ERROR", "WARNING", "Error", "Warning"})
            sevenClean = sevenClean && sevenText.find(said) == std::string::npos;
        Listing seven;
        std::map<std::string, std::set<long long>> sevenSizes;  // each path's sizes, twice listed too
        const auto items = sevenZipItems(sevenText);
        std::set<std::string> rawPaths;
        for (const auto& [path, size] : items) {
            rawPaths.insert(path);
            seven[plainName(path)] = size;
            sevenSizes[plainName(path)].insert(size);
            sevenAll[plainName(path)].insert(size);
        }
        if (v >= 2 && v < planned && limits[v - 2].at == file + 48) {
            EXPECT_EQ(rc == 0, limits[v - 2].value <= 15) << messages_;
        }
        if (v < 2) {
            ASSERT_EQ(rc, 0) << scanned << messages_;
            ASSERT_TRUE(udfinfoClean && sevenClean) << info << sevenText;
            EXPECT_EQ(disc_->appendable, 1) << messages_;
        }
        if (rc != 0) {
            // A volume whose tags all check and that both tools read without a word is read by
            // the reader too. A tag that does not check fails the sequence or folder it is in
            // (udfinfo passes over a damaged descriptor after the integrity descriptor).
            // The one volume the tools read that the reader refuses by design: a file's File
            // Entry recording more links than the readers take.
            const bool tooManyLinks = messages_.find("Error: File Link Count=") != std::string::npos;
            EXPECT_FALSE(sealed && udfinfoClean && sevenClean && !tooManyLinks)
                << scanned.substr(0, 2000) << messages_.substr(0, 2000);
            refusedRead += udfinfoRead && sevenRead;
            continue;
        }
        ++accepted;
        if (udfinfoClean) {
            const size_t at = info.find("udfrev=");
            ASSERT_NE(at, std::string::npos) << info;
            char got[16];
            snprintf(got, sizeof got, "%x.%02x", scan.udfReadRevision >> 8, scan.udfReadRevision & 0xFF);
            EXPECT_EQ(got, info.substr(at + 7, info.find('\n', at) - at - 7));
        }
        if (!(udfinfoRead && sevenRead))
            continue;
        ++agreed;
        if (disc_->appendable) {
            // A disc that takes a sync holds the whole tree: a sync writes what it holds.
            EXPECT_EQ(rawPaths.size(), items.size()) << "a path 7zz lists twice, on a disc that takes a sync";
            for (const auto* all : {&oursAll, &sevenAll})
                for (const auto& [path, sizes] : *all)
                    if (sizes.size() > 1) {
                        EXPECT_EQ(oursAll[path], sevenAll[path]) << path;
                        ours.erase(path);
                        seven.erase(path);
                    }
            EXPECT_EQ(differences(ours, seven), "") << messages_.substr(0, 2000);
        } else {
            // Read-only: what the tree could not hold is left out; a file whose extents do not
            // add up, or are of a kind it does not read, is kept empty (7zz shows the length
            // recorded).
            for (const auto& [path, size] : ours) {
                const auto it = sevenSizes.find(path);
                if (it == sevenSizes.end()) {
                    ADD_FAILURE() << path << " is not in 7zz's listing\n" << messages_.substr(0, 2000);
                    continue;
                }
                const bool keptEmpty = messages_.find("do not add up") != std::string::npos ||
                                       messages_.find("extended allocation descriptors") != std::string::npos;
                EXPECT_TRUE(it->second.count(size) || (size == 0 && keptEmpty))
                    << path << ": size " << size << ", 7zz's " << *it->second.begin();
            }
        }
    }
    printf("mutated UDF volumes: %d read, %d of them read by both tools; %d refused that both read, not cleanly\n",
           accepted, agreed, refusedRead);
}

TEST_F(ParserTest, ManyLinkRingsStayUdf)
{
    // Forty files with a second name each: forty File Entries that two names share.
    auto w = writerSlot();
    for (int i = 0; i < 40; i++) {
        std::string name = "f" + std::to_string(100 + i), again = name + ".again";
        UdfNode* f = InsertNode(w.get(), &w->rootNode, 8, 4, name.c_str(), 5000 + i, 2048, kNodeFile, 0, -1, 0);
        UdfNode* g = InsertNode(w.get(), &w->rootNode, 8, 10, again.c_str(), 0, 0, kNodeFile, 0, -1, 0);
        ASSERT_EQ(AddLink(g, f), 0);
    }
    CaptureStderr();
    ASSERT_EQ(LayoutVolume(w.get(), "RINGS"), 0);
    ASSERT_EQ(WriteFileStructure(w.get()), 0);
    GetCapturedStderr();
    FreeTree(w.get());

    VolumeScan scan = open("dvd+rw", 90000);
    disc_->fd = fd_;
    EXPECT_EQ(scan.fsFlags, 3u) << messages_;
    ASSERT_EQ(udfTree(), 0) << messages_;
    int rings = 0, names = 0;
    for (UdfNode* n = disc_->rootNode.child; n; n = n->sibling, names++) {
        ASSERT_NE(n->nextLink, nullptr) << names;
        EXPECT_EQ(n->nextLink->nextLink, n);
        EXPECT_EQ(n->lnkCnt, 2u);
        EXPECT_EQ(n->nextLink->loc, n->loc);
        rings += n->linkOwner;
    }
    EXPECT_EQ(names, 80);
    EXPECT_EQ(rings, 40);
}

TEST(ParserChecks, DescriptorsAndTheirBounds)
{
    EXPECT_EQ(TagCrc(reinterpret_cast<const uint8_t*>("abc"), 3), 0x9DD6);

    // A Terminating Descriptor before a Partition Descriptor: refused for a slot, fine for a query.
    auto disc = std::make_unique<DvdDisc>();
    uint8_t td[2048] = {};
    seal(td, 8, 496);
    uint32_t loc = 0, tag = 0;
    EXPECT_EQ(ParseVdsDescriptor(td, disc.get(), &loc, &tag), -1);
    EXPECT_EQ(ParseVdsDescriptor(td, nullptr, &loc, &tag), 0);
    td[20] = 1;  // CRC no longer matches
    CaptureStderr();
    EXPECT_EQ(ParseVdsDescriptor(td, nullptr, &loc, &tag), -1);
    EXPECT_EQ(GetCapturedStderr(), "CRC error\n");
    seal(td, 8, 496);
    td[10] = 4000 & 0xFF;  // a CRC length past the block
    td[11] = 4000 >> 8;
    td[4] = 0;
    for (int i = 0; i < 16; i++)
        if (i != 4)
            td[4] = static_cast<uint8_t>(td[4] + td[i]);
    CaptureStderr();
    EXPECT_EQ(ParseVdsDescriptor(td, nullptr, &loc, &tag), -1);
    GetCapturedStderr();

    // A Primary Volume Descriptor with a length byte past its field keeps 30 characters at most.
    uint8_t pvd[2048] = {};
    pvd[24] = 8;
    memset(pvd + 25, 'N', 30);
    pvd[55] = 200;
    seal(pvd, 1, 496);
    EXPECT_EQ(ParseVdsDescriptor(pvd, disc.get(), &loc, &tag), 0);
    EXPECT_LE(strlen(disc->volumeIdText ? disc->volumeIdText : ""), 30u);
    // In 16-bit characters the name is narrowed, a character above 0xFF as "_".
    for (const auto& [len, want] : {std::pair<uint8_t, const char*>{13, "VOL\xE9_A"}, {31, "VOL\xE9_AAAAAAAAAA"}}) {
        auto wide = std::make_unique<DvdDisc>();
        memset(pvd, 0, sizeof pvd);
        pvd[24] = 16;
        const uint16_t chars[] = {'V', 'O', 'L', 0xE9, 0x416, 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A'};
        for (size_t i = 0; i < 15; i++) {
            pvd[25 + 2 * i] = static_cast<uint8_t>(chars[i] >> 8);
            pvd[26 + 2 * i] = static_cast<uint8_t>(chars[i]);
        }
        pvd[55] = len;
        seal(pvd, 1, 496);
        EXPECT_EQ(ParseVdsDescriptor(pvd, wide.get(), &loc, &tag), 0);
        ASSERT_NE(wide->volumeIdText, nullptr);
        EXPECT_STREQ(wide->volumeIdText, want);
    }

    // File Entries: two short descriptors adding up, one that does not, lengths past the block.
    struct Case {
        uint32_t info, ad1, ad2, adLen, ea;
        int result;
        uint32_t len, loc;
    } cases[] = {
        {6000, 4096, 1904, 16, 0, 0, 6000, 1272},
        {6000, 4096, 1000, 16, 0, 0, 0, 0},
        {6000, 6000, 0, 3000, 0, -1, 0, 0},
        {6000, 6000, 0, 8, 1900, -1, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t fe[2048] = {};
        fe[27] = 5;
        fe[48] = 1;
        le32(fe + 56, c.info);
        le32(fe + 168, c.ea);
        le32(fe + 172, c.adLen);
        if (176 + c.ea + 16 <= 2048) {
            le32(fe + 176 + c.ea, c.ad1);
            le32(fe + 180 + c.ea, 1000);
            le32(fe + 184 + c.ea, c.ad2);
            le32(fe + 188 + c.ea, 1002);
        }
        seal(fe, 261, static_cast<uint16_t>(std::min<uint32_t>(160 + c.ea + c.adLen, 2032)));
        UdfNode node{};
        uint8_t name[] = {0, 'x'};
        node.id = name;
        node.id_len = 2;
        disc->appendable = 1;
        CaptureStderr();
        EXPECT_EQ(ParseFileEntry(disc.get(), fe, &node, 272), c.result) << c.ad2 << " " << c.adLen;
        GetCapturedStderr();
        if (c.result == 0) {
            EXPECT_EQ(node.len, c.len);
            EXPECT_EQ(node.loc, c.loc);
            // A file kept empty would be written empty: the disc takes no sync.
            EXPECT_EQ(disc->appendable, c.len == c.info ? 1 : 0);
        }
    }

    // Names of one File Entry form a ring of the names found, whatever count it records up to
    // the ring's limit (one ring per File Entry; a name alone stays unlinked); above it the
    // entry is refused.
    for (uint16_t recorded : {16, 0xFFFF}) {
        uint8_t fe[2048] = {};
        fe[27] = 5;
        fe[48] = static_cast<uint8_t>(recorded);
        fe[49] = static_cast<uint8_t>(recorded >> 8);
        seal(fe, 261, 168);
        UdfNode node = {};
        CaptureStderr();
        EXPECT_EQ(ParseFileEntry(disc.get(), fe, &node, 272), -1) << recorded;
        EXPECT_NE(GetCapturedStderr().find("Error: File Link Count=" + std::to_string(recorded) + " > 16"),
                  std::string::npos);
        disc->shareRings.clear();
    }
    for (uint16_t recorded : {0, 1, 3, 15}) {
        SCOPED_TRACE(static_cast<int>(recorded));
        uint8_t fe[2048] = {};
        fe[27] = 5;
        fe[48] = static_cast<uint8_t>(recorded);
        fe[49] = static_cast<uint8_t>(recorded >> 8);
        le32(fe + 56, 4096);
        le32(fe + 172, 8);
        le32(fe + 176, 4096);
        le32(fe + 180, 1000);
        seal(fe, 261, 168);
        FreeTree(disc.get());
        UdfNode nodes[3] = {};
        uint8_t name[] = {0, 'x'};
        for (int i = 0; i < 3; i++) {
            nodes[i].id = name;
            nodes[i].id_len = 2;
            nodes[i].entryLoc = i < 2 ? 600 : 601;
            ASSERT_EQ(ParseFileEntry(disc.get(), fe, &nodes[i], 272), 0);
        }
        CountFoundLinks(disc.get());
        EXPECT_EQ(RingMembers(&nodes[0]), 2);
        EXPECT_EQ(nodes[0].nextLink, &nodes[1]);
        EXPECT_EQ(nodes[1].nextLink, &nodes[0]);
        EXPECT_EQ(nodes[0].lnkCnt, 2u);
        EXPECT_EQ(nodes[1].lnkCnt, 2u);
        EXPECT_EQ(nodes[0].linkOwner + nodes[1].linkOwner, 1);
        EXPECT_EQ(nodes[2].nextLink, nullptr);
        EXPECT_EQ(nodes[2].lnkCnt, 1u);
        disc->shareRings.clear();
    }

    // An ISO9660 record is measured against the bytes left before any field of it is read: one
    // whose length byte reaches past the end of the directory's data is refused (ASan sees the
    // read past the buffer otherwise).
    for (uint32_t left : {1u, 20u, 33u}) {
        std::unique_ptr<uint8_t[]> tail(new uint8_t[left]);
        memset(tail.get(), 0, left);
        tail[0] = 40;
        CaptureStderr();
        EXPECT_LT(GetDirectoryRecord(disc.get(), tail.get(), left, &disc->rootNode), 0) << left;
        GetCapturedStderr();
    }

    // Identifiers: lengths must stay inside the area.
    uint8_t fid[64] = {};
    fid[19] = 5;
    fid[36] = 0;
    seal(fid, 257, 28);
    uint8_t ch;
    uint32_t icb, idLen, iuLen;
    EXPECT_EQ(ParseFid(fid, 44, &ch, &icb, &idLen, &iuLen, 272), 44);
    EXPECT_EQ(ParseFid(fid, 40, &ch, &icb, &idLen, &iuLen, 272), -1);
    fid[36] = 200;
    seal(fid, 257, 28);
    EXPECT_EQ(ParseFid(fid, 64, &ch, &icb, &idLen, &iuLen, 272), -1);
    // Whatever the CRC covers (here the 38 bytes before the identifier), the identifier must
    // lie inside the bytes read: at the limit and one byte past it.
    fid[36] = 0;
    seal(fid, 257, 22);
    EXPECT_EQ(ParseFid(fid, 44, &ch, &icb, &idLen, &iuLen, 272), 44);
    EXPECT_EQ(ParseFid(fid, 43, &ch, &icb, &idLen, &iuLen, 272), -1);

    // CGMS: a zero attribute length ends the scan.
    uint8_t ea[132] = {};
    le32(ea + 16, 24);
    seal(ea, 262, 8);
    EXPECT_EQ(GetCgmsInfo(ea, sizeof ea), 0);
}

}  // namespace
