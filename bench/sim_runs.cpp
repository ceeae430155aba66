/*
 * Runs benchcheck and autocourse under robotsim and collects their figures. The real-time runs
 * share run_under_robotsim, which starts the processes, lets a callback see the program through
 * start-up, measures the steady part and then reads the files left behind. The virtual-time run
 * takes a shorter path without counters or a floor, since it needs only the wall time and the last
 * frame's time. A failure is returned as text in the result's error.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "bench/alloc_counter.h"
#include "bench/cpu_sampler.h"
#include "bench/runs.h"
#include "bench/steady_part.h"

namespace {

// Start-up is over this long after the program has taken its last answer: the program then
// sits in the loop that the rest of the run repeats.
constexpr long long settle_us = 1'000'000;

// `window_end`, when not empty: the line that ends the window of the CPU row.
program_run run_under_robotsim(const bench_paths& paths, const std::string& name,
                               const std::string& program, std::vector<std::string> sim_args,
                               const std::function<bool(child&)>& start_up, double timeout_s,
                               const floor_process& floor, const std::string& window_end = "") {
    program_run run;
    const std::string base = paths.work_dir + "/" + name;
    const std::string trace = base + ".trace";
    // Created before the start because its path goes into the child's environment; its value is
    // read again after the run.
    alloc_counter allocs(base + ".allocs");
    std::vector<std::string> argv = {paths.robotsim, "--trace", trace, "--svg", base + ".svg"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    // What follows \"--\" is the command for robotsim to run: bench_child, with the program as its
    // argument.
    argv.insert(argv.end(), {"--", paths.bench_child, program});
    const child::environment env = {{"BENCH_RUSAGE_FILE", base + ".usage"},
                                    {"BENCH_PRELOAD", paths.alloc_count},
                                    {"BENCH_ALLOC_FILE", allocs.path()}};
    child sim;
    if (!allocs.ok() || !sim.start(argv, env, base + ".stderr")) {
        run.error = "could not start robotsim";
        return run;
    }
    cpu_sampler cpu(sim.pid(), program);
    if (!start_up(sim)) {
        run.error = "the program did not start as expected (see " + base + ".stderr)";
        return run;
    }
    sleep_until_us(monotonic_us() + settle_us);
    // Takes the opening figures as it is constructed, so it must come after the settling sleep;
    // whatever start-up allocated or used is subtracted later.
    steady_part steady(allocs, cpu, floor);
    if (!window_end.empty()) {
        if (!sim.wait_for_line(window_end, 1, timeout_s)) {
            run.error = "no line \"" + window_end + "\" (see " + base + ".stderr)";
            return run;
        }
        // Closes only the window of CPU time and wake-ups. Allocations are still counted until
        // finish, at the end of the run.
        steady.close_window();
    }
    const child_end end = sim.wait(timeout_s);
    // Fills in the figures before the checks below, so they are present even in a failed run; a
    // caller has to look at error first.
    steady.finish(end, &run);
    // The first cause that applies is the one reported, and bench_child's usage file is read only
    // after robotsim has exited with status 0.
    if (!steady.program_found()) {
        run.error = "the program was not found among robotsim's children";
    } else if (!end.exited || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
        run.error =
            end.exited ? "robotsim ended with a failure (see " + base + ".stderr)" : "timed out";
    } else if (!read_program_usage(base + ".usage", &run.program)) {
        run.error = "no usage report from bench_child";
    }
    run.frames = read_trace(trace);
    return run;
}

}  // namespace

program_run run_benchcheck_v3(const bench_paths& paths, int nth, const floor_process& floor) {
    // The callback waits for the last item of the menu, answers 5 for course_v3, then gives 30 as
    // the speed. At the commanded speeds the course takes about 28 s of straight runs at 30, 10 s
    // at the fixed 20, 15 s of turns and 12 s of marker pauses, some 65 s in all, well inside the
    // limit of 180 s.
    return run_under_robotsim(
        paths, "benchcheck-" + std::to_string(nth), paths.benchcheck, {"--speed-up", "1"},
        [](child& sim) {
            if (!sim.wait_for_line("走行テストv4:6", 1, 10)) {
                return false;
            }
            sim.type("5\n");
            if (!sim.wait_for_line("speed?", 1, 10)) {
                return false;
            }
            sim.type("30\n");
            return true;
        },
        180, floor);
}

program_run run_autocourse(const bench_paths& paths, double drain_s, int nth,
                           const floor_process& floor) {
    // The time limit grows with the drain: a drain_s of 12 passes \"12.000000\" and allows 192 s,
    // while 0 passes \"end\" and allows 180 s.
    return run_under_robotsim(
        paths, "autocourse-" + std::to_string(nth), paths.autocourse,
        {"--speed-up", "1", "--drain", drain_s > 0 ? std::to_string(drain_s) : "end"},
        [](child& sim) { return sim.wait_for_line("recv:3", 1, 10); }, drain_s + 180, floor, "End");
}

virtual_run run_autocourse_virtual(const bench_paths& paths,
                                   const std::vector<std::string>& flags) {
    virtual_run run;
    // The name tells only whether there are flags, not which: two flagged runs use the same files
    // and must not overlap.
    const std::string base =
        paths.work_dir + (flags.empty() ? "/autocourse-virtual" : "/autocourse-virtual-flagged");
    std::vector<std::string> command{paths.robotsim,  "--virtual-time", "--trace",
                                     base + ".trace", "--svg",          base + ".svg"};
    // The flags have to come before \"--\", or they would become part of the command that robotsim
    // runs.
    command.insert(command.end(), flags.begin(), flags.end());
    command.insert(command.end(), {"--", paths.autocourse});
    child sim;
    if (!sim.start(command, {}, base + ".stderr")) {
        run.error = "could not start robotsim";
        return run;
    }
    const child_end end = sim.wait(60);
    // The exit status is looked at only if the process ended in time; an end by a signal counts as
    // a failure too. Both times then stay 0.
    if (!end.exited || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
        run.error =
            end.exited ? "robotsim ended with a failure (see " + base + ".stderr)" : "timed out";
        return run;
    }
    const std::vector<traced_frame> frames = read_trace(base + ".trace");
    run.wall_s = static_cast<double>(end.wall_us) / 1e6;
    // An empty trace gives 0 without setting error.
    run.run_s = frames.empty() ? 0 : frames.back().t_s;
    return run;
}
