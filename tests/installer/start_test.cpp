// start_test.cpp: update_flash's own steps, run inside the simulated player.
#include "installer.h"
#include "player.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(UpdateFlash, AFailedRemountGoesOnAndALaterReasonReplacesIt)
{
    test::TempDir dir;
    // A mount that refuses, first on the PATH.
    test::write_file(dir.path() + "/bin/mount", "#!/bin/sh\nexit 32\n");
    chmod((dir.path() + "/bin/mount").c_str(), 0755);
    std::string path = getenv("PATH");
    // The old value is put back right after the call, before the checks, so later tests find the
    // real mount.
    setenv("PATH", (dir.path() + "/bin:" + path).c_str(), 1);
    std::string package = dir.path() + "/pkg.img";
    test::write_file(package, "");

    testing::internal::CaptureStdout();
    int result = update_flash(package.c_str(), nullptr, nullptr, 0);
    std::string out = testing::internal::GetCapturedStdout();
    setenv("PATH", path.c_str(), 1);

    EXPECT_NE(out.find("ERROR: fail to execute command, mount -oremount,rw .!\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>>>>> Got NOR Flash device!"), std::string::npos) << "the installation goes on";
    EXPECT_EQ(result, INSTALL_FAILED);
    EXPECT_STRNE(error_reason, "Remount USB to R/W failed!");
}

TEST(UpdateFlash, LocalPackageWithoutAFolderFails)
{
    // error_reason outlives a call, so text from an earlier test could otherwise satisfy the check
    // below.
    error_reason[0] = '\0';
    EXPECT_EQ(update_flash("pkg.img", nullptr, nullptr, 0), INSTALL_FAILED);
    EXPECT_STREQ(error_reason, "mount point not found!");
}

}  // namespace
