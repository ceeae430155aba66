// Requests through the dispatch as the main loop hands them over: the replies each query gets,
// and what reaches the servos and the planner.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "firmware/config.h"
#include "firmware/dispatch.h"
#include "tests/unit/firmware/fake_board.h"

namespace {

using protocol::message;

// Stands in for the main loop around one planner. `motion` is declared before `wheels` because the
// stepper keeps a reference to it. `send` only hands a request to the dispatch; no step is made
// until `run_for` or `run_to_rest` plans the motion and moves the clock.
struct controller {
    planner motion;
    fake_stepper wheels{motion};

    // The board state is global, so each controller starts by putting it back to its defaults; a
    // test that sets board fields has to do so after making its controller.
    controller() { fake_board = {}; }

    // Arguments are cut to the 16 bits of the wire here, so a test may pass plain ints. An empty
    // result means the dispatch gave no reply, which the tests keep apart from a reply of zeros.
    std::optional<message> send(int code, int arg1 = 0, int arg2 = 0) {
        message reply{};
        if (dispatch(motion, {std::int16_t(code), std::int16_t(arg1), std::int16_t(arg2)},
                     &reply)) {
            return reply;
        }
        return std::nullopt;
    }
    void run_for(double seconds) { wheels.run_for(seconds); }
    // The limit is 1000 s of the stepper's own clock, not of real time. A failed ASSERT leaves
    // only this helper, and the test goes on after it.
    void run_to_rest() { ASSERT_TRUE(wheels.run_to_rest(1000)); }
};

// The run-mode reply's second argument: what reset the board, here a power-up.
constexpr std::int16_t power_on = 1;

// The ASSERT returns before an empty optional could be dereferenced; the three EXPECTs then show
// every field that differs.
void expect_reply(std::optional<message> got, message want, const char* what) {
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(got->code, want.code) << what;
    EXPECT_EQ(got->arg1, want.arg1) << what;
    EXPECT_EQ(got->arg2, want.arg2) << what;
}

TEST(firmware_dispatch, run_mode_reports_each_motion_from_the_very_next_query) {
    controller c;
    expect_reply(c.send(request_runmode_query), {request_stop, 0, power_on}, "at power-up");
    EXPECT_FALSE(c.send(request_straight, 30, 60).has_value());
    expect_reply(c.send(request_runmode_query), {request_straight, 30, power_on},
                 "straight, before any tick");
    c.run_for(1);
    expect_reply(c.send(request_runmode_query), {request_straight, 30, power_on},
                 "straight under way");
    c.send(request_turn, 45, -90);
    expect_reply(c.send(request_runmode_query), {request_turn, 45, power_on},
                 "turn replacing the run");
    c.run_to_rest();
    expect_reply(c.send(request_runmode_query), {request_stop, 45, power_on},
                 "at rest, the last motion's speed");
    // No time passes between this request and the stop, so the motion is dropped before any wheel
    // has moved, yet its speed of 25 is the one reported.
    c.send(request_straight, 25, 30000);
    c.send(request_stop);
    expect_reply(c.send(request_runmode_query), {request_stop, 25, power_on},
                 "stopped: the speed stays");
    // At speed 0 the wheels have nothing to do, but the motion still counts as running after 3 s,
    // so rest alone must not end it.
    c.send(request_turn, 0, 10);
    c.run_for(3);
    expect_reply(c.send(request_runmode_query), {request_turn, 0, power_on}, "speed 0 never ends");
    c.send(request_straight, -20, 5);
    expect_reply(c.send(request_runmode_query), {request_straight, -20, power_on},
                 "a negative speed is reported as asked");
}

TEST(firmware_dispatch, while_the_emergency_stop_holds_a_motion_is_refused_and_a_later_one_runs) {
    controller c;
    fake_board.stopped = true;
    c.send(request_straight, 30, 10);
    c.send(request_turn, 90, 90);
    expect_reply(c.send(request_runmode_query), {request_stop, 0, power_on}, "refused");
    // Gives a motion that slipped through the time to be planned and make steps, which the count
    // would then show.
    c.run_for(1);
    EXPECT_EQ(fake_board.made[0], 0);
    fake_board.stopped = false;
    c.send(request_straight, 30, 10);
    expect_reply(c.send(request_runmode_query), {request_straight, 30, power_on}, "let go");
    c.run_to_rest();
    EXPECT_EQ(fake_board.made[0], std::int32_t(steps_for_cm(10)));
}

TEST(firmware_dispatch, the_arc_and_unknown_codes_change_nothing) {
    controller c;
    c.send(request_straight, 30, 100);
    // Both arguments are 50, so a code wrongly taken for a motion would show up as a speed of 50
    // where the run under way has 30.
    for (const int code : {int(request_arc), 0, int(unused_code_from(request_arc)),
                           int(unused_code_from(request_batt_query)), -1, 32767}) {
        EXPECT_FALSE(c.send(code, 50, 50).has_value()) << code;
    }
    expect_reply(c.send(request_runmode_query), {request_straight, 30, power_on},
                 "the run goes on");
    EXPECT_EQ(fake_board.marker_level, -1);
    EXPECT_EQ(fake_board.line_tool_level, -1);
}

TEST(firmware_dispatch, levels_reach_the_servos_held_to_their_range) {
    struct level_case {
        int asked;
        int set;
    };
    // The range is 0 to 100 and has to be applied to the 16-bit value: cut to the servo's byte
    // first, 32767 and -1 would both become 255 and could no longer be told apart.
    const level_case cases[] = {{0, 0},     {20, 20},     {95, 95}, {100, 100},
                                {101, 100}, {32767, 100}, {-1, 0},  {-32768, 0}};
    for (const level_case& l : cases) {
        // A new controller for each case sets both levels back to -1, so the check on the line
        // tool cannot see the level of the case before.
        controller c;
        EXPECT_FALSE(c.send(request_marker, l.asked).has_value());
        EXPECT_EQ(fake_board.marker_level, l.set) << l.asked;
        EXPECT_EQ(fake_board.line_tool_level, -1) << "the marker only";
        c.send(request_line, l.asked);
        EXPECT_EQ(fake_board.line_tool_level, l.set) << l.asked;
    }
}

TEST(firmware_dispatch, battery_reply_carries_both_readings_in_hundredths) {
    struct battery_case {
        std::uint16_t counts[2];
        int first;
        int second;
    };
    // 8.40 V reads 2.80 V at the tap: 573 counts of 1024 against 5.00 V.
    const battery_case cases[] = {{{573, 563}, 839, 825}, {{0, 0}, 0, 0}, {{1023, 1}, 1499, 1}};
    // A reading is counts * 1500 / 1024, rounded: 573 gives 839.4, so 839, and 563 gives 824.7, so
    // 825. The reply has no code of its own: the first battery's reading stands in the code field
    // as well as in the first argument.
    for (const battery_case& b : cases) {
        controller c;
        fake_board.battery_counts[0] = b.counts[0];
        fake_board.battery_counts[1] = b.counts[1];
        expect_reply(c.send(request_batt_query),
                     {std::int16_t(b.first), std::int16_t(b.first), std::int16_t(b.second)},
                     "battery");
    }
}

TEST(firmware_dispatch, distance_reply_is_the_cm_of_the_motion_under_way_or_the_last_one) {
    controller c;
    expect_reply(c.send(request_dist_query), {0, 0, 0}, "nothing driven yet");
    c.send(request_straight, 30, -60);
    c.run_to_rest();
    expect_reply(c.send(request_dist_query), {60, 60, 0}, "a whole run backwards");
    c.send(request_straight, 30, 30000);
    c.run_for(2);
    const std::optional<message> midway = c.send(request_dist_query);
    ASSERT_TRUE(midway);
    EXPECT_NEAR(midway->arg1, 57, 1) << "two seconds at 30 cm/s, less the 3 cm the ramp up costs";
    // Stopped at 60.52 cm: the reply rounds to the nearest cm.
    c.send(request_straight, 30, 30000);
    const auto steps = std::int32_t(std::lround(60.52 * config::steps_per_cm));
    // Slices of 0.1 ms let the loop stop on the very step wanted; the ASSERT after it fails if one
    // slice held several steps and ran past it.
    while (fake_board.made[0] < steps) {
        c.run_for(0.0001);
    }
    ASSERT_EQ(fake_board.made[0], steps);
    expect_reply(c.send(request_dist_query), {61, 61, 0}, "60.52 cm");
    c.send(request_turn, 90, 90);
    c.run_to_rest();
    expect_reply(c.send(request_dist_query), {0, 0, 0}, "a turn on the spot drives nowhere");
}

TEST(firmware_dispatch, wrapped_angles_turn_the_way_their_sixteen_bits_say) {
    // The push-button drive's 40000 and -40000 degrees arrive as -25536 and 25536.
    controller c;
    c.send(request_turn, 90, std::int16_t(40000));
    c.run_for(0.5);
    EXPECT_GT(fake_board.made[0], 0) << "-25536: clockwise, the left wheel forwards";
    EXPECT_LT(fake_board.made[1], 0);
    // Replaces a turn still under way: each wheel has to slow down before it may reverse, and the
    // half second must leave time for that and for enough steps the other way to change the
    // count's sign.
    c.send(request_turn, 90, std::int16_t(-40000));
    c.run_for(0.5);
    EXPECT_LT(fake_board.made[0], 0);
    EXPECT_GT(fake_board.made[1], 0);
    expect_reply(c.send(request_runmode_query), {request_turn, 90, power_on}, "still turning");
}

}  // namespace
