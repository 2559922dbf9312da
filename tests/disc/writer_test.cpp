// writer_test.cpp: volumes written onto a simulated DVD+RW and read back by the test's own
// decoder (tags, CRCs, fixed blocks, records) and by Debian's udfinfo, isoinfo, isovfy,
// iso-info and 7zz: the same tree and the same bytes.
#include "atapi.h"
#include "cfg.h"
#include "rsat.h"
#include "disc_fixture.h"
#include "writer.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>

using namespace disc_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char* kDvdPlusRw = "capacity 90000\nformatted 1\ndisc-status 2\n";

// CRC-CCITT bit by bit, as ECMA-167 describes it.
uint16_t crc16(const unsigned char* p, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint32_t>(p[i]) << 8;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

// The tag identifier of a descriptor whose checksum and CRC hold, else -1.
int tagOf(const unsigned char* d, uint32_t location)
{
    unsigned sum = 0;
    for (int i = 0; i < 16; i++)
        if (i != 4)
            sum += d[i];
    uint32_t crcLen = le16(d + 10);
    if ((sum & 0xFF) != d[4] || le16(d + 2) != 2 || le32(d + 12) != location || 16 + crcLen > 2048 ||
        crc16(d + 16, crcLen) != le16(d + 8))
        return -1;
    return static_cast<int>(le16(d));
}

std::string run(const std::string& cmd) { return runTool(cmd); }

class WriterTest : public DiscTest {
protected:
    void SetUp() override
    {
        DiscTest::SetUp();
        insert("dvd+rw", kDvdPlusRw);
        disc_.reset(new DvdDisc());
        disc_->fd = fd_;
        disc_->profile = 0x1A;
        disc_->capacity = 90000;
        disc_->createTime = 1700000000;
        ASSERT_EQ(CreateRoot(disc_.get()), 0);
        disc_->rootNode.time = 1700000000;
    }
    void TearDown() override
    {
        FreeTree(disc_.get());
        DiscTest::TearDown();
    }
    UdfNode* dir(UdfNode* in, const std::string& name, int8_t cgms = -1)
    {
        return InsertNode(disc_.get(), in, 8, static_cast<uint32_t>(name.size()), name.data(), 0, 0, kNodeDirectory,
                          0, cgms, 0);
    }
    // A file whose bytes the test puts on the medium itself, at the next free data block.
    UdfNode* file(UdfNode* in, const std::string& name, const std::string& bytes, int8_t cgms = -1)
    {
        uint32_t loc = bytes.empty() ? 0 : next_;
        UdfNode* n = InsertNode(disc_.get(), in, 8, static_cast<uint32_t>(name.size()), name.data(), loc,
                                static_cast<uint32_t>(bytes.size()), kNodeFile, 0, cgms, 0);
        if (!bytes.empty()) {
            putImage(loc, bytes);
            next_ += static_cast<uint32_t>((bytes.size() + 2047) / 2048);
        }
        contents_[n] = bytes;
        return n;
    }
    void putImage(uint32_t block, const std::string& bytes)
    {
        int img = open((dir_ / "disc" / "cdrom0.img").c_str(), O_RDWR);
        ASSERT_GE(img, 0);
        ASSERT_EQ(pwrite(img, bytes.data(), bytes.size(), static_cast<off_t>(block) * 2048), (ssize_t)bytes.size());
        close(img);
    }
    int write(const char* label)
    {
        CaptureStderr();
        int rc = LayoutVolume(disc_.get(), label);
        if (rc == 0)
            rc = WriteFileStructure(disc_.get());
        messages_ = GetCapturedStderr();
        return rc;
    }
    // The medium as a file of the volume's size, for the outside tools.
    std::string volume()
    {
        fs::path out = dir_ / "volume.img";
        fs::copy_file(dir_ / "disc" / "cdrom0.img", out, fs::copy_options::overwrite_existing);
        fs::resize_file(out, std::max<uint64_t>(static_cast<uint64_t>(disc_->volumeSpaceSize) * 2048,
                                                 static_cast<uint64_t>(next_) * 2048));
        if (const char* keep = getenv("DISC_TEST_KEEP"))
            fs::copy_file(out, keep, fs::copy_options::overwrite_existing);
        return out.string();
    }
    std::vector<unsigned char> block(uint32_t b)
    {
        std::vector<unsigned char> out(2048);
        int img = open((dir_ / "disc" / "cdrom0.img").c_str(), O_RDONLY);
        EXPECT_EQ(pread(img, out.data(), 2048, static_cast<off_t>(b) * 2048), 2048);
        close(img);
        return out;
    }
    UdfNode* root() { return &disc_->rootNode; }

    std::unique_ptr<DvdDisc> disc_;
    uint32_t next_ = 4000;
    std::map<UdfNode*, std::string> contents_;
    std::string messages_;
};

TEST_F(WriterTest, RootOnlyVolumeAtItsFixedBlocks)
{
    ASSERT_EQ(write("ROOT"), 0) << messages_;
    // Every write is one whole ECC block.
    for (const Logged& l : log()) {
        if (l.opcode == 0xAA) {
            EXPECT_EQ(l.length, 32768u);
        }
    }

    auto b16 = block(16);
    EXPECT_EQ(std::string(b16.begin(), b16.begin() + 6), "\x01" "CD001");
    EXPECT_EQ(std::string(b16.begin() + 40, b16.begin() + 72), "ROOT" + std::string(28, ' '));
    EXPECT_EQ(b16[156], 34);
    EXPECT_EQ(std::string(b16.begin() + 847, b16.begin() + 864), std::string(16, '0') + std::string(1, '\0'));
    EXPECT_EQ(std::string((char*)block(17).data(), 6), "\xFF" "CD001");
    EXPECT_EQ(std::string((char*)block(18).data(), 7), std::string("\0BEA01\x01", 7));
    EXPECT_EQ(std::string((char*)block(19).data(), 7), std::string("\0NSR02\x01", 7));
    EXPECT_EQ(std::string((char*)block(20).data(), 7), std::string("\0TEA01\x01", 7));

    struct Expect {
        uint32_t block, location;
        int tag;
    } tags[] = {{32, 32, 1},   {33, 33, 4},   {34, 34, 5}, {35, 35, 6}, {36, 36, 7}, {37, 37, 8},
                {48, 48, 1},   {53, 53, 8},   {64, 64, 9}, {65, 65, 8}, {256, 256, 2},
                {272, 0, 256}, {273, 1, 8},   {274, 2, 261}, {275, 3, 257}};
    for (const Expect& e : tags)
        EXPECT_EQ(tagOf(block(e.block).data(), e.location), e.tag) << e.block;
    auto anchor = block(256);
    EXPECT_EQ(anchor[4], 0xCE);
    EXPECT_EQ(le16(anchor.data() + 8), 0xD701u);
    auto fe = block(274);
    EXPECT_EQ(le32(fe.data() + 160), 0u);  // the root's unique identifier
    EXPECT_EQ(le32(fe.data() + 168), 132u);  // the root's CGMS 0: extended attributes
    EXPECT_EQ(le16(fe.data() + 10), 168u + 132u);
    auto fid = block(275);
    EXPECT_EQ(fid[19], 0);
    EXPECT_EQ(fid[18], 0x0A);
    EXPECT_EQ(le16(fid.data() + 10), 40u - 16u);
    EXPECT_NE(messages_.find("curSector="), std::string::npos);

    std::string info = run("udfinfo " + volume());
    EXPECT_NE(info.find("label=ROOT\n"), std::string::npos) << info;
    EXPECT_NE(info.find("numfiles=0\nnumdirs=1\nudfrev=1.02\nudfwriterev=1.02\nintegrity=closed"), std::string::npos)
        << info;

    // isovfy takes the CGMS bytes of the system use area for broken SUSP entries: without a
    // CGMS value (and names within 31 characters) it finds nothing to report.
    disc_->rootNode.cgms = -1;
    ASSERT_EQ(write("ROOT"), 0) << messages_;
    EXPECT_NE(run("isovfy " + volume()).find("No errors found"), std::string::npos) << run("isovfy " + volume());
}

TEST_F(WriterTest, NamesCgmsAndPathTables)
{
    UdfNode* alpha = dir(root(), "ALPHA");
    dir(root(), "BETA");
    UdfNode* movies = file(root(), "Movies", "0123456789", 2);
    (void)alpha;
    ASSERT_EQ(write("CGMS"), 0) << messages_;

    // The root's identifiers: parent, ALPHA, BETA, then Movies, six letters as written.
    auto ids = block(disc_->rootNode.entryLoc + 1);
    uint32_t at = 40;
    for (int i = 0; i < 2; i++)
        at += (38 + ids[at + 19] + 3) / 4 * 4;
    EXPECT_EQ(ids[at + 19], 7);
    EXPECT_EQ(ids[at + 38], 8);
    EXPECT_EQ(std::string((char*)&ids[at + 39], 6), "Movies");
    EXPECT_EQ(le16(&ids[at + 10]) + 16, 48u);

    auto fe = block(movies->entryLoc);
    EXPECT_EQ(le32(fe.data() + 168), 132u);
    EXPECT_EQ(le16(fe.data() + 10), 168u + 132u);
    EXPECT_EQ(tagOf(fe.data() + 176, movies->entryLoc - 272), 262);
    EXPECT_EQ(fe[176 + 76 + 50], 0x20);
    EXPECT_EQ(std::string((char*)&fe[176 + 76 + 17], 18), "*UDF DVD CGMS Info");

    // ISO9660: the root's records: self, parent (no CGMS: 34 bytes), ALPHA, BETA, MOVIES;1.
    auto rec = block(disc_->rootLoc9660);
    uint32_t off = 0;
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    while (off < 2048 && rec[off]) {
        names.push_back(std::string((char*)&rec[off + 33], rec[off + 32]));
        lengths.push_back(rec[off]);
        off += rec[off];
    }
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[4], "Movies;1");
    EXPECT_EQ(lengths[0], 34u + 6u);  // the root has CGMS 0
    EXPECT_EQ(lengths[4], 42u + 6u);
    EXPECT_EQ(rec[off - 6], 0x20);

    // Path tables: root (parent 1), ALPHA and BETA (parent 1), each byte order.
    auto lp = block(disc_->lPathLoc), mp = block(disc_->mPathLoc);
    EXPECT_EQ(disc_->pathTableSize, 10u + 14u + 12u);
    EXPECT_EQ(lp[0], 1);
    EXPECT_EQ(le16(&lp[6]), 1u);
    EXPECT_EQ(std::string((char*)&lp[18], 5), "ALPHA");
    EXPECT_EQ(le16(&lp[16]), 1u);
    EXPECT_EQ(le16(&lp[24 + 6]), 1u);
    EXPECT_EQ(mp[6] << 8 | mp[7], 1);
    EXPECT_EQ(mp[2] << 24 | mp[3] << 16 | mp[4] << 8 | mp[5], static_cast<int>(disc_->rootLoc9660));
    EXPECT_EQ(le32(&lp[2]), disc_->rootLoc9660);
}

TEST_F(WriterTest, OutsideToolsReadTheSameTreeAndBytes)
{
    UdfNode* video = dir(root(), "VIDEO_TS");
    dir(root(), "AUDIO_TS");
    file(video, "VIDEO_TS.IFO", std::string(5000, 'i'));
    file(video, "VTS_01_1.VOB", std::string(70000, 'v') + "end");
    UdfNode* docs = dir(root(), "docs");
    UdfNode* readme = file(docs, "readme.txt", "r");
    file(docs, "empty.txt", "");
    UdfNode* at = docs;
    for (const char* d : {"deep", "a", "b", "c"})
        at = dir(at, d);
    file(at, "leaf.bin", std::string(2048, 'L'));
    UdfNode* link = InsertNode(disc_.get(), root(), 8, 8, "link.txt", 0, 0, kNodeFile, 0, -1, 0);
    ASSERT_EQ(AddLink(link, readme), 0);
    UdfNode* big = dir(root(), "big");
    for (int i = 0; i < 300; i++)
        file(big, "file_" + std::to_string(1000 + i) + "_with_a_longer_name.dat", std::to_string(i));
    // A name with a character above 0xFF: 16-bit in UDF, "_" in ISO9660.
    const uint8_t wide[] = {0x54, 0x0D, 0x00, '.', 0x00, 't', 0x00, 'x', 0x00, 't'};
    UdfNode* w = InsertNode(disc_.get(), root(), 16, sizeof wide, wide, next_, 3, kNodeFile, 0, -1, 0);
    putImage(next_++, "wid");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(write("TOOLS"), 0) << messages_;
    std::string img = volume();

    std::string info = run("udfinfo " + img);
    EXPECT_NE(info.find("label=TOOLS\n"), std::string::npos) << info;
    EXPECT_NE(info.find("numfiles=" + std::to_string(disc_->fileCount) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("numdirs=" + std::to_string(disc_->dirCount) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
    std::string isoList = run("isoinfo -l -i " + img);
    EXPECT_NE(isoList.find("VTS_01_1.VOB;1"), std::string::npos);
    EXPECT_NE(isoList.find("file_1299_with_a_longer_name.dat;1"), std::string::npos);
    EXPECT_NE(isoList.find("_.txt;1"), std::string::npos);
    EXPECT_NE(run("isoinfo -d -i " + img).find("Volume id: TOOLS"), std::string::npos);
    EXPECT_NE(run("iso-info -l " + img).find("leaf.bin"), std::string::npos);

    // 7zz lists the same paths from both file systems and extracts the same bytes.
    for (const char* type : {"udf", "iso"}) {
        SCOPED_TRACE(type);
        std::string list = run(std::string("7zz l -slt -t") + type + " " + img);
        std::set<std::string> paths;
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Path = ", 0) == 0)
                paths.insert(line.substr(7));
        std::string iso = std::string(type) == "iso" ? ";1" : "";
        for (const char* p : {"VIDEO_TS/VTS_01_1.VOB", "docs/deep/a/b/c/leaf.bin", "link.txt", "docs/empty.txt",
                              "big/file_1150_with_a_longer_name.dat"})
            EXPECT_TRUE(paths.count(p) || paths.count(std::string(p) + iso)) << p << "\n" << list;
        EXPECT_TRUE(paths.count("AUDIO_TS"));
        fs::path out = dir_ / (std::string("x-") + type);
        run("7zz x -y -t" + std::string(type) + " -o" + out.string() + " " + img);
        auto read = [&](const std::string& rel) {
            std::ifstream f(out / rel, std::ios::binary);
            if (!f)
                f.open(out / (rel + iso), std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            return s.str();
        };
        EXPECT_EQ(read("VIDEO_TS/VTS_01_1.VOB"), std::string(70000, 'v') + "end");
        EXPECT_EQ(read("docs/deep/a/b/c/leaf.bin"), std::string(2048, 'L'));
        EXPECT_EQ(read("link.txt"), "r");
        EXPECT_EQ(read("big/file_1299_with_a_longer_name.dat"), "299");
        if (std::string(type) == "udf") {
            std::string named = read("\xE5\x90\x8D.txt");
            EXPECT_EQ(named, "wid");
        }
    }
}

// Names that differ only in characters above 0xFF narrow to one ISO9660 name: each keeps an
// identifier of its own in its folder (and in the path table), distinct from a name that is
// already that narrow form, so isoinfo and 7-Zip list and extract every file once.
TEST_F(WriterTest, NamesDifferingOnlyAbove0xFFKeepDistinctIso9660Identifiers)
{
    auto wide = [](uint8_t high, uint8_t low, const char* tail) {
        std::string n = {'\0', 'a', static_cast<char>(high), static_cast<char>(low)};
        for (const char* c = tail; *c; c++)
            n += std::string{'\0', *c};
        return n;
    };
    std::map<std::string, std::string> want;  // 7-Zip's ISO9660 path, bytes
    for (const std::string& dirName : {std::string("plain"), wide(0x4E, 0x2D, ""), wide(0x4E, 0x01, "")}) {
        UdfNode* d = dirName == "plain" ? dir(root(), "plain")
                                        : InsertNode(disc_.get(), root(), 16, static_cast<uint32_t>(dirName.size()),
                                                     dirName.data(), 0, 0, kNodeDirectory, 0, -1, 0);
        ASSERT_NE(d, nullptr);
        file(d, "a_.txt", "under");
        for (uint8_t low : {0x2D, 0x01, 0x03}) {
            std::string name = wide(0x4E, low, ".txt");
            std::string bytes(3000, static_cast<char>(low));
            UdfNode* n = InsertNode(disc_.get(), d, 16, static_cast<uint32_t>(name.size()), name.data(), next_,
                                    static_cast<uint32_t>(bytes.size()), kNodeFile, 0, -1, 0);
            ASSERT_NE(n, nullptr);
            putImage(next_, bytes);
            next_ += 2;
        }
    }
    ASSERT_EQ(write("WIDE"), 0) << messages_;
    std::string img = volume();
    // isoinfo: every path once, 3 folders of 4 files.
    std::istringstream lines(run("isoinfo -f -i " + img));
    std::set<std::string> paths;
    int files = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && line.compare(line.size() - 2, 2, ";1") == 0) {
            files++;
            paths.insert(line);
        }
    EXPECT_EQ(files, 12);
    EXPECT_EQ(paths.size(), 12u);
    // 7-Zip extracts 12 files from the ISO9660 side, 3 of each of the wide names' bytes.
    fs::path out = dir_ / "x-iso";
    run("7zz x -y -tiso -o" + out.string() + " " + img);
    std::map<std::string, int> bytesSeen;
    for (auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) {
            std::ifstream f(e.path(), std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            bytesSeen[s.str()]++;
        }
    EXPECT_EQ(bytesSeen["under"], 3);
    for (char low : {'\x2D', '\x01', '\x03'})
        EXPECT_EQ(bytesSeen[std::string(3000, low)], 3) << int(low);
}

// A name of 16-bit characters as the tree stores it (big-endian).
std::string bigEndian(const std::u16string& name)
{
    std::string out;
    for (char16_t c : name) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

// The readers' forms of an ISO9660 identifier, as the test models them: 7-Zip drops ";1" and
// then one trailing "."; isoinfo's users drop ";" and digits and the "." of an empty
// extension before them.
std::string sevenForm(std::string id)
{
    if (id.size() >= 2 && id.compare(id.size() - 2, 2, ";1") == 0)
        id.resize(id.size() - 2);
    if (!id.empty() && id.back() == '.')
        id.pop_back();
    return id;
}
std::string versionlessForm(std::string id)
{
    size_t cut = id.find_last_not_of("0123456789");
    if (cut == std::string::npos || cut + 1 == id.size() || cut == 0 || id[cut] != ';')
        return id;
    id.resize(cut);
    if (id.size() > 1 && id.back() == '.')
        id.pop_back();
    return id;
}

// A folder under test: its children's names (16-bit) and kinds.
struct NameSet {
    std::string label;
    std::vector<std::pair<std::u16string, bool>> names;  // name, folder
};

// Whether every reader lists a name as it is (8-bit, no version or trailing dot to lose).
bool listedAsItIs(const std::u16string& name, bool folder)
{
    std::string narrow;
    for (char16_t c : name) {
        if (c > 0xFF)
            return false;
        narrow += static_cast<char>(c);
    }
    std::string id = folder ? narrow : narrow + ";1";
    return sevenForm(id) == narrow && versionlessForm(id) == narrow && narrow != "." && narrow != "..";
}

// What the readers list of the ISO9660 side of a volume holding the given folders under its
// root, each folder's child files holding their own bytes: every name once in isoinfo's records
// and 7-Zip's listing, distinct as each reader lists it; names listed as they are kept; the
// path table naming each folder by its record's identifier, at its extent, under its parent;
// every file's bytes extracted by 7-Zip. Counts the names recorded otherwise than as they are.
void expectListedApart(const std::string& img, const std::vector<NameSet>& sets,
                       const std::map<std::string, int>& bytesOf, int* renamed)
{
    // isoinfo -l: each folder's records and extent.
    std::map<std::string, std::vector<std::pair<std::string, bool>>> records;  // folder "/x/" -> names
    std::map<std::string, uint32_t> extentOf;
    std::istringstream listing(run("isoinfo -l -i " + img));
    std::string folder;
    for (std::string line; std::getline(listing, line);) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            folder = line.substr(21);
            continue;
        }
        size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || line.size() < close + 3)
            continue;
        std::string name = line.substr(close + 3);
        if (!name.empty() && name.back() == ' ')
            name.pop_back();
        uint32_t extent = static_cast<uint32_t>(std::stoul(line.substr(open + 1)));
        bool isDir = line[0] == 'd';
        if (name == ".")
            extentOf[folder] = extent;
        else if (name != "..")
            records[folder].push_back({name, isDir});
    }
    // 7-Zip: every path it lists, and the bytes it extracts.
    std::multiset<std::string> seven;
    std::istringstream slt(run("7zz l -slt -tiso " + img));
    bool entries = false;
    for (std::string line; std::getline(slt, line);) {
        entries = entries || line == "----------";
        if (entries && line.rfind("Path = ", 0) == 0)
            seven.insert(line.substr(7));
    }
    fs::path out = fs::path(img).parent_path() / "x-names";
    fs::remove_all(out);
    run("7zz x -y -tiso -o" + out.string() + " " + img);
    std::map<std::string, int> extracted;
    for (auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) {
            std::ifstream f(e.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << f.rdbuf();
            extracted[bytes.str()]++;
        }
    EXPECT_EQ(extracted, bytesOf) << "7-Zip extracts other files than the tree's";

    for (size_t i = 0; i < sets.size(); i++) {
        const NameSet& set = sets[i];
        SCOPED_TRACE(set.label);
        const std::string dirName = "f" + std::to_string(i);
        const auto& recs = records["/" + dirName + "/"];
        EXPECT_EQ(recs.size(), set.names.size());
        std::set<std::string> sevenNames, versionless;
        for (const auto& [id, isDir] : recs) {
            for (const std::string& form : {sevenForm(id), versionlessForm(id)}) {
                EXPECT_TRUE(!form.empty() && form != "." && form != ".." && form.size() <= 127) << id;
                EXPECT_EQ(form.find('/'), std::string::npos) << id;
            }
            EXPECT_TRUE(sevenNames.insert(sevenForm(id)).second) << "7-Zip lists " << id << " twice";
            EXPECT_TRUE(versionless.insert(versionlessForm(id)).second) << "isoinfo lists " << id << " twice";
            EXPECT_EQ(seven.count(dirName + "/" + sevenForm(id)), 1u) << id << " as 7-Zip lists it";
        }
        for (const auto& [name, isDir] : set.names) {
            if (!listedAsItIs(name, isDir))
                continue;
            std::string narrow(name.begin(), name.end());
            EXPECT_TRUE(sevenNames.count(narrow) && versionless.count(narrow)) << narrow << " is not listed as it is";
        }
        *renamed += static_cast<int>(set.names.size());
        for (const auto& [name, isDir] : set.names)
            if (listedAsItIs(name, isDir))
                (*renamed)--;
    }
    // The path table: each folder by its record's name, at the extent its record gives, under
    // its parent; every folder of the records once.
    std::map<unsigned, std::string> pathOf;
    std::set<std::string> tableDirs;
    std::istringstream table(run("isoinfo -p -i " + img));
    for (std::string line; std::getline(table, line);) {
        unsigned number = 0, parent = 0, extent = 0;
        char name[256] = "";
        int got = sscanf(line.c_str(), " %u: %u %x %255s", &number, &parent, &extent, name);
        if (got < 3)
            continue;
        if (number == 1) {
            pathOf[1] = "/";
            EXPECT_EQ(extent, extentOf["/"]);
            continue;
        }
        ASSERT_EQ(got, 4) << line;
        ASSERT_TRUE(pathOf.count(parent)) << line;
        std::string path = pathOf[parent] + name + "/";
        pathOf[number] = path;
        EXPECT_TRUE(extentOf.count(path)) << "the path table names " << path << ", no record does";
        EXPECT_EQ(extent, extentOf[path]) << path;
        tableDirs.insert(path);
    }
    std::set<std::string> recordDirs;
    for (const auto& [path, extent] : extentOf)
        if (path != "/")
            recordDirs.insert(path);
    EXPECT_EQ(tableDirs, recordDirs);
}

// Names readers would list as one path, or that narrow onto one identifier, each recorded
// apart: numbered in decimal over the characters a reader loses (characters above 0xFF, a
// version suffix, ";", a trailing "."), widened as far as a folder needs, within 127
// characters; names listed as they are keep them.
TEST_F(WriterTest, Iso9660IdentifiersAreListedApartAsReadersReadThem)
{
    std::vector<NameSet> sets;
    auto add = [&](const std::string& label, std::vector<std::pair<std::u16string, bool>> names) {
        sets.push_back({label, std::move(names)});
    };
    add("a folder named with a version beside its file", {{u"X;1", true}, {u"X", false}});
    add("a narrowed folder beside a file of that form", {{u"a\u4E2D", true}, {u"a_", false}});
    add("an empty extension beside no extension, and a name its number would take",
        {{u"a.", false}, {u"a", false}, {u"a1", false}});
    add("7-Zip's and isoinfo's own collisions",
        {{u"W;1;2", true}, {u"W;1", false}, {u"P;2", true}, {u"P", false}, {u"Y.", true}, {u"Y", true},
         {u"Q.;3", true}, {u"Q", false}, {u"R;1.", false}, {u"R;1", true}, {u"V;1", true}, {u"V.", true}});
    add("names readers cannot list", {{u".", false}, {u"..", true}, {u"...", false}, {u"1", false}});
    std::vector<std::pair<std::u16string, bool>> forty = {{u"x_.txt", false}, {u"x1.txt", false}, {u"x12.txt", false}};
    for (char16_t c = 0; c < 40; c++)
        forty.push_back({std::u16string(u"x") + char16_t(0x4E00 + c) + u".txt", false});
    add("40 names differing above 0xFF", forty);
    std::vector<std::pair<std::u16string, bool>> many;
    for (char16_t c = 0; c < 1100; c++)
        many.push_back({std::u16string(1, char16_t(0x5000 + c)), c % 9 == 0});
    add("1100 one-character names: numbers of four digits, a folder 2 KiB longer than narrowed", many);
    std::u16string n126(126, u'n'), n125(125, u'n');
    std::vector<std::pair<std::u16string, bool>> longest = {
        {n126 + u".", false}, {n126, false}, {n125 + u";1", true}, {n125, false}};
    for (char16_t c = 0; c < 12; c++)
        longest.push_back({n126 + char16_t(0x4E00 + c), c % 2 == 0});
    add("names of 127 characters: the number replaces the name's own characters", longest);

    std::map<std::string, int> bytesOf;
    int serial = 0;
    for (size_t i = 0; i < sets.size(); i++) {
        UdfNode* d = dir(root(), "f" + std::to_string(i));
        ASSERT_NE(d, nullptr);
        for (const auto& [name, folder] : sets[i].names) {
            std::string id = bigEndian(name);
            std::string bytes = folder ? "" : "file " + std::to_string(serial++);
            UdfNode* n = InsertNode(disc_.get(), d, 16, static_cast<uint32_t>(id.size()), id.data(),
                                    folder ? 0 : next_, static_cast<uint32_t>(bytes.size()),
                                    folder ? kNodeDirectory : kNodeFile, 0, -1, 0);
            ASSERT_NE(n, nullptr) << sets[i].label;
            if (!folder) {
                putImage(next_++, bytes);
                bytesOf[bytes]++;
            }
        }
    }
    ASSERT_EQ(write("NAMES"), 0) << messages_;
    int renamed = 0;
    expectListedApart(volume(), sets, bytesOf, &renamed);
    EXPECT_GT(renamed, 1100);
    // The forty: the first takes "x_.txt", the others count from 2 ("x1.txt" is a name of its
    // own) to 42, passing 12 ("x12.txt" too).
    std::string listing = run("isoinfo -f -i " + volume());
    for (const char* id : {"/f5/x_.txt;1", "/f5/x2.txt;1", "/f5/x11.txt;1", "/f5/x13.txt;1", "/f5/x42.txt;1"})
        EXPECT_NE(listing.find(std::string(id) + "\n"), std::string::npos) << id;
    EXPECT_EQ(listing.find("/f5/x43.txt;1"), std::string::npos);
}

// Random folders of short names from the characters readers lose or narrow (";", ".", digits,
// "_", characters above 0xFF) and plain ones, against the readers' model: each listed apart,
// names listed as they are kept (DISC_ISO_NAMES_SEED repeats a run, DISC_ISO_NAMES_COUNT sets
// the number of volumes).
TEST_F(WriterTest, RandomFoldersOfNamesAreListedApart)
{
    const char* seedText = getenv("DISC_ISO_NAMES_SEED");
    const char* countText = getenv("DISC_ISO_NAMES_COUNT");
    const uint64_t seed = seedText && *seedText ? std::stoull(seedText) : std::random_device{}();
    const int volumes = countText && *countText ? std::stoi(countText) : 4;
    std::mt19937_64 random(seed);
    const std::u16string alphabet = u"ab_.;12\u4E2D\u4E01";
    int folders = 0, names = 0, renamed = 0;
    for (int v = 0; v < volumes && !HasFailure(); v++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", volume " + std::to_string(v));
        FreeTree(disc_.get());
        ASSERT_EQ(CreateRoot(disc_.get()), 0);
        next_ = 4000;
        std::vector<NameSet> sets;
        std::map<std::string, int> bytesOf;
        for (int f = 0; f < 30; f++) {
            UdfNode* d = dir(root(), "f" + std::to_string(f));
            ASSERT_NE(d, nullptr);
            NameSet set{"folder " + std::to_string(f), {}};
            std::set<std::u16string> held;
            const size_t want = 2 + random() % 40;
            for (size_t tries = 0; set.names.size() < want && tries < 4 * want; tries++) {
                std::u16string name;
                for (size_t len = 1 + random() % 4; name.size() < len;)
                    name += alphabet[random() % alphabet.size()];
                const bool folder = random() % 3 == 0;
                if (!held.insert(name).second)
                    continue;
                std::string id = bigEndian(name);
                std::string bytes = folder ? "" : "file " + std::to_string(names);
                UdfNode* n = InsertNode(disc_.get(), d, 16, static_cast<uint32_t>(id.size()), id.data(),
                                        folder ? 0 : next_, static_cast<uint32_t>(bytes.size()),
                                        folder ? kNodeDirectory : kNodeFile, 0, -1, 0);
                ASSERT_NE(n, nullptr);
                set.names.push_back({name, folder});
                names++;
                if (!folder) {
                    putImage(next_++, bytes);
                    bytesOf[bytes]++;
                }
            }
            sets.push_back(set);
            folders++;
        }
        ASSERT_EQ(write("RANDOM"), 0) << messages_;
        expectListedApart(volume(), sets, bytesOf, &renamed);
    }
    printf("seed %llu: %d volumes, %d folders, %d names: %d listed as they are, %d recorded otherwise\n",
           static_cast<unsigned long long>(seed), volumes, folders, names, names - renamed, renamed);
    EXPECT_GT(renamed, 0);
    EXPECT_GT(names - renamed, 0);
}

TEST_F(WriterTest, LongFoldersAndPathTablesSpillAcrossEccBlocks)
{
    // 1100 records of 66 bytes: past the 34 KiB a folder's ISO9660 records once had; 2500
    // folders of 12 characters: path tables of 52 KiB each.
    next_ = 20000;
    UdfNode* many = dir(root(), "many");
    for (int i = 0; i < 1100; i++)
        file(many, "entry_" + std::to_string(100000 + i) + "_abcdefghijklmnopq", "x");
    UdfNode* folders = dir(root(), "folders");
    for (int i = 0; i < 2500; i++)
        dir(folders, "dir_" + std::to_string(10000000 + i));
    ASSERT_EQ(write("SPILL"), 0) << messages_.substr(0, 2000);
    EXPECT_GT(disc_->pathTableSize, 16u * 2048u);
    std::string img = volume();
    std::string list = run("isoinfo -l -i " + img);
    EXPECT_NE(list.find("entry_101099_abcdefghijklmnopq;1"), std::string::npos);
    EXPECT_NE(list.find("dir_10002499"), std::string::npos);
    EXPECT_EQ(run("isoinfo -l -i " + img + " | grep -c '^Directory listing of /folders/dir_'"), "2500\n");
    for (const char* type : {"udf", "iso"}) {
        std::string listed = run(std::string("7zz l -t") + type + " " + img);
        EXPECT_NE(listed.find("1100 files, 2502 folders"), std::string::npos) << type << listed.substr(listed.size() - 300);
    }
}

// The test's own RSAT reader: the last RSAT block before the next writable address, and the
// logical image with each remapped ECC block of the reserved track read from where it lies.
std::string logicalImage(const fs::path& raw, uint32_t nwa, uint32_t blocks)
{
    std::ifstream in(raw, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    image.resize(std::max<size_t>(image.size(), static_cast<size_t>(blocks) * 2048));
    auto at = [&](uint32_t b) { return reinterpret_cast<const unsigned char*>(image.data()) + static_cast<size_t>(b) * 2048; };
    uint32_t rsat = nwa - 16;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(at(rsat)), 4), "RSAT");
    std::string out = image.substr(0, static_cast<size_t>(blocks) * 2048);
    for (uint32_t i = 0; i < 992; i++) {
        const unsigned char* e = at(rsat + 1) + 4 * i;  // entries run on into the next block
        if (!(e[0] & 0x80))
            continue;
        uint32_t where = e[1] << 16 | e[2] << 8 | e[3];
        out.replace(static_cast<size_t>(i) * 32768, 32768, image, static_cast<size_t>(where) * 2048, 32768);
    }
    return out;
}

TEST_F(WriterTest, WriteOnceVolumesLiveInTheRsatUntilFinalised)
{
    closeDrive();
    insert("dvd+r", "capacity 80000\ntrack 0 15872 0 1 r\ntrack 15888 64112 15888 1 i\ndisc-status 1\n");
    disc_->fd = fd_;
    disc_->profile = 0x1B;
    disc_->capacity = 80000;
    disc_->nextTrack = 2;
    // File data goes out at the next writable address, as the file API writes it.
    std::string data(40000, 'd');
    data.resize(20 * 2048);
    CaptureStderr();
    ASSERT_EQ(atapiUpdateNwa(fd_, disc_.get()), 0);
    UdfNode* f = InsertNode(disc_.get(), root(), 8, 8, "data.bin", disc_->nwa, 40000, kNodeFile, 0, -1, 0);
    ASSERT_EQ(mmcWriteSectors(fd_, disc_.get(), data.data(), 32, disc_->nwa, 0), 32 * 2048);
    GetCapturedStderr();
    disc_->nwa += 32;
    (void)f;
    disc_->rootNode.cgms = -1;
    ASSERT_EQ(write("ONCE"), 0) << messages_;
    CaptureStderr();
    ASSERT_EQ(RsatWrite(disc_.get()), 0);
    GetCapturedStderr();
    // Nothing of the volume lies in the reserved track yet: every write went past it.
    EXPECT_EQ(block(16)[1], 0);

    fs::path logical = dir_ / "logical.img";
    std::ofstream(logical, std::ios::binary) << logicalImage(dir_ / "disc" / "cdrom0.img", disc_->nwa, disc_->nwa);
    std::string info = run("udfinfo " + logical.string());
    EXPECT_NE(info.find("label=ONCE\n"), std::string::npos) << info;
    EXPECT_NE(info.find("numfiles=1\n"), std::string::npos) << info;
    run("7zz x -y -tudf -o" + (dir_ / "x").string() + " " + logical.string());
    std::ifstream got(dir_ / "x" / "data.bin", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>()), data.substr(0, 40000));
    EXPECT_NE(run("isovfy " + logical.string()).find("No errors found"), std::string::npos);

    // Finalised: every ECC block home, the raw medium reads alone.
    CaptureStderr();
    ASSERT_EQ(RsatFinalize(disc_.get()), 0);
    GetCapturedStderr();
    fs::path raw = dir_ / "raw.img";
    fs::copy_file(dir_ / "disc" / "cdrom0.img", raw);
    EXPECT_NE(run("udfinfo " + raw.string()).find("label=ONCE\n"), std::string::npos);
    EXPECT_NE(run("isoinfo -l -i " + raw.string()).find("data.bin;1"), std::string::npos);
}

}  // namespace
