// dg_engine_fixture.h: the fixture of the DirectGraphics suites that draw through both
// simulated engines: drivers open, waits short, model errors required unchanged, surfaces
// closed after the test, and linear surface bytes for comparisons.
#ifndef TESTS_GRAPHICS_DG_ENGINE_FIXTURE_H
#define TESTS_GRAPHICS_DG_ENGINE_FIXTURE_H

#include "dg_fixture.h"
#include "direct_graphics.h"

#include "md_kova.h"
#include "se_driver.h"

#include "engines.h"  // sim/models/

#include <cstdint>
#include <vector>

namespace dgtest {

class EngineTest : public DgTest {
protected:
    void SetUp() override
    {
        DgTest::SetUp();
        dgtest::set_page_size_code(2);
        se_setStallTimeout(3000);
        md_setStallTimeout(3000);
        ASSERT_EQ(se_open(), S_OK);
        DG_SetWaitTimeout(3000);
        errors_ = sim::se_model_errors();
        mdErrors_ = sim::movedata_model_errors();
    }
    void TearDown() override
    {
        sim::se_slow(0);
        sim::movedata_pause(false);
        sim::movedata_hold_thread(false);
        for (DG_SURFACE_HANDLE s : surfaces_)
            printed([&] { DG_CloseSurface(s); });
        EXPECT_EQ(se_close(), S_OK);
        EXPECT_EQ(md_close(), S_OK);
        EXPECT_EQ(sim::se_model_errors(), errors_);
        EXPECT_EQ(sim::movedata_model_errors(), mdErrors_);
        DgTest::TearDown();
    }

    DG_SURFACE_HANDLE create(int32_t width, int32_t height, PIXEL_FORMAT format, int32_t mode, SURFACEDESC* desc)
    {
        *desc = SURFACEDESC{};
        desc->dwWidth = width;
        desc->dwHeight = height;
        desc->pixelFormat = format;
        desc->storageMode = mode;
        DG_SURFACE_HANDLE s = nullptr;
        printed([&] { s = DG_CreateSurface(desc); });
        EXPECT_NE(s, nullptr);
        surfaces_.push_back(s);
        return s;
    }

    // Linear surface bytes, line by line at the descriptor's pitch.
    static std::vector<uint8_t> bytes(const SURFACEDESC& d)
    {
        return std::vector<uint8_t>(d.pVirtualAddress, d.pVirtualAddress + size_t(d.lPitch) * size_t(d.dwHeight));
    }
    static void fill(const SURFACEDESC& d, uint32_t seed)
    {
        for (size_t i = 0; i < size_t(d.lPitch) * size_t(d.dwHeight); ++i) {
            seed = seed * 1103515245u + 12345u;
            d.pVirtualAddress[i] = uint8_t(seed >> 16);
        }
    }

    std::vector<DG_SURFACE_HANDLE> surfaces_;
    uint32_t errors_ = 0, mdErrors_ = 0;
};

}  // namespace dgtest

#endif
