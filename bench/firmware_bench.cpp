// The firmware on the emulated board (tools/avrsim): how soon each query's reply is whole and how
// close the wheels' step rate comes to the one a request asks for, both in board time (virtual
// time: exact, the same every run), and how well the board keeps to the wall clock in real time.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "arduino.h"
#include "config.h"
#include "request_codes.h"
#include "stats.h"
#include "table.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// avrsim in real time, with its closing figures in a file, the board's line opened raw.
struct board {
    std::string dir;
    pid_t pid = -1;
    int input = -1;
    int wire = -1;

    bool start() {
        char folder[] = "/tmp/bench-firmware-XXXXXX";
        if (!mkdtemp(folder)) {
            return false;
        }
        dir = folder;
        const std::string link = dir + "/tty";
        const std::string figures = dir + "/stats";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // avrsim runs until its standard input ends: a pipe that stop() closes.
        int orders[2];
        if (pipe2(orders, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_adddup2(&files, orders[0], 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, figures.c_str(), O_WRONLY | O_CREAT, 0600);
        const char* argv[] = {AVRSIM, "--link", link.c_str(), "--stats", FIRMWARE_ELF, nullptr};
        const int failed =
            posix_spawn(&pid, AVRSIM, &files, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&files);
        close(orders[0]);
        input = orders[1];
        if (failed) {
            return false;
        }
        for (int i = 0; i < 200 && wire < 0; ++i) {
            std::this_thread::sleep_for(10ms);
            wire = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        }
        termios tio{};
        if (wire < 0 || tcgetattr(wire, &tio) != 0) {
            return false;
        }
        cfmakeraw(&tio);
        return tcsetattr(wire, TCSANOW, &tio) == 0;
    }
    void send(arduino_message m) {
        const arduino_frame f = arduino_encode1(arduino_encode2(m));
        if (write(wire, f.data(), f.size()) != ssize_t(f.size())) {
            std::perror("bench_firmware: write");
        }
    }
    // Ends avrsim; its figures line: board seconds and wall seconds.
    bool stop(double* board_s, double* wall_s) {
        close(wire);
        close(input);
        int status = 0;
        waitpid(pid, &status, 0);
        std::ifstream in(dir + "/stats");
        std::string line;
        while (std::getline(in, line)) {
            if (std::sscanf(line.c_str(), "avrsim: %lf s of board time in %lf s", board_s,
                            wall_s) == 2) {
                return true;
            }
        }
        return false;
    }
};

// avrsim in virtual time: it runs as far as it is told, and tells the cycle of each reply byte
// and each step pulse of the left wheel.
struct stepped_board {
    pid_t pid = -1;
    int orders = -1;
    FILE* events = nullptr;
    std::uint64_t cycle = 0;
    std::vector<std::uint64_t> reply_bytes;  // the end of each
    std::vector<double> steps;

    bool start() {
        int to_board[2];
        int from_board[2];
        if (pipe2(to_board, O_CLOEXEC) != 0 || pipe2(from_board, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, to_board[0], 0);
        posix_spawn_file_actions_adddup2(&files, from_board[1], 1);
        const char* argv[] = {AVRSIM, "--virtual-time", "--watch", "PD4", FIRMWARE_ELF, nullptr};
        const int failed =
            posix_spawn(&pid, AVRSIM, &files, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&files);
        close(to_board[0]);
        close(from_board[1]);
        orders = to_board[1];
        events = fdopen(from_board[0], "r");
        char line[64];
        return !failed && events != nullptr && std::fgets(line, sizeof line, events) != nullptr &&
               std::string(line) == "ready\n";
    }
    void order(const std::string& line) {
        if (write(orders, line.data(), line.size()) != ssize_t(line.size())) {
            std::perror("bench_firmware: order");
        }
    }
    void send(arduino_message m) {
        std::string line = "rx";
        for (std::uint8_t byte : arduino_encode1(arduino_encode2(m))) {
            line += format(" %02x", byte);
        }
        order(line + "\n");
    }
    void run_for(double seconds) {
        order(format("run %llu\n", static_cast<unsigned long long>(
                                       cycle + std::llround(seconds * config::cpu_hz))));
        char line[64];
        while (std::fgets(line, sizeof line, events) != nullptr) {
            unsigned long long at = 0;
            char what[8] = {};
            int value = 0;
            if (std::sscanf(line, "ran %llu", &at) == 1) {
                cycle = at;
                return;
            }
            if (std::sscanf(line, "%llu %7s %d", &at, what, &value) == 3) {
                if (std::string(what) == "TXD") {
                    reply_bytes.push_back(at);
                } else if (value == 1) {
                    steps.push_back(double(at));
                }
            }
        }
    }
    void stop() {
        close(orders);
        std::fclose(events);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

// The step rate of the middle 80 % of the pulses from `first` on (the ramps left out).
double cruise_rate(const std::vector<double>& at, std::size_t first, std::size_t count) {
    const std::size_t from = first + count / 10;
    const std::size_t to = first + count - count / 10 - 1;
    return double(to - from) / ((at[to] - at[from]) / config::cpu_hz);
}

// The chip's byte time at the firmware's settings: 10 bits of 8 x 17 cycles.
constexpr std::uint64_t byte_cycles = 10 * 8 * 17;

}  // namespace

int main() {
    stepped_board b;
    board paced;
    if (!b.start() || !paced.start()) {
        std::fprintf(stderr, "bench_firmware: the board did not start\n");
        return 1;
    }
    // In real time: a run of a few seconds for the board's time against the wall clock.
    paced.send({request_straight, 30, 60});
    b.run_for(0.1);  // powered up
    // A thousand queries while the wheels run and a thousand at rest, each given 50 ms as the
    // link gives it: from the query's last byte at the board to the reply's last byte out.
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    std::vector<double> delays;
    bool all_answered = true;
    b.send({request_straight, 30, 30000});
    for (int i = 0; i < 2000; ++i) {
        if (i == 1000) {
            b.send({request_stop, 0, 0});
            b.run_for(0.001);
        }
        const std::size_t before = b.reply_bytes.size();
        const std::uint64_t in = b.cycle + protocol::frame_size * byte_cycles;
        b.send({codes[i % 3], 0, 0});
        b.run_for(0.05);
        const bool answered = b.reply_bytes.size() == before + protocol::frame_size;
        all_answered = all_answered && answered;
        delays.push_back(answered ? double(b.reply_bytes.back() - in) * 1e3 / config::cpu_hz : 1e3);
    }
    b.run_for(0.3);
    // Two timed motions for the step rate: each ends on its own before the next.
    const int run_speed = 50, run_cm = 100, turn_speed = 90, turn_deg = 360;
    const std::size_t before_run = b.steps.size();
    b.send({request_straight, run_speed, run_cm});
    b.run_for(double(run_cm) / run_speed + 0.3);
    const std::size_t before_turn = b.steps.size();
    b.send({request_turn, turn_speed, turn_deg});
    b.run_for(double(turn_deg) / turn_speed + 0.3);
    b.stop();
    const std::vector<double>& at = b.steps;
    std::this_thread::sleep_for(3s);
    double board_s = 0, wall_s = 0;
    const bool timed = paced.stop(&board_s, &wall_s);

    const double p50 = median(delays), p99 = percentile(delays, 99),
                 worst = percentile(delays, 100);
    const char* note =
        "board time, the same every run: 2000 queries (10, 11, 12), half while a straight run is "
        "under way";
    table_row("firmware reply delay, median", format("%.2f ms", p50), "-", true, note);
    const std::vector<double> running(delays.begin(), delays.begin() + 1000);
    const std::vector<double> resting(delays.begin() + 1000, delays.end());
    table_row("firmware reply delay, p99", format("%.2f ms", p99), "<= 3 ms", p99 <= 3.0,
              format("query's last byte at the board to the reply's last byte out; p99 %.2f ms "
                     "while running, %.2f ms at rest",
                     percentile(running, 99), percentile(resting, 99)));
    table_row("firmware reply delay, max", format("%.2f ms", worst), "< 50 ms",
              all_answered && worst < 50.0,
              all_answered ? "every query answered" : "a reply missing");
    const double ratio = timed ? board_s / wall_s : 0;
    table_row("emulated against wall time", format("%.5f", ratio), "1 +- 0.002",
              std::abs(ratio - 1) <= 0.002, format("real time, %.2f s of board time", board_s));
    const std::size_t run_steps = before_turn - before_run;
    const std::size_t turn_steps = at.size() - before_turn;
    const double run_asked = run_speed * config::steps_per_cm;
    const double turn_asked = turn_speed * config::steps_per_degree;
    const bool counted = run_steps > 100 && turn_steps > 100;
    const double run_error = counted ? cruise_rate(at, before_run, run_steps) / run_asked - 1 : 1;
    const double turn_error =
        counted ? cruise_rate(at, before_turn, turn_steps) / turn_asked - 1 : 1;
    table_row("firmware step rate error, straight", format("%+.3f %%", 100 * run_error),
              "within 0.1 %", std::abs(run_error) <= 0.001,
              format("%d cm/s: %.1f steps/s asked, board time", run_speed, run_asked));
    table_row("firmware step rate error, turn", format("%+.3f %%", 100 * turn_error),
              "within 0.1 %", std::abs(turn_error) <= 0.001,
              format("%d deg/s: %.1f steps/s asked", turn_speed, turn_asked));
    std::filesystem::remove_all(paced.dir);
    return 0;
}
