// benchcheck under robotsim, in virtual time: the test course v2 at a typed speed, the square
// course, the controller's faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/sim_session.h"

namespace {

using testing::ElementsAre;

// The two literals join into one string, which must match a single line of the program's output
// exactly.
const char* const menu =
    "走行テスト(正方形):1 スイッチテスト:2 単体テスト:3 走行テストv2:4 走行テストv3:5 "
    "走行テストv4:6";

// The whole text is handed over at offset 0, so later answers wait in the input until the program
// reads them. Each newline ends one answer: "4\n25\n" picks menu entry 4, then gives 25 as the
// speed.
process_options typed(const std::string& text) {
    process_options options;
    options.input = {{std::chrono::milliseconds(0), text}};
    return options;
}

// A missing legend line gives NAN, for which every EXPECT_NEAR and EXPECT_LT fails, so an absent
// value cannot pass as a small one. stod stops at the unit: "distance drawn: 50.0 cm" yields 50.0.
double legend_number(const svg_xml& svg, const std::string& label) {
    const std::string line = svg.legend(label);
    return line.empty() ? NAN : std::stod(line.substr(label.size()));
}

TEST(benchcheck, test_course_v2_draws_one_50_cm_line) {
    const sim_run run = run_sim({"--virtual-time"}, BENCHCHECK, typed("4\n25\n"));
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.out << run.process.err;
    EXPECT_THAT(run.out, ElementsAre("Arduino opened", "GPIO opened", menu, "speed?"));
    // The typed 25 must come back as the speed of the run, with the line tool lowered before it
    // and lifted after it.
    EXPECT_THAT(requests_of(run.trace), ElementsAre("line 20", "straight 25 cm/s 50 cm", "line 0"));
    const svg_xml svg(run.svg);
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(svg.count("//s:line[@class='ink']"), 1u);
    EXPECT_EQ(svg.legend("distance drawn:"), "distance drawn: 50.0 cm");
    EXPECT_EQ(svg.legend("end:"), "end: x 50.0 cm, y 0.0 cm, heading 0.0 deg");
}

TEST(benchcheck, the_square_course_on_timed_sleeps_comes_back_to_its_start) {
    const sim_run run = run_sim({"--virtual-time"}, BENCHCHECK, typed("1\n1\n"));
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.out << run.process.err;
    const svg_xml svg(run.svg);
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(svg.count("//s:line[@class='ink']"), 4u);
    EXPECT_EQ(svg.count("//s:circle[@class='mark']"), 4u);
    // Four sides of 100 cm each.
    EXPECT_NEAR(legend_number(svg, "distance drawn: "), 400, 0.1);
    const pose_reading end = end_pose(run.svg);
    EXPECT_LT(std::hypot(end.x, end.y), 1.0) << svg.legend("end: ");
    // To the step: 90 deg is 369 steps of each wheel, 89.94 deg.
    EXPECT_TRUE(end.heading < 0.3 || end.heading > 359.7) << svg.legend("end: ");
}

TEST(benchcheck, noise_ahead_of_the_replies_is_skipped_by_the_program) {
    const sim_run run =
        run_sim({"--virtual-time", "--noise", "1", "--seed", "3"}, BENCHCHECK, typed("4\n25\n"));
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    const auto noise = std::count_if(run.trace.begin(), run.trace.end(), [](const trace_entry& e) {
        return e.meaning == "noise without a start mark";
    });
    // Shows that noise really was on the link; without it the distance below would prove nothing
    // about skipping.
    EXPECT_GE(noise, 2);
    const svg_xml svg(run.svg);
    EXPECT_EQ(svg.legend("distance drawn:"), "distance drawn: 50.0 cm");
}

TEST(benchcheck, late_replies_count_as_none_and_the_line_ends_early) {
    const sim_run run =
        run_sim({"--virtual-time", "--late-replies", "80"}, BENCHCHECK, typed("4\n25\n"));
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    const bool late = std::any_of(run.trace.begin(), run.trace.end(), [](const trace_entry& e) {
        return e.meaning.starts_with("late, ");
    });
    EXPECT_TRUE(late);
    // The wait takes the missing reply for the end of the run, and the line tool is lifted
    // while the robot drives on.
    const svg_xml svg(run.svg);
    // At 25 cm/s this bound means the tool is lifted within about the first second of a two-second
    // run.
    EXPECT_LT(legend_number(svg, "distance drawn: "), 25);
    // The request carries its own 50 cm, so the robot finishes the distance although the program
    // has stopped waiting.
    EXPECT_EQ(svg.legend("distance travelled:"), "distance travelled: 50.0 cm");
}

}  // namespace
