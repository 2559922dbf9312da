// seam_exit_test.cpp: a process that ends with the simulated link open: exit() runs the
// statics' destructors while the RPC server threads, and a reader of its own, still read
// through the device seam. The child must end with status 0: no use after free, no leak
// reported (under the sanitizers either is a non-zero status).
#include "pli.h"
#include "rpc_proxy.h"

#include "rpc_link.h"  // sim/models/

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

[[noreturn]] void exit_while_reading()
{
    if (pli_init() != 0)
        _exit(3);
    sim::rpc::reset();
    initRPCProxy(registerReplyHandler(nullptr));
    // Reads without a pause, so that exit's teardown surely meets a read in progress.
    static std::atomic<bool> reading{false};
    std::thread([] {
        char buffer[64];
        for (;;) {
            readRPC(RPC_AUDIO | RPC_SECOND_RING, buffer, sizeof buffer);
            reading.store(true);
        }
    }).detach();
    while (!reading.load())
        std::this_thread::yield();
    exit(0);
}

TEST(SeamExitThreaded, ProcessEndsWithServerThreadsReading)
{
    EXPECT_EXIT(exit_while_reading(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
