// robotsim's event loop. Every part of a run (the controller, the panels, the outputs, the wire,
// the program's console, the signals) is a loop_part: before each wait the loop asks every part
// which descriptors it reads and when it next wants to act, waits for the first of them, then
// gives every part the time and each ready descriptor to its part.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <vector>

#include "run/clock.h"

// The run's time, in seconds since the program was started: the steady clock's, or in virtual
// time robotsim's own, which stands still until the clock moves it on (clock.h).
class sim_clock {
  public:
    void start() { start_ = std::chrono::steady_clock::now(); }
    double now() const {
        if (virtual_now_) {
            return *virtual_now_;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    void go_virtual() { virtual_now_ = 0; }
    void move_to(double t) { virtual_now_ = t; }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::optional<double> virtual_now_;
};

// A part has moments of its own as a clock_source: deadline() and on_time(t).
class loop_part : public clock_source {
  public:
    loop_part() = default;
    loop_part(const loop_part&) = delete;
    loop_part& operator=(const loop_part&) = delete;

    // The descriptors to wait on for reading, asked again before every wait.
    virtual void watch(std::vector<int>* /*fds*/) const {}
    // One of its descriptors is readable, or has hung up.
    virtual void on_ready(int /*fd*/) {}
    // robotsim is about to stop (Ctrl-Z), and has been continued.
    virtual void on_stop() {}
    virtual void on_continue() {}
};

class event_loop {
  public:
    explicit event_loop(const sim_clock& clock) : clock_(clock) {}

    // Parts are served in the order they were added.
    void add(loop_part& part) { parts_.push_back(&part); }

    // One wait, until the soonest deadline on the steady clock, and what came of it; false, with
    // errno set, when the wait failed.
    bool wait();
    // One wait of at most `longest` (nothing: for as long as it takes) for a descriptor, then
    // on_time for every part and on_ready for the ready ones: the number of descriptors that
    // were ready, or -1 with errno set when the wait failed.
    int serve(std::optional<std::chrono::nanoseconds> longest);

    // The soonest deadline of any part.
    std::optional<double> next_deadline() const;
    // Virtual time (clock.h): every part runs ahead towards `limit`; some still on the way.
    void run_ahead(double limit);
    bool running_ahead() const;

    void tell_stop();
    void tell_continue();

  private:
    const sim_clock& clock_;
    std::vector<loop_part*> parts_;
    std::vector<pollfd> fds_;
    std::vector<loop_part*> owners_;  // of each of fds_
    std::vector<int> watched_;
};
