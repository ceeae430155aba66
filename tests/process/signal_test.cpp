// Each program ended by a signal while the robot moves, under robotsim: it stops the robot with
// whole frames and sends nothing after, ends by that signal, and a second signal waits for the
// stop to go out unless the link hangs. And robotsim hands each signal to the program once,
// however it came.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/process/live_sim.h"
#include "tests/support/programs.h"

namespace {

using testing::ElementsAreArray;

// Under robotsim, buttondrive's decide button is held from 1 s on.
std::vector<std::string> robotsim_flags(const program_case& c) {
    return c.decide_held ? std::vector<std::string>{"--buttons", "1.0:decide"}
                         : std::vector<std::string>{};
}

std::string killed_by(int sig) {
    return std::string("the program was killed by ") + strsignal(sig);
}

// The program's frames from trace entry `from` on, leaving out the queries that an exchange
// under way when the signal came may still have sent: what is left must be the stop alone.
std::vector<std::string> frames_after(const std::vector<trace_entry>& trace, std::size_t from) {
    std::vector<std::string> frames;
    for (std::size_t i = from; i < trace.size(); ++i) {
        if (trace[i].who == "prog>ctl") {
            const bool query = trace[i].meaning.back() == '?';
            if (!query || !frames.empty()) {
                frames.push_back(trace[i].meaning);
            }
        }
    }
    return frames;
}

// The robot under way; the program's pid, and the number of trace lines so far.
std::pair<pid_t, std::size_t> under_way(live_sim& sim, const program_case& c) {
    if (!sim.wait_for_trace(describe_request(c.motion))) {
        return {-1, 0};
    }
    std::this_thread::sleep_for(300ms);  // well inside the motion and its completion polls
    return {sim.program(), sim.trace().size()};
}

// Every frame of the run whole, and the trace's last line ended like the others.
void expect_clean_trace(const live_sim& sim) {
    const std::string text = sim.trace_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const trace_entry& e : read_trace(text)) {
        EXPECT_EQ(e.meaning.find("broken frame"), std::string::npos) << e.meaning;
        EXPECT_EQ(e.meaning.find("stray"), std::string::npos) << e.meaning;
    }
}

class signal_to_program : public testing::TestWithParam<std::tuple<program_case, int>> {};

TEST_P(signal_to_program, brings_the_robot_to_rest_and_ends_the_program_by_that_signal) {
    const auto& [c, sig] = GetParam();
    live_sim sim(robotsim_flags(c), c.path, c.input);
    const auto [program, seen] = under_way(sim, c);
    ASSERT_GT(program, 0) << "the robot never got under way";
    ASSERT_EQ(kill(program, sig), 0);
    const std::optional<int> status = sim.wait_end(20s);
    EXPECT_TRUE(ended_by_signal(status, sig)) << describe_status(status);
    const std::vector<trace_entry> trace = sim.trace();
    EXPECT_THAT(frames_after(trace, seen), ElementsAreArray(trace_meanings(c.rest)));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().meaning, killed_by(sig));
    expect_clean_trace(sim);
}

INSTANTIATE_TEST_SUITE_P(programs, signal_to_program,
                         testing::Combine(testing::ValuesIn(all_programs),
                                          testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    sigabbrev_np(std::get<1>(info.param));
                         });

class second_signal : public testing::TestWithParam<program_case> {};

// The link is held up (as by XOFF), so that the stop cannot go out and the program waits in it.
// A second signal waits for the rest frames, which go out once the link moves again.
TEST_P(second_signal, while_stopping_waits_for_the_rest_frames) {
    const program_case& c = GetParam();
    live_sim sim(robotsim_flags(c), c.path, c.input);
    const auto [program, seen] = under_way(sim, c);
    ASSERT_GT(program, 0) << "the robot never got under way";
    sim.hold_output(true);
    ASSERT_EQ(kill(program, SIGTERM), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(program, SIGINT), 0);
    std::this_thread::sleep_for(100ms);
    sim.hold_output(false);
    const std::optional<int> status = sim.wait_end(20s);
    EXPECT_TRUE(ended_by_signal(status, SIGTERM)) << describe_status(status);
    EXPECT_THAT(frames_after(sim.trace(), seen), ElementsAreArray(trace_meanings(c.rest)));
    expect_clean_trace(sim);
}

// A link that stays held up: the second signal ends the program without the rest frames, by the
// signal that began the stop.
TEST_P(second_signal, on_a_link_that_hangs_ends_the_program_without_the_rest_frames) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs a signal handler only once the thread's blocked write "
                    "returns, so on a hung link the second signal's handler never runs";
#endif
    const program_case& c = GetParam();
    live_sim sim(robotsim_flags(c), c.path, c.input);
    const pid_t program = under_way(sim, c).first;
    ASSERT_GT(program, 0) << "the robot never got under way";
    sim.hold_output(true);
    ASSERT_EQ(kill(program, SIGTERM), 0);
    std::this_thread::sleep_for(1s);
    const std::optional<proc_reading> stopping = read_proc(program);
    ASSERT_TRUE(stopping && stopping->state != 'Z') << "the first signal did not wait to stop";
    ASSERT_EQ(kill(program, SIGINT), 0);
    const std::optional<int> status = sim.wait_end(10s);
    EXPECT_TRUE(ended_by_signal(status, SIGTERM)) << describe_status(status);
}

INSTANTIATE_TEST_SUITE_P(programs, second_signal, testing::ValuesIn(all_programs),
                         [](const auto& info) { return std::string(info.param.name); });

struct delivery_case {
    const char* name;
    live_sim::start how;
    int sig;
    void (*send)(live_sim&, int sig);
    friend void PrintTo(const delivery_case& d, std::ostream* os) { *os << d.name; }
};

void press_ctrl_c(live_sim& sim, int) {
    sim.type("\x03");
}
void kill_group(live_sim& sim, int sig) {
    killpg(sim.robotsim(), sig);
}
void kill_robotsim(live_sim& sim, int sig) {
    kill(sim.robotsim(), sig);
}

class signal_through_robotsim : public testing::TestWithParam<delivery_case> {};

// A copy of the signal that reached the program beside robotsim's own would end it in the
// middle of its stop: with the link held up, the program must still be stopping a second later.
TEST_P(signal_through_robotsim, reaches_the_program_once) {
    const delivery_case& d = GetParam();
    const program_case& c = buttondrive_case;
    live_sim sim(robotsim_flags(c), c.path, c.input, d.how);
    const pid_t program = under_way(sim, c).first;
    ASSERT_GT(program, 0) << "the robot never got under way";
    sim.hold_output(true);
    d.send(sim, d.sig);
    std::this_thread::sleep_for(1s);
    const std::optional<proc_reading> stopping = read_proc(program);
    EXPECT_TRUE(stopping && stopping->state != 'Z') << "ended in the middle of its stop";
    sim.hold_output(false);
    const std::optional<int> status = sim.wait_end(20s);
    EXPECT_TRUE(ended_by_signal(status, d.sig)) << describe_status(status);
    const std::vector<trace_entry> trace = sim.trace();
    const std::string passed = std::string("passed on ") + strsignal(d.sig);
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [&](const trace_entry& e) { return e.meaning == passed; }),
              1);
    EXPECT_THAT(requests_of(trace), ElementsAreArray(trace_meanings(motion_then_rest(c))));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().meaning, killed_by(d.sig));
    expect_clean_trace(sim);
}

INSTANTIATE_TEST_SUITE_P(
    ways, signal_through_robotsim,
    testing::Values(
        // The speeds typed at that terminal reach the program through robotsim as well.
        delivery_case{"ctrl_c_on_the_terminal", live_sim::start::on_terminal, SIGINT, press_ctrl_c},
        delivery_case{"sigint_to_the_group", live_sim::start::own_group, SIGINT, kill_group},
        delivery_case{"sigterm_to_the_group", live_sim::start::own_group, SIGTERM, kill_group},
        delivery_case{"sighup_to_the_group", live_sim::start::own_group, SIGHUP, kill_group},
        delivery_case{"sigterm_to_robotsim", live_sim::start::own_group, SIGTERM, kill_robotsim},
        delivery_case{"sigint_to_robotsim", live_sim::start::own_group, SIGINT, kill_robotsim},
        delivery_case{"sigquit_to_robotsim", live_sim::start::own_group, SIGQUIT, kill_robotsim},
        delivery_case{"sigusr1_to_robotsim", live_sim::start::own_group, SIGUSR1, kill_robotsim},
        delivery_case{"sigusr2_to_robotsim", live_sim::start::own_group, SIGUSR2, kill_robotsim},
        delivery_case{"sigalrm_to_the_group", live_sim::start::own_group, SIGALRM, kill_group}),
    [](const auto& info) { return std::string(info.param.name); });

// robotsim passes a second signal on as well, and the program takes it as it does on its own:
// with the link held up while it stops, the second waits for the rest frames, which go out once
// the link moves again, and the program ends by the first.
TEST(signal_through_robotsim, a_second_one_is_passed_on_too_and_waits_for_the_rest_frames) {
    const program_case& c = buttondrive_case;
    live_sim sim(robotsim_flags(c), c.path, c.input, live_sim::start::own_group);
    const auto [program, seen] = under_way(sim, c);
    ASSERT_GT(program, 0) << "the robot never got under way";
    sim.hold_output(true);
    ASSERT_EQ(kill(sim.robotsim(), SIGTERM), 0);
    // The second comes once robotsim has passed the first on, and the program has had a while
    // to take it: on a busy machine either can take longer than any fixed wait.
    ASSERT_TRUE(sim.wait_for_trace(std::string("passed on ") + strsignal(SIGTERM)))
        << "the first signal not passed on";
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(sim.robotsim(), SIGINT), 0);
    std::this_thread::sleep_for(100ms);
    sim.hold_output(false);
    const std::optional<int> status = sim.wait_end(20s);
    EXPECT_TRUE(ended_by_signal(status, SIGTERM)) << describe_status(status);
    const std::vector<trace_entry> trace = sim.trace();
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string passed = std::string("passed on ") + strsignal(sig);
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [&](const trace_entry& e) { return e.meaning == passed; }),
                  1)
            << passed;
    }
    EXPECT_THAT(frames_after(trace, seen), ElementsAreArray(trace_meanings(c.rest)));
    expect_clean_trace(sim);
}

// Whoever reads robotsim's output goes away (`robotsim -- autocourse | head -3`): the program
// finds that out at a print of its own, as it would without robotsim between, brings the robot
// to rest and ends as by SIGPIPE, and robotsim with it.
TEST(output_gone, ends_the_program_at_rest_as_by_sigpipe) {
    temp_folder folder;
    const std::string trace_file = folder.file("trace.txt");
    std::vector<std::string> command = {
        ROBOTSIM, "--trace", trace_file, "--svg", folder.file("run.svg"), "--"};
    for (const std::string& word : emulated({AUTOCOURSE})) {
        command.push_back(word);
    }
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t robotsim = start_process(command, {.in = null_stream, .out = output[1]});
    close(output[1]);
    std::FILE* reader = fdopen(output[0], "r");
    char line[256];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(std::fgets(line, sizeof line, reader), nullptr) << "robotsim printed too little";
    }
    std::fclose(reader);  // as `head -3` does once it has its lines
    std::optional<int> status;
    for (auto give_up = std::chrono::steady_clock::now() + 30s;
         !status && std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
        int s = 0;
        if (waitpid(robotsim, &s, WNOHANG) == robotsim) {
            status = s;
        }
    }
    if (!status) {
        kill(robotsim, SIGKILL);
        waitpid(robotsim, nullptr, 0);
    }
    EXPECT_TRUE(ended_by_signal(status, SIGPIPE)) << describe_status(status);
    const std::vector<trace_entry> trace = read_trace(read_file(trace_file));
    const std::vector<std::string> requests = requests_of(trace);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(requests.end() - 3, requests.end()),
                ElementsAreArray(trace_meanings(autocourse_case.rest)));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().meaning, killed_by(SIGPIPE));
}

class ignored_at_start : public testing::TestWithParam<int> {};

// Under nohup a hang-up, in a script's background job a Ctrl-C, is not meant for the program:
// it goes on driving, and a signal it does take still stops it.
TEST_P(ignored_at_start, is_left_ignored_and_the_others_still_stop_the_robot) {
    if (std::getenv("ROBOT_TEST_EMULATOR") != nullptr) {
        GTEST_SKIP() << "qemu-user does not keep an ignored signal ignored across an exec";
    }
    const int ignored = GetParam();
    const program_case& c = buttondrive_case;
    live_sim sim(robotsim_flags(c), c.path, c.input, live_sim::start::own_group, {ignored});
    const pid_t program = under_way(sim, c).first;
    ASSERT_GT(program, 0) << "the robot never got under way";
    ASSERT_EQ(kill(program, ignored), 0);
    killpg(sim.robotsim(), ignored);
    std::this_thread::sleep_for(1s);
    const std::optional<proc_reading> driving = read_proc(program);
    EXPECT_TRUE(driving && driving->state != 'Z') << "ended by an ignored signal";
    EXPECT_THAT(requests_of(sim.trace()), ElementsAreArray({describe_request(c.motion)}));
    ASSERT_EQ(kill(program, SIGTERM), 0);
    const std::optional<int> status = sim.wait_end(20s);
    EXPECT_TRUE(ended_by_signal(status, SIGTERM)) << describe_status(status);
    EXPECT_THAT(requests_of(sim.trace()), ElementsAreArray(trace_meanings(motion_then_rest(c))));
}

INSTANTIATE_TEST_SUITE_P(signals, ignored_at_start, testing::Values(SIGHUP, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
