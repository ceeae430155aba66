// The emulated board (tools/avrsim) running the firmware, as robotsim drives it in virtual time:
// its serial line, its clock, its ADC inputs and its pin events, to the cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_process.h"
#include "lib/arduino.h"
#include "protocol/request_codes.h"
#include "tests/board/board_session.h"
#include "tests/support/firmware_steps.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;

unsigned at_the_pin(int hundredths) {
    return battery_input_millivolts(hundredths);
}

arduino_frame frame_of(arduino_message message) {
    return arduino_encode1(arduino_encode2(message));
}

// One board per case in virtual time, driven cycle by cycle as robotsim drives it.
struct board_fixture : board_session {
    // `boot_loader`: what starts the firmware after each reset.
    // `stop_switch_open`: powered up with the emergency stop's loop open.
    // `power_on_ram`: what the static RAM holds at power-on, in hexadecimal, over and over.
    explicit board_fixture(unsigned battery_mv = at_the_pin(840),
                           board_boot_loader boot_loader = board_boot_loader::none,
                           bool stop_switch_open = false, const std::string& power_on_ram = "") {
        board_start how{
            AVRSIM,
            FIRMWARE_ELF,
            {},
            {firmware_pins().left_step, firmware_pins().left_dir, firmware_pins().right_step,
             firmware_pins().right_dir, firmware_pins().enable, firmware_pins().line_servo,
             firmware_pins().marker_servo, "OC1A"},
            {{0, battery_mv}, {1, battery_mv}},
            true,
            stop_switch_closed(),
            boot_loader,
            power_on_ram};
        if (stop_switch_open) {
            how.inputs = {{firmware_pins().stop_switch, 1}};
        }
        start(how);
        run_for_ms(100);  // powered up and set up
    }

    void send_bytes(const std::vector<std::uint8_t>& bytes) { board.send(bytes); }
    void send(arduino_message message) {
        const arduino_frame frame = frame_of(message);
        board.send(frame);
    }

    // The bytes go onto the line at line rate from the cycle last run to, and the core is held
    // so that the UART loses bytes [first, first + count) of them, first >= 2, with bytes after
    // them to come. The hold starts half a byte after byte first - 3 is in, which the firmware
    // has taken by then: the next two fill the chip's buffer, and from byte first on each byte
    // in the shift register is lost as the next one's start bit comes. It ends half a byte after
    // the last byte to lose is in, and the firmware empties the buffer well before the byte
    // after that is in.
    void send_losing(const std::vector<std::uint8_t>& bytes, std::size_t first, std::size_t count) {
        const std::uint64_t start = board.cycle();
        send_bytes(bytes);
        run_to(start + (first - 2) * byte_cycles + byte_cycles / 2);
        board.hold((count + 2) * byte_cycles);
    }
};

long rising_edges(const std::vector<pin_event>& events, const std::string& pin) {
    long n = 0;
    for (const pin_event& e : events) {
        n += e.pin == pin && e.level == 1 ? 1 : 0;
    }
    return n;
}

TEST(avrsim, takes_a_burst_at_line_rate_far_beyond_its_buffer_without_losing_a_byte) {
    // Line tool levels, sent at once: with no flow control they reach the UART at line rate,
    // far more than its receive buffer holds, and the firmware must keep up. Each frame sets the
    // servo's width, so a byte lost on the way loses or garbles a level.
    board_fixture f;
    std::vector<std::uint8_t> burst;
    std::vector<long> widths;
    for (int i = 0; i < 300; ++i) {
        const std::int16_t level = static_cast<std::int16_t>(1 + i % 100);
        const arduino_frame frame = frame_of({request_line, level, 0});
        burst.insert(burst.end(), frame.begin(), frame.end());
        widths.push_back(1000 + 10 * level);
    }
    f.events.clear();  // the widths the firmware sets up at its start
    f.send_bytes(burst);
    f.run_for_ms(300);  // 2,100 bytes of 85 us and a servo period
    std::vector<long> seen;
    for (const pin_event& e : f.events) {
        if (e.pin == "OC1A") {
            seen.push_back(std::lround((e.level - 1000) / 10.0) * 10 + 1000);
        }
    }
    EXPECT_EQ(seen, widths);
}

TEST(avrsim, times_the_serial_line_as_the_chip_does) {
    // Three queries back to back, and their replies: each byte of a reply is out 1,360 cycles
    // after the one before, as the transmitter holds the next in UDR while one shifts out, so
    // that the firmware's refill costs the line nothing.
    board_fixture f;
    std::vector<std::uint8_t> frames;
    frames.reserve(3 * sizeof(arduino_frame));  // else GCC 12 at -O3 sees an overflow in insert
    for (const arduino_message m :
         {arduino_message{request_batt_query, 0, 0}, arduino_message{request_runmode_query, 0, 0},
          arduino_message{request_batt_query, 0, 0}}) {
        const arduino_frame frame = frame_of(m);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    const std::uint64_t sent = f.board.cycle();
    f.send_bytes(frames);
    f.run_for_ms(20);
    const std::vector<arduino_message> replies = f.replied();
    ASSERT_EQ(replies.size(), 3u);
    // The battery reply's code word carries the first reading, the run-mode reply the mode.
    EXPECT_NEAR(replies[0].arg1, 840, 2);
    EXPECT_EQ(replies[0].code, replies[0].arg1);
    EXPECT_EQ(replies[1].code, request_stop) << "at rest";
    EXPECT_EQ(replies[2].code, replies[2].arg1);
    for (std::size_t i = 1; i < f.reply_cycles.size(); ++i) {
        if (i % 7 != 0) {
            EXPECT_EQ(f.reply_cycles[i] - f.reply_cycles[i - 1], byte_cycles) << "byte " << i;
        }
    }
    // No reply starts before its query's last byte is in.
    EXPECT_GT(f.reply_cycles[6] - 6 * byte_cycles, sent + 7 * byte_cycles);
}

TEST(avrsim, runs_ahead_only_to_the_end_of_the_next_reply) {
    // As robotsim runs it ahead: to a limit, or less far when a reply ends on the way.
    board_fixture f;
    f.send({request_runmode_query, 0, 0});
    const std::uint64_t limit = f.board.cycle() + 50 * cycles_per_ms;
    f.board.start_run(limit, true);
    for (pin_event& e : f.board.finish_run()) {
        if (e.pin == "TXD") {
            f.reply_cycles.push_back(e.cycle);
        }
    }
    ASSERT_EQ(f.reply_cycles.size(), 7u) << "the whole reply and no more";
    EXPECT_LT(f.board.cycle() - f.reply_cycles.back(), 10u) << "stopped at its end";
    f.board.start_run(limit, true);
    f.board.finish_run();
    EXPECT_GE(f.board.cycle(), limit) << "with nothing more to send, on to the limit";
}

TEST(avrsim, the_same_orders_give_the_same_events_to_the_cycle) {
    const auto run = [] {
        board_fixture f;
        f.send({request_straight, 20, 4});
        f.run_for_ms(50);
        f.send({request_runmode_query, 0, 0});
        f.run_for_ms(400);
        f.send({request_batt_query, 0, 0});
        f.run_for_ms(10);
        std::string all;
        for (const pin_event& e : f.events) {
            all += std::to_string(e.cycle) + " " + e.pin + " " + std::to_string(e.level) + "\n";
        }
        for (std::uint64_t cycle : f.reply_cycles) {
            all += std::to_string(cycle) + " TXD\n";
        }
        return all;
    };
    const std::string first = run();
    EXPECT_NE(first.find(firmware_pins().left_step + " 1"), std::string::npos) << "the wheels ran";
    EXPECT_NE(first.find("TXD"), std::string::npos) << "it answered";
    EXPECT_EQ(run(), first);
}

TEST(avrsim, the_battery_inputs_change_while_it_runs) {
    board_fixture f(at_the_pin(840));
    f.send({request_batt_query, 0, 0});
    f.run_for_ms(5);
    f.board.set_adc(0, at_the_pin(720));
    f.board.set_adc(1, 0);
    f.run_for_ms(50);  // the firmware may read its inputs at its own pace
    f.send({request_batt_query, 0, 0});
    f.run_for_ms(5);
    const std::vector<arduino_message> replies = f.replied();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NEAR(replies[0].arg1, 840, 2);
    EXPECT_NEAR(replies[0].arg2, 840, 2);
    EXPECT_NEAR(replies[1].arg1, 720, 2);
    EXPECT_EQ(replies[1].arg2, 0);
}

TEST(avrsim, reports_the_step_pulses_with_their_direction_on_time) {
    board_fixture f;
    const std::uint64_t sent = f.board.cycle();
    f.send({request_straight, 20, -4});  // straight back, 4 cm at 20 cm/s: 0.2 s and the ramps
    f.run_for_ms(1500);
    EXPECT_EQ(rising_edges(f.events, firmware_pins().left_step), firmware_steps_for_cm(4));
    EXPECT_EQ(rising_edges(f.events, firmware_pins().right_step), firmware_steps_for_cm(4));
    std::uint64_t last_step = 0;
    for (const pin_event& e : f.events) {
        if (e.pin == firmware_pins().left_dir || e.pin == firmware_pins().right_dir) {
            EXPECT_EQ(e.level, 0) << e.pin << ": backwards";
        }
        if (e.pin == firmware_pins().left_step && e.level == 1) {
            EXPECT_GT(e.cycle, sent) << "a step before the request";
            last_step = e.cycle;
        }
    }
    const double seconds = static_cast<double>(last_step - sent) / (1000.0 * cycles_per_ms);
    EXPECT_GT(seconds, 0.19) << "4 cm at 20 cm/s take 0.2 s";
    EXPECT_LT(seconds, 0.5);
}

TEST(avrsim, answers_every_query_of_a_thousand_with_one_frame_well_in_time) {
    // In board time: from the query's last byte at the UART to the reply's last byte out, while
    // a motion is under way for the first half and at rest for the second. The contract allows
    // 50 ms; the link reads after a 50 ms wait.
    board_fixture f;
    f.send({request_straight, 30, 30000});
    f.run_for_ms(10);
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    std::vector<double> delays;
    for (int i = 0; i < 1000; ++i) {
        const std::int16_t code = codes[i % 3];
        const std::size_t before = f.replies.size();
        const std::uint64_t in = f.board.cycle() + 7 * byte_cycles;
        f.send({code, 0, 0});
        f.run_for_ms(50);
        ASSERT_EQ(f.replies.size(), before + 7) << "query " << i << " (code " << code << ")";
        const double ms = static_cast<double>(f.reply_cycles.back() - in) / cycles_per_ms;
        ASSERT_LT(ms, 50.0) << "query " << i;
        if (code == request_runmode_query) {
            ASSERT_EQ(f.replied().back().code, i <= 500 ? request_straight : request_stop) << i;
        }
        delays.push_back(ms);
        if (i == 500) {
            f.send({request_stop, 0, 0});  // and the second half at rest
            f.run_for_ms(1);
        }
    }
    std::sort(delays.begin(), delays.end());
    const double median = delays[delays.size() / 2];
    const double p99 = delays[delays.size() * 99 / 100];
    std::printf(
        "reply delay in board time over %zu queries: median %.3f ms, p99 %.3f ms, max "
        "%.3f ms\n",
        delays.size(), median, p99, delays.back());
    RecordProperty("reply_delay_p99_ms", std::to_string(p99));
}

// The figures that avrsim --stats gives at its end.
struct board_stats {
    double board_seconds = 0;
    double wall_seconds = 0;
    unsigned long bytes_in = 0;
    unsigned long bytes_out = 0;
    unsigned long overruns = 0;
};

board_stats stats_of(const std::string& err) {
    board_stats s;
    const std::size_t at = err.find("avrsim: ");
    if (at != std::string::npos) {
        std::sscanf(err.c_str() + at,
                    "avrsim: %lf s of board time in %lf s of wall clock, %lu bytes to the board, "
                    "%lu from it, %lu lost to overruns",
                    &s.board_seconds, &s.wall_seconds, &s.bytes_in, &s.bytes_out, &s.overruns);
    }
    return s;
}

struct stall_case {
    const char* name;
    const char* orders;
    const char* back;
    friend void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }
};

class avrsim_stalled : public testing::TestWithParam<stall_case> {};

TEST_P(avrsim_stalled, loses_what_comes_while_its_buffer_and_shift_register_are_full) {
    // The stand-in firmware stalls for 2 ms, by itself after 's' or held by avrsim, and the line
    // has no flow control: the bytes keep coming at line rate. The UART holds two in its buffer
    // and a third in its shift register until the next start bit; each start bit after that
    // costs the byte waiting there. Of "0123456789e", the first two and the last one are left,
    // and eight are lost. The overrun flag comes with 'e', the first byte in after the loss
    // (the stand-in marks it with '!'), and with no other: it tells of the byte UDR gives next,
    // and the next read leaves it behind. The same bytes again, read as they come, all arrive,
    // without it.
    process_options options;
    options.input = {{milliseconds(0), GetParam().orders}};
    const process_result run =
        run_process({AVRSIM, "--virtual-time", "--stats", UART_PROBE_ELF}, options);
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    std::string back;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long cycle = 0;
        int byte = 0;
        if (std::sscanf(line.c_str(), "%llu TXD %d", &cycle, &byte) == 2) {
            back += static_cast<char>(byte);
        }
    }
    EXPECT_EQ(back, GetParam().back);
    EXPECT_EQ(stats_of(run.err).overruns, 8u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    cases, avrsim_stalled,
    testing::Values(stall_case{"by_the_firmware",
                               "run 16000\nrx 73 30 31 32 33 34 35 36 37 38 39 65\nrun 336000\n"
                               "rx 30 31 32 33 34 35 36 37 38 39 65\nrun 656000\nquit\n",
                               "s01!e0123456789e"},
                    // 2 ms are 32,000 cycles; "hold" holds the core alone, the UART runs on.
                    stall_case{"by_a_hold_of_its_core",
                               "run 16000\nhold 32000\nrx 30 31 32 33 34 35 36 37 38 39 65\n"
                               "run 336000\nrx 30 31 32 33 34 35 36 37 38 39 65\nrun 656000\n"
                               "quit\n",
                               "01!e0123456789e"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(avrsim, resets_at_the_next_watchdog_time_out_when_its_interrupt_has_not_run) {
    // The datasheet: in interrupt and system reset mode, "If the interrupt is not executed
    // before the next time-out, a System Reset will be applied." The stand-in starts its
    // watchdog so at 16 ms (2K cycles of its 128 kHz oscillator) with its interrupts masked:
    // the first time-out raises the interrupt, the second resets the chip, once (the stand-in
    // stops the watchdog at its start).
    process_options options;
    options.input = {{milliseconds(0), "run 16000\nrx 77\nrun 1600000\nquit\n"}};
    const process_result run = run_process({AVRSIM, "--virtual-time", UART_PROBE_ELF}, options);
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    std::vector<std::pair<unsigned long long, int>> resets;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long cycle = 0;
        int flags = 0;
        if (std::sscanf(line.c_str(), "%llu RESET %d", &cycle, &flags) == 2) {
            resets.emplace_back(cycle, flags);
        }
    }
    ASSERT_EQ(resets.size(), 1u) << run.out;
    EXPECT_EQ(resets[0].second, 8) << "MCUSR: WDRF";
    const double ms = double(resets[0].first - (16000 + byte_cycles)) / cycles_per_ms;
    EXPECT_GT(ms, 31.0) << "two time-outs of 16 ms from the start";
    EXPECT_LT(ms, 33.0);
}

// Only the queries `answered` got a reply, whole, in order, each from a board at rest: the mode
// at rest with no motion, the batteries full; and neither wheel stepped.
void expect_answered_at_rest(const board_fixture& f, const std::vector<std::int16_t>& answered) {
    const std::vector<arduino_message> replies = f.replied();
    EXPECT_EQ(f.replies.size() % 7, 0u) << "whole replies only";
    ASSERT_EQ(replies.size(), answered.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (answered[i] == request_runmode_query) {
            EXPECT_EQ(replies[i].code, request_stop) << "the mode: at rest";
            EXPECT_EQ(replies[i].arg1, 0) << "no motion";
        } else {
            EXPECT_EQ(replies[i].code, replies[i].arg1) << "a battery reply";
            EXPECT_NEAR(replies[i].arg1, 840, 2);
        }
    }
    for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
        EXPECT_EQ(rising_edges(f.events, pin), 0) << pin << ": the wheels ran";
    }
}

// A frame on the line, with the byte at `damaged` (if any) ending in a low stop bit.
struct line_frame {
    arduino_message message;
    int damaged = -1;
};

struct damage_case {
    const char* name;
    std::vector<line_frame> sent;
    std::vector<std::int16_t> answered;  // the queries that get a reply, in order
    friend void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }
};

class firmware_with_a_damaged_byte : public testing::TestWithParam<damage_case> {};

TEST_P(firmware_with_a_damaged_byte, drops_its_frame_and_answers_the_next_whole_one) {
    // Noise on the cable: a byte whose stop bit is low reaches the UART with FE set. The frame
    // it belongs to is in doubt, however whole it looks, and must not be acted on; the frames
    // after it are. A motion acted on shows as step pulses, a query as a reply.
    board_fixture f;
    f.events.clear();
    for (const line_frame& frame : GetParam().sent) {
        const arduino_frame bytes = frame_of(frame.message);
        for (int i = 0; i < static_cast<int>(bytes.size()); ++i) {
            const std::uint8_t byte[] = {bytes[static_cast<std::size_t>(i)]};
            if (i == frame.damaged) {
                f.board.send_with_framing_errors(byte);
            } else {
                f.board.send(byte);
            }
        }
    }
    f.run_for_ms(300);  // a 4 cm run at 20 cm/s would be well under way
    expect_answered_at_rest(f, GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(
    cases, firmware_with_a_damaged_byte,
    testing::Values(
        damage_case{"straight_run_then_query",
                    {{{request_straight, 20, 4}, 3}, {{request_runmode_query, 0, 0}}},
                    {request_runmode_query}},
        damage_case{"straight_run_then_stop_and_query",
                    {{{request_straight, 20, 4}, 3},
                     {{request_stop, 0, 0}},
                     {{request_runmode_query, 0, 0}}},
                    {request_runmode_query}},
        damage_case{"query_then_query",
                    {{{request_batt_query, 0, 0}, 3}, {{request_batt_query, 0, 0}}},
                    {request_batt_query}},
        // The last byte of a run lost, and the start mark of the query after it: the run's six
        // bytes and the query's next one would make a whole frame, a run of 1 cm.
        damage_case{"straight_run_then_a_query_without_its_start",
                    {{{request_straight, 20, 4}, 6},
                     {{request_runmode_query, 0, 0}, 0},
                     {{request_runmode_query, 0, 0}}},
                    {request_runmode_query}}),
    [](const auto& info) { return std::string(info.param.name); });

struct overrun_case {
    const char* name;
    std::vector<arduino_message> sent;  // back to back at line rate
    std::size_t first_lost;             // the bytes lost, counted from the first sent
    std::size_t lost;
    std::vector<std::int16_t> answered;  // the queries that get a reply, in order
    friend void PrintTo(const overrun_case& c, std::ostream* os) { *os << c.name; }
};

class firmware_overrun : public testing::TestWithParam<overrun_case> {};

TEST_P(firmware_overrun, drops_the_frames_it_damaged_and_answers_the_whole_ones) {
    // The firmware falls behind the line for a while (avrsim holds its core) and the UART loses
    // the bytes that come meanwhile. A frame that lost bytes must not be acted on, nor one made
    // of the bytes around the loss; the whole frames before and after it are. A motion acted on
    // shows as step pulses, a level as a new pulse width on the servo's line, a query as a reply.
    board_fixture f;
    f.events.clear();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(7 * GetParam().sent.size());  // else GCC 12 at -O3 sees an overflow in insert
    for (const arduino_message& m : GetParam().sent) {
        const arduino_frame frame = frame_of(m);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    f.send_losing(bytes, GetParam().first_lost, GetParam().lost);
    f.run_for_ms(300);  // a 4 cm run at 20 cm/s would be well under way, a level set
    expect_answered_at_rest(f, GetParam().answered);
    for (const pin_event& e : f.events) {
        EXPECT_NE(e.pin, "OC1A") << "the line tool's level set to " << e.level << " us";
        EXPECT_NE(e.pin, firmware_pins().enable) << "the drivers turned on";
    }
}

constexpr arduino_message run_4cm{request_straight, 20, 4};
constexpr arduino_message tool_down{request_line, 80, 0};
constexpr arduino_message mode_query{request_runmode_query, 0, 0};
constexpr arduino_message battery_query{request_batt_query, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    cases, firmware_overrun,
    testing::Values(
        overrun_case{
            "a_run_losing_two_bytes_within", {run_4cm, mode_query}, 2, 2, {request_runmode_query}},
        // The level's last byte lost, and the start mark of the query after it: the level's six
        // bytes and the query's next one would make a whole frame, and set the level.
        overrun_case{"a_level_losing_its_last_byte_and_the_next_start",
                     {tool_down, mode_query, mode_query},
                     6,
                     2,
                     {request_runmode_query}},
        // The run's last two bytes lost: the query's start mark comes where the run's sixth byte
        // would be, and begins a frame of its own, which is whole.
        overrun_case{"a_run_losing_its_end_to_a_whole_query",
                     {run_4cm, battery_query},
                     5,
                     2,
                     {request_batt_query}},
        // Fourteen bytes lost from the run's fifth on, into the level two frames on: the run's
        // four bytes and the level's last three would make a whole frame, a run of another
        // length and speed.
        overrun_case{"a_run_losing_its_end_and_two_frames_after_it",
                     {run_4cm, mode_query, tool_down, battery_query, mode_query},
                     4,
                     14,
                     {request_batt_query, request_runmode_query}},
        // A whole query before the loss is answered; the one that lost its start mark is not.
        overrun_case{"a_query_losing_its_start",
                     {battery_query, mode_query, mode_query},
                     7,
                     1,
                     {request_batt_query, request_runmode_query}}),
    [](const auto& info) { return std::string(info.param.name); });

// A pin's level just before `cycle`, from the events; -1 while it never showed.
int level_before(const std::vector<pin_event>& events, const std::string& pin,
                 std::uint64_t cycle) {
    int level = -1;
    for (const pin_event& e : events) {
        if (e.cycle >= cycle) {
            break;
        }
        level = e.pin == pin ? e.level : level;
    }
    return level;
}

struct watchdog_case {
    const char* name;
    board_boot_loader start;
    // The main loop stuck with the interrupts running (avrsim's stall), or the whole core, as
    // in a loop with interrupts masked (hold).
    bool interrupts_run;
    int power_on_cause;  // what the first run-mode reply says
    int watchdog_cause;  // and the first after the watchdog's reset
    friend void PrintTo(const watchdog_case& c, std::ostream* os) { *os << c.name; }
};

class firmware_watchdog : public testing::TestWithParam<watchdog_case> {};

TEST_P(firmware_watchdog, resets_a_stalled_board_to_rest_and_tells_the_host_why) {
    // For 200 ms the main loop cannot feed the watchdog, which runs on its own clock and resets
    // the chip 128 ms after the last feed (two time-outs of 8K cycles of its 128 kHz
    // oscillator: the first raises its interrupt, the second resets). At that moment the wheels
    // run and both tools are down. Within a millisecond of the reset every output is at rest,
    // and no level but 0 is set; the next run-mode query finds the board at rest with the
    // watchdog as the reset cause, 8, and no more: the power-on flag, 1, which the first reply
    // showed where the start tells it, was cleared at the start (the chip keeps its reset flags
    // through a reset). The board then works as before.
    board_fixture f(at_the_pin(840), GetParam().start);
    const firmware_pin_names& pins = firmware_pins();
    f.send(mode_query);
    f.run_for_ms(5);
    ASSERT_EQ(f.replied().size(), 1u);
    EXPECT_EQ(f.replied()[0].arg2, GetParam().power_on_cause) << "the power-on flag";
    f.send({request_straight, 30, 1000});
    f.send({request_line, 80, 0});
    f.send({request_marker, 80, 0});
    f.run_for_ms(300);
    const std::uint64_t held = f.board.cycle();
    ASSERT_GT(rising_edges(f.events, pins.left_step), 0) << "under way";
    if (GetParam().interrupts_run) {
        f.board.stall(200 * cycles_per_ms);
    } else {
        f.board.hold(200 * cycles_per_ms);
    }
    f.run_for_ms(250);

    std::vector<pin_event> resets;
    for (const pin_event& e : f.events) {
        if (e.pin == "RESET") {
            resets.push_back(e);
        }
    }
    ASSERT_EQ(resets.size(), 1u);
    const std::uint64_t reset = resets[0].cycle;
    EXPECT_EQ(resets[0].level, 8) << "MCUSR: WDRF";
    EXPECT_GT(reset - held, 120 * cycles_per_ms);
    EXPECT_LT(reset - held, 130 * cycles_per_ms);
    EXPECT_EQ(level_before(f.events, pins.enable, reset), 0) << "the drivers were on";
    long steps_held = 0;
    for (const pin_event& e : f.events) {
        steps_held += e.cycle > held && e.cycle < reset && e.pin == pins.left_step && e.level == 1;
    }
    if (GetParam().interrupts_run) {
        EXPECT_GT(steps_held, 0) << "the step interrupt runs on, braking the wheel";
    } else {
        EXPECT_EQ(steps_held, 0) << "no interrupt runs";
    }

    std::vector<pin_event> after;
    for (const pin_event& e : f.events) {
        if (e.cycle > reset) {
            after.push_back(e);
        }
    }
    // A reset makes every pin an input: the first level each shows again is the firmware's.
    std::uint64_t at_rest = reset;
    for (const pin_level& r : firmware_rest_levels()) {
        SCOPED_TRACE(r.pin);
        const auto first = std::find_if(after.begin(), after.end(),
                                        [&](const pin_event& e) { return e.pin == r.pin; });
        ASSERT_NE(first, after.end()) << "never set after the reset";
        EXPECT_EQ(first->level, r.level);
        EXPECT_LT(first->cycle - reset, cycles_per_ms);
        at_rest = std::max(at_rest, first->cycle);
    }
    std::printf("watchdog reset %.3f ms into the hold, every output at rest %.2f us after it\n",
                static_cast<double>(reset - held) / cycles_per_ms,
                static_cast<double>(at_rest - reset) * 1000.0 / cycles_per_ms);
    EXPECT_EQ(rising_edges(after, pins.left_step), 0) << "the wheels stop at once";
    EXPECT_EQ(rising_edges(after, pins.right_step), 0) << "the wheels stop at once";
    // simavr draws the servo lines' pulses loosely (avrsim reports the widths the firmware sets
    // instead): none above level 0's after the reset.
    for (const pin_event& e : after) {
        if (e.pin == "OC1A") {
            EXPECT_LE(e.level, 1000) << "the line tool's level kept through the reset";
        }
    }

    f.send(mode_query);
    f.send({request_dist_query, 0, 0});
    f.send(battery_query);
    f.run_for_ms(5);
    const std::vector<arduino_message> replies = f.replied();
    ASSERT_EQ(replies.size(), 4u) << "no reply was under way at the reset";
    EXPECT_EQ(replies[1].code, request_stop) << "at rest";
    EXPECT_EQ(replies[1].arg1, 0) << "no motion since the start";
    EXPECT_EQ(replies[1].arg2, GetParam().watchdog_cause)
        << "the watchdog, and the power-on flag cleared";
    EXPECT_EQ(replies[2].arg1, 0) << "no distance driven since the start";
    EXPECT_NEAR(replies[3].arg1, 840, 2);
    const std::uint64_t moved = f.board.cycle();
    f.send(run_4cm);
    f.run_for_ms(1500);
    long steps = 0;
    for (const pin_event& e : f.events) {
        steps += e.cycle > moved && e.pin == pins.left_step && e.level == 1 ? 1 : 0;
    }
    EXPECT_EQ(steps, firmware_steps_for_cm(4));
}

// A stock Uno's boot loader clears MCUSR and passes nothing on: the firmware knows of the
// watchdog only by its interrupt, which a core stuck with interrupts masked never runs.
INSTANTIATE_TEST_SUITE_P(
    cases, firmware_watchdog,
    testing::Values(
        watchdog_case{"without_a_boot_loader_core_held", board_boot_loader::none, false, 1, 8},
        watchdog_case{"without_a_boot_loader_main_loop_stuck", board_boot_loader::none, true, 1, 8},
        watchdog_case{"by_optiboot_4_6_core_held", board_boot_loader::optiboot, false, 1, 8},
        watchdog_case{"by_optiboot_4_6_main_loop_stuck", board_boot_loader::optiboot, true, 1, 8},
        watchdog_case{"by_a_stock_uno_main_loop_stuck", board_boot_loader::stock_uno, true, 0, 8},
        watchdog_case{"by_a_stock_uno_core_held", board_boot_loader::stock_uno, false, 0, 0}),
    [](const testing::TestParamInfo<watchdog_case>& p) { return p.param.name; });

TEST(firmware_watchdog_mark, tells_of_its_own_reset_alone_on_a_stock_uno) {
    // Started as a stock Uno starts it, the firmware learns of the watchdog only from the mark
    // its interrupt leaves. Power-on finds none in the memory as it came up; a main loop stuck
    // with interrupts on lets the interrupt leave one and the reset reads 8; the mark is taken
    // back at that start, so a second reset, whose interrupt never ran (the core held), reads 0,
    // not the first one's cause again.
    board_fixture f(at_the_pin(840), board_boot_loader::stock_uno);
    const auto cause_now = [&] {
        f.send(mode_query);
        f.run_for_ms(5);
        return f.replied().back().arg2;
    };
    EXPECT_EQ(cause_now(), 0) << "power-on: no mark";
    f.board.stall(200 * cycles_per_ms);
    f.run_for_ms(250);
    EXPECT_EQ(cause_now(), 8) << "the mark of the interrupt that ran";
    f.board.hold(200 * cycles_per_ms);
    f.run_for_ms(250);
    long resets = 0;
    for (const pin_event& e : f.events) {
        resets += e.pin == "RESET" ? 1 : 0;
    }
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(cause_now(), 0) << "the first reset's mark kept";
}

// The first event of `pin` at or after `cycle` with `level`, if any.
const pin_event* first_after(const std::vector<pin_event>& events, const std::string& pin,
                             std::uint64_t cycle, int level) {
    for (const pin_event& e : events) {
        if (e.cycle >= cycle && e.pin == pin && e.level == level) {
            return &e;
        }
    }
    return nullptr;
}

long rising_edges_after(const std::vector<pin_event>& events, const std::string& pin,
                        std::uint64_t cycle) {
    long n = 0;
    for (const pin_event& e : events) {
        n += e.cycle >= cycle && e.pin == pin && e.level == 1 ? 1 : 0;
    }
    return n;
}

class firmware_power_on : public testing::TestWithParam<const char*> {};

TEST_P(firmware_power_on, takes_no_watchdog_mark_from_the_memory_as_it_came_up) {
    // The chip's static RAM comes up holding anything. Started as a stock Uno starts it, with
    // nothing else to tell the cause, the firmware must not read the watchdog's mark into it:
    // the cause reads 0, and the firmware works as ever.
    board_fixture f(at_the_pin(840), board_boot_loader::stock_uno, false, GetParam());
    f.send(mode_query);
    f.run_for_ms(5);
    ASSERT_EQ(f.replied().size(), 1u);
    EXPECT_EQ(f.replied()[0].arg2, 0);
    const std::uint64_t moved = f.board.cycle();
    f.send(run_4cm);
    f.run_for_ms(1500);
    EXPECT_EQ(rising_edges_after(f.events, firmware_pins().left_step, moved),
              firmware_steps_for_cm(4));
}

INSTANTIATE_TEST_SUITE_P(cases, firmware_power_on,
                         testing::Values("00", "FF", "A5", "3C9E51F70B6AD284C3"),
                         [](const auto& info) { return std::string("ram_") + info.param; });

struct reset_pin_case {
    const char* name;
    board_boot_loader start;
    int cause;  // what the run-mode reply says after the reset pin's reset
    friend void PrintTo(const reset_pin_case& c, std::ostream* os) { *os << c.name; }
};

class firmware_reset_pin : public testing::TestWithParam<reset_pin_case> {};

TEST_P(firmware_reset_pin, tells_its_own_cause_after_a_watchdog_reset) {
    // A watchdog reset with the main loop stuck leaves the watchdog's mark and reads 8; then the
    // reset pin. Without a boot loader the firmware is back at once and reads 2. A boot loader
    // stays a second, waiting for a programmer (a query meanwhile is lost), until its own
    // watchdog resets the chip and it starts the firmware: optiboot 4.6 passes that reset on,
    // 8; the stock Uno's 4.4 nothing, and the first reset's mark is gone: 0.
    board_fixture f(at_the_pin(840), GetParam().start);
    const auto resets_since = [&](std::uint64_t cycle) {
        std::vector<int> flags;
        for (const pin_event& e : f.events) {
            if (e.pin == "RESET" && e.cycle >= cycle) {
                flags.push_back(e.level);
            }
        }
        return flags;
    };
    f.board.stall(200 * cycles_per_ms);
    f.run_for_ms(250);
    f.send(mode_query);
    f.run_for_ms(5);
    ASSERT_EQ(f.replied().size(), 1u);
    EXPECT_EQ(f.replied()[0].arg2, 8) << "the watchdog";
    const std::uint64_t pressed = f.board.cycle();
    f.board.press_reset();
    f.run_for_ms(10);
    f.send(mode_query);
    f.run_for_ms(5);
    const bool waits = GetParam().start != board_boot_loader::none;
    EXPECT_EQ(f.replied().size(), waits ? 1u : 2u) << "answered at once without a boot loader";
    f.run_for_ms(1100);
    const std::vector<int> resets = waits ? std::vector<int>{2, 8} : std::vector<int>{2};
    EXPECT_EQ(resets_since(pressed), resets) << "the reset pin's, then the boot loader's watchdog";
    f.send(mode_query);
    f.run_for_ms(5);
    ASSERT_EQ(f.replied().size(), waits ? 2u : 3u);
    EXPECT_EQ(f.replied().back().arg2, GetParam().cause);
    const std::uint64_t moved = f.board.cycle();
    f.send(run_4cm);
    f.run_for_ms(1500);
    EXPECT_EQ(rising_edges_after(f.events, firmware_pins().left_step, moved),
              firmware_steps_for_cm(4));
}

INSTANTIATE_TEST_SUITE_P(
    cases, firmware_reset_pin,
    testing::Values(reset_pin_case{"without_a_boot_loader", board_boot_loader::none, 2},
                    reset_pin_case{"by_optiboot_4_6", board_boot_loader::optiboot, 8},
                    reset_pin_case{"by_a_stock_uno", board_boot_loader::stock_uno, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(firmware_stop_switch, an_open_loop_stops_everything_within_a_millisecond_until_a_new_motion) {
    // The robot at the top rate with the line tool down; the stop switch's loop opens at a
    // different point of the step timing in each trial. Within a millisecond the drivers are
    // off, the line tool at level 0 and no step follows; the replies say "at rest", a motion
    // asked while the loop is open is refused, and closing it again moves nothing: only the
    // next trial's motion, asked after that, does.
    board_fixture f;
    const firmware_pin_names& pins = firmware_pins();
    const std::uint64_t most = cycles_per_ms;
    std::uint64_t worst = 0;
    double sum = 0;
    constexpr int trials = 100;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        f.send({request_straight, 32767, 30000});
        f.send({request_line, 80, 0});
        f.run_for_ms(1100);  // at the top rate: the ramp takes 0.95 s
        f.run_to(f.board.cycle() + std::uint64_t(trial) * 2371 % cycles_per_ms);
        const std::uint64_t opened = f.board.cycle();
        ASSERT_EQ(level_before(f.events, pins.enable, opened), 0) << "the drivers on";
        ASSERT_GT(rising_edges_after(f.events, pins.left_step, opened - 16 * cycles_per_ms), 50)
            << "at speed";
        f.board.set_input(pins.stop_switch, 1);
        f.run_for_ms(20);
        const pin_event* off = first_after(f.events, pins.enable, opened, 1);
        ASSERT_NE(off, nullptr) << "the drivers never went off";
        const std::uint64_t latency = off->cycle - opened;
        EXPECT_LE(latency, most);
        worst = std::max(worst, latency);
        sum += static_cast<double>(latency);
        EXPECT_EQ(rising_edges_after(f.events, pins.left_step, off->cycle), 0);
        EXPECT_EQ(rising_edges_after(f.events, pins.right_step, off->cycle), 0);
        const pin_event* tool_up = first_after(f.events, "OC1A", opened, 1000);
        ASSERT_NE(tool_up, nullptr) << "the line tool kept its level";
        EXPECT_LE(tool_up->cycle - opened, most);

        const std::size_t before = f.replied().size();
        f.send(mode_query);
        f.send({request_straight, 30, 100});
        f.send({request_line, 80, 0});
        f.run_for_ms(100);
        f.send(mode_query);
        f.run_for_ms(5);
        f.board.set_input(pins.stop_switch, 0);
        f.run_for_ms(200);  // closed for longer than it takes to count as closed
        f.send(mode_query);
        f.run_for_ms(5);
        const std::vector<arduino_message> replies = f.replied();
        ASSERT_EQ(replies.size(), before + 3);
        for (std::size_t i = before; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].code, request_stop) << "at rest, reply " << i - before;
        }
        EXPECT_EQ(rising_edges_after(f.events, pins.left_step, off->cycle), 0) << "nothing moved";
        EXPECT_EQ(level_before(f.events, pins.enable, f.board.cycle()), 1);
        EXPECT_EQ(first_after(f.events, "OC1A", tool_up->cycle + 1, 1800), nullptr)
            << "the line tool stayed up";
    }
    std::printf(
        "stop switch opened: the drivers off after %.2f us on average, %.2f us at most, "
        "%d trials\n",
        sum / trials * 1000 / cycles_per_ms, static_cast<double>(worst) * 1000 / cycles_per_ms,
        trials);
}

TEST(firmware_stop_switch, counts_as_closed_only_once_closed_for_its_settle_time_from_power_up) {
    // Powered up with the loop open: nothing moves. A close shorter than the settle time (a
    // switch's bounce) lets nothing through; once closed long enough, a new motion runs.
    board_fixture f(at_the_pin(840), board_boot_loader::none, true);
    const firmware_pin_names& pins = firmware_pins();
    const auto steps = [&] { return rising_edges(f.events, pins.left_step); };
    f.send({request_straight, 30, 10});
    f.run_for_ms(100);
    EXPECT_EQ(steps(), 0) << "open from power-up";
    f.board.set_input(pins.stop_switch, 0);
    f.run_for_ms(config::stop_switch_settle_ms / 2);
    f.send({request_straight, 30, 10});
    f.run_for_ms(5);
    f.board.set_input(pins.stop_switch, 1);
    f.run_for_ms(5);
    f.board.set_input(pins.stop_switch, 0);
    f.run_for_ms(config::stop_switch_settle_ms / 2);
    f.send({request_straight, 30, 10});
    f.run_for_ms(200);
    EXPECT_EQ(steps(), 0) << "never closed for the settle time before a request";
    f.send({request_straight, 30, 10});
    f.run_for_ms(800);
    EXPECT_EQ(steps(), firmware_steps_for_cm(10)) << "closed long enough: the new motion runs";
}

TEST(avrsim, keeps_the_board_time_to_the_wall_clock) {
    process_options options;
    options.input = {{milliseconds(2000), "quit\n"}};
    const process_result run = run_process({AVRSIM, "--stats", FIRMWARE_ELF}, options);
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    const board_stats stats = stats_of(run.err);
    // Up to the quit 2 s after avrsim was started, less its own start, which takes a while on a
    // busy machine: long enough to compare the two clocks.
    EXPECT_GT(stats.wall_seconds, 1.0) << run.err;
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
        refusal_case{"input_level",
                     {"--input", "PC2=2", FIRMWARE_ELF},
                     2,
                     "--input: not PIN=0 or PIN=1: PC2=2"},
        refusal_case{"input_of_a_timer", {"--input", "OC1A=0", FIRMWARE_ELF}, 2, "--input"},
        refusal_case{"power_on_ram_not_whole_bytes",
                     {"--power-on-ram", "ABC", FIRMWARE_ELF},
                     2,
                     "--power-on-ram: not bytes in hexadecimal: ABC"},
        refusal_case{"link_in_virtual_time",
                     {"--virtual-time", "--link", "/tmp/tty", FIRMWARE_ELF},
                     2,
                     "in virtual time the board has no pseudo-terminal"},
        refusal_case{"link_in_no_folder",
                     {"--link", "/no/such/tty", FIRMWARE_ELF},
                     1,
                     "cannot link /no/such/tty"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
