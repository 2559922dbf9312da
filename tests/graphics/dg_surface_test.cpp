// dg_surface_test.cpp: DirectGraphics surfaces: pitches, sizes and tile heights of linear,
// FELICS and block-mode surfaces at page-size codes 0 and 3, scaling at creation, bad input,
// invalid handles, re-description, closing, attributes, the CPU lock and its lock window,
// colour conversion and rectangle intersection.
#include "dg_fixture.h"
#include "dg_private.h"

#include "osd.h"
#include "platform.h"
#include "pli.h"

#include <cstring>
#include <thread>

namespace {

using dgtest::count_of;
using dgtest::platform_log;
using dgtest::printed;

// Fields not set here stay zero, the memory addresses and the FELICS words included, so a test
// that needs one of them fills it in afterwards. Creation writes the adjusted size, pitch and
// addresses back into the same structure, so it holds the request before the call and the result
// after it.
SURFACEDESC describe(int32_t width, int32_t height, PIXEL_FORMAT format, int32_t mode)
{
    SURFACEDESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwWidth = width;
    desc.dwHeight = height;
    desc.pixelFormat = format;
    desc.storageMode = mode;
    return desc;
}

// Word n is the 32-bit register at 0xb801a500 + 4 * n. The lock test reads word 0 as the window's
// first address, word 4 (0xb801a510) as its last and word 8 (0xb801a520) as 0 while the lock is
// held and 1 once it is released.
uint32_t lock_window(int word)
{
    return *sim::platform_register(0xb801a500 + 4 * word);
}

// Each test has to close the surfaces it creates, because TearDown fails a test after which the
// pool still has a start address.
class Surface : public dgtest::DgTest {
protected:
    void TearDown() override
    {
        uintptr_t start;
        DG_POOL_ENTRY entries[1];
        // The count of 0 asks for no entries, as just the start address matters here. The check
        // comes before the base class's TearDown, so it sees the state the test itself left.
        dg_poolTable(entries, 0, &start);
        EXPECT_EQ(start, 0u) << "a test left pool memory behind";
        DgTest::TearDown();
    }
};

// For each row the same surface is checked from four sides: the record behind the handle, the
// descriptor written back, the getter functions and the text printed. The page-size code is set
// before creation because the height rounding and the alignment of block-mode surfaces follow from
// it.
TEST_F(Surface, LayoutOfEachStorageMode)
{
    struct Case {
        // The tile height of block mode is 8 << code lines: 8 at code 0 and 64 at code 3. A height
        // of 100 therefore becomes 104 or 128. Linear and FELICS heights are not rounded.
        uint32_t code;
        int32_t width, height;
        PIXEL_FORMAT format;
        int32_t mode;
        // Linear and FELICS lines are rounded up to 16 bytes: 101 pixels of one byte become 112,
        // and 100 pixels of two bytes become 208, a width of 104. Block-mode lines are rounded up
        // to 256 bytes: 720 pixels take 1440 bytes, so the pitch is 1536 and the width 768. The
        // size is this pitch times the rounded height, 1536 * 104 = 159744.
        int32_t pitch, descPitch, descWidth, descHeight, size;  // size: DG_GetSurfaceSize
        // The memory taken is rounded up to whole 4096-byte pages: 1440 * 480 = 691200 bytes need
        // 169 pages, 692224 bytes.
        uint32_t allocated;
    } cases[] = {
        {0, 720, 480, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, 1440, 1440, 720, 480, 691200, 692224},
        {0, 1024, 480, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR, 2048, 2048, 1024, 480, 983040, 983040},
        {0, 101, 3, PIXEL_FORMAT_RGB332, DG_STORAGE_LINEAR, 112, 112, 112, 3, 336, 4096},
        {0, 7, 7, PIXEL_FORMAT_ARGB8888, 7, 32, 32, 8, 7, 224, 4096},  // mode 7 is linear
        {0, 100, 40, PIXEL_FORMAT_ARGB4444, DG_STORAGE_FELICS, 208, 208, 104, 40, 8320, 12288},
        // Block mode: the DCU pitch and the descriptor's power-of-two pitch; the memory covers
        // what the descriptor addresses (104 x 2048), the size keeps the DCU pitch.
        {0, 720, 100, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, 1536, 2048, 768, 104, 159744, 212992},
        {3, 720, 100, PIXEL_FORMAT_RGB565, DG_STORAGE_BLOCK, 1536, 2048, 768, 128, 196608, 262144},
        {0, 64, 8, PIXEL_FORMAT_RGB332, DG_STORAGE_BLOCK, 256, 256, 256, 8, 2048, 4096},
        {3, 300, 65, PIXEL_FORMAT_ARGB8888, DG_STORAGE_BLOCK, 1280, 2048, 320, 128, 163840, 262144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format << " mode " << c.mode
                                        << " code " << c.code);
        dgtest::set_page_size_code(c.code);
        SURFACEDESC desc = describe(c.width, c.height, c.format, c.mode);
        DG_SURFACE_HANDLE s;
        std::string out = printed([&] { s = DG_CreateSurface(&desc); });
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->pitch, c.pitch);
        EXPECT_EQ(desc.lPitch, c.descPitch);
        EXPECT_EQ(desc.dwWidth, c.descWidth);
        EXPECT_EQ(desc.dwHeight, c.descHeight);
        // A mode above 2 is not refused but stored as linear, which the row with mode 7 relies on.
        EXPECT_EQ(desc.storageMode, c.mode > 2 ? DG_STORAGE_LINEAR : c.mode);
        EXPECT_EQ(s->allocationSize, c.allocated);
        int size = 0;
        EXPECT_EQ(DG_GetSurfaceSize(s, &size), S_OK);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(DG_GetSurfaceSpare(s), 0);
        EXPECT_EQ(DG_GetSurfaceAddress(s), desc.pVirtualAddress);
        EXPECT_EQ(s->bytesPerPixel, static_cast<uint32_t>(c.format == PIXEL_FORMAT_RGB332 ? 1 : c.format == PIXEL_FORMAT_ARGB8888 ? 4 : 2));
        if (c.mode == DG_STORAGE_BLOCK) {
            char line[32];
            // The message is looked for within the output rather than compared with all of it, so
            // other lines printed during creation do no harm.
            snprintf(line, sizeof line, "MIN_TILE_HEIGHT %d\n", 8 << c.code);
            EXPECT_NE(out.find(line), std::string::npos) << out;
            // Granule-aligned, so that a DCU entry names exactly this picture.
            EXPECT_EQ(desc.dwPhysicalAddress % (2048u << c.code), 0u);
        }
        // The physical address and the view name the same bytes.
        EXPECT_EQ(desc.pVirtualAddress - pli_getBaseAddress() -
                      (c.mode == DG_STORAGE_BLOCK ? 0x10000000 : 0x20000000),
                  desc.dwPhysicalAddress);
        SURFACEDESC copy{};
        EXPECT_EQ(DG_GetSurfaceDesc(s, &copy), S_OK);
        // Comparing every byte shows that creation gives the caller the same descriptor it keeps
        // in the surface's record.
        EXPECT_EQ(memcmp(&copy, &desc, sizeof desc), 0);
        // Both rectangles start out covering the adjusted size, not the size asked for, and the
        // destination rectangle starts switched off.
        EXPECT_TRUE(copy.srcRect.width == c.descWidth && copy.dstRect.height == c.descHeight && !copy.dstRectOn);
        EXPECT_EQ(DG_CloseSurface(s), S_OK);
    }
}

TEST_F(Surface, FelicsSurfaceSplitsItsMemoryInQuartersAndIsZeroed)
{
    SURFACEDESC desc = describe(128, 64, PIXEL_FORMAT_ARGB8888, DG_STORAGE_FELICS);
    // A non-zero pattern in the caller's words makes sure that the zeros found after creation were
    // written by it.
    memset(desc.felicsWords, 0xAB, sizeof desc.felicsWords);
    // Leave garbage where the surface will be, so that the zeroing shows.
    BYTE* probe = nullptr;
    // The block has exactly the size the surface will need, 128 * 4 * 64 = 32768 bytes. The
    // garbage proves something only if the allocator hands the freed range out again, so a change
    // to its placement could let this test pass without testing the zeroing.
    void* block = DG_allocGraphicMemory(32768, &probe, nullptr);
    memset(probe, 0x5A, 32768);
    DG_freeGraphicMemory(block);
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    ASSERT_NE(s, nullptr);
    uint32_t size = s->allocationSize;
    EXPECT_EQ(size, 32768u);
    // The four addresses lie a quarter of the allocation apart: offsets 0, 8192, 16384 and 24576.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(desc.dwCompressBitstreamBufferAddr[i], desc.dwPhysicalAddress + i * size / 4);
    for (uint32_t word : desc.felicsWords)
        EXPECT_EQ(word, 0u);
    for (uint32_t i = 0; i < size; ++i)
        ASSERT_EQ(desc.pVirtualAddress[i], 0) << i;
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

TEST_F(Surface, CreationScalesAndWritesTheDescriptorBack)
{
    // Each pair is denominator, then numerator, first for x and then for y. So 720 * 1280 / 720 =
    // 1280 and 480 * 720 / 480 = 720, and the pitch follows from the scaled width: 1280 * 2 =
    // 2560.
    OSD_SetScale(720, 1280, 480, 720);
    SURFACEDESC desc = describe(720, 480, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(desc.dwWidth, 1280);
    EXPECT_EQ(desc.dwHeight, 720);
    EXPECT_EQ(desc.lPitch, 2560);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

// Refused creations answer null and leave nothing behind: no record, no memory.
TEST_F(Surface, BadDescriptorsAreRefused)
{
    // The size check works on scaled values: a width of 100 at 1/1000 comes to 0. The last three
    // rows each pass a different limit. 0x7fffffff pixels of 4 bytes exceed a 32-bit pitch.
    // 0x20000001 pixels give 0x80000004 bytes, whose next power of two is 2^32. 0x10000 x 0x10000
    // has a pitch that fits, but needs 2^34 bytes in all.
    struct Case {
        const char* what;
        SURFACEDESC desc;
        int32_t xDen, xNum;
        const char* message;  // null: none expected
    } cases[] = {
        {"format 13", describe(16, 16, 13, 1), 1, 1, nullptr},
        {"format -1", describe(16, 16, -1, 0), 1, 1, nullptr},
        {"width 0", describe(0, 16, 1, 1), 1, 1, "invalid size"},
        {"negative height", describe(16, -4, 1, 0), 1, 1, "invalid size"},
        {"scaled to nothing", describe(100, 16, 1, 1), 1000, 1, "invalid size"},
        {"pitch beyond 32 bits", describe(0x7fffffff, 1, 2, 1), 1, 1, "too large"},
        {"block pitch power of two", describe(0x20000001, 1, 2, 0), 1, 1, "too large"},
        {"bytes beyond the allocators", describe(0x10000, 0x10000, 2, 1), 1, 1, "too large"},
    };
    size_t logBefore = platform_log().size();
    for (Case& c : cases) {
        OSD_SetScale(c.xDen, c.xNum, 1, 1);
        // The handle starts as a non-null value, so that a null afterwards can only have come from
        // the call.
        DG_SURFACE_HANDLE s = reinterpret_cast<DG_SURFACE_HANDLE>(1);
        std::string out = printed([&] { s = DG_CreateSurface(&c.desc); });
        EXPECT_EQ(s, nullptr) << c.what;
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        }
    }
    EXPECT_EQ(DG_CreateSurface(nullptr), nullptr);
    EXPECT_EQ(DG_CreateSurfaceFromMemory(nullptr), nullptr);
    // Only the log's part since the loop began is searched. No allocation entry in it means that
    // each descriptor was refused before memory was asked for, not given back after a failed
    // attempt.
    EXPECT_EQ(platform_log().substr(logBefore).find("alloc"), std::string::npos);

    // Must fit the pool: before any pool exists every surface is refused, block mode too.
    OSD_SetScale(1, 1, 1, 1);
    for (int32_t mode : {DG_STORAGE_LINEAR, DG_STORAGE_BLOCK}) {
        SURFACEDESC desc = describe(16, 16, PIXEL_FORMAT_RGB565, mode);
        std::string out = printed([&] { EXPECT_EQ(DG_CreateSurfaceEx(&desc, true, true), nullptr); });
        // Whatever is printed ahead of the first "DG_" is skipped, but from there on the output
        // must be this one message and nothing after it.
        EXPECT_EQ(out.substr(out.find("DG_")), "DG_CreateSurface: cache is not enough!\n");
    }
}

TEST_F(Surface, RefusedMemoryLeaksNothingAndTheNextCreationWorks)
{
    for (int32_t mode : {DG_STORAGE_LINEAR, DG_STORAGE_BLOCK}) {
        // Allocations stay refused until the call with 0 below, which has to come before the
        // second creation. Both storage modes are tried, since either must clean up after a
        // refusal.
        sim::platform_fail_allocations(1000);
        SURFACEDESC desc = describe(64, 64, PIXEL_FORMAT_RGB565, mode);
        std::string out = printed([&] { EXPECT_EQ(DG_CreateSurface(&desc), nullptr); });
        EXPECT_NE(out.find("DG_CreateSurface: graphic_malloc failed!\n"), std::string::npos) << out;
        sim::platform_fail_allocations(0);
        DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(DG_CloseSurface(s), S_OK);
    }
    // Everything given back: the driver holds no block of ours.
    std::string log = platform_log();
    // Refused requests are logged as allocations too, marked "no memory". Subtracting them leaves
    // the blocks really handed out, and each of those needs a matching free.
    EXPECT_EQ(count_of(log, "alloc 0x") - count_of(log, "no memory"), count_of(log, "free 0x"));
}

// Three kinds of bad handle go through every call: null, one that was valid until it was closed,
// and a pointer to unrelated memory. A handle therefore has to be checked against the known
// surfaces, as its own memory cannot vouch for it.
TEST_F(Surface, InvalidHandlesAreRefusedWithoutReadingThem)
{
    SURFACEDESC desc = describe(16, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);
    DG_SURFACE_HANDLE closed = DG_CreateSurface(&desc);
    ASSERT_EQ(DG_CloseSurface(closed), S_OK);
    // A pointer to memory that is no surface: any field read would be garbage (or fault).
    static const uint64_t garbage[64] = {};
    DG_SURFACE_HANDLE foreign = reinterpret_cast<DG_SURFACE_HANDLE>(const_cast<uint64_t*>(garbage));
    for (DG_SURFACE_HANDLE bad : {static_cast<DG_SURFACE_HANDLE>(nullptr), closed, foreign}) {
        int size = 0;
        uint32_t key = 0;
        int value = 0;
        SURFACEDESC out{};
        std::string text = printed([&] {
            EXPECT_EQ(DG_CloseSurface(bad), E_FAIL);
            EXPECT_EQ(DG_GetSurfaceDesc(bad, &out), E_FAIL);
            EXPECT_EQ(DG_GetSurfaceAddress(bad), nullptr);
            EXPECT_EQ(DG_GetSurfaceSize(bad, &size), E_FAIL);
            // The failure value is -1 here because 0 is a valid answer: a freshly created surface
            // reports a spare of 0.
            EXPECT_EQ(DG_GetSurfaceSpare(bad), -1);
            EXPECT_EQ(DG_SurfaceAttribute(bad, 0, 1, &value), E_FAIL);
            EXPECT_EQ(DG_Lock(bad, 0, 0, 1, 1, 0), E_FAIL);
            EXPECT_EQ(DG_Unlock(bad), E_FAIL);
            EXPECT_EQ(DG_WaitComplete(bad), E_FAIL);
            EXPECT_EQ(DG_SetColorKey(bad, 1), E_FAIL);
            EXPECT_EQ(DG_GetColorKey(bad, &key), E_FAIL);
            EXPECT_EQ(DG_ModifySurface(bad, &desc), nullptr);
        });
        for (const char* message :
             {"DG_CloseSurface: Invalid handle!\n", "DG_GetColorKey: Invalid handle!\n", "DG_SurfaceAttribute: Invalid handle!\n",
              "DG_Lock: Invalid handleDes!\n", "DG_Unlock: Invalid handle!\n", "DG_WaitComplete: Invalid handleDes!\n",
              "DG_SetColorKey: Invalid handle!\n", "DG_ModifySurface: Invalid handle!\n"})
            EXPECT_NE(text.find(message), std::string::npos) << message;
    }
    // Null out-pointers of a valid surface.
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    EXPECT_EQ(DG_GetSurfaceDesc(s, nullptr), E_FAIL);
    EXPECT_EQ(DG_GetSurfaceSize(s, nullptr), E_FAIL);
    EXPECT_EQ(DG_SurfaceAttribute(s, 0, 5, nullptr), E_FAIL);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

// The second argument picks the side, 0 for source and 1 for destination. In the third, even
// numbers write and the next odd number reads: 0 and 1 the rectangle's switch, 2 and 3 the
// offset's switch, 4 and 5 the rectangle, 6 and 7 the offset.
TEST_F(Surface, AttributesReadAndWriteEachSide)
{
    SURFACEDESC desc = describe(64, 32, PIXEL_FORMAT_ARGB8888, DG_STORAGE_LINEAR);
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    ASSERT_NE(s, nullptr);
    for (int role : {0, 1}) {
        // Each side gets different values, so a write that lands on the wrong side shows up in the
        // descriptor below. The 2 stored for the destination also shows that a switch keeps the
        // number given and is not reduced to 1.
        int on = 1 + role, got = 0;
        DG_RECT rect{1 + role, 2, 3, 4}, gotRect{};
        DG_POINT offset{5, 6 + role}, gotOffset{};
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 0, &on), S_OK);
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 1, &got), S_OK);
        EXPECT_EQ(got, on);
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 2, &on), S_OK);
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 3, &got), S_OK);
        EXPECT_EQ(got, on);
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 4, &rect), S_OK);
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 5, &gotRect), S_OK);
        EXPECT_EQ(memcmp(&gotRect, &rect, sizeof rect), 0);
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 6, &offset), S_OK);
        EXPECT_EQ(DG_SurfaceAttribute(s, role, 7, &gotOffset), S_OK);
        EXPECT_EQ(memcmp(&gotOffset, &offset, sizeof offset), 0);
    }
    SURFACEDESC d{};
    DG_GetSurfaceDesc(s, &d);
    EXPECT_TRUE(d.srcRectOn == 1 && d.dstRectOn == 2 && d.srcOffsetOn == 1 && d.dstOffsetOn == 2);
    EXPECT_TRUE(d.srcRect.x == 1 && d.dstRect.x == 2 && d.srcOffset.y == 6 && d.dstOffset.y == 7);
    int value = 9;
    EXPECT_EQ(DG_SurfaceAttribute(s, 0, 8, &value), E_FAIL);
    // An unknown side is answered with S_OK, unlike the unknown attribute 8 above, yet nothing is
    // stored. The comparison with the earlier descriptor proves that, so callers cannot take S_OK
    // as a sign that the side was valid.
    EXPECT_EQ(DG_SurfaceAttribute(s, 2, 0, &value), S_OK);
    SURFACEDESC after{};
    DG_GetSurfaceDesc(s, &after);
    EXPECT_EQ(memcmp(&after, &d, sizeof d), 0);
    uint32_t key = 0;
    EXPECT_EQ(DG_SetColorKey(s, 0xF81F), S_OK);
    EXPECT_EQ(DG_GetColorKey(s, &key), S_OK);
    EXPECT_EQ(key, 0xF81Fu);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

TEST_F(Surface, ModifyRedescribesGrowsOrRefusesWithTheOldSurfaceKept)
{
    SURFACEDESC desc = describe(100, 100, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    ASSERT_NE(s, nullptr);
    BYTE* memory = desc.pVirtualAddress;

    // Smaller: the same handle and memory, the new layout.
    SURFACEDESC smaller = describe(50, 60, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);
    EXPECT_EQ(DG_ModifySurface(s, &smaller), s);
    // 50 pixels of 2 bytes are 100 bytes, rounded up to 112, which makes the width 56.
    // Re-description follows the same rounding as creation and writes the result back to the
    // caller.
    EXPECT_EQ(smaller.lPitch, 112);
    EXPECT_EQ(smaller.dwWidth, 56);
    EXPECT_EQ(smaller.pVirtualAddress, memory);
    SURFACEDESC now{};
    DG_GetSurfaceDesc(s, &now);
    EXPECT_TRUE(now.dwWidth == 56 && now.dwHeight == 60 && now.lPitch == 112);

    // Refused: another format, another storage mode, a size of nothing. Nothing changes.
    for (SURFACEDESC wrong : {describe(50, 60, PIXEL_FORMAT_ARGB8888, 1), describe(50, 60, PIXEL_FORMAT_RGB565, 0),
                              describe(0, 60, PIXEL_FORMAT_RGB565, 1), describe(50, 60, 13, 1)}) {
        // The comparison covers the whole descriptor, so a refusal that came after some fields
        // were already changed would be caught as well.
        printed([&] { EXPECT_EQ(DG_ModifySurface(s, &wrong), nullptr); });
        SURFACEDESC kept{};
        DG_GetSurfaceDesc(s, &kept);
        EXPECT_EQ(memcmp(&kept, &now, sizeof now), 0);
    }

    // Larger: a new surface; the old handle is closed only once the new one exists.
    sim::platform_fail_allocations(1000);
    SURFACEDESC huge = describe(2000, 1200, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);  // beyond the pool
    printed([&] { EXPECT_EQ(DG_ModifySurface(s, &huge), nullptr); });
    sim::platform_fail_allocations(0);
    SURFACEDESC kept{};
    EXPECT_EQ(DG_GetSurfaceDesc(s, &kept), S_OK);
    EXPECT_EQ(kept.pVirtualAddress, memory);
    SURFACEDESC larger = describe(400, 300, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);
    DG_SURFACE_HANDLE grown = DG_ModifySurface(s, &larger);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(larger.lPitch, 800);
    // The new surface may get the record the old one had. The old handle is then valid again and
    // names the new surface; otherwise it must be refused. Callers go on with the returned handle
    // in either case.
    printed([&] { EXPECT_EQ(DG_GetSurfaceDesc(s, &kept), grown == s ? S_OK : E_FAIL); });
    EXPECT_EQ(DG_CloseSurface(grown), S_OK);
}

TEST_F(Surface, ModifyOfAFelicsSurfaceKeepsItsHandle)
{
    SURFACEDESC desc = describe(64, 64, PIXEL_FORMAT_ARGB8888, DG_STORAGE_FELICS);
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    ASSERT_NE(s, nullptr);
    // 30 pixels of 4 bytes take 120 bytes, rounded up to 128, so the width becomes 32. The
    // bitstream addresses set below are kept as the caller gives them, 0x100 apart, instead of
    // being spread over quarters of the memory as at creation.
    SURFACEDESC next = describe(30, 20, PIXEL_FORMAT_ARGB8888, DG_STORAGE_FELICS);
    for (uint32_t i = 0; i < 4; ++i)
        next.dwCompressBitstreamBufferAddr[i] = desc.dwPhysicalAddress + 0x100 * i;
    EXPECT_EQ(DG_ModifySurface(s, &next), s);
    SURFACEDESC now{};
    DG_GetSurfaceDesc(s, &now);
    EXPECT_TRUE(now.dwWidth == 32 && now.dwHeight == 20 && now.lPitch == 128);
    EXPECT_EQ(now.dwCompressBitstreamBufferAddr[3], desc.dwPhysicalAddress + 0x300);
    // More than the memory holds: refused, nothing changed. 128 x 100 is fewer pixels than the
    // 16384 bytes, but its lines need 51200.
    for (auto [w, h] : {std::pair{200, 100}, std::pair{128, 100}, std::pair{64, 65}}) {
        // The limit is pitch times height against the memory held, 64 * 4 * 64 = 16384 bytes. The
        // 64 x 65 case needs 16640, just one line too many.
        SURFACEDESC oversized = describe(w, h, PIXEL_FORMAT_ARGB8888, DG_STORAGE_FELICS);
        std::string out = printed([&] { EXPECT_EQ(DG_ModifySurface(s, &oversized), nullptr); });
        EXPECT_NE(out.find("exceeds the surface's 16384 bytes"), std::string::npos) << out;
        SURFACEDESC kept{};
        DG_GetSurfaceDesc(s, &kept);
        EXPECT_EQ(memcmp(&kept, &now, sizeof now), 0) << w << " x " << h;
    }
    // Exactly 16384 bytes are accepted although the surface is described as 32 x 20 by now: the
    // limit is the memory it was created with, not its current size.
    SURFACEDESC whole = describe(64, 64, PIXEL_FORMAT_ARGB8888, DG_STORAGE_FELICS);
    EXPECT_EQ(DG_ModifySurface(s, &whole), s);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

TEST_F(Surface, SurfaceOverCallerMemoryAllocatesAndFreesNothing)
{
    BYTE* uncached = nullptr;
    uint32_t physical = 0;
    void* block = pli_allocContinuousMemoryMesg("caller", 65536, &uncached, &physical);
    ASSERT_NE(block, nullptr);
    size_t logBefore = platform_log().size();
    OSD_SetScale(2, 1, 2, 1);  // not applied here
    // Linear mode is asked for, but a surface over caller memory is always described as block
    // mode. 100 pixels of 2 bytes give a pitch of 256 and a width of 128, and 20 lines round up to
    // 24. Had the scale of 1/2 been applied, the size would have started from 50 x 10.
    SURFACEDESC desc = describe(100, 20, PIXEL_FORMAT_RGB565, 1);
    desc.pVirtualAddress = uncached;
    desc.dwPhysicalAddress = physical;
    DG_SURFACE_HANDLE s;
    printed([&] { s = DG_CreateSurfaceFromMemory(&desc); });
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(desc.storageMode, DG_STORAGE_BLOCK);
    EXPECT_TRUE(desc.dwWidth == 128 && desc.dwHeight == 24 && desc.lPitch == 256);
    EXPECT_EQ(s->bytesPerPixel, 2u);
    EXPECT_EQ(DG_GetSurfaceAddress(s), uncached);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
    // An empty log since before the creation shows that closing released only the surface's
    // record. The memory is still the caller's, who frees it on the next line.
    EXPECT_EQ(platform_log().substr(logBefore), "");
    pli_freeContinuousMemory("caller", block);

    SURFACEDESC none = describe(100, 20, PIXEL_FORMAT_RGB565, 0);
    std::string out = printed([&] { EXPECT_EQ(DG_CreateSurfaceFromMemory(&none), nullptr); });
    EXPECT_NE(out.find("no memory given"), std::string::npos);
}

TEST_F(Surface, ThreadedLockWritesTheLockWindowAndPairsOnOneThread)
{
    SURFACEDESC desc = describe(720, 480, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(DG_Lock(s, 10, 10, 5, 5, 0), S_OK);
    // The field reads 0 while the lock is held, so a zero in it must not be taken to mean
    // unlocked.
    EXPECT_EQ(s->locked.load(), 0);
    // The window covers the whole surface in full 4096-byte pages, whatever rectangle was passed
    // to DG_Lock. The start is rounded down, the end is rounded up and is inclusive: with a
    // page-aligned start, 691200 bytes end at offset 692223.
    EXPECT_EQ(lock_window(0), desc.dwPhysicalAddress & ~0xfffu);
    EXPECT_EQ(lock_window(4), ((desc.dwPhysicalAddress + 1440 * 480 + 0xfff) & ~0xfffu) - 1);
    EXPECT_EQ(lock_window(8), 0u);
    // This write has to come before desc is used to create the second surface, since that call
    // replaces the address in it.
    desc.pVirtualAddress[0] = 0x42;  // the CPU's to write now

    // A second lock on this thread, a lock of another thread, an unlock from another thread:
    // refused, never a deadlock.
    DG_SURFACE_HANDLE other = DG_CreateSurface(&desc);
    std::string out = printed([&] {
        EXPECT_EQ(DG_Lock(s, 0, 0, 1, 1, 0), E_FAIL);
        EXPECT_EQ(DG_Lock(other, 0, 0, 1, 1, 0), E_FAIL);
        // The thread is joined inside the lambda, so its messages are in the captured output and
        // both of its calls run while this thread still holds the lock.
        std::thread([&] {
            EXPECT_EQ(DG_Lock(other, 0, 0, 1, 1, 0), E_FAIL);  // the global mutex is held: time-out
            EXPECT_EQ(DG_Unlock(s), E_FAIL);
        }).join();
        EXPECT_EQ(DG_Unlock(other), E_FAIL);
        EXPECT_EQ(DG_CloseSurface(s), E_FAIL);  // locked by this thread
    });
    EXPECT_NE(out.find("DG_Lock: this thread holds a lock already!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DG_Lock: time-out waiting for the global lock!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DG_Unlock: the surface is not locked by this thread!\n"), std::string::npos) << out;

    EXPECT_EQ(DG_Unlock(s), S_OK);
    EXPECT_EQ(lock_window(8), 1u);
    printed([&] { EXPECT_EQ(DG_Unlock(s), E_FAIL); });  // unpaired
    // Free again for another thread.
    std::thread([&] {
        EXPECT_EQ(DG_Lock(other, 0, 0, 1, 1, 0), S_OK);
        EXPECT_EQ(DG_Unlock(other), S_OK);
    }).join();
    EXPECT_EQ(DG_CloseSurface(other), S_OK);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

// A surface outlives DG_UnInit: its handle can be locked again after DG_Init and is closed as
// usual. Only locking and taking slots are refused in between.
TEST_F(Surface, LockAndSlotsNeedDirectGraphicsStarted)
{
    SURFACEDESC desc = describe(16, 16, PIXEL_FORMAT_RGB565, DG_STORAGE_LINEAR);
    DG_SURFACE_HANDLE s = DG_CreateSurface(&desc);
    DG_UnInit();
    int slot = -1;
    std::string out = printed([&] {
        EXPECT_EQ(DG_Lock(s, 0, 0, 1, 1, 0), E_FAIL);
        EXPECT_EQ(DcuIdxTake(&slot), E_FAIL);
    });
    EXPECT_NE(out.find("not initialised"), std::string::npos);
    DG_Init();
    EXPECT_EQ(DG_Lock(s, 0, 0, 1, 1, 0), S_OK);
    EXPECT_EQ(DG_Unlock(s), S_OK);
    EXPECT_EQ(DG_CloseSurface(s), S_OK);
}

TEST_F(Surface, ThreadedDcuSlotsAreTakenOnceAndFreedOnce)
{
    int slots[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(DcuIdxTake(&slots[i]), S_OK);
        // The lowest free slot is handed out first, and slot i stands for DCU index 124 + i, so
        // the four slots cover 124 to 127.
        EXPECT_EQ(slots[i], i);
        DCU_SLOT_RECORD record{};
        EXPECT_EQ(DcuIdxQuery(i, &record), S_OK);
        EXPECT_EQ(record.index, 124u + i);
    }
    int fifth = -1;
    EXPECT_EQ(DcuIdxTake(&fifth), E_FAIL);
    EXPECT_EQ(DcuIdxFree(2), S_OK);
    EXPECT_EQ(DcuIdxFree(2), E_FAIL);  // a double free
    EXPECT_EQ(DcuIdxTake(&fifth), S_OK);
    EXPECT_EQ(fifth, 2);
    for (int bad : {-1, 4}) {
        DCU_SLOT_RECORD record;
        EXPECT_EQ(DcuIdxFree(bad), E_FAIL);
        EXPECT_EQ(DcuIdxQuery(bad, &record), E_FAIL);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(DcuIdxFree(i), S_OK);
    // Many threads at once: every slot goes to exactly one taker.
    std::atomic<int> taken[4] = {};
    std::vector<std::thread> threads;
    // Eight threads compete for four slots and none gives its slot back, so four calls must fail.
    // A slot handed out twice would count 2, and one left over would count 0.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            int slot;
            if (DcuIdxTake(&slot) == S_OK)
                taken[slot]++;
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(taken[i].load(), 1);
        EXPECT_EQ(DcuIdxFree(i), S_OK);
    }
}

// Channels are widened and narrowed by shifting alone. RGB332 0xFF unpacks to 0xE0, 0xE0 and 0xC0,
// which pack into RGB565 as 0xE000 + 0x0700 + 0x0018 = 0xE718, not 0xFFFF. A source without alpha
// counts as opaque, as the first row shows, and an unknown format gives 0.
TEST(DgColor, ConvertColor)
{
    struct Case {
        PIXEL_FORMAT from;
        uint32_t color;
        PIXEL_FORMAT to;
        uint32_t expected;
    } cases[] = {
        {1, 0xF800, 2, 0xFFF80000},
        {2, 0x80FF0000, 7, 0xFC00},
        {2, 0x12345678, 4, 0},
        {5, 0x12, 5, 0x12},  // equal formats: unchanged
        {6, 0x12, 1, 0},     // no channels to unpack
        {1, 0x1234, 13, 0},
        {0, 0xFF, 1, 0xE718},            // RGB332 white: the channels are not rescaled
        {7, 0xFFFF, 3, 0xF8F8F880},      // ARGB1555 to RGBA8888
        {8, 0x8421, 12, 0x4218},         // ARGB4444 to RGBA4444
        {11, 0xFFFF, 2, 0x80F8F8F8},     // RGBA5551: its alpha bit unpacks to 0x80
        {2, 0xFF102030, 11, 0x110D},     // ... and packs from 0x80 and up
        {12, 0x1234, 8, 0x4123},
        {3, 0x11223344, 0, 0x04},
        {2, 0x00E0C0A0, 0, 0xFA},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DG_ConvertColor(c.from, c.color, c.to), c.expected)
            << c.from << " " << std::hex << c.color << " " << std::dec << c.to;
}

TEST(DgColor, IntersectRect)
{
    // Rectangles are x, y, width, height. An empty rectangle inside the other keeps its position,
    // while separate or touching ones give all zeros, so emptiness is told by the width or height
    // and not by the position. In the last row 0x7ffffff8 + 100 passes the 32-bit range, so right
    // edges have to be computed in a wider type.
    struct Case {
        DG_RECT a, b, expected;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
        {{0, 0, 10, 10}, {20, 20, 5, 5}, {0, 0, 0, 0}},
        {{0, 0, 10, 10}, {10, 0, 5, 5}, {0, 0, 0, 0}},  // touching is no overlap
        {{-5, -5, 10, 10}, {0, 0, 10, 10}, {0, 0, 5, 5}},
        {{3, 3, 0, 4}, {0, 0, 10, 10}, {3, 3, 0, 4}},   // an empty input gives width 0
        {{0x7ffffff0, 0, 0x7fffffff, 1}, {0x7ffffff8, 0, 100, 1}, {0x7ffffff8, 0, 100, 1}},  // edges beyond int32
    };
    for (const Case& c : cases) {
        // The nines show that all four fields are written, also when there is no overlap.
        DG_RECT out{9, 9, 9, 9};
        EXPECT_EQ(DG_IntersectRect(&out, &c.a, &c.b), &out);
        EXPECT_TRUE(out.x == c.expected.x && out.y == c.expected.y && out.width == c.expected.width &&
                    out.height == c.expected.height)
            << out.x << "," << out.y << "," << out.width << "," << out.height;
    }
}

}  // namespace
