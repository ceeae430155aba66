// What the wheels do when the main loop stops planning while the interrupts run on, on the
// emulated board in virtual time: firmware_stall.elf is the firmware with its main loop held up
// once, for 200 ms from 1.5 s after power-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "board/board_process.h"
#include "firmware/config.h"
#include "lib/arduino.h"
#include "protocol/request_codes.h"
#include "tests/board/board_session.h"
#include "tests/support/firmware_steps.h"

namespace {

constexpr double cycles_per_s = config::cpu_hz;
constexpr double stall_from_s = 1.5;
constexpr double stall_s = 0.2;

TEST(firmware_brake, a_wheel_whose_queue_runs_dry_brakes_down_the_ramp_by_itself) {
    // A straight run at 100 cm/s, at cruise when the main loop stalls: each wheel runs out its
    // queued segments within a few ms and must then brake by itself, not stop dead from full
    // speed, which a stepper at speed does not survive without losing steps. When the main loop
    // comes back the motion goes on from where the brake has brought the wheel, to its end.
    board_session b;
    const firmware_pin_names& pins = firmware_pins();
    const board_start how{AVRSIM, FIRMWARE_STALL_ELF,  {}, {pins.left_step, pins.right_step}, {},
                          true,   stop_switch_closed()};
    std::string error;
    ASSERT_TRUE(b.board.start(how, &error)) << error;
    b.run_to(std::uint64_t(0.1 * cycles_per_s));
    b.events.clear();  // from the motion's request on
    const long steps = firmware_steps_for_cm(200);
    const arduino_frame f = arduino_encode1(arduino_encode2({request_straight, 100, 200}));
    b.board.send(f);
    b.run_to(std::uint64_t(5 * cycles_per_s));
    for (const std::string& pin : {pins.left_step, pins.right_step}) {
        SCOPED_TRACE(pin);
        std::vector<double> at;
        for (const pin_event& e : b.events) {
            if (e.pin == pin && e.level == 1) {
                at.push_back(double(e.cycle) / cycles_per_s);
            }
        }
        ASSERT_EQ(long(at.size()), steps) << "the run to its end";
        ASSERT_LT(at.front(), stall_from_s - 0.5) << "at cruise before the stall";
        ASSERT_GT(at.back(), stall_from_s + stall_s) << "and on after it";
        double biggest_fall = 0;
        double biggest_rise = 0;
        double during_stall = 0;  // the rate of the stall's last step, and when it came
        double last_in_stall = 0;
        for (std::size_t k = 2; k < at.size(); ++k) {
            const double before = 1 / (at[k - 1] - at[k - 2]);
            const double now = 1 / (at[k] - at[k - 1]);
            biggest_fall = std::max(biggest_fall, before - now);
            biggest_rise = std::max(biggest_rise, now - before);
            if (at[k] > stall_from_s && at[k] < stall_from_s + stall_s) {
                during_stall = now;
                last_in_stall = at[k];
            }
        }
        const double last_rate = 1 / (at.back() - at[at.size() - 2]);
        std::printf(
            "%s: largest fall %.0f steps/s, largest rise %.0f, %.0f steps/s at the stall's "
            "end, last step at %.0f steps/s\n",
            pin.c_str(), biggest_fall, biggest_rise, during_stall, last_rate);
        EXPECT_LE(biggest_fall, 200) << "no stop from speed";
        EXPECT_LE(biggest_rise, 200) << "no jump back to speed";
        EXPECT_GT(last_in_stall, stall_from_s + stall_s - 0.01) << "stepping all through the stall";
        EXPECT_GT(during_stall, 0.5 * 100 * config::steps_per_cm) << "braking, not at rest yet";
        EXPECT_LE(last_rate, config::start_step_rate * 1.01);
    }
}

}  // namespace
