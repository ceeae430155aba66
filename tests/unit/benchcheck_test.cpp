// benchcheck run in-process on the fake platform: the menu choice and the typed numbers come from
// a file on standard input, every printed line is kept with the virtual time it came out at, and
// every frame written is checked with its time.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/gpio_pins.h"
#include "protocol/request_codes.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/benchcheck_entry.h"
#include "tests/unit/fixtures/failed_open_cases.h"
#include "tests/unit/fixtures/motion_script.h"
#include "tests/unit/fixtures/panel_calls.h"
#include "tests/unit/fixtures/program_session.h"

namespace {

using motion_script::expect;
using motion_script::repeat;

// Drives `benchcheck_main` from start to end inside the test process and compares everything it
// did with lists of expected lines, frames, sleeps and pin calls. A test resets the fake platform
// and the program's globals, installs a peer or a pin schedule where it needs one, and calls
// `run_program`; only then does it read what the fake recorded, because the next reset starts a
// new record. Expected frames and sleeps come from short course scripts that `expect` turns into
// lists. Times are virtual and counted in microseconds, so this factor turns milliseconds into
// them.
constexpr long long ms = 1'000;
// Far beyond any test here: a program still running then has lost its way.
constexpr long long runaway_us = 3'600'000 * ms;

// The two literals join into one line of output: only the second ends in a line break, so the
// whole menu counts as a single printed line.
const std::string menu =
    "走行テスト(正方形):1 スイッチテスト:2 単体テスト:3 走行テストv2:4 走行テストv3:5 "
    "走行テストv4:6\n";

struct session : program_session {
    // The lines after the opening messages and the menu, which every started session prints.
    std::vector<printed_line> after_menu() const {
        // All three lines carry time 0, so a program that slept before its menu would fail here as
        // well as one that printed something else.
        const std::vector<printed_line> opening{
            {"Arduino opened\n", 0}, {"GPIO opened\n", 0}, {menu, 0}};
        // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function
        // that returns a vector. The test goes on after a failure, so the size check below has to
        // keep `begin() + 3` inside the vector.
        EXPECT_GE(lines.size(), opening.size());
        if (lines.size() < opening.size()) {
            return {};
        }
        EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 3), opening);
        return {lines.begin() + 3, lines.end()};
    }
};

// A fault fails the test instead of hanging it: the program is stopped after runaway_us.
session run_program(const std::string& input) {
    // The braces fill the base part of `session` with the result of `run_session`, which adds
    // `after_menu` to it without copying field by field.
    return {run_session(benchcheck_main, input, runaway_us)};
}

// Adds the line break that the program prints after each text, so the cases can leave it out. The
// default time 0 suits the prompts: reading typed input takes no virtual time, so they all come
// out at the start.
std::vector<printed_line> untimed(std::vector<std::string> texts, long at = 0) {
    std::vector<printed_line> lines;
    for (std::string& t : texts) {
        lines.push_back({std::move(t) + "\n", at});
    }
    return lines;
}

class benchcheck : public ::testing::Test {
  protected:
    // Runs before each test, and tests that loop over cases call it again by hand. The program
    // keeps `state` and the courses' globals between runs, so without that a case would start from
    // what the one before it left.
    void SetUp() override { reset_for_benchcheck(); }
};

// 7 is no menu choice, so the run ends right after opening and the recorded pin calls are those of
// the opening alone.
TEST_F(benchcheck, opens_the_link_then_the_panel_then_pin18) {
    const session s = run_program("7\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.after_menu(), std::vector<printed_line>{});
    EXPECT_EQ(fake::opened_paths().size(), 1u);
    // The order is part of the check: the panel's own calls come first and the mode of pin 18
    // last.
    std::vector<fake::pin_call> expected = panel_open_calls;
    expected.push_back({fake::pin_op::mode, protocol::bench_output_pin, 1});
    EXPECT_EQ(fake::pin_calls(), expected);
}

TEST_F(benchcheck, a_failed_open_ends_with_minus_one_before_the_menu) {
    for (const failed_open_case& c : link_then_panel_failures) {
        SCOPED_TRACE(c.name);
        reset_for_benchcheck();
        fake::set_open_result(c.open_result);
        fake::set_setup_result(c.setup_result);
        // This input would start test course v2 at 30 cm/s, so a program that carried on after the
        // failure would show it by its frames.
        const session s = run_program("4\n30\n");
        EXPECT_EQ(s.status, -1);
        EXPECT_EQ(s.lines, untimed(c.lines));
        EXPECT_EQ(fake::pin_calls(), c.pin_calls);
        EXPECT_TRUE(fake::sent().empty());
        // Standard input is a file here, so its position tells whether anything was consumed: 0
        // means that not even the menu choice was read.
        EXPECT_EQ(std::ftell(stdin), 0) << "input was read";
    }
}

// Pin 18 held by another process: the panel is not benchcheck's whole, so it says so as for a
// panel that failed, and ends before its menu.
TEST_F(benchcheck, pin_18_held_elsewhere_fails_the_open) {
    fake::hold_elsewhere(protocol::bench_output_pin);
    const session s = run_program("1\n1\n");
    EXPECT_EQ(s.status, -1);
    // Both opening messages still come out before the failure line, because the link and the panel
    // did open; the third line takes the place of the menu.
    EXPECT_EQ(s.lines, untimed({"Arduino opened", "GPIO opened", "failed to open GPIO"}));
    EXPECT_TRUE(fake::sent().empty());
}

// Whatever the program does with the input, nothing that was not read may reach the controller.
struct quiet_case {
    const char* input;
    std::vector<std::string> prompts;  // after the menu
};

// Each case stops at a different point of the dialogue. The prompts printed show how far it got,
// and the empty lists of frames and sleeps show that no motion or wait began.
TEST_F(benchcheck, input_that_gives_no_test_ends_with_zero_and_sends_nothing) {
    const std::string sub = "str:1 rot:2 line:3 marker:4";
    // A bad line ends the run and is not asked for again. In "garbage\n4\n30\n" the 4 is never
    // taken as a choice, and in "3\n1\n25\n\n-40\n" the empty line is the answer to the distance,
    // so -40 stays unread.
    const quiet_case cases[] = {
        {"0\n", {}},
        {"7\n", {}},
        {"-3\n", {}},
        {"99999999999\n", {}},
        {"", {}},
        {"\n", {}},
        {"garbage\n4\n30\n", {}},
        {"3\n", {sub}},
        {"3\n\n1\n", {sub}},
        {"3\n9\n", {sub}},
        {"3\n0\n", {sub}},
        {"3\n5\n", {sub}},
        {"3\n1\n", {sub, "speed? [cm/s]"}},
        {"3\n1\nfast\n25\n", {sub, "speed? [cm/s]"}},
        {"3\n1\n25\n", {sub, "speed? [cm/s]", "dist? [cm]"}},
        {"3\n1\n25\n\n-40\n", {sub, "speed? [cm/s]", "dist? [cm]"}},
        {"3\n2\n", {sub, "speed? [deg/s]"}},
        {"3\n2\n45\nleft\n", {sub, "speed? [deg/s]", "angle? [deg]"}},
        {"4\n", {"speed?"}},
        {"5\n\n", {"speed?"}},
        {"6\nfoo\n", {"speed?"}},
    };
    for (const quiet_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        SetUp();
        // With a peer that answers, a course started by mistake would run and leave frames behind
        // for the checks below.
        motion_script::install_motion_peer(25);
        const session s = run_program(c.input);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.after_menu(), untimed(c.prompts));
        EXPECT_TRUE(fake::sent().empty());
        EXPECT_TRUE(fake::sleeps().empty());
        // The last pin call is still the mode call of the opening, so pin 18 was never written.
        EXPECT_EQ(fake::pin_calls().back(),
                  (fake::pin_call{fake::pin_op::mode, protocol::bench_output_pin, 1}));
    }
}

// The twelve lines of the square course, with the times they come out at when the course starts
// at 0: a side is 1 s after the start plus 9 s for each side before it.
std::vector<printed_line> square_lines() {
    std::vector<printed_line> lines = untimed({"ライン引きon:1 ライン引きoff:0"});
    for (int i = 0; i < 4; ++i) {
        // For i = 2 the side starts at 19,000 ms, its marker line comes at 23,000 ms and its
        // rotate line at 26,500 ms. The offsets follow the sleeps in the side scripts: 4,000, then
        // 3,500, then 1,500 up to the next side.
        const long long side = (1'000 + 9'000 * i) * ms;
        lines.push_back({"straight" + std::to_string(i) + "\n", side});
        lines.push_back({"marker" + std::to_string(i) + "\n", side + 4'000 * ms});
        lines.push_back({"rotate" + std::to_string(i) + "\n", side + 7'500 * ms});
    }
    return lines;
}

// In these scripts a word with a colon is a request and its arguments, and `sleep` gives
// milliseconds. The three sleeps of a side add up to 9,000.
const std::string drawn_side =
    "line:50 str:30,100 sleep:4000 line:0 marker:95 sleep:3500 turn:90,90 sleep:1500";
// Differs from the drawn side only at its start: no `line:50` goes out, but `line:0` is still sent
// after the first sleep.
const std::string plain_side =
    "str:30,100 sleep:4000 line:0 marker:95 sleep:3500 turn:90,90 sleep:1500";

// Only a typed 1 draws the line. Another number, an empty line, a word or the end of input all run
// the same course without it, and in "1\n\n1\n" the second 1 is not read.
TEST_F(benchcheck, square_course_runs_on_sleeps_with_pin18_high) {
    const struct {
        const char* input;
        const std::string& side;
    } cases[] = {
        {"1\n1\n", drawn_side},   {"1\n0\n", plain_side},   {"1\n2\n", plain_side},
        {"1\n\n1\n", plain_side}, {"1\nyes\n", plain_side}, {"1\n", plain_side},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        SetUp();
        // The lambda holds its own share of the vector, so the vector lives as long as the peer
        // does, even past the end of this pass of the loop.
        auto pin18_at_requests = std::make_shared<std::vector<int>>();
        fake::set_peer([pin18_at_requests](arduino_message, long long) {
            // Samples the pin at the moment a request arrives. The record of writes alone would
            // not show that every request fell between the two of them.
            pin18_at_requests->push_back(fake::pin(protocol::bench_output_pin));
        });
        const session s = run_program(c.input);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.after_menu(), square_lines());
        const auto expected = expect("sleep:1000 " + repeat(c.side, 4) + "sleep:1000", 0);
        EXPECT_EQ(fake::sent(), expected.sent);
        EXPECT_EQ(fake::sleeps(), expected.sleeps);
        // One sample for each frame sent, all of them 1.
        EXPECT_EQ(*pin18_at_requests, std::vector<int>(expected.sent.size(), 1));
        // Only writes are kept, as the record also holds the calls made while opening. What
        // remains must be one rise and one fall, in that order.
        std::vector<fake::pin_call> writes;
        for (const auto& p : fake::pin_calls()) {
            if (p.op == fake::pin_op::write) {
                writes.push_back(p);
            }
        }
        EXPECT_EQ(writes, (std::vector<fake::pin_call>{
                              {fake::pin_op::write, protocol::bench_output_pin, 1},
                              {fake::pin_op::write, protocol::bench_output_pin, 0}}));
        // 1,000 ms before the first side, four sides of 9,000 ms and 1,000 ms after the last make
        // 38,000 ms.
        EXPECT_EQ(fake::now_us(), 38'000 * ms);
    }
}

struct button_case {
    const char* name;
    std::vector<std::pair<long long, std::array<int, 3>>> levels;  // decide, left, right from then
    std::vector<printed_line> lines;
};

// Takes the levels in the order they are printed, with left first, while `button_case` stores
// decide first. The stored {1, 0, 0} is therefore `levels_line(0, 1, 0, ...)`.
printed_line levels_line(int left, int decide, int right, long at) {
    return {"左：" + std::to_string(left) + ", 決定：" + std::to_string(decide) + ", 右：" +
                std::to_string(right) + "\n",
            at};
}

// A level of 0 is a held button. Readings start at 1,000 ms and repeat every 100 ms, and the break
// line follows 100 ms after the first reading of three zeros. A change at 1,450 ms is thus seen at
// 1,500 ms and ends the test at 1,600 ms.
TEST_F(benchcheck, button_test_prints_every_reading_until_all_are_held) {
    const printed_line hint{"全押しでbreak\n", 0};
    const button_case cases[] = {
        {"all held from the start",
         {{0, {0, 0, 0}}},
         {hint, levels_line(0, 0, 0, 1'000 * ms), {"break\n", 1'100 * ms}}},
        {"right held, then all",
         {{0, {1, 1, 0}}, {1'450 * ms, {0, 0, 0}}},
         {hint,
          levels_line(1, 1, 0, 1'000 * ms),
          levels_line(1, 1, 0, 1'100 * ms),
          levels_line(1, 1, 0, 1'200 * ms),
          levels_line(1, 1, 0, 1'300 * ms),
          levels_line(1, 1, 0, 1'400 * ms),
          levels_line(0, 0, 0, 1'500 * ms),
          {"break\n", 1'600 * ms}}},
        {"two held is not all",
         {{0, {0, 0, 1}},
          {1'050 * ms, {1, 0, 0}},
          {1'150 * ms, {0, 1, 0}},
          {1'250 * ms, {0, 0, 0}}},
         {hint,
          levels_line(0, 0, 1, 1'000 * ms),
          levels_line(0, 1, 0, 1'100 * ms),
          levels_line(1, 0, 0, 1'200 * ms),
          levels_line(0, 0, 0, 1'300 * ms),
          {"break\n", 1'400 * ms}}},
        {"held during the first second only",
         {{0, {0, 0, 0}}, {900 * ms, {1, 1, 1}}, {1'150 * ms, {0, 0, 0}}},
         {hint,
          levels_line(1, 1, 1, 1'000 * ms),
          levels_line(1, 1, 1, 1'100 * ms),
          levels_line(0, 0, 0, 1'200 * ms),
          {"break\n", 1'300 * ms}}},
    };
    for (const button_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The whole schedule is laid down before the run, since the program does not return to the
        // test between two readings.
        for (const auto& [at, l] : c.levels) {
            fake::set_pin_at(at, protocol::decide_pin, l[0]);
            fake::set_pin_at(at, protocol::left_pin, l[1]);
            fake::set_pin_at(at, protocol::right_pin, l[2]);
        }
        const session s = run_program("2\n");
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.after_menu(), c.lines);
        EXPECT_TRUE(fake::sent().empty());
        // The clock stands where the last line was printed: no sleep follows the break.
        EXPECT_EQ(fake::now_us(), c.lines.back().probe);
    }
}

struct request_case {
    const char* input;
    std::vector<std::string> prompts;  // after the menu
    std::string script;
};

// The numbers go out as 16-bit words, so 40000 arrives as 40000 - 65536 = -25536 and -40000 as
// 25536. The line and the marker take no typed number and are switched off after 3 s.
TEST_F(benchcheck, hand_test_sends_one_typed_request_and_ends) {
    const std::string sub = "str:1 rot:2 line:3 marker:4";
    const request_case cases[] = {
        {"3\n1\n25\n-40\n", {sub, "speed? [cm/s]", "dist? [cm]"}, "str:25,-40"},
        {"3\n2\n45\n-90\n", {sub, "speed? [deg/s]", "angle? [deg]"}, "turn:45,-90"},
        {"3\n3\n", {sub}, "line:80 sleep:3000 line:0"},
        {"3\n4\n", {sub}, "marker:80 sleep:3000 marker:0"},
        {"3\n1\n40000\n-40000\n", {sub, "speed? [cm/s]", "dist? [cm]"}, "str:-25536,25536"},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        SetUp();
        // Would report the motion forever: the hand test must not wait for it.
        fake::set_peer([](arduino_message m, long long now) {
            if (m.code == request_runmode_query) {
                fake::rx_push(arduino_message{request_straight, 30, 0}, now + 1'000);
            }
        });
        const session s = run_program(c.input);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.after_menu(), untimed(c.prompts));
        // No script here contains the placeholder `s`, so the 0 given as the speed is not used.
        const auto expected = expect(c.script, 0);
        EXPECT_EQ(fake::sent(), expected.sent);
        // The two motion scripts contain no sleep, so a program that waited for its motion would
        // fail on this list.
        EXPECT_EQ(fake::sleeps(), expected.sleeps);
    }
}

// The test courses at a typed speed `s`, against a controller that ends each motion on a report
// of another speed, which the courses must not take up.
const std::string course_v2 = "line:20 str:s,50 wait line:0";
// One opening straight, seven motions in each of the four rounds and three closing ones make 32
// motions. Those written with 20 keep that speed whatever is typed; only `s` is replaced.
const std::string course_v3 =
    "str:s,90 wait " +
    repeat(
        "str:s,90 wait str:20,20 wait turn:s,88 wait str:20,-20 wait str:s,60 wait "
        "marker:91 sleep:3000 str:s,-10 wait str:20,10 wait",
        4) +
    "str:s,30 wait turn:s,88 wait str:s,75 wait";
const std::string course_v4 =
    "line:20 str:s,50 wait line:0 turn:s,97 wait str:20,-20 wait line:20 str:s,50 wait line:0";

// The typed speed is cut to 16 bits like the other arguments: 70000 - 65536 = 4464. A negative
// speed goes out as typed.
TEST_F(benchcheck, test_courses_wait_for_each_motion_at_the_typed_speed) {
    const struct {
        const char* input;
        const std::string& script;
        std::int16_t typed;
    } cases[] = {
        {"4\n35\n", course_v2, 35},   {"5\n35\n", course_v3, 35},      {"6\n35\n", course_v4, 35},
        {"6\n-15\n", course_v4, -15}, {"4\n70000\n", course_v2, 4464},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        SetUp();
        // 25 differs from every typed speed in the cases, so a course that adopted the reported
        // speed would send frames that don't match.
        motion_script::install_motion_peer(25);
        const session s = run_program(c.input);
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.after_menu(), untimed({"speed?"}));
        const auto expected = expect(c.script, c.typed);
        EXPECT_EQ(fake::sent(), expected.sent);
        EXPECT_EQ(fake::sleeps(), expected.sleeps);
    }
}

TEST_F(benchcheck, test_course_v3_has_thirty_two_motions_and_four_markers) {
    motion_script::install_motion_peer(25);
    run_program("5\n40\n");
    int motions = 0;
    int markers = 0;
    int queries = 0;
    for (const auto& m : fake::sent()) {
        // The comparison adds 1 or 0, so straights and turns share one count.
        motions += m.message.code == request_straight || m.message.code == request_turn;
        markers += m.message.code == request_marker;
        queries += m.message.code == request_runmode_query;
    }
    EXPECT_EQ(motions, 32);
    EXPECT_EQ(markers, 4);
    // Each motion is waited for with two queries against this peer, 64 in all. The number depends
    // on the peer as much as on the course.
    EXPECT_EQ(queries, 2 * motions);
}

// Read in pieces, this line would choose test course v2 and run it at 35 cm/s.
TEST_F(benchcheck, a_long_line_at_the_menu_holds_no_choice) {
    motion_script::install_motion_peer(25);
    // The 4 and the spaces make 255 characters, just what `fgets` puts into a buffer of 256 bytes,
    // so 35 would come out as a line of its own. The valid lines behind it must stay without
    // effect too: the long line ends the run.
    const session s = run_program("4" + std::string(254, ' ') + "35\n4\n35\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.after_menu(), std::vector<printed_line>{});
    EXPECT_TRUE(fake::sent().empty());
}

}  // namespace
