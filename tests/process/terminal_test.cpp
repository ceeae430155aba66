// Each program in the foreground of an interactive shell whose terminal is closed while the robot
// moves: whichever of the two hang-ups comes while the robot is brought to rest waits for the rest
// frames.
#include "tests/process/terminal_run.h"

namespace {

class closed_terminal : public testing::TestWithParam<program_case> {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }
};

TEST_P(closed_terminal, brings_the_robot_to_rest_and_ends_the_program_by_sighup) {
    const program_case& c = GetParam();
    // Inside the poll's 50 ms reply wait, where a second signal used to end the program at once,
    // and between two polls.
    for (const auto after : {5ms, 25ms, 45ms, 90ms}) {
        SCOPED_TRACE(testing::Message() << after.count() << " ms after a poll");
        hang_up_while_moving(c, 2, after);
    }
}

INSTANTIATE_TEST_SUITE_P(programs, closed_terminal, testing::ValuesIn(all_programs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
