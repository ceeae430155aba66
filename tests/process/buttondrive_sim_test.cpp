// buttondrive under robotsim: a session of presses from a scenario (in virtual time), the same
// from the keyboard of a terminal, a cable pulled in the middle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/process/live_sim.h"

namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;

const std::vector<std::string> session_lines = {"Arduino opened",
                                                "GPIO opened",
                                                "決定＋右でバック,全押しでbreak",
                                                "str_speed? [cm/s]",
                                                "rot_speed? [deg]",
                                                "str_speed? [cm/s]",
                                                "rot_speed? [deg]",
                                                "break"};

process_options typed(const std::string& text) {
    process_options options;
    options.input = {{milliseconds(0), text}};
    return options;
}

TEST(buttondrive, a_session_of_presses_ends_on_all_three_and_zero_speeds) {
    const sim_run run =
        run_sim({"--virtual-time", "--buttons", "1.0:decide 2.0:none 3.0:left 3.5:none 4.5:all"},
                BUTTONDRIVE, typed("30\n45\n0\n0\n"));
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.out << run.process.err;
    EXPECT_EQ(run.out, session_lines);
    EXPECT_THAT(requests_of(run.trace),
                ElementsAre("straight 30 cm/s 30000 cm", "stop", "line 0",
                            "turn 45 deg/s 25536 deg", "stop", "line 0", "stop", "line 0"));
    // About 1 s forward at 30 cm/s and 0.5 s to the left at 45 deg/s, give or take the polls.
    const pose_reading end = end_pose(run.svg);
    EXPECT_NEAR(end.x, 30, 12);
    EXPECT_NEAR(end.y, 0, 1e-6);
    EXPECT_NEAR(end.heading, 22.5, 15);
    // In virtual time exactly: the buttons are polled every 0.1 s, so a poll falls on each
    // change's moment, and the change, due at that moment too, goes first: each press is seen at
    // its moment, 1.0 s forward and 0.5 s to the left. The wheels' ramps and the segments kept
    // after a stop take the run 27.0 cm to the stop and 4.4 cm beyond it (the way down after the
    // stop is longer than what the way up cost), and the turn to 23.2 deg.
    EXPECT_EQ(svg_xml(run.svg).legend("end:"), "end: x 31.4 cm, y 0.0 cm, heading 23.2 deg");
}

// A person types each key after seeing what the last one did: so does the test, however long
// the program and robotsim take on a busy machine.
TEST(buttondrive, keys_on_a_terminal_hold_the_buttons) {
    live_sim sim({"--keys"}, BUTTONDRIVE, "", live_sim::start::on_terminal);
    // The program asks once robotsim has its terminal's keys.
    ASSERT_TRUE(sim.wait_for_out("str_speed? [cm/s]")) << sim.err();
    sim.type("30\n45\n");
    sim.type("w");
    ASSERT_TRUE(sim.wait_for_requests(1)) << sim.err();
    sim.type(" ");
    ASSERT_TRUE(sim.wait_for_requests(3)) << sim.err();
    sim.type("q");
    ASSERT_TRUE(sim.wait_for_requests(5)) << sim.err();
    sim.type("0\n0\n");
    const std::optional<int> status = sim.wait_end(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(status) << sim.err();
    EXPECT_EQ(sim.out(), session_lines);
    EXPECT_THAT(requests_of(sim.trace()),
                ElementsAre("straight 30 cm/s 30000 cm", "stop", "line 0", "stop", "line 0"));
    EXPECT_THAT(sim.err(), testing::HasSubstr("robotsim: held: decide\n"));
    EXPECT_THAT(sim.err(), testing::HasSubstr("robotsim: held: decide+left+right\n"));
}

TEST(buttondrive, a_pulled_cable_leaves_the_program_running_blind_to_its_end) {
    // Late enough that the program has opened its link first, even on a slow, loaded machine.
    const sim_run run = run_sim({"--unplug-at", "2", "--buttons", "3:decide 4:all"}, BUTTONDRIVE,
                                typed("30\n45\n0\n0\n"));
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.out << run.process.err;
    EXPECT_EQ(run.out, session_lines);
    const auto unplugged = std::find_if(run.trace.begin(), run.trace.end(), [](const auto& e) {
        return e.meaning.rfind("unplugged", 0) == 0;
    });
    ASSERT_NE(unplugged, run.trace.end());
    EXPECT_TRUE(requests_of(std::vector<trace_entry>(unplugged, run.trace.end())).empty())
        << "nothing reaches the controller after the cable is pulled";
}

}  // namespace
