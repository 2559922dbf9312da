// ndebug_test.cpp: the framework's checks end the process in a build with NDEBUG too.
#define NDEBUG 1
#include "dassert.h"
#include "filter_instance_map.h"
#include "flow_test_support.h"
#include "ulDArray.h"
#include "ulQueue.h"

#include <gtest/gtest.h>

namespace {

TEST(ChecksWithNDebugDeathTest, StillEndTheProcess)
{
    ulDArray<int*> array(2);
    EXPECT_DEATH(with_stdout_on_stderr([&] { array[0]; }), "\\[DASSERT\\] ulDArray\\.h:");
    CVariableSizeQueue<8, 2> queue;
    EXPECT_DEATH(queue.EnQueue(1, nullptr, -1, 0), "Assertion `dataSize >= 0' failed");
    EXPECT_DEATH(UL_ASSERT(1 == 2), "Assertion `1 == 2' failed");
}

}  // namespace
