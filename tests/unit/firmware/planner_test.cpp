// The planner run tick by tick: exact step totals, the ramp's limits, the time a motion takes,
// and motions replaced or stopped while they run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "config.h"
#include "planner.h"

namespace {

constexpr double rate_unit = 65536.0;  // a step_rate of rate_unit is a step every tick
constexpr double tick_s = 1.0 / config::tick_hz;

double steps_per_s(step_rate r) {
    return r * config::tick_hz / rate_unit;
}

// Runs the planner tick by tick, counting each wheel's steps by direction and checking on every
// tick what a stepper driver needs: a low tick between two pulses, and a rate that changes at
// most by the acceleration per ramp period, or jumps only between rest and the start rate.
struct wheel_watch {
    long net = 0;
    bool stepped_last = false;
    step_rate last_rate = 0;
    long ticks_since_change = config::ramp_ticks;

    void see(bool step, bool forward, step_rate rate) {
        EXPECT_FALSE(step && stepped_last) << "two pulses on consecutive ticks";
        stepped_last = step;
        net += step ? (forward ? 1 : -1) : 0;
        ++ticks_since_change;
        if (rate == last_rate) {
            return;
        }
        if (rate == 0 || last_rate == 0) {
            EXPECT_LE(steps_per_s(rate == 0 ? last_rate : rate), config::start_step_rate + 1.0);
        } else {
            const double change = std::abs(steps_per_s(rate) - steps_per_s(last_rate));
            EXPECT_LE(change, config::acceleration * config::ramp_ticks * tick_s);
            EXPECT_GE(ticks_since_change, long(config::ramp_ticks)) << "rate changed too soon";
        }
        ticks_since_change = 0;
        last_rate = rate;
    }
};

struct planner_run {
    planner p;
    wheel_watch left;
    wheel_watch right;
    long ticks = 0;

    void tick() {
        const step_pulses out = p.tick();
        left.see(out.left_step, out.left_forward, p.left_rate());
        right.see(out.right_step, out.right_forward, p.right_rate());
        ++ticks;
    }
    void ticks_for(double seconds) {
        for (long n = std::lround(seconds * config::tick_hz); n > 0; --n) {
            tick();
        }
    }
    // Ticks while the planner wants them; false if it still does after `limit_s`.
    bool until_idle(double limit_s) {
        for (long n = std::lround(limit_s * config::tick_hz); n > 0 && p.busy(); --n) {
            tick();
        }
        return !p.busy();
    }
    void begin(motion_kind kind, int speed, int amount) {
        p.begin(plan_motion(kind, std::int16_t(speed), std::int16_t(amount)));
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

TEST(firmware_planner, step_totals_are_exact_and_the_ramp_keeps_its_limits) {
    using enum motion_kind;
    const motion_case cases[] = {
        {straight, 30, 60},      {straight, 30, -60},    {straight, 20, 10},
        {straight, 20, -20},     {straight, 25, 1},      {straight, -30, 45},
        {straight, 30, 100},     {straight, 32767, 100}, {straight, 100, 30000},
        {straight, 100, -30000}, {straight, 3, 7},       {turn, 90, 90},
        {turn, 30, 88},          {turn, 90, -90},        {turn, 30, 1},
        {turn, 1000, 25536},     {turn, 1000, -25536},   {turn, 500, -32768},
    };
    for (const motion_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.kind == straight ? "straight " : "turn ") << c.speed << " " << c.amount);
        planner_run run;
        run.begin(c.kind, c.speed, c.amount);
        ASSERT_TRUE(run.until_idle(1200));
        EXPECT_FALSE(run.p.running());
        const long steps = expected_steps(c);
        // Forward is positive; a positive turn runs the left wheel backwards.
        const long left =
            c.kind == straight ? (c.amount < 0 ? -steps : steps) : (c.amount < 0 ? steps : -steps);
        const long right = c.kind == straight ? left : -left;
        EXPECT_EQ(run.left.net, left);
        EXPECT_EQ(run.right.net, right);
        EXPECT_EQ(run.p.left_steps(), left);
        EXPECT_EQ(run.p.right_steps(), right);
    }
}

TEST(firmware_planner, a_motion_takes_its_distance_over_its_speed_and_a_ramp_more) {
    using enum motion_kind;
    const motion_case cases[] = {
        {straight, 30, 60}, {straight, 30, 100}, {straight, 20, -20}, {straight, 50, 200},
        {turn, 90, 90},     {turn, 30, 88},      {turn, 45, -180},
    };
    for (const motion_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " " << c.amount);
        planner_run run;
        run.begin(c.kind, c.speed, c.amount);
        ASSERT_TRUE(run.until_idle(100));
        const double asked = std::abs(double(c.amount)) / c.speed;
        const double per = c.kind == straight ? config::steps_per_cm : config::steps_per_degree;
        const double ramp = c.speed * per / config::acceleration;  // the time lost up and down
        // The first step goes at once, so a run is one step's time short of its steps' worth;
        // the rate is rounded to its 16-bit fraction of a step per tick (under 0.1 % here).
        EXPECT_GE(run.ticks * tick_s, asked * 0.999 - 1.0 / (c.speed * per));
        EXPECT_LE(run.ticks * tick_s, asked + ramp + 0.01);
    }
}

TEST(firmware_planner, a_speed_beyond_the_wheels_runs_at_their_highest_rate) {
    planner_run run;
    run.begin(motion_kind::straight, 32767, 500);
    ASSERT_TRUE(run.until_idle(100));
    const double at_top =
        expected_steps({motion_kind::straight, 0, 500}) / double(config::max_step_rate);
    EXPECT_GE(run.ticks * tick_s, at_top);
    EXPECT_LE(run.ticks * tick_s, at_top + 0.5);
}

TEST(firmware_planner, speed_zero_never_ends) {
    planner_run run;
    run.begin(motion_kind::straight, 0, 100);
    EXPECT_TRUE(run.p.running());
    EXPECT_FALSE(run.p.busy()) << "nothing to step, so no tick needed";
    run.ticks_for(5);
    EXPECT_TRUE(run.p.running());
    EXPECT_EQ(run.left.net, 0);
}

TEST(firmware_planner, nothing_to_run_ends_at_once) {
    planner_run run;
    run.begin(motion_kind::turn, 90, 0);
    EXPECT_FALSE(run.p.running());
    EXPECT_EQ(run.p.speed(), 90);
}

TEST(firmware_planner, a_new_motion_replaces_the_one_under_way_and_runs_its_own_steps_from_there) {
    planner_run run;
    run.begin(motion_kind::straight, 30, 30000);
    run.ticks_for(1.0);
    const long before = run.left.net;
    run.begin(motion_kind::turn, 90, 90);
    EXPECT_TRUE(run.p.running());
    EXPECT_EQ(run.p.kind(), motion_kind::turn);
    EXPECT_EQ(run.p.speed(), 90);
    ASSERT_TRUE(run.until_idle(10));
    const long turn = expected_steps({motion_kind::turn, 90, 90});
    EXPECT_EQ(run.left.net - before, -turn);
    EXPECT_EQ(run.right.net - before, turn);
    EXPECT_EQ(run.p.left_steps(), -turn);
}

TEST(firmware_planner, a_stop_ends_the_motion_at_once_and_the_wheels_come_to_rest_on_the_ramp) {
    planner_run run;
    run.begin(motion_kind::straight, 30, 30000);
    run.ticks_for(1.5);
    run.p.stop();
    EXPECT_FALSE(run.p.running());
    EXPECT_EQ(run.p.speed(), 30) << "a stop keeps the speed of the last motion";
    const double cruise = 30 * config::steps_per_cm;
    ASSERT_TRUE(run.until_idle(cruise / config::acceleration + 0.01));
    // The steps lost on the way up come back on the way down: as far as a controller that
    // starts and stops at once would have driven by the stop, within a quarter cm.
    EXPECT_NEAR(run.left.net / config::steps_per_cm, 1.5 * 30, 0.25);
    EXPECT_EQ(run.right.net, run.left.net);
}

TEST(firmware_planner, a_reversal_brakes_turns_and_still_ends_on_its_target) {
    planner_run run;
    run.begin(motion_kind::straight, 50, 30000);
    run.ticks_for(1.0);
    run.begin(motion_kind::straight, 50, -30);
    ASSERT_TRUE(run.until_idle(10));
    EXPECT_EQ(run.p.left_steps(), -expected_steps({motion_kind::straight, 50, -30}));
    EXPECT_EQ(run.p.right_steps(), run.p.left_steps());
}

}  // namespace
