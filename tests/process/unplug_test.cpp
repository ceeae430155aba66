// The controller's cable pulled while each program runs: the program neither crashes nor spins
// (its own CPU time over the next 10 s stays under 2 % of a core), keeps the behaviour it has
// with a silent controller, is not ended by its writes to the vanished device, and still ends
// by SIGTERM, its stop's writes going nowhere without blocking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "protocol/serial_line.h"
#include "tests/process/live_sim.h"

namespace {

constexpr auto window = 10s;
constexpr double most_cpu = 0.02;  // of one core

struct reading {
    proc_reading proc;
    std::size_t lines = 0;  // of the program's output so far
    std::chrono::steady_clock::time_point at;
};

struct unplugged_run {
    reading before;
    reading after;
    std::vector<std::string> out;
    std::optional<int> status;  // after SIGTERM
};

// Starts the run, waits for the cable to be pulled, reads the program before and after the
// window, then ends it by SIGTERM. With `between_lines`, each reading waits for a line of
// output first, so that no line is printed while the counts of lines and writes are taken.
unplugged_run run_unplugged(const std::vector<std::string>& flags, const std::string& program,
                            const std::string& input, bool between_lines = false) {
    live_sim sim(flags, program, input);
    unplugged_run run;
    const pid_t pid = sim.program();
    if (pid <= 0 || !sim.wait_for_trace("unplugged")) {
        ADD_FAILURE() << "the program did not start, or the cable was never pulled";
        return run;
    }
    std::this_thread::sleep_for(1s);
    const auto read = [&] {
        if (between_lines) {
            const std::size_t lines = sim.out().size();
            for (auto give_up = std::chrono::steady_clock::now() + 5s;
                 sim.out().size() == lines && std::chrono::steady_clock::now() < give_up;) {
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(200ms);
        }
        const std::optional<proc_reading> proc = read_proc(pid);
        EXPECT_TRUE(proc && proc->state != 'Z') << "the program has ended";
        return reading{proc.value_or(proc_reading{}), sim.out().size(),
                       std::chrono::steady_clock::now()};
    };
    run.before = read();
    std::this_thread::sleep_for(window);
    run.after = read();
    run.out = sim.out();
    const double cpu = cpu_seconds(run.after.proc.cpu_ticks - run.before.proc.cpu_ticks);
    const double seconds = std::chrono::duration<double>(run.after.at - run.before.at).count();
    std::printf("%s: %.3f s of CPU in %.1f s after the unplug (%.2f %% of a core), %ld writes\n",
                program.c_str(), cpu, seconds, 100 * cpu / seconds,
                run.after.proc.writes - run.before.proc.writes);
    EXPECT_LT(cpu, most_cpu * seconds) << "busy after the unplug";
    kill(pid, SIGTERM);
    run.status = sim.wait_end(10s);
    EXPECT_TRUE(run.status && WIFSIGNALED(*run.status) && WTERMSIG(*run.status) == SIGTERM)
        << (run.status ? "did not end by SIGTERM" : "hangs after SIGTERM");
    return run;
}

long writes_in_window(const unplugged_run& run) {
    return run.after.proc.writes - run.before.proc.writes;
}

long lines_in_window(const unplugged_run& run) {
    return static_cast<long>(run.after.lines - run.before.lines);
}

// How many of a thing that takes `period` seconds at the least fit into the window as measured:
// 10 s, or more on a busy machine.
long most_in_window(const unplugged_run& run, double period) {
    const double seconds = std::chrono::duration<double>(run.after.at - run.before.at).count();
    return static_cast<long>(seconds / period) + 1;
}

// A poll: the query's 50 ms wait and the 100 ms pause. A battery cycle: 2 s, 50 ms and 10 ms.
constexpr double reply_wait = protocol::reply_window_us / 1e6;
constexpr double poll_period = reply_wait + 0.100;
constexpr double battery_period = 2 + reply_wait + 0.010;

TEST(unplugged, buttondrive_sends_each_request_once_and_only_on_a_change) {
    // Driving forward when the cable goes at 2 s; inside the window the buttons are released
    // (stop, line 0) and pressed again (forward).
    const unplugged_run run =
        run_unplugged({"--unplug-at", "2", "--buttons", "1.0:decide 5.0:none 8.0:decide"},
                      BUTTONDRIVE, "30\n90\n");
    EXPECT_EQ(writes_in_window(run), 3 * 7) << "one write for each byte of three frames";
}

TEST(unplugged, benchcheck_keeps_polling_at_its_pace_through_the_completion_wait) {
    // Test course v3: the cable goes 1.5 s into its first 3 s straight, so the wait never ends.
    const unplugged_run run = run_unplugged({"--unplug-at", "1.5"}, BENCHCHECK, "5\n30\n");
    const long writes = writes_in_window(run);
    EXPECT_EQ(writes % 7, 0) << "whole query frames only: " << writes;
    EXPECT_GE(writes / 7, 20) << "the wait stopped polling";
    EXPECT_LE(writes / 7, most_in_window(run, poll_period)) << "polls faster than their pace";
}

TEST(unplugged, autocourse_keeps_printing_its_last_battery_readings) {
    // The cable goes at 2.7 s: after the first battery reading, during the 40 cm run of the
    // first lap, whose completion wait then never ends.
    const unplugged_run run =
        run_unplugged({"--unplug-at", "2.7", "--battery", "845,798"}, AUTOCOURSE, "", true);
    const long lines = lines_in_window(run);
    EXPECT_GE(lines, 3) << "a reading about every 2 s";
    EXPECT_LE(lines, most_in_window(run, battery_period)) << "a reading about every 2 s";
    ASSERT_GE(run.out.size(), run.after.lines);
    for (std::size_t i = run.before.lines; i < run.after.lines; ++i) {
        EXPECT_EQ(run.out[i], "8.450000,7.980000");
    }
    // Every line printed is one write; the rest are the bytes of whole frames: the worker's
    // polls and the battery watch's queries.
    const long frame_writes = writes_in_window(run) - lines;
    EXPECT_EQ(frame_writes % 7, 0) << frame_writes;
    EXPECT_GE(frame_writes / 7, 20) << "the completion wait stopped polling";
    EXPECT_LE(frame_writes / 7, most_in_window(run, poll_period) + lines)
        << "polls faster than their pace";
}

}  // namespace
