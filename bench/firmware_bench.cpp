// The firmware on the emulated board (tools/avrsim): how soon each query's reply is whole, how
// well the board keeps to the wall clock, how close the wheels' step rate comes to the one a
// request asks for, how evenly they step at each speed, how long the drivers hold the wheels,
// and the firmware's flash and RAM.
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
#include "firmware_steps.h"
#include "request_codes.h"
#include "stats.h"
#include "step_timing.h"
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

    // The firmware with the wheels' STEP pins and ENABLE watched, and `more` pins.
    bool start(const char* firmware = FIRMWARE_ELF, std::vector<std::string> more = {}) {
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
        const firmware_pin_names& pins = firmware_pins();
        std::vector<std::string> args{AVRSIM,          "--link",       link,
                                      "--watch",       pins.left_step, "--watch",
                                      pins.right_step, "--watch",      pins.enable};
        for (const std::string& pin : more) {
            args.insert(args.end(), {"--watch", pin});
        }
        args.insert(args.end(), {"--stats", firmware});
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid, AVRSIM, &files, nullptr, argv.data(), environ);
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
    // The pin events so far.
    std::vector<pin_event> events() const {
        std::ifstream in(dir + "/events");
        std::vector<pin_event> out;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            pin_event e;
            if (words >> e.micros >> e.pin >> e.level) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Board times (us) of the left wheel's step pulses.
    std::vector<double> steps() const {
        return rising_edges_of(events(), firmware_pins().left_step);
    }
};

// The step rate of the `count` pulses from `first` on at cruise, the ramps at `rate` left out.
double cruise_rate(const std::vector<double>& at, std::size_t first, std::size_t count,
                   double rate) {
    const std::size_t ramp = std::size_t(ramp_steps(rate));
    const std::size_t from = first + ramp;
    const std::size_t to = first + count - ramp - 1;
    return double(to - from) / ((at[to] - at[from]) / 1e6);
}

// The seconds a motion of `steps` at `rate` steps/s takes with its ramps, and some to spare.
std::chrono::milliseconds motion_time(double steps, double rate) {
    const double ramps = 2 * (rate - config::start_step_rate) / config::acceleration;
    return std::chrono::milliseconds(long(1000 * (steps / rate + ramps)) + 300);
}

// The longest time the probe build kept interrupts masked while the wheels ran at the top rate,
// braked from it and a query flood came at line rate: the longest high of its probe pin, in
// cycles at the emulated board's 1 us resolution, plus what each handler spends before it
// raises the probe and after it drops it (counted from its machine code: the interrupt's entry,
// the jump from the vector table, the registers saved and restored).
struct masked_time {
    double probe_us = 0;
    long outside_cycles = 0;
    long cycles() const { return std::lround(probe_us * (config::cpu_hz / 1e6)) + outside_cycles; }
};

// The cycles of a blocking handler outside its probe: 4 to enter, 3 for the vector's jump, its
// code up to and with the `sbi` that raises the probe; after the probe drops, the `pop`s that
// undo its `push`es, SREG restored and `reti`.
long outside_probe_cycles(const char* elf) {
    const std::string command = std::string("avr-objdump -d ") + elf;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return -1;
    }
    long worst = 0;
    long cycles = 0;
    long pushes = 0;
    int handlers = 0;  // the blocking ones
    int raised = 0;
    bool in_prologue = false;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        const std::string text = line;
        if (text.find(">:") != std::string::npos) {
            in_prologue = text.find("<__vector_") != std::string::npos;
            handlers += in_prologue ? 1 : 0;
            cycles = 4 + 3;
            pushes = 0;
            continue;
        }
        if (!in_prologue) {
            continue;
        }
        if (text.find("\tsbi\t0x05, 5") != std::string::npos) {
            worst = std::max(worst, cycles + 2 + 2 * pushes + 1 + 4);
            in_prologue = false;
            ++raised;
        } else if (text.find("\tpush\t") != std::string::npos) {
            cycles += 2;
            ++pushes;
        } else if (text.find("\tlds\t") != std::string::npos ||
                   text.find("\tsts\t") != std::string::npos) {
            cycles += 2;
        } else if (text.find("\tsei") != std::string::npos) {
            in_prologue = false;  // a handler that lets others in: not a masked time
            --handlers;
        } else if (text.find('\t') != std::string::npos) {
            cycles += 1;
        }
    }
    pclose(out);
    // Every blocking handler raises the probe: one that did not would be left out of the figure.
    return handlers == raised ? worst : -1;
}

masked_time probe_run() {
    masked_time result;
    board b;
    if (!b.start(FIRMWARE_PROBE_ELF, {"PB5"})) {
        return result;
    }
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    b.send({request_straight, 32767, 30000});
    for (int i = 0; i < 1200; ++i) {
        if (i == 600) {
            b.send({request_stop, 0, 0});  // at the top rate by now: braking from it
        }
        b.query_ms(codes[i % 3]);
    }
    std::this_thread::sleep_for(300ms);
    double rise = -1;
    for (const pin_event& e : b.events()) {
        if (e.pin != "PB5") {
            continue;
        }
        if (e.level == 1) {
            rise = double(e.micros);
        } else if (rise >= 0) {
            result.probe_us = std::max(result.probe_us, double(e.micros) - rise);
        }
    }
    double board_s = 0, wall_s = 0;
    b.stop(&board_s, &wall_s);
    std::filesystem::remove_all(b.dir);
    result.outside_cycles = outside_probe_cycles(FIRMWARE_PROBE_ELF);
    return result;
}

// avr-size's figures of the firmware: "Program:" (flash) and "Data:" (static RAM) in bytes.
bool firmware_size(long* flash, long* ram) {
    FILE* out = popen("avr-size --format=avr --mcu=atmega328p " FIRMWARE_ELF, "r");
    if (out == nullptr) {
        return false;
    }
    char line[256];
    *flash = *ram = -1;
    while (std::fgets(line, sizeof line, out)) {
        std::sscanf(line, "Program: %ld", flash);
        std::sscanf(line, "Data: %ld", ram);
    }
    return pclose(out) == 0 && *flash >= 0 && *ram >= 0;
}

}  // namespace

int main() {
    board b;
    if (!b.start()) {
        std::fprintf(stderr, "bench_firmware: the board did not start\n");
        return 1;
    }
    // A thousand queries while the wheels run at the top rate, braking from it at the stop, and
    // a thousand at rest.
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    std::vector<double> delays;
    bool all_answered = true;
    const double flood_from = b.events().empty() ? 0 : double(b.events().back().micros);
    b.send({request_straight, 32767, 30000});
    double flood_stop = 0;
    for (int i = 0; i < 2000; ++i) {
        if (i == 1000) {
            const std::vector<pin_event> now = b.events();
            flood_stop = now.empty() ? 0 : double(now.back().micros);
            b.send({request_stop, 0, 0});
        }
        const double ms = b.query_ms(codes[i % 3]);
        all_answered = all_answered && ms >= 0;
        delays.push_back(ms < 0 ? 1e3 : ms);
    }
    std::this_thread::sleep_for(300ms);
    // The steps at the top rate while the queries came, the ramp up left out.
    std::vector<double> flood_steps;
    for (const double at : rising_edges_of(b.events(), firmware_pins().left_step, flood_from)) {
        if (at < flood_stop) {
            flood_steps.push_back(at);
        }
    }
    const interval_spread flood = cruise_spread(flood_steps, config::top_step_rate);
    // Two timed motions for the step rate: each ends on its own before the next.
    const int run_speed = 50, run_cm = 100, turn_speed = 90, turn_deg = 360;
    const double run_asked = run_speed * config::steps_per_cm;
    const double turn_asked = turn_speed * config::steps_per_degree;
    const std::size_t before_run = b.steps().size();
    b.send({request_straight, run_speed, run_cm});
    std::this_thread::sleep_for(motion_time(firmware_steps_for_cm(run_cm), run_asked));
    const std::size_t before_turn = b.steps().size();
    b.send({request_turn, turn_speed, turn_deg});
    std::this_thread::sleep_for(motion_time(firmware_steps_for_degrees(turn_deg), turn_asked));
    const std::vector<double> at = b.steps();
    // The step intervals at cruise, speed by speed.
    struct cruise_case {
        const char* what;
        std::int16_t code;
        std::int16_t speed;
        std::int16_t amount;
        double rate;
    };
    const cruise_case cruises[] = {
        {"straight 5 cm/s", 2, 5, 6, 5 * config::steps_per_cm},
        {"straight 20 cm/s", 2, 20, 12, 20 * config::steps_per_cm},
        {"straight 50 cm/s", 2, 50, 50, 50 * config::steps_per_cm},
        {"straight 100 cm/s", 2, 100, 140, 100 * config::steps_per_cm},
        {"straight at the top rate", 2, 32767, 140, double(config::top_step_rate)},
        {"turn 90 deg/s", 3, 90, 90, 90 * config::steps_per_degree},
        {"turn 360 deg/s", 3, 360, -360, 360 * config::steps_per_degree},
    };
    std::vector<interval_spread> spreads;
    for (const cruise_case& c : cruises) {
        const std::vector<pin_event> before = b.events();
        const double from = before.empty() ? 0 : double(before.back().micros);
        b.send({c.code, c.speed, c.amount});
        const long steps =
            c.code == 2 ? firmware_steps_for_cm(c.amount) : firmware_steps_for_degrees(c.amount);
        std::this_thread::sleep_for(motion_time(double(steps), c.rate));
        interval_spread worst;
        for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
            const interval_spread s = cruise_spread(rising_edges_of(b.events(), pin, from), c.rate);
            if (s.intervals == 0 || worst.intervals == 0 || s.worst_us > worst.worst_us) {
                worst = s;
            }
        }
        spreads.push_back(worst);
    }
    // The hold: ENABLE from the first motion on, through two seconds at rest after the last.
    std::this_thread::sleep_for(2000ms);
    const std::vector<pin_event> all = b.events();
    double first_on = -1;
    double released = -1;
    for (const pin_event& e : all) {
        if (e.pin != firmware_pins().enable) {
            continue;
        }
        if (e.level == 0 && first_on < 0) {
            first_on = double(e.micros);
        } else if (e.level == 1 && first_on >= 0 && released < 0) {
            released = double(e.micros);
        }
    }
    const double last_us = all.empty() ? 0 : double(all.back().micros);
    const double last_step = rising_edges_of(all, firmware_pins().left_step).empty()
                                 ? 0
                                 : rising_edges_of(all, firmware_pins().left_step).back();
    double board_s = 0, wall_s = 0;
    const bool timed = b.stop(&board_s, &wall_s);
    const masked_time masked = probe_run();
    const double end_us = std::max(last_us, board_s * 1e6);

    const double p50 = median(delays), p99 = percentile(delays, 99),
                 worst = percentile(delays, 100);
    const char* note =
        "2000 queries (10, 11, 12), half while a straight run goes at the top rate and brakes";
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
    const bool counted = run_steps > 1000 && turn_steps > 1000;
    const double run_error =
        counted ? cruise_rate(at, before_run, run_steps, run_asked) / run_asked - 1 : 1;
    const double turn_error =
        counted ? cruise_rate(at, before_turn, turn_steps, turn_asked) / turn_asked - 1 : 1;
    table_row("firmware step rate error, straight", format("%+.3f %%", 100 * run_error),
              "within 0.1 %", std::abs(run_error) <= 0.001,
              format("%d cm/s: %.1f steps/s asked, board time", run_speed, run_asked));
    table_row("firmware step rate error, turn", format("%+.3f %%", 100 * turn_error),
              "within 0.1 %", std::abs(turn_error) <= 0.001,
              format("%d deg/s: %.1f steps/s asked", turn_speed, turn_asked));
    for (std::size_t i = 0; i < spreads.size(); ++i) {
        const interval_spread& s = spreads[i];
        table_row(format("firmware step interval at cruise, %s", cruises[i].what),
                  format("%.1f us off at worst", s.worst_us),
                  format("<= %.1f us (2 %% or 5 us)", s.allowed_us()), s.within_goal(),
                  format("%ld intervals of both wheels' worse, ideal %.1f us; board time, 1 us "
                         "resolution",
                         s.intervals, s.ideal_us));
    }
    table_row("firmware step interval at the top rate, query flood",
              format("%.1f us off at worst", flood.worst_us),
              format("<= %.1f us (2 %% or 5 us)", flood.allowed_us()), flood.within_goal(),
              format("%ld intervals of the left wheel while 1000 queries came at line rate",
                     flood.intervals));
    const double held_s = (released >= 0 ? released : end_us) / 1e6 - last_step / 1e6;
    table_row("firmware drivers held after the last motion",
              format("%.2f s%s", held_s, released >= 0 ? ", then released" : ", still on"),
              "until the next motion (hold_forever)", first_on >= 0 && released < 0 && held_s > 1.5,
              "ENABLE low from the first motion to the end of the run");
    table_row("firmware longest time with interrupts masked", format("%ld cycles", masked.cycles()),
              "<= 400 cycles",
              masked.probe_us > 0 && masked.outside_cycles > 0 && masked.cycles() <= 400,
              format("the probe build: %.0f us on its pin (1 us resolution) and %ld cycles of "
                     "entry and exit; top rate, braking, 1200 queries at line rate",
                     masked.probe_us, masked.outside_cycles));
    long flash = 0, ram = 0;
    const bool sized = firmware_size(&flash, &ram);
    table_row("firmware flash", format("%ld B", flash), "<= 32256 B (32 KB less the boot loader)",
              sized && flash <= 32256, "avr-size");
    table_row("firmware static RAM", format("%ld B", ram), "<= 1024 B (half the 2 KB)",
              sized && ram <= 1024, "data, bss and noinit; the stack has the rest");
    std::filesystem::remove_all(b.dir);
    return 0;
}
