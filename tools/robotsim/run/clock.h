// The run's clock in virtual time (robotsim --virtual-time): the run's time is robotsim's own, it
// stands still while any thread of the program can run, and then moves straight on to the next
// moment something happens. Nothing of the run waits on the wall clock.
//
// What has moments of its own is a clock_source: every part of the loop (the controller, the
// wire with its faults, the scenario of --buttons) and the program's sleeps. The clock asks each
// for its next moment and moves the run's time to the soonest; then every source acts on what
// is due. A source that runs by itself and cannot know its next moment in advance (the emulated
// board: a reply byte may come at any cycle) is first asked to run ahead to where the clock
// means to go, and to stop short at its first output on the way: that moment is then its next.
// The clock itself is virtual_clock.h; docs/robotsim.md tells why time cannot move on while the
// program still runs.
#pragma once

#include <optional>

// Times are seconds since the program was started.
class clock_source {
  public:
    virtual ~clock_source() = default;

    // The soonest moment it acts by itself: a reply's last byte, a motion's end, a button
    // change. Nothing when it waits on nothing. In virtual time, once on_time(t) has been called,
    // a deadline must lie after t, or the clock would come back to t for ever.
    virtual std::optional<double> deadline() const { return std::nullopt; }
    // Time is t (never earlier than at the last call): it acts on whatever is due by then. Called
    // after every wait of the loop, so also more than once with the same t.
    virtual void on_time(double /*t*/) {}

    // Virtual time only, for a source that runs by itself (a child process on a time of its
    // own). The clock is about to move on to `limit` (infinity: nothing else is due): run to
    // `limit`, or stop on the way at your first output (a byte for the program, a pin event) and
    // let deadline() tell that moment. While the answer is on its way (on a descriptor the part
    // watches), running_ahead() is true and the clock waits, serving the descriptors, but moves
    // no time. A source whose moments are all known does nothing here.
    virtual void run_ahead(double /*limit*/) {}
    virtual bool running_ahead() const { return false; }
};
