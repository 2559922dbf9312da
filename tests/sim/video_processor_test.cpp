// video_processor_test.cpp: the simulated video processor: it answers from the start, the
// control script's stores silence it, and the semaphore's release boots only a well-formed
// image (made by vfw-image) named by the start word, after the RPC rings were reset, with the
// firmware's state fresh; every refusal says why in log/video.log. Program 97 reads and logs
// the word.
#include "player.h"

#include "pli.h"
#include "rpc_agents.h"
#include "rpc_proxy.h"
#include "rpc_stub.h"

#include "rpc_link.h"         // sim/models/
#include "video_processor.h"  // sim/models/

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kLoad = 0x81E80000;  // the revision's video load address

std::string video_log()
{
    return test::read_file(sim::sim_dir() + "/log/video.log");
}

class VideoProcessorThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pli_init(), 0);
        sim::rpc::reset();
        initRPCProxy(registerReplyHandler(nullptr));
        image_ = dir_.path() + "/fw.img";
        test::RunResult r = test::run({test::bin_dir() + "/vfw-image", "--size", "5000", image_});
        ASSERT_EQ(r.status, 0) << r.err;
        good_ = test::read_file(image_);
    }
    void TearDown() override
    {
        sim::rpc::reset();
        EXPECT_EQ(deinitRPCProxy(), 1);
    }

    static void store(uint32_t address, uint32_t value) { *pli_getRegisterAddress(address) = value; }

    // The loader's part: the control script's stores, the image at its address, the start word.
    static void load(const std::string& bytes, uint32_t startWord)
    {
        store(0xB8000010, 0x10F);
        store(0xB800000C, 0x00BE03FF);
        store(0xB8000004, 0x3F0);
        store(0xB8000000, 0xAFC07FFF);
        std::memcpy(pli_getBaseAddress() + (kLoad - 0x80000000u), bytes.data(), bytes.size());
        pli_IPCWriteULONG(pli_getBaseAddress() + 0x20000000u + 0xDC, startWord);
    }

    // Whether the video firmware answers a request (3010) within timeoutMs: a stopped one is
    // waited for briefly, a running one long enough for a loaded machine.
    bool answers(int timeoutMs = 10000)
    {
        rpcSetReplyTimeout(timeoutMs);
        VIDEO_ARG_3010 a{};
        a.progressive = 1;
        void* reply = VIDEO_RPC_VOUT_ToAgent_SetVideoStandard_0(&a, &clnt_);
        if (!reply || rpcStubFailed(reply))
            return false;
        free(reply);
        return true;
    }

    test::TempDir dir_;
    std::string image_, good_;
    const CLNT_STRUCT clnt_ = prepareCLNT(3, 100, 0);
};

// A well-formed image boots after the reset: the firmware answers again with fresh state.
TEST_F(VideoProcessorThreaded, AWellFormedImageBootsWithFreshState)
{
    ASSERT_TRUE(answers());  // running from the start
    EXPECT_TRUE(sim::rpc::video_state().standard.has_value());
    std::string before = video_log();
    load(good_, kLoad);
    EXPECT_FALSE(sim::rpc::video_processor_running());
    EXPECT_FALSE(answers(400));
    pli_resetRPC();
    store(0xB801A000, 0);
    EXPECT_TRUE(sim::rpc::video_processor_running());
    EXPECT_FALSE(sim::rpc::video_state().standard.has_value());  // fresh: the 3010 before is forgotten
    ASSERT_TRUE(answers());
    std::string log = video_log().substr(before.size());
    EXPECT_NE(log.find("stopped by the control script: 0xb8000010 = 0x0000010f\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped: program 100 procedure 3010"), std::string::npos) << log;
    EXPECT_NE(log.find("booted the image at 0x81e80000 (chip id 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("4988 bytes"), std::string::npos) << log;

    // Program 97: the word at the physical address sent is read and logged.
    uint32_t phys = 0;
    auto* word = static_cast<uint8_t*>(pli_allocContinuousMemoryMesg("test", 4, nullptr, &phys));
    ASSERT_NE(word, nullptr);
    pli_IPCWriteULONG(word, 1);
    int32_t arg = static_cast<int32_t>(phys);
    const CLNT_STRUCT toVideo = prepareCLNT(0, 97, 0);
    RPC97_P1_0(&arg, &toVideo);
    ASSERT_TRUE(answers());  // the video firmware has taken the request before
    EXPECT_EQ(sim::rpc::shared_word(sim::rpc::Processor::Video), 1u);
    char line[96];
    snprintf(line, sizeof line, "video firmware: program 97: the word at 0x%x reads 0x1\n", phys);
    EXPECT_NE(video_log().find(line), std::string::npos);
    pli_freeContinuousMemory("test", word);
}

// Every image or order that must not boot leaves the processor silent, with the reason.
TEST_F(VideoProcessorThreaded, WhatMustNotBootStaysSilentAndSaysWhy)
{
    std::string corrupt = good_, magic = good_, longer = good_;
    corrupt[100] ^= 1;
    magic[0] = 'X';
    longer[4] = 0x7F;  // a length far beyond the memory
    const struct {
        const char* name;
        std::string bytes;
        uint32_t startWord;
        bool reset;
        const char* why;
    } cases[] = {
        {"rings not reset", good_, kLoad, false, "not booted: the RPC rings were not reset since the stop"},
        {"corrupt payload", corrupt, kLoad, true, "image at 0x81e80000: the image's checksum does not match"},
        {"arbitrary bytes", magic, kLoad, true, "image at 0x81e80000: no image magic"},
        {"length past the memory", longer, kLoad, true, "runs past the memory"},
        {"start word outside the memory", good_, 0x00001000, true, "start word 0x00001000 is outside the memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::rpc::reset();
        std::string before = video_log();
        load(c.bytes, c.startWord);
        if (c.reset)
            pli_resetRPC();
        store(0xB801A000, 0);
        EXPECT_FALSE(sim::rpc::video_processor_running());
        EXPECT_FALSE(answers(400));
        EXPECT_NE(video_log().substr(before.size()).find(c.why), std::string::npos) << video_log();
    }

    // A release while running boots nothing; the firmware goes on answering.
    sim::rpc::reset();
    std::string before = video_log();
    store(0xB801A000, 0);
    EXPECT_TRUE(answers());
    EXPECT_NE(video_log().substr(before.size()).find("semaphore released while running"), std::string::npos);
}

// vfw-image answers as every tool does, and reads its own images back.
TEST(VfwImage, MakesAndChecksImages)
{
    test::TempDir dir;
    std::string tool = test::bin_dir() + "/vfw-image", out = dir.path() + "/x.img";
    test::write_file(dir.path() + "/payload", "hello");
    EXPECT_EQ(test::run({tool, "--help"}).status, 0);
    EXPECT_EQ(test::run({tool, "--size", "11", out}).status, 2);
    EXPECT_EQ(test::run({tool, "--bogus"}).status, 2);
    ASSERT_EQ(test::run({tool, "--from", dir.path() + "/payload", out}).status, 0);
    std::string image = test::read_file(out);
    EXPECT_EQ(image.substr(0, 8), std::string("VPFW\0\0\0\5", 8));
    EXPECT_EQ(image.substr(12), "hello");
    EXPECT_EQ(test::run({tool, "--check", out}).status, 0);
    test::write_file(out, image.substr(0, 16));
    EXPECT_EQ(test::run({tool, "--check", out}).status, 1);
}

}  // namespace
