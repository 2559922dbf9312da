// clock_peer.h: the firmware's side of the reference clock's 128-byte record: given the
// record's physical address it writes the status times and values and the counts big-endian
// with its own byte code, and reads the four mode bytes; on request a thread keeps writing.
#ifndef SIM_CLOCK_PEER_H
#define SIM_CLOCK_PEER_H

#include <atomic>
#include <cstdint>
#include <thread>

namespace sim {

class ClockPeer {
public:
    // What one write puts into the record (seed n: statusTime k = n * 16 + k, statusValue k =
    // -(n * 4 + k), countA = n, countB = 2n).
    struct Values {
        int64_t statusTime[4];
        int32_t statusValue[3];
        uint32_t countA, countB;
    };
    static Values ValuesFor(uint32_t seed);

    explicit ClockPeer(uint32_t physical);
    ~ClockPeer();
    ClockPeer(const ClockPeer&) = delete;
    ClockPeer& operator=(const ClockPeer&) = delete;

    bool Ready() const { return m_record != nullptr; }
    void Write(uint32_t seed);
    // The mode bytes as the firmware reads them: one aligned 32-bit load.
    void ReadMode(uint8_t mode[4]);

    // A thread writes seeds 1, 2, 3, ... about every 200 µs until Stop.
    void Start();
    void Stop();
    uint32_t Writes() const { return m_writes; }

private:
    uint8_t* m_record = nullptr;
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_writes{0};
    std::thread m_thread;
};

}  // namespace sim

#endif
