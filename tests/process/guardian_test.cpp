// A program gone without its own rest frames (`kill -9`, the out-of-memory killer): its guardian
// writes them, whole, and lets the port go with its exclusive mode cleared. Every ending the
// program sees itself leaves the port free and cleared at once, with nothing of the guardian's on
// the wire. ROBOT_GUARDIAN_TRIALS sets the kills per case (10 unless told).
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "platform/sim_folder.h"
#include "tests/process/direct_run.h"
#include "tests/process/live_sim.h"

namespace {

using protocol::bench_output_pin;

int trials() {
    const char* given = std::getenv("ROBOT_GUARDIAN_TRIALS");
    return given != nullptr ? std::max(1, std::atoi(given)) : 10;
}

char pato_level(const controller_peer& peer) {
    const std::string header = read_file(peer.sim_dir() + "/" + sim_folder::gpio_file);
    return header.size() > bench_output_pin ? header[bench_output_pin] : '?';
}

// Asks `done` every millisecond until it holds; false when it has not within `limit`.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
    for (auto give_up = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(1ms)) {
        if (done()) {
            return true;
        }
    }
    return done();
}

bool raises_pin_18(const program_case& c) {
    return std::string(c.name) == benchcheck_square_case.name;
}

std::size_t count_of(const std::vector<arduino_message>& frames, std::int16_t code) {
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [code](const arduino_message& m) { return m.code == code; }));
}

enum class target { program, group };

struct kill_case {
    program_case program;
    target whom;
    friend void PrintTo(const kill_case& c, std::ostream* os) {
        *os << c.program.name << (c.whom == target::group ? " group" : "");
    }
};

class killed : public testing::TestWithParam<kill_case> {};

// Killed at a random moment of its drive, so that a frame under way is cut short now and then.
TEST_P(killed, by_sigkill_the_guardian_brings_the_robot_to_rest) {
    const kill_case& k = GetParam();
    const program_case& c = k.program;
    std::mt19937 random(test_seed());
    std::vector<double> latencies_ms;
    for (int trial = 0; trial < trials(); ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        direct_run run(c, null_stream, {}, null_stream,
                       k.whom == target::group ? process_group::own : process_group::same);
        ASSERT_TRUE(wait_until_moving(run.peer, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        EXPECT_NE(run.peer.exclusive(), false) << "the port is not held in exclusive mode";
        EXPECT_FALSE(run.peer.lock_free()) << "the port's lock is not held";
        if (raises_pin_18(c)) {
            EXPECT_EQ(pato_level(run.peer), sim_folder::high);
        }
        const auto kill_at = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(k.whom == target::group ? -run.pid : run.pid, SIGKILL), 0);
        const bool rested = run.peer.wait_for_tail(c.rest, 5s);
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kill_at)
                .count());
        EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGKILL)) << describe_status(run.status);
        ASSERT_TRUE(rested) << testing::PrintToString(run.peer.frames());
        // Nothing follows, the port is let go and its exclusive mode cleared, pin 18 is low.
        EXPECT_TRUE(
            within(2s, [&] { return run.peer.lock_free() && run.peer.exclusive() != true; }));
        run.peer.settle();
        const std::vector<arduino_message> frames = run.peer.frames();
        EXPECT_THAT(std::vector<arduino_message>(frames.end() - static_cast<long>(c.rest.size()),
                                                 frames.end()),
                    testing::ElementsAreArray(c.rest))
            << testing::PrintToString(frames);
        if (raises_pin_18(c)) {
            EXPECT_TRUE(within(2s, [&] { return pato_level(run.peer) == sim_folder::low; }));
        }
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const long over_100ms =
        std::count_if(latencies_ms.begin(), latencies_ms.end(), [](double ms) { return ms > 100; });
    std::printf("%zu kills: rest frames after %.2f ms median, %.2f ms at most; %ld over 100 ms\n",
                latencies_ms.size(), latencies_ms[latencies_ms.size() / 2], latencies_ms.back(),
                over_100ms);
}

INSTANTIATE_TEST_SUITE_P(programs, killed,
                         testing::Values(kill_case{buttondrive_case, target::program},
                                         kill_case{benchcheck_case, target::program},
                                         kill_case{benchcheck_square_case, target::program},
                                         kill_case{autocourse_case, target::program},
                                         kill_case{buttondrive_case, target::group},
                                         kill_case{benchcheck_case, target::group},
                                         kill_case{autocourse_case, target::group}),
                         [](const auto& info) {
                             return std::string(info.param.program.name) +
                                    (info.param.whom == target::group ? "_group" : "");
                         });

// Under robotsim, in real and in virtual time: its trace shows the guardian's rest frames as the
// last of the run, however soon after the program's end robotsim finishes.
struct sim_kill_case {
    program_case program;
    bool virtual_time;
    friend void PrintTo(const sim_kill_case& c, std::ostream* os) {
        *os << c.program.name << (c.virtual_time ? " in virtual time" : "");
    }
};

class killed_under_robotsim : public testing::TestWithParam<sim_kill_case> {};

TEST_P(killed_under_robotsim, ends_its_trace_with_the_guardians_rest_frames) {
    const sim_kill_case& k = GetParam();
    const program_case& c = k.program;
    std::vector<std::string> flags;
    if (k.virtual_time) {
        flags.push_back("--virtual-time");
    }
    if (c.decide_held) {
        flags.insert(flags.end(), {"--buttons", "1.0:decide"});
    }
    std::mt19937 random(test_seed());
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        live_sim sim(flags, c.path, c.input);
        ASSERT_TRUE(sim.wait_for_trace(describe_request(c.motion)));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        const pid_t program = sim.program();
        ASSERT_GT(program, 0);
        ASSERT_EQ(kill(program, SIGKILL), 0);
        EXPECT_TRUE(ended_by_signal(sim.wait_end(20s), SIGKILL));
        const std::vector<trace_entry> trace = sim.trace();
        const std::vector<std::string> requests = requests_of(trace);
        const std::vector<std::string> rest = trace_meanings(c.rest);
        ASSERT_GE(requests.size(), rest.size()) << sim.trace_text();
        EXPECT_EQ(std::vector<std::string>(requests.end() - static_cast<long>(rest.size()),
                                           requests.end()),
                  rest)
            << sim.trace_text();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().meaning,
                  std::string("the program was killed by ") + strsignal(SIGKILL));
    }
}

// In virtual time benchcheck's test course and autocourse's run on the model's batteries are
// over within a fraction of a second of the wall clock, before a kill could come: buttondrive,
// its decide button held, drives on until it is ended.
INSTANTIATE_TEST_SUITE_P(programs, killed_under_robotsim,
                         testing::Values(sim_kill_case{buttondrive_case, false},
                                         sim_kill_case{benchcheck_case, false},
                                         sim_kill_case{autocourse_case, false},
                                         sim_kill_case{buttondrive_case, true}),
                         [](const auto& info) {
                             return std::string(info.param.program.name) +
                                    (info.param.virtual_time ? "_virtual_time" : "");
                         });

// The endings the program sees itself: the port is free and out of exclusive mode as soon as the
// program has ended, and the rest frames come once, from the program.
struct own_ending {
    const char* name;
    program_case program;
    int sig;  // 0: it ends by itself
    peer_replies replies;
    friend void PrintTo(const own_ending& e, std::ostream* os) { *os << e.name; }
};

program_case with_input(program_case c, std::string input) {
    c.input = std::move(input);
    return c;
}

const own_ending own_endings[] = {
    // Standard input ends before the speeds: buttondrive stops the robot and returns 0.
    {"buttondrive_exits", with_input(buttondrive_case, ""), 0, driving_replies},
    // Flat batteries: autocourse rests the robot, closes the link and returns 0.
    {"autocourse_exits", autocourse_case, 0, flat_replies},
    {"buttondrive_sigterm", buttondrive_case, SIGTERM, driving_replies},
    {"benchcheck_sigint", benchcheck_case, SIGINT, driving_replies},
    {"autocourse_sighup", autocourse_case, SIGHUP, driving_replies},
    {"benchcheck_segv", benchcheck_square_case, SIGSEGV, driving_replies},
    {"buttondrive_abrt", buttondrive_case, SIGABRT, driving_replies},
};

class ended_by_itself : public testing::TestWithParam<own_ending> {};

TEST_P(ended_by_itself, leaves_the_port_free_at_once_and_the_guardian_silent) {
    const own_ending& e = GetParam();
    const program_case& c = e.program;
    controller_peer peer(e.replies);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(write(input[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    close(input[1]);
    const pid_t pid = start_process({c.path}, {.in = input[0],
                                               .out = null_stream,
                                               .err = null_stream,
                                               .env = {{"ROBOT_SIM_DIR", peer.sim_dir()}}});
    close(input[0]);
    std::optional<int> status;
    if (e.sig != 0) {
        ASSERT_TRUE(wait_until_moving(peer, c));
        ASSERT_EQ(kill(pid, e.sig), 0);
        status = wait_child(pid, 20s);
        EXPECT_TRUE(took_its_course(status, e.sig)) << describe_status(status);
    } else {
        status = wait_child(pid, 20s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << describe_status(status);
    }
    if (!status) {
        kill(pid, SIGKILL);
        wait_child(pid, 10s);
        FAIL() << "still running";
    }
    EXPECT_TRUE(peer.lock_free()) << "the port is still locked once the program has ended";
    EXPECT_NE(peer.exclusive(), true) << "the port is left in exclusive mode";
    // Whatever the guardian would write comes within milliseconds: give it ample time.
    std::this_thread::sleep_for(300ms);
    peer.settle();
    const std::vector<arduino_message> frames = peer.frames();
    EXPECT_EQ(count_of(frames, request_stop), 1u) << testing::PrintToString(frames);
    ASSERT_GE(frames.size(), c.rest.size()) << testing::PrintToString(frames);
    EXPECT_THAT(
        std::vector<arduino_message>(frames.end() - static_cast<long>(c.rest.size()), frames.end()),
        testing::ElementsAreArray(c.rest))
        << testing::PrintToString(frames);
    if (raises_pin_18(c)) {
        EXPECT_EQ(pato_level(peer), sim_folder::low) << "pin 18 left high";
    }
}

INSTANTIATE_TEST_SUITE_P(endings, ended_by_itself, testing::ValuesIn(own_endings),
                         [](const auto& info) { return std::string(info.param.name); });

// After a program has ended, a user without privileges opens the port (root passes exclusive
// mode by): the mode must not outlive the program on a terminal that stays open. And a mode left
// over with nobody on the port is told as that, not as a port in use.
// The folder of a run, its GPIO file and its terminal opened to the user nobody.
void open_to_nobody(const controller_peer& peer) {
    if (chmod(peer.sim_dir().c_str(), 0755) != 0 ||
        chmod((peer.sim_dir() + "/" + sim_folder::gpio_file).c_str(), 0666) != 0 ||
        chmod(peer.link_path().c_str(), 0666) != 0) {
        throw std::runtime_error("chmod");
    }
}

// `limits`: prlimit's options for the program, such as "--nproc=1".
process_result run_as_nobody(const controller_peer& peer, const std::string& input,
                             const std::vector<std::string>& limits = {}) {
    std::vector<std::string> command = {"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "prlimit"};
    command.insert(command.end(), limits.begin(), limits.end());
    command.push_back(BENCHCHECK);
    return run_process(command, {.input = {{0ms, input}},
                                 .terminal_input = false,
                                 .env = {{"ROBOT_SIM_DIR", peer.sim_dir()}},
                                 .folder = {},
                                 .limit = 20s});
}

class unprivileged_next : public testing::Test {
  protected:
    void SetUp() override {
        if (under_emulator()) {
            GTEST_SKIP() << "setpriv runs the build machine's programs only";
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to start a program as nobody";
        }
    }
};

// A program's way out, after which nobody opens the port: benchcheck at a choice of no test.
struct way_out {
    const char* name;
    int sig;  // 0: buttondrive ends by itself, its input gone before the speeds
};

TEST_F(unprivileged_next, opens_the_port_after_each_way_a_program_ends) {
    for (const way_out& w : {way_out{"exit", 0}, way_out{"sigterm", SIGTERM},
                             way_out{"sigsegv", SIGSEGV}, way_out{"sigkill", SIGKILL}}) {
        SCOPED_TRACE(w.name);
        direct_run first(w.sig == 0 ? with_input(buttondrive_case, "") : buttondrive_case);
        open_to_nobody(first.peer);
        if (w.sig != 0) {
            ASSERT_TRUE(wait_until_moving(first.peer, buttondrive_case));
            ASSERT_EQ(kill(first.pid, w.sig), 0);
        }
        ASSERT_TRUE(first.wait_end());
        ASSERT_TRUE(within(2s, [&] { return first.peer.lock_free(); }));
        const process_result next = run_as_nobody(first.peer, "7\n");
        EXPECT_TRUE(next.exited_with(0)) << next.out << next.err;
        EXPECT_THAT(lines_of(next.out), testing::Contains("Arduino opened"))
            << next.out << next.err;
    }
}

TEST_F(unprivileged_next, is_told_a_left_over_exclusive_mode_is_no_use_of_the_port) {
    controller_peer peer;
    open_to_nobody(peer);
    const int fd = open(peer.link_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    close(fd);
    const process_result next = run_as_nobody(peer, "7\n");
    EXPECT_TRUE(next.exited_with(255)) << next.out << next.err;
    EXPECT_THAT(lines_of(next.out), testing::Contains("failed to open Arduino")) << next.out;
    EXPECT_THAT(next.err, testing::HasSubstr("is in exclusive mode, left so by a program that has "
                                             "ended"))
        << next.err;
    EXPECT_THAT(next.err, testing::Not(testing::HasSubstr("in use"))) << next.err;
}

// Without room for one more process the guardian cannot be forked: the program says so and ends
// before its first motion, rather than drive unguarded.
TEST_F(unprivileged_next, without_a_guardian_drives_nothing) {
    if (sanitizer_build) {
        GTEST_SKIP() << "a sanitizer's runtime needs room for a process or thread of its own";
    }
    controller_peer peer;
    open_to_nobody(peer);
    const process_result run = run_as_nobody(peer, "3\n1\n25\n100\n", {"--nproc=1"});
    EXPECT_TRUE(run.exited_with(255)) << run.out << run.err;
    EXPECT_THAT(run.err, testing::HasSubstr("failed to start the guardian: ")) << run.err;
    EXPECT_THAT(lines_of(run.out), testing::Not(testing::Contains("GPIO opened"))) << run.out;
    peer.settle();
    EXPECT_TRUE(peer.frames().empty()) << testing::PrintToString(peer.frames());
    EXPECT_TRUE(peer.lock_free());
    EXPECT_NE(peer.exclusive(), true);
}

}  // namespace
