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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "bench/table.h"
#include "firmware/config.h"
#include "lib/arduino.h"
#include "protocol/request_codes.h"
#include "protocol/serial_line.h"
#include "tests/support/firmware_steps.h"
#include "tests/support/step_timing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The robot at work: its emergency stop switch closed.
void add_stop_switch_closed(std::vector<std::string>* args) {
    for (const auto& [pin, level] : stop_switch_closed()) {
        args->insert(args->end(), {"--input", pin + "=" + std::to_string(level)});
    }
}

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
        std::vector<std::string> args{AVRSIM, "--link", link, "--stats"};
        add_stop_switch_closed(&args);
        args.push_back(FIRMWARE_ELF);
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
    std::vector<std::uint8_t> reply;         // the bytes of the reply under way
    arduino_message last_reply{};
    std::vector<double> steps;    // the cycles of the left wheel's step pulses
    std::vector<pin_event> pins;  // every watched pin's

    // The firmware with both wheels' STEP pins and ENABLE watched, and `more` pins.
    bool start(const char* firmware = FIRMWARE_ELF, std::vector<std::string> more = {}) {
        int to_board[2];
        int from_board[2];
        if (pipe2(to_board, O_CLOEXEC) != 0 || pipe2(from_board, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, to_board[0], 0);
        posix_spawn_file_actions_adddup2(&files, from_board[1], 1);
        const firmware_pin_names& pins = firmware_pins();
        std::vector<std::string> args{AVRSIM,    "--virtual-time", "--watch", pins.left_step,
                                      "--watch", pins.right_step,  "--watch", pins.enable};
        for (const std::string& pin : more) {
            args.insert(args.end(), {"--watch", pin});
        }
        add_stop_switch_closed(&args);
        args.push_back(firmware);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid, AVRSIM, &files, nullptr, argv.data(), environ);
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
            char what[16] = {};
            int value = 0;
            if (std::sscanf(line, "ran %llu", &at) == 1) {
                cycle = at;
                return;
            }
            if (std::sscanf(line, "%llu %15s %d", &at, what, &value) == 3) {
                if (std::string(what) == "TXD") {
                    reply_bytes.push_back(at);
                    reply.push_back(std::uint8_t(value));
                    if (reply.size() == protocol::frame_size) {
                        arduino_frame frame{};
                        std::copy(reply.begin(), reply.end(), frame.begin());
                        last_reply = arduino_decode2(arduino_decode1(frame));
                        reply.clear();
                    }
                    continue;
                }
                pins.push_back({at, what, value});
                if (what == firmware_pins().left_step && value == 1) {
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

// The step rate of the `count` pulses (their cycles) from `first` on at cruise, the ramps at
// `rate` left out.
double cruise_rate(const std::vector<double>& at, std::size_t first, std::size_t count,
                   double rate) {
    const std::size_t ramp = std::size_t(ramp_steps(rate));
    const std::size_t from = first + ramp;
    const std::size_t to = first + count - ramp - 1;
    return double(to - from) / ((at[to] - at[from]) / config::cpu_hz);
}

// The seconds a motion of `steps` at `rate` steps/s takes with its ramps, and some to spare.
double motion_time(double steps, double rate) {
    return steps / rate + 2 * (rate - config::start_step_rate) / config::acceleration + 0.3;
}

// The chip's byte time at the firmware's settings: 10 bits of 8 x 17 cycles.
constexpr std::uint64_t byte_cycles = 10 * 8 * 17;

// The longest time the probe build kept interrupts masked: the longest high of its probe pin,
// to the cycle, plus what a handler spends before it raises the probe and after it drops it
// (counted from its machine code: the interrupt's entry, the jump from the vector table, the
// registers saved and restored).
struct masked_time {
    std::uint64_t probe_cycles = 0;
    long outside_cycles = 0;
    long cycles() const { return long(probe_cycles) + outside_cycles; }
};

// The cycles of a blocking handler outside its probe: 4 to enter, 3 for the vector's jump, its
// code up to and with the `sbi` that raises the probe; after the probe drops, the `pop`s that
// undo its `push`es, SREG restored and `reti`. A vector that raises the probe itself and may
// jump on to a handler proper (the wheels' vectors) ends with that handler's `pop`s. -1 when a
// blocking handler has no probe.
long outside_probe_cycles(const char* elf) {
    const std::string command = std::string("avr-objdump -d ") + elf;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return -1;
    }
    // Each function as far as its probe: the cycles to the end of the `sbi`, the registers it
    // saved, whether it lets other interrupts in first, where it jumps.
    struct prologue {
        bool vector = false;
        bool raised = false;
        bool opens = false;
        long cycles = 4 + 3;
        long pushes = 0;
        std::string jumps_to;
    };
    std::map<std::string, prologue> functions;
    prologue* f = nullptr;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        const std::string text = line;
        const std::size_t label = text.find(">:");
        if (label != std::string::npos) {
            const std::size_t open = text.find('<');
            const std::string name = text.substr(open + 1, label - open - 1);
            f = &functions[name];
            f->vector = name.starts_with("__vector_");
            continue;
        }
        if (f == nullptr || text.find('\t') == std::string::npos) {
            continue;
        }
        if (const std::size_t jump = text.find("\tjmp\t"); jump != std::string::npos) {
            const std::size_t open = text.find('<', jump);
            const std::size_t close = text.find('>', open);
            if (open != std::string::npos && close != std::string::npos) {
                f->jumps_to = text.substr(open + 1, close - open - 1);
            }
        }
        if (f->raised || f->opens) {
            continue;
        }
        if (text.find("\tsbi\t0x05, 5") != std::string::npos) {
            f->cycles += 2;
            f->raised = true;
        } else if (text.find("\tpush\t") != std::string::npos) {
            f->cycles += 2;
            ++f->pushes;
        } else if (text.find("\tlds\t") != std::string::npos ||
                   text.find("\tsts\t") != std::string::npos) {
            f->cycles += 2;
        } else if (text.find("\tsei") != std::string::npos) {
            f->opens = true;  // a handler that lets others in: not a masked time
        } else {
            f->cycles += 1;
        }
    }
    pclose(out);
    long worst = 0;
    for (const auto& [name, v] : functions) {
        if (!v.vector || v.opens) {
            continue;
        }
        if (!v.raised) {
            return -1;
        }
        long pushes = v.pushes;
        if (const auto handler = functions.find(v.jumps_to); handler != functions.end()) {
            pushes = std::max(pushes, handler->second.pushes);
        }
        worst = std::max(worst, v.cycles + 2 * pushes + 1 + 4);
    }
    return worst;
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

// A query flood at line rate while the wheels run up to the top rate and on at it, then brake
// from it; the cycle of the stop.
std::uint64_t flood_at_top_rate(stepped_board& b, int queries) {
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    b.send({request_straight, 32767, 30000});
    std::uint64_t stopped = 0;
    for (int i = 0; i < queries; ++i) {
        if (i == queries * 2 / 3) {
            stopped = b.cycle;
            b.send({request_stop, 0, 0});
        }
        b.send({codes[i % 3], 0, 0});
        b.run_for(0.002);
    }
    return stopped;
}

// The cycle each byte of `count` sent from `from` on, back to back at line rate, is in.
std::vector<std::uint64_t> arrivals(std::uint64_t from, std::size_t count) {
    std::vector<std::uint64_t> in;
    for (std::size_t i = 1; i <= count; ++i) {
        in.push_back(from + i * byte_cycles);
    }
    return in;
}

// Bursts of 1 to 64 motion and stop frames back to back at line rate, each while the robot runs
// at the top rate one way or the other: straight runs at the top rate either way and stops, the
// last of each burst a straight run at a speed no frame before it asks, and a run-mode query
// behind it. A burst whose query is not answered with that speed lost a frame. The cycles at
// which each burst's bytes are in go to `in`.
int burst_trials(stepped_board& b, std::vector<std::uint64_t>* in) {
    const std::int16_t top = 32767;
    b.send({request_straight, top, 30000});
    b.run_for(1.2);
    int lost = 0;
    for (int frames = 1; frames <= 64; ++frames) {
        const std::int16_t speed = std::int16_t(200 + frames);
        const std::size_t replies = b.reply_bytes.size();
        const std::uint64_t from = b.cycle;
        for (int i = 0; i + 1 < frames; ++i) {
            const arduino_message kinds[] = {{request_straight, top, -30000},
                                             {request_stop, 0, 0},
                                             {request_straight, top, 30000}};
            b.send(kinds[i % 3]);
        }
        b.send({request_straight, speed, std::int16_t(frames % 2 == 0 ? 30000 : -30000)});
        b.send({request_runmode_query, 0, 0});
        const std::vector<std::uint64_t> bytes = arrivals(from, std::size_t(frames + 1) * 7);
        in->insert(in->end(), bytes.begin(), bytes.end());
        b.run_for(double((frames + 1) * 7 * byte_cycles) / config::cpu_hz + 0.05);
        const bool answered = b.reply_bytes.size() == replies + protocol::frame_size &&
                              b.last_reply.code == request_straight && b.last_reply.arg1 == speed;
        lost += answered ? 0 : 1;
        b.run_for(0.3);
    }
    return lost;
}

// Queries back to back at line rate while the robot runs, a motion frame after every fourth
// that turns it around at the top rate or changes its speed: each query's reply delay, from its
// last byte in to the reply's last byte out (1e3 for a query not answered). The cycles at which
// the flood's bytes are in go to `in`.
std::vector<double> flood_among_motions(stepped_board& b, std::vector<std::uint64_t>* in) {
    const std::int16_t top = 32767;
    b.send({request_straight, top, 30000});
    b.run_for(1.2);
    const std::int16_t codes[] = {request_runmode_query, request_dist_query, request_batt_query};
    const arduino_message motions[] = {{request_straight, top, 30000},
                                       {request_straight, 60, 30000},
                                       {request_straight, top, -30000},
                                       {request_straight, 30, 30000}};
    const std::size_t replies = b.reply_bytes.size();
    std::vector<std::uint64_t> query_in;
    std::uint64_t at = b.cycle;
    const std::uint64_t from = at;
    const int queries = 1200;
    int frames = 0;
    for (int i = 0; i < queries; ++i) {
        b.send({codes[i % 3], 0, 0});
        at += protocol::frame_size * byte_cycles;
        query_in.push_back(at);
        ++frames;
        if (i % 4 == 3) {
            b.send(motions[(i / 4) % 4]);
            at += protocol::frame_size * byte_cycles;
            ++frames;
        }
    }
    const std::vector<std::uint64_t> bytes = arrivals(from, std::size_t(frames) * 7);
    in->insert(in->end(), bytes.begin(), bytes.end());
    b.run_for(double(at - from) / config::cpu_hz + 0.05);
    std::vector<double> delays;
    for (int i = 0; i < queries; ++i) {
        const std::size_t last = replies + std::size_t(i) * 7 + 6;
        delays.push_back(last < b.reply_bytes.size()
                             ? double(b.reply_bytes[last] - query_in[std::size_t(i)]) * 1e3 /
                                   config::cpu_hz
                             : 1e3);
    }
    b.run_for(0.3);
    return delays;
}

// The most bytes that waited in the receive ring at once: those in by then less those the main
// loop had read (each read changes the probe build's D11), from the first of `in` on (every byte
// before it read by then).
std::size_t most_waiting(const std::vector<std::uint64_t>& in, const std::vector<pin_event>& pins) {
    std::size_t most = 0;
    std::size_t arrived = 0;
    std::size_t read = 0;
    for (const pin_event& e : pins) {
        if (e.pin != "PB3" || in.empty() || e.cycle < in.front()) {
            continue;
        }
        while (arrived < in.size() && in[arrived] <= e.cycle) {
            ++arrived;
        }
        ++read;
        most = std::max(most, arrived > read ? arrived - read + 1 : std::size_t(1));
    }
    return most;
}

// The shortest interval between two steps of one wheel among `pins`, in us. A step that missed its
// deadline, its compare value written after the counter had passed it, comes a turn of the
// counter (128 us) late, and the interval after it is that much shorter than any the ramp allows.
double shortest_step_us(const std::vector<pin_event>& pins) {
    double shortest = 1e9;
    for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
        const std::vector<double> at = rising_edges_of(pins, pin);
        for (std::size_t k = 1; k < at.size(); ++k) {
            shortest = std::min(shortest, at[k] - at[k - 1]);
        }
    }
    return shortest;
}

// The longest high of the masked probe (PB5) among `pins`, in cycles.
std::uint64_t longest_masked(const std::vector<pin_event>& pins) {
    std::uint64_t longest = 0;
    std::uint64_t rise = 0;
    bool high = false;
    for (const pin_event& e : pins) {
        if (e.pin != "PB5") {
            continue;
        }
        if (e.level == 1) {
            rise = e.cycle;
            high = true;
        } else if (high) {
            longest = std::max(longest, e.cycle - rise);
            high = false;
        }
    }
    return longest;
}

// The stall build: a straight run at 100 cm/s whose main loop stops for 200 ms at cruise. The
// largest fall of the step rate from one step to the next, the rate of the last step, and the
// longest the wheels' brake kept interrupts masked (the stall build has the probe too).
struct stall_figures {
    double largest_fall = 0;
    double last_rate = 0;
    bool ran = false;
    masked_time masked;
    double shortest_step_us = 0;
};

stall_figures stall_run() {
    stall_figures f;
    stepped_board b;
    if (!b.start(FIRMWARE_STALL_ELF, {"PB5"})) {
        return f;
    }
    b.run_for(0.1);
    b.send({request_straight, 100, 200});
    b.run_for(5);
    b.stop();
    const std::vector<double>& at = b.steps;
    f.ran = long(at.size()) == firmware_steps_for_cm(200);
    for (std::size_t k = 2; k < at.size(); ++k) {
        const double before = config::cpu_hz / (at[k - 1] - at[k - 2]);
        const double now = config::cpu_hz / (at[k] - at[k - 1]);
        f.largest_fall = std::max(f.largest_fall, before - now);
    }
    if (at.size() > 1) {
        f.last_rate = config::cpu_hz / (at.back() - at[at.size() - 2]);
    }
    f.masked.probe_cycles = longest_masked(b.pins);
    f.masked.outside_cycles = outside_probe_cycles(FIRMWARE_STALL_ELF);
    f.shortest_step_us = shortest_step_us(b.pins);
    return f;
}

// The emergency stop's loop opened while the wheels run at the top rate with both tools down, and
// closed again.
void emergency_stop_at_top_rate(stepped_board& b) {
    b.send({request_straight, 32767, 30000});
    b.send({request_line, 80, 0});
    b.send({request_marker, 90, 0});
    b.run_for(1.2);
    for (const auto& [pin, level] : stop_switch_closed()) {
        b.order(format("input %s %d\n", pin.c_str(), 1 - level));
    }
    b.run_for(0.1);
    for (const auto& [pin, level] : stop_switch_closed()) {
        b.order(format("input %s %d\n", pin.c_str(), level));
    }
    b.run_for(0.1);
}

struct probe_figures {
    masked_time masked;
    std::size_t most_waiting = 0;
    double shortest_step_us = 0;
};

probe_figures probe_run() {
    probe_figures result;
    stepped_board b;
    if (!b.start(FIRMWARE_PROBE_ELF, {"PB5", "PB3"})) {
        return result;
    }
    b.run_for(0.1);
    flood_at_top_rate(b, 1500);
    b.run_for(0.3);
    std::vector<std::uint64_t> in;
    burst_trials(b, &in);
    flood_among_motions(b, &in);
    emergency_stop_at_top_rate(b);
    b.stop();
    result.most_waiting = most_waiting(in, b.pins);
    result.masked.probe_cycles = longest_masked(b.pins);
    result.masked.outside_cycles = outside_probe_cycles(FIRMWARE_PROBE_ELF);
    result.shortest_step_us = shortest_step_us(b.pins);
    return result;
}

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
    b.run_for(motion_time(firmware_steps_for_cm(run_cm), run_speed * config::steps_per_cm));
    const std::size_t before_turn = b.steps.size();
    b.send({request_turn, turn_speed, turn_deg});
    b.run_for(
        motion_time(firmware_steps_for_degrees(turn_deg), turn_speed * config::steps_per_degree));
    const std::size_t after_turn = b.steps.size();
    // The step intervals at cruise, speed by speed, and under a query flood at the top rate.
    struct cruise_case {
        const char* what;
        std::int16_t code;
        std::int16_t speed;
        std::int16_t amount;
        double rate;
    };
    const cruise_case cruises[] = {
        {"straight 5 cm/s", request_straight, 5, 6, 5 * config::steps_per_cm},
        {"straight 20 cm/s", request_straight, 20, 12, 20 * config::steps_per_cm},
        {"straight 50 cm/s", request_straight, 50, 50, 50 * config::steps_per_cm},
        {"straight 100 cm/s", request_straight, 100, 140, 100 * config::steps_per_cm},
        {"straight at the top rate", request_straight, 32767, 140, double(config::top_step_rate)},
        {"turn 90 deg/s", request_turn, 90, 90, 90 * config::steps_per_degree},
        {"turn 360 deg/s", request_turn, 360, -360, 360 * config::steps_per_degree},
    };
    const double cycles_per_us = config::cpu_hz / 1e6;
    std::vector<interval_spread> spreads;
    for (const cruise_case& c : cruises) {
        const double from = double(b.cycle) / cycles_per_us;
        const long steps = c.code == request_straight ? firmware_steps_for_cm(c.amount)
                                                      : firmware_steps_for_degrees(c.amount);
        b.send({c.code, c.speed, c.amount});
        b.run_for(motion_time(double(steps), c.rate));
        interval_spread worst;
        for (const std::string& pin : {firmware_pins().left_step, firmware_pins().right_step}) {
            const interval_spread s = cruise_spread(rising_edges_of(b.pins, pin, from), c.rate);
            if (s.intervals == 0 || worst.intervals == 0 || s.worst_us > worst.worst_us) {
                worst = s;
            }
        }
        spreads.push_back(worst);
    }
    const double flood_from = double(b.cycle) / cycles_per_us;
    const double flood_stop = double(flood_at_top_rate(b, 1500)) / cycles_per_us;
    // The steps at the top rate: from the top of the ramp up to the stop.
    interval_spread flood;
    flood.ideal_us = 1e6 / config::top_step_rate;
    const std::vector<double> flood_steps =
        rising_edges_of(b.pins, firmware_pins().left_step, flood_from);
    for (std::size_t i = std::size_t(ramp_steps(config::top_step_rate)) + 1;
         i < flood_steps.size() && flood_steps[i] < flood_stop; ++i) {
        flood.worst_us = std::max(flood.worst_us,
                                  std::abs(flood_steps[i] - flood_steps[i - 1] - flood.ideal_us));
        ++flood.intervals;
    }
    // The hold: ENABLE from the first motion on, released the hold time after the last step.
    const double hold_s = config::hold_after_rest_ms / 1000.0;
    b.run_for(hold_s + 1.0);
    b.stop();
    const double last_step = b.steps.empty() ? 0 : b.steps.back();
    double first_on = -1;
    double released = -1;  // the first release after the last step
    for (const pin_event& e : b.pins) {
        if (e.pin != firmware_pins().enable) {
            continue;
        }
        if (e.level == 0 && first_on < 0) {
            first_on = double(e.cycle);
        } else if (e.level == 1 && first_on >= 0 && released < 0 && double(e.cycle) > last_step) {
            released = double(e.cycle);
        }
    }
    const double held_s =
        ((released >= 0 ? released : double(b.cycle)) - last_step) / config::cpu_hz;
    // The intake: bursts and a query flood among motions, on a board of their own.
    stepped_board intake;
    std::vector<std::uint64_t> ignored;
    int burst_lost = 64;
    double intake_shortest_us = 0;
    std::vector<double> flood_delays{1e3};
    if (intake.start()) {
        intake.run_for(0.1);
        burst_lost = burst_trials(intake, &ignored);
        flood_delays = flood_among_motions(intake, &ignored);
        intake.stop();
        intake_shortest_us = shortest_step_us(intake.pins);
    }
    const probe_figures probed = probe_run();
    const stall_figures stalled = stall_run();
    const masked_time& masked =
        probed.masked.cycles() >= stalled.masked.cycles() ? probed.masked : stalled.masked;
    const std::vector<double>& at = b.steps;
    std::this_thread::sleep_for(3s);
    double board_s = 0, wall_s = 0;
    const bool timed = paced.stop(&board_s, &wall_s);

    const double p50 = median(delays), p99 = percentile(delays, 99),
                 worst = percentile(delays, 100);
    const char* note =
        "board time, the same every run: 2000 queries (run mode, distance, battery), half while a "
        "straight run is under way";
    table_row("firmware reply delay, median", format("%.2f ms", p50), "-", true, note);
    const std::vector<double> running(delays.begin(), delays.begin() + 1000);
    const std::vector<double> resting(delays.begin() + 1000, delays.end());
    table_row("firmware reply delay, p99", format("%.2f ms", p99), "<= 3 ms", p99 <= 3.0,
              format("query's last byte at the board to the reply's last byte out; p99 %.2f ms "
                     "while running, %.2f ms at rest",
                     percentile(running, 99), percentile(resting, 99)));
    const double window_ms = protocol::reply_window_us / 1000.0;
    table_row("firmware reply delay, max", format("%.2f ms", worst), format("< %.0f ms", window_ms),
              all_answered && worst < window_ms,
              all_answered ? "every query answered" : "a reply missing");
    const double ratio = timed ? board_s / wall_s : 0;
    table_row("emulated against wall time", format("%.5f", ratio), "1 +- 0.002",
              std::abs(ratio - 1) <= 0.002, format("real time, %.2f s of board time", board_s));
    const std::size_t run_steps = before_turn - before_run;
    const std::size_t turn_steps = after_turn - before_turn;
    const double run_asked = run_speed * config::steps_per_cm;
    const double turn_asked = turn_speed * config::steps_per_degree;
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
        const interval_spread& sp = spreads[i];
        table_row(format("firmware step interval at cruise, %s", cruises[i].what),
                  format("%.2f us off at worst", sp.worst_us),
                  format("<= %.1f us (2 %% or 5 us)", sp.allowed_us()), sp.within_goal(),
                  format("%ld intervals, the worse wheel's, ideal %.1f us; board time to the cycle",
                         sp.intervals, sp.ideal_us));
    }
    table_row(
        "firmware step interval at the top rate, query flood",
        format("%.2f us off at worst", flood.worst_us),
        format("<= %.1f us (2 %% or 5 us)", flood.allowed_us()), flood.within_goal(),
        format("%ld intervals of the left wheel while queries came at line rate", flood.intervals));
    const double release_error_ms = (held_s - hold_s) * 1000;
    table_row("firmware drivers released after the last motion",
              released >= 0 ? format("%+.2f ms off the hold time", release_error_ms)
                            : std::string("still on"),
              format("%.1f s +- 20 ms", hold_s),
              first_on >= 0 && released >= 0 && std::abs(release_error_ms) <= 20,
              format("ENABLE low from the first motion, high %.4f s after the last step", held_s));
    const bool both_probed = probed.masked.probe_cycles > 0 && probed.masked.outside_cycles > 0 &&
                             stalled.masked.probe_cycles > 0 && stalled.masked.outside_cycles > 0;
    table_row("firmware longest time with interrupts masked", format("%ld cycles", masked.cycles()),
              "<= 287 cycles (before the intake's rework)", both_probed && masked.cycles() <= 287,
              format("%llu cycles on the probe pin and %ld of a handler's entry and exit; the "
                     "probe build (top rate, braking, 1500 queries at line rate, the bursts and "
                     "the flood above, an emergency stop with the tools down) %ld, the stall "
                     "build (the wheels' own brake) %ld",
                     static_cast<unsigned long long>(masked.probe_cycles), masked.outside_cycles,
                     probed.masked.cycles(), stalled.masked.cycles()));
    const double shortest_us = std::min({shortest_step_us(b.pins), intake_shortest_us,
                                         probed.shortest_step_us, stalled.shortest_step_us});
    // A step a turn late leaves the interval after it a turn short; half a turn tells it from
    // the jitter of a step's interrupt behind others.
    const double turn_us = 256e6 / config::step_timer_hz;
    const double shortest_goal_us = 1e6 / config::top_step_rate - turn_us / 2;
    table_row(
        "firmware shortest step interval, every run", format("%.2f us", shortest_us),
        format(">= %.0f us (the top rate's less half a turn of the counter)", shortest_goal_us),
        shortest_us >= shortest_goal_us,
        format("both wheels, every run above: no step a turn of the counter (%.0f us) late, "
               "which would leave the interval after it that much short",
               turn_us));
    table_row(
        "firmware frames lost in bursts at line rate", format("%d of 64 bursts", burst_lost), "0",
        burst_lost == 0,
        "1 to 64 motion and stop frames back to back, reversing at the top rate, each burst's "
        "last frame in force at the run-mode query behind it");
    const double flood_p99 = percentile(flood_delays, 99);
    table_row("firmware reply delay p99, query flood among motions", format("%.2f ms", flood_p99),
              "<= 2 ms", flood_p99 <= 2.0,
              format("1200 queries back to back at line rate, a motion frame after every fourth; "
                     "max %.2f ms",
                     percentile(flood_delays, 100)));
    table_row("firmware receive ring, most bytes waiting", format("%zu of 31", probed.most_waiting),
              "<= 24 (the worst case worked out)",
              probed.most_waiting > 0 && probed.most_waiting <= 24,
              "the probe build, over the bursts and the flood above");
    table_row(
        "firmware stall of the main loop, last step's rate",
        format("%.0f steps/s", stalled.last_rate),
        format("<= %u steps/s (the start rate)", config::start_step_rate),
        stalled.ran && stalled.last_rate <= config::start_step_rate * 1.01,
        format("firmware_stall.elf: 200 ms stalled at 100 cm/s; largest fall from one step to "
               "the next %.0f steps/s (goal <= 200)",
               stalled.largest_fall));
    long flash = 0, ram = 0;
    const bool sized = firmware_size(&flash, &ram);
    table_row("firmware flash", format("%ld B", flash), "<= 32256 B (32 KB less the boot loader)",
              sized && flash <= 32256, "avr-size");
    table_row("firmware static RAM", format("%ld B", ram), "<= 1024 B (half the 2 KB)",
              sized && ram <= 1024, "data, bss and noinit; the stack has the rest");
    std::filesystem::remove_all(paced.dir);
    return 0;
}
