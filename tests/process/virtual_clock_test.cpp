// robotsim --virtual-time against a test's own program that waits in one way each
// (clock_standin.cpp): what the clock cannot keep it names, with the thread, and ends the run;
// what it can it keeps at the right moments, races with the kernel's hand-overs included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "protocol/frame_codec.h"
#include "tests/support/sim_session.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

sim_run run_standin(const std::vector<std::string>& how) {
    std::vector<std::string> command{CLOCK_STANDIN};
    command.insert(command.end(), how.begin(), how.end());
    process_options options;
    options.limit = std::chrono::seconds(90);
    return run_sim({"--virtual-time"}, command, options);
}

// The moments of the program's frames `line N`, in the trace's order.
std::vector<std::pair<std::string, double>> lines_sent(const sim_run& run) {
    std::vector<std::pair<std::string, double>> out;
    for (const trace_entry& e : run.trace) {
        if (e.who == "prog>ctl" && e.meaning.rfind("line ", 0) == 0) {
            out.emplace_back(e.meaning, e.t);
        }
    }
    return out;
}

TEST(virtual_clock, a_wait_outside_the_clock_is_named_with_its_thread_and_ends_the_run) {
    struct wait_case {
        const char* how;
        const char* named;
    };
    const wait_case cases[] = {
        {"nanosleep", "nanosleep"},       {"sleep_for", "nanosleep"},
        {"poll", "poll with a timeout"},  {"condition", "a futex with a timeout"},
        {"timerfd", "read of a timerfd"}, {"busy", "busy loop"},
        {"child_nanosleep", "nanosleep"},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.how);
        const sim_run run = run_standin({c.how});
        EXPECT_FALSE(run.process.timed_out);
        EXPECT_FALSE(run.process.exited_with(0)) << run.process.err;
        EXPECT_THAT(run.process.err, HasSubstr(c.named));
        EXPECT_THAT(run.process.err, ContainsRegex("thread [0-9]+ \\(clock_standin"));
        EXPECT_THAT(run.process.err, HasSubstr("cannot keep such a wait"));
        EXPECT_TRUE(lines_sent(run).empty()) << "nothing of the program at a wrong moment";
    }
    const sim_run child = run_standin({"child_nanosleep"});
    EXPECT_THAT(child.process.err, HasSubstr("child process"));
}

TEST(virtual_clock, what_it_can_keep_it_keeps_at_the_right_moments) {
    struct keep_case {
        const char* how;
        std::vector<std::pair<std::string, double>> lines;
    };
    const keep_case cases[] = {
        // A loop of 0 us sleeps lets the other sleeper due at that moment go first.
        {"zero", {{"line 1", 0.0}}},
        // The main thread has ended (pthread_exit): the program goes on in the other.
        {"main_gone", {{"line 1", 0.1}}},
        // A child process blocked reading a pipe is blocked: time moves on.
        {"child_on_a_pipe", {{"line 1", 0.1}, {"line 2", 0.2}, {"line 3", 0.3}}},
        // A child forked after the first sleep ends by exit(): not the program's exit.
        {"child_exits", {{"line 1", 0.101}}},
    };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.how);
        const sim_run run = run_standin({c.how});
        ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
        const auto lines = lines_sent(run);
        ASSERT_EQ(lines.size(), c.lines.size()) << run.trace_text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].first, c.lines[i].first);
            EXPECT_NEAR(lines[i].second, c.lines[i].second, 0.0005) << lines[i].first;
        }
    }
}

TEST(virtual_clock, sleepers_due_together_wake_in_the_order_their_threads_were_made) {
    const sim_run run = run_standin({"due_together"});
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    const auto lines = lines_sent(run);
    ASSERT_EQ(lines.size(), 30u) << run.trace_text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].first, "line " + std::to_string(i % 3 + 1)) << i;
        EXPECT_NEAR(lines[i].second, 0.010 * static_cast<double>(i / 3 + 1), 0.0005) << i;
    }
}

TEST(virtual_clock, time_stands_still_while_a_thread_runs_without_the_clock) {
    // A thread in D state (a write waited for on the disk), two threads that wake each other
    // many times over a condition: meanwhile a third sleeps on the clock in 1 ms steps, and
    // must not be woken, so the frame after them is sent at the run's start.
    temp_folder folder;
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"disk", folder.path()}, std::vector<std::string>{"ping_pong"}}) {
        SCOPED_TRACE(how.front());
        const sim_run run = run_standin(how);
        ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
        const auto lines = lines_sent(run);
        ASSERT_EQ(lines.size(), 1u) << run.trace_text;
        EXPECT_EQ(lines[0].second, 0.0);
    }
}

TEST(virtual_clock, a_frame_written_just_before_a_sleep_is_traced_when_it_was_written) {
    const sim_run run = run_standin({"write_then_sleep"});
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    const auto lines = lines_sent(run);
    ASSERT_EQ(lines.size(), 20u * 1200u);
    int late = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        late += std::fabs(lines[i].second - 0.010 * static_cast<double>(i / 1200)) > 0.0005;
    }
    EXPECT_EQ(late, 0) << "frames traced at a later moment than they were written";
}

TEST(virtual_clock, a_worker_woken_by_a_stop_runs_before_the_time_moves_on) {
    const sim_run run = run_standin({"stop_wakes"});
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    const auto lines = lines_sent(run);
    ASSERT_EQ(lines.size(), 1000u);
    int wrong = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each round takes 2 ms: the stop after the first, the requester's frame after both.
        const bool worker = i % 2 == 0;
        const double due = 0.002 * static_cast<double>(i / 2) + (worker ? 0.001 : 0.002);
        wrong += lines[i].first != (worker ? "line 1" : "line 2") ||
                 std::fabs(lines[i].second - due) > 0.0005;
    }
    EXPECT_EQ(wrong, 0) << "frames out of order or at a wrong moment";
}

TEST(virtual_clock, a_sleeper_woken_after_its_reply_came_finds_it_waiting) {
    const sim_run run = run_standin({"reply_then_wake"});
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    const auto counts = std::count_if(run.out.begin(), run.out.end(), [](const std::string& line) {
        return line.rfind("waiting ", 0) == 0;
    });
    ASSERT_EQ(counts, 2000);
    const std::string whole_reply = "waiting " + std::to_string(protocol::frame_size);
    const auto whole = std::count(run.out.begin(), run.out.end(), whole_reply);
    EXPECT_EQ(whole, 2000) << "rounds woken without their whole reply waiting";
}

}  // namespace
