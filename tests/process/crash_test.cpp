// A program that crashes while the robot moves: the rest frames go out from the crash handler
// straight to the port, whole, and the crash then takes its course.
#include <sys/wait.h>

#include "tests/process/direct_run.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

struct crash_case {
    const char* how;
    int sig;
    bool sanitizer_handles;  // a sanitizer may report this one and exit instead
    friend void PrintTo(const crash_case& c, std::ostream* os) { *os << c.how; }
};

class crash : public testing::TestWithParam<crash_case> {};

TEST_P(crash, sends_the_rest_frames_then_takes_its_course) {
    const crash_case& c = GetParam();
    const program_case program{
        .name = "crash_program",
        .path = CRASH_PROGRAM,
        .motion = {request_straight, 30, 100},
        .rest = {{request_stop, 0, 0}, {request_line, 0, 0}, {request_marker, 0, 0}}};
    controller_peer peer;
    const pid_t pid =
        start_process({CRASH_PROGRAM, c.how}, {.in = null_stream,
                                               .out = null_stream,
                                               .err = null_stream,
                                               .env = {{"ROBOT_SIM_DIR", peer.sim_dir()}}});
    const std::optional<int> status = wait_child(pid, 60s);
    ASSERT_TRUE(status) << "still running";
    const bool reported = WIFEXITED(*status) && WEXITSTATUS(*status) != 0;
    EXPECT_TRUE(ended_by_signal(status, c.sig) || (sanitized && c.sanitizer_handles && reported))
        << describe_status(status);
    expect_rest_at_end(peer, program);
    EXPECT_EQ(peer.frames(), motion_then_rest(program));
}

INSTANTIATE_TEST_SUITE_P(
    ways, crash,
    testing::Values(crash_case{"segv", SIGSEGV, true}, crash_case{"bus", SIGBUS, true},
                    crash_case{"stack", SIGSEGV, true}, crash_case{"abort", SIGABRT, false},
                    crash_case{"terminate", SIGABRT, false}, crash_case{"fpe", SIGFPE, true},
                    crash_case{"ill", SIGILL, false}),
    [](const auto& info) { return std::string(info.param.how); });

}  // namespace
