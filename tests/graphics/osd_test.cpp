// osd_test.cpp: OSD coordinate scaling: values, spans by their edges, truncation toward
// zero, saturation, and the refused zero divisor.
#include "osd.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

class Osd : public ::testing::Test {
protected:
    void TearDown() override { OSD_SetScale(1, 1, 1, 1); }
};

TEST_F(Osd, ScalesValuesAndSpans)
{
    struct Case {
        int32_t den, num;
        int64_t value;  // a value, or with length a span
        int32_t length;
        int32_t scaled, scaledLength;
    } cases[] = {
        {1, 1, 12345, 0, 12345, 0},
        {1, 1, INT_MIN, 0, INT_MIN, 0},
        {720, 1280, 360, 0, 640, 0},
        {720, 1280, 100, 100, 177, 178},  // x 100 width 100: edges 177 and 355
        {3, 2, -5, 0, -3, 0},             // truncation toward zero
        {-3, 2, 5, 0, -3, 0},
        {1, 3, INT_MAX, 0, INT_MAX, 0},   // saturates instead of wrapping
        {1, 3, INT_MIN, 0, INT_MIN, 0},
        {1, 2, 0x40000000, 0x40000000, INT_MAX, 0},  // the end saturates as well
        {1, 1, 0x7fffff00, 0x100, 0x7fffff00, 0xff}, // x + w beyond int32
        {-1, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0}, // the widest product of all
    };
    for (const Case& c : cases) {
        OSD_SetScale(c.den, c.num, c.den, c.num);
        SCOPED_TRACE(testing::Message() << c.num << "/" << c.den << " of " << c.value << " + " << c.length);
        int32_t start = static_cast<int32_t>(c.value), length = c.length;
        OSD_ScaleSpanX(&start, &length);
        EXPECT_EQ(start, c.scaled);
        EXPECT_EQ(length, c.scaledLength);
        start = static_cast<int32_t>(c.value), length = c.length;
        OSD_ScaleSpanY(&start, &length);
        EXPECT_EQ(start, c.scaled);
        EXPECT_EQ(length, c.scaledLength);
        EXPECT_EQ(OSD_ScaleX(static_cast<int>(c.value)), c.scaled);
        EXPECT_EQ(OSD_ScaleY(static_cast<int>(c.value)), c.scaled);
    }
}

// Spans that touch before scaling still touch after it.
TEST_F(Osd, AdjacentSpansStayAdjacent)
{
    OSD_SetScale(720, 1280, 480, 720);
    for (int32_t x = 0; x < 720; x += 7) {
        int32_t a = x, aw = 7, b = x + 7, bw = 11;
        OSD_ScaleSpanX(&a, &aw);
        OSD_ScaleSpanX(&b, &bw);
        ASSERT_EQ(a + aw, b) << x;
    }
}

TEST_F(Osd, ZeroDivisorIsRefusedAndTheTermsStay)
{
    OSD_SetScale(720, 1280, 480, 720);
    testing::internal::CaptureStdout();
    OSD_SetScale(0, 5, 1, 1);
    OSD_SetScale(1, 1, 0, 5);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("zero divisor"), std::string::npos);
    EXPECT_EQ(OSD_GetScaleXDen(), 720);
    EXPECT_EQ(OSD_GetScaleXNum(), 1280);
    EXPECT_EQ(OSD_GetScaleYDen(), 480);
    EXPECT_EQ(OSD_GetScaleYNum(), 720);
    EXPECT_EQ(OSD_ScaleY(480), 720);
}

}  // namespace
