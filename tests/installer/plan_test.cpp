// plan_test.cpp: the installation plan's one check over all its extents.
#include "plan.h"

#include <gtest/gtest.h>

namespace {

// Builds small InstallPlan layouts on an 8 MiB device and asks whether check() accepts the plan as
// a whole and covers() accepts single ranges. The table-driven test places one write, "image",
// among a fixed table, kept and reserved extent, so a refusal can be traced to it. The second test
// queries ranges before and after a move.
TEST(InstallPlan, OneCheckRefusesEveryWriteThatReachesWhatItMustNot)
{
    constexpr uint64_t kDevice = 0x800000;
    struct Case {
        const char* name;
        uint64_t offset, length;  // of a write "image"
        const char* problem;      // null: the plan holds
    } cases[] = {
        {"in free space", 0x200000, 0x100000, nullptr},
        {"touching the kept region's start", 0x300000, 0x100000, nullptr},
        {"one byte into the kept region", 0x300000, 0x100001, "image at 0x300000-0x400001 would overwrite the kept at"},
        {"over another write", 0x0ff000, 0x2000, "image at 0xff000-0x101000 overlaps the table at"},
        {"into the reserved area", 0x6f0000, 0x20000, "image at 0x6f0000-0x710000 reaches the reserved at"},
        {"past the device", 0x7f0000, 0x20000, "image at 0x7f0000-0x810000 ends past the flash"},
        {"wrapping", UINT64_MAX - 4, 0x10, "image at offset 18446744073709551611 with length 16 wraps"},
        {"empty, anywhere", 0x400000, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallPlan plan(kDevice);
        plan.add("table", 0x0, 0x100000, ExtentKind::Write);
        plan.add("kept", 0x400000, 0x100000, ExtentKind::Keep);
        plan.add("reserved", 0x700000, 0x100000, ExtentKind::Reserved);
        plan.add("image", c.offset, c.length, ExtentKind::Write);
        std::string problem, culprit;
        EXPECT_EQ(plan.check(&problem, &culprit), c.problem == nullptr) << problem;
        if (c.problem) {
            // A prefix match: the message must begin with this text, and what follows "at" is left
            // open.
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
            EXPECT_EQ(culprit, "image");
        }
    }
}

TEST(InstallPlan, WritesAreHeldToTheirExtents)
{
    InstallPlan plan(0x800000);
    plan.add("image", 0x100000, 0x20000, ExtentKind::Write);
    plan.add("kept", 0x200000, 0x20000, ExtentKind::Keep);
    EXPECT_TRUE(plan.covers("image", 0x100000, 0x20000));
    EXPECT_TRUE(plan.covers("image", 0x110000, 0x10000));
    // The extent ends at 0x120000, so this length runs one byte past it.
    EXPECT_FALSE(plan.covers("image", 0x100000, 0x20001));
    // Ends exactly at 0x100000, where the extent begins, so it shares no byte with it.
    EXPECT_FALSE(plan.covers("image", 0xff800, 0x800));
    EXPECT_FALSE(plan.covers("kept", 0x200000, 1)) << "a kept region is never a write";
    // Offset plus length wraps to 1, which must not pass as a small end.
    EXPECT_FALSE(plan.covers("image", UINT64_MAX, 2));
    // A moved write is checked again as a whole.
    ASSERT_TRUE(plan.move("image", 0x1f0000, 0x20000));
    std::string problem;
    // The moved write ends at 0x210000, 0x10000 bytes into the kept region at 0x200000.
    EXPECT_FALSE(plan.check(&problem));
    EXPECT_FALSE(plan.covers("image", 0x100000, 0x1000));
}

}  // namespace
