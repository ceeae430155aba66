// What the firmware must get exactly right, on the emulated board in virtual time, read to the
// cycle: each step at the time its segment's interval gives, to the timer's count; a battery
// reading that is the mean of its samples rounded; and a byte that comes just as the main loop
// goes to sleep still waking it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board_process.h"
#include "firmware/config.h"
#include "firmware/levels.h"
#include "firmware/planner.h"
#include "lib/arduino.h"
#include "protocol/request_codes.h"
#include "tests/board/board_session.h"
#include "tests/support/firmware_steps.h"

namespace {

constexpr std::uint64_t cycles_per_count = config::cpu_hz / config::step_timer_hz;

struct exact_board : board_session {
    exact_board(const char* firmware, std::vector<std::string> pins, unsigned battery_mv = 2800) {
        const board_start how{AVRSIM,
                              firmware,
                              {},
                              std::move(pins),
                              {{0, battery_mv}, {1, battery_mv}},
                              true,
                              stop_switch_closed()};
        start(how);
    }
    // The cycle its last byte is in.
    std::uint64_t send(arduino_message m) {
        const arduino_frame f = arduino_encode1(arduino_encode2(m));
        const std::uint64_t from = board.cycle();
        board.send(f);
        return from + f.size() * byte_cycles;
    }
    arduino_message last_reply() const {
        arduino_frame frame{};
        std::copy(replies.end() - 7, replies.end(), frame.begin());
        return arduino_decode2(arduino_decode1(frame));
    }
};

// The step times the firmware's own planner gives one wheel of a motion from rest, in timer
// counts from its first step: each interval the segment's whole counts, and one more each time
// the sixteenths carried from step to step reach a whole count.
std::vector<std::uint64_t> planned_step_counts(wheel_profile& wheel) {
    std::vector<std::uint64_t> at{0};
    step_segment s{};
    unsigned fraction = 0;
    bool first = true;
    while (wheel.next(&s)) {
        for (unsigned k = 0; k < s.steps; ++k) {
            if (first) {
                first = false;  // from rest the first step goes at once
                continue;
            }
            fraction += s.interval & 15;
            std::uint64_t counts = s.interval >> 4;
            if (fraction >= 16) {
                fraction -= 16;
                ++counts;
            }
            at.push_back(at.back() + counts);
        }
    }
    return at;
}

TEST(firmware_exact, every_step_comes_at_its_planned_time_to_the_timer_count) {
    // A straight run from rest, ramp, cruise and braking: each step's rising edge against the time
    // its segments give it, less the time of the first. The interrupt that makes a step starts a
    // few cycles after its match, as the core finishes an instruction or wakes, or later behind
    // another interrupt; a step a timer count (8 cycles) early is one whose time was worked out
    // wrong.
    exact_board b(FIRMWARE_ELF, {firmware_pins().left_step, firmware_pins().right_step});
    b.run_for_ms(100);
    const std::int16_t speed = 50;
    const std::int16_t cm = 30;
    b.send({request_straight, speed, cm});
    b.run_for_ms(1500);
    planner host;
    host.begin(plan_motion(motion_kind::straight, speed, cm));
    const std::vector<std::uint64_t> planned = planned_step_counts(host.left());
    ASSERT_EQ(long(planned.size()), firmware_steps_for_cm(cm));
    for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
        SCOPED_TRACE(pin);
        std::vector<std::uint64_t> at;
        for (const pin_event& e : b.events) {
            if (e.pin == pin && e.level == 1) {
                at.push_back(e.cycle);
            }
        }
        ASSERT_EQ(at.size(), planned.size());
        long earliest = 0;
        long latest = 0;
        for (std::size_t j = 1; j < at.size(); ++j) {
            const long off = long(at[j] - at[0]) - long(planned[j] * cycles_per_count);
            earliest = std::min(earliest, off);
            latest = std::max(latest, off);
        }
        std::printf("%s: %zu steps, from %ld to %ld cycles off their planned times\n", pin.c_str(),
                    at.size(), earliest, latest);
        // Never earlier than planned (the first step's own lateness aside, a cycle), and late
        // only by what another interrupt can hold a step up: the firmware's goal for the longest
        // time interrupts wait, 400 cycles.
        EXPECT_GT(earliest, -long(cycles_per_count) / 2) << "a step early";
        EXPECT_LT(latest, 400) << "a step late";
    }
}

TEST(firmware_exact, a_battery_reading_is_the_mean_of_its_samples_rounded_to_the_count) {
    // Battery 0's input alternates between two voltages a count apart, every 2 ms: each of its
    // samples, one every 2 ms, takes the other value, and its mean of 8 lies half-way between
    // two counts, where a mean truncated reads a count low. Battery 1 stays where it is.
    const unsigned low_mv = 2802;   // 573 counts (the emulated ADC: mV x 1023 / 5000)
    const unsigned high_mv = 2807;  // 574
    exact_board b(FIRMWARE_ELF, {}, low_mv);
    const auto reading = [&b] {
        b.send({request_batt_query, 0, 0});
        b.run_for_ms(3);
        return b.last_reply();
    };
    b.run_for_ms(100);
    EXPECT_EQ(reading().arg1, battery_hundredths(573)) << "the low voltage";
    b.board.set_adc(0, high_mv);
    b.run_for_ms(40);
    EXPECT_EQ(reading().arg1, battery_hundredths(574)) << "the high voltage";
    for (int i = 0; i < 40; ++i) {
        b.board.set_adc(0, i % 2 == 0 ? low_mv : high_mv);
        b.run_for_ms(2);
    }
    const arduino_message reply = reading();
    EXPECT_EQ(reply.arg1, battery_hundredths(574)) << "573.5 counts, rounded up";
    EXPECT_EQ(reply.arg2, battery_hundredths(573));
}

TEST(firmware_exact, a_byte_that_comes_as_the_main_loop_goes_to_sleep_still_wakes_it) {
    // At rest the main loop wakes for each interrupt, finds nothing to do and sleeps again. A
    // query whose last byte comes in the few cycles between that check and the sleep must still
    // be answered at once, not after the next interrupt that happens to wake the core. The
    // measuring build shows when the ADC's handler (once a millisecond) ends: queries end at
    // every cycle of the 200 after it.
    exact_board b(FIRMWARE_PROBE_ELF, {"PB4"});
    b.run_for_ms(50);
    std::uint64_t adc_end = 0;  // the end of an ADC conversion's handler
    for (std::size_t i = 0; i + 1 < b.events.size(); ++i) {
        const pin_event& e = b.events[i];
        const pin_event& next_end = b.events[i + 1];
        if (e.pin == "PB4" && e.level == 0 && next_end.cycle - e.cycle > cycles_per_ms / 2) {
            adc_end = e.cycle;  // the clock's handler comes next, most of a millisecond later
        }
    }
    ASSERT_GT(adc_end, 0u);
    std::uint64_t worst = 0;
    for (std::uint64_t d = 0; d < 200; ++d) {
        const std::uint64_t period = 16 * cycles_per_ms;  // a clock tick every 16000 x 16 cycles
        std::uint64_t target = adc_end + d;
        while (target < b.board.cycle() + 8 * byte_cycles) {
            target += period / 16;
        }
        b.run_to(target - 7 * byte_cycles);
        const std::size_t before = b.replies.size();
        const std::uint64_t in = b.send({request_runmode_query, 0, 0});
        b.run_for_ms(3);
        ASSERT_EQ(b.replies.size(), before + 7);
        // The reply's first byte is out a byte time after it went into the transmitter.
        const std::uint64_t started = b.reply_cycles[before] - byte_cycles;
        worst = std::max(worst, started - in);
        EXPECT_LT(started - in, cycles_per_ms / 2)
            << "a query ending " << d << " cycles after the ADC's handler";
    }
    std::printf("a reply's first byte into the transmitter at most %.0f us after its query\n",
                double(worst) * 1e3 / cycles_per_ms);
}

}  // namespace
