// How the firmware takes its requests when they come faster than it plans them, on the emulated
// board in virtual time and read to the cycle: bursts of motion and stop frames at line rate while
// the wheels run at the top rate, and a query flood among motions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board_process.h"
#include "lib/arduino.h"
#include "protocol/request_codes.h"
#include "tests/board/board_session.h"
#include "tests/support/firmware_steps.h"

namespace {

constexpr std::uint64_t frame_cycles = 7 * byte_cycles;
constexpr std::int16_t top_speed = 32767;  // any speed beyond the top rate runs at it

struct intake_board : board_session {
    std::uint64_t line_free = 0;  // where the bytes sent so far end on the line

    intake_board() {
        const firmware_pin_names& pins = firmware_pins();
        const board_start how{
            AVRSIM,
            FIRMWARE_ELF,
            {},
            {pins.left_step, pins.left_dir, pins.right_step, pins.right_dir},
            {{0, battery_input_millivolts(840)}, {1, battery_input_millivolts(840)}},
            true,
            stop_switch_closed()};
        start(how);
        run_for_ms(100);
    }
    // The frames go onto the line back to back after whatever is on it; the cycle at which the
    // last one's last byte is in.
    std::uint64_t send(const std::vector<arduino_message>& messages) {
        std::vector<std::uint8_t> bytes;
        for (const arduino_message& m : messages) {
            const arduino_frame f = arduino_encode1(arduino_encode2(m));
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        // A few hundred frames at a time: avrsim takes an order line of up to 4 kB.
        for (std::size_t at = 0; at < bytes.size(); at += 7 * 100) {
            const std::size_t n = std::min<std::size_t>(7 * 100, bytes.size() - at);
            board.send(std::span<const std::uint8_t>(bytes.data() + at, n));
        }
        line_free = std::max(line_free, board.cycle()) + messages.size() * frame_cycles;
        return line_free;
    }
    // Every step of both wheels from `from` on at its time: the compare value for each step is
    // written well before the counter reaches it, or the step would come a turn of the counter
    // (128 us) late, an interval far longer than the one before and one far shorter after it. The
    // ramp changes an interval by a few percent at most from one step to the next.
    void expect_steps_on_time(std::uint64_t from) const {
        for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
            std::vector<std::uint64_t> at;
            for (const pin_event& e : events) {
                if (e.pin == pin && e.level == 1 && e.cycle >= from) {
                    at.push_back(e.cycle);
                }
            }
            ASSERT_GT(at.size(), 100u) << pin;
            for (std::size_t k = 2; k < at.size(); ++k) {
                const double before = double(at[k - 1] - at[k - 2]);
                const double now = double(at[k] - at[k - 1]);
                ASSERT_LT(now, 1.25 * before) << pin << ", step " << k << " at cycle " << at[k]
                                              << ": " << before << " then " << now;
                ASSERT_GT(now, 0.8 * before) << pin << ", step " << k << " at cycle " << at[k]
                                             << ": " << before << " then " << now;
            }
        }
    }
    // The left wheel's net steps (forward positive) from `from` on.
    long net_left_steps(std::uint64_t from) const {
        const firmware_pin_names& pins = firmware_pins();
        int dir = 0;
        long net = 0;
        for (const pin_event& e : events) {
            if (e.pin == pins.left_dir) {
                dir = e.level;
            } else if (e.pin == pins.left_step && e.level == 1 && e.cycle >= from) {
                net += dir == 1 ? 1 : -1;
            }
        }
        return net;
    }
};

// Straight runs at the top rate one way and the other, with stops among them, as a program that
// changes its mind at every frame sends them: the robot at speed reverses and stops again and
// again, a new request at every frame's end.
std::vector<arduino_message> reversing_burst(int frames, arduino_message last) {
    std::vector<arduino_message> burst;
    for (int i = 0; i + 1 < frames; ++i) {
        switch (i % 3) {
            case 0:
                burst.push_back({request_straight, top_speed, -30000});
                break;
            case 1:
                burst.push_back({request_stop, 0, 0});
                break;
            default:
                burst.push_back({request_straight, top_speed, 30000});
                break;
        }
    }
    burst.push_back(last);
    return burst;
}

TEST(firmware_intake, takes_every_frame_of_a_burst_at_line_rate_and_obeys_the_last) {
    // Bursts of growing length, each at the robot running at the top rate and each followed at
    // once by a run-mode query: its reply must tell the burst's last motion, by its speed, which
    // no frame before it asked.
    intake_board b;
    b.send({{request_straight, top_speed, 30000}});
    b.run_for_ms(1200);  // at the top rate
    const std::uint64_t from = b.board.cycle();
    for (const int frames : {8, 16, 24, 40, 64}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const std::int16_t speed = static_cast<std::int16_t>(200 + frames);
        std::vector<arduino_message> burst =
            reversing_burst(frames, {request_straight, speed, 30000});
        burst.push_back({request_runmode_query, 0, 0});
        const std::size_t before = b.replied().size();
        b.send(burst);
        b.run_for_ms(double(burst.size() * frame_cycles) / cycles_per_ms + 50);
        const std::vector<arduino_message> replies = b.replied();
        ASSERT_EQ(replies.size(), before + 1) << "the query behind the burst answered";
        EXPECT_EQ(replies.back().code, request_straight);
        EXPECT_EQ(replies.back().arg1, speed) << "the burst's last motion in force";
        b.send({{request_straight, top_speed, 30000}});
        b.run_for_ms(1200);
    }
    // The longest burst again, ending on a run of a set length backwards: each wheel's steps from
    // that frame on add up to it. (A step or two may come between the frame's last byte and the
    // moment the firmware takes it, counted in the motion before.)
    const long back = firmware_steps_for_cm(40);
    const std::uint64_t last_in = b.send(reversing_burst(64, {request_straight, top_speed, -40}));
    b.run_for_ms(4000);
    const long net = b.net_left_steps(last_in);
    EXPECT_LE(std::abs(net + back), 2) << net << " steps where " << -back << " were asked";
    b.expect_steps_on_time(from);
}

TEST(firmware_intake, answers_a_query_flood_among_motions_within_two_ms) {
    // Queries back to back at line rate, a motion frame after every fourth of them that turns the
    // robot around at the top rate or changes its speed: each motion's planning must not hold
    // the queries behind it. From a query's last byte at the board to its reply's last byte out.
    intake_board b;
    b.send({{request_straight, top_speed, 30000}});
    b.run_for_ms(1200);
    const std::uint64_t from = b.board.cycle();
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    const std::int16_t speeds[] = {top_speed, 60, -30000, 30};
    std::vector<std::uint64_t> query_in;
    std::vector<arduino_message> flood;
    std::uint64_t at = b.board.cycle();
    for (int i = 0; i < 1200; ++i) {
        flood.push_back({codes[i % 3], 0, 0});
        at += frame_cycles;
        query_in.push_back(at);
        if (i % 4 == 3) {
            const std::int16_t s = speeds[(i / 4) % 4];
            const std::int16_t distance = s < 0 ? s : std::int16_t(30000);
            flood.push_back({request_straight, s < 0 ? top_speed : s, distance});
            at += frame_cycles;
        }
    }
    b.send(flood);
    b.run_for_ms(double(flood.size() * frame_cycles) / cycles_per_ms + 50);
    ASSERT_EQ(b.reply_cycles.size(), query_in.size() * 7) << "every query answered";
    std::vector<double> delays;
    for (std::size_t i = 0; i < query_in.size(); ++i) {
        delays.push_back(double(b.reply_cycles[7 * i + 6] - query_in[i]) / cycles_per_ms);
    }
    std::sort(delays.begin(), delays.end());
    const double p99 = delays[delays.size() * 99 / 100];
    std::printf("query flood among motions: reply delay median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                delays[delays.size() / 2], p99, delays.back());
    EXPECT_LE(p99, 2.0);
    EXPECT_LT(delays.back(), 50.0);
    b.expect_steps_on_time(from);
}

}  // namespace
