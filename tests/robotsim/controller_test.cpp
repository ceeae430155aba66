// The controller's duties: how long a motion lasts, what a new request does to the one under
// way, and what each query answers.
#include <gtest/gtest.h>

#include <cmath>

#include "controller_fixture.h"

namespace {

struct timing_case {
    const char* name;
    int code;
    int speed;
    int amount;
    double speed_up;
    double lasts;  // s
    friend void PrintTo(const timing_case& c, std::ostream* os) { *os << c.name; }
};

class motion_timing : public testing::TestWithParam<timing_case> {};

TEST_P(motion_timing, reported_while_it_lasts_and_at_rest_after) {
    const timing_case& c = GetParam();
    controller_fixture f({c.speed_up, {}, {}});
    f.send(c.code, c.speed, c.amount, 1.0);
    ASSERT_TRUE(f.sim.next_deadline());
    EXPECT_NEAR(*f.sim.next_deadline(), 1.0 + c.lasts, 1e-9);
    const int moving = c.code;  // the run-mode reply uses the motion's own code
    EXPECT_EQ(f.run_mode(1.0).code, moving) << "reported at once after the request";
    EXPECT_EQ(f.run_mode(1.0 + c.lasts * 0.99).code, moving);
    const arduino_message after = f.run_mode(1.0 + c.lasts * 1.01);
    EXPECT_EQ(after.code, request_stop);
    EXPECT_EQ(after.arg1, c.speed) << "at rest the speed of the last motion";
}

INSTANTIATE_TEST_SUITE_P(
    cases, motion_timing,
    testing::Values(timing_case{"straight", request_straight, 30, 60, 1, 2.0},
                    timing_case{"backwards", request_straight, 20, -20, 1, 1.0},
                    timing_case{"negative_speed", request_straight, -25, 50, 1, 2.0},
                    timing_case{"turn", request_turn, 20, 88, 1, 4.4},
                    timing_case{"turn_clockwise", request_turn, 90, -90, 1, 1.0},
                    timing_case{"sped_up", request_straight, 30, 60, 10, 0.2},
                    timing_case{"sped_up_turn", request_turn, 30, 88, 20, 88.0 / 30 / 20},
                    timing_case{"wrapped_angle", request_turn, 45, 25536, 1, 25536.0 / 45}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_DOUBLE_EQ(*f.sim.next_deadline(), 3.0);
    f.sim.tick(3.05);
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_DOUBLE_EQ(f.notes[0].t, 3.0);
    EXPECT_EQ(f.notes[0].text, "end of straight at x 60.0 cm, y 0.0 cm, heading 0.0 deg");
    EXPECT_FALSE(f.sim.next_deadline());
}

TEST(replacement, a_new_motion_replaces_the_one_under_way_where_it_stands) {
    controller_fixture f;
    f.straight(10, 100, 0);
    f.turn(30, 90, 2.0);  // after 20 of the 100 cm
    EXPECT_EQ(f.run_mode(2.0).code, request_turn);
    EXPECT_EQ(f.run_mode(2.0).arg1, 30);
    EXPECT_EQ(f.run_mode(4.9).code, request_turn) << "the turn takes 3 s from its own request";
    EXPECT_EQ(f.run_mode(5.1).code, request_stop);
    const pose end = f.sim.pose_at(6);
    EXPECT_NEAR(end.x, 20, 1e-9);
    EXPECT_NEAR(end.heading, 90, 1e-9);
    EXPECT_EQ(f.sim.motions(), 2);
    EXPECT_EQ(f.notes.front().text,
              "straight cut short by turn after 20.0 of 100 at x 20.0 cm, y 0.0 cm, heading "
              "0.0 deg");
}

TEST(replacement, a_stop_ends_the_motion_at_once_and_keeps_the_reported_speed) {
    controller_fixture f;
    f.straight(10, 100, 0);
    f.send(request_stop, 0, 0, 3.0);
    const arduino_message reply = f.run_mode(3.0);
    EXPECT_EQ(reply.code, request_stop);
    EXPECT_EQ(reply.arg1, 10);
    EXPECT_NEAR(f.sim.pose_at(50).x, 30, 1e-9) << "no further travel after the stop";
    EXPECT_FALSE(f.sim.next_deadline());
}

TEST(replacement, a_straight_replaces_a_straight_of_the_other_direction) {
    controller_fixture f;  // the push-button drive: forward, then back while still held
    f.straight(30, 30000, 0);
    f.straight(30, -30000, 1.0);
    f.send(request_stop, 0, 0, 1.5);
    EXPECT_NEAR(f.sim.pose_at(2).x, 15, 1e-9);
    EXPECT_NEAR(f.sim.path().travelled(), 45, 1e-9);
}

TEST(replacement, requests_that_move_nothing_leave_the_motion_running) {
    controller_fixture f;
    f.straight(10, 100, 0);
    EXPECT_FALSE(f.send(request_arc, 5, 5, 1.0));
    EXPECT_FALSE(f.send(7, 1, 2, 1.0));
    EXPECT_FALSE(f.send(request_marker, 90, 0, 2.0));
    EXPECT_FALSE(f.send(request_line, 20, 0, 3.0));
    EXPECT_EQ(f.run_mode(9.9).code, request_straight);
    EXPECT_EQ(f.run_mode(10.1).code, request_stop);
}

TEST(queries, run_mode_before_any_motion_reports_rest_and_speed_zero) {
    controller_fixture f;
    EXPECT_EQ(f.run_mode(0), (arduino_message{request_stop, 0, 0}));
}

TEST(queries, a_fixed_speed_report_replaces_the_motion_speed) {
    controller_fixture f({1, {}, 25});
    f.straight(30, 60, 0);
    EXPECT_EQ(f.run_mode(0.5), (arduino_message{request_straight, 25, 0}));
    EXPECT_EQ(f.run_mode(5), (arduino_message{request_stop, 25, 0}));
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
    f.line(0, 5.0);  // halfway
    f.sim.tick(11);
    const robot_path& path = f.sim.path();
    EXPECT_EQ(path.ink_stretches(), 1);
    EXPECT_NEAR(path.ink_length(), 50, 1e-9);
    EXPECT_NEAR(path.travelled(), 100, 1e-9);
}

TEST(levels, a_mark_is_set_where_the_robot_is_while_it_moves) {
    controller_fixture f;
    f.straight(10, 100, 0);
    f.marker(95, 2.5);
    ASSERT_EQ(f.sim.path().marks().size(), 1u);
    EXPECT_NEAR(f.sim.path().marks()[0].at.x, 25, 1e-9);
}

}  // namespace
