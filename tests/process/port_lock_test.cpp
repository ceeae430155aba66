// Two programs on one controller port, as when one started at boot and one by hand: the second is
// turned away before it sends a byte, says who has the port, and ends with 255, while the first
// drives on undisturbed and still comes to rest.
#include <sys/wait.h>

#include "tests/process/direct_run.h"

namespace {

// A program run to its end on a peer's port, its output kept.
struct ended_run {
    std::optional<int> status;
    std::string out;
    std::string err;
};

std::string read_all(int fd) {
    std::string text;
    char bytes[512];
    for (ssize_t n = 0; (n = read(fd, bytes, sizeof bytes)) > 0;) {
        text.append(bytes, static_cast<std::size_t>(n));
    }
    return text;
}

ended_run run_to_end(const program_case& c, controller_peer& peer) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (write(in[1], c.input.data(), c.input.size()) != static_cast<ssize_t>(c.input.size())) {
        throw std::runtime_error("input");
    }
    close(in[1]);
    const pid_t pid = start_process(
        {c.path},
        {.in = in[0], .out = out[1], .err = err[1], .env = {{"ROBOT_SIM_DIR", peer.sim_dir()}}});
    for (int fd : {in[0], out[1], err[1]}) {
        close(fd);
    }
    ended_run result;
    result.status = wait_child(pid, 20s);
    if (!result.status) {
        kill(pid, SIGKILL);
        wait_child(pid, 10s);
    }
    result.out = read_all(out[0]);
    result.err = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    return result;
}

std::string program_name(const program_case& c) {
    const std::string path = c.path;
    return path.substr(path.rfind('/') + 1);
}

class second_program : public testing::TestWithParam<std::tuple<program_case, program_case>> {};

TEST_P(second_program, is_turned_away_and_leaves_the_first_undisturbed) {
    const auto& [first, second] = GetParam();
    direct_run run(first);
    ASSERT_TRUE(wait_until_moving(run.peer, first));
    std::this_thread::sleep_for(200ms);
    run.peer.settle();
    const std::size_t frames_before = run.peer.frames().size();

    const ended_run other = run_to_end(second, run.peer);
    ASSERT_TRUE(other.status) << "the second program still ran";
    EXPECT_TRUE(WIFEXITED(*other.status) && WEXITSTATUS(*other.status) == 255)
        << describe_status(other.status);
    EXPECT_THAT(lines_of(other.out), testing::Contains("failed to open Arduino")) << other.out;
    EXPECT_THAT(other.out, testing::Not(testing::HasSubstr("Arduino opened")));
    std::string holder = "is in use by process " + std::to_string(run.pid);
    if (!under_emulator()) {
        holder += " (" + program_name(first) + ")";  // under emulation the emulator's name
    }
    EXPECT_THAT(other.err, testing::HasSubstr(holder)) << other.err;

    // Nothing of the second on the wire, the first's motion untouched and its polls going on.
    run.peer.settle();
    const std::vector<arduino_message> frames = run.peer.frames();
    if (first.polls) {
        for (std::size_t i = frames_before; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].code, request_runmode_query) << testing::PrintToString(frames);
        }
    } else {
        EXPECT_EQ(frames.size(), frames_before) << testing::PrintToString(frames);
    }
    EXPECT_EQ(run.peer.broken_bytes(), 0) << testing::PrintToString(frames);
    EXPECT_FALSE(run.wait_end(300ms)) << describe_status(run.status);
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGTERM)) << describe_status(run.status);
    expect_rest_at_end(run.peer, first);
}

INSTANTIATE_TEST_SUITE_P(programs, second_program,
                         testing::Combine(testing::ValuesIn(all_programs),
                                          testing::ValuesIn(all_programs)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_then_" +
                                    std::get<1>(info.param).name;
                         });

// Once the first has ended, the port is free again for the next: a benchcheck that opens it and
// leaves at once, at a choice of no test.
TEST(port_lock, is_let_go_when_the_holder_ends) {
    direct_run first(buttondrive_case);
    ASSERT_TRUE(wait_until_moving(first.peer, buttondrive_case));
    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    ASSERT_TRUE(ended_by_signal(first.wait_end(), SIGTERM)) << describe_status(first.status);
    program_case no_test = benchcheck_case;
    no_test.input = "7\n";
    const ended_run next = run_to_end(no_test, first.peer);
    EXPECT_TRUE(next.status && WIFEXITED(*next.status) && WEXITSTATUS(*next.status) == 0)
        << describe_status(next.status) << next.err;
    EXPECT_THAT(lines_of(next.out), testing::Contains("Arduino opened")) << next.out;
}

}  // namespace
