// An outside SIGALRM while the robot is being brought to rest, after a second signal: it is one
// more later signal, and the wait for the rest frames goes on.
#include <random>

#include "tests/process/direct_run.h"

namespace {

const program_case polling_programs[] = {benchcheck_case, autocourse_case};

class outside_alarm : public testing::TestWithParam<program_case> {};

// Each pair comes just after a query, whose 50 ms reply wait the rest frames must wait for.
TEST_P(outside_alarm, after_two_signals_does_not_end_the_wait_for_the_rest_frames) {
    const program_case& c = GetParam();
    std::mt19937 random(test_seed());
    for (int round = 0; round < 6; ++round) {
        const int apart_us = std::uniform_int_distribution(500, 5000)(random);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << apart_us << " us apart");
        direct_run run(c);
        ASSERT_TRUE(wait_until_moving(run.peer, c));
        ASSERT_TRUE(run.peer.wait_for(request_runmode_query, run.peer.queries() + 1, 20s));
        ASSERT_EQ(kill(run.pid, SIGTERM), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(apart_us));
        ASSERT_EQ(kill(run.pid, SIGINT), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(apart_us));
        ASSERT_EQ(kill(run.pid, SIGALRM), 0);
        // By the first of the two, unless the machine was so slow that both were pending when
        // the program took one: the kernel then hands over the lower-numbered SIGINT first.
        const std::optional<int> status = run.wait_end();
        EXPECT_TRUE(ended_by_signal(status, SIGTERM) || ended_by_signal(status, SIGINT))
            << describe_status(status);
        expect_rest_at_end(run.peer, c);
    }
}

INSTANTIATE_TEST_SUITE_P(programs, outside_alarm, testing::ValuesIn(polling_programs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
