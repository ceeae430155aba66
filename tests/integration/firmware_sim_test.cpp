// The programs against the firmware on the emulated board, each run beside the same run against
// robotsim's built-in model.
#include <gtest/gtest.h>
#include <unistd.h>

#include "firmware_runs.h"

namespace {

TEST(firmware, buttondrive_from_a_button_scenario) {
    // The held buttons set how long each motion runs, and the firmware ramps its speed up and
    // down where the model jumps: the end pose is the model's give or take that; both wheels
    // still make the same number of steps, in the directions of a run and of a left turn.
    const compared_runs runs =
        run_both({}, {"--buttons", "1.0:decide 2.0:none 3.0:left 3.5:none 4.5:all"}, BUTTONDRIVE,
                 typed("30\n45\n0\n0\n"));
    ASSERT_TRUE(runs.model.process.exited_with(0)) << runs.model.process.err;
    ASSERT_TRUE(runs.firmware.process.exited_with(0)) << runs.firmware.process.err;
    EXPECT_EQ(requests_of(runs.firmware.trace), requests_of(runs.model.trace));
    const pose_reading model_end = end_pose(runs.model.svg);
    const pose_reading firmware_end = end_pose(runs.firmware.svg);
    EXPECT_NEAR(firmware_end.x, model_end.x, 6);
    EXPECT_NEAR(firmware_end.y, 0, 0.5);
    EXPECT_LE(heading_apart(firmware_end.heading, model_end.heading), 10);
    const step_totals pulses = pulses_of(runs.firmware.trace);
    EXPECT_GT(pulses.right_forward, pulses.left_forward) << "the left turn";
    EXPECT_EQ(pulses.left_forward + pulses.left_back, pulses.right_forward + pulses.right_back);
    EXPECT_EQ(pulses.right_back, 0);
    EXPECT_EQ(pulses.with_drivers_off, 0);
}

TEST(firmware, benchcheck_test_course_v2) {
    expect_same_run(run_both({"--speed-up", "4"}, {}, BENCHCHECK, typed("4\n25\n")), true);
}

TEST(firmware, benchcheck_test_course_v3) {
    expect_same_run(run_both({"--speed-up", "4"}, {}, BENCHCHECK, typed("5\n100\n")), true);
}

TEST(firmware, benchcheck_square_course) {
    expect_same_run(run_both({}, {}, BENCHCHECK, typed("1\n1\n")), true);
}

TEST(firmware, a_firmware_that_cannot_be_read_ends_robotsim_before_the_program_starts) {
    temp_folder folder;
    const std::string started = folder.file("started");
    const process_result run =
        run_process({ROBOTSIM, "--firmware", "/no/such.elf", "--", "/bin/touch", started});
    EXPECT_TRUE(run.exited_with(125)) << run.err;
    EXPECT_NE(run.err.find("avrsim: cannot read the firmware /no/such.elf"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("robotsim: the emulated board did not start"), std::string::npos)
        << run.err;
    EXPECT_NE(access(started.c_str(), F_OK), 0) << "the program ran";
}

}  // namespace
