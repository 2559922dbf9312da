// hotplug.h: the HDMI cable of the simulated player: plugging, unplugging, a bouncing
// contact and the TV's power, acting on the TV model of bus 0 and on the hot-plug line
// (GPIO pin 95) together, at once or on a timeline in milliseconds.
#ifndef SIM_HOTPLUG_H
#define SIM_HOTPLUG_H

#include <vector>

namespace sim::hotplug {

enum class Event {
    Plug,      // the TV is attached and the line goes high
    Unplug,    // the TV is detached and the line goes low
    Bounce,    // the line drops for 1 ms and comes back; the TV stays attached
    PowerOn,   // the TV's power probe answers
    PowerOff,  // the TV is in standby: its probe refuses, its EEPROM still answers
};

struct Step {
    int atMs;  // from the start of the timeline
    Event event;
};

// Applies one event now.
void apply(Event event);

// Plays the steps in order on a thread of the model (one timeline at a time; a new one waits
// for the last to end). wait() blocks until the timeline has played; cancel() stops it.
void play(std::vector<Step> steps);
void wait();
void cancel();

}  // namespace sim::hotplug

#endif
