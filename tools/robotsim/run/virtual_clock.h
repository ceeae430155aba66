// The clock of a run in virtual time (clock.h): it serves the program's sleeps on the socket of
// platform/run_clock.h, and it drives the loop in place of the loop's own waits. Time moves on
// only once the program is settled: every thread of the program blocked (asleep on this clock,
// or waiting on a lock, a join, its input), each thread woken from here seen on a processor since,
// every byte the program wrote arrived from the pseudo-terminal, and nothing of the loop ready.
// It then moves straight to the soonest deadline of the loop, lets every part act, waits until
// the bytes written to the program have reached its end of the pseudo-terminal, and wakes one
// sleeper due then: of those due together, the one made first (lowest thread id). Once the
// program has said it is exiting, time moves no more.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/run_clock.h"
#include "run/loop.h"
#include "run/output.h"
#include "run/wire.h"

class virtual_clock final : public loop_part {
  public:
    virtual_clock(sim_clock& time, wire_link& wire, run_output& out);
    ~virtual_clock() override;
    virtual_clock(const virtual_clock&) = delete;
    virtual_clock& operator=(const virtual_clock&) = delete;

    // Puts the clock's files into the run's folder, before the program starts; false with
    // robotsim's message said.
    bool open(const std::string& folder);
    void follow(pid_t program) { program_ = program; }

    // One turn of the run: what is ready is served; once the program is settled, time moves on
    // and the sleeper due is woken. False, with errno set, when a wait failed.
    bool step(event_loop& loop);
    // After the program's end: the bytes it wrote last, which may still be inside the
    // pseudo-terminal.
    void read_rest();

    void watch(std::vector<int>* fds) const override;
    // The soonest end of a sleep.
    std::optional<double> deadline() const override;
    void on_ready(int fd) override;

  private:
    struct sleeper {
        int fd;
        pid_t tid = 0;
        bool asleep = false;
        double due = 0;
        // Its count of switches onto a processor when it was last woken from here: until the
        // count has grown it may still be on its way out of its wait.
        std::optional<std::uint64_t> woken_at;
    };

    // A thread of the program as /proc shows it.
    struct task {
        pid_t tid;
        char state;
        std::uint64_t switches;
        bool has_children;
        friend bool operator==(const task&, const task&) = default;
    };

    // A thread's /proc files, kept open from scan to scan: a read from the start shows each anew,
    // and opening and closing them made most of a scan's cost.
    struct thread_files {
        int stat = -1;
        int schedstat = -1;
        int children = -1;
        void close_all() const;
    };
    const thread_files& files_of(pid_t tid) const;
    void forget_gone(const std::vector<task>& tasks) const;

    bool settled(event_loop& loop);
    void tell_if_stuck();
    bool scan(std::vector<task>* tasks) const;
    bool quiet(const std::vector<task>& tasks);
    bool bytes_arrived() const;
    void move_to(event_loop& loop, double t);
    void await_hand_over(int expected);
    void wake_first_due();
    void answer(sleeper& s, run_clock::kind what);
    void take(sleeper& s);

    sim_clock& time_;
    wire_link& wire_;
    run_output& out_;
    std::string socket_path_;
    std::string sent_path_;
    int listener_ = -1;
    std::uint64_t* sent_ = nullptr;  // the program's count of bytes written, mapped
    std::vector<sleeper> sleepers_;
    pid_t program_ = -1;
    // The program has said it is exiting, or its main thread has ended: from then on nothing it
    // does is on the run's time, which moves no more.
    bool program_ending_ = false;
    mutable std::map<pid_t, thread_files> files_;
    std::vector<task> first_scan_;
    std::vector<task> second_scan_;
    // Since when the program has not settled, on the wall clock; whether robotsim has said so.
    std::optional<std::chrono::steady_clock::time_point> unsettled_since_;
    bool told_stuck_ = false;
};
