// The planner's segments, wheel by wheel: exact step totals, the ramp's limits step by step, the
// top rate, the time a motion takes, motions replaced or stopped while they run, and how long
// the drivers hold the wheels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "firmware/config.h"
#include "firmware/planner.h"
#include "tests/unit/firmware/fake_board.h"

namespace {

double steps_per_s(rate_squared r) {
    return std::sqrt(double(r)) / 16;
}

double seconds_of(const step_segment& s) {
    return s.steps * (s.interval / 16.0 / config::step_timer_hz);
}

// A wheel's segments as the step interrupt takes them, checked one by one for what a stepper
// and its driver need: from rest at once only up to the start rate; from step to step a rate
// squared that changes by at most the ramp's step, also across segments; never above the top;
// the last step before rest or a reversal at the start rate or below; the segment timed at
// the rate its steps were planned at.
struct wheel_watch {
    long net = 0;
    long steps = 0;
    double seconds = 0;
    int reversals = 0;
    rate_squared last = 0;  // 0 at rest
    bool forward = true;
    rate_squared fastest = 0;

    void see(const step_segment& s) {
        ASSERT_GE(s.steps, 1);
        if (last == 0 || s.forward != forward) {
            EXPECT_LE(s.first, ramp::start) << "from rest, the first step at the start rate";
            if (last != 0) {
                EXPECT_LE(last, ramp::start) << "a reversal at the start rate";
                ++reversals;
            }
        } else {
            EXPECT_LE(std::abs(double(s.first) - double(last)), double(ramp::per_step))
                << "from one segment to the next, at " << steps_per_s(last) << " steps/s";
        }
        EXPECT_LE(std::abs(double(s.last) - double(s.first)),
                  double(ramp::per_step) * (s.steps - 1) + 0.5)
            << "within a segment";
        EXPECT_LE(s.first, ramp::top);
        EXPECT_LE(s.last, ramp::top);
        const double middle = (double(s.first) + s.last) / 2;
        const double rate = config::step_timer_hz * 16.0 / s.interval;
        EXPECT_NEAR(rate, steps_per_s(rate_squared(middle)), 0.001 * rate + 0.1)
            << "timed at its middle step's rate";
        fastest = std::max(fastest, std::max(s.first, s.last));
        forward = s.forward;
        last = s.last;
        net += s.forward ? s.steps : -long(s.steps);
        steps += s.steps;
        seconds += seconds_of(s);
    }
    // The wheel has come to rest: its last step went at the start rate or below.
    void rested() {
        EXPECT_LE(last, ramp::start) << "stopped from " << steps_per_s(last) << " steps/s";
        last = 0;
    }
};

// Both wheels of a planner, their segments taken in turn until both rest.
struct planner_run {
    planner p;
    wheel_watch left;
    wheel_watch right;

    void begin(motion_kind kind, int speed, int amount) {
        p.begin(plan_motion(kind, std::int16_t(speed), std::int16_t(amount)),
                p.left().planned() - left.net, p.right().planned() - right.net);
    }
    // Up to `most` segments of each wheel; false if either still has work after them.
    bool until_rest(long most = 2000000) {
        for (wheel_profile* profile : {&p.left(), &p.right()}) {
            wheel_watch& watch = profile == &p.left() ? left : right;
            step_segment s;
            long n = 0;
            while (n < most && profile->next(&s)) {
                watch.see(s);
                ++n;
            }
            if (n == most) {
                return false;
            }
            watch.rested();
        }
        p.update(true);
        return true;
    }
    // About `seconds` of each wheel's segments.
    void run_for(double seconds) {
        for (wheel_profile* profile : {&p.left(), &p.right()}) {
            wheel_watch& watch = profile == &p.left() ? left : right;
            const double until = watch.seconds + seconds;
            step_segment s;
            while (watch.seconds < until && profile->next(&s)) {
                watch.see(s);
            }
        }
    }
};

TEST(firmware_planner, geometry_of_the_configuration) {
    // 355/113 for pi keeps a straight run within half a step of the true one up to 30000 cm.
    const double exact =
        config::steps_per_turn / (std::numbers::pi * config::wheel_diameter_mm / 10.0);
    EXPECT_LT(std::abs(config::steps_per_cm - exact) * 30000, 0.5);
    EXPECT_DOUBLE_EQ(config::steps_per_degree, config::steps_per_turn *
                                                   double(config::track_width_mm) /
                                                   config::wheel_diameter_mm / 360.0);
}

struct motion_case {
    motion_kind kind;
    int speed;
    int amount;  // as it arrives: 16 bits
};

long expected_steps(const motion_case& c) {
    const double per =
        c.kind == motion_kind::straight ? config::steps_per_cm : config::steps_per_degree;
    return std::lround(std::abs(c.amount) * per);
}

double per_unit(motion_kind kind) {
    return kind == motion_kind::straight ? config::steps_per_cm : config::steps_per_degree;
}

TEST(firmware_planner, step_totals_are_exact_and_the_ramp_keeps_its_limits_step_by_step) {
    using enum motion_kind;
    std::vector<motion_case> cases = {
        {straight, 30, 60},      {straight, 30, -60},    {straight, 20, 10},
        {straight, 20, -20},     {straight, 25, 1},      {straight, -30, 45},
        {straight, 30, 100},     {straight, 32767, 100}, {straight, 100, 30000},
        {straight, 100, -30000}, {straight, 3, 7},       {straight, 1, 2},
        {turn, 90, 90},          {turn, 30, 88},         {turn, 90, -90},
        {turn, 30, 1},           {turn, 1000, 25536},    {turn, 1000, -25536},
        {turn, 500, -32768},     {turn, 1, 3},
    };
    // Every short run at two speeds: runs that never reach their cruise rate brake from the
    // very step where braking must begin, whatever their length.
    for (int cm = 1; cm <= 40; ++cm) {
        cases.push_back({straight, 50, cm});
        cases.push_back({straight, 200, cm});
    }
    for (const motion_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.kind == straight ? "straight " : "turn ") << c.speed << " " << c.amount);
        planner_run run;
        run.begin(c.kind, c.speed, c.amount);
        EXPECT_TRUE(run.p.running());
        ASSERT_TRUE(run.until_rest());
        EXPECT_FALSE(run.p.running());
        const long steps = expected_steps(c);
        // Forward is positive; a positive turn runs the left wheel backwards.
        const long left =
            c.kind == straight ? (c.amount < 0 ? -steps : steps) : (c.amount < 0 ? steps : -steps);
        const long right = c.kind == straight ? left : -left;
        EXPECT_EQ(run.left.net, left);
        EXPECT_EQ(run.right.net, right);
        EXPECT_EQ(run.left.steps, steps) << "no step beyond the target and back";
        EXPECT_EQ(run.left.reversals, 0);
        EXPECT_EQ(run.p.left().planned(), left);
    }
}

TEST(firmware_planner, a_motion_takes_its_distance_over_its_speed_and_its_ramps) {
    using enum motion_kind;
    const motion_case cases[] = {
        {straight, 30, 60}, {straight, 30, 100}, {straight, 20, -20}, {straight, 50, 200},
        {straight, 5, 10},  {turn, 90, 90},      {turn, 30, 88},      {turn, 45, -180},
    };
    for (const motion_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " " << c.amount);
        planner_run run;
        run.begin(c.kind, c.speed, c.amount);
        ASSERT_TRUE(run.until_rest());
        const double asked = std::abs(double(c.amount)) / c.speed;
        const double rate = c.speed * per_unit(c.kind);
        // Up from the start rate and down to it at the acceleration: the two ramps cost
        // (rate - start)^2 / (acceleration * rate) against a wheel at the cruise rate all along.
        const double up = std::max(0.0, rate - config::start_step_rate);
        const double ramps = up * up / (config::acceleration * rate);
        EXPECT_NEAR(run.left.seconds, asked + ramps, 0.1 * ramps + 0.01);
        EXPECT_EQ(run.left.fastest, c.kind == straight
                                        ? rate_for_cm_per_s(std::int16_t(c.speed))
                                        : rate_for_degrees_per_s(std::int16_t(c.speed)))
            << "it reaches its cruise rate";
    }
}

TEST(firmware_planner, a_speed_beyond_the_top_runs_at_the_top) {
    for (const int speed : {120, 1000, 32767, -32768}) {
        SCOPED_TRACE(speed);
        EXPECT_EQ(rate_for_cm_per_s(std::int16_t(speed)), ramp::top);
        planner_run run;
        run.begin(motion_kind::straight, speed, 500);
        ASSERT_TRUE(run.until_rest());
        EXPECT_EQ(run.left.fastest, ramp::top);
        EXPECT_EQ(run.p.speed(), speed) << "the run-mode reply keeps the speed asked";
        const double steps = expected_steps({motion_kind::straight, 0, 500});
        const double ramp_s =
            (config::top_step_rate - config::start_step_rate) / double(config::acceleration);
        EXPECT_NEAR(run.left.seconds, steps / config::top_step_rate + ramp_s, 0.05);
    }
    EXPECT_LT(rate_for_cm_per_s(100), ramp::top) << "100 cm/s runs as asked";
}

TEST(firmware_planner, speed_zero_never_ends_and_moves_nothing) {
    planner_run run;
    run.begin(motion_kind::straight, 0, 100);
    EXPECT_TRUE(run.p.running());
    ASSERT_TRUE(run.until_rest(10));
    EXPECT_EQ(run.left.net, 0);
    run.p.update(true);
    EXPECT_TRUE(run.p.running()) << "until replaced";
}

TEST(firmware_planner, nothing_to_run_ends_once_the_steps_are_made) {
    planner_run run;
    run.begin(motion_kind::turn, 90, 0);
    EXPECT_TRUE(run.p.running()) << "reported from its request";
    run.p.update(true);
    EXPECT_FALSE(run.p.running());
    EXPECT_EQ(run.p.speed(), 90);
}

TEST(firmware_planner, a_motion_ends_only_once_its_steps_are_made) {
    planner_run run;
    run.begin(motion_kind::straight, 30, 10);
    ASSERT_TRUE(run.until_rest());
    run.p.begin(plan_motion(motion_kind::straight, 30, 10), 0, 0);
    step_segment s;
    while (run.p.left().next(&s) || run.p.right().next(&s)) {
    }
    run.p.update(false);
    EXPECT_TRUE(run.p.running()) << "all planned, not all made";
    run.p.update(true);
    EXPECT_FALSE(run.p.running());
}

TEST(firmware_planner, a_motion_asked_is_in_force_at_once_and_ends_only_once_planned_and_made) {
    // The dispatch asks; the main loop plans after every frame waiting. Meanwhile the wheels are at
    // rest with nothing planned, which must not end the motion before it has begun; a later
    // request replaces it unplanned, and only the last is planned.
    planner p;
    p.ask(motion_kind::straight, 30, 10);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.speed(), 30);
    p.update(true);
    EXPECT_TRUE(p.running()) << "asked, not planned yet";
    p.ask(motion_kind::turn, 45, 90);
    EXPECT_EQ(p.kind(), motion_kind::turn);
    ASSERT_TRUE(p.plan_asked());
    EXPECT_FALSE(p.plan_asked()) << "planned once";
    long turned = 0;
    step_segment s;
    while (p.right().next(&s)) {
        turned += s.forward ? s.steps : -long(s.steps);
    }
    EXPECT_EQ(turned, long(steps_for_degrees(90))) << "the last request's steps";
    while (p.left().next(&s)) {
    }
    p.update(true);
    EXPECT_FALSE(p.running());
    p.ask(motion_kind::straight, 30, 10);
    p.stop();
    EXPECT_FALSE(p.plan_asked()) << "a stop drops the motion asked";
}

TEST(firmware_planner, a_new_motion_replaces_the_one_under_way_and_runs_its_own_steps_from_there) {
    planner_run run;
    run.begin(motion_kind::straight, 30, 30000);
    run.run_for(1.0);
    const long before_left = run.left.net;
    const long before_right = run.right.net;
    run.begin(motion_kind::turn, 90, 90);
    EXPECT_TRUE(run.p.running());
    EXPECT_EQ(run.p.kind(), motion_kind::turn);
    EXPECT_EQ(run.p.speed(), 90);
    ASSERT_TRUE(run.until_rest());
    const long turn = expected_steps({motion_kind::turn, 90, 90});
    EXPECT_EQ(run.left.net - before_left, -turn);
    EXPECT_EQ(run.right.net - before_right, turn);
    EXPECT_EQ(run.left.reversals, 1) << "the left wheel came to rest and turned back";
}

TEST(firmware_planner, a_stop_ends_the_motion_at_once_and_the_wheels_come_to_rest_on_the_ramp) {
    planner_run run;
    run.begin(motion_kind::straight, 30, 30000);
    run.run_for(1.5);
    const long at_stop = run.left.net;
    run.p.stop();
    EXPECT_FALSE(run.p.running());
    EXPECT_EQ(run.p.speed(), 30) << "a stop keeps the speed of the last motion";
    const double before_s = run.left.seconds;
    ASSERT_TRUE(run.until_rest());
    const double rate = 30 * config::steps_per_cm;
    const double down_s = (rate - config::start_step_rate) / config::acceleration;
    EXPECT_NEAR(run.left.seconds - before_s, down_s, 0.02);
    // The ramp down: from the rate the wheel had, at the acceleration.
    const double braking =
        (rate * rate - double(config::start_step_rate) * config::start_step_rate) /
        (2.0 * config::acceleration);
    EXPECT_NEAR(run.left.net - at_stop, braking, 0.02 * braking + 2);
    EXPECT_EQ(run.right.net, run.left.net);
}

TEST(firmware_planner, a_target_behind_or_too_near_is_reached_by_coming_back) {
    struct replace_case {
        int speed;
        int first;
        int then;
    };
    // Away from the first target at 50 cm/s: back 30 cm, or on 1 cm, far less than it takes
    // to stop.
    for (const replace_case c : {replace_case{50, 30000, -30}, replace_case{50, 30000, 1}}) {
        SCOPED_TRACE(c.then);
        planner_run run;
        run.begin(motion_kind::straight, c.speed, c.first);
        run.run_for(1.0);
        const long before = run.left.net;
        run.begin(motion_kind::straight, c.speed, c.then);
        ASSERT_TRUE(run.until_rest());
        const long steps = expected_steps({motion_kind::straight, 0, c.then});
        EXPECT_EQ(run.left.net - before, c.then < 0 ? -steps : steps);
        EXPECT_EQ(run.right.net, run.left.net);
        EXPECT_EQ(run.left.reversals, 1);
    }
}

TEST(firmware_planner, the_distance_reply_rounds_to_the_cm) {
    struct distance_case {
        double cm;
        int reply;
    };
    for (const distance_case c :
         {distance_case{60.52, 61}, {60.49, 60}, {0.4, 0}, {0.6, 1}, {-60.52, 61}, {1e6, 32767}}) {
        const auto steps = std::int32_t(std::lround(c.cm * config::steps_per_cm));
        EXPECT_EQ(cm_for_steps(steps), c.reply) << c.cm << " cm, " << steps << " steps";
    }
}

TEST(firmware_planner,
     the_drivers_hold_the_wheels_while_a_motion_or_a_tool_asks_and_then_the_hold_time) {
    driver_hold forever(config::hold_forever);
    EXPECT_FALSE(forever.enabled(0, false, false, false)) << "off from power-up";
    EXPECT_FALSE(forever.enabled(1, false, false, true)) << "a tool alone before any motion";
    EXPECT_TRUE(forever.enabled(5, true, true, false));
    EXPECT_TRUE(forever.enabled(6, false, false, false));
    EXPECT_TRUE(forever.enabled(6 + 86400000u, false, false, false)) << "a day later";

    driver_hold brief(500);
    EXPECT_FALSE(brief.enabled(10, false, false, false));
    EXPECT_TRUE(brief.enabled(100, false, true, false)) << "a wheel still turning after a stop";
    EXPECT_TRUE(brief.enabled(599, false, false, false));
    EXPECT_FALSE(brief.enabled(600, false, false, false)) << "released once the hold is over";
    // A motion of speed 0 never ends and holds the wheels where they stand, however long.
    EXPECT_TRUE(brief.enabled(1000, true, false, false));
    EXPECT_TRUE(brief.enabled(5000, true, false, false));
    EXPECT_TRUE(brief.enabled(5400, false, false, false));
    EXPECT_FALSE(brief.enabled(5500, false, false, false));
    // A tool down at rest holds them, and the hold counts from when it is up again.
    EXPECT_TRUE(brief.enabled(6000, false, false, true)) << "on again for the tool";
    EXPECT_TRUE(brief.enabled(9000, false, false, true));
    EXPECT_TRUE(brief.enabled(9499, false, false, false));
    EXPECT_FALSE(brief.enabled(9500, false, false, false));
    // The clock wraps.
    driver_hold wrapping(500);
    EXPECT_TRUE(wrapping.enabled(0xFFFFFF00u, true, true, false));
    EXPECT_TRUE(wrapping.enabled(100, false, false, false));
    EXPECT_FALSE(wrapping.enabled(400, false, false, false));
}

}  // namespace
