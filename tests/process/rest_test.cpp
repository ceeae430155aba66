// How each program comes to rest, run directly against the controller stand-in: every signal
// whose default action would end it, two signals close together at any moment of a poll, and an
// output pipe that goes away. Signals that end nothing, and failing output of other kinds, leave
// it driving.
#include <random>

#include "tests/process/direct_run.h"

namespace {

using testing::ElementsAreArray;

// What the robot should be doing while the program runs on.
void expect_still_driving(direct_run& run, const program_case& c) {
    // An end status within 300 ms fails the check; running out of time without one is the wanted
    // result.
    EXPECT_FALSE(run.wait_end(300ms)) << describe_status(run.status);
    const std::vector<arduino_message> frames = run.peer.frames();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const arduino_message& m) { return m.code == request_stop; }),
              0)
        << testing::PrintToString(frames);
    // Exactly one motion frame: none would mean the drive was lost, two that the signal made the
    // program send its order again.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), c.motion), 1);
}

// And that it still comes to rest on SIGTERM.
void expect_sigterm_still_stops(direct_run& run, const program_case& c) {
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGTERM)) << describe_status(run.status);
    // Checked only after the wait above, so that the program has had its whole ending to send its
    // rest frames.
    expect_rest_at_end(run.peer, c);
}

class ending_signal : public testing::TestWithParam<std::tuple<program_case, int>> {};

TEST_P(ending_signal, brings_the_robot_to_rest_and_ends_the_program_by_that_signal) {
    const auto& [c, sig] = GetParam();
    // SIGRTMAX gets its value at run time in glibc, hence a comparison in the body. The skip
    // returns before any program is started.
    if (under_emulator() && sig == SIGRTMAX) {
        GTEST_SKIP() << "qemu-user has no host signal for the target's last real-time signal";
    }
    direct_run run(c);
    // Without this wait the signal could arrive before the motion order, and there would be no
    // drive to bring to rest.
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(kill(run.pid, sig), 0);
    // The wait status must name the signal itself; a plain exit with a code such as 128 + sig does
    // not pass.
    EXPECT_TRUE(ended_by_signal(run.wait_end(), sig)) << describe_status(run.status);
    expect_rest_at_end(run.peer, c);
}

// The real-time range is handled first because sigabbrev_np returns null for it, which must not
// reach std::string. Every real-time signal but SIGRTMIN is called RTMAX, so listing SIGRTMIN + 1
// beside SIGRTMAX would give two tests the same name.
std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        return sig == SIGRTMIN ? "RTMIN" : "RTMAX";
    }
    return sigabbrev_np(sig);
}

INSTANTIATE_TEST_SUITE_P(programs, ending_signal,
                         testing::Combine(testing::ValuesIn(all_programs),
                                          testing::Values(SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                                          SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                                                          SIGPOLL, SIGPWR, SIGSYS, SIGSTKFLT,
                                                          SIGPIPE, SIGRTMIN, SIGRTMAX)),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so the program's name has to keep to these too.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    signal_name(std::get<1>(info.param));
                         });

class harmless_signal : public testing::TestWithParam<std::tuple<program_case, int>> {};

TEST_P(harmless_signal, leaves_the_robot_driving) {
    const auto& [c, sig] = GetParam();
    direct_run run(c);
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    ASSERT_EQ(kill(run.pid, sig), 0);
    // This comes before the SIGTERM check, whose stop frame would break the count of zero stops.
    expect_still_driving(run, c);
    expect_sigterm_still_stops(run, c);
}

// By default the first three are discarded, and SIGCONT only resumes a stopped process, so a
// running one carries on.
INSTANTIATE_TEST_SUITE_P(programs, harmless_signal,
                         testing::Combine(testing::ValuesIn(all_programs),
                                          testing::Values(SIGCHLD, SIGWINCH, SIGURG, SIGCONT)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    sigabbrev_np(std::get<1>(info.param));
                         });

// An ignored signal stays ignored across exec, as under nohup. The signals used here also appear
// in the ending_signal list, where they do end the program; the difference is the disposition it
// starts with.
class ignored_at_start : public testing::TestWithParam<std::tuple<program_case, int>> {};

TEST_P(ignored_at_start, stays_ignored) {
    if (under_emulator()) {
        GTEST_SKIP() << "qemu-user does not keep an ignored signal ignored across an exec";
    }
    const auto& [c, sig] = GetParam();
    direct_run run(c, -1, {sig});
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    ASSERT_EQ(kill(run.pid, sig), 0);
    expect_still_driving(run, c);
    expect_sigterm_still_stops(run, c);
}

INSTANTIATE_TEST_SUITE_P(programs, ignored_at_start,
                         testing::Combine(testing::ValuesIn(all_programs),
                                          testing::Values(SIGQUIT, SIGUSR1, SIGPIPE, SIGRTMIN)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    signal_name(std::get<1>(info.param));
                         });

class signal_pair : public testing::TestWithParam<program_case> {};

// Closing a terminal, `kill` then `kill -TERM`, a second Ctrl-C: the second signal must not end
// the program while the first one's stop waits for a query's reply.
TEST_P(signal_pair, at_random_moments_of_the_poll_waits_for_the_rest_frames) {
    const program_case& c = GetParam();
    // One generator serves all the pairs, so the same seed repeats the same delays, while adding
    // or reordering pairs shifts the later draws.
    std::mt19937 random(test_seed());
    const std::pair<int, int> pairs[] = {{SIGHUP, SIGHUP},
                                         {SIGINT, SIGINT},
                                         {SIGTERM, SIGTERM},
                                         {SIGINT, SIGTERM},
                                         {SIGQUIT, SIGHUP}};
    for (const auto& [first, second] : pairs) {
        const int into_poll_ms = std::uniform_int_distribution(0, 60)(random);
        const int apart_us = std::uniform_int_distribution(0, 5000)(random);
        // Puts the drawn delays into each failure message, as the test's name does not tell the
        // pairs apart.
        SCOPED_TRACE(testing::Message()
                     << sigabbrev_np(first) << " then " << sigabbrev_np(second) << " " << apart_us
                     << " us apart, " << into_poll_ms << " ms into a poll");
        direct_run run(c);
        ASSERT_TRUE(wait_until_moving(run.peer, c));
        // Programs that poll are timed from their second run-mode query, the others from the start
        // of their motion.
        if (c.polls) {
            ASSERT_TRUE(run.peer.wait_for(request_runmode_query, 2, 20s));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(into_poll_ms));
        ASSERT_EQ(kill(run.pid, first), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(apart_us));
        ASSERT_EQ(kill(run.pid, second), 0);
        // Both pending at once, the lower-numbered one is taken first.
        const std::optional<int> status = run.wait_end();
        // With SIGQUIT (3) and then SIGHUP (1) 0 us apart, both may be pending and SIGHUP is taken
        // first, so the status may name the second signal sent.
        EXPECT_TRUE(ended_by_signal(status, first) || ended_by_signal(status, second))
            << describe_status(status);
        expect_rest_at_end(run.peer, c);
    }
}

INSTANTIATE_TEST_SUITE_P(programs, signal_pair, testing::ValuesIn(all_programs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
