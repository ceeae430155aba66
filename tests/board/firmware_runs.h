// The programs run twice in virtual time, against the firmware on the emulated board and against
// robotsim's built-in model, and the two runs compared: the same requests in the same order, the
// same marks, the same end pose, and the wheels' step pulses adding up to what the requests
// asked.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>

#include "tests/support/firmware_steps.h"
#include "tests/support/sim_session.h"

inline process_options typed(const std::string& text) {
    process_options options;
    options.input = {{std::chrono::milliseconds(0), text}};
    options.limit = std::chrono::seconds(120);
    return options;
}

struct step_totals {
    long left_forward = 0;
    long left_back = 0;
    long right_forward = 0;
    long right_back = 0;
    long with_drivers_off = 0;
    friend bool operator==(const step_totals&, const step_totals&) = default;
    friend void PrintTo(const step_totals& s, std::ostream* os) {
        *os << "left +" << s.left_forward << " -" << s.left_back << ", right +" << s.right_forward
            << " -" << s.right_back << ", " << s.with_drivers_off << " with the drivers off";
    }
};

// What the firmware's run noted at its end.
inline step_totals pulses_of(const std::vector<trace_entry>& trace) {
    step_totals s;
    for (const trace_entry& e : trace) {
        std::sscanf(e.meaning.c_str(),
                    "step pulses: left %ld forward %ld back, right %ld forward %ld back, %ld with "
                    "the drivers off",
                    &s.left_forward, &s.left_back, &s.right_forward, &s.right_back,
                    &s.with_drivers_off);
    }
    return s;
}

// The steps that every straight run and turn of the trace asks of each wheel, each carried out
// to its end.
inline step_totals asked_of(const std::vector<trace_entry>& trace) {
    step_totals s;
    for (const std::string& request : requests_of(trace)) {
        int speed = 0;
        int amount = 0;
        if (std::sscanf(request.c_str(), "straight %d cm/s %d cm", &speed, &amount) == 2) {
            const long steps = firmware_steps_for_cm(std::abs(amount));
            (amount > 0 ? s.left_forward : s.left_back) += steps;
            (amount > 0 ? s.right_forward : s.right_back) += steps;
        } else if (std::sscanf(request.c_str(), "turn %d deg/s %d deg", &speed, &amount) == 2) {
            const long steps = firmware_steps_for_degrees(std::abs(amount));
            (amount > 0 ? s.left_back : s.left_forward) += steps;
            (amount > 0 ? s.right_forward : s.right_back) += steps;
        }
    }
    return s;
}

inline double heading_apart(double a, double b) {
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360 - d);
}

struct compared_runs {
    sim_run model;
    sim_run firmware;
};

// Both runs at once, each in virtual time.
inline compared_runs run_both(const std::vector<std::string>& flags, const std::string& program,
                              const process_options& options) {
    std::vector<std::string> model = {"--virtual-time"};
    model.insert(model.end(), flags.begin(), flags.end());
    std::vector<std::string> firmware = model;
    firmware.insert(firmware.end(), {"--firmware", FIRMWARE_ELF});
    auto model_run =
        std::async(std::launch::async, [&] { return run_sim(model, program, options); });
    sim_run firmware_run = run_sim(firmware, program, options);
    return {model_run.get(), std::move(firmware_run)};
}

inline void expect_same_run(const compared_runs& runs, bool motions_run_to_their_end) {
    const sim_run& model = runs.model;
    const sim_run& firmware = runs.firmware;
    ASSERT_TRUE(model.process.exited_with(0)) << model.process.out << model.process.err;
    ASSERT_TRUE(firmware.process.exited_with(0)) << firmware.process.out << firmware.process.err;
    EXPECT_EQ(requests_of(firmware.trace), requests_of(model.trace));
    const svg_xml model_svg(model.svg);
    const svg_xml firmware_svg(firmware.svg);
    ASSERT_TRUE(model_svg.ok());
    ASSERT_TRUE(firmware_svg.ok());
    EXPECT_EQ(firmware_svg.count("//s:circle[@class='mark']"),
              model_svg.count("//s:circle[@class='mark']"));
    const pose_reading model_end = end_pose(model.svg);
    const pose_reading firmware_end = end_pose(firmware.svg);
    EXPECT_LE(std::hypot(firmware_end.x - model_end.x, firmware_end.y - model_end.y), 0.5)
        << "model " << model_svg.legend("end: ") << ", firmware " << firmware_svg.legend("end: ");
    EXPECT_LE(heading_apart(firmware_end.heading, model_end.heading), 0.5)
        << "model " << model_svg.legend("end: ") << ", firmware " << firmware_svg.legend("end: ");
    if (motions_run_to_their_end) {
        EXPECT_EQ(pulses_of(firmware.trace), asked_of(firmware.trace));
    }
    EXPECT_EQ(pulses_of(firmware.trace).with_drivers_off, 0);
}
