// What the firmware does to the motors and the tools on the emulated board, run in virtual time
// and read to the cycle: how evenly each wheel steps at cruise, that the drivers hold the wheels
// between motions and while the tools move, and the state of every output from the first
// millisecond.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board_process.h"
#include "lib/arduino.h"
#include "protocol/request_codes.h"
#include "tests/board/board_session.h"
#include "tests/support/firmware_steps.h"
#include "tests/support/step_timing.h"

namespace {

using std::chrono::milliseconds;

struct motor_board : board_session {
    motor_board() {
        const firmware_pin_names& pins = firmware_pins();
        const board_start how{
            AVRSIM,
            FIRMWARE_ELF,
            {},
            {pins.left_step, pins.left_dir, pins.right_step, pins.right_dir, pins.enable,
             pins.line_servo, pins.marker_servo},
            {{0, battery_input_millivolts(840)}, {1, battery_input_millivolts(840)}},
            true,  // virtual time: the board runs as far as the test tells it
            stop_switch_closed()};
        start(how);
    }

    void send(arduino_message m) {
        const arduino_frame f = arduino_encode1(arduino_encode2(m));
        board.send(f);
    }
    // The pin events of the next `span` of board time, added to `events`.
    void wait(std::chrono::microseconds span) {
        run_to(board.cycle() + std::uint64_t(span.count()) * (config::cpu_hz / 1000000));
    }
    static double us_of(const pin_event& e) { return double(e.cycle) / (config::cpu_hz / 1e6); }
    double last_us() const { return double(board.cycle()) / (config::cpu_hz / 1e6); }
    // The ENABLE level at board time `us`: 1 (drivers off) before any event.
    int enable_at(double us) const {
        int level = -1;
        for (const pin_event& e : events) {
            if (us_of(e) > us) {
                break;
            }
            level = e.pin == firmware_pins().enable ? e.level : level;
        }
        return level;
    }
    std::vector<pin_event> of(const std::string& pin, double from_us = 0) const {
        std::vector<pin_event> out;
        for (const pin_event& e : events) {
            if (e.pin == pin && us_of(e) >= from_us) {
                out.push_back(e);
            }
        }
        return out;
    }
};

struct cruise_case {
    const char* what;
    int code;  // 2 straight, 3 turn
    int speed;
    int amount;
    double rate;  // steps/s at cruise
};

TEST(firmware_motors, every_step_at_cruise_comes_within_two_percent_or_five_us_of_its_time) {
    const double top = config::top_step_rate;
    const cruise_case cases[] = {
        {"straight 5 cm/s", 2, 5, 6, 5 * config::steps_per_cm},
        {"straight 20 cm/s", 2, 20, 12, 20 * config::steps_per_cm},
        {"straight 50 cm/s", 2, 50, 50, 50 * config::steps_per_cm},
        {"straight 100 cm/s", 2, 100, 140, 100 * config::steps_per_cm},
        {"straight at the top", 2, 32767, 140, top},
        {"turn 90 deg/s", 3, 90, 90, 90 * config::steps_per_degree},
        {"turn 360 deg/s", 3, 360, -360, 360 * config::steps_per_degree},
    };
    motor_board b;
    b.wait(milliseconds(50));
    for (const cruise_case& c : cases) {
        SCOPED_TRACE(c.what);
        const double from = b.last_us();
        const long steps =
            c.code == 2 ? firmware_steps_for_cm(c.amount) : firmware_steps_for_degrees(c.amount);
        b.send({std::int16_t(c.code), std::int16_t(c.speed), std::int16_t(c.amount)});
        const double ramps = 2 * (c.rate - config::start_step_rate) / config::acceleration;
        b.wait(milliseconds(long(1000 * (steps / c.rate + ramps) + 300)));
        for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
            const std::vector<double> at = rising_edges_of(b.events, pin, from);
            ASSERT_EQ(long(at.size()), steps) << pin;
            const interval_spread s = cruise_spread(at, c.rate);
            EXPECT_GT(s.intervals, 100) << pin;
            EXPECT_TRUE(s.within_goal()) << pin << ": " << s.worst_us << " us off the ideal "
                                         << s.ideal_us << " us, allowed " << s.allowed_us();
            std::printf("%s, %s: %ld intervals at cruise, ideal %.1f us, worst %.1f us off\n",
                        c.what, pin.c_str(), s.intervals, s.ideal_us, s.worst_us);
        }
    }
}

// A new motion replaces the one under way while the main loop plans it, a few milliseconds: a
// wheel at speed must step on through that time, whichever point of its segment the request
// came at. Requests 37.3 ms apart, against segments of about 3.9 ms, come at every such point;
// a wheel that ran dry in between would stand still, an interval far longer than the one before.
TEST(firmware_motors, a_wheel_at_speed_steps_on_without_a_pause_while_a_new_motion_is_planned) {
    motor_board b;
    b.wait(milliseconds(50));
    b.send({request_straight, 34, 30000});
    b.wait(milliseconds(700));  // at cruise
    const double from = b.last_us();
    for (int i = 0; i < 30; ++i) {
        b.send({request_straight, std::int16_t(i % 2 == 0 ? 20 : 34), 30000});
        b.wait(std::chrono::microseconds(37300));
    }
    for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
        const std::vector<double> at = rising_edges_of(b.events, pin, from);
        ASSERT_GT(at.size(), 1000u) << pin;
        // The ramp changes an interval by a few percent a segment at these rates.
        for (std::size_t k = 2; k < at.size(); ++k) {
            ASSERT_LT(at[k] - at[k - 1], 1.25 * (at[k - 1] - at[k - 2]))
                << pin << ", step " << k << " at " << at[k] << " us";
        }
    }
}

TEST(firmware_motors, the_drivers_hold_the_wheels_between_motions_and_while_the_tools_move) {
    motor_board b;
    b.wait(milliseconds(50));
    EXPECT_EQ(b.enable_at(b.last_us()), 1) << "off until the first motion";
    b.send({request_straight, 30, 5});
    b.wait(milliseconds(700));
    const double first_end = b.last_us();
    b.wait(milliseconds(500));
    b.send({request_line, 80, 0});  // the line tool down, at rest
    b.wait(milliseconds(300));
    b.send({request_straight, 30, -5});
    b.wait(milliseconds(700));
    b.send({request_marker, 90, 0});  // a mark, at rest
    b.wait(milliseconds(300));
    const std::vector<pin_event> enable = b.of(firmware_pins().enable);
    ASSERT_FALSE(enable.empty());
    EXPECT_EQ(enable.back().level, 0) << "still on at the end";
    int turned_on = 0;
    for (const pin_event& e : enable) {
        turned_on += e.level == 0 ? 1 : 0;
    }
    EXPECT_EQ(turned_on, 1) << "on once, at the first motion, and never off again";
    EXPECT_GT(b.last_us() - first_end, 1.5e6);
    // Every step went out with the drivers on.
    for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
        for (const double at : rising_edges_of(b.events, pin)) {
            ASSERT_EQ(b.enable_at(at), 0) << pin << " stepped at " << at << " us, drivers off";
        }
    }
}

TEST(firmware_motors, from_the_first_millisecond_the_drivers_are_off_and_every_output_low) {
    motor_board b;
    b.wait(milliseconds(100));
    const firmware_pin_names& pins = firmware_pins();
    // The state each pin takes first, and when: within a millisecond of the reset. The emulated
    // board tells a pin's level only once the pin is an output (or pulled up): a pin never seen
    // was never made an output, and a servo on it would get no pulses.
    for (const pin_level& f : firmware_rest_levels()) {
        SCOPED_TRACE(f.pin);
        const std::vector<pin_event> seen = b.of(f.pin);
        ASSERT_FALSE(seen.empty()) << "never set";
        EXPECT_EQ(seen.front().level, f.level);
        EXPECT_LT(motor_board::us_of(seen.front()), 1000);
    }
    EXPECT_EQ(b.of(pins.enable).size(), 1u) << "and the drivers stay off";
    EXPECT_TRUE(rising_edges_of(b.events, pins.left_step).empty());
}

}  // namespace

namespace {

using std::chrono::seconds;

// The ENABLE changes after `from_us`, with their times.
struct enable_change {
    double us;
    int level;
};

std::vector<enable_change> enable_changes(const motor_board& b, double from_us) {
    std::vector<enable_change> out;
    for (const pin_event& e : b.of(firmware_pins().enable, from_us)) {
        out.push_back({motor_board::us_of(e), e.level});
    }
    return out;
}

double last_step_us(const motor_board& b) {
    double last = 0;
    for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
        const std::vector<double> at = rising_edges_of(b.events, pin);
        last = at.empty() ? last : std::max(last, at.back());
    }
    return last;
}

// From the drivers' ENABLE to the wheels' first step after it.
double enable_to_first_step_us(const motor_board& b, double enabled_us) {
    const std::vector<double> at = rising_edges_of(b.events, firmware_pins().left_step, enabled_us);
    return at.empty() ? -1 : at.front() - enabled_us;
}

constexpr double hold_us = config::hold_after_rest_ms * 1000.0;

TEST(firmware_motors, the_drivers_let_go_at_the_hold_time_after_rest_with_the_tools_up) {
    motor_board b;
    b.wait(milliseconds(50));
    // Two motions 500 ms apart, then the marker on at rest for longer than the hold time: the
    // drivers stay on throughout.
    b.send({request_straight, 30, 5});
    b.wait(milliseconds(700));
    b.wait(milliseconds(500));
    b.send({request_straight, 30, -5});
    b.wait(milliseconds(700));
    const double rest_us = last_step_us(b);
    b.send({request_marker, 90, 0});
    b.wait(milliseconds(200));
    b.send({request_line, 50, 0});
    b.wait(milliseconds(long(config::hold_after_rest_ms) + 1000));
    std::vector<enable_change> changes = enable_changes(b, 0);
    ASSERT_EQ(changes.size(), 2u) << "off at the start, on at the first motion, no change since";
    EXPECT_EQ(changes[1].level, 0);
    EXPECT_GT(b.last_us() - rest_us, hold_us) << "held beyond the hold time: a tool is down";
    EXPECT_GE(enable_to_first_step_us(b, changes[1].us), config::driver_wake_us)
        << "the first step waits for the coils' current";

    // Both tools up: released the hold time later.
    b.send({request_marker, 0, 0});
    b.wait(milliseconds(100));
    const double tools_up_us = b.last_us();
    b.send({request_line, 0, 0});
    b.wait(milliseconds(long(config::hold_after_rest_ms) + 500));
    changes = enable_changes(b, tools_up_us);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].level, 1) << "released";
    const double release_error_ms = (changes[0].us - tools_up_us - hold_us) / 1000;
    EXPECT_LE(std::abs(release_error_ms), 20);
    std::printf("released %.3f ms off the hold time after the tools went up\n", release_error_ms);

    // A motion after the release: the drivers on again, its first step the wake time after,
    // and released the hold time after its last step.
    const double again_us = b.last_us();
    b.send({request_turn, 90, 45});
    b.wait(milliseconds(1000));
    const double turned_us = last_step_us(b);
    ASSERT_GT(turned_us, again_us);
    b.wait(milliseconds(long(config::hold_after_rest_ms) + 500));
    changes = enable_changes(b, again_us);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].level, 0);
    EXPECT_GE(enable_to_first_step_us(b, changes[0].us), config::driver_wake_us);
    EXPECT_EQ(changes[1].level, 1);
    const double after_motion_ms = (changes[1].us - turned_us - hold_us) / 1000;
    EXPECT_LE(std::abs(after_motion_ms), 20);
    std::printf("released %.3f ms off the hold time after the last step\n", after_motion_ms);
    for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
        for (const double at : rising_edges_of(b.events, pin)) {
            ASSERT_EQ(b.enable_at(at), 0) << pin << " stepped at " << at << " us, drivers off";
        }
    }
}

TEST(firmware_motors,
     a_speed_zero_motion_first_after_power_up_holds_the_wheels_for_as_long_as_asked) {
    // A motion of speed 0 never ends and moves nothing: the wheels are held where they stand,
    // beyond the hold time, from the very first request.
    motor_board b;
    b.wait(milliseconds(50));
    const double asked_us = b.last_us();
    b.send({request_straight, 0, 100});
    b.wait(milliseconds(long(config::hold_after_rest_ms) + 1000));
    const std::vector<enable_change> changes = enable_changes(b, asked_us);
    ASSERT_EQ(changes.size(), 1u) << "on, and not released";
    EXPECT_EQ(changes[0].level, 0);
    EXPECT_LT(changes[0].us - asked_us, 2000) << "on as the request comes";
    EXPECT_TRUE(rising_edges_of(b.events, firmware_pins().left_step).empty());
    EXPECT_TRUE(rising_edges_of(b.events, firmware_pins().right_step).empty());
}

}  // namespace
