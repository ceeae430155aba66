// buttondrive needs no replies, so the driver plays the controller itself: it holds the master of
// the pseudo-terminal and writes the gpio file, and so sees both ends of a button press on one
// clock.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bench/alloc_counter.h"
#include "bench/cpu_sampler.h"
#include "bench/runs.h"
#include "bench/steady_part.h"
#include "platform/sim_folder.h"
#include "protocol/gpio_pins.h"
#include "protocol/request_codes.h"

namespace {

constexpr long long settle_us = 500'000;
// 3.382 polls of 100 ms: the presses fall at phases of the program's poll that step by about
// 0.38 of a period, spread evenly over the period (the golden section) without a random draw.
constexpr long long press_spacing_us = 338'200;

struct wire {
    int controller = -1;
    int program = -1;
    int gpio = -1;
    ~wire() {
        for (int fd : {controller, program, gpio}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

bool set_up(const std::string& dir, wire* w) {
    char slave[256];
    if (openpty(&w->controller, &w->program, slave, nullptr, nullptr) != 0) {
        return false;
    }
    std::error_code error;
    std::filesystem::create_directory(dir, error);
    std::filesystem::create_symlink(slave, dir + "/" + sim_folder::serial_file, error);
    w->gpio = open((dir + "/" + sim_folder::gpio_file).c_str(),
                   O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string released(sim_folder::gpio_pins, sim_folder::high);
    return !error && w->gpio >= 0 &&
           write(w->gpio, released.data(), released.size()) == ssize_t(released.size());
}

void set_buttons(const wire& w, std::initializer_list<int> pins, char level) {
    for (int pin : pins) {
        [[maybe_unused]] const ssize_t n = pwrite(w.gpio, &level, 1, pin);
    }
}

// Reads `count` bytes from the program, waiting at most 1 s for each; false if they do not come.
bool take_bytes(const wire& w, std::size_t count, std::vector<std::uint8_t>* bytes) {
    while (bytes->size() < count) {
        pollfd p{w.controller, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            return false;
        }
        std::uint8_t b[64];
        const ssize_t n = read(w.controller, b, std::min(sizeof b, count - bytes->size()));
        if (n <= 0) {
            return false;
        }
        bytes->insert(bytes->end(), b, b + n);
    }
    return true;
}

arduino_message message_at(const std::vector<std::uint8_t>& bytes, std::size_t frame) {
    arduino_frame f{};
    std::copy_n(bytes.begin() + std::ptrdiff_t(protocol::frame_size * frame), protocol::frame_size,
                f.begin());
    return arduino_decode2(arduino_decode1(f));
}

// One press of decide and its release: the time from the press to the first byte of the
// forward request, in ms; negative when the frames are not the ones the press should send.
double press_and_release(const wire& w, long long at_us) {
    sleep_until_us(at_us);
    set_buttons(w, {protocol::decide_pin}, sim_folder::low);
    const long long pressed = monotonic_us();
    std::vector<std::uint8_t> bytes;
    if (!take_bytes(w, 1, &bytes)) {
        return -1;
    }
    const double latency_ms = double(monotonic_us() - pressed) / 1000.0;
    if (!take_bytes(w, protocol::frame_size, &bytes) ||
        message_at(bytes, 0) != arduino_message{request_straight, 30, 30000}) {
        return -1;
    }
    sleep_until_us(at_us + press_spacing_us / 2);
    set_buttons(w, {protocol::decide_pin}, sim_folder::high);
    bytes.clear();
    // Released: stop, then line tool level 0.
    if (!take_bytes(w, 2 * protocol::frame_size, &bytes) ||
        message_at(bytes, 0) != arduino_message{request_stop, 0, 0} ||
        message_at(bytes, 1) != arduino_message{request_line, 0, 0}) {
        return -1;
    }
    return latency_ms;
}

std::string run_base(const bench_paths& paths, int presses, int nth) {
    return paths.work_dir + "/buttondrive-" + std::to_string(presses) + "-" + std::to_string(nth);
}

}  // namespace

std::string buttondrive_gpio_file(const bench_paths& paths, int presses, int nth) {
    return run_base(paths, presses, nth) + ".sim/gpio";
}

program_run run_buttondrive(const bench_paths& paths, int presses, double idle_s, int nth,
                            const floor_process& floor) {
    program_run run;
    const std::string base = run_base(paths, presses, nth);
    wire w;
    alloc_counter allocs(base + ".allocs");
    if (!allocs.ok() || !set_up(base + ".sim", &w)) {
        run.error = "could not set up the pseudo-terminal and gpio file";
        return run;
    }
    const child::environment env = {{"ROBOT_SIM_DIR", base + ".sim"},
                                    {"BENCH_RUSAGE_FILE", base + ".usage"},
                                    {"BENCH_PRELOAD", paths.alloc_count},
                                    {"BENCH_ALLOC_FILE", allocs.path()}};
    child program;
    if (!program.start({paths.bench_child, paths.buttondrive}, env, base + ".stderr")) {
        run.error = "could not start buttondrive";
        return run;
    }
    cpu_sampler cpu(program.pid(), paths.buttondrive);
    if (!program.wait_for_line("str_speed?", 1, 10)) {
        run.error = "no speed prompt (see " + base + ".stderr)";
        return run;
    }
    program.type("30\n30\n");
    if (!program.wait_for_line("rot_speed?", 1, 10)) {
        run.error = "no second speed prompt";
        return run;
    }
    sleep_until_us(monotonic_us() + settle_us);
    steady_part steady(allocs, cpu, floor);
    const long long first_press = monotonic_us();
    for (int i = 0; i < presses; ++i) {
        const double latency = press_and_release(w, first_press + i * press_spacing_us);
        if (latency < 0) {
            run.error = "press " + std::to_string(i + 1) + " did not send forward, stop, line 0";
            return run;
        }
        run.press_latencies_ms.push_back(latency);
    }
    sleep_until_us(first_press + static_cast<long long>(idle_s * 1e6));
    set_buttons(w, {protocol::decide_pin, protocol::left_pin, protocol::right_pin},
                sim_folder::low);
    std::vector<std::uint8_t> stop;
    if (!take_bytes(w, 2 * protocol::frame_size, &stop) ||
        !program.wait_for_line("str_speed?", 2, 10)) {
        run.error = "all three buttons did not stop and ask for speeds";
        return run;
    }
    program.type("0\n0\n");
    const child_end end = program.wait(10);
    steady.finish(end, &run);
    if (!steady.program_found()) {
        run.error = "the program was not found as bench_child's child";
    } else if (!end.exited || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
        run.error = "buttondrive did not end with status 0 after 0, 0";
    } else if (!read_program_usage(base + ".usage", &run.program)) {
        run.error = "no usage report from bench_child";
    }
    return run;
}
