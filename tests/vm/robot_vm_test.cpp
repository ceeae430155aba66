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
#include "firmware_runs.h"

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

// Every motion ran to its end in both: the same step totals, ink and end.
void expect_same_course(const machine_and_model& runs) {
    expect_same_requests(runs);
    const step_totals pulses = pulses_of(runs.machine.trace);
    EXPECT_EQ(pulses, asked_of(runs.model.trace));
    EXPECT_NEAR(drawn_cm(runs.machine), drawn_cm(runs.model), 0.5);
    const pose_reading machine_end = end_pose(runs.machine.svg);
    const pose_reading model_end = end_pose(runs.model.svg);
    EXPECT_LE(std::hypot(machine_end.x - model_end.x, machine_end.y - model_end.y), 0.5)
        << legend(runs.machine, "end: ") << " against " << legend(runs.model, "end: ");
    EXPECT_LE(heading_apart(machine_end.heading, model_end.heading), 0.5)
        << legend(runs.machine, "end: ") << " against " << legend(runs.model, "end: ");
    std::printf("    step totals matched: %s\n", testing::PrintToString(pulses).c_str());
}

TEST(robot_vm, benchcheck_test_course_v2_at_a_typed_speed) {
    const machine_and_model runs =
        run_both_ways({"benchcheck", {"type 4", "type 25", "end", "sleep 1"}, "4\n25\n"});
    EXPECT_TRUE(runs.machine.process.exited_with(0)) << runs.machine.process.err;
    expect_same_course(runs);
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
