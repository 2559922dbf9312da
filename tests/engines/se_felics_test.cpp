// se_felics_test.cpp: FELICS decompression (opcode 11) by the simulated Streaming Engine:
// pictures coded by the tests' own encoder decode into the target, in strict and clamped
// form, and every fault of a command or a stream draws nothing.
#include "engines_fixture.h"
#include "felics_encode.h"

#include <cstring>
#include <functional>
#include <vector>

namespace test {
namespace {

// Codes four generated channels with the tests' encoder, one to each 8 KiB part of a single block,
// has the engine decode them into a patterned target, and compares the whole target with a copy in
// which only the expected pixels are changed. SetUp prepares buffers, target and surface slot; a
// test then queues a decode, and memory is compared only once the engine is idle. The fault cases
// rebuild the buffers, spoil one thing and expect one more model error and an unchanged target.
constexpr uint32_t kTargetWidth = 64, kTargetHeight = 32, kTargetPitch = 256;
constexpr uint32_t kBufferBytes = 0x2000;

// A picture with smooth runs, edges and noise, so that both code forms and several Rice
// parameters occur.
std::vector<uint8_t> channel(uint32_t w, uint32_t h, uint32_t seed)
{
    std::vector<uint8_t> v(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The top byte is used because the low bits of such a generator repeat after very few
            // steps.
            uint32_t noise = seed >> 24;
            // For w = 37 the ramp covers columns 0 to 11, the noise 12 to 23 and the pattern 24 to
            // 36; the cast keeps values modulo 256.
            v[size_t{y} * w + x] = static_cast<uint8_t>(x < w / 3 ? x * 7 + y : x < 2 * w / 3 ? noise : (x ^ y) * 17);
        }
    return v;
}

class SeFelics : public Engines {
public:
    void SetUp() override
    {
        Engines::SetUp();
        buffers_ = alloc(4 * kBufferBytes);
        target_ = alloc(kTargetPitch * kTargetHeight);
        // As 13 is odd, 256 neighbouring bytes all differ, so a stray or shifted write is likely
        // to show.
        for (uint32_t i = 0; i < kTargetPitch * kTargetHeight; ++i)
            target_.cached[i] = static_cast<uint8_t>(i * 13 + 5);
        before_.assign(target_.cached, target_.cached + kTargetPitch * kTargetHeight);
        write_buffers();
        ASSERT_EQ(SE_SetColorFormat(0, SE_FORMAT_ARGB8888, 0, 0, 1, 1), S_OK);
        ASSERT_EQ(SE_SetSurfaceSlot(0, 3, target_.phys, kTargetPitch, 0), S_OK);
    }

    void write_buffers()
    {
        for (int c = 0; c < 4; ++c) {
            // Seeds 11 to 14 change only the noise band, which is where exchanged channels would
            // show.
            picture_[c] = channel(kPictureWidth, kPictureHeight, 11u + c);
            std::vector<uint8_t> b = testfelics::encode_buffer(kPictureWidth, kPictureHeight, picture_[c]);
            ASSERT_LE(b.size(), kBufferBytes);
            std::memcpy(buffers_.cached + c * kBufferBytes, b.data(), b.size());
            // The parameter leaves out the buffer's first 8 bytes: a buffer of 508 bytes gives
            // 500.
            parameter_[c] = static_cast<uint32_t>(b.size() - 8);
        }
    }

    HRESULT decode(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint8_t full, uint8_t three)
    {
        // The rectangle takes its height before its width, unlike this method's own arguments.
        SE_RECT r{x, y, h, w, 0, 3, 0, 0};
        uint32_t a = buffers_.phys;
        return SE_FelicsDecode(0, nullptr, &r, full, 0, three, a, parameter_[0], a + kBufferBytes, parameter_[1],
                               a + 2 * kBufferBytes, parameter_[2], a + 3 * kBufferBytes, parameter_[3]);
    }

    // The target as it should be: the picture's first w x h pixels at (x, y), nothing else.
    void expect_target(uint32_t x, uint32_t y, uint32_t w, uint32_t h, bool three)
    {
        ASSERT_EQ(SE_WaitIdle(0), S_OK);
        std::vector<uint8_t> want = before_;
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) {
                // Rows step by the full picture width even when fewer columns are drawn: in a 20x9
                // decode, pixel (0, 1) is index 37, not 20.
                size_t k = size_t{j} * kPictureWidth + i;
                uint32_t a = three ? 255u : picture_[3][k];
                uint32_t v = a << 24 | uint32_t{picture_[0][k]} << 16 | uint32_t{picture_[1][k]} << 8 | picture_[2][k];
                std::memcpy(&want[(y + j) * kTargetPitch + (x + i) * 4], &v, 4);
            }
        EXPECT_EQ(0, std::memcmp(want.data(), target_.cached, want.size()));
    }

    static constexpr uint32_t kPictureWidth = 37, kPictureHeight = 23;
    Block buffers_, target_;
    std::vector<uint8_t> before_;
    std::vector<uint8_t> picture_[4];
    uint32_t parameter_[4] = {};
};

TEST_F(SeFelics, StrictAndClampedCommandsDecodeThePictureIntoTheTarget)
{
    // Strict: the companions are the buffers' parameters, four channels.
    ASSERT_EQ(decode(5, 4, kPictureWidth, kPictureHeight, 0, 0), S_OK);
    expect_target(5, 4, kPictureWidth, kPictureHeight, false);

    // Clamped to the target's last 20 columns and 9 lines, three channels (opaque).
    before_.assign(target_.cached, target_.cached + kTargetPitch * kTargetHeight);
    // The rectangle starts at column 44, row 23, where the full 37x23 picture would cross both
    // edges of the target.
    ASSERT_EQ(decode(kTargetWidth - 20, kTargetHeight - 9, 20, 9, 1, 1), S_OK);
    expect_target(kTargetWidth - 20, kTargetHeight - 9, 20, 9, true);
    EXPECT_NE(se_log().find("FELICS 20x9 decoded"), std::string::npos);
}

TEST_F(SeFelics, FaultsOfTheCommandOrTheStreamDrawNothing)
{
    // Every case raises the error count on purpose, so TearDown must not require the count noted
    // in SetUp.
    expect_model_errors_ = true;
    struct Case {
        const char* name;
        std::function<void(SeFelics&)> spoil;
        uint16_t w, h;
        uint8_t full;
    } cases[] = {
        {"companion differs in strict form", [](SeFelics& t) { ++t.parameter_[2]; }, 10, 10, 0},
        {"no magic", [](SeFelics& t) { t.buffers_.cached[kBufferBytes] = 'X'; }, 10, 10, 1},
        {"stream cut short",
         [](SeFelics& t) {
             // Writes half the parameter over bytes 4 to 7, high byte first: 500 becomes 00 00 00
             // FA. The coded data stay whole.
             uint8_t* p = t.buffers_.cached + 4;
             uint32_t n = t.parameter_[0] / 2;
             p[0] = uint8_t(n >> 24), p[1] = uint8_t(n >> 16), p[2] = uint8_t(n >> 8), p[3] = uint8_t(n);
         },
         10, 10, 1},
        {"parameter beyond the block",
         [](SeFelics& t) { std::memset(t.buffers_.cached + 3 * kBufferBytes + 5, 0x7f, 3); }, 10, 10, 1},
        {"command larger than the picture", [](SeFelics&) {}, kPictureWidth + 1, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores both the bytes and parameter_ after the previous case, so that each case
        // carries just its own fault.
        write_buffers();
        uint32_t errors = sim::se_model_errors();
        c.spoil(*this);
        // Even a faulty command is accepted here; the fault is counted when the engine runs it, so
        // the count is checked after the wait.
        ASSERT_EQ(decode(0, 0, c.w, c.h, c.full, 0), S_OK);
        ASSERT_EQ(SE_WaitIdle(0), S_OK);
        EXPECT_EQ(sim::se_model_errors(), errors + 1) << se_log();
        EXPECT_EQ(0, std::memcmp(before_.data(), target_.cached, before_.size()));
    }
}

}  // namespace
}  // namespace test
