// sim_dir.h: a test program's own simulator folder (PLAYER_SIM_DIR) with its log folder,
// made before the first test and removed after the last.
#ifndef TESTS_SUPPORT_SIM_DIR_H
#define TESTS_SUPPORT_SIM_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test {

// Register once per program: ::testing::AddGlobalTestEnvironment(new SimDirEnvironment("name")).
class SimDirEnvironment : public ::testing::Environment {
public:
    explicit SimDirEnvironment(std::string name) : name_(std::move(name)) {}

    void SetUp() override
    {
        std::string templ = "/tmp/" + name_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::filesystem::create_directory(dir_ / "log");
        setenv("PLAYER_SIM_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

private:
    std::string name_;
    std::filesystem::path dir_;
};

}  // namespace test

#endif
