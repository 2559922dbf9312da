// cfg.cpp: the in-memory file-system tree (nodes, sorted children, hard-link rings, names)
// and the layout pass that gives every node its blocks before the volume is written.
#include "cfg.h"

#include "parser.h"
#include "writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

namespace {

// Turns a DVD's tree of names into block addresses and sizes for two directory structures, UDF and
// ISO9660, over the same file data. InsertNode keeps each folder's children sorted, and the
// FindPrevNode and RemoveNode pair takes them out again. AddLink and RemoveLink maintain circular
// lists of names that share one File Entry. LayoutTree then walks the finished tree, gives every
// node its place, sizes the path tables through SortPath and checks the result against the files'
// data, whose addresses it leaves alone. The insert hint and the folder list in DvdDisc hold bare
// node pointers, so they have to be dropped when their nodes are freed.
constexpr uint32_t kIsoSelfRecord = 34;
// Added to a record when the node's cgms is zero or more; a negative cgms means the record goes
// without it.
constexpr uint32_t kIsoCgmsExtra = 6;
// The parent entry that opens a UDF folder has no name: 38 fixed bytes padded to a multiple of 4
// give 40.
constexpr uint32_t kUdfParentFid = 40;

// The 32-bit sum wraps when v lies within to - 1 of the top of the range; blocksOf does its sum in
// 64 bits so that any byte count works.
uint32_t roundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }
uint32_t blocksOf(uint32_t bytes) { return static_cast<uint32_t>((static_cast<uint64_t>(bytes) + kBlockSize - 1) / kBlockSize); }

// Byte k of a name of the given width, as its 16-bit big-endian form would hold it.
uint8_t wideByte(const uint8_t* name, int width, uint32_t k)
{
    if (width == 8)
        return (k & 1) ? name[k / 2] : 0;
    return name[k];
}

uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 0x20) : c; }

// The folded 16-bit name of a child against a plain 8-bit name.
bool foldedEquals(const UdfNode* node, const char* name)
{
    uint32_t chars = static_cast<uint32_t>(strlen(name));
    if (node->id_len != 2 * chars)
        return false;
    for (uint32_t i = 0; i < chars; i++)
        if (node->id[2 * i] != 0 || upper(node->id[2 * i + 1]) != static_cast<uint8_t>(name[i]))
            return false;
    return true;
}

}  // namespace

// The unit of count depends on width: characters for width 8, where dst needs 2 * count bytes, and
// bytes otherwise. A zero count is an error and leaves dst untouched.
int memcpy16(uint8_t* dst, const void* src, int width, uint32_t count)
{
    if (count == 0) {
        fprintf(stderr, " UDF : memcpy16 error\n");
        return -1;
    }
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (width == 8) {
        for (uint32_t i = 0; i < count; i++) {
            dst[2 * i] = 0;
            dst[2 * i + 1] = s[i];
        }
    } else {
        memcpy(dst, s, count);
    }
    return 0;
}

// Orders names byte by byte in big-endian form, which is the order of their 16-bit values; when
// one name is a prefix of the other, the shorter comes first. aLen is in bytes, while bLen is in
// characters for width 8 and in bytes otherwise. InsertNode relies on this order for the child
// lists.
int CompareName(const uint8_t* a, uint32_t aLen, const void* b, int bWidth, uint32_t bLen)
{
    const uint8_t* bb = static_cast<const uint8_t*>(b);
    uint32_t bBytes = bWidth == 8 ? 2 * bLen : bLen;
    uint32_t n = aLen < bBytes ? aLen : bBytes;
    for (uint32_t k = 0; k < n; k++) {
        uint8_t x = a[k], y = wideByte(bb, bWidth, k);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (aLen == bBytes)
        return 0;
    return aLen > bBytes ? 1 : -1;
}

// Keeps just the low byte of each character, so a wide name comes out altered. dst needs room for
// chars + 1 bytes because of the closing zero.
void Name16To8(char* dst, const uint8_t* name, uint32_t chars)
{
    for (uint32_t i = 0; i < chars; i++)
        dst[i] = static_cast<char>(name[2 * i + 1]);
    dst[chars] = 0;
}

void Name8To16(uint8_t* dst, const char* name, uint32_t chars)
{
    for (uint32_t i = 0; i < chars; i++) {
        dst[2 * i] = 0;
        dst[2 * i + 1] = static_cast<uint8_t>(name[i]);
    }
}

// High bytes are written as zero rather than copied, so the result is always an 8-bit name in
// 16-bit form.
void UpperName(uint8_t* dst, const uint8_t* name, uint32_t bytes)
{
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        dst[i] = 0;
        dst[i + 1] = upper(name[i + 1]);
    }
}

void PrintName8(const char* name, uint32_t len)
{
    fwrite(name, 1, len, stderr);
    fputc('\n', stderr);
}

void PrintName16(const uint8_t* name, uint32_t bytes)
{
    // Longer names are cut at 128 characters. The text needs no closing zero because fwrite is
    // given its length.
    char text[128];
    uint32_t n = 0;
    for (uint32_t i = 0; i + 1 < bytes && n < sizeof text; i += 2)
        text[n++] = static_cast<char>(name[i + 1]);
    fwrite(text, 1, n, stderr);
    fputc('\n', stderr);
}

bool NameIsWide(const uint8_t* name, uint32_t bytes)
{
    for (uint32_t i = 0; i + 1 < bytes; i += 2)
        if (name[i] != 0)
            return true;
    return false;
}

// Overwrites the embedded root without freeing anything, so an earlier tree must go through
// FreeTree first or its nodes are lost.
int CreateRoot(DvdDisc* disc)
{
    UdfNode& root = disc->rootNode;
    // Zeroing also sets cgms to 0, which counts as present in the record-length tests, so the
    // root's own ISO9660 record includes the extra bytes.
    memset(&root, 0, sizeof root);
    root.id = static_cast<uint8_t*>(malloc(2));
    if (!root.id) {
        fprintf(stderr, "No enough memory for root ID\n");
        return -1;
    }
    root.id[0] = 0;
    root.id[1] = '/';
    root.id_len = 2;
    root.type = kNodeDirectory;
    root.perm = 0xA514;
    root.time = time(nullptr);
    disc->fileCount = 0;
    // The root does not pass through NewNode, so it is counted here.
    disc->dirCount = 1;
    return 0;
}

// Returns a node that is in no list yet but is already in the disc's counts; the caller has to
// link it. Failures return before the counts change. nameLen follows memcpy16's units: characters
// for width 8, bytes otherwise.
UdfNode* NewNode(DvdDisc* disc, int width, uint32_t nameLen, const void* name, uint32_t loc, uint32_t len,
                 uint8_t type, uint32_t perm, int8_t cgms, int8_t pSysType)
{
    uint32_t bytes = width == 8 ? 2 * nameLen : nameLen;
    // Empty, odd or over-long names would wrap the one-byte length and compare only in part.
    if (nameLen == 0 || (bytes & 1) || bytes > 2 * kMaxNameChars) {
        fprintf(stderr, "Invalid name length(id len=%u)\n", bytes);
        return nullptr;
    }
    UdfNode* node = static_cast<UdfNode*>(calloc(1, sizeof(UdfNode)));
    if (!node) {
        fprintf(stderr, "No enough memory for leaf node\n");
        return nullptr;
    }
    node->id = static_cast<uint8_t*>(malloc(bytes));
    if (!node->id) {
        fprintf(stderr, "No enough memory for name ID(id len=%ld)\n", static_cast<long>(bytes));
        free(node);
        return nullptr;
    }
    memcpy16(node->id, name, width, nameLen);
    node->id_len = static_cast<uint8_t>(bytes);
    node->loc = loc;
    node->off9660 = loc;
    node->len = len;
    node->type = type;
    node->perm = perm;
    node->cgms = cgms;
    node->pSysType = pSysType;
    // LayoutTree expects exactly 1 on a file outside any ring, and works out a folder's count
    // itself once its children are known.
    node->lnkCnt = type == kNodeDirectory ? 0 : 1;
    node->time = time(nullptr);
    if (type == kNodeDirectory)
        disc->dirCount++;
    else
        disc->fileCount++;
    return node;
}

// Links a new node at its sorted place among dir's children and returns null for a duplicate name
// or a failed allocation, with the list unchanged. With children A and C, adding D finds C smaller
// and appends at once; adding B scans from the start and stops at C with prev on A.
UdfNode* InsertNode(DvdDisc* disc, UdfNode* dir, int width, uint32_t nameLen, const void* name, uint32_t loc,
                    uint32_t len, uint8_t type, uint32_t perm, int8_t cgms, int8_t pSysType)
{
    UdfNode* prev = nullptr;
    UdfNode* at = dir->child;
    // Names arriving in order (a parsed folder) go to the end: the last child is compared
    // first, found through the slot's hint when it still names this folder's tail.
    if (at) {
        // The hint is used only for the same folder and only while its node has no sibling;
        // otherwise the walk starts at the first child.
        UdfNode* last = disc->insertDir == dir && disc->insertTail && !disc->insertTail->sibling ? disc->insertTail : at;
        while (last->sibling)
            last = last->sibling;
        disc->insertDir = dir;
        disc->insertTail = last;
        // An equal name must not take this shortcut: it falls through to the scan below, which
        // reports the duplicate.
        if (CompareName(last->id, last->id_len, name, width, nameLen) < 0) {
            prev = last;
            at = nullptr;
        }
    }
    for (; at; prev = at, at = at->sibling) {
        int c = CompareName(at->id, at->id_len, name, width, nameLen);
        if (c == 0) {
            fprintf(stderr, "The two files have the same name\n");
            return nullptr;
        }
        if (c > 0)
            break;
    }
    UdfNode* node = NewNode(disc, width, nameLen, name, loc, len, type, perm, cgms, pSysType);
    if (!node) {
        std::vector<char> text(width == 8 ? nameLen + 1 : nameLen / 2 + 1);
        if (width == 8)
            memcpy(text.data(), name, nameLen);
        else
            Name16To8(text.data(), static_cast<const uint8_t*>(name), nameLen / 2);
        text.back() = 0;
        fprintf(stderr, "[ERROR][io/udfaccess/cfg::InsertNode] fail to insert node: %s, skip it\n", text.data());
        return nullptr;
    }
    node->sibling = at;
    if (prev)
        prev->sibling = node;
    else
        dir->child = node;
    // A null at means the node became the last child, so the hint moves to it. After an insert in
    // the middle, the hint set above still names the true tail.
    if (!at) {
        disc->insertDir = dir;
        disc->insertTail = node;
    }
    return node;
}

// The list is sorted by exact bytes but matched with case folded, so the search cannot stop early.
// If two names differ only in case, the first in sorted order is returned.
UdfNode* FindNode(UdfNode* dir, const char* name)
{
    for (UdfNode* at = dir->child; at; at = at->sibling)
        if (foldedEquals(at, name))
            return at;
    return nullptr;
}

// Returns what RemoveNode needs to unlink the match: the folder itself with *first at 1 when the
// match is its first child, otherwise the sibling before it with *first at 0. On null, *first
// carries no meaning.
UdfNode* FindPrevNode(UdfNode* dir, const char* name, int* first)
{
    UdfNode* prev = dir;
    *first = 1;
    for (UdfNode* at = dir->child; at; prev = at, at = at->sibling) {
        if (foldedEquals(at, name))
            return prev;
        *first = 0;
    }
    return nullptr;
}

// Takes the pair that FindPrevNode produced. Returns 0 when the node is gone or there was none,
// and 1 when it still has children and was kept. Only the sibling list is repaired, so a node in a
// link ring must leave it through RemoveLink first.
int RemoveNode(DvdDisc* disc, UdfNode* prev, int first)
{
    UdfNode* node = first ? prev->child : prev->sibling;
    if (!node)
        return 0;
    if (node->child) {
        fprintf(stderr, "The Node has subdirectory\n");
        return 1;
    }
    if (first)
        prev->child = node->sibling;
    else
        prev->sibling = node->sibling;
    // InsertNode reads through the hint, so it must not outlive the node it points to.
    if (disc->insertTail == node || disc->insertDir == node) {
        disc->insertDir = nullptr;
        disc->insertTail = nullptr;
    }
    // Counted as NewNode counts: every node that is not a folder is a file.
    if (node->type == kNodeDirectory)
        disc->dirCount--;
    else
        disc->fileCount--;
    free(node->id);
    free(node);
    return 0;
}

// Frees the node, the siblings after it and everything below them. Ring links are not followed, so
// each name is freed once, through its place in the tree. The disc's counts are not adjusted.
void FreeNode(UdfNode* node)
{
    // Siblings and children alike go on one work list: a folder of 10,000 entries or a deep
    // tree costs no stack.
    std::vector<UdfNode*> work;
    if (node)
        work.push_back(node);
    while (!work.empty()) {
        UdfNode* n = work.back();
        work.pop_back();
        // Child and sibling are read before the node holding them is freed.
        if (n->child)
            work.push_back(n->child);
        if (n->sibling)
            work.push_back(n->sibling);
        free(n->id);
        free(n);
    }
}

// Only the array is released; the nodes it lists belong to the tree.
void FreeDirList(DvdDisc* disc)
{
    delete[] disc->dirList;
    disc->dirList = nullptr;
}

// The root is part of DvdDisc, so only its name is freed. Its pointers are cleared, which makes a
// second call harmless. The file and folder counts stay as they were until CreateRoot sets them.
void FreeTree(DvdDisc* disc)
{
    FreeNode(disc->rootNode.child);
    FreeNode(disc->rootNode.sibling);
    free(disc->rootNode.id);
    disc->rootNode.id = nullptr;
    disc->rootNode.id_len = 0;
    disc->rootNode.child = nullptr;
    disc->rootNode.sibling = nullptr;
    disc->insertDir = nullptr;
    disc->insertTail = nullptr;
    // The shared File Entries named nodes of the tree just freed.
    disc->shareRings.clear();
    FreeDirList(disc);
}

namespace {

// The member of node's ring that leads to node, and the ring's size; null when the ring does
// not close within kMaxLinkCount members. Rings are walked by their links, never by a count a
// node carries: a count read from the disc may say anything.
UdfNode* ringBefore(UdfNode* node, uint32_t* members)
{
    UdfNode* before = node;
    uint32_t n = 1;
    // For a ring A, B, C entered at A, the walk passes B and C and returns C with 3 members. The
    // count limit also ends the walk when the links loop without ever coming back to node.
    while (before->nextLink != node) {
        before = before->nextLink;
        if (!before || ++n > kMaxLinkCount)
            return nullptr;
    }
    *members = n;
    return before;
}

// Sets no limit on the walk, so the ring must already be known to close on node.
void setRingCount(UdfNode* node, uint32_t count)
{
    UdfNode* m = node;
    do {
        m->lnkCnt = count;
        m = m->nextLink;
    } while (m && m != node);
}

}  // namespace

// Gives 1 for a node outside any ring and -1 for a ring that does not close.
int RingMembers(UdfNode* node)
{
    if (!node->nextLink)
        return 1;
    uint32_t members = 0;
    return ringBefore(node, &members) ? static_cast<int>(members) : -1;
}

// Puts node into target's ring just before target, or starts a ring of two. node must not be in a
// ring already, since its nextLink is overwritten. Both failure checks come before the first
// change, so an error leaves both nodes as they were.
int AddLink(UdfNode* node, UdfNode* target)
{
    uint32_t members = 1;
    UdfNode* last = target;
    if (target->nextLink && !(last = ringBefore(target, &members))) {
        fprintf(stderr, " Insert error\n");
        return -1;
    }
    // The volume's readers take at most kMaxLinkCount names of one File Entry.
    if (members >= kMaxLinkCount) {
        fprintf(stderr, " Insert error\n");
        return -1;
    }
    last->nextLink = node;
    node->nextLink = target;
    // Exactly one member may be the owner, because LayoutTree gives a block to the ring only
    // there. An owner found among the other members keeps the role; otherwise target takes it. All
    // flags are cleared before the one is set.
    UdfNode* owner = target;
    for (UdfNode* m = target->nextLink; m != target; m = m->nextLink)
        if (m->linkOwner)
            owner = m;
    for (UdfNode* m = target->nextLink; m != target; m = m->nextLink)
        m->linkOwner = 0;
    target->linkOwner = 0;
    owner->linkOwner = 1;
    setRingCount(target, members + 1);
    // All names of a ring describe the same data, so node takes over target's addresses, size and
    // attributes, keeping its own name and place in the tree.
    node->entryLoc = target->entryLoc;
    node->loc = target->loc;
    node->len = target->len;
    node->off9660 = target->off9660;
    node->size9660 = target->size9660;
    node->type = target->type;
    node->perm = target->perm;
    node->cgms = target->cgms;
    node->pSysType = target->pSysType;
    node->time = target->time;
    return 0;
}

// Leaves the node in its folder as a plain file with a count of 1 and its addresses unchanged. A
// node outside any ring is a success with nothing done.
int RemoveLink(UdfNode* node)
{
    if (!node->nextLink)
        return 0;
    uint32_t members = 0;
    UdfNode* before = ringBefore(node, &members);
    if (!before) {
        fprintf(stderr, "Broken link ring\n");
        return -1;
    }
    UdfNode* after = node->nextLink;
    // A ring of one is not kept: the survivor loses its link and gets count 1, so LayoutTree
    // treats it as an ordinary file.
    if (members <= 2) {
        after->nextLink = nullptr;
        after->linkOwner = 0;
        after->lnkCnt = 1;
    } else {
        before->nextLink = after;
        // Ownership must pass on, or no member would be given a File Entry block at layout.
        if (node->linkOwner)
            after->linkOwner = 1;
        // Runs after before has been joined to after, so the walk goes round the shortened ring
        // without node.
        setRingCount(after, members - 1);
    }
    node->nextLink = nullptr;
    node->linkOwner = 0;
    node->lnkCnt = 1;
    return 0;
}

// Null text keeps an identifier that is already set and fills in a default only when the first
// byte is not 8, the mark for one byte per character. Text that is too long is refused before the
// buffer is touched. volumeIdText points into that buffer.
int SetVolumeId(DvdDisc* disc, const char* text)
{
    if (text) {
        size_t n = strlen(text);
        if (n > kMaxVolumeIdChars) {
            fprintf(stderr, "Volumn ID exceed 30 characters\n");
            return -1;
        }
        memset(disc->volumeId, 0, sizeof disc->volumeId);
        disc->volumeId[0] = 8;
        memcpy(disc->volumeId + 1, text, n);
    } else if (disc->volumeId[0] != 8) {
        memset(disc->volumeId, 0, sizeof disc->volumeId);
        disc->volumeId[0] = 8;
        memcpy(disc->volumeId + 1, "DEDEZIREDI", 10);
    }
    disc->volumeIdText = reinterpret_cast<const char*>(disc->volumeId + 1);
    return 0;
}

// 38 fixed bytes, one byte telling the character width, then the name, padded to a multiple of 4.
// A three-letter plain name gives 42, padded to 44; one wide character in it doubles the name to 6
// bytes and gives 45, padded to 48.
uint32_t FidLength(const UdfNode* node)
{
    uint32_t chars = node->id_len / 2u;
    uint32_t idBytes = 1 + (NameIsWide(node->id, node->id_len) ? 2 * chars : chars);
    return roundUp(38 + idBytes, 4);
}

// 33 fixed bytes plus the identifier, made even, then the optional extra. A 12-character
// identifier gives 45, padded to 46, and 52 with the extra.
uint32_t IsoRecordLength(const UdfNode* node, const std::string& identifier)
{
    uint32_t n = 33 + static_cast<uint32_t>(identifier.size());
    return roundUp(n, 2) + (node->cgms >= 0 ? kIsoCgmsExtra : 0);
}

// A record may not cross a block boundary. With 2048-byte blocks, a 34-byte record at 2030 would
// end at 2064, so it moves to 2048 and pos becomes 2082; at 2014 it ends exactly on the boundary
// and stays. The return value is where the record starts.
uint32_t IsoPlaceRecord(uint32_t* pos, uint32_t length)
{
    if (*pos % kBlockSize + length > kBlockSize)
        *pos = roundUp(*pos, kBlockSize);
    uint32_t at = *pos;
    *pos += length;
    return at;
}

// Runs the records through IsoPlaceRecord in order: the folder itself, its parent, then the
// children, so gaps at block ends are included. The total is not rounded to whole blocks. parent
// is read unconditionally, so the root needs one too.
uint32_t IsoDirectoryBytes(const UdfNode* dir, const UdfNode* parent)
{
    uint32_t pos = 0;
    IsoPlaceRecord(&pos, kIsoSelfRecord + (dir->cgms >= 0 ? kIsoCgmsExtra : 0));
    IsoPlaceRecord(&pos, kIsoSelfRecord + (parent->cgms >= 0 ? kIsoCgmsExtra : 0));
    std::vector<std::string> ids = IsoIdentifiers(dir);
    size_t i = 0;
    // Identifiers are matched to children by position, so ids must hold one for each child in
    // sibling order.
    for (const UdfNode* c = dir->child; c; c = c->sibling)
        IsoPlaceRecord(&pos, IsoRecordLength(c, ids[i++]));
    return pos;
}

// Rebuilds the folder list and the size of one path table. dirCount is replaced by the number of
// folders actually reached from the root.
int SortPath(DvdDisc* disc)
{
    // Breadth first from the root with children in their sorted order is path-table order;
    // each folder is named by its identifier in its parent's records.
    std::vector<UdfNode*> order;
    std::vector<size_t> idBytes;
    order.push_back(&disc->rootNode);
    idBytes.push_back(0);
    // The list grows while it is being read, so it is walked by index and its size is checked
    // again on every round.
    for (size_t i = 0; i < order.size(); i++) {
        if (order.size() > kMaxDirectories) {
            fprintf(stderr, "Too many directories for the path tables\n");
            return -1;
        }
        std::vector<std::string> ids = IsoIdentifiers(order[i]);
        size_t k = 0;
        for (UdfNode* c = order[i]->child; c; c = c->sibling, k++)
            if (c->type == kNodeDirectory) {
                order.push_back(c);
                idBytes.push_back(ids[k].size());
            }
    }
    if (order.size() > kMaxDirectories) {
        fprintf(stderr, "Too many directories for the path tables\n");
        return -1;
    }
    FreeDirList(disc);
    disc->dirList = new (std::nothrow) UdfNode*[order.size()];
    if (!disc->dirList) {
        fprintf(stderr, "Memory isn't enough\n");
        return -1;
    }
    // The root's entry is 8 bytes, a one-byte name and a pad byte. A folder with an 8-character
    // identifier adds 16, one with 3 characters adds 11 padded to 12.
    uint32_t size = 10;
    for (size_t i = 0; i < order.size(); i++) {
        disc->dirList[i] = order[i];
        if (i > 0)
            size += roundUp(8 + static_cast<uint32_t>(idBytes[i]), 2);
    }
    disc->dirCount = static_cast<uint32_t>(order.size());
    disc->pathTableSize = size;
    fprintf(stderr, "path table size=%d\n", static_cast<int>(size));
    return 0;
}

void DumpTree(const UdfNode* node)
{
    // A node's sibling chain is printed first, then each member's children, last member
    // first, each after a rule; work items replace the recursion over siblings.
    struct Item {
        const UdfNode* node;
        bool chain;
    };
    std::vector<Item> work;
    if (node)
        work.push_back({node, true});
    while (!work.empty()) {
        Item it = work.back();
        work.pop_back();
        if (!it.chain) {
            fprintf(stderr, "----------------------------------------\n");
            if (it.node->child)
                work.push_back({it.node->child, true});
            continue;
        }
        for (const UdfNode* n = it.node; n; n = n->sibling) {
            fprintf(stderr, "id = ");
            PrintName16(n->id, n->id_len);
            fprintf(stderr, "id_len=%d entry loc=%x loc=%x len=%d type=%d \n", n->id_len, n->entryLoc, n->loc,
                    static_cast<int>(n->len), n->type);
            fprintf(stderr, "off9660=%x\n", n->off9660);
            time_t t = static_cast<time_t>(n->time);
            char when[32] = "";
            struct tm tmv;
            if (localtime_r(&t, &tmv))
                strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tmv);
            // Going through uint8_t prints a negative value as two hex digits, so -1 shows as ff
            // rather than ffffffff.
            fprintf(stderr, "Lnk Cnt=%i Perm=%x CGMS=%x pSysType=%x time=%s\n", static_cast<int>(n->lnkCnt), n->perm,
                    static_cast<unsigned>(static_cast<uint8_t>(n->cgms)),
                    static_cast<unsigned>(static_cast<uint8_t>(n->pSysType)), when);
        }
        // Children of the last member are dumped first: push the first member's last.
        std::vector<const UdfNode*> chain;
        for (const UdfNode* n = it.node; n; n = n->sibling)
            chain.push_back(n);
        // The work list is taken from its end, so pushing in sibling order brings the last member
        // out first.
        for (const UdfNode* n : chain)
            work.push_back({n, false});
    }
}

// Assigns addresses in absolute blocks with one running counter: descriptors, File Entries with
// folder identifiers, both path tables, then the ISO9660 records. Nothing is written here. On -1,
// nodes and disc fields may already hold new values.
int LayoutTree(DvdDisc* disc, const char* volumeId, bool checkFiles)
{
    // The File Set Descriptor at fsdLoc in the partition, its terminator, then the root's entry.
    if (disc->partitionStart < kLowestPartitionStart || disc->partitionStart > kPartitionStartBlock)
        disc->partitionStart = kPartitionStartBlock;
    uint32_t counter = disc->partitionStart + disc->fsdLoc + 2;
    disc->dirAreaOffset = 0;
    // Pre-order walk: a directory's File Entry and identifiers precede its children's.
    uint32_t dirs = 0;
    bool fits = WalkTree(&disc->rootNode, [&](UdfNode* node, UdfNode* parent) {
        if (node->type == kNodeDirectory) {
            if (++dirs > kMaxDirectories) {
                fprintf(stderr, "Too many directories for the path tables\n");
                return false;
            }
            // Kept relative to the start of the ISO9660 area, whose address is known only after
            // the walk and the path tables.
            node->off9660 = disc->dirAreaOffset;
            node->entryLoc = counter;
            node->loc = counter;
            counter++;
            uint32_t len = kUdfParentFid;
            for (const UdfNode* c = node->child; c; c = c->sibling)
                len += FidLength(c);
            node->len = len;
            node->size9660 = roundUp(IsoDirectoryBytes(node, parent), kBlockSize);
            // A folder takes one block for its entry plus whole blocks for its identifiers. With
            // 2048-byte blocks, an entry at 280 and 3000 bytes of identifiers fill 280 to 282, and
            // the next node starts at 283.
            counter += blocksOf(len);
            disc->dirAreaOffset += node->size9660 / kBlockSize;
            return true;
        }
        node->size9660 = node->len;
        if (!node->nextLink) {
            if (node->lnkCnt != 1)
                fprintf(stderr, "File Link Count error\n");
            // A wrong count is only reported; the file still gets its block. Ring members that are
            // not the owner take none, because the owner's turn fills in the address for all of
            // them.
            node->entryLoc = counter++;
        } else if (node->linkOwner) {
            // One File Entry for the ring, its count that of the names it has.
            int members = RingMembers(node);
            if (members < 0) {
                fprintf(stderr, "File Link Count error\n");
                return false;
            }
            UdfNode* m = node;
            do {
                m->entryLoc = counter;
                m->lnkCnt = static_cast<uint32_t>(members);
                m = m->nextLink;
            } while (m != node);
            counter++;
        }
        return true;
    });
    if (!fits)
        return -1;

    // Count: the file data's extent and each directory's link count.
    disc->maxVolume = 0;
    disc->minVolume = 0xFFFFFFFF;
    WalkTree(&disc->rootNode, [&](UdfNode* node, UdfNode*) {
        if (node->type == kNodeDirectory) {
            uint32_t subdirs = 0;
            for (const UdfNode* c = node->child; c; c = c->sibling)
                subdirs += c->type == kNodeDirectory;
            // One for the folder's own name in its parent and one for each subfolder, which refers
            // back to it: two subfolders give 3. Files do not count.
            node->lnkCnt = 1 + subdirs;
        } else if (node->len > 0) {
            // Empty files have no extent and take no part.
            uint64_t end = static_cast<uint64_t>(node->loc) + blocksOf(node->len);
            if (node->loc < disc->minVolume)
                disc->minVolume = node->loc;
            if (end > disc->maxVolume)
                disc->maxVolume = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
        }
        return true;
    });
    // The path tables start on an ECC block boundary. With 16 blocks to an ECC block, 290 becomes
    // 304.
    counter = roundUp(counter, kEccBlocks);
    fprintf(stderr, "No. of File = %i  No. of Directory =%i\n", static_cast<int>(disc->fileCount),
            static_cast<int>(disc->dirCount));
    fprintf(stderr, "Max. Volume = %i  Min. Volume =%i\n", static_cast<int>(disc->maxVolume),
            static_cast<int>(disc->minVolume));
    DumpTree(&disc->rootNode);
    fprintf(stderr, "SortPath\n");
    // Has to run before the tables are placed, since it sets the pathTableSize that decides how
    // many blocks each takes.
    if (SortPath(disc) < 0)
        return -1;

    disc->lPathLoc = counter;
    counter += blocksOf(disc->pathTableSize);
    disc->mPathLoc = counter;
    counter += blocksOf(disc->pathTableSize);
    fprintf(stderr, "L Path Table =LSN %i M Path Table =LSN %i\n", static_cast<int>(disc->lPathLoc),
            static_cast<int>(disc->mPathLoc));
    counter = roundUp(counter, kEccBlocks);
    disc->rootLoc9660 = counter;
    fprintf(stderr, "rootLoc9660=LSN %i\n", static_cast<int>(counter));

    // The ISO9660 directory records follow the root's block. The structure goes out in whole
    // ECC blocks, the last one zero-filled past its end: no file's data may lie in any of them.
    uint32_t areaEnd = disc->rootLoc9660 + disc->dirAreaOffset;
    uint64_t first = disc->partitionStart + disc->fsdLoc;
    uint64_t last = (static_cast<uint64_t>(areaEnd) + kEccBlocks - 1) / kEccBlocks * kEccBlocks;
    bool meetsFile = false;
    if (checkFiles)
        WalkTree(&disc->rootNode, [&](UdfNode* node, UdfNode*) {
            // Both ranges exclude their end, so a file starting exactly at last, or ending exactly
            // at first, does not collide.
            if (node->type == kNodeFile && node->len > 0 && node->loc < last &&
                first < static_cast<uint64_t>(node->loc) + blocksOf(node->len))
                meetsFile = true;
            return !meetsFile;
        });
    if (meetsFile) {
        fprintf(stderr, "Fatal Error: File Structure overlapped with the 1st file\n");
        return -1;
    }
    // Without files the volume still reaches the end of the directory area.
    disc->volumeSpaceSize = disc->maxVolume > areaEnd ? disc->maxVolume : areaEnd;
    disc->partitionLength = disc->volumeSpaceSize - disc->partitionStart;
    return SetVolumeId(disc, volumeId);
}

// Returns the first block past the structures, capped at the 32-bit limit. It relies on the
// addresses the nodes hold now, so it describes the tree before LayoutTree assigns new ones.
uint32_t StructureAreaEnd(DvdDisc* disc)
{
    // What the tree as read points at below its files: File Entries, identifiers, path tables
    // and the ISO9660 folders after the root's (sized as this layout sizes them).
    uint64_t end = 0;
    uint32_t isoBlocks = 0;
    WalkTree(&disc->rootNode, [&](UdfNode* node, UdfNode* parent) {
        end = std::max<uint64_t>(end, static_cast<uint64_t>(node->entryLoc) + 1);
        if (node->type == kNodeDirectory) {
            end = std::max<uint64_t>(end, static_cast<uint64_t>(node->loc) + blocksOf(node->len));
            isoBlocks += blocksOf(IsoDirectoryBytes(node, parent));
        }
        return true;
    });
    end = std::max<uint64_t>(end, static_cast<uint64_t>(disc->lPathLoc) + blocksOf(disc->pathTableSize));
    end = std::max<uint64_t>(end, static_cast<uint64_t>(disc->mPathLoc) + blocksOf(disc->pathTableSize));
    // A zero rootLoc9660 means there is no ISO9660 tree to include.
    if (disc->rootLoc9660)
        end = std::max<uint64_t>(end, static_cast<uint64_t>(disc->rootLoc9660) + isoBlocks);
    return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
}

// Appends to out without clearing it. The extents come in walk order and may repeat, since the
// names of a ring share one entry and one run of data; a caller that needs them sorted or merged
// has to do that.
void TreeExtents(DvdDisc* disc, std::vector<BlockExtent>* out)
{
    auto add = [&](uint64_t first, uint64_t blocks) {
        if (blocks == 0)
            return;
        // The end is exclusive and capped, so a sum past 32 bits does not wrap to a small block
        // number.
        uint64_t end = std::min<uint64_t>(first + blocks, 0xFFFFFFFFu);
        out->push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(end)});
    };
    uint32_t isoBlocks = 0;
    WalkTree(&disc->rootNode, [&](UdfNode* node, UdfNode* parent) {
        if (node->entryLoc)
            add(node->entryLoc, 1);
        // A folder's identifiers (UDF) or records (ISO9660); a file's data. (The root of an
        // ISO9660 tree has its records at rootLoc9660, below.)
        if (node->len && node->loc)
            add(node->loc, blocksOf(node->len));
        if (node->type == kNodeDirectory)
            isoBlocks += blocksOf(IsoDirectoryBytes(node, parent));
        return true;
    });
    // These are the two blocks LayoutTree reserves for the File Set Descriptor and its terminator.
    if (disc->fsFlags & 2)
        add(static_cast<uint64_t>(disc->partitionStart) + disc->fsdLoc, 2);
    add(disc->lPathLoc, blocksOf(disc->pathTableSize));
    add(disc->mPathLoc, blocksOf(disc->pathTableSize));
    // The recorded root size and the computed size of all folders can differ, so the larger one is
    // covered.
    if (disc->rootLoc9660)
        add(disc->rootLoc9660, std::max(isoBlocks, blocksOf(disc->rootSize9660)));
}

// Discards any partition start the disc held and uses the standard one, so the layout does not
// depend on what was read earlier. Writing begins only after the whole layout has succeeded.
int LayoutVolume(DvdDisc* disc, const char* volumeId)
{
    disc->partitionStart = kPartitionStartBlock;
    if (LayoutTree(disc, volumeId) < 0)
        return -1;
    return WriteVolumeStructures(disc);
}
