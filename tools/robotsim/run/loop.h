// robotsim's event loop. Every part of a run (the controller, the panels, the outputs, the wire,
// the program's console, the signals) is a loop_part: before each wait the loop asks every part
// which descriptors it reads and when it next wants to act, waits for the first of them, then
// gives every part the time and each ready descriptor to its part.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <vector>

// The run's time, in seconds since the program was started.
class sim_clock {
  public:
    void start() { start_ = std::chrono::steady_clock::now(); }
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class loop_part {
  public:
    loop_part() = default;
    loop_part(const loop_part&) = delete;
    loop_part& operator=(const loop_part&) = delete;
    virtual ~loop_part() = default;

    // The descriptors to wait on for reading, asked again before every wait.
    virtual void watch(std::vector<int>* /*fds*/) const {}
    // The soonest time it wants on_time called; nothing when it waits on no time.
    virtual std::optional<double> deadline() const { return std::nullopt; }
    // After every wait, whatever woke the loop: the part acts on what is due by time t.
    virtual void on_time(double /*t*/) {}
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

    // One wait and what came of it; false, with errno set, when the wait failed.
    bool wait();

    void tell_stop();
    void tell_continue();

  private:
    std::optional<double> next_deadline() const;

    const sim_clock& clock_;
    std::vector<loop_part*> parts_;
    std::vector<pollfd> fds_;
    std::vector<loop_part*> owners_;  // of each of fds_
    std::vector<int> watched_;
};
