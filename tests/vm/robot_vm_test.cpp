// The robot as shipped, on the emulated robot that tests/vm/run has booted: the installed robot
// build of each program in the arm64 machine, its port the machine's UART, and at the far end
// the firmware of the .deb on the emulated board, under robotsim in real time, which logs every
// frame both ways and counts the wheels' step pulses. Each scenario runs beside the same one
// against robotsim's model in virtual time, and the two must agree: the same requests in the
// same order, the same marks and lines drawn; where every motion runs to its end, the pulses of
// each wheel are what the requests ask and the two end poses are one; where held buttons time
// the motions, the steps follow the frames' own times.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char* vm_dir() {
    const char* dir = std::getenv("ROBOT_VM_DIR");
    return dir != nullptr ? dir : "";
}

// The firmware of the .deb, as tests/vm/run found it in the cross build.
std::string vm_firmware_elf() {
    return std::string(vm_dir()) + "/firmware.elf";
}

}  // namespace

// The board's helpers take the firmware by this name.
#define FIRMWARE_ELF vm_firmware_elf()
#include "firmware/config.h"
#include "tests/board/firmware_runs.h"

namespace {

struct scenario {
    std::string program;             // its name, as installed in the machine and built in sim/
    std::vector<std::string> steps;  // the bridge's steps in the machine, after "run"
    std::string typed;               // what the model's run is given on standard input
    std::vector<std::string> model_flags = {};
};

struct machine_and_model {
    sim_run machine;
    sim_run model;
};

std::string sim_program(const std::string& name) {
    if (name == "benchcheck") {
        return BENCHCHECK;
    }
    return name == "buttondrive" ? BUTTONDRIVE : AUTOCOURSE;
}

machine_and_model run_both_ways(const scenario& s) {
    auto model = std::async(std::launch::async, [&] {
        std::vector<std::string> flags = {"--virtual-time"};
        flags.insert(flags.end(), s.model_flags.begin(), s.model_flags.end());
        return run_sim(flags, sim_program(s.program), typed(s.typed));
    });
    std::vector<std::string> bridge = {VM_BRIDGE, "run /usr/bin/" + s.program};
    bridge.insert(bridge.end(), s.steps.begin(), s.steps.end());
    process_options options;
    options.limit = std::chrono::seconds(300);
    sim_run machine = run_sim({"--firmware", vm_firmware_elf()}, bridge, options);
    return {std::move(machine), model.get()};
}

std::string legend(const sim_run& run, const std::string& label) {
    return svg_xml(run.svg).legend(label);
}

double drawn_cm(const sim_run& run) {
    double cm = NAN;
    std::sscanf(legend(run, "distance drawn: ").c_str(), "distance drawn: %lf", &cm);
    return cm;
}

// What both runs must share, whatever their times: the requests in their order, the marks and
// the line segments.
void expect_same_requests(const machine_and_model& runs) {
    ASSERT_FALSE(runs.machine.process.timed_out) << runs.machine.process.err;
    EXPECT_EQ(requests_of(runs.machine.trace), requests_of(runs.model.trace))
        << runs.machine.trace_text;
    EXPECT_EQ(legend(runs.machine, "marks: "), legend(runs.model, "marks: "));
    EXPECT_EQ(legend(runs.machine, "line segments: "), legend(runs.model, "line segments: "));
    EXPECT_EQ(pulses_of(runs.machine.trace).with_drivers_off, 0);
}

// Each wheel's step pulses in the machine's run are what the model's requests ask.
void expect_steps_as_asked(const machine_and_model& runs) {
    const step_totals pulses = pulses_of(runs.machine.trace);
    EXPECT_EQ(pulses, asked_of(runs.model.trace));
    std::printf("    step totals matched: %s\n", testing::PrintToString(pulses).c_str());
}

// Every motion ran to its end in both: the same step totals, ink and end.
void expect_same_course(const machine_and_model& runs) {
    expect_same_requests(runs);
    expect_steps_as_asked(runs);
    EXPECT_NEAR(drawn_cm(runs.machine), drawn_cm(runs.model), 0.5);
    const pose_reading machine_end = end_pose(runs.machine.svg);
    const pose_reading model_end = end_pose(runs.model.svg);
    EXPECT_LE(std::hypot(machine_end.x - model_end.x, machine_end.y - model_end.y), 0.5)
        << legend(runs.machine, "end: ") << " against " << legend(runs.model, "end: ");
    EXPECT_LE(heading_apart(machine_end.heading, model_end.heading), 0.5)
        << legend(runs.machine, "end: ") << " against " << legend(runs.model, "end: ");
}

// The requests of the model's whole run up to its `motions`-th motion, then the frames that
// bring the robot to rest when a program is ended by a signal.
std::vector<std::string> cut_after_motions(const sim_run& model, int motions,
                                           const std::vector<std::string>& rest) {
    std::vector<std::string> out;
    for (const std::string& request : requests_of(model.trace)) {
        if (motions == 0) {
            break;
        }
        out.push_back(request);
        if (request.rfind("straight ", 0) == 0 || request.rfind("turn ", 0) == 0) {
            --motions;
        }
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The lines a program printed from the one that begins with `from` on, each run of the same
// line once: the machine's run and the model's poll the buttons at moments of their own.
std::vector<std::string> changes_from(const std::vector<std::string>& lines,
                                      const std::string& from) {
    std::vector<std::string> out;
    bool on = false;
    for (const std::string& line : lines) {
        on = on || line.rfind(from, 0) == 0;
        if (on && (out.empty() || out.back() != line)) {
            out.push_back(line);
        }
    }
    return out;
}

// Seconds from the frame of `request` to the next set request, on the host's clock.
double held_for(const std::vector<trace_entry>& trace, const std::string& request) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].who == "prog>ctl" && trace[i].meaning == request) {
            for (std::size_t j = i + 1; j < trace.size(); ++j) {
                if (trace[j].who == "prog>ctl" && trace[j].meaning.back() != '?') {
                    return trace[j].t - trace[i].t;
                }
            }
        }
    }
    ADD_FAILURE() << "no " << request << " followed by another request";
    return 0;
}

const std::vector<std::string> rest_frames = {"stop", "line 0", "marker 0"};

// The steps that these requests ask of each wheel, each motion carried out to its end.
step_totals steps_asked(const std::vector<std::string>& requests) {
    std::vector<trace_entry> trace;
    for (const std::string& request : requests) {
        trace.push_back({0, "prog>ctl", "", request});
    }
    return asked_of(trace);
}

// A run cut by a signal during its `motions`-th motion: the model's requests until then and the
// rest frames, and each wheel's steps at least those of the motions before it, at most those of
// all of them.
void expect_cut_during_motion(const machine_and_model& runs, int motions,
                              const std::vector<std::string>& rest) {
    ASSERT_FALSE(runs.machine.process.timed_out) << runs.machine.process.err;
    EXPECT_EQ(requests_of(runs.machine.trace), cut_after_motions(runs.model, motions, rest))
        << runs.machine.trace_text;
    const step_totals pulses = pulses_of(runs.machine.trace);
    const step_totals before = steps_asked(cut_after_motions(runs.model, motions - 1, {}));
    const step_totals all = steps_asked(cut_after_motions(runs.model, motions, {}));
    EXPECT_EQ(pulses.with_drivers_off, 0);
    for (const auto& [wheel, done, low, high] :
         {std::tuple{"left forward", pulses.left_forward, before.left_forward, all.left_forward},
          std::tuple{"left back", pulses.left_back, before.left_back, all.left_back},
          std::tuple{"right forward", pulses.right_forward, before.right_forward,
                     all.right_forward},
          std::tuple{"right back", pulses.right_back, before.right_back, all.right_back}}) {
        EXPECT_GE(done, low) << wheel;
        EXPECT_LE(done, high) << wheel;
    }
    std::printf("    step totals: %s, between %s and %s\n", testing::PrintToString(pulses).c_str(),
                testing::PrintToString(before).c_str(), testing::PrintToString(all).c_str());
}

TEST(robot_vm, benchcheck_hand_test_one_request_typed) {
    // The program ends at once after its request; the bridge stays while the board drives it.
    const machine_and_model runs =
        run_both_ways({"benchcheck",
                       {"type 3", "type 1", "type 25", "type -12", "end", "sleep 1.5"},
                       "3\n1\n25\n-12\n"});
    EXPECT_TRUE(runs.machine.process.exited_with(0)) << runs.machine.process.err;
    expect_same_course(runs);
}

TEST(robot_vm, benchcheck_test_course_v2_at_a_typed_speed) {
    const machine_and_model runs =
        run_both_ways({"benchcheck", {"type 4", "type 25", "end", "sleep 1"}, "4\n25\n"});
    EXPECT_TRUE(runs.machine.process.exited_with(0)) << runs.machine.process.err;
    expect_same_course(runs);
}

TEST(robot_vm, benchcheck_button_test_with_the_simulators_buttons) {
    // Released at first only by the program's own pull-up bias, then decide, then all three.
    const machine_and_model runs = run_both_ways({"benchcheck",
                                                  {"type 2", "out 全押しでbreak", "sleep 1.5",
                                                   "press decide", "sleep 1", "press all", "end"},
                                                  "2\n",
                                                  {"--buttons", "2.5:decide 3.5:all"}});
    EXPECT_TRUE(runs.machine.process.exited_with(0)) << runs.machine.process.err;
    const std::vector<std::string> expected = {"全押しでbreak", "左：1, 決定：1, 右：1",
                                               "左：1, 決定：0, 右：1", "左：0, 決定：0, 右：0",
                                               "break"};
    EXPECT_EQ(changes_from(runs.machine.out, "全押しでbreak"), expected)
        << runs.machine.process.out;
    EXPECT_EQ(changes_from(runs.model.out, "全押しでbreak"), expected) << runs.model.process.out;
    expect_same_requests(runs);
    expect_steps_as_asked(runs);
}

TEST(robot_vm, buttondrive_speeds_decide_back_all_three_then_zeros) {
    const machine_and_model runs =
        run_both_ways({"buttondrive",
                       {"type 30", "type 45", "type 0", "type 0", "out 決定＋右でバック", "sleep 1",
                        "press decide", "sleep 1", "press none", "sleep 1", "press decide+right",
                        "sleep 1", "press none", "sleep 1", "press all", "end", "sleep 1"},
                       "30\n45\n0\n0\n",
                       {"--buttons", "1.0:decide 2.0:none 3.0:decide+right 4.0:none 5.0:all"}});
    EXPECT_TRUE(runs.machine.process.exited_with(0)) << runs.machine.process.err;
    EXPECT_NE(runs.machine.process.out.find("break"), std::string::npos);
    expect_same_requests(runs);
    // Held buttons time the motions: each wheel ran as long as its frames say, on a busy
    // machine give or take a third, and both wheels alike.
    const step_totals pulses = pulses_of(runs.machine.trace);
    EXPECT_EQ(pulses.left_forward, pulses.right_forward);
    EXPECT_EQ(pulses.left_back, pulses.right_back);
    const double forward =
        30 * config::steps_per_cm * held_for(runs.machine.trace, "straight 30 cm/s 30000 cm");
    const double back =
        30 * config::steps_per_cm * held_for(runs.machine.trace, "straight 30 cm/s -30000 cm");
    EXPECT_NEAR(pulses.left_forward, forward, forward / 3);
    EXPECT_NEAR(pulses.left_back, back, back / 3);
    std::printf("    step totals: %s, for %.0f and %.0f by the frames' times\n",
                testing::PrintToString(pulses).c_str(), forward, back);
}

TEST(robot_vm, autocourse_course_3_to_its_third_motion_then_sigterm) {
    const machine_and_model runs = run_both_ways(
        {"autocourse", {"motions 3", "sleep 0.3", "signal 15", "end", "sleep 1"}, ""});
    EXPECT_TRUE(runs.machine.process.exited_with(128 + SIGTERM)) << runs.machine.process.err;
    expect_cut_during_motion(runs, 3, rest_frames);
}

TEST(robot_vm, ctrl_c_on_the_programs_terminal) {
    const machine_and_model runs =
        run_both_ways({"benchcheck",
                       {"type 5", "type 30", "motions 2", "sleep 0.3", "intr", "end", "sleep 1"},
                       "5\n30\n"});
    EXPECT_TRUE(runs.machine.process.exited_with(128 + SIGINT)) << runs.machine.process.err;
    expect_cut_during_motion(runs, 2, rest_frames);
}

TEST(robot_vm, the_programs_terminal_closed) {
    // buttondrive while decide is held: the run is cut by the hang-up, with no marker to lower.
    const machine_and_model runs =
        run_both_ways({"buttondrive",
                       {"type 30", "type 45", "out 決定＋右でバック", "press decide", "motions 1",
                        "sleep 0.5", "hangup", "end", "sleep 1"},
                       "30\n45\n0\n0\n",
                       {"--buttons", "0:decide 2:all"}});
    EXPECT_TRUE(runs.machine.process.exited_with(128 + SIGHUP)) << runs.machine.process.err;
    EXPECT_EQ(requests_of(runs.machine.trace), cut_after_motions(runs.model, 1, {"stop", "line 0"}))
        << runs.machine.trace_text;
    // The held button timed the run until the hang-up's stop: both wheels forward alike, as long
    // as the frames say, give or take a third.
    const step_totals pulses = pulses_of(runs.machine.trace);
    EXPECT_EQ(pulses.with_drivers_off, 0);
    EXPECT_EQ(pulses.left_forward, pulses.right_forward);
    EXPECT_EQ(pulses.left_back + pulses.right_back, 0);
    const double forward =
        30 * config::steps_per_cm * held_for(runs.machine.trace, "straight 30 cm/s 30000 cm");
    EXPECT_NEAR(pulses.left_forward, forward, forward / 3);
    std::printf("    step totals: %s, for %.0f by the frames' times\n",
                testing::PrintToString(pulses).c_str(), forward);
}

// No handler of the program's runs after a SIGKILL: its guardian process brings the robot to
// rest (without one no rest frame follows).
TEST(robot_vm, kill_9) {
    const machine_and_model runs = run_both_ways(
        {"benchcheck",
         {"type 5", "type 30", "motions 2", "sleep 0.3", "signal 9", "end", "sleep 1"},
         "5\n30\n"});
    EXPECT_TRUE(runs.machine.process.exited_with(128 + SIGKILL)) << runs.machine.process.err;
    expect_cut_during_motion(runs, 2, rest_frames);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (*vm_dir() == '\0') {
        std::puts("robot_vm_test: no ROBOT_VM_DIR: tests/vm/run boots the machine and runs this");
        return 2;
    }
    return RUN_ALL_TESTS();
}
