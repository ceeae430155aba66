// Ctrl-Z and the other stopping signals while the robot moves: the robot is brought to rest with
// the same whole frames as at an ending before the program stops, nothing is sent while it is
// stopped, and after SIGCONT (`fg`) it goes on without sending the motion it was in again.
#include <sys/wait.h>

#include "tests/process/direct_run.h"
#include "tests/process/shell_terminal.h"

namespace {

// Until `pid` has stopped; false if it has not within `limit`.
bool wait_stopped(pid_t pid, int sig, std::chrono::milliseconds limit) {
    for (auto give_up = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(5ms)) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (got == pid) {
            // qemu-user stops the emulated program by SIGSTOP, whatever its stopping signal.
            return WIFSTOPPED(status) &&
                   (WSTOPSIG(status) == sig || (under_emulator() && WSTOPSIG(status) == SIGSTOP));
        }
        if (got < 0) {
            return false;
        }
    }
    return false;
}

std::size_t count_of(const std::vector<arduino_message>& frames, const arduino_message& m) {
    return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), m));
}

class stopping_signal : public testing::TestWithParam<std::tuple<program_case, int>> {};

TEST_P(stopping_signal, brings_the_robot_to_rest_before_the_program_stops) {
    const auto& [c, sig] = GetParam();
    direct_run run(c, null_stream, {}, null_stream, process_group::own);
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(kill(run.pid, sig), 0);
    ASSERT_TRUE(wait_stopped(run.pid, sig, 20s)) << "not stopped by " << sigabbrev_np(sig);
    expect_rest_at_end(run.peer, c);
    const std::size_t at_rest = run.peer.frames().size();

    // Stopped, it sends nothing, and SIGTERM waits for SIGCONT.
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    std::this_thread::sleep_for(300ms);
    run.peer.settle();
    EXPECT_EQ(run.peer.frames().size(), at_rest) << testing::PrintToString(run.peer.frames());
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGTERM)) << describe_status(run.status);
    expect_rest_at_end(run.peer, c);
    EXPECT_EQ(count_of(run.peer.frames(), c.motion), 1u)
        << testing::PrintToString(run.peer.frames());
}

INSTANTIATE_TEST_SUITE_P(programs, stopping_signal,
                         testing::Combine(testing::ValuesIn(all_programs),
                                          testing::Values(SIGTSTP, SIGTTIN, SIGTTOU)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    sigabbrev_np(std::get<1>(info.param));
                         });

// After SIGCONT the program goes on from where it was with the robot at rest: the courses poll
// on in the wait for the motion they were in, and buttondrive waits for the buttons to change.
class continued : public testing::TestWithParam<program_case> {};

TEST_P(continued, goes_on_without_sending_the_motion_again) {
    const program_case& c = GetParam();
    direct_run run(c, null_stream, {}, null_stream, process_group::own);
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    ASSERT_EQ(kill(run.pid, SIGTSTP), 0);
    ASSERT_TRUE(wait_stopped(run.pid, SIGTSTP, 20s));
    run.peer.settle();
    const std::size_t at_rest = run.peer.frames().size();
    const std::size_t queries = run.peer.queries();
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    if (c.polls) {
        EXPECT_TRUE(run.peer.wait_for(request_runmode_query, queries + 3, 20s))
            << "the course does not go on";
    } else {
        std::this_thread::sleep_for(500ms);  // decide still held: no change, nothing sent
    }
    run.peer.settle();
    const std::vector<arduino_message> frames = run.peer.frames();
    for (std::size_t i = at_rest; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].code, request_runmode_query) << testing::PrintToString(frames);
    }
    if (c.decide_held) {
        // Released and pressed again, the button drives anew.
        run.peer.set_pin(protocol::decide_pin, false);
        ASSERT_TRUE(run.peer.wait_for(request_stop, 2, 20s));
        run.peer.set_pin(protocol::decide_pin, true);
        ASSERT_TRUE(run.peer.wait_for(request_straight, 2, 20s));
    }
    EXPECT_FALSE(run.wait_end(100ms)) << describe_status(run.status);
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGINT)) << describe_status(run.status);
    expect_rest_at_end(run.peer, c);
}

INSTANTIATE_TEST_SUITE_P(programs, continued, testing::ValuesIn(all_programs),
                         [](const auto& info) { return std::string(info.param.name); });

std::size_t polls_of(const controller_peer& peer) {
    const std::vector<arduino_message> frames = peer.frames();
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(),
                      [](const arduino_message& m) { return m.code == request_runmode_query; }));
}

// A script's `kill -TSTP; kill -CONT` 10 ms apart, inside a poll's 50 ms reply wait, for which
// the rest frames wait: the continue comes before the stop and wins, and the course polls on.
class continued_during_the_rest : public testing::TestWithParam<program_case> {};

TEST_P(continued_during_the_rest, the_continue_wins) {
    const program_case& c = GetParam();
    direct_run run(c, null_stream, {}, null_stream, process_group::own);
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(testing::Message() << "round " << i);
        const std::size_t polls = polls_of(run.peer);
        ASSERT_TRUE(run.peer.wait_for(request_runmode_query, polls + 1, 20s));
        ASSERT_EQ(kill(run.pid, SIGTSTP), 0);
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(kill(run.pid, SIGCONT), 0);
        ASSERT_TRUE(run.peer.wait_for(request_runmode_query, polls + 4, 20s)) << "stopped for good";
    }
    run.peer.settle();
    EXPECT_EQ(count_of(run.peer.frames(), c.motion), 1u)
        << testing::PrintToString(run.peer.frames());
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGINT)) << describe_status(run.status);
    expect_rest_at_end(run.peer, c);
}

INSTANTIATE_TEST_SUITE_P(polling_programs, continued_during_the_rest,
                         testing::Values(benchcheck_case, autocourse_case),
                         [](const auto& info) { return std::string(info.param.name); });

// As a user does it: Ctrl-Z typed at the terminal of an interactive shell, then `fg`.
TEST(job_control, ctrl_z_then_fg_in_an_interactive_shell) {
    controller_peer peer;
    shell_terminal terminal;
    ASSERT_TRUE(terminal.wait_shown("$ "));
    terminal.type(command_line(peer, BUTTONDRIVE));
    ASSERT_TRUE(terminal.wait_shown("str_speed? [cm/s]")) << terminal.shown();
    terminal.type("30\n");
    ASSERT_TRUE(terminal.wait_shown("rot_speed? [deg]")) << terminal.shown();
    terminal.type("90\n");
    peer.set_pin(protocol::decide_pin, true);
    ASSERT_TRUE(peer.wait_for(request_straight, 1, 20s)) << terminal.shown();
    terminal.type("\x1a");
    ASSERT_TRUE(terminal.wait_shown("Stopped")) << terminal.shown();
    expect_rest_at_end(peer, buttondrive_case);
    const std::size_t at_rest = peer.frames().size();
    terminal.type("fg\n");
    std::this_thread::sleep_for(500ms);
    peer.settle();
    EXPECT_EQ(peer.frames().size(), at_rest) << testing::PrintToString(peer.frames());
    peer.set_pin(protocol::decide_pin, false);
    ASSERT_TRUE(peer.wait_for(request_stop, 2, 20s));
    peer.set_pin(protocol::decide_pin, true);
    ASSERT_TRUE(peer.wait_for(request_straight, 2, 20s)) << "the button does not drive after fg";
    terminal.type("\x03");
    terminal.type("echo status=$?\n");
    EXPECT_TRUE(terminal.wait_shown("status=130")) << terminal.shown();
    expect_rest_at_end(peer, buttondrive_case);
}

// The link held up (as by XOFF) while Ctrl-Z's rest frames wait to go out: an ending signal is
// still the way out, ending the program by that signal within a second, as on a hung link at
// an ending.
TEST(stopping_on_a_hung_link, an_ending_signal_still_ends_the_program) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs a signal handler only once the thread's blocked write "
                    "returns, so on a hung link the later signal's handler never runs";
#endif
    live_sim sim({"--buttons", "1.0:decide"}, BUTTONDRIVE, "30\n90\n");
    ASSERT_TRUE(sim.wait_for_trace("straight 30 cm/s 30000 cm"));
    const pid_t program = sim.program();
    ASSERT_GT(program, 0);
    sim.hold_output(true);
    ASSERT_EQ(kill(program, SIGTSTP), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(program, SIGINT), 0);
    const std::optional<int> status = sim.wait_end(10s);
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
        << describe_status(status);
}

// Let go before its second is up, the link takes the rest frames, and the program then ends by
// the signal that came, without stopping.
TEST(stopping_on_a_held_up_link, an_ending_signal_ends_it_after_the_rest_frames) {
    live_sim sim({"--buttons", "1.0:decide"}, BUTTONDRIVE, "30\n90\n");
    ASSERT_TRUE(sim.wait_for_trace("straight 30 cm/s 30000 cm"));
    const pid_t program = sim.program();
    ASSERT_GT(program, 0);
    const std::size_t seen = sim.trace().size();
    sim.hold_output(true);
    ASSERT_EQ(kill(program, SIGTSTP), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(program, SIGTERM), 0);
    std::this_thread::sleep_for(100ms);
    sim.hold_output(false);
    const std::optional<int> status = sim.wait_end(10s);
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
        << describe_status(status);
    std::vector<std::string> sent;
    const std::vector<trace_entry> trace = sim.trace();
    for (std::size_t i = seen; i < trace.size(); ++i) {
        if (trace[i].who == "prog>ctl") {
            sent.push_back(trace[i].meaning);
        }
    }
    EXPECT_THAT(sent, testing::ElementsAre("stop", "line 0"));
}

}  // namespace
