// The firmware on the emulated board (tools/avrsim): how soon each query's reply is whole, how
// well the board keeps to the wall clock, and how close the wheels' step rate comes to the one a
// request asks for.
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
#include <sstream>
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
using steady = std::chrono::steady_clock;

// avrsim with its pin events and its closing figures in files, the board's line opened raw.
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
        const std::string events = dir + "/events";
        const std::string figures = dir + "/stats";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // avrsim runs until its standard input ends: a pipe that stop() closes.
        int orders[2];
        if (pipe2(orders, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_adddup2(&files, orders[0], 0);
        posix_spawn_file_actions_addopen(&files, 1, events.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&files, 2, figures.c_str(), O_WRONLY | O_CREAT, 0600);
        const char* argv[] = {AVRSIM, "--link",  link.c_str(), "--watch",
                              "PD4",  "--stats", FIRMWARE_ELF, nullptr};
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
    // ms from the query's last byte written to its whole reply read; < 0 when none came.
    double query_ms(std::int16_t code) {
        tcflush(wire, TCIFLUSH);
        send({code, 0, 0});
        const auto sent = steady::now();
        std::size_t got = 0;
        std::uint8_t reply[protocol::frame_size];
        while (got < sizeof reply) {
            pollfd ready{wire, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                return -1;
            }
            const ssize_t n = read(wire, reply + got, sizeof reply - got);
            got += n > 0 ? std::size_t(n) : 0;
        }
        return std::chrono::duration<double, std::milli>(steady::now() - sent).count();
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
    // Board times (us) of the left wheel's step pulses.
    std::vector<double> steps() const {
        std::ifstream in(dir + "/events");
        std::vector<double> at;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            double us = 0;
            std::string pin;
            int level = 0;
            if (words >> us >> pin >> level && pin == "PD4" && level == 1) {
                at.push_back(us);
            }
        }
        return at;
    }
};

// The step rate of the middle 80 % of the pulses from `first` on (the ramps left out).
double cruise_rate(const std::vector<double>& at, std::size_t first, std::size_t count) {
    const std::size_t from = first + count / 10;
    const std::size_t to = first + count - count / 10 - 1;
    return double(to - from) / ((at[to] - at[from]) / 1e6);
}

}  // namespace

int main() {
    board b;
    if (!b.start()) {
        std::fprintf(stderr, "bench_firmware: the board did not start\n");
        return 1;
    }
    // A thousand queries while the wheels run and a thousand at rest.
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    std::vector<double> delays;
    bool all_answered = true;
    b.send({request_straight, 30, 30000});
    for (int i = 0; i < 2000; ++i) {
        if (i == 1000) {
            b.send({request_stop, 0, 0});
        }
        const double ms = b.query_ms(codes[i % 3]);
        all_answered = all_answered && ms >= 0;
        delays.push_back(ms < 0 ? 1e3 : ms);
    }
    std::this_thread::sleep_for(300ms);
    // Two timed motions for the step rate: each ends on its own before the next.
    const int run_speed = 50, run_cm = 100, turn_speed = 90, turn_deg = 360;
    const std::size_t before_run = b.steps().size();
    b.send({request_straight, run_speed, run_cm});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * run_cm / run_speed + 300));
    const std::size_t before_turn = b.steps().size();
    b.send({request_turn, turn_speed, turn_deg});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * turn_deg / turn_speed + 300));
    double board_s = 0, wall_s = 0;
    const bool timed = b.stop(&board_s, &wall_s);
    const std::vector<double> at = b.steps();

    const double p50 = median(delays), p99 = percentile(delays, 99),
                 worst = percentile(delays, 100);
    const char* note = "2000 queries (10, 11, 12), half while a straight run is under way";
    table_row("firmware reply delay, median", format("%.2f ms", p50), "-", true, note);
    const std::vector<double> running(delays.begin(), delays.begin() + 1000);
    const std::vector<double> resting(delays.begin() + 1000, delays.end());
    table_row("firmware reply delay, p99", format("%.2f ms", p99), "<= 3 ms", p99 <= 3.0,
              format("query's last byte written to the reply's last byte read; p99 %.2f ms "
                     "while running, %.2f ms at rest",
                     percentile(running, 99), percentile(resting, 99)));
    table_row("firmware reply delay, max", format("%.2f ms", worst), "< 50 ms",
              all_answered && worst < 50.0,
              all_answered ? "every query answered" : "a reply missing");
    const double ratio = timed ? board_s / wall_s : 0;
    table_row("emulated against wall time", format("%.5f", ratio), "1 +- 0.002",
              std::abs(ratio - 1) <= 0.002, format("%.2f s of board time", board_s));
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
    std::filesystem::remove_all(b.dir);
    return 0;
}
