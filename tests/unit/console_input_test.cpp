// Bad console input at every prompt of benchcheck and buttondrive, run in-process on the fake
// platform: each kind of bad line at each prompt, with the exact requests that follow, the exit
// status, and guards that turn a hang or a spin into a failure. A number that was never read must
// not reach the controller, nor a piece of a line too long for the buffer, nor a number beyond int
// (held at a limit, or cut to its low bits, it would go out as a value nobody typed).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "protocol/gpio_pins.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/benchcheck_entry.h"
#include "tests/unit/fixtures/motion_script.h"
#include "tests/unit/fixtures/program_session.h"

int buttondrive_main();

namespace {

using motion_script::expect;
using motion_script::repeat;

enum class reads_as { no_number, end };

struct bad_line {
    const char* name;
    std::string text;  // with its newline
    reads_as kind;
};

// Longer than the 255 characters a read takes: in pieces, each would give a number of its own.
const std::string long_digits = std::string(255, '9') + std::string(43, '0') + "42";
const std::string long_blanks = std::string(254, ' ') + "100";

const bad_line bad_lines[] = {
    {"empty line", "\n", reads_as::no_number},
    {"abc", "abc\n", reads_as::no_number},
    {"--5", "--5\n", reads_as::no_number},
    {"' + 3'", " + 3\n", reads_as::no_number},
    {"just beyond int", "2147483648\n", reads_as::no_number},
    {"just below int", "-2147483649\n", reads_as::no_number},
    {"beyond int", "99999999999\n", reads_as::no_number},
    {"below int", "-99999999999\n", reads_as::no_number},
    {"beyond long", "99999999999999999999\n", reads_as::no_number},
    {"below long", "-99999999999999999999\n", reads_as::no_number},
    {"300 digits", long_digits + "\n", reads_as::no_number},
    {"254 blanks, then 100", long_blanks + "\n", reads_as::no_number},
    {"300 letters", std::string(300, 'x') + "\n", reads_as::no_number},
    {"end of input", "", reads_as::end},
};

// The requests that a session sends, as a motion script, and whether it ends on "break".
struct outcome {
    outcome(const char* s) : script(s) {}
    outcome(std::string s, bool breaks = false) : script(std::move(s)), ends_on_break(breaks) {}
    std::string script;
    bool ends_on_break = false;
};

// One prompt: the input that leads to it, the good lines after the bad one (which the program
// must not take in the bad one's place), and what follows each kind of bad line.
struct prompt_case {
    const char* prompt;
    std::string before;
    std::string after;
    outcome no_number;
    outcome end;

    std::string input(const bad_line& line) const {
        return line.kind == reads_as::end ? before : before + line.text + after;
    }

    const outcome& after_line(reads_as kind) const {
        return kind == reads_as::end ? end : no_number;
    }
};

// A program that spins without sleeping fails after a generous wall-clock time, or once it has
// printed far more lines than any session here.
constexpr spin_limits spin_guard{std::chrono::seconds(60), 10'000};

class console_input : public ::testing::Test {
  protected:
    void SetUp() override { reset_for_benchcheck(); }
};

const std::string undrawn_square =
    "sleep:1000 " +
    repeat("str:30,100 sleep:4000 line:0 marker:95 sleep:3500 turn:90,90 sleep:1500", 4) +
    "sleep:1000";

// Far beyond the longest session here (the square course, 38 s).
constexpr long long bench_runaway_us = 3'600'000'000;

TEST_F(console_input, benchcheck_sends_only_what_was_read_and_ends_with_zero) {
    const prompt_case prompts[] = {
        {"menu", "", "4\n30\n", "", ""},
        // A line without a number leaves the answer at 0: the course runs without drawing.
        {"line drawing", "1\n", "1\n", undrawn_square, undrawn_square},
        {"hand test sub-choice", "3\n", "1\n25\n-40\n", "", ""},
        {"straight speed", "3\n1\n", "-40\n", "", ""},
        {"straight distance", "3\n1\n25\n", "-40\n", "", ""},
        {"turn speed", "3\n2\n", "-90\n", "", ""},
        {"turn angle", "3\n2\n45\n", "-90\n", "", ""},
        {"test course v2 speed", "4\n", "35\n", "", ""},
        {"test course v3 speed", "5\n", "35\n", "", ""},
        {"test course v4 speed", "6\n", "35\n", "", ""},
    };
    for (const prompt_case& p : prompts) {
        for (const bad_line& line : bad_lines) {
            SCOPED_TRACE(testing::Message() << p.prompt << ": " << line.name);
            SetUp();
            motion_script::install_motion_peer(25);
            const program_session s =
                run_session(benchcheck_main, p.input(line), bench_runaway_us, spin_guard);
            EXPECT_EQ(s.status, 0);
            const auto expected = expect(p.after_line(line.kind).script, 0);
            EXPECT_EQ(fake::sent(), expected.sent);
            EXPECT_EQ(fake::sleeps(), expected.sleeps);
        }
    }
}

// buttondrive's sessions below all hold the buttons in the same order, one reading a poll: decide
// (forward), left (left turn), all three (stop, then the speed prompts), decide, left, all three,
// none (stop), all three, and all three from then on. So each motion shows the speed then in
// force, and a session that has not ended by the third set of prompts is stopped by the guard.
constexpr long long poll_us = 100'000;
constexpr long long drive_runaway_us = 1000 * poll_us;

void hold_buttons_in_turn() {
    const int levels[][3] = {{0, 1, 1}, {1, 0, 1}, {0, 0, 0}, {0, 1, 1},
                             {1, 0, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}};
    long long at = 0;
    for (const auto& l : levels) {
        fake::set_pin_at(at, protocol::decide_pin, l[0]);
        fake::set_pin_at(at, protocol::left_pin, l[1]);
        fake::set_pin_at(at, protocol::right_pin, l[2]);
        // Halfway between two polls, so that each poll sees one reading.
        at = at == 0 ? poll_us / 2 : at + poll_us;
    }
}

// The requests of consecutive polls, one entry a poll, with the 100 ms pause between polls.
std::string polls(const std::vector<std::string>& sent) {
    std::string script;
    for (const std::string& poll : sent) {
        script += (script.empty() ? "" : " sleep:100 ") + poll;
    }
    return script;
}

std::string fwd(int v) {
    return "str:" + std::to_string(v) + ",30000";
}
std::string left(int v) {
    return "turn:" + std::to_string(v) + ",-40000";
}
const std::string stop = "stop line:0";
outcome then_break(std::string script) {
    return {std::move(script), true};
}

TEST_F(console_input, buttondrive_drives_only_with_speeds_that_were_read_and_ends_at_rest) {
    const prompt_case prompts[] = {
        // The first prompts ask again until a number comes.
        {"first str_speed", "", "30\n20\n0\n0\n", then_break(polls({fwd(30), left(20), stop})),
         stop},
        {"first rot_speed", "30\n", "20\n0\n0\n", then_break(polls({fwd(30), left(20), stop})),
         stop},
        // Later prompts keep the speed typed before.
        {"later str_speed", "30\n20\n", "9\n0\n0\n",
         then_break(polls({fwd(30), left(20), stop, fwd(30), left(9), stop})),
         polls({fwd(30), left(20), stop})},
        {"later rot_speed", "30\n20\n7\n", "0\n0\n",
         then_break(polls({fwd(30), left(20), stop, fwd(7), left(20), stop})),
         polls({fwd(30), left(20), stop})},
    };
    for (const prompt_case& p : prompts) {
        for (const bad_line& line : bad_lines) {
            SCOPED_TRACE(testing::Message() << p.prompt << ": " << line.name);
            SetUp();
            hold_buttons_in_turn();
            const program_session s =
                run_session(buttondrive_main, p.input(line), drive_runaway_us, spin_guard);
            EXPECT_EQ(s.status, 0);
            const outcome& o = p.after_line(line.kind);
            const auto expected = expect(o.script, 0);
            EXPECT_EQ(fake::sent(), expected.sent);
            EXPECT_EQ(fake::sleeps(), expected.sleeps);
            ASSERT_FALSE(s.lines.empty());
            EXPECT_EQ(s.lines.back().text == "break\n", o.ends_on_break);
        }
    }
}

}  // namespace
