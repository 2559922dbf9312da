// ui_fixture.h: the installer's screen over the simulated player in-process: the platform,
// engine and DirectGraphics open, a TV with an EDID, the board file and the font, as start_ui
// finds them; the tear-down undoes what start_ui left and what the installer's close did not.
#ifndef TESTS_INSTALLER_UI_FIXTURE_H
#define TESTS_INSTALLER_UI_FIXTURE_H

#include "bounds.h"
#include "screen.h"

#include "installer.h"

#include "dg_display.h"
#include "direct_graphics.h"
#include "feature_check.h"
#include "font_renderer.h"
#include "hresult.h"
#include "pli.h"
#include "player.h"
#include "rpc_proxy.h"
#include "se_driver.h"

#include "i2c_sim.h"   // sim/models/
#include "rpc_link.h"  // sim/models/

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace test {

inline const char* const kBoardFile = "/sys/taveric_boards/system_parameters";
inline const char* const kFonts = "/usr/share/fonts/truetype/dejavu";
inline const char* const kFontDir = "/tmp/start_ui";  // where the test puts arial.ttf

// An EDID block 0 reporting the number of extension blocks (byte 126).
inline std::vector<uint8_t> edid(uint8_t extensions)
{
    std::vector<uint8_t> b(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, b.begin());
    b[126] = extensions;
    uint8_t sum = 0;
    for (int i = 0; i < 127; i++)
        sum = uint8_t(sum + b[i]);
    b[127] = uint8_t(-sum);
    return b;
}

class UiFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        closed_ = false;
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);  // a loaded machine must not look like a silent firmware
        ASSERT_EQ(se_open(), S_OK);
        DG_Init();
        DG_SetWaitTimeout(2000);
        sim::i2c::Config config;
        config.tv.edid = edid(1);
        sim::i2c::configure(config);
        write_file(kBoardFile, "tv_system=NTSC\n");
        write_file(font(), read_file(std::string(kFonts) + "/DejaVuSansCondensed.ttf"));
    }
    void TearDown() override
    {
        // The installer's own close leaves the surface in DirectGraphics' memory pool, whose
        // platform memory it freed: the surface goes too, so that the next test's pool is new.
        if (closed_) {
            pli_init();
            DG_Init();
            rpcSetReplyTimeout(10);  // the shown surface's removal finds no RPC proxy
        }
        if (!closed_ && ui_window != -1)  // after the close no reply would come
            DG_ReleaseDisplayHandle(ui_window);
        if (ui_surface)
            DG_CloseSurface(ui_surface);
        ui_window = -1;
        ui_surface = nullptr;
        delete font_renderer;
        font_renderer = nullptr;
        stopRPCProxy();
        DG_UnInit();
        if (!closed_)
            se_close();
        sim::rpc::reset();
        remove(font().c_str());
        pli_close();
    }
    static std::string font() { return std::string(kFontDir) + "/arial.ttf"; }
    // start_ui with its output kept in out_.
    int start()
    {
        testing::internal::CaptureStdout();
        int result = start_ui(kFontDir);
        out_ = testing::internal::GetCapturedStdout();
        return result;
    }
    std::string out_;
    bool closed_ = false;  // the installer closed the platform (end_installation)
};

}  // namespace test

#endif
