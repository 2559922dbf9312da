// tree_test.cpp: the in-memory file-system tree (sorted children, name folding, hard-link
// rings, removal) and the layout pass's blocks, sizes, path tables and refusals.
#include "cfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Slot {
    std::unique_ptr<DvdDisc> disc{new DvdDisc()};
    Slot() { EXPECT_EQ(CreateRoot(disc.get()), 0); }
    ~Slot() { FreeTree(disc.get()); }
    DvdDisc* operator->() { return disc.get(); }
    UdfNode* root() { return &disc->rootNode; }
    UdfNode* add(UdfNode* dir, const std::string& name, uint8_t type, uint32_t loc = 0, uint32_t len = 0,
                 int8_t cgms = -1)
    {
        return InsertNode(disc.get(), dir, 8, static_cast<uint32_t>(name.size()), name.data(), loc, len, type, 0, cgms, 0);
    }
    UdfNode* dir(UdfNode* in, const std::string& name, int8_t cgms = -1) { return add(in, name, kNodeDirectory, 0, 0, cgms); }
    UdfNode* file(UdfNode* in, const std::string& name, uint32_t loc, uint32_t len) { return add(in, name, kNodeFile, loc, len); }
};

std::string nameOf(const UdfNode* n)
{
    std::string s;
    for (int i = 0; i + 1 < n->id_len; i += 2)
        s += static_cast<char>(n->id[i + 1]);
    return s;
}

std::vector<std::string> children(const UdfNode* dir)
{
    std::vector<std::string> out;
    for (const UdfNode* c = dir->child; c; c = c->sibling)
        out.push_back(nameOf(c));
    return out;
}

int layout(Slot& s, const char* id = nullptr)
{
    CaptureStderr();
    int rc = LayoutTree(s.disc.get(), id);
    GetCapturedStderr();
    return rc;
}

TEST(Tree, ChildrenStaySortedWithoutDuplicatesAndNamesAreBounded)
{
    Slot s;
    for (const char* n : {"b", "a", "ab"})
        ASSERT_NE(s.dir(s.root(), n), nullptr);
    EXPECT_EQ(children(s.root()), (std::vector<std::string>{"a", "ab", "b"}));
    CaptureStderr();
    EXPECT_EQ(s.dir(s.root(), "a"), nullptr);
    EXPECT_NE(GetCapturedStderr().find("The two files have the same name\n"), std::string::npos);
    EXPECT_EQ(s->dirCount, 4u);

    // In-order names append through the tail; out-of-order ones still land in their place.
    UdfNode* big = s.dir(s.root(), "big");
    for (int i = 0; i < 3000; i++)
        ASSERT_NE(s.file(big, "f" + std::to_string(10000 + i), 0, 0), nullptr);
    ASSERT_NE(s.file(big, "e", 0, 0), nullptr);
    ASSERT_NE(s.file(big, "f10500x", 0, 0), nullptr);
    std::vector<std::string> got = children(big);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(got.size(), 3002u);

    // 127 characters are the most a one-byte length of 16-bit characters holds; names that
    // differ only past that would otherwise have compared equal in part.
    std::string longName(127, 'x');
    EXPECT_NE(s.file(s.root(), longName, 0, 0), nullptr);
    CaptureStderr();
    EXPECT_EQ(s.file(s.root(), longName + "y", 0, 0), nullptr);
    EXPECT_EQ(s.file(s.root(), "", 0, 0), nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("fail to insert node: " + longName + "y, skip it"), std::string::npos);
    EXPECT_NE(FindNode(s.root(), std::string(127, 'X').c_str()), nullptr);
}

TEST(Tree, FindFoldsStoredNamesOnlyAndRemovalKeepsCounts)
{
    Slot s;
    UdfNode* video = s.dir(s.root(), "video_ts");
    s.file(video, "vts_01_1.vob", 5000, 10);
    s.file(s.root(), "readme", 6000, 10);
    EXPECT_EQ(FindNode(s.root(), "VIDEO_TS"), video);
    EXPECT_EQ(FindNode(s.root(), "video_ts"), nullptr);

    UdfNode* readme = FindNode(s.root(), "README");
    int first = -1;
    EXPECT_EQ(FindPrevNode(s.root(), "VIDEO_TS", &first), readme);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(FindPrevNode(s.root(), "README", &first), s.root());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(FindPrevNode(s.root(), "NONE", &first), nullptr);

    CaptureStderr();
    EXPECT_EQ(RemoveNode(s.disc.get(), readme, 0), 1);
    EXPECT_EQ(GetCapturedStderr(), "The Node has subdirectory\n");
    EXPECT_EQ(RemoveNode(s.disc.get(), video, 1), 0);
    EXPECT_EQ(RemoveNode(s.disc.get(), readme, 0), 0);
    EXPECT_EQ(children(s.root()), (std::vector<std::string>{"readme"}));
    EXPECT_EQ(s->fileCount, 1u);
    EXPECT_EQ(s->dirCount, 1u);
}

TEST(Tree, HardLinkRingsShareOneEntryAndShrink)
{
    Slot s;
    UdfNode* a = s.file(s.root(), "a", 4000, 100);
    UdfNode* b = s.file(s.root(), "b", 0, 0);
    UdfNode* c = s.file(s.root(), "c", 0, 0);
    ASSERT_EQ(AddLink(b, a), 0);
    ASSERT_EQ(AddLink(c, a), 0);
    for (UdfNode* n : {a, b, c})
        EXPECT_EQ(n->lnkCnt, 3u);
    EXPECT_EQ(b->loc, 4000u);
    EXPECT_EQ(c->len, 100u);
    EXPECT_EQ(a->linkOwner + b->linkOwner + c->linkOwner, 1);

    ASSERT_EQ(layout(s), 0);
    EXPECT_EQ(a->entryLoc, 276u);
    EXPECT_EQ(b->entryLoc, 276u);
    EXPECT_EQ(c->entryLoc, 276u);

    // A count that lies does not decide the ring: its links do. A ring that does not close is
    // refused.
    UdfNode* d = s.file(s.root(), "d", 0, 0);
    UdfNode* e = s.file(s.root(), "e", 0, 0);
    b->lnkCnt = 5;
    ASSERT_EQ(AddLink(e, b), 0);
    for (UdfNode* n : {a, b, c, e})
        EXPECT_EQ(n->lnkCnt, 4u);
    EXPECT_EQ(RemoveLink(e), 0);
    for (UdfNode* n : {a, b, c})
        EXPECT_EQ(n->lnkCnt, 3u);
    EXPECT_EQ(e->nextLink, nullptr);
    UdfNode* f = s.file(s.root(), "f", 0, 0);
    UdfNode* g = s.file(s.root(), "g", 0, 0);
    d->nextLink = f;  // open chain d -> f -> null
    CaptureStderr();
    EXPECT_EQ(AddLink(g, d), -1);
    EXPECT_EQ(RemoveLink(d), -1);
    GetCapturedStderr();
    EXPECT_EQ(g->nextLink, nullptr);
    d->nextLink = nullptr;

    RemoveLink(c);
    EXPECT_EQ(a->lnkCnt, 2u);
    EXPECT_EQ(b->lnkCnt, 2u);
    EXPECT_EQ(a->nextLink, b);
    EXPECT_EQ(b->nextLink, a);
    RemoveLink(b);
    EXPECT_EQ(a->lnkCnt, 1u);
    EXPECT_EQ(a->nextLink, nullptr);
}

TEST(Layout, BlocksSizesAndLinkCounts)
{
    Slot s;
    UdfNode* A = s.dir(s.root(), "A");
    UdfNode* B = s.file(s.root(), "B", 2000, 5000);
    ASSERT_EQ(layout(s), 0);
    EXPECT_EQ(s->rootNode.entryLoc, 274u);
    EXPECT_EQ(A->entryLoc, 276u);
    EXPECT_EQ(B->entryLoc, 278u);
    EXPECT_EQ(s->rootNode.lnkCnt, 2u);
    EXPECT_EQ(A->lnkCnt, 1u);
    EXPECT_EQ(A->len, 40u);
    EXPECT_EQ(s->rootNode.len, 40u + 40u + 40u);  // parent, then 39 + 1 rounded to 4, twice
    EXPECT_EQ(B->size9660, 5000u);
    EXPECT_EQ(s->minVolume, 2000u);
    EXPECT_EQ(s->maxVolume, 2003u);
    EXPECT_EQ(s->pathTableSize, 10u + 10u);
    EXPECT_EQ(s->dirList[0], s.root());
    EXPECT_EQ(s->dirList[1], A);
    EXPECT_EQ(s->partitionLength, 2003u - 272u);
    EXPECT_STREQ(s->volumeIdText, "DEDEZIREDI");

    struct Case {
        const char* child;   // a directory of this name under the root, or none
        int8_t rootCgms;
        uint32_t rootLen, pathTable;
    } cases[] = {
        {nullptr, 0, 40, 10},
        {"ABCDEFG", 0, 88, 26},
    };
    for (const Case& c : cases) {
        Slot t;
        t->rootNode.cgms = c.rootCgms;
        if (c.child)
            t.dir(t.root(), c.child);
        ASSERT_EQ(layout(t), 0);
        EXPECT_EQ(t->rootNode.len, c.rootLen);
        EXPECT_EQ(t->rootNode.size9660, 2048u);
        EXPECT_EQ(t->pathTableSize, c.pathTable);
    }
    // Own record sized by the folder's CGMS, the parent's by the parent's.
    Slot u;
    UdfNode* plain = u.dir(u.root(), "P", -1);
    EXPECT_EQ(IsoDirectoryBytes(plain, plain), 68u);
    EXPECT_EQ(IsoDirectoryBytes(plain, u.root()), 74u);
    EXPECT_EQ(IsoDirectoryBytes(u.root(), u.root()), 80u + 34u);
}

TEST(Layout, IsoRecordsNeverCrossASector)
{
    Slot s;
    UdfNode* d = s.dir(s.root(), "D");
    // 100 files of 65-character names: 33 + 65 + 2 = 100 bytes each, 20 to a sector.
    for (int i = 0; i < 100; i++)
        s.file(d, "file_" + std::to_string(100 + i) + std::string(57, 'n'), 0, 0);
    uint32_t pos = 0;
    std::vector<std::string> ids = IsoIdentifiers(d);
    size_t i = 0;
    for (const UdfNode* c = d->child; c; c = c->sibling) {
        uint32_t length = IsoRecordLength(c, ids[i++]);
        EXPECT_EQ(length, 100u);
        uint32_t at = IsoPlaceRecord(&pos, length);
        EXPECT_EQ(at / 2048, (at + length - 1) / 2048);
    }
    ASSERT_EQ(layout(s), 0);
    // 68 bytes of self and parent then 19 records in the first sector, 20 in each next: six
    // sectors where records packed across sectors would take five.
    EXPECT_EQ(d->size9660, 6u * 2048u);
}

TEST(Layout, RefusalsAndBounds)
{
    // The ISO9660 directory records after the root's block must not reach the first file
    // either: a file placed just past the root's records but inside the folder's is refused.
    {
        Slot s;
        UdfNode* d = s.dir(s.root(), "D");
        for (int i = 0; i < 200; i++)
            s.file(d, "f" + std::to_string(1000 + i) + std::string(60, 'n'), 0, 0);
        UdfNode* data = s.file(s.root(), "data", 100000, 10);
        ASSERT_EQ(layout(s), 0);
        ASSERT_GT(s->dirAreaOffset, 2u);
        data->loc = s->rootLoc9660 + 1;
        CaptureStderr();
        EXPECT_EQ(LayoutTree(s.disc.get(), nullptr), -1);
        EXPECT_NE(GetCapturedStderr().find("Fatal Error: File Structure overlapped with the 1st file\n"),
                  std::string::npos);
        // The structure goes out in whole ECC blocks: its last one, zero-filled past the
        // records, takes a file starting inside it too.
        const uint32_t end = s->rootLoc9660 + s->dirAreaOffset;
        if (end % 16) {
            data->loc = end;
            EXPECT_EQ(LayoutTree(s.disc.get(), nullptr), -1);
        }
        data->loc = (end + 15) / 16 * 16;
        EXPECT_EQ(layout(s), 0);
    }
    // No files (or only empty ones): the volume ends with the directory area.
    {
        Slot s;
        s.file(s.root(), "empty", 0, 0);
        ASSERT_EQ(layout(s), 0);
        EXPECT_EQ(s->volumeSpaceSize, s->rootLoc9660 + s->dirAreaOffset);
        EXPECT_EQ(s->partitionLength, s->volumeSpaceSize - 272);
    }
    // Volume identifiers.
    {
        Slot s;
        EXPECT_EQ(layout(s, std::string(30, 'V').c_str()), 0);
        EXPECT_EQ(s->volumeId[0], 8);
        EXPECT_EQ(layout(s), 0);
        EXPECT_STREQ(s->volumeIdText, std::string(30, 'V').c_str());
        CaptureStderr();
        EXPECT_EQ(LayoutTree(s.disc.get(), std::string(31, 'V').c_str()), -1);
        EXPECT_NE(GetCapturedStderr().find("Volumn ID exceed 30 characters\n"), std::string::npos);
    }
    // Path tables number parents in 16 bits.
    {
        Slot s;
        UdfNode* at = s.root();
        for (uint32_t i = 0; i < kMaxDirectories; i++)
            ASSERT_NE(s.dir(at, "d" + std::to_string(100000 + i)), nullptr);
        CaptureStderr();
        EXPECT_EQ(LayoutTree(s.disc.get(), nullptr), -1);
        EXPECT_NE(GetCapturedStderr().find("Too many directories"), std::string::npos);
    }
}

TEST(Tree, DeepAndWideTreesCostNoStack)
{
    Slot s;
    UdfNode* at = s.root();
    for (int depth = 0; depth < 20000; depth++)
        at = s.dir(at, "d");
    UdfNode* wide = s.dir(s.root(), "w");
    for (int i = 0; i < 20000; i++)
        s.file(wide, "f" + std::to_string(100000 + i), 500000 + i, 1);
    ASSERT_EQ(layout(s), 0);
    EXPECT_EQ(s->dirList[0], s.root());
    EXPECT_EQ(s->dirCount, 20002u);
    FreeTree(s.disc.get());
    EXPECT_EQ(s->rootNode.child, nullptr);
    EXPECT_TRUE(s->shareRings.empty());
}

}  // namespace
