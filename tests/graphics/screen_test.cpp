// screen_test.cpp: the simulated video firmware's screen, driven by the display procedures
// directly: objects of three planes in several formats (block layout, palette, FELICS, key,
// window alpha) composed into PNG files that the test reads with its own decoder and compares
// with its own composition; palettes copied during 3131; regions outside memory drawn magenta.
#include "dg_fixture.h"
#include "felics_encode.h"
#include "png_read.h"

#include "pli.h"
#include "rpc_agents.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"

#include "rpc_link.h"  // sim/
#include "screen.h"    // sim/

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dgtest {
namespace {

constexpr uint32_t kScreenW = 160, kScreenH = 120;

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

struct Rgb {
    uint32_t r, g, b, a;
};

uint32_t widen(uint32_t v, int bits)
{
    uint32_t out = 0;
    for (int at = 8 - bits; at > -bits; at -= bits)
        out |= at >= 0 ? v << at : v >> -at;
    return out & 0xff;
}

// One object as the test shows it and composes it.
struct Shown {
    int plane;
    int32_t x, y, w, h;
    int format;  // video colour format
    int32_t key;
    uint8_t alpha, linear, palette, felics;
    int32_t sx, sy, pitch;
    uint32_t address[4];
    const uint8_t* memory;  // the bytes at address[0] (linear and block objects)
    bool outside;           // drawn magenta
};

class ScreenThreaded : public DgTest {
protected:
    void SetUp() override
    {
        DgTest::SetUp();
        sim::rpc::reset();
        rpcSetReplyTimeout(2000);
        initRPCProxy(registerReplyHandler(nullptr));
        sim::rpc::screen_set_size(kScreenW, kScreenH);
        for (uint32_t i = 0; i < 256; ++i)
            palette_[i] = 0xff000000u | (i * 7 & 255) << 16 | (255 - i) << 8 | (i * 3 & 255);
    }
    void TearDown() override
    {
        sim::rpc::reset();
        EXPECT_EQ(deinitRPCProxy(), 1);
        DgTest::TearDown();
    }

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
        a.objectId = uint8_t(id);
        a.rect = create.rect;
        a.colorFormat = create.colorFormat;
        a.key = s.key;
        a.alpha = s.alpha;
        a.linear = static_cast<VIDEO_ENUM_20>(s.linear);
        a.palette = s.palette;
        a.felics = s.felics;
        for (int i = 0; i < 4; ++i) {
            a.x[i] = uint16_t(s.sx);
            a.y[i] = uint16_t(s.sy);
            a.pitch[i] = uint16_t(s.pitch);
            a.address[i] = int32_t(s.address[i]);
        }
        a.update = update;
        EXPECT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3186_0(&a, &clnt_)), S_OK);
        ids_.push_back(id);
    }

    Rgb pixel_of(const Shown& s, int32_t i, int32_t j, bool* keyed) const
    {
        *keyed = false;
        if (s.felics) {
            size_t k = size_t(s.sy + j) * felicsW_ + size_t(s.sx + i);
            return {felics_[0][k], felics_[1][k], felics_[2][k], 255};
        }
        int bpp = s.format == 7 ? 4 : s.format == 4 ? 2 : 1;
        int32_t pitch = s.linear ? s.pitch : 256;
        uint32_t v = 0;
        std::memcpy(&v, s.memory + (s.sy + j) * pitch + (s.sx + i) * bpp, size_t(bpp));
        *keyed = s.key != -1 && v == uint32_t(s.key);
        switch (s.format) {
        case 4: return {widen(v >> 11, 5), widen(v >> 5 & 63, 6), widen(v & 31, 5), 255};
        case 7: return {v >> 16 & 255, v >> 8 & 255, v & 255, v >> 24};
        default: {
            uint32_t c = palette_[v];
            return {c >> 16 & 255, c >> 8 & 255, c & 255, c >> 24};
        }
        }
    }

    std::vector<uint8_t> compose(const std::vector<Shown>& shown) const
    {
        std::vector<uint8_t> rgb(kScreenW * kScreenH * 3, 0);
        for (int plane = 0; plane < 3; ++plane)
            for (const Shown& s : shown) {
                if (s.plane != plane)
                    continue;
                for (int32_t j = 0; j < s.h; ++j)
                    for (int32_t i = 0; i < s.w; ++i) {
                        int32_t x = s.x + i, y = s.y + j;
                        if (x >= int32_t(kScreenW) || y >= int32_t(kScreenH))
                            continue;
                        bool keyed;
                        Rgb c = s.outside ? Rgb{255, 0, 255, 255} : pixel_of(s, i, j, &keyed);
                        if (!s.outside && keyed)
                            continue;
                        uint32_t a = c.a * (s.outside ? 255 : s.alpha) / 255;
                        uint8_t* d = &rgb[(size_t(y) * kScreenW + size_t(x)) * 3];
                        d[0] = uint8_t((c.r * a + d[0] * (255 - a) + 127) / 255);
                        d[1] = uint8_t((c.g * a + d[1] * (255 - a) + 127) / 255);
                        d[2] = uint8_t((c.b * a + d[2] * (255 - a) + 127) / 255);
                    }
            }
        return rgb;
    }

    void expect_screen(const std::string& name, const std::vector<Shown>& shown)
    {
        std::string path = sim::sim_dir() + "/screen/" + name;
        EXPECT_EQ(sim::rpc::screen_last_file(), path);
        if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
            std::string command = "pngcheck -q '" + path + "' >/dev/null";
            EXPECT_EQ(std::system(command.c_str()), 0) << path;
        }
        testpng::Picture picture;
        std::string why;
        ASSERT_TRUE(testpng::read(path, &picture, &why)) << why;
        ASSERT_EQ(picture.width, kScreenW);
        ASSERT_EQ(picture.height, kScreenH);
        std::vector<uint8_t> want = compose(shown);
        size_t differ = 0, first = 0;
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != picture.rgb[i] && !differ++)
                first = i;
        EXPECT_EQ(differ, 0u) << "first at pixel (" << first / 3 % kScreenW << ", " << first / 3 / kScreenW << ")";
    }

    const CLNT_STRUCT clnt_ = prepareCLNT(3, 100, 0);
    uint32_t palette_[256];
    std::vector<uint8_t> felics_[3];
    uint32_t felicsW_ = 30, felicsH_ = 20;
    std::vector<int32_t> ids_;
};

TEST_F(ScreenThreaded, PlanesFormatsKeysAndAlphaComposeIntoThePicture)
{
    // Palette 1: copied during the call; the caller's block may go right after.
    uint32_t palettePhys;
    BYTE* colours = alloc(1024, &palettePhys);
    std::memcpy(colours, palette_, 1024);
    VIDEO_ARG_3131 p{1, int32_t(palettePhys)};
    ASSERT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3131_0(&p, &clnt_)), S_OK);
    std::memset(colours, 0, 1024);
    EXPECT_EQ(sim::rpc::screen_palette_colours(1), std::vector<uint32_t>(palette_, palette_ + 256));

    uint32_t phys[5];
    BYTE* background = alloc(320 * kScreenH, &phys[0]);  // RGB565, linear
    BYTE* argb = alloc(160 * 30, &phys[1]);               // ARGB8888 40 x 30
    BYTE* indexed = alloc(16 * 16, &phys[2]);             // one byte per pixel
    BYTE* block = alloc(256 * 12, &phys[3]);              // RGB565 in block layout (pitch 200 -> 256)
    BYTE* felics = alloc(4 * 0x1000, &phys[4]);
    for (uint32_t i = 0; i < 320 * kScreenH; ++i)
        background[i] = uint8_t(i * 37 >> 3);
    for (uint32_t i = 0; i < 160 * 30; i += 4) {
        uint32_t v = (i / 4 % 5 == 0) ? 0x12345678u : 0x40000000u * (i / 4 % 4) | i * 2654435761u >> 8;
        std::memcpy(argb + i, &v, 4);
    }
    for (uint32_t i = 0; i < 256; ++i)
        indexed[i] = uint8_t(i * 11);
    for (uint32_t i = 0; i < 256 * 12; ++i)
        block[i] = uint8_t(i ^ i >> 8);
    for (int c = 0; c < 3; ++c) {
        felics_[c].resize(felicsW_ * felicsH_);
        for (size_t k = 0; k < felics_[c].size(); ++k)
            felics_[c][k] = uint8_t(k % felicsW_ * (3 + c) + k / felicsW_ * 5);
        std::vector<uint8_t> b = testfelics::encode_buffer(felicsW_, felicsH_, felics_[c]);
        ASSERT_LE(b.size(), 0x1000u);
        std::memcpy(felics + c * 0x1000, b.data(), b.size());
    }

    std::vector<Shown> shown = {
        {0, 0, 0, int32_t(kScreenW), int32_t(kScreenH), 4, -1, 0xff, 1, 0xff, 0, 0, 0, 320, {phys[0]}, background, false},
        {1, 20, 10, 38, 28, 7, 0x12345678, 0x80, 1, 0xff, 0, 2, 2, 160, {phys[1]}, argb, false},
        {1, 100, 50, 16, 16, 2, -1, 0xff, 1, 1, 0, 0, 0, 16, {phys[2]}, indexed, false},
        {2, 0, 100, 40, 10, 4, -1, 0xff, 0, 0xff, 0, 30, 1, 200, {phys[3]}, block, false},
        {2, 150, 110, 20, 12, 4, -1, 0xc0, 1, 0xff, 1, 5, 3, 32,
         {phys[4], phys[4] + 0x1000, phys[4] + 0x2000, phys[4] + 0x3000}, nullptr, false},
        {2, 60, 60, 8, 8, 4, -1, 0xff, 1, 0xff, 0, 0, 0, 16, {0x0fff0000u}, nullptr, true},
    };
    for (size_t i = 0; i < shown.size(); ++i)
        show(shown[i], i + 1 == shown.size() ? 1 : 0);
    expect_screen("0001.png", shown);
    EXPECT_EQ(sim::rpc::screen_faults(), 1u);  // the region in no memory

    // Deleting the ARGB object with the update byte shows the screen without it.
    VIDEO_ARG_3187 remove{VIDEO_ENUM_18(1), uint16_t(ids_[1]), 1};
    ASSERT_EQ(first_word(VIDEO_RPC_VOUT_ToAgent_P3187_0(&remove, &clnt_)), S_OK);
    shown.erase(shown.begin() + 1);
    expect_screen("0002.png", shown);
    std::ifstream log(sim::sim_dir() + "/log/screen.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("drawn magenta"), std::string::npos);
    EXPECT_NE(text.str().find("0002.png"), std::string::npos);
}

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

}  // namespace
}  // namespace dgtest
