// screen_test.cpp: the simulated video firmware's screen, driven by the display procedures
// directly: objects of three planes in several formats (block layout, palette, FELICS, key,
// window alpha) composed into PNG files that the test reads with its own decoder and compares
// with its own composition; palettes copied during 3131; regions outside memory drawn magenta.
// Then DirectGraphics' display windows and palettes on that screen: the procedures they send,
// clipping, refusals, releases, and the firmware's faults.
#include "bounds.h"
#include "dg_fixture.h"
#include "felics_encode.h"
#include "png_read.h"

#include "dg_display.h"
#include "dg_private.h"
#include "pli.h"
#include "rpc_agents.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"

#include "rpc_link.h"  // sim/models/
#include "screen.h"    // sim/models/

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dgtest {
namespace {


// Takes over the reply and frees it once its first four bytes are copied out, so a caller passes
// each reply here once and must not touch it afterwards. A null or failed reply gives 0, which is
// no object id: show stops on it.
HRESULT first_word(void* reply)
{
    EXPECT_NE(reply, nullptr);
    if (!reply || rpcStubFailed(reply))
        return 0;
    HRESULT word;
    std::memcpy(&word, reply, sizeof word);
    free(reply);
    return word;
}

// Channels are 0 to 255 but held in 32 bits, so compose can multiply a channel by an alpha without
// a cast. The order r, g, b, a matters because pixel_of fills the struct by position.
struct Rgb {
    uint32_t r, g, b, a;
};

// Repeats the value's bits downwards until eight are filled, so that full scale stays full scale.
// With 5 bits the shifts are 3 and -2: 31 gives 248 | 7 = 255 and 16 gives 128 | 4 = 132. With 6
// bits they are 2 and -4. The value must fit in the given number of bits.
uint32_t widen(uint32_t v, int bits)
{
    uint32_t out = 0;
    for (int at = 8 - bits; at > -bits; at -= bits)
        out |= at >= 0 ? v << at : v >> -at;
    return out & 0xff;
}

// One object as the test shows it and composes it.
struct Shown {
    // Planes are composed from 0 to 2, so a higher number covers a lower one.
    int plane;
    int32_t x, y, w, h;
    // pixel_of reads 7 as four bytes of ARGB8888, 4 as two bytes of RGB565 and other codes as a
    // one-byte index into palette_.
    int format;  // video colour format
    // Compared with the raw pixel value before it is turned into colours; -1 means no key.
    int32_t key;
    // linear 0 means block layout. palette counts from 0, with 0xff for none. It is sent to the
    // firmware but not used by the test's own composition, which looks colours up in palette_
    // whatever the number.
    uint8_t alpha, linear, palette, felics;
    // sx and sy are the source origin in pixels, pitch is in bytes. In block layout pixel_of
    // ignores the pitch and steps 256 bytes a line.
    int32_t sx, sy, pitch;
    // Plain objects fill the first entry and leave the others zero; the FELICS object gives four
    // addresses, 0x1000 apart.
    uint32_t address[4];
    const uint8_t* memory;  // the bytes at address[0] (linear and block objects)
    bool outside;           // drawn magenta
};

// Shows objects through the firmware's procedures and checks the picture. show sends an object,
// and expect_screen waits for the PNG and compares it with what compose makes from the same Shown
// list. The list, palette_ and felics_ must therefore describe what the firmware was really given
// at that moment.
class ScreenThreaded : public DgTest {
protected:
    void SetUp() override
    {
        DgTest::SetUp();
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);
        initRPCProxy(registerReplyHandler(nullptr));
        sim::rpc::screen_set_size(screenW_, screenH_);
        // Each entry is opaque, so with indexed pixels only the window's alpha can blend. Green is
        // 255 - i, which makes all 256 entries different: entry 1 is 0xff07fe03 and entry 2 is
        // 0xff0efd06. A wrong index therefore shows up as a wrong colour.
        for (uint32_t i = 0; i < 256; ++i)
            palette_[i] = 0xff000000u | (i * 7 & 255) << 16 | (255 - i) << 8 | (i * 3 & 255);
    }
    void TearDown() override
    {
        sim::rpc::reset();
        EXPECT_EQ(deinitRPCProxy(), 1);
        DgTest::TearDown();
    }

    // Returns the address the test writes through and stores in phys the address the firmware is
    // given; both name the same block. The check is an EXPECT because a fatal assertion cannot be
    // used in a function that returns a value.
    BYTE* alloc(size_t size, uint32_t* phys)
    {
        BYTE* p = static_cast<BYTE*>(pli_allocContinuousMemoryMesg("screen", size, nullptr, phys));
        EXPECT_NE(p, nullptr);
        return p;
    }

    // Creates the object (3184) and configures it (3186) with the update byte given.
    void show(Shown& s, uint8_t update)
    {
        VIDEO_ARG_3184 create{};
        create.plane = static_cast<VIDEO_ENUM_18>(s.plane);
        create.rect = {uint16_t(s.x), uint16_t(s.y), uint16_t(s.w), uint16_t(s.h)};
        create.colorFormat = static_cast<VIDEO_ENUM_17>(s.format);
        int32_t id = first_word(VIDEO_RPC_VOUT_ToAgent_P3184_0(&create, &clnt_));
        ASSERT_GT(id, 0);
        VIDEO_ARG_3186 a{};
        a.plane = create.plane;
        // 3186 carries the id in one byte, while 3184 answers with a full word.
        a.objectId = uint8_t(id);
        a.rect = create.rect;
        a.colorFormat = create.colorFormat;
        a.key = s.key;
        a.alpha = s.alpha;
        a.linear = static_cast<VIDEO_ENUM_20>(s.linear);
        a.palette = s.palette;
        a.felics = s.felics;
        // The four entries share one origin and one pitch; only the addresses differ.
        for (int i = 0; i < 4; ++i) {
            a.x[i] = uint16_t(s.sx);
            a.y[i] = uint16_t(s.sy);
            a.pitch[i] = uint16_t(s.pitch);
            a.address[i] = int32_t(s.address[i]);
        }
        // Objects shown with 0 wait for a later call with 1, so a test can build several objects
        // and get a single picture of them.
        a.update = update;
        EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3186_0(&a, &clnt_)), S_OK);
        // Ids are kept in the order of the show calls, so ids_[1] belongs to the second object
        // shown.
        ids_.push_back(id);
    }

    // i and j count from the window's top left corner, and sx and sy are added here. The caller
    // must skip the pixel when keyed comes back true, as the colour returned is then still the
    // key's own.
    Rgb pixel_of(const Shown& s, int32_t i, int32_t j, bool* keyed) const
    {
        *keyed = false;
        // FELICS pixels come from the planes before encoding, not from memory, which is null for
        // them. They are opaque and return before the key is looked at.
        if (s.felics) {
            size_t k = size_t(s.sy + j) * felicsW_ + size_t(s.sx + i);
            return {felics_[0][k], felics_[1][k], felics_[2][k], 255};
        }
        int bpp = s.format == 7 ? 4 : s.format == 4 ? 2 : 1;
        int32_t pitch = s.linear ? s.pitch : 256;
        // Cleared first because only one, two or four bytes are copied in. On a little-endian
        // machine these are the low bytes, so v is the pixel value itself.
        uint32_t v = 0;
        std::memcpy(&v, s.memory + (s.sy + j) * pitch + (s.sx + i) * bpp, size_t(bpp));
        *keyed = s.key != -1 && v == uint32_t(s.key);
        switch (s.format) {
        // The value 0x0842 splits into red 1, green 2 and blue 2, which widen to 8, 8 and 16.
        case 4: return {widen(v >> 11, 5), widen(v >> 5 & 63, 6), widen(v & 31, 5), 255};
        case 7: return {v >> 16 & 255, v >> 8 & 255, v & 255, v >> 24};
        default: {
            uint32_t c = palette_[v];
            return {c >> 16 & 255, c >> 8 & 255, c & 255, c >> 24};
        }
        }
    }

    // The expected picture as packed RGB bytes, starting from black. Planes go from the bottom up,
    // and objects of one plane in list order, so where two overlap the later one is blended over
    // the earlier.
    std::vector<uint8_t> compose(const std::vector<Shown>& shown) const
    {
        std::vector<uint8_t> rgb(screenW_ * screenH_ * 3, 0);
        for (int plane = 0; plane < 3; ++plane)
            for (const Shown& s : shown) {
                if (s.plane != plane)
                    continue;
                for (int32_t j = 0; j < s.h; ++j)
                    for (int32_t i = 0; i < s.w; ++i) {
                        int32_t x = s.x + i, y = s.y + j;
                        // Objects may hang over the right and bottom edges and lose what lies
                        // outside. The FELICS object at (150, 110), 20 x 12 on a 160 x 120 screen,
                        // loses 10 columns and 2 rows. The left and top need no test, since
                        // positions travel as unsigned 16-bit values.
                        if (x >= int32_t(screenW_) || y >= int32_t(screenH_))
                            continue;
                        // Set by pixel_of alone. An object drawn magenta never calls it, so the
                        // test below must look at outside before keyed.
                        bool keyed;
                        Rgb c = s.outside ? Rgb{255, 0, 255, 255} : pixel_of(s, i, j, &keyed);
                        if (!s.outside && keyed)
                            continue;
                        // Pixel alpha times window alpha, rounded down: 0x40 under a window alpha
                        // of 0x80 gives 64 * 128 / 255 = 32. Magenta ignores both and covers
                        // fully.
                        uint32_t a = c.a * (s.outside ? 255 : s.alpha) / 255;
                        uint8_t* d = &rgb[(size_t(y) * screenW_ + size_t(x)) * 3];
                        // Adding 127 rounds to the nearest value. Channel 101 over 0 at alpha 128
                        // gives (12928 + 127) / 255 = 51, where plain division would give 50. The
                        // two weights add up to 255, so the result cannot pass 255. The picture is
                        // compared byte for byte, so this rounding must match the firmware's.
                        d[0] = uint8_t((c.r * a + d[0] * (255 - a) + 127) / 255);
                        d[1] = uint8_t((c.g * a + d[1] * (255 - a) + 127) / 255);
                        d[2] = uint8_t((c.b * a + d[2] * (255 - a) + 127) / 255);
                    }
            }
        return rgb;
    }

    // name is the file the newest picture must have, so this also checks how many frames were
    // written: an extra or missing frame changes the path before any pixel is compared.
    void expect_screen(const std::string& name, const std::vector<Shown>& shown)
    {
        std::string path = sim::sim_dir() + "/screen/" + name;
        EXPECT_EQ(sim::rpc::screen_settle(), path);
        // pngcheck is a second opinion on the file's structure and is used only where it is
        // installed; the comparison below does not depend on it.
        if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
            std::string command = "pngcheck -q '" + path + "' >/dev/null";
            EXPECT_EQ(std::system(command.c_str()), 0) << path;
        }
        testpng::Picture picture;
        std::string why;
        ASSERT_TRUE(testpng::read(path, &picture, &why)) << why;
        // The sizes must be known to match before the loop, which indexes the decoded bytes by the
        // length of the expected ones.
        ASSERT_EQ(picture.width, screenW_);
        ASSERT_EQ(picture.height, screenH_);
        std::vector<uint8_t> want = compose(shown);
        size_t differ = 0, first = 0;
        // Counts every differing byte but keeps the position of the first: !differ++ is true only
        // while the count is still zero, and && leaves the count alone for equal bytes.
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != picture.rgb[i] && !differ++)
                first = i;
        // first is a byte index, three to a pixel. On the 160-wide screen byte 1000 is pixel 333,
        // printed as (13, 2).
        EXPECT_EQ(differ, 0u) << "first at pixel (" << first / 3 % screenW_ << ", " << first / 3 / screenW_ << ")";
    }

    const CLNT_STRUCT clnt_ = prepareCLNT(3, 100, 0);
    uint32_t screenW_ = 160, screenH_ = 120;
    // The colours pixel_of uses for indexed pixels. A test that uploads others must change this
    // array as well before it compares.
    uint32_t palette_[256];
    // Red, green and blue planes with one byte per pixel, felicsW_ bytes to a line.
    std::vector<uint8_t> felics_[3];
    uint32_t felicsW_ = 30, felicsH_ = 20;
    std::vector<int32_t> ids_;
};

// Six objects are composed in one frame, then one of them is deleted to force a second. They cover
// both layouts, three pixel formats, FELICS, a key, pixel and window alpha, and an address in no
// memory.
TEST_F(ScreenThreaded, PlanesFormatsKeysAndAlphaComposeIntoThePicture)
{
    // Palette 1: copied during the call; the caller's block may go right after.
    uint32_t palettePhys;
    BYTE* colours = alloc(1024, &palettePhys);
    std::memcpy(colours, palette_, 1024);
    VIDEO_ARG_3131 p{1, int32_t(palettePhys)};
    ASSERT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3131_0(&p, &clnt_)), S_OK);
    // Cleared after the reply has come back but before the colours are read from the firmware and
    // before anything is drawn. If 3131 only remembered the address, the next check would find
    // zeros.
    std::memset(colours, 0, 1024);
    EXPECT_EQ(sim::rpc::screen_palette_colours(1), std::vector<uint32_t>(palette_, palette_ + 256));

    uint32_t phys[5];
    BYTE* background = alloc(320 * screenH_, &phys[0]);  // RGB565, linear
    BYTE* argb = alloc(160 * 30, &phys[1]);               // ARGB8888 40 x 30
    BYTE* indexed = alloc(16 * 16, &phys[2]);             // one byte per pixel
    BYTE* block = alloc(256 * 12, &phys[3]);              // RGB565 in block layout (pitch 200 -> 256)
    BYTE* felics = alloc(4 * 0x1000, &phys[4]);
    for (uint32_t i = 0; i < 320 * screenH_; ++i)
        background[i] = uint8_t(i * 37 >> 3);
    for (uint32_t i = 0; i < 160 * 30; i += 4) {
        // Every fifth pixel is the key. The rows are 40 pixels long, so the keyed pixels form
        // vertical stripes. For the rest the top byte cycles through alpha 0, 0x40, 0x80 and 0xc0,
        // while the shift keeps the mixed colour in the lower 24 bits.
        uint32_t v = (i / 4 % 5 == 0) ? 0x12345678u : 0x40000000u * (i / 4 % 4) | i * 2654435761u >> 8;
        std::memcpy(argb + i, &v, 4);
    }
    // 11 is odd, so the 256 bytes take every value once and the whole palette is looked up.
    for (uint32_t i = 0; i < 256; ++i)
        indexed[i] = uint8_t(i * 11);
    // The shift binds before the exclusive or, so the line number, at 256 bytes a line, is mixed
    // into each byte. Lines then differ, and reading at a pitch of 200 instead of 256 would change
    // the picture.
    for (uint32_t i = 0; i < 256 * 12; ++i)
        block[i] = uint8_t(i ^ i >> 8);
    // The three planes rise at different rates across (3, 4 and 5 a pixel), so swapped channels
    // would be noticed. Each encoded plane must fit in its own 0x1000 bytes, because the addresses
    // are that far apart.
    for (int c = 0; c < 3; ++c) {
        felics_[c].resize(felicsW_ * felicsH_);
        for (size_t k = 0; k < felics_[c].size(); ++k)
            felics_[c][k] = uint8_t(k % felicsW_ * (3 + c) + k / felicsW_ * 5);
        std::vector<uint8_t> b = testfelics::encode_buffer(felicsW_, felicsH_, felics_[c]);
        ASSERT_LE(b.size(), 0x1000u);
        std::memcpy(felics + c * 0x1000, b.data(), b.size());
    }

    // Source areas are offset from the corner where possible, so that a lost origin shows: the
    // ARGB window of 38 x 28 starts at (2, 2) in a 40 x 30 picture and ends exactly at its edges.
    std::vector<Shown> shown = {
        {0, 0, 0, int32_t(screenW_), int32_t(screenH_), 4, -1, 0xff, 1, 0xff, 0, 0, 0, 320, {phys[0]}, background, false},
        {1, 20, 10, 38, 28, 7, 0x12345678, 0x80, 1, 0xff, 0, 2, 2, 160, {phys[1]}, argb, false},
        {1, 100, 50, 16, 16, 2, -1, 0xff, 1, 1, 0, 0, 0, 16, {phys[2]}, indexed, false},
        {2, 0, 100, 40, 10, 4, -1, 0xff, 0, 0xff, 0, 30, 1, 200, {phys[3]}, block, false},
        {2, 150, 110, 20, 12, 4, -1, 0xc0, 1, 0xff, 1, 5, 3, 32,
         {phys[4], phys[4] + 0x1000, phys[4] + 0x2000, phys[4] + 0x3000}, nullptr, false},
        {2, 60, 60, 8, 8, 4, -1, 0xff, 1, 0xff, 0, 0, 0, 16, {0x0fff0000u}, nullptr, true},
    };
    // Only the last object carries the update byte, so the first picture already holds all six.
    for (size_t i = 0; i < shown.size(); ++i)
        show(shown[i], i + 1 == shown.size() ? 1 : 0);
    expect_screen("000001.png", shown);
    EXPECT_EQ(sim::rpc::screen_faults(), 1u);  // the region in no memory

    // Deleting the ARGB object with the update byte shows the screen without it.
    VIDEO_ARG_3187 remove{VIDEO_ENUM_18(1), uint16_t(ids_[1]), 1};
    ASSERT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3187_0(&remove, &clnt_)), S_OK);
    shown.erase(shown.begin() + 1);
    expect_screen("000002.png", shown);
    std::ifstream log(sim::sim_dir() + "/log/screen.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("drawn magenta"), std::string::npos);
    EXPECT_NE(text.str().find("000002.png"), std::string::npos);
}

// A palette takes 256 colours of four bytes, 1024 in all, so an address 512 bytes before the end
// of its block is refused although it lies in memory. Palette 0 must still be all zeros
// afterwards: a refused call copies nothing, not even the part that was readable.
TEST_F(ScreenThreaded, PalettesOutsideMemoryOrTheFourIndexesAreRefused)
{
    uint32_t phys;
    alloc(0x2000, &phys);
    // The last 512 bytes of a block, an index beyond the four, an address in no block.
    VIDEO_ARG_3131 cases[] = {{0, int32_t(phys + 0x2000 - 512)}, {4, int32_t(phys)}, {0, 0x0fff0000}};
    for (VIDEO_ARG_3131& p : cases)
        EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3131_0(&p, &clnt_)), E_FAIL) << int(p.index);
    EXPECT_EQ(sim::rpc::screen_palette_colours(0), std::vector<uint32_t>(256, 0));
}

using sim::rpc::Message;
using sim::rpc::Processor;

// Here objects are made through DirectGraphics' display calls instead of by show. Tests take a
// mark, make a call and compare the requests since the mark with the expected list. Windows and
// surfaces made by the helpers are recorded for TearDown.
class DisplayThreaded : public ScreenThreaded {
protected:
    void SetUp() override
    {
        ScreenThreaded::SetUp();
        // Changed after the base set-up, which has already given the firmware the smaller size, so
        // the new size has to be sent again.
        screenW_ = 720;
        screenH_ = 480;
        sim::rpc::screen_set_size(screenW_, screenH_);
    }
    // Runs while the procedures can still be sent, since releasing a shown window sends one.
    // Windows go before the surfaces they show. Results are ignored: a test may have released a
    // handle itself, or the same handle may be listed twice after being handed out again.
    void TearDown() override
    {
        for (DG_WINDOW_HANDLE w : windows_)
            printed([&] { DG_ReleaseDisplayHandleNoUpdate(w); });
        for (DG_SURFACE_HANDLE s : surfaces_)
            printed([&] { DG_CloseSurface(s); });
        for (int id = 1; id <= 4; ++id)
            DG_FreePalette(id);
        ScreenThreaded::TearDown();
    }

    DG_SURFACE_HANDLE create(int32_t width, int32_t height, PIXEL_FORMAT format, int32_t mode = DG_STORAGE_LINEAR)
    {
        SURFACEDESC desc{};
        desc.dwWidth = width;
        desc.dwHeight = height;
        desc.pixelFormat = format;
        desc.storageMode = mode;
        DG_SURFACE_HANDLE s = nullptr;
        printed([&] { s = DG_CreateSurface(&desc); });
        EXPECT_NE(s, nullptr);
        surfaces_.push_back(s);
        return s;
    }

    DG_WINDOW_HANDLE window(int plane = 0)
    {
        DG_WINDOW_HANDLE w = DG_AllocDisplayHandle(plane);
        EXPECT_NE(w, -1);
        windows_.push_back(w);
        return w;
    }

    // The video requests since the mark, as (procedure, update byte) pairs.
    std::vector<Message> since(size_t mark) const
    {
        std::vector<Message> all = sim::rpc::requests(Processor::Video);
        // A mark beyond the end of the list gives an empty result instead of an invalid range.
        return std::vector<Message>(all.begin() + long(std::min(mark, all.size())), all.end());
    }
    size_t mark() const { return sim::rpc::requests(Processor::Video).size(); }

    // Reduces requests to what most tests compare. A message without an update field, such as
    // 3184, is shown as -1, which keeps it apart from one whose update byte is 0.
    static std::vector<std::pair<uint32_t, int64_t>> calls(const std::vector<Message>& ms)
    {
        std::vector<std::pair<uint32_t, int64_t>> out;
        for (const Message& m : ms)
            out.emplace_back(m.procedure, m.field("update").value_or(-1));
        return out;
    }

    std::vector<DG_WINDOW_HANDLE> windows_;
    std::vector<DG_SURFACE_HANDLE> surfaces_;
};

using Calls = std::vector<std::pair<uint32_t, int64_t>>;

// A handle holds the plane from bit 28 up and a number from 1 to 16 below, so 0x10000001 is the
// first window of plane 1. Asking for a window's surface tells two cases apart: -1 for a valid
// window showing nothing, -2 for a handle outside the table.
TEST_F(DisplayThreaded, WindowHandlesComeFromThreePlanesOfSixteen)
{
    EXPECT_EQ(DG_GetDisplayHandle(), 1);
    for (int i = 2; i <= 16; ++i)
        EXPECT_EQ(DG_GetDisplayHandle(), i);
    EXPECT_EQ(DG_GetDisplayHandle(), -1);
    EXPECT_EQ(DG_AllocDisplayHandle(1), 0x10000001);
    EXPECT_EQ(DG_AllocDisplayHandle(3), -1);
    EXPECT_EQ(DG_GetDisplaySurface(1), -1);
    EXPECT_EQ(DG_GetDisplaySurface(0x30000001), -2);
    EXPECT_EQ(DG_GetDisplaySurface(17), -2);
    // Releasing frees a window once; a free window or one outside the table is refused.
    EXPECT_EQ(DG_ReleaseDisplayHandle(5), S_OK);
    EXPECT_EQ(DG_ReleaseDisplayHandle(5), E_FAIL);
    EXPECT_EQ(DG_ReleaseDisplayHandle(0), E_FAIL);
    EXPECT_EQ(DG_ReleaseDisplayHandle(0x30000001), E_FAIL);
    EXPECT_EQ(DG_ReleaseDisplayHandle(0x10000002), E_FAIL);
    // The sixteen windows of the plane were all taken, so the one released above is the only one
    // left to hand out.
    EXPECT_EQ(DG_GetDisplayHandle(), 5);
    EXPECT_EQ(DG_GetDisplayHandle(), -1);
    EXPECT_TRUE(since(0).empty());  // no object existed: nothing was sent
    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ(DG_ReleaseDisplayHandle(i), S_OK);
    EXPECT_EQ(DG_ReleaseDisplayHandle(0x10000001), S_OK);
}

TEST_F(DisplayThreaded, FirstShowCreatesConfiguresAndCompletesReShowConfiguresOnly)
{
    DG_SURFACE_HANDLE s = create(720, 480, PIXEL_FORMAT_RGB565);
    SURFACEDESC desc;
    ASSERT_EQ(DG_GetSurfaceDesc(s, &desc), S_OK);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 720; ++x) {
            uint16_t v = uint16_t(x * 91 + y * 7);
            // Lines are stepped by lPitch, not by the width, since the pitch is the surface's own.
            std::memcpy(desc.pVirtualAddress + y * desc.lPitch + x * 2, &v, 2);
        }
    DG_WINDOW_HANDLE w = window();
    EXPECT_EQ(DG_DisplayArea(w, 0, 0, 720, 480, s, 0, 0, 1, 255, 0, 0x842), S_OK);
    std::vector<Message> sent = since(0);
    // Only the completing call carries the update byte. With it on 3186 the picture could be drawn
    // before the new object was complete.
    ASSERT_EQ(calls(sent), (Calls{{3184, -1}, {3186, 0}, {3188, 1}}));
    EXPECT_EQ(sent[0].field("rect.width"), 720);
    EXPECT_EQ(sent[0].field("colorFormat"), 4);
    EXPECT_EQ(sent[0].field("key"), 0x842);
    EXPECT_EQ(sent[1].field("objectId"), 1);
    EXPECT_EQ(sent[1].field("alpha"), 255);
    EXPECT_EQ(sent[1].field("linear"), 1);
    EXPECT_EQ(sent[1].field("palette"), 0xff);
    EXPECT_EQ(sent[1].field("pitch[0]"), desc.lPitch);
    EXPECT_EQ(sent[1].field("address[0]"), desc.dwPhysicalAddress);
    EXPECT_EQ(sent[1].field("address[1]"), 0);
    EXPECT_EQ(DG_GetDisplaySurface(w), reinterpret_cast<intptr_t>(s));

    // The key is part of the expectation: any pixel of the pattern equal to 0x842 must come out
    // black.
    Shown whole{0, 0, 0, 720, 480, 4, 0x842, 0xff, 1, 0xff, 0, 0, 0, desc.lPitch, {desc.dwPhysicalAddress},
                desc.pVirtualAddress, false};
    expect_screen("000001.png", {whole});

    size_t m = mark();
    EXPECT_EQ(DG_DisplayArea(w, 0, 0, 720, 480, s, 0, 0, 1, 255, 0, 0x842), S_OK);
    // The window already has its object, so one configuration is enough, and now that call carries
    // the update byte itself.
    EXPECT_EQ(calls(since(m)), (Calls{{3186, 1}}));
    expect_screen("000001.png", {whole});  // the same picture: no new frame

    // Without the update byte: a new window sends all three, none marked.
    m = mark();
    EXPECT_EQ(DG_DisplayAreaNoUpdate(window(1), 10, 10, 20, 20, s, 0, 0, 0, 0, 2, 0), S_OK);
    EXPECT_EQ(calls(since(m)), (Calls{{3184, -1}, {3186, 0}, {3188, 0}}));
    EXPECT_EQ(sim::rpc::screen_settle(), sim::sim_dir() + "/screen/000001.png");
}

// The table gives the arguments and what must reach the firmware. A negative source origin moves
// the area instead: x 100, width 200 and sx -10 become x 110, width 190 and sx 0. The far edges
// are then cut to the surface: 720 columns from sx 100 become 620.
TEST_F(DisplayThreaded, PlacementAlphaAndKeyReachTheFirmwareAndBadAreasAreRefused)
{
    DG_SURFACE_HANDLE s = create(720, 480, PIXEL_FORMAT_ARGB8888);
    DG_SURFACE_HANDLE small = create(64, 32, PIXEL_FORMAT_RGB565);
    struct Case {
        const char* name;
        DG_SURFACE_HANDLE surface;
        int x, y, w, h, sx, sy, alphaMode, alpha, keyMode;
        // What 3184 and 3186 carry, or refused (nothing sent).
        bool refused;
        // The rows also fix the modes. Alpha mode 0 sends 0xff, mode 1 the given alpha with 0
        // raised to 1, and mode 2 sends 0. Key modes 0 and 1 send the key, mode 2 sends -1.
        int64_t rx, ry, rw, rh, rsx, rsy, ralpha, rkey;
    } cases[] = {
        {"installer's call", s, 0, 0, 720, 480, 0, 0, 1, 255, 0, false, 0, 0, 720, 480, 0, 0, 255, 0x842},
        {"negative sx moves the area right", s, 100, 0, 200, 50, -10, 0, 1, 9, 0, false, 110, 0, 190, 50, 0, 0, 9, 0x842},
        {"negative sy moves it down", s, 0, 40, 50, 60, 3, -25, 0, 9, 1, false, 0, 65, 50, 35, 3, 0, 0xff, 0x842},
        {"cut at the surface's right edge", s, 0, 0, 720, 480, 100, 0, 1, 0, 2, false, 0, 0, 620, 480, 100, 0, 1, -1},
        {"cut at the bottom of a small surface", small, 5, 6, 100, 100, 60, 20, 2, 77, 0, false, 5, 6, 4, 12, 60, 20, 0,
         0x842},
        {"negative x", s, -1, 0, 10, 10, 0, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
        {"negative y", s, 0, -5, 10, 10, 0, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
        {"empty width", s, 0, 0, 0, 10, 0, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
        {"source beyond the surface", small, 0, 0, 10, 10, 64, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
        {"clipped away by sx", s, 0, 0, 10, 10, -10, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
        {"beyond 16 bits", s, 65530, 0, 10, 10, 0, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
        {"x + width beyond int", s, INT32_MAX - 5, 0, 100, 10, 0, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
        {"y + height beyond int", s, 0, INT32_MAX, 10, INT32_MAX, 0, 0, 1, 255, 0, true, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window each time, so every accepted case sends the creating call too. The 13 cases
        // fit in the plane's 16 windows.
        DG_WINDOW_HANDLE w = window(2);
        size_t m = mark();
        HRESULT r = E_FAIL;
        printed([&] { r = DG_DisplayAreaNoUpdate(w, c.x, c.y, c.w, c.h, c.surface, c.sx, c.sy, c.alphaMode,
                                                 uint8_t(c.alpha), c.keyMode, 0x842); });
        std::vector<Message> sent = since(m);
        if (c.refused) {
            EXPECT_EQ(r, E_FAIL);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(r, S_OK);
        ASSERT_EQ(sent.size(), 3u);
        // Creation and configuration repeat the rectangle, alpha and key, and both must hold the
        // clipped values. The source origin is checked on 3186 and 3188 instead.
        for (const Message* msg : {&sent[0], &sent[1]}) {
            EXPECT_EQ(msg->field("plane"), 2);
            EXPECT_EQ(msg->field("rect.x"), c.rx);
            EXPECT_EQ(msg->field("rect.y"), c.ry);
            EXPECT_EQ(msg->field("rect.width"), c.rw);
            EXPECT_EQ(msg->field("rect.height"), c.rh);
            EXPECT_EQ(msg->field("alpha"), c.ralpha);
            EXPECT_EQ(msg->field("key"), c.rkey);
        }
        for (const Message* msg : {&sent[1], &sent[2]}) {
            EXPECT_EQ(msg->field("x[0]"), c.rsx);
            EXPECT_EQ(msg->field("y[0]"), c.rsy);
        }
    }
    // Handles outside the table, a free window and a closed surface are refused.
    DG_WINDOW_HANDLE freed = DG_GetDisplayHandle();
    ASSERT_EQ(DG_ReleaseDisplayHandle(freed), S_OK);
    size_t m = mark();
    for (DG_WINDOW_HANDLE w : {0, 17, 0x30000001, -1, freed}) {
        std::string out = printed([&] { EXPECT_EQ(DG_DisplayArea(w, 0, 0, 8, 8, s, 0, 0, 1, 255, 0, 0), E_FAIL); });
        EXPECT_EQ(out, "DG_DisplayArea: Invalid handleDes!\n");
    }
    EXPECT_EQ(printed([&] { EXPECT_EQ(DG_DisplayArea(window(), 0, 0, 8, 8, nullptr, 0, 0, 1, 255, 0, 0), E_FAIL); }),
              "DG_DisplayArea: Invalid handleDes!\n");
    EXPECT_TRUE(since(m).empty());
}

TEST_F(DisplayThreaded, ReleasingAndClosingDeleteTheObjectOnce)
{
    DG_SURFACE_HANDLE s = create(64, 32, PIXEL_FORMAT_RGB565);
    DG_WINDOW_HANDLE w = window();
    ASSERT_EQ(DG_DisplayArea(w, 0, 0, 64, 32, s, 0, 0, 1, 255, 2, 0), S_OK);
    size_t m = mark();
    EXPECT_EQ(DG_ReleaseDisplayHandle(w), S_OK);
    std::vector<Message> sent = since(m);
    ASSERT_EQ(calls(sent), (Calls{{3187, 1}}));
    EXPECT_EQ(sent[0].field("objectId"), 1);
    EXPECT_TRUE(sim::rpc::video_state().objects.empty());
    EXPECT_EQ(DG_ReleaseDisplayHandle(w), E_FAIL);

    // A window allocated but never shown is released without a call.
    m = mark();
    DG_WINDOW_HANDLE unshown = DG_GetDisplayHandle();
    EXPECT_EQ(DG_ReleaseDisplayHandleNoUpdate(unshown), S_OK);
    EXPECT_TRUE(since(m).empty());

    // Closing a shown surface deletes its object first; the window stays allocated and empty.
    DG_WINDOW_HANDLE again = window();
    DG_SURFACE_HANDLE other = create(32, 16, PIXEL_FORMAT_RGB565);
    ASSERT_EQ(DG_DisplayArea(again, 0, 0, 32, 16, other, 0, 0, 1, 255, 2, 0), S_OK);
    m = mark();
    // The surface just created is the last in the list. It is taken off before the close so that
    // TearDown does not close it again.
    surfaces_.pop_back();
    ASSERT_EQ(DG_CloseSurface(other), S_OK);
    EXPECT_EQ(calls(since(m)), (Calls{{3187, 1}}));
    EXPECT_TRUE(sim::rpc::video_state().objects.empty());
    EXPECT_EQ(DG_GetDisplaySurface(again), -1);

    // A close that fails (work still held in a sub-queue: the wait times out) keeps the
    // surface and leaves its window showing it.
    DG_SURFACE_HANDLE busy = create(32, 16, PIXEL_FORMAT_RGB565);
    ASSERT_EQ(DG_DisplayArea(again, 0, 0, 32, 16, busy, 0, 0, 1, 255, 2, 0), S_OK);
    // Marks work as pending by hand, with nothing queued that would ever clear it, so the close
    // waits until it times out. The bit has to be cleared again below before the surface can be
    // closed.
    busy->pendingSubQueues.fetch_or(1u << 15);
    m = mark();
    printed([&] { EXPECT_EQ(DG_CloseSurface(busy), E_FAIL); });
    EXPECT_TRUE(since(m).empty());
    EXPECT_EQ(sim::rpc::video_state().objects.size(), 1u);
    EXPECT_NE(DG_GetDisplaySurface(again), -1);
    busy->pendingSubQueues.fetch_and(~(1u << 15));
    surfaces_.pop_back();
    ASSERT_EQ(DG_CloseSurface(busy), S_OK);
    // Still counted from the mark before the failed close, so the two closes together delete the
    // object exactly once.
    EXPECT_EQ(calls(since(m)), (Calls{{3187, 1}}));
    EXPECT_TRUE(sim::rpc::video_state().objects.empty());
    EXPECT_EQ(DG_GetDisplaySurface(again), -1);
    m = mark();
    EXPECT_EQ(DG_ReleaseDisplayHandle(again), S_OK);
    EXPECT_TRUE(since(m).empty());
    // Shown again later, the window creates a new object.
    DG_WINDOW_HANDLE third = window();
    m = mark();
    ASSERT_EQ(DG_DisplayArea(third, 0, 0, 8, 8, s, 0, 0, 1, 255, 2, 0), S_OK);
    EXPECT_EQ(calls(since(m)), (Calls{{3184, -1}, {3186, 0}, {3188, 1}}));
}

// Ids count from 1 to 4 while the firmware's palettes count from 0, hence the id - 1 below. An
// upload replaces all 256 entries: 16 colours leave 240 zeros, 300 are cut to 256, and none at all
// clears the palette.
TEST_F(DisplayThreaded, PalettesAreAllocatedAndUploadedWithZerosAfterTheColours)
{
    EXPECT_EQ(DG_AllocPalette(), 1);
    EXPECT_EQ(DG_AllocPalette(), 2);
    EXPECT_EQ(DG_AllocPalette(), 3);
    EXPECT_EQ(DG_AllocPalette(), 4);
    EXPECT_EQ(DG_AllocPalette(), -1);
    EXPECT_EQ(DG_FreePalette(3), S_OK);
    EXPECT_EQ(DG_FreePalette(3), E_FAIL);
    EXPECT_EQ(DG_FreePalette(0), E_FAIL);
    EXPECT_EQ(DG_FreePalette(5), E_FAIL);
    EXPECT_EQ(DG_AllocPalette(), 3);

    std::vector<uint32_t> colours(300);
    for (size_t i = 0; i < colours.size(); ++i)
        colours[i] = 0xff000000u | uint32_t(i * 2654435761u >> 8);
    struct Case {
        int id, n;
    } cases[] = {{2, 16}, {4, 256}, {1, 300}, {3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ASSERT_EQ(DG_SetPalette(c.id, colours.data(), c.n), S_OK);
        std::vector<uint32_t> want(256, 0);
        std::copy(colours.begin(), colours.begin() + std::min(c.n, 256), want.begin());
        EXPECT_EQ(sim::rpc::screen_palette_colours(uint32_t(c.id - 1)), want);
    }
    size_t m = mark();
    EXPECT_EQ(DG_SetPalette(0, colours.data(), 4), E_FAIL);
    EXPECT_EQ(DG_SetPalette(5, colours.data(), 4), E_FAIL);
    EXPECT_EQ(DG_SetPalette(1, nullptr, 4), E_FAIL);
    EXPECT_EQ(DG_SetPalette(1, colours.data(), -1), E_FAIL);
    EXPECT_TRUE(since(m).empty());

    // An 8-bit surface through palette 2 on the screen.
    DG_SURFACE_HANDLE s = create(32, 16, PIXEL_FORMAT_8BIT);
    SURFACEDESC desc;
    ASSERT_EQ(DG_GetSurfaceDesc(s, &desc), S_OK);
    for (int i = 0; i < 16 * desc.lPitch; ++i)
        desc.pVirtualAddress[i] = uint8_t(i % 16);
    DG_WINDOW_HANDLE w = window();
    EXPECT_EQ(DG_SetDisplayPalette(w, 0), E_FAIL);
    EXPECT_EQ(DG_SetDisplayPalette(w, 5), E_FAIL);
    EXPECT_EQ(DG_SetDisplayPalette(0x30000001, 2), E_FAIL);
    ASSERT_EQ(DG_SetDisplayPalette(w, 2), S_OK);
    ASSERT_EQ(DG_DisplayArea(w, 100, 50, 32, 16, s, 0, 0, 0, 0, 2, 0), S_OK);
    // The composition looks colours up in palette_, so it must now hold what palette 2 was given
    // above: the first 16 colours, then zeros.
    std::copy(colours.begin(), colours.begin() + 16, palette_);
    std::fill(palette_ + 16, palette_ + 256, 0u);
    expect_screen("000001.png", {Shown{0, 100, 50, 32, 16, 2, -1, 0xff, 1, 1, 0, 0, 0, desc.lPitch,
                                     {desc.dwPhysicalAddress}, desc.pVirtualAddress, false}});
}

// Each case spoils one procedure, expects the call to fail, then removes the handler and repeats
// the call. For windows the repeat must send all three procedures again, which shows that a
// half-made object was not kept.
TEST_F(DisplayThreaded, FirmwareFaultsFailTheCallAndTheNextOneWorks)
{
    DG_SURFACE_HANDLE s = create(64, 32, PIXEL_FORMAT_RGB565);
    uint32_t colours[4] = {1, 2, 3, 4};
    ASSERT_EQ(DG_AllocPalette(), 1);
    using sim::rpc::Fault;
    struct Case {
        const char* name;
        int failingCall;  // 0: 3184, 1: 3186, 2: 3188 of a first show; 3: 3131
        Fault fault;
        bool minusOne;  // the firmware answers -1 instead of a fault
    } cases[] = {
        {"no reply to 3184", 0, Fault::Silence, false},   {"short reply to 3186", 1, Fault::ShortBody, false},
        {"huge reply to 3188", 2, Fault::HugeReply, false}, {"3184 creates nothing", 0, Fault::Silence, true},
        {"3186 answers -1", 1, Fault::Silence, true},       {"no reply to 3131", 3, Fault::Silence, false},
        {"3131 answers -1", 3, Fault::Silence, true},
    };
    const uint32_t procedures[] = {3184, 3186, 3188, 3131};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t procedure = procedures[c.failingCall];
        // The failing procedure answers -1, or its reply (a plausible one) gets the fault.
        sim::rpc::set_handler(Processor::Video, 100, procedure, [&](const Message&) {
            // An answer of -1 is a well-formed reply that reports failure. The other cases prepare
            // a believable reply and let the injected fault spoil it in transit, so the failure
            // comes from the fault and not from the value.
            if (c.minusOne)
                return std::optional<std::vector<uint8_t>>(sim::rpc::words({0xffffffffu}));
            sim::rpc::inject_fault(Processor::Video, c.fault);
            return std::optional<std::vector<uint8_t>>(sim::rpc::words({procedure == 3184 ? 7u : 0x10000000u}));
        });
        DG_WINDOW_HANDLE w = window();
        HRESULT r = S_OK;
        rpcSetReplyTimeout(300);  // a silent firmware is waited for briefly
        if (c.failingCall == 3)
            printed([&] { r = DG_SetPalette(1, colours, 4); });
        else
            printed([&] { r = DG_DisplayArea(w, 0, 0, 64, 32, s, 0, 0, 1, 255, 2, 0); });
        // Restored before the repeated call, which is expected to be answered and should not fail
        // on a slow machine.
        rpcSetReplyTimeout(test::kMustAnswerMs);
        EXPECT_EQ(r, E_FAIL);
        // The handler refers to this round's variables, so it must be gone before the round ends.
        sim::rpc::set_handler(Processor::Video, 100, procedure, nullptr);
        // The next call works: the window is shown from its creation, the palette copied.
        if (c.failingCall == 3) {
            EXPECT_EQ(DG_SetPalette(1, colours, 4), S_OK);
            EXPECT_EQ(sim::rpc::screen_palette_colours(0)[3], 4u);
        } else {
            size_t m = mark();
            EXPECT_EQ(DG_DisplayArea(w, 0, 0, 64, 32, s, 0, 0, 1, 255, 2, 0), S_OK);
            EXPECT_EQ(calls(since(m)), (Calls{{3184, -1}, {3186, 0}, {3188, 1}}));
        }
        EXPECT_EQ(DG_ReleaseDisplayHandle(w), S_OK);
        windows_.pop_back();
    }
    // Every object made was deleted again: none is left behind.
    EXPECT_TRUE(sim::rpc::video_state().objects.empty());
}

// 3186 has one byte for the id, where 300 would become 44 and name a different object. The object
// does exist by then, so it is deleted through 3187, whose field is wide enough, without the
// update byte because nothing was shown.
TEST_F(DisplayThreaded, AnObjectIdBeyondEightBitsIsDeletedAndRefused)
{
    DG_SURFACE_HANDLE s = create(64, 32, PIXEL_FORMAT_RGB565);
    sim::rpc::set_handler(Processor::Video, 100, 3184, [](const Message&) {
        return std::optional<std::vector<uint8_t>>(sim::rpc::words({300}));
    });
    DG_WINDOW_HANDLE w = window();
    size_t m = mark();
    HRESULT r;
    printed([&] { r = DG_DisplayArea(w, 0, 0, 64, 32, s, 0, 0, 1, 255, 2, 0); });
    EXPECT_EQ(r, E_FAIL);
    std::vector<Message> sent = since(m);
    ASSERT_EQ(calls(sent), (Calls{{3184, -1}, {3187, 0}}));
    EXPECT_EQ(sent[1].field("objectId"), 300);
    sim::rpc::set_handler(Processor::Video, 100, 3184, nullptr);
    EXPECT_EQ(DG_DisplayArea(w, 0, 0, 64, 32, s, 0, 0, 1, 255, 2, 0), S_OK);
}

// An object id that 3187 cannot carry (beyond 16 bits) is never cut to another window's id.
TEST_F(DisplayThreaded, AnObjectIdBeyondSixteenBitsDeletesNoOtherObject)
{
    DG_SURFACE_HANDLE s = create(64, 32, PIXEL_FORMAT_RGB565);
    ASSERT_EQ(DG_DisplayArea(window(), 0, 0, 64, 32, s, 0, 0, 1, 255, 2, 0), S_OK);  // object 1
    sim::rpc::set_handler(Processor::Video, 100, 3184, [](const Message&) {
        // Cut to 16 bits this is 1, the id of the object the first window is showing.
        return std::optional<std::vector<uint8_t>>(sim::rpc::words({0x10001}));
    });
    DG_WINDOW_HANDLE w = window();
    size_t m = mark();
    HRESULT r = S_OK;
    printed([&] { r = DG_DisplayArea(w, 0, 0, 64, 32, s, 0, 0, 1, 255, 2, 0); });
    sim::rpc::set_handler(Processor::Video, 100, 3184, nullptr);
    EXPECT_EQ(r, E_FAIL);
    // No 3187 may follow here, unlike for id 300: the deletion itself would hit the first window's
    // object.
    EXPECT_EQ(calls(since(m)), (Calls{{3184, -1}}));
    ASSERT_EQ(sim::rpc::video_state().objects.size(), 1u);
    EXPECT_EQ(sim::rpc::video_state().objects[0].id, 1u);
}

// A re-show the firmware refuses leaves its object showing the surface it showed: closing
// that surface still deletes the object first, closing the refused one sends nothing. A
// re-show that got no answer may show either surface: its object is deleted at once.
TEST_F(DisplayThreaded, ARefusedReShowKeepsTheShownSurfaceRecorded)
{
    DG_SURFACE_HANDLE shown = create(64, 32, PIXEL_FORMAT_RGB565);
    DG_SURFACE_HANDLE other = create(64, 32, PIXEL_FORMAT_RGB565);
    // Takes the surface off the TearDown list before closing it. The surface must have come from
    // create and still be listed.
    auto forget = [&](DG_SURFACE_HANDLE s) {
        surfaces_.erase(std::find(surfaces_.begin(), surfaces_.end(), s));
        return DG_CloseSurface(s);
    };
    DG_WINDOW_HANDLE w = window();
    ASSERT_EQ(DG_DisplayArea(w, 0, 0, 64, 32, shown, 0, 0, 1, 255, 2, 0), S_OK);
    sim::rpc::set_handler(Processor::Video, 100, 3186, [](const Message&) {
        return std::optional<std::vector<uint8_t>>(sim::rpc::words({0xffffffffu}));
    });
    HRESULT r = S_OK;
    printed([&] { r = DG_DisplayArea(w, 0, 0, 64, 32, other, 0, 0, 1, 255, 2, 0); });
    sim::rpc::set_handler(Processor::Video, 100, 3186, nullptr);
    EXPECT_EQ(r, E_FAIL);
    EXPECT_EQ(DG_GetDisplaySurface(w), reinterpret_cast<intptr_t>(shown));
    // One mark serves both closes: nothing may be sent for the refused surface, then one deletion
    // for the shown one.
    size_t m = mark();
    ASSERT_EQ(forget(other), S_OK);
    EXPECT_TRUE(since(m).empty());
    EXPECT_EQ(sim::rpc::video_state().objects.size(), 1u);
    ASSERT_EQ(forget(shown), S_OK);
    EXPECT_EQ(calls(since(m)), (Calls{{3187, 1}}));
    EXPECT_TRUE(sim::rpc::video_state().objects.empty());

    DG_SURFACE_HANDLE first = create(64, 32, PIXEL_FORMAT_RGB565);
    DG_SURFACE_HANDLE second = create(64, 32, PIXEL_FORMAT_RGB565);
    ASSERT_EQ(DG_DisplayArea(w, 0, 0, 64, 32, first, 0, 0, 1, 255, 2, 0), S_OK);
    sim::rpc::set_handler(Processor::Video, 100, 3186, [](const Message&) {
        sim::rpc::inject_fault(Processor::Video, sim::rpc::Fault::Silence);
        return std::optional<std::vector<uint8_t>>(sim::rpc::words({0x10000000u}));
    });
    rpcSetReplyTimeout(300);
    m = mark();
    printed([&] { r = DG_DisplayArea(w, 0, 0, 64, 32, second, 0, 0, 1, 255, 2, 0); });
    rpcSetReplyTimeout(test::kMustAnswerMs);
    sim::rpc::set_handler(Processor::Video, 100, 3186, nullptr);
    EXPECT_EQ(r, E_FAIL);
    // The deletion goes out even though the caller gets a failure. Without an answer the firmware
    // might be reading the second surface, and closing either one would then leave an object on
    // freed memory.
    EXPECT_EQ(calls(since(m)), (Calls{{3186, 1}, {3187, 0}}));
    EXPECT_EQ(DG_GetDisplaySurface(w), -1);
    EXPECT_TRUE(sim::rpc::video_state().objects.empty());
}

// The area is checked against the description the firmware is given: while another thread
// re-describes the shown surface in place (64 x 64 at 128-byte lines, or 512 x 8 at 1024-byte
// lines: the same 8 KiB), every configuration sent stays within the surface's memory.
TEST_F(DisplayThreaded, ReDescribingTheShownSurfaceNeverSendsAnAreaPastIt)
{
    DG_SURFACE_HANDLE s = create(64, 64, PIXEL_FORMAT_RGB565);
    SURFACEDESC desc;
    ASSERT_EQ(DG_GetSurfaceDesc(s, &desc), S_OK);
    ASSERT_EQ(desc.lPitch * desc.dwHeight, 8192);
    DG_WINDOW_HANDLE w = window();
    Redescriber redescriber(s, desc);
    const size_t m = mark();
    constexpr int kRounds = 400;
    int shown = 0, raced = 0;
    printed([&] {
        for (int round = 0; round < kRounds; ++round) {
            // Waits for the other thread to describe the surface again before each call, so every
            // round really runs beside a change. The count is checked at the end.
            raced += wait_for_more(redescriber.layouts) ? 1 : 0;
            shown += DG_DisplayAreaNoUpdate(w, 0, 0, 64, 64, s, 0, 0, 0, 0, 2, 0) == S_OK ? 1 : 0;
        }
    });
    redescriber.stop();
    // Both layouts can show something from (0, 0), so no call may fail: 64 x 64 is sent whole, 512
    // x 8 is cut to 8 lines.
    EXPECT_EQ(shown, kRounds);
    EXPECT_EQ(raced, kRounds);
    for (const Message& msg : since(m)) {
        if (msg.procedure != 3186)
            continue;
        const int64_t y = *msg.field("y[0]"), lines = *msg.field("rect.height"), pitch = *msg.field("pitch[0]");
        // The offset just past the last pixel. The first layout gives 63 * 128 + 128 = 8192,
        // exactly the surface, and the second 7 * 1024 + 128 = 7296. The height of one with the
        // pitch of the other would give 63 * 1024 + 128 = 64640.
        const int64_t end = (y + lines - 1) * pitch + (*msg.field("x[0]") + *msg.field("rect.width")) * 2;
        ASSERT_LE(end, 8192) << lines << " lines of " << pitch << " bytes";
        EXPECT_EQ(msg.field("address[0]"), desc.dwPhysicalAddress);
    }
}

}  // namespace
}  // namespace dgtest
