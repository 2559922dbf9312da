// video_processor.h: the simulated video processor: running at the process's start; the
// loader's control-register stores stop it, and the release of the hardware semaphore boots
// the firmware image that the start word names, after the RPC rings were reset.
#ifndef SIM_VIDEO_PROCESSOR_H
#define SIM_VIDEO_PROCESSOR_H

#include <cstdint>
#include <vector>

namespace sim::rpc {

// Watches the control registers 0xb8000000, 0xb8000004, 0xb800000c, 0xb8000010 and the
// semaphore 0xb801a000 (from the platform's mapping on).
void video_processor_attach();

// Under the link's lock. Each first applies the stores made so far, in order.
// Whether the processor takes this request (a stopped one drops it, with a line in
// log/video.log).
bool video_processor_takes_locked(const std::vector<uint8_t>& message);
// The RPC rings were reset (the reset node).
void video_processor_rings_reset_locked();
// Running, as at the process's start (a test's reset).
void video_processor_reset_locked();

// Whether the video processor runs, once the stores made so far were applied.
bool video_processor_running();

}  // namespace sim::rpc

#endif
