// sim_dir.h: a test program's own simulator folder (PLAYER_SIM_DIR) with its log folder,
// made before the first test and removed after the last.
#ifndef TESTS_SUPPORT_SIM_DIR_H
#define TESTS_SUPPORT_SIM_DIR_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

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
    void TearDown() override
    {
        // The models' threads live until exit and may still append a log line while the
        // folder goes: try again.
        std::error_code ec;
        for (int i = 0; i < 20; ++i) {
            std::filesystem::remove_all(dir_, ec);
            if (!ec)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << dir_ << ": " << ec.message();
    }

private:
    std::string name_;
    std::filesystem::path dir_;
};

}  // namespace test

#endif
