// robotsim --virtual-time against a program that waits on what robotsim does not bring (a read of
// a pipe nobody writes) while nothing is due: robotsim waits, as in real time, and after 10 s
// names what each thread waits in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sim_session.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST(virtual_clock, a_wait_on_something_nobody_brings_is_named_after_ten_seconds) {
    process_options options;
    options.limit = std::chrono::seconds(25);
    const sim_run run = run_sim({"--virtual-time"},
                                std::vector<std::string>{CLOCK_STANDIN, "blocked_read"}, options);
    EXPECT_TRUE(run.process.timed_out) << "robotsim waits on";
    EXPECT_THAT(run.process.err, HasSubstr("nothing has been due for 10 s"));
    EXPECT_THAT(run.process.err, ContainsRegex("[0-9]+ \\(clock_standin\\) in read of a pipe"));
}

}  // namespace
