// hotplug.cpp: the HDMI cable: plug, unplug, bounce and TV power on the TV model of bus 0 and
// the hot-plug line (GPIO 95, through the models' own register mapping), on a timeline.
#include "hotplug.h"

#include "gpio.h"
#include "i2c_sim.h"
#include "sim.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sim::hotplug {
namespace {

// Changes the simulated TV and its hot-plug line, at once through apply() or on a timed thread
// started by play(). The Player holds that thread and its cancel flag under one lock. The thread
// sleeps on the condition variable between steps, so cancel() can wake it early, and wait() joins
// it.
struct Player {
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;
    bool cancelled = false;
};

Player& player()
{
    static Player* p = new Player;  // never destroyed: a timeline may outlive main's statics
    return *p;
}

const char* name(Event e)
{
    switch (e) {
    case Event::Plug: return "plug";
    case Event::Unplug: return "unplug";
    case Event::Bounce: return "bounce";
    case Event::PowerOn: return "power on";
    case Event::PowerOff: return "power off";
    }
    return "?";
}

void set_tv(bool i2c::Tv::*field, bool value)
{
    i2c::Tv tv = i2c::current().tv;
    tv.*field = value;
    i2c::set_tv(tv);
}

}  // namespace

void apply(Event event)
{
    log_line("hotplug", "%s", name(event));
    switch (event) {
    case Event::Plug:
        // The TV is attached before the line is raised and detached after it is lowered, so a
        // program reacting to a high line finds a TV that answers.
        set_tv(&i2c::Tv::attached, true);
        gpio_set_level(kHotPlugPin, 1);
        break;
    case Event::Unplug:
        gpio_set_level(kHotPlugPin, 0);
        set_tv(&i2c::Tv::attached, false);
        break;
    case Event::Bounce:
        gpio_set_level(kHotPlugPin, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gpio_set_level(kHotPlugPin, 1);
        break;
    case Event::PowerOn:
        set_tv(&i2c::Tv::powered, true);
        break;
    case Event::PowerOff:
        set_tv(&i2c::Tv::powered, false);
        break;
    }
}

void play(std::vector<Step> steps)
{
    // Assigning over a thread that is still joinable would terminate the process, so the old one
    // is joined first, before taking the lock it needs to finish.
    wait();
    Player& p = player();
    std::lock_guard<std::mutex> guard(p.lock);
    p.cancelled = false;
    p.thread = std::thread([steps = std::move(steps)] {
        Player& p = player();
        const auto start = std::chrono::steady_clock::now();
        for (const Step& step : steps) {
            std::unique_lock<std::mutex> hold(p.lock);
            // Deadlines count from the common start, so the time a step takes does not delay later
            // ones.
            if (p.changed.wait_until(hold, start + std::chrono::milliseconds(step.atMs), [&] { return p.cancelled; }))
                return;
            hold.unlock();
            apply(step.event);
        }
    });
}

void wait()
{
    Player& p = player();
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        // The thread is moved out so that the join happens without the lock.
        t = std::move(p.thread);
    }
    if (t.joinable())
        t.join();
}

void cancel()
{
    Player& p = player();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.cancelled = true;
    }
    p.changed.notify_all();
    wait();
}

}  // namespace sim::hotplug
