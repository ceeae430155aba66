// A NUL typed into a console line that is too long: the whole line counts as one without a
// number, never as a cut line whose rest is read as the next answer.
#include "tests/process/direct_run.h"

namespace {

TEST(over_long_line, with_a_nul_in_it_gives_no_number) {
    // 258 bytes: read in pieces, the first 255 would end at "12" and "34" would be the speed.
    std::string cut_line(1, '\0');
    cut_line += std::string(252, ' ') + "12" + "34\n";
    program_case c = buttondrive_case;
    c.input = cut_line + "10\n90\n";
    c.motion = {request_straight, 10, 30000};
    direct_run run(c);
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    run.peer.settle();
    EXPECT_EQ(run.peer.frames().front(), c.motion) << testing::PrintToString(run.peer.frames());
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGTERM)) << describe_status(run.status);
    expect_rest_at_end(run.peer, c);
}

// A short line with a NUL ahead of its digits holds no number, as "%d" reads it.
TEST(short_line, with_a_nul_ahead_of_the_number_gives_no_number) {
    program_case c = buttondrive_case;
    c.input = std::string(
                  "\0"
                  "25\n",
                  4) +
              "10\n90\n";
    c.motion = {request_straight, 10, 30000};
    direct_run run(c);
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    run.peer.settle();
    EXPECT_EQ(run.peer.frames().front(), c.motion) << testing::PrintToString(run.peer.frames());
}

}  // namespace
