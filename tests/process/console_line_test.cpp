// Console lines that hold no number for the programs: a NUL typed into a line that is too long
// (the whole line counts, never a cut line whose rest is read as the next answer), and a number
// beyond int (held at a limit, it would go out as -1 or 0: a motion nobody typed).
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

TEST(number_beyond_int, sends_nothing_at_benchcheck_s_prompts) {
    for (const char* input : {"4\n99999999999\n", "4\n-99999999999\n", "3\n1\n25\n99999999999\n",
                              "3\n2\n-99999999999\n90\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(input)));
        program_case c = benchcheck_case;
        c.input = input;
        direct_run run(c);
        EXPECT_TRUE(run.wait_end() == 0) << describe_status(run.status);
        run.peer.settle();
        EXPECT_TRUE(run.peer.frames().empty()) << testing::PrintToString(run.peer.frames());
    }
}

TEST(number_beyond_int, is_asked_again_at_buttondrive_s_first_prompt) {
    program_case c = buttondrive_case;
    c.input = "99999999999\n10\n90\n";
    c.motion = {request_straight, 10, 30000};
    direct_run run(c);
    ASSERT_TRUE(wait_until_moving(run.peer, c));
    run.peer.settle();
    EXPECT_EQ(run.peer.frames().front(), c.motion) << testing::PrintToString(run.peer.frames());
}

}  // namespace
