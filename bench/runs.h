// The program runs that the benchmark measures: benchcheck and autocourse under robotsim, and
// buttondrive against the driver's own pseudo-terminal and gpio file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/child.h"
#include "bench/floor_process.h"
#include "bench/trace_read.h"

struct bench_paths {
    std::string robotsim;
    std::string bench_child;
    std::string alloc_count;  // the preloaded library
    std::string autocourse;
    std::string benchcheck;
    std::string buttondrive;
    std::string bench_floor;
    std::string work_dir;  // a fresh folder for the runs' files
};

struct program_run {
    std::string error;  // empty when the run went as planned
    program_usage program;
    long long started_cpu_us = 0;  // of the process the driver started: robotsim or bench_child
    long long started_wall_us = 0;
    // From the end of start-up to the end of the run: heap allocations. And over the window
    // that the CPU row compares (to the end of the run, or of autocourse's course): CPU time as
    // the scheduler counts it (cpu_sampler) and wake-ups over the wall time between the two
    // samples, of the program and of the floor beside it.
    std::uint64_t allocs_after_start_up = 0;
    long long steady_cpu_ns = 0;
    long long steady_wakes = 0;
    long long steady_wall_us = 0;
    long long floor_cpu_ns = 0;
    long long floor_wakes = 0;
    std::vector<traced_frame> frames;           // under robotsim
    std::vector<double> floor_poll_periods_ms;  // of poll_floor_timing beside it, where it ran
    std::vector<double> press_latencies_ms;     // buttondrive
};

// Each run beside the floor of its job, started before it, over the same window.

// Test course v3 of benchcheck at 30 cm/s, under robotsim in real time.
program_run run_benchcheck_v3(const bench_paths& paths, int nth, const floor_process& floor);
// autocourse under robotsim in real time, the battery drained `drain_s` after the start, or at
// the end of the course when `drain_s` is 0. The window of the CPU row ends with the course.
program_run run_autocourse(const bench_paths& paths, double drain_s, int nth,
                           const floor_process& floor);
// autocourse course 3 under robotsim in virtual time, to its end: the wall time it took, and the
// run's own time at its last frame. Nothing but the error when it did not run to its end.
struct virtual_run {
    std::string error;
    double wall_s = 0;
    double run_s = 0;
};
// `flags` go to robotsim besides --virtual-time: the firmware's, say.
virtual_run run_autocourse_virtual(const bench_paths& paths,
                                   const std::vector<std::string>& flags = {});
// buttondrive at 30 cm/s and 30 deg/s: `presses` presses of the decide button, or none and
// `idle_s` of waiting; then all three buttons and 0, 0 end it. `nth` tells the runs' files apart.
program_run run_buttondrive(const bench_paths& paths, int presses, double idle_s, int nth,
                            const floor_process& floor);
// The GPIO file of that run, which its floor reads too.
std::string buttondrive_gpio_file(const bench_paths& paths, int presses, int nth);
