// The controller's duties: how long a motion lasts, what a new request does to the one under
// way, and what each query answers. The model's wheels ramp as the firmware's do, from the same
// configuration: the expected times and distances take the ramps in.
#include <gtest/gtest.h>

#include <cmath>

#include "firmware/config.h"
#include "tests/robotsim/controller_fixture.h"

namespace {

// The run-mode reply's second argument: what reset the board, a power-up.
constexpr std::int16_t powered_up = 1;

// At `rate` steps/s: the time the two ramps cost against a wheel at that rate all along, and the
// steps they cover each way, from the start rate and back to it.
double ramps_s(double rate) {
    const double up = std::max(0.0, rate - config::start_step_rate);
    return up * up / (config::acceleration * rate);
}
double ramp_steps(double rate) {
    const double start = config::start_step_rate;
    return rate > start ? (rate * rate - start * start) / (2.0 * config::acceleration) : 0;
}
// The first motion after power-up waits this long more for its first step: the drivers' coils
// take their current, as the firmware has it.
constexpr double driver_wake_s = config::driver_wake_us * 1e-6;
// What a run at `rate` falls behind a wheel that ran at it from the start, in steps.
double lag_steps(double rate) {
    return rate * ramps_s(rate) / 2;
}

struct timing_case {
    const char* name;
    int code;
    int speed;
    int amount;
    double speed_up;
    friend void PrintTo(const timing_case& c, std::ostream* os) { *os << c.name; }
};

class motion_timing : public testing::TestWithParam<timing_case> {};

// Where the controller's deadlines lead, each one met as it comes (a long motion is followed
// ahead a stretch at a time): the time of the last one.
double last_deadline(controller_fixture& f) {
    double last = NAN;
    for (int i = 0; i < 100000; ++i) {
        const std::optional<double> next = f.sim.next_deadline();
        if (!next) {
            break;
        }
        last = *next;
        f.sim.tick(last);
    }
    return last;
}

TEST_P(motion_timing, reported_while_it_lasts_and_at_rest_after) {
    const timing_case& c = GetParam();
    controller_fixture f({c.speed_up, {}, {}});
    f.send(c.code, c.speed, c.amount, 1.0);
    const double per = c.code == request_straight ? config::steps_per_cm : config::steps_per_degree;
    const double rate = std::abs(c.speed) * per;
    const double lasts =
        (std::abs(double(c.amount)) / std::abs(c.speed) + ramps_s(rate)) / c.speed_up;
    // To the step, and to the rate as the firmware holds it (a sixteenth of a step/s).
    const double within = 1.0 / rate / c.speed_up + 1e-4 * lasts + 1e-3;
    const int moving = c.code;  // the run-mode reply uses the motion's own code
    EXPECT_EQ(f.run_mode(1.0).code, moving) << "reported at once after the request";
    EXPECT_EQ(f.run_mode(1.0 + lasts * 0.99).code, moving);
    const arduino_message after = f.run_mode(1.0 + lasts * 1.01);
    EXPECT_EQ(after.code, request_stop);
    EXPECT_EQ(after.arg1, c.speed) << "at rest the speed of the last motion";
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_NEAR(f.notes[0].t, 1.0 + lasts + driver_wake_s / c.speed_up, within) << f.notes[0].text;

    controller_fixture woken({c.speed_up, {}, {}});
    woken.send(c.code, c.speed, c.amount, 1.0);
    EXPECT_EQ(last_deadline(woken), f.notes[0].t) << "the deadlines lead to the end";
}

INSTANTIATE_TEST_SUITE_P(cases, motion_timing,
                         testing::Values(timing_case{"straight", request_straight, 30, 60, 1},
                                         timing_case{"backwards", request_straight, 20, -20, 1},
                                         timing_case{"negative_speed", request_straight, -25, 50,
                                                     1},
                                         timing_case{"turn", request_turn, 20, 88, 1},
                                         timing_case{"turn_clockwise", request_turn, 90, -90, 1},
                                         timing_case{"sped_up", request_straight, 30, 60, 10},
                                         timing_case{"sped_up_turn", request_turn, 30, 88, 20},
                                         timing_case{"wrapped_angle", request_turn, 45, 25536, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(motion, a_speed_beyond_the_top_runs_at_the_top_and_is_reported_as_asked) {
    controller_fixture f;
    f.straight(1000, 200, 0);
    const double top = config::top_step_rate;
    const double lasts = 200 * config::steps_per_cm / top + ramps_s(top) + driver_wake_s;
    ASSERT_TRUE(f.sim.next_deadline());
    EXPECT_NEAR(*f.sim.next_deadline(), lasts, 1e-3);
    EXPECT_EQ(f.run_mode(1.0).arg1, 1000);
}

TEST(motion, speed_zero_never_ends) {
    controller_fixture f;
    f.straight(0, 100, 0);
    EXPECT_EQ(f.run_mode(1e6).code, request_straight);
    EXPECT_FALSE(f.sim.next_deadline());
    EXPECT_DOUBLE_EQ(f.sim.pose_at(1e6).x, 0);
}

TEST(motion, the_end_is_noted_at_its_time_with_the_pose) {
    controller_fixture f;
    f.straight(30, 60, 1.0);
    ASSERT_TRUE(f.sim.next_deadline());
    const double end = *f.sim.next_deadline();
    EXPECT_NEAR(end, 3.0 + ramps_s(30 * config::steps_per_cm) + driver_wake_s, 1e-3);
    f.sim.tick(end + 0.05);
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_DOUBLE_EQ(f.notes[0].t, end);
    EXPECT_EQ(f.notes[0].text, "end of straight at x 60.0 cm, y 0.0 cm, heading 0.0 deg");
    EXPECT_FALSE(f.sim.next_deadline());
}

TEST(replacement, a_new_motion_replaces_the_one_under_way_where_it_stands) {
    controller_fixture f;
    f.straight(10, 100, 0);
    f.turn(30, 90, 2.0);  // after 20 of the 100 cm, less what the ramp up cost
    EXPECT_EQ(f.run_mode(2.0).code, request_turn);
    EXPECT_EQ(f.run_mode(2.0).arg1, 30);
    // 3 s from its own request, and the moment the left wheel takes to stop and turn back.
    EXPECT_EQ(f.run_mode(4.9).code, request_turn);
    EXPECT_EQ(f.run_mode(5.3).code, request_stop);
    const pose end = f.sim.pose_at(6);
    const double rate = 10 * config::steps_per_cm;
    const double driven = 20 - lag_steps(rate) / config::steps_per_cm;
    // The wheels brake out of the run into the turn: the robot ends a little beyond.
    EXPECT_NEAR(end.x, driven, 0.5);
    EXPECT_NEAR(end.heading, 90, 1);
    EXPECT_EQ(f.sim.motions(), 2);
    char cut[96];
    std::snprintf(cut, sizeof cut, "straight cut short by turn after %.1f of 100 at x %.1f cm",
                  driven, driven);
    EXPECT_EQ(f.notes.front().text.rfind(cut, 0), 0u) << f.notes.front().text;
}

TEST(replacement, a_stop_ends_the_motion_at_once_and_keeps_the_reported_speed) {
    controller_fixture f;
    f.straight(10, 100, 0);
    f.send(request_stop, 0, 0, 3.0);
    const arduino_message reply = f.run_mode(3.0);
    EXPECT_EQ(reply.code, request_stop);
    EXPECT_EQ(reply.arg1, 10);
    EXPECT_FALSE(f.sim.next_deadline());
    // The wheels come to rest on their ramp: as far as the run had gone, and the way down.
    const double rate = 10 * config::steps_per_cm;
    const double at_rest = 30 + (ramp_steps(rate) - lag_steps(rate)) / config::steps_per_cm;
    EXPECT_NEAR(f.sim.pose_at(50).x, at_rest, 0.2);
    EXPECT_DOUBLE_EQ(f.sim.pose_at(60).x, f.sim.pose_at(50).x) << "no further travel";
}

TEST(replacement, a_straight_replaces_a_straight_of_the_other_direction) {
    controller_fixture f;  // the push-button drive: forward, then back while still held
    f.straight(30, 30000, 0);
    f.straight(30, -30000, 1.0);
    f.send(request_stop, 0, 0, 1.5);
    // Forward for 1 s, then braking to turn back, back up to the cruise rate, and braking
    // again after the stop.
    const double rate = 30 * config::steps_per_cm;
    const double ramp_cm = ramp_steps(rate) / config::steps_per_cm;
    const double ramp_time = (rate - config::start_step_rate) / config::acceleration;
    const double ahead = 30 - lag_steps(rate) / config::steps_per_cm + ramp_cm;
    const double back = ramp_cm + 30 * (0.5 - 2 * ramp_time) + ramp_cm;
    f.sim.finish(3);
    // Each change waits for the segments queued ahead, up to 16 steps (0.4 cm) here.
    EXPECT_NEAR(f.sim.pose_at(3).x, ahead - back, 1.0);
    EXPECT_NEAR(f.sim.path().travelled(), ahead + back, 1.0);
}

TEST(replacement, requests_that_move_nothing_leave_the_motion_running) {
    controller_fixture f;
    f.straight(10, 100, 0);
    EXPECT_FALSE(f.send(request_arc, 5, 5, 1.0));
    EXPECT_FALSE(f.send(unused_code_from(request_arc), 1, 2, 1.0));
    EXPECT_FALSE(f.send(request_marker, 90, 0, 2.0));
    EXPECT_FALSE(f.send(request_line, 20, 0, 3.0));
    const double end = 10 + ramps_s(10 * config::steps_per_cm);
    EXPECT_EQ(f.run_mode(end - 0.1).code, request_straight);
    EXPECT_EQ(f.run_mode(end + 0.1).code, request_stop);
}

TEST(queries, run_mode_before_any_motion_reports_rest_and_speed_zero) {
    controller_fixture f;
    EXPECT_EQ(f.run_mode(0), (arduino_message{request_stop, 0, powered_up}));
}

TEST(queries, a_fixed_speed_report_replaces_the_motion_speed) {
    controller_fixture f({1, {}, 25});
    f.straight(30, 60, 0);
    EXPECT_EQ(f.run_mode(0.5), (arduino_message{request_straight, 25, powered_up}));
    EXPECT_EQ(f.run_mode(5), (arduino_message{request_stop, 25, powered_up}));
}

TEST(queries, distance_counts_the_straight_run_under_way_or_the_last_motion) {
    controller_fixture f;
    EXPECT_EQ(f.send(request_dist_query, 0, 0, 0.0), (arduino_message{0, 0, 0}));
    f.straight(10, 100, 0);
    EXPECT_EQ(f.send(request_dist_query, 0, 0, 4.0), (arduino_message{40, 40, 0}));
    f.straight(10, -30, 20.0);
    EXPECT_EQ(f.send(request_dist_query, 0, 0, 21.5)->code, 15);
    EXPECT_EQ(f.send(request_dist_query, 0, 0, 30.0)->code, 30);  // ended: the last one, whole
    f.send(request_turn, 90, 90, 31.0);
    EXPECT_EQ(f.send(request_dist_query, 0, 0, 31.5)->code, 0);  // a turn drives it nowhere
}

TEST(queries, distance_rounds_to_the_cm_as_the_firmware_does) {
    // A run stopped at 60.52 cm reports 61: the time of that step, found step by step.
    controller_fixture f;
    f.straight(30, 30000, 0);
    double t = 2.0;
    const long steps = std::lround(60.52 * config::steps_per_cm);
    while (std::lround(f.sim.pose_at(t).x * config::steps_per_cm) < steps) {
        t += 1e-4;
    }
    ASSERT_EQ(std::lround(f.sim.pose_at(t).x * config::steps_per_cm), steps);
    EXPECT_EQ(f.send(request_dist_query, 0, 0, t), (arduino_message{61, 61, 0}));
}

struct battery_case {
    const char* name;
    battery_rule rule;
    bool course_ends;
    double asked_at;
    arduino_message reply;
    friend void PrintTo(const battery_case& c, std::ostream* os) { *os << c.name; }
};

class battery : public testing::TestWithParam<battery_case> {};

TEST_P(battery, readings_by_rule) {
    const battery_case& c = GetParam();
    controller_fixture f({1, c.rule, {}});
    if (c.course_ends) {
        f.sim.course_ended(1.0);
    }
    EXPECT_EQ(f.send(request_batt_query, 0, 0, c.asked_at), c.reply);
}

using drain = battery_rule::drain;
INSTANTIATE_TEST_SUITE_P(
    rules, battery,
    testing::Values(
        battery_case{"default_until_end", {}, false, 100, {840, 840, 840}},
        battery_case{"default_after_end", {}, true, 1.5, {0, 0, 0}},
        battery_case{"own_values", {845, 798, drain::never, 0}, false, 3, {845, 845, 798}},
        battery_case{"never_drains", {700, 650, drain::never, 0}, true, 100, {700, 700, 650}},
        battery_case{
            "before_drain_time", {840, 840, drain::at_time, 5}, false, 4.9, {840, 840, 840}},
        battery_case{"after_drain_time", {840, 840, drain::at_time, 5}, false, 5.0, {0, 0, 0}},
        battery_case{
            "drain_time_ignores_end", {840, 840, drain::at_time, 5}, true, 2, {840, 840, 840}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(battery_drain, is_noted_once_at_its_time) {
    controller_fixture f({1, {840, 840, drain::at_time, 5}, {}});
    ASSERT_TRUE(f.sim.next_deadline());
    EXPECT_DOUBLE_EQ(*f.sim.next_deadline(), 5);
    f.sim.tick(5.01);
    f.sim.tick(6);
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_EQ(f.notes[0].text, "battery drained: both readings 0 from now on");
}

TEST(levels, line_and_marker_requests_are_kept_with_their_times) {
    controller_fixture f;
    f.line(20, 1.0);
    f.marker(90, 2.0);
    f.marker(90, 3.0);
    f.marker(0, 4.0);
    f.line(0, 5.0);
    const robot_path& path = f.sim.path();
    ASSERT_EQ(path.line_levels().size(), 2u);
    EXPECT_EQ(path.line_levels()[0].level, 20);
    EXPECT_DOUBLE_EQ(path.line_levels()[1].t, 5.0);
    ASSERT_EQ(path.marker_levels().size(), 3u);
    EXPECT_EQ(path.marker_levels()[2].level, 0);
    EXPECT_EQ(path.marks().size(), 2u) << "a repeated level is a new mark; level 0 is none";
}

TEST(levels, a_line_change_during_a_run_splits_the_ink) {
    controller_fixture f;
    f.line(20, 0);
    f.straight(10, 100, 0);
    f.line(0, 5.0);  // halfway, less what the ramp up cost
    f.sim.tick(11);
    const robot_path& path = f.sim.path();
    EXPECT_EQ(path.ink_stretches(), 1);
    const double lag = lag_steps(10 * config::steps_per_cm) / config::steps_per_cm;
    EXPECT_NEAR(path.ink_length(), 50 - lag, 0.05);
    EXPECT_NEAR(path.travelled(), 100, 0.05) << "to the step";
}

TEST(levels, a_mark_is_set_where_the_robot_is_while_it_moves) {
    controller_fixture f;
    f.straight(10, 100, 0);
    f.marker(95, 2.5);
    ASSERT_EQ(f.sim.path().marks().size(), 1u);
    const double lag = lag_steps(10 * config::steps_per_cm) / config::steps_per_cm;
    EXPECT_NEAR(f.sim.path().marks()[0].at.x, 25 - lag, 0.05);
}

}  // namespace
