// services_support.h: the fixture of the services tests: the platform model, the simulated
// link with the proxy serving 98, 300, 202 and 99, and big-endian words as the wire holds them.
#ifndef TESTS_SERVICES_SUPPORT_H
#define TESTS_SERVICES_SUPPORT_H

#include "bounds.h"
#include "feature_check.h"
#include "pli.h"
#include "rpc_agents.h"
#include "rpc_link.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace services_test {

using sim::rpc::Processor;

inline uint32_t be_word(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// As the installer's start-up does: a continuous 4-byte block holding big-endian 1, its
// physical address sent through program 97 without waiting (options 4: the audio firmware, 0:
// the video firmware). The block, for the caller to free once the firmware read it.
inline uint8_t* send_shared_word(uint32_t options)
{
    uint32_t phys = 0;
    uint8_t* word = static_cast<uint8_t*>(pli_allocContinuousMemoryMesg("test", 4, nullptr, &phys));
    if (!word)
        return nullptr;
    const uint8_t one[4] = {0, 0, 0, 1};
    memcpy(word, one, 4);
    int32_t arg = static_cast<int32_t>(phys);
    const CLNT_STRUCT clnt = prepareCLNT(options, 97, 0);
    EXPECT_EQ(RPC97_P1_0(&arg, &clnt), nullptr);  // not waiting: no reply record
    return word;
}

class ProxyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        sim::rpc::reset();
        rpcSetReplyTimeout(test::kMustAnswerMs);
        ASSERT_EQ(startRPCProxy(), 1);
    }
    void TearDown() override
    {
        EXPECT_EQ(stopRPCProxy(), 1);
        sim::rpc::reset();
    }

    // The firmware calls the system and waits for the answer word (nullopt: no reply).
    std::optional<uint32_t> fw_call(Processor p, uint32_t program, uint32_t procedure, std::vector<uint8_t> args,
                                    int timeoutMs = test::kMustAnswerMs)
    {
        auto reply = sim::rpc::call(p, true, program, procedure, args, timeoutMs);
        if (!reply || reply->body.size() < 4)
            return std::nullopt;
        return be_word(reply->body, 0);
    }
};

}  // namespace services_test

#endif
