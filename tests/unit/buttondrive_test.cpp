// buttondrive run in-process on the fake platform: button levels change at virtual times between
// polls, the speeds come from a file on standard input, and every frame written is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/arduino.h"
#include "protocol/gpio_pins.h"
#include "protocol/request_codes.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/failed_open_cases.h"
#include "tests/unit/fixtures/program_session.h"

// Plays button levels and typed speeds to the program and checks which requests each poll sends. A
// test schedules the levels with `hold_from_poll` or `drive`, and `run_program` then runs the
// whole session and collects the exit status, the printed lines and the frames with their times.
// `at_poll` picks the frames of one poll by exact time, so the expectations hold only while the
// program polls every `poll_us` from time 0. The schedule must be complete before the run starts,
// and scripted sessions end on all three buttons with 0 and 0 typed.
int buttondrive_main();

// GoogleTest finds this by argument-dependent lookup when it prints a mismatch, so it stands
// outside the unnamed namespace below, where that lookup would not see it.
void PrintTo(const arduino_message& m, std::ostream* os) {
    *os << "{" << m.code << ", " << m.arg1 << ", " << m.arg2 << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The time between two polls, 100 ms. Both the button schedule and the sorting of frames by poll
// are built on it.
constexpr long long poll_us = 100'000;
// Far beyond any session of these tests: a program still polling then has lost its way.
constexpr long long runaway_us = 1000 * poll_us;

// A level of 0 is a pressed button and 1 a released one. The members are plain ints, so a case can
// also give readings that are neither.
struct levels {
    int decide;
    int left;
    int right;
};

constexpr levels released{1, 1, 1};
constexpr levels decide_held{0, 1, 1};
constexpr levels decide_right{0, 1, 0};
constexpr levels decide_left{0, 0, 1};
constexpr levels left_held{1, 0, 1};
constexpr levels right_held{1, 1, 0};
constexpr levels left_right{1, 0, 0};
constexpr levels all_held{0, 0, 0};

// A stop is checked as this request followed by `line_off`, in that order.
constexpr arduino_message stop_run{request_stop, 0, 0};
constexpr arduino_message line_off{request_line, 0, 0};
constexpr arduino_message line_on{request_line, 40, 0};
// The distance 30000 still fits a 16-bit word, unlike the turn angles. The cast is needed because
// braces don't accept an int for a 16-bit member.
constexpr arduino_message forward(int speed) {
    return {request_straight, static_cast<std::int16_t>(speed), 30000};
}
// Differs from `forward` only in the sign of the distance; the speed stays positive.
constexpr arduino_message back(int speed) {
    return {request_straight, static_cast<std::int16_t>(speed), -30000};
}
// The angles -40000 and 40000 arrive wrapped to 16 bits.
constexpr arduino_message left_turn(int speed) {
    // -40000 + 65536 = 25536, so the sign seen on the wire is the opposite of the one asked for.
    return {request_turn, static_cast<std::int16_t>(speed), 25536};
}
// 40000 - 65536 = -25536.
constexpr arduino_message right_turn(int speed) {
    return {request_turn, static_cast<std::int16_t>(speed), -25536};
}

// The pins hold these levels from poll k on; they change halfway between two polls.
void hold_from_poll(int k, levels l) {
    // Poll 2 reads at 200,000 us, so its levels are set at 150,000 us. Half a period of distance
    // keeps a change from falling on the same instant as a reading. Poll 0 has no time before it,
    // so its levels hold from 0.
    const long long at = k == 0 ? 0 : k * poll_us - poll_us / 2;
    fake::set_pin_at(at, protocol::decide_pin, l.decide);
    fake::set_pin_at(at, protocol::left_pin, l.left);
    fake::set_pin_at(at, protocol::right_pin, l.right);
}

struct session {
    std::optional<int> status;  // none when the program had to be stopped
    std::vector<std::string> lines;
    std::vector<fake::timed_message> sent;

    // Drops the times, for tests that care only about what was sent and in what order.
    std::vector<arduino_message> messages() const {
        std::vector<arduino_message> all;
        for (const auto& t : sent) {
            all.push_back(t.message);
        }
        return all;
    }

    // Set requests take no time, so everything a poll sends carries the time of that poll.
    std::vector<arduino_message> at_poll(int k) const {
        std::vector<arduino_message> those;
        for (const auto& t : sent) {
            // Compares for the exact time. A frame sent between two polls belongs to none of them
            // and would go unnoticed here, so tests that must exclude such frames also look at
            // `messages` or at the size of `sent`.
            if (t.at_us == k * poll_us) {
                those.push_back(t.message);
            }
        }
        return those;
    }
};

// Runs the program with `input` on standard input. A program that is still polling after
// runaway_us of virtual time is stopped at its next sleep, so a fault fails the test instead of
// hanging it.
session run_program(const std::string& input) {
    const program_session run = run_session(buttondrive_main, input, runaway_us);
    // The frames are fetched after the run has ended and kept in the result, so a later
    // `fake::reset` does not touch them.
    session result{run.status, {}, fake::sent()};
    for (const printed_line& line : run.lines) {
        const std::string& text = line.text;
        // Removes the line break, so expected lines are written without it. A last line that has
        // none is kept whole.
        result.lines.push_back(text.ends_with('\n') ? text.substr(0, text.size() - 1) : text);
    }
    return result;
}

// The readings of polls 0, 1, 2, ...; the last one stays.
session drive(const std::vector<levels>& polls, const std::string& input) {
    // Waiting at a prompt takes no virtual time, so poll k stays at k times 100 ms however many
    // numbers are typed on the way.
    for (int k = 0; k < static_cast<int>(polls.size()); ++k) {
        hold_from_poll(k, polls[k]);
    }
    return run_program(input);
}

class buttondrive : public ::testing::Test {
  protected:
    // Tests that loop over cases call the same reset for each case, so that frames and levels of
    // one don't reach the next.
    void SetUp() override { fake::reset(); }
};

// Speeds 30 cm/s and 20 deg/s; the session ends on all three pressed and 0, 0.
const std::string speeds_then_end = "30\n20\n0\n0\n";

// `before` is read at poll 0 and `now` at poll 1. `sent` lists the frames of poll 1 alone.
struct decision_case {
    const char* name;
    levels before;
    levels now;
    std::vector<arduino_message> sent;
};

// Covers the decision from one reading to the next. What goes out depends on the new reading, and
// an unchanged reading sends nothing.
TEST_F(buttondrive, each_change_sends_the_requests_of_the_new_reading) {
    // The levels 2 and -1 are neither pressed nor released, and one of them is enough to stop the
    // robot. Taken as released, the 2 in {2, 0, 1} would give a left turn; taken as pressed, the
    // one in {2, 1, 1} would give forward.
    const decision_case cases[] = {
        {"decide: forward", released, decide_held, {forward(30)}},
        {"decide and right: back", decide_held, decide_right, {back(30)}},
        {"decide and left: line on alone", decide_held, decide_left, {line_on}},
        {"left: left turn", released, left_held, {left_turn(20)}},
        {"right: right turn", released, right_held, {right_turn(20)}},
        {"released: stop", decide_held, released, {stop_run, line_off}},
        {"left and right: stop", left_held, left_right, {stop_run, line_off}},
        {"all three: stop before the prompts", decide_held, all_held, {stop_run, line_off}},
        {"right to left: left turn", right_held, left_held, {left_turn(20)}},
        {"back to forward", decide_right, decide_held, {forward(30)}},
        {"unchanged: nothing", left_held, left_held, {}},
        {"decide 2: stop", released, {2, 1, 1}, {stop_run, line_off}},
        {"decide 2, left held: stop", released, {2, 0, 1}, {stop_run, line_off}},
        {"left 2, right held: stop", released, {1, 2, 0}, {stop_run, line_off}},
        {"decide held, left 2: stop", decide_held, {0, 2, 1}, {stop_run, line_off}},
        {"decide and left held, right 2: stop", decide_held, {0, 0, 2}, {stop_run, line_off}},
        {"decide held, right -1: stop", decide_held, {0, 1, -1}, {stop_run, line_off}},
    };
    for (const decision_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        // The closing `all_held` is there to end the session through the prompts. Its frames come
        // at poll 2 and stay out of the check.
        const session s = drive({c.before, c.now, all_held}, speeds_then_end);
        ASSERT_EQ(s.status, 0);
        EXPECT_THAT(s.at_poll(1), ElementsAreArray(c.sent));
    }
}

// The readings of polls 0, 1, 2, ..., then what each of those polls sends: nothing else goes out,
// at those polls or in between.
struct scenario {
    const char* name;
    std::vector<levels> polls;
    std::string input;
    // The outer index is the poll number, and an empty entry means that this poll must send
    // nothing.
    std::vector<std::vector<arduino_message>> sent_at_polls;
};

// The program starts as if the last reading had been all released: released at poll 0 sends
// nothing, while a button already held sends its request at once. In the last case the prompts at
// poll 0 take 7 and 9, polls 1 and 2 see no change, and the next press runs forward at 7.
TEST_F(buttondrive, readings_poll_by_poll_send_their_requests) {
    const std::vector<arduino_message> none;
    const std::vector<arduino_message> stop{stop_run, line_off};
    const scenario cases[] = {
        {"no button at start sends nothing until one is pressed",
         {released, released, released, all_held},
         speeds_then_end,
         {none, none, none, stop}},
        {"a button held at start acts on the first poll",
         {decide_held, all_held},
         speeds_then_end,
         {{forward(30)}, stop}},
        {"holding sends once and release stops",
         {decide_held, decide_held, decide_held, released, all_held},
         speeds_then_end,
         {{forward(30)}, none, none, stop, stop}},
        {"adding right turns forward into back without a stop",
         {decide_held, decide_right, all_held},
         speeds_then_end,
         {{forward(30)}, {back(30)}, stop}},
        {"adding left sets the line and releasing it runs forward again",
         {decide_held, decide_left, decide_held, released, all_held},
         speeds_then_end,
         {{forward(30)}, {line_on}, {forward(30)}, stop, stop}},
        {"left and right stop even at rest", {left_right, all_held}, speeds_then_end, {stop, stop}},
        {"all three held through the prompts send nothing until they change",
         {all_held, all_held, all_held, decide_held, all_held},
         "30\n20\n7\n9\n0\n0\n",
         {stop, none, none, {forward(7)}, stop}},
    };
    for (const scenario& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        const session s = drive(c.polls, c.input);
        EXPECT_EQ(s.status, 0);
        std::vector<arduino_message> all;
        for (int k = 0; k < static_cast<int>(c.sent_at_polls.size()); ++k) {
            SCOPED_TRACE("poll " + std::to_string(k));
            EXPECT_THAT(s.at_poll(k), ElementsAreArray(c.sent_at_polls[k]));
            all.insert(all.end(), c.sent_at_polls[k].begin(), c.sent_at_polls[k].end());
        }
        // Compares the complete list as well, because a frame between two polls shows up in none
        // of the checks by poll.
        EXPECT_THAT(s.messages(), ElementsAreArray(all));
    }
}

// Checks the raw bytes, which are the same whichever sign the angle is given when read. 0x63C0 is
// 25536 and 0x9C40 is 40000, or -25536 as a signed word.
TEST_F(buttondrive, turn_angles_go_out_as_their_low16_bits) {
    const session s = drive({left_held, right_held, all_held}, speeds_then_end);
    const std::vector<std::uint8_t> tx = fake::tx_bytes();
    ASSERT_GE(tx.size(), 14u);
    // Frames are 7 bytes long and follow each other without a gap, so frame n starts at byte 7n.
    // The first two are the two turns, as each of the first two polls sends a single frame.
    const auto bytes_of_frame = [&tx](int n) {
        arduino_frame f{};
        std::copy_n(tx.begin() + 7 * n, 7, f.begin());
        return arduino_decode1(f);
    };
    // Goes through an unsigned word before the shift and the mask, so that both bytes are plain
    // bit patterns.
    constexpr std::uint8_t turn_high = std::uint16_t(request_turn) >> 8;
    constexpr std::uint8_t turn_low = std::uint16_t(request_turn) & 0xFF;
    EXPECT_EQ(bytes_of_frame(0), (arduino_bytes{turn_high, turn_low, 0x00, 20, 0x63, 0xC0}));
    EXPECT_EQ(bytes_of_frame(1), (arduino_bytes{turn_high, turn_low, 0x00, 20, 0x9C, 0x40}));
}

// The typed numbers are used in pairs: 30 and 20 at the start, 0 and 5 at poll 0, 0 and 0 at poll
// 4. A single 0 is a valid speed and does not end the session, so poll 2 sends a straight at speed
// 0.
TEST_F(buttondrive, all_pressed_asks_for_new_speeds_and_only_zero_and_zero_end) {
    const session s =
        drive({all_held, released, decide_held, left_held, all_held}, "30\n20\n0\n5\n0\n0\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_THAT(s.at_poll(0), ElementsAre(stop_run, line_off));
    EXPECT_THAT(s.at_poll(1), ElementsAre(stop_run, line_off));
    EXPECT_THAT(s.at_poll(2), ElementsAre(forward(0)));
    EXPECT_THAT(s.at_poll(3), ElementsAre(left_turn(5)));
    EXPECT_THAT(s.at_poll(4), ElementsAre(stop_run, line_off));
    // 2 + 2 + 1 + 1 + 2 frames over the five polls; one more would have been sent outside them.
    EXPECT_EQ(s.sent.size(), 8u);
    EXPECT_THAT(s.lines,
                ElementsAre("Arduino opened", "GPIO opened", "決定＋右でバック,全押しでbreak",
                            "str_speed? [cm/s]", "rot_speed? [deg]", "str_speed? [cm/s]",
                            "rot_speed? [deg]", "str_speed? [cm/s]", "rot_speed? [deg]", "break"));
}

TEST_F(buttondrive, zero_and_zero_break_after_bringing_the_robot_to_rest) {
    const session s = drive({decide_held, all_held}, speeds_then_end);
    EXPECT_EQ(s.status, 0);
    EXPECT_THAT(s.messages(), ElementsAre(forward(30), stop_run, line_off));
    ASSERT_FALSE(s.lines.empty());
    EXPECT_EQ(s.lines.back(), "break");
}

// The press lasts from 120 to 180 ms, between the readings at 100 and 200 ms, so the program never
// sees it. The first frames are those of the closing press, set at 250 ms and read at 300 ms.
TEST_F(buttondrive, a_press_between_two_polls_sends_nothing) {
    fake::set_pin_at(120'000, protocol::decide_pin, 0);
    fake::set_pin_at(180'000, protocol::decide_pin, 1);
    hold_from_poll(3, all_held);
    const session s = run_program(speeds_then_end);
    EXPECT_THAT(s.messages(), ElementsAre(stop_run, line_off));
    EXPECT_EQ(s.sent.front().at_us, 3 * poll_us);
}

struct end_case {
    const char* name;
    std::string input;
    std::vector<arduino_message> sent;
};

// The first two cases run out of input before the first poll, so the held decide button sends
// nothing, yet the stop and line-off still go out. In "no line end" the 7 is accepted without its
// line break, and the input ends at the turn prompt after it.
TEST_F(buttondrive, end_of_input_at_any_prompt_leaves_the_robot_at_rest) {
    const end_case cases[] = {
        {"first straight speed", "", {stop_run, line_off}},
        {"first turn speed", "30\n", {stop_run, line_off}},
        {"later straight speed", "30\n20\n", {forward(30), stop_run, line_off}},
        {"later turn speed", "30\n20\n7\n", {forward(30), stop_run, line_off}},
        {"no line end", "30\n20\n7", {forward(30), stop_run, line_off}},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        const session s = drive({decide_held, all_held}, c.input);
        ASSERT_EQ(s.status, 0);
        EXPECT_THAT(s.messages(), ElementsAreArray(c.sent));
        // The break line belongs to a session ended by typing 0 and 0; running out of input ends
        // with status 0 but without it.
        EXPECT_THAT(s.lines, ::testing::Not(::testing::Contains("break")));
    }
}

// The opening straight prompt comes three times, for the empty line, "abc" and 30, and the turn
// prompt twice, for "-" and 20. At poll 1 the empty line leaves the straight speed at 30 while the
// turn speed becomes 5, as polls 2 and 3 show.
TEST_F(buttondrive, first_prompts_ask_again_until_a_number_and_later_ones_keep_the_speed) {
    const session s = drive({decide_held, all_held, decide_held, left_held, all_held},
                            "\nabc\n30\n-\n20\n\n5\n0\n0\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_THAT(s.at_poll(0), ElementsAre(forward(30)));
    EXPECT_THAT(s.at_poll(2), ElementsAre(forward(30)));
    EXPECT_THAT(s.at_poll(3), ElementsAre(left_turn(5)));
    EXPECT_THAT(s.lines,
                ElementsAre("Arduino opened", "GPIO opened", "決定＋右でバック,全押しでbreak",
                            "str_speed? [cm/s]", "str_speed? [cm/s]", "str_speed? [cm/s]",
                            "rot_speed? [deg]", "rot_speed? [deg]", "str_speed? [cm/s]",
                            "rot_speed? [deg]", "str_speed? [cm/s]", "rot_speed? [deg]", "break"));
}

TEST_F(buttondrive, failed_open_ends_before_any_prompt_or_request) {
    for (const failed_open_case& c : link_then_panel_failures) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::set_open_result(c.open_result);
        fake::set_setup_result(c.setup_result);
        const session s = run_program(speeds_then_end);
        EXPECT_EQ(s.status, -1);
        // The shared cases hold their lines without line breaks, which fits because `run_program`
        // has removed them from the output.
        EXPECT_THAT(s.lines, ElementsAreArray(c.lines));
        EXPECT_THAT(fake::pin_calls(), ElementsAreArray(c.pin_calls));
        EXPECT_THAT(s.sent, IsEmpty());
    }
}

}  // namespace
