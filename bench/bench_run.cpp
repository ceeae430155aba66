// Runs the three programs as they run on the robot, against robotsim or the driver's own
// controller end, and prints the timing, CPU and memory rows of the benchmark table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "runs.h"
#include "stats.h"
#include "table.h"

namespace {

constexpr double poll_goal_ms = 150.6;      // 50 ms reply wait + 100 ms pause + 0.6 ms query frame
constexpr double battery_goal_ms = 2060.6;  // 2 s + 50 ms + 10 ms + 0.6 ms query frame
constexpr double cpu_goal_percent = 0.05;
constexpr double rss_goal_kib = 4096;
constexpr double drain_s = 200;  // course 3 takes about 70 s; then 61 battery queries
constexpr int presses = 50;
constexpr double idle_s = 30;

void progress(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
}

bool failed(const std::string& figure, const program_run& run) {
    if (run.error.empty()) {
        return false;
    }
    table_row(figure, "failed: " + run.error, "", false, "");
    return true;
}

void poll_row(const std::string& figure, const program_run& run, const std::string& note) {
    if (failed(figure, run)) {
        return;
    }
    const auto periods = poll_periods_ms(run.frames);
    if (periods.empty()) {
        table_row(figure, "no polls in the trace", "", false, "");
        return;
    }
    const double mid = median(periods);
    const double p99 = percentile(periods, 99);
    double sum = 0;
    for (double p : periods) {
        sum += p;
    }
    table_row(figure,
              format("median %.1f ms, p99 %.1f ms, max %.1f ms, mean %.2f ms (%zu polls)", mid, p99,
                     percentile(periods, 100), sum / double(periods.size()), periods.size()),
              "median 150.6 ± 1 ms, p99 ≤ 155.6 ms",
              std::abs(mid - poll_goal_ms) <= 1 && p99 <= poll_goal_ms + 5, note);
}

void battery_row(const program_run& run) {
    const std::string figure = "Battery cycle, autocourse";
    if (failed(figure, run)) {
        return;
    }
    const battery_cycles cycles = battery_cycles_ms(run.frames);
    if (cycles.watch_alone.size() < 60 || cycles.with_course.empty()) {
        table_row(figure,
                  format("only %zu cycles after the course, %zu during it",
                         cycles.watch_alone.size(), cycles.with_course.size()),
                  "60 cycles", false, "");
        return;
    }
    const std::vector<double> last_60(cycles.watch_alone.end() - 60, cycles.watch_alone.end());
    const double mid = median(last_60);
    const double drift = last_60.back() - last_60.front();
    table_row(figure,
              format("median %.1f ms, drift %+.1f ms (last − first of 60 cycles after the "
                     "course)",
                     mid, drift),
              "2,060 ms + 0.6 ms exchange, ± 2 ms; drift within ± 2 ms",
              std::abs(mid - battery_goal_ms) <= 2 && std::abs(drift) <= 2,
              format("while the course ran: median %.1f ms, max %.1f ms (%zu cycles): the "
                     "query waits while the course worker holds the link for its poll",
                     median(cycles.with_course), percentile(cycles.with_course, 100),
                     cycles.with_course.size()));
}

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

double percent(long long cpu_us, long long wall_us) {
    return wall_us > 0 ? 100.0 * double(cpu_us) / double(wall_us) : 0;
}

long long thread_cpu_ns() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

// What waking up ten times a second costs on this machine, with nothing else done: a thread
// that only sleeps 100 ms at a time, as every program's loop does at least. % of one core.
double sleep_floor_percent(double seconds) {
    const long long cpu_before = thread_cpu_ns();
    const long long start = monotonic_us();
    for (int i = 0; i < int(seconds * 10); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return percent((thread_cpu_ns() - cpu_before) / 1000, monotonic_us() - start);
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

void floor_row(double floor) {
    table_row("CPU floor of this machine", format("%.3f %% of one core", floor), "< 0.05 %",
              floor < cpu_goal_percent,
              "a driver thread that does nothing but sleep 100 ms at a time: the cost of ten "
              "wake-ups a second alone; buttondrive wakes 10 times a second, the completion "
              "wait 13 (two sleeps a poll)");
}

void cpu_row(const std::string& figure, const program_run& run, bool under_robotsim) {
    if (failed(figure, run)) {
        return;
    }
    const double steady = percent(run.steady_cpu_ns / 1000, run.steady_wall_us);
    std::string note = format("%.1f ms in %.0f s after start-up; whole run (getrusage): %.3f %%",
                              run.steady_cpu_ns / 1e6, run.steady_wall_us / 1e6,
                              percent(run.program.cpu_us, run.program.wall_us));
    if (under_robotsim) {
        const long long sim_us =
            run.started_cpu_us - run.program.cpu_us - run.program.wrapper_cpu_us;
        note += format("; robotsim beside it: %.3f %%", percent(sim_us, run.started_wall_us));
    }
    table_row(figure, format("%.3f %% of one core", steady), "< 0.05 %", steady < cpu_goal_percent,
              note);
}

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

int main() {
    char dir[] = "/tmp/robot-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const bench_paths paths{ROBOTSIM,   BENCH_CHILD, ALLOC_COUNT, AUTOCOURSE,
                            BENCHCHECK, BUTTONDRIVE, dir};
    // autocourse, the longest run, alongside the others: each is measured on its own.
    progress("autocourse under robotsim, battery drained after 200 s (about 200 s), alongside:");
    auto autocourse_run = std::async(std::launch::async, run_autocourse, paths, drain_s);
    progress("benchcheck test course v3 at 30 cm/s under robotsim (about 70 s)");
    const program_run benchcheck = run_benchcheck_v3(paths);
    progress("buttondrive idle (about 31 s), beside a thread that only sleeps");
    auto floor = std::async(std::launch::async, sleep_floor_percent, idle_s);
    const program_run idle = run_buttondrive(paths, 0, idle_s);
    progress("buttondrive, 50 presses (about 18 s)");
    const program_run pressing = run_buttondrive(paths, presses, 0);
    const program_run autocourse = autocourse_run.get();
    progress("autocourse course 3 under robotsim in virtual time (about a second)");
    const virtual_run preview = run_autocourse_virtual(paths);
#ifdef FIRMWARE_ELF
    progress("autocourse course 3 against the firmware on the emulated board, in virtual time");
    const virtual_run on_the_board = run_autocourse_virtual(paths, {"--firmware", FIRMWARE_ELF});
#endif

    poll_row("Poll period, benchcheck test course v3", benchcheck,
             "robotsim trace (ms stamps); one thread on the link; a pseudo-terminal sends the "
             "query without the 0.6 ms a frame takes at 115200 baud");
    poll_row("Poll period, autocourse course 3", autocourse,
             "the battery watch shares the link, and each exchange holds it whole: a poll that "
             "falls due during the 50 ms battery query waits for its end (up to 200 ms)");
    battery_row(autocourse);
    latency_row(pressing);
    cpu_row("CPU, autocourse (course 3, then watching)", autocourse, true);
    cpu_row("CPU, benchcheck test course v3", benchcheck, true);
    cpu_row("CPU, buttondrive idle", idle, false);
    cpu_row("CPU, buttondrive while buttons change", pressing, false);
    floor_row(floor.get());
    memory_rows(autocourse, benchcheck, idle, pressing);
    virtual_time_row("model", 1, preview);
#ifdef FIRMWARE_ELF
    virtual_time_row("firmware", 10, on_the_board);
#endif

    bool all_ran = benchcheck.error.empty() && autocourse.error.empty() && idle.error.empty() &&
                   pressing.error.empty() && preview.error.empty();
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
