// Standard output that goes away while the robot moves (`| head -3`, a dead tee, a killed ssh
// client): the robot is brought to rest and the program ends as by SIGPIPE. Output that fails
// otherwise changes nothing.
#include <sys/wait.h>

#include "tests/process/direct_run.h"

namespace {

struct output_pipe {
    output_pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
    }
    ~output_pipe() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void close_end(int end) {
        close(fds[end]);
        fds[end] = -1;
    }
    int fds[2];
};

TEST(closed_output, autocourse_piped_into_head) {
    output_pipe out;
    direct_run run(autocourse_case, out.fds[1]);
    out.close_end(1);
    const pid_t head = start_process({"head", "-4"}, {.in = out.fds[0], .out = null_stream});
    out.close_end(0);
    // head takes "GPIO opened", "Arduino opened", "recv:3" and the first battery line, 2 s into
    // the course, and is gone.
    ASSERT_TRUE(wait_until_moving(run.peer, autocourse_case));
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGPIPE)) << describe_status(run.status);
    int head_status = 0;
    EXPECT_EQ(waitpid(head, &head_status, 0), head);
    EXPECT_TRUE(WIFEXITED(head_status) && WEXITSTATUS(head_status) == 0);
    expect_rest_at_end(run.peer, autocourse_case);
    EXPECT_EQ(run.peer.wait_for(request_batt_query, 1, 0ms), true)
        << "ended before its first battery reading";
}

// The square course lowers the line tool to 50, prints "straight0", starts its first side and
// prints the next step after 4 s: a reader gone after that line must not leave the line tool
// down and the robot running. The program sees the reader gone without a write of its own, and
// may see it before the side has started: then the side never starts.
TEST(closed_output, benchcheck_square_course_whose_reader_goes_away) {
    const program_case& square = benchcheck_square_case;
    output_pipe out;
    direct_run run(square, out.fds[1]);
    out.close_end(1);
    std::string shown;
    for (char c = 0;
         shown.find("straight0\n") == std::string::npos && read(out.fds[0], &c, 1) == 1;) {
        shown += c;
    }
    ASSERT_NE(shown.find("straight0\n"), std::string::npos) << shown;
    out.close_end(0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGPIPE)) << describe_status(run.status);
    expect_rest_after(run.peer, square, {request_line, 50, 0});
}

// A full disk is no reason to stop the robot: the course goes on past its failed prints.
TEST(failing_output, full_device_changes_nothing) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    direct_run run(autocourse_case, full);
    close(full);
    ASSERT_TRUE(run.peer.wait_for(request_batt_query, 2, 20s)) << "the battery watch stopped";
    EXPECT_FALSE(run.wait_end(300ms)) << describe_status(run.status);
    const std::vector<arduino_message> frames = run.peer.frames();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const arduino_message& m) { return m.code == request_stop; }),
              0)
        << testing::PrintToString(frames);
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGTERM)) << describe_status(run.status);
    expect_rest_at_end(run.peer, autocourse_case);
}

}  // namespace
