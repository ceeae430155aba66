// The emulated board (tools/avrsim) running the firmware, as robotsim drives it: its serial
// line, its clock, its ADC inputs and its pin events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "arduino.h"
#include "board_process.h"
#include "firmware_steps.h"
#include "process.h"
#include "request_codes.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

unsigned at_the_pin(int hundredths) {
    return firmware_battery_millivolts(hundredths);
}

struct board_fixture {
    board_process board;

    explicit board_fixture(unsigned battery_mv = at_the_pin(840)) {
        std::string error;
        board_start how{
            AVRSIM,
            FIRMWARE_ELF,
            {},
            {firmware_pins().left_step, firmware_pins().left_dir, firmware_pins().right_step,
             firmware_pins().right_dir, firmware_pins().enable, "OC1A"},
            {{0, battery_mv}, {1, battery_mv}}};
        if (!board.start(how, &error)) {
            ADD_FAILURE() << error;
        }
    }

    void send(arduino_message message) {
        const arduino_frame frame = arduino_encode1(arduino_encode2(message));
        ASSERT_EQ(write(board.wire(), frame.data(), frame.size()), 7);
    }
    void send_raw(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(write(board.wire(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next whole reply, if it comes within `limit`.
    std::optional<arduino_message> reply(milliseconds limit = milliseconds(500)) {
        arduino_frame frame{};
        std::size_t got = 0;
        const auto until = steady::now() + limit;
        while (got < frame.size() && steady::now() < until) {
            pollfd ready{board.wire(), POLLIN, 0};
            poll(&ready, 1, 10);
            const ssize_t n = read(board.wire(), frame.data() + got, frame.size() - got);
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (got < frame.size()) {
            return std::nullopt;
        }
        return arduino_decode2(arduino_decode1(frame));
    }

    // The pin events of the next `span` of wall time.
    std::vector<pin_event> events_for(milliseconds span) {
        std::vector<pin_event> events;
        const auto until = steady::now() + span;
        while (steady::now() < until) {
            pollfd ready{board.events(), POLLIN, 0};
            poll(&ready, 1, 10);
            for (pin_event& e : board.read_events()) {
                events.push_back(std::move(e));
            }
        }
        return events;
    }
};

long rising_edges(const std::vector<pin_event>& events, const std::string& pin) {
    long n = 0;
    for (const pin_event& e : events) {
        n += e.pin == pin && e.level == 1 ? 1 : 0;
    }
    return n;
}

TEST(avrsim, hands_the_uart_a_burst_far_beyond_its_buffer_without_losing_a_byte) {
    // Line tool levels, written at once and far more than the UART's receive buffer holds: the
    // bridge must hold them until the UART has room. Each frame sets the servo's width, so a
    // byte lost on the way loses or garbles a level.
    board_fixture f;
    std::vector<std::uint8_t> burst;
    std::vector<long> widths;
    for (int i = 0; i < 300; ++i) {
        const std::int16_t level = static_cast<std::int16_t>(1 + i % 100);
        const arduino_frame frame = arduino_encode1(arduino_encode2({5, level, 0}));
        burst.insert(burst.end(), frame.begin(), frame.end());
        widths.push_back(1000 + 10 * level);
    }
    f.events_for(milliseconds(100));  // the widths the firmware sets up at its start
    f.send_raw(burst);
    std::vector<long> seen;
    for (const pin_event& e : f.events_for(milliseconds(1500))) {
        if (e.pin == "OC1A") {
            seen.push_back(std::lround((e.level - 1000) / 10.0) * 10 + 1000);
        }
    }
    EXPECT_EQ(seen, widths);
}

TEST(avrsim, answers_frames_back_to_back) {
    board_fixture f;
    std::vector<std::uint8_t> frames;
    for (const arduino_message m :
         {arduino_message{request_batt_query, 0, 0}, arduino_message{request_runmode_query, 0, 0},
          arduino_message{request_batt_query, 0, 0}}) {
        const arduino_frame frame = arduino_encode1(arduino_encode2(m));
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    f.send_raw(frames);
    // The battery reply's code word carries the first reading, the run-mode reply the mode.
    for (const bool battery : {true, false, true}) {
        const auto reply = f.reply();
        ASSERT_TRUE(reply);
        if (battery) {
            EXPECT_NEAR(reply->arg1, 840, 2);
            EXPECT_EQ(reply->code, reply->arg1);
        } else {
            EXPECT_EQ(reply->code, request_stop) << "at rest";
        }
    }
}

TEST(avrsim, the_battery_inputs_change_while_it_runs) {
    board_fixture f(at_the_pin(840));
    f.send({request_batt_query, 0, 0});
    auto reply = f.reply();
    ASSERT_TRUE(reply);
    EXPECT_NEAR(reply->arg1, 840, 2);
    EXPECT_NEAR(reply->arg2, 840, 2);
    f.board.set_adc(0, at_the_pin(720));
    f.board.set_adc(1, 0);
    f.events_for(milliseconds(50));  // the firmware may read its inputs at its own pace
    f.send({request_batt_query, 0, 0});
    reply = f.reply();
    ASSERT_TRUE(reply);
    EXPECT_NEAR(reply->arg1, 720, 2);
    EXPECT_EQ(reply->arg2, 0);
}

TEST(avrsim, reports_the_step_pulses_with_their_direction_on_time) {
    board_fixture f;
    const auto sent = steady::now();
    f.send({2, 20, -4});  // straight back, 4 cm at 20 cm/s: 0.2 s and the ramps
    const std::vector<pin_event> events = f.events_for(milliseconds(1500));
    const double wall = std::chrono::duration<double>(steady::now() - sent).count();
    EXPECT_EQ(rising_edges(events, firmware_pins().left_step), firmware_steps_for_cm(4));
    EXPECT_EQ(rising_edges(events, firmware_pins().right_step), firmware_steps_for_cm(4));
    for (const pin_event& e : events) {
        if (e.pin == firmware_pins().left_dir || e.pin == firmware_pins().right_dir) {
            EXPECT_EQ(e.level, 0) << e.pin << ": backwards";
        }
    }
    ASSERT_FALSE(events.empty());
    const double board_seconds = events.back().micros / 1e6;
    EXPECT_LT(board_seconds, wall + 1.0) << "the board started before the request";
}

// The figures that avrsim --stats gives at its end.
struct board_stats {
    double board_seconds = 0;
    double wall_seconds = 0;
    unsigned long bytes_in = 0;
    unsigned long bytes_out = 0;
};

board_stats stats_of(const std::string& err) {
    board_stats s;
    const std::size_t at = err.find("avrsim: ");
    if (at != std::string::npos) {
        std::sscanf(err.c_str() + at,
                    "avrsim: %lf s of board time in %lf s of wall clock, %lu bytes to the board, "
                    "%lu from it",
                    &s.board_seconds, &s.wall_seconds, &s.bytes_in, &s.bytes_out);
    }
    return s;
}

TEST(avrsim, keeps_the_board_time_to_the_wall_clock) {
    process_options options;
    options.input = {{milliseconds(2000), "quit\n"}};
    const process_result run = run_process({AVRSIM, "--stats", FIRMWARE_ELF}, options);
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    const board_stats stats = stats_of(run.err);
    EXPECT_GT(stats.wall_seconds, 1.9) << run.err;
    // Never ahead by more than a tick of its clock; behind only on a machine short of time.
    EXPECT_LT(stats.board_seconds, stats.wall_seconds + 0.005);
    EXPECT_GT(stats.board_seconds, 0.8 * stats.wall_seconds);
}

struct refusal_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
    friend void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }
};

class avrsim_refuses : public testing::TestWithParam<refusal_case> {};

TEST_P(avrsim_refuses, with_a_reason) {
    std::vector<std::string> command{AVRSIM};
    command.insert(command.end(), GetParam().args.begin(), GetParam().args.end());
    const process_result run = run_process(command);
    EXPECT_TRUE(run.exited_with(GetParam().status)) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "nothing on the event stream";
}

INSTANTIATE_TEST_SUITE_P(
    cases, avrsim_refuses,
    testing::Values(
        refusal_case{"no_firmware", {}, 2, "no firmware given"},
        refusal_case{"missing_file", {"/no/such.elf"}, 1, "cannot read the firmware /no/such.elf"},
        refusal_case{"not_a_pin", {"--watch", "PE9", FIRMWARE_ELF}, 2, "not a pin: PE9"},
        refusal_case{"adc_channel", {"--adc", "8=100", FIRMWARE_ELF}, 2, "--adc"},
        refusal_case{"link_in_no_folder",
                     {"--link", "/no/such/tty", FIRMWARE_ELF},
                     1,
                     "cannot link /no/such/tty"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
