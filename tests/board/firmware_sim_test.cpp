// The programs against the firmware on the emulated board, each run beside the same run against
// robotsim's built-in model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "firmware/config.h"
#include "tests/board/firmware_runs.h"

namespace {

// How long the motion of this request ran in the run: from its frame to the next set request.
double seconds_until_replaced(const std::vector<trace_entry>& trace, const std::string& request) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].who == "prog>ctl" && trace[i].meaning == request) {
            for (std::size_t j = i + 1; j < trace.size(); ++j) {
                if (trace[j].who == "prog>ctl" && trace[j].meaning.back() != '?') {
                    return trace[j].t - trace[i].t;
                }
            }
        }
    }
    ADD_FAILURE() << "no " << request << " replaced in the run";
    return 0;
}

// A motion from rest at `rate` steps/s, stopped: a controller without a ramp would stand where
// the speed and the time take it. The wheels fell behind that on the way up and run on while they
// brake; in all they go start_rate * (rate - start_rate) / acceleration steps further.
double steps_beyond(double rate) {
    const double start = config::start_step_rate;
    return rate > start ? start * (rate - start) / config::acceleration : 0;
}

// A stop takes over after the segment a wheel has under way and the one after it: half of the
// one and all of the other on average, a segment being 1/segment_hz s of steps and at least one.
double steps_kept_on_stop(double rate) {
    return 1.5 * std::max(1.0, std::floor(rate / config::segment_hz));
}

TEST(firmware, buttondrive_from_a_button_scenario) {
    // The held buttons set how long each motion runs, and the two runs poll them at moments of
    // their own: each run's end pose follows from its own frames' times and the ramps. Against
    // those, the firmware must drive as the model does; both wheels make the same
    // number of steps, in the directions of a run and of a left turn.
    const compared_runs runs =
        run_both({"--buttons", "1.0:decide 2.0:none 3.0:left 3.5:none 4.5:all"}, BUTTONDRIVE,
                 typed("30\n45\n0\n0\n"));
    ASSERT_TRUE(runs.model.process.exited_with(0)) << runs.model.process.err;
    ASSERT_TRUE(runs.firmware.process.exited_with(0)) << runs.firmware.process.err;
    EXPECT_EQ(requests_of(runs.firmware.trace), requests_of(runs.model.trace));
    for (const sim_run* run : {&runs.model, &runs.firmware}) {
        SCOPED_TRACE(run == &runs.model ? "model" : "firmware");
        const double run_rate = 30 * config::steps_per_cm;
        const double turn_rate = 45 * config::steps_per_degree;
        const double cm =
            30 * seconds_until_replaced(run->trace, "straight 30 cm/s 30000 cm") +
            (steps_beyond(run_rate) + steps_kept_on_stop(run_rate)) / config::steps_per_cm;
        const double deg =
            45 * seconds_until_replaced(run->trace, "turn 45 deg/s 25536 deg") +
            (steps_beyond(turn_rate) + steps_kept_on_stop(turn_rate)) / config::steps_per_degree;
        const pose_reading end = end_pose(run->svg);
        EXPECT_NEAR(end.x, cm, 0.5);
        EXPECT_NEAR(end.y, 0, 0.5);
        EXPECT_LE(heading_apart(end.heading, deg), 0.5);
    }
    const step_totals pulses = pulses_of(runs.firmware.trace);
    EXPECT_GT(pulses.right_forward, pulses.left_forward) << "the left turn";
    EXPECT_EQ(pulses.left_forward + pulses.left_back, pulses.right_forward + pulses.right_back);
    EXPECT_EQ(pulses.right_back, 0);
    EXPECT_EQ(pulses.with_drivers_off, 0);
}

TEST(firmware, benchcheck_test_course_v2) {
    expect_same_run(run_both({}, BENCHCHECK, typed("4\n25\n")), true);
}

TEST(firmware, benchcheck_test_course_v3) {
    expect_same_run(run_both({}, BENCHCHECK, typed("5\n100\n")), true);
}

TEST(firmware, benchcheck_square_course) {
    expect_same_run(run_both({}, BENCHCHECK, typed("1\n1\n")), true);
}

TEST(firmware, the_same_run_twice_is_the_same_byte_for_byte) {
    // Test course v2 polls the run mode until each motion ends: replies at the firmware's own
    // moments, its steps at theirs, all in board time.
    const std::vector<std::string> flags{"--virtual-time", "--firmware", FIRMWARE_ELF};
    const sim_run first = run_sim(flags, BENCHCHECK, typed("4\n25\n"));
    const sim_run second = run_sim(flags, BENCHCHECK, typed("4\n25\n"));
    ASSERT_TRUE(first.process.exited_with(0)) << first.process.out << first.process.err;
    ASSERT_FALSE(requests_of(first.trace).empty());
    EXPECT_EQ(second.trace_text, first.trace_text);
    EXPECT_EQ(second.svg, first.svg);
    EXPECT_EQ(second.process.out, first.process.out);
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
