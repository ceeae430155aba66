// An output whose reader goes away while the program prints nothing (`ssh host buttondrive`
// without a terminal, whose client drops): the program notices without a print, brings the robot
// to rest and ends as by SIGPIPE, as a print into the closed pipe would have made it.
#include <sys/socket.h>

#include "tests/process/direct_run.h"

namespace {

enum class output { stdout_pipe, stderr_pipe, stdout_socket };

struct hangup_case {
    const char* name;
    output kind;
};

const hangup_case hangups[] = {{"stdout_pipe", output::stdout_pipe},
                               {"stderr_pipe", output::stderr_pipe},
                               {"stdout_socket", output::stdout_socket}};

// The program's end of a pipe or a socket, and ours, the reader, which the test closes.
struct output_channel {
    explicit output_channel(output kind) {
        int fds[2];
        const int made = kind == output::stdout_socket
                             ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                             : pipe2(fds, O_CLOEXEC);
        if (made != 0) {
            throw std::runtime_error("pipe or socket");
        }
        reader = fds[0];
        writer = fds[1];
    }
    ~output_channel() {
        for (int fd : {reader, writer}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void close_reader() {
        close(reader);
        reader = -1;
    }
    int reader;
    int writer;
};

// The programs that print nothing while they drive: buttondrive with a button held, benchcheck's
// test course v3.
const program_case silent_programs[] = {buttondrive_case, benchcheck_case};

class reader_gone : public testing::TestWithParam<std::tuple<program_case, hangup_case>> {};

TEST_P(reader_gone, while_nothing_is_printed_brings_the_robot_to_rest) {
    const auto& [c, h] = GetParam();
    output_channel channel(h.kind);
    direct_run run(c, h.kind == output::stderr_pipe ? null_stream : channel.writer, {},
                   h.kind == output::stderr_pipe ? channel.writer : null_stream);
    close(channel.writer);
    channel.writer = -1;
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    std::this_thread::sleep_for(200ms);
    channel.close_reader();
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGPIPE)) << describe_status(run.status);
    expect_rest_at_end(run.peer, c);
}

INSTANTIATE_TEST_SUITE_P(programs, reader_gone,
                         testing::Combine(testing::ValuesIn(silent_programs),
                                          testing::ValuesIn(hangups)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// With SIGPIPE ignored at start a closed pipe changes nothing, with or without a print.
TEST(reader_gone_with_sigpipe_ignored, changes_nothing) {
    if (under_emulator()) {
        GTEST_SKIP() << "qemu-user does not keep an ignored signal ignored across an exec";
    }
    output_channel channel(output::stdout_pipe);
    direct_run run(buttondrive_case, channel.writer, {SIGPIPE});
    close(channel.writer);
    channel.writer = -1;
    ASSERT_TRUE(wait_until_moving(run.peer, buttondrive_case));
    channel.close_reader();
    EXPECT_FALSE(run.wait_end(1500ms)) << describe_status(run.status);
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGTERM)) << describe_status(run.status);
    expect_rest_at_end(run.peer, buttondrive_case);
}

// autocourse writes nothing to standard error while it drives: a reader of it that goes away ends
// no course, which goes on polling until it is ended.
TEST(reader_of_error_output_gone, leaves_the_course_of_autocourse_running) {
    output_channel channel(output::stderr_pipe);
    direct_run run(autocourse_case, null_stream, {}, channel.writer);
    close(channel.writer);
    channel.writer = -1;
    ASSERT_TRUE(wait_until_moving(run.peer, autocourse_case));
    channel.close_reader();
    const std::size_t queries_before = run.peer.queries();
    EXPECT_FALSE(run.wait_end(1500ms)) << describe_status(run.status);
    EXPECT_GT(run.peer.queries(), queries_before) << "the course stopped polling";
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGTERM)) << describe_status(run.status);
    expect_rest_at_end(run.peer, autocourse_case);
}

}  // namespace
