// A bounded random campaign over the three programs: single signals and pairs of signals at
// random moments of the poll, closed terminals and closed output pipes. After every run the last
// frames on the link are exactly the rest frames, whole, with nothing after them.
#include <random>

#include "tests/process/terminal_run.h"

namespace {

constexpr int runs_per_program = 16;

// Signals a user or the system may send, each of which ends the programs.
constexpr int ending[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                          SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGPIPE};

class campaign : public testing::TestWithParam<program_case> {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }

    void SetUp() override {
        seed_ = test_seed();
        random_.seed(seed_);
    }

    int pick(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }
    int pick_signal() { return ending[pick(0, std::size(ending) - 1)]; }

    // A random moment while the robot moves: some way into one of the next polls when it polls.
    void wait_random_moment(controller_peer& peer, const program_case& c) {
        if (c.polls) {
            ASSERT_TRUE(
                peer.wait_for(request_runmode_query, static_cast<std::size_t>(pick(1, 4)), 20s));
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 60)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 300)));
        }
    }

    // One signal, or two 0 to 5 ms apart.
    void signals(const program_case& c, bool pair) {
        const int first = pick_signal();
        const int second = pair ? pick_signal() : 0;
        const int apart_us = pick(0, 5000);
        SCOPED_TRACE(testing::Message()
                     << sigabbrev_np(first) << " then " << (pair ? sigabbrev_np(second) : "none")
                     << " " << apart_us << " us apart");
        direct_run run(c);
        ASSERT_TRUE(wait_until_moving(run.peer, c));
        wait_random_moment(run.peer, c);
        ASSERT_EQ(kill(run.pid, first), 0);
        if (pair) {
            std::this_thread::sleep_for(std::chrono::microseconds(apart_us));
            ASSERT_EQ(kill(run.pid, second), 0);
        }
        const std::optional<int> status = run.wait_end();
        EXPECT_TRUE(ended_by_signal(status, first) || (pair && ended_by_signal(status, second)))
            << describe_status(status);
        expect_rest_at_end(run.peer, c);
    }

    // Standard output on a pipe whose reader goes away at a random moment.
    void closed_pipe(const program_case& c) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        direct_run run(c, fds[1]);
        close(fds[1]);
        std::jthread reader([fd = fds[0]](std::stop_token stop) {
            char bytes[256];
            while (!stop.stop_requested()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 5) > 0 && read(fd, bytes, sizeof bytes) <= 0) {
                    return;
                }
            }
        });
        ASSERT_TRUE(wait_until_moving(run.peer, c));
        wait_random_moment(run.peer, c);
        reader.request_stop();
        reader.join();
        close(fds[0]);
        EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGPIPE)) << describe_status(run.status);
        expect_rest_at_end(run.peer, c);
    }

    unsigned seed_ = 0;
    std::mt19937 random_;
};

TEST_P(campaign, every_run_ends_with_the_rest_frames_and_nothing_after) {
    const program_case& c = GetParam();
    for (int run = 0; run < runs_per_program && !HasFatalFailure(); ++run) {
        const int kind = pick(0, 9);
        SCOPED_TRACE(testing::Message() << "run " << run << ", seed " << seed_);
        if (kind < 4) {
            signals(c, false);
        } else if (kind < 8) {
            signals(c, true);
        } else if (kind == 8) {
            hang_up_while_moving(c, static_cast<std::size_t>(pick(1, 3)),
                                 std::chrono::milliseconds(pick(0, 120)));
        } else if (std::string(c.name) == "buttondrive") {
            signals(c, true);  // it prints nothing while it drives: no pipe to find closed
        } else {
            closed_pipe(std::string(c.name) == "benchcheck" ? benchcheck_square_case : c);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(programs, campaign, testing::ValuesIn(all_programs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
