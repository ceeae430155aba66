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

#include "bench/runs.h"
#include "bench/stats.h"
#include "bench/table.h"
#include "protocol/frame_codec.h"
#include "protocol/serial_line.h"

namespace {

// A frame's time on the line: ten bits a byte, with the start and the stop bit.
constexpr double frame_ms = protocol::frame_size * 10 * 1000.0 / protocol::baud;
constexpr double reply_window_ms = protocol::reply_window_us / 1000.0;
constexpr double poll_goal_ms = reply_window_ms + 100 + frame_ms;  // the reply wait, the pause
constexpr double battery_goal_ms = 2000 + reply_window_ms + 10 + frame_ms;
// A program's CPU against the floor measured beside it: absolute figures vary from machine to
// machine, the cost of the wake-ups a program cannot avoid varies with them.
constexpr double cpu_goal_floors = 1.5;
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
              format("median %.1f ± 1 ms, p99 ≤ %.1f ms", poll_goal_ms, poll_goal_ms + 5),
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
              format("%.0f ms + %.1f ms exchange, ± 2 ms; drift within ± 2 ms",
                     battery_goal_ms - frame_ms, frame_ms),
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
// that only sleeps 100 ms at a time, as every program's loop does at least, for as long as the
// run beside it lasts. buttondrive wakes 10 times a second, the completion wait 13 (two sleeps a
// poll).
class sleep_floor {
  public:
    // Ends the thread; its CPU time in % of one core.
    double percent_of_core() {
        thread_.request_stop();
        thread_.join();
        return percent_;
    }

  private:
    double percent_ = 0;
    std::jthread thread_{[this](std::stop_token stop) {
        const long long cpu_before = thread_cpu_ns();
        const long long start = monotonic_us();
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        percent_ = percent((thread_cpu_ns() - cpu_before) / 1000, monotonic_us() - start);
    }};
};

// A program's run with the floor measured beside it.
struct floored_run {
    program_run run;
    double floor_percent = 0;
};

template <typename Run>
floored_run beside_a_floor(Run run) {
    sleep_floor floor;
    program_run measured = run();
    return {std::move(measured), floor.percent_of_core()};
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

void cpu_row(const std::string& figure, const floored_run& floored, bool under_robotsim) {
    const program_run& run = floored.run;
    if (failed(figure, run)) {
        return;
    }
    const double steady = percent(run.steady_cpu_ns / 1000, run.steady_wall_us);
    const double floor = floored.floor_percent;
    std::string note = format("%.1f ms in %.0f s after start-up; whole run (getrusage): %.3f %%",
                              run.steady_cpu_ns / 1e6, run.steady_wall_us / 1e6,
                              percent(run.program.cpu_us, run.program.wall_us));
    if (under_robotsim) {
        const long long sim_us =
            run.started_cpu_us - run.program.cpu_us - run.program.wrapper_cpu_us;
        note += format("; robotsim beside it: %.3f %%", percent(sim_us, run.started_wall_us));
    }
    table_row(figure,
              format("%.2f× the floor: %.3f %% of one core, floor %.3f %%", steady / floor, steady,
                     floor),
              format("≤ %.1f× the floor", cpu_goal_floors),
              floor > 0 && steady <= cpu_goal_floors * floor, note);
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
    // autocourse, the longest run, alongside the others: each is measured on its own, each
    // beside a floor of its own.
    progress("autocourse under robotsim, battery drained after 200 s (about 200 s), alongside:");
    auto autocourse_run = std::async(std::launch::async, [&paths] {
        return beside_a_floor([&paths] { return run_autocourse(paths, drain_s); });
    });
    progress("benchcheck test course v3 at 30 cm/s under robotsim (about 70 s)");
    const floored_run benchcheck = beside_a_floor([&paths] { return run_benchcheck_v3(paths); });
    progress("buttondrive idle (about 31 s)");
    const floored_run idle = beside_a_floor([&paths] { return run_buttondrive(paths, 0, idle_s); });
    progress("buttondrive, 50 presses (about 18 s)");
    const floored_run pressing =
        beside_a_floor([&paths] { return run_buttondrive(paths, presses, 0); });
    const floored_run autocourse = autocourse_run.get();
    progress("autocourse course 3 under robotsim in virtual time (about a second)");
    const virtual_run preview = run_autocourse_virtual(paths);
#ifdef FIRMWARE_ELF
    progress("autocourse course 3 against the firmware on the emulated board, in virtual time");
    const virtual_run on_the_board = run_autocourse_virtual(paths, {"--firmware", FIRMWARE_ELF});
#endif

    poll_row("Poll period, benchcheck test course v3", benchcheck.run,
             format("robotsim trace (ms stamps); one thread on the link; a pseudo-terminal sends "
                    "the query without the %.1f ms a frame takes at %u baud",
                    frame_ms, unsigned(protocol::baud)));
    poll_row("Poll period, autocourse course 3", autocourse.run,
             format("the battery watch shares the link, and each exchange holds it whole: a poll "
                    "that falls due during the %.0f ms battery query waits for its end (up to "
                    "200 ms)",
                    reply_window_ms));
    battery_row(autocourse.run);
    latency_row(pressing.run);
    cpu_row("CPU, autocourse (course 3, then watching)", autocourse, true);
    cpu_row("CPU, benchcheck test course v3", benchcheck, true);
    cpu_row("CPU, buttondrive idle", idle, false);
    cpu_row("CPU, buttondrive while buttons change", pressing, false);
    memory_rows(autocourse.run, benchcheck.run, idle.run, pressing.run);
    virtual_time_row("model", 1, preview);
#ifdef FIRMWARE_ELF
    virtual_time_row("firmware", 10, on_the_board);
#endif

    bool all_ran = benchcheck.run.error.empty() && autocourse.run.error.empty() &&
                   idle.run.error.empty() && pressing.run.error.empty() && preview.error.empty();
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
