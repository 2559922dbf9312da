// rpc_channels.h: the state the RPC link model and the firmware stand-ins share: eight
// message channels under one lock, and the firmware's own reading and writing of wire words.
#ifndef SIM_RPC_CHANNELS_H
#define SIM_RPC_CHANNELS_H

#include "rpc_link.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace sim::rpc {

constexpr size_t kHeaderBytes = 24;
constexpr size_t kChannelCapacity = 256 * 1024;  // pending bytes a channel holds by default
constexpr int kDefaultReadWaitMs = 100;

// Devices 0, 1 (audio) and 4, 5 (video) carry the system's writes to the firmware; 2, 3 and
// 6, 7 the firmware's messages to the system. Odd numbers are the second of a pair.
inline bool system_writes(int device) { return device % 4 < 2; }
inline bool is_second(int device) { return device % 2 == 1; }
inline int processor_base(Processor p) { return p == Processor::Audio ? 0 : 4; }

struct Channel {
    std::deque<std::vector<uint8_t>> messages;
    size_t offset = 0;  // bytes of the front message already read
    size_t bytes = 0;   // pending bytes
    bool failWrite = false;
    ssize_t writeResult = 0;
    int readError = 0;
    size_t refusedReads = 0;  // reads failed with readError
};

struct Call {
    bool done = false;
    Message reply;
};

struct FirmwareState {
    std::map<std::pair<uint32_t, uint32_t>, Handler> handlers;
    std::deque<Fault> faults;
    int hold = 0;
    std::vector<std::pair<int, std::vector<uint8_t>>> held;
    std::vector<Message> journal;
    uint32_t nextInstance = 0x10;
    std::optional<std::vector<uint8_t>> hdmiAudioBlock;  // procedure 200's last block, none when withdrawn
    std::optional<uint32_t> sharedWord;  // the word program 97 named, read big-endian
    ScriptRun script;                     // the start-up script's run (firmware_script.cpp)
};

struct Link {
    std::mutex lock;
    std::condition_variable toSystem;    // a message on 2, 3, 6 or 7, or a reset
    std::condition_variable toFirmware;  // a message on 0, 1, 4 or 5
    std::condition_variable progress;    // the journal grew, a firmware call was answered or a read blocked
    Channel channels[8];
    uint64_t generation = 0;  // bumped by reset; wakes every waiting reader
    int readWaitMs = kDefaultReadWaitMs;
    size_t channelCapacity = kChannelCapacity;  // pending bytes each channel holds
    std::multiset<std::pair<int, int>> blockedReads;  // device and read wait of each read now blocked
    FirmwareState firmware[2];
    std::map<uint32_t, Call> calls;  // the firmware's own calls, by task id
    uint32_t nextTask = 0x7000;
    uint32_t nextContext = 0xc0de0000;
};

// The one link of the process, with the firmware threads running. Never destroyed.
Link& link();

// Under link().lock: queues one message on a channel; false when the channel is full.
bool push_locked(Link& l, int device, std::vector<uint8_t> message);

inline uint32_t get_be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void put_be32(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The header's six words, as the firmware reads them; false for fewer than 24 bytes.
bool parse_header(const std::vector<uint8_t>& bytes, Message* out);
std::vector<uint8_t> make_header(uint32_t program, uint32_t version, uint32_t procedure, uint32_t taskID,
                                 uint32_t parameterSize, uint32_t context);

void start_firmware(Link& l);

// Under the link's lock: the video firmware starts afresh, as a boot of the video processor
// leaves it: no instance, standard, objects or palettes, a blank screen, no program-97 word.
void restart_video_firmware_locked();

// Under l.lock: starts the processor's start-up script unless this start of it already did.
void start_script_locked(Link& l, Processor p);

}  // namespace sim::rpc

#endif
