// The firmware's pins turned back into the robot's run: step pulses into a path, servo pulses
// into the line tool's and the marker's levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "board/board_outputs.h"

namespace {

// Round figures, so that the expected poses can be worked out by hand.
const board_wiring wiring{"PD4",  "PD5",  "PD6", "PD7", "PB0", "PB1", "PB2",
                          "OC1A", "OC1B", 50.0,  10.0,  1000,  10,    16};

struct board_fixture {
    robot_path path;
    board_outputs outputs{wiring, &path};
    std::uint64_t micros = 0;

    void pin(const std::string& name, int level) {
        outputs.take({micros * wiring.cycles_per_us, name, level},
                     static_cast<double>(micros) / 1e6);
    }
    // Both wheels step in turn, `left` and `right` steps (negative: back), 1 ms apart.
    void drive(int left, int right) {
        pin("PD5", left >= 0 ? 1 : 0);
        pin("PD7", right >= 0 ? 1 : 0);
        for (int i = 0; i < std::max(std::abs(left), std::abs(right)); ++i) {
            for (const auto& [step, count] : {std::pair{"PD4", left}, std::pair{"PD6", right}}) {
                if (i < std::abs(count)) {
                    pin(step, 1);
                    micros += 10;
                    pin(step, 0);
                }
            }
            micros += 1000;
        }
    }
    void servo_pulse(const std::string& name, std::uint64_t width_us) {
        pin(name, 1);
        micros += width_us;
        pin(name, 0);
        micros += 20000 - width_us;
    }
};

struct drive_case {
    const char* name;
    int left;
    int right;
    pose end;
    friend void PrintTo(const drive_case& c, std::ostream* os) { *os << c.name; }
};

class driving : public testing::TestWithParam<drive_case> {};

TEST_P(driving, ends_where_the_steps_take_the_robot) {
    const drive_case& c = GetParam();
    board_fixture f;
    f.pin("PB0", 0);
    f.drive(c.left, c.right);
    f.outputs.finish(f.micros / 1e6);
    EXPECT_NEAR(f.outputs.where().x, c.end.x, 0.01);
    EXPECT_NEAR(f.outputs.where().y, c.end.y, 0.01);
    EXPECT_NEAR(f.outputs.where().heading, c.end.heading, 1e-6);
    EXPECT_EQ(f.outputs.left().forward - f.outputs.left().back, c.left);
    EXPECT_EQ(f.outputs.right().forward - f.outputs.right().back, c.right);
    EXPECT_NEAR(f.path.where().x, c.end.x, 0.01) << "the path ends at the last step";
}

// 50 steps a cm of wheel travel, 10 steps a degree of turn for each wheel.
INSTANTIATE_TEST_SUITE_P(
    cases, driving,
    testing::Values(drive_case{"forward", 500, 500, {10, 0, 0}},
                    drive_case{"back", -250, -250, {-5, 0, 0}},
                    drive_case{"turn_left", -900, 900, {0, 0, 90}},
                    drive_case{"turn_right", 450, -450, {0, 0, 315}},
                    // The left wheel alone: a quarter turn about the right wheel. The track
                    // is 360 * 10 / (pi * 50) = 72/pi cm wide (a degree of turn is pi * track
                    // / 360 cm of each wheel's travel), so the centre ends 36/pi cm to the
                    // right of the start and as far below it.
                    drive_case{"left_wheel_alone", 1800, 0, {36 / M_PI, -36 / M_PI, 270}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(board_outputs, steps_of_both_wheels_at_one_instant_move_them_together) {
    board_fixture f;
    f.pin("PB0", 0);
    f.pin("PD5", 1);
    f.pin("PD7", 1);
    for (int i = 0; i < 500; ++i) {
        f.pin("PD4", 1);
        f.pin("PD6", 1);
        f.micros += 10;
        f.pin("PD4", 0);
        f.pin("PD6", 0);
        f.micros += 1000;
    }
    f.outputs.finish(f.micros / 1e6);
    EXPECT_NEAR(f.outputs.where().x, 10, 1e-9);
    EXPECT_EQ(f.outputs.where().y, 0) << "no sway from one wheel stepping first";
    EXPECT_EQ(f.outputs.where().heading, 0);
}

TEST(board_outputs, a_run_turn_run_keeps_each_motion_one_stretch) {
    board_fixture f;
    f.pin("PB0", 0);
    f.drive(500, 500);
    f.drive(-900, 900);
    f.drive(250, 250);
    f.outputs.finish(f.micros / 1e6);
    const std::vector<stretch> stretches = f.path.stretches();
    ASSERT_GE(stretches.size(), 2u);
    EXPECT_NEAR(stretches.front().length(), 10, 0.01);
    EXPECT_NEAR(stretches.back().length(), 5, 0.01);
    EXPECT_NEAR(f.path.travelled(), 15, 0.05) << "the turn on the spot adds next to nothing";
    EXPECT_NEAR(f.path.where().x, 10, 0.01);
    EXPECT_NEAR(f.path.where().y, 5, 0.01);
    EXPECT_NEAR(f.path.where().heading, 90, 1e-6);
}

TEST(board_outputs, steps_while_the_drivers_are_off_do_not_move_the_robot) {
    board_fixture f;
    f.drive(100, 100);  // the enable pin has not gone low yet
    f.pin("PB0", 0);
    f.drive(50, 50);
    f.pin("PB0", 1);
    f.drive(10, 10);
    EXPECT_EQ(f.outputs.ignored_steps(), 220);
    EXPECT_EQ(f.outputs.left().forward, 50);
    EXPECT_NEAR(f.outputs.where().x, 1, 1e-3);
}

TEST(board_outputs, servo_pulse_widths_become_levels_and_marks) {
    board_fixture f;
    f.pin("PB0", 0);
    f.servo_pulse("PB2", 1000);  // level 0: no change, no mark
    f.servo_pulse("PB1", 1501);  // 50.1: rounds to 50
    f.drive(500, 500);
    f.servo_pulse("PB2", 1900);
    f.servo_pulse("PB2", 1899);  // the same level again, a microsecond off
    f.servo_pulse("PB2", 1000);
    f.servo_pulse("PB1", 2200);  // beyond the top: held at 100
    ASSERT_EQ(f.path.marks().size(), 1u);
    EXPECT_EQ(f.path.marks()[0].level, 90);
    EXPECT_NEAR(f.path.marks()[0].at.x, 10, 0.01) << "where the robot stood";
    ASSERT_EQ(f.path.marker_levels().size(), 2u);
    EXPECT_EQ(f.path.marker_levels()[1].level, 0);
    ASSERT_EQ(f.path.line_levels().size(), 2u);
    EXPECT_EQ(f.path.line_levels()[0].level, 50);
    EXPECT_EQ(f.path.line_levels()[1].level, 100);
    EXPECT_EQ(f.path.ink_stretches(), 1) << "the run drew with the tool at 50";
}

TEST(board_outputs, widths_set_on_the_compare_output_count_over_the_pin_once_seen) {
    board_fixture f;
    f.servo_pulse("PB2", 1900);  // set before the timer ran: only the pin shows it
    ASSERT_EQ(f.path.marks().size(), 1u);
    f.pin("OC1B", 1000);
    f.servo_pulse("PB2", 1900);  // what the emulator keeps drawing on the pin
    f.pin("OC1B", 1500);
    f.servo_pulse("PB2", 1900);
    ASSERT_EQ(f.path.marker_levels().size(), 3u);
    EXPECT_EQ(f.path.marker_levels()[1].level, 0);
    EXPECT_EQ(f.path.marker_levels()[2].level, 50);
    EXPECT_EQ(f.path.marks().size(), 2u);
}

TEST(board_outputs, widths_on_a_compare_output_whose_pin_never_showed_move_no_servo) {
    // The timer's output set up, its pin never made an output: the servo gets no pulse.
    board_fixture f;
    f.pin("OC1B", 1950);
    f.pin("OC1A", 1800);
    EXPECT_TRUE(f.path.marks().empty());
    EXPECT_TRUE(f.path.line_levels().empty());
    f.pin("PB2", 0);  // now an output, low
    f.pin("OC1B", 1950);
    ASSERT_EQ(f.path.marks().size(), 1u);
    EXPECT_EQ(f.path.marks()[0].level, 95);
}

TEST(board_outputs, a_marker_asked_again_at_the_level_it_holds_marks_again) {
    board_fixture f;
    f.pin("PB0", 0);
    f.outputs.marker_requested(95, 0);
    f.servo_pulse("PB2", 1950);
    f.drive(500, 500);
    f.outputs.marker_requested(95, f.micros / 1e6);  // no change on the servo
    f.servo_pulse("PB2", 1950);
    f.outputs.marker_requested(0, f.micros / 1e6);
    f.outputs.marker_requested(0, f.micros / 1e6);  // off twice is no mark
    f.servo_pulse("PB2", 1000);
    ASSERT_EQ(f.path.marks().size(), 2u);
    EXPECT_NEAR(f.path.marks()[0].at.x, 0, 0.01);
    EXPECT_NEAR(f.path.marks()[1].at.x, 10, 0.01);
}

}  // namespace
