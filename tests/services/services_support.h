// services_support.h: the fixture of the services tests: the platform model, the simulated
// link with the proxy serving 98, 300, 202 and 99, and big-endian words as the wire holds them.
#ifndef TESTS_SERVICES_SUPPORT_H
#define TESTS_SERVICES_SUPPORT_H

#include "feature_check.h"
#include "pli.h"
#include "rpc_link.h"
#include "rpc_proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace services_test {

using sim::rpc::Processor;

inline uint32_t be_word(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class ProxyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        sim::rpc::reset();
        rpcSetReplyTimeout(2000);
        ASSERT_EQ(startRPCProxy(), 1);
    }
    void TearDown() override
    {
        EXPECT_EQ(stopRPCProxy(), 1);
        sim::rpc::reset();
    }

    // The firmware calls the system and waits for the answer word (nullopt: no reply).
    std::optional<uint32_t> fw_call(Processor p, uint32_t program, uint32_t procedure, std::vector<uint8_t> args,
                                    int timeoutMs = 3000)
    {
        auto reply = sim::rpc::call(p, true, program, procedure, args, timeoutMs);
        if (!reply || reply->body.size() < 4)
            return std::nullopt;
        return be_word(reply->body, 0);
    }
};

}  // namespace services_test

#endif
