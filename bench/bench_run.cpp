// Runs the three programs as they run on the robot, against robotsim or the driver's own
// controller end, and prints the timing, CPU and memory rows of the benchmark table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "bench/poll_floor_timing.h"
#include "bench/runs.h"
#include "bench/stats.h"
#include "bench/table.h"
#include "protocol/frame_codec.h"
#include "protocol/serial_line.h"

namespace {

// A frame's time on the line: ten bits a byte, with the start and the stop bit.
constexpr double frame_ms = protocol::frame_size * 10 * 1000.0 / protocol::baud;
constexpr double reply_window_ms = protocol::reply_window_us / 1000.0;
constexpr double floor_poll_ms = reply_window_ms + 100;  // the reply wait, the pause
constexpr double poll_goal_ms = floor_poll_ms + frame_ms;
// The cycle of check_batt: its 2 s sleep, the reply window, its 10 ms settling pause and a frame
// on the line.
constexpr double battery_goal_ms = 2000 + reply_window_ms + 10 + frame_ms;
// A program's CPU time a wake-up against the floor's, measured beside it: absolute figures vary
// from machine to machine, the cost of the wake-ups a program's job cannot avoid varies with them.
constexpr double cpu_goal_floors = 1.5;
constexpr int cpu_runs = 3;  // each CPU row gives the median of so many runs
// In KiB, the unit of ru_maxrss on Linux. The goal text in memory_rows says 4 MiB on its own and
// must change with this.
constexpr double rss_goal_kib = 4096;
// The first run of course 3: about 70 s, then 61 battery queries for the battery row. The later
// runs of the CPU row end with the course.
constexpr double drain_s = 200;
constexpr int presses = 50;
constexpr double idle_s = 30;

void progress(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
}

// Prints the failure as the figure's row and returns true; the caller must then return without a
// row of its own, or the figure appears twice.
bool failed(const std::string& figure, const program_run& run) {
    if (run.error.empty()) {
        return false;
    }
    table_row(figure, "failed: " + run.error, "", false, "");
    return true;
}

// Judges one run's poll periods against poll_goal_ms and the floor timed beside it. Needs a run
// that with_poll_timing made with timed true, since only that fills floor_poll_periods_ms;
// otherwise the row says that the floor has no polls.
void poll_row(const std::string& figure, const program_run& run, const std::string& note) {
    if (failed(figure, run)) {
        return;
    }
    const auto periods = poll_periods_ms(run.frames);
    if (periods.empty()) {
        table_row(figure, "no polls in the trace", "", false, "");
        return;
    }
    const std::vector<double>& floor = run.floor_poll_periods_ms;
    if (floor.empty()) {
        table_row(figure, "no polls of the floor beside it", "", false, "");
        return;
    }
    const double mid = median(periods);
    const double p99 = percentile(periods, 99);
    double sum = 0;
    for (double p : periods) {
        sum += p;
    }
    // What the machine adds at the 99th percentile to a poller that does nothing else, late at
    // the same moments under the same load: the program is allowed it, and 5 ms of its own.
    const double floor_late = std::max(0.0, percentile(floor, 99) - floor_poll_ms);
    // The median is held from both sides, so polling too fast fails as well, while p99 has only an
    // upper limit. Maximum and mean are printed but not judged. A floor that is early at p99
    // counts as 0 ms late and does not tighten the limit.
    table_row(figure,
              format("median %.1f ms, p99 %.1f ms, max %.1f ms, mean %.2f ms (%zu polls)", mid, p99,
                     percentile(periods, 100), sum / double(periods.size()), periods.size()),
              format("median %.1f ± 1 ms, p99 ≤ %.1f ms + the floor's lateness at p99 (%.1f ms)",
                     poll_goal_ms, poll_goal_ms + 5, floor_late),
              std::abs(mid - poll_goal_ms) <= 1 && p99 <= poll_goal_ms + 5 + floor_late,
              note + format("; the poll floor beside it (its queries stamped as they arrive on "
                            "its pseudo-terminal): median %.1f ms, p99 %.1f ms, max %.1f ms (%zu "
                            "polls of %.0f ms)",
                            median(floor), percentile(floor, 99), percentile(floor, 100),
                            floor.size(), floor_poll_ms));
}

// `run()`, with the poll floor timed beside it when `timed`.
template <typename Run>
program_run with_poll_timing(const bench_paths& paths, const std::string& name, bool timed,
                             Run run) {
    if (!timed) {
        return run();
    }
    // Started before the run and read after it, so the floor polls beside the program under the
    // same load.
    poll_floor_timing timing(paths.bench_floor, paths.work_dir + "/poll-timing-" + name);
    if (!timing.ok()) {
        program_run failed;
        failed.error = "could not start the timed poll floor";
        return failed;
    }
    program_run done = run();
    done.floor_poll_periods_ms = timing.periods_ms();
    return done;
}

// Judges only the cycles after the course, because during it the query also waits for the link.
// Expects the first autocourse run, whose battery outlasts the course.
void battery_row(const program_run& run) {
    const std::string figure = "Battery cycle, autocourse";
    if (failed(figure, run)) {
        return;
    }
    const battery_cycles cycles = battery_cycles_ms(run.frames);
    // The slice below needs 60 cycles, and the note's median and maximum need one with the course.
    if (cycles.watch_alone.size() < 60 || cycles.with_course.empty()) {
        table_row(figure,
                  format("only %zu cycles after the course, %zu during it",
                         cycles.watch_alone.size(), cycles.with_course.size()),
                  "60 cycles", false, "");
        return;
    }
    if (run.floor_poll_periods_ms.empty()) {
        table_row(figure, "no polls of the floor beside it", "", false, "");
        return;
    }
    const std::vector<double> last_60(cycles.watch_alone.end() - 60, cycles.watch_alone.end());
    const double mid = median(last_60);
    // Signed: a first cycle of 2110.0 ms and a last of 2111.5 ms give +1.5 ms, within the 2 ms
    // allowed even when the floor is not late.
    const double drift = last_60.back() - last_60.front();
    // Each of the two cycles may be late by what the machine adds to a poller that does nothing
    // else (the poll floor beside the run, at its 99th percentile): the drift is allowed that.
    const double floor_late =
        std::max(0.0, percentile(run.floor_poll_periods_ms, 99) - floor_poll_ms);
    table_row(figure,
              format("median %.1f ms, drift %+.1f ms (last − first of 60 cycles after the "
                     "course)",
                     mid, drift),
              format("%.0f ms + %.1f ms exchange, ± 2 ms; drift within ± 2 ms + the floor's "
                     "lateness at p99 (%.1f ms)",
                     battery_goal_ms - frame_ms, frame_ms, floor_late),
              std::abs(mid - battery_goal_ms) <= 2 && std::abs(drift) <= 2 + floor_late,
              format("while the course ran: median %.1f ms, max %.1f ms (%zu cycles): the "
                     "query waits while the course worker holds the link for its poll",
                     median(cycles.with_course), percentile(cycles.with_course, 100),
                     cycles.with_course.size()));
}

// Presses spread evenly over a 100 ms poll wait about 50 ms in the middle and 100 ms at worst; the
// limits leave 5 and 2 ms above that. run_buttondrive sets an error at the first press that goes
// wrong, so a run that passes failed() has a latency for each press.
void latency_row(const program_run& run) {
    const std::string figure = "Button to wire, buttondrive";
    if (failed(figure, run)) {
        return;
    }
    const double mid = median(run.press_latencies_ms);
    const double worst = percentile(run.press_latencies_ms, 100);
    table_row(figure,
              format("median %.1f ms, worst %.1f ms (%zu presses)", mid, worst,
                     run.press_latencies_ms.size()),
              "median ≤ 55 ms, worst ≤ 102 ms", mid <= 55 && worst <= 102,
              "driver writes the gpio file and reads the pseudo-terminal itself; presses "
              "spread evenly over the 100 ms poll");
}

// Share of one core: 600,000 µs of CPU in 30,000,000 µs of wall time is 2 %. No wall time gives 0
// instead of a division by zero.
double percent(long long cpu_us, long long wall_us) {
    return wall_us > 0 ? 100.0 * double(cpu_us) / double(wall_us) : 0;
}

// `cpu_runs` runs of `run(nth, floor)`, each beside a floor of job `what` of its own, started
// before the run; for the buttons, the floor reads the run's GPIO file, `gpio_file(nth)`.
template <typename Run>
std::vector<program_run> runs_beside_floors(
    const bench_paths& paths, floor_process::job what, const std::string& name, Run run,
    std::string (*gpio_file)(const bench_paths&, int, int) = nullptr, int presses = 0) {
    std::vector<program_run> runs;
    for (int nth = 1; nth <= cpu_runs; ++nth) {
        // A floor lives for one turn of the loop, so each run has a fresh one. The name and nth
        // keep its path apart from those of a series running at the same time. The GPIO path is
        // worked out before the run has made the file.
        const floor_process floor(paths.bench_floor, what,
                                  paths.work_dir + "/floor-" + name + "-" + std::to_string(nth),
                                  gpio_file != nullptr ? gpio_file(paths, presses, nth) : "");
        if (!floor.ok()) {
            // A failed entry still takes its place, so the result has cpu_runs elements and main
            // can call front() on it.
            runs.emplace_back().error = "could not start bench_floor";
            continue;
        }
        runs.push_back(run(nth, floor));
    }
    return runs;
}

void virtual_time_row(const char* against, double goal_s, const virtual_run& run) {
    const std::string figure =
        std::string("autocourse course 3 against the ") + against + " in virtual time, wall time";
    const std::string goal = format("<= %.0f s", goal_s);
    if (!run.error.empty()) {
        table_row(figure, "failed: " + run.error, goal, false, "");
        return;
    }
    table_row(figure, format("%.2f s for %.1f s of the run", run.wall_s, run.run_s), goal,
              run.wall_s <= goal_s, "robotsim --virtual-time, to the program's end; one run");
}

double us_a_wake(long long cpu_ns, long long wakes) {
    return wakes > 0 ? double(cpu_ns) / 1000.0 / double(wakes) : 0;
}

// The program's CPU time a wake-up over the floor's, in the same window.
double floors(const program_run& run) {
    // A program at 45 µs a wake beside a floor at 30 µs gives 1.5, just within cpu_goal_floors. A
    // window without wakes on either side gives 0, which cpu_row takes as a miss.
    const double floor = us_a_wake(run.floor_cpu_ns, run.floor_wakes);
    return floor > 0 ? us_a_wake(run.steady_cpu_ns, run.steady_wakes) / floor : 0;
}

// Reduces a series to the median of its ratios to the floor and describes the run nearest to it.
// One failed run replaces the whole row with its error.
void cpu_row(const std::string& figure, const std::vector<program_run>& runs, const char* job,
             bool under_robotsim) {
    for (const program_run& run : runs) {
        if (failed(figure, run)) {
            return;
        }
    }
    std::vector<double> ratios;
    std::string each;
    for (const program_run& run : runs) {
        ratios.push_back(floors(run));
        each += format("%s%.2f", each.empty() ? "" : ", ", ratios.back());
    }
    const double mid = median(ratios);
    // Finds the run nearest the median: ratios 1.20, 1.40 and 1.30 have the median 1.30 and
    // distances 0.10, 0.10 and 0, which picks the third run. On a tie min_element takes the
    // earlier one.
    const program_run& run =
        runs[std::size_t(std::min_element(ratios.begin(), ratios.end(),
                                          [mid](double a, double b) {
                                              return std::abs(a - mid) < std::abs(b - mid);
                                          }) -
                         ratios.begin())];
    std::string note = format(
        "median run: %.1f µs a wake (%lld wakes, %.3f %% of one core in %.0f s), floor (%s) "
        "%.1f µs a wake (%lld wakes); whole run (getrusage): %.3f %%",
        us_a_wake(run.steady_cpu_ns, run.steady_wakes), run.steady_wakes,
        percent(run.steady_cpu_ns / 1000, run.steady_wall_us), run.steady_wall_us / 1e6, job,
        us_a_wake(run.floor_cpu_ns, run.floor_wakes), run.floor_wakes,
        percent(run.program.cpu_us, run.program.wall_us));
    if (under_robotsim) {
        // What is left of the total after the program and the bench_child wrapper is robotsim's:
        // 5,000,000 µs less 3,000,000 and 1,000 leaves 1,999,000. buttondrive is started without
        // robotsim, so its rows skip this.
        const long long sim_us =
            run.started_cpu_us - run.program.cpu_us - run.program.wrapper_cpu_us;
        note += format("; robotsim beside it: %.3f %%", percent(sim_us, run.started_wall_us));
    }
    // A ratio of 0 means there was nothing to compare, and would pass the upper limit alone, so it
    // must also be above 0.
    table_row(
        figure,
        format("%.2f× the floor a wake (median of %zu runs: %s)", mid, runs.size(), each.c_str()),
        format("≤ %.1f× the floor", cpu_goal_floors), mid > 0 && mid <= cpu_goal_floors, note);
}

// Makes two rows from one run of each job. A failed run is named in both and fails both, while the
// others still show their figures.
void memory_rows(const program_run& autocourse, const program_run& benchcheck,
                 const program_run& idle, const program_run& pressing) {
    const program_run* runs[] = {&autocourse, &benchcheck, &idle, &pressing};
    const char* names[] = {"autocourse", "benchcheck v3", "buttondrive idle",
                           "buttondrive pressing"};
    std::string rss;
    std::string allocs;
    bool rss_met = true;
    bool allocs_met = true;
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        const std::string sep = i == 0 ? "" : ", ";
        if (!runs[i]->error.empty()) {
            rss += sep + names[i] + " failed";
            allocs += sep + names[i] + " failed";
            rss_met = allocs_met = false;
            continue;
        }
        rss += sep + format("%s %.1f MiB", names[i], runs[i]->program.maxrss_kib / 1024.0);
        allocs += sep + format("%s %llu", names[i],
                               static_cast<unsigned long long>(runs[i]->allocs_after_start_up));
        rss_met = rss_met && double(runs[i]->program.maxrss_kib) < rss_goal_kib;
        allocs_met = allocs_met && runs[i]->allocs_after_start_up == 0;
    }
    table_row("Peak RSS", rss, "< 4 MiB each", rss_met, "ru_maxrss from wait4 of the program");
    table_row("Heap allocations after start-up", allocs, "0", allocs_met,
              "malloc family and operator new counted by a preloaded library, from 1 s after "
              "the last answer typed (autocourse: after recv:3) to the end");
}

}  // namespace

// Runs the real-time series first, with autocourse on a thread of its own, then the virtual-time
// runs, and prints the rows once they have ended. A failed run becomes a failed row and does not
// stop the others.
int main() {
    char dir[] = "/tmp/robot-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const bench_paths paths{ROBOTSIM,   BENCH_CHILD, ALLOC_COUNT, AUTOCOURSE,
                            BENCHCHECK, BUTTONDRIVE, BENCH_FLOOR, dir};
    using job = floor_process::job;
    // autocourse, the longest series, alongside the others: each run is measured on its own,
    // each beside a floor of its own.
    progress(
        "autocourse under robotsim 3 times: battery drained after 200 s, then twice at the "
        "course's end (about 6 minutes), alongside:");
    // The launch::async policy starts a thread; the default one could put the work off until
    // get(). The lambda refers to paths, which is declared earlier and so outlives the future.
    auto autocourse_runs = std::async(std::launch::async, [&paths] {
        return runs_beside_floors(
            paths, job::poll, "autocourse", [&paths](int nth, const floor_process& floor) {
                return with_poll_timing(paths, "autocourse", nth == 1, [&] {
                    // The first run's battery lasts beyond the course to give battery_row its
                    // cycles; 0 drains it at the course's end.
                    return run_autocourse(paths, nth == 1 ? drain_s : 0, nth, floor);
                });
            });
    });
    progress("benchcheck test course v3 at 30 cm/s under robotsim, 3 times (about 70 s each)");
    const std::vector<program_run> benchcheck = runs_beside_floors(
        paths, job::poll, "benchcheck", [&paths](int nth, const floor_process& floor) {
            return with_poll_timing(paths, "benchcheck", nth == 1,
                                    [&] { return run_benchcheck_v3(paths, nth, floor); });
        });
    progress("buttondrive idle, 3 times (about 31 s each)");
    // The press count passed last must match the one given to run_buttondrive: both become part of
    // the GPIO file's path, and the floor would otherwise read another file.
    const std::vector<program_run> idle = runs_beside_floors(
        paths, job::buttons, "buttondrive-idle",
        [&paths](int nth, const floor_process& floor) {
            return run_buttondrive(paths, 0, idle_s, nth, floor);
        },
        buttondrive_gpio_file, 0);
    progress("buttondrive, 50 presses, 3 times (about 18 s each)");
    const std::vector<program_run> pressing = runs_beside_floors(
        paths, job::buttons, "buttondrive-pressing",
        [&paths](int nth, const floor_process& floor) {
            return run_buttondrive(paths, presses, 0, nth, floor);
        },
        buttondrive_gpio_file, presses);
    // Waits for the autocourse series. The virtual runs are judged by their wall time, so they
    // start only when the real-time series are over.
    const std::vector<program_run> autocourse = autocourse_runs.get();
    progress("autocourse course 3 under robotsim in virtual time (about a second)");
    const virtual_run preview = run_autocourse_virtual(paths);
#ifdef FIRMWARE_ELF
    progress("autocourse course 3 against the firmware on the emulated board, in virtual time");
    const virtual_run on_the_board = run_autocourse_virtual(paths, {"--firmware", FIRMWARE_ELF});
#endif

    // The poll and battery rows take front(), the first run of a series, because only that one was
    // timed beside a poll floor.
    poll_row("Poll period, benchcheck test course v3", benchcheck.front(),
             format("robotsim trace (ms stamps); one thread on the link; a pseudo-terminal sends "
                    "the query without the %.1f ms a frame takes at %u baud",
                    frame_ms, unsigned(protocol::baud)));
    poll_row("Poll period, autocourse course 3", autocourse.front(),
             format("the battery watch shares the link, and each exchange holds it whole: a poll "
                    "that falls due during the %.0f ms battery query waits for its end (up to "
                    "200 ms)",
                    reply_window_ms));
    battery_row(autocourse.front());
    latency_row(pressing.front());
    cpu_row("CPU, autocourse over course 3", autocourse, "poll", true);
    cpu_row("CPU, benchcheck test course v3", benchcheck, "poll", true);
    cpu_row("CPU, buttondrive idle", idle, "buttons", false);
    cpu_row("CPU, buttondrive while buttons change", pressing, "buttons", false);
    memory_rows(autocourse.front(), benchcheck.front(), idle.front(), pressing.front());
    virtual_time_row("model", 1, preview);
#ifdef FIRMWARE_ELF
    virtual_time_row("firmware", 10, on_the_board);
#endif

    // Asks whether the runs completed, not whether the goals were met: a row that misses its goal
    // leaves the exit status 0.
    bool all_ran = preview.error.empty();
    for (const auto* runs : {&benchcheck, &autocourse, &idle, &pressing}) {
        for (const program_run& run : *runs) {
            all_ran = all_ran && run.error.empty();
        }
    }
#ifdef FIRMWARE_ELF
    all_ran = all_ran && on_the_board.error.empty();
#endif
    if (all_ran) {
        std::filesystem::remove_all(dir);
    } else {
        std::fprintf(stderr, "bench: the runs' files are kept in %s\n", dir);
    }
    return all_ran ? 0 : 1;
}
