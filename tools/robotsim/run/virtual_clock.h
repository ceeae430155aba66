// The clock of a run in virtual time (clock.h): it serves the program's sleeps on the socket of
// platform/run_clock.h, and it drives the loop in place of the loop's own waits. Time moves on
// only once the program is settled: every thread of the program and of the processes it started
// blocked (asleep on this clock, or waiting on a lock, a join, its input), each thread woken from
// here seen on a processor since, every byte the program wrote arrived from the pseudo-terminal,
// and nothing of the loop ready. It then moves straight to the soonest deadline of the loop, lets
// every part act, waits until the bytes written to the program have reached its end of the
// pseudo-terminal, and wakes one sleeper due then: the one due first, of those due together the
// one that went to sleep in an earlier turn, and of those the thread made first. Once the program
// has said it is exiting, time moves no more. A wait that ends by itself after real time (a
// sleep or a poll with a timeout outside the clock, a busy loop on the time) cannot be kept: the
// clock names it and the thread, and the run is ended.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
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
    // The program, and its wait status once it has ended (the signal relay's).
    void follow(pid_t program, const std::optional<int>& ended) {
        program_ = program;
        ended_ = &ended;
    }

    // One turn of the run: what is ready is served; once the program is settled, time moves on
    // and the sleeper due is woken. False, with errno set, when a wait failed.
    bool step(event_loop& loop);
    // The program waits in a way the clock cannot keep (said, with the wait and the thread): the
    // run cannot go on.
    bool refused() const { return refused_; }
    // After the program's end: the bytes it wrote last, which may still be inside the
    // pseudo-terminal.
    void read_rest();

    void watch(std::vector<int>* fds) const override;
    // The soonest end of a sleep.
    std::optional<double> deadline() const override;
    void on_ready(int fd) override;

  private:
    // The run's time in whole ticks for the sleeps, so that sleepers due together are due at
    // exactly the same moment however their sleeps added up.
    using ticks = std::int64_t;

    struct sleeper {
        int fd;
        pid_t tid = 0;
        bool asleep = false;
        ticks due = 0;
        std::uint64_t taken_in = 0;  // the clock's turn (its count of wakes) at the sleep
        // Its count of switches onto a processor when it was last woken from here: until the
        // count has grown it may still be on its way out of its wait.
        std::optional<std::uint64_t> woken_at;
    };

    // A thread of the program, or of a process it started, as /proc shows it. A thread asleep on
    // the clock is not looked at: it has said it waits, and only the clock ends that wait.
    struct task {
        pid_t pid;
        pid_t tid;
        char state;  // 's': asleep on the clock
        std::uint64_t switches;
        friend bool operator==(const task&, const task&) = default;
    };

    // A thread's /proc files, kept open from scan to scan: a read from the start shows each anew,
    // and opening and closing them made most of a scan's cost. With what was last read of them.
    struct thread_files {
        pid_t pid = 0;
        int stat = -1;
        int schedstat = -1;
        int children = -1;
        std::uint64_t runtime_ns = 0;
        std::uint64_t runtime_at_settle_ns = 0;
        std::uint64_t runtime_at_block_ns = 0;  // when it was last seen blocked
        // Its child processes and its wait, as read when its time on a processor was this: a
        // thread that has not run since cannot have started another or changed its wait. (Not
        // its switch count: a thread that ran on from one look to its block has the same.)
        std::optional<std::uint64_t> children_read_at;
        std::vector<pid_t> child_pids;
        std::optional<std::uint64_t> wait_read_at;
        void close_all() const;
    };
    // A process of the program: its threads as last listed, in the listing's order, and its
    // folder of threads, kept open to be listed again.
    struct process_threads {
        DIR* dir = nullptr;
        std::vector<pid_t> tids;
    };
    thread_files& files_of(pid_t pid, pid_t tid);
    sleeper* asleep(pid_t tid);
    void forget_gone(const std::vector<task>& tasks);

    bool settled(event_loop& loop);
    bool scan(std::vector<task>* tasks);
    bool list_threads(pid_t pid, process_threads& process);
    bool read_threads(pid_t pid, const std::vector<pid_t>& tids, std::vector<task>* tasks);
    void read_children(thread_files& files);
    bool quiet(const std::vector<task>& tasks);
    void refuse_timed_waits(const std::vector<task>& tasks);
    void refuse_busy_threads(const std::vector<task>& tasks);
    void refuse(const std::string& why);
    void tell_if_stuck();
    void tell_what_the_program_waits_on();
    std::string describe(const task& t) const;
    bool bytes_arrived() const;
    void move_to(event_loop& loop, double t);
    void await_woken();
    bool woken_has_blocked();
    bool await_run_ahead(event_loop& loop);
    bool wait_for_outside(event_loop& loop);
    bool await_hand_over(int expected);
    bool wake_first_due();
    long made_after_program(pid_t tid) const;
    void answer(sleeper& s, run_clock::kind what);
    void take(sleeper& s);
    ticks now_ticks() const;

    sim_clock& time_;
    wire_link& wire_;
    run_output& out_;
    std::string socket_path_;
    std::string sent_path_;
    int listener_ = -1;
    std::uint64_t* sent_ = nullptr;  // the program's count of bytes written, mapped
    std::vector<sleeper> sleepers_;
    std::uint64_t turn_ = 0;
    // How long the next turn's first wait lasts: longer after a wake, nothing after a move that
    // woke nobody.
    std::chrono::nanoseconds next_wait_{0};
    pid_t program_ = -1;
    const std::optional<int>* ended_ = nullptr;
    // The program has said it is exiting: from then on nothing it does is on the run's time,
    // which moves no more.
    bool program_ending_ = false;
    bool refused_ = false;
    std::map<pid_t, thread_files> files_;
    std::map<pid_t, process_threads> processes_;  // the program and the processes it started
    long pid_max_ = std::numeric_limits<pid_t>::max();
    // The latest look at /proc and the one before it. Two looks that agree, with nothing passed
    // to the program in between that reaches it late, make the program settled.
    std::vector<task> look_;
    std::vector<task> last_look_;
    // The bytes sent to the program that have reached its end of the pseudo-terminal.
    std::uint64_t handed_over_ = 0;
    pid_t woken_ = 0;  // the thread woken last
    std::vector<pollfd> clock_fds_;
    // Wakes at one moment of the run's time: a program that sleeps 0 us over and over while
    // nothing else comes due would hold the run at that moment for ever.
    ticks wakes_at_ = -1;
    int wakes_here_ = 0;
    // Since when the program has not settled, on the wall clock; whether robotsim has said so.
    std::optional<std::chrono::steady_clock::time_point> unsettled_since_;
    bool told_stuck_ = false;
    bool told_waiting_ = false;
};
