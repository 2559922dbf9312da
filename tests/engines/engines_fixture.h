// engines_fixture.h: the fixture that opens the platform library and both engine drivers on
// the simulated player, and the test's own decoding helpers.
#ifndef TESTS_ENGINES_ENGINES_FIXTURE_H
#define TESTS_ENGINES_ENGINES_FIXTURE_H

#include "md_kova.h"
#include "pli.h"
#include "se_driver.h"
#include "se_encoders.h"

#include "engines.h"  // sim/models/

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// A continuous block with its three addresses.
struct Block {
    BYTE* cached = nullptr;
    uint32_t phys = 0;
    size_t size = 0;
};

class Engines : public ::testing::Test {
protected:
    // The drivers' stall bound of the waits that must succeed: none, so that only the test's
    // own time limit bounds work a loaded machine is slow to do. A test that checks a stall sets
    // a short bound around the waits that must give up.
    static constexpr uint32_t kNoStallBound = UINT32_MAX;

    void SetUp() override;
    void TearDown() override;

    Block alloc(size_t size);
    // Ring's issued count (request 0x40046b12).
    uint64_t issued(uint32_t ring);
    std::string se_log() const;

    uint32_t errors_at_start_ = 0;
    uint32_t md_errors_at_start_ = 0;
    bool expect_model_errors_ = false;
};

// Points a display-controller picture entry away from the test's memory, which is freed.
inline void forget_picture(uint32_t index)
{
    uint32_t entry[3] = {index, 0, 0};
    EXPECT_EQ(se_ioctl(SE_IOC_DCU_PICTURE, entry), S_OK);
}

// What a stretch would sample: a 1-D table of source positions for n destination pixels.
inline uint32_t sample(uint32_t i, uint32_t step, uint32_t size)
{
    uint64_t at = static_cast<uint64_t>(i) * step >> 14;
    return at < size ? static_cast<uint32_t>(at) : size - 1;
}

}  // namespace test

#endif
