// robotsim's command line, the button scenario, the keys of the interactive panel and the
// faults put on replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "model/buttons.h"
#include "model/faults.h"
#include "platform/sim_folder.h"
#include "protocol/gpio_pins.h"
#include "run/options.h"
#include "run/panel.h"
#include "run/signals.h"

namespace {

// Checks how robotsim turns text into settings, and what its buttons, key panel and reply faults
// do with them. Option tests go through parse, which puts the program name in front as argv[0] and
// gets back options, a help flag or an error text. Button tests follow a scenario into timed
// button sets, and a set into the pin characters of a file. key_panel and reply_faults keep state
// from call to call, so the order of presses and plans matters there.
parsed_options parse(std::vector<const char*> args) {
    args.insert(args.begin(), "robotsim");
    return parse_options(static_cast<int>(args.size()), args.data());
}

TEST(options, every_option_is_read) {
    // Both ways to give a value are mixed here: as the next argument (--speed-up 10) and after an
    // equals sign (--svg=c.svg). Past the -- the rest is the command, so -x goes to the program
    // and is not read as an option.
    const parsed_options p = parse({"--speed-up",
                                    "10",
                                    "--svg=c.svg",
                                    "--trace",
                                    "t.txt",
                                    "--battery",
                                    "845,798",
                                    "--drain",
                                    "3.5",
                                    "--report-speed",
                                    "25",
                                    "--buttons",
                                    "1:decide 2:none",
                                    "--noise",
                                    "0.5",
                                    "--drop-replies=0.25",
                                    "--late-replies",
                                    "80",
                                    "--unplug-at",
                                    "9",
                                    "--seed",
                                    "7",
                                    "--virtual-time",
                                    "--",
                                    "build/sim/autocourse",
                                    "-x"});
    // This has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(p.options) << p.error;
    const robotsim_options& o = *p.options;
    EXPECT_EQ(o.controller.speed_up, 10);
    EXPECT_EQ(o.svg_file, "c.svg");
    EXPECT_EQ(o.trace_file, "t.txt");
    EXPECT_EQ(o.controller.battery.first, 845);
    EXPECT_EQ(o.controller.battery.second, 798);
    // A number after --drain selects at_time and is kept as the time, here 3.5.
    EXPECT_EQ(o.controller.battery.when, battery_rule::drain::at_time);
    EXPECT_EQ(o.controller.battery.at, 3.5);
    EXPECT_EQ(o.controller.report_speed, 25);
    EXPECT_EQ(o.buttons.size(), 2u);
    EXPECT_EQ(o.faults.noise, 0.5);
    EXPECT_EQ(o.faults.drop, 0.25);
    EXPECT_EQ(o.faults.late_ms, 80);
    EXPECT_EQ(o.unplug_at, 9);
    EXPECT_EQ(o.faults.seed, 7u);
    EXPECT_TRUE(o.virtual_time);
    EXPECT_EQ(o.command, (std::vector<std::string>{"build/sim/autocourse", "-x"}));
}

TEST(options, defaults_and_the_program_without_a_separator) {
    // The first word that is neither an option nor an option's value starts the command.
    // --speed-up comes after it and so belongs to buttondrive: it needs no value, and robotsim's
    // own speed_up stays 1.
    const parsed_options p = parse({"--keys", "build/sim/buttondrive", "--speed-up"});
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_TRUE(p.options->keys);
    EXPECT_EQ(p.options->controller.speed_up, 1);
    EXPECT_EQ(p.options->controller.battery.when, battery_rule::drain::at_course_end);
    EXPECT_EQ(p.options->controller.battery.first, 840);
    EXPECT_FALSE(p.options->controller.report_speed);
    EXPECT_TRUE(p.options->svg_file.empty());
    EXPECT_FALSE(p.options->virtual_time);
    EXPECT_EQ(p.options->command,
              (std::vector<std::string>{"build/sim/buttondrive", "--speed-up"}));
}

TEST(options, the_page_and_its_port) {
    const parsed_options plain = parse({"--view", "p"});
    ASSERT_TRUE(plain.options) << plain.error;
    EXPECT_TRUE(plain.options->view);
    EXPECT_EQ(plain.options->port, 8080);
    EXPECT_FALSE(parse({"p"}).options->view);
    // Port 0 is accepted, by custom a request for whichever port is free. --port comes before
    // --view here, so whether the two go together can be judged only once both have been read.
    const parsed_options any = parse({"--port", "0", "--view", "--", "p"});
    ASSERT_TRUE(any.options) << any.error;
    EXPECT_EQ(any.options->port, 0);
    // 65535 is the highest TCP port; the refused cases below try 65536.
    EXPECT_EQ(parse({"--view", "--port=65535", "p"}).options->port, 65535);
}

// The words select a rule that needs no time, and end gives the same rule as leaving the option
// out.
TEST(options, drain_words) {
    EXPECT_EQ(parse({"--drain", "never", "p"}).options->controller.battery.when,
              battery_rule::drain::never);
    EXPECT_EQ(parse({"--drain", "end", "p"}).options->controller.battery.when,
              battery_rule::drain::at_course_end);
}

// The parameter is an argument list without the program name, which parse adds.
class bad_command_line : public testing::TestWithParam<std::vector<const char*>> {};

// A refusal is told from a request for help by the help flag, and it must bring a text to show.
TEST_P(bad_command_line, is_refused_with_a_reason) {
    const parsed_options p = parse(GetParam());
    EXPECT_FALSE(p.options);
    EXPECT_FALSE(p.help);
    EXPECT_FALSE(p.error.empty());
}

// The cases cover a missing program, values out of range (0, 1.5, 65536), values that do not read
// (fast, soon), a value given to a plain flag (--keys=1), an unknown option, --port without
// --view, and options that exclude each other. The trailing p names a program, so that a missing
// one cannot be the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    cases, bad_command_line,
    testing::Values(std::vector<const char*>{}, std::vector<const char*>{"--speed-up", "10"},
                    std::vector<const char*>{"--speed-up", "0", "p"},
                    std::vector<const char*>{"--speed-up", "fast", "p"},
                    std::vector<const char*>{"--battery", "840", "p"},
                    std::vector<const char*>{"--battery", "840,40000", "p"},
                    std::vector<const char*>{"--drain", "soon", "p"},
                    std::vector<const char*>{"--noise", "1.5", "p"},
                    std::vector<const char*>{"--late-replies", "-1", "p"},
                    std::vector<const char*>{"--buttons", "1.0:middle", "p"},
                    std::vector<const char*>{"--keys=1", "p"},
                    std::vector<const char*>{"--keys", "--buttons", "1:all", "p"},
                    std::vector<const char*>{"--view=yes", "p"},
                    std::vector<const char*>{"--port", "8080", "p"},
                    std::vector<const char*>{"--view", "--port", "65536", "p"},
                    std::vector<const char*>{"--view", "--port", "-1", "p"},
                    std::vector<const char*>{"--view", "--port", "web", "p"},
                    std::vector<const char*>{"--colour", "p"}, std::vector<const char*>{"--svg"},
                    // The firmware keeps its own time and makes its own replies.
                    std::vector<const char*>{"--firmware", "f.elf", "--speed-up", "4", "p"},
                    std::vector<const char*>{"--report-speed", "5", "--firmware", "f.elf", "p"},
                    std::vector<const char*>{"--firmware=", "p"},
                    // Virtual time waits for nobody: not for a person at the keys or the page.
                    std::vector<const char*>{"--virtual-time", "--keys", "p"},
                    std::vector<const char*>{"--view", "--virtual-time", "p"},
                    std::vector<const char*>{"--virtual-time=1", "p"}));

// --firmware excludes --speed-up and --report-speed, but battery and fault settings must still
// pass through beside it.
TEST(options, the_firmware_goes_with_the_battery_and_the_faults) {
    const parsed_options p = parse(
        {"--firmware", "fw.elf", "--battery", "800,790", "--drain", "20", "--noise", "0.1", "p"});
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_EQ(p.options->firmware, "fw.elf");
    EXPECT_EQ(p.options->controller.battery.second, 790);
    EXPECT_EQ(p.options->faults.noise, 0.1);
}

TEST(options, help_names_every_option) {
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_TRUE(parse({"-h", "p"}).help);
    // This list is kept by hand: a new option is covered only once it is added here.
    for (const char* name :
         {"--speed-up", "--svg", "--trace", "--battery", "--drain", "--report-speed", "--buttons",
          "--keys", "--noise", "--drop-replies", "--late-replies", "--unplug-at", "--seed",
          "--firmware", "--view", "--port", "--virtual-time", "--help"}) {
        EXPECT_NE(std::string(usage_text).find(name), std::string::npos) << name;
    }
}

// The help names every signal that robotsim passes on to the program, and so no fewer.
TEST(options, help_names_every_signal_passed_on) {
    // sigabbrev_np, a GNU extension, gives the name without its prefix, INT for SIGINT, so SIG is
    // put in front. A signal added to relayed_signals fails here until the help names it.
    for (const int sig : relayed_signals) {
        const std::string name = std::string("SIG") + sigabbrev_np(sig);
        EXPECT_NE(std::string(usage_text).find(name), std::string::npos) << name;
    }
}

TEST(buttons, scenario_steps_in_time_order) {
    // The steps are out of order and one gap is two spaces wide. Sorting by time puts the step at
    // 3.0 third, at index 2.
    const auto steps = parse_buttons("3.0:decide+right 1.0:decide  2.5:none 4:all 5:left+right");
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 5u);
    EXPECT_EQ((*steps)[0].at, 1.0);
    // The set's members stand in the order decide, left, right.
    EXPECT_EQ((*steps)[0].held, (button_set{true, false, false}));
    EXPECT_EQ((*steps)[1].held, button_set{});
    EXPECT_EQ((*steps)[2].held, (button_set{true, false, true}));
    EXPECT_EQ((*steps)[3].held, (button_set{true, true, true}));
    EXPECT_EQ(button_names((*steps)[4].held), "left+right");
    EXPECT_EQ(button_names({}), "none");
}

TEST(buttons, scenarios_that_do_not_read) {
    // The standard number conversions read inf as a number, so a step's time must also be checked
    // to be finite.
    for (const char* text : {"1.0", "1.0:", ":decide", "x:decide", "-1:decide", "1:decide+",
                             "1:decide,2:none", "inf:all"}) {
        EXPECT_FALSE(parse_buttons(text)) << text;
    }
    // An empty text is a valid scenario without steps, not a failure.
    EXPECT_EQ(parse_buttons("")->size(), 0u);
}

TEST(buttons, pressed_pins_read_zero_in_the_gpio_file) {
    // mkstemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/robotsim-gpio-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string released(sim_folder::gpio_pins, sim_folder::high);
    // This leaves the file offset at 64. write_buttons must therefore place its characters by pin,
    // and the reads below use pread from 0.
    ASSERT_EQ(write(fd, released.data(), released.size()), 64);
    ASSERT_TRUE(write_buttons(fd, {true, false, true}));
    std::string now(sim_folder::gpio_pins, '?');
    ASSERT_EQ(pread(fd, now.data(), now.size(), 0), 64);
    std::string expected = released;
    expected[protocol::decide_pin] = sim_folder::low;
    expected[protocol::right_pin] = sim_folder::low;
    // Comparing all 64 characters also shows that the other pins, left among them, were not
    // touched.
    EXPECT_EQ(now, expected);
    // An empty set must write the released level back, not just skip the pins.
    ASSERT_TRUE(write_buttons(fd, {}));
    ASSERT_EQ(pread(fd, now.data(), now.size(), 0), 64);
    EXPECT_EQ(now, released);
    close(fd);
    unlink(name);
}

TEST(keys, toggles_and_chords_set_the_buttons_held) {
    key_panel panel;
    EXPECT_EQ(panel.press('s').held, (button_set{true, false, false}));
    EXPECT_EQ(panel.press('d').held, (button_set{true, false, true}));
    EXPECT_EQ(panel.press('s').held, (button_set{false, false, true}));
    EXPECT_EQ(panel.press('a').held, (button_set{false, true, true}));
    // Up to here s, d and a each toggled one button; the space lets go of them all.
    EXPECT_EQ(panel.press(' ').held, button_set{});
    EXPECT_EQ(panel.press('w').held, (button_set{true, false, false}));
    EXPECT_EQ(panel.press('x').held, (button_set{true, false, true}));
    // Chord keys replace the set: right was held after x and is gone after e.
    EXPECT_EQ(panel.press('e').held, (button_set{true, true, false}));
    EXPECT_EQ(panel.press('q').held, (button_set{true, true, true}));
    // An unbound key gives no set at all, unlike the space, which gives an empty one.
    EXPECT_FALSE(panel.press('z').held);
}

TEST(keys, a_typed_line_goes_to_the_program_on_enter) {
    key_panel panel;
    std::string sent;
    // The literal is split before the 5 because a hex escape takes in all the hex digits that
    // follow, and \x7f5 would be one character.
    for (char key : std::string("-3x0\x7f") + "5\n") {
        const key_effect effect = panel.press(key);
        sent += effect.to_program;
        EXPECT_FALSE(effect.end_of_input);
    }
    EXPECT_EQ(sent, "-35\n") << "x is not typed, Backspace takes back the 0";
    // This is Ctrl-D, pressed when the line is empty again after Enter.
    const key_effect end = panel.press('\x04');
    EXPECT_TRUE(end.end_of_input);
}

TEST(faults, none_by_default) {
    reply_faults faults({});
    for (int i = 0; i < 100; ++i) {
        const reply_plan plan = faults.plan(1.0);
        EXPECT_FALSE(plan.dropped);
        EXPECT_TRUE(plan.noise.empty());
        EXPECT_EQ(plan.due, 1.0);
    }
}

TEST(faults, certain_faults_always_happen) {
    // The values are the chance of noise, the chance of a drop, the delay in ms and the seed.
    reply_faults drop({0, 1, 0, 1});
    EXPECT_TRUE(drop.plan(0).dropped);
    reply_faults noise({1, 0, 80, 1});
    for (int i = 0; i < 50; ++i) {
        const reply_plan plan = noise.plan(2.0);
        EXPECT_FALSE(plan.dropped);
        // The 80 ms are added to the time given: 2.0 + 0.080 = 2.08.
        EXPECT_DOUBLE_EQ(plan.due, 2.08);
        ASSERT_FALSE(plan.noise.empty());
        EXPECT_LE(plan.noise.size(), 4u);
        for (std::uint8_t b : plan.noise) {
            EXPECT_EQ(b & 0x80, 0) << "noise never carries a start mark";
        }
    }
}

TEST(faults, a_seed_repeats_its_run_and_chances_come_out_near_their_rate) {
    // Equal seeds must give equal plans draw for draw, so both objects are asked equally often.
    reply_faults a({0.5, 0.3, 0, 42});
    reply_faults b({0.5, 0.3, 0, 42});
    int dropped = 0;
    std::set<std::size_t> noise_lengths;
    for (int i = 0; i < 2000; ++i) {
        const reply_plan pa = a.plan(0);
        const reply_plan pb = b.plan(0);
        EXPECT_EQ(pa.dropped, pb.dropped);
        EXPECT_EQ(pa.noise, pb.noise);
        dropped += pa.dropped ? 1 : 0;
        noise_lengths.insert(pa.noise.size());
    }
    // At a chance of 0.3, 2000 plans drop about 600, with a standard deviation near 20 (the root
    // of 2000 * 0.3 * 0.7 = 420). The bounds lie 150 to either side, about seven deviations.
    EXPECT_GT(dropped, 450);
    EXPECT_LT(dropped, 750);
    // Length 0 comes from plans without noise; the others show that the whole range from 1 to 4 is
    // drawn.
    EXPECT_EQ(noise_lengths, (std::set<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
