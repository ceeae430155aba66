// The signals robotsim gets, on a descriptor the loop reads: each of `relayed_signals` is passed on
// to the program once (it runs in a process group of its own and got none itself); Ctrl-Z stops
// the program with robotsim; SIGCHLD tells that the program has ended.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>

#include "run/loop.h"
#include "run/output.h"

// Every one of them that robotsim gets goes on to the program, a second one as well as the first.
inline constexpr int relayed_signals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                          SIGUSR1, SIGUSR2, SIGALRM};

class signal_relay final : public loop_part {
  public:
    signal_relay(event_loop& loop, run_output& out, const sim_clock& clock)
        : loop_(loop), out_(out), clock_(clock) {}
    ~signal_relay() override;

    // Blocks the signals it relays, before the program starts (the program unblocks them);
    // false, with errno set, when they cannot be watched.
    bool open();
    void follow(pid_t program) { program_ = program; }
    // The program's wait status, once it has ended.
    const std::optional<int>& program_status() const { return status_; }
    // Whether robotsim got a signal to end while the program ran (and passed it on): robotsim
    // then ends with the program, page or not.
    bool told_to_end() const { return told_to_end_; }
    // Ends the program at once, when robotsim cannot go on.
    void kill_program();
    // After the program has ended: waits for a signal that ends robotsim.
    void wait_to_end();

    void watch(std::vector<int>* fds) const override { fds->push_back(fd_); }
    void on_ready(int fd) override;

  private:
    void pass_on(int sig);
    void suspend();

    event_loop& loop_;
    run_output& out_;
    const sim_clock& clock_;
    int fd_ = -1;
    pid_t program_ = -1;
    std::optional<int> status_;
    bool told_to_end_ = false;
};
